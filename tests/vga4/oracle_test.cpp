// ref4 against a real X server: a private Xvfb draws the same requests into a
// depth-4 pixmap (its screen is depth 8; a depth-4 screen is refused) and the
// pixel values must agree, for seeded random cases of every primitive. The
// seed is printed; VGA4_ORACLE_SEED replaces it.
// ref4 and GoogleTest come first: the X headers define macros (GXcopy, None)
// that would clash with their names.
#include "tests/vga4/ref4.h"

#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "tests/vga4/xfont.h"
#include "tests/vga4/xvfb.h"

namespace
{

using namespace ref4;
// These two names are also X's resource types, which are written ::Drawable
// and ::Font here.
using ref4::Drawable;
using ref4::Font;

// The canvas is small so that random figures often cross its edges.
constexpr int W = 40, H = 32;
constexpr int kCases = 2000;
// Further mismatches are still counted, but not described, so one broken rule does not flood the
// log.
constexpr int kMaxReports = 3;

using xvfb::Xvfb;

std::string point_text(int x, int y)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%d,%d", x, y);
    return buf;
}

unsigned seed_for(const char *test)
{
    // Every test reseeds from this value, so one can be rerun alone and still see the same cases.
    // The variable is read with base 0, which accepts decimal as well as 0x notation.
    unsigned seed = 20261219;
    if (const char *s = std::getenv("VGA4_ORACLE_SEED"))
        seed = unsigned(std::strtoul(s, nullptr, 0));
    std::printf("%s: seed %u (VGA4_ORACLE_SEED=%u reproduces it)\n", test, seed, seed);
    return seed;
}

// Fixture for the comparisons. A test draws random contents and a GCState, and compare() carries
// both to the server, runs the request on each side and reads the pixmap back. The server lives as
// long as the suite; the pixmap and GCs are made anew for each test.
class Oracle : public ::testing::Test
{
  protected:
    using Drawable_t = ::Drawable;
    // Static, so the tests of a suite share one server process instead of starting one each.
    static Xvfb *server;
    Display *dpy = nullptr;
    Window root = 0;
    Pixmap pix = 0;
    // The request under test uses gc. Uploads use the plain ones, so the random function, plane
    // mask and clip never touch them. A GC works only with drawables of its own depth, hence a
    // separate one for depth 1.
    GC gc = nullptr, plain = nullptr, plain1 = nullptr;
    // Exists only to give plain1 its depth.
    Pixmap scratch1 = 0;
    std::mt19937 rng;
    int reports = 0;

    static void SetUpTestSuite() { server = new Xvfb; }
    static void TearDownTestSuite()
    {
        delete server;
        server = nullptr;
    }

    void SetUp() override
    {
        if (server->missing)
            GTEST_SKIP() << server->why_not;
        // Installed but not working is a failure, not a skip.
        ASSERT_NE(server->dpy, nullptr) << server->why_not;
        dpy = server->dpy;
        root = DefaultRootWindow(dpy);
        int n = 0;
        bool depth4 = false;
        // Asks which pixmap depths the server offers, since creating a pixmap of an unsupported
        // depth is an X error.
        if (XPixmapFormatValues *f = XListPixmapFormats(dpy, &n)) {
            for (int i = 0; i < n; i++)
                depth4 |= f[i].depth == 4;
            XFree(f);
        }
        if (!depth4)
            GTEST_SKIP() << "this Xvfb offers no depth-4 pixmaps";
        pix = XCreatePixmap(dpy, root, W, H, 4);
        gc = XCreateGC(dpy, pix, 0, nullptr);
        plain = XCreateGC(dpy, pix, 0, nullptr);
        scratch1 = XCreatePixmap(dpy, root, 1, 1, 1);
        plain1 = XCreateGC(dpy, scratch1, 0, nullptr);
        // Otherwise each copy would queue exposure events that nothing here reads.
        XSetGraphicsExposures(dpy, gc, False);
        XSetGraphicsExposures(dpy, plain, False);
    }

    void TearDown() override
    {
        if (!dpy)
            return;
        if (reports)
            std::printf("%d of %d cases differ\n", reports, kCases);
        XFreeGC(dpy, gc);
        XFreeGC(dpy, plain);
        XFreeGC(dpy, plain1);
        XFreePixmap(dpy, pix);
        XFreePixmap(dpy, scratch1);
        XSync(dpy, False);
    }

