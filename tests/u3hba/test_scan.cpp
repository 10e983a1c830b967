// The bus scan (function 6) and the single-LUN probe (function 19) end to
// end: the chip model runs each step's INQUIRY, TEST UNIT READY or START
// STOP UNIT against the simulated targets, in both firmware modes.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "fixture.h"
#include "himhost.h"
#include "xlmrun.h"

using namespace testosm;

namespace
{

// The argument is inverted on its way to chip_l, so pass true here to get the swapping firmware
// mode and false for the standard one.
adsim::ChipConfig chipL(bool swapping)
{
    return u3hbatest::chip_l(!swapping);
}

// Returns the options by value, so a test can alter its own copy, as the timed-bus and
// short-element tests do, without affecting the others.
HostOptions u160()
{
    HostOptions o;
    o.eeprom = nvramImage(0x003A, 0x005C);
    return o;
}

// The setter runs before the disk is mapped to a LUN. An empty one is skipped, because calling an
// empty std::function throws; table rows that give {} for a mapped LUN rely on this and get the
// default disk.
std::shared_ptr<simscsi::InMemoryDisk> disk(std::function<void(simscsi::InMemoryDisk &)> set = {})
{
    auto d = std::make_shared<simscsi::InMemoryDisk>(64);
    if (set)
        set(*d);
    return d;
}

// Reads back what the scan left in the adapter's LUN bitmap, not what the simulated bus holds. The
// pairs come out by ascending ID, then LUN, so expected lists must be written in that order to
// compare equal.
std::vector<std::pair<int, int>> found(const SCSI_ADAPTER_TSCB *a)
{
    std::vector<std::pair<int, int>> v;
    for (int id = 0; id < 16; ++id)
        for (int lun = 0; lun < 64; ++lun)
            if (SCSIxChkLunExist(a->lunExist, HIM_UEXACT8(id), HIM_UEXACT8(lun)))
                v.push_back({id, lun});
    return v;
}

// Keeps the target's log order, with repeated commands included. An index into the result equals
// the LUN number only when no INQUIRY was retried and the scan went up from LUN 0.
std::vector<simscsi::LogEntry> inquiries(const simscsi::Target &t)
{
    std::vector<simscsi::LogEntry> v;
    for (const auto &e : t.log)
        if (e.cdb[0] == 0x12)
            v.push_back(e);
    return v;
}

using Found = std::vector<std::pair<int, int>>;

// The parameter is handed to chipL, so true means swapping mode. Each TEST_P body must hold for
// both modes.
class Scan : public ::testing::TestWithParam<bool>
{
};

} // namespace

