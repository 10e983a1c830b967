// Cost of the emulated access path and of start-up (mode set and clear),
// with the emulator's access counts per iteration.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "platform/display/tessaconfig.h"
#include "platform/display/veltrane.h"
#include "sim/vga/vgaemu.h"
#include "vga4/vga4.h"

namespace {

void BM_EmuCpuWrite(benchmark::State &state) {
  vgaemu::Vga v;
  v.tracing = false;
  v.outw(0x3CE, uint16_t(state.range(0) << 8 | 5));  // write mode
  size_t off = 0;
  for (auto _ : state) {
    v.cpu_read(off);
    v.cpu_write(off, 0x5A);
    off = (off + 1) & 0xFFFF;
  }
  state.SetItemsProcessed(state.iterations() * 2);
}
BENCHMARK(BM_EmuCpuWrite)->DenseRange(0, 3);

void BM_Startup(benchmark::State &state) {
  static const char *const files[] = {"vga640.pmi", "vga800.pmi", "vga1024.pmi", "vga1280.pmi"};
  static const char *const res[] = {"640x480", "800x600", "1024x768", "1280x1024"};
  int k = int(state.range(0));
  std::string conf = "/tmp/vga4bench." + std::to_string(getpid()) + ".conf";
  std::ofstream(conf) << "[XSCREENCONFIG vga4_0]\npmifile = " << VGA4_MODES_DIR << "/"
                      << files[k] << "\nres = " << res[k] << "\n";
  TessaconfigLoad(conf.c_str());
  std::remove(conf.c_str());
  veltraneLoadFbDevList();
  auto &v = vgaemu::vga();
  v.tracing = false;
  ErrorFEcho(false);
  vgaemu::Counters last{};
  for (auto _ : state) {
    v.reset_counters();
    int index = AddScreen(VLTRvga4Init, 0, nullptr);
    if (index < 0) {
      state.SkipWithError("start-up failed");
      break;
    }
    last = v.count;
    CloseScreen(index);
    dixNewGeneration();
  }
  state.counters["fb_reads"] = double(last.fb_reads);
  state.counters["fb_writes"] = double(last.fb_writes);
  state.counters["port_out"] = double(last.port_out);
  state.counters["port_in"] = double(last.port_in);
  state.SetLabel(res[k]);
  TessaconfigClear();
}
BENCHMARK(BM_Startup)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
