// Sequencer firmware interface: images, load and verify, break points,
// interrupt threshold, automatic rate option and the SCB 2 signature.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fixture.h"
#include "seqimage.h"

using u3hbatest::Attached;
using u3hbatest::chip_l;

// Pins both descriptors to literal numbers and function addresses, so a change to either one shows
// up here under the field's name. Other tests rely on some of these values, such as 0x49 for
// AutoRateEnable in Swapping mode.
TEST(U3hbaFirmware, DescriptorTable)
{
    EXPECT_EQ(SCSIFirmware[6], &SCSIFirmwareStandard160m);
    EXPECT_EQ(SCSIFirmware[7], &SCSIFirmwareSwapping160m);
    // Together with the two slots above this covers indexes 0 to 8: two are filled and seven must
    // be null.
    for (int i : {0, 1, 2, 3, 4, 5, 8})
        EXPECT_EQ(SCSIFirmware[i], nullptr) << i;
    const SCSI_FIRMWARE_DESCRIPTOR &s = SCSIFirmwareStandard160m, &w = SCSIFirmwareSwapping160m;
    // Values are widened to unsigned because the fields differ in type and ExpanderBreak (592 and
    // 612) does not fit in a byte. It also makes a failure print as a number and not as a
    // character.
    struct Row {
        const char *field;
        unsigned standard, swapping; // as stored
        unsigned want_standard, want_swapping;
    };
    const Row rows[] = {
        {"firmwareVersion", unsigned(s.firmwareVersion), unsigned(w.firmwareVersion), 0, 0},
        {"ScbSize", unsigned(s.ScbSize), unsigned(w.ScbSize), 64, 64},
        {"QoutfifoSize", s.QoutfifoSize, w.QoutfifoSize, 8, 8},
        {"Siostr3Entry", s.Siostr3Entry, w.Siostr3Entry, 8, 8},
        {"AtnTmrEntry", s.AtnTmrEntry, w.AtnTmrEntry, 16, 16},
        {"TargLunMask0", s.TargLunMask0, w.TargLunMask0, 255, 255},
        {"StartLinkCmdEntry", s.StartLinkCmdEntry, w.StartLinkCmdEntry, 4, 4},
        {"IdleLoopEntry", s.IdleLoopEntry, w.IdleLoopEntry, 0, 0},
        {"IdleLoop0", s.IdleLoop0, w.IdleLoop0, 24, 24},
        {"ArrayPartition0", s.ArrayPartition0, w.ArrayPartition0, 255, 255},
        {"Sio204Entry", s.Sio204Entry, w.Sio204Entry, 12, 12},
        {"Sio215", s.Sio215, w.Sio215, 255, 255},
        {"ExpanderBreak", s.ExpanderBreak, w.ExpanderBreak, 592, 612},
        {"BtaTable", s.BtaTable, w.BtaTable, 0xdf, 0x70},
        {"RescntBase", s.RescntBase, w.RescntBase, 0xb0, 0xb8},
        {"PassToDriver", s.PassToDriver, w.PassToDriver, 0x35, 0x38},
        {"ScsiDatlImage", s.ScsiDatlImage, w.ScsiDatlImage, 0x9c, 0x9c},
        {"ActiveScb", s.ActiveScb, w.ActiveScb, 0x3d, 0x3a},
        {"WaitingScb", s.WaitingScb, w.WaitingScb, 0x3c, 0x39},
        {"XferOption", s.XferOption, w.XferOption, 0xff, 0xff},
        {"DisconOption", s.DisconOption, w.DisconOption, 0xff, 0xff},
        {"QNewBase", s.QNewBase, w.QNewBase, 0x20, 0xff},
        {"QNewHead", s.QNewHead, w.QNewHead, 0xf4, 0xf4},
        {"QNewTail", s.QNewTail, w.QNewTail, 0xf6, 0xf6},
        {"QNextScb", s.QNextScb, w.QNextScb, 0x3a, 0x28},
        {"QDoneBase", s.QDoneBase, w.QDoneBase, 0x28, 0x29},
        {"QDoneHead", s.QDoneHead, w.QDoneHead, 0x38, 0xff},
        {"QDoneElement", s.QDoneElement, w.QDoneElement, 0xff, 0xff},
        {"QDonePass", s.QDonePass, w.QDonePass, 0x34, 0x35},
        {"QExeHead", s.QExeHead, w.QExeHead, 0x36, 0xff},
        {"QMask", s.QMask, w.QMask, 0xfa, 0xfa},
        {"Fast20Low", s.Fast20Low, w.Fast20Low, 0xff, 0xff},
        {"Fast20High", s.Fast20High, w.Fast20High, 0xff, 0xff},
        {"MwiCacheMask", s.MwiCacheMask, w.MwiCacheMask, 0xff, 0xff},
        {"EntPtBitmap", s.EntPtBitmap, w.EntPtBitmap, 0x4d, 0x4c},
        {"AutoRateEnable", s.AutoRateEnable, w.AutoRateEnable, 0x4a, 0x49},
        {"MaxNonTagScbs", s.MaxNonTagScbs, w.MaxNonTagScbs, 2, 1},
    };
    for (const Row &r : rows) {
        EXPECT_EQ(r.standard, r.want_standard) << r.field;
        EXPECT_EQ(r.swapping, r.want_swapping) << r.field;
    }
    // Slots a mode has none of, and slots both modes share.
    for (const SCSI_FIRMWARE_DESCRIPTOR *d : {&s, &w}) {
        EXPECT_EQ(d->SCSIhAssignScbBuffer, nullptr);
        EXPECT_EQ(d->SCSIhClearFast20Reg, nullptr);
        EXPECT_EQ(d->SCSIhLogFast20Map, nullptr);
        EXPECT_EQ(d->SCSIhUpdateFast20HostMem, nullptr);
        EXPECT_EQ(d->SCSIhUpdateFast20HW, nullptr);
        EXPECT_EQ(d->SCSIhClearAllFast20Reg, nullptr);
        EXPECT_EQ(d->SCSIhStackBugFix, nullptr);
        EXPECT_EQ(d->SCSIrReset, nullptr);
        EXPECT_EQ(d->SCSIhSetupAssignScbBuffer, &SCSIhSetupAssignScbBuffer);
        EXPECT_EQ(d->SCSIhChkCondXferAssign, &SCSIhChkCondXferAssign);
        EXPECT_EQ(d->SCSIhXferAssign, &SCSIhHostXferOptAssign);
        EXPECT_EQ(d->SCSIhGetXfer, &SCSIhHostGetOption);
        EXPECT_EQ(d->SCSIhResetCCCtl, &SCSIhStandardResetCCCtl);
        EXPECT_EQ(d->SCSIhInitCCHHAddr, &SCSIhStandardInitCCHHAddr);
        EXPECT_EQ(d->SCSIhEnableAutoRateOption, &SCSIhEnableAutoRateOption);
        EXPECT_EQ(d->SCSIhDisableAutoRateOption, &SCSIhDisableAutoRateOption);
    }
    EXPECT_EQ(s.SCSIhConfigureScbRam, &SCSIhStandardConfigureScbRam);
    // Swapping mode leaves this slot null while Standard fills it, so code that goes through the
    // descriptor has to test the pointer before calling it.
    EXPECT_EQ(w.SCSIhConfigureScbRam, nullptr);
    EXPECT_EQ(s.SCSIhGetConfig, &SCSIhStandardGetConfig);
    EXPECT_EQ(w.SCSIhGetConfig, &SCSIhNonStandardGetConfig);
    EXPECT_EQ(s.SCSIhResetBTA, &SCSIhStandardResetBTA);
    EXPECT_EQ(w.SCSIhResetBTA, &SCSIhSwappingResetBTA);
    EXPECT_EQ(s.SCSIhTargetClearBusy, &SCSIhStandardTargetClearBusy);
    EXPECT_EQ(w.SCSIhTargetClearBusy, &SCSIhSwappingTargetClearBusy);
    EXPECT_EQ(s.SCSIhSetBreakPoint, &SCSIhStandard160mSetBreakPoint);
    EXPECT_EQ(w.SCSIhSetBreakPoint, &SCSIhSwapping160mSetBreakPoint);
    EXPECT_EQ(s.SCSIhGetIntrThreshold, &SCSIhStandard160mGetIntrThreshold);
    EXPECT_EQ(w.SCSIhGetIntrThreshold, &SCSIhSwapping160mGetIntrThreshold);
    EXPECT_EQ(s.SCSIhUpdateSGLength, &SCSIhStandard160mUpdateSGLength);
    EXPECT_EQ(w.SCSIhUpdateSGAddress, &SCSIhSwapping160mUpdateSGAddress);
    // These five slots are null in Swapping mode as well, and the same test before a call applies.
    EXPECT_EQ(w.SCSIhSearchSeqDoneQ, nullptr);
    EXPECT_EQ(w.SCSIhSearchExeQ, nullptr);
    EXPECT_EQ(w.SCSIhObtainNextScbAddress, nullptr);
    EXPECT_EQ(w.SCSIhUpdateNextScbAddress, nullptr);
    EXPECT_EQ(w.SCSIrRemoveScbs, nullptr);
}