TEST_P(Scan, TwoTargetBus)
{
    HimHost h(chipL(GetParam()), u160());
    // Byte 7 of 0x32 sets bits 5, 4 and 1: wide, synchronous and command queueing. The length is
    // raised to 64 because the clocking field sits in byte 56 and would otherwise not be sent.
    h.scsi[0].mapLun(0, disk([](auto &d) {
                         d.inquiryFlags7 = 0x32;
                         d.inquiryLength = 64;
                         d.inquiryClocking = 3;
                     }));
    // These three keep the default INQUIRY data, so the bus mixes a target with a long answer and
    // one with a short answer.
    for (int lun = 0; lun < 3; ++lun)
        h.scsi[3].mapLun(std::uint8_t(lun), disk());
    ASSERT_EQ(h.bringUp(), 0);
    EXPECT_EQ(h.scan(), HIM_TASK_GOOD);
    EXPECT_EQ(found(h.tscb), (Found{{0, 0}, {3, 0}, {3, 1}, {3, 2}}));
    std::vector<HIM_TASK_SET_HANDLE> handles;
    // Creation is repeated until it returns null, which is how the adapter says that no found unit
    // still waits for a block. The memory has to be offered before that is known, so the last
    // round allocates too.
    for (;;) {
        void *mem = h.osm.allocate(h.him.HIMSizeTargetTSCB(h.adapter), 7, false, "target block");
        HIM_TASK_SET_HANDLE t = h.him.HIMCreateTargetTSCB(h.adapter, 0, mem);
        if (!t)
            break;
        handles.push_back(t);
    }
    // One block per LUN found, not per target: one for ID 0 and three for ID 3.
    ASSERT_EQ(handles.size(), 4u);
    // Blocks are handed out in bus order, ID first and then LUN, so handles[0] below is known to
    // be target 0.
    Found order;
    for (auto t : handles) {
        auto *tt = static_cast<SCSI_TARGET_TSCB *>(t);
        order.push_back({tt->scsiID, tt->lunID});
        EXPECT_EQ(h.him.HIMValidateTargetTSH(t), 0);
    }
    EXPECT_EQ(order, (Found{{0, 0}, {3, 0}, {3, 1}, {3, 2}}));
    HIM_TARGET_PROFILE p;
    ASSERT_EQ(h.him.HIMProfileTarget(handles[0], &p), 0);
    EXPECT_EQ(p.TP_TaggedQueuing, 1u);
    // The disk's raw clocking value of 3 is reported as 2 in the profile, so the two fields must
    // not be compared directly.
    EXPECT_EQ(p.himu.TS_SCSI.TP_SCSITransitionClocking, 2);
    // An ID that does not answer is selected once and then dropped: no retry, and no attempt at
    // its LUNs 1 to 63. The list is all 16 IDs less 0, 3 and the adapter's own 7.
    for (int id : {1, 2, 4, 5, 6, 8, 9, 10, 11, 12, 13, 14, 15}) {
        EXPECT_EQ(h.scsi[unsigned(id)].selections, 1u) << id;
        EXPECT_TRUE(h.scsi[unsigned(id)].log.empty()) << id;
    }
    EXPECT_EQ(h.scsi[7].selections, 0u); // the adapter's own ID
    for (int id : {0, 3}) {
        auto inq = inquiries(h.scsi[unsigned(id)]);
        // All 64 LUNs are asked even though ID 0 has one and ID 3 has three, so a missing LUN does
        // not end the walk through a target.
        ASSERT_EQ(inq.size(), 64u) << id;
        for (std::size_t lun = 0; lun < 64; ++lun) {
            EXPECT_EQ(inq[lun].lun, lun);
            // For these targets the LUN does not travel in the command bytes; the next test shows
            // the version 2 case, where it does.
            EXPECT_EQ(inq[lun].cdb[1], 0);
            EXPECT_FALSE(inq[lun].tagged);
        }
    }
    EXPECT_TRUE(h.chip.violations.empty());
    EXPECT_FALSE(h.runaway);
}

TEST_P(Scan, VersionTwoTargetCarriesTheLunAndStopsAtSeven)
{
    HimHost h(chipL(GetParam()), u160());
    h.scsi[5].mapLun(0, disk([](auto &d) { d.inquiryVersion = 2; }));
    // LUN 6 lies behind five unmapped LUNs, which shows that the shorter walk also passes over
    // gaps.
    h.scsi[5].mapLun(6, disk([](auto &d) { d.inquiryVersion = 2; }));
    ASSERT_EQ(h.bringUp(), 0);
    EXPECT_EQ(h.scan(), HIM_TASK_GOOD);
    EXPECT_EQ(found(h.tscb), (Found{{5, 0}, {5, 6}}));
    auto inq = inquiries(h.scsi[5]);
    // LUNs 0 to 7 give eight commands, since three bits of the command block cannot name a higher
    // LUN.
    ASSERT_EQ(inq.size(), 8u);
    // The LUN sits in the top three bits of byte 1: LUN 6 gives 6 << 5 = 0xC0, and LUN 0 leaves
    // the byte zero.
    for (std::size_t lun = 0; lun < 8; ++lun)
        EXPECT_EQ(inq[lun].cdb[1], lun ? lun << 5 : 0) << lun;
    EXPECT_TRUE(h.chip.violations.empty());
}

// A LUN above 0 that vanishes before a rescan loses its bit and gets no new
// block; the old one follows LUN 0 and stays valid.
TEST_P(Scan, RescanAfterALunVanished)
{
    HimHost h(chipL(GetParam()), u160());
    for (int lun = 0; lun < 3; ++lun)
        h.scsi[3].mapLun(std::uint8_t(lun), disk());
    ASSERT_EQ(h.bringUp(), 0);
    // No scan was started before this call, so createTargets finds the three units itself as well
    // as making their blocks.
    ASSERT_EQ(h.createTargets(), 3);
    // Mapping a null disk takes the LUN away while the target itself stays on the bus.
    h.scsi[3].mapLun(2, nullptr);
    EXPECT_EQ(h.scan(), HIM_TASK_GOOD);
    EXPECT_EQ(found(h.tscb), (Found{{3, 0}, {3, 1}}));
    // LUNs 0 and 1 kept their blocks from the first round, so the rescan leaves nothing to create,
    // and createHandles below agrees.
    EXPECT_EQ(h.him.HIMCheckTargetTSCBNeeded(h.adapter, 0), 0);
    EXPECT_EQ(h.createHandles(), 0);
    EXPECT_EQ(h.him.HIMValidateTargetTSH(h.target(3, 2)), 0);
    // Target 3 gone altogether: every handle turns invalid.
    h.scsi[3].present = false;
    EXPECT_EQ(h.scan(), HIM_TASK_GOOD);
    // Validation gives 0 for a usable handle and 2 for an invalid one. LUN 0 is gone now, and the
    // handles above it fall with it.
    EXPECT_EQ(h.him.HIMValidateTargetTSH(h.target(3, 0)), 2);
    EXPECT_EQ(h.him.HIMValidateTargetTSH(h.target(3, 1)), 2);
}

