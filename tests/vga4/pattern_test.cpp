// Tile and stipple fills of the module on the VGA model: every tile width
// 1-16 and stipple width 1-32 with pattern origins, every raster op, on a
// child window, pixel-exact against ref4; the rotated and the general
// fillers giving the same pixels; glyph rows at every alignment.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>

#include "platform/display/mi.h"
#include "tests/vga4/modscreen.h"

namespace
{

using modscreen::Screen;

// Draws through a GC's operations into the emulated VGA and compares the frame read back with an
// expected one: a software copy replaying the same requests, another filler's result from the same
// starting frame, or colours worked out by position. The fixture gives each test a fresh screen
// with one mapped window. Randomized tests draw pattern, GC state and geometry from a single
// seeded generator, so adding or reordering a draw changes what a given seed produces. GC changes
// come first, then ValidateGC, then drawing, because validation selects the operations and clip
// for the drawable.
int status_;

// Base 0 lets the variable hold decimal, 0x hexadecimal or leading-0 octal. The seed is printed
// whether it was given or random.
unsigned seedFor(const char *what)
{
    const char *e = std::getenv("VGA4_PATTERN_SEED");
    unsigned seed = e ? unsigned(std::strtoul(e, nullptr, 0)) : std::random_device{}();
    std::printf("%s: seed %u (VGA4_PATTERN_SEED=%u repeats it)\n", what, seed, seed);
    return seed;
}

// Both ends of in() are inclusive and lo must not exceed hi. The standard leaves the
// distribution's algorithm to the library, so a seed repeats a run only with the same standard
// library.
struct Rng {
    std::mt19937 g;
    explicit Rng(unsigned s) : g(s) {}
    int in(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(g); }
};

// Depth 1 gets pixels 0 or 1, other depths 0 to 15. The caller owns the returned reference and
// must destroy it.
PixmapPtr pattern(ScreenPtr s, Rng &r, int w, int h, int depth)
{
    PixmapPtr p = s->CreatePixmap(s, w, h, depth);
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++)
            cfbPutPixel(&p->drawable, x, y, uint8_t(r.in(0, depth == 1 ? 1 : 15)));
    return p;
}

// Expects fill to be 1 to 3: tiled, stippled or opaque stippled. The caller must validate the GC
// afterwards.
void setPattern(GCPtr gc, ScreenPtr s, Rng &r, int fill)
{
    int depth = fill == FillTiled ? 4 : 1;
    int w = depth == 4 ? r.in(1, 16) : r.in(1, 32);
    // About half the patterns are forced to a power-of-two width, 1 to 8 for tiles and 1 to 32 for
    // stipples; a plain random width would seldom hit these.
    if (r.in(0, 1))
        w = depth == 4 ? 1 << r.in(0, 3) : 1 << r.in(0, 5); // the rotated forms
    PixmapPtr p = pattern(s, r, w, r.in(1, 9), depth);
    GCValue pv = reinterpret_cast<GCValue>(p);
    ChangeGC(gc, depth == 4 ? GCTile : GCStipple, &pv);
    // The GC keeps its own reference to the pattern, so dropping this one leaves the pixmap alive
    // for drawing and for the width read in the failure text.
    s->DestroyPixmap(p);
    // ChangeGC takes values in ascending order of their mask bits, so this list must stay in the
    // order fill style, x origin, y origin.
    std::vector<GCValue> v = {GCValue(fill), GCValue(r.in(-40, 40)), GCValue(r.in(-40, 40))};
    ChangeGC(gc, GCFillStyle | GCTileStipXOrigin | GCTileStipYOrigin, v.data());
}

struct Vga4Pattern : ::testing::Test {
    Screen scr{modscreen::kModes[0]};
    WindowPtr win = nullptr;
    void SetUp() override
    {
        ASSERT_TRUE(scr.up()) << ErrorFLog();
        // 37 & 7 is 5, so the window's left edge falls inside a VGA byte and window-relative
        // positions differ from screen positions in their bit alignment.
        win = CreateWindow(scr.root, 37, 21, 560, 420, 0, 1, 1);
        ASSERT_TRUE(win);
        MapWindow(win);
        scr.endRequest("window");
    }
    DrawablePtr d() const { return &win->drawable; }
};

