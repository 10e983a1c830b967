// The reference renderer against cases worked by hand from the protocol's
// drawing rules, and against its own properties (clipping, round trips).
#include "tests/vga4/ref4.h"

#include <gtest/gtest.h>

#include <random>

namespace
{

using namespace ref4;

// Row y of d as pixel values from x0 to x1 inclusive.
std::vector<int> row(const Drawable &d, int y, int x0, int x1)
{
    // Both ends are included, so x0 4 and x1 6 give three values. `Drawable::at` indexes `px`
    // without a bounds check, so the caller must keep y and the whole range inside the drawable.
    std::vector<int> out;
    for (int x = x0; x <= x1; x++)
        out.push_back(d.at(x, y));
    return out;
}

// Row f of the table is the number f in binary, with the (0,0) result as the high bit. The order
// of the `Function` enumerators therefore matters: `GXxor` must be 6, whose row is 0,1,1,0.
TEST(Ref4, RasterFunctionsFollowTheirTruthTables)
{
    // Result bit for (src, dst) = (0,0), (0,1), (1,0), (1,1).
    const int truth[16][4] = {{0, 0, 0, 0}, {0, 0, 0, 1}, {0, 0, 1, 0}, {0, 0, 1, 1},
                              {0, 1, 0, 0}, {0, 1, 0, 1}, {0, 1, 1, 0}, {0, 1, 1, 1},
                              {1, 0, 0, 0}, {1, 0, 0, 1}, {1, 0, 1, 0}, {1, 0, 1, 1},
                              {1, 1, 0, 0}, {1, 1, 0, 1}, {1, 1, 1, 0}, {1, 1, 1, 1}};
    // All 4096 combinations of function, source and destination are tried. The assertion ends the
    // test at the first mismatch.
    for (int f = 0; f < 16; f++)
        for (int s = 0; s < 16; s++)
            for (int d = 0; d < 16; d++) {
                int want = 0;
                // Each bit of the pixel is looked up by itself, at column src * 2 + dst. For
                // function 6 with s 5 and d 3, bits 0 to 3 use columns 3, 1, 2 and 0, giving 0, 1,
                // 1, 0 and so want 6, which is 5 xor 3.
                for (int b = 0; b < 4; b++)
                    want |= truth[f][(s >> b & 1) * 2 + (d >> b & 1)] << b;
                ASSERT_EQ(rop(f, uint8_t(s), uint8_t(d)), want) << "function " << f;
            }
}

TEST(Ref4, PlaneMaskKeepsOtherPlanes)
{
    // Each result is worked as (f & pm) | (before & ~pm). For `GXxor` with pm 5, fg 15 and before
    // 1, the function gives 14, the mask keeps 4 of it, and nothing of the old 1 survives outside
    // the mask, so after is 4. A zero mask leaves the pixel as it was.
    struct {
        int function;
        unsigned pm, fg;
        int before, after;
    } cases[] = {
        {GXset, 0x10, 0, 0x6, 0x6}, // only the low four bits count
        {GXset, 0x3, 0, 0x4, 0x7},     {GXxor, 0x5, 0xF, 0x1, 0x4},
        {GXcopy, 0xF, 0x1A, 0x0, 0xA}, // and only the low four bits of fg
        {GXinvert, 0x8, 0, 0x1, 0x9},  {GXcopy, 0, 7, 0x3, 0x3},
    };
    for (const auto &c : cases) {
        Drawable d(4, 1, uint8_t(c.before));
        GCState gc;
        gc.function = c.function;
        gc.plane_mask = c.pm;
        gc.fg = c.fg;
        // The rectangle covers x 1 and 2 of a row of four, so the pixels at x 0 and 3 show that
        // nothing spills over either edge.
        Rect r{1, 0, 2, 1};
        poly_fill_rect(d, gc, std::span(&r, 1));
        EXPECT_EQ(row(d, 0, 0, 3), (std::vector<int>{c.before, c.after, c.after, c.before}))
            << "function " << c.function << " pm " << c.pm;
    }
}

// The lists leave out the end point, so a line whose ends coincide gives no pixels at all. Whether
// an end point is drawn is a matter of the cap style, which the next test covers.
TEST(Ref4, BresenhamIsUnbiased)
{
    // A tie moves the minor axis in the direction of travel. From (0,0) to (4,2) the exact y at x
    // 1 is 0.5 and steps to 1; from (4,2) back, the exact y at x 3 is 1.5 and steps to 1. The two
    // directions thus visit different pixels, and reversing a line's ends is not a harmless
    // change.
    struct {
        Segment s;
        std::vector<std::pair<int, int>> pixels;
    } cases[] = {
        {{0, 0, 4, 2}, {{0, 0}, {1, 1}, {2, 1}, {3, 2}}},
        {{4, 2, 0, 0}, {{4, 2}, {3, 1}, {2, 1}, {1, 0}}}, // ties step the minor axis both ways
        {{0, 0, 2, 1}, {{0, 0}, {1, 1}}},
        {{2, 1, 0, 0}, {{2, 1}, {1, 0}}},
        {{0, 0, 1, 3}, {{0, 0}, {0, 1}, {1, 2}}},
        {{0, 0, 3, 3}, {{0, 0}, {1, 1}, {2, 2}}},
        {{5, 5, 5, 5}, {}},
        {{0, 0, -3, 0}, {{0, 0}, {-1, 0}, {-2, 0}}},
    };
    for (const auto &c : cases) {
        // `Point` has no equality operator, so the points are turned into pairs, which can be
        // compared as whole vectors in visiting order.
        std::vector<std::pair<int, int>> got;
        for (Point p : bresenham(c.s.x1, c.s.y1, c.s.x2, c.s.y2))
            got.push_back({p.x, p.y});
        EXPECT_EQ(got, c.pixels) << c.s.x1 << "," << c.s.y1 << " -> " << c.s.x2 << "," << c.s.y2;
    }
}

TEST(Ref4, SolidLineCapsAndLastPoint)
{
    // Background pixels are 1 and drawn ones 2. Each row is read from x0 to x1 inclusive and takes
    // in at least one pixel beyond the line. Leftwards from x 10 to x 4, `Cap::not_last` leaves
    // the pixel at x 4 alone while `Cap::butt` draws it. The same rule makes a zero-length line
    // either vanish or become a single pixel.
    struct {
        const char *what;
        bool segment;
        Cap cap;
        std::vector<Point> pts;
        int y, x0, x1;
        std::vector<int> want;
    } cases[] = {
        {"polyline leftwards, not last",
         false,
         Cap::not_last,
         {{10, 3}, {4, 3}},
         3,
         3,
         11,
         {1, 1, 2, 2, 2, 2, 2, 2, 1}},
        {"polyline leftwards, butt",
         false,
         Cap::butt,
         {{10, 3}, {4, 3}},
         3,
         3,
         11,
         {1, 2, 2, 2, 2, 2, 2, 2, 1}},
        {"segment, not last",
         true,
         Cap::not_last,
         {{0, 0}, {8, 0}},
         0,
         0,
         9,
         {2, 2, 2, 2, 2, 2, 2, 2, 1, 1}},
        {"segment, butt",
         true,
         Cap::butt,
         {{0, 0}, {8, 0}},
         0,
         0,
         9,
         {2, 2, 2, 2, 2, 2, 2, 2, 2, 1}},
        {"zero-length polyline, butt", false, Cap::butt, {{5, 5}, {5, 5}}, 5, 4, 6, {1, 2, 1}},
        {"zero-length polyline, not last",
         false,
         Cap::not_last,
         {{5, 5}, {5, 5}},
         5,
         4,
         6,
         {1, 1, 1}},
        {"zero-length segment, butt", true, Cap::butt, {{5, 5}, {5, 5}}, 5, 4, 6, {1, 2, 1}},
    };
    for (const auto &c : cases) {
        Drawable d(16, 8, 1);
        GCState gc;
        gc.fg = 2;
        gc.cap = c.cap;
        // Both requests get the same two end points. They take different types, so the points are
        // repacked as a `Segment` for `poly_segment`.
        if (c.segment) {
            Segment s{c.pts[0].x, c.pts[0].y, c.pts[1].x, c.pts[1].y};
            poly_segment(d, gc, std::span(&s, 1));
        } else {
            poly_line(d, gc, Coord::origin, c.pts);
        }
        EXPECT_EQ(row(d, c.y, c.x0, c.x1), c.want) << c.what;
    }
}

// Xor makes repeated drawing visible: 1 xor 15 is 14, and a second pass would bring the pixel back
// to 1. The cap stays at its default, butt, so the final end point would be drawn if it did not
// coincide with the first point. The joint at (30,20) must likewise be drawn once.
TEST(Ref4, ClosedXorPolylineDrawsItsCornerOnce)
{
    Drawable d(40, 40, 1);
    GCState gc;
    gc.function = GXxor;
    gc.fg = 0xF;
    std::vector<Point> pts = {{20, 20}, {30, 20}, {30, 30}, {20, 20}};
    poly_line(d, gc, Coord::origin, pts);
    EXPECT_EQ(d.at(20, 20), 0xE);
    EXPECT_EQ(d.at(30, 20), 0xE);
    EXPECT_EQ(d.at(25, 25), 0xE);
    // CoordModePrevious gives the same figure.
    Drawable e(40, 40, 1);
    // After the first point each entry is an offset from the one before, so the running sums are
    // (20,20), (30,20), (30,30) and (20,20), the same path as above.
    std::vector<Point> rel = {{20, 20}, {10, 0}, {0, 10}, {-10, -10}};
    poly_line(e, gc, Coord::previous, rel);
    EXPECT_EQ(diff(d, e), "");
}

TEST(Ref4, DashedLines)
{
    // Pixels read 1 where untouched, 2 for fg and 5 for bg. In the clipped case the period is 8
    // and x 8 to 11 is an on dash, so the box starting at x 10 shows two pixels of it before the
    // gap at x 12. The list {1, 2, 3} runs as on 1, off 2, on 3, off 1, on 2, off 3, so the roles
    // swap on the second pass. In the butt case with 8 pixels both dashes are used up, and the end
    // pixel at x 8 begins a fresh on dash.
    struct {
        const char *what;
        LineStyle style;
        Cap cap;
        std::vector<uint8_t> dashes;
        int offset;
        bool segments;
        std::vector<Point> pts; // pairs for segments
        std::vector<Box> clip;
        int y, x1;
        std::vector<int> want; // from x 0
    } cases[] = {
        {"dash continues across the joint",
         LineStyle::on_off_dash,
         Cap::not_last,
         {4, 4},
         0,
         false,
         {{0, 0}, {3, 0}, {8, 0}},
         {},
         0,
         9,
         {2, 2, 2, 2, 1, 1, 1, 1, 1, 1}},
        {"double dash fills the gap with bg",
         LineStyle::double_dash,
         Cap::not_last,
         {4, 4},
         0,
         false,
         {{0, 0}, {3, 0}, {8, 0}},
         {},
         0,
         9,
         {2, 2, 2, 2, 5, 5, 5, 5, 1, 1}},
        {"segments restart the pattern",
         LineStyle::on_off_dash,
         Cap::not_last,
         {2, 2},
         0,
         true,
         {{0, 2}, {6, 2}, {0, 4}, {6, 4}},
         {},
         4,
         7,
         {2, 2, 1, 1, 2, 2, 1, 1}},
        {"a clipped start keeps the unclipped phase",
         LineStyle::on_off_dash,
         Cap::not_last,
         {4, 4},
         0,
         false,
         {{0, 6}, {40, 6}},
         {{10, 0, 64, 16}},
         6,
         40,
         {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 1, 1, 1, 1, 2, 2, 2, 2, 1,
          1, 1, 1, 2, 2, 2, 2, 1, 1, 1, 1, 2, 2, 2, 2, 1, 1, 1, 1, 1}},
        {"a dash used up at the end: the cap falls in the next dash",
         LineStyle::on_off_dash,
         Cap::butt,
         {4, 4},
         0,
         false,
         {{0, 8}, {8, 8}},
         {},
         8,
         9,
         {2, 2, 2, 2, 1, 1, 1, 1, 2, 1}},
        {"last pixel in an off dash stays",
         LineStyle::on_off_dash,
         Cap::butt,
         {4, 4},
         0,
         false,
         {{0, 8}, {6, 8}},
         {},
         8,
         7,
         {2, 2, 2, 2, 1, 1, 1, 1}},
        {"double dash: last pixel in an off dash is bg",
         LineStyle::double_dash,
         Cap::butt,
         {4, 4},
         0,
         false,
         {{0, 8}, {6, 8}},
         {},
         8,
         7,
         {2, 2, 2, 2, 5, 5, 5, 1}},
        {"offset equal to the dash moves on",
         LineStyle::on_off_dash,
         Cap::not_last,
         {4, 4},
         4,
         false,
         {{0, 0}, {9, 0}},
         {},
         0,
         9,
         {1, 1, 1, 1, 2, 2, 2, 2, 1, 1}},
        {"odd list repeats itself",
         LineStyle::double_dash,
         Cap::not_last,
         {1, 2, 3},
         0,
         false,
         {{0, 0}, {12, 0}},
         {},
         0,
         12,
         {2, 5, 5, 2, 2, 2, 5, 2, 2, 5, 5, 5, 1}},
    };
    for (const auto &c : cases) {
        Drawable d(64, 16, 1);
        GCState gc;
        gc.fg = 2;
        gc.bg = 5;
        gc.line_style = c.style;
        gc.cap = c.cap;
        gc.dashes = c.dashes;
        gc.dash_offset = c.offset;
        // The flag is set just for cases that list boxes, because `clip_set` with an empty list
        // means that nothing is drawn.
        if (!c.clip.empty()) {
            gc.clip_set = true;
            gc.clip = c.clip;
        }
        if (c.segments) {
            std::vector<Segment> segs;
            // Points are taken two at a time, so a segment case needs an even number of them; a
            // leftover point would be dropped.
            for (size_t i = 0; i + 1 < c.pts.size(); i += 2)
                segs.push_back({c.pts[i].x, c.pts[i].y, c.pts[i + 1].x, c.pts[i + 1].y});
            poly_segment(d, gc, segs);
            // The first segment is expected at y 2, while the case's own y names the row of the
            // second. Both rows must match the same list. With a period of 4 and 6 pixels per
            // segment, a pattern carried over would start the second row in the gap.
            EXPECT_EQ(row(d, 2, 0, c.x1), c.want) << c.what << " (first segment)";
        } else {
            poly_line(d, gc, Coord::origin, c.pts);
        }
        EXPECT_EQ(row(d, c.y, 0, c.x1), c.want) << c.what;
    }
}

TEST(Ref4, DashSteppingMovesOnAtTheBoundary)
{
    GCState gc;
    gc.dashes = {4, 4};
    struct {
        // The fields are the offset given, the expected dash index and the pixels used within that
        // dash. The list has a period of 8: 13 leaves 5, which is one pixel into dash 1, and 65535
        // leaves 7, three pixels into dash 1. An offset of 4 gives index 1 with 0 used, not index
        // 0 with 4 used.
        int offset, index, within;
    } cases[] = {{0, 0, 0}, {3, 0, 3}, {4, 1, 0}, {8, 0, 0}, {13, 1, 1}, {65535, 1, 3}};
    for (const auto &c : cases) {
        gc.dash_offset = c.offset;
        DashPos p = dash_start(gc);
        EXPECT_EQ(p.index, c.index) << c.offset;
        EXPECT_EQ(p.offset, c.within) << c.offset;
    }
}

// Drawing through a clip equals drawing unclipped and keeping only the
// pixels inside the clip.
TEST(Ref4, ClippedIsUnclippedWithinTheClip)
{
    // The seed is fixed and the generator's sequence is set by the C++ standard, so a failing case
    // number can be reproduced. Adding, removing or reordering `rng` calls changes the cases that
    // follow.
    std::mt19937 rng(7);
    for (int iter = 0; iter < 300; iter++) {
        GCState gc;
        gc.function = int(rng() % 16);
        gc.fg = rng() % 16;
        gc.bg = rng() % 16;
        gc.line_style = LineStyle(rng() % 3);
        // The modulus keeps to `Cap::not_last` and `Cap::butt`, the first two enumerators. Line
        // styles, in contrast, range over all three values.
        gc.cap = Cap(rng() % 2);
        // Adding 1 keeps the lengths between 1 and 5, since `GCState` requires dashes longer than
        // 0.
        gc.dashes = {uint8_t(1 + rng() % 5), uint8_t(1 + rng() % 5)};
        gc.dash_offset = int(rng() % 9);
        std::vector<Point> pts;
        // The bound is drawn again on each pass, yet the count stays between two and four: i 0 and
        // 1 always pass, and i 4 never does. Points fall in x -10 to 49 and y -5 to 34, so lines
        // also cross the edges of the 40 by 30 drawable.
        for (int i = 0; i < 2 + int(rng() % 3); i++)
            pts.push_back({int(rng() % 60) - 10, int(rng() % 40) - 5});
        Drawable base(40, 30);
        for (auto &p : base.px)
            p = uint8_t(rng() % 16);
        Drawable whole = base, clipped = base;
        // The unclipped picture must be drawn before `clip_set` is turned on, since the same GC
        // serves both calls.
        poly_line(whole, gc, Coord::origin, pts);
        gc.clip_set = true;
        // Boxes are at least one pixel in each direction, and may overlap or reach past the
        // drawable. Overlap matters for functions such as xor, where a pixel lying in two boxes
        // must still be drawn once.
        for (int i = 0; i < 3; i++) {
            int x = int(rng() % 40), y = int(rng() % 30);
            gc.clip.push_back({x, y, x + 1 + int(rng() % 20), y + 1 + int(rng() % 20)});
        }
        poly_line(clipped, gc, Coord::origin, pts);
        for (int y = 0; y < 30; y++)
            for (int x = 0; x < 40; x++)
                ASSERT_EQ(clipped.at(x, y), gc.clipped_out(x, y) ? base.at(x, y) : whole.at(x, y))
                    << "case " << iter << " at " << x << "," << y;
    }
}

// Tile cells are found from the distance to the pattern origin, not from the left edge of the
// shape drawn or from the drawable's corner.
TEST(Ref4, TilesFollowThePatternOrigin)
{
    // An 8x1 tile in a window at x 3 whose pattern origin is the window's.
    Drawable d(64, 4, 1);
    GCState gc;
    gc.fill = Fill::tiled;
    gc.tile = Drawable(8, 1, 5);
    gc.tile.set(0, 0, 2);
    gc.ts_x = 3;
    Rect r{3, 0, 40, 1};
    poly_fill_rect(d, gc, std::span(&r, 1));
    for (int x = 0; x < 64; x++) {
        // The rectangle covers x 3 to 42. The marked tile column 0 falls at x 3, 11, 19 and so on,
        // and pixels on either side keep the background 1.
        int want = x < 3 || x > 42 ? 1 : ((x - 3) % 8 == 0 ? 2 : 5);
        EXPECT_EQ(d.at(x, 0), want) << x;
    }
    // A 4x3 tile with y origin 4: row y uses tile row (y - 4) mod 3.
    Drawable t(8, 8, 0);
    // The twelve cells hold the distinct values 0 to 11, so a wrong row or column shows up in the
    // value itself.
    gc.tile = Drawable(4, 3);
    for (int y = 0; y < 3; y++)
        for (int x = 0; x < 4; x++)
            gc.tile.set(x, y, uint8_t(y * 4 + x));
    gc.ts_x = 0;
    gc.ts_y = 4;
    std::vector<Span> spans;
    for (int y = 0; y < 8; y++)
        spans.push_back({0, y, 8});
    fill_spans(t, gc, spans);
    // Adding 2 is the same as subtracting 4 modulo 3, but keeps the operand of % non-negative. For
    // y 0, -4 % 3 would give -1 in C++, while (0 + 2) % 3 gives tile row 2 as wanted.
    for (int y = 0; y < 8; y++)
        for (int x = 0; x < 8; x++)
            EXPECT_EQ(t.at(x, y), ((y + 2) % 3) * 4 + x % 4) << x << "," << y;
    // The default tile is the foreground.
    gc.tile = Drawable();
    gc.fg = 9;
    fill_spans(t, gc, std::span(spans).first(1));
    EXPECT_EQ(row(t, 0, 0, 2), (std::vector<int>{9, 9, 9}));
}

TEST(Ref4, Stipples)
{
    // With the origin at x 1, stipple column 0 lands on x 1 and 4, which sets those pixels in row
    // 0. In row 1 the set column is 2, at x 0, 3 and 6; x 0 lies left of the origin, so the
    // pattern must repeat in that direction too.
    Bitmap st(3, 2);
    st.set(0, 0, 1);
    st.set(2, 1, 1);
    GCState gc;
    gc.stipple = st;
    gc.fg = 3;
    gc.bg = 12;
    gc.ts_x = 1;
    Rect r{0, 0, 7, 2};
    struct {
        Fill fill;
        int function;
        std::vector<int> row0, row1;
    } cases[] = {
        {Fill::stippled, GXcopy, {1, 3, 1, 1, 3, 1, 1}, {3, 1, 1, 3, 1, 1, 3}},
        {Fill::opaque_stippled, GXcopy, {12, 3, 12, 12, 3, 12, 12}, {3, 12, 12, 3, 12, 12, 3}},
        // GXand with fg 0 clears only where the stipple is set.
        {Fill::stippled, GXand, {1, 0, 1, 1, 0, 1, 1}, {0, 1, 1, 0, 1, 1, 0}},
    };
    for (const auto &c : cases) {
        Drawable d(7, 2, 1);
        gc.fill = c.fill;
        gc.function = c.function;
        // The and case needs fg 0 to show a change over the background 1: set stipple bits give 1
        // and 0, which is 0, and the others keep 1. This replaces the fg chosen before the loop.
        gc.fg = c.function == GXand ? 0 : 3;
        poly_fill_rect(d, gc, std::span(&r, 1));
        EXPECT_EQ(row(d, 0, 0, 6), c.row0) << int(c.fill);
        EXPECT_EQ(row(d, 1, 0, 6), c.row1) << int(c.fill);
    }
}

TEST(Ref4, PointsUseTheForegroundWhateverTheFill)
{
    Drawable d(8, 8, 1);
    GCState gc;
    gc.fill = Fill::stippled;
    // The single stipple bit is 0, so no pixel would be drawn if the points honoured the fill.
    gc.stipple = Bitmap(1, 1, 0);
    gc.fg = 6;
    // The offsets add up to (1,1), (3,1), (-2,1) and (18,21). The last two lie outside the 8 by 8
    // drawable and must be dropped without touching memory beyond it.
    std::vector<Point> pts = {{1, 1}, {2, 0}, {-5, 0}, {20, 20}};
    poly_point(d, gc, Coord::previous, pts);
    EXPECT_EQ(d.at(1, 1), 6);
    EXPECT_EQ(d.at(3, 1), 6);
    EXPECT_EQ(d.at(0, 1), 1); // (-2, 1) is outside
}

TEST(Ref4, CopyAreaOverlapsReadASnapshot)
{
    // The shifts move the copy down and right, left, up, and by 8 pixels on each axis. In each
    // case the source and destination overlap, so a copy in a fixed order without a snapshot would
    // read pixels it had already overwritten for some of them.
    for (Point shift : {Point{1, 1}, Point{-1, 0}, Point{0, -1}, Point{8, 0}, Point{0, -8}}) {
        Drawable d(64, 64, 1);
        for (int j = 0; j < 32; j++)
            for (int i = 0; i < 32; i++)
                d.set(16 + i, 16 + j, uint8_t((i + 3 * j) & 0xF));
        Drawable before = d;
        GCState gc;
        copy_area(d, d, gc, 16, 16, 32, 32, 16 + shift.x, 16 + shift.y);
        for (int y = 0; y < 64; y++)
            for (int x = 0; x < 64; x++) {
                // i and j are the offsets within the copied block. Pixels outside the destination
                // must equal `before`, which includes the part of the old block that the copy did
                // not cover.
                int i = x - 16 - shift.x, j = y - 16 - shift.y;
                int want =
                    (i >= 0 && j >= 0 && i < 32 && j < 32) ? (i + 3 * j) & 0xF : before.at(x, y);
                ASSERT_EQ(d.at(x, y), want) << shift.x << "," << shift.y << " at " << x << "," << y;
            }
    }
    // Source pixels outside the source are not copied.
    Drawable src(4, 4, 7), dst(8, 8, 1);
    GCState gc;
    // From (2,2) a 4 by 4 source has just 2 by 2 pixels left, so two pixels per row arrive and the
    // rest of the 4 by 4 destination keeps its 1.
    copy_area(src, dst, gc, 2, 2, 4, 4, 0, 0);
    EXPECT_EQ(row(dst, 0, 0, 4), (std::vector<int>{7, 7, 1, 1, 1}));
    EXPECT_EQ(dst.at(0, 2), 1);
}

TEST(Ref4, CopyPlane)
{
    // Each row takes four bytes with the lowest bit leftmost. 0x55 starts with a set bit, so x 5
    // becomes fg 4 and x 6 bg 2; 0xAA starts with a clear one, so at x 13 and 14 the order is
    // reversed.
    const uint8_t rows[] = {0x55, 0xAA, 0, 0, 0xFF, 0, 0, 0};
    Bitmap bm = from_bitmap_rows(16, 2, rows);
    Drawable d(32, 16, 1);
    GCState gc;
    gc.fg = 4;
    gc.bg = 2;
    ASSERT_TRUE(copy_plane(bm, d, gc, 0, 0, 16, 2, 5, 7, 1));
    EXPECT_EQ(d.at(5, 7), 4);
    EXPECT_EQ(d.at(6, 7), 2);
    EXPECT_EQ(d.at(13, 7), 2);
    EXPECT_EQ(d.at(14, 7), 4);
    EXPECT_EQ(row(d, 8, 4, 21),
              (std::vector<int>{1, 4, 4, 4, 4, 4, 4, 4, 4, 2, 2, 2, 2, 2, 2, 2, 2, 1}));
    // A bitmap has depth 1, so plane 1 is the single one accepted and 2 must be refused.
    EXPECT_FALSE(copy_plane(bm, d, gc, 0, 0, 16, 2, 5, 7, 2));
    // From a 4-bit source, plane 2 of each pixel chooses fg or bg.
    Drawable src(4, 1);
    // The pixels are 0, 2, 4 and 6. Plane value 4 is set in the last two, giving bg, bg, fg, fg.
    for (int x = 0; x < 4; x++)
        src.set(x, 0, uint8_t(x * 2));
    ASSERT_TRUE(copy_plane(src, d, gc, 0, 0, 4, 1, 0, 0, 4));
    EXPECT_EQ(row(d, 0, 0, 3), (std::vector<int>{2, 2, 4, 4}));
    // 3 names two planes at once, and 16 lies beyond the four planes of the source; both are
    // refused.
    EXPECT_FALSE(copy_plane(src, d, gc, 0, 0, 4, 1, 0, 0, 3));
    EXPECT_FALSE(copy_plane(src, d, gc, 0, 0, 4, 1, 0, 0, 16));
}

TEST(Ref4, PutImageFormats)
{
    // XYPixmap, plane mask 0x5, over pixels 0xA; planes 3, 2, 1, 0 in order.
    const uint8_t xy[] = {0xFF, 0xFF, 0, 0, 0xFF, 0, 0, 0, 0xFF, 0xFF, 0, 0, 0x0F, 0x0F, 0, 0};
    // Pixels 4 to 7 have planes 3, 2 and 1 set, which is 14. The mask 5 takes 4 from that, and the
    // old 10 keeps its 8 and 2, giving 14. Bits of the image in planes 3 and 1 have no effect
    // here.
    Drawable d(16, 1, 0xA);
    GCState gc;
    gc.plane_mask = 0x5;
    ASSERT_TRUE(put_image(d, gc, 4, 0, 0, 16, 1, 0, Format::xy_pixmap, xy));
    EXPECT_EQ(row(d, 0, 0, 15),
              (std::vector<int>{15, 15, 15, 15, 14, 14, 14, 14, 11, 11, 11, 11, 10, 10, 10, 10}));
    // ZPixmap of one pixel; XYBitmap with a left pad to an odd x.
    Drawable e(16, 2, 0);
    GCState g2;
    g2.fg = 9;
    g2.bg = 3;
    const uint8_t z[] = {0x0C, 0, 0, 0};
    ASSERT_TRUE(put_image(e, g2, 4, 5, 0, 1, 1, 0, Format::z_pixmap, z));
    EXPECT_EQ(row(e, 0, 4, 6), (std::vector<int>{0, 12, 0}));
    // Bits 5 to 8 are 1, 0, 1, 1, the last coming from the second byte, so the four pixels from x
    // 3 read 9, 3, 9, 9. The image therefore also crosses a byte boundary.
    const uint8_t bits[] = {0x80 | 0x20, 0x01, 0, 0}; // pad 5: bits 5.. are the image
    ASSERT_TRUE(put_image(e, g2, 1, 3, 1, 4, 1, 5, Format::xy_bitmap, bits));
    EXPECT_EQ(row(e, 1, 2, 7), (std::vector<int>{0, 9, 3, 9, 9, 0}));
    // Mismatches draw nothing.
    EXPECT_FALSE(put_image(e, g2, 4, 0, 0, 1, 1, 1, Format::z_pixmap, z));
    EXPECT_FALSE(put_image(e, g2, 4, 0, 0, 1, 1, 0, Format::xy_bitmap, z));
    // Nine pixels at 4 bits take 36 bits, padded to 8 bytes, but the data holds 4.
    EXPECT_FALSE(put_image(e, g2, 4, 0, 0, 9, 1, 0, Format::z_pixmap, z));
}

TEST(Ref4, GetImageAndRoundTrips)
{
    Drawable full(8, 2, 0xF);
    // Eight pixels fill one 32-bit row, so two rows take 8 bytes. Planes 2 and 3 read as 0, which
    // turns each 15 into 3 and each byte into 0x33.
    std::vector<uint8_t> z = get_image(full, 0, 0, 8, 2, Format::z_pixmap, 0x3);
    ASSERT_EQ(z.size(), 8u);
    EXPECT_EQ(z[0], 0x33);
    EXPECT_EQ(z[7], 0x33);
    Drawable pat(10, 3);
    std::mt19937 rng(3);
    for (auto &p : pat.px)
        p = uint8_t(rng() % 16);
    // One selected plane of 9 bits is padded to 4 bytes per row, hence 8 bytes for two rows. The
    // rectangle starts at (1,1), so image pixel (x, y) is compared with `pat` at (x + 1, y + 1).
    std::vector<uint8_t> xy = get_image(pat, 1, 1, 9, 2, Format::xy_pixmap, 0x4);
    ASSERT_EQ(xy.size(), 8u);
    for (int y = 0; y < 2; y++)
        for (int x = 0; x < 9; x++)
            EXPECT_EQ(xy[size_t(y) * 4 + size_t(x / 8)] >> (x % 8) & 1,
                      pat.at(x + 1, y + 1) >> 2 & 1);
    // The mask 0x10 selects none of the four planes, so XYPixmap has nothing to return. The
    // ZPixmap request after it is empty for another reason: x 2 plus width 9 passes the drawable's
    // 10 columns.
    EXPECT_TRUE(get_image(pat, 0, 0, 9, 2, Format::xy_pixmap, 0x10).empty());
    EXPECT_TRUE(get_image(pat, 2, 0, 9, 2, Format::z_pixmap, 0xF).empty());
    // Put then get gives the image back, in both pixmap formats.
    for (Format f : {Format::z_pixmap, Format::xy_pixmap}) {
        Drawable d(10, 3, 0);
        std::vector<uint8_t> img = get_image(pat, 0, 0, 10, 3, f, 0xF);
        GCState gc;
        ASSERT_TRUE(put_image(d, gc, 4, 0, 0, 10, 3, 0, f, img));
        EXPECT_EQ(diff(pat, d), "");
    }
    // SetSpans then GetSpans.
    std::vector<Span> spans = {{1, 0, 9}, {0, 2, 3}};
    std::vector<uint8_t> packed = get_spans(pat, spans);
    ASSERT_EQ(packed.size(), 12u);
    Drawable s(10, 3, 0);
    set_spans(s, GCState{}, packed, spans);
    EXPECT_EQ(get_spans(s, spans), packed);
}

TEST(Ref4, FramesFromBitPlanes)
{
    // Two rows of 16 pixels, 3 bytes per plane row (the last byte unused).
    std::vector<uint8_t> p0 = {0x80, 0x01, 0, 0xFF, 0x00, 0}, p1(6, 0), p2(6, 0),
                         p3 = {0, 0x01, 0, 0, 0, 0};
    // With a stride of 3, byte 3 begins row 1. The low four bits of 0x0F are the right half of
    // that byte, so x 4 to 7 gain pixel bit 1 and read 3 instead of 1.
    p1[3] = 0x0F;
    const std::span<const uint8_t> planes[4] = {p0, p1, p2, p3};
    Drawable d = from_planes(planes, 3, 16, 2);
    EXPECT_EQ(d.at(0, 0), 1);
    EXPECT_EQ(d.at(1, 0), 0);
    // The lowest bit of byte 1 is x 15, set in planes 0 and 3, which gives 1 + 8 = 9.
    EXPECT_EQ(d.at(15, 0), 9);
    EXPECT_EQ(row(d, 1, 0, 7), (std::vector<int>{1, 1, 1, 1, 3, 3, 3, 3}));
}

Font test_font()
{
    Font f;
    f.ascent = 3;
    f.descent = 1;
    // The ink spans x -1 to 0 around the origin, while the advance is 3, so the bitmap's width and
    // the pen's movement differ. Its size must match the metrics: rsb - lsb = 2 columns and ascent
    // + descent = 3 rows.
    Glyph a; // a 2x3 block with a hole, starting one pixel left of the origin
    a.lsb = -1;
    a.rsb = 1;
    a.width = 3;
    a.ascent = 3;
    a.descent = 0;
    a.bits = Bitmap(2, 3, 1);
    a.bits.set(1, 1, 0);
    f.glyphs['a'] = a;
    Glyph neg = a; // moves the pen back
    neg.width = -6;
    f.glyphs['-'] = neg;
    return f;
}

TEST(Ref4, Text)
{
    Font f = test_font();
    GCState gc;
    // The GC holds a pointer, so `f` must outlive its use, and the change to `f.default_char`
    // further down is seen without setting the font again.
    gc.font = &f;
    gc.fg = 7;
    gc.bg = 2;
    Drawable d(12, 6, 0);
    // With the origin at x 2 the first glyph covers x 1 and 2, and the advance of 3 puts the
    // second on x 4 and 5. Ascent 3 above baseline 4 gives rows 1 to 3, and row 4 stays empty as
    // the glyph has no descent.
    poly_text(d, gc, 2, 4, "aa?"); // '?' has no glyph and no default: skipped
    EXPECT_EQ(row(d, 1, 0, 6), (std::vector<int>{0, 7, 7, 0, 7, 7, 0}));
    EXPECT_EQ(row(d, 2, 0, 6), (std::vector<int>{0, 7, 0, 0, 7, 0, 0}));
    EXPECT_EQ(row(d, 4, 0, 6), (std::vector<int>(7, 0)));
    // Image text: box of the font's height and the advances' width, function
    // ignored.
    Drawable e(12, 6, 0);
    gc.function = GXxor;
    // Two advances of 3 give a box from x 2 to 7, and the font's ascent and descent give rows 1 to
    // 4. The first glyph's ink at x 1 lies left of the box and is still drawn; its hole at x 2
    // shows the background.
    image_text(e, gc, 2, 4, "aa");
    EXPECT_EQ(row(e, 0, 0, 8), (std::vector<int>{0, 0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(row(e, 2, 0, 8), (std::vector<int>{0, 7, 2, 2, 7, 2, 2, 2, 0}));
    EXPECT_EQ(row(e, 4, 0, 8), (std::vector<int>{0, 0, 2, 2, 2, 2, 2, 2, 0}));
    // A negative overall width puts the background left of the origin.
    Drawable n(12, 6, 0);
    // The advance of -6 from x 8 gives a box over x 2 to 7. The ink lies on x 7 and 8, so at x 7
    // the glyph must win over the background.
    image_text(n, gc, 8, 4, "-");
    EXPECT_EQ(row(n, 3, 0, 11), (std::vector<int>{0, 0, 2, 2, 2, 2, 2, 7, 7, 0, 0, 0}));
    // The default character stands in for missing ones.
    f.default_char = 'a';
    Drawable m(12, 6, 0);
    gc.function = GXcopy;
    poly_text(m, gc, 2, 4, "?");
    EXPECT_EQ(m.at(1, 1), 7);
}

} // namespace