// On a timed bus every absent ID costs the adapter's selection time-out.
TEST_P(Scan, AbsentIdsTakeTheSelectionTimeOut)
{
    // Each pair is a time-out in milliseconds and the code expected for it in the adapter's flags:
    // 256 gives 0 and 64 gives 2.
    for (auto [ms, code] : {std::pair{256, 0}, {64, 2}}) {
        HostOptions o = u160();
        o.timed_selection = true;
        HimHost h(chipL(GetParam()), o);
        h.scsi[0].mapLun(0, disk());
        h.scsi[3].mapLun(0, disk());
        ASSERT_EQ(h.bringUp(), 0);
        HIM_ADAPTER_PROFILE p;
        // The profile is read first and written back with one field changed, so the other settings
        // keep their current values.
        ASSERT_EQ(h.him.HIMProfileAdapter(h.adapter, &p), 0);
        p.himu.TS_SCSI.AP_SCSISelectionTimeout = static_cast<HIM_UINT16>(ms);
        ASSERT_EQ(h.him.HIMAdjustAdapterProfile(h.adapter, &p), 0);
        ASSERT_EQ(h.tscb->hhcb.flags.selTimeout, code);
        // The clock is read after bring-up and the profile change, so the difference covers the
        // scan alone.
        const std::uint64_t t0 = h.chip.now_ns();
        EXPECT_EQ(h.scan(), HIM_TASK_GOOD);
        const std::uint64_t took = h.chip.now_ns() - t0;
        // Sixteen IDs less the adapter and two targets leave 13 absent ones. At 256 ms that is
        // 3328 ms at least, and the limit of 14 time-outs is 3584 ms; a second try at even one
        // absent ID would break it.
        EXPECT_GE(took, 13ull * ms * 1'000'000) << ms;
        EXPECT_LT(took, 14ull * ms * 1'000'000) << ms;
        EXPECT_EQ(found(h.tscb), (Found{{0, 0}, {3, 0}}));
    }
}

// The generator turns the flag into a readable suffix, so a failing test name tells which firmware
// mode it ran in.
INSTANTIATE_TEST_SUITE_P(BothModes, Scan, ::testing::Values(false, true),
                         [](const auto &i) { return i.param ? "Swapping" : "Standard"; });

