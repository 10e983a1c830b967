// Automatic REQUEST SENSE and the residual byte count of both firmware modes.
#include "hwmrun.h"

namespace {

void senseCdb(SCSI_HIOB *hiob, HIM_UEXACT8 cdb[6]) {
  cdb[0] = 0x03;
  cdb[1] = static_cast<HIM_UEXACT8>(SCSI_TARGET_UNIT(hiob)->lunID << 5);
  cdb[2] = cdb[3] = cdb[5] = 0;
  cdb[4] = hiob->snsLength;
}

// Residual fields of the current SCB, by layout.
struct ResidueLayout {
  HIM_UEXACT8 sgCache, scdbLength, residue, sgPointerWork, sgPointerHigh, sgCacheWork, slength, sgPointer;
};
constexpr ResidueLayout kStd = {7, 6, 16, 22, 12, 21, 48, 8};
constexpr ResidueLayout kSwp = {15, 14, 24, 29, 20, 28, 8, 16};

HIM_UEXACT32 residue(SCSI_HHCB *hhcb, SCSI_HIOB *hiob, const ResidueLayout &L, bool sg32) {
  auto reg = [](HIM_UEXACT8 off) { return static_cast<HIM_UEXACT8>(SCBDATA + off); };
  if (OSD_INEXACT8(hhcb, reg(L.sgCache)) & 0x01) return 0;
  HIM_UEXACT32 r;
  SCSI_BUS_ADDRESS p;
  HIM_UEXACT8 c;
  if (!(OSD_INEXACT8(hhcb, reg(L.scdbLength)) & 0x1f)) {
    r = SCSIhGetEntity32FromScb(hhcb, reg(L.residue)) & 0xffffff;
    p = SCSIhGetEntity32FromScb(hhcb, reg(L.sgPointerWork));
    if (!sg32) p |= SCSI_BUS_ADDRESS(SCSIhGetEntity32FromScb(hhcb, reg(L.sgPointerHigh))) << 32;
    c = OSD_INEXACT8(hhcb, reg(L.sgCacheWork));
  } else {
    r = SCSIhGetEntity32FromScb(hhcb, reg(L.slength)) & 0xffffff;
    p = SCSIhGetAddressScbBA64(hhcb, reg(L.sgPointer));
    c = OSD_INEXACT8(hhcb, reg(L.sgCache));
  }
  if (c & 0x02) return r;
  const HIM_BUFFER_DESCRIPTOR *sg = OSDGetSGList(hiob);
  const unsigned unit = sg32 ? 4 : 8, size = 2 * unit;
  // The element index comes from a pointer the chip supplies: it is bounded
  // by the list the host built, and an unmatched pointer means none of the
  // list can be counted as moved.
  const HIM_UEXACT32 elements = sg->bufferSize / size;
  const HIM_UEXACT8 *list = static_cast<const HIM_UEXACT8 *>(sg->virtualAddress);
  auto word = [&](HIM_UEXACT32 i) {
    const HIM_UEXACT8 *w = list + i * size + unit;
    return HIM_UEXACT32(w[0]) | HIM_UEXACT32(w[1]) << 8 | HIM_UEXACT32(w[2]) << 16 | HIM_UEXACT32(w[3]) << 24;
  };
  SCSI_BUS_ADDRESS a = sg->busAddress;
  HIM_UEXACT32 i = 0;
  while (i < elements && SCSIhCompareBusAddress(hhcb, a, p)) {
    OSDAdjustBusAddress(hhcb, &a, static_cast<int>(size));
    ++i;
  }
  if (i >= elements && SCSIhCompareBusAddress(hhcb, a, p)) {
    HIM_UEXACT32 all = 0;
    for (HIM_UEXACT32 k = 0; k < elements; ++k) {
      all += word(k) & HIM_SG_COUNT_MASK;
      if (word(k) & HIM_SG_LAST_ELEMENT) break;
    }
    return all;
  }
  i += c / size;
  // The cache byte, too, comes from the chip: past the list's end nothing
  // is left to add.
  if (!elements || i > elements || (word(i ? i - 1 : 0) & HIM_SG_LAST_ELEMENT)) return r;
  for (; i < elements; ++i) {
    r += word(i) & HIM_SG_COUNT_MASK;
    if (word(i) & HIM_SG_LAST_ELEMENT) break;
  }
  return r;
}

}  // namespace