    // Yields 0 to n - 1, so n must be positive; between() includes both of its ends.
    int upto(int n) { return int(rng() % unsigned(n)); }
    int between(int lo, int hi) { return lo + upto(hi - lo + 1); }

    // Depth-4 and depth-1 pixmaps with given contents.
    XImage *image4(const Drawable &d)
    {
        // Created without data so that Xlib works out the row length for 32-bit padding; the
        // buffer is then sized from that.
        XImage *img = XCreateImage(dpy, DefaultVisual(dpy, 0), 4, ZPixmap, 0, nullptr,
                                   unsigned(d.width), unsigned(d.height), 32, 0);
        // XDestroyImage releases this buffer with free, so it has to come from the malloc family.
        img->data =
            static_cast<char *>(std::calloc(size_t(img->bytes_per_line) * size_t(d.height), 1));
        for (int y = 0; y < d.height; y++)
            for (int x = 0; x < d.width; x++)
                XPutPixel(img, x, y, d.at(x, y));
        return img;
    }
    void put4(Drawable_t target, const Drawable &d)
    {
        XImage *img = image4(d);
        // Together with the plane mask below, this makes the upload replace every pixel, whatever
        // the target held.
        XSetFunction(dpy, plain, GXcopy);
        XSetPlaneMask(dpy, plain, AllPlanes);
        XPutImage(dpy, target, plain, img, 0, 0, 0, 0, unsigned(d.width), unsigned(d.height));
        XDestroyImage(img);
    }
    // The caller frees the pixmap.
    Pixmap pixmap4(const Drawable &d)
    {
        Pixmap p = XCreatePixmap(dpy, root, unsigned(d.width), unsigned(d.height), 4);
        put4(p, d);
        return p;
    }
    Pixmap pixmap1(const Bitmap &b)
    {
        Pixmap p = XCreatePixmap(dpy, root, unsigned(b.width), unsigned(b.height), 1);
        XImage *img = XCreateImage(dpy, DefaultVisual(dpy, 0), 1, XYBitmap, 0, nullptr,
                                   unsigned(b.width), unsigned(b.height), 32, 0);
        img->data =
            static_cast<char *>(std::calloc(size_t(img->bytes_per_line) * size_t(b.height), 1));
        for (int y = 0; y < b.height; y++)
            for (int x = 0; x < b.width; x++)
                XPutPixel(img, x, y, b.at(x, y));
        // An XYBitmap paints its 1 bits in the foreground and its 0 bits in the background. A new
        // GC has these as 0 and 1, which would invert the bitmap.
        XSetForeground(dpy, plain1, 1);
        XSetBackground(dpy, plain1, 0);
        XPutImage(dpy, p, plain1, img, 0, 0, 0, 0, unsigned(b.width), unsigned(b.height));
        XDestroyImage(img);
        return p;
    }