// What one target's INQUIRY data makes of its device entry, one scan per row
// (target 2, with LUN 1 as given).
TEST(u3hbaScan, InquiryEvaluation)
{
    struct Row {
        const char *name;
        std::function<void(simscsi::InMemoryDisk &)> lun0, lun1; // lun1 empty: not mapped
        // Runs between bring-up and scan, for rows that change adapter state the scan then reads.
        // It may be empty.
        std::function<void(HimHost &)> before;
        std::function<void(HimHost &, const SCSI_DEVICE &)> check;
    };
    const Row rows[] = {
        {"no wide, sync or queueing",
         [](auto &d) { d.inquiryFlags7 = 0; },
         {},
         {},
         [](HimHost &h, const SCSI_DEVICE &d) {
             EXPECT_EQ(d.flags.wideDevice, 0);
             EXPECT_EQ(d.flags.syncDevice, 0);
             EXPECT_EQ(d.scsiOption, 0);
             // Shift binds tighter than &, so this picks bit 2, the bit of target 2, from a mask
             // with one bit per ID.
             EXPECT_EQ(h.tscb->tagEnable >> 2 & 1, 0);
         }},
        {"wide, sync, queueing",
         [](auto &d) { d.inquiryFlags7 = 0x32; },
         {},
         {},
         [](HimHost &h, const SCSI_DEVICE &d) {
             EXPECT_EQ(d.scsiOption, 0x81);
             EXPECT_EQ(h.tscb->tagEnable >> 2 & 1, 1);
         }},
        {"36 bytes: no DT",
         [](auto &d) { d.inquiryClocking = 3; },
         {},
         {},
         [](HimHost &, const SCSI_DEVICE &d) { EXPECT_EQ(d.flags.dtcSupport, 0); }},
        {"clocking 0",
         [](auto &d) {
             // The clocking rows must lengthen the answer past the default; the row above shows
             // that a clocking value outside the returned bytes has no effect.
             d.inquiryLength = 64;
             d.inquiryClocking = 0;
         },
         {},
         {},
         [](HimHost &, const SCSI_DEVICE &d) {
             EXPECT_EQ(d.flags.stcSupport, 1);
             EXPECT_EQ(d.flags.dtcSupport, 0);
         }},
        {"clocking 1",
         [](auto &d) {
             // 57 bytes is the shortest answer that still contains byte 56, so this row also tests
             // the length limit.
             d.inquiryLength = 57;
             d.inquiryClocking = 1;
         },
         {},
         {},
         [](HimHost &, const SCSI_DEVICE &d) {
             // Value 1 means double transition only, so the single-transition flag has to drop,
             // unlike in the other clocking rows.
             EXPECT_EQ(d.flags.stcSupport, 0);
             EXPECT_EQ(d.flags.dtcSupport, 1);
         }},
        {"clocking 2",
         [](auto &d) {
             d.inquiryLength = 64;
             d.inquiryClocking = 2;
         },
         {},
         {},
         [](HimHost &, const SCSI_DEVICE &d) {
             // Value 2 is reserved in the standard and is treated like 0: single transition only.
             EXPECT_EQ(d.flags.stcSupport, 1);
             EXPECT_EQ(d.flags.dtcSupport, 0);
         }},
        {"clocking 3",
         [](auto &d) {
             d.inquiryLength = 64;
             d.inquiryClocking = 3;
         },
         {},
         {},
         [](HimHost &, const SCSI_DEVICE &d) {
             EXPECT_EQ(d.flags.stcSupport, 1);
             EXPECT_EQ(d.flags.dtcSupport, 1);
         }},
        {"version 3 is not SCSI-2",
         [](auto &d) { d.inquiryVersion = 3; },
         {},
         {},
         [](HimHost &h, const SCSI_DEVICE &) {
             // Bit 2 again stands for target 2. The check reads the adapter-wide mask, so the
             // device entry is not needed.
             EXPECT_EQ(h.tscb->scsi1OrScsi2Device >> 2 & 1, 0);
         }},
        {"version 4 is not SCSI-2",
         [](auto &d) { d.inquiryVersion = 4; },
         {},
         {},
         [](HimHost &h, const SCSI_DEVICE &) {
             EXPECT_EQ(h.tscb->scsi1OrScsi2Device >> 2 & 1, 0);
         }},
        {"version 1 with byte 2 bit 0 loses queueing",
         [](auto &d) { d.inquiryVersion = 1; },
         {},
         {},
         [](HimHost &h, const SCSI_DEVICE &) {
             EXPECT_EQ(h.tscb->scsi1OrScsi2Device >> 2 & 1, 1);
             // Only the version differs from the default disk, and the next row shows that such a
             // disk does get queueing, so the loss comes from the version alone.
             EXPECT_EQ(h.tscb->tagEnable >> 2 & 1, 0);
         }},
        {"version 0 keeps queueing",
         [](auto &d) { d.inquiryVersion = 0; },
         {},
         {},
         [](HimHost &h, const SCSI_DEVICE &) { EXPECT_EQ(h.tscb->tagEnable >> 2 & 1, 1); }},
        {"LUN 0 counts whatever its peripheral byte",
         [](auto &d) { d.inquiryPeripheral = 0x7f; },
         {},
         {},
         [](HimHost &h, const SCSI_DEVICE &) {
             // 0x7f is qualifier 3 with type 0x1f, the answer for a LUN that is not supported, yet
             // LUN 0 is entered all the same.
             EXPECT_EQ(found(h.tscb), (Found{{2, 0}}));
         }},
        {"LUN 1 with peripheral 0x20 is not there",
         {},
         [](auto &d) { d.inquiryPeripheral = 0x20; },
         {},
         [](HimHost &h, const SCSI_DEVICE &) {
             // 0x20 is qualifier 1 with type 0: above LUN 0 a nonzero qualifier here keeps the LUN
             // out of the bitmap.
             EXPECT_EQ(found(h.tscb), (Found{{2, 0}}));
         }},
        {"LUN 1 with another device type is",
         {},
         [](auto &d) { d.inquiryPeripheral = 0x05; },
         {},
         [](HimHost &h, const SCSI_DEVICE &) {
             // 0x05 is qualifier 0 with type 5, so a type other than disk does not exclude the
             // LUN.
             EXPECT_EQ(found(h.tscb), (Found{{2, 0}, {2, 1}}));
         }},
        {"fixed disk loses disconnection when asked",
         {},
         {},
         [](HimHost &h) { h.tscb->hhcb.hhcbReserve.flagsMore.disconnectOffForHDD = 1; },
         [](HimHost &, const SCSI_DEVICE &d) { EXPECT_EQ(d.flags.disconnectEnable, 0); }},
        {"removable disk keeps it",
         [](auto &d) { d.removable = true; },
         {},
         [](HimHost &h) { h.tscb->hhcb.hhcbReserve.flagsMore.disconnectOffForHDD = 1; },
         [](HimHost &, const SCSI_DEVICE &d) { EXPECT_EQ(d.flags.disconnectEnable, 1); }},
        {"single-LUN target",
         {},
         [](auto &) {},
         [](HimHost &h) { h.tscb->multipleLun = 0xFFFF & ~(1u << 2); },
         [](HimHost &h, const SCSI_DEVICE &) {
             // The hook cleared bit 2 of multipleLun. LUN 1 is mapped and would answer, but the
             // scan stops after the one INQUIRY to LUN 0.
             EXPECT_EQ(found(h.tscb), (Found{{2, 0}}));
             EXPECT_EQ(inquiries(h.scsi[2]).size(), 1u);
         }},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        // A new host for each row, so that masks and flags set by one row cannot leak into the
        // next.
        HimHost h(chipL(false), u160());
        h.scsi[2].mapLun(0, disk(r.lun0));
        if (r.lun1)
            h.scsi[2].mapLun(1, disk(r.lun1));
        ASSERT_EQ(h.bringUp(), 0);
        // The hook writes into the adapter block, so it has to wait for bring-up and still precede
        // the scan.
        if (r.before)
            r.before(h);
        EXPECT_EQ(h.scan(), HIM_TASK_GOOD);
        r.check(h, h.tscb->hhcb.deviceTable[2]);
        EXPECT_TRUE(h.chip.violations.empty());
    }
}

