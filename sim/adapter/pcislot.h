// The adapter in a PCI slot of the kernel host: chip model, behavioural
// firmware and simulated disks behind the host's device lock. The interrupt
// line is the chip's: asserted while HCNTRL.INTEN is set and INTSTAT has any
// of its low four bits. The chip's DMA goes through the host's IOMMU.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "busmem.h"
#include "chip.h"
#include "fwchip.h"
#include "khost.h"
#include "simscsi.h"

namespace adsim
{

struct PciSlot : kh::PciFunction {
    explicit PciSlot(const ChipConfig &config);
    ~PciSlot() override;

    std::uint32_t cfg_read32(std::uint8_t offset) override { return chip.pci_read32(offset); }
    void cfg_write32(std::uint8_t offset, std::uint32_t value) override
    {
        chip.pci_write32(offset, value);
    }
    std::size_t bar_size(int bar) override { return bar == 0 || bar == 1 ? 256 : 0; }
    std::uint8_t bar_read8(int, std::size_t offset) override;
    void bar_write8(int, std::size_t offset, std::uint8_t value) override;
    bool line() override;
    void advance_to_ns(std::uint64_t ns) override;
    void idle() override { firmware.poke(); }
    void set_dma(kh::DmaPort *port) override;
    std::vector<std::string> violations() override { return chip.violations; }

    // A disk at id:lun (2048 blocks unless told).
    simscsi::InMemoryDisk &add_disk(int id, int lun = 0, std::uint32_t blocks = 2048);

    BusMemory unused_bus; // the chip's own registry; the IOMMU replaces it
    Chip chip;
    simscsi::Bus scsi;
    ChipFirmware firmware;
    std::uint64_t out_of_map = 0; // register accesses past the 256-byte window
};

} // namespace adsim