    Drawable readback(Drawable_t from, int w, int h)
    {
        // Waits for the server's reply, so all drawing requested earlier on this connection is
        // finished and included.
        XImage *img = XGetImage(dpy, from, 0, 0, unsigned(w), unsigned(h), AllPlanes, ZPixmap);
        Drawable d(w, h);
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++)
                d.set(x, y, uint8_t(XGetPixel(img, x, y)));
        XDestroyImage(img);
        return d;
    }

    Drawable random_drawable(int w, int h)
    {
        Drawable d(w, h);
        for (auto &p : d.px)
            p = uint8_t(upto(16));
        return d;
    }
    Bitmap random_bitmap(int w, int h)
    {
        Bitmap b(w, h);
        for (auto &v : b.bit)
            v = uint8_t(upto(2));
        return b;
    }

    // A random GC state; the server GC gets the same, resources freed by
    // release() after the case.
    std::vector<Pixmap> resources;
    // Builds only the ref4 side; apply() later turns it into server state. Without fills, the fill
    // style and the tile origin keep their defaults.
    GCState random_gc(bool fills)
    {
        GCState g;
        g.function = upto(16);
        // A quarter of the cases write all four planes outright; the others draw any mask,
        // including 0, which must change nothing.
        g.plane_mask = upto(4) == 0 ? 0xF : unsigned(upto(16));
        // Pixel bits above the depth are ignored.
        g.fg = unsigned(upto(8) ? upto(16) : upto(256));
        g.bg = unsigned(upto(8) ? upto(16) : upto(256));
        if (fills) {
            g.fill = Fill(upto(4));
            // Powers of two up to 32 stand beside widths such as 3, 5, 7 and 9 that do not divide
            // a byte or word.
            static const int widths[] = {1, 2, 3, 4, 5, 7, 8, 9, 16, 32};
            int tw = widths[upto(10)], th = between(1, 5);
            // The picture is made only for a style that uses it. A width of 0 tells apply() that
            // there is none.
            if (g.fill == Fill::tiled)
                g.tile = random_drawable(tw, th);
            if (g.fill == Fill::stippled || g.fill == Fill::opaque_stippled)
                g.stipple = random_bitmap(tw, th);
            // Origins may be negative or past the pixmap, so the pattern has to repeat in both
            // directions.
            g.ts_x = between(-9, 40);
            g.ts_y = between(-9, 40);
        }
        // One case in four has no clip at all. The rest have 0 to 4 rectangles, which may overlap,
        // and a clip set with none of them hides all drawing.
        switch (upto(4)) {
        case 0:
            break;
        default: {
            g.clip_set = true;
            int n = upto(5);
            for (int i = 0; i < n; i++) {
                int x = between(-5, W), y = between(-5, H);
                // Far edges are exclusive: x = 3 with width 4 gives x2 = 7. apply() subtracts to
                // get the width back.
                g.clip.push_back({x, y, x + between(1, 30), y + between(1, 25)});
            }
        }
        }
        return g;
    }

    // The server GC lives through all cases of a test, so what an earlier case set must be
    // overwritten here.
    void apply(const GCState &g)
    {
        XGCValues v{};
        v.function = g.function;
        v.plane_mask = g.plane_mask;
        v.foreground = g.fg;
        v.background = g.bg;
        v.fill_style = g.fill == Fill::solid      ? FillSolid
                       : g.fill == Fill::tiled    ? FillTiled
                       : g.fill == Fill::stippled ? FillStippled
                                                  : FillOpaqueStippled;
        v.ts_x_origin = g.ts_x;
        v.ts_y_origin = g.ts_y;
        // Width 0 selects the server's thin-line drawing, the kind the line tests compare.
        v.line_width = 0;
        v.line_style = g.line_style == LineStyle::solid         ? LineSolid
                       : g.line_style == LineStyle::on_off_dash ? LineOnOffDash
                                                                : LineDoubleDash;
        v.cap_style = g.cap == Cap::not_last ? CapNotLast
                      : g.cap == Cap::butt   ? CapButt
                      : g.cap == Cap::round  ? CapRound
                                             : CapProjecting;
        // XChangeGC reads only the fields named here; tile and stipple join the mask below once
        // their pixmaps exist.
        unsigned long mask = GCFunction | GCPlaneMask | GCForeground | GCBackground | GCFillStyle |
                             GCTileStipXOrigin | GCTileStipYOrigin | GCLineWidth | GCLineStyle |
                             GCCapStyle;
        if (g.tile.width > 0) {
            v.tile = pixmap4(g.tile);
            resources.push_back(v.tile);
            mask |= GCTile;
        }
        if (g.stipple.width > 0) {
            v.stipple = pixmap1(g.stipple);
            resources.push_back(v.stipple);
            mask |= GCStipple;
        }
        XChangeGC(dpy, gc, mask, &v);
        // Copied because XSetDashes takes char. X refuses an empty list, so the state must carry
        // at least one length.
        std::vector<char> dl(g.dashes.begin(), g.dashes.end());
        XSetDashes(dpy, gc, g.dash_offset, dl.data(), int(dl.size()));
        if (g.clip_set) {
            std::vector<XRectangle> r;
            for (const Box &b : g.clip)
                r.push_back({short(b.x1), short(b.y1), (unsigned short)(b.x2 - b.x1),
                             (unsigned short)(b.y2 - b.y1)});
            // The rectangles are in random order, and Unsorted promises nothing about it. An empty
            // list draws nothing, which is different from having no clip.
            XSetClipRectangles(dpy, gc, 0, 0, r.data(), int(r.size()), Unsorted);
        } else {
            // Removes the clip an earlier case left in the GC.
            XSetClipMask(dpy, gc, None);
        }
    }

    // The GC may still name these pixmaps; the server keeps their contents until nothing refers to
    // them, so freeing them here is allowed.
    void release()
    {
        for (Pixmap p : resources)
            XFreePixmap(dpy, p);
        resources.clear();
    }

    static std::string describe(const GCState &g)
    {
        std::ostringstream o;
        // Spells out the state, so that a failure can be understood without rerunning. Only the
        // plane mask is in hexadecimal, and the stream is set back to decimal after it.
        o << "alu " << g.function << " pm 0x" << std::hex << g.plane_mask << std::dec << " fg "
          << g.fg << " bg " << g.bg << " fill " << int(g.fill) << " tile " << g.tile.width << "x"
          << g.tile.height << " stipple " << g.stipple.width << "x" << g.stipple.height
          << " origin " << g.ts_x << "," << g.ts_y << " line " << int(g.line_style) << " cap "
          << int(g.cap) << " dashes";
        for (uint8_t d : g.dashes)
            o << " " << int(d);
        o << " offset " << g.dash_offset << " clip ";
        if (!g.clip_set)
            o << "none";
        for (const Box &b : g.clip)
            o << "[" << b.x1 << "," << b.y1 << "," << b.x2 << "," << b.y2 << "]";
        return o.str();
    }

    // Puts `base` into the server pixmap, runs draw on both sides and compares.
    template <class Draw>
    bool compare(int n, const Drawable &base, const GCState &g, const std::string &req, Draw draw)
    {
        // Uploading comes before apply() and both before drawing, so the two sides start from the
        // same pixels and the same state.
        put4(pix, base);
        apply(g);
        Drawable want = base;
        // Called once, this issues the X request on the pixmap and makes the matching ref4 call on
        // the copy.
        draw(want);
        Drawable got = readback(pix, W, H);
        release();
        std::string d = diff(want, got);
        if (d.empty())
            return true;
        // The count goes up for each mismatch, while the text is added for the first kMaxReports
        // only.
        if (reports++ < kMaxReports)
            ADD_FAILURE() << "case " << n << ": " << req << " with " << describe(g) << ": " << d;
        return false;
    }
};

