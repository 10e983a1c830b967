// Profiles, NVRAM access and target handles through the entry table, against
// the chip model with its EEPROM and the test OS layer's NV hooks.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "fixture.h"
#include "himhost.h"
#include "xlmrun.h"

using namespace testosm;

namespace
{

// The flag is inverted on the way through: chipL(true) calls chip_l(false). BothModes prints the
// same true as "Swapping", so both places have to agree on its sense.
adsim::ChipConfig chipL(bool swapping)
{
    return u3hbatest::chip_l(!swapping);
}

// EXPECT is used rather than ASSERT because an ASSERT macro can only return from a void function.
// If the profile call fails, the test is marked as failed but carries on with whatever p then
// holds.
HIM_ADAPTER_PROFILE profileOf(HimHost &h)
{
    HIM_ADAPTER_PROFILE p;
    EXPECT_EQ(h.him.HIMProfileAdapter(h.adapter, &p), 0);
    return p;
}

HIM_TARGET_PROFILE targetProfileOf(HimHost &h, HIM_TASK_SET_HANDLE t)
{
    HIM_TARGET_PROFILE p;
    EXPECT_EQ(h.him.HIMProfileTarget(t, &p), 0);
    return p;
}

// The transfer setting a target runs at, set with the sequencer paused.
void assign(SCSI_HHCB *hh, HIM_UEXACT8 id, HIM_UEXACT16 xfer)
{
    // The bracket must be a named object: it then lasts until the function returns and covers the
    // assignment below. An unnamed temporary would be destroyed before that line ran.
    SCSIhPauseBracket bracket(hh);
    hh->hhcbReserve.firmwareDescriptor->SCSIhXferAssign(hh, id, xfer);
}

// The bool parameter goes straight to chipL, so each TEST_P on this fixture runs once per
// byte-order mode of the chip model.
class Profile : public ::testing::TestWithParam<bool>
{
};

} // namespace

TEST_P(Profile, AdapterAfterColdBringUp)
{
    HimHost h(chipL(GetParam()));
    h.scsi[0].mapLun(0, std::make_shared<simscsi::InMemoryDisk>(64));
    ASSERT_EQ(h.bringUp(), 0);
    HIM_ADAPTER_PROFILE p = profileOf(h);
    const HIM_SCSI_ADAPTER_PROFILE &s = p.himu.TS_SCSI;
    EXPECT_EQ(s.AP_SCSIAdapterID, 7);
    EXPECT_EQ(p.AP_MaxTargets, 16u);
    EXPECT_EQ(s.AP_SCSIWidth, 16);
    EXPECT_EQ(s.AP_SCSIPPRSupport, 1u);
    EXPECT_EQ(s.AP_SCSISpeed, 4); // rate 0x42 is Ultra160
    // This size includes the sequencer. The EdgeCases row that clears AP_SaveRestoreSequencer
    // reads 475 instead, which is 4097 less.
    EXPECT_EQ(p.AP_StateSize, 4572u);
    // With no BIOS drives recorded the field holds 0xFFFF. The scan-order row in EdgeCases fills
    // the BIOS table and then reads the first drive number here.
    EXPECT_EQ(p.AP_LowestScanTarget, 0xFFFF);
    EXPECT_EQ(p.AP_InitiatorMode, 1u);
    EXPECT_EQ(p.AP_SaveRestoreSequencer, 1u);
    EXPECT_EQ(s.AP_SCSISelectionTimeout, 256);
    // The LUN array has more entries than there are targets: entry 0 belongs to one of the 16
    // targets and holds the full 64, while entry 16 is past the last target and must be 0.
    EXPECT_EQ(s.AP_SCSINumberLuns[0], 64);
    EXPECT_EQ(s.AP_SCSINumberLuns[16], 0);
    // The ID is a fixed 32-byte field, so the string is built with an explicit length instead of
    // relying on a terminator. The checks below cover it without gaps: 1 + 1 + 11 + 4 + 5 + 8 + 2
    // = 32.
    const std::string w(reinterpret_cast<const char *>(p.AP_WorldWideID), 32);
    EXPECT_EQ(std::uint8_t(w[0]), 0x13);
    EXPECT_EQ(w[1], 7);
    EXPECT_EQ(w.substr(2, 11), "QUORVEX QVX");
    EXPECT_EQ(w.substr(13, 4), "\x30\x30\x38\x3f");
    EXPECT_EQ(w.substr(17, 5), "25531");
    EXPECT_EQ(w.substr(22, 8), "0000E000");
    EXPECT_EQ(w.substr(30), "  ");
    // The report of what may be adjusted follows the firmware and chip.
    HIM_ADAPTER_PROFILE m;
    EXPECT_EQ(h.him.HIMReportAdjustableAdapterProfile(h.adapter, &m), 0);
    // In this report a field is a mask, not a value: nonzero means it may be adjusted. That is why
    // streaming is expected to be all ones or 0, depending on cacheThEnAdjustable.
    EXPECT_NE(m.AP_FIFOWriteThreshold, 0);
    EXPECT_NE(m.AP_IntrThreshold, 0);
    EXPECT_EQ(m.AP_CacheLineStreaming,
              h.tscb->hhcb.flags2.cacheThEnAdjustable ? ~HIM_BOOLEAN{0} : 0);
    ASSERT_EQ(h.createTargets(), 1);
    HIM_TARGET_PROFILE t = targetProfileOf(h, h.target(0, 0));
    EXPECT_EQ(t.himu.TS_SCSI.TP_SCSI_ID, 0);
    EXPECT_EQ(t.himu.TS_SCSI.TP_SCSILun, 0);
    EXPECT_EQ(t.himu.TS_SCSI.TP_SCSIScamSupport, 255);
    EXPECT_EQ(t.TP_ScanOrder, 0xFFFF);
    EXPECT_EQ(t.TP_MaxActiveCommands, 4);
    EXPECT_EQ(t.TP_TaggedQueuing, 1u);
    EXPECT_EQ(t.himu.TS_SCSI.TP_SCSIMaxSpeed, 800);
    HIM_TARGET_PROFILE tm;
    EXPECT_EQ(h.him.HIMReportAdjustableTargetProfile(h.target(0, 0), &tm), 0);
    // memcmp looks at every byte, padding included, so the entry has to hand back the constant
    // table unchanged and not just equal named fields.
    EXPECT_EQ(std::memcmp(&tm, &SCSIAdjustableTargetProfile, sizeof tm), 0);
    EXPECT_TRUE(h.chip.violations.empty());
}

