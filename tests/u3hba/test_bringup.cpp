// Bring-up in both firmware modes through the hardware layer's own routines,
// and the scenario runner's summary.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include "fixture.h"

using testosm::HwAdapter;
using u3hbatest::chip_l;

namespace
{
// Searches the log of watched writes from newest to oldest, so 0 names the last write to the
// register and 1 the one before it. If the log holds too few writes to that register the result is
// -1, which equals no register byte and fails the comparison.
int last_write(const adsim::Chip &c, std::uint8_t reg, int nth_from_end = 0)
{
    // The register test has to stand left of the decrement: the counter may drop only for entries
    // of the wanted register, and short-circuit evaluation sees to that.
    for (auto it = c.watched.rbegin(); it != c.watched.rend(); ++it)
        if (it->reg == reg && nth_from_end-- == 0)
            return it->value;
    return -1;
}

// Joins eight consecutive registers into one address, lowest register first: bytes 0x00, 0x10
// followed by zeros give 0x1000.
std::uint64_t scratch64(const adsim::Chip &c, int reg)
{
    std::uint64_t v = 0;
    // Each byte is widened to 64 bits before the shift, since shifts of up to 56 bits would not
    // fit in an int.
    for (int i = 0; i < 8; i++)
        v |= std::uint64_t{c.regs[static_cast<std::size_t>(reg + i)]} << (8 * i);
    return v;
}

// Holds for a chip found in reset and brought up with success; a chip found running gets other
// SXFRCTL1 values and no bus reset. The ASSERT macros need a void function, and when one fails it
// ends this helper but not the test that called it.
void expect_common_running_state(HwAdapter &ad)
{
    adsim::Chip &c = ad.chip;
    EXPECT_EQ(c.regs[SEQCTL], SEQCTL_RUN);
    EXPECT_EQ(c.pc(), 0);
    EXPECT_EQ(c.regs[BRKCTL], 0x80);
    EXPECT_EQ(c.read(HCNTRL), 0x00) << "running, interrupts off";
    EXPECT_EQ(c.regs[OWNID], 7);
    EXPECT_EQ(last_write(c, SXFRCTL1), 0x27);
    EXPECT_EQ(last_write(c, SXFRCTL1, 1), 0x01) << "a chip found in reset gets 0x01 first";
    EXPECT_EQ(c.termination_latch, 0x10) << "high byte on a wide bus";
    // Only the bits in 0xdc are required to be set; the other bits of the option mode are ignored.
    EXPECT_EQ(c.optionmode & 0xdc, 0xdc);
    // One reset pulse only, lasting 30 to 100 microseconds. The count is asserted because the next
    // lines index the first entry.
    ASSERT_EQ(c.rst_pulses_ns.size(), 1u);
    EXPECT_GE(c.rst_pulses_ns[0], 30000u);
    EXPECT_LT(c.rst_pulses_ns[0], 100000u);
    // With the default resetDelay of 2000, one delay is 2000 x 500 us = 1 s and two are
    // 2,000,000,000 ns. The upper limit leaves 200 ms for all the rest of the bring-up.
    EXPECT_GE(c.now_ns(), 2000000000ull) << "2 x resetDelay of 500 us units after the reset";
    EXPECT_LT(c.now_ns(), 2200000000ull);
    EXPECT_EQ(c.regs[HNEWQOFF], 0);
    EXPECT_EQ(c.regs[SNEWQOFF], 0);
    EXPECT_EQ(c.regs[SDONEQOFF], 0);
    EXPECT_EQ(ad.hhcb->flags2.chipReset, 0);
    EXPECT_GE(ad.osm.sync_calls, 2u);
    // The done queue is all 0xff and its address is in scratch.
    const SCSI_HHCB_RESERVE &r = ad.hhcb->hhcbReserve;
    // The done queue has one entry more than there are SCBs, at 8 bytes each: 31 SCBs give 32 x 8
    // = 256 bytes, the size asked for as memory 0.
    for (int i = 0; i < (ad.hhcb->numberScbs + 1) * 8; i++)
        ASSERT_EQ(r.qoutPtrArray[i], 0xff) << i;
    for (int i = 0; i < ad.hhcb->numberScbs; i++)
        ASSERT_EQ(r.shareControl.activePtrArray[i], SCSI_EMPTY_HIOB);
    // The chip needs the bus address of the queue. As it differs from the virtual one, a driver
    // that stored the plain pointer would fail the scratch comparisons below.
    std::uint64_t doneq = ad.bus.bus_of(r.qoutPtrArray, true);
    EXPECT_NE(doneq, 0u);
    EXPECT_NE(doneq, reinterpret_cast<std::uintptr_t>(r.qoutPtrArray))
        << "bus and virtual addresses differ";
    EXPECT_EQ(scratch64(c, r.firmwareDescriptor->QDoneBase), doneq);
    // The eight bytes after the first copy are compared in their low 32 bits only, so nothing is
    // claimed about the upper half.
    EXPECT_EQ(scratch64(c, r.firmwareDescriptor->QDoneBase + 8) & 0xffffffffu, doneq & 0xffffffffu);
    for (int i = 0; i < 16; i++)
        EXPECT_EQ(ad.hhcb->deviceTable[i].xferOptionHost, 0x8f);
    // The streamed text is evaluated only when the expectation fails, so front() is not called on
    // an empty list.
    EXPECT_TRUE(c.violations.empty()) << c.violations.front();
}
} // namespace

