// The whole I/O stack: disk target driver -> framework -> u3hba OS layer ->
// interface module -> chip model, 4 KiB reads in a closed loop at a given
// queue depth. Deterministic mode, single thread, measures the CPU per I/O
// of the stack; a null HBA behind the same disk driver and framework gives
// the part below the OS layer nothing to do, and the module-only loop is
// u3hba_bm_io. The OS layer's share = stack - null HBA - module-only.
// Threaded mode adds submitter threads (each at depth 8) against ab_mutex,
// with its hold time and contention per I/O.
#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>
#include <vector>

#include "khost.h"
#include "nullhba.h"
#include "pcislot.h"
#include "sfdisk.h"
#include "u3hba.h"

namespace
{

constexpr std::uint64_t kSec = 1'000'000'000ull;

struct Stack {
    std::unique_ptr<adsim::PciSlot> slot;
    khtest::TestDev dev; // under the null HBA
    sfdisk::Disk *disk = nullptr;
    bool ok = false;
    Stack(bool use_null, kh::Mode mode)
    {
        kh::Options o;
        o.mode = mode;
        kh::Host &h = kh::Host::get();
        h.reset(o);
        adsim::ChipConfig c;
        c.pci_id = 0x008F9005;
        c.external_scbs = 32;
        slot = std::make_unique<adsim::PciSlot>(c);
        slot->add_disk(3);
        khtest::nullhba::g_dev = &dev;
        h.add_node(use_null ? static_cast<kh::PciFunction *>(&dev) : slot.get(), 0, 4);
        if (h.load(use_null ? &khtest::nullhba::module : &kh_module) != 0 ||
            h.attach_results().at(0) != 0)
            return;
        disk = sfdisk::attach(h.node(0), 3, 0);
        ok = disk != nullptr;
    }
    ~Stack()
    {
        kh::Host &h = kh::Host::get();
        sfdisk::detach(disk);
        if (h.loaded())
            h.unload();
        h.stop_threads();
    }
};

// One closed loop of `depth` 4 KiB reads: make, start, wait, destroy.
bool loop(sfdisk::Disk *d, int depth, std::vector<std::vector<std::uint8_t>> &bufs)
{
    std::vector<sfdisk::Request *> rs;
    bool ok = true;
    for (int i = 0; i < depth; ++i) {
        auto *r = sfdisk::make(d, sfdisk::Op::read, static_cast<std::uint32_t>(i * 8),
                               bufs[static_cast<std::size_t>(i)].data(), 4096);
        if (!r || sfdisk::start(r) != 1)
            return false;
        rs.push_back(r);
    }
    for (auto *r : rs) {
        ok = ok && sfdisk::wait(r, 60 * kSec) && r->reason == SF_CMD_CMPLT;
        sfdisk::destroy(r);
    }
    return ok;
}

void run(benchmark::State &state, bool use_null)
{
    int depth = static_cast<int>(state.range(0));
    Stack s(use_null, kh::Mode::deterministic);
    if (!s.ok) {
        state.SkipWithError("bring-up failed");
        return;
    }
    std::vector<std::vector<std::uint8_t>> bufs(static_cast<std::size_t>(depth),
                                                std::vector<std::uint8_t>(4096));
    for (auto _ : state)
        if (!loop(s.disk, depth, bufs)) {
            state.SkipWithError("I/O failed");
            break;
        }
    state.SetItemsProcessed(state.iterations() * depth);
}

void BM_Stack(benchmark::State &state)
{
    run(state, false);
}
void BM_NullHba(benchmark::State &state)
{
    run(state, true);
}
BENCHMARK(BM_Stack)->Arg(1)->Arg(8)->Arg(32);
BENCHMARK(BM_NullHba)->Arg(1)->Arg(8)->Arg(32);

// Threaded: N submitter threads at depth 8 each for a fixed number of loops;
// real time, CPU of the whole process.
void BM_StackThreaded(benchmark::State &state)
{
    int threads = static_cast<int>(state.range(0));
    long enters = 0, contended = 0;
    std::uint64_t hold = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto s = std::make_unique<Stack>(false, kh::Mode::threaded);
        if (!s->ok) {
            state.SkipWithError("bring-up failed");
            return;
        }
        std::atomic<bool> bad{false};
        auto *sp = static_cast<u3hba_soft_state_t *>(kh_get_soft_state(u3hba_state, 0));
        kh::MutexStats m0 = kh::mutex_stats(&sp->cfp->ab_mutex);
        state.ResumeTiming();
        std::vector<std::thread> ts;
        for (int k = 0; k < threads; ++k)
            ts.emplace_back([&] {
                std::vector<std::vector<std::uint8_t>> bufs(8, std::vector<std::uint8_t>(4096));
                for (int i = 0; i < 200; ++i)
                    if (!loop(s->disk, 8, bufs))
                        bad = true;
            });
        for (auto &t : ts)
            t.join();
        state.PauseTiming();
        kh::MutexStats m1 = kh::mutex_stats(&sp->cfp->ab_mutex);
        enters += m1.enters - m0.enters;
        contended += m1.contended - m0.contended;
        hold += m1.hold_ns - m0.hold_ns;
        s.reset();
        if (bad)
            state.SkipWithError("I/O failed");
        state.ResumeTiming();
    }
    double ios = static_cast<double>(state.iterations() * threads * 200 * 8);
    state.SetItemsProcessed(static_cast<std::int64_t>(ios));
    // ab_mutex: held time and acquisitions per I/O, share of acquisitions that waited.
    state.counters["ab-hold-ns/io"] = static_cast<double>(hold) / ios;
    state.counters["ab-enters/io"] = static_cast<double>(enters) / ios;
    state.counters["ab-contended"] =
        enters ? static_cast<double>(contended) / static_cast<double>(enters) : 0.0;
}
BENCHMARK(BM_StackThreaded)
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Arg(8)
    ->UseRealTime()
    ->MeasureProcessCPUTime()
    ->Iterations(3);

} // namespace

BENCHMARK_MAIN();