// OEM boards spin direct-access devices up at LUN 0: TEST UNIT READY, START
// STOP UNIT while it is not ready, then the INQUIRY again.
TEST(u3hbaScan, OemSpinUp)
{
    struct Row {
        const char *name;
        std::function<void(simscsi::Target &)> set;
        // Left empty for the unit that never comes ready; its longer sequence is built in the loop
        // below.
        std::vector<std::uint8_t> opcodes; // what LUN 0 saw
    };
    const Row rows[] = {
        {"ready at once", [](simscsi::Target &) {}, {0x12, 0x00, 0x12}},
        {"needs a start",
         [](simscsi::Target &t) { t.lunDisk(0)->needsStart = true; },
         {0x12, 0x00, 0x1b, 0x00, 0x12}},
        {"start refused",
         [](simscsi::Target &t) {
             t.lunDisk(0)->needsStart = true;
             // The opcode 0x1b limits the fault to START STOP UNIT, and the final -1 makes it last
             // for ever. After a refused start the scan goes straight to the INQUIRY, without
             // another TEST UNIT READY.
             t.addFault(
                 simscsi::Fault::make(simscsi::Fault::Kind::CheckCondition, 0, 0x1b, -1, 0, -1));
         },
         {0x12, 0x00, 0x1b, 0x12}},
        // A unit that never comes ready: three starts, then the scan goes on.
        {"never ready",
         [](simscsi::Target &t) {
             t.addFault(
                 simscsi::Fault::make(simscsi::Fault::Kind::CheckCondition, 0, 0x00, -1, 0, -1));
         },
         {}},
        {"busy during the spin-up",
         [](simscsi::Target &t) {
             t.lunDisk(0)->needsStart = true;
             // Two BUSY answers and the one that succeeds make the three 0x1b entries expected
             // below.
             t.addFault(simscsi::Fault::make(simscsi::Fault::Kind::Busy, 0, 0x1b, -1, 0, 2));
         },
         {0x12, 0x00, 0x1b, 0x1b, 0x1b, 0x00, 0x12}},
        // TASK SET FULL freezes the chip queue as BUSY does: released, retried.
        {"task set full during the spin-up",
         [](simscsi::Target &t) {
             t.lunDisk(0)->needsStart = true;
             // One refusal for each opcode, so both 0x00 and 0x1b appear twice in a row before the
             // sequence moves on.
             t.addFault(simscsi::Fault::make(simscsi::Fault::Kind::TaskSetFull, 0, 0x1b, -1, 0, 1));
             t.addFault(simscsi::Fault::make(simscsi::Fault::Kind::TaskSetFull, 0, 0x00, -1, 0, 1));
         },
         {0x12, 0x00, 0x00, 0x1b, 0x1b, 0x00, 0x12}},
    };
    // BUSY for ever during the spin-up: at the retry bound the INQUIRY is
    // repeated, which moves the scan on.
    {
        adsim::ChipConfig c = chipL(true);
        // This subsystem value makes the adapter count as an OEM board, which the row loop asserts
        // through OEMHardware. Without it the spin-up steps would not run.
        c.subsystem = 0x00000e11;
        HimHost h(c, u160());
        h.scsi[4].mapLun(0, disk([](auto &d) { d.needsStart = true; }));
        h.scsi[4].addFault(simscsi::Fault::make(simscsi::Fault::Kind::Busy, 0, 0x00, 0, 0, -1));
        ASSERT_EQ(h.bringUp(), 0);
        EXPECT_EQ(h.scan(), HIM_TASK_GOOD);
        EXPECT_EQ(found(h.tscb), (Found{{4, 0}}));
        int tur = 0, lun0Inquiries = 0;
        for (const auto &e : h.scsi[4].log) {
            tur += e.cdb[0] == 0x00;
            lun0Inquiries += e.cdb[0] == 0x12 && e.lun == 0;
        }
        // The first command counts too: one send and 30001 repeats.
        EXPECT_EQ(tur, 30002);
        // One INQUIRY opens the LUN and one follows the abandoned spin-up. LUN 0 is still found,
        // since it did answer both.
        EXPECT_EQ(lun0Inquiries, 2);
        // The flag must also drop when the spin-up is given up, not just when the unit comes
        // ready.
        EXPECT_FALSE(h.tscb->flags.bits.ssuInProgress);
    }
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        adsim::ChipConfig c = chipL(false);
        c.subsystem = 0x00000e11;
        HimHost h(c, u160());
        h.scsi[4].mapLun(0, disk());
        r.set(h.scsi[4]);
        ASSERT_EQ(h.bringUp(), 0);
        ASSERT_EQ(h.tscb->hhcb.OEMHardware, 1);
        EXPECT_EQ(h.scan(), HIM_TASK_GOOD);
        EXPECT_EQ(found(h.tscb), (Found{{4, 0}}));
        std::vector<std::uint8_t> seen;
        for (const auto &e : h.scsi[4].log)
            if (e.lun == 0 && e.cdb[0] != 0x03)
                seen.push_back(e.cdb[0]); // without the automatic sense
        if (r.opcodes.empty()) {
            // 0x12 0x00 then three rounds of 0x1b 0x00, then 0x12.
            std::vector<std::uint8_t> want = {0x12, 0x00};
            for (int i = 0; i < 3; ++i)
                want.insert(want.end(), {0x1b, 0x00});
            want.push_back(0x12);
            EXPECT_EQ(seen, want);
        } else {
            EXPECT_EQ(seen, r.opcodes);
        }
        EXPECT_FALSE(h.tscb->flags.bits.ssuInProgress);
        EXPECT_TRUE(h.chip.violations.empty());
    }
}

