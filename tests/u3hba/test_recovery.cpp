// Resets, aborts, bus device resets, the hardware-queue freeze and the
// exception handlers, end to end through the entry table in both firmware
// modes. Each queue the searches walk is reached by a stall control of the
// firmware; faults are injected at the point they stand for.
#include <gtest/gtest.h>

#include <algorithm>

#include "fixture.h"
#include "himhost.h"
#include "xlmrun.h"

using namespace testosm;
using u3hbatest::read10;

namespace
{

// Parameter: bit 0 the Swapping firmware, bit 1 the Ultra160 NVRAM image.
struct Recovery : ::testing::TestWithParam<int> {
    void SetUp() override
    {
        HostOptions o;
        if (GetParam() & 2)
            o.eeprom = imageU160();
        host = std::make_unique<HimHost>(u3hbatest::chip_l(!swapping()), o);
        for (unsigned id : {0u, 3u}) {
            auto d = std::make_shared<simscsi::InMemoryDisk>(1024, id == 0 ? 1 : 3);
            if (GetParam() & 2)
                d->inquiryFlags7 = 0x32; // offers wide and synchronous transfers
            host->scsi[id].mapLun(0, d);
        }
        ASSERT_EQ(host->bringUp(), 0);
        ASSERT_EQ(host->createTargets(), 2);
        fw = host->firmware.running();
        ASSERT_NE(fw, nullptr);
        if (GetParam() & 2) // both targets agree before the case starts
            for (int id : {0, 3}) {
                auto first =
                    host->make({.target = host->target(id, 0), .cdb = read10(0, 1), .sg = {512}});
                ASSERT_EQ(host->run(*first), HIM_TASK_GOOD);
            }
    }
    void TearDown() override { EXPECT_FALSE(host->runaway); }

    bool swapping() const { return GetParam() & 1; }
    SCSI_HHCB &hhcb() { return host->tscb->hhcb; }
    std::unique_ptr<Io> read(int id, std::uint32_t lba, std::uint8_t attribute = HIM_TASK_SIMPLE)
    {
        return host->make({.target = host->target(id, 0),
                           .cdb = read10(lba, 1),
                           .sg = {512},
                           .taskAttribute = attribute});
    }
    // `n` READs that target `id` accepts and holds disconnected.
    std::vector<std::unique_ptr<Io>> held(int id, int n, std::uint8_t attribute = HIM_TASK_SIMPLE)
    {
        host->scsi[unsigned(id)].setHold(true);
        std::vector<std::unique_ptr<Io>> v;
        for (int i = 0; i < n; ++i) {
            v.push_back(read(id, std::uint32_t(20 + i), attribute));
            host->queue(*v.back());
        }
        host->kick();
        EXPECT_EQ(host->scsi[unsigned(id)].heldCount(), std::size_t(n));
        return v;
    }
    std::unique_ptr<Io> abort(Io &victim)
    {
        auto a = host->make({.target = victim.iob.taskSetHandle,
                             .function = HIM_FN_ABORT_TASK,
                             .related = &victim.iob});
        host->queue(*a);
        return a;
    }
    void release(int id)
    {
        host->scsi[unsigned(id)].setHold(false);
        for (int i = 0; i < 10; ++i)
            host->kick();
    }
    std::vector<HIM_UINT16> events() const
    {
        std::vector<HIM_UINT16> e;
        for (const auto &x : host->osm.events)
            e.push_back(x.event);
        return e;
    }
    // Every SCB back in the ring and nothing active: the adapter is idle.
    void expectIdle()
    {
        auto idle = host->make({.function = HIM_FN_CHECK_IDLE});
        host->queue(*idle);
        EXPECT_EQ(idle->status, HIM_TASK_GOOD);
        EXPECT_EQ(hhcb().hhcbReserve.shareControl.freeScbAvail,
                  hhcb().numberScbs - (swapping() ? 0 : 1));
    }
    void expectWorks()
    {
        auto io = read(0, 7);
        EXPECT_EQ(host->run(*io), HIM_TASK_GOOD);
        EXPECT_EQ(io->data(), host->diskBytes(0, 0, 7, 1));
    }

    std::unique_ptr<HimHost> host;
    simadapter::Firmware160m *fw = nullptr;
};

bool saw(const simscsi::Target &t, std::uint8_t msg)
{
    return std::find(t.messages.begin(), t.messages.end(), msg) != t.messages.end();
}

} // namespace