// External RAM for 32 SCBs yields a numberScbs of 31, one less than the RAM holds, and a done
// queue of 32 entries.
TEST(U3hbaBringUp, ColdStandardWith32Scbs)
{
    HwAdapter ad(chip_l(true, 32));
    ASSERT_EQ(ad.bring_up(), 0);
    adsim::Chip &c = ad.chip;
    EXPECT_EQ(ad.hhcb->firmwareMode, SCSI_FMODE_STANDARD160M);
    EXPECT_EQ(ad.hhcb->numberScbs, 31);
    EXPECT_EQ(ad.memory_asked[0], 256u);
    EXPECT_EQ(c.program(), adsim::Program::standard160m);
    EXPECT_EQ(std::memcmp(c.program_ram.data(), Seqs160m, SCSI_SEQS160M_SIZE), 0);
    // The low three bits encode the queue size as 4 << code entries: 3 means 32, 4 means 64 and 6
    // means 256. The code must match numberScbs + 1.
    EXPECT_EQ(c.regs[QOFFCTL] & 7, 3);
    EXPECT_EQ(c.regs[0x3a], 0) << "first free SCB";
    EXPECT_EQ(scratch64(c, 0x20),
              ad.bus.bus_of(ad.hhcb->hhcbReserve.scbBuffer.virtualAddress, true));
    // These scratch addresses are written out as numbers and belong to the standard program; the
    // swapping test checks a different set.
    EXPECT_EQ(c.regs[0x34], 0);
    EXPECT_EQ(c.regs[0x36], 0xff);
    EXPECT_EQ(c.regs[0x38], 0xff);
    EXPECT_EQ(c.regs[0x3c], 0xff);
    EXPECT_EQ(c.regs[0x3d], 0xff);
    EXPECT_EQ(c.regs[0x4b], 0x18);
    EXPECT_EQ(c.regs[0x4c], 0x18);
    EXPECT_EQ(c.regs[0x4d], 0);
    EXPECT_EQ(c.regs[SCBRAMCTL] & INTSCBSELECT, 0) << "external SCB RAM in use";
    // The loop includes index 31, one past the last counted SCB, because all 32 slots of the
    // external RAM must have their last byte set to 0xff.
    for (int i = 0; i <= 31; i++)
        EXPECT_EQ(c.external_ram[static_cast<std::size_t>(i)][63], 0xff) << i;
    expect_common_running_state(ad);
}

