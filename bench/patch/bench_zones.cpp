// Cost of an all-zones install by the number of zones: each running zone
// adds a real in-zone fixorder check, a patch-directory mount and a
// back-end run (the fake back-end of the tests).
#include <benchmark/benchmark.h>

#include <string>

#include "fixture.h"

namespace
{

void BM_all_zones_install(benchmark::State &state)
{
    if (!overlay_available()) {
        state.SkipWithError("needs root, mount namespaces and overlayfs for fixinstall with zones");
        return;
    }
    fake_root root;
    root.package("VLTRcore", {{"100001-01", "", "", ""}});
    root.patch("/patches", "100002-01",
               {{"", "VLTRcore", "11.0,REV=2026.01.05", "i386", "100001-01"}});
    int zones = static_cast<int>(state.range(0));
    for (int i = 1; i <= zones; i++) {
        std::string name = "z";
        name += std::to_string(i);
        root.zone({name, i, 4, "/usr", ""});
        root.package("VLTRcore", {{"100001-01", "", "", ""}}, {}, fake_root::zone_root(name));
    }
    for (auto _ : state) {
        run_result r =
            run_in_root(root.path(), {"/opt/fixorder/fixinstall", "-M", "/patches", "100002-01"});
        if (r.status != 0) {
            state.SkipWithError(("fixinstall failed: " + r.err).c_str());
            return;
        }
    }
    state.counters["s_per_zone"] = benchmark::Counter(
        static_cast<double>(zones),
        benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_all_zones_install)
    ->Arg(1)
    ->Arg(8)
    ->Arg(32)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace

BENCHMARK_MAIN();
