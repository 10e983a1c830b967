// Threaded stress, the clock 100 times fast: two adapters (one per firmware
// mode), 8 target-driver threads writing and reading back their own blocks,
// and a chaos thread that holds targets, injects BUSY, TASK SET FULL and
// CHECK CONDITION, quiesces and resets the bus. Every packet completes once,
// data read back after good writes is intact, and nothing is left behind.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <random>
#include <thread>

#include "rig.h"
#include "sfdisk.h"

using namespace drvtest;
using sfdisk::Op;

namespace
{

// Counts nanoseconds of host time, not real time. At the scale of 100 set below, 6000 * kSec
// passes in about 60 real seconds.
constexpr std::uint64_t kSec = 1'000'000'000ull;

// One adapter as the threads see it. The array is filled before any thread starts and not changed
// afterwards, so workers and chaos read the pointers without a lock.
struct Side {
    sfdisk::Disk *disk;
    simscsi::Target *target;
    adsim::PciSlot *slot;
};

TEST(Stress, EightThreadsTwoAdaptersWithChaos)
{
    Rig &rig = Rig::get();
    kh::Host &host = kh::Host::get();
    // The seed fixes each thread's random draws, since worker k uses seed * 31 + k and chaos the
    // seed itself. Thread interleaving still varies between runs with the same seed.
    unsigned seed =
        static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count() & 0xffff);
    if (const char *s = std::getenv("U3HBA_STRESS_SEED"))
        seed = static_cast<unsigned>(std::atoi(s));
    std::printf("stress seed %u (U3HBA_STRESS_SEED repeats it)\n", seed);
    SCOPED_TRACE(seed);
    kh::Options o;
    o.mode = kh::Mode::threaded;
    o.scale = 100;
    rig.reset(o);
    sfdisk::clear_violations();
    // The scan's budget is host time, which runs 100 times faster than the
    // simulated CPU: a loaded machine under a sanitizer needs more than the
    // 300 ms of real time 30 host seconds give it.
    rig.result["AP_AutoConfigTimeout"] = 150;
    // The disk ids, 3 on adapter 0 and 2 on adapter 1, must match the ids attached below.
    rig.add_adapter(0x008F9005, true).add_disk(3);
    rig.add_adapter(0x00CF9005, false).add_disk(2);
    ASSERT_EQ(rig.load(), 0);
    ASSERT_EQ(host.attach_results(), (std::vector<int>{0, 0})) << rig.console_text();
    Side sides[2];
    for (int a = 0; a < 2; ++a) {
        int id = a == 0 ? 3 : 2;
        sides[a] = {sfdisk::attach(host.node(a), id, 0),
                    &rig.slot(a).scsi[static_cast<unsigned>(id)], &rig.slot(a)};
        ASSERT_NE(sides[a].disk, nullptr);
    }

