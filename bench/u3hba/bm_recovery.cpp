// Recovery paths on the chip model: a requested bus reset and a reset seen
// on the bus (simulated time and register accesses each; the reset delay is
// the default 2000 ms), and the abort and idle checks, whose cost grows with
// the number of SCBs the module walks.
#include <benchmark/benchmark.h>

#include "himhost.h"

using namespace testosm;

namespace
{

// Times recovery requests against a simulated adapter and reports simulated milliseconds and
// register accesses per iteration beside the host time. Each benchmark builds its own Bed, which
// brings up one host with a single disk at ID 0, and gives up if that failed. It then notes the
// chip's clock and access count, runs its loop, and hands both starting values to report(), which
// works out the differences. Bring-up must come before those readings, or its cost would be
// charged to the loop.
struct Bed {
    explicit Bed(bool swapping, int maxScbs = 255) : h(config(swapping), options(maxScbs))
    {
        h.scsi[0].mapLun(0, std::make_shared<simscsi::InMemoryDisk>(64, 1));
        ok = h.bringUp() == 0 && h.createTargets() == 1;
    }
    static adsim::ChipConfig config(bool swapping)
    {
        adsim::ChipConfig c;
        c.external_scbs = swapping ? 0 : 32;
        return c;
    }
    static HostOptions options(int maxScbs)
    {
        HostOptions o;
        o.max_scbs = maxScbs;
        return o;
    }
    HimHost h;
    bool ok = false;
};

void report(benchmark::State &state, Bed &b, std::uint64_t t0, std::uint64_t a0, std::uint64_t n)
{
    // Keeps the divisions below defined when no iteration completed. With n = 3 and a clock
    // advance of 6e9 ns, sim-ms comes out as 2000.
    const double k = double(n ? n : 1);
    state.counters["sim-ms"] = double(b.h.chip.now_ns() - t0) / 1e6 / k;
    state.counters["accesses"] = double(b.h.chip.reads + b.h.chip.writes - a0) / k;
    // A rule violation recorded by the chip model turns the run into an error, even if every
    // request returned good status.
    if (!b.h.chip.violations.empty())
        state.SkipWithError(b.h.chip.violations.front().c_str());
    b.h.chip.violations.clear();
}

void requestedReset(benchmark::State &state)
{
    Bed b(state.range(0) != 0);
    if (!b.ok)
        return state.SkipWithError("bring-up failed");
    const std::uint64_t t0 = b.h.chip.now_ns(), a0 = b.h.chip.reads + b.h.chip.writes;
    std::uint64_t n = 0;
    for (auto _ : state) {
        auto io = b.h.make({.function = HIM_FN_RESET_BUS_OR_TARGET});
        b.h.queue(*io);
        if (io->status != HIM_TASK_GOOD)
            return state.SkipWithError("reset failed");
        ++n;
    }
    report(state, b, t0, a0, n);
}

void resetSeen(benchmark::State &state)
{
    Bed b(state.range(0) != 0);
    if (!b.ok)
        return state.SkipWithError("bring-up failed");
    const std::uint64_t t0 = b.h.chip.now_ns(), a0 = b.h.chip.reads + b.h.chip.writes;
    std::uint64_t n = 0;
    for (auto _ : state) {
        // No request block carries a status here, so only the violation check in report() can fail
        // this run.
        b.h.chip.inject_target_reset(25);
        b.h.service();
        ++n;
    }
    report(state, b, t0, a0, n);
}

// An abort that finds nothing (it looks at every SCB) and an idle check.
void abortAndIdle(benchmark::State &state)
{
    Bed b(true, int(state.range(0)));
    if (!b.ok)
        return state.SkipWithError("bring-up failed");
    // This read completes before the loop, so each abort names a task that is no longer active and
    // must end in HIM_TASK_ABORT_NOT_FOUND. The block has to outlive the loop because every abort
    // points at its iob.
    auto done = b.h.make(
        {.target = b.h.target(0, 0), .cdb = {0x28, 0, 0, 0, 0, 1, 0, 0, 1, 0}, .sg = {512}});
    if (b.h.run(*done) != HIM_TASK_GOOD)
        return state.SkipWithError("read failed");
    const std::uint64_t t0 = b.h.chip.now_ns(), a0 = b.h.chip.reads + b.h.chip.writes;
    std::uint64_t n = 0;
    for (auto _ : state) {
        auto abort = b.h.make(
            {.target = b.h.target(0, 0), .function = HIM_FN_ABORT_TASK, .related = &done->iob});
        b.h.queue(*abort);
        auto idle = b.h.make({.function = HIM_FN_CHECK_IDLE});
        b.h.queue(*idle);
        if (abort->status != HIM_TASK_ABORT_NOT_FOUND || idle->status != HIM_TASK_GOOD)
            return state.SkipWithError("unexpected status");
        ++n;
    }
    // Taken from the module's own state, so the result shows the SCB count in use beside the
    // requested maximum.
    state.counters["numberScbs"] = b.h.tscb->hhcb.numberScbs;
    report(state, b, t0, a0, n);
}

} // namespace

BENCHMARK(requestedReset)
    ->ArgNames({"swapping"})
    ->Arg(0)
    ->Arg(1)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(resetSeen)
    ->ArgNames({"swapping"})
    ->Arg(0)
    ->Arg(1)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);
// The library picks the iteration count here; the counters stay comparable because report()
// divides by it, one unit being an abort plus an idle check.
BENCHMARK(abortAndIdle)->ArgNames({"maxScbs"})->Arg(15)->Arg(31)->Arg(255);

BENCHMARK_MAIN();
