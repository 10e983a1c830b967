// Next-SCB accessors of the host SCB chain.
#include "hwmrun.h"

namespace {
HIM_UEXACT8 *scbOf(SCSI_HIOB *hiob) { return static_cast<HIM_UEXACT8 *>(hiob->scbDescriptor->scbBuffer.virtualAddress); }
}  // namespace

HIM_UEXACT8 SCSIhStandard160mObtainNextScbNum(SCSI_HHCB *, SCSI_HIOB *hiob) { return scbOf(hiob)[scb_std::array_site_next]; }

HIM_UEXACT8 SCSIhSwapping160mObtainNextScbNum(SCSI_HHCB *, SCSI_HIOB *hiob) { return scbOf(hiob)[scb_swp::next_SCB]; }

void SCSIhStandard160mUpdateNextScbNum(SCSI_HHCB *, SCSI_HIOB *hiob, HIM_UEXACT8 scbNumber) {
  scbOf(hiob)[scb_std::array_site_next] = scbNumber;
}

void SCSIhSwapping160mUpdateNextScbNum(SCSI_HHCB *, SCSI_HIOB *hiob, HIM_UEXACT8 scbNumber) {
  scbOf(hiob)[scb_swp::next_SCB] = scbNumber;
}

SCSI_BUS_ADDRESS SCSIhStandard160mObtainNextScbAddress(SCSI_HHCB *, SCSI_HIOB *hiob) {
  SCSI_BUS_ADDRESS a = 0;
  for (int i = 7; i >= 0; --i) a = a << 8 | scbOf(hiob)[scb_std::next_SCB_addr0 + i];
  return a;
}

void SCSIhStandard160mUpdateNextScbAddress(SCSI_HHCB *, SCSI_HIOB *hiob, SCSI_BUS_ADDRESS addr) {
  for (int i = 0; i < 8; ++i) scbOf(hiob)[scb_std::next_SCB_addr0 + i] = static_cast<HIM_UEXACT8>(addr >> (8 * i));
}
