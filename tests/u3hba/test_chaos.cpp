// A seeded chaos soak of the recovery paths: targets that hold commands and
// release them out of order, absent targets, short and long transfers, BUSY
// and TASK SET FULL, aborts, abort task sets, bus device resets, requested
// resets, resets from a target and injected sequencer codes, mixed with
// ordinary reads and writes. Whatever happens, each block is posted once,
// every good read equals the disk, and the adapter ends idle with every SCB
// free.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <random>

#include "fixture.h"
#include "himhost.h"
#include "xlmrun.h"

using namespace testosm;

namespace
{

struct Chaos : ::testing::TestWithParam<bool> {
};

std::vector<std::uint8_t> rw10(bool write, std::uint32_t lba, std::uint16_t blocks)
{
    auto c = u3hbatest::read10(lba, blocks);
    if (write)
        c[0] = 0x2a;
    return c;
}

} // namespace

TEST_P(Chaos, RecoveryUnderLoad)
{
    HimHost h(u3hbatest::chip_l(!GetParam()));
    const int disks[] = {0, 3, 9};
    for (int id : disks)
        h.scsi[unsigned(id)].mapLun(
            0, std::make_shared<simscsi::InMemoryDisk>(512, std::uint32_t(id)));
    ASSERT_EQ(h.bringUp(), 0);
    ASSERT_EQ(h.createTargets(), 3);
    SCSIxSetLunExist(h.tscb->lunExist, 5, 0); // target 5 is gone from the bus
    ASSERT_EQ(h.createHandles(), 1);
    simadapter::Firmware160m *fw = h.firmware.running();
    ASSERT_NE(fw, nullptr);
    std::mt19937 rng(20261219u + GetParam());
    auto pick = [&](int n) { return int(rng() % unsigned(n)); };

    struct Block {
        std::unique_ptr<Io> io;
        bool verify = false; // a read of blocks no write touches
        int id = 0;
        std::uint32_t lba = 0;
    };
    std::vector<Block> blocks;
    std::vector<int> toRelease;
    int twice = 0;
    h.onPost = [&](Io &io) {
        if (io.posts > 1)
            ++twice;
        if (io.status == HIM_TASK_BUSY || io.status == HIM_TASK_TASK_SET_FULL)
            for (const Block &b : blocks)
                if (b.io.get() == &io)
                    toRelease.push_back(b.id);
    };
    auto add = [&](IoSpec spec, bool verify = false, int id = 0, std::uint32_t lba = 0) -> Io & {
        blocks.push_back({h.make(spec), verify, id, lba});
        h.queue(*blocks.back().io);
        return *blocks.back().io;
    };
    auto settle = [&] {
        h.kick();
        while (!toRelease.empty()) {
            int id = toRelease.back();
            toRelease.pop_back();
            add({.target = h.target(id, 0), .function = HIM_FN_RELEASE_QUEUE});
        }
    };

    for (int step = 0; step < 700; ++step) {
        int r = pick(100);
        const int id = disks[pick(3)];
        if (r < 55) {
            const bool write = pick(3) == 0;
            const std::uint16_t n = std::uint16_t(1 + pick(8));
            // Writes stay below block 256, reads that are checked above it.
            const std::uint32_t lba = std::uint32_t(write ? pick(256 - n) : 256 + pick(256 - n));
            const int target = pick(40) == 0 ? 5 : id;
            Io &io = add({.target = h.target(target, 0),
                          .cdb = rw10(write, lba, n),
                          .sg = {n * 256u, n * 256u},
                          .out = write,
                          .senseLength = 18,
                          .taskAttribute = std::uint8_t(pick(4))},
                         !write && target != 5, target, lba);
            if (write)
                io.fill(std::vector<std::uint8_t>(n * 512u, std::uint8_t(step)));
        } else if (r < 65) {
            h.scsi[unsigned(id)].setHold(pick(2) == 0);
        } else if (r < 73) {
            h.scsi[unsigned(id)].releaseAt(std::size_t(pick(4)));
        } else if (r < 78) {
            using K = simscsi::Fault::Kind;
            const K kinds[] = {K::ShortTransfer, K::LongTransfer, K::Busy, K::TaskSetFull};
            h.scsi[unsigned(id)].addFault(
                simscsi::Fault::make(kinds[pick(4)], 0, 0x28, -1, std::uint32_t(100 + pick(2000))));
        } else if (r < 86 && !blocks.empty()) {
            Io &victim = *blocks[std::size_t(pick(int(blocks.size())))].io;
            if (victim.iob.function == HIM_FN_INITIATE_TASK)
                add({.target = victim.iob.taskSetHandle,
                     .function = HIM_FN_ABORT_TASK,
                     .related = &victim.iob});
        } else if (r < 88) {
            add({.target = h.target(id, 0), .function = HIM_FN_ABORT_TASK_SET});
        } else if (r < 90) {
            add({.target = h.target(id, 0), .function = HIM_FN_RESET_BUS_OR_TARGET});
        } else if (r < 91) {
            add({.function = HIM_FN_RESET_BUS_OR_TARGET});
        } else if (r < 92) {
            h.chip.inject_target_reset(50);
        } else if (r < 93) {
            fw->inject.seqintCode = 0x60;
        } else if (r < 94) {
            fw->inject.busFreeInData = id;
        }
        settle();
    }
    for (int id : disks)
        h.scsi[unsigned(id)].setHold(false);
    fw->inject = {};
    for (int i = 0; i < 200; ++i)
        settle();
    // A reset from a target or a recovery leaves the OS layer frozen until its
    // rescan; only then is everything back.
    add({.function = HIM_FN_PROTOCOL_AUTO_CONFIG});
    for (int i = 0; i < 20; ++i)
        settle();

    int good = 0;
    for (const Block &b : blocks) {
        ASSERT_EQ(b.io->posts, 1) << "block " << b.io->id << " function "
                                  << int(b.io->iob.function);
        if (b.verify && b.io->status == HIM_TASK_GOOD) {
            ++good;
            const std::uint16_t n = std::uint16_t(b.io->sizes[0] * 2 / 512);
            EXPECT_EQ(b.io->data(), h.diskBytes(b.id, 0, b.lba, n)) << "block " << b.io->id;
        }
    }
    std::map<int, int> statuses;
    for (const Block &b : blocks)
        statuses[b.io->status]++;
    std::string seen;
    for (auto [st, n] : statuses) {
        char part[32];
        std::snprintf(part, sizeof part, " %dx%d", st, n);
        seen += part;
    }
    RecordProperty("statuses", seen);
    EXPECT_EQ(twice, 0);
    EXPECT_GT(good, 50);
    h.onPost = nullptr;
    auto idle = h.make({.function = HIM_FN_CHECK_IDLE});
    h.queue(*idle);
    EXPECT_EQ(idle->status, HIM_TASK_GOOD);
    const SCSI_HHCB &hh = h.tscb->hhcb;
    EXPECT_EQ(hh.hhcbReserve.shareControl.freeScbAvail, hh.numberScbs - (GetParam() ? 0 : 1));
    EXPECT_FALSE(h.runaway);
}

INSTANTIATE_TEST_SUITE_P(u3hbaChaos, Chaos, ::testing::Bool(),
                         [](const auto &i) { return i.param ? "Swapping" : "Standard"; });