TEST_P(Recovery, RequestedBusResetEndsTheHeldCommandFirst)
{
    auto victims = held(3, 1);
    std::vector<std::uint64_t> order;
    host->onPost = [&](Io &io) { order.push_back(io.id); };
    auto reset = host->make({.function = HIM_FN_RESET_BUS_OR_TARGET});
    const std::uint64_t t0 = host->chip.now_ns();
    const std::uint32_t r0 = host->scsi[0].resets, r3 = host->scsi[3].resets;
    host->queue(*reset);
    ASSERT_EQ(order.size(), 2u) << "both posted before the queue call returned";
    EXPECT_EQ(order[0], victims[0]->id);
    EXPECT_EQ(victims[0]->status, HIM_TASK_ABORTED_BUS_RESET_REQUEST);
    EXPECT_EQ(reset->status, HIM_TASK_GOOD);
    EXPECT_GE(host->chip.now_ns() - t0, 2'000'000'000ull);
    EXPECT_GT(host->scsi[0].resets, r0);
    EXPECT_GT(host->scsi[3].resets, r3);
    EXPECT_TRUE(host->osm.events.empty());
    host->onPost = nullptr;
    expectWorks();
    expectIdle();
}

// Targets that report the reset: the first command after it ends with
// CHECK CONDITION and UNIT ATTENTION sense, the one after that is good.
TEST_P(Recovery, UnitAttentionAfterAReset)
{
    for (bool bdr : {false, true}) {
        SCOPED_TRACE(bdr ? "bus device reset" : "bus reset");
        host->scsi[3].unitAttentionAfterReset = true;
        auto reset = host->make(
            {.target = bdr ? host->target(3, 0) : nullptr, .function = HIM_FN_RESET_BUS_OR_TARGET});
        host->queue(*reset);
        for (int i = 0; i < 5; ++i)
            host->kick();
        EXPECT_EQ(reset->status, HIM_TASK_GOOD);
        auto first = host->make(
            {.target = host->target(3, 0), .cdb = read10(2, 1), .sg = {512}, .senseLength = 18});
        EXPECT_EQ(host->run(*first), HIM_TASK_SENSE_VALID);
        EXPECT_EQ(first->sense[2] & 0x0f, 0x06);
        EXPECT_EQ(first->sense[12], 0x29);
        auto second = host->make(
            {.target = host->target(3, 0), .cdb = read10(2, 1), .sg = {512}, .senseLength = 18});
        EXPECT_EQ(host->run(*second), HIM_TASK_GOOD);
    }
    expectIdle();
}

TEST_P(Recovery, ResetFromATargetAbortsAndReportsIt)
{
    auto victims = held(3, 1);
    std::size_t eventsAtPost = 99;
    host->onPost = [&](Io &) { eventsAtPost = host->osm.events.size(); };
    host->chip.inject_target_reset(100);
    host->service();
    EXPECT_EQ(victims[0]->status, HIM_TASK_ABORTED_BUS_RESET_SEEN);
    EXPECT_EQ(eventsAtPost, 1u) << "frozen before the post";
    EXPECT_EQ(events(), (std::vector<HIM_UINT16>{HIM_EVENT_FREEZE, HIM_EVENT_BUS_RESET}));
    // The hold was for the READ: a target still holding would keep the scan's
    // INQUIRY disconnected, and the scan would rightly wait for it.
    host->scsi[3].setHold(false);
    // The OS layer rescans; the module lets it go on only after the scan posted.
    EXPECT_EQ(host->scan(), HIM_TASK_GOOD);
    host->onPost = nullptr;
    EXPECT_EQ(eventsAtPost, 2u) << "unfrozen before the scan posted";
    EXPECT_EQ(events(),
              (std::vector<HIM_UINT16>{HIM_EVENT_FREEZE, HIM_EVENT_BUS_RESET, HIM_EVENT_UNFREEZE}));
    expectWorks();
    expectIdle();
}

// Abort of a command the target holds disconnected: deferred to the
// sequencer's break, then the command's own SCB carries the message.
TEST_P(Recovery, AbortOfAHeldCommandSendsTheAbortMessage)
{
    for (bool tagged : {true, false}) {
        SCOPED_TRACE(tagged ? "tagged" : "untagged");
        host->scsi[3].messages.clear();
        auto victims = held(3, 1, tagged ? HIM_TASK_SIMPLE : HIM_TASK_UNTAGGED);
        auto other = held(0, 1);
        auto a = abort(*victims[0]);
        EXPECT_EQ(a->posts, 1);
        EXPECT_EQ(a->status, HIM_TASK_ABORT_PENDING);
        host->kick();
        EXPECT_EQ(victims[0]->posts, 1);
        EXPECT_EQ(victims[0]->status, HIM_TASK_ABORTED_BY_REQUEST);
        EXPECT_TRUE(saw(host->scsi[3], tagged ? 0x0d : 0x06));
        EXPECT_EQ(host->scsi[3].taskCount(), 0u);
        release(0);
        EXPECT_EQ(other[0]->status, HIM_TASK_GOOD);
        host->scsi[3].setHold(false);
    }
    expectWorks();
    expectIdle();
}

// The target reconnects for the victim before its abort-message SCB went
// out: the reselection stops with 0x90, the host raises ATN and takes the
// abort-message SCB back out of the chip's queue (Standard: the execution
// queue; Swapping: the new-SCB chain), and the firmware sends the abort.
TEST_P(Recovery, AbortedCommandReselectsBeforeItsAbortGoesOut)
{
    auto victims = held(3, 2);
    auto a = abort(*victims[0]);
    EXPECT_EQ(a->status, HIM_TASK_ABORT_PENDING);
    host->scsi[3].setHold(false); // both ready to reselect
    for (int i = 0; i < 5; ++i)
        host->kick();
    EXPECT_EQ(victims[0]->status, HIM_TASK_ABORTED_BY_REQUEST);
    EXPECT_EQ(victims[1]->status, HIM_TASK_GOOD);
    EXPECT_TRUE(saw(host->scsi[3], 0x0d));
    EXPECT_TRUE(host->osm.events.empty()) << "no recovery reset";
    expectWorks();
    expectIdle();
}

// The abort reaches the command at a break while it is moving data: it
// gives way and the command runs on. When it then ends with CHECK CONDITION,
// the target's status is what gets reported (2 with sense), not a stale
// abort status.
TEST_P(Recovery, AbortThatGivesWayToATransferReportsTheStatus)
{
    auto fault = simscsi::Fault::check(simscsi::fixedSense(3, 0x11, 0), 0, 0x28);
    fault.kind = simscsi::Fault::Kind::CheckAfterData;
    host->scsi[0].addFault(fault);
    host->scsi[0].setHold(true);
    auto victim = host->make(
        {.target = host->target(0, 0), .cdb = read10(8, 1), .sg = {512}, .senseLength = 18});
    host->queue(*victim);
    host->kick();
    ASSERT_EQ(host->scsi[0].heldCount(), 1u);
    fw->inject.seqintCode = 0xb0; // the break after it reconnects, data moving
    host->scsi[0].setHold(false);
    host->firmware.poke();
    ASSERT_EQ(host->chip.regs[INTSTAT] & 0xf1, 0xb1);
    auto a = abort(*victim);
    EXPECT_EQ(a->status, HIM_TASK_ABORT_PENDING);
    for (int i = 0; i < 5; ++i)
        host->kick();
    EXPECT_EQ(victim->posts, 1);
    EXPECT_EQ(victim->status, HIM_TASK_SENSE_VALID);
    EXPECT_EQ(victim->sense[2] & 0x0f, 3);
    EXPECT_EQ(victim->sense[12], 0x11);
    EXPECT_TRUE(host->osm.events.empty());
    expectWorks();
    expectIdle();
}

TEST_P(Recovery, AbortOutcomesByWhereTheVictimIs)
{
    // Completed by the chip, not yet drained: the victim ends good, the abort
    // finds it done.
    auto done = read(0, 1);
    host->queue(*done);
    host->firmware.poke();
    ASSERT_EQ(done->posts, 0);
    auto a1 = abort(*done);
    EXPECT_EQ(done->status, HIM_TASK_GOOD);
    EXPECT_EQ(a1->status, HIM_TASK_ABORT_ALREADY_DONE);
    host->service();
    EXPECT_EQ(done->posts, 1);
    // Not active at all.
    auto a2 = abort(*done);
    EXPECT_EQ(a2->status, HIM_TASK_ABORT_NOT_FOUND);
    expectWorks();
    expectIdle();
}

// The OS layer may free a block in its post routine. An abort that ends its
// victim at once (found done, or unlinked from the new-SCB chain) must not
// look at the victim afterwards.
TEST_P(Recovery, AbortedVictimFreedInItsPostRoutine)
{
    for (bool done : {true, false}) {
        SCOPED_TRACE(done ? "done, not drained" : "third in the new-SCB chain");
        fw->stalls.noFetch = !done;
        std::vector<std::unique_ptr<Io>> v;
        for (int i = 0; i < 3; ++i) {
            v.push_back(read(0, std::uint32_t(50 + i)));
            host->queue(*v.back());
        }
        if (done)
            host->firmware.poke();
        std::unique_ptr<Io> &victim = v[done ? 0 : 2];
        const std::uint64_t id = victim->id;
        std::uint16_t status = 0;
        host->onPost = [&](Io &io) {
            if (io.id != id)
                return;
            status = io.status;
            victim.reset();
        };
        auto a = abort(*victim);
        EXPECT_EQ(victim, nullptr);
        EXPECT_EQ(status, done ? HIM_TASK_GOOD : HIM_TASK_ABORTED_BY_REQUEST);
        EXPECT_EQ(a->status, done ? HIM_TASK_ABORT_ALREADY_DONE : HIM_TASK_GOOD);
        host->onPost = nullptr;
        fw->releaseStalls();
        for (int i = 0; i < 5; ++i)
            host->kick();
    }
    expectIdle();
}

// A finished victim behind others in the host done queue, with the ring
// wrapping between them: the entries before it move up one place, each
// block is still posted once.
TEST_P(Recovery, AbortOfAFinishedCommandInsideTheDoneQueue)
{
    const int ring = hhcb().numberScbs + 1;
    for (int at :
         {-1, ring - 2}) { // where the first of the three lands: anywhere, or two before the wrap
        SCOPED_TRACE(at);
        const int lead = at < 0 ? 0 : (at - int(hhcb().hhcbReserve.qDoneElement) + ring) % ring;
        for (int i = 0; i < lead; ++i) {
            auto io = read(0, std::uint32_t(i % 64));
            ASSERT_EQ(host->run(*io), HIM_TASK_GOOD);
        }
        std::vector<std::unique_ptr<Io>> v;
        for (int i = 0; i < 3; ++i) {
            v.push_back(read(i == 1 ? 3 : 0, std::uint32_t(40 + i)));
            host->queue(*v.back());
        }
        host->firmware.poke();
        for (auto &io : v)
            ASSERT_EQ(io->posts, 0);
        const HIM_UEXACT8 head = HIM_UEXACT8(hhcb().hhcbReserve.qDoneElement);
        auto a = abort(*v[2]);
        EXPECT_EQ(v[2]->status, HIM_TASK_GOOD);
        EXPECT_EQ(a->status, HIM_TASK_ABORT_ALREADY_DONE);
        EXPECT_EQ(hhcb().hhcbReserve.qDoneElement, (head + 1) % ring);
        host->service();
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(v[std::size_t(i)]->posts, 1) << i;
            EXPECT_EQ(v[std::size_t(i)]->status, HIM_TASK_GOOD) << i;
            EXPECT_EQ(v[std::size_t(i)]->data(),
                      host->diskBytes(i == 1 ? 3 : 0, 0, 40u + std::uint32_t(i), 1))
                << i;
        }
    }
    expectIdle();
}