Xvfb *Oracle::server = nullptr;

TEST_F(Oracle, FillsWithEveryFunctionPlaneMaskAndFillStyle)
{
    rng.seed(seed_for("fills"));
    for (int n = 0; n < kCases; n++) {
        Drawable base = random_drawable(W, H);
        GCState g = random_gc(true);
        // Together with the next line this walks the 256 pairs in order: case 37 has function 5
        // and plane mask 2. The 2000 cases go round more than seven times.
        g.function = n % 16; // every function with every plane mask
        // Now and then a bit above the depth is added, which must make no difference.
        g.plane_mask = unsigned(n / 16 % 16) | (upto(8) == 0 ? 0x10u : 0u);
        std::vector<Rect> rects(size_t(between(1, 4)));
        // Zero widths and heights are included. Negative ones are not, as XRectangle holds
        // unsigned sizes.
        for (Rect &r : rects)
            r = {between(-10, W), between(-10, H), between(0, 40), between(0, 30)};
        std::vector<XRectangle> xr;
        for (const Rect &r : rects)
            xr.push_back(
                {short(r.x), short(r.y), (unsigned short)r.width, (unsigned short)r.height});
        compare(n, base, g, "PolyFillRect", [&](Drawable &d) {
            XFillRectangles(dpy, pix, gc, xr.data(), int(xr.size()));
            poly_fill_rect(d, g, rects);
        });
    }
}

