/*
 * Joins the kernel host's view of a PCI function to the chip model, turning register accesses,
 * clock targets and DMA requests into chip calls. Offsets past 0xff never reach the chip: reads
 * return 0xff, writes are dropped, and both are counted.
 */
#include "pcislot.h"

namespace adsim
{

namespace
{
// The slot's own copy of the two registers that make the line.
constexpr std::uint8_t kHcntrl = 0x87, kIntstat = 0x91;
constexpr std::uint8_t kInten = 0x02;
} // namespace

PciSlot::PciSlot(const ChipConfig &config) : chip(config, &unused_bus), firmware(chip, scsi) {}

PciSlot::~PciSlot()
{
    chip.iommu = nullptr;
}

std::uint8_t PciSlot::bar_read8(int, std::size_t offset)
{
    if (offset > 0xff) {
        ++out_of_map;
        return 0xff;
    }
    return chip.read(static_cast<std::uint8_t>(offset));
}

void PciSlot::bar_write8(int, std::size_t offset, std::uint8_t value)
{
    if (offset > 0xff) {
        ++out_of_map;
        return;
    }
    chip.write(static_cast<std::uint8_t>(offset), value);
}

bool PciSlot::line()
{
    return (chip.regs[kHcntrl] & kInten) && (chip.regs[kIntstat] & 0x0f);
}

void PciSlot::advance_to_ns(std::uint64_t ns)
{
    // Time only moves forward: an earlier target is ignored, since the unsigned difference would
    // wrap. With the clock at 500, a target of 800 advances 300.
    if (ns > chip.now_ns())
        chip.advance_ns(ns - chip.now_ns());
}

void PciSlot::set_dma(kh::DmaPort *port)
{
    if (!port) {
        chip.iommu = nullptr;
        return;
    }
    // The hook keeps the raw port pointer, so the port must outlive it or be cleared with null
    // first.
    chip.iommu = [port](std::uint64_t bus, std::size_t n, bool write, const char *what) {
        return port->dma(bus, n, write, what);
    };
}

simscsi::InMemoryDisk &PciSlot::add_disk(int id, int lun, std::uint32_t blocks)
{
    auto disk =
        std::make_shared<simscsi::InMemoryDisk>(blocks, static_cast<std::uint32_t>(id * 64 + lun));
    simscsi::Target &t = scsi[static_cast<unsigned>(id)];
    t.present = true;
    t.mapLun(static_cast<std::uint8_t>(lun), disk);
    return *disk;
}

} // namespace adsim
