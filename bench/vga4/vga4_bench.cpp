// Cost of the emulated access path and of start-up (mode set and clear),
// with the emulator's access counts per iteration.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "platform/display/cfb.h"
#include "platform/display/tessaconfig.h"
#include "platform/display/window.h"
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

// Rectangle and span fills on a 1024x768 screen: time and emulated bus
// accesses per filled pixel, beside the least the access pattern allows
// (a GXcopy fill writes each byte once with no read; a raster-op fill reads
// and writes each middle byte once per plane, edge bytes on all planes).
struct FillScreen {
  int index = -1;
  WindowPtr root = nullptr;
  FillScreen() {
    std::string conf = "/tmp/vga4bench." + std::to_string(getpid()) + ".fill.conf";
    std::ofstream(conf) << "[XSCREENCONFIG vga4_0]\npmifile = " << VGA4_MODES_DIR
                        << "/vga1024.pmi\nres = 1024x768\n";
    TessaconfigLoad(conf.c_str());
    std::remove(conf.c_str());
    veltraneLoadFbDevList();
    ErrorFEcho(false);
    vgaemu::vga().tracing = false;
    index = AddScreen(VLTRvga4Init, 0, nullptr);
    if (index >= 0) root = CreateRootWindow(screenInfo.screens[index]);
  }
};

void BM_Fill(benchmark::State &state) {
  static FillScreen scr;
  if (!scr.root) {
    state.SkipWithError("start-up failed");
    return;
  }
  bool spans = state.range(0) != 0, aligned = state.range(1) != 0;
  int alu = int(state.range(2));
  const int w = 512, h = 64, x = aligned ? 16 : 19;
  std::vector<GCValue> vals = {GCValue(alu), GCValue(5)};
  int status;
  GCPtr gc = CreateGC(&scr.root->drawable, GCFunction | GCForeground, vals.data(), &status);
  ValidateGC(&scr.root->drawable, gc);
  std::vector<DDXPointRec> pts;
  std::vector<int> widths(h, w);
  for (int y = 0; y < h; y++) pts.push_back({int16_t(x), int16_t(100 + y)});
  auto &v = vgaemu::vga();
  vgaemu::Counters last{};
  for (auto _ : state) {
    v.reset_counters();
    if (spans) {
      gc->ops->FillSpans(&scr.root->drawable, gc, h, pts.data(), widths.data(), 1);
    } else {
      xRectangle r = {int16_t(x), 100, uint16_t(w), uint16_t(h)};
      gc->ops->PolyFillRect(&scr.root->drawable, gc, 1, &r);
    }
    last = v.count;
  }
  FreeGC(gc);
  double px = double(w) * h;
  int edges = aligned ? 0 : 2;
  int middles = aligned ? w / 8 : (w - (8 - (x & 7)) - ((x + w) & 7)) / 8;
  double least = alu == GXcopy ? double(h) * (middles + 2.0 * edges)             // edges read+write
                               : double(h) * (middles * 8.0 + edges * 8.0);       // 4 reads + 4 writes
  state.SetItemsProcessed(state.iterations() * int64_t(px));
  state.counters["fb_acc_per_px"] = double(last.fb_reads + last.fb_writes) / px;
  state.counters["least_per_px"] = least / px;
  state.counters["port_out_per_px"] = double(last.port_out) / px;
  state.SetLabel(std::string(spans ? "FillSpans " : "PolyFillRect ") + (aligned ? "aligned " : "unaligned ") +
                 (alu == GXcopy ? "GXcopy" : "GXxor"));
}
BENCHMARK(BM_Fill)->ArgsProduct({{0, 1}, {1, 0}, {GXcopy, GXxor}})->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