// Doubling the external RAM must carry through each derived size: (63 + 1) x 8 = 512 bytes of done
// queue, 63 x 64 = 4032 bytes of SCB array and queue size code 4.
TEST(U3hbaBringUp, ColdStandardWith64Scbs)
{
    HwAdapter ad(chip_l(true, 64));
    ASSERT_EQ(ad.bring_up(), 0);
    EXPECT_EQ(ad.hhcb->numberScbs, 63);
    EXPECT_EQ(ad.memory_asked[0], 512u);
    EXPECT_EQ(ad.memory_asked[1], 4032u);
    EXPECT_EQ(ad.chip.regs[QOFFCTL] & 7, 4);
    expect_common_running_state(ad);
}

// Here the adapter has no external SCB RAM, and the count is 255 whatever the chip holds. That
// gives 256 x 8 = 2048 bytes of done queue and 255 x 64 = 16320 bytes of SCB array in host memory.
TEST(U3hbaBringUp, ColdSwapping)
{
    HwAdapter ad(chip_l(false));
    ASSERT_EQ(ad.bring_up(), 0);
    adsim::Chip &c = ad.chip;
    EXPECT_EQ(ad.hhcb->firmwareMode, SCSI_FMODE_SWAPPING160M);
    EXPECT_EQ(ad.hhcb->numberScbs, 255);
    EXPECT_EQ(ad.memory_asked[0], 2048u);
    EXPECT_EQ(ad.memory_asked[1], 16320u);
    EXPECT_EQ(c.program(), adsim::Program::swapping160m);
    EXPECT_EQ(std::memcmp(c.program_ram.data(), Seqw160m, SCSI_SEQW160M_SIZE), 0);
    EXPECT_EQ(c.regs[QOFFCTL] & 7, 6);
    EXPECT_EQ(c.regs[0x28], 0);
    EXPECT_EQ(c.regs[0x35], 0);
    EXPECT_EQ(c.regs[0x39], 0xff);
    EXPECT_EQ(c.regs[0x3a], 0xff);
    EXPECT_EQ(c.regs[0x4a], 0x18);
    EXPECT_EQ(c.regs[0x4b], 0x18);
    EXPECT_EQ(c.regs[0x4c], 0);
    EXPECT_EQ(c.regs[0x4d], 0);
    EXPECT_EQ(scratch64(c, 0x20), ad.hhcb->hhcbReserve.scbBuffer.busAddress);
    EXPECT_EQ(ad.hhcb->hhcbReserve.scbBuffer.bufferSize, 255u * 64);
    for (int r = 0x70; r < 0x80; r++)
        EXPECT_EQ(c.regs[static_cast<std::size_t>(r)], 0xff);
    expect_common_running_state(ad);
}

// Brings up one adapter in each mode and compares what must not depend on the firmware. The pulse
// lengths have to be equal to the nanosecond, which is stricter than the window in the common
// check.
TEST(U3hbaBringUp, BothModesAgreeWhereTheyShould)
{
    HwAdapter s(chip_l(true)), w(chip_l(false));
    ASSERT_EQ(s.bring_up(), 0);
    ASSERT_EQ(w.bring_up(), 0);
    // The register number is cast to int for the message, since a std::uint8_t would be printed as
    // a character.
    for (std::uint8_t reg : {OWNID, SXFRCTL1, SBLKCTL, SEQCTL, BRKCTL, SIMODE1})
        EXPECT_EQ(s.chip.regs[reg], w.chip.regs[reg]) << int(reg);
    EXPECT_EQ(s.chip.termination_latch, w.chip.termination_latch);
    EXPECT_EQ(s.chip.rst_pulses_ns, w.chip.rst_pulses_ns);
    for (int i = 0; i < 16; i++)
        EXPECT_EQ(s.hhcb->deviceTable[i].xferOptionHost, w.hhcb->deviceTable[i].xferOptionHost);
}

