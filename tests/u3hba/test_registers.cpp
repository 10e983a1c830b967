// Register access utilities: the pause discipline, SCB-window and scratch
// access, bus-address helpers, bounded waits and the Lantern rate routines.
#include <gtest/gtest.h>

#include "fixture.h"

using u3hbatest::Attached;
using u3hbatest::chip_l;

namespace
{
// A fatal assertion returns only from the function it stands in, so if this check fails the test
// is marked failed but the caller still runs on.
void run_standard_program(Attached &a)
{
    u3hbatest::run_standard_program(a.chip());
    ASSERT_TRUE(a.chip().executing());
}
} // namespace

TEST(U3hbaRegisters, PauseBracketRestoresTheStateFoundAtEntry)
{
    struct Row {
        HIM_UEXACT8 hcntrl; // at entry
        bool writes_at_end; // HCNTRL written back
    };
    // A running sequencer costs two HCNTRL writes, one to pause it and one to put the entry value
    // back. If it was already paused at entry, the bracket writes nothing, so an inner bracket
    // can't release a pause that its caller still relies on.
    const Row rows[] = {{0x00, true}, {INTEN, true}, {PAUSE, false}, {PAUSE | INTEN, false}};
    for (const Row &r : rows) {
        Attached a(chip_l(true));
        run_standard_program(a);
        adsim::Chip &c = a.chip();
        c.write(HCNTRL, r.hcntrl);
        // Taken after the test's own HCNTRL write, so that only the writes of the scratch access
        // are counted.
        std::size_t before = c.watched.size();
        HIM_UEXACT8 buf[4];
        SCSIHReadScratchRam(a.hhcb, buf, 0, 4);
        EXPECT_EQ(c.regs[HCNTRL] & ~PAUSE, r.hcntrl & ~PAUSE);
        EXPECT_EQ(c.read(HCNTRL), r.hcntrl) << int(r.hcntrl);
        EXPECT_EQ(u3hbatest::hcntrl_writes(c, before), r.writes_at_end ? 2 : 0) << int(r.hcntrl);
        EXPECT_TRUE(c.violations.empty()) << c.violations.front();
    }
}

TEST(U3hbaRegisters, CheckerFlagsAnUnpausedScratchAccess)
{
    Attached a(chip_l(true));
    run_standard_program(a);
    (void)a.chip().read(0x3a);
    // The checker records the access instead of failing at once. The count must stay at 1 after
    // the next read, because the host may use HNEWQOFF while the sequencer runs.
    EXPECT_EQ(a.chip().violations.size(), 1u);
    (void)a.chip().read(HNEWQOFF); // the host's own queue register
    EXPECT_EQ(a.chip().violations.size(), 1u);
    a.chip().violations.clear(); // the one this test made on purpose
}

TEST(U3hbaRegisters, ScbRamAccessKeepsScbptr)
{
    Attached a(chip_l(true));
    adsim::Chip &c = a.chip();
    // Parks the window on an SCB other than the one accessed; with SCBPTR already at 3, a missing
    // restore would go unnoticed.
    c.regs[SCBPTR] = 9;
    const HIM_UEXACT8 in[5] = {1, 2, 3, 4, 5};
    SCSIHWriteScbRAM(a.hhcb, 3, 60, 4, in);
    HIM_UEXACT8 out[5] = {};
    SCSIHReadScbRAM(a.hhcb, out, 3, 60, 4);
    EXPECT_EQ(out[0], 1);
    EXPECT_EQ(out[3], 4);
    EXPECT_EQ(c.regs[SCBPTR], 9);
    c.regs[SCBPTR] = 3;
    // Looks at the chip's storage directly, since a wrong offset shared by the write and the read
    // routine would cancel out in the round trip above. Offset 60 plus index 3 is byte 63, which
    // holds the fourth value.
    EXPECT_EQ(c.scb(3)[63], 4);
}

