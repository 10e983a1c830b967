// The module's points, lines, dashed lines and text on the VGA model:
// pixel-exact against ref4 after every request, the register and latch
// rules, fast and general paths giving the same pixels, and bus accesses.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <random>

#include "platform/display/mi.h"
#include "tests/vga4/modscreen.h"
#include "vga4/vga4line.h"

namespace
{

using modscreen::Screen;

// Takes the seed from the environment, or a random one when it is unset, and prints it so a
// failing run can be repeated. Base 0 lets the variable be decimal or 0x hexadecimal. One variable
// serves every test that calls this.
unsigned seedFor(const char *what)
{
    const char *e = std::getenv("VGA4_DRAW_SEED");
    unsigned seed = e ? unsigned(std::strtoul(e, nullptr, 0)) : std::random_device{}();
    std::printf("%s: seed %u (VGA4_DRAW_SEED=%u repeats it)\n", what, seed, seed);
    return seed;
}

// Both bounds of in() are included. A seed repeats a run only while the draws come in the same
// order, so an added or removed call changes every later request for that seed.
struct Rng {
    std::mt19937 g;
    explicit Rng(unsigned s) : g(s) {}
    int in(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(g); }
};

// Function, plane mask, colours, line style, dashes, cap and a clip of
// 1-40 boxes or none.
void randomGC(Screen &scr, GCPtr gc, Rng &r, bool copyOnly)
{
    // Values stand in the order of their mask bits, lowest first, as X expects. The braces also
    // fix the order in which the random draws happen. Masks up to 0x1F and colours up to 31
    // include a bit above the four planes, which must have no effect on the pixels.
    std::vector<GCValue> v = {GCValue(copyOnly || r.in(0, 2) == 0 ? GXcopy : r.in(0, 15)),
                              GCValue(r.in(0, 3) ? 0xF : r.in(0, 0x1F)),
                              GCValue(r.in(0, 31)),
                              GCValue(r.in(0, 31)),
                              GCValue(r.in(0, 2)),
                              GCValue(r.in(0, 2))};
    ChangeGC(gc, GCFunction | GCPlaneMask | GCForeground | GCBackground | GCLineStyle | GCCapStyle,
             v.data());
    std::vector<uint8_t> dashes;
    // Mostly even lists; an odd one is drawn as the list twice over.
    for (int n = r.in (0, 4) ? 2 * r.in(1, 3) : 2 * r.in(0, 2) + 1; n > 0; n--)
        dashes.push_back(uint8_t(r.in(1, 12)));
    SetDashes(gc, unsigned(r.in(0, 40)), unsigned(dashes.size()), dashes.data());
    // One request in four has no clip, and any clip from the request before is removed.
    if (r.in(0, 3) == 0) {
        GCValue none = 0;
        ChangeGC(gc, GCClipMask, &none);
        return;
    }
    int n = r.in(1, 40);
    std::vector<xRectangle> rects;
    // Boxes may start up to 20 pixels off the top or left, and each is at most a third of the
    // screen each way. The clip origin then shifts the whole list by up to 8 pixels.
    for (int i = 0; i < n; i++)
        rects.push_back({int16_t(r.in(-20, scr.width())), int16_t(r.in(-20, scr.height())),
                         uint16_t(r.in(1, scr.width() / 3)), uint16_t(r.in(1, scr.height() / 3))});
    SetClipRects(gc, r.in(-8, 8), r.in(-8, 8), n, rects.data(), Unsorted);
}

// Ends the request, which must report no broken rule, then compares the whole frame with want.
// FAIL and ASSERT leave only this function, so loops that call it check HasFatalFailure
// themselves.
void expectFrame(Screen &scr, const ref4::Drawable &want, const std::string &what)
{
    ASSERT_EQ(scr.endRequest(what.c_str()), "") << what;
    ref4::Drawable got = scr.frame();
    if (got != want) {
        std::string stem = modscreen::dumpMismatch("vga4draw", want, got);
        FAIL() << what << ": " << ref4::diff(want, got) << "; pictures: " << stem
               << ".{expected,actual,difference}.png";
    }
}

// Every test gets a newly started screen in mode 0. The scenarios below rely on its pixels being 1
// at the start.
class Vga4Draw : public ::testing::Test
{
  protected:
    Screen scr{modscreen::kModes[0]};
    void SetUp() override { ASSERT_TRUE(scr.up()) << ErrorFLog(); }
};

TEST_F(Vga4Draw, RandomPointsLinesAndSegmentsEqualRef4)
{
    Rng r(seedFor("lines"));
    GCPtr gc = scr.gc();
    // ref4 draws each request onto this same image, so want builds up alongside the screen. A
    // stray pixel stays wrong from then on, which is why the loop stops at the first failure.
    ref4::Drawable want = scr.frame();
    for (int i = 0; i < 300; i++) {
        randomGC(scr, gc, r, false);
        ValidateGC(scr.d(), gc);
        ref4::Font font;
        ref4::GCState st = hostref::gcStateOf(gc, scr.d(), font);
        int kind = r.in(0, 2), mode = r.in(0, 1);
        int n = r.in(1, 6);
        // One coordinate in six is sure to be on the screen; the others range up to 30 pixels past
        // either edge.
        auto coord = [&](int limit) {
            return r.in(0, 5) ? r.in(-30, limit + 30) : r.in(0, limit - 1);
        };
        std::vector<DDXPointRec> pts;
        std::vector<ref4::Point> rp;
        for (int k = 0; k < n; k++) {
            int x = coord(scr.width()), y = coord(scr.height());
            // Copying a coordinate from the previous point makes vertical and horizontal pieces,
            // which random points would seldom give. The test of k keeps back() from being called
            // on an empty list.
            if (r.in(0, 3) == 0 && k)
                x = rp.back().x; // axis-parallel pieces
            else if (r.in(0, 3) == 0 && k)
                y = rp.back().y;
            rp.push_back({x, y});
        }
        // rp keeps absolute points; pts gets what the request carries. In CoordModePrevious every
        // point after the first is an offset from its predecessor, so (10,20), (15,18) is sent as
        // (10,20), (5,-2).
        for (size_t k = 0; k < rp.size(); k++) {
            int x = rp[k].x, y = rp[k].y;
            if (mode == CoordModePrevious && k)
                x -= rp[k - 1].x, y -= rp[k - 1].y;
            pts.push_back({int16_t(x), int16_t(y)});
        }
        // Copied before the module draws, because PolyPoint rewrites its point array to absolute
        // coordinates in place, and ref4 would then add the offsets a second time.
        std::vector<ref4::Point> rel;
        for (auto &p : pts)
            rel.push_back({p.x, p.y});
        std::string what;
        if (kind == 0) {
            what = "PolyPoint";
            gc->ops->PolyPoint(scr.d(), gc, mode, n, pts.data());
            ref4::poly_point(want, st, ref4::Coord(mode), rel);
        } else if (kind == 1) {
            what = "Polylines";
            gc->ops->Polylines(scr.d(), gc, mode, n, pts.data());
            ref4::poly_line(want, st, ref4::Coord(mode), rel);
        } else {
            what = "PolySegment";
            std::vector<xSegment> segs;
            std::vector<ref4::Segment> rs;
            // Segments have no coordinate mode, so they are built from the absolute points. An odd
            // last point is dropped, and a single point gives an empty request.
            for (size_t k = 0; k + 1 < rp.size(); k += 2) {
                segs.push_back({int16_t(rp[k].x), int16_t(rp[k].y), int16_t(rp[k + 1].x),
                                int16_t(rp[k + 1].y)});
                rs.push_back({rp[k].x, rp[k].y, rp[k + 1].x, rp[k + 1].y});
            }
            gc->ops->PolySegment(scr.d(), gc, int(segs.size()), segs.data());
            ref4::poly_segment(want, st, rs);
        }
        expectFrame(scr, want,
                    what + " request " + std::to_string(i) + " alu " + std::to_string(gc->alu) +
                        " style " + std::to_string(gc->lineStyle) + " cap " +
                        std::to_string(gc->capStyle));
        if (HasFatalFailure())
            break;
    }
    FreeGC(gc);
}

TEST_F(Vga4Draw, RandomTextInBothFontsEqualsRef4)
{
    Rng r(seedFor("text"));
    // The fixed 8x8 font and the proportional one are meant to reach different glyph routines.
    FontPtr fonts[2] = {MakeTerminalFont8x8(), MakeProportionalFont()};
    ASSERT_TRUE(fonts[0] && fonts[1]);
    GCPtr gc = scr.gc();
    ref4::Drawable want = scr.frame();
    for (int i = 0; i < 200; i++) {
        std::vector<GCValue> v = {GCValue(r.in(0, 31)), GCValue(r.in(0, 31)),
                                  GCValue(r.in(0, 3) ? 0xF : r.in(0, 0xF)),
                                  reinterpret_cast<GCValue>(fonts[r.in(0, 1)])};
        ChangeGC(gc, GCForeground | GCBackground | GCPlaneMask | GCFont, v.data());
        if (r.in(0, 2)) {
            // Boxes of one band with gaps, so glyphs straddle box edges.
            std::vector<xRectangle> rects;
            int y = r.in(0, 400), h = r.in(4, 40);
            // Boxes are 3 to 40 pixels wide and start 10 to 60 apart, so some leave gaps and
            // others overlap.
            for (int x = r.in(0, 20); x < 640; x += r.in(10, 60))
                rects.push_back({int16_t(x), int16_t(y), uint16_t(r.in(3, 40)), uint16_t(h)});
            SetClipRects(gc, 0, 0, int(rects.size()), rects.data(), Unsorted);
        } else {
            GCValue none = 0;
            ChangeGC(gc, GCClipMask, &none);
        }
        ValidateGC(scr.d(), gc);
        ref4::Font font;
        ref4::GCState st = hostref::gcStateOf(gc, scr.d(), font);
        std::string text;
        for (int k = r.in(1, 12); k > 0; k--)
            text.push_back(char(r.in(0x20, 0x7E)));
        // The origin may lie just outside the screen, so strings are cut at the left, right, top
        // and bottom edges as well as by the clip.
        int x = r.in(-20, 620), y = r.in(-10, 470);
        bool image = r.in(0, 1);
        if (image) {
            miImageText8(scr.d(), gc, x, y, int(text.size()), text.data());
            ref4::image_text(want, st, x, y, text);
        } else {
            miPolyText8(scr.d(), gc, x, y, int(text.size()), text.data());
            ref4::poly_text(want, st, x, y, text);
        }
        expectFrame(scr, want,
                    std::string(image ? "ImageText8" : "PolyText8") + " request " +
                        std::to_string(i) + " at x " + std::to_string(x));
        if (HasFatalFailure())
            break;
    }
    // The GC may still hold either font, so it is freed before both are closed.
    FreeGC(gc);
    CloseFont(fonts[0]);
    CloseFont(fonts[1]);
}

// Same input, same pixels: the GXcopy stepper and the general one.
TEST_F(Vga4Draw, CopyStepperEqualsTheGeneralStepperAtGXcopy)
{
    Rng r(seedFor("steppers"));
    for (int i = 0; i < 50; i++) {
        // The steppers are called directly and take no clip, so both end points have to be on the
        // screen.
        int x1 = r.in(0, 639), y1 = r.in(0, 479), x2 = r.in(0, 639), y2 = r.in(0, 479);
        // One setup feeds both calls, so the direction, error terms and length are the same and
        // only the stepper differs.
        vga4Bres b = vga4_bres_setup(x1, y1, x2, y2);
        unsigned long fg = unsigned(r.in(0, 15)), pm = unsigned(r.in(0, 15));
        ref4::Drawable start = scr.frame();
        vga4BresSC(fg, GXcopy, pm, b.signdx, b.signdy, b.axis, x1, y1, b.e, b.e1, b.e2, b.len);
        ASSERT_EQ(scr.endRequest("BresSC"), "");
        ref4::Drawable a = scr.frame();
        // Puts back the starting pixels, or the second line would be drawn over the first and
        // pixels it missed would go unnoticed.
        scr.load(start);
        vga4BresS(fg, GXcopy, pm, b.signdx, b.signdy, b.axis, x1, y1, b.e, b.e1, b.e2, b.len);
        ASSERT_EQ(scr.endRequest("BresS"), "");
        ASSERT_EQ(ref4::diff(a, scr.frame()), "") << "line " << i;
    }
}

struct Io {
    uint64_t reads, writes, ports;
};
// Runs op with the counters at zero and returns framebuffer reads, framebuffer writes and port
// accesses in both directions.
Io measure(Screen &scr, const std::function<void()> &op)
{
    auto &v = scr.v;
    v.reset_counters();
    op();
    // The counts are copied before endRequest runs, so nothing it does is added to them.
    Io io{v.count.fb_reads, v.count.fb_writes, v.count.port_out + v.count.port_in};
    EXPECT_EQ(scr.endRequest("measured"), "");
    return io;
}

TEST_F(Vga4Draw, BusAccessesMeetTheMinimum)
{
    FontPtr te = MakeTerminalFont8x8();
    GCValue fv = reinterpret_cast<GCValue>(te);
    GCPtr gc = scr.gc(GCFont, {fv});
    ValidateGC(scr.d(), gc);
    // The counts below hold for the fixed-cell glyph routine, so make sure it is the one in use.
    ASSERT_EQ(gc->ops->PolyGlyphBlt, vga4TEPolyGlyphBlt);
    // Four 8-pixel glyphs at a byte boundary: one read and one write per byte.
    char abcd[] = "ABCD";
    // x 16 is the start of byte 2, so no glyph straddles two bytes: 4 glyphs of 8 rows are 32
    // bytes.
    Io io = measure(scr, [&] { miPolyText8(scr.d(), gc, 16, 20, 4, abcd); });
    EXPECT_EQ(io.reads, 4u * 8u);
    EXPECT_EQ(io.writes, 4u * 8u);
    // Clipped out entirely: nothing at all.
    io = measure(scr, [&] { miPolyText8(scr.d(), gc, 700, 20, 4, abcd); });
    EXPECT_EQ(io.reads + io.writes + io.ports, 0u);
    // A GXcopy sloped line: one read and one write per pixel (the cap pixel,
    // drawn by the plane merge, left off).
    GCValue notLast = CapNotLast;
    ChangeGC(gc, GCCapStyle, &notLast);
    ValidateGC(scr.d(), gc);
    // The line spans 100 pixels in x and 37 in y, so x is the stepping axis. From 10 to 110 there
    // are 101 pixels, and leaving off the last gives 100.
    DDXPointRec line[2] = {{10, 100}, {110, 137}};
    io = measure(scr, [&] { gc->ops->Polylines(scr.d(), gc, CoordModeOrigin, 2, line); });
    EXPECT_EQ(io.reads, 100u);
    EXPECT_EQ(io.writes, 100u);
    FreeGC(gc);
    CloseFont(te);
}

// Solid and dashed line scenarios with exact pixels.
TEST_F(Vga4Draw, LineScenarios)
{
    GCPtr gc = scr.gc(GCForeground | GCCapStyle, {2, CapNotLast});
    ValidateGC(scr.d(), gc);
    // Reads a run of pixels as a string, one digit each, which works for values up to 9. Untouched
    // pixels show as 1. Each call fetches the frame anew.
    auto row = [&](int y, int from, int to) {
        ref4::Drawable f = scr.frame();
        std::string s;
        for (int x = from; x <= to; x++)
            s += char('0' + f.at(x, y));
        return s;
    };
    // Drawn right to left, the last point is x 4. It must stay 1 under CapNotLast while 5 to 10
    // turn 2, and CapButt below paints it too.
    DDXPointRec a[2] = {{10, 3}, {4, 3}};
    gc->ops->Polylines(scr.d(), gc, CoordModeOrigin, 2, a);
    EXPECT_EQ(row(3, 3, 11), "112222221");
    GCValue butt = CapButt;
    ChangeGC(gc, GCCapStyle, &butt);
    ValidateGC(scr.d(), gc);
    gc->ops->Polylines(scr.d(), gc, CoordModeOrigin, 2, a);
    EXPECT_EQ(row(3, 3, 11), "122222221");
    // Both ends are painted, so x 0 to 8 is nine pixels and x 9 stays 1.
    xSegment s = {0, 0, 8, 0};
    gc->ops->PolySegment(scr.d(), gc, 1, &s);
    EXPECT_EQ(row(0, 0, 9), "2222222221");
    // Dashes {4, 4}: a polyline continues the pattern across its joint.
    std::vector<GCValue> dash = {LineOnOffDash, CapNotLast};
    ChangeGC(gc, GCLineStyle | GCCapStyle, dash.data());
    uint8_t d44[2] = {4, 4};
    SetDashes(gc, 0, 2, d44);
    ValidateGC(scr.d(), gc);
    // The first piece draws x 0 to 2 and the second goes on from 3. Pixel 3 is still the fourth
    // pixel of the first dash; if the dashes restarted at the joint, the on run would reach x 6.
    DDXPointRec p[3] = {{0, 10}, {3, 10}, {8, 10}};
    gc->ops->Polylines(scr.d(), gc, CoordModeOrigin, 3, p);
    EXPECT_EQ(row(10, 0, 8), "222211111");
    // The cap pixel at an exact dash boundary falls in the next dash.
    ChangeGC(gc, GCCapStyle, &butt);
    ValidateGC(scr.d(), gc);
    // Pixels 0 to 3 are on and 4 to 7 off, so the cap pixel at 8 opens a new on dash and is
    // painted.
    DDXPointRec q[2] = {{0, 12}, {8, 12}};
    gc->ops->Polylines(scr.d(), gc, CoordModeOrigin, 2, q);
    EXPECT_EQ(row(12, 0, 9), "2222111121");
    // A start clipped by 10 pixels continues the dash pattern.
    GCValue notLast = CapNotLast;
    ChangeGC(gc, GCCapStyle, &notLast);
    // The pattern repeats every 8 pixels, so x 10 is at position 2 of an on dash. Two pixels of it
    // are left, then 12 to 15 are off and 16 to 19 on. If the dashes began anew at the clip edge,
    // x 12 and 13 would be painted too.
    xRectangle clip = {10, 0, 630, 480};
    SetClipRects(gc, 0, 0, 1, &clip, Unsorted);
    ValidateGC(scr.d(), gc);
    DDXPointRec c[2] = {{0, 14}, {40, 14}};
    gc->ops->Polylines(scr.d(), gc, CoordModeOrigin, 2, c);
    // The string starts two pixels left of the clip box. The final run of five is the off dash 36
    // to 39 plus the omitted last point at 40.
    EXPECT_EQ(row(14, 8, 40), "11"
                              "22"
                              "1111"
                              "2222"
                              "1111"
                              "2222"
                              "1111"
                              "2222"
                              "11111");
    EXPECT_EQ(scr.endRequest("scenarios"), "");
    FreeGC(gc);
}

TEST_F(Vga4Draw, MoreLineAndDashScenarios)
{
    // Here colours reach 15, so values from 10 up are shown as the letters a to f.
    auto row = [&](int y, int from, int to) {
        ref4::Drawable f = scr.frame();
        std::string s;
        for (int x = from; x <= to; x++)
            s += char(f.at(x, y) < 10 ? '0' + f.at(x, y) : 'a' + f.at(x, y) - 10);
        return s;
    };
    // A closed GXxor polyline XORs its start point once.
    GCPtr x = scr.gc(GCFunction | GCForeground, {GXxor, 0xF});
    ValidateGC(scr.d(), x);
    // The last point equals the first and must not be drawn again. One XOR of 0xF turns 1 into
    // 0xE, while a second would bring back 1.
    DDXPointRec closed[4] = {{20, 20}, {30, 20}, {30, 30}, {20, 20}};
    x->ops->Polylines(scr.d(), x, CoordModeOrigin, 4, closed);
    EXPECT_EQ(row(20, 19, 21), "1ee");
    EXPECT_EQ(scr.frame().at(20, 20), 0xE);
    // PolySegment restarts the dashes at each segment.
    GCPtr d = scr.gc(GCForeground | GCLineStyle | GCCapStyle, {2, LineOnOffDash, CapNotLast});
    uint8_t d22[2] = {2, 2};
    SetDashes(d, 0, 2, d22);
    ValidateGC(scr.d(), d);
    // Each segment paints pixels 0, 1, 4 and 5 and leaves off its last point at 6. Were the
    // pattern carried over, the second row would start in an off dash, six pixels into the
    // four-pixel cycle.
    xSegment segs[2] = {{0, 40, 6, 40}, {0, 42, 6, 42}};
    d->ops->PolySegment(scr.d(), d, 2, segs);
    EXPECT_EQ(row(40, 0, 7), "22112211");
    EXPECT_EQ(row(42, 0, 7), "22112211");
    // Double dashes draw the off dashes in the background.
    std::vector<GCValue> dbl = {5, LineDoubleDash};
    ChangeGC(d, GCBackground | GCLineStyle, dbl.data());
    uint8_t d44[2] = {4, 4};
    SetDashes(d, 0, 2, d44);
    ValidateGC(scr.d(), d);
    // Pixels 0 to 3 take the foreground 2 and 4 to 7 the background 5. CapNotLast still holds, so
    // x 8 keeps its 1.
    DDXPointRec p[3] = {{0, 44}, {3, 44}, {8, 44}};
    d->ops->Polylines(scr.d(), d, CoordModeOrigin, 3, p);
    EXPECT_EQ(row(44, 0, 9), "2222555511");
    // PolyPoint: CoordModePrevious leaves absolute points; GXnoop and plane
    // mask 0 touch nothing at all.
    DDXPointRec pts[3] = {{50, 50}, {2, 1}, {3, -1}};
    x->ops->PolyPoint(scr.d(), x, CoordModePrevious, 3, pts);
    EXPECT_EQ(pts[1].x, 52);
    EXPECT_EQ(pts[1].y, 51);
    EXPECT_EQ(pts[2].x, 55);
    EXPECT_EQ(pts[2].y, 50);
    EXPECT_EQ(scr.endRequest("scenarios"), "");
    // Plane mask 0x10 has no bit in the four planes, so it amounts to 0. Port accesses count too:
    // the request has to return before it sets up any register.
    for (auto [alu, pm] : {std::pair{GXnoop, 0xF}, {GXxor, 0x10}}) {
        std::vector<GCValue> v = {GCValue(alu), GCValue(pm)};
        ChangeGC(x, GCFunction | GCPlaneMask, v.data());
        ValidateGC(scr.d(), x);
        Io io = measure(scr, [&] { x->ops->PolyPoint(scr.d(), x, CoordModeOrigin, 3, pts); });
        EXPECT_EQ(io.reads + io.writes + io.ports, 0u) << "alu " << alu;
    }
    FreeGC(x);
    FreeGC(d);
}

// Axis-parallel lines in both directions keep the cap rule at their last
// point, and a joint under GXxor is drawn as often as the protocol says:
// once inside a polyline, once per segment end a PolySegment paints.
TEST_F(Vga4Draw, LastPointsAndJointsOfAxisLines)
{
    // One line request and the single pixel to look at after it.
    struct Case {
        const char *what;
        int alu, fg, cap;
        bool segments;
        // Flat x, y pairs. A polyline uses every pair as a point, while segments use two pairs,
        // four numbers, for each segment.
        std::vector<int16_t> coords; // polyline points, or segment ends
        int x, y, want;              // a pixel on a screen of pixel 1
    };
    // Under GXxor with 0xF the probed pixel tells how often it was painted: once gives 1 ^ 0xF =
    // 0xE, twice gives 1 again. Two butt segments that meet both paint the joint. With CapNotLast
    // the first segment leaves it out and the second paints it as its starting point.
    const Case cases[] = {
        {"upward, not last: last point left alone",
         GXcopy,
         5,
         CapNotLast,
         false,
         {100, 200, 100, 100},
         100,
         100,
         1},
        {"upward, not last: the one before painted",
         GXcopy,
         5,
         CapNotLast,
         false,
         {100, 200, 100, 100},
         100,
         101,
         5},
        {"upward, butt: last point painted",
         GXcopy,
         5,
         CapButt,
         false,
         {100, 200, 100, 100},
         100,
         100,
         5},
        {"downward, not last: last point left alone",
         GXcopy,
         5,
         CapNotLast,
         false,
         {100, 100, 100, 200},
         100,
         200,
         1},
        {"leftward, not last: last point left alone",
         GXcopy,
         5,
         CapNotLast,
         false,
         {200, 50, 100, 50},
         100,
         50,
         1},
        {"xor polyline joint: once",
         GXxor,
         0xF,
         CapButt,
         false,
         {20, 60, 30, 60, 30, 70},
         30,
         60,
         0xE},
        {"xor polyline joint, not last: once",
         GXxor,
         0xF,
         CapNotLast,
         false,
         {20, 60, 30, 60, 30, 70},
         30,
         60,
         0xE},
        {"xor polyline upward joint: once",
         GXxor,
         0xF,
         CapNotLast,
         false,
         {60, 90, 60, 80, 70, 80},
         60,
         80,
         0xE},
        {"xor segments meeting, butt: twice",
         GXxor,
         0xF,
         CapButt,
         true,
         {40, 60, 50, 60, 50, 60, 50, 70},
         50,
         60,
         1},
        {"xor segments meeting, not last: once",
         GXxor,
         0xF,
         CapNotLast,
         true,
         {40, 60, 50, 60, 50, 60, 50, 70},
         50,
         60,
         0xE},
    };
    for (const Case &c : cases) {
        // Each case starts from a screen filled with 1, so XOR results are known and nothing
        // carries over from the case before.
        ref4::Drawable blank(scr.width(), scr.height());
        std::fill(blank.px.begin(), blank.px.end(), uint8_t(1));
        scr.load(blank);
        GCPtr gc = scr.gc(GCFunction | GCForeground | GCCapStyle,
                          {GCValue(c.alu), GCValue(c.fg), GCValue(c.cap)});
        ValidateGC(scr.d(), gc);
        ref4::Font font;
        ref4::GCState st = hostref::gcStateOf(gc, scr.d(), font);
        ref4::Drawable want = blank;
        std::vector<ref4::Point> pts;
        for (size_t i = 0; i + 1 < c.coords.size(); i += 2)
            pts.push_back({c.coords[i], c.coords[i + 1]});
        if (c.segments) {
            std::vector<xSegment> segs;
            std::vector<ref4::Segment> rsegs;
            // Every two points make one segment, so a shared joint appears twice in the list.
            for (size_t i = 0; i + 1 < pts.size(); i += 2) {
                segs.push_back({int16_t(pts[i].x), int16_t(pts[i].y), int16_t(pts[i + 1].x),
                                int16_t(pts[i + 1].y)});
                rsegs.push_back({pts[i].x, pts[i].y, pts[i + 1].x, pts[i + 1].y});
            }
            gc->ops->PolySegment(scr.d(), gc, int(segs.size()), segs.data());
            ref4::poly_segment(want, st, rsegs);
        } else {
            std::vector<DDXPointRec> line;
            for (auto p : pts)
                line.push_back({int16_t(p.x), int16_t(p.y)});
            gc->ops->Polylines(scr.d(), gc, CoordModeOrigin, int(line.size()), line.data());
            ref4::poly_line(want, st, ref4::Coord::origin, pts);
        }
        ASSERT_EQ(scr.endRequest(c.what), "") << c.what;
        ref4::Drawable got = scr.frame();
        // The stated value is checked apart from the ref4 comparison, so the test still fails if
        // the module and ref4 share the same mistake. Both checks are non-fatal, and the remaining
        // cases run anyway.
        EXPECT_EQ(got.at(c.x, c.y), c.want) << c.what;
        EXPECT_EQ(ref4::diff(want, got), "") << c.what;
        FreeGC(gc);
    }
}

// A glyph after a narrow one reaching left of the first glyph's ink, at the
// screen's left edge: the run's box must hold it, or the ink would be
// written left of the frame.
TEST_F(Vga4Draw, LaterGlyphsInkCountsForTheClipTest)
{
    // The fields are left bearing, right bearing, width, ascent, descent and attributes. B has
    // five columns starting 3 pixels left of its origin. With the text at x 1, A's ink is at 1,
    // B's origin is at 2, and B's ink runs from -1 to 3, so its first column is off the screen.
    xCharInfo m[2] = {{0, 1, 1, 3, 0, 0}, {-3, 2, 2, 3, 0, 0}};
    // The lowest bit is the leftmost column; 0x11 sets B's two outer columns and 0x1F all five.
    static const uint32_t a[3] = {1, 1, 1}, b[3] = {0x1F, 0x11, 0x1F};
    const uint32_t *rows[2] = {a, b};
    FontPtr f = MakeFont('A', 'B', m, rows, 3, 0);
    ASSERT_TRUE(f);
    GCValue fv = reinterpret_cast<GCValue>(f);
    GCPtr gc = scr.gc(GCForeground | GCFont, {2, fv});
    ValidateGC(scr.d(), gc);
    // These metrics must select the general glyph routine, the one whose clip test is checked
    // here.
    ASSERT_EQ(gc->ops->PolyGlyphBlt, vga4PolyGlyphBlt);
    ref4::Font font;
    ref4::GCState st = hostref::gcStateOf(gc, scr.d(), font);
    ref4::Drawable want = scr.frame();
    char ab[] = "AB";
    miPolyText8(scr.d(), gc, 1, 10, 2, ab);
    ref4::poly_text(want, st, 1, 10, "AB");
    ASSERT_EQ(scr.endRequest("text at the edge"), "");
    EXPECT_EQ(ref4::diff(want, scr.frame()), "");
    FreeGC(gc);
    CloseFont(f);
}

// A glyph whose box starts left of the screen on its first row: only bytes
// with bits to draw are touched, so nothing is written before the frame
// buffer (the emulator stops the process on such an access).
TEST_F(Vga4Draw, GlyphClippedAtTheTopLeftCornerStaysInTheFrameBuffer)
{
    // The box is eight columns wide and starts 4 left of the origin, so at x 2 it covers -2 to 5.
    xCharInfo m[1] = {{-4, 4, 8, 3, 0, 0}};
    // 0xE0 sets columns 5 to 7 of the box, which land on x 3 to 5. All the ink is visible although
    // the box begins in the byte before the row.
    static const uint32_t a[3] = {0xE0, 0xE0, 0xE0};
    const uint32_t *rows[1] = {a};
    FontPtr f = MakeFont('A', 'A', m, rows, 3, 0);
    ASSERT_TRUE(f);
    GCValue fv = reinterpret_cast<GCValue>(f);
    GCPtr gc = scr.gc(GCForeground | GCFont, {5, fv});
    ValidateGC(scr.d(), gc);
    ref4::Font font;
    ref4::GCState st = hostref::gcStateOf(gc, scr.d(), font);
    ref4::Drawable want = scr.frame();
    char text[] = "A";
    // With the baseline at 3 and an ascent of 3 the top row of the glyph is screen row 0, where
    // the byte to the left would lie before the start of the frame buffer.
    miPolyText8(scr.d(), gc, 2, 3, 1, text);
    ref4::poly_text(want, st, 2, 3, "A");
    ASSERT_EQ(scr.endRequest("text at the corner"), "");
    EXPECT_EQ(ref4::diff(want, scr.frame()), "");
    FreeGC(gc);
    CloseFont(f);
}

// Image text whose glyphs advance to the left paints its background box to
// the left of the origin.
TEST_F(Vga4Draw, ImageTextWithANegativeWidthPaintsLeftOfTheOrigin)
{
    // Each glyph moves the origin 6 pixels left, so two of them make a background box from x 88 to
    // 99. The ascent of 4 and descent of 1 give it rows 46 to 50 for a baseline at 50.
    xCharInfo m = {0, 4, -6, 4, 1, 0};
    static const uint32_t rows[5] = {0xF, 0x9, 0x9, 0xF, 0x0};
    const uint32_t *pr = rows;
    FontPtr f = MakeFont('A', 'A', &m, &pr, 4, 1);
    ASSERT_TRUE(f);
    GCValue fv = reinterpret_cast<GCValue>(f);
    GCPtr gc = scr.gc(GCForeground | GCBackground | GCFont, {2, 6, fv});
    ValidateGC(scr.d(), gc);
    ref4::Font font;
    ref4::GCState st = hostref::gcStateOf(gc, scr.d(), font);
    ref4::Drawable want = scr.frame();
    // Only this local copy of the table is changed, so other GCs that use the same table are not
    // affected.
    GCOps ops = *gc->ops; // the module's image text over the host's glyphs
    GCOps *keep = gc->ops;
    ops.PolyGlyphBlt = miPolyGlyphBlt;
    gc->ops = &ops;
    // Both entries are the font's first glyph, A, so the call draws the same text as the "AA"
    // given to ref4.
    CharInfoPtr ci[2] = {&f->glyphs[0], &f->glyphs[0]};
    vga4ImageGlyphBlt(scr.d(), gc, 100, 50, 2, ci, nullptr);
    // The original table goes back before FreeGC and before the local copy leaves scope, or the GC
    // would be left pointing at a dead object.
    gc->ops = keep;
    ref4::image_text(want, st, 100, 50, "AA");
    ASSERT_EQ(ref4::diff(want, scr.frame()), "");
    // Row 46 is the top of the box. x 88 is 100 - 12 and lies left of the second glyph's ink at 94
    // to 97, so it shows the background 6.
    EXPECT_EQ(scr.frame().at(88, 46), 6) << "the box starts 12 pixels left of the origin";
    EXPECT_EQ(scr.frame().at(100, 46), 2) << "the first glyph at the origin";
    // The foreground in the GC has to be the caller's again after the call, although the box was
    // painted in the background colour.
    EXPECT_EQ(gc->fgPixel, 2u);
    EXPECT_EQ(scr.endRequest("image text"), "");
    FreeGC(gc);
    CloseFont(f);
}

} // namespace