TEST_P(Recovery, AbortTaskSetEndsEveryHeldCommand)
{
    auto victims = held(3, 3);
    auto set = host->make({.target = host->target(3, 0), .function = HIM_FN_ABORT_TASK_SET});
    host->queue(*set);
    for (int i = 0; i < 5; ++i)
        host->kick();
    for (auto &v : victims) {
        EXPECT_EQ(v->posts, 1);
        EXPECT_EQ(v->status, HIM_TASK_ABORTED_BY_REQUEST);
    }
    EXPECT_EQ(set->status, HIM_TASK_GOOD);
    EXPECT_EQ(host->scsi[3].taskCount(), 0u);
    host->scsi[3].setHold(false);
    expectWorks();
    expectIdle();
}

// The new-SCB chain, with fetching stopped: the first two may already be on
// their way into the chip and are only marked; the third is unlinked.
TEST_P(Recovery, AbortInTheNewScbChain)
{
    fw->stalls.noFetch = true;
    std::vector<std::unique_ptr<Io>> v;
    for (int i = 0; i < 4; ++i) {
        v.push_back(read(0, std::uint32_t(i)));
        host->queue(*v.back());
    }
    const HIM_UEXACT8 head = hhcb().hhcbReserve.qNewHead;
    auto a2 = abort(*v[2]);
    EXPECT_EQ(v[2]->status, HIM_TASK_ABORTED_BY_REQUEST) << "unlinked and posted at once";
    EXPECT_EQ(hhcb().hhcbReserve.qNewHead, HIM_UEXACT8(head - 1));
    auto a0 = abort(*v[0]);
    auto a1 = abort(*v[1]);
    EXPECT_EQ(hhcb().hhcbReserve.qNewHead, HIM_UEXACT8(head - 1))
        << "the first two stay in the chain";
    EXPECT_EQ(v[0]->posts + v[1]->posts, 0);
    for (auto *a : {&a0, &a1, &a2})
        EXPECT_EQ((*a)->status, HIM_TASK_GOOD);
    fw->releaseStalls();
    for (int i = 0; i < 5; ++i)
        host->kick();
    EXPECT_EQ(v[0]->status, HIM_TASK_ABORTED_BY_REQUEST);
    EXPECT_EQ(v[1]->status, HIM_TASK_ABORTED_BY_REQUEST);
    EXPECT_EQ(v[3]->status, HIM_TASK_GOOD);
    EXPECT_EQ(v[3]->data(), host->diskBytes(0, 0, 3, 1));
    expectIdle();
}