TEST(U3hbaFirmware, ImagesHaveTheirSizesAndEntryTags)
{
    // An instruction takes four bytes, as the tag check below shows (byte 16 is instruction 4).
    // The sizes therefore amount to 493 and 539 instructions.
    EXPECT_EQ(sizeof(Seqs160m), 1972u);
    EXPECT_EQ(sizeof(Seqw160m), 2156u);
    // Placeholders unless real images were built in.
    if (Seqs160m[0] == 0x00 && Seqs160m[3] == 0xe0) {
        EXPECT_EQ(Seqs160m[16], 0x04) << "ATN timer entry at instruction 4";
        EXPECT_EQ(Seqs160m[19], 0xe0);
        // The compare stops at 1972 bytes, the length of the shorter image, so it does not read
        // past the end of Seqs160m.
        EXPECT_NE(std::memcmp(Seqs160m, Seqw160m, 1972), 0);
    }
}

// Loads each image through the descriptor that its mode selects, then starts the sequencer and
// asks the simulated chip which program it holds. This ties together the mode, the descriptor slot
// and the image behind it.
TEST(U3hbaFirmware, BothImagesLoadAndVerify)
{
    for (bool standard : {true, false}) {
        Attached a(chip_l(standard), standard ? SCSI_FMODE_STANDARD160M : SCSI_FMODE_SWAPPING160M);
        // An arbitrary value that the load has to save and put back. It differs from the control
        // values used while loading, so a missing restore would be noticed.
        a.chip().regs[SEQCTL] = 0x12;
        EXPECT_EQ(a.hhcb->hhcbReserve.firmwareDescriptor->SCSIhSetupSequencer(a.hhcb), 0);
        EXPECT_EQ(a.chip().regs[SEQCTL], 0x12) << "kept value written back";
        a.chip().regs[HCNTRL] = 0;
        a.chip().regs[SEQCTL] = SEQCTL_RUN;
        // The stores to regs above only prepare state. This write goes through the chip model's
        // own write call, after which program() must name the loaded image.
        a.chip().write(HCNTRL, 0);
        EXPECT_EQ(a.chip().program(),
                  standard ? adsim::Program::standard160m : adsim::Program::swapping160m);
    }
}

