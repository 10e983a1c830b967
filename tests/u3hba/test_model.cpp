// The chip model and the test OS layer themselves: the checks the other
// tests rely on must catch what they are meant to catch.
#include <gtest/gtest.h>

#include <cstring>

#include "fixture.h"

using u3hbatest::Attached;
using u3hbatest::chip_l;

// Two maps are built so that both sides of the 4 GiB boundary are covered: `high` hands out bus
// addresses above it, `low` below it.
TEST(U3hbaModel, BusAddressesDifferFromVirtualAndKeepAlignment)
{
    adsim::BusMemory high(false), low(true);
    alignas(256) static std::uint8_t block[512];
    std::uint64_t b = high.map(block, sizeof block, true, "block");
    EXPECT_GE(b, 0x100000000ull);
    EXPECT_NE(b, reinterpret_cast<std::uintptr_t>(block));
    EXPECT_EQ(b & 0xff, 0u);
    EXPECT_EQ(high.bus_of(block + 100, true), b + 100);
    EXPECT_EQ(high.bus_of(block + 512, true), 0u) << "one past the end";
    // The length counts: 500 + 12 = 512 ends exactly on the region's end and resolves, while 500 +
    // 13 = 513 gives a null pointer.
    EXPECT_EQ(high.virt_of(b + 500, 12), block + 500);
    EXPECT_EQ(high.virt_of(b + 500, 13), nullptr) << "runs past the region";
    EXPECT_LT(low.map(block, 16, false, "low"), 0x100000000ull);
    // The second argument asks for locked memory, and this block was mapped unlocked, so the
    // lookup yields 0.
    EXPECT_EQ(low.bus_of(block, true), 0u) << "not locked";
    high.unmap(block);
    // Passing false drops the lock requirement, so the 0 can come only from the unmap.
    EXPECT_EQ(high.bus_of(block, false), 0u);
}

TEST(U3hbaModel, DmaCheckerFlagsStrayTransfers)
{
    adsim::BusMemory bus;
    adsim::Chip chip(chip_l(true), &bus);
    std::uint8_t block[64] = {};
    std::uint64_t b = bus.map(block, sizeof block, true, "block");
    std::uint8_t buf[8];
    // The transfer succeeds and still records a violation, so the return value alone does not show
    // that a transfer obeyed the rules.
    EXPECT_TRUE(chip.dma_read(b, buf, 8, "ok"));
    EXPECT_EQ(chip.violations.size(), 1u) << "above 4 GiB without dual-address cycles";
    // This configuration write turns dual-address cycles on. From here a transfer above 4 GiB adds
    // no violation, so the final count is 1 from before plus the two stray transfers.
    chip.pci_write32(0x40, 0x04);
    // Offset 56 plus 8 bytes ends exactly at 64, the block's size; one byte further must fail.
    EXPECT_TRUE(chip.dma_write(b + 56, buf, 8, "ok"));
    EXPECT_FALSE(chip.dma_write(b + 57, buf, 8, "past the end"));
    EXPECT_FALSE(chip.dma_read(0, buf, 1, "null"));
    EXPECT_EQ(chip.violations.size(), 3u);
}

TEST(U3hbaModel, OsmResolvesOnlyLockedBlocksAndSenseBuffers)
{
    testosm::HwAdapter ad(chip_l(true));
    ad.attach();
    HIM_OSM_FUNC_PTRS t = ad.osm.table();
    void *locked = ad.osm.allocate(100, 15, true, "locked");
    void *unlocked = ad.osm.allocate(100, 15, false, "unlocked");
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(locked) & 15, 0u);
    // Offset 99 is the last byte of the 100-byte block, so addresses inside a locked block
    // resolve, not just its start.
    EXPECT_NE(t.OSMGetBusAddress(&ad.osm, 1, static_cast<char *>(locked) + 99), 0u);
    EXPECT_EQ(t.OSMGetBusAddress(&ad.osm, 0, unlocked), 0u);
    std::uint8_t sense[32];
    // A sense buffer resolves through its entry in `sense_buses`, and only by its exact start: one
    // byte in gives 0, unlike a locked block.
    ad.osm.sense_buses.push_back(ad.osm.register_buffer(sense, sizeof sense, "sense"));
    EXPECT_NE(t.OSMGetBusAddress(&ad.osm, 1, sense), 0u);
    EXPECT_EQ(t.OSMGetBusAddress(&ad.osm, 1, sense + 1), 0u);
    HIM_BUS_ADDRESS a = 0x1000;
    t.OSMAdjustBusAddress(&a, -16);
    EXPECT_EQ(a, 0xff0u);
    EXPECT_EQ(t.OSMGetNVSize(&ad.osm), 0u);
    EXPECT_EQ(t.OSMPutNVData(&ad.osm, 0, nullptr, 0), 3);
    EXPECT_EQ(t.OSMGetNVData(&ad.osm, nullptr, 0, 0), 1);
    HIM_IO_HANDLE h{};
    EXPECT_EQ(t.OSMMapIOHandle(&ad.osm, 2, 0, 256, 0, 0, &h), 1) << "only ranges 0 and 1";
    t.OSMEvent(&ad.osm, HIM_EVENT_BUS_RESET, nullptr);
    ASSERT_EQ(ad.osm.events.size(), 1u);
    EXPECT_EQ(ad.osm.events[0].event, HIM_EVENT_BUS_RESET);
}