// Queues inside the chip, each reached by a stall: the abort waits for the
// break and the active abort finds the victim there.
TEST_P(Recovery, AbortInTheChipQueues)
{
    enum Where { Exe, SeqDone, Selecting, Channel };
    for (Where w : {Exe, SeqDone, Selecting, Channel}) {
        if (swapping() && (w == Exe || w == SeqDone))
            continue; // Standard-only queues
        SCOPED_TRACE(int(w));
        fw->stalls.noSelect = w == Exe;
        fw->stalls.lazyPost = w == SeqDone;
        fw->stalls.holdSelection = w == Selecting;
        fw->stalls.holdOnChannel = w == Channel;
        auto v = read(3, 5);
        host->queue(*v);
        host->kick();
        ASSERT_EQ(v->posts, 0);
        auto a = abort(*v);
        host->kick();
        fw->releaseStalls();
        for (int i = 0; i < 5; ++i)
            host->kick();
        EXPECT_EQ(v->posts, 1);
        if (w == SeqDone) {
            EXPECT_EQ(v->status, HIM_TASK_GOOD) << "it had ended: the abort came too late";
            EXPECT_EQ(a->status, HIM_TASK_ABORT_PENDING);
        } else {
            EXPECT_EQ(v->status, HIM_TASK_ABORTED_BY_REQUEST);
            EXPECT_EQ(a->status, w == Channel ? HIM_TASK_GOOD : HIM_TASK_ABORT_PENDING);
        }
        if (w == Selecting) {
            EXPECT_TRUE(saw(host->scsi[3], 0x0d));
        }
    }
    expectWorks();
    expectIdle();
}

