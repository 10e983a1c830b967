// A seeded random soak through the entry table: mixed reads, writes and
// faults over several targets, each block posted exactly once with the data
// the disk model holds, in both firmware modes.
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "himhost.h"
#include "xlmrun.h"

using namespace testosm;

namespace
{

// The parameter picks the firmware mode: true gives the chip no external SCBs and is named
// Swapping, false gives it 32 and is named Standard. The test queues random requests and keeps
// each one, with its expected result, in a map until it is posted. The post callback compares
// status and data with that entry and removes it. Queues frozen by BUSY are released from the main
// loop, and at the end the map must be empty and the adapter idle.
struct Soak : ::testing::TestWithParam<bool> {
};

// Builds a 10-byte READ or WRITE command with address and length high byte first. A read of 5
// blocks at 300 (0x012c) gives 28 00 00 00 01 2c 00 00 05 00.
std::vector<std::uint8_t> rw10(bool write, std::uint32_t lba, std::uint16_t blocks)
{
    return {std::uint8_t(write ? 0x2a : 0x28),
            0,
            std::uint8_t(lba >> 24),
            std::uint8_t(lba >> 16),
            std::uint8_t(lba >> 8),
            std::uint8_t(lba),
            0,
            std::uint8_t(blocks >> 8),
            std::uint8_t(blocks),
            0};
}

} // namespace

