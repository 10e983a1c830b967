// Seeded random fill requests for the module's screen: GC states with
// every function, plane mask, colour, fill style and clips of 1-600 boxes,
// and spans whose x & 7 and widths reach every byte-decomposition case.
#pragma once

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "tests/vga4/modscreen.h"

namespace fillrand
{

using modscreen::Screen;

// Setting VGA4_FILL_SEED replaces the random seed. Base 0 lets strtoul take decimal, 0x hex or
// leading-zero octal, and text that is no number gives seed 0.
inline unsigned seedFor(const char *what)
{
    const char *e = std::getenv("VGA4_FILL_SEED");
    unsigned seed = e ? unsigned(std::strtoul(e, nullptr, 0)) : std::random_device{}();
    std::printf("%s: seed %u (VGA4_FILL_SEED=%u repeats it)\n", what, seed, seed);
    return seed;
}

struct Rng {
    std::mt19937 g;
    explicit Rng(unsigned s) : g(s) {}
    // Both ends are included, and lo must not exceed hi.
    int in(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(g); }
    bool coin() { return in(0, 1) == 1; }
    // x & 7 in {0, 1, 6, 7}, the cases where edges and middles meet.
    int x(int limit)
    {
        static const int low[] = {0, 1, 6, 7};
        // Picks a whole byte column, then a pixel in it: limit 20 gives columns 0 or 1, so x is at
        // most 15. The clamp matters only for limits under 8: with limit 5, a low part of 7
        // becomes 4.
        int x = (in(0, std::max(limit / 8 - 1, 0)) << 3) | low[in(0, 3)];
        return std::min(x, limit - 1);
    }
    // Three in four widths are 1-17. The others run from 18 to limit, so limit must be at least
    // 18.
    int width(int limit) { return in(0, 3) ? in(1, 17) : in(18, limit); }
};

inline PixmapPtr pixmap(ScreenPtr s, Rng &r, int w, int h, int depth)
{
    PixmapPtr p = s->CreatePixmap(s, w, h, depth);
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++)
            cfbPutPixel(&p->drawable, x, y, uint8_t(r.in(0, depth == 1 ? 1 : 15)));
    return p;
}

// A random GC state: function, plane mask, colours, fill style with its
// pattern and origin, and a clip of 1-600 boxes or none.
inline void randomGC(Screen &scr, GCPtr gc, Rng &r, bool solid)
{
    int fill = solid || r.in(0, 2) ? FillSolid : r.in(1, 3);
    // Values stand in ascending order of their mask bits, as ChangeGC reads them. The plane mask
    // and both pixels have five random bits, one more than the screen's four planes.
    std::vector<GCValue> v = {GCValue(r.in(0, 15)), GCValue(r.in(0, 0x1F)), GCValue(r.in(0, 31)),
                              GCValue(r.in(0, 31)), GCValue(fill)};
    ChangeGC(gc, GCFunction | GCPlaneMask | GCForeground | GCBackground | GCFillStyle, v.data());
    if (fill == FillTiled) {
        static const int widths[] = {1, 2, 4, 8, 3, 16};
        PixmapPtr t = pixmap(scr.s, r, widths[r.in(0, 5)], r.in(1, 9), 4);
        GCValue tv = reinterpret_cast<GCValue>(t);
        ChangeGC(gc, GCTile, &tv);
        // This gives up only the creator's reference; the GC keeps its own.
        scr.s->DestroyPixmap(t);
    } else if (fill != FillSolid) {
        static const int widths[] = {1, 8, 16, 32, 24, 5};
        PixmapPtr st = pixmap(scr.s, r, widths[r.in(0, 5)], r.in(1, 9), 1);
        GCValue sv = reinterpret_cast<GCValue>(st);
        ChangeGC(gc, GCStipple, &sv);
        scr.s->DestroyPixmap(st);
    }
    std::vector<GCValue> org = {GCValue(r.in(-40, 40)), GCValue(r.in(-40, 40))};
    ChangeGC(gc, GCTileStipXOrigin | GCTileStipYOrigin, org.data());
    // One call in four sets no clip mask, which also removes a clip left by an earlier call on the
    // same GC.
    if (r.in(0, 3) == 0) {
        GCValue none = 0;
        ChangeGC(gc, GCClipMask, &none);
        return;
    }
    int n = r.in(0, 2) ? r.in(1, 12) : r.in(13, 600);
    std::vector<xRectangle> rects;
    for (int i = 0; i < n; i++) {
        // Lists of more than 50 boxes use boxes of at most 60 by 40. Positions start at -20, so
        // boxes can hang over the edges or overlap, hence Unsorted below.
        int w = r.in(1, n > 50 ? 60 : scr.width() / 2), h = r.in(1, n > 50 ? 40 : scr.height() / 2);
        rects.push_back({int16_t(r.in(-20, scr.width())), int16_t(r.in(-20, scr.height())),
                         uint16_t(w), uint16_t(h)});
    }
    SetClipRects(gc, r.in(-8, 8), r.in(-8, 8), n, rects.data(), Unsorted);
}

struct Spans {
    std::vector<DDXPointRec> pts;
    std::vector<int> widths;
    std::vector<ref4::Span> ref;
};

inline Spans randomSpans(Screen &scr, Rng &r, bool sorted, bool inside)
{
    Spans s;
    int n = r.in(1, 40);
    for (int i = 0; i < n; i++) {
        int x = r.x(scr.width()), y = r.in(0, scr.height() - 1);
        int w = r.width(scr.width());
        if (!inside && r.in(0, 7) == 0)
            x -= r.in(1, 30);
        if (inside)
            w = std::min(w, scr.width() - x);
        // Zero widths come last, so one span in sixteen is empty even when inside is set.
        if (r.in(0, 15) == 0)
            w = 0;
        s.pts.push_back({int16_t(x), int16_t(y)});
        s.widths.push_back(w);
    }
    if (sorted) {
        // Sorts indexes, so that points and widths move together. The stable sort keeps spans of
        // one row in the order they were drawn up.
        std::vector<size_t> order(s.pts.size());
        for (size_t i = 0; i < order.size(); i++)
            order[i] = i;
        std::stable_sort(order.begin(), order.end(),
                         [&](size_t a, size_t b) { return s.pts[a].y < s.pts[b].y; });
        Spans t;
        for (size_t i : order)
            t.pts.push_back(s.pts[i]), t.widths.push_back(s.widths[i]);
        s.pts = t.pts;
        s.widths = t.widths;
    }
    // Built after sorting, so entry i of ref, pts and widths is the same span.
    for (size_t i = 0; i < s.pts.size(); i++)
        s.ref.push_back({s.pts[i].x, s.pts[i].y, s.widths[i]});
    return s;
}

inline std::vector<uint8_t> packedSource(Rng &r, const Spans &s)
{
    std::vector<uint8_t> data;
    for (int w : s.widths) {
        // Four bytes for each eight pixels or part of them: width 9 takes 8 bytes, width 0 none.
        size_t bytes = size_t((std::max(w, 0) + 7) >> 3) * 4;
        for (size_t i = 0; i < bytes; i++)
            data.push_back(uint8_t(r.in(0, 255)));
    }
    return data;
}

} // namespace fillrand