TEST_P(Recovery, BusDeviceResetEndsTheTargetsCommands)
{
    auto victims = held(3, 2);
    auto other = held(0, 1);
    auto bdr = host->make({.target = host->target(3, 0), .function = HIM_FN_RESET_BUS_OR_TARGET});
    host->queue(*bdr);
    for (int i = 0; i < 5; ++i)
        host->kick();
    for (auto &v : victims)
        EXPECT_EQ(v->status, HIM_TASK_ABORTED_TARGET_RESET);
    EXPECT_EQ(bdr->posts, 1);
    EXPECT_EQ(bdr->status, HIM_TASK_GOOD);
    EXPECT_TRUE(saw(host->scsi[3], 0x0c));
    EXPECT_EQ(host->scsi[3].deviceResets, 1u);
    EXPECT_EQ(host->scsi[3].taskCount(), 0u);
    const SCSI_DEVICE &d = hhcb().deviceTable[3];
    SCSIhPauseBracket bracket(&hhcb());
    EXPECT_EQ(hhcb().hhcbReserve.firmwareDescriptor->SCSIhGetXfer(&hhcb(), 3),
              (d.scsiOption & (SCSI_OPTION_WIDE | SCSI_OPTION_SYNC)) ? SCSI_XFER_NEGO_PENDING : 0);
}

// With synchronous transfers allowed by the NVRAM, the reset target is
// marked for negotiation (0x8f); the async image above leaves it at 0.
TEST_P(Recovery, BusDeviceResetMarksANegotiatingTargetPending)
{
    HostOptions o;
    o.eeprom = nvramImage(0x0018, 0x005C); // disconnect and synchronous
    HimHost h(u3hbatest::chip_l(!swapping()), o);
    auto disk = std::make_shared<simscsi::InMemoryDisk>(64, 3);
    disk->inquiryFlags7 =
        0x12; // the scan keeps synchronous transfers for a target that offers them
    h.scsi[3].mapLun(0, disk);
    ASSERT_EQ(h.bringUp(), 0);
    ASSERT_EQ(h.createTargets(), 1);
    SCSI_HHCB &hh = h.tscb->hhcb;
    ASSERT_TRUE(hh.deviceTable[3].scsiOption & SCSI_OPTION_SYNC);
    h.scsi[3].setHold(true);
    auto victim = h.make({.target = h.target(3, 0), .cdb = read10(1, 1), .sg = {512}});
    h.queue(*victim);
    h.kick();
    {
        SCSIhPauseBracket bracket(&hh);
        hh.hhcbReserve.firmwareDescriptor->SCSIhXferAssign(&hh, 3,
                                                           0); // as after a finished negotiation
    }
    auto bdr = h.make({.target = h.target(3, 0), .function = HIM_FN_RESET_BUS_OR_TARGET});
    h.queue(*bdr);
    for (int i = 0; i < 5; ++i)
        h.kick();
    EXPECT_EQ(victim->status, HIM_TASK_ABORTED_TARGET_RESET);
    EXPECT_EQ(bdr->status, HIM_TASK_GOOD);
    SCSIhPauseBracket bracket(&hh);
    EXPECT_EQ(hh.hhcbReserve.firmwareDescriptor->SCSIhGetXfer(&hh, 3), SCSI_XFER_NEGO_PENDING);
}