// The generator turns the bool into a readable suffix. GoogleTest accepts only letters, digits and
// underscores there, and each suffix must be unique within the suite.
INSTANTIATE_TEST_SUITE_P(BothModes, Profile, ::testing::Values(false, true),
                         [](const auto &i) { return i.param ? "Swapping" : "Standard"; });

// The edge cases of the profile entries, one brought-up adapter per row.
// Targets 3 and 6 have LUN 0 handles.
TEST(u3hbaProfile, EdgeCases)
{
    // Everything a row works with. p is a snapshot taken before the row starts, so a row that
    // changes hh directly and then adjusts with p also writes back the older values of the other
    // fields. h is a reference, so a Ctx must not outlive its host.
    struct Ctx {
        HimHost &h;
        SCSI_HHCB *hh;
        HIM_ADAPTER_PROFILE p; // the current profile, to adjust
        HIM_TASK_SET_HANDLE t3, t6;
    };
    struct Row {
        const char *name;
        std::function<void(Ctx &)> run;
    };
    // The adapter profile reports a single speed drawn from all devices, so every rate is first
    // set to the slow 0x08 and only the listed devices can then raise the result.
    auto rates = [](SCSI_HHCB *hh, std::initializer_list<std::pair<int, HIM_UEXACT8>> set) {
        for (auto &d : hh->deviceTable)
            d.harScsiRate = 0x08; // 100
        for (auto [id, r] : set)
            hh->deviceTable[id].harScsiRate = r;
    };
    // Sets one common FIFO threshold and checks both directions: percentage to the code in the low
    // four bits, and code back to a percentage. The two percentages differ when the request lies
    // between steps: in mode 2, 87 becomes code 5 and reads back as 85, while 88 becomes code 6
    // and reads back as 90.
    auto threshold = [](Ctx &c, HIM_UEXACT8 mode, HIM_UINT8 percent, HIM_UEXACT8 code,
                        HIM_UINT8 back) {
        const HIM_UEXACT8 was = c.hh->hardwareMode;
        c.hh->hardwareMode = mode;
        c.p.AP_FIFOSeparateRWThresholdEnable = 0;
        c.p.AP_FIFOThreshold = percent;
        EXPECT_EQ(c.h.him.HIMAdjustAdapterProfile(c.h.adapter, &c.p), 0);
        EXPECT_EQ(c.hh->threshold & 0x0f, code);
        EXPECT_EQ(profileOf(c.h).AP_FIFOThreshold, back);
        // The mode was only forced for the conversion. Putting it back keeps later calls on this
        // adapter from running in a mode that does not match the chip model it was brought up on.
        c.hh->hardwareMode = was;
    };
    const Row rows[] = {
        {"speed 200 then 800",
         [&](Ctx &c) {
             // Device 2 at 200 is met before device 9 at 800, so the result 4 shows that a faster
             // device later in the table still raises the speed.
             rates(c.hh, {{2, 0x05}, {9, 0x02}});
             EXPECT_EQ(profileOf(c.h).himu.TS_SCSI.AP_SCSISpeed, 4);
         }},
        {"speed 100 and 400",
         [&](Ctx &c) {
             rates(c.hh, {{4, 0x03}});
             EXPECT_EQ(profileOf(c.h).himu.TS_SCSI.AP_SCSISpeed, 3);
             rates(c.hh, {{4, 0x03}, {5, 0x06}}); // 200 after 400 does not lower it
             EXPECT_EQ(profileOf(c.h).himu.TS_SCSI.AP_SCSISpeed, 3);
         }},
        {"selection time-out",
         [&](Ctx &c) {
             // The code halves the time at each step: code 0 reads as 256 in the cold bring-up
             // test, and code 2 reads as 256 / 4 = 64.
             c.hh->flags.selTimeout = 2;
             EXPECT_EQ(profileOf(c.h).himu.TS_SCSI.AP_SCSISelectionTimeout, 64);
             // These values sit on both sides of two switching points. 193 still gives code 0 but
             // 192 gives code 1; 49 gives code 2 but 48 gives code 3. A value exactly on the limit
             // goes to the shorter time-out.
             for (auto [ms, code] : {std::pair{193, 0}, {192, 1}, {49, 2}, {48, 3}}) {
                 c.p.himu.TS_SCSI.AP_SCSISelectionTimeout = static_cast<HIM_UINT16>(ms);
                 EXPECT_EQ(c.h.him.HIMAdjustAdapterProfile(c.h.adapter, &c.p), 0);
                 EXPECT_EQ(c.hh->flags.selTimeout, code) << ms;
             }
         }},
        {"threshold 87 in mode 2", [&](Ctx &c) { threshold(c, SCSI_HMODE_LANTERN, 87, 5, 85); }},
        {"threshold 88 in mode 2", [&](Ctx &c) { threshold(c, SCSI_HMODE_LANTERN, 88, 6, 90); }},
        {"threshold 87 in mode 1", [&](Ctx &c) { threshold(c, SCSI_HMODE_HARROW, 87, 5, 85); }},
        {"threshold 87 in mode 0", [&](Ctx &c) { threshold(c, SCSI_HMODE_OLDER, 87, 2, 75); }},
        {"threshold 88 in mode 0", [&](Ctx &c) { threshold(c, SCSI_HMODE_OLDER, 88, 3, 100); }},
        {"every percentage of the table converts back",
         [&](Ctx &c) {
             // The index is the code itself, so table[5] = 85 must be stored as 5 and come back as
             // exactly 85. These are the percentages that lose nothing in rounding.
             const HIM_UINT8 table[] = {16, 25, 50, 62, 75, 85, 90, 100};
             for (HIM_UEXACT8 code = 0; code < 8; ++code)
                 threshold(c, SCSI_HMODE_LANTERN, table[code], code, table[code]);
         }},
        {"reset delay saturates",
         [&](Ctx &c) {
             // One more than the largest positive 32-bit signed number, hence the smallest request
             // that has to be clipped.
             c.p.AP_ResetDelay = 0x80000000u;
             EXPECT_EQ(c.h.him.HIMAdjustAdapterProfile(c.h.adapter, &c.p), 0);
             EXPECT_EQ(c.hh->resetDelay, 0x7FFFFFFFu);
         }},
        {"another adapter ID after initialisation",
         [&](Ctx &c) {
             // The adapter came up with ID 7, so asking for 5 makes the call return 7. The refusal
             // does not undo everything: the override bit, the bus address bit and the reset delay
             // are already stored by then, while the ID, the selection time-out and the chip's
             // OWNID register keep their values.
             c.p.himu.TS_SCSI.AP_SCSIAdapterID = 5;
             c.p.AP_OverrideOSMNVRAMRoutines = 1;
             c.p.AP_SGBusAddress32 = 1;
             c.p.AP_ResetDelay = 1234;
             c.p.himu.TS_SCSI.AP_SCSISelectionTimeout = 48;
             EXPECT_EQ(c.h.him.HIMAdjustAdapterProfile(c.h.adapter, &c.p), 7);
             EXPECT_EQ(c.hh->flags2.OverrideOSMNVRAMRoutines, 1);
             EXPECT_EQ(c.hh->flags2.SgBusAddress32, 1);
             EXPECT_EQ(c.hh->resetDelay, 1234u);
             EXPECT_EQ(c.hh->hostScsiID, 7);
             EXPECT_EQ(c.hh->flags.selTimeout, 0); // the view was not written back
             EXPECT_EQ(c.h.chip.regs[OWNID], 7);
         }},
        {"separate thresholds need the feature",
         [&](Ctx &c) {
             // Enabling separate thresholds while the support field is 0 is refused. Clearing only
             // the enable makes the same profile acceptable, which shows that this pair caused the
             // refusal.
             c.p.AP_FIFOSeparateRWThreshold = 0;
             c.p.AP_FIFOSeparateRWThresholdEnable = 1;
             EXPECT_EQ(c.h.him.HIMAdjustAdapterProfile(c.h.adapter, &c.p), 7);
             c.p.AP_FIFOSeparateRWThresholdEnable = 0;
             EXPECT_EQ(c.h.him.HIMAdjustAdapterProfile(c.h.adapter, &c.p), 0);
         }},
        {"interrupt threshold",
         [&](Ctx &c) {
             c.p.AP_CmdCompleteIntrThresholdSupport = 1;
             // 200 is above the limit and is cut to 127 without an error. Once support is cleared
             // below, the threshold reads 0 even though p still asks for 200.
             c.p.AP_IntrThreshold = 200;
             EXPECT_EQ(c.h.him.HIMAdjustAdapterProfile(c.h.adapter, &c.p), 0);
             EXPECT_EQ(profileOf(c.h).AP_IntrThreshold, 127);
             c.p.AP_CmdCompleteIntrThresholdSupport = 0;
             EXPECT_EQ(c.h.him.HIMAdjustAdapterProfile(c.h.adapter, &c.p), 0);
             HIM_ADAPTER_PROFILE q = profileOf(c.h);
             EXPECT_EQ(q.AP_IntrThreshold, 0);
             EXPECT_EQ(q.AP_CmdCompleteIntrThresholdSupport, 0u);
         }},
        {"cache-line streaming",
         [&](Ctx &c) {
             // With the setting not adjustable, a request is judged against the current state:
             // asking for 1 while the flag is 0 returns 7, but asking for 1 while it is already 1
             // succeeds because nothing would change. Only with the adjustable bit set does a real
             // change, 1 to 0, go through.
             c.hh->flags2.cacheThEnAdjustable = 0;
             c.hh->flags.cacheThEn = 0;
             c.p.AP_CacheLineStreaming = 1;
             EXPECT_EQ(c.h.him.HIMAdjustAdapterProfile(c.h.adapter, &c.p), 7);
             c.hh->flags.cacheThEn = 1;
             EXPECT_EQ(c.h.him.HIMAdjustAdapterProfile(c.h.adapter, &c.p), 0);
             c.hh->flags2.cacheThEnAdjustable = 1;
             c.p.AP_CacheLineStreaming = 0;
             EXPECT_EQ(c.h.him.HIMAdjustAdapterProfile(c.h.adapter, &c.p), 0);
             EXPECT_EQ(c.hh->flags.cacheThEn, 0);
         }},
        {"LUN counts beyond the maps are refused",
         [&](Ctx &c) {
             // The LUN maps have 64 bits per target, so 65 is the first count that does not fit.
             // It is refused and the stored count stays 64, whereas 8 is accepted and stored.
             c.p.himu.TS_SCSI.AP_SCSINumberLuns[3] = 65;
             EXPECT_EQ(c.h.him.HIMAdjustAdapterProfile(c.h.adapter, &c.p), 7);
             EXPECT_EQ(c.h.tscb->NumberLuns[3], 64);
             c.p.himu.TS_SCSI.AP_SCSINumberLuns[3] = 8;
             EXPECT_EQ(c.h.him.HIMAdjustAdapterProfile(c.h.adapter, &c.p), 0);
             EXPECT_EQ(c.h.tscb->NumberLuns[3], 8);
         }},
        {"domain validation method",
         [&](Ctx &c) {
             c.p.himu.TS_SCSI.AP_SCSIDomainValidationMethod = 3;
             EXPECT_EQ(c.h.him.HIMAdjustAdapterProfile(c.h.adapter, &c.p), 7);
             c.p.himu.TS_SCSI.AP_SCSIDomainValidationMethod = 1;
             EXPECT_EQ(c.h.him.HIMAdjustAdapterProfile(c.h.adapter, &c.p), 0);
             EXPECT_EQ(profileOf(c.h).himu.TS_SCSI.AP_SCSIDomainValidationMethod, 1);
         }},
        {"sequencer left out of the saved state",
         [&](Ctx &c) {
             c.p.AP_SaveRestoreSequencer = 0;
             EXPECT_EQ(c.h.him.HIMAdjustAdapterProfile(c.h.adapter, &c.p), 0);
             HIM_ADAPTER_PROFILE q = profileOf(c.h);
             EXPECT_EQ(q.AP_SaveRestoreSequencer, 0u);
             EXPECT_EQ(q.AP_StateSize, 475u);
         }},
        {"pending negotiation",
         [&](Ctx &c) {
             // While negotiation is pending there is no agreed transfer setting, so speed, offset
             // and width read as all ones in their field size. The protocol option reads 0
             // instead.
             assign(c.hh, 3, SCSI_XFER_NEGO_PENDING);
             const HIM_SCSI_TARGET_PROFILE s = targetProfileOf(c.h, c.t3).himu.TS_SCSI;
             EXPECT_EQ(s.TP_SCSICurrentSpeed, 0xFFFF);
             EXPECT_EQ(s.TP_SCSICurrentOffset, 255);
             EXPECT_EQ(s.TP_SCSICurrentWidth, 255);
             EXPECT_EQ(s.TP_SCSICurrentProtocolOption, 0);
         }},
        {"scan order from the BIOS drives",
         [&](Ctx &c) {
             // The scan order is the first BIOS drive number plus the index in the drive table.
             // Target 3 is listed at index 0 and again at index 2, and the last entry counts: 2 +
             // 2 = 4. Target 6 is not listed and stays at 0xFFFF.
             SCSI_BIOS_INFORMATION &b = c.h.tscb->biosInformation;
             b.biosFlags.biosActive = 1;
             b.firstBiosDrive = 2;
             b.numberDrives = 3;
             b.biosDrive[0].targetID = 3;
             b.biosDrive[1].targetID = 5;
             b.biosDrive[2].targetID = 3;
             EXPECT_EQ(targetProfileOf(c.h, c.t3).TP_ScanOrder, 4);
             EXPECT_EQ(targetProfileOf(c.h, c.t6).TP_ScanOrder, 0xFFFF);
             EXPECT_EQ(profileOf(c.h).AP_LowestScanTarget, 2);
         }},
        {"active command limit keeps its low byte",
         [&](Ctx &c) {
             HIM_TARGET_PROFILE t = targetProfileOf(c.h, c.t3);
             // 300 is 256 + 44, so only 44 survives in the limit. The call still returns 0, and
             // the caller learns the real limit only by reading the profile again.
             t.TP_MaxActiveCommands = 300;
             EXPECT_EQ(c.h.him.HIMAdjustTargetProfile(c.t3, &t), 0);
             EXPECT_EQ(c.hh->hhcbReserve.targetControl[3].maxTagScbs, 44);
             EXPECT_EQ(targetProfileOf(c.h, c.t3).TP_MaxActiveCommands, 44);
         }},
        {"narrow default on a device running wide",
         [&](Ctx &c) {
             // Both targets ask for a narrow default, and setForWide is cleared for both. The
             // profile nevertheless reports 16 for target 3, because it is running wide at that
             // moment, and 8 for target 6, which is running narrow.
             for (int id : {3, 6}) {
                 c.hh->deviceTable[id].flags.wideDevice = 1;
                 c.hh->deviceTable[id].scsiOption |= SCSI_OPTION_WIDE; // default width 16
             }
             assign(c.hh, 3, 0x0080); // wide, asynchronous
             assign(c.hh, 6, 0x0000);
             for (auto [t, id, width] : {std::tuple{c.t3, 3, 16}, {c.t6, 6, 8}}) {
                 HIM_TARGET_PROFILE p = targetProfileOf(c.h, t);
                 p.himu.TS_SCSI.TP_SCSIDefaultWidth = 8;
                 EXPECT_EQ(c.h.him.HIMAdjustTargetProfile(t, &p), 0);
                 EXPECT_EQ(c.hh->deviceTable[id].flags.setForWide, 0);
                 EXPECT_EQ(targetProfileOf(c.h, t).himu.TS_SCSI.TP_SCSIDefaultWidth, width) << id;
             }
         }},
        {"asynchronous default keeps the current offset",
         [&](Ctx &c) {
             c.hh->deviceTable[3].flags.syncDevice = 1;
             assign(c.hh, 3, 0x0000);
             HIM_TARGET_PROFILE p = targetProfileOf(c.h, c.t3);
             p.himu.TS_SCSI.TP_SCSIDefaultOffset = 0;
             EXPECT_EQ(c.h.him.HIMAdjustTargetProfile(c.t3, &p), 0);
             EXPECT_EQ(c.hh->deviceTable[3].flags.setForSync, 0);
             EXPECT_EQ(targetProfileOf(c.h, c.t3).himu.TS_SCSI.TP_SCSIDefaultOffset, 0);
             // The flag is set by hand so that the next call has something to clear. An offset of
             // 20 asks for synchronous transfers, but the speed of 10 is too low for them, so the
             // device must fall back to asynchronous.
             c.hh->deviceTable[3].flags.setForSync = 1;
             p.himu.TS_SCSI.TP_SCSIDefaultOffset = 20;
             p.himu.TS_SCSI.TP_SCSIDefaultSpeed = 10; // below the slowest synchronous speed
             EXPECT_EQ(c.h.him.HIMAdjustTargetProfile(c.t3, &p), 0);
             EXPECT_EQ(c.hh->deviceTable[3].flags.setForSync, 0);
         }},
        {"tagged queueing needs disconnection",
         [&](Ctx &c) {
             // Tagged queueing without permission to disconnect is not an error: the call returns
             // 0 but tagEnable stays 0. The same profile with disconnection allowed turns it on.
             HIM_TARGET_PROFILE p = targetProfileOf(c.h, c.t3);
             p.TP_TaggedQueuing = 1;
             p.himu.TS_SCSI.TP_SCSIDisconnectAllowed = 0;
             EXPECT_EQ(c.h.him.HIMAdjustTargetProfile(c.t3, &p), 0);
             EXPECT_EQ(static_cast<SCSI_TARGET_TSCB *>(c.t3)->targetAttributes.tagEnable, 0);
             p.himu.TS_SCSI.TP_SCSIDisconnectAllowed = 1;
             EXPECT_EQ(c.h.him.HIMAdjustTargetProfile(c.t3, &p), 0);
             EXPECT_EQ(static_cast<SCSI_TARGET_TSCB *>(c.t3)->targetAttributes.tagEnable, 1);
         }},
        {"initiator mode off",
         [&](Ctx &c) {
             c.hh->flags2.initiatorMode = 0;
             HIM_TARGET_PROFILE p;
             // The fill pattern shows whether the entry wrote anything. TP_Version still reading
             // 0x5a5a5a5a means the refusal came before the profile was touched. The patterned
             // profile then goes to the adjust entry, which must refuse it as well.
             std::memset(&p, 0x5a, sizeof p);
             EXPECT_EQ(c.h.him.HIMProfileTarget(c.t3, &p), 1);
             EXPECT_EQ(p.TP_Version, 0x5a5a5a5au);
             EXPECT_EQ(c.h.him.HIMAdjustTargetProfile(c.t3, &p), 1);
             EXPECT_EQ(c.h.him.HIMClearTargetTSH(c.t3), 1);
             c.hh->flags2.initiatorMode = 1;
         }},
        {"node and nexus entries are not supported",
         [&](Ctx &c) {
             HIM_NODE_PROFILE n{};
             HIM_NEXUS_PROFILE x{};
             EXPECT_EQ(c.h.him.HIMProfileNode(c.h.adapter, &n), 1);
             EXPECT_EQ(c.h.him.HIMReportAdjustableNodeProfile(c.h.adapter, &n), 1);
             EXPECT_EQ(c.h.him.HIMAdjustNodeProfile(c.h.adapter, &n), 1);
             EXPECT_EQ(c.h.him.HIMSetOSMNodeContext(c.h.adapter, nullptr), 1);
             EXPECT_EQ(c.h.him.HIMProfileNexus(c.h.adapter, &x), 1);
             EXPECT_EQ(c.h.him.HIMClearNexusTSH(c.h.adapter), 1);
         }},
        {"power event on an idle adapter",
         [&](Ctx &c) { EXPECT_EQ(c.h.him.HIMPowerEvent(c.h.adapter, 3), 1); }},
    };
    // A new host is brought up for each row, so a row may leave flags, rates or tables changed
    // without affecting the next one. The ASSERT lines end the whole test, so a failed bring-up
    // also skips the remaining rows.
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        HimHost h(chipL(false));
        h.scsi[3].mapLun(0, std::make_shared<simscsi::InMemoryDisk>(64));
        h.scsi[6].mapLun(0, std::make_shared<simscsi::InMemoryDisk>(64));
        ASSERT_EQ(h.bringUp(), 0);
        ASSERT_EQ(h.createTargets(), 2);
        // The handles exist only after createTargets, so the context is built last. The profile is
        // read here too, after bring-up has settled the values that the rows start from.
        Ctx c{h, &h.tscb->hhcb, profileOf(h), h.target(3, 0), h.target(6, 0)};
        r.run(c);
        EXPECT_TRUE(h.chip.violations.empty());
    }
}