TEST(U3hbaRegisters, ScratchOffsetsMapToBothBanks)
{
    Attached a(chip_l(true));
    adsim::Chip &c = a.chip();
    // Each register holds its own address, so a value read back names the register it came from.
    for (int r = 0x20; r < 0x60; r++)
        c.regs[static_cast<std::size_t>(r)] = static_cast<std::uint8_t>(r);
    for (int r = 0x70; r < 0x80; r++)
        c.regs[static_cast<std::size_t>(r)] = static_cast<std::uint8_t>(r);
    HIM_UEXACT8 buf[16];
    // The first bank starts at 0x20, so offset 62 is 0x20 + 62 = 0x5e. Offset 64 would be 0x60 by
    // the same sum, but it continues at 0x70 in the second bank.
    SCSIHReadScratchRam(a.hhcb, buf, 62, 2);
    EXPECT_EQ(buf[0], 0x5e);
    EXPECT_EQ(buf[1], 0x5f);
    SCSIHReadScratchRam(a.hhcb, buf, 64, 16);
    EXPECT_EQ(buf[0], 0x70);
    EXPECT_EQ(buf[15], 0x7f);
}

TEST(U3hbaRegisters, BusAddressHelpers)
{
    Attached a(chip_l(false), SCSI_FMODE_SWAPPING160M);
    SCSI_HHCB *h = a.hhcb;
    for (int i = 0; i < 8; i++)
        a.chip().scb(0)[i] = static_cast<std::uint8_t>(0x11 * (i + 1));
    // Register 0xa0 shows byte 0 of the selected SCB. The bytes 0x11, 0x22, 0x33, 0x44 are
    // assembled with the lowest address as the least significant.
    EXPECT_EQ(SCSIhGetEntity32FromScb(h, 0xa0), 0x44332211u);
    EXPECT_EQ(SCSIhGetAddressScbBA64(h, 0xa0), 0x8877665544332211ull);
    EXPECT_EQ(SCSIhCompareBusAddress(h, 0x100000001ull, 0x200000001ull), 1);
    h->flags2.SgBusAddress32 = 1; // Swapping with 32-bit addresses
    // With the flag set, just the low four bytes count as the address, and the upper four,
    // 0x88776655, are dropped.
    EXPECT_EQ(SCSIhGetAddressScbBA64(h, 0xa0), 0x44332211ull);
    // The comparison returns 1 for different and 0 for equal. These two differ only above bit 31,
    // so they become equal once addresses are 32 bits wide.
    EXPECT_EQ(SCSIhCompareBusAddress(h, 0x100000001ull, 0x200000001ull), 0);
    EXPECT_EQ(SCSIhCompareBusAddress(h, 0x100000001ull, 0x100000002ull), 1);
    h->firmwareMode = SCSI_FMODE_STANDARD160M; // the flag means nothing in Standard mode
    EXPECT_EQ(SCSIhCompareBusAddress(h, 0x100000001ull, 0x200000001ull), 1);
}

TEST(U3hbaRegisters, PauseWaitGivesUpAfterItsBound)
{
    Attached a(chip_l(true));
    adsim::Chip &c = a.chip();
    // A hook that returns true replaces the value of the register read; false lets the normal read
    // go ahead.
    c.hooks.read = [](adsim::Chip &, std::uint8_t reg, std::uint8_t &v) {
        if (reg != HCNTRL)
            return false;
        v = 0; // a chip that never confirms the pause
        return true;
    };
    // The result 1 reports that the wait ran out. The wait makes one delay call per poll, so it
    // ends after SCSI_MAX_POLLS of them.
    EXPECT_EQ(SCSIhWriteHCNTRL(a.hhcb, PAUSE), 1);
    EXPECT_EQ(a.ad.osm.delay_calls, SCSI_MAX_POLLS);
    EXPECT_GE(c.now_ns(), 2000000000ull);
}

