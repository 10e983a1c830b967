// The module's blits on fixed cases: overlapping copies, the Copy workers
// against the General ones, plane copies and images with known results,
// window copies after moves, backing-store round trips, exposures and
// clips with child windows against a brute-force model, bus accesses
// against the minimum and failed allocations.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "platform/display/mi.h"
#include "tests/vga4/fillrand.h"
#include "tests/vga4/modscreen.h"
#include "vga4/vga4blt.h"

namespace
{

using modscreen::Screen;
using namespace fillrand;

// gtest builds a new fixture for each test, so each one starts on its own Screen in the first mode
// of the table. The helpers build GCs validated for that screen, draw known pictures through
// PutImage and compare the whole frame with a model.
class Vga4BlitCase : public ::testing::Test
{
  protected:
    Screen scr{modscreen::kModes[0]};
    void SetUp() override { ASSERT_TRUE(scr.up()) << ErrorFLog(); }

    // The values must stand in the order of the mask's bits, lowest first, as ChangeGC reads them:
    // GCFunction before GCPlaneMask before GCForeground. The GC comes back validated for the
    // screen's drawable, so a test that changes its clip or draws elsewhere has to validate again.
    // The caller frees it with FreeGC.
    GCPtr gc(unsigned long mask = 0, std::vector<GCValue> vals = {})
    {
        GCPtr g = scr.gc(mask, std::move(vals));
        ValidateGC(scr.d(), g);
        return g;
    }
    // A w x h ZPixmap of f(i, j) at (x, y) of the drawable.
    void putPattern(DrawablePtr d, int x, int y, int w, int h,
                    const std::function<int(int, int)> &f)
    {
        size_t row = ref4::zpixmap_row_bytes(w);
        std::vector<uint8_t> img(row * size_t(h), 0);
        // Two pixels share a byte, the even one in the low nibble: pixels 4 and 5 with values 4
        // and 5 make the byte 0x54. The buffer starts at zero because the pixels are ORed in.
        for (int j = 0; j < h; j++)
            for (int i = 0; i < w; i++)
                img[size_t(j) * row + size_t(i >> 1)] |= uint8_t((f(i, j) & 0xF) << (4 * (i & 1)));
        // A plain GC made here rather than by gc(), which validates for the screen: d may be a
        // window with its own origin and clip.
        GCPtr g = scr.gc();
        ValidateGC(d, g);
        g->ops->PutImage(d, g, 4, x, y, w, h, 0, ZPixmap, reinterpret_cast<char *>(img.data()));
        FreeGC(g);
        scr.endRequest("pattern");
    }
    // Compares the whole frame, so a stray pixel far from the drawing fails as well as a wrong one
    // inside it. A fatal assertion in here returns from check alone; the calling test goes on to
    // its next statement.
    void check(const ref4::Drawable &want, const std::string &what)
    {
        ASSERT_EQ(scr.endRequest(what.c_str()), "") << what;
        ref4::Drawable got = scr.frame();
        if (got != want) {
            std::string stem = modscreen::dumpMismatch("vga4blitcase", want, got);
            FAIL() << what << ": " << ref4::diff(want, got) << "; pictures: " << stem << ".*.png";
        }
    }
};

// Neighbours differ by 1 along a row and by 3 down a column, so a copy that is off by one pixel
// either way shows. The pattern repeats every 16 columns, and one row down equals three columns
// right.
int pat(int i, int j)
{
    return (i + 3 * j) & 0xF;
}

// Each shift moves a 32x32 block by less than its own size, so source and destination overlap and
// the copy has to pick its order of rows and bytes by the signs of dx and dy.
TEST_F(Vga4BlitCase, OverlappingCopiesInEveryDirection)
{
    struct Shift {
        int dx, dy;
    };
    // The shifts by 8 keep the bit offsets of source and destination equal; shifts such as 1, 3
    // and -9 make them differ, so that bytes have to be put together from two neighbours. Both
    // kinds come with overlap.
    const Shift shifts[] = {{1, 1}, {-1, 0}, {0, -1}, {8, 0},   {0, -8}, {1, 0},
                            {0, 1}, {-8, 0}, {0, 8},  {-1, -1}, {3, 8},  {-9, 5}};
    for (int alu : {GXcopy, GXor, GXand, GXxor}) {
        for (Shift s : shifts) {
            std::string what = "alu " + std::to_string(alu) + " shift " + std::to_string(s.dx) +
                               "," + std::to_string(s.dy);
            ref4::Drawable base(scr.width(), scr.height());
            // The seed comes from the case itself, so one failing case can be repeated alone:
            // GXcopy (3) with shift 1,1 seeds with 311.
            Rng r(unsigned(alu * 100 + s.dx * 10 + s.dy));
            for (auto &p : base.px)
                p = uint8_t(r.in(0, 15));
            scr.load(base);
            putPattern(scr.d(), 100, 100, 32, 32, pat);
            // The model starts from what the screen shows after the pattern, not from base, so the
            // comparison below judges the copy alone.
            ref4::Drawable want = scr.frame();
            GCPtr g = gc(GCFunction, {GCValue(alu)});
            ref4::GCState st;
            st.function = alu;
            RegionPtr e =
                g->ops->CopyArea(scr.d(), scr.d(), g, 100, 100, 32, 32, 100 + s.dx, 100 + s.dy);
            EXPECT_EQ(e, nullptr) << what; // wholly inside the screen: nothing exposed
            ref4::copy_area(want, want, st, 100, 100, 32, 32, 100 + s.dx, 100 + s.dy);
            check(want, what);
            // A check by hand that does not lean on the model. The last pixel is pat(31, 31) = (31
            // + 93) & 15 = 12. A pixel by pixel copy starting at the top left would carry pixel
            // (100, 100) down the diagonal and leave 0 there.
            if (alu == GXcopy && s.dx == 1 && s.dy == 1) {
                ref4::Drawable got = scr.frame();
                EXPECT_EQ(got.at(101, 101), pat(0, 0));
                EXPECT_EQ(got.at(132, 132), pat(31, 31));
            }
            FreeGC(g);
        }
    }
    // GXxor onto itself clears the planes of the plane mask only.
    putPattern(scr.d(), 100, 100, 32, 32, pat);
    GCPtr g = gc(GCFunction | GCPlaneMask, {GXxor, 0x5});
    g->ops->CopyArea(scr.d(), scr.d(), g, 100, 100, 32, 32, 100, 100);
    ref4::Drawable got = scr.frame();
    // Planes 0 and 2 become s ^ s = 0 and planes 1 and 3 keep their bits, so a pixel of 0xF ends
    // as 0xA.
    for (int j = 0; j < 32; j++)
        for (int i = 0; i < 32; i++)
            ASSERT_EQ(got.at(100 + i, 100 + j), pat(i, j) & 0xA);
    FreeGC(g);
}

// The Copy workers and the General ones with GXcopy and all planes, on the
// same region and points, leave the same pixels.
TEST_F(Vga4BlitCase, CopyWorkersEqualGeneralOnes)
{
    Rng r(seedFor("copy = general"));
    PixmapPtr pm = pixmap(scr.s, r, 300, 60, 4);
    for (int t = 0; t < 60; t++) {
        // Kind 0 copies screen to screen, 1 pixmap to screen, 2 screen to pixmap, which gives 20
        // trials of each in the 60.
        int kind = t % 3;
        ref4::Drawable base(scr.width(), scr.height());
        for (auto &p : base.px)
            p = uint8_t(r.in(0, 15));
        // One to three bands from top to bottom, each with one to three boxes of equal height from
        // left to right. At least one empty column lies between neighbours in a band, so no two
        // boxes overlap.
        std::vector<BoxRec> boxes;
        int y = r.in(0, 20);
        for (int band = r.in(1, 3); band > 0; band--) {
            int h = r.in(1, 12), x = r.in(0, 20);
            for (int k = r.in(1, 3); k > 0; k--) {
                int w = r.in(1, 60);
                boxes.push_back({int16_t(x), int16_t(y), int16_t(x + w), int16_t(y + h)});
                x += w + r.in(1, 9);
            }
            y += h + r.in(0, 4);
        }
        // For a pixmap destination the region stays near the pixmap's origin; on the screen it is
        // moved to a random place, which also varies its bit offset.
        int ox = kind == 2 ? 0 : r.in(0, 300), oy = kind == 2 ? 0 : r.in(0, 300);
        int sdx = r.in(-9, 9), sdy = kind == 0 ? r.in(-9, 9) : r.in(0, 4);
        RegionRec rgn;
        pixman_region_init_rects(&rgn, boxes.data(), int(boxes.size()));
        for (auto &b : boxes)
            b = {int16_t(b.x1 + ox), int16_t(b.y1 + oy), int16_t(b.x2 + ox), int16_t(b.y2 + oy)};
        pixman_region_translate(&rgn, ox, oy);
        // The region's own count and list are used from here on, because pixman may merge or split
        // the boxes it was given, and the workers walk the region.
        int n = REGION_NUM_RECTS(&rgn);
        std::vector<DDXPointRec> pts(static_cast<size_t>(n));
        BoxPtr pb = REGION_RECTS(&rgn);
        // The points are in source coordinates. For a pixmap source the region's screen offset is
        // taken off again; for a pixmap destination the source box is put somewhere random on the
        // screen.
        int srcOx = kind == 1 ? -ox : (kind == 2 ? r.in(0, 300) : 0);
        int srcOy = kind == 1 ? -oy : (kind == 2 ? r.in(0, 300) : 0);
        // One point for each box, in the region's order. Coordinates are held at 0 or above: with
        // kind 1, ox = 200, a box at 205 and sdx = -9 the sum is -4, so the point becomes 0.
        for (int i = 0; i < n; i++)
            pts[size_t(i)] = {int16_t(std::max(0, pb[i].x1 + sdx + srcOx)),
                              int16_t(std::max(0, pb[i].y1 + sdy + srcOy))};
        PixmapPtr dst = kind == 2 ? scr.s->CreatePixmap(scr.s, 300, 60, 4) : nullptr;
        DrawablePtr src = kind == 1 ? &pm->drawable : scr.d();
        DrawablePtr dd = kind == 2 ? &dst->drawable : scr.d();
        vga4BltWorker copy = kind == 0   ? vga4DoBitbltCopySS
                             : kind == 1 ? vga4DoBitbltCopyPS
                                         : vga4DoBitbltCopySP;
        vga4BltWorker gen = kind == 0   ? vga4DoBitbltGeneralSS
                            : kind == 1 ? vga4DoBitbltGeneralPS
                                        : vga4DoBitbltGeneralSP;
        ref4::Drawable outs[2];
        // Pass 0 runs the Copy worker and pass 1 the General one. Both need the same start, so the
        // screen is loaded again and the pixmap refilled; otherwise the second pass would work on
        // the first one's result. The fixed fill also shows writes outside the boxes.
        for (int pass = 0; pass < 2; pass++) {
            scr.load(base);
            if (dst)
                std::memset(dst->devPrivate.ptr, 0x5A, size_t(dst->devKind) * 60);
            (pass ? gen : copy)(src, dd, GXcopy, &rgn, pts.data(), 0xF, 0);
            ASSERT_EQ(scr.endRequest("worker"), "");
            outs[pass] = dst ? hostref::drawableOf(dd) : scr.frame();
        }
        // This holds one worker against the other, not against the right picture: when boxes of a
        // screen copy overwrite each other's sources, all that counts is that both workers end
        // alike.
        EXPECT_EQ(ref4::diff(outs[1], outs[0]), "") << "kind " << kind << " trial " << t;
        pixman_region_fini(&rgn);
        if (dst)
            scr.s->DestroyPixmap(dst);
    }
    scr.s->DestroyPixmap(pm);
}

// The Copy workers against the General ones on one box over every pair of
// source and destination bit offsets, widths 1-40 and long ones, screen
// copies in both overlap directions (rows apart and within one row), a
// one-pixel column, right edges inside the held source byte and single
// aligned bytes. Frames are compared plane byte by plane byte.
TEST_F(Vga4BlitCase, CopyEqualsGeneralOverEveryOffsetPair)
{
    Rng r(seedFor("copy = general, every offset"));
    ref4::Drawable base(scr.width(), scr.height());
    for (auto &p : base.px)
        p = uint8_t(r.in(0, 15));
    scr.load(base);
    // The part of each plane that the visible rows take. Saving, comparing and restoring work on
    // these bytes directly, since loading a whole frame for each of many thousand cases would be
    // far slower.
    const size_t used = size_t(vga4_info.bytesPerLine) * size_t(scr.height());
    std::vector<uint8_t> saved[4];
    for (int p = 0; p < 4; p++)
        saved[p].assign(scr.v.plane[p].begin(), scr.v.plane[p].begin() + ptrdiff_t(used));
    PixmapPtr src = pixmap(scr.s, r, 400, 12, 4);
    PixmapPtr dst = scr.s->CreatePixmap(scr.s, 400, 12, 4);
    const size_t pixBytes = size_t(dst->devKind) * 12;
    std::vector<uint8_t> pixSaved(pixBytes);
    // Random bytes in the destination pixmap make a write outside the box visible, whatever pixel
    // values the copy itself brings.
    for (auto &b : pixSaved)
        b = uint8_t(r.in(0, 255));
    std::vector<int> widths;
    for (int w = 1; w <= 40; w++)
        widths.push_back(w);
    widths.insert(widths.end(), {64, 150, 333});
    // Screen-to-screen placements: apart, source above-left (rows bottom to
    // top, right to left), source below-right, and the two within one row.
    struct Place {
        const char *name;
        // sign is the side of the source on which the destination lies, 1 for right and -1 for
        // left. With 0 the two are far apart and dy is not used.
        int dy, sign;
    };
    const Place places[] = {{"apart", 0, 0},
                            {"down-right", 1, 1},
                            {"up-left", -1, -1},
                            {"right in a row", 0, 1},
                            {"left in a row", 0, -1}};
    // For the screen the four planes follow one another, so a mismatch at byte k lies in plane k /
    // used, at offset k % used. For the pixmap it is the buffer of dst, the one pixmap that serves
    // as a destination here.
    auto bytesOf = [&](DrawablePtr d) {
        if (d->type == DRAWABLE_WINDOW) {
            std::vector<uint8_t> all;
            for (int p = 0; p < 4; p++)
                all.insert(all.end(), scr.v.plane[p].begin(),
                           scr.v.plane[p].begin() + ptrdiff_t(used));
            return all;
        }
        uint8_t *b = static_cast<uint8_t *>(dst->devPrivate.ptr);
        return std::vector<uint8_t>(b, b + pixBytes);
    };
    // Takes a half-open range of rows and clips it to the screen. The destination pixmap is put
    // back whole each time, as it is small.
    auto restore = [&](int y0, int y1) { // the rows a copy may have touched
        y0 = std::max(0, y0);
        y1 = std::min(scr.height(), y1);
        size_t a = size_t(y0) * size_t(vga4_info.bytesPerLine),
               e = size_t(y1) * size_t(vga4_info.bytesPerLine);
        for (int p = 0; p < 4; p++)
            std::copy(saved[p].begin() + ptrdiff_t(a), saved[p].begin() + ptrdiff_t(e),
                      scr.v.plane[p].begin() + ptrdiff_t(a));
        std::memcpy(dst->devPrivate.ptr, pixSaved.data(), pixBytes);
    };
    // The screen already matches the saved planes; this first call is needed to give the
    // destination pixmap its starting bytes.
    restore(0, scr.height());
    int cases = 0, failures = 0;
    for (int kind = 0; kind < 3; kind++) {
        vga4BltWorker copy = kind == 0   ? vga4DoBitbltCopySS
                             : kind == 1 ? vga4DoBitbltCopyPS
                                         : vga4DoBitbltCopySP;
        vga4BltWorker gen = kind == 0   ? vga4DoBitbltGeneralSS
                            : kind == 1 ? vga4DoBitbltGeneralPS
                                        : vga4DoBitbltGeneralSP;
        DrawablePtr from = kind == 1 ? &src->drawable : scr.d(),
                    to = kind == 2 ? &dst->drawable : scr.d();
        for (int so = 0; so < 8; so++)
            for (int dof = 0; dof < 8; dof++)
                for (int w : widths)
                    for (const Place &pl : places) {
                        // The overlapping placements make sense only where source and destination
                        // share memory, so the pixmap kinds run the first placement alone.
                        if (kind != 0 && pl.sign != 0)
                            continue;
                        int h = w == 1 ? 7 : 3;
                        int sx = 8 + so, sy = kind == 1 ? 2 : 40, dx = 8 + dof,
                            dy = kind == 2 ? 2 : 100;
                        if (kind == 0 && pl.sign != 0) {
                            // The smallest step that gives the destination the bit offset dof.
                            // With so = 5, dof = 2 and sign = 1 it is (2 - 5) & 7 = 5, so sx = 21
                            // and dx = 26, and 26 & 7 is 2. Equal offsets give 0, which would copy
                            // a row onto itself, so a whole byte is used instead.
                            int step = (pl.sign > 0 ? dof - so : so - dof) & 7;
                            // Starting at 16 rather than 8 leaves room for a destination up to 8
                            // pixels to the left.
                            sx = 16 + so;
                            dx = sx + pl.sign * (step ? step : 8);
                            dy = sy + pl.dy;
                        }
                        BoxRec box = {int16_t(dx), int16_t(dy), int16_t(dx + w), int16_t(dy + h)};
                        RegionRec rgn;
                        pixman_region_init_with_extents(&rgn, &box);
                        DDXPointRec pt = {int16_t(sx), int16_t(sy)};
                        std::vector<uint8_t> outs[2];
                        std::string why[2];
                        for (int pass = 0; pass < 2; pass++) {
                            (pass ? gen : copy)(from, to, GXcopy, &rgn, &pt, 0xF, 0);
                            why[pass] = scr.endRequest("worker");
                            outs[pass] = bytesOf(to);
                            // The bytes are taken first, then all rows from the upper box to the
                            // lower one are put back, so the other worker and the next case start
                            // from the same contents.
                            restore(std::min(sy, dy), std::max(sy, dy) + h);
                        }
                        pixman_region_fini(&rgn);
                        cases++;
                        std::string what = std::string(kind == 0   ? "SS "
                                                       : kind == 1 ? "PS "
                                                                   : "SP ") +
                                           pl.name + " src " + std::to_string(sx) + "," +
                                           std::to_string(sy) + " dst " + std::to_string(dx) + "," +
                                           std::to_string(dy) + " " + std::to_string(w) + "x" +
                                           std::to_string(h);
                        EXPECT_EQ(why[0], "") << what;
                        // All differing cases are counted but only the first ten are reported, so
                        // that one broken path does not flood the log.
                        if (outs[0] != outs[1] && ++failures <= 10) {
                            size_t k = 0;
                            // Needs no bound: both vectors have the same length and are known to
                            // differ here.
                            while (outs[0][k] == outs[1][k])
                                k++;
                            ADD_FAILURE()
                                << what
                                << ": the Copy worker differs from the General one first at byte "
                                << k;
                        }
                    }
    }
    EXPECT_EQ(failures, 0) << "of " << cases << " cases";
    // Guards against loops that skip nearly everything and pass. 64 offset pairs times 43 widths
    // make 2752 cases, times five placements for the screen and once for each pixmap kind: 19264.
    EXPECT_GT(cases, 5000);
    scr.s->DestroyPixmap(src);
    scr.s->DestroyPixmap(dst);
}

// Bus accesses of each worker on one box: frame-buffer reads and writes at
// the least the access pattern allows, and port writes per box (equal
// offsets on the screen) or per row (everything else).
TEST_F(Vga4BlitCase, ExactAccessesPerWorker)
{
    PixmapPtr pix = scr.s->CreatePixmap(scr.s, 400, 40, 4);
    PixmapPtr bm = scr.s->CreatePixmap(scr.s, 400, 40, 1);
    enum Kind { SS, PS, SP, Plane };
    struct Case {
        const char *what;
        Kind kind;
        int sx, dx, w, h;
        // Totals for the whole box, not per row. Only accesses to the emulated card are counted,
        // so reading or writing a pixmap adds nothing.
        uint64_t reads, writes, ports;
    };
    // To trace the PS misaligned row: pixels 203 to 266 touch 9 bytes, 2 of them partial. Over 10
    // rows and 4 planes that is 9 * 40 = 360 writes and 2 * 40 = 80 reads of the destination. The
    // plane rows read a single plane: pixels 19 to 82 lie in 9 bytes, so 90 reads.
    const Case cases[] = {
        // 8 middle bytes a row through the latches; mode, map mask, mode once.
        {"SS aligned middles", SS, 16, 200, 64, 10, 80, 80, 3},
        {"SS aligned middles, twice the rows", SS, 16, 200, 64, 20, 160, 160, 3},
        // 18 middle bytes; two edge columns, each four planes of a read of
        // source and destination and a write, two port writes a plane.
        {"SS equal offsets with edges", SS, 13, 205, 150, 10, 340, 260, 19},
        {"SS equal offsets with edges, twice the rows", SS, 13, 205, 150, 20, 680, 520, 19},
        {"SS one aligned byte a row", SS, 16, 200, 8, 10, 10, 10, 3},
        {"SS one-pixel column", SS, 19, 203, 1, 10, 80, 40, 8},
        // 8 source bytes for 9 destination bytes: the far edge lies within
        // the held source byte, so no ninth source byte is read.
        {"SS misaligned left to right, right edge held", SS, 200, 131, 64, 10, 400, 360, 80},
        {"SS misaligned right to left, left edge held", SS, 16, 203, 64, 10, 400, 360, 80},
        // The first source byte preloaded; no partial destination byte to read.
        {"SS misaligned, whole destination bytes", SS, 19, 16, 64, 10, 360, 320, 80},
        {"PS aligned", PS, 0, 200, 64, 10, 0, 320, 40},
        {"PS equal offsets with edges", PS, 5, 205, 150, 10, 80, 800, 56},
        {"PS misaligned", PS, 0, 203, 64, 10, 80, 360, 80},
        {"PS misaligned without partial bytes", PS, 3, 200, 64, 10, 0, 320, 40},
        {"SP aligned", SP, 16, 0, 64, 10, 320, 0, 40},
        {"SP equal offsets with edges", SP, 13, 5, 150, 10, 800, 0, 48},
        {"SP misaligned", SP, 19, 0, 64, 10, 360, 0, 40},
        {"plane to bitmap, misaligned", Plane, 19, 0, 64, 10, 90, 0, 2},
        {"plane to bitmap, equal offsets", Plane, 13, 5, 150, 10, 200, 0, 2},
    };
    for (const Case &c : cases) {
        bool toScreen = c.kind == SS || c.kind == PS;
        // Screen boxes lie far apart in y, at 10 and 300, so no case overlaps. A pixmap is used
        // from its first row, since it is only 40 rows high.
        int sy = c.kind == PS ? 0 : 10, dy = toScreen ? 300 : 0;
        BoxRec box = {int16_t(c.dx), int16_t(dy), int16_t(c.dx + c.w), int16_t(dy + c.h)};
        RegionRec rgn;
        pixman_region_init_with_extents(&rgn, &box);
        DDXPointRec pt = {int16_t(c.sx), int16_t(sy)};
        // Reset right before the worker and compared before endRequest, so nothing but the
        // worker's own accesses enters the counts.
        scr.v.reset_counters();
        switch (c.kind) {
        case SS:
            vga4DoBitbltCopySS(scr.d(), scr.d(), GXcopy, &rgn, &pt, 0xF, 0);
            break;
        case PS:
            vga4DoBitbltCopyPS(&pix->drawable, scr.d(), GXcopy, &rgn, &pt, 0xF, 0);
            break;
        case SP:
            vga4DoBitbltCopySP(scr.d(), &pix->drawable, GXcopy, &rgn, &pt, 0xF, 0);
            break;
        case Plane:
            // The last argument is the bit plane, 4 for plane 2. Its value does not change the
            // cost, since just one plane is read.
            vga4CopyImagePlane(scr.d(), &bm->drawable, GXcopy, &rgn, &pt, 4);
            break;
        }
        EXPECT_EQ(scr.v.count.fb_reads, c.reads) << c.what;
        EXPECT_EQ(scr.v.count.fb_writes, c.writes) << c.what;
        EXPECT_EQ(scr.v.count.port_out, c.ports) << c.what;
        EXPECT_EQ(scr.endRequest(c.what), "") << c.what;
        pixman_region_fini(&rgn);
    }
    scr.s->DestroyPixmap(pix);
    scr.s->DestroyPixmap(bm);
}

// Frame-buffer reads and writes of each worker at the least over every pair
// of bit offsets and widths 1-70: a source byte is read only when the box
// needs one of its pixels, a destination byte only when it is partial. An
// extra source byte leaves the pixels right, so only the count shows it.
TEST_F(Vga4BlitCase, LeastAccessesOverEveryOffsetPair)
{
    PixmapPtr pix = scr.s->CreatePixmap(scr.s, 400, 12, 4);
    PixmapPtr bm = scr.s->CreatePixmap(scr.s, 400, 12, 1);
    // The number of bytes that pixels x to x + w - 1 touch: x = 13 and w = 150 run from byte 1 to
    // byte 20, so 20.
    auto bytesOf = [](int x, int w) { return ((x + w - 1) >> 3) - (x >> 3) + 1; };
    auto partialsOf = [&](int x, int w) {
        // An edge is partial when it does not fall on a byte boundary. If the box lies within one
        // byte, both edges share it and it counts once: x = 3, w = 2 gives 1, not 2.
        bool left = x & 7, right = (x + w) & 7;
        return bytesOf(x, w) == 1 ? int(left || right) : int(left) + int(right);
    };
    enum Kind { SSRightwards, SSLeftwards, PS, SP, Plane };
    const char *names[] = {"SS left to right", "SS right to left", "PS", "SP", "plane to bitmap"};
    int failures = 0;
    for (int kind = SSRightwards; kind <= Plane; kind++)
        for (int so = 0; so < 8; so++)
            for (int dof = 0; dof < 8; dof++)
                for (int w = 1; w <= 70; w++) {
                    const int h = 3;
                    // Leftwards when the source lies left of the box.
                    int sx = kind == SSLeftwards ? 8 + so : 96 + so,
                        dx = kind == SSLeftwards ? 96 + dof : 8 + dof;
                    // Source and destination rows never meet, so here the direction of a screen
                    // copy hangs on the x positions alone.
                    int sy = kind == PS ? 2 : 40, dy = kind == SP || kind == Plane ? 2 : 100;
                    BoxRec box = {int16_t(dx), int16_t(dy), int16_t(dx + w), int16_t(dy + h)};
                    RegionRec rgn;
                    pixman_region_init_with_extents(&rgn, &box);
                    DDXPointRec pt = {int16_t(sx), int16_t(sy)};
                    // Bytes of the destination, bytes of the source and partial bytes of the
                    // destination in one row; all the minimum counts below are built from these.
                    int nd = bytesOf(dx, w), ns = bytesOf(sx, w), pd = partialsOf(dx, w);
                    uint64_t reads = 0, writes = 0;
                    scr.v.reset_counters();
                    switch (kind) {
                    case SSRightwards:
                    case SSLeftwards:
                        vga4DoBitbltCopySS(scr.d(), scr.d(), GXcopy, &rgn, &pt, 0xF, 0);
                        // Differing offsets rule out the latches, so each plane is done by itself.
                        // With so = 0, dof = 3 and w = 8 a row has one source byte and two
                        // destination bytes, both partial: 12 * (1 + 2) = 36 reads and 12 * 2 = 24
                        // writes.
                        if (so != dof) { // per plane and row: the source bytes, the partial
                                         // destination ones
                            reads = uint64_t(4 * h * (ns + pd));
                            writes = uint64_t(4 * h * nd);
                        } else { // partial columns plane by plane, whole bytes through the latches
                            // A partial byte costs a read of source and of destination in each of
                            // four planes, hence the 8. A whole byte moves all planes in one read
                            // and one write. With both offsets 0 and w = 13 there is one of each:
                            // 24 + 3 = 27 reads and 12 + 3 = 15 writes.
                            reads = uint64_t(8 * h * pd + h * (nd - pd));
                            writes = uint64_t(4 * h * pd + h * (nd - pd));
                        }
                        break;
                    case PS:
                        vga4DoBitbltCopyPS(&pix->drawable, scr.d(), GXcopy, &rgn, &pt, 0xF, 0);
                        // The source lies in ordinary memory, so the reads left are those that
                        // keep the neighbours of the box in partial bytes.
                        reads = uint64_t(4 * h * pd);
                        writes = uint64_t(4 * h * nd);
                        break;
                    case SP:
                        vga4DoBitbltCopySP(scr.d(), &pix->drawable, GXcopy, &rgn, &pt, 0xF, 0);
                        // writes stays 0: the destination is a pixmap, and merging its partial
                        // bytes does not touch the card either.
                        reads = uint64_t(4 * h * ns);
                        break;
                    case Plane:
                        vga4CopyImagePlane(scr.d(), &bm->drawable, GXcopy, &rgn, &pt, 4);
                        // The factor 4 for the planes is gone, because just the chosen one is
                        // read.
                        reads = uint64_t(h * ns);
                        break;
                    }
                    pixman_region_fini(&rgn);
                    std::string what = std::string(names[kind]) + " src x " + std::to_string(sx) +
                                       " dst x " + std::to_string(dx) + " w " + std::to_string(w);
                    EXPECT_EQ(scr.endRequest(what.c_str()), "") << what;
                    if ((scr.v.count.fb_reads != reads || scr.v.count.fb_writes != writes) &&
                        ++failures <= 10)
                        ADD_FAILURE() << what << ": " << scr.v.count.fb_reads << " reads and "
                                      << scr.v.count.fb_writes << " writes, the least " << reads
                                      << " and " << writes;
                }
    EXPECT_EQ(failures, 0);
    scr.s->DestroyPixmap(pix);
    scr.s->DestroyPixmap(bm);
}

// The plane-to-bitmap worker under each raster op over every pair of bit
// offsets, against the bits worked out here: the box's pixels become
// op(plane bit, bitmap bit), the rest of the bitmap stays; a plane mask
// without bit 0 or a bit plane of two bits changes nothing.
TEST_F(Vga4BlitCase, PlaneToBitmapUnderEveryRasterOp)
{
    Rng r(seedFor("plane to bitmap, every op"));
    ref4::Drawable base(scr.width(), scr.height());
    for (auto &p : base.px)
        p = uint8_t(r.in(0, 15));
    scr.load(base);
    // The boxes cover rows 1 to 3 and end at column 100 at the latest (23 + 77), so row 0 and
    // columns on both sides remain to show stray writes.
    const int bw = 160, bh = 4;
    PixmapPtr bm = scr.s->CreatePixmap(scr.s, bw, bh, 1);
    auto *bits = static_cast<uint8_t *>(bm->devPrivate.ptr);
    const size_t bytes = size_t(bm->devKind) * bh;
    std::vector<uint8_t> before(bytes);
    // Bit 0 of a byte is its leftmost pixel.
    auto bitOf = [&](const std::vector<uint8_t> &b, int x, int y) {
        return b[size_t(y) * size_t(bm->devKind) + size_t(x >> 3)] >> (x & 7) & 1;
    };
    int failures = 0, cases = 0;
    for (int alu = 0; alu < 16; alu++)
        for (int so = 0; so < 8; so++)
            for (int dof = 0; dof < 8; dof++)
                for (int w : {1, 6, 8, 13, 40, 77}) {
                    // Runs through all four planes as the operation and offsets change: alu 3, so
                    // 1, dof 2 gives 6 & 3 = 2 and so plane 4.
                    unsigned plane = 1u << ((alu + so + dof) & 3);
                    unsigned long pm = ~0ul, bitPlane = plane;
                    if (so == 7 && dof == 7)
                        pm = 0xE; // bit 0 off: nothing
                    // Adds a second bit to the plane: 1 becomes 3, and 2, 4 and 8 become 3, 5 and
                    // 9.
                    if (so == 6 && dof == 7)
                        bitPlane = plane == 1 ? 3 : plane | 1; // two bits: nothing
                    // The destination has one plane, so bit 0 of the plane mask decides whether
                    // the copy may write at all.
                    bool changes = pm & 1 && bitPlane == plane;
                    for (auto &b : before)
                        b = uint8_t(r.in(0, 255));
                    std::memcpy(bits, before.data(), bytes);
                    int sx = 24 + so, sy = 30, dx = 16 + dof, dy = 1, h = 3;
                    BoxRec box = {int16_t(dx), int16_t(dy), int16_t(dx + w), int16_t(dy + h)};
                    RegionRec rgn;
                    pixman_region_init_with_extents(&rgn, &box);
                    DDXPointRec pt = {int16_t(sx), int16_t(sy)};
                    vga4CopyPlane4to1(scr.d(), &bm->drawable, alu, &rgn, &pt, pm, bitPlane);
                    pixman_region_fini(&rgn);
                    std::string what = "alu " + std::to_string(alu) + " src x " +
                                       std::to_string(sx) + " dst x " + std::to_string(dx) + " w " +
                                       std::to_string(w) + " plane " + std::to_string(bitPlane) +
                                       " pm " + std::to_string(pm & 0xF);
                    EXPECT_EQ(scr.endRequest(what.c_str()), "") << what;
                    std::vector<uint8_t> got(bits, bits + bytes);
                    cases++;
                    for (int y = 0; y < bh; y++)
                        for (int x = 0; x < bw; x++) {
                            int d = bitOf(before, x, y), want = d;
                            if (changes && x >= dx && x < dx + w && y >= dy && y < dy + h) {
                                // The source bit comes from base, the loaded picture, not from
                                // reading the screen back, so the expectation does not depend on
                                // any code of the module.
                                int s = (base.at(sx + x - dx, sy + y - dy) & int(plane)) != 0;
                                // The number of a raster op is its truth table, with bit 0 for s =
                                // d = 1 and bit 3 for s = d = 0. GXcopy is 3, binary 0011: shifts
                                // 0 and 1, where s is 1, give 1, and shifts 2 and 3 give 0.
                                want =
                                    alu >> ((1 - s) * 2 + (1 - d)) & 1; // the bit of op for (s, d)
                            }
                            if (bitOf(got, x, y) != want) {
                                if (++failures <= 10)
                                    ADD_FAILURE() << what << ": pixel " << x << "," << y;
                                // Ends the outer loop as well, so a bad case counts once and not
                                // once per wrong pixel.
                                y = bh;
                                break;
                            }
                        }
                }
    EXPECT_EQ(failures, 0) << "of " << cases << " cases";
    scr.s->DestroyPixmap(bm);
}

// Set bits become the foreground and clear bits the background. The expected pixels are written
// out by hand, then a bit plane the bitmap does not have is tried.
TEST_F(Vga4BlitCase, CopyPlaneOfABitmap)
{
    PixmapPtr bm = scr.s->CreatePixmap(scr.s, 16, 2, 1);
    // With bit 0 leftmost, 0x55 sets pixels 0, 2, 4 and 6 and 0xAA sets pixels 9, 11, 13 and 15;
    // the second row sets the first eight. The last two bytes of each row are padding.
    const uint8_t rows[2][4] = {{0x55, 0xAA, 0, 0}, {0xFF, 0, 0, 0}};
    for (int j = 0; j < 2; j++)
        std::memcpy(static_cast<uint8_t *>(bm->devPrivate.ptr) + j * bm->devKind, rows[j], 4);
    GCPtr g = gc(GCForeground | GCBackground, {4, 2});
    RegionPtr e = g->ops->CopyPlane(&bm->drawable, scr.d(), g, 0, 0, 16, 2, 5, 7, 1);
    EXPECT_EQ(e, nullptr);
    ASSERT_EQ(scr.endRequest("copyplane"), "");
    ref4::Drawable got = scr.frame();
    for (int k = 0; k < 16; k++) {
        // In the upper row pixel 0 is 4, pixel 1 is 2, pixel 8 is 2 and pixel 9 is 4, so the
        // alternation turns round at the byte boundary and swapped bytes or bits would show.
        EXPECT_EQ(got.at(5 + k, 7), (rows[0][k >> 3] >> (k & 7) & 1) ? 4 : 2) << k;
        EXPECT_EQ(got.at(5 + k, 8), k < 8 ? 4 : 2) << k;
    }
    // Bit plane 2: nothing drawn, the exposures all the same (half the
    // source lies outside the bitmap).
    ref4::Drawable before = scr.frame();
    ClearExposureLog();
    RegionPtr e2 = g->ops->CopyPlane(&bm->drawable, scr.d(), g, 8, 0, 16, 2, 40, 40, 2);
    // The expected region comes from the server's own routine with the same arguments. Both
    // regions belong to the test and are freed below.
    RegionPtr want = miHandleExposures(&bm->drawable, scr.d(), g, 8, 0, 16, 2, 40, 40, 2);
    // Both must exist before they are compared: columns 16 to 23 of the source lie outside the
    // 16-pixel bitmap, so an empty answer would be wrong.
    ASSERT_TRUE(e2 && want);
    EXPECT_TRUE(pixman_region_equal(e2, want));
    EXPECT_EQ(ref4::diff(before, scr.frame()), "");
    scr.s->RegionDestroy(e2);
    scr.s->RegionDestroy(want);
    FreeGC(g);
    scr.s->DestroyPixmap(bm);
}

// The bar starts as 0xA, planes 1 and 3, and the mask 0x5 lets the image change just planes 0 and
// 2, so each result shows both the new bits and the kept ones.
TEST_F(Vga4BlitCase, PutImageXYPixmapTouchesOnlyThePlaneMask)
{
    GCPtr fill = gc(GCForeground, {0xA});
    xRectangle rc = {0, 0, 16, 1};
    fill->ops->PolyFillRect(scr.d(), fill, 1, &rc);
    GCPtr g = gc(GCPlaneMask | GCForeground | GCBackground, {0x5, 9, 3});
    // Four planes of one 4-byte row each, the highest first: plane 3 is FF FF, plane 2 FF 00,
    // plane 1 FF FF, plane 0 0F 0F. The GC's colours 9 and 3 must not appear, since an XYPixmap
    // carries its own bits.
    uint8_t img[16] = {0xFF, 0xFF, 0, 0, 0xFF, 0, 0, 0, 0xFF, 0xFF, 0, 0, 0x0F, 0x0F, 0, 0};
    g->ops->PutImage(scr.d(), g, 4, 0, 0, 16, 1, 0, XYPixmap, reinterpret_cast<char *>(img));
    ASSERT_EQ(scr.endRequest("putimage"), "");
    // 0xA plus the bits of planes 2 and 0: pixels 0-3 have both (15), 4-7 plane 2 alone (14), 8-11
    // plane 0 alone (11), 12-15 neither (10).
    const int row[16] = {15, 15, 15, 15, 14, 14, 14, 14, 11, 11, 11, 11, 10, 10, 10, 10};
    ref4::Drawable got = scr.frame();
    for (int k = 0; k < 16; k++)
        EXPECT_EQ(got.at(k, 0), row[k]) << k;
    // The request must leave the client's plane mask and colours in the GC as they were set.
    EXPECT_EQ(g->planemask, 0x5u);
    EXPECT_EQ(g->fgPixel, 9u);
    EXPECT_EQ(g->bgPixel, 3u);
    FreeGC(g);
    FreeGC(fill);
}

// ZPixmap returns whole pixels with the unselected planes as 0, while XYPixmap returns the bits of
// a single plane.
TEST_F(Vga4BlitCase, GetImageHonoursThePlaneMask)
{
    GCPtr fill = gc(GCForeground, {0xF});
    xRectangle rc = {8, 8, 16, 4};
    fill->ops->PolyFillRect(scr.d(), fill, 1, &rc);
    // 16 pixels take 8 bytes a row. The filler 0xEE differs from the expected 0x33, two pixels of
    // 0xF & 0x3, so a byte left unwritten is noticed.
    std::vector<uint8_t> z(8 * 4, 0xEE);
    scr.s->GetImage(scr.d(), 8, 8, 16, 4, ZPixmap, 0x3, reinterpret_cast<char *>(z.data()));
    for (uint8_t b : z)
        EXPECT_EQ(b, 0x33);
    putPattern(scr.d(), 40, 40, 32, 3, pat);
    std::vector<uint8_t> xy(4 * 3, 0);
    scr.s->GetImage(scr.d(), 40, 40, 32, 3, XYPixmap, 0x4, reinterpret_cast<char *>(xy.data()));
    // For i = 10, j = 1 the bit is bit 2 of byte 5; pat gives 13, binary 1101, whose plane 2 is
    // set.
    for (int j = 0; j < 3; j++)
        for (int i = 0; i < 32; i++)
            EXPECT_EQ(xy[size_t(j * 4 + (i >> 3))] >> (i & 7) & 1, (pat(i, j) >> 2) & 1)
                << i << "," << j;
    // A mask of two planes in XYPixmap format must leave the buffer alone, so a caller fetches
    // planes one call at a time, as the round trips below do.
    std::vector<uint8_t> none(4 * 3, 0x77);
    scr.s->GetImage(scr.d(), 40, 40, 32, 3, XYPixmap, 0x3, reinterpret_cast<char *>(none.data()));
    for (uint8_t b : none)
        EXPECT_EQ(b, 0x77);
    ASSERT_EQ(scr.endRequest("getimage"), "");
    FreeGC(fill);
}

// PutImage then GetImage in every format gives the image back; so does a
// packed pixmap read by planes.
TEST_F(Vga4BlitCase, ImageRoundTrips)
{
    Rng r(seedFor("image round trips"));
    GCPtr g = gc();
    for (int t = 0; t < 40; t++) {
        int w = r.in(1, 90), h = r.in(1, 12), x = r.in(0, 500), y = r.in(0, 400);
        size_t zrow = ref4::zpixmap_row_bytes(w), brow = ref4::bitmap_row_bytes(w);
        std::vector<uint8_t> img(zrow * size_t(h));
        for (auto &b : img)
            b = uint8_t(r.in(0, 255));
        // Random pad bits would make the images differ, so they are cleared first. An even pixel
        // is masked with 0xF0 and an odd one with 0x0F: with w = 5, pixel 5 is the high nibble of
        // byte 2 and is cleared by 0x0F.
        for (int j = 0; j < h; j++) // the pad pixels read back as 0
            for (int i = w; i < int(zrow) * 2; i++)
                img[size_t(j) * zrow + size_t(i >> 1)] &= uint8_t(0xF0 >> (4 * (i & 1)));
        g->ops->PutImage(scr.d(), g, 4, x, y, w, h, 0, ZPixmap,
                         reinterpret_cast<char *>(img.data()));
        std::vector<uint8_t> back(img.size(), 0);
        scr.s->GetImage(scr.d(), x, y, w, h, ZPixmap, 0xF, reinterpret_cast<char *>(back.data()));
        ASSERT_EQ(back, img) << "ZPixmap trial " << t;
        // XYPixmap out, XYPixmap in elsewhere, ZPixmap equal.
        std::vector<uint8_t> planes;
        // From plane 3 down to 0, because an XYPixmap image holds its most significant plane
        // first; the PutImage below takes the joined planes as they are.
        for (int b = 3; b >= 0; b--) {
            std::vector<uint8_t> one(brow * size_t(h), 0);
            scr.s->GetImage(scr.d(), x, y, w, h, XYPixmap, 1u << b,
                            reinterpret_cast<char *>(one.data()));
            planes.insert(planes.end(), one.begin(), one.end());
        }
        // Three pixels to the right, so the planes go in at another bit offset than the one they
        // were read from.
        g->ops->PutImage(scr.d(), g, 4, x + 3, y + 1, w, h, 0, XYPixmap,
                         reinterpret_cast<char *>(planes.data()));
        std::vector<uint8_t> back2(img.size(), 0);
        scr.s->GetImage(scr.d(), x + 3, y + 1, w, h, ZPixmap, 0xF,
                        reinterpret_cast<char *>(back2.data()));
        ASSERT_EQ(back2, img) << "XYPixmap trial " << t;
        // A packed pixmap's planes against the same image.
        PixmapPtr p = scr.s->CreatePixmap(scr.s, w, h, 4);
        GCPtr pg = scr.gc();
        int status;
        FreeGC(pg);
        // Created on the pixmap it will draw to and validated for it; a GC made for the screen
        // would carry the screen's clip.
        pg = CreateGC(&p->drawable, 0, nullptr, &status);
        ValidateGC(&p->drawable, pg);
        pg->ops->PutImage(&p->drawable, pg, 4, 0, 0, w, h, 0, ZPixmap,
                          reinterpret_cast<char *>(img.data()));
        for (int b = 3; b >= 0; b--) {
            std::vector<uint8_t> one(brow * size_t(h), 0);
            scr.s->GetImage(&p->drawable, 0, 0, w, h, XYPixmap, 1u << b,
                            reinterpret_cast<char *>(one.data()));
            // Plane b sits at position 3 - b of the joined planes: plane 3 at the start, plane 0
            // after three plane sizes.
            ASSERT_TRUE(std::equal(one.begin(), one.end(),
                                   planes.begin() + ptrdiff_t(size_t(3 - b) * one.size())))
                << "pixmap plane " << b << " trial " << t;
        }
        FreeGC(pg);
        scr.s->DestroyPixmap(p);
        ASSERT_EQ(scr.endRequest("round trip"), "");
    }
    // CopyArea there and back.
    ref4::Drawable before = scr.frame();
    PixmapPtr p = scr.s->CreatePixmap(scr.s, 77, 33, 4);
    int status;
    GCPtr pg = CreateGC(&p->drawable, 0, nullptr, &status);
    ValidateGC(&p->drawable, pg);
    pg->ops->CopyArea(scr.d(), &p->drawable, pg, 101, 57, 77, 33, 0, 0);
    xRectangle rc = {101, 57, 77, 33};
    // Painting over the rectangle between the two copies makes the second one do real work;
    // without it a copy back that drew nothing would pass.
    GCPtr fill = gc(GCForeground, {5});
    fill->ops->PolyFillRect(scr.d(), fill, 1, &rc);
    g->ops->CopyArea(&p->drawable, scr.d(), g, 0, 0, 77, 33, 101, 57);
    check(before, "CopyArea there and back");
    FreeGC(fill);
    FreeGC(pg);
    scr.s->DestroyPixmap(p);
    FreeGC(g);
}

// The copies off the screen and back go through the screen's backing-store functions with a region
// of several boxes, and the frame between them is changed so that restored and untouched pixels
// can be told apart.
TEST_F(Vga4BlitCase, SaveThenRestoreIsBitIdentical)
{
    Rng r(seedFor("backing store"));
    ref4::Drawable base(scr.width(), scr.height());
    for (auto &p : base.px)
        p = uint8_t(r.in(0, 15));
    scr.load(base);
    PixmapPtr back = scr.s->CreatePixmap(scr.s, 200, 100, 4);
    // In pixmap coordinates, sorted by y and then x, with edges off the byte boundaries so that
    // partial bytes are saved and restored too.
    BoxRec boxes[] = {{0, 0, 37, 10}, {50, 0, 199, 10}, {3, 20, 101, 99}};
    RegionRec rgn;
    pixman_region_init_rects(&rgn, boxes, 3);
    const int xorg = 123, yorg = 45;
    // The calls below go through this table, so they test the module only if the screen really
    // holds the module's own one.
    ASSERT_EQ(scr.s->backingStoreFuncs, &vga4BSFuncRec);
    // The region is relative to the pixmap; xorg and yorg say where the pixmap's corner lies on
    // the screen.
    scr.s->backingStoreFuncs->SaveAreas(back, &rgn, xorg, yorg, scr.root);
    ASSERT_EQ(scr.endRequest("save"), "");
    ref4::Drawable scrambled = base;
    // Flips planes 0 and 3 of each pixel, so no pixel keeps its old value and one that is not
    // restored is bound to show.
    for (auto &p : scrambled.px)
        p = uint8_t(p ^ 0x9);
    scr.load(scrambled);
    RegionRec onScreen;
    pixman_region_init(&onScreen);
    pixman_region_copy(&onScreen, &rgn);
    // Restoring takes the region in screen coordinates, unlike saving, so a moved copy is passed:
    // the box 0,0-37,10 becomes 123,45-160,55.
    pixman_region_translate(&onScreen, xorg, yorg);
    scr.s->backingStoreFuncs->RestoreAreas(back, &onScreen, xorg, yorg, scr.root);
    // Only pixels inside the boxes get their old values back; all others must stay scrambled,
    // which catches a restore of the whole extents.
    ref4::Drawable want = scrambled;
    for (const BoxRec &b : boxes)
        for (int y = b.y1; y < b.y2; y++)
            for (int x = b.x1; x < b.x2; x++)
                want.set(x + xorg, y + yorg, base.at(x + xorg, y + yorg));
    check(want, "restore");
    pixman_region_fini(&rgn);
    pixman_region_fini(&onScreen);
    scr.s->DestroyPixmap(back);
}

// Moving a window makes the server call the screen's CopyWindow, which has to carry the contents
// along even though the old and new places overlap.
TEST_F(Vga4BlitCase, CopyWindowKeepsContentsAfterMoves)
{
    WindowPtr w = CreateWindow(scr.root, 50, 60, 45, 30, 0, 3, 0);
    ASSERT_TRUE(w);
    MapWindow(w);
    putPattern(&w->drawable, 0, 0, 45, 30, pat);
    struct Move {
        int x, y;
    };
    // The moves follow one another without redrawing, so damage from one is carried into the next.
    // The steps are (-1, -1), (3, 8) and (8, -7), which covers both vertical directions and both
    // equal and differing bit offsets.
    for (Move m : {Move{49, 59}, Move{52, 67}, Move{60, 60}}) {
        MoveWindow(w, m.x, m.y);
        ASSERT_EQ(scr.endRequest("move"), "");
        ref4::Drawable got = scr.frame();
        for (int j = 0; j < 30; j++)
            for (int i = 0; i < 45; i++)
                ASSERT_EQ(got.at(m.x + i, m.y + j), pat(i, j))
                    << "move to " << m.x << "," << m.y << " at " << i << "," << j;
    }
    DeleteWindow(w);
}

// With child windows over the root: what is copied and what is exposed,
// against a per-pixel model of the source and destination clips, in both
// subwindow modes and with client clips of several boxes.
TEST_F(Vga4BlitCase, ClipsAndExposuresWithChildWindows)
{
    Rng r(seedFor("clips and exposures"));
    ref4::Drawable base(scr.width(), scr.height());
    for (auto &p : base.px)
        p = uint8_t(r.in(0, 15));
    WindowPtr kids[3];
    for (int k = 0; k < 3; k++) {
        kids[k] = CreateWindow(scr.root, 60 + 150 * k, 50 + 70 * k, 90, 80, k, 2 + k, 9);
        MapWindow(kids[k]);
    }
    // Loaded after the windows are mapped, so that the random picture replaces whatever mapping
    // them painted.
    scr.load(base);
    // The model runs on through all the trials, as the screen does, so it is not loaded afresh for
    // each copy.
    ref4::Drawable want = scr.frame();
    for (int t = 0; t < 120; t++) {
        GCPtr g = scr.gc();
        // The order follows the bits of the mask in ChangeGC: function, plane mask, subwindow
        // mode, exposures. Exposures are on for three of the four values drawn.
        std::vector<GCValue> v = {GCValue(r.in(0, 15)), GCValue(r.in(0, 15)), GCValue(r.coin()),
                                  GCValue(r.in(0, 3) != 0)};
        ChangeGC(g, GCFunction | GCPlaneMask | GCSubwindowMode | GCGraphicsExposures, v.data());
        if (r.coin()) {
            std::vector<xRectangle> rects;
            for (int k = r.in(2, 5); k > 0; k--)
                rects.push_back({int16_t(r.in(0, 600)), int16_t(r.in(0, 440)),
                                 uint16_t(r.in(1, 200)), uint16_t(r.in(1, 120))});
            SetClipRects(g, 0, 0, int(rects.size()), rects.data(), Unsorted);
        }
        WindowPtr src = r.in(0, 2) ? scr.root : kids[r.in(0, 2)];
        WindowPtr dst = r.in(0, 2) ? scr.root : kids[r.in(0, 2)];
        // Has to come after the values and the clip are set, because the composite clip the model
        // reads below is worked out here.
        ValidateGC(&dst->drawable, g);
        // Negative origins put part of the source or destination outside its drawable, and a width
        // or height of 0 must copy and expose nothing.
        int sx = r.in(-30, 300), sy = r.in(-30, 300), w = r.in(0, 200), h = r.in(0, 120);
        int dx = r.in(-30, 300), dy = r.in(-30, 300);
        // The model: source pixels visible in the source's clip are copied
        // into the destination's composite clip; the rest of that is exposed.
        RegionPtr srcVis =
            g->subWindowMode == IncludeInferiors ? NotClippedByChildren(src) : nullptr;
        // srcVis is a region the test owns and frees after the model has run; the clip list
        // belongs to the window and is only borrowed.
        RegionPtr srcClip = srcVis ? srcVis : &src->clipList;
        // With inferiors included the root shows every pixel of the screen, so its region is set
        // to the full screen.
        if (src == scr.root && g->subWindowMode == IncludeInferiors) {
            BoxRec all = {0, 0, int16_t(scr.width()), int16_t(scr.height())};
            pixman_region_reset(srcVis, &all);
        }
        RegionPtr comp = cfb4GetGCPrivate(g)->pCompositeClip;
        // Source pixels come from this copy taken before the request, so overlapping areas do not
        // feed the model pixels it has just written.
        ref4::Drawable snap = want;
        std::vector<uint8_t> exposed(size_t(scr.width()) * size_t(scr.height()), 0);
        for (int j = 0; j < h; j++)
            for (int i = 0; i < w; i++) {
                // The request's coordinates are relative to the drawables; the frame and both
                // clips are in screen coordinates.
                int X = dst->drawable.x + dx + i, Y = dst->drawable.y + dy + j;
                if (!pixman_region_contains_point(comp, X, Y, nullptr))
                    continue;
                int SX = src->drawable.x + sx + i, SY = src->drawable.y + sy + j;
                // A source pixel must lie inside its drawable and in the visible clip: the first
                // fails past a window's edge, the second under a window on top.
                bool inSrc = sx + i >= 0 && sy + j >= 0 && sx + i < src->drawable.width &&
                             sy + j < src->drawable.height &&
                             pixman_region_contains_point(srcClip, SX, SY, nullptr);
                if (!inSrc) {
                    exposed[size_t(Y) * size_t(scr.width()) + size_t(X)] = 1;
                    continue;
                }
                uint8_t s = snap.at(SX, SY), d = want.at(X, Y);
                uint8_t res = uint8_t(cfbRop(g->alu, s, d) & 0xF);
                // Planes outside the mask keep the old bits: with mask 0x3, result 0x5 and old
                // pixel 0xC this gives 0x1 | 0xC = 0xD.
                want.set(X, Y, uint8_t((res & g->planemask) | (d & ~g->planemask)));
            }
        if (srcVis)
            scr.s->RegionDestroy(srcVis);
        RegionPtr e = g->ops->CopyArea(&src->drawable, &dst->drawable, g, sx, sy, w, h, dx, dy);
        std::string what = "copy " + std::to_string(t);
        check(want, what);
        // Exposures come back in destination coordinates.
        if (g->graphicsExposures) {
            for (int Y = 0; Y < scr.height(); Y++)
                for (int X = 0; X < scr.width(); X++) {
                    // No region at all counts as nothing exposed. Going over the whole screen
                    // finds exposures that are too large as well as missing ones.
                    bool in = e && pixman_region_contains_point(e, X - dst->drawable.x,
                                                                Y - dst->drawable.y, nullptr);
                    ASSERT_EQ(in, exposed[size_t(Y) * size_t(scr.width()) + size_t(X)] == 1)
                        << what << " pixel " << X << "," << Y;
                }
        } else {
            EXPECT_EQ(e, nullptr);
        }
        if (e)
            scr.s->RegionDestroy(e);
        FreeGC(g);
    }
}

// Port writes are left out; tests that care about them look at port_out.
uint64_t accesses(const vgaemu::Counters &c)
{
    return c.fb_reads + c.fb_writes;
}

// Costs seen through the GC's CopyArea, not by calling a worker, so the choice of worker and the
// clipping are part of what is measured.
TEST_F(Vga4BlitCase, AccessCountsAgainstTheMinimum)
{
    GCPtr g = gc();
    // Aligned, all middle bytes: one read and one write per byte.
    scr.v.reset_counters();
    // Both x positions are multiples of 8 and 64 pixels are 8 whole bytes, so 10 rows make 80 of
    // each.
    g->ops->CopyArea(scr.d(), scr.d(), g, 16, 10, 64, 10, 200, 300);
    EXPECT_EQ(scr.v.count.fb_reads, 80u);
    EXPECT_EQ(scr.v.count.fb_writes, 80u);
    ASSERT_EQ(scr.endRequest("aligned"), "");
    // General: plane mask 0x1 costs at most a third of 0xF.
    uint64_t cost[2];
    for (int k = 0; k < 2; k++) {
        GCPtr x = gc(GCFunction | GCPlaneMask, {GXxor, GCValue(k ? 0xF : 0x1)});
        scr.v.reset_counters();
        x->ops->CopyArea(scr.d(), scr.d(), x, 13, 10, 150, 20, 203, 300);
        cost[k] = accesses(scr.v.count);
        FreeGC(x);
        ASSERT_EQ(scr.endRequest("general"), "");
    }
    // One plane of four would ideally cost a quarter; the bound of a third leaves some room for
    // work that does not depend on the mask.
    EXPECT_LE(cost[0] * 3, cost[1]);
    // Source-free raster ops read nothing of the source: a screen source costs
    // what a pixmap source does.
    PixmapPtr p = scr.s->CreatePixmap(scr.s, 200, 30, 4);
    for (int alu : {GXclear, GXset, GXinvert, GXnoop}) {
        GCPtr x = gc(GCFunction, {GCValue(alu)});
        scr.v.reset_counters();
        x->ops->CopyArea(scr.d(), scr.d(), x, 5, 3, 150, 20, 211, 300);
        // Copied out before the counters are reset for the pixmap run.
        vgaemu::Counters ss = scr.v.count;
        ASSERT_EQ(scr.endRequest("source-free ss"), "");
        scr.v.reset_counters();
        x->ops->CopyArea(&p->drawable, scr.d(), x, 5, 3, 150, 20, 211, 300);
        // Reading a pixmap costs nothing on the bus, so equal counts mean that the screen copy
        // read its destination at most and not its source.
        EXPECT_EQ(ss.fb_reads, scr.v.count.fb_reads) << "alu " << alu;
        ASSERT_EQ(scr.endRequest("source-free ps"), "");
        FreeGC(x);
    }
    // Clipped out: no register, no byte.
    xRectangle far = {600, 0, 10, 10};
    SetClipRects(g, 0, 0, 1, &far, Unsorted);
    ValidateGC(scr.d(), g);
    scr.v.reset_counters();
    g->ops->CopyArea(scr.d(), scr.d(), g, 0, 0, 100, 100, 200, 200);
    g->ops->CopyArea(&p->drawable, scr.d(), g, 0, 0, 100, 30, 200, 200);
    // Port writes are included, because setting up registers for an empty region would be wasted
    // bus time.
    EXPECT_EQ(scr.v.count.port_out + accesses(scr.v.count), 0u);
    scr.s->DestroyPixmap(p);
    FreeGC(g);
}

// Each allocation a copy makes, failed in turn: the request draws nothing.
TEST_F(Vga4BlitCase, EachFailedAllocationDropsTheCopy)
{
    Rng r(5);
    ref4::Drawable base(scr.width(), scr.height());
    for (auto &p : base.px)
        p = uint8_t(r.in(0, 15));
    scr.load(base);
    GCPtr g = gc(GCGraphicsExposures, {0});
    // Three boxes that the copy to 12,14 all reaches, so there is a list of several boxes and
    // points to put in order.
    xRectangle clip[3] = {{0, 0, 300, 40}, {100, 50, 200, 30}, {0, 90, 50, 50}};
    SetClipRects(g, 0, 0, 3, clip, Unsorted);
    ValidateGC(scr.d(), g);
    cfb4GetGCPrivate(g)->fExpose = FALSE; // the exposure step's own regions aside
    int failed = 0;
    // Fails the first allocation, then the second and so on, until the copy makes fewer than n of
    // them.
    for (unsigned long n = 1; n <= 6; n++) {
        XallocFailAt(n);
        g->ops->CopyArea(scr.d(), scr.d(), g, 10, 10, 200, 100, 12,
                         14); // down and right: reordered
        bool hit = XallocAttempts() >= n;
        // Disarmed before anything else runs, so that only the copy meets the failure.
        XallocFailAt(0);
        // Here the copy had all its memory and has drawn, so the loop must end before the screen
        // is compared with base again.
        if (!hit)
            break;
        failed++;
        // The same base serves for each round, because a copy that was dropped must have changed
        // nothing.
        check(base, "allocation " + std::to_string(n) + " failed");
    }
    EXPECT_GE(failed, 3); // the points and both reordered lists
    FreeGC(g);
}

} // namespace
