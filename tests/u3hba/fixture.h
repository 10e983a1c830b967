// Small fixtures shared by the u3hba tests.
#pragma once

#include "hwadapter.h"

namespace u3hbatest
{

inline adsim::ChipConfig chip_l(bool standard, int external = 32)
{
    adsim::ChipConfig c;
    c.external_scbs = standard ? external : 0;
    return c;
}

inline std::vector<std::uint8_t> read10(std::uint32_t lba, std::uint16_t blocks)
{
    return {0x28,
            0,
            std::uint8_t(lba >> 24),
            std::uint8_t(lba >> 16),
            std::uint8_t(lba >> 8),
            std::uint8_t(lba),
            0,
            std::uint8_t(blocks >> 8),
            std::uint8_t(blocks),
            0};
}

// An adapter with its register path and firmware descriptor set, the chip
// still as it came from power-on.
struct Attached {
    explicit Attached(adsim::ChipConfig c, HIM_UEXACT8 mode = SCSI_FMODE_STANDARD160M) : ad(c)
    {
        ad.attach();
        hhcb = ad.hhcb;
        hhcb->firmwareMode = mode;
        SCSIhSetupEnvironment(hhcb);
    }
    testosm::HwAdapter ad;
    SCSI_HHCB *hhcb;
    adsim::Chip &chip() { return ad.chip; }
};

// Puts the chip out of reset with the sequencer running the Standard program,
// so that the pause checker watches every access.
inline void run_standard_program(adsim::Chip &c)
{
    c.regs[HCNTRL] = PAUSE;
    c.write(SEQCTL, SEQCTL_LOAD);
    c.write(SEQPC0, 0);
    c.write(SEQPC1, 0);
    for (int i = 0; i < SCSI_SEQS160M_SIZE; i++)
        c.write(SEQPORT, Seqs160m[i]);
    c.write(SEQCTL, SEQCTL_RUN);
    c.write(SEQPC0, 0);
    c.write(HCNTRL, 0);
}

// HCNTRL writes the chip saw from the watched-write index `from` on.
inline int hcntrl_writes(const adsim::Chip &c, std::size_t from)
{
    int n = 0;
    for (std::size_t i = from; i < c.watched.size(); i++)
        n += c.watched[i].reg == HCNTRL;
    return n;
}

} // namespace u3hbatest