TEST(u3hbaProfile, TargetHandleValidityAndRelease)
{
    HimHost h(chipL(false));
    for (int lun = 0; lun < 3; ++lun)
        h.scsi[3].mapLun(static_cast<std::uint8_t>(lun),
                         std::make_shared<simscsi::InMemoryDisk>(64));
    ASSERT_EQ(h.bringUp(), 0);
    ASSERT_EQ(h.createTargets(), 3);
    HIM_TASK_SET_HANDLE l0 = h.target(3, 0), l2 = h.target(3, 2);
    EXPECT_EQ(h.him.HIMValidateTargetTSH(l2), 0);
    // Every handle of the target follows LUN 0.
    SCSIxClearLunExist(h.tscb->lunExist, 3, 0);
    EXPECT_EQ(h.him.HIMValidateTargetTSH(l2), 2);
    EXPECT_EQ(h.him.HIMValidateTargetTSH(l0), 2);
    // LUN 2's own bit is still set, so the 2 returned for l2 above comes from LUN 0's bit alone.
    // The bit is put back next because the rest of the test needs valid handles.
    EXPECT_EQ(SCSIxChkLunExist(h.tscb->lunExist, 3, 2), 1);
    SCSIxSetLunExist(h.tscb->lunExist, 3, 0);
    // With a command outstanding the handle stays.
    h.scsi[3].setHold(true);
    // A READ(10) of one block at block address 1, which matches the single 512-byte scatter/gather
    // element.
    auto io = h.make({.target = l2, .cdb = {0x28, 0, 0, 0, 0, 1, 0, 0, 1, 0}, .sg = {512}});
    h.queue(*io);
    h.kick();
    // The command must still be outstanding here. If it had completed already, the busy checks
    // below would be testing an idle target.
    ASSERT_EQ(io->posts, 0);
    // Copies of both bitmaps, so that the refused release can be shown to have changed no bit for
    // any target, not just for LUN 2.
    HIM_UEXACT8 lun[128], tsh[128];
    std::memcpy(lun, h.tscb->lunExist, sizeof lun);
    std::memcpy(tsh, h.tscb->tshExist, sizeof tsh);
    EXPECT_EQ(h.him.HIMClearTargetTSH(l2), 6);
    EXPECT_EQ(std::memcmp(lun, h.tscb->lunExist, sizeof lun), 0);
    EXPECT_EQ(std::memcmp(tsh, h.tscb->tshExist, sizeof tsh), 0);
    // The idle adapter in EdgeCases answers 1 to this same call, so the 2 comes from the command
    // still being held.
    EXPECT_EQ(h.him.HIMPowerEvent(h.adapter, 3), 2); // not idle
    h.scsi[3].setHold(false);
    // The held command may need several rounds to finish. The loop stops at 8 so that a command
    // that never completes fails the status check below instead of hanging the test.
    for (int i = 0; i < 8 && !io->posts; ++i)
        h.kick();
    ASSERT_EQ(io->status, HIM_TASK_GOOD);
    // With the command finished the release succeeds. It removes LUN 2 from both maps and leaves
    // its neighbours alone: LUN 1 keeps its bit and the handle of LUN 0 still validates.
    EXPECT_EQ(h.him.HIMClearTargetTSH(l2), 0);
    EXPECT_EQ(SCSIxChkLunExist(h.tscb->lunExist, 3, 2), 0);
    EXPECT_EQ(SCSIxChkLunExist(h.tscb->tshExist, 3, 2), 0);
    EXPECT_EQ(SCSIxChkLunExist(h.tscb->tshExist, 3, 1), 1);
    EXPECT_EQ(h.him.HIMValidateTargetTSH(l0), 0);
    EXPECT_TRUE(h.chip.violations.empty());
    for (auto &v : h.chip.violations)
        ADD_FAILURE() << v;
}

