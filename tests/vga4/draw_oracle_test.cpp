// The module's points, zero-width lines (solid and dashed) and text against
// a real X server: the same seeded random requests drawn by the module on
// the VGA model and by a private Xvfb on a depth-4 pixmap, whole frames
// compared. Text uses the server's "fixed" font, its glyph bits imported
// into a font of ours. Skips when Xvfb is not installed.
#include <gtest/gtest.h>

#include "platform/display/mi.h"
#include "tests/vga4/fillrand.h"
#include "tests/vga4/modscreen.h"
#include "tests/vga4/xfill.h"

namespace
{

using modscreen::Screen;
using namespace fillrand;

// Gives gc a random function, plane mask, colours, line style, cap and dash list, plus a random
// clip when clip is set. The caller still has to run ValidateGC before drawing.
void lineGC(GCPtr gc, Rng &r, bool clip, Screen &scr)
{
    // The function is mostly GXcopy and the plane mask mostly all four planes, so that many
    // requests leave plain visible pixels, while the rest reach the other functions and partial
    // masks. Line styles run from solid to double dash, and caps are CapNotLast or CapButt.
    std::vector<GCValue> v = {GCValue(r.in(0, 2) ? GXcopy : r.in(0, 15)),
                              GCValue(r.in(0, 3) ? 0xF : r.in(0, 0xF)),
                              GCValue(r.in(0, 15)),
                              GCValue(r.in(0, 15)),
                              GCValue(r.in(0, 2)),
                              GCValue(r.in(0, 1))};
    ChangeGC(gc, GCFunction | GCPlaneMask | GCForeground | GCBackground | GCLineStyle | GCCapStyle,
             v.data());
    std::vector<uint8_t> dashes;
    // Gives two, four or six dash lengths, so on and off lengths always pair up.
    for (int n = 2 * r.in(1, 3); n > 0; n--)
        dashes.push_back(uint8_t(r.in(1, 10)));
    SetDashes(gc, unsigned(r.in(0, 30)), unsigned(dashes.size()), dashes.data());
    if (!clip) {
        // A clip mask of 0 is None and takes away the clip left by an earlier request, since the
        // same GC is used throughout.
        GCValue none = 0;
        ChangeGC(gc, GCClipMask, &none);
        return;
    }
    std::vector<xRectangle> rects;
    // Boxes may start up to 20 pixels above or left of the screen and run past its other edges.
    // They may also overlap in any order, hence Unsorted.
    for (int n = r.in(1, 12); n > 0; n--)
        rects.push_back({int16_t(r.in(-20, scr.width())), int16_t(r.in(-20, scr.height())),
                         uint16_t(r.in(1, 300)), uint16_t(r.in(1, 200))});
    SetClipRects(gc, 0, 0, int(rects.size()), rects.data(), Unsorted);
}

// Holds the module's screen and the server side by side for one test, both 640 pixels wide in mode
// 0 of the module's table.
struct Vga4DrawOracle : ::testing::Test {
    Screen scr{modscreen::kModes[0]};
    xfill::Server x{640, 480};
    void SetUp() override
    {
        ASSERT_TRUE(scr.up()) << ErrorFLog();
        // A server that isn't installed skips the test, but one that is installed and doesn't work
        // fails it.
        if (x.missing())
            GTEST_SKIP() << x.why();
        ASSERT_TRUE(x.ok()) << x.why();
    }
    // Has the server draw req on a copy of the frame as it was before the request, then compares
    // that with the module's screen. Each request therefore starts from the module's own pixels,
    // and a difference belongs to this request alone. A failure here returns only from judge, so
    // callers test HasFatalFailure to leave their loops.
    void judge(const ref4::Drawable &before, const ref4::GCState &st, const xfill::Request &req,
               const std::string &what)
    {
        ASSERT_EQ(scr.endRequest(what.c_str()), "") << what;
        ref4::Drawable want = x.draw(before, st, req), got = scr.frame();
        if (got != want) {
            std::string stem = modscreen::dumpMismatch("vga4draw.xvfb", want, got);
            FAIL() << what << ": " << ref4::diff(want, got) << "; pictures: " << stem
                   << ".{expected,actual,difference}.png";
        }
    }
};

TEST_F(Vga4DrawOracle, LinesDashesAndPointsEqualXvfb)
{
    Rng r(seedFor("module lines against Xvfb"));
    GCPtr gc = scr.gc();
    for (int i = 0; i < 300; i++) {
        // Odd requests are clipped and even ones are not.
        lineGC(gc, r, i % 2 == 1, scr);
        // ValidateGC has to come after the GC changes and before gc->ops is used or the state is
        // read, because it brings the GC's derived state up to date.
        ValidateGC(scr.d(), gc);
        ref4::Font font;
        ref4::GCState st = hostref::gcStateOf(gc, scr.d(), font);
        // Taken before the module draws; the server needs the starting pixels, and functions such
        // as GXxor depend on them.
        ref4::Drawable before = scr.frame();
        xfill::Request req;
        // Kind 0 is points, 1 is segments, and 2 to 5 are all polylines.
        int kind = r.in(0, 5); // mostly polylines
        std::vector<DDXPointRec> pts;
        int n = kind == 0 ? r.in(1, 8) : r.in(2, 4);
        for (int k = 0; k < n; k++) {
            // Points reach 40 pixels past each screen edge, so lines enter, leave or miss the
            // screen.
            int px = r.in(-40, 680), py = r.in(-40, 520);
            pts.push_back({int16_t(px), int16_t(py)});
            req.points.push_back({px, py});
        }
        std::string what = "request " + std::to_string(i) + " alu " + std::to_string(gc->alu) +
                           " style " + std::to_string(gc->lineStyle) + " cap " +
                           std::to_string(gc->capStyle);
        if (kind == 0) {
            req.kind = xfill::Request::poly_point;
            gc->ops->PolyPoint(scr.d(), gc, CoordModeOrigin, n, pts.data());
            what = "PolyPoint " + what;
        } else if (kind == 1) {
            req.kind = xfill::Request::poly_segment;
            std::vector<xSegment> segs;
            // Takes the points in pairs; with three points the last has no partner and is left out
            // of both requests.
            for (int k = 0; k + 1 < n; k += 2) {
                segs.push_back({pts[size_t(k)].x, pts[size_t(k)].y, pts[size_t(k) + 1].x,
                                pts[size_t(k) + 1].y});
                req.segments.push_back({pts[size_t(k)].x, pts[size_t(k)].y, pts[size_t(k) + 1].x,
                                        pts[size_t(k) + 1].y});
            }
            gc->ops->PolySegment(scr.d(), gc, int(segs.size()), segs.data());
            what = "PolySegment " + what;
        } else {
            req.kind = xfill::Request::poly_line;
            gc->ops->Polylines(scr.d(), gc, CoordModeOrigin, n, pts.data());
            what = "Polylines " + what;
        }
        judge(before, st, req, what);
        if (HasFatalFailure())
            break;
    }
    FreeGC(gc);
}

TEST_F(Vga4DrawOracle, TextWithTheFixedFontEqualsXvfb)
{
    ref4::Font fixed = x.fixed_font();
    ASSERT_FALSE(fixed.glyphs.empty()) << "the server has no font \"fixed\"";
    // The same glyphs as a font of ours.
    std::vector<xCharInfo> metrics;
    // metrics, bits and rows are all indexed by character code minus 32. A code the server's font
    // lacks still gets an empty entry, or every later glyph would be shifted to the wrong code.
    std::vector<std::vector<uint32_t>> bits;
    std::vector<const uint32_t *> rows;
    for (unsigned c = 32; c < 127; c++) {
        auto it = fixed.glyphs.find(c);
        if (it == fixed.glyphs.end()) {
            metrics.push_back({});
            bits.emplace_back();
            continue;
        }
        const ref4::Glyph &g = it->second;
        metrics.push_back({int16_t(g.lsb), int16_t(g.rsb), int16_t(g.width), int16_t(g.ascent),
                           int16_t(g.descent), 0});
        std::vector<uint32_t> b(size_t(g.bits.height), 0);
        for (int y = 0; y < g.bits.height; y++)
            for (int k = 0; k < g.bits.width && k < 32; k++)
                b[size_t(y)] |= uint32_t(g.bits.at(k, y)) << k;
        bits.push_back(b);
    }
    // A glyph without rows (the space) still exists: a non-null row pointer.
    static const uint32_t noRows[1] = {0};
    // A null pointer marks a missing glyph, which differs from a glyph without ink. The other
    // pointers lead into bits, so bits must not change while they are in use.
    for (size_t i = 0; i < bits.size(); i++)
        rows.push_back(!fixed.glyphs.count(unsigned(32 + i)) ? nullptr
                       : bits[i].empty()                     ? noRows
                                                             : bits[i].data());
    FontPtr ours = MakeFont(32, 126, metrics.data(), rows.data(), fixed.ascent, fixed.descent);
    ASSERT_TRUE(ours);
    Rng r(seedFor("module text against Xvfb"));
    GCValue fv = reinterpret_cast<GCValue>(ours);
    GCPtr gc = scr.gc(GCFont, {fv});
    for (int i = 0; i < 120; i++) {
        std::vector<GCValue> v = {GCValue(r.in(0, 15)), GCValue(r.in(0, 15)),
                                  GCValue(r.in(0, 3) ? 0xF : r.in(0, 0xF))};
        ChangeGC(gc, GCForeground | GCBackground | GCPlaneMask, v.data());
        if (r.in(0, 1)) {
            std::vector<xRectangle> rects;
            // All boxes share one y and height and so form a single band. Steps of 8 to 50 against
            // widths of 2 to 30 leave gaps in some places and overlaps in others, and glyphs get
            // cut at box edges.
            int y = r.in(0, 440), h = r.in(4, 30);
            for (int bx = r.in(0, 20); bx < 640; bx += r.in(8, 50))
                rects.push_back({int16_t(bx), int16_t(y), uint16_t(r.in(2, 30)), uint16_t(h)});
            SetClipRects(gc, 0, 0, int(rects.size()), rects.data(), Unsorted);
        } else {
            GCValue none = 0;
            ChangeGC(gc, GCClipMask, &none);
        }
        ValidateGC(scr.d(), gc);
        ref4::Font font;
        ref4::GCState st = hostref::gcStateOf(gc, scr.d(), font);
        ref4::Drawable before = scr.frame();
        xfill::Request req;
        // Codes 0x20 to 0x7E are exactly the range given to MakeFont.
        for (int k = r.in(1, 14); k > 0; k--)
            req.chars.push_back(char(r.in(0x20, 0x7E)));
        req.x = r.in(-20, 620);
        req.y = r.in(-5, 470);
        bool image = r.in(0, 1);
        req.kind = image ? xfill::Request::image_text : xfill::Request::text;
        if (image)
            miImageText8(scr.d(), gc, req.x, req.y, int(req.chars.size()), req.chars.data());
        else
            miPolyText8(scr.d(), gc, req.x, req.y, int(req.chars.size()), req.chars.data());
        // The request is judged twice, against the ref4 model and against the server. When only
        // one of the two disagrees with the module, that tells a fault in the model from one in
        // the module.
        ref4::Drawable model = before;
        if (image)
            ref4::image_text(model, st, req.x, req.y, req.chars);
        else
            ref4::poly_text(model, st, req.x, req.y, req.chars);
        // A non-fatal check, so the server comparison below still runs and both results are
        // reported.
        EXPECT_EQ(ref4::diff(model, scr.frame()), "") << "against ref4";
        judge(before, st, req,
              std::string(image ? "ImageText8" : "PolyText8") + " request " + std::to_string(i) +
                  " at " + std::to_string(req.x) + "," + std::to_string(req.y) + " \"" + req.chars +
                  "\" clip " + std::to_string(st.clip.size()));
        if (HasFatalFailure())
            break;
    }
    // The GC still refers to the font, so it goes first.
    FreeGC(gc);
    CloseFont(ours);
}

} // namespace
