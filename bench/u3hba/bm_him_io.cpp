// The request fast path against instantly completing model targets: a closed
// loop that queues `depth` READs, services the interrupt until all are posted
// and queues them again. Reported per I/O: register reads and writes of the
// module, interrupts taken (front-end calls), and requests per second of host
// CPU (the model's own cost included, its register accesses not counted).
#include <benchmark/benchmark.h>

#include "himhost.h"

using namespace testosm;

namespace {

void ioLoop(benchmark::State &state) {
  const bool swapping = state.range(0) != 0;
  const int depth = int(state.range(1));
  const int targets = int(state.range(2));
  adsim::ChipConfig c;
  c.external_scbs = swapping ? 0 : 32;
  HimHost h(c);
  for (int t = 0; t < targets; ++t) h.scsi[unsigned(t)].mapLun(0, std::make_shared<simscsi::InMemoryDisk>(64, 1));
  if (h.bringUp() != 0 || h.createTargets() != targets) {
    state.SkipWithError("bring-up failed");
    return;
  }
  std::vector<std::unique_ptr<Io>> ios;
  for (int i = 0; i < depth; ++i) {
    std::uint8_t lba = std::uint8_t(i % 60);
    ios.push_back(h.make({.target = h.target(i % targets, 0), .cdb = {0x28, 0, 0, 0, 0, lba, 0, 0, 1, 0}, .sg = {512}}));
  }
  std::uint64_t reads0 = h.chip.reads, writes0 = h.chip.writes, posts = 0, interrupts = 0, isr = 0;
  for (auto _ : state) {
    std::size_t before = h.completions.size();
    for (auto &io : ios) h.queue(*io);
    while (h.completions.size() - before < ios.size()) {
      int calls = h.service();
      if (calls) ++interrupts;
      isr += std::uint64_t(calls);
      if (!calls) h.kick();
    }
    posts += ios.size();
  }
  double n = double(posts ? posts : 1);
  state.counters["reads/io"] = double(h.chip.reads - reads0) / n;
  state.counters["writes/io"] = double(h.chip.writes - writes0) / n;
  state.counters["accesses/io"] = double(h.chip.reads - reads0 + h.chip.writes - writes0) / n;
  state.counters["interrupts/io"] = double(interrupts) / n;
  state.counters["isr-calls/io"] = double(isr) / n;
  state.SetItemsProcessed(std::int64_t(posts));
  if (!h.chip.violations.empty()) state.SkipWithError(h.chip.violations.front().c_str());
}

}  // namespace

BENCHMARK(ioLoop)
    ->ArgNames({"swapping", "depth", "targets"})
    ->ArgsProduct({{0, 1}, {1, 8, 32, 128}, {4}})
    ->Args({1, 32, 15})
    ->Args({1, 32, 1});

BENCHMARK_MAIN();