TEST(u3hbaProfile, LunBitmap)
{
    HIM_UEXACT8 map[128] = {};
    SCSIxSetLunExist(map, 3, 9);
    // The bit number is target * 64 + LUN. For target 3, LUN 9 that is 201, so the bit is in byte
    // 25 at position 1. The last valid pair, 15 and 63, gives 1023: byte 127, value 0x80.
    EXPECT_EQ(map[(3 * 64 + 9) / 8], 1 << ((3 * 64 + 9) % 8));
    EXPECT_EQ(SCSIxChkLunExist(map, 3, 9), 1);
    EXPECT_EQ(SCSIxChkLunExist(map, 3, 8), 0);
    SCSIxSetLunExist(map, 15, 63);
    EXPECT_EQ(map[127], 0x80);
    // Coordinates outside the map touch nothing.
    SCSIxSetLunExist(map, 16, 0);
    // Without a range check this pair would give bit 64, which is target 1, LUN 0 and lies inside
    // the array. The count of set bits below would catch that, as it must remain 2.
    SCSIxSetLunExist(map, 0, 64);
    EXPECT_EQ(SCSIxChkLunExist(map, 16, 0), 0);
    int set = 0;
    for (HIM_UEXACT8 b : map)
        set += __builtin_popcount(b);
    EXPECT_EQ(set, 2);
    SCSIxClearLunExist(map, 3, 9);
    EXPECT_EQ(SCSIxChkLunExist(map, 3, 9), 0);
}