TEST(U3hbaFirmware, ReadBackMismatchIsRefusedInLoadMode)
{
    // First byte, a middle byte and last byte of the 1972-byte image, so a verify that skips
    // either end would fail here.
    for (int at : {0, 1000, 1971}) {
        adsim::ChipConfig c = chip_l(true);
        c.readback_fault_at = at;
        Attached a(c);
        EXPECT_EQ(SCSIhStandard160mSetupSequencer(a.hhcb), -1) << at;
        // After a mismatch SEQCTL stays in load mode. The saved value is written back only when
        // the verify succeeds.
        EXPECT_EQ(a.chip().regs[SEQCTL], SEQCTL_LOAD);
    }
    // A fault past the Standard image matters only to the longer one.
    adsim::ChipConfig c = chip_l(false);
    // Offset 2000 lies beyond the last Standard byte (1971) but inside the Swapping image, which
    // ends at 2155. The same chip therefore accepts one load and refuses the other.
    c.readback_fault_at = 2000;
    Attached a(c, SCSI_FMODE_SWAPPING160M);
    EXPECT_EQ(SCSIhStandard160mSetupSequencer(a.hhcb), 0);
    EXPECT_EQ(SCSIhSwapping160mSetupSequencer(a.hhcb), -1);
}

TEST(U3hbaFirmware, BreakPointBits)
{
    struct Row {
        HIM_UEXACT8 mode, start, set_arg, after_set, clear_arg, after_clear;
    };
    // In Standard mode argument 3 sets 0x01 and argument 2 sets 0x02, and clearing with the other
    // argument leaves the bit alone. In the third row, clearing with 1 takes 0x03 to 0x02. The
    // last row shows that 0x80, already set in the Swapping bitmap, survives both calls.
    const Row rows[] = {
        {SCSI_FMODE_STANDARD160M, 0x00, 3, 0x01, 2, 0x01},
        {SCSI_FMODE_STANDARD160M, 0x00, 2, 0x02, 3, 0x02},
        {SCSI_FMODE_STANDARD160M, 0x03, 0, 0x03, 1, 0x02},
        {SCSI_FMODE_SWAPPING160M, 0x80, 1, 0x81, 1, 0x80},
    };
    for (const Row &r : rows) {
        Attached a(chip_l(r.mode == SCSI_FMODE_STANDARD160M), r.mode);
        const SCSI_FIRMWARE_DESCRIPTOR *fw = a.hhcb->hhcbReserve.firmwareDescriptor;
        // The bitmap's address comes from the descriptor, 0x4d for Standard and 0x4c for Swapping,
        // so a fixed address would be wrong for one of the modes.
        a.chip().regs[fw->EntPtBitmap] = r.start;
        fw->SCSIhSetBreakPoint(a.hhcb, r.set_arg);
        EXPECT_EQ(a.chip().regs[fw->EntPtBitmap], r.after_set);
        fw->SCSIhClearBreakPoint(a.hhcb, r.clear_arg);
        EXPECT_EQ(a.chip().regs[fw->EntPtBitmap], r.after_clear);
    }
}

