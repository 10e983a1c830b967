// Cost of the emulated access path and of start-up (mode set and clear),
// with the emulator's access counts per iteration.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "platform/display/cfb.h"
#include "platform/display/gc.h"
#include "platform/display/tessaconfig.h"
#include "platform/display/window.h"
#include "platform/display/veltrane.h"
#include "sim/vga/vgaemu.h"
#include "vga4/vga4.h"

namespace
{

void BM_EmuCpuWrite(benchmark::State &state)
{
    vgaemu::Vga v;
    v.tracing = false;
    v.outw(0x3CE, uint16_t(state.range(0) << 8 | 5)); // write mode
    size_t off = 0;
    for (auto _ : state) {
        v.cpu_read(off);
        v.cpu_write(off, 0x5A);
        off = (off + 1) & 0xFFFF;
    }
    state.SetItemsProcessed(state.iterations() * 2);
}
BENCHMARK(BM_EmuCpuWrite)->DenseRange(0, 3);

void BM_Startup(benchmark::State &state)
{
    static const char *const files[] = {"vga640.pmi", "vga800.pmi", "vga1024.pmi", "vga1280.pmi"};
    static const char *const res[] = {"640x480", "800x600", "1024x768", "1280x1024"};
    int k = int(state.range(0));
    std::string conf = "/tmp/vga4bench." + std::to_string(getpid()) + ".conf";
    std::ofstream(conf) << "[XSCREENCONFIG vga4_0]\npmifile = " << VGA4_MODES_DIR << "/" << files[k]
                        << "\nres = " << res[k] << "\n";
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
    FillScreen()
    {
        std::string conf = "/tmp/vga4bench." + std::to_string(getpid()) + ".fill.conf";
        std::ofstream(conf) << "[XSCREENCONFIG vga4_0]\npmifile = " << VGA4_MODES_DIR
                            << "/vga1024.pmi\nres = 1024x768\n";
        TessaconfigLoad(conf.c_str());
        std::remove(conf.c_str());
        veltraneLoadFbDevList();
        ErrorFEcho(false);
        vgaemu::vga().tracing = false;
        index = AddScreen(VLTRvga4Init, 0, nullptr);
        if (index >= 0)
            root = CreateRootWindow(screenInfo.screens[index]);
    }
};

// One screen for every benchmark that draws: a second start-up would find
// the adapter taken.
FillScreen &fillScreen()
{
    static FillScreen scr;
    return scr;
}

void BM_Fill(benchmark::State &state)
{
    FillScreen &scr = fillScreen();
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
    for (int y = 0; y < h; y++)
        pts.push_back({int16_t(x), int16_t(100 + y)});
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
    double least = alu == GXcopy ? double(h) * (middles + 2.0 * edges)        // edges read+write
                                 : double(h) * (middles * 8.0 + edges * 8.0); // 4 reads + 4 writes
    state.SetItemsProcessed(state.iterations() * int64_t(px));
    state.counters["fb_acc_per_px"] = double(last.fb_reads + last.fb_writes) / px;
    state.counters["least_per_px"] = least / px;
    state.counters["port_out_per_px"] = double(last.port_out) / px;
    state.SetLabel(std::string(spans ? "FillSpans " : "PolyFillRect ") +
                   (aligned ? "aligned " : "unaligned ") + (alu == GXcopy ? "GXcopy" : "GXxor"));
}
BENCHMARK(BM_Fill)->ArgsProduct({{0, 1}, {1, 0}, {GXcopy, GXxor}})->Unit(benchmark::kMicrosecond);

// Whole-request bus counts of a copy, for comparing runs.
void copyCounters(benchmark::State &state, const vgaemu::Counters &c)
{
    state.counters["fb_reads"] = double(c.fb_reads);
    state.counters["fb_writes"] = double(c.fb_writes);
    state.counters["port_out"] = double(c.port_out);
}

// Screen-to-screen CopyArea of 512x64 on 1024x768: accesses per copied
// pixel beside the least (aligned GXcopy: one read and one write per byte
// through the latches; otherwise per plane each source byte read once, each
// destination byte written once and read where the raster op or an edge
// needs it).
void BM_Blit(benchmark::State &state)
{
    FillScreen &scr = fillScreen();
    if (!scr.root) {
        state.SkipWithError("start-up failed");
        return;
    }
    int shift = int(state.range(0)), alu = int(state.range(1));
    const int w = 512, h = 64, sx = 16;
    std::vector<GCValue> vals = {GCValue(alu)};
    int status;
    GCPtr gc = CreateGC(&scr.root->drawable, GCFunction, vals.data(), &status);
    ValidateGC(&scr.root->drawable, gc);
    auto &v = vgaemu::vga();
    vgaemu::Counters last{};
    for (auto _ : state) {
        v.reset_counters();
        RegionPtr e = gc->ops->CopyArea(&scr.root->drawable, &scr.root->drawable, gc, sx, 100, w, h,
                                        sx + shift, 300);
        if (e)
            screenInfo.screens[scr.index]->RegionDestroy(e);
        last = v.count;
    }
    FreeGC(gc);
    double px = double(w) * h, src = w / 8, dst = w / 8 + (shift % 8 ? 1 : 0);
    double edges = shift % 8 ? 2 : 0, dstReads = alu == GXcopy ? edges : dst;
    double least = h * (alu == GXcopy && shift % 8 == 0 ? 2 * dst : 4 * (src + dst + dstReads));
    state.SetItemsProcessed(state.iterations() * int64_t(px));
    state.counters["fb_acc_per_px"] = double(last.fb_reads + last.fb_writes) / px;
    state.counters["least_per_px"] = least / px;
    copyCounters(state, last);
    state.SetLabel(std::string(shift % 8 ? "misaligned " : "aligned ") +
                   (alu == GXcopy ? "GXcopy" : "GXxor"));
}
BENCHMARK(BM_Blit)->ArgsProduct({{0, 3}, {GXcopy, GXxor}})->Unit(benchmark::kMicrosecond);

// GXcopy CopyArea of 512x64 between a packed pixmap and the screen, in
// either direction, aligned (x & 7 equal on both sides) and misaligned.
void BM_PixmapBlit(benchmark::State &state)
{
    FillScreen &scr = fillScreen();
    if (!scr.root) {
        state.SkipWithError("start-up failed");
        return;
    }
    bool toScreen = state.range(0) != 0;
    int shift = int(state.range(1));
    const int w = 512, h = 64;
    ScreenPtr s = screenInfo.screens[scr.index];
    PixmapPtr pix = s->CreatePixmap(s, w + 16, h, 4);
    int status;
    GCPtr wgc = CreateGC(&scr.root->drawable, 0, nullptr, &status);
    GCPtr pgc = CreateGC(&pix->drawable, 0, nullptr, &status);
    ValidateGC(&scr.root->drawable, wgc);
    ValidateGC(&pix->drawable, pgc);
    auto &v = vgaemu::vga();
    vgaemu::Counters last{};
    for (auto _ : state) {
        v.reset_counters();
        RegionPtr e = toScreen ? wgc->ops->CopyArea(&pix->drawable, &scr.root->drawable, wgc, 0, 0,
                                                    w, h, 16 + shift, 300)
                               : pgc->ops->CopyArea(&scr.root->drawable, &pix->drawable, pgc,
                                                    16 + shift, 300, w, h, 0, 0);
        if (e)
            s->RegionDestroy(e);
        last = v.count;
    }
    FreeGC(wgc);
    FreeGC(pgc);
    s->DestroyPixmap(pix);
    state.SetItemsProcessed(state.iterations() * int64_t(w) * h);
    copyCounters(state, last);
    state.SetLabel(std::string(toScreen ? "pixmap to screen " : "screen to pixmap ") +
                   (shift % 8 ? "misaligned" : "aligned"));
}
BENCHMARK(BM_PixmapBlit)->ArgsProduct({{1, 0}, {0, 3}})->Unit(benchmark::kMicrosecond);

// Zero-width lines and terminal-font text on the same screen: emulated bus
// accesses per pixel or per byte beside the least (a GXcopy sloped line, one
// read and one write per pixel; a horizontal GXcopy line, one write per whole
// byte; text at x & 7 = 0, one read and one write per written byte).
void BM_LineAndText(benchmark::State &state)
{
    FillScreen &scr = fillScreen();
    if (!scr.root) {
        state.SkipWithError("start-up failed");
        return;
    }
    int kind = int(state.range(0));
    static FontPtr te = MakeTerminalFont8x8();
    std::vector<GCValue> vals = {GCValue(kind == 3 ? GXxor : GXcopy), GCValue(5),
                                 GCValue(CapNotLast), reinterpret_cast<GCValue>(te)};
    int status;
    GCPtr gc = CreateGC(&scr.root->drawable, GCFunction | GCForeground | GCCapStyle | GCFont,
                        vals.data(), &status);
    ValidateGC(&scr.root->drawable, gc);
    DrawablePtr d = &scr.root->drawable;
    DDXPointRec sloped[2] = {{10, 100}, {1010, 433}}, flat[2] = {{16, 500}, {1008, 500}};
    char text[] = "The quick brown fox jumps over the lazy dog 0123456789";
    auto &v = vgaemu::vga();
    vgaemu::Counters last{};
    for (auto _ : state) {
        v.reset_counters();
        if (kind == 0 || kind == 3)
            gc->ops->Polylines(d, gc, CoordModeOrigin, 2, sloped);
        else if (kind == 1)
            gc->ops->Polylines(d, gc, CoordModeOrigin, 2, flat);
        else
            gc->ops->PolyText8(d, gc, 16, 300, int(sizeof text - 1), text);
        last = v.count;
    }
    FreeGC(gc);
    double units = kind == 0 || kind == 3 ? 1000.0
                   : kind == 1            ? 124.0
                                          : double(sizeof text - 1) * 8.0;
    double least = kind == 0 ? 2.0 : kind == 1 ? 1.0 : kind == 3 ? 8.0 : 2.0;
    state.counters["fb_acc_per_unit"] = double(last.fb_reads + last.fb_writes) / units;
    state.counters["least_per_unit"] = least;
    static const char *const labels[] = {
        "GXcopy sloped line, per pixel", "GXcopy horizontal line, per byte",
        "terminal text at x&7=0, per glyph row byte (upper bound)", "GXxor sloped line, per pixel"};
    state.SetLabel(labels[kind]);
}
BENCHMARK(BM_LineAndText)->DenseRange(0, 3)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