TEST(u3hbaScan, BusyStormsAndFailures)
{
    struct Row {
        const char *name;
        std::function<void(simscsi::Target &)> set;
        // Counts the refused attempts together with the last one, so five BUSY answers and a
        // success make six.
        int inquiriesAtLun0;
        Found want;
    };
    const Row rows[] = {
        {"five BUSY answers",
         [](simscsi::Target &t) {
             t.addFault(simscsi::Fault::make(simscsi::Fault::Kind::Busy, 0, 0x12, 0, 0, 5));
         },
         6,
         {{1, 0}}},
        // TASK SET FULL freezes the target's chip queue: without the release
        // the INQUIRY asked again would never run and the scan never end.
        {"three TASK SET FULL answers",
         [](simscsi::Target &t) {
             t.addFault(simscsi::Fault::make(simscsi::Fault::Kind::TaskSetFull, 0, 0x12, 0, 0, 3));
         },
         4,
         {{1, 0}}},
        {"one CHECK CONDITION is retried",
         [](simscsi::Target &t) {
             // Sense key 6 is UNIT ATTENTION and code 0x29 reports a power-on or reset, a
             // condition that is reported once and then gone, which is why one retry is enough.
             t.addFault(simscsi::Fault::check(simscsi::fixedSense(6, 0x29, 0), 0, 0x12));
         },
         2,
         {{1, 0}}},
        {"two make the LUN missing",
         [](simscsi::Target &t) {
             // The second CHECK CONDITION uses up the single retry. The LUN is left out, but the
             // scan as a whole still ends with HIM_TASK_GOOD.
             t.addFault(
                 simscsi::Fault::make(simscsi::Fault::Kind::CheckCondition, 0, 0x12, 0, 0, 2));
         },
         2,
         {}},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        HimHost h(chipL(true), u160());
        h.scsi[1].mapLun(0, disk());
        r.set(h.scsi[1]);
        ASSERT_EQ(h.bringUp(), 0);
        EXPECT_EQ(h.scan(), HIM_TASK_GOOD);
        EXPECT_EQ(found(h.tscb), r.want);
        int n = 0;
        for (const auto &e : inquiries(h.scsi[1]))
            n += e.lun == 0;
        EXPECT_EQ(n, r.inquiriesAtLun0);
        EXPECT_TRUE(h.chip.violations.empty());
    }
    // A LUN that answers BUSY for ever is given up after 30000 retries.
    HimHost h(chipL(false), u160());
    h.scsi[1].mapLun(0, disk());
    // The fourth argument confines the fault to LUN 1, so LUN 0 answers normally and the target
    // stays in the scan.
    h.scsi[1].addFault(simscsi::Fault::make(simscsi::Fault::Kind::Busy, 0, 0x12, 1, 0, -1));
    ASSERT_EQ(h.bringUp(), 0);
    EXPECT_EQ(h.scan(), HIM_TASK_GOOD);
    int n = 0;
    for (const auto &e : inquiries(h.scsi[1]))
        n += e.lun == 1;
    EXPECT_EQ(n, 30002);
    // LUN 1 accounts for 30002 commands, and LUN 0 with LUNs 2 to 63 for one each, 63 in all: the
    // walk carries on after the LUN it gave up.
    EXPECT_EQ(inquiries(h.scsi[1]).size(), 30002u + 63u);
    EXPECT_EQ(found(h.tscb), (Found{{1, 0}}));
}