// With 32-bit scatter-gather addresses asked for, scratch 0x4d holds 0x02 where the plain swapping
// bring-up leaves 0. The done queue must then also lie below 4 GiB.
TEST(U3hbaBringUp, Swapping32BitScatterGatherFlag)
{
    testosm::BringUpOptions o;
    o.sg_bus_address32 = true;
    HwAdapter ad(chip_l(false), o);
    ASSERT_EQ(ad.bring_up(), 0);
    EXPECT_EQ(ad.chip.regs[0x4d], 0x02);
    EXPECT_LT(ad.bus.bus_of(ad.hhcb->hhcbReserve.qoutPtrArray, true), 0x100000000ull);
}

// A wrong byte in the read-back of the program must stop the bring-up with -1 before the sequencer
// is started and before the SCSI bus is reset. The fault position differs by mode because each
// mode loads its own program.
TEST(U3hbaBringUp, VerifyFailureLeavesLoadModeAndNeverRuns)
{
    for (bool standard : {true, false}) {
        adsim::ChipConfig c = chip_l(standard);
        c.readback_fault_at = standard ? 1971 : 2155;
        HwAdapter ad(c);
        EXPECT_EQ(ad.bring_up(), -1);
        EXPECT_EQ(ad.chip.regs[SEQCTL], SEQCTL_LOAD);
        EXPECT_EQ(ad.chip.seqctl_run_writes, 0u);
        EXPECT_TRUE(ad.chip.rst_pulses_ns.empty());
    }
}

// Gives the adapter an SCB array of a set size. The count becomes the largest 2^n - 1 that fits at
// 64 bytes each: 8192 / 64 = 128 gives 127, and 1024 / 64 = 16 gives 15. The standard mode refuses
// 256 bytes, which the swapping mode still accepts with 3 SCBs.
TEST(U3hbaBringUp, MemoryShrinkThenInitialise)
{
    struct Row {
        bool standard;
        long bytes;
        int result;
        HIM_UEXACT8 scbs, qsize;
    };
    const Row rows[] = {{false, 8192, 0, 127, 5},
                        {false, 256, 0, 3, 0},
                        {false, 192, 1, 0, 0},
                        {true, 256, 1, 0, 0},
                        {true, 1024, 0, 15, 2}};
    for (const Row &r : rows) {
        testosm::BringUpOptions o;
        o.scb_array_bytes = r.bytes;
        HwAdapter ad(chip_l(r.standard), o);
        EXPECT_EQ(ad.bring_up(), r.result) << r.standard << " " << r.bytes;
        // Rows that are refused carry zeros for the count and the size code, and these are not
        // compared.
        if (r.result == 0) {
            EXPECT_EQ(ad.hhcb->numberScbs, r.scbs);
            EXPECT_EQ(ad.chip.regs[QOFFCTL] & 7, r.qsize);
            EXPECT_TRUE(ad.chip.violations.empty());
        }
    }
}

// A chip found running keeps its bus: no reset pulse is sent, and the whole bring-up stays below 1
// s of simulated time, which rules out the 2 s delay that follows a reset.
TEST(U3hbaBringUp, RunningChipWaitsForAStableBusInsteadOfResetting)
{
    adsim::ChipConfig c = chip_l(true);
    c.hcntrl_power_on = 0x00;
    c.sblkctl = 0x02; // no transceiver bits: the wait counts clock transitions
    HwAdapter ad(c);
    ASSERT_EQ(ad.bring_up(), 0);
    EXPECT_TRUE(ad.chip.rst_pulses_ns.empty());
    EXPECT_EQ(ad.chip.regs[SEQCTL], SEQCTL_RUN);
    // Configured from the chip (parity off, time-out code 0), no 0x01 first.
    EXPECT_EQ(last_write(ad.chip, SXFRCTL1), 0x07);
    EXPECT_EQ(last_write(ad.chip, SXFRCTL1, 1), 0x00);
    EXPECT_LT(ad.chip.now_ns(), 1000000000ull);
    EXPECT_TRUE(ad.chip.violations.empty()) << ad.chip.violations.front();
}

