// Translation layer: the bus scan and the LUN bitmaps it keeps.
#include "xlmrun.h"

namespace {

// Coordinates outside the 16 x 64 map touch nothing.
bool inMap(HIM_UEXACT8 target, HIM_UEXACT8 lun) { return target < 16 && lun < 64; }
unsigned bitOf(HIM_UEXACT8 target, HIM_UEXACT8 lun) { return target * 64u + lun; }

}  // namespace

HIM_UEXACT8 SCSIxChkLunExist(const HIM_UEXACT8 *bitmap, HIM_UEXACT8 target, HIM_UEXACT8 lun) {
  if (!inMap(target, lun)) return 0;
  unsigned b = bitOf(target, lun);
  return (bitmap[b / 8] >> (b % 8)) & 1;
}

void SCSIxSetLunExist(HIM_UEXACT8 *bitmap, HIM_UEXACT8 target, HIM_UEXACT8 lun) {
  if (!inMap(target, lun)) return;
  unsigned b = bitOf(target, lun);
  bitmap[b / 8] = static_cast<HIM_UEXACT8>(bitmap[b / 8] | 1u << (b % 8));
}

void SCSIxClearLunExist(HIM_UEXACT8 *bitmap, HIM_UEXACT8 target, HIM_UEXACT8 lun) {
  if (!inMap(target, lun)) return;
  unsigned b = bitOf(target, lun);
  bitmap[b / 8] = static_cast<HIM_UEXACT8>(bitmap[b / 8] & ~(1u << (b % 8)));
}