TEST_F(Vga4Pattern, EveryWidthOriginAndRasterOpEqualsRef4)
{
    Rng r(seedFor("patterns"));
    GCPtr gc = CreateGC(d(), 0, nullptr, &status_);
    ASSERT_TRUE(gc);
    // The expected frame is read once and then drawn on by ref4 in step with the screen. Pictures
    // accumulate over the requests, so raster ops that read the destination meet varied pixels.
    ref4::Drawable want = scr.frame();
    for (int i = 0; i < 160; i++) {
        // Three quarters of the plane masks are full. The rest, like both colours, may reach 31,
        // one bit beyond the four planes, so values wider than a pixel are covered too.
        std::vector<GCValue> v = {GCValue(r.in(0, 15)), GCValue(r.in(0, 3) ? 0xF : r.in(0, 0x1F)),
                                  GCValue(r.in(0, 31)), GCValue(r.in(0, 31))};
        ChangeGC(gc, GCFunction | GCPlaneMask | GCForeground | GCBackground, v.data());
        setPattern(gc, scr.s, r, r.in(1, 3));
        if (r.in(0, 2) == 0) {
            std::vector<xRectangle> rects;
            for (int k = r.in(1, 8); k > 0; k--)
                rects.push_back({int16_t(r.in(-10, 500)), int16_t(r.in(-10, 400)),
                                 uint16_t(r.in(1, 200)), uint16_t(r.in(1, 100))});
            SetClipRects(gc, 0, 0, int(rects.size()), rects.data(), Unsorted);
        } else {
            // Clip rectangles stay in the GC between requests, so the unclipped case has to remove
            // those left by an earlier round.
            GCValue none = 0;
            ChangeGC(gc, GCClipMask, &none);
        }
        // Must follow the clip change as well as the pattern, and precede gcStateOf, so that the
        // reference works from the state the fillers use.
        ValidateGC(d(), gc);
        ref4::Font font;
        ref4::GCState st = hostref::gcStateOf(gc, d(), font);
        std::string what;
        if (r.in(0, 1)) {
            std::vector<DDXPointRec> pts;
            std::vector<int> ws;
            std::vector<ref4::Span> ref;
            for (int k = r.in(1, 20); k > 0; k--) {
                // Spans are in screen coordinates and go to ref4 unchanged. Many start or end
                // outside the window, which covers x 37 to 596 and y 21 to 440, so clipping is
                // exercised.
                int x = r.in(-20, 640), y = r.in(0, 479),
                    w = r.in(0, 3) ? r.in(1, 40) : r.in(41, 600);
                pts.push_back({int16_t(x), int16_t(y)});
                ws.push_back(w);
                ref.push_back({x, y, w});
            }
            what = "FillSpans";
            gc->ops->FillSpans(d(), gc, int(pts.size()), pts.data(), ws.data(), 0);
            ref4::fill_spans(want, st, ref);
        } else {
            std::vector<xRectangle> rects;
            std::vector<ref4::Rect> ref;
            for (int k = r.in(1, 4); k > 0; k--) {
                int x = r.in(-20, 500), y = r.in(-20, 400), w = r.in(1, 150), h = r.in(1, 60);
                rects.push_back({int16_t(x), int16_t(y), uint16_t(w), uint16_t(h)});
                // Rectangles are window-relative, while ref4 draws on the whole screen, so the
                // window origin is added: x = -20 becomes 17. This separate list also stays intact
                // when PolyFillRect translates its own in place.
                ref.push_back({x + d()->x, y + d()->y, w, h});
            }
            what = "PolyFillRect";
            gc->ops->PolyFillRect(d(), gc, int(rects.size()), rects.data());
            ref4::poly_fill_rect(want, st, ref);
        }
        what += " request " + std::to_string(i) + " fill " + std::to_string(gc->fillStyle) +
                " alu " + std::to_string(gc->alu) + " width " +
                std::to_string(gc->fillStyle == FillTiled ? gc->tile.pixmap->drawable.width
                                                          : gc->stipple->drawable.width);
        ASSERT_EQ(scr.endRequest(what.c_str()), "") << what;
        ref4::Drawable got = scr.frame();
        if (got != want) {
            std::string stem = modscreen::dumpMismatch("vga4pattern", want, got);
            FAIL() << what << ": " << ref4::diff(want, got) << "; pictures: " << stem << ".*.png";
        }
    }
    FreeGC(gc);
}

