// Small fixtures shared by the u3hba tests.
#pragma once

#include "hwadapter.h"

namespace u3hbatest {

inline adsim::ChipConfig chip_l(bool standard, int external = 32) {
  adsim::ChipConfig c;
  c.external_scbs = standard ? external : 0;
  return c;
}

// An adapter with its register path and firmware descriptor set, the chip
// still as it came from power-on.
struct Attached {
  explicit Attached(adsim::ChipConfig c, HIM_UEXACT8 mode = SCSI_FMODE_STANDARD160M) : ad(c) {
    ad.attach();
    hhcb = ad.hhcb;
    hhcb->firmwareMode = mode;
    SCSIhSetupEnvironment(hhcb);
  }
  testosm::HwAdapter ad;
  SCSI_HHCB *hhcb;
  adsim::Chip &chip() { return ad.chip; }
};

}  // namespace u3hbatest