TEST_P(Recovery, BusDeviceResetLeavesOtherTargetsAlone)
{
    auto victims = held(3, 2);
    auto other = held(0, 1);
    auto bdr = host->make({.target = host->target(3, 0), .function = HIM_FN_RESET_BUS_OR_TARGET});
    host->queue(*bdr);
    for (int i = 0; i < 5; ++i)
        host->kick();
    EXPECT_EQ(other[0]->posts, 0);
    release(0);
    EXPECT_EQ(other[0]->status, HIM_TASK_GOOD);
    host->scsi[3].setHold(false);
    expectWorks();
    expectIdle();
}

// TASK SET FULL with three more commands for the target still in the chip:
// they come back to the device queue, in issue order, and run after the
// release.
TEST_P(Recovery, TaskSetFullFreezesTheTargetsQueue)
{
    // Where the three wait: the new-SCB chain (fetching stopped), or the
    // execution queue (fetched, not selected; Standard only).
    for (bool inChip : {false, true}) {
        if (inChip && swapping())
            continue;
        SCOPED_TRACE(inChip ? "execution queue" : "new-SCB chain");
        host->scsi[3].addFault(
            simscsi::Fault::make(simscsi::Fault::Kind::TaskSetFull, 0, -1, -1, 0, 1));
        const HIM_UEXACT16 limit = hhcb().hhcbReserve.targetControl[3].maxTagScbs;
        fw->stalls.noFetch = !inChip;
        fw->stalls.noSelect = inChip;
        std::vector<std::unique_ptr<Io>> v;
        std::vector<std::uint64_t> order;
        for (int i = 0; i < 4; ++i) {
            v.push_back(read(3, std::uint32_t(30 + i)));
            host->queue(*v.back());
        }
        host->kick();
        host->onPost = [&](Io &io) { order.push_back(io.id); };
        fw->releaseStalls();
        host->kick();
        EXPECT_EQ(v[0]->status, HIM_TASK_TASK_SET_FULL);
        for (int i = 1; i < 4; ++i)
            EXPECT_EQ(v[std::size_t(i)]->posts, 0) << i;
        auto rel = host->make({.target = host->target(3, 0), .function = HIM_FN_RELEASE_QUEUE});
        host->queue(*rel);
        for (int i = 0; i < 5; ++i)
            host->kick();
        for (int i = 1; i < 4; ++i) {
            EXPECT_EQ(v[std::size_t(i)]->status, HIM_TASK_GOOD) << i;
            EXPECT_EQ(v[std::size_t(i)]->data(), host->diskBytes(3, 0, 30u + std::uint32_t(i), 1))
                << i;
        }
        std::vector<std::uint64_t> cmds;
        for (auto id : order)
            if (id != rel->id && id != v[0]->id)
                cmds.push_back(id);
        EXPECT_EQ(cmds, (std::vector<std::uint64_t>{v[1]->id, v[2]->id, v[3]->id}))
            << "issue order";
        EXPECT_EQ(hhcb().hhcbReserve.targetControl[3].maxTagScbs, std::max(1, limit / 2))
            << "tag limit halved";
        host->onPost = nullptr;
    }
    expectIdle();
}

// A target that answers IDENTIFY (an untagged command) or the tag message
// with MESSAGE REJECT: the module raises ATN, takes the reject and goes to
// SCSIhAbortTarget, which finds an ordinary command and ends in the
// last-resort recovery (every active command 80, events 4 and 3, a bus
// reset); once the target takes them again, commands run.
TEST_P(Recovery, RejectedIdentifyOrTagEndsInTheLastResortRecovery)
{
    struct Case {
        const char *name;
        std::uint16_t refused;
        bool tagged;
        std::uint8_t image; // what ScsiDatlImage names at the reject
    };
    for (const Case c : {Case{"IDENTIFY", 0x80, false, 0xc0}, Case{"tag", 0x20, true, 0x20}}) {
        SCOPED_TRACE(c.name);
        host->osm.events.clear();
        auto victims = held(3, 1);
        auto *t0 = static_cast<SCSI_TARGET_TSCB *>(host->target(0, 0));
        t0->targetAttributes.tagEnable = c.tagged;
        simscsi::MessageEngine &m = host->scsi[0].msg;
        m.rejects = {c.refused};
        m.log.clear();
        int image = -1;
        fw->onSeqint = [&](std::uint8_t code) {
            if (code == 0x40 && image < 0)
                image = host->chip.regs[0x9c];
        };
        auto io = read(0, 2);
        const std::uint32_t r0 = host->scsi[0].resets;
        host->queue(*io);
        host->kick();
        fw->onSeqint = nullptr;
        EXPECT_EQ(image, c.image);
        ASSERT_FALSE(m.log.empty());
        EXPECT_TRUE(m.log[0].fromTarget);
        EXPECT_EQ(m.log[0].bytes, std::vector<std::uint8_t>{0x07});
        EXPECT_EQ(io->posts, 1);
        EXPECT_EQ(io->status, HIM_TASK_ADAPTER_FAILURE);
        EXPECT_EQ(victims[0]->status, HIM_TASK_ADAPTER_FAILURE);
        EXPECT_EQ(events(), (std::vector<HIM_UINT16>{HIM_EVENT_FREEZE, HIM_EVENT_HA_FAILED}));
        EXPECT_GT(host->scsi[0].resets, r0);
        m.rejects.clear();
        host->scsi[3].setHold(false);
        t0->targetAttributes.tagEnable = 1;
        expectWorks();
    }
    expectIdle();
}