// Same input, same pixels: each rotated filler against the general one, and
// the tile box filler against mi's rectangles through the general filler.
TEST_F(Vga4Pattern, RotatedFillersEqualTheGeneralFillers)
{
    Rng r(seedFor("cross paths"));
    GCPtr gc = CreateGC(d(), 0, nullptr, &status_);
    for (int i = 0; i < 40; i++) {
        int fill = r.in(1, 3);
        // GXcopy is favoured because the tile box comparison further down runs only for that
        // raster op.
        std::vector<GCValue> v = {GCValue(r.in(0, 3) ? GXcopy : r.in(0, 15)), GCValue(r.in(0, 15)),
                                  GCValue(r.in(0, 15)), GCValue(r.in(0, 15))};
        ChangeGC(gc, GCFunction | GCPlaneMask | GCForeground | GCBackground, v.data());
        int depth = fill == FillTiled ? 4 : 1;
        PixmapPtr p = pattern(scr.s, r, 1 << r.in(0, depth == 4 ? 3 : 5), r.in(1, 9), depth);
        GCValue pv = reinterpret_cast<GCValue>(p);
        ChangeGC(gc, depth == 4 ? GCTile : GCStipple, &pv);
        scr.s->DestroyPixmap(p);
        std::vector<GCValue> o = {GCValue(fill), GCValue(r.in(-40, 40)), GCValue(r.in(-40, 40))};
        ChangeGC(gc, GCFillStyle | GCTileStipXOrigin | GCTileStipYOrigin, o.data());
        ValidateGC(d(), gc);
        // Proves that the power-of-two width really led to a rotated pattern; without one the
        // comparison would not be testing the rotated path.
        ASSERT_NE(cfb4GetGCPrivate(gc)->pRotatedPixmap, nullptr);
        std::vector<DDXPointRec> pts;
        std::vector<int> ws;
        for (int k = 0; k < 12; k++)
            pts.push_back({int16_t(r.in(0, 600)), int16_t(r.in(0, 470))}),
                ws.push_back(r.in(1, 90));
        ref4::Drawable start = scr.frame();
        // Each filler is called directly, bypassing the GC's choice, on the same reloaded frame,
        // since many raster ops depend on the destination. Points and widths are copied so that a
        // filler changing its arrays cannot affect the next run. EXPECT is used because gtest's
        // ASSERT macros need a function returning void.
        auto spans = [&](auto fs) {
            scr.load(start);
            auto p2 = pts;
            auto w2 = ws;
            fs(d(), gc, int(p2.size()), p2.data(), w2.data(), 0);
            EXPECT_EQ(scr.endRequest("spans"), "");
            return scr.frame();
        };
        ref4::Drawable fast = spans(fill == FillTiled      ? vga4Tile32FS
                                    : fill == FillStippled ? vga4Stipple32FS
                                                           : vga4OpaqueStipple32FS);
        // One general filler serves both stipple styles, while the rotated side has a separate
        // function for each.
        ref4::Drawable general = spans(fill == FillTiled ? vga4TileFS : vga4StippleFS);
        ASSERT_EQ(ref4::diff(general, fast), "")
            << "case " << i << " fill " << fill << " alu " << gc->alu;
        if (fill != FillTiled || gc->alu != GXcopy)
            continue;
        xRectangle rc = {int16_t(r.in(-10, 400)), int16_t(r.in(-10, 300)), uint16_t(r.in(1, 200)),
                         uint16_t(r.in(1, 90))};
        scr.load(start);
        xRectangle once = rc;                     // translated in place
        gc->ops->PolyFillRect(d(), gc, 1, &once); // the rotated tile box filler
        ref4::Drawable boxes = scr.frame();
        scr.load(start);
        // miPolyFillRect paints through the GC's FillSpans, so swapping that pointer sends the
        // same rectangle through the general tile filler. The old pointer is put back right after
        // the call.
        auto keep = gc->ops->FillSpans;
        gc->ops->FillSpans = vga4TileFS;
        // The first call has already moved this rectangle to screen coordinates, so it is reset
        // from rc; otherwise the window offset would be added twice.
        once = rc;
        miPolyFillRect(d(), gc, 1, &once);
        gc->ops->FillSpans = keep;
        EXPECT_EQ(scr.endRequest("rects"), "");
        ASSERT_EQ(ref4::diff(scr.frame(), boxes), "") << "tile boxes, case " << i;
    }
    FreeGC(gc);
}