// If the clock status never changes, the wait must use up its SCSI_MAX_POLLS delays and then go
// on; the bring-up still succeeds.
TEST(U3hbaBringUp, BusStableWaitIsBoundedWhenTheClockNeverMoves)
{
    adsim::ChipConfig c = chip_l(true);
    c.hcntrl_power_on = 0x00;
    c.sblkctl = 0x02;
    c.clkstat_toggles = false;
    HwAdapter ad(c);
    ASSERT_EQ(ad.bring_up(), 0);
    EXPECT_GE(ad.osm.delay_calls, SCSI_MAX_POLLS);
}

// Each row sets the board identity, bus width and sensed cables, then follows the decision into
// the flags, the latch and SXFRCTL1. Cable bit 0x08 turns the low byte on and 0x10 the high byte:
// a cable value of 0x08 gives low 1, high 0 and latch 0x00.
TEST(U3hbaBringUp, Termination)
{
    struct Row {
        std::uint16_t device;
        std::uint32_t subsystem;
        std::uint8_t sblkctl, cable;
        HIM_UEXACT8 low, high, latch, sxfrctl1;
    };
    // Subsystem ID 0x0000: autoTerm 0, so the cables are sensed.
    const Row rows[] = {
        {0x0080, 0x00009004, 0x0a, 0x18, 1, 1, 0x10, 0x27},
        {0x0080, 0x00009004, 0x0a, 0x08, 1, 0, 0x00, 0x27},
        {0x0080, 0x00009004, 0x0a, 0x10, 0, 1, 0x10, 0x26},
        {0x0080, 0x00009004, 0x08, 0x18, 1, 1, 0x00, 0x27}, // narrow: no high-byte bit
        {0x008f, 0, 0x0a, 0x00, 1, 1, 0x10, 0x27},          // autoTerm 1: no sensing
        // Legacy connector: its terminations are sensed too, or stay on without autoTerm 0.
        {0x0080, 0x00809004, 0x0a, 0x18, 1, 1, 0x10, 0x27},
        {0x0080, 0x00809004, 0x0a, 0x68, 1, 0, 0x60, 0x27},
        {0x0080, 0x00c09004, 0x0a, 0x00, 1, 1, 0x70, 0x27}};
    for (const Row &r : rows) {
        adsim::ChipConfig c = chip_l(true);
        // PCI keeps the device ID in the upper 16 bits and the vendor ID in the lower, so device
        // 0x0080 becomes 0x00809005.
        c.pci_id = (std::uint32_t{r.device} << 16) | 0x9005;
        c.subsystem = r.subsystem;
        c.sblkctl = r.sblkctl;
        c.cable_sense = r.cable;
        HwAdapter ad(c);
        ASSERT_EQ(ad.bring_up(), 0);
        EXPECT_EQ(ad.hhcb->flags.terminationLow, r.low) << int(r.cable);
        // On the narrow bus the flag is still 1 although the latch stays 0x00, so flag and latch
        // have to be checked separately.
        EXPECT_EQ(ad.hhcb->flags.terminationHigh, r.high) << int(r.cable);
        EXPECT_EQ(ad.chip.termination_latch, r.latch) << int(r.cable);
        // Bit 0 of SXFRCTL1 follows the low-byte termination: 0x27 with it on, 0x26 with it off.
        EXPECT_EQ(last_write(ad.chip, SXFRCTL1), r.sxfrctl1) << int(r.cable);
        EXPECT_EQ(ad.chip.pci_read32(0x40) & 0x02, 0x02) << "termination level";
        ASSERT_EQ(ad.chip.pci_writes.size(), 1u) << "dword 0x40 is the only configuration write";
        EXPECT_EQ(ad.chip.pci_writes[0].first, 0x40);
    }
}