TEST_F(Oracle, Points)
{
    rng.seed(seed_for("points"));
    for (int n = 0; n < kCases; n++) {
        Drawable base = random_drawable(W, H);
        GCState g = random_gc(true);
        bool prev = upto(2);
        std::vector<Point> pts(size_t(between(1, 12)));
        // Relative steps are kept short, -8 to 12, and lean right and down, so a chain starting
        // near the origin tends to wander across the canvas rather than leave it at once.
        for (Point &p : pts)
            p = prev ? Point{between(-8, 12), between(-8, 10)}
                     : Point{between(-3, W + 2), between(-3, H + 2)};
        std::vector<XPoint> xp;
        for (const Point &p : pts)
            xp.push_back({short(p.x), short(p.y)});
        compare(n, base, g, prev ? "PolyPoint (previous)" : "PolyPoint", [&](Drawable &d) {
            XDrawPoints(dpy, pix, gc, xp.data(), int(xp.size()),
                        prev ? CoordModePrevious : CoordModeOrigin);
            poly_point(d, g, prev ? Coord::previous : Coord::origin, pts);
        });
    }
}

// Zero-width lines and segments, solid or dashed.
class OracleLines : public Oracle
{
  public:
    void run(bool dashed)
    {
        rng.seed(seed_for(dashed ? "dashed lines" : "solid lines"));
        for (int n = 0; n < kCases; n++) {
            Drawable base = random_drawable(W, H);
            // Most lines are solid-filled; a quarter may draw through a tile or stipple.
            GCState g = random_gc(upto(4) == 0);
            // Zero-width lines treat every cap but CapNotLast as CapButt.
            g.cap = upto(2) ? Cap(between(1, 3)) : Cap::not_last;
            if (dashed) {
                g.line_style = upto(2) ? LineStyle::on_off_dash : LineStyle::double_dash;
                // One to four lengths, so odd counts occur. X repeats an odd list to make it even:
                // 3 1 2 acts as 3 1 2 3 1 2, with on and off swapped the second time.
                g.dashes.assign(size_t(between(1, 4)), 0);
                for (uint8_t &v : g.dashes)
                    v = uint8_t(between(1, 6));
                // May exceed the whole pattern, so the starting position has to wrap.
                g.dash_offset = between(0, 20);
            }
            // Short, long, axis-parallel and diagonal pieces, partly off the pixmap.
            auto coord = [&](int lim) { return between(-20, lim + 20); };
            // A third of the cases are separate segments, each with its own ends; the others are
            // joined lines.
            if (upto(3) == 0) {
                std::vector<Segment> segs(size_t(between(1, 4)));
                for (Segment &s : segs) {
                    s = {coord(W), coord(H), coord(W), coord(H)};
                    // Both changes can fall on one segment, which then shrinks to a single point.
                    if (upto(4) == 0)
                        s.y2 = s.y1;
                    if (upto(4) == 0)
                        s.x2 = s.x1;
                }
                std::vector<XSegment> xs;
                std::string req = "PolySegment";
                for (const Segment &s : segs) {
                    xs.push_back({short(s.x1), short(s.y1), short(s.x2), short(s.y2)});
                    req += ' ' + point_text(s.x1, s.y1) + '-' + point_text(s.x2, s.y2);
                }
                compare(n, base, g, req, [&](Drawable &d) {
                    XDrawSegments(dpy, pix, gc, xs.data(), int(xs.size()));
                    poly_segment(d, g, segs);
                });
                continue;
            }
            std::vector<Point> pts(size_t(between(2, 6)));
            for (Point &p : pts)
                p = {coord(W), coord(H)};
            // Goes forward, so a point copies from a predecessor that is already adjusted, and
            // several in a row can end up on one axis or in one place.
            for (size_t i = 1; i < pts.size(); i++) {
                if (upto(5) == 0)
                    pts[i].y = pts[i - 1].y;
                if (upto(5) == 0)
                    pts[i].x = pts[i - 1].x;
            }
            if (upto(6) == 0)
                pts.back() = pts.front();
            // Where the drawing rules here and Xvfb part, the figure gets no cap, so
            // that the rest of it is still compared:
            // - a closed figure: Xvfb paints the closing point again when the figure
            //   is dashed or its last line is clipped (by the clip or the pixmap's
            //   edge); here a closing point that is the first point is drawn once,
            //   and clipping never changes what is drawn inside the clip;
            // - a polyline of one repeated point: Xvfb draws nothing, here its cap
            //   pixel is drawn, as for a zero-length segment (where Xvfb agrees).
            bool closed =
                pts.size() > 2 && pts.back().x == pts.front().x && pts.back().y == pts.front().y;
            // A clip of any shape counts as not inside, even if it would hide nothing.
            bool inside = !g.clip_set;
            bool one_point = true;
            for (const Point &p : pts) {
                inside = inside && p.x >= 0 && p.y >= 0 && p.x < W && p.y < H;
                one_point = one_point && p.x == pts[0].x && p.y == pts[0].y;
            }
            // A solid closed figure that lies wholly on the pixmap with no clip keeps its cap and
            // is compared in full.
            if ((closed && (dashed || !inside)) || one_point)
                g.cap = Cap::not_last;
            std::vector<XPoint> xp;
            std::string req = "PolyLine";
            for (const Point &p : pts)
                req += ' ' + point_text(p.x, p.y);
            // Half of them sent relative to the previous point.
            bool prev = n % 2;
            std::vector<Point> sent = pts;
            // Differences are taken from the untouched pts, and the first point stays absolute.
            // The points 5,5 and 8,3 are sent as 5,5 and 3,-2.
            for (size_t i = sent.size() - 1; prev && i > 0; i--) {
                sent[i].x -= pts[i - 1].x;
                sent[i].y -= pts[i - 1].y;
            }
            for (const Point &p : sent)
                xp.push_back({short(p.x), short(p.y)});
            if (prev)
                req += " (sent relative)";
            compare(n, base, g, req, [&](Drawable &d) {
                XDrawLines(dpy, pix, gc, xp.data(), int(xp.size()),
                           prev ? CoordModePrevious : CoordModeOrigin);
                // The reference gets the same relative list as the server, so its own adding-up is
                // tested too.
                poly_line(d, g, prev ? Coord::previous : Coord::origin, sent);
            });
        }
    }
};