    std::atomic<bool> stop{false};
    std::atomic<long> good{0}, retried{0}, corrupt{0}, lost{0};
    auto worker = [&](int k) {
        std::mt19937 g(seed * 31 + static_cast<unsigned>(k));
        Side &s = sides[k % 2];
        // Workers of equal parity share a disk, so k / 2 gives each its own 128 blocks: worker 0
        // has 64 to 191, worker 2 has 192 to 319. Without this separation another worker's write
        // could look like corruption.
        std::uint32_t base = 64 + static_cast<std::uint32_t>(k / 2) * 128;
        // Runs one packet to a good end, retrying what chaos spoiled.
        auto finish = [&](Op op, std::uint32_t lba, std::uint8_t *data, std::size_t n,
                          bool polled) {
            // Each attempt uses a fresh packet, because the previous one is destroyed whatever its
            // result. After 50 spoiled attempts the caller gets false and moves on to new blocks.
            for (int attempt = 0; attempt < 50; ++attempt) {
                sfdisk::Params p;
                p.flags = polled ? SF_FLAG_NOINTR : (g() % 4 == 0 ? SF_FLAG_OTAG : SF_FLAG_STAG);
                p.time = 15;
                sfdisk::Request *r = sfdisk::make(s.disk, op, lba, data, n, p);
                if (!r)
                    return false;
                // Generous: on a loaded machine the model and interrupt threads fall behind.
                bool done = sfdisk::start(r) == 1 && (r->polled || sfdisk::wait(r, 6000 * kSec));
                // Both checks are needed: a packet can be transported completely and still carry a
                // bad SCSI status such as BUSY.
                bool ok = done && r->reason == SF_CMD_CMPLT && r->status == 0;
                if (!done) {
                    lost++;
                    auto *c = static_cast<u3hba_scsi_cmd *>(r->pkt->pkt_ha_private);
                    u3hba_config_t *cf = rig.cfp(k % 2);
                    std::printf("lost: adapter %d op %d polled %d cflags 0x%x task status %u "
                                "ab_flag 0x%x held %d at %llu ms\n",
                                k % 2, static_cast<int>(op), polled, c->cmd_cflags,
                                c->cmd_IOBp ? c->cmd_IOBp->taskStatus : 0, cf->ab_flag,
                                cf->ab_scb_start_queue.queue_head != nullptr,
                                static_cast<unsigned long long>(host.now_ns() / 1000000));
                    return false; // the packet cannot be freed while the adapter may hold it
                }
                sfdisk::destroy(r);
                if (ok)
                    return true;
                retried++;
            }
            return false;
        };
        while (!stop) {
            std::size_t blocks = 1 + g() % 16;
            // The range keeps the transfer inside the worker's region. With 16 blocks the offset
            // is at most 112, and 112 + 16 = 128.
            std::uint32_t lba = base + g() % static_cast<std::uint32_t>(128 - blocks + 1);
            std::vector<std::uint8_t> out(blocks * 512), in(out.size());
            for (auto &b : out)
                b = static_cast<std::uint8_t>(g());
            bool polled = g() % 20 == 0;
            // After a failed write the contents of the blocks are unknown, so the read and the
            // compare are skipped.
            if (!finish(Op::write, lba, out.data(), out.size(), polled))
                continue;
            if (!finish(Op::read, lba, in.data(), in.size(), polled))
                continue;
            if (in != out)
                corrupt++;
            // Counts pairs that were read back, whether or not the data matched; corrupt counts
            // the mismatches separately.
            good++;
        }
    };
    auto chaos = [&] {
        std::mt19937 g(seed);
        for (int round = 0; round < 30 && !stop; ++round) {
            Side &s = sides[g() % 2];
            int what = static_cast<int>(g() % 6);
            {
                // The inner scope drops the slot lock before the sleeps, the quiesce and the reset
                // below.
                std::lock_guard<std::recursive_mutex> lg(*s.slot->lock);
                if (what == 0)
                    s.target->addFault(simscsi::Fault::make(simscsi::Fault::Kind::Busy));
                if (what == 1)
                    s.target->addFault(simscsi::Fault::make(simscsi::Fault::Kind::TaskSetFull));
                if (what == 2)
                    s.target->addFault(simscsi::Fault::check({0x70, 0, 0x06, 0, 0, 0, 0, 10}));
                if (what == 3)
                    s.target->setHold(true); // lost commands: the watchdog's
            }
            if (what == 3) {
                // 400 ms is 40 host seconds, well past the 15 second packet time, so the watchdog
                // can act while the target is still held.
                std::this_thread::sleep_for(std::chrono::milliseconds(400));
                std::lock_guard<std::recursive_mutex> lg(*s.slot->lock);
                s.target->setHold(false);
            }
            if (what == 4) {
                int i = s.slot == &rig.slot(0) ? 0 : 1;
                // Only a quiesce that succeeded is paired with an unquiesce; one that fails, for
                // example on a lasting freeze, ends the step.
                if (sfdisk::quiesce(host.node(i)) == 0) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                    EXPECT_EQ(sfdisk::unquiesce(host.node(i)), 0);
                }
            }
            // Commands cut short by the reset do not end as SF_CMD_CMPLT, so the workers' finish
            // retries them.
            if (what == 5)
                sfdisk::reset(s.disk, SF_RESET_ALL);
            std::this_thread::sleep_for(std::chrono::milliseconds(20 + g() % 60));
        }
    };
    std::vector<std::thread> ts;
    for (int k = 0; k < 8; ++k)
        ts.emplace_back(worker, k);
    std::thread c(chaos);
    // Chaos is joined first, so holds and quiesces are undone before the workers get their last 30
    // host seconds. A worker tests stop only between pairs, so its join also waits for the pair
    // under way.
    c.join();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    stop = true;
    for (auto &t : ts)
        t.join();
    // Only printed, not checked, as the number depends on the seed and on timing.
    long recoveries = 0;
    for (auto &l : host.console())
        if (l.text.rfind("Timeout on target", 0) == 0)
            ++recoveries;
    std::printf(
        "stress: %ld pairs read back, %ld retries, %ld callbacks, %ld watchdog recoveries\n",
        good.load(), retried.load(), sfdisk::callbacks_total(), recoveries);
    EXPECT_GT(good.load(), 50);
    EXPECT_EQ(corrupt.load(), 0);
    EXPECT_EQ(lost.load(), 0);
    if (lost) {
        auto lines = host.console();
        // Prints the last 40 lines. The size test keeps the unsigned subtraction from wrapping
        // when there are fewer.
        for (std::size_t i = lines.size() > 40 ? lines.size() - 40 : 0; i < lines.size(); ++i)
            std::printf("console %llu ms: %s\n",
                        static_cast<unsigned long long>(lines[i].t_us / 1000),
                        lines[i].text.c_str());
        return; // what was lost cannot be torn down
    }
    // Disks are detached before the driver unloads, and the host's threads stop before the
    // recorded faults and violations are read. The resource total comes last, when everything
    // should have been released.
    for (Side &s : sides)
        sfdisk::detach(s.disk);
    EXPECT_EQ(rig.unload(), 0);
    host.stop_threads();
    for (auto &f : host.faults())
        ADD_FAILURE() << f.kind << ": " << f.text << " at " << f.site;
    for (auto &v : rig.violations)
        ADD_FAILURE() << v;
    for (auto &v : sfdisk::violations())
        ADD_FAILURE() << v;
    for (auto &s : rig.slots)
        for (auto &v : s->chip.violations)
            ADD_FAILURE() << v;
    EXPECT_TRUE(host.total().zero()) << host.total().line();
}

} // namespace