TEST(U3hbaFirmware, InterruptThreshold)
{
    Attached s(chip_l(true));
    // One call has to store the same value in two neighbouring bytes, and both are checked.
    SCSIhStandard160mSetIntrThreshold(s.hhcb, 0x33);
    EXPECT_EQ(s.chip().regs[0x4b], 0x33);
    EXPECT_EQ(s.chip().regs[0x4c], 0x33);
    Attached w(chip_l(false), SCSI_FMODE_SWAPPING160M);
    // Bit 0x80 is set on purpose: the getter must leave it out, so 0x98 reads as 0x18.
    w.chip().regs[0x4a] = 0x98;
    EXPECT_EQ(SCSIhSwapping160mGetIntrThreshold(w.hhcb), 0x18);
}

TEST(U3hbaFirmware, AutomaticRateOption)
{
    Attached a(chip_l(false), SCSI_FMODE_SWAPPING160M);
    adsim::Chip &c = a.chip();
    // A nonzero start value makes it visible that the call puts SFUNCT back after reaching the
    // option mode register.
    c.regs[SFUNCT] = 0x01;
    SCSIhEnableAutoRateOption(a.hhcb);
    EXPECT_EQ(c.optionmode & 0x80, 0x80);
    EXPECT_EQ(c.regs[SFUNCT], 0x01);
    EXPECT_EQ(c.regs[0x49], 1);
    // The rate word is split into two registers: the low byte 0x93 goes to TRATEIDX and the high
    // byte 0x3f to TRATEDAT.
    SCSIhDisableAutoRateOption(a.hhcb, 0x3f93);
    EXPECT_EQ(c.optionmode & 0x80, 0);
    EXPECT_EQ(c.regs[0x49], 0);
    EXPECT_EQ(c.regs[TRATEIDX], 0x93) << "current rate while the option is off";
    EXPECT_EQ(c.regs[TRATEDAT], 0x3f);
}