TEST(U3hbaRegisters, UnpauseWaitEndsWhenTheSequencerStopsItself)
{
    Attached a(chip_l(true));
    adsim::Chip &c = a.chip();
    c.regs[HCNTRL] = PAUSE;
    // A pending SEQINT means the sequencer has stopped by itself, so PAUSE may stay set after the
    // release. The wait has to accept this as success on its first look, without a delay call.
    c.regs[INTSTAT] = SEQINT;
    EXPECT_EQ(SCSIhWriteHCNTRL(a.hhcb, 0), 0);
    EXPECT_EQ(a.ad.osm.delay_calls, 0u);
}

TEST(U3hbaRegisters, DelayOfZeroTouchesNothing)
{
    Attached a(chip_l(true));
    std::uint64_t r = a.chip().reads, w = a.chip().writes;
    SCSIhDelayCount500us(a.hhcb, 0);
    EXPECT_EQ(a.chip().reads, r);
    EXPECT_EQ(a.chip().writes, w);
}

TEST(U3hbaRegisters, DelayIsTimedByTheSequencerAndBounded)
{
    Attached a(chip_l(true));
    run_standard_program(a);
    adsim::Chip &c = a.chip();
    // The delay borrows two bytes of whichever SCB is selected at entry, so known values are
    // placed there to show that they come back.
    c.regs[SCBPTR] = 5;
    c.scb(5)[0x10] = 0x12;
    c.scb(5)[0x11] = 0x34;
    std::uint64_t t0 = c.now_ns();
    std::size_t before = c.watched.size();
    SCSIhDelayCount500us(a.hhcb, 4);
    // Pause at entry, a pause and a release per unit, the state found written back.
    EXPECT_EQ(u3hbatest::hcntrl_writes(c, before), 1 + 2 * 4 + 1);
    // Four units of 500 us are 2,000,000 ns; the upper limit allows 15 percent for register
    // accesses and polling.
    EXPECT_GE(c.now_ns() - t0, 2000000ull);
    EXPECT_LT(c.now_ns() - t0, 2300000ull);
    EXPECT_EQ(c.scb(5)[0x10], 0x12) << "borrowed bytes restored";
    EXPECT_EQ(c.scb(5)[0x11], 0x34);
    EXPECT_EQ(c.read(HCNTRL), 0);
    EXPECT_TRUE(c.violations.empty()) << c.violations.front();

    // A sequencer that never ends its timer: each unit gives up after its bound.
    Attached b(chip_l(true));
    b.chip().regs[HCNTRL] = 0; // no known program, so the timer never runs
    SCSIhDelayCount500us(b.hhcb, 1);
    EXPECT_GE(b.ad.osm.delay_calls, SCSI_MAX_POLLS);

    // A running sequencer that never enters its timer routine is paused again
    // before the borrowed SCB bytes are put back.
    Attached r(chip_l(true));
    run_standard_program(r);
    // Returning true swallows the write, so the sequencer's program counter can't be pointed at
    // the timer routine and the program keeps running where it was.
    r.chip().hooks.write = [](adsim::Chip &, std::uint8_t reg, std::uint8_t) {
        return reg == SEQPC0;
    };
    SCSIhDelayCount500us(r.hhcb, 1);
    EXPECT_GE(r.ad.osm.delay_calls, SCSI_MAX_POLLS);
    // Putting the SCB bytes back while the sequencer still ran would be recorded here as a
    // violation.
    EXPECT_TRUE(r.chip().violations.empty()) << r.chip().violations.front();
    EXPECT_EQ(r.chip().read(HCNTRL), 0) << "the state found at entry";
}

TEST(U3hbaRegisters, DelayFromAPausedSequencerLeavesItPaused)
{
    Attached a(chip_l(true));
    run_standard_program(a);
    adsim::Chip &c = a.chip();
    SCSIhPauseAndWait(a.hhcb);
    std::size_t before = c.watched.size();
    SCSIhDelayCount500us(a.hhcb, 3);
    EXPECT_EQ(u3hbatest::hcntrl_writes(c, before), 2 * 3)
        << "a pause and a release per unit, nothing more";
    EXPECT_EQ(c.read(HCNTRL), PAUSE);
    EXPECT_TRUE(c.violations.empty()) << c.violations.front();
}