TEST(u3hbaScan, NothingToScanAndProbes)
{
    HimHost h(chipL(false), u160());
    h.scsi[3].mapLun(0, disk());
    h.scsi[3].mapLun(1, disk());
    ASSERT_EQ(h.bringUp(), 0);
    // A count of zero LUNs takes an ID out of the scan before it is even selected. ID 7 can keep
    // its count, being the adapter's own.
    for (int id = 0; id < 16; ++id)
        if (id != 7)
            h.tscb->NumberLuns[id] = 0;
    EXPECT_EQ(h.scan(), HIM_TASK_GOOD);
    for (const auto &t : h.scsi.targets)
        EXPECT_EQ(t.selections, 0u);
    // The counts are put back so that createTargets and the probes below can reach target 3 again.
    for (auto &n : h.tscb->NumberLuns)
        n = 64;
    ASSERT_EQ(h.createTargets(), 2);
    // Probes: coordinates outside the maps are refused.
    auto probe = [&](HIM_UEXACT8 id, HIM_UEXACT8 lun0, HIM_UEXACT8 lun1) {
        auto io = h.make({.function = HIM_FN_PROBE_LUN});
        // The request holds a pointer to this local, so it must stay alive until the request has
        // posted.
        HIM_TS_SCSI ts{};
        ts.scsiID = id;
        ts.LUN[0] = lun0;
        ts.LUN[1] = lun1;
        io->iob.transportSpecific = &ts;
        h.queue(*io);
        // The bound turns a probe that never completes into the status 0xffff instead of a hanging
        // test.
        for (int i = 0; i < 64 && !io->posts; ++i)
            h.kick();
        return io->posts ? io->status : 0xffff;
    };
    EXPECT_EQ(probe(16, 0, 0), HIM_TASK_INVALID_IOB);
    EXPECT_EQ(probe(3, 0, 64), HIM_TASK_INVALID_IOB);
    EXPECT_EQ(probe(7, 0, 0), HIM_TASK_INVALID_IOB);
    // The LUN number is carried in the second byte, 0 to 63; a nonzero first byte is refused even
    // though target 3 has a LUN 1.
    EXPECT_EQ(probe(3, 1, 0), HIM_TASK_INVALID_IOB);
    // A LUN that already had a block is found again and needs one again.
    EXPECT_EQ(probe(3, 0, 1), HIM_TASK_GOOD);
    EXPECT_EQ(h.him.HIMCheckTargetTSCBNeeded(h.adapter, 0xFFFF), 1);
    // Target 3 is there but has no LUN 5, while ID 9 does not answer at all; the two cases have
    // different statuses.
    EXPECT_EQ(probe(3, 0, 5), HIM_TASK_LUN_ABSENT);
    EXPECT_EQ(probe(9, 0, 0), HIM_TASK_SELECTION_TIMEOUT);
    EXPECT_TRUE(h.chip.violations.empty());
}