TEST(U3hbaBringUp, NoUnboundedWaitAgainstAHostileChip)
{
    // Every read answers the same value: each wait must end at its bound.
    for (std::uint8_t value : {std::uint8_t{0x00}, std::uint8_t{0xff}}) {
        HwAdapter ad(chip_l(true));
        // Attaching comes before the hook is installed, so only the configuration and the
        // initialisation see the fixed answers.
        ad.attach();
        ad.chip.hooks.read = [value](adsim::Chip &, std::uint8_t, std::uint8_t &v) {
            v = value;
            return true;
        };
        // Both results are ignored: with such answers either call may fail, and only the number of
        // callbacks counts.
        ad.configure();
        ad.initialize();
        EXPECT_LT(ad.osm.callbacks, 100000000u);
    }
}

// Asks for a bus reset on an adapter that is already up, so the second pulse in the list is the
// requested one and the sequencer must be running from address 0 afterwards.
TEST(U3hbaBringUp, RequestedBusReset)
{
    for (bool standard : {true, false}) {
        HwAdapter ad(chip_l(standard));
        ASSERT_EQ(ad.bring_up(), 0);
        SCSI_HIOB special{};
        special.cmd = SCSI_HCMD_BUS_RESET;
        special.unitHandle.initiatorUnit = ad.hhcb;
        // Taken after the bring-up, so the 2 s measured below belong to this reset alone.
        std::uint64_t t0 = ad.chip.now_ns();
        ad.chip.regs[0x4d] = 0x01; // a break point left set is cleared by the software reset
        SCSIhScsiBusReset(ad.hhcb, &special);
        EXPECT_EQ(special.stat, SCSI_HIOBSTAT_GOOD);
        // The sense buffer is used here to hand back a pointer to the command that was on the bus,
        // with SCSI_EMPTY_HIOB standing for none.
        EXPECT_EQ(reinterpret_cast<SCSI_HIOB *>(special.snsBuffer), SCSI_EMPTY_HIOB)
            << "no command on the bus";
        EXPECT_EQ(ad.chip.rst_pulses_ns.size(), 2u);
        EXPECT_GE(ad.chip.now_ns() - t0, 2000000000ull);
        EXPECT_EQ(ad.chip.read(HCNTRL), 0);
        EXPECT_EQ(ad.chip.pc(), 0);
        // Checked for the standard mode only; in the swapping mode 0x4d is where the 32-bit
        // scatter-gather flag shows up.
        if (standard) {
            EXPECT_EQ(ad.chip.regs[0x4d], 0);
        }
        EXPECT_TRUE(ad.chip.violations.empty()) << ad.chip.violations.front();
    }
}

namespace
{
// Runs the simulator program through a pipe and turns its output into a map, the first word of a
// line being the key and the rest the value. A key that appears twice keeps its last value. The
// status is the exit code, or -1 if the program could not be run or did not exit normally.
std::map<std::string, std::string> run_sim(const std::string &args, int *status)
{
    std::string cmd = std::string(ADAPTER_SIM) + " " + args;
    std::FILE *p = popen(cmd.c_str(), "r");
    std::map<std::string, std::string> out;
    char line[512];
    while (p && std::fgets(line, sizeof line, p)) {
        std::string l(line);
        if (!l.empty() && l.back() == '\n')
            l.pop_back();
        std::size_t sp = l.find(' ');
        std::string key = l.substr(0, sp);
        // These words start many lines, so the second word joins the key: "call SCSIHInitialize 0"
        // is stored as "call SCSIHInitialize" with the value "0".
        if (key == "call" || key == "reg" || key == "memory" || key == "scratch") {
            std::size_t sp2 = l.find(' ', sp + 1);
            key = l.substr(0, sp2);
            sp = sp2;
        }
        // A line without a further space has no value and is stored with an empty string, so its
        // presence can still be seen.
        out[key] = sp == std::string::npos ? "" : l.substr(sp + 1);
    }
    int rc = p ? pclose(p) : -1;
    *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    return out;
}
} // namespace