// Counts HCNTRL writes to prove that each call makes one pause and one unpause. A nested pause and
// unpause for the rate load would raise the count above two and could let the sequencer run
// halfway through the change.
TEST(U3hbaFirmware, AutomaticRateOptionPausesARunningSequencerOnce)
{
    Attached a(chip_l(true));
    adsim::Chip &c = a.chip();
    u3hbatest::run_standard_program(c);
    // Without a running sequencer there would be nothing to pause and the counts below would mean
    // nothing, so the test stops here if this fails.
    ASSERT_TRUE(c.executing());
    // Marks the end of the log so far, so that only writes made by the next call are counted. It
    // is taken again before the second call.
    std::size_t before = c.watched.size();
    SCSIhEnableAutoRateOption(a.hhcb);
    EXPECT_EQ(u3hbatest::hcntrl_writes(c, before), 2);
    before = c.watched.size();
    SCSIhDisableAutoRateOption(a.hhcb, 0x0515);
    EXPECT_EQ(u3hbatest::hcntrl_writes(c, before), 2) << "the rate is loaded under the same pause";
    EXPECT_EQ(c.regs[TRATEIDX], 0x15);
    EXPECT_EQ(c.regs[TRATEDAT], 0x05);
    EXPECT_TRUE(c.executing());
    // The message is evaluated only when the expectation fails, so front() is not called on an
    // empty list.
    EXPECT_TRUE(c.violations.empty()) << c.violations.front();
}

TEST(U3hbaFirmware, BiosSignatureInScb2)
{
    struct Row {
        const char *sig;
        HIM_UEXACT8 found;
    };
    // The two bad signatures differ from the good one in the last and in the first letter, so a
    // compare that leaves out either end is caught.
    const Row rows[] = {{"QRVX", 1}, {"QRVY", 0}, {"XRVX", 0}};
    for (const Row &r : rows) {
        Attached a(chip_l(true));
        adsim::Chip &c = a.chip();
        c.regs[HCNTRL] = PAUSE; // the caller holds the sequencer paused
        // Looking at SCB 2 means moving SCBPTR, so the start value is something other than 2 to
        // show that it is restored.
        c.regs[SCBPTR] = 7;
        std::memcpy(c.scb(2), r.sig, 4);
        c.scb(2)[4] = 0xab;
        // Each byte from 0x20 to 0x5f holds its own offset, so a copy that is shifted or too short
        // shows up in buf. On a match, buf[i] is i except at 28, where byte 4 of SCB 2 (0xab)
        // takes its place.
        for (int i = 0; i < 64; i++)
            c.regs[static_cast<std::size_t>(0x20 + i)] = static_cast<std::uint8_t>(i);
        HIM_UEXACT8 buf[64];
        std::memset(buf, 0xee, sizeof buf);
        EXPECT_EQ(SCSIHCheckSigSCB2(a.hhcb, buf), r.found) << r.sig;
        EXPECT_EQ(c.regs[SCBPTR], 7);
        // The call ends the pause its caller set up, whether or not the signature matches.
        EXPECT_EQ(c.read(HCNTRL) & PAUSE, 0) << "unpaused on the way out";
        if (r.found) {
            EXPECT_EQ(buf[0], 0);
            EXPECT_EQ(buf[27], 27);
            EXPECT_EQ(buf[28], 0xab);
            EXPECT_EQ(buf[63], 63);
        } else {
            EXPECT_EQ(buf[0], 0xee) << "nothing copied";
        }
    }
}

