// Bus scan and bring-up through the entry table, on a timed bus (an absent
// ID costs the 256 ms selection time-out): simulated time of each phase,
// commands the targets saw and selections, plus the host CPU time per run.
// The mixed bus (an Ultra160 disk with an echo buffer at ID 0, a plain disk
// with LUNs 0-2 at ID 3) runs with and without domain validation.
#include <benchmark/benchmark.h>

#include "himhost.h"

namespace
{

struct Bus {
    const char *name;
    int targets; // IDs 0.. (the adapter's own ID 7 skipped) with LUN 0 to luns-1
    int luns;
    bool mixed = false; // the mixed two-target bus instead of identical disks
    bool dv = false;    // domain validation after the scan
};

std::shared_ptr<simscsi::InMemoryDisk> ultra160()
{
    auto d = std::make_shared<simscsi::InMemoryDisk>(8);
    d->inquiryFlags7 = 0x32;
    d->inquiryLength = 64;
    d->inquiryClocking = 3;
    d->echoCapacity = 252;
    return d;
}

void run(benchmark::State &state, const Bus &b)
{
    adsim::ChipConfig config;
    config.external_scbs = state.range(0) ? 32 : 0;
    testosm::HostOptions options;
    options.eeprom = testosm::nvramImage(0x003A, b.dv ? 0x405C : 0x005C);
    options.timed_selection = true;
    double bringUpMs = 0, scanMs = 0;
    std::uint64_t commands = 0, selections = 0, accesses = 0, handles = 0;
    for (auto _ : state) {
        testosm::HimHost h(config, options);
        int placed = 0;
        if (b.mixed) {
            h.scsi[0].mapLun(0, ultra160());
            for (int lun = 0; lun < 3; ++lun)
                h.scsi[3].mapLun(std::uint8_t(lun), std::make_shared<simscsi::InMemoryDisk>(8));
            placed = b.targets;
        }
        for (int id = 0; id < 16 && placed < b.targets; ++id) {
            if (id == 7)
                continue;
            for (int lun = 0; lun < b.luns; ++lun)
                h.scsi[unsigned(id)].mapLun(std::uint8_t(lun),
                                            std::make_shared<simscsi::InMemoryDisk>(8));
            ++placed;
        }
        if (h.bringUp() != 0)
            state.SkipWithError("bring-up failed");
        const std::uint64_t t0 = h.chip.now_ns(), a0 = h.chip.reads + h.chip.writes;
        handles = static_cast<std::uint64_t>(h.createTargets());
        if (h.scanStatus != HIM_TASK_GOOD)
            state.SkipWithError("scan failed");
        bringUpMs = double(t0) / 1e6;
        scanMs = double(h.chip.now_ns() - t0) / 1e6;
        accesses = h.chip.reads + h.chip.writes - a0;
        commands = selections = 0;
        for (const auto &t : h.scsi.targets)
            commands += t.log.size(), selections += t.selections;
    }
    state.counters["bringup_sim_ms"] = bringUpMs;
    state.counters["scan_sim_ms"] = scanMs;
    state.counters["commands"] = double(commands);
    state.counters["selections"] = double(selections);
    state.counters["scan_reg_accesses"] = double(accesses);
    state.counters["handles"] = double(handles);
    state.SetLabel(std::string(b.name) + (state.range(0) ? " standard160m" : " swapping160m"));
}

void bm_scan_two_targets(benchmark::State &state)
{
    run(state, {"2 targets x 1 LUN", 2, 1});
}
void bm_scan_full_bus(benchmark::State &state)
{
    run(state, {"15 targets x 64 LUNs", 15, 64});
}
void bm_scan_mixed(benchmark::State &state)
{
    run(state, {"mixed 2 targets", 2, 0, true, false});
}
void bm_scan_mixed_dv(benchmark::State &state)
{
    run(state, {"mixed 2 targets + DV", 2, 0, true, true});
}

BENCHMARK(bm_scan_two_targets)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(bm_scan_mixed)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(bm_scan_mixed_dv)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(bm_scan_full_bus)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