// The exit status tells the outcomes apart: 0 for a successful bring-up, 1 for one that failed and
// 2 for arguments that are not accepted.
TEST(U3hbaBringUp, ScenarioRunnerSummary)
{
    int status = 0;
    auto s = run_sim("--mode standard", &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(s["adapter-sim"], "1");
    EXPECT_EQ(s["result"], "0");
    EXPECT_EQ(s["call SCSIHInitialize"], "0");
    EXPECT_EQ(s["mode"], "firmware=6 standard160m hardware=2");
    EXPECT_EQ(s["program"], "standard160m");
    EXPECT_EQ(s["violations"], "0");
    // The key includes the register value, so this also checks that HCNTRL is 0x00: with another
    // value the lookup would yield an empty string and the search would fail.
    EXPECT_NE(s["reg HCNTRL=0x00"].find("SEQCTL=0x30"), std::string::npos);
    auto w = run_sim("--mode swapping --scb-bytes 8192", &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(w["mode"], "firmware=7 swapping160m hardware=2");
    EXPECT_NE(w["config"].find("numberScbs=127"), std::string::npos) << w["config"];
    // A limit of 100 is rounded down to 63 SCBs, hence 64 x 8 = 512 bytes for the done queue and
    // size code 4.
    auto m = run_sim("--mode swapping --max-scbs 100", &status);
    EXPECT_EQ(status, 0);
    EXPECT_NE(m["config"].find("numberScbs=63"), std::string::npos) << m["config"];
    EXPECT_NE(m["memory 0"].find("asked=512 "), std::string::npos) << m["memory 0"];
    EXPECT_NE(m["reg QOFFCTL=0x04"].find("HNEWQOFF=0"), std::string::npos) << "64 entries";
    run_sim("--max-scbs 3", &status);
    EXPECT_EQ(status, 2);
    auto f = run_sim("--mode standard --readback-fault 1971", &status);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(f["result"], "-1");
    EXPECT_EQ(f["program"], "none");
    run_sim("--mode sideways", &status);
    EXPECT_EQ(status, 2);
    run_sim("--ext-scbs 999", &status);
    EXPECT_EQ(status, 2);
}

// Only attach() has run, so the firmware mode and the environment are set by hand before the
// sensing routine is called directly.
TEST(U3hbaBringUp, CableSenseModes)
{
    // Lantern senses through the board (mode 2); the other modes are reached
    // only with the mode forced, and answer from the model's plain registers.
    struct Row {
        HIM_UINT16 mode;
        std::uint8_t brddat;
        HIM_UEXACT8 expect;
    };
    // Mode 1 reads the board bits inverted: 0x60 gives 0x00, and 0x00 gives 0x05. Modes 2 and 3
    // are run with BRDDAT at 0.
    const Row rows[] = {{2, 0, 0x18}, {3, 0, 0x00}, {1, 0x60, 0x00}, {1, 0x00, 0x05}};
    for (const Row &r : rows) {
        HwAdapter ad(chip_l(true));
        ad.attach();
        ad.hhcb->firmwareMode = SCSI_FMODE_STANDARD160M;
        SCSIhSetupEnvironment(ad.hhcb);
        ad.hhcb->hhcbReserve.flags.autoTerminationMode = r.mode & 3;
        ad.chip.regs[BRDDAT] = r.brddat;
        EXPECT_EQ(SCSIhCableSense(ad.hhcb), r.expect) << r.mode;
        EXPECT_EQ(ad.chip.regs[SEECTL], 0) << "kept SEECTL written back";
    }
}