TEST(U3hbaRegisters, Wait4ReqReportsBusFreeAndReset)
{
    struct Row {
        HIM_UEXACT8 sstat1, scsisig, expect;
    };
    // 0xff stands for a lost bus, so callers must test for it before they treat the result as a
    // phase. The last row shows that ATN is masked out of the phase bits.
    const Row rows[] = {{BUSFREE, 0, 0xff},
                        {SCSIRSTI, 0, 0xff},
                        {REQINIT, PHASE_MSG_IN, PHASE_MSG_IN},
                        {REQINIT, PHASE_STATUS | ATNI, PHASE_STATUS}};
    for (const Row &r : rows) {
        Attached a(chip_l(true));
        a.chip().regs[SSTAT1] = r.sstat1;
        a.chip().regs[SCSISIG] = r.scsisig;
        EXPECT_EQ(SCSIhWait4Req(a.hhcb), r.expect);
    }
}

TEST(U3hbaRegisters, SpeedOfRateCode)
{
    // Bit 0x80 doesn't change the speed: 0x42 and 0xc2 both give 800. Bits 0x40 and 0x10 do
    // matter, as low digit 9 gives 100 in 0x49 but 80 in 0x19. Code 0x00 yields 50, not zero.
    const std::pair<HIM_UEXACT16, HIM_UEXACT16> rows[] = {
        {0x42, 800}, {0x43, 400}, {0x48, 100}, {0x49, 100}, {0xc2, 800}, {0x13, 400},
        {0x93, 400}, {0x15, 200}, {0x1c, 50},  {0x00, 50},  {0x19, 80},  {0x52, 50}};
    for (auto [code, speed] : rows)
        EXPECT_EQ(SCSIhQVXLanternGetSpeed(code, 0), speed) << code;
}

TEST(U3hbaRegisters, RateCodeOfSpeed)
{
    struct Row {
        HIM_UEXACT16 speed;
        HIM_UEXACT8 offset, width, dt;
        HIM_UEXACT16 option;
    };
    // The high byte of the result is the offset, capped at 0x7f, and the low byte is the rate
    // code, with 0x80 added for 16-bit width: 400 wide gives 0x13 | 0x80 = 0x93. Without dt, 800
    // falls back to 0x13. Speed 99 becomes 0x19 (80) without dt, but rate 0 with it; 45 is too
    // slow for any code and also gives 0.
    const Row rows[] = {{400, 0x7f, 16, 0, 0x7f93}, {800, 0x7f, 16, 1, 0x7fc2},
                        {45, 0x10, 8, 0, 0x1000},   {800, 0, 8, 0, 0x0013},
                        {99, 5, 8, 1, 0x0500},      {99, 5, 8, 0, 0x0519},
                        {267, 0xff, 8, 1, 0x7f44},  {50, 1, 16, 0, 0x019c}};
    for (const Row &r : rows)
        EXPECT_EQ(SCSIhQVXLanternCalcScsiOption(r.speed, r.offset, r.width, r.dt), r.option)
            << r.speed;
}

TEST(U3hbaRegisters, RateTableLoadAndReset)
{
    Attached a(chip_l(true));
    adsim::Chip &c = a.chip();
    c.optionmode = 0x80; // automatic rate option: the registers index the table
    a.hhcb->maxDevices = 16;
    // The option splits into two table entries for target 3: the rate 0xc2 goes to 0x10 + 3 and
    // the offset 0x3f to index 3.
    SCSIhQVXLanternLoadScsiRate(a.hhcb, 3, 0x3fc2);
    EXPECT_EQ(c.rate_table[0x13], 0xc2);
    EXPECT_EQ(c.rate_table[0x03], 0x3f);
    SCSIhQVXLanternResetScsiRate(a.hhcb);
    EXPECT_EQ(c.rate_table[0x13], 0);
    EXPECT_EQ(c.rate_table[0x03], 0);
}

