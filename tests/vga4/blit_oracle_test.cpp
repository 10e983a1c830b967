// The module's blits and images against a real X server: the same seeded
// random CopyArea, CopyPlane, PutImage and GetImage requests made by the
// module on the VGA model and by a private Xvfb on a depth-4 pixmap of the
// screen's size, whole frames compared. Skips when Xvfb is not installed.
#include <gtest/gtest.h>

#include "tests/vga4/fillrand.h"
#include "tests/vga4/modscreen.h"
#include "tests/vga4/xfill.h"

namespace
{

using modscreen::Screen;
using namespace fillrand;

// Each request runs once through the module's GC ops and once through the X server, starting from
// the same frame, which is then carried into the next request. The first difference ends the test,
// so a reported request number points at the step that went wrong.
TEST(Vga4BlitOracle, RandomBlitsAndImagesEqualXvfb)
{
    Screen scr(modscreen::kModes[0]);
    ASSERT_TRUE(scr.up()) << ErrorFLog();
    xfill::Server x(scr.width(), scr.height());
    // Absence is tested before health: no Xvfb skips the test, but one that is there and does not
    // come up fails it.
    if (x.missing())
        GTEST_SKIP() << x.why();
    ASSERT_TRUE(x.ok()) << x.why();
    // The seed comes from a fixed string, so a failing request number can be reached again by
    // running the test.
    Rng r(seedFor("module blits against Xvfb"));
    ref4::Drawable frame(scr.width(), scr.height());
    for (auto &p : frame.px)
        p = uint8_t(r.in(0, 15));
    scr.load(frame);
    GCPtr gc = scr.gc();
    const int shifts[] = {1, -1, 8, -8, 3, -5};
    for (int i = 0; i < 300; i++) {
        randomGC(scr, gc, r, true);
        // Validation has to follow the GC changes, since it selects the ops and the composite clip
        // used below. The state for the X server is taken after it and before the request draws.
        ValidateGC(scr.d(), gc);
        ref4::Font font;
        ref4::GCState st = hostref::gcStateOf(gc, scr.d(), font);
        xfill::Request q;
        // Half of the requests, kinds 0 to 4, are screen-to-screen copies; the remaining five
        // kinds get one in ten each.
        int kind = r.in(0, 9);
        q.sx = r.x(scr.width()), q.sy = r.in(0, scr.height() - 1);
        q.w = r.width(200), q.h = r.in(1, 60);
        q.dx = r.x(scr.width()), q.dy = r.in(-5, scr.height() - 1);
        std::string what;
        if (kind <= 4) {
            q.kind = xfill::Request::copy_area;
            // The factor of 0 or 1 switches the shift on or off for each axis, so source and
            // destination mostly overlap. With sx 100 and shift -8, dx is 92 or 100. Overlap is
            // where a copy in the wrong direction would read pixels it has already overwritten.
            q.dx = q.sx + shifts[r.in(0, 5)] * r.in(0, 1);
            q.dy = q.sy + shifts[r.in(0, 5)] * r.in(0, 1);
            what = "CopyArea screen to screen";
            RegionPtr e = gc->ops->CopyArea(scr.d(), scr.d(), gc, q.sx, q.sy, q.w, q.h, q.dx, q.dy);
            // The returned region belongs to the caller and may be null.
            if (e)
                scr.s->RegionDestroy(e);
        } else if (kind <= 6) {
            int pw = r.in(1, 90), ph = r.in(1, 40);
            bool bitmap = kind == 6;
            PixmapPtr p = pixmap(scr.s, r, pw, ph, bitmap ? 1 : 4);
            // The source rectangle may start up to 2 pixels before the pixmap and run past its far
            // edge, and a width or height of 0 is possible, so source clipping and empty copies
            // are covered.
            q.sx = r.in(-2, pw - 1), q.sy = r.in(-2, ph - 1), q.w = r.in(0, pw + 3),
            q.h = r.in(0, ph + 3);
            RegionPtr e;
            if (bitmap) {
                q.kind = xfill::Request::copy_plane;
                q.src1 = hostref::bitmapOf(&p->drawable);
                what = "CopyPlane bitmap to screen";
                e = gc->ops->CopyPlane(&p->drawable, scr.d(), gc, q.sx, q.sy, q.w, q.h, q.dx, q.dy,
                                       1);
            } else {
                q.kind = xfill::Request::copy_area;
                // The source is captured now because the X server draws the request only after the
                // pixmap has been destroyed.
                q.src4 = hostref::drawableOf(&p->drawable);
                what = "CopyArea pixmap to screen";
                e = gc->ops->CopyArea(&p->drawable, scr.d(), gc, q.sx, q.sy, q.w, q.h, q.dx, q.dy);
            }
            if (e)
                scr.s->RegionDestroy(e);
            scr.s->DestroyPixmap(p);
        } else if (kind == 7) {
            q.kind = xfill::Request::copy_plane;
            q.bit_plane = 1u << r.in(0, 3);
            what = "CopyPlane screen to screen";
            RegionPtr e = gc->ops->CopyPlane(scr.d(), scr.d(), gc, q.sx, q.sy, q.w, q.h, q.dx, q.dy,
                                             q.bit_plane);
            if (e)
                scr.s->RegionDestroy(e);
        } else if (kind == 8) {
            q.kind = xfill::Request::put_image;
            int f = r.in(0, 2);
            q.format = f == 0   ? ref4::Format::xy_bitmap
                       : f == 1 ? ref4::Format::xy_pixmap
                                : ref4::Format::z_pixmap;
            q.depth = f == 0 ? 1 : 4;
            // The protocol allows a left pad only for the XY formats; a ZPixmap must have 0.
            // Likewise an XYBitmap must have depth 1.
            q.left_pad = f == 2 ? 0 : r.in(0, 31);
            q.data.resize(ref4::image_bytes(q.format, q.depth, q.w, q.h, q.left_pad));
            for (auto &b : q.data)
                b = uint8_t(r.in(0, 255));
            what = "PutImage format " + std::to_string(f);
            // PutImage takes a writable pointer, so the module gets its own copy and q.data still
            // holds the original bytes for the X server.
            std::vector<uint8_t> copy = q.data;
            int format = f == 0 ? XYBitmap : f == 1 ? XYPixmap : ZPixmap;
            gc->ops->PutImage(scr.d(), gc, q.depth, q.dx, q.dy, q.w, q.h, q.left_pad, format,
                              reinterpret_cast<char *>(copy.data()));
        } else {
            int gx = r.in(0, scr.width() - 1), gy = r.in(0, scr.height() - 1);
            // The rectangle is kept inside the screen, as GetImage on a window requires.
            int gw = r.in(1, std::min(70, scr.width() - gx)),
                gh = r.in(1, std::min(20, scr.height() - gy));
            bool z = r.coin();
            // An XYPixmap is asked for one plane at a time, so the reply is a single bitmap and
            // each decoded pixel is 0 or 1.
            unsigned pm = z ? unsigned(r.in(0, 15)) : 1u << r.in(0, 3);
            ref4::Drawable want = x.get_image(
                frame, gx, gy, gw, gh, z ? ref4::Format::z_pixmap : ref4::Format::xy_pixmap, pm);
            size_t row = z ? ref4::zpixmap_row_bytes(gw) : ref4::bitmap_row_bytes(gw);
            std::vector<uint8_t> buf(row * size_t(gh), 0);
            scr.s->GetImage(scr.d(), gx, gy, gw, gh, z ? ZPixmap : XYPixmap, pm,
                            reinterpret_cast<char *>(buf.data()));
            ref4::Drawable got(gw, gh);
            for (int yy = 0; yy < gh; yy++)
                for (int xx = 0; xx < gw; xx++) {
                    const uint8_t *p = buf.data() + size_t(yy) * row;
                    // The left pixel is in the low bits. For ZPixmap, pixel 1 is the high nibble
                    // of byte 0; for a bitmap, pixel 10 is bit 2 of byte 1. Only gw columns are
                    // read, so row padding takes no part in the comparison.
                    got.set(xx, yy,
                            z ? uint8_t(p[xx >> 1] >> (4 * (xx & 1)) & 0xF)
                              : uint8_t(p[xx >> 3] >> (xx & 7) & 1));
                }
            ASSERT_EQ(ref4::diff(want, got), "")
                << "GetImage " << (z ? "ZPixmap" : "XYPixmap") << " pm " << pm << ", request " << i;
            ASSERT_EQ(scr.endRequest("getimage"), "");
            // Reading draws nothing, so the frame comparison is left out, and endRequest has
            // already been checked above.
            continue;
        }
        ASSERT_EQ(scr.endRequest(what.c_str()), "");
        ref4::Drawable want = x.draw(frame, st, q), got = scr.frame();
        if (got != want) {
            std::string stem = modscreen::dumpMismatch("vga4blit.xvfb", want, got);
            FAIL() << what << ", request " << i << " (alu " << st.function << ", pm "
                   << st.plane_mask << "): " << ref4::diff(want, got) << "; pictures: " << stem
                   << ".*.png";
        }
        // The next draw and the next GetImage both start from this frame; without the update the X
        // server would work on old pixels.
        frame = got;
    }
    FreeGC(gc);
}

} // namespace
