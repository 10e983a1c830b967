// The host's pixmap operations against ref4 on seeded random requests: the
// same GC and request on the same 4-bit pixmap must leave the same pixels.
#include <gtest/gtest.h>

#include <random>

#include "platform/display/mi.h"
#include "tests/vga4/drawhost.h"
#include "tests/vga4/hostref.h"
#include "tests/vga4/ref4.h"

using namespace drawhost;

namespace
{

// Size of the destination pixmap. Many requests start a little outside it or run past its edges,
// so clipping to the drawable is tested along with the drawing.
constexpr int PW = 48, PH = 32;

// Owns the screen, the pixmaps, the fonts and the random source for one test. In one build a seed
// replays the same requests, but adding or removing a draw from rng changes everything generated
// after it.
struct Fixture {
    // Declared first and so destroyed last; the destructor body still needs the screen to release
    // the pixmaps.
    Screen scr;
    // pix is drawn on, src and bm are the 4-bit and 1-bit copy sources, and tile and stip are
    // replaced for each GC. They start null so that the destructor can skip what was never made.
    PixmapPtr pix = nullptr, tile = nullptr, stip = nullptr, bm = nullptr, src = nullptr;
    FontPtr fonts[2] = {MakeTerminalFont8x8(), MakeProportionalFont()};
    std::mt19937 rng;
    explicit Fixture(unsigned seed) : rng(seed)
    {
        pix = scr.s->CreatePixmap(scr.s, PW, PH, 4);
        src = scr.s->CreatePixmap(scr.s, 20, 12, 4);
        bm = scr.s->CreatePixmap(scr.s, 20, 12, 1);
    }
    ~Fixture()
    {
        for (PixmapPtr p : {pix, tile, stip, bm, src})
            if (p)
                scr.s->DestroyPixmap(p);
        for (FontPtr f : fonts)
            CloseFont(f);
    }
    // Gives 0 to n - 1; n must not be 0.
    unsigned r(unsigned n) { return unsigned(rng() % n); }
    // Both ends are included: between(-5, 40) picks among 46 values.
    int between(int lo, int hi) { return lo + int(rng() % unsigned(hi - lo + 1)); }
    void randomise(PixmapPtr p)
    {
        for (int y = 0; y < p->drawable.height; y++)
            for (int x = 0; x < p->drawable.width; x++)
                cfbPutPixel(&p->drawable, x, y, uint8_t(p->drawable.depth == 1 ? r(2) : r(16)));
    }
    // A GC with random drawing state; its tile and stipple are fresh pixmaps.
    GCPtr randomGC()
    {
        // The previous GC used these pixmaps. The test frees that GC at the end of each iteration,
        // before asking for a new one.
        for (PixmapPtr *pp : {&tile, &stip})
            if (*pp)
                scr.s->DestroyPixmap(*pp), *pp = nullptr;
        tile = scr.s->CreatePixmap(scr.s, between(1, 9), between(1, 5), 4);
        // Up to 33 wide, so some stipples need more than one 32-bit word per row.
        stip = scr.s->CreatePixmap(scr.s, between(1, 33), between(1, 5), 1);
        randomise(tile);
        randomise(stip);
        FontPtr font = fonts[r(2)];
        unsigned long mask = GCFunction | GCPlaneMask | GCForeground | GCBackground | GCLineStyle |
                             GCCapStyle | GCFillStyle | GCTile | GCStipple | GCTileStipXOrigin |
                             GCTileStipYOrigin | GCFont;
        // CreateGC takes one value per mask bit, from the lowest bit up, so this order must follow
        // the bits and not the order of any other list. Plane masks and colours run to 31, one bit
        // more than the 4-bit pixmap holds, and the negative origins and the pointers travel as
        // GCValue.
        std::vector<GCValue> v = {r(16),
                                  r(32),
                                  r(32),
                                  r(32),
                                  r(3),
                                  r(2),
                                  r(4),
                                  reinterpret_cast<GCValue>(tile),
                                  reinterpret_cast<GCValue>(stip),
                                  GCValue(between(-20, 20)),
                                  GCValue(between(-20, 20)),
                                  reinterpret_cast<GCValue>(font)};
        int status;
        GCPtr gc = CreateGC(&pix->drawable, mask, v.data(), &status);
        if (!gc)
            return nullptr;
        // Half the GCs get one to four dash lengths from 1 to 6, never the invalid length 0; the
        // others keep the default dashes.
        if (r(2)) {
            uint8_t dashes[4];
            unsigned n = 1 + r(4);
            for (unsigned i = 0; i < n; i++)
                dashes[i] = uint8_t(1 + r(6));
            SetDashes(gc, r(10), n, dashes);
        }
        // Half the GCs get a client clip. A count of 0 is a case of its own: an empty list blocks
        // all drawing, whereas a GC without a list is not clipped by the client. The rectangles
        // may overlap, hence Unsorted.
        if (r(2)) {
            xRectangle rects[4];
            int n = between(0, 4);
            for (int i = 0; i < n; i++)
                rects[i] = {int16_t(between(-5, 40)), int16_t(between(-5, 28)), uint16_t(r(30)),
                            uint16_t(r(20))};
            SetClipRects(gc, between(-4, 4), between(-4, 4), n, rects, Unsorted);
        }
        // Must follow the changes above, since validation builds the composite clip that
        // hostref::gcStateOf reads.
        ValidateGC(&pix->drawable, gc);
        return gc;
    }
};

TEST(Vga4HostRef, RandomRequestsEqualRef4)
{
    unsigned seed = 19;
    Fixture f(seed);
    ASSERT_TRUE(f.pix && f.src && f.bm && f.fonts[0] && f.fonts[1]);
    // Indexed by op for the failure message, so the order must match the case numbers below.
    const char *names[] = {"fillrect", "line", "segment",   "point",    "copyarea", "copyplane",
                           "putimage", "text", "imagetext", "setspans", "fillspans"};
    for (int iter = 0; iter < 6000; iter++) {
        f.randomise(f.pix);
        f.randomise(f.src);
        f.randomise(f.bm);
        GCPtr gc = f.randomGC();
        ASSERT_TRUE(gc);
        ref4::Font font;
        ref4::GCState rs = hostref::gcStateOf(gc, &f.pix->drawable, font);
        // Taken before the host draws, so both sides start from the same pixels; the model then
        // draws on this copy only.
        ref4::Drawable want = hostref::drawableOf(&f.pix->drawable);
        DrawablePtr d = &f.pix->drawable;
        int op = int(f.r(11));
        switch (op) {
        case 0: {
            xRectangle r = {int16_t(f.between(-10, 50)), int16_t(f.between(-10, 34)),
                            uint16_t(f.r(40)), uint16_t(f.r(30))};
            gc->ops->PolyFillRect(d, gc, 1, &r);
            ref4::Rect rr{r.x, r.y, r.width, r.height};
            ref4::poly_fill_rect(want, rs, std::span<const ref4::Rect>(&rr, 1));
            break;
        }
        case 1: {
            int n = f.between(1, 4);
            std::vector<DDXPointRec> p;
            std::vector<ref4::Point> rp;
            for (int i = 0; i < n; i++) {
                p.push_back({int16_t(f.between(-8, 55)), int16_t(f.between(-8, 40))});
                rp.push_back({p.back().x, p.back().y});
            }
            // A quarter of the polylines return to their first point, where the cap rule for the
            // shared end matters. With n = 1 this makes a line between two equal points.
            if (f.r(4) == 0)
                p.push_back(p[0]), rp.push_back(rp[0]); // closed
            gc->ops->Polylines(d, gc, CoordModeOrigin, int(p.size()), p.data());
            ref4::poly_line(want, rs, ref4::Coord::origin, rp);
            break;
        }
        case 2: {
            xSegment s = {int16_t(f.between(-8, 55)), int16_t(f.between(-8, 40)),
                          int16_t(f.between(-8, 55)), int16_t(f.between(-8, 40))};
            gc->ops->PolySegment(d, gc, 1, &s);
            ref4::Segment rsg{s.x1, s.y1, s.x2, s.y2};
            ref4::poly_segment(want, rs, std::span<const ref4::Segment>(&rsg, 1));
            break;
        }
        case 3: {
            DDXPointRec p[3];
            ref4::Point rp[3];
            // In this mode each point after the first is an offset from the one before: (5,5),
            // (3,-2), (1,1) means (5,5), (8,3), (9,4). Both sides get the raw offsets.
            for (int i = 0; i < 3; i++) {
                p[i] = {int16_t(f.between(-3, 20)), int16_t(f.between(-3, 20))};
                rp[i] = {p[i].x, p[i].y};
            }
            gc->ops->PolyPoint(d, gc, CoordModePrevious, 3, p);
            ref4::poly_point(want, rs, ref4::Coord::previous, rp);
            break;
        }
        case 4: {
            bool self = f.r(2);
            DrawablePtr s = self ? d : &f.src->drawable;
            // For a copy within the pixmap the model reads from a separate snapshot, so
            // overlapping areas take the original pixels and not ones already overwritten.
            ref4::Drawable snap = self ? want : hostref::drawableOf(s);
            int sx = f.between(-5, 30), sy = f.between(-5, 20), w = int(f.r(30)), h = int(f.r(20));
            int dx = f.between(-5, 40), dy = f.between(-5, 28);
            RegionPtr e = gc->ops->CopyArea(s, d, gc, sx, sy, w, h, dx, dy);
            // The returned region may be null; it is released without being compared, since this
            // test is about pixels.
            if (e)
                f.scr.s->RegionDestroy(e);
            ref4::copy_area(snap, want, rs, sx, sy, w, h, dx, dy);
            break;
        }
        case 5: {
            bool fromBitmap = f.r(2);
            int sx = f.between(-3, 15), sy = f.between(-3, 10), w = int(f.r(20)), h = int(f.r(12));
            int dx = f.between(-5, 40), dy = f.between(-5, 28);
            // A 1-bit source has only plane 1; the 4-bit source uses plane 1, 2, 4 or 8.
            unsigned plane = fromBitmap ? 1 : 1u << f.r(4);
            RegionPtr e = gc->ops->CopyPlane(fromBitmap ? &f.bm->drawable : &f.src->drawable, d, gc,
                                             sx, sy, w, h, dx, dy, plane);
            if (e)
                f.scr.s->RegionDestroy(e);
            if (fromBitmap)
                ref4::copy_plane(hostref::bitmapOf(&f.bm->drawable), want, rs, sx, sy, w, h, dx, dy,
                                 plane);
            else
                ref4::copy_plane(hostref::drawableOf(&f.src->drawable), want, rs, sx, sy, w, h, dx,
                                 dy, plane);
            break;
        }
        case 6: {
            int format = int(f.r(3)), w = 1 + int(f.r(30)), h = 1 + int(f.r(10));
            // Only the XY formats may have left padding, and a bitmap is always one plane deep.
            int pad = format == ZPixmap ? 0 : int(f.r(8)), depth = format == XYBitmap ? 1 : 4;
            ref4::Format rf = format == ZPixmap    ? ref4::Format::z_pixmap
                              : format == XYPixmap ? ref4::Format::xy_pixmap
                                                   : ref4::Format::xy_bitmap;
            // The model's layout sets the size, and the host reads the same buffer. The padding is
            // random as well, so a side that drew it would show a difference.
            std::vector<uint8_t> img(ref4::image_bytes(rf, depth, w, h, pad));
            for (auto &b : img)
                b = uint8_t(f.rng());
            int x = f.between(-5, 40), y = f.between(-5, 28);
            gc->ops->PutImage(d, gc, depth, x, y, w, h, pad, format,
                              reinterpret_cast<char *>(img.data()));
            ref4::put_image(want, rs, depth, x, y, w, h, pad, rf, img);
            break;
        }
        case 7:
        case 8: {
            std::string s;
            for (int i = 0, n = f.between(1, 5); i < n; i++)
                s += char(f.between(0x20, 0x7E));
            int x = f.between(-10, 40), y = f.between(-2, 36);
            if (op == 7) {
                gc->ops->PolyText8(d, gc, x, y, int(s.size()), s.data());
                ref4::poly_text(want, rs, x, y, s);
            } else {
                gc->ops->ImageText8(d, gc, x, y, int(s.size()), s.data());
                ref4::image_text(want, rs, x, y, s);
            }
            break;
        }
        case 9:
        case 10: {
            int n = f.between(1, 4);
            std::vector<DDXPointRec> p;
            std::vector<int> w;
            std::vector<ref4::Span> rsp;
            for (int i = 0; i < n; i++) {
                p.push_back({int16_t(f.between(-5, 45)), int16_t(f.between(-2, 33))});
                w.push_back(int(f.r(30)));
                rsp.push_back({p.back().x, p.back().y, w.back()});
            }
            if (op == 10) {
                gc->ops->FillSpans(d, gc, n, p.data(), w.data(), FALSE);
                ref4::fill_spans(want, rs, rsp);
            } else {
                std::vector<uint8_t> data;
                for (int wi : w)
                    data.resize(data.size() + size_t((wi + 7) / 8) * 4);
                for (auto &b : data)
                    b = uint8_t(f.rng());
                gc->ops->SetSpans(d, gc, reinterpret_cast<char *>(data.data()), p.data(), w.data(),
                                  n, FALSE);
                ref4::set_spans(want, rs, data, rsp);
            }
            break;
        }
        }
        ref4::Drawable got = hostref::drawableOf(d);
        std::string diff = ref4::diff(want, got);
        // The comparison covers the whole pixmap, so stray pixels outside the request or its clip
        // fail too.
        ASSERT_EQ(diff, "") << "seed " << seed << " iteration " << iter << " " << names[op]
                            << " alu " << int(gc->alu) << " fill " << int(gc->fillStyle) << " line "
                            << int(gc->lineStyle);
        FreeGC(gc);
    }
}

TEST(Vga4HostRef, ReadsEqualRef4)
{
    Fixture f(7);
    for (int iter = 0; iter < 200; iter++) {
        f.randomise(f.pix);
        ref4::Drawable model = hostref::drawableOf(&f.pix->drawable);
        // Keeps the rectangle inside the pixmap: x = 39 allows widths 1 to 8, ending at column 46
        // at most. It also keeps the argument of r from reaching 0.
        int x = int(f.r(40)), y = int(f.r(28)), w = 1 + int(f.r(PW - x - 1)),
            h = 1 + int(f.r(PH - y - 1));
        unsigned pm = f.r(16);
        for (auto [format, rf] :
             {std::pair{ZPixmap, ref4::Format::z_pixmap}, {XYPixmap, ref4::Format::xy_pixmap}}) {
            std::vector<uint8_t> want = ref4::get_image(model, x, y, w, h, rf, pm);
            // The 0xEE filling makes bytes that the host leaves unwritten stand out where the
            // model has another value. The four extra bytes are cut off before the comparison.
            std::vector<uint8_t> got(want.size() + 4, 0xEE);
            f.scr.s->GetImage(&f.pix->drawable, x, y, w, h, unsigned(format), pm,
                              reinterpret_cast<char *>(got.data()));
            got.resize(want.size());
            ASSERT_EQ(got, want) << "iteration " << iter << " format " << format;
        }
        DDXPointRec pt = {int16_t(x), int16_t(y)};
        int width = w;
        std::vector<uint8_t> spans(size_t((w + 7) / 8) * 4);
        ref4::Span s{x, y, w};
        // Reads one span of w pixels; the buffer uses the same padded row layout as SetSpans
        // above.
        f.scr.s->GetSpans(&f.pix->drawable, w, &pt, &width, 1,
                          reinterpret_cast<unsigned *>(spans.data()));
        ASSERT_EQ(spans, ref4::get_spans(model, std::span<const ref4::Span>(&s, 1)))
            << "iteration " << iter;
    }
}

} // namespace