// ---- NVRAM ----

TEST(u3hbaNvram, SizeSegmentWriteAndRead)
{
    HimHost h(chipL(false));
    ASSERT_EQ(h.bringUp(), 0);
    EXPECT_EQ(h.him.HIMGetNVSize(h.adapter), 512u);
    HIM_UINT32 off = 0, count = 0;
    EXPECT_EQ(h.him.HIMGetNVOSMSegment(h.adapter, &off, &count), 0);
    EXPECT_EQ(off, 64u);
    EXPECT_EQ(count, 256u);

    auto image = nvramImage(0x003A, 0x005C);
    std::vector<std::uint8_t> bytes;
    // The EEPROM is organised in 16-bit words while the entry takes bytes, so each word is split
    // with its low byte first.
    for (auto w : image)
        bytes.insert(bytes.end(), {std::uint8_t(w), std::uint8_t(w >> 8)});
    // Bring-up has used the EEPROM as well, so the log is emptied to compare only the commands of
    // the write that follows.
    h.chip.eeprom_commands.clear();
    EXPECT_EQ(h.him.HIMPutNVData(h.adapter, 0, bytes.data(), 64),
              0); // the OS answers 3: the EEPROM takes it
    EXPECT_EQ(h.osm.nv_puts, 1);
    for (int i = 0; i < 32; ++i)
        EXPECT_EQ(h.chip.eeprom[std::size_t(i)], image[std::size_t(i)]) << i;
    // The whole command log is compared: one enable, 32 word writes in ascending address order,
    // one disable. A write left enabled, or a word written twice, would show up as a difference.
    std::vector<std::pair<std::uint8_t, std::uint8_t>> want = {{0x45, 0xC0}};
    for (int i = 0; i < 32; ++i)
        want.push_back({0x55, std::uint8_t(i)});
    want.push_back({0x45, 0x00});
    EXPECT_EQ(h.chip.eeprom_commands, want);

    std::vector<std::uint8_t> mine(64);
    for (int i = 0; i < 64; ++i)
        mine[std::size_t(i)] = std::uint8_t(0xA0 + i);
    h.chip.eeprom_commands.clear();
    // Offsets are in bytes and EEPROM addresses in words, so 128 becomes word 64. The enable
    // command takes index 0 of the log, which puts the last word, 95, at index 32.
    EXPECT_EQ(h.him.HIMPutNVData(h.adapter, 128, mine.data(), 64), 0);
    EXPECT_EQ(h.chip.eeprom_commands.front(),
              std::make_pair(std::uint8_t(0x45), std::uint8_t(0xC0)));
    EXPECT_EQ(h.chip.eeprom_commands[1], std::make_pair(std::uint8_t(0x55), std::uint8_t(64)));
    EXPECT_EQ(h.chip.eeprom_commands[32], std::make_pair(std::uint8_t(0x55), std::uint8_t(95)));
    EXPECT_EQ(h.chip.eeprom[64], 0xA1A0);
    EXPECT_EQ(h.chip.eeprom[95], 0xDFDE);
    std::vector<std::uint8_t> back(64, 0);
    EXPECT_EQ(h.him.HIMGetNVData(h.adapter, back.data(), 128, 64), 0);
    EXPECT_EQ(back, mine);
    // Lengths are halved: the odd byte is not moved.
    std::vector<std::uint8_t> five(8, 0x11);
    EXPECT_EQ(h.him.HIMGetNVData(h.adapter, five.data(), 128, 5), 0);
    EXPECT_EQ(five, (std::vector<std::uint8_t>{0xA0, 0xA1, 0xA2, 0xA3, 0x11, 0x11, 0x11, 0x11}));
    h.chip.eeprom_commands.clear();
    // Byte offset 130 is word 65, and 5 bytes make two words, so only 65 and 66 change. Word 67
    // keeps 0xA7A6 from bytes 6 and 7 of the earlier write.
    EXPECT_EQ(h.him.HIMPutNVData(h.adapter, 130, mine.data(), 5), 0);
    EXPECT_EQ(h.chip.eeprom_commands.size(), 4u); // enable, two words, disable
    EXPECT_EQ(h.chip.eeprom[65], 0xA1A0);
    EXPECT_EQ(h.chip.eeprom[66], 0xA3A2);
    EXPECT_EQ(h.chip.eeprom[67], 0xA7A6);
    EXPECT_TRUE(h.chip.violations.empty());
    EXPECT_FALSE(h.chip.paused());
}