TEST(U3hbaModel, OsmWideAccessesAreByteAccessesLowFirst)
{
    testosm::HwAdapter ad(chip_l(true));
    ad.attach();
    HIM_OSM_FUNC_PTRS t = ad.osm.table();
    HIM_IO_HANDLE h = ad.tscb->scsiHandle.ioHandle;
    // The low byte goes to the lowest register: 0x20 to 0x23 receive 0x11, 0x22, 0x33, 0x44. The
    // 16-bit read at 0x22 therefore joins 0x33 and 0x44 into 0x4433.
    t.OSMWriteUExact32(h, 0x20, 0x44332211);
    EXPECT_EQ(ad.chip.regs[0x20], 0x11);
    EXPECT_EQ(ad.chip.regs[0x23], 0x44);
    EXPECT_EQ(t.OSMReadUExact16(h, 0x22), 0x4433);
    HIM_UEXACT8 out[2];
    // Two bytes are read with a stride of 2, from registers 0x20 and 0x22, which skips the 0x22
    // held in register 0x21.
    t.OSMReadStringUExact8(h, 0x20, out, 2, 2);
    EXPECT_EQ(out[0], 0x11);
    EXPECT_EQ(out[1], 0x33);
    EXPECT_EQ(t.OSMReadPCIConfigurationWord(&ad.osm, 2), 0x008f);
    EXPECT_EQ(t.OSMReadPCIConfigurationByte(&ad.osm, 8), 1);
    // Byte 0x41 is bits 8 to 15 of the dword at 0x40, hence 0x5a00 when that is read back whole.
    t.OSMWritePCIConfigurationByte(&ad.osm, 0x41, 0x5a);
    EXPECT_EQ(ad.chip.pci_read32(0x40), 0x5a00u);
    std::uint64_t before = ad.chip.now_ns();
    // The delay is in microseconds and moves the chip's simulated clock: 1000 us is 1,000,000 ns.
    t.OSMDelay(&ad.osm, 1000);
    EXPECT_EQ(ad.chip.now_ns() - before, 1000000u);
}

TEST(U3hbaModel, PauseLatencyIsPolledOut)
{
    adsim::ChipConfig c = chip_l(true);
    c.pause_latency_reads = 3;
    // The chip must start unpaused, or the pause would already be in effect and there would be
    // nothing to poll for. Each of the three late reads then costs one OSMDelay call.
    c.hcntrl_power_on = 0;
    Attached a(c);
    EXPECT_EQ(SCSIhWriteHCNTRL(a.hhcb, PAUSE), 0);
    EXPECT_EQ(a.ad.osm.delay_calls, 3u);
    EXPECT_TRUE(a.chip().paused());
}

