// Recovery: polled packets that give up, aborts, resets, the watchdog and
// quiesce, in both firmware modes, against the real module. A command the
// module never sees is scripted through the wrapper as well: a "lost"
// command is kept from the module, and a scripted abort or target reset
// posts it. (An abort of a command the chip holds the module answers 73,
// deferred to the sequencer's break, and then aborts it; the OS layer counts
// the 73 as a failed abort. u3hba-host's tests follow that path with no
// wrapper.)
#include "iofix.h"

using namespace drvtest;
using sfdisk::Op;

namespace
{

constexpr std::uint64_t kSec = 1'000'000'000ull;

struct Recovery : IoFixture {
    std::vector<HIM_IOB *> lost; // swallowed commands, posted by scripted task management
    bool script_abort = false, script_target_reset = false;
    void swallow_reads()
    {
        rig.on_queue = [this](HIM_IOB *iob) {
            if (iob->function == HIM_FN_INITIATE_TASK && iob->targetCommand &&
                static_cast<std::uint8_t *>(iob->targetCommand)[0] == 0x28) {
                lost.push_back(iob);
                return true;
            }
            if (iob->function == HIM_FN_ABORT_TASK && script_abort) {
                auto it = std::find(lost.begin(), lost.end(), iob->relatedIob);
                if (it == lost.end())
                    return false;
                lost.erase(it);
                post(iob->relatedIob, HIM_TASK_ABORTED_BY_REQUEST);
                post(iob, HIM_TASK_GOOD);
                return true;
            }
            if (iob->function == HIM_FN_RESET_BUS_OR_TARGET && script_target_reset &&
                iob->taskSetHandle != cfp->ha_adapterTSH) {
                for (HIM_IOB *l : lost)
                    if (l->taskSetHandle == iob->taskSetHandle)
                        post(l, 69);
                std::erase_if(lost,
                              [&](HIM_IOB *l) { return l->taskSetHandle == iob->taskSetHandle; });
                post(iob, HIM_TASK_GOOD);
                return true;
            }
            return false;
        };
    }
    static void post(HIM_IOB *iob, HIM_UINT16 status)
    {
        iob->taskStatus = status;
        iob->postRoutine(iob);
    }
    // Posts what is still lost, as an abort would, so that teardown is clean.
    void release_lost()
    {
        kh_mutex_enter(&cfp->ab_mutex);
        for (HIM_IOB *l : lost)
            post(l, HIM_TASK_ABORTED_BY_REQUEST);
        lost.clear();
        u3hba_drain_completed_queue(cfp);
        kh_mutex_exit(&cfp->ab_mutex);
    }
    void TearDown() override
    {
        release_lost();
        rig.on_queue = nullptr;
        IoFixture::TearDown();
    }
    bool console_has_prefix(const std::string &p)
    {
        for (auto &l : host.console())
            if (l.text.rfind(p, 0) == 0)
                return true;
        return false;
    }
};

TEST_P(Recovery, PolledToAHeldTargetAbortsThenResetsTheBus)
{
    sfdisk::Disk *d = disk(3);
    target(3).setHold(true);
    std::vector<std::uint8_t> buf(512);
    sfdisk::Params p;
    p.flags = SF_FLAG_NOINTR | SF_FLAG_STAG;
    sfdisk::Request *r = req(d, Op::read, 0, buf.data(), buf.size(), p);
    std::uint64_t t0 = host.now_ns();
    std::uint32_t resets = target(3).resets;
    ASSERT_EQ(sfdisk::start(r), 1);
    EXPECT_GE(host.now_ns() - t0, 5 * kSec); // 500 passes of 10 ms
    EXPECT_EQ(r->reason, SF_CMD_INCOMPLETE);
    EXPECT_EQ(r->callbacks, 0);
    EXPECT_EQ(cmd(r)->cmd_IOBp->data.busAddress, 0u);
    EXPECT_EQ(cmd(r)->cmd_IOBp->data.bufferSize, 0u);
    EXPECT_GT(target(3).resets, resets); // the abort failed: the bus was reset
    EXPECT_EQ(cfp->ab_flag & U3HBA_POLLING, 0);
    target(3).setHold(false);
    host.run_until([&] { return !(cfp->ab_flag & U3HBA_SCANNING); }, host.now_ns() + 60 * kSec);
    // The target works again.
    sfdisk::Request *ok = req(d, Op::read, 0, buf.data(), buf.size());
    ASSERT_TRUE(run(ok));
    EXPECT_EQ(ok->reason, SF_CMD_CMPLT);
}

TEST_P(Recovery, PolledStartWhileQuiescedLeavesNothingQueued)
{
    sfdisk::Disk *d = disk(3);
    ASSERT_EQ(sfdisk::quiesce(host.node(0)), 0);
    sfdisk::Params p;
    p.flags = SF_FLAG_NOINTR;
    sfdisk::Request *r = req(d, Op::tur, 0, nullptr, 0, p);
    long queued = count("HIMQueueIOB");
    ASSERT_EQ(sfdisk::start(r), 1);
    EXPECT_EQ(r->reason, SF_CMD_INCOMPLETE);
    EXPECT_EQ(cfp->ab_scb_start_queue.queue_head, nullptr);
    EXPECT_EQ(count("HIMQueueIOB"), queued); // held only: nothing to abort, no reset
    ASSERT_EQ(sfdisk::unquiesce(host.node(0)), 0);
    host.pump();
}

TEST_P(Recovery, AbortAndResets)
{
    swallow_reads();
    script_abort = true;
    script_target_reset = true;
    sfdisk::Disk *d3 = disk(3), *d5 = disk(5);
    std::vector<std::uint8_t> buf(512);
    // Abort of a queued command.
    sfdisk::Request *r = req(d3, Op::read, 0, buf.data(), buf.size());
    ASSERT_EQ(sfdisk::start(r), 1);
    EXPECT_EQ(sfdisk::abort(d3, r), 1);
    ASSERT_TRUE(sfdisk::wait(r, kSec));
    EXPECT_EQ(r->reason, SF_CMD_ABORTED);
    EXPECT_TRUE(r->statistics & SF_STAT_ABORTED);
    EXPECT_EQ(r->status, 0x22);
    EXPECT_EQ(r->callbacks, 1);
    // Target reset: only that target's command.
    sfdisk::Request *a = req(d3, Op::read, 0, buf.data(), buf.size());
    sfdisk::Request *b = req(d5, Op::read, 0, buf.data(), buf.size());
    ASSERT_EQ(sfdisk::start(a), 1);
    ASSERT_EQ(sfdisk::start(b), 1);
    std::uint64_t t0 = host.now_ns();
    EXPECT_EQ(sfdisk::reset(d3, SF_RESET_TARGET), 1);
    EXPECT_GE(host.now_ns() - t0, 2 * kSec);
    host.pump();
    EXPECT_TRUE(a->done);
    EXPECT_EQ(a->reason, SF_CMD_RESET);
    EXPECT_TRUE(a->statistics & SF_STAT_DEV_RESET);
    EXPECT_FALSE(b->done);
    EXPECT_EQ(sfdisk::reset(d3, 2), 0);
    release_lost();
    EXPECT_EQ(b->reason, SF_CMD_ABORTED);
    // Without a victim: the last I/O block went with its packet.
    drop(r);
    drop(a);
    drop(b);
    EXPECT_EQ(cfp->ab_last_IOBp, nullptr);
    EXPECT_EQ(sfdisk::abort(d3, nullptr), 0);
}

// The real module: the abort of a command the chip holds answers 73 (the
// abort waits for the sequencer's break, which a held target never gives it
// here), so the OS layer reports it failed; a target reset takes that
// target's commands only, a bus reset the rest.
TEST_P(Recovery, TheRealModuleResetsOneTargetThenTheBus)
{
    sfdisk::Disk *d3 = disk(3), *d5 = disk(5);
    target(3).setHold(true);
    target(5).setHold(true);
    std::vector<std::uint8_t> buf(512);
    sfdisk::Request *a = req(d3, Op::read, 0, buf.data(), buf.size());
    sfdisk::Request *b = req(d5, Op::read, 1, buf.data(), buf.size());
    ASSERT_EQ(sfdisk::start(a), 1);
    ASSERT_EQ(sfdisk::start(b), 1);
    host.run_until([] { return false; }, host.now_ns() + kSec / 10);
    EXPECT_EQ(sfdisk::abort(d3, a), 0);
    std::uint64_t t0 = host.now_ns();
    EXPECT_EQ(sfdisk::reset(d3, SF_RESET_TARGET), 1) << rig.console_text();
    EXPECT_GE(host.now_ns() - t0, 2 * kSec);
    ASSERT_TRUE(sfdisk::wait(a, kSec));
    EXPECT_EQ(a->reason, SF_CMD_RESET);
    EXPECT_TRUE(a->statistics & SF_STAT_DEV_RESET);
    EXPECT_FALSE(b->done);
    t0 = host.now_ns();
    EXPECT_EQ(sfdisk::reset(d5, SF_RESET_ALL), 1);
    EXPECT_GE(host.now_ns() - t0, 2 * kSec);
    ASSERT_TRUE(sfdisk::wait(b, kSec));
    EXPECT_EQ(b->reason, SF_CMD_RESET);
    EXPECT_TRUE(b->statistics & SF_STAT_BUS_RESET);
    for (auto *r : {a, b})
        EXPECT_EQ(r->callbacks, 1);
    target(3).setHold(false);
    target(5).setHold(false);
}

TEST_P(Recovery, WatchdogRecoversAHeldTargetByBusReset)
{
    sfdisk::Disk *d = disk(3);
    target(3).setHold(true);
    std::vector<std::uint8_t> buf(512);
    sfdisk::Params p;
    p.time = 15; // two watchdog periods
    sfdisk::Request *r = req(d, Op::read, 0, buf.data(), buf.size(), p);
    host.clear_console();
    std::uint64_t t0 = host.now_ns();
    ASSERT_EQ(sfdisk::start(r), 1);
    ASSERT_TRUE(sfdisk::wait(r, 60 * kSec)) << rig.console_text();
    std::uint64_t at = 0;
    for (auto &l : host.console())
        if (l.text == "Timeout on target 3 lun 0.  Initiating recovery.")
            at = l.t_us * 1000;
    ASSERT_NE(at, 0u) << rig.console_text();
    EXPECT_GE(at - t0, 20 * kSec); // the third tick, not earlier
    EXPECT_LE(at - t0, 31 * kSec);
    EXPECT_EQ(r->reason, SF_CMD_RESET);
    EXPECT_EQ(r->callbacks, 1);
    EXPECT_EQ(host.pending_timeouts(), (std::vector<kh_clock_t>{1000}));
    target(3).setHold(false);
}

TEST_P(Recovery, WatchdogAbortsWhenTheAbortWorks)
{
    swallow_reads();
    script_abort = true;
    sfdisk::Disk *d = disk(3);
    std::vector<std::uint8_t> buf(512);
    sfdisk::Params p;
    p.time = 15;
    sfdisk::Request *r = req(d, Op::read, 0, buf.data(), buf.size(), p);
    ASSERT_EQ(sfdisk::start(r), 1);
    ASSERT_TRUE(sfdisk::wait(r, 60 * kSec));
    EXPECT_EQ(r->reason, SF_CMD_ABORTED);
    EXPECT_EQ(r->callbacks, 1);
    // Time 0: never recovered, the watchdog keeps ticking.
    p.time = 0;
    sfdisk::Request *z = req(d, Op::read, 0, buf.data(), buf.size(), p);
    host.clear_console();
    ASSERT_EQ(sfdisk::start(z), 1);
    EXPECT_FALSE(sfdisk::wait(z, 100 * kSec));
    EXPECT_FALSE(console_has_prefix("Timeout on target"));
    EXPECT_EQ(host.pending_timeouts(), (std::vector<kh_clock_t>{1000}));
}

TEST_P(Recovery, QuiesceHoldsStartsUntilUnquiesce)
{
    sfdisk::Disk *d = disk(3);
    ASSERT_EQ(sfdisk::quiesce(host.node(0)), 0);
    long queued = count("HIMQueueIOB");
    std::vector<std::vector<std::uint8_t>> bufs(4, std::vector<std::uint8_t>(512));
    std::vector<sfdisk::Request *> rs;
    for (int i = 0; i < 4; ++i) {
        rs.push_back(req(d, Op::read, static_cast<std::uint32_t>(i),
                         bufs[static_cast<std::size_t>(i)].data(), 512));
        ASSERT_EQ(sfdisk::start(rs.back()), 1);
    }
    host.run_until([] { return false; }, host.now_ns() + kSec);
    EXPECT_EQ(count("HIMQueueIOB"), queued);
    for (auto *r : rs)
        EXPECT_FALSE(r->done);
    // A bus-reset freeze and its release keep the adapter quiesced.
    kh_mutex_enter(&cfp->ab_mutex);
    HIM_OSM_FUNC_PTRS t{};
    u3hba_FillOutOSMPointers(&t);
    t.OSMEvent(cfp, HIM_EVENT_FREEZE, nullptr);
    t.OSMEvent(cfp, HIM_EVENT_UNFREEZE, nullptr);
    kh_mutex_exit(&cfp->ab_mutex);
    host.run_until([] { return false; }, host.now_ns() + kSec);
    EXPECT_TRUE(cfp->ab_flag & U3HBA_QUIESCED);
    for (auto *r : rs)
        EXPECT_FALSE(r->done);
    ASSERT_EQ(sfdisk::unquiesce(host.node(0)), 0);
    for (auto *r : rs) {
        ASSERT_TRUE(sfdisk::wait(r, 10 * kSec));
        EXPECT_EQ(r->reason, SF_CMD_CMPLT);
    }
}

TEST_P(Recovery, QuiesceWaitsForAFreezeAtMostTenSeconds)
{
    disk(3);
    kh_mutex_enter(&cfp->ab_mutex);
    cfp->ab_flag |= U3HBA_FROZEN;
    kh_mutex_exit(&cfp->ab_mutex);
    std::uint64_t t0 = host.now_ns();
    EXPECT_EQ(sfdisk::quiesce(host.node(0)), -1);
    EXPECT_GE(host.now_ns() - t0, 10 * kSec - 10'000'000); // ten seconds of whole ticks
    host.post_signal();
    t0 = host.now_ns();
    EXPECT_EQ(sfdisk::quiesce(host.node(0)), -1);
    EXPECT_LT(host.now_ns() - t0, kSec);
    kh_mutex_enter(&cfp->ab_mutex);
    cfp->ab_flag &= static_cast<HIM_UINT8>(~U3HBA_FROZEN);
    kh_mutex_exit(&cfp->ab_mutex);
}

TEST_P(Recovery, ADroppedTargetCompletesItsPacketsIncomplete)
{
    sfdisk::Disk *d = disk(3);
    std::vector<std::uint8_t> buf(512);
    sfdisk::Request *r = req(d, Op::read, 0, buf.data(), buf.size());
    kh_mutex_enter(&cfp->ab_mutex);
    HIM_TASK_SET_HANDLE keep = cfp->ha_targetTSH[3];
    cfp->ha_targetTSH[3] = nullptr; // as a rescan that lost the target leaves it
    kh_mutex_exit(&cfp->ab_mutex);
    long queued = count("HIMQueueIOB");
    ASSERT_EQ(sfdisk::start(r), 1);
    EXPECT_TRUE(r->done);
    EXPECT_EQ(r->reason, SF_CMD_INCOMPLETE);
    EXPECT_EQ(r->callbacks, 1);
    EXPECT_EQ(count("HIMQueueIOB"), queued);
    kh_mutex_enter(&cfp->ab_mutex);
    cfp->ha_targetTSH[3] = keep;
    kh_mutex_exit(&cfp->ab_mutex);
}

TEST_P(Recovery, BusResetEventHoldsStartsUntilUnfreeze)
{
    sfdisk::Disk *d = disk(3);
    HIM_OSM_FUNC_PTRS t{};
    u3hba_FillOutOSMPointers(&t);
    kh_mutex_enter(&cfp->ab_mutex);
    t.OSMEvent(cfp, HIM_EVENT_BUS_RESET, nullptr); // rescans
    t.OSMEvent(cfp, HIM_EVENT_FREEZE, nullptr);
    kh_mutex_exit(&cfp->ab_mutex);
    std::vector<std::uint8_t> buf(512);
    sfdisk::Request *r = req(d, Op::read, 0, buf.data(), buf.size());
    ASSERT_EQ(sfdisk::start(r), 1);
    host.run_until([] { return false; }, host.now_ns() + 5 * kSec); // the rescan ends meanwhile
    EXPECT_FALSE(cfp->ab_flag & U3HBA_SCANNING);
    EXPECT_FALSE(r->done);
    EXPECT_NE(cfp->ab_scb_start_queue.queue_head, nullptr);
    kh_mutex_enter(&cfp->ab_mutex);
    t.OSMEvent(cfp, HIM_EVENT_UNFREEZE, nullptr);
    kh_mutex_exit(&cfp->ab_mutex);
    ASSERT_TRUE(sfdisk::wait(r, 10 * kSec));
    EXPECT_EQ(r->reason, SF_CMD_CMPLT);
    EXPECT_EQ(r->callbacks, 1);
}

// A polled packet whose abort and reset both time out leaves its I/O block
// with the module; the target driver frees the packet, and the late post
// frees only the driver's own record.
TEST_P(Recovery, GivenUpPolledPacketIsOrphanedAndFreedByItsLatePost)
{
    ASSERT_EQ(rig.unload(), 0); // again, with short special-request waits
    rig.reset();
    rig.result["AP_AutoConfigTimeout"] = 1; // two-second waits
    adsim::PciSlot &s = rig.add_adapter(0x008F9005, GetParam());
    s.add_disk(3);
    ASSERT_EQ(rig.load(), 0);
    cfp = rig.cfp(0);
    std::vector<HIM_IOB *> specials;
    rig.on_queue = [&](HIM_IOB *iob) {
        if (iob->function == HIM_FN_INITIATE_TASK &&
            static_cast<std::uint8_t *>(iob->targetCommand)[0] == 0x28) {
            lost.push_back(iob);
            return true;
        }
        if (iob->function == HIM_FN_ABORT_TASK || iob->function == HIM_FN_RESET_BUS_OR_TARGET) {
            specials.push_back(iob); // never answered
            return true;
        }
        return false;
    };
    sfdisk::Disk *d = disk(3);
    std::vector<std::uint8_t> buf(512);
    sfdisk::Params p;
    p.flags = SF_FLAG_NOINTR;
    sfdisk::Request *r = sfdisk::make(d, Op::read, 0, buf.data(), buf.size(), p);
    ASSERT_EQ(sfdisk::start(r), 1);
    EXPECT_EQ(r->reason, SF_CMD_INCOMPLETE);
    EXPECT_EQ(specials.size(), 2u);
    ASSERT_EQ(lost.size(), 1u);
    EXPECT_TRUE(cmd(r)->cmd_cflags & CFLAG_ORPHAN);
    EXPECT_EQ(cmd(r)->cmd_IOBp, nullptr);
    sfdisk::destroy(r); // the packet goes first
    long kmem = host.total().kmem;
    release_lost(); // then the module posts the block
    EXPECT_LT(host.total().kmem, kmem);
    EXPECT_EQ(cfp->ab_orphan_cmds, nullptr);
    rig.on_queue = nullptr;
}

// A scan the module never ends does not hold starts for ever: the waiting
// unquiesce gives it up and the held reads run; the watchdog then resets
// the bus, which ends the scan inside the module, and scans once more.
TEST_P(Recovery, AScanThatNeverEndsReleasesTheStartQueue)
{
    sfdisk::Disk *d = disk(3);
    ASSERT_EQ(sfdisk::quiesce(host.node(0)), 0);
    std::vector<std::uint8_t> buf(512);
    sfdisk::Request *r = req(d, Op::read, 0, buf.data(), buf.size());
    ASSERT_EQ(sfdisk::start(r), 1);
    HIM_IOB *kept = nullptr;
    rig.on_queue = [&](HIM_IOB *iob) {
        if (iob->function != HIM_FN_PROTOCOL_AUTO_CONFIG || kept)
            return false;
        kept = iob;
        return true;
    };
    host.clear_console();
    std::uint32_t resets = target(3).resets;
    ASSERT_EQ(sfdisk::unquiesce(host.node(0)), 0);
    EXPECT_TRUE(rig.has_console("u3hba_IobSpecial: u3hba_poll_request timeout "))
        << rig.console_text();
    EXPECT_FALSE(cfp->ab_flag & U3HBA_HELD);
    ASSERT_TRUE(sfdisk::wait(r, 10 * kSec));
    EXPECT_EQ(r->reason, SF_CMD_CMPLT);
    // The kept scan is still out; the watchdog's reset ends it.
    ASSERT_TRUE(
        host.run_until([&] { return target(3).resets > resets; }, host.now_ns() + 11 * kSec));
    kh_mutex_enter(&cfp->ab_mutex);
    Recovery::post(kept, HIM_TASK_ABORTED_BUS_RESET_REQUEST);
    kh_mutex_exit(&cfp->ab_mutex);
    EXPECT_TRUE(
        host.run_until([&] { return !cfp->ab_scan_out && !(cfp->ab_flag & U3HBA_SCANNING); },
                       host.now_ns() + 60 * kSec));
    EXPECT_FALSE(cfp->ab_rescan_pending);
    rig.on_queue = nullptr;
}

INSTANTIATE_TEST_SUITE_P(Firmware, Recovery, ::testing::Values(true, false),
                         [](const auto &i) { return i.param ? "Standard" : "Swapping"; });

} // namespace