// Which of the OS routine and the EEPROM answers, by the override bit and
// the OS routine's answer.
TEST(u3hbaNvram, OsRoutineAndEepromPrecedence)
{
    // osPut and osGet are what the OS routines answer; put and get are what the caller must see.
    // Without the override, a put answer of 3 passes the write on to the EEPROM and 4 goes back to
    // the caller, while a get answer of 1 or 2 falls through to the EEPROM. With the override the
    // EEPROM goes first, and the OS answer counts only if it fails.
    struct Row {
        const char *name;
        bool override, stuck;
        HIM_UINT8 osPut, osGet;
        HIM_UINT8 put, get;
        bool eepromWritten, fromOs;
    };
    const Row rows[] = {
        {"os stores it", false, false, 0, 0, 0, 0, false, true},
        {"os refuses", false, false, 4, 1, 4, 0, false, false},
        {"os hands on", false, false, 3, 2, 0, 0, true, false},
        {"eeprom fails, os hands on", false, true, 3, 1, 1, 1, false, false},
        {"override: eeprom first", true, false, 0, 0, 0, 0, true, false},
        {"override: eeprom fails, os answers", true, true, 9, 8, 9, 8, false, false},
        {"override: eeprom fails, os stores it", true, true, 0, 0, 0, 0, false, true},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        adsim::ChipConfig c = chipL(false);
        if (r.stuck)
            c.eeprom_busy_ticks = -1;
        HimHost h(c);
        ASSERT_EQ(h.bringUp(), 0);
        h.tscb->hhcb.flags2.OverrideOSMNVRAMRoutines = r.override;
        h.osm.nv_put_result = r.osPut;
        h.osm.nv_get_result = r.osGet;
        std::uint8_t data[4] = {1, 2, 3, 4};
        // Byte offset 200 is word 100. The old word is kept both to detect a write and to know
        // what a later EEPROM read should return.
        const std::uint16_t before = h.chip.eeprom[100];
        EXPECT_EQ(h.him.HIMPutNVData(h.adapter, 200, data, 4), r.put);
        EXPECT_EQ(h.chip.eeprom[100] != before, r.eepromWritten);
        // The OS image is filled with a byte that differs from the data just written, so the first
        // byte read back tells which source answered. 256 bytes are enough to cover offsets 200 to
        // 203.
        h.osm.nv_image.assign(256, 0x77);
        std::uint8_t got[4] = {};
        EXPECT_EQ(h.him.HIMGetNVData(h.adapter, got, 200, 4), r.get);
        if (r.get == 0) {
            EXPECT_EQ(got[0], r.fromOs ? 0x77 : (r.eepromWritten ? 1 : std::uint8_t(before)));
        }
        EXPECT_FALSE(h.chip.paused());
    }
    // The OS's own size wins unless the override is set.
    HimHost h(chipL(false));
    ASSERT_EQ(h.bringUp(), 0);
    h.osm.nv_size = 1000;
    EXPECT_EQ(h.him.HIMGetNVSize(h.adapter), 1000u);
    h.tscb->hhcb.flags2.OverrideOSMNVRAMRoutines = 1;
    EXPECT_EQ(h.him.HIMGetNVSize(h.adapter), 512u);
}