void SCSIhStandard160mRequestSense(SCSI_HHCB *hhcb, SCSI_HIOB *hiob) {
  namespace o = scb_std;
  hiob->hiobReserve.mgrStat = SCSI_MGRSTAT_AUTO_SENSE;
  SCSI_UNIT_CONTROL *u = SCSI_TARGET_UNIT(hiob);
  for (int i = 0; i < 40; ++i) OSD_OUTEXACT8(hhcb, static_cast<HIM_UEXACT8>(SCBDATA + i), 0);
  OSD_OUTEXACT8(hhcb, SCBDATA + o::starget, static_cast<HIM_UEXACT8>(hhcb->hostScsiID << 4 | u->scsiID));
  OSD_OUTEXACT8(hhcb, SCBDATA + o::slun, u->lunID);
  OSD_OUTEXACT8(hhcb, SCBDATA + o::scdb_length, 6);
  OSD_OUTEXACT8(hhcb, SCBDATA + o::sg_cache_SCB, 0x02);
  HIM_UEXACT8 cdb[6];
  senseCdb(hiob, cdb);
  for (int i = 0; i < 6; ++i) OSD_OUTEXACT8(hhcb, static_cast<HIM_UEXACT8>(SCBDATA + o::scdb0 + i), cdb[i]);
  SCSIhSetAddressScbBA64(hhcb, SCBDATA + o::saddress0, hiob->snsBuffer);
  OSD_OUTEXACT8(hhcb, SCBDATA + o::slength0, hiob->snsLength);
  OSD_OUTEXACT8(hhcb, SCBDATA + o::slength0 + 1, 0);
  OSD_OUTEXACT8(hhcb, SCBDATA + o::slength0 + 2, 0);
  SCSIhStandardTargetClearBusy(hhcb, hiob);
  SCSIhStandard160mQHead(hhcb, hiob);
}

void SCSIhSwapping160mRequestSense(SCSI_HHCB *hhcb, SCSI_HIOB *hiob) {
  namespace o = scb_swp;
  hiob->hiobReserve.mgrStat = SCSI_MGRSTAT_AUTO_SENSE;
  HIM_UEXACT8 *scb = static_cast<HIM_UEXACT8 *>(hiob->scbDescriptor->scbBuffer.virtualAddress);
  SCSI_BUS_ADDRESS a = OSDGetBusAddress(hhcb, HIM_MC_LOCKED, hiob->snsBuffer);
  for (int i = 0; i < 8; ++i) scb[o::saddress0 + i] = static_cast<HIM_UEXACT8>(a >> (8 * i));
  scb[o::slength0] = hiob->snsLength;
  scb[o::slength0 + 1] = scb[o::slength0 + 2] = 0;
  scb[o::starget] &= 0x0f;
  scb[o::slun] &= static_cast<HIM_UEXACT8>(~0x40);
  scb[o::scdb_length] = 6;
  scb[o::sg_cache_SCB] = 0x02;
  HIM_UEXACT8 cdb[6];
  senseCdb(hiob, cdb);
  OSMmemset(scb + o::scdb0, 0, 12);
  OSMmemcpy(scb + o::scdb0, cdb, 6);
  scb[o::scontrol] = 0;
  SCSIhSwapping160mQHead(hhcb, hiob);
  SCSIhSwappingTargetClearBusy(hhcb, hiob);
}

HIM_UEXACT32 SCSIhStandard160mResidueCalc(SCSI_HHCB *hhcb, SCSI_HIOB *hiob) { return residue(hhcb, hiob, kStd, false); }

HIM_UEXACT32 SCSIhSwapping160mResidueCalc(SCSI_HHCB *hhcb, SCSI_HIOB *hiob) {
  return residue(hhcb, hiob, kSwp, hhcb->flags2.SgBusAddress32 != 0);
}