TEST_P(Soak, ThousandsOfMixedRequests)
{
    adsim::ChipConfig c;
    c.external_scbs = GetParam() ? 0 : 32;
    HimHost h(c);
    const int ids[] = {0, 2, 5, 9};
    for (int id : ids)
        h.scsi[unsigned(id)].mapLun(
            0, std::make_shared<simscsi::InMemoryDisk>(512, std::uint32_t(id)));
    h.scsi[5].mapLun(1, std::make_shared<simscsi::InMemoryDisk>(512, 51));
    ASSERT_EQ(h.bringUp(), 0);
    // Four disks at LUN 0 and the second LUN of target 5 make five.
    ASSERT_EQ(h.createTargets(), 5);
    h.scsi[9].addFault(simscsi::Fault::make(simscsi::Fault::Kind::Busy, 0, 0x00, -1, 0, -1));
    auto sense = simscsi::Fault::check(simscsi::fixedSense(3, 0x11, 0), 0, 0x00);
    // The expected status below holds for each TEST UNIT READY sent to target 2, so this fault
    // must not be used up by the first.
    sense.times = -1;
    h.scsi[2].addFault(sense);
    // A fixed seed makes a failure repeatable; adding the parameter gives the two modes different
    // sequences.
    std::mt19937 rng(20261218u + GetParam());
    // Every block's expected outcome, checked at its post.
    struct Expect {
        // The entry owns the block, so it must stay in the map until the post.
        std::unique_ptr<Io> io;
        bool write;
        int id, lun;
        std::uint32_t lba;
        std::uint16_t blocks;
        std::uint16_t status;
        bool conflicted = false; // an overlapping write was open at the same time
    };
    std::map<std::uint64_t, Expect> open;
    int posted = 0, bad = 0, checked = 0;
    // BUSY and TASK SET FULL freeze the target's queue in the chip; the OS
    // layer answers them with a release (function 11), outside the post.
    std::vector<int> toRelease;
    // Release blocks are kept to the end of the test, because they must outlive their own posts.
    std::vector<std::unique_ptr<Io>> releases;
    auto release = [&] {
        for (int id : toRelease) {
            releases.push_back(
                h.make({.target = h.target(id, 0), .function = HIM_FN_RELEASE_QUEUE}));
            h.queue(*releases.back());
        }
        toRelease.clear();
    };
    h.onPost = [&](Io &io) {
        // Release blocks are not entered in the map and would otherwise be counted as unknown
        // posts.
        if (io.iob.function == HIM_FN_RELEASE_QUEUE)
            return;
        auto it = open.find(io.id);
        // A second post of a block finds its entry gone, or a post count other than 1, and is
        // counted as bad.
        if (it == open.end() || io.posts != 1) {
            ++bad;
            return;
        }
        Expect &e = it->second;
        if (io.status == HIM_TASK_BUSY || io.status == HIM_TASK_TASK_SET_FULL)
            toRelease.push_back(e.id);
        if (io.status != e.status) {
            // Just the first mismatch is printed; later ones are counted, so one fault does not
            // flood the log.
            if (!bad)
                ADD_FAILURE() << "block " << io.id << " status " << io.status << " expected "
                              << e.status;
            ++bad;
        }
        // Reads and writes alike are compared: after either, the buffer must equal the disk. TEST
        // UNIT READY has no blocks and is left out.
        if (e.status == HIM_TASK_GOOD && e.blocks && !e.conflicted) {
            ++checked;
            auto disk = h.diskBytes(e.id, e.lun, e.lba, e.blocks);
            if (io.data() != disk) {
                if (!bad)
                    ADD_FAILURE() << "block " << io.id << " data differs";
                ++bad;
            }
        }
        ++posted;
        open.erase(it); // frees the block, the reserve area and the buffers
    };
    const int total = 3000;
    for (int n = 0; n < total; ++n) {
        // Picks 0 to 3 select LUN 0 of the listed targets, and pick 4 selects LUN 1 of target 5.
        int pick = int(rng() % 5);
        int id = pick == 4 ? 5 : ids[pick], lun = pick == 4 ? 1 : 0;
        bool write = rng() % 3 == 0;
        std::uint16_t blocks = std::uint16_t(1 + rng() % 16);
        std::uint32_t lba = rng() % (512 - blocks);
        int parts = 1 + int(rng() % std::min<unsigned>(32, blocks * 2));
        std::vector<std::uint32_t> sg;
        std::uint32_t left = blocks * 512u;
        // Splits the transfer into random, mostly uneven parts. Each part leaves at least one byte
        // for every part still to come, and the last takes the rest, so the sum is exactly blocks
        // * 512. With 512 bytes in 2 parts, the first is 1 to 511 bytes long.
        for (int i = 0; i < parts; ++i) {
            std::uint32_t s =
                i + 1 == parts
                    ? left
                    : std::max<std::uint32_t>(
                          1, std::min<std::uint32_t>(
                                 left - std::uint32_t(parts - i - 1),
                                 1 + std::uint32_t(rng() % (2 * left / std::uint32_t(parts)))));
            sg.push_back(s);
            left -= s;
        }
        // TEST UNIT READY has a fixed answer per target: BUSY at 9, CHECK
        // CONDITION at 2, GOOD elsewhere.
        bool tur = rng() % 30 == 0;
        std::uint16_t status = !tur      ? HIM_TASK_GOOD
                               : id == 9 ? HIM_TASK_BUSY
                               : id == 2 ? HIM_TASK_SENSE_VALID
                                         : HIM_TASK_GOOD;
        auto io = tur ? h.make({.target = h.target(id, lun),
                                .cdb = {0, 0, 0, 0, 0, 0},
                                .senseLength = 18,
                                .taskAttribute = std::uint8_t(rng() % 4)})
                      : h.make({.target = h.target(id, lun),
                                .cdb = rw10(write, lba, blocks),
                                .sg = sg,
                                .out = write,
                                .senseLength = 18,
                                .taskAttribute = std::uint8_t(rng() % 4)});
        // Zero blocks keeps the command out of the overlap test and the data comparison.
        if (tur)
            write = false, blocks = 0;
        if (write && !tur) {
            std::vector<std::uint8_t> bytes(blocks * 512u);
            for (auto &b : bytes)
                b = std::uint8_t(rng());
            io->fill(bytes);
        }
        // The reference and the key are taken before the pointer moves into the map; the block
        // itself stays at its address.
        Io &ref = *io;
        const std::uint64_t key = io->id;
        Expect e{std::move(io), write, id, lun, lba, blocks, status};
        // Blocks that overlap a write may see the disk before or after it.
        for (auto &[k, o] : open)
            if (o.id == id && o.lun == lun && (o.write || write) && o.blocks && blocks &&
                o.lba < lba + blocks && lba < o.lba + o.blocks)
                o.conflicted = e.conflicted = true;
        // The entry must be in the map before queueing, because the callback looks it up when the
        // post arrives.
        open[key] = std::move(e);
        h.queue(ref);
        release();
        // Kicking at random, about once in four requests, lets work pile up to varying depths.
        if (rng() % 4 == 0)
            h.kick();
        release();
    }
    // Drains what is left. The limit of 100 rounds ends the loop if a request is stuck, and the
    // dump below then shows the state.
    for (int i = 0; i < 100 && !open.empty(); ++i) {
        h.kick();
        release();
    }
    if (!open.empty()) {
        const SCSI_HHCB &hh = h.tscb->hhcb;
        auto &e = open.begin()->second;
        auto *r = reinterpret_cast<SCSI_IOB_RESERVE *>(e.io->reserve.get());
        std::printf(
            "open %zu first id %llu target %d tur %d attr %d scb %d stat %d mgr %d queueNext %p\n",
            open.size(), (unsigned long long)e.io->id, e.id, e.blocks == 0, e.io->iob.taskAttribute,
            r->hiob.scbNumber, r->hiob.stat, r->hiob.hiobReserve.mgrStat,
            (void *)r->hiob.queueNext);
        std::printf("chip intstat %02x hcntrl %02x hnew %d snew %d sdone %d qNewHead %d freeAvail "
                    "%d waitHead %p\n",
                    h.chip.regs[0x91], h.chip.regs[0x87], h.chip.regs[0xf4], h.chip.regs[0xf6],
                    h.chip.regs[0xf8], hh.hhcbReserve.qNewHead,
                    hh.hhcbReserve.shareControl.freeScbAvail,
                    (void *)hh.hhcbReserve.shareControl.waitHead);
        for (int t : ids) {
            auto &tc = hh.hhcbReserve.targetControl[t];
            std::printf("target %d active %d dq %d freeze %d limits %d/%d held %zu tasks %zu\n", t,
                        tc.activeScbs, tc.deviceQueueHiobs, tc.freezeMap, tc.maxNonTagScbs,
                        tc.maxTagScbs, h.scsi[unsigned(t)].heldCount(),
                        h.scsi[unsigned(t)].taskCount());
        }
        int act = 0;
        for (int i = 0; i < hh.numberScbs; ++i)
            act += hh.hhcbReserve.shareControl.activePtrArray[i] != SCSI_EMPTY_HIOB;
        std::printf("active slots %d exehead %02x\n", act, h.chip.regs[0x36]);
    }
    EXPECT_EQ(posted, total);
    EXPECT_EQ(bad, 0);
    EXPECT_GT(checked, total / 2); // most blocks are compared with the disk
    EXPECT_TRUE(open.empty());
    EXPECT_FALSE(h.runaway);
    // front() is evaluated only when the check fails, and then the list has an entry.
    EXPECT_TRUE(h.chip.violations.empty()) << h.chip.violations.front();
    // Idle, and every SCB back in the ring.
    auto idle = h.make({.function = HIM_FN_CHECK_IDLE});
    // The idle check has no map entry, so the callback is removed before it is queued.
    h.onPost = nullptr;
    h.queue(*idle);
    EXPECT_EQ(idle->status, HIM_TASK_GOOD);
    const SCSI_HHCB &hh = h.tscb->hhcb;
    // With all work done, standard mode has one SCB fewer in the free count than the total, and
    // swapping mode has them all.
    EXPECT_EQ(hh.hhcbReserve.shareControl.freeScbAvail, hh.numberScbs - (GetParam() ? 0 : 1));
}

INSTANTIATE_TEST_SUITE_P(u3hbaSoak, Soak, ::testing::Bool(),
                         [](const auto &i) { return i.param ? "Swapping" : "Standard"; });