// What bring-up takes from the NVRAM shows in the adapter profile.
TEST(u3hbaNvram, BringUpSettingsInTheProfile)
{
    auto bad = nvramImage(0x0010, 0x005C, 6);
    // The last of the 32 words holds the checksum. Raising it by one leaves the settings intact
    // but makes the block invalid, so host ID 6 is ignored and the adapter comes up as 7.
    bad[31]++;
    struct Row {
        const char *name;
        std::vector<std::uint16_t> eeprom;
        std::vector<std::uint16_t> osImage; // served by the OS routine when not empty
        int id;
        HIM_UINT32 nvSize;
    };
    const Row rows[] = {
        {"host ID 6", nvramImage(0x0010, 0x005C, 6), {}, 6, 512},
        // A bad checksum also makes the NVRAM step try the other EEPROM type.
        {"checksum off by one", bad, {}, 7, 128},
        {"OS image", imageAsync(), nvramImage(0x0010, 0x005C, 5), 5, 512},
        // A blank part flips the EEPROM type, which then sizes as 64 words.
        {"blank", std::vector<std::uint16_t>(32, 0xffff), {}, 7, 128},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        HostOptions o;
        o.eeprom = r.eeprom;
        HimHost h(chipL(false), o);
        // Only the row with an OS image makes the read routine succeed. Its EEPROM holds a
        // different image, so ID 5 in the profile shows that the OS copy was used.
        if (!r.osImage.empty()) {
            h.osm.nv_get_result = 0;
            for (auto w : r.osImage)
                h.osm.nv_image.insert(h.osm.nv_image.end(),
                                      {std::uint8_t(w), std::uint8_t(w >> 8)});
        }
        ASSERT_EQ(h.bringUp(), 0);
        EXPECT_EQ(profileOf(h).himu.TS_SCSI.AP_SCSIAdapterID, r.id);
        EXPECT_EQ(h.chip.regs[OWNID] & 0x0f, r.id);
        h.osm.nv_get_result = 1;
        EXPECT_EQ(h.him.HIMGetNVSize(h.adapter), r.nvSize);
        // The OS segment starts after the adapter's block; its count is in words.
        HIM_UINT32 off = 0, count = 0;
        EXPECT_EQ(h.him.HIMGetNVOSMSegment(h.adapter, &off, &count), 0);
        EXPECT_EQ(off, 64u);
        EXPECT_EQ(count, r.nvSize / 2);
    }
}