// The stress run's degraded adapter: TASK SET FULL to the scan's own INQUIRY
// (the target's other commands are held by the scan) left the target's chip
// queue frozen, so that INQUIRY and every later command to the target waited
// for ever: the scan was given up, the watchdog's bus reset ended it, and
// from then on each command ended only through the watchdog. The next scan
// and the target's commands must run as usual.
TEST_P(Recovery, TaskSetFullToTheScanLeavesTheTargetRunning)
{
    sfdisk::Disk *d = disk(3);
    ASSERT_EQ(sfdisk::quiesce(host.node(0)), 0);
    target(3).addFault(simscsi::Fault::make(simscsi::Fault::Kind::TaskSetFull, 0, 0x12));
    host.clear_console();
    ASSERT_EQ(sfdisk::unquiesce(host.node(0)), 0);
    EXPECT_FALSE(cfp->ab_scan_out);
    EXPECT_FALSE(cfp->ab_flag & U3HBA_HELD);
    std::vector<std::uint8_t> buf(512);
    for (int i = 0; i < 3; ++i) {
        sfdisk::Request *r = req(d, Op::read, 0, buf.data(), buf.size());
        ASSERT_TRUE(run(r, 60)) << rig.console_text();
        EXPECT_EQ(r->reason, SF_CMD_CMPLT);
        drop(r);
    }
    // A second scan over the same target ends too.
    ASSERT_EQ(sfdisk::quiesce(host.node(0)), 0);
    ASSERT_EQ(sfdisk::unquiesce(host.node(0)), 0);
    EXPECT_FALSE(cfp->ab_scan_out);
    EXPECT_EQ(rig.console_text(), "") << "no scan given up, no watchdog recovery";
}