TEST_F(OracleLines, SolidZeroWidthLines)
{
    run(false);
}
TEST_F(OracleLines, DashedZeroWidthLines)
{
    run(true);
}

TEST_F(Oracle, CopyAreaWithOverlapsAndFromAnotherPixmap)
{
    rng.seed(seed_for("copy area"));
    for (int n = 0; n < kCases; n++) {
        Drawable base = random_drawable(W, H);
        GCState g = random_gc(false);
        int sx = between(-6, W), sy = between(-6, H), w = between(0, 30), h = between(0, 24);
        // The target lies within 9 pixels of the source, so copies onto the same pixmap often
        // overlap, in every direction.
        int dx = sx + between(-9, 9), dy = sy + between(-9, 9);
        if (upto(4) == 0) {
            // The other pixmap may be smaller than the area asked for, so part of the source can
            // be missing.
            Drawable other = random_drawable(between(1, 24), between(1, 20));
            Pixmap op = pixmap4(other);
            compare(n, base, g, "CopyArea from another pixmap", [&](Drawable &d) {
                XCopyArea(dpy, op, pix, gc, sx, sy, unsigned(w), unsigned(h), dx, dy);
                copy_area(other, d, g, sx, sy, w, h, dx, dy);
            });
            // Freed only after compare() has read the result back.
            XFreePixmap(dpy, op);
            continue;
        }
        compare(n, base, g, "CopyArea onto itself", [&](Drawable &d) {
            XCopyArea(dpy, pix, pix, gc, sx, sy, unsigned(w), unsigned(h), dx, dy);
            // Source and destination are the same object, so the reference must cope with overlap
            // just as the server does.
            copy_area(d, d, g, sx, sy, w, h, dx, dy);
        });
    }
}

