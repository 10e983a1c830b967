// The module's span fills, span transfer and rectangle fills on the VGA
// model: pixel-exact against ref4 over the whole frame, the register and
// latch rules after every request, bus accesses against the minimum, GC
// validation by function identity, and failed allocations.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <random>

#include "platform/display/mi.h"
#include "tests/vga4/fillrand.h"
#include "tests/vga4/modscreen.h"

namespace
{

using modscreen::Screen;
using namespace fillrand;

// Draws requests through the function table that ValidateGC chose and repeats them in ref4, whose
// frame is the expected picture. The usual order is to change the GC, validate it, draw, let
// endRequest check the register and latch rules, and only then compare. The parameterized suite
// does this with random requests in each sample mode. The tests on the 640-pixel fixture look
// closer at pattern fills, access counts, chosen functions and failed allocations.
class Vga4Fill : public ::testing::TestWithParam<modscreen::Mode>
{
};

// ref4 draws on its own frame from start to end and never takes the module's frame back. A wrong
// pixel could therefore not slip into the expected picture, and the first mismatch ends the run.
TEST_P(Vga4Fill, RandomRequestsEqualRef4OverTheWholeFrame)
{
    Screen scr(GetParam());
    ASSERT_TRUE(scr.up()) << ErrorFLog();
    // Seeding with the mode's file name gives each mode its own sequence, and the same one on
    // every run, so a reported request number can be reached again.
    Rng r(seedFor(GetParam().file));
    GCPtr gc = scr.gc();
    ASSERT_TRUE(gc);
    ref4::Drawable want = scr.frame();
    const int kRequests = scr.width() > 800 ? 60 : 100;
    for (int i = 0; i < kRequests; i++) {
        randomGC(scr, gc, r, false);
        ValidateGC(scr.d(), gc);
        ref4::Font font;
        // Read after validation and before drawing, so ref4 works with the same GC state as the
        // request that follows.
        ref4::GCState st = hostref::gcStateOf(gc, scr.d(), font);
        int kind = r.in(0, 3);
        std::string what;
        if (kind == 0) {
            bool sorted = r.coin();
            Spans s = randomSpans(scr, r, sorted, false);
            what = std::string("FillSpans ") + (sorted ? "sorted" : "unsorted");
            gc->ops->FillSpans(scr.d(), gc, int(s.pts.size()), s.pts.data(), s.widths.data(),
                               sorted);
            ref4::fill_spans(want, st, s.ref);
        } else if (kind == 1) {
            bool sorted = r.coin();
            Spans s = randomSpans(scr, r, sorted, false);
            std::vector<uint8_t> data = packedSource(r, s);
            what = std::string("SetSpans ") + (sorted ? "sorted" : "unsorted");
            gc->ops->SetSpans(scr.d(), gc, reinterpret_cast<char *>(data.data()), s.pts.data(),
                              s.widths.data(), int(s.pts.size()), sorted);
            ref4::set_spans(want, st, data, s.ref);
        } else if (kind == 2) {
            // GetSpans draws nothing, so want is left alone, and the frame comparison at the end
            // of the loop also shows that reading did not disturb the screen.
            Spans s = randomSpans(scr, r, false, true);
            size_t words = 0;
            for (int w : s.widths)
                words += size_t((w + 7) >> 3);
            // The extra word keeps the buffer non-empty when all widths are 0. The nonzero filling
            // keeps a word that was never written from passing as pixels of colour 0.
            std::vector<unsigned> out(words + 1, 0xDEADBEEF);
            what = "GetSpans";
            scr.s->GetSpans(scr.d(), scr.width(), s.pts.data(), s.widths.data(), int(s.pts.size()),
                            out.data());
            std::vector<uint8_t> ref = ref4::get_spans(want, s.ref);
            size_t at = 0;
            for (size_t k = 0; k < s.widths.size(); k++) {
                for (int px = 0; px < s.widths[k]; px++) {
                    // Eight 4-bit pixels share a word, the leftmost in the lowest bits. Pixel 10
                    // of a span is in its word 1, shifted by 8. In ref4's byte form the same pixel
                    // is the low half of byte 1 of that word.
                    unsigned have = out[at + size_t(px >> 3)] >> (4 * (px & 7)) & 0xF;
                    unsigned exp =
                        ref[4 * (at + size_t(px >> 3)) + size_t((px & 7) >> 1)] >> (4 * (px & 1)) &
                        0xF;
                    ASSERT_EQ(have, exp)
                        << "GetSpans span " << k << " pixel " << px << " request " << i;
                }
                // Spans start on a word boundary, so a span of 9 pixels takes 2 words and one of
                // width 0 takes none.
                at += size_t((s.widths[k] + 7) >> 3);
            }
        } else {
            std::vector<xRectangle> rects;
            std::vector<ref4::Rect> rr;
            int n = r.in(1, 6);
            for (int k = 0; k < n; k++) {
                int x = r.x(scr.width()) - (r.in(0, 5) ? 0 : 16), y = r.in(-10, scr.height() - 1);
                // A draw of 0 from 0 to 20 gives an empty rectangle, which must leave no mark
                // between its neighbours in the same call.
                int w = r.in(0, 20) ? r.width(scr.width()) : 0,
                    h = r.in(0, 3) ? r.in(1, 17) : r.in(18, 200);
                rects.push_back({int16_t(x), int16_t(y), uint16_t(w), uint16_t(h)});
                rr.push_back({x, y, w, h});
            }
            what = "PolyFillRect fill style " + std::to_string(gc->fillStyle);
            gc->ops->PolyFillRect(scr.d(), gc, n, rects.data());
            ref4::poly_fill_rect(want, st, rr);
        }
        // Scoped to this pass of the loop, so the failures below name the request and the GC
        // values it ran with.
        SCOPED_TRACE(what + ", request " + std::to_string(i) + ", alu " + std::to_string(gc->alu) +
                     ", pm " + std::to_string(gc->planemask) + ", fg " +
                     std::to_string(gc->fgPixel));
        // Checked before the frames, so a broken register or latch rule is reported as such and
        // not as a pixel difference.
        ASSERT_EQ(scr.endRequest(what.c_str()), "");
        ref4::Drawable got = scr.frame();
        if (got != want) {
            std::string stem =
                modscreen::dumpMismatch(std::string("vga4fill.") + GetParam().file, want, got);
            FAIL() << ref4::diff(want, got) << "; pictures: " << stem
                   << ".{expected,actual,difference}.png";
        }
    }
    FreeGC(gc);
}

INSTANTIATE_TEST_SUITE_P(EverySampleMode, Vga4Fill, ::testing::ValuesIn(modscreen::kModes),
                         [](const auto &info) {
                             // A test name may hold only letters, digits and underscores, so the
                             // file name is cut at its first dot. Without a dot find gives npos
                             // and the whole name is used.
                             std::string n = info.param.file;
                             return n.substr(0, n.find('.'));
                         });

// gtest builds a new fixture object for each test, so each one starts with a fresh screen and no
// pixels, counters or GCs pass between them. If the screen does not come up, the fatal failure in
// SetUp keeps the test body from running.
class Vga4Fill640 : public ::testing::Test
{
  protected:
    Screen scr{modscreen::kModes[0]};
    void SetUp() override { ASSERT_TRUE(scr.up()) << ErrorFLog(); }
};

// Tiled and stippled boxes at GXcopy: the rotated-pattern box fillers where
// validation could rotate the pattern, mi otherwise.
TEST_F(Vga4Fill640, PatternBoxFillsEqualRef4)
{
    Rng r(seedFor("pattern boxes"));
    GCPtr gc = scr.gc();
    ref4::Drawable want = scr.frame();
    int fast = 0;
    for (int i = 0; i < 80; i++) {
        randomGC(scr, gc, r, false);
        // ChangeGC takes the values in ascending order of their mask bits, so the function comes
        // before the fill style. The styles 1 to 3 are tiled, stippled and opaque stippled.
        std::vector<GCValue> v = {GXcopy, GCValue(r.in(1, 3))};
        ChangeGC(gc, GCFunction | GCFillStyle, v.data());
        if (r.coin()) {
            // These widths divide 32 evenly, which lets a pattern repeat within one 32-bit word. A
            // tile has 4 bits a pixel and fills the word at 8 pixels, so tiles use only the first
            // four entries. A stipple has 1 bit a pixel and may be 32 wide.
            static const int widths[] = {1, 2, 4, 8, 16, 32};
            bool tile = gc->fillStyle == FillTiled;
            PixmapPtr p =
                pixmap(scr.s, r, widths[r.in(0, tile ? 3 : 5)], r.in(1, 12), tile ? 4 : 1);
            GCValue pv = reinterpret_cast<GCValue>(p);
            ChangeGC(gc, tile ? GCTile : GCStipple, &pv);
            // This gives up only the test's reference. The GC holds its own, and the pattern stays
            // usable for the fill below.
            scr.s->DestroyPixmap(p);
        }
        ValidateGC(scr.d(), gc);
        // Validation leaves a rotated pixmap only when the pattern fits the fast fillers, so it
        // must be read after ValidateGC. It counts how many of the 80 requests had one.
        fast += cfb4GetGCPrivate(gc)->pRotatedPixmap != nullptr;
        ref4::Font font;
        ref4::GCState st = hostref::gcStateOf(gc, scr.d(), font);
        std::vector<xRectangle> rects;
        std::vector<ref4::Rect> rr;
        for (int k = r.in(1, 5); k > 0; k--) {
            int x = r.x(640), y = r.in(0, 470), w = r.width(640), h = r.in(1, 40);
            rects.push_back({int16_t(x), int16_t(y), uint16_t(w), uint16_t(h)});
            rr.push_back({x, y, w, h});
        }
        gc->ops->PolyFillRect(scr.d(), gc, int(rects.size()), rects.data());
        ref4::poly_fill_rect(want, st, rr);
        ASSERT_EQ(scr.endRequest("PolyFillRect"), "");
        ref4::Drawable got = scr.frame();
        if (got != want) {
            std::string stem = modscreen::dumpMismatch("vga4fill.patterns", want, got);
            FAIL() << "request " << i << " fill " << int(gc->fillStyle) << ": "
                   << ref4::diff(want, got) << "; pictures: " << stem
                   << ".{expected,actual,difference}.png";
        }
    }
    // The pixels would also match if every request had gone through mi, so the count proves that
    // the fast fillers were really exercised.
    EXPECT_GT(fast, 20) << "the rotated-pattern fillers were hardly reached";
    FreeGC(gc);
}

// The Copy forms are the general forms at GXcopy: same input, same pixels.
TEST_F(Vga4Fill640, CopyVariantsEqualTheirRasterOpFormsAtGXcopy)
{
    Rng r(seedFor("copy variants"));
    GCPtr gc = scr.gc();
    for (int i = 0; i < 60; i++) {
        randomGC(scr, gc, r, true);
        // Overrides the raster op that randomGC picked, since the two forms promise equal pixels
        // at GXcopy only. The plane mask and foreground stay random.
        GCValue copy = GXcopy;
        ChangeGC(gc, GCFunction, &copy);
        ValidateGC(scr.d(), gc);
        ref4::Drawable start = scr.frame();
        Spans s = randomSpans(scr, r, r.coin(), false);
        std::vector<xRectangle> rects;
        for (int k = 0; k < 4; k++)
            rects.push_back({int16_t(r.x(scr.width())), int16_t(r.in(0, 470)),
                             uint16_t(r.width(300)), uint16_t(r.in(1, 30))});
        std::vector<xRectangle> again = rects;
        // Both runs begin by loading the same start frame and use the same spans and boxes, so the
        // form called is the only difference between them. The spans are copied because the
        // functions take them through pointers that are not const.
        auto run = [&](bool copyForm) {
            scr.load(start);
            auto spans = s;
            if (copyForm)
                vga4SolidFSCopy(scr.d(), gc, int(spans.pts.size()), spans.pts.data(),
                                spans.widths.data(), 0);
            else
                vga4SolidFS(scr.d(), gc, int(spans.pts.size()), spans.pts.data(),
                            spans.widths.data(), 0);
            // EXPECT and not ASSERT, because the lambda returns a frame and gtest's fatal checks
            // need a function that returns void.
            EXPECT_EQ(scr.endRequest("spans"), "");
            std::vector<BoxRec> boxes;
            for (const auto &rc : rects) {
                // The box fillers are called directly, without the clipping PolyFillRect does, so
                // the right edge is cut to the screen width here. A box left without width is
                // dropped.
                BoxRec b = {rc.x, rc.y, int16_t(std::min(rc.x + rc.width, scr.width())),
                            int16_t(rc.y + rc.height)};
                if (b.x1 < b.x2)
                    boxes.push_back(b);
            }
            if (copyForm)
                vga4FillRectSolidCopy(scr.d(), gc, int(boxes.size()), boxes.data());
            else
                vga4FillRectSolidRop(scr.d(), gc, int(boxes.size()), boxes.data());
            EXPECT_EQ(scr.endRequest("boxes"), "");
            return scr.frame();
        };
        ref4::Drawable a = run(true), b = run(false);
        ASSERT_EQ(ref4::diff(a, b), "") << "case " << i;
    }
    FreeGC(gc);
}

// Needs no reference drawing, since the random source itself is the expected result. That holds
// because the GC keeps its defaults, copying with all planes.
TEST_F(Vga4Fill640, SetSpansThenGetSpansGivesTheSourceBack)
{
    Rng r(seedFor("round trip"));
    GCPtr gc = scr.gc();
    ValidateGC(scr.d(), gc);
    for (int i = 0; i < 40; i++) {
        Spans s;
        int y = r.in(0, 479);
        int n = 0;
        // One span a row, so no span overwrites another.
        for (int k = r.in(1, 8); k > 0 && y < 480; k--, n++, y += r.in(1, 20)) {
            int x = r.x(600);
            s.pts.push_back({int16_t(x), int16_t(y)});
            // Cut at the right edge so that the whole span is on the screen and can be read back.
            // A span at x 600 keeps at most 40 pixels.
            s.widths.push_back(std::min(r.width(640), 640 - x));
        }
        std::vector<uint8_t> data = packedSource(r, s);
        // The last argument declares the spans sorted, which is true because y grows by at least 1
        // from span to span.
        gc->ops->SetSpans(scr.d(), gc, reinterpret_cast<char *>(data.data()), s.pts.data(),
                          s.widths.data(), n, 1);
        ASSERT_EQ(scr.endRequest("SetSpans"), "");
        std::vector<unsigned> out(data.size() / 4, 0);
        vga4GetSpans(scr.d(), 640, s.pts.data(), s.widths.data(), n, out.data());
        ASSERT_EQ(scr.endRequest("GetSpans"), "");
        size_t at = 0;
        for (int k = 0; k < n; k++) {
            for (int px = 0; px < s.widths[size_t(k)]; px++) {
                // The source is addressed in bytes and the result in words, both starting each
                // span at word at. Pixel 3 is the high half of byte 1 in the source and bits 12 to
                // 15 of the word.
                unsigned want = data[4 * at + size_t(px >> 1)] >> (4 * (px & 1)) & 0xF;
                ASSERT_EQ(out[at + size_t(px >> 3)] >> (4 * (px & 7)) & 0xF, want)
                    << "span " << k << " pixel " << px;
            }
            at += size_t((s.widths[size_t(k)] + 7) >> 3);
        }
    }
    FreeGC(gc);
}

// ---- Bus accesses against the minimum ---------------------------------------

struct Io {
    // reads and writes count frame buffer accesses, out and in count port accesses. bitmask counts
    // writes to the Graphics Controller's Bit Mask register, index 8.
    uint64_t reads, writes, out, in, bitmask;
};

// Runs op with cleared counters and a cleared trace, then goes through the trace to find the Bit
// Mask writes. Validate the GC before calling this, or the cost of validation could be counted
// with the drawing.
Io measure(Screen &scr, const std::function<void()> &op)
{
    auto &v = scr.v;
    v.reset_counters();
    v.trace.clear();
    v.tracing = true;
    op();
    v.tracing = false;
    // Copied before endRequest runs, so nothing that check does can enter the figures.
    Io io{v.count.fb_reads, v.count.fb_writes, v.count.port_out, v.count.port_in, 0};
    // An index selected before op is not known here. A data write to 0x3CF therefore counts only
    // after op itself has selected index 8.
    uint8_t index = 0;
    for (const auto &t : v.trace) {
        // A word written to 0x3CE holds the index in its low byte and the data in its high byte.
        // The value 0xFF08 sets register 8 to 0xFF and counts once. A byte written there only
        // selects, and the count waits for the write to 0x3CF.
        if (t.op == t.outw && t.port == 0x3CE) {
            index = uint8_t(t.value);
            io.bitmask += index == 8;
        } else if (t.op == t.outb && t.port == 0x3CE) {
            index = uint8_t(t.value);
        } else if (t.op == t.outb && t.port == 0x3CF) {
            io.bitmask += index == 8;
        }
    }
    EXPECT_EQ(scr.endRequest("measured"), "");
    return io;
}

TEST_F(Vga4Fill640, BusAccessesMeetTheMinimum)
{
    GCPtr gc = scr.gc();
    // Validates here, outside measure, so the figures below are those of the drawing alone. The
    // foreground 5 sets planes 0 and 2 and clears the other two.
    auto set = [&](int alu, unsigned pm) {
        std::vector<GCValue> v = {GCValue(alu), GCValue(pm), GCValue(5)};
        ChangeGC(gc, GCFunction | GCPlaneMask | GCForeground, v.data());
        ValidateGC(scr.d(), gc);
    };
    // An aligned GXcopy box: h*w/8 writes, no reads, at most 3 Bit Mask writes.
    for (auto [w, h] : {std::pair{64, 10}, {8, 1}, {320, 200}}) {
        set(GXcopy, 0xF);
        xRectangle rc = {16, 8, uint16_t(w), uint16_t(h)};
        Io io = measure(scr, [&] { gc->ops->PolyFillRect(scr.d(), gc, 1, &rc); });
        // One write covers 8 pixels on all four planes, so 64 by 10 pixels take 80 writes.
        EXPECT_EQ(io.writes, uint64_t(h) * uint64_t(w) / 8) << w << "x" << h;
        EXPECT_EQ(io.reads, 0u);
        EXPECT_LE(io.bitmask, 3u);
    }
    // A raster-op fill reads each middle byte once per plane of the plane mask
    // and each edge byte on all four planes; GXcopy, GXclear and GXset read no
    // middle byte.
    struct RopCase {
        int alu;
        unsigned pm;
        int x, w, h;
        uint64_t reads, writes;
    };
    // The totals are rows times bytes times planes. From x 16, 64 pixels are 8 whole bytes, so xor
    // on two planes over 10 rows makes 160 reads and 160 writes. From x 17 they end at pixel 80,
    // which gives an edge byte on each side and 7 whole bytes between. Xor on four planes then
    // needs 4 + 28 + 4 = 36 of each per row. Clearing one plane reads only the edges, 8 a row, and
    // writes 4 + 7 + 4 = 15.
    const RopCase cases[] = {
        {GXxor, 0xF, 16, 64, 10, 10 * 8 * 4, 10 * 8 * 4},
        {GXxor, 0x5, 16, 64, 10, 10 * 8 * 2, 10 * 8 * 2},
        {GXand, 0x1, 16, 64, 3, 3 * 8 * 1, 3 * 8 * 1},
        {GXclear, 0xF, 16, 64, 10, 0, 10 * 8 * 4},
        {GXset, 0x3, 16, 64, 10, 0, 10 * 8 * 2},
        {GXcopy, 0xF, 16, 64, 10, 0, 10 * 8},                              // the bit-mask write
        {GXxor, 0xF, 17, 64, 2, 2 * (4 + 7 * 4 + 4), 2 * (4 + 7 * 4 + 4)}, // two edges
        {GXclear, 0x2, 17, 64, 2, 2 * (4 + 4), 2 * (4 + 7 + 4)},
    };
    for (const RopCase &c : cases) {
        set(c.alu, c.pm);
        xRectangle rc = {int16_t(c.x), 40, uint16_t(c.w), uint16_t(c.h)};
        Io io = measure(scr, [&] { gc->ops->PolyFillRect(scr.d(), gc, 1, &rc); });
        EXPECT_EQ(io.reads, c.reads) << "alu " << c.alu << " pm " << c.pm << " x " << c.x;
        EXPECT_EQ(io.writes, c.writes) << "alu " << c.alu << " pm " << c.pm << " x " << c.x;
        // The same row as spans costs the same.
        std::vector<DDXPointRec> pts;
        std::vector<int> ws;
        for (int y = 0; y < c.h; y++)
            pts.push_back({int16_t(c.x), int16_t(60 + y)}), ws.push_back(c.w);
        Io sp =
            measure(scr, [&] { gc->ops->FillSpans(scr.d(), gc, c.h, pts.data(), ws.data(), 1); });
        EXPECT_EQ(sp.reads, c.reads) << "spans alu " << c.alu;
        EXPECT_EQ(sp.writes, c.writes) << "spans alu " << c.alu;
    }
    // Width 0, plane mask 0 and requests clipped away do no port I/O at all.
    set(GXxor, 0xF);
    // The first rectangle has no width and the second begins right of the 640-pixel screen. The
    // span at -50 is 10 wide and ends well before x 0.
    xRectangle zero = {8, 8, 0, 10}, outside = {700, 8, 10, 10};
    DDXPointRec p = {8, 8}, far = {-50, 8};
    int w0 = 0, w10 = 10;
    for (auto op : std::vector<std::function<void()>>{
             [&] { gc->ops->PolyFillRect(scr.d(), gc, 1, &zero); },
             [&] { gc->ops->PolyFillRect(scr.d(), gc, 1, &outside); },
             [&] { gc->ops->FillSpans(scr.d(), gc, 1, &p, &w0, 1); },
             [&] { gc->ops->FillSpans(scr.d(), gc, 1, &far, &w10, 1); },
             [&] {
                 // Ten pixels of 4 bits need two words, 8 in the first and 2 in the second.
                 uint32_t src[2] = {};
                 gc->ops->SetSpans(scr.d(), gc, reinterpret_cast<char *>(src), &far, &w10, 1, 1);
             }}) {
        Io io = measure(scr, op);
        EXPECT_EQ(io.out + io.in + io.reads + io.writes, 0u);
    }
    set(GXcopy, 0x10);
    Io io = measure(scr, [&] { gc->ops->FillSpans(scr.d(), gc, 1, &p, &w10, 1); });
    EXPECT_EQ(io.out + io.in + io.reads + io.writes, 0u) << "plane mask without planes";
    FreeGC(gc);
}

// ---- Validation (scenario 5) -------------------------------------------------

TEST_F(Vga4Fill640, ValidationPicksEachRendererByIdentity)
{
    FontPtr te = MakeTerminalFont8x8(), prop = MakeProportionalFont();
    ASSERT_TRUE(te && prop);
    // Returns a validated GC that differs from the default only in its font, which is what decides
    // between the two shared tables.
    auto fresh = [&](FontPtr f) {
        GCValue fv = reinterpret_cast<GCValue>(f);
        GCPtr gc = scr.gc(GCFont, {fv});
        ValidateGC(scr.d(), gc);
        return gc;
    };
    auto change = [&](GCPtr gc, unsigned long mask, std::vector<GCValue> v) {
        ChangeGC(gc, mask, v.data());
        ValidateGC(scr.d(), gc);
    };
    GCPtr a = fresh(te);
    EXPECT_EQ(a->ops, &vga4TEOps);
    EXPECT_EQ(a->ops->PolyGlyphBlt, vga4TEPolyGlyphBlt);
    GCPtr b = fresh(prop);
    EXPECT_EQ(b->ops, &vga4NonTEOps);
    EXPECT_EQ(b->ops->PolyGlyphBlt, vga4PolyGlyphBlt);
    // The value 0 marks a shared table and 1 a private copy belonging to one GC. Shared tables
    // serve many GCs, so a change of single functions goes into a private copy.
    EXPECT_EQ(vga4NonTEOps.devPrivate.val, 0);

    // Width 1 counts as a wide line and goes to mi, while width 0 is the thin line with renderers
    // of its own. Fills do not depend on it and keep the copy form.
    change(b, GCLineWidth, {1});
    ASSERT_EQ(b->ops->devPrivate.val, 1) << "a private table";
    EXPECT_EQ(b->ops->Polylines, miWideLine);
    EXPECT_EQ(b->ops->PolySegment, miPolySegment);
    EXPECT_EQ(b->ops->PolyArc, miPolyArc);
    EXPECT_EQ(b->ops->FillSpans, vga4SolidFSCopy);
    change(b, GCLineWidth, {0});
    EXPECT_EQ(b->ops, &vga4NonTEOps) << "back to the shared table";

    // Another raster op moves the solid spans to the general form and text to mi, while thin lines
    // and rectangle fills stay with the module.
    change(a, GCFunction, {GXxor});
    EXPECT_EQ(a->ops->FillSpans, vga4SolidFS);
    EXPECT_EQ(a->ops->Polylines, vga4LineSS);
    EXPECT_EQ(a->ops->PolySegment, vga4SegmentSS);
    EXPECT_EQ(a->ops->PolyGlyphBlt, miPolyGlyphBlt);
    EXPECT_EQ(a->ops->ImageGlyphBlt, miImageGlyphBlt);
    EXPECT_EQ(a->ops->PolyFillRect, vga4PolyFillRect);
    change(a, GCLineStyle, {LineOnOffDash});
    EXPECT_EQ(a->ops->Polylines, vga4LineSD);
    EXPECT_EQ(a->ops->PolySegment, vga4SegmentSD);

    Rng r(1);
    // Sets the pattern without validating and then the style through change, so one validation
    // sees both. Depth 4 makes a tile and depth 1 a stipple.
    auto pattern = [&](GCPtr gc, int style, int w, int depth) {
        PixmapPtr p = pixmap(scr.s, r, w, 4, depth);
        GCValue pv = reinterpret_cast<GCValue>(p);
        ChangeGC(gc, depth == 4 ? GCTile : GCStipple, &pv);
        scr.s->DestroyPixmap(p);
        change(gc, GCFillStyle, {GCValue(style)});
    };
    GCPtr c = fresh(prop);
    // Sixteen pixels of 4 bits are 64 bits and do not fit a 32-bit word, so no rotated copy is
    // made. The 8-pixel tile below fills the word exactly and gets one.
    pattern(c, FillTiled, 16, 4);
    EXPECT_EQ(c->ops->FillSpans, vga4TileFS);
    EXPECT_EQ(cfb4GetGCPrivate(c)->pRotatedPixmap, nullptr);
    pattern(c, FillTiled, 8, 4);
    EXPECT_EQ(c->ops->FillSpans, vga4Tile32FS);
    EXPECT_NE(cfb4GetGCPrivate(c)->pRotatedPixmap, nullptr);
    // A width of 24 does not divide 32, so the stipple cannot be repeated to fill a word and keeps
    // its size. The 8-wide one further down is repeated four times and becomes 32 wide.
    pattern(c, FillStippled, 24, 1);
    EXPECT_EQ(c->ops->FillSpans, vga4StippleFS);
    EXPECT_EQ(c->stipple->drawable.width, 24) << "not padded";
    EXPECT_EQ(cfb4GetGCPrivate(c)->pRotatedPixmap, nullptr);
    change(c, GCFillStyle, {FillOpaqueStippled});
    EXPECT_EQ(c->ops->FillSpans, vga4StippleFS);
    pattern(c, FillOpaqueStippled, 8, 1);
    EXPECT_EQ(c->ops->FillSpans, vga4OpaqueStipple32FS);
    EXPECT_EQ(c->stipple->drawable.width, 32) << "padded";
    change(c, GCFillStyle, {FillStippled});
    EXPECT_EQ(c->ops->FillSpans, vga4Stipple32FS);

    // Into a pixmap: the host's table with the module's copies; back on a
    // window, every window operation is chosen again.
    change(a, GCLineStyle, {LineSolid});
    change(a, GCFunction, {GXcopy});
    EXPECT_EQ(a->ops, &vga4TEOps);
    // Leaves the shared table again, so the GC enters the pixmap validation with a raster op that
    // needs a private table.
    change(a, GCFunction, {GXor});
    PixmapPtr pm = scr.s->CreatePixmap(scr.s, 16, 16, 4);
    ValidateGC(&pm->drawable, a);
    EXPECT_EQ(a->ops->CopyArea, vga4CopyArea);
    EXPECT_EQ(a->ops->CopyPlane, vga4CopyPlane);
    EXPECT_EQ(a->ops->FillSpans, cfb4NonTEOps.FillSpans);
    EXPECT_EQ(vga4GetGCPrivate(a)->lastDrawableType, DRAWABLE_PIXMAP);
    ValidateGC(scr.d(), a);
    // The value 0 is the type of a window. Remembering the last type lets validation notice that
    // the GC came from a pixmap and that all its window functions must be chosen anew.
    EXPECT_EQ(vga4GetGCPrivate(a)->lastDrawableType, 0);
    EXPECT_EQ(a->ops->devPrivate.val, 1);
    EXPECT_EQ(a->ops->FillSpans, vga4SolidFS);
    EXPECT_EQ(a->ops->Polylines, vga4LineSS);
    EXPECT_EQ(a->ops->PolyGlyphBlt, miPolyGlyphBlt);
    EXPECT_EQ(a->ops->PolyFillRect, vga4PolyFillRect);
    EXPECT_EQ(a->ops->SetSpans, vga4SetSpans);
    scr.s->DestroyPixmap(pm);
    for (GCPtr g : {a, b, c})
        FreeGC(g);
    CloseFont(te);
    CloseFont(prop);
}

// ---- Scenarios 6 and 7 -----------------------------------------------------

TEST_F(Vga4Fill640, SolidSpanScenario)
{
    GCPtr gc = scr.gc(GCForeground, {2});
    ValidateGC(scr.d(), gc);
    // Covers pixels 6 to 17 of row 10. A row has 80 bytes, so the span touches bytes 800 to 802,
    // with the leftmost pixel of a byte in its top bit.
    DDXPointRec p = {6, 10};
    int w = 12;
    gc->ops->FillSpans(scr.d(), gc, 1, &p, &w, 1);
    ASSERT_EQ(scr.endRequest("FillSpans"), "");
    auto &v = scr.v;
    // The screen starts in colour 1 and the span has colour 2, so covered pixels go from plane 0
    // to plane 1. Pixels 6 and 7 are the low two bits of byte 800, which leaves 0xFC in plane 0
    // and 0x03 in plane 1. Pixels 16 and 17 are the top two bits of byte 802.
    EXPECT_EQ(v.plane[0][800], 0xFC);
    EXPECT_EQ(v.plane[1][800], 0x03);
    EXPECT_EQ(v.plane[0][801], 0x00);
    EXPECT_EQ(v.plane[1][801], 0xFF);
    EXPECT_EQ(v.plane[0][802], 0x3F);
    EXPECT_EQ(v.plane[1][802], 0xC0);
    for (int b = 800; b < 803; b++)
        EXPECT_EQ(v.plane[2][size_t(b)] | v.plane[3][size_t(b)], 0);
    EXPECT_EQ(v.plane[0][803], 0xFF);

    DDXPointRec g = {0, 10};
    int gw = 24;
    unsigned out[3];
    vga4GetSpans(scr.d(), 640, &g, &gw, 1, out);
    // The leftmost pixel is the lowest digit, so the 2s of pixels 6 and 7 appear at the left end
    // of the word.
    EXPECT_EQ(out[0], 0x22111111u);
    EXPECT_EQ(out[1], 0x22222222u);
    EXPECT_EQ(out[2], 0x11111122u);
    // A span that starts inside a byte must still put its first pixel in the lowest digit. Only
    // that digit is checked.
    DDXPointRec one = {13, 10};
    int w1 = 1;
    vga4GetSpans(scr.d(), 640, &one, &w1, 1, out);
    EXPECT_EQ(out[0] & 0xF, 2u);

    std::vector<GCValue> xr = {GXxor, 0x5, 0xF};
    ChangeGC(gc, GCFunction | GCPlaneMask | GCForeground, xr.data());
    ValidateGC(scr.d(), gc);
    DDXPointRec q = {3, 0};
    int qw = 30;
    ref4::Drawable before = scr.frame();
    gc->ops->FillSpans(scr.d(), gc, 1, &q, &qw, 1);
    ASSERT_EQ(scr.endRequest("FillSpans xor"), "");
    ref4::Drawable after = scr.frame();
    // The old colour 1 xor 0xF is 0xE. Mask 0x5 takes planes 0 and 2 from it and the rest from the
    // old pixel, which gives 4. The span covers pixels 3 to 32.
    for (int x = 0; x < 640; x++)
        EXPECT_EQ(after.at(x, 0), x >= 3 && x < 33 ? 4 : 1) << x;

    GCValue none = 0;
    ChangeGC(gc, GCPlaneMask, &none);
    ValidateGC(scr.d(), gc);
    before = scr.frame();
    gc->ops->FillSpans(scr.d(), gc, 1, &q, &qw, 1);
    EXPECT_EQ(ref4::diff(before, scr.frame()), "");
    FreeGC(gc);
}

// The clip is 600 separate columns one pixel wide, so each of the two rectangles is cut into 600
// boxes and a single call has 1200 to fill. Losing or repeating a batch of them would show in the
// picture.
TEST(Vga4Fill1280, SixHundredBoxClipFillsEveryBox)
{
    Screen scr(modscreen::kModes[5]);
    ASSERT_TRUE(scr.up()) << ErrorFLog();
    GCPtr gc = scr.gc(GCForeground, {3});
    std::vector<xRectangle> clip;
    for (int i = 0; i < 600; i++)
        clip.push_back({int16_t(2 * i), 0, 1, 1024});
    ASSERT_EQ(SetClipRects(gc, 0, 0, 600, clip.data(), Unsorted), Success);
    ValidateGC(scr.d(), gc);
    xRectangle rects[2] = {{0, 0, 1280, 5}, {0, 10, 1280, 5}};
    gc->ops->PolyFillRect(scr.d(), gc, 2, rects);
    ASSERT_EQ(scr.endRequest("PolyFillRect"), "");
    ref4::Drawable f = scr.frame();
    for (int y = 0; y < 1024; y++)
        for (int x = 0; x < 1280; x++) {
            // The last clip column is at 2 * 599 = 1198. Even columns beyond it, and rows 5 to 9
            // between the rectangles, must keep colour 1.
            bool in = x % 2 == 0 && x <= 1198 && ((y >= 0 && y < 5) || (y >= 10 && y < 15));
            ASSERT_EQ(f.at(x, y), in ? 3 : 1) << x << "," << y;
        }
    FreeGC(gc);
}

// ---- Failed allocations draw nothing ------------------------------------------

TEST_F(Vga4Fill640, AFailedAllocationDrawsNothing)
{
    GCPtr gc = scr.gc(GCForeground, {3});
    std::vector<xRectangle> clip;
    // One-pixel boxes spread over three rows, 200 in each, with neighbours in a row three pixels
    // apart so that they cannot merge.
    for (int i = 0; i < 600; i++)
        clip.push_back({int16_t(i), int16_t(i % 3), 1, 1});
    ASSERT_EQ(SetClipRects(gc, 0, 0, 600, clip.data(), Unsorted), Success);
    ValidateGC(scr.d(), gc);
    ref4::Drawable before = scr.frame();
    xRectangle rects[2] = {{0, 0, 640, 5}, {0, 0, 640, 5}};
    // Set after ValidateGC, so that the allocation to fail is the drawing call's first and not one
    // of validation's. The value 0 turns the failures off again before anything else allocates.
    XallocFailAt(1);
    gc->ops->PolyFillRect(scr.d(), gc, 2, rects);
    XallocFailAt(0);
    EXPECT_EQ(ref4::diff(before, scr.frame()), "") << "PolyFillRect";
    // 300 spans in bands of up to 200 boxes need more than the local room.
    std::vector<DDXPointRec> pts;
    std::vector<int> ws;
    for (int i = 0; i < 300; i++)
        pts.push_back({0, int16_t(i % 3)}), ws.push_back(640);
    // Each form is called directly, since the GC's table would offer only the one that fits its
    // raster op.
    for (auto fs : {vga4SolidFSCopy, vga4SolidFS}) {
        XallocFailAt(1);
        fs(scr.d(), gc, 300, pts.data(), ws.data(), 0);
        XallocFailAt(0);
        EXPECT_EQ(ref4::diff(before, scr.frame()), "") << "FillSpans";
    }
    // With the memory there, the same requests draw.
    gc->ops->PolyFillRect(scr.d(), gc, 2, rects);
    // Shows that the requests do have visible pixels inside the clip, without which the checks
    // above would prove nothing.
    EXPECT_NE(ref4::diff(before, scr.frame()), "");
    EXPECT_EQ(scr.endRequest("fills"), "");
    FreeGC(gc);
}

// Validation with each of its allocations failed in turn still gives a GC
// that draws what the protocol says (or, for a clip it could not build,
// nothing), and the next validation after a change recovers.
TEST_F(Vga4Fill640, ValidationWithEachAllocationFailedInTurn)
{
    // The rectangle drawn below spans rows 5 to 64 and meets both boxes, with rows 40 to 49
    // between them left out. A fill that ignored the clip or used one box only would differ.
    xRectangle clip[2] = {{0, 0, 300, 40}, {100, 50, 200, 30}};
    int generic = 0;
    for (unsigned long n = 1; n <= 12; n++) {
        SCOPED_TRACE("allocation " + std::to_string(n));
        GCPtr gc = scr.gc(GCFunction | GCForeground, {GXxor, 6});
        ASSERT_TRUE(gc);
        ASSERT_EQ(SetClipRects(gc, 0, 0, 2, clip, Unsorted), Success);
        ref4::Drawable before = scr.frame(), want = before;
        // Creating the GC and setting its clip come first, so their allocations are not counted
        // and n numbers those of validation alone.
        XallocFailAt(n);
        ValidateGC(scr.d(), gc);
        XallocFailAt(0);
        // Without memory for a private table the GC falls back to the host's shared one, which
        // must still draw the right pixels on the screen.
        if (gc->ops == &cfb4NonTEOps)
            generic++;
        ref4::Font font;
        // Taken after the failed validation, so ref4 draws with the state the GC really ended up
        // in.
        ref4::GCState st = hostref::gcStateOf(gc, scr.d(), font);
        xRectangle rc = {10, 5, 250, 60};
        ref4::Rect rr = {10, 5, 250, 60};
        gc->ops->PolyFillRect(scr.d(), gc, 1, &rc);
        ref4::poly_fill_rect(want, st, std::span<const ref4::Rect>(&rr, 1));
        EXPECT_EQ(ref4::diff(want, scr.frame()), "");
        EXPECT_EQ(scr.endRequest("fill"), "");
        // A new foreground and no clip mask make the next validation choose again with memory
        // available. The function is still xor, hence the general solid form below.
        std::vector<GCValue> v = {9, 0};
        ChangeGC(gc, GCForeground | GCClipMask, v.data());
        ValidateGC(scr.d(), gc);
        EXPECT_EQ(gc->ops->PolyFillRect, vga4PolyFillRect);
        EXPECT_EQ(gc->ops->FillSpans, vga4SolidFS);
        FreeGC(gc);
    }
    // The fallback must turn up for exactly one n. A count of 0 would mean the loop never failed
    // that allocation.
    EXPECT_EQ(generic, 1) << "one of them is the private table's";
}

// Pixel x of row 1 holds x modulo 16, so the digits read back name the columns they came from. The
// bus counters staying at 0 shows that the VGA was not touched.
TEST_F(Vga4Fill640, GetSpansOfAPixmapReadsThePixmap)
{
    PixmapPtr pm = scr.s->CreatePixmap(scr.s, 20, 2, 4);
    for (int x = 0; x < 20; x++)
        cfbPutPixel(&pm->drawable, x, 1, uint8_t(x & 0xF));
    DDXPointRec p = {3, 1};
    int w = 9;
    unsigned out[2] = {};
    scr.v.reset_counters();
    vga4GetSpans(&pm->drawable, 20, &p, &w, 1, out);
    // Nine pixels from x 3 give the digits 3 to A in the first word, lowest first, and B in the
    // second. The rest of the second word lies past the span and is not checked.
    EXPECT_EQ(out[0], 0xA9876543u);
    EXPECT_EQ(out[1] & 0xF, 0xBu);
    EXPECT_EQ(scr.v.count.fb_reads + scr.v.count.port_out, 0u);
    scr.s->DestroyPixmap(pm);
}

// The threadsafe style starts the test program again for the dying call, so the child builds its
// own screen and the exit does not end the other tests.
TEST_F(Vga4Fill640, GetSpansOfAnotherDepthIsFatal)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A copy of the root's record, altered to claim an 8-bit pixmap. The root itself keeps its
    // depth.
    DrawableRec odd = scr.root->drawable;
    odd.type = DRAWABLE_PIXMAP;
    odd.depth = odd.bitsPerPixel = 8;
    DDXPointRec p = {0, 0};
    int w = 4;
    unsigned out[1];
    EXPECT_DEATH(vga4GetSpans(&odd, 4, &p, &w, 1, out), "vga4GetSpans: invalid depth");
}

} // namespace