// A probe's requester buffer: up to 64 bytes it is filled from the scan's
// own buffer; a larger one receives the INQUIRY directly.
TEST(u3hbaScan, ProbeIntoTheRequesterBuffer)
{
    struct Row {
        std::uint32_t size;
        std::uint16_t status;
        std::uint32_t left; // data.bufferSize afterwards
        // The length the INQUIRY asked for: 64 when the scan's own buffer is used, otherwise the
        // size of the requester's buffer.
        std::uint8_t allocation;
    };
    // The target sends 36 bytes. A request for 255 therefore ends as an underrun and bufferSize
    // stays 255, while the 36 and 20 byte buffers are filled completely and end at 0.
    const Row rows[] = {{36, HIM_TASK_GOOD, 0, 64},
                        {255, HIM_TASK_DATA_OVERUNDERRUN, 255, 255},
                        {20, HIM_TASK_GOOD, 0, 64}};
    for (const Row &r : rows) {
        SCOPED_TRACE(r.size);
        HimHost h(chipL(true), u160());
        h.scsi[6].mapLun(0, disk());
        ASSERT_EQ(h.bringUp(), 0);
        // The fill pattern makes bytes that were not written recognisable afterwards.
        std::vector<std::uint8_t> buf(r.size, 0xcc);
        auto io = h.make({.function = HIM_FN_PROBE_LUN});
        HIM_TS_SCSI ts{};
        ts.scsiID = 6;
        io->iob.transportSpecific = &ts;
        io->iob.data.virtualAddress = buf.data();
        io->iob.data.bufferSize = r.size;
        // The large buffer is written by the chip directly and needs a bus address; the mapping
        // must last until the request has posted.
        io->iob.data.busAddress = h.bus.map(buf.data(), buf.size(), false, "probe buffer");
        h.queue(*io);
        for (int i = 0; i < 64 && !io->posts; ++i)
            h.kick();
        EXPECT_EQ(io->status, r.status);
        EXPECT_EQ(io->iob.data.bufferSize, r.left);
        EXPECT_EQ(buf[0], 0x00);
        EXPECT_EQ(buf[2], 5); // version
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(&buf[8]), 8), "SIMULATD");
        // Only the 255 byte row has an index 36; in the smaller buffers the read would run past
        // the end.
        if (r.size > 36) {
            EXPECT_EQ(buf[36], 0xcc); // nothing past what the target sent
        }
        ASSERT_EQ(inquiries(h.scsi[6]).size(), 1u);
        EXPECT_EQ(inquiries(h.scsi[6])[0].cdb[4], r.allocation);
        EXPECT_EQ(found(h.tscb), (Found{{6, 0}}));
        EXPECT_EQ(h.him.HIMCheckTargetTSCBNeeded(h.adapter, 0xFFFF), 1);
        h.bus.unmap(buf.data());
        EXPECT_TRUE(h.chip.violations.empty());
    }
}

TEST(u3hbaScan, EndOfScanReleasesHeldRequestsAndRunsWithShortElements)
{
    HostOptions o = u160();
    o.sg_bus_address32 = true;
    HimHost h(chipL(true), o);
    h.scsi[1].mapLun(0, disk());
    h.scsi[1].mapLun(4, disk());
    ASSERT_EQ(h.bringUp(), 0);
    // These three bits are set by hand to stand for state from before the scan, so that the checks
    // below can show the end of the scan clearing the freeze and the behindExp mark.
    h.tscb->flags.bits.osmFrozen = 1;
    h.tscb->hhcb.flags.expSupport = 1;
    h.tscb->hhcb.deviceTable[1].flags.behindExp = 1;
    EXPECT_EQ(h.scan(), HIM_TASK_GOOD);
    EXPECT_EQ(found(h.tscb), (Found{{1, 0}, {1, 4}}));
    EXPECT_EQ(h.tscb->flags.bits.osmFrozen, 0);
    // Stops the test here if no event came, since back() on an empty container is undefined.
    ASSERT_FALSE(h.osm.events.empty());
    EXPECT_EQ(h.osm.events.back().event, HIM_EVENT_UNFREEZE);
    EXPECT_EQ(h.tscb->hhcb.deviceTable[1].flags.behindExp, 0);
    EXPECT_EQ(h.tscb->hhcb.flags.resetSCSI, 0);
    EXPECT_TRUE(h.chip.violations.empty());
}