TEST_F(Oracle, CopyPlaneFromBitmapsAndFromItself)
{
    rng.seed(seed_for("copy plane"));
    for (int n = 0; n < kCases; n++) {
        Drawable base = random_drawable(W, H);
        GCState g = random_gc(false);
        int sx = between(-6, 30), sy = between(-6, 24), w = between(0, 30), h = between(0, 24);
        int dx = between(-6, W), dy = between(-6, H);
        if (upto(2)) {
            Bitmap bm = random_bitmap(between(1, 40), between(1, 30));
            Pixmap bp = pixmap1(bm);
            compare(n, base, g, "CopyPlane from a bitmap", [&](Drawable &d) {
                // A bitmap has only plane 1; the copy turns its set bits into the foreground and
                // its clear ones into the background.
                XCopyPlane(dpy, bp, pix, gc, sx, sy, unsigned(w), unsigned(h), dx, dy, 1);
                copy_plane(bm, d, g, sx, sy, w, h, dx, dy, 1);
            });
            XFreePixmap(dpy, bp);
            continue;
        }
        // Exactly one bit within the depth, as X requires for CopyPlane.
        unsigned plane = 1u << upto(4);
        compare(n, base, g, "CopyPlane onto itself, plane " + std::to_string(plane),
                [&](Drawable &d) {
                    XCopyPlane(dpy, pix, pix, gc, sx, sy, unsigned(w), unsigned(h), dx, dy, plane);
                    copy_plane(d, d, g, sx, sy, w, h, dx, dy, plane);
                });
    }
}

TEST_F(Oracle, PutImageInEveryFormat)
{
    rng.seed(seed_for("put image"));
    for (int n = 0; n < kCases; n++) {
        Drawable base = random_drawable(W, H);
        GCState g = random_gc(false);
        // The formats take turns. The names table further down is indexed by the same values and
        // has to keep their order.
        Format f = Format(n % 3);
        // X allows no left padding for a ZPixmap; for the bitmap formats it stays below the 32-bit
        // row unit.
        int w = between(1, 36), h = between(1, 20), pad = f == Format::z_pixmap ? 0 : upto(32);
        int x = between(-8, W), y = between(-8, H);
        int depth = f == Format::xy_bitmap ? 1 : 4;
        std::vector<uint8_t> data(image_bytes(f, depth, w, h, pad));
        // Random bytes fill the padding as well, so bits that belong to no pixel must have no
        // effect.
        for (uint8_t &b : data)
            b = uint8_t(rng());
        XImage *img;
        if (f == Format::z_pixmap) {
            // Decoded by ref4 and rebuilt pixel by pixel, so the image has the layout this server
            // expects.
            img = image4(from_zpixmap(w, h, data));
        } else {
            // XDestroyImage frees the data, so it gets a malloc copy and not the vector's own
            // memory.
            char *copy = static_cast<char *>(std::malloc(data.size()));
            std::memcpy(copy, data.data(), data.size());
            img = XCreateImage(dpy, DefaultVisual(dpy, 0), unsigned(depth),
                               f == Format::xy_bitmap ? XYBitmap : XYPixmap, pad, copy, unsigned(w),
                               unsigned(h), 32, int(bitmap_row_bytes(w + pad)));
            // States how the random bytes are to be read, whatever order the server prefers; Xlib
            // converts them if the two differ.
            img->byte_order = LSBFirst;
            img->bitmap_bit_order = LSBFirst;
        }
        static const char *names[] = {"PutImage XYBitmap", "PutImage XYPixmap", "PutImage ZPixmap"};
        compare(n, base, g, std::string(names[int(f)]) + " pad " + std::to_string(pad),
                [&](Drawable &d) {
                    XPutImage(dpy, pix, gc, img, 0, 0, x, y, unsigned(w), unsigned(h));
                    // A refusal ends only this lambda, so compare() still goes on to read back and
                    // report.
                    ASSERT_TRUE(put_image(d, g, depth, x, y, w, h, pad, f, data));
                });
        XDestroyImage(img);
    }
}