// An 8-pixel tile with pixel 0 red on a window at x = 3: red at 3, 11, 19...
// the same through the general filler with a 16-pixel tile.
TEST_F(Vga4Pattern, TileOriginFollowsTheWindow)
{
    // Rows 0 to 9 lie above the fixture window, which starts at row 21, so the two windows do not
    // overlap.
    WindowPtr c = CreateWindow(scr.root, 3, 0, 100, 10, 0, 1, 1);
    MapWindow(c);
    for (int w : {8, 16}) {
        PixmapPtr t = scr.s->CreatePixmap(scr.s, w, 1, 4);
        for (int x = 0; x < w; x++)
            cfbPutPixel(&t->drawable, x, 0, x % 8 == 0 ? 2 : 5);
        std::vector<GCValue> v = {GCValue(FillTiled), reinterpret_cast<GCValue>(t)};
        GCPtr gc = CreateGC(&c->drawable, GCFillStyle | GCTile, v.data(), &status_);
        scr.s->DestroyPixmap(t);
        ValidateGC(&c->drawable, gc);
        EXPECT_EQ(gc->ops->FillSpans, w == 8 ? vga4Tile32FS : vga4TileFS);
        // The rectangle is window-relative and the span is in screen coordinates, so x = 0 and x =
        // 3 name the same 40 pixels, screen x 3 to 42. Pixels on either side must keep background
        // 1.
        for (int how = 0; how < 2; how++) {
            xRectangle rc = {0, 0, 40, 1};
            DDXPointRec p = {3, 0};
            int pw = 40;
            if (how == 0)
                gc->ops->PolyFillRect(&c->drawable, gc, 1, &rc);
            else
                gc->ops->FillSpans(&c->drawable, gc, 1, &p, &pw, 1);
            ASSERT_EQ(scr.endRequest("tile"), "");
            ref4::Drawable f = scr.frame();
            for (int x = 0; x < 50; x++)
                EXPECT_EQ(f.at(x, 0), x < 3 || x > 42    ? 1
                                      : (x - 3) % 8 == 0 ? 2
                                                         : 5)
                    << "x " << x << " width " << w;
        }
        FreeGC(gc);
    }
}

// A glyph 32 pixels wide: four bytes a row at x & 7 = 0, five at 7, each
// byte one latch read and one write.
TEST_F(Vga4Pattern, WideGlyphRowsTouchEveryByteOnce)
{
    // Ascent 6 and descent 2 make eight rows, matching the eight solid row words below.
    xCharInfo m = {0, 32, 32, 6, 2, 0};
    static uint32_t rows[8];
    for (uint32_t &row : rows)
        row = 0xFFFFFFFFu;
    const uint32_t *pr = rows;
    FontPtr f = MakeFont('A', 'A', &m, &pr, 6, 2);
    ASSERT_TRUE(f);
    GCValue fv = reinterpret_cast<GCValue>(f);
    GCPtr gc = CreateGC(d(), GCFont, &fv, &status_);
    ValidateGC(d(), gc);
    // Window-relative x; the window sits at x = 37, so these are screen
    // x = 40, 47 and 41.
    for (auto [x, bytes] : {std::pair{3, 4}, {10, 5}, {4, 5}}) {
        char a[] = "A";
        // Clears the counts left by the previous round's wipe, which would otherwise be added to
        // the glyph's.
        scr.v.reset_counters();
        miPolyText8(d(), gc, x, 40, 1, a);
        EXPECT_EQ(scr.v.count.fb_reads, uint64_t(8 * bytes)) << "x " << x;
        EXPECT_EQ(scr.v.count.fb_writes, uint64_t(8 * bytes)) << "x " << x;
        ASSERT_EQ(scr.endRequest("glyph"), "");
        ref4::Drawable fr = scr.frame();
        // The baseline is at 40, so the glyph covers window rows 34 to 41 and row 36 is its third.
        // The loop also checks one pixel on each side for spill.
        int sx = x + d()->x, sy = 36 + d()->y;
        for (int k = -1; k <= 32; k++)
            EXPECT_EQ(fr.at(sx + k, sy), k >= 0 && k < 32 ? 0 : 1) << sx << "+" << k;
        // Paints the background colour 1 over the glyph so the next position starts clean, then
        // returns the foreground to 0, the GC default the glyph was drawn with.
        xRectangle wipe = {0, 0, 200, 60};
        GCValue one = 1;
        ChangeGC(gc, GCForeground, &one);
        ValidateGC(d(), gc);
        gc->ops->PolyFillRect(d(), gc, 1, &wipe);
        GCValue zero = 0;
        ChangeGC(gc, GCForeground, &zero);
        ValidateGC(d(), gc);
    }
    FreeGC(gc);
    CloseFont(f);
}

} // namespace