TEST(U3hbaRegisters, QNewTailIsReadAndWrittenBack)
{
    Attached a(chip_l(true));
    a.chip().regs[SNEWQOFF] = 0x21;
    EXPECT_EQ(SCSIhQVXHarrowGetQNewTail(a.hhcb), 0x21);
    EXPECT_EQ(a.chip().regs[SNEWQOFF], 0x21);
}

TEST(U3hbaRegisters, RatePartOfTheHardwareInformation)
{
    Attached a(chip_l(true));
    SCSI_HHCB *h = a.hhcb;
    a.chip().regs[SBLKCTL] = 0x0a;
    for (int i = 0; i < 16; i++) {
        h->deviceTable[i].harScsiRate = 0x42;
        h->deviceTable[i].harScsiOffset = 0x7f;
        h->deviceTable[i].scsiOption = 0x81;
    }
    // The current values come from xferOptionHost: offset 0x3f, and rate 0xc2, which means speed
    // 800 and 16-bit width.
    h->deviceTable[3].xferOptionHost = 0x3fc2;
    // The two sources disagree for this target on purpose. Maximum and default speed must follow
    // harScsiRate (0x15, 200), the current speed xferOptionHost (0x13, 400).
    h->deviceTable[5].harScsiRate = 0x15;
    h->deviceTable[5].xferOptionHost = 0x0013;
    h->deviceTable[15].harScsiRate = 0x13;
    SCSI_HW_INFORMATION info{};
    SCSIhQVXLanternGetProfileParameters(&info, h);
    const SCSI_TARGET_INFO &t3 = info.targetInfo[3];
    EXPECT_EQ(t3.flags.dtcEnable, 1);
    EXPECT_EQ(t3.SCSIMaxSpeed, 800);
    EXPECT_EQ(t3.SCSIDefaultSpeed, 800);
    EXPECT_EQ(t3.SCSICurrentSpeed, 800);
    EXPECT_EQ(t3.SCSICurrentOffset, 0x3f);
    EXPECT_EQ(t3.SCSICurrentWidth, 16);
    EXPECT_EQ(t3.SCSICurrentProtocolOption, 3);
    EXPECT_EQ(t3.SCSIDefaultProtocolOption, 3);
    const SCSI_TARGET_INFO &t5 = info.targetInfo[5];
    EXPECT_EQ(t5.flags.dtcEnable, 0);
    EXPECT_EQ(t5.SCSIMaxSpeed, 200);
    EXPECT_EQ(t5.SCSIDefaultSpeed, 200);
    EXPECT_EQ(t5.SCSICurrentSpeed, 400);
    EXPECT_EQ(t5.SCSICurrentWidth, 8);
    EXPECT_EQ(info.minimumSyncSpeed, 50) << "target 15 decides it";
    EXPECT_EQ(info.flags.transceiverMode, 1);

    // Changed settings are applied to the device table.
    info.targetInfo[7].flags.scsiOptChanged = 1;
    info.targetInfo[7].SCSIDefaultSpeed = 400;
    info.targetInfo[7].SCSIDefaultOffset = 0x20;
    info.targetInfo[7].SCSIDefaultWidth = 8;
    SCSIhQVXLanternPutProfileParameters(&info, h);
    EXPECT_EQ(h->deviceTable[7].harScsiRate, 0x13);
    EXPECT_EQ(h->deviceTable[7].harDefaultOffset, 0x20);
    EXPECT_EQ(h->deviceTable[7].scsiOption, 0x01);
    EXPECT_EQ(h->deviceTable[6].harScsiRate, 0x42) << "unchanged target";
}