TEST_F(Oracle, GetImageInEveryFormat)
{
    rng.seed(seed_for("get image"));
    for (int n = 0; n < kCases; n++) {
        Drawable base = random_drawable(W, H);
        put4(pix, base);
        // The rectangle stays within the pixmap, because X answers one that reaches outside with
        // an error.
        int x = upto(W), y = upto(H), w = between(1, W - x), h = between(1, H - y);
        // Up to 31, so the bit above the depth is tried as well.
        unsigned pm = unsigned(between(1, 31));
        bool xy = n % 2;
        // An XYPixmap request naming no existing plane would have nothing to return, so plane 0 is
        // added: 16 becomes 17.
        if (xy && !(pm & 0xF))
            pm |= 1;
        std::vector<uint8_t> want =
            get_image(base, x, y, w, h, xy ? Format::xy_pixmap : Format::z_pixmap, pm);
        XImage *img =
            XGetImage(dpy, pix, x, y, unsigned(w), unsigned(h), pm, xy ? XYPixmap : ZPixmap);
        ASSERT_NE(img, nullptr);
        bool same = true;
        if (xy) {
            // The bytes are compared directly below, which makes sense only if bit order and row
            // length agree on both sides.
            ASSERT_EQ(img->bitmap_bit_order, LSBFirst);
            // The reference returns one whole plane after another, so their number follows from
            // the total size. A mask of 5 gives two.
            size_t row = bitmap_row_bytes(w), planes = want.size() / (row * size_t(h));
            ASSERT_EQ(size_t(img->bytes_per_line), row);
            ASSERT_EQ(size_t(img->depth), planes);
            for (size_t p = 0; p < planes && same; p++)
                for (int j = 0; j < h && same; j++)
                    for (int i = 0; i < w; i++) {
                        // Skips to plane p, then to row j, then to the byte of pixel i, whose
                        // lowest bit is the leftmost pixel. Padding bits at the end of a row are
                        // never looked at.
                        size_t at = (p * size_t(h) + size_t(j)) * row + size_t(i >> 3);
                        if ((want[at] >> (i & 7) & 1) != (uint8_t(img->data[at]) >> (i & 7) & 1))
                            same = false;
                    }
        } else {
            Drawable mine = from_zpixmap(w, h, want);
            for (int j = 0; j < h && same; j++)
                for (int i = 0; i < w; i++)
                    if (uint8_t(XGetPixel(img, i, j)) != mine.at(i, j))
                        same = false;
        }
        XDestroyImage(img);
        // This test draws nothing and does not go through compare(), so it keeps the same count
        // and limit itself.
        if (!same && reports++ < kMaxReports)
            ADD_FAILURE() << "case " << n << ": GetImage " << (xy ? "XYPixmap" : "ZPixmap") << " ("
                          << x << "," << y << " " << w << "x" << h << ") plane mask 0x" << std::hex
                          << pm;
    }
}

// Adds one font, known to both sides: the server draws with fs, the reference with the glyphs
// imported from it.
class OracleText : public Oracle
{
  protected:
    XFontStruct *fs = nullptr;
    Font font;

    void SetUp() override
    {
        Oracle::SetUp();
        // A skip or failed assertion in the base only returns from the base's own function, so it
        // has to be checked before the connection is used.
        if (IsSkipped() || HasFatalFailure())
            return;
        fs = XLoadQueryFont(dpy, "fixed");
        ASSERT_NE(fs, nullptr) << "the server has no font \"fixed\"";
        font = xfont_import(dpy, fs);
    }
    void TearDown() override
    {
        if (fs)
            XFreeFont(dpy, fs);
        Oracle::TearDown();
    }
};

TEST_F(OracleText, PolyTextAndImageTextWithTheFixedFont)
{
    // The strings use the 95 characters from 32 to 126; an import that came back nearly empty
    // would make the comparison pointless.
    ASSERT_GE(font.glyphs.size(), 90u);
    rng.seed(seed_for("text"));
    for (int n = 0; n < kCases; n++) {
        Drawable base = random_drawable(W, H);
        bool image = n % 2;
        // Image text always paints solid, so only poly text gets random fills. The function stays
        // random for both, and image text has to ignore it.
        GCState g = random_gc(!image);
        g.font = &font;
        std::string s(size_t(between(1, 8)), ' ');
        for (char &c : s)
            c = char(between(32, 126));
        // y is the baseline, so values below the canvas still let the upper parts of glyphs show.
        int x = between(-12, W), y = between(-4, H + 10);
        compare(n, base, g,
                std::string(image ? "ImageText8 \"" : "PolyText8 \"") + s + "\" at " +
                    point_text(x, y),
                [&](Drawable &d) {
                    // Set here because apply() does not deal with fonts.
                    XSetFont(dpy, gc, fs->fid);
                    if (image) {
                        XDrawImageString(dpy, pix, gc, x, y, s.data(), int(s.size()));
                        image_text(d, g, x, y, s);
                    } else {
                        XDrawString(dpy, pix, gc, x, y, s.data(), int(s.size()));
                        poly_text(d, g, x, y, s);
                    }
                });
    }
}

} // namespace