TEST_P(Recovery, InjectedSequencerCodeRecoversWithABusReset)
{
    auto victims = held(3, 1);
    fw->inject.seqintCode = 0x60;
    auto io = read(0, 2);
    host->queue(*io);
    const std::uint64_t t0 = host->chip.now_ns();
    const std::uint32_t r0 = host->scsi[0].resets;
    host->kick();
    EXPECT_EQ(victims[0]->status, HIM_TASK_ADAPTER_FAILURE);
    EXPECT_EQ(io->status, HIM_TASK_ADAPTER_FAILURE);
    EXPECT_EQ(events(), (std::vector<HIM_UINT16>{HIM_EVENT_FREEZE, HIM_EVENT_HA_FAILED}));
    EXPECT_GT(host->scsi[0].resets, r0);
    EXPECT_GE(host->chip.now_ns() - t0, 2'000'000'000ull);
    expectWorks();
    expectIdle();
}

// Every sequencer code reaches its handler: the break and auto-rate codes
// let the command go on; codes without a handler here (0x00, 0x20, 0x40 and
// 0x70 belong to negotiation), those without a meaning, and those whose bus
// state does not fit (an abort code or a command-phase message in the data
// phase) end in the last-resort recovery.
TEST_P(Recovery, EverySequencerCodeReachesItsHandler)
{
    struct Row {
        int code;
        std::uint16_t status;
    };
    const Row rows[] = {{0xa0, HIM_TASK_GOOD},
                        {0xb0, HIM_TASK_GOOD},
                        {0xe0, HIM_TASK_GOOD},
                        {0x60, HIM_TASK_ADAPTER_FAILURE},
                        {0xc0, HIM_TASK_ADAPTER_FAILURE},
                        {0xd0, HIM_TASK_ADAPTER_FAILURE},
                        {0xf0, HIM_TASK_ADAPTER_FAILURE},
                        // 0x00 outside MESSAGE OUT: the negotiation leaves the target asynchronous.
                        {0x00, HIM_TASK_GOOD},
                        {0x40, HIM_TASK_ADAPTER_FAILURE},
                        {0x80, HIM_TASK_ADAPTER_FAILURE},
                        {0x90, HIM_TASK_ADAPTER_FAILURE},
                        {0x10, HIM_TASK_ADAPTER_FAILURE}};
    for (const Row &r : rows) {
        SCOPED_TRACE(r.code);
        host->osm.events.clear();
        fw->inject.seqintCode = r.code;
        if (r.code == 0xa0)
            host->firmware.poke(); // stops at the idle loop
        host->service();
        auto io = read(0, 3);
        EXPECT_EQ(host->run(*io), r.status);
        EXPECT_EQ(host->osm.events.empty(), r.status == HIM_TASK_GOOD);
    }
    expectWorks();
    expectIdle();
}

// A parity or CRC error in DATA IN: the handler chooses the message the
// message-out handler will send, INITIATOR DETECTED ERROR, or for CRC kinds
// 1 and 4 ABORT TAG (tagged) or ABORT, which the message-out handler sends
// (the target's side of it is in test_nego).
TEST_P(Recovery, ParityErrorChoosesTheErrorMessage)
{
    struct Row {
        std::uint8_t kind;
        std::uint8_t attribute;
        std::uint8_t message;
    };
    for (const Row &r : {Row{0, HIM_TASK_SIMPLE, 0x05}, Row{1, HIM_TASK_SIMPLE, 0x0d},
                         Row{4, HIM_TASK_UNTAGGED, 0x06}, Row{2, HIM_TASK_SIMPLE, 0x05}}) {
        SCOPED_TRACE(int(r.kind));
        fw->inject.parityInData = 0;
        fw->inject.parityKind = r.kind;
        auto io = read(0, 6, r.attribute);
        host->run(*io);
        EXPECT_EQ(io->posts, 1);
        const auto *reserve = reinterpret_cast<const SCSI_IOB_RESERVE *>(io->reserve.get());
        EXPECT_EQ(reserve->hiob.hiobReserve.workArea[9], r.message);
    }
    expectWorks();
    expectIdle();
}

TEST_P(Recovery, IoErrorResetsTheBus)
{
    auto victims = held(3, 1);
    host->chip.inject_io_error();
    host->service();
    EXPECT_EQ(victims[0]->status, HIM_TASK_ABORTED_IO_ERROR);
    EXPECT_EQ(events(), (std::vector<HIM_UINT16>{HIM_EVENT_FREEZE, HIM_EVENT_IO_ERROR}));
    expectWorks();
    expectIdle();
}

TEST_P(Recovery, BusFreeInTheDataPhase)
{
    fw->inject.busFreeInData = 0;
    auto io = read(0, 4);
    EXPECT_EQ(host->run(*io), HIM_TASK_UNEXPECTED_BUS_FREE);
    expectWorks();
    expectIdle();
}

// A message where the target should take the command: RESTORE POINTERS is
// taken and the command goes again from Siostr3; anything else is rejected
// and the command goes on from Sio204. The firmware checks the restarts.
TEST_P(Recovery, MessageInTheCommandPhase)
{
    for (std::uint8_t msg : {std::uint8_t(0x03), std::uint8_t(0x0f)}) {
        SCOPED_TRACE(int(msg));
        host->scsi[0].messages.clear();
        fw->inject.cdbMessage = msg;
        auto io = read(0, 9);
        EXPECT_EQ(host->run(*io), HIM_TASK_GOOD);
        EXPECT_EQ(io->data(), host->diskBytes(0, 0, 9, 1));
        EXPECT_EQ(saw(host->scsi[0], 0x07), msg != 0x03) << "MESSAGE REJECT";
        EXPECT_TRUE(host->osm.events.empty());
    }
    expectIdle();
}

// RST that never goes away: every pass of the dispatcher runs the reset-seen
// handler with its bounded waits and reports a hung bus, the 11th pass ends
// in the last-resort recovery, and the one back-end call still returns. Its
// waits are long by design, so the callback bound is raised here.
TEST_P(Recovery, StuckResetStillReturns)
{
    if (swapping())
        GTEST_SKIP() << "one mode is enough for the length of this one";
    auto victims = held(3, 1);
    host->osm.entryCallbackBound = ~std::uint64_t{0};
    host->chip.inject_target_reset(adsim::Chip::kForever);
    const std::uint64_t t0 = host->chip.now_ns();
    ASSERT_TRUE(host->him.HIMFrontEndISR(host->adapter));
    host->him.HIMBackEndISR(host->adapter);
    EXPECT_EQ(victims[0]->status, HIM_TASK_ABORTED_BUS_RESET_SEEN);
    // Each of the 10 passes spends its 400,000 clears of the reset (2 s); the 500-us
    // delays end early, since the reset keeps the SCSI interrupt up.
    EXPECT_GE(host->chip.now_ns() - t0, 10 * 2'000'000'000ull);
    auto e = events();
    EXPECT_EQ(std::count(e.begin(), e.end(), HIM_EVENT_IO_CHANNEL_FAILED), 11)
        << "hung after every reset";
}

// Bus lines that never change after the reset pulse: the hung-bus test
// watches them for 16.4 s and the requested reset fails with 134. Its waits
// are long by design, so the callback bound is raised here.
TEST_P(Recovery, RequestedResetOnAHungBusFails)
{
    if (swapping())
        GTEST_SKIP() << "one mode is enough for the length of this one";
    host->osm.entryCallbackBound = ~std::uint64_t{0};
    host->chip.scsisig_stuck = 0x40;
    auto reset = host->make({.function = HIM_FN_RESET_BUS_OR_TARGET});
    const std::uint64_t t0 = host->chip.now_ns();
    host->queue(*reset);
    EXPECT_EQ(reset->posts, 1);
    EXPECT_EQ(reset->status, HIM_TASK_BUS_RESET_FAILED);
    EXPECT_GE(host->chip.now_ns() - t0, 16'000'000'000ull);
    host->chip.scsisig_stuck = -1;
    expectWorks();
}

INSTANTIATE_TEST_SUITE_P(u3hbaRecovery, Recovery, ::testing::Values(0, 1, 2, 3), [](const auto &i) {
    return std::string(i.param & 1 ? "Swapping" : "Standard") + (i.param & 2 ? "U160" : "");
});