TEST(U3hbaFirmware, LoadSequenceOnTheRegisters)
{
    Attached a(chip_l(true));
    a.chip().regs[SEQCTL] = 0x00;
    // Tracing starts after the attach, so the log holds only the accesses of the load itself.
    a.chip().trace = true;
    ASSERT_EQ(SCSIhStandard160mSetupSequencer(a.hhcb), 0);
    std::vector<std::pair<int, int>> control; // SEQCTL and SEQPC writes, in order
    int port_writes = 0, port_reads = 0;
    for (const adsim::RegWrite &w : a.chip().trace_log) {
        if (!w.read && (w.reg == SEQCTL || w.reg == SEQPC0 || w.reg == SEQPC1))
            control.emplace_back(w.reg, w.value);
        if (w.reg == SEQPORT)
            (w.read ? port_reads : port_writes)++;
        // The control list is still growing while the log is walked. Three entries at this point
        // mean that load mode and both address bytes were written, and that the verify pass has
        // not begun.
        if (w.reg == SEQPORT && !w.read) {
            EXPECT_EQ(control.size(), 3u) << "image written in load mode only";
        }
    }
    // Two passes, each entering load mode and setting the address to zero: the first writes the
    // image, the second reads it back. The address is not written per byte, so the port has to
    // advance by itself. The last entry is the SEQCTL value saved at the start.
    const std::vector<std::pair<int, int>> expect = {
        {SEQCTL, SEQCTL_LOAD}, {SEQPC0, 0},           {SEQPC1, 0},
        {SEQCTL, SEQCTL_STOP}, {SEQCTL, SEQCTL_LOAD}, {SEQPC0, 0},
        {SEQPC1, 0},           {SEQCTL, SEQCTL_STOP}, {SEQCTL, 0x00}};
    EXPECT_EQ(control, expect);
    EXPECT_EQ(port_writes, SCSI_SEQS160M_SIZE);
    EXPECT_EQ(port_reads, SCSI_SEQS160M_SIZE);
}

namespace
{
// std::system returns a wait status and not the exit code, so the code has to be unpacked. A
// command that did not exit normally gives -1, which matches none of the expected codes.
int run(const std::string &cmd)
{
    int rc = std::system(cmd.c_str());
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}
} // namespace

// The generator's exit code tells the outcomes apart: 0 for success, 1 for an image of the wrong
// size and 2 for an unknown mode.
TEST(U3hbaFirmware, GeneratorTakesOnlyImagesOfTheExactSize)
{
    std::string dir = ::testing::TempDir();
    std::string small = dir + "/u3hba_small.bin", exact = dir + "/u3hba_exact.bin",
                out = dir + "/u3hba_out.cpp";
    {
        std::FILE *f = std::fopen(small.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fputs("short", f);
        std::fclose(f);
        f = std::fopen(exact.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        // 2156 bytes is exactly the Swapping size and 184 more than Standard takes, so one file
        // serves as both the good and the too long image.
        for (int i = 0; i < 2156; i++)
            std::fputc(0x5a, f);
        std::fclose(f);
    }
    EXPECT_EQ(run(std::string(SEQGEN) + " standard " + out + " " + small + " 2>/dev/null"), 1);
    EXPECT_EQ(run(std::string(SEQGEN) + " standard " + out + " " + exact + " 2>/dev/null"), 1)
        << "too long";
    EXPECT_EQ(run(std::string(SEQGEN) + " swapping " + out + " " + exact), 0);
    std::FILE *f = std::fopen(out.c_str(), "r");
    ASSERT_NE(f, nullptr);
    // Only the first 255 bytes of the output are read, so the array name and the start of its data
    // must both appear that early.
    char text[256] = {};
    std::size_t n = std::fread(text, 1, sizeof text - 1, f);
    std::fclose(f);
    EXPECT_NE(std::string(text, n).find("Seqw160m"), std::string::npos);
    EXPECT_NE(std::string(text, n).find("0x5a, 0x5a"), std::string::npos);
    EXPECT_EQ(run(std::string(SEQGEN) + " other " + out + " 2>/dev/null"), 2);
    std::remove(small.c_str());
    std::remove(exact.c_str());
    std::remove(out.c_str());
}