TEST(u3hbaNvram, StuckEepromFailsAndTheSequencerRunsAgain)
{
    adsim::ChipConfig c = chipL(false);
    c.eeprom_busy_ticks = -1;
    HimHost h(c);
    // Bring-up must succeed even though the EEPROM never becomes ready; only the direct accesses
    // below report the failure.
    ASSERT_EQ(h.bringUp(), 0);
    std::uint8_t buf[8];
    std::uint64_t t0 = h.chip.now_ns();
    EXPECT_EQ(h.him.HIMGetNVData(h.adapter, buf, 0, 8), 1);
    EXPECT_GE(h.chip.now_ns() - t0, 2000 * 5'000ull); // 2000 ticks of 5 us
    // Eight bytes are four words. A full time-out for each word would take about 40 ms, so the 20
    // ms limit shows that the read gives up after the first one.
    EXPECT_LT(h.chip.now_ns() - t0, 20'000'000ull);
    EXPECT_FALSE(h.chip.paused());
    // The outputs start at 1 to show that this failure leaves them untouched. The refused rows of
    // SegmentByChannelCount return the same 2 but set both to 0.
    HIM_UINT32 off = 1, count = 1;
    EXPECT_EQ(h.him.HIMGetNVOSMSegment(h.adapter, &off, &count), 2);
    EXPECT_EQ(off, 1u);
    EXPECT_EQ(count, 1u);
    EXPECT_TRUE(h.chip.violations.empty());
}

// Boards with more channels place the OS segment by device number.
TEST(u3hbaNvram, SegmentByChannelCount)
{
    struct Row {
        int channels;
        HIM_UINT8 device;
        HIM_UINT8 result;
        HIM_UINT32 offset, count;
    };
    // With a channel count of 2 the devices 1, 8 and 12 get consecutive segments of 21 starting at
    // 192: 192, 213, 234. Device 0, and the other channel counts tried here, are refused with 2.
    const Row rows[] = {
        {2, 1, 0, 192, 21}, {2, 8, 0, 213, 21}, {2, 12, 0, 234, 21},
        {2, 0, 2, 0, 0},    {1, 0, 2, 0, 0},    {3, 5, 2, 0, 0},
    };
    for (const Row &r : rows) {
        HimHost h(chipL(false));
        ASSERT_EQ(h.bringUp(), 0);
        // The channel count and device number are overwritten after bring-up, since the segment
        // and size entries work from these stored fields.
        h.tscb->hhcb.SubSystemIDValues.scsiChannels = static_cast<HIM_UINT16>(r.channels);
        h.tscb->hostAddress.pciAddress.deviceNumber = r.device;
        HIM_UINT32 off = 99, count = 99;
        EXPECT_EQ(h.him.HIMGetNVOSMSegment(h.adapter, &off, &count), r.result)
            << r.channels << "/" << int(r.device);
        EXPECT_EQ(off, r.offset);
        EXPECT_EQ(count, r.count);
        // The size grows with the stored count plus one: a count of 2 gives 512 * 3 = 1536. It is
        // reported even for the rows whose segment request is refused.
        EXPECT_EQ(h.him.HIMGetNVSize(h.adapter), 512u * (r.channels + 1));
    }
}
