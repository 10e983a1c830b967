// Bring-up of a simulated adapter through the hardware layer: host CPU time
// per bring-up, register accesses and delay calls, and the simulated time
// (dominated by the 2 s reset delay the adapter asks for).
#include <benchmark/benchmark.h>

#include "hwadapter.h"

namespace
{

void bm_bringup(benchmark::State &state)
{
    adsim::ChipConfig config;
    config.external_scbs = state.range(0) ? 32 : 0;
    std::uint64_t reads = 0, writes = 0, delays = 0, sim_us = 0;
    for (auto _ : state) {
        testosm::HwAdapter ad(config);
        if (ad.bring_up() != 0)
            state.SkipWithError("bring-up failed");
        reads = ad.chip.reads;
        writes = ad.chip.writes;
        delays = ad.osm.delay_calls;
        sim_us = ad.chip.now_ns() / 1000;
    }
    state.counters["reg_reads"] = static_cast<double>(reads);
    state.counters["reg_writes"] = static_cast<double>(writes);
    state.counters["delay_calls"] = static_cast<double>(delays);
    state.counters["simulated_ms"] = static_cast<double>(sim_us) / 1000.0;
    state.SetLabel(state.range(0) ? "standard160m" : "swapping160m");
}
BENCHMARK(bm_bringup)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

// Configuration read alone: the part that runs with the chip found in reset.
void bm_configure(benchmark::State &state)
{
    adsim::ChipConfig config;
    config.external_scbs = state.range(0);
    std::uint64_t accesses = 0;
    for (auto _ : state) {
        testosm::HwAdapter ad(config);
        if (ad.configure() != 0)
            state.SkipWithError("configuration failed");
        accesses = ad.chip.reads + ad.chip.writes;
    }
    state.counters["reg_accesses"] = static_cast<double>(accesses);
}
BENCHMARK(bm_configure)->Arg(0)->Arg(32)->Arg(256)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