TEST(U3hbaModel, LanternEeprom)
{
    adsim::ChipConfig c = chip_l(true);
    c.eeprom_busy_ticks = 4;
    adsim::BusMemory bus;
    adsim::Chip chip(c, &bus);
    chip.write(EEADDR, 5);
    chip.write(EEDATA0, 0x34);
    chip.write(EEDATA1, 0x12);
    chip.write(EECMD, EECMD_WRITE); // not enabled
    EXPECT_EQ(chip.eeprom[5], 0xffff);
    // Write enable is chosen by the address that goes with EECMD_WEN_WDS, so EEADDR has to be
    // loaded with 0xc0 first and set back to 5 before the write. The data registers keep 0x1234
    // meanwhile.
    chip.write(EEADDR, 0xc0);
    chip.write(EECMD, EECMD_WEN_WDS);
    chip.write(EEADDR, 5);
    chip.write(EECMD, EECMD_WRITE);
    EXPECT_EQ(chip.read(EECMD) & EECMD_BUSY, EECMD_BUSY);
    // The busy time runs on the simulated clock, so without this advance the busy bit would not be
    // seen to drop.
    chip.advance_us(20);
    EXPECT_EQ(chip.read(EECMD) & EECMD_BUSY, 0);
    EXPECT_EQ(chip.eeprom[5], 0x1234);
    chip.write(EEADDR, 5);
    chip.write(EECMD, EECMD_READ);
    EXPECT_EQ(chip.read(EEDATA0), 0x34);
    EXPECT_EQ(chip.read(EEDATA1), 0x12);
    // The refused write is logged too: write, enable, write, read. That puts the enable at index
    // 1, stored as command and address.
    ASSERT_EQ(chip.eeprom_commands.size(), 4u);
    EXPECT_EQ(chip.eeprom_commands[1], std::make_pair(EECMD_WEN_WDS, std::uint8_t{0xc0}));
}

TEST(U3hbaModel, UnknownProgramHaltsWithANote)
{
    adsim::BusMemory bus;
    adsim::ChipConfig c = chip_l(true);
    c.hcntrl_power_on = 0x41;
    adsim::Chip chip(c, &bus);
    // Clearing PAUSE would normally start the sequencer, but no program has been loaded, so the
    // chip halts and leaves one note.
    chip.write(HCNTRL, 0x00);
    EXPECT_FALSE(chip.executing());
    EXPECT_EQ(chip.notes.size(), 1u);
    (void)chip.read(0x30);
    EXPECT_TRUE(chip.violations.empty()) << "a halted sequencer owns nothing";
}

TEST(U3hbaModel, AdapterGoneReadsAllOnes)
{
    adsim::BusMemory bus;
    adsim::Chip chip(chip_l(true), &bus);
    chip.adapter_gone = true;
    EXPECT_EQ(chip.read(INTSTAT), 0xff);
    EXPECT_EQ(chip.read(0x20), 0xff);
}

TEST(U3hbaModel, ReleasedWhileAnInterruptHoldsItRunsOnceTheInterruptIsCleared)
{
    struct Row {
        std::uint8_t hcntrl; // written while the interrupt is pending
        bool runs_after_clear;
    };
    // The first two values leave PAUSE clear and so ask for a release; the third keeps the host's
    // own pause, which must outlast the interrupt.
    const Row rows[] = {{0x00, true}, {INTEN, true}, {PAUSE, false}};
    for (const Row &r : rows) {
        adsim::BusMemory bus;
        adsim::Chip chip(chip_l(true), &bus);
        // A known program has to be loaded first, otherwise the release would halt the chip as in
        // UnknownProgramHaltsWithANote and the run hook would prove nothing.
        u3hbatest::run_standard_program(chip);
        int runs = 0;
        chip.hooks.run = [&runs](adsim::Chip &) { runs++; };
        chip.raise_seqint(0x10);
        chip.write(HCNTRL, r.hcntrl);
        EXPECT_EQ(chip.read(HCNTRL) & PAUSE, PAUSE) << "held by the pending interrupt";
        EXPECT_EQ(runs, 0);
        // Clearing the interrupt lifts its hold, and the last value written to HCNTRL then decides
        // whether the sequencer runs, exactly once.
        chip.write(CLRINTSTAT, SEQINT);
        EXPECT_EQ(chip.read(INTSTAT), 0);
        EXPECT_EQ(chip.executing(), r.runs_after_clear) << int(r.hcntrl);
        EXPECT_EQ(runs, r.runs_after_clear ? 1 : 0) << int(r.hcntrl);
    }
}

TEST(U3hbaModel, BusResetRaisesTheScsiInterruptOnlyWhenEnabled)
{
    for (std::uint8_t simode1 : {std::uint8_t{0x00}, std::uint8_t{0xa4}}) {
        adsim::BusMemory bus;
        adsim::Chip chip(chip_l(true), &bus);
        chip.write(SIMODE1, simode1);
        chip.write(SCSISEQ, SCSIRSTO);
        // The reset status is latched in both passes; SIMODE1 decides only whether it also raises
        // SCSIINT and pauses the chip.
        EXPECT_EQ(chip.read(SSTAT1) & SCSIRSTI, SCSIRSTI);
        EXPECT_EQ(chip.read(INTSTAT) & SCSIINT, simode1 ? SCSIINT : 0) << int(simode1);
        EXPECT_EQ(chip.paused(), simode1 != 0);
    }
}
