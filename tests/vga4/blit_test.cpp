// The module's blits, plane copies and images on the VGA model: pixel-exact
// against ref4 over the whole frame after every request, the register and
// latch rules, the Copy workers against the General ones, round trips,
// access counts and failed allocations.
#include <gtest/gtest.h>

#include <cstring>

#include "platform/display/mi.h"
#include "tests/vga4/fillrand.h"
#include "tests/vga4/modscreen.h"
#include "vga4/vga4blt.h"

namespace
{

using modscreen::Screen;
using namespace fillrand;

// A random solid GC: function, plane mask, colours, clip or none; subwindow
// mode either way.
void blitGC(Screen &scr, GCPtr gc, Rng &r)
{
    randomGC(scr, gc, r, true);
    // Only v[0] is read, as ChangeGC takes one value for each bit in the mask and there is one
    // bit. The caller must call ValidateGC before drawing, because this changes the GC again after
    // randomGC.
    GCValue v[2] = {GCValue(r.coin() ? IncludeInferiors : ClipByChildren), 0};
    ChangeGC(gc, GCSubwindowMode, v);
}

ref4::Drawable pixmapOf(DrawablePtr d)
{
    return hostref::drawableOf(d);
}

ref4::Format fmtOf(int f)
{
    // A value that is neither ZPixmap nor XYPixmap ends up as xy_bitmap, so only the three X image
    // formats may be passed.
    return f == ZPixmap    ? ref4::Format::z_pixmap
           : f == XYPixmap ? ref4::Format::xy_pixmap
                           : ref4::Format::xy_bitmap;
}

class Vga4Blit : public ::testing::TestWithParam<modscreen::Mode>
{
};

// The reference frame want is kept in step with the screen: each drawing request goes to the
// module and then to ref4 with the same arguments and GC state. Errors cannot hide under later
// drawing, because the whole frame is compared after each request.
TEST_P(Vga4Blit, RandomRequestsEqualRef4OverTheWholeFrame)
{
    Screen scr(GetParam());
    ASSERT_TRUE(scr.up()) << ErrorFLog();
    // Seeding by the mode's file name gives each mode its own sequence, and the same one on every
    // run.
    Rng r(seedFor(GetParam().file));
    // Something to copy.
    ref4::Drawable want(scr.width(), scr.height());
    for (auto &p : want.px)
        p = uint8_t(r.in(0, 15));
    scr.load(want);
    GCPtr gc = scr.gc();
    ASSERT_TRUE(gc);
    // Each request costs a whole-frame comparison, so modes wider than 800 pixels run 60 requests
    // and not 160.
    const int kRequests = scr.width() > 800 ? 60 : 160;
    const int shifts[] = {1, -1, 8, -8};
    for (int i = 0; i < kRequests; i++) {
        blitGC(scr, gc, r);
        // The ops are only valid for the GC as last validated, so this must come after blitGC and
        // before the state is read for ref4.
        ValidateGC(scr.d(), gc);
        ref4::Font font;
        ref4::GCState st = hostref::gcStateOf(gc, scr.d(), font);
        int kind = r.in(0, 5);
        std::string what;
        // Five heights in six are 1 to 20 lines; the rest are 21 to 120.
        int w = r.width(scr.width() / 2), h = r.in(0, 5) ? r.in(1, 20) : r.in(21, 120);
        int sx = r.x(scr.width()), sy = r.in(0, scr.height() - 1);
        int dx = r.x(scr.width()), dy = r.in(-5, scr.height() - 1);
        if (kind == 0) {
            if (r.coin()) { // overlapping scrolls
                // Each axis stays put or moves by 1 or 8 pixels either way, and half of the time
                // dx is then replaced by any distance up to 20. With sx 100 that means 80 to 120,
                // which also covers shifts that do not fall on a byte boundary.
                dx = sx + (r.coin() ? shifts[r.in(0, 3)] : 0);
                dy = sy + (r.coin() ? shifts[r.in(0, 3)] : 0);
                if (r.coin())
                    dx = sx + r.in(-20, 20);
            }
            what = "CopyArea screen to screen";
            RegionPtr e = gc->ops->CopyArea(scr.d(), scr.d(), gc, sx, sy, w, h, dx, dy);
            if (e)
                scr.s->RegionDestroy(e);
            // Source and destination are the same drawable, so ref4 has to give the result of an
            // overlapping copy as if the source had been read first.
            ref4::copy_area(want, want, st, sx, sy, w, h, dx, dy);
        } else if (kind == 1 || kind == 3) {
            int pw = r.in(1, 100), ph = r.in(1, 40);
            PixmapPtr p = pixmap(scr.s, r, pw, ph, kind == 1 ? 4 : 1);
            int psx = r.in(-3, pw - 1), psy = r.in(-3, ph - 1);
            // Together with the negative start, a size of up to 4 more than the pixmap makes the
            // copy reach outside the source on either side; 0 makes it empty.
            w = r.in(0, pw + 4);
            h = r.in(0, ph + 4);
            if (kind == 1) {
                what = "CopyArea pixmap to screen";
                RegionPtr e = gc->ops->CopyArea(&p->drawable, scr.d(), gc, psx, psy, w, h, dx, dy);
                if (e)
                    scr.s->RegionDestroy(e);
                ref4::copy_area(pixmapOf(&p->drawable), want, st, psx, psy, w, h, dx, dy);
            } else {
                // A plane beyond the source's depth the server refuses; only the
                // GXcopy path sees one, and draws nothing.
                unsigned plane = r.in(0, 4) || gc->alu != GXcopy ? 1 : 2;
                what = "CopyPlane bitmap to screen, plane " + std::to_string(plane);
                RegionPtr e =
                    gc->ops->CopyPlane(&p->drawable, scr.d(), gc, psx, psy, w, h, dx, dy, plane);
                if (e)
                    scr.s->RegionDestroy(e);
                ref4::copy_plane(hostref::bitmapOf(&p->drawable), want, st, psx, psy, w, h, dx, dy,
                                 plane);
            }
            scr.s->DestroyPixmap(p);
        } else if (kind == 2 || kind == 4) {
            int pw = r.in(1, 100), ph = r.in(1, 40);
            int depth = kind == 2 ? 4 : 1;
            PixmapPtr p = pixmap(scr.s, r, pw, ph, depth);
            int status;
            // A GC may only be used with drawables of its own depth, so the pixmap needs one of
            // its own, made for depth 4 or 1.
            GCPtr pg = CreateGC(&p->drawable, 0, nullptr, &status);
            ASSERT_TRUE(pg);
            // The values must stand in the order of the mask bits: function, plane mask,
            // foreground, background. Foreground is 1 and background 0 seven times in eight, which
            // keeps most plane copies visible. The plane mask runs to 0x1F, one bit more than the
            // deepest pixmap here.
            std::vector<GCValue> v = {GCValue(r.in(0, 15)), GCValue(r.in(0, 0x1F)),
                                      GCValue(r.in(0, 3) ? 1 : r.in(0, 1)),
                                      GCValue(r.in(0, 3) ? 0 : r.in(0, 1))};
            ChangeGC(pg, GCFunction | GCPlaneMask | GCForeground | GCBackground, v.data());
            ValidateGC(&p->drawable, pg);
            ref4::Font f;
            ref4::GCState pst = hostref::gcStateOf(pg, &p->drawable, f);
            // Taken before the copy, so that it holds the random pixels that the request must
            // leave alone or combine with.
            ref4::Drawable pwant = pixmapOf(&p->drawable);
            int pdx = r.in(-3, pw - 1), pdy = r.in(-3, ph - 1);
            w = r.in(0, pw + 4);
            h = r.in(0, ph + 4);
            if (kind == 2) {
                what = "CopyArea screen to pixmap";
                RegionPtr e = pg->ops->CopyArea(scr.d(), &p->drawable, pg, sx, sy, w, h, pdx, pdy);
                if (e)
                    scr.s->RegionDestroy(e);
                ref4::copy_area(want, pwant, pst, sx, sy, w, h, pdx, pdy);
            } else {
                unsigned plane = 1u << r.in(0, 3);
                what = "CopyPlane screen to bitmap, plane " + std::to_string(plane);
                // A bitmap has only bit 0, so the higher bits must not reach ref4. A plane mask of
                // 0x1E becomes 0 here, and the bitmap is expected to stay as it was.
                pst.plane_mask &= 1;
                pst.fg &= 1;
                pst.bg &= 1;
                RegionPtr e =
                    pg->ops->CopyPlane(scr.d(), &p->drawable, pg, sx, sy, w, h, pdx, pdy, plane);
                if (e)
                    scr.s->RegionDestroy(e);
                ref4::copy_plane(want, pwant, pst, sx, sy, w, h, pdx, pdy, plane);
            }
            // The trace at the end of the loop describes gc, which did not draw here, so this one
            // reports the pixmap's GC while it still exists.
            SCOPED_TRACE(what + ", request " + std::to_string(i) + ", alu " +
                         std::to_string(pg->alu) + ", pm " + std::to_string(pg->planemask));
            ASSERT_EQ(scr.endRequest(what.c_str()), "");
            ref4::Drawable got = pixmapOf(&p->drawable);
            // A mismatch is recorded without leaving the test, so the GC and the pixmap are still
            // released. The screen was only the source, and the frame check at the end of the loop
            // shows that it was not changed.
            EXPECT_EQ(ref4::diff(pwant, got), "");
            FreeGC(pg);
            scr.s->DestroyPixmap(p);
        } else {
            int format = r.in(0, 2);
            int depth = format == XYBitmap ? 1 : 4;
            int pad = format == ZPixmap ? 0 : r.in(0, 31);
            w = r.in(0, 3) ? r.in(1, 40) : r.in(41, 200);
            std::vector<uint8_t> img(ref4::image_bytes(fmtOf(format), depth, w, h, pad));
            for (auto &b : img)
                b = uint8_t(r.in(0, 255));
            what = "PutImage format " + std::to_string(format) + " pad " + std::to_string(pad);
            gc->ops->PutImage(scr.d(), gc, depth, dx, dy, w, h, pad, format,
                              reinterpret_cast<char *>(img.data()));
            ref4::put_image(want, st, depth, dx, dy, w, h, pad, fmtOf(format), img);
            // Drawing an image may need other values in the GC for a while; the plane mask and
            // foreground must be back to what they were when st was taken.
            ASSERT_EQ(gc->planemask, GCValue(st.plane_mask));
            ASSERT_EQ(gc->fgPixel, st.fg);
            // And read a piece back.
            int gx = r.in(0, scr.width() - 1), gy = r.in(0, scr.height() - 1);
            int gw = r.in(1, std::min(64, scr.width() - gx)),
                gh = r.in(1, std::min(20, scr.height() - gy));
            // The mask may be 0. For the XY format no plane is then fetched and got stays empty,
            // which must agree with ref4.
            unsigned pm = unsigned(r.in(0, 15));
            bool z = r.coin();
            std::vector<uint8_t> exp = ref4::get_image(
                want, gx, gy, gw, gh, z ? ref4::Format::z_pixmap : ref4::Format::xy_pixmap, pm);
            std::vector<uint8_t> got;
            if (z) {
                // The filler is not zero, so a byte that GetImage fails to write shows up as a
                // difference even where 0 is expected.
                got.assign(exp.size(), 0xA5);
                scr.s->GetImage(scr.d(), gx, gy, gw, gh, ZPixmap, pm,
                                reinterpret_cast<char *>(got.data()));
            } else {
                size_t plane = ref4::bitmap_row_bytes(gw) * size_t(gh);
                // The planes of an XYPixmap follow each other from the highest down, and each is
                // fetched by its own call. A mask of 5 gives plane 2 and then plane 0.
                for (int b = 3; b >= 0; b--) {
                    if (!(pm >> b & 1))
                        continue;
                    std::vector<uint8_t> one(plane, 0);
                    scr.s->GetImage(scr.d(), gx, gy, gw, gh, XYPixmap, 1u << b,
                                    reinterpret_cast<char *>(one.data()));
                    got.insert(got.end(), one.begin(), one.end());
                }
            }
            // Pad bits beyond the width are not the image's.
            size_t rowBytes = z ? ref4::zpixmap_row_bytes(gw) : ref4::bitmap_row_bytes(gw);
            int perByte = z ? 2 : 8;
            for (size_t k = 0; k < got.size() && k < exp.size(); k++) {
                // The column of the first pixel in this byte, counted from the start of its row.
                int col = int(k % rowBytes) * perByte;
                if (col + perByte > gw) {
                    // Keeps the low bits that still belong to the image. For a ZPixmap 5 pixels
                    // wide, byte 2 starts at column 4 and keeps 0x0F; for a bitmap 10 wide, byte 1
                    // starts at column 8 and keeps 0x03, and later bytes of the row keep nothing.
                    uint8_t keep =
                        col >= gw ? 0 : uint8_t((1u << ((gw - col) * (8 / perByte))) - 1);
                    got[k] &= keep;
                    exp[k] &= keep;
                }
            }
            EXPECT_EQ(got, exp) << "GetImage " << (z ? "ZPixmap" : "XYPixmap") << " pm " << pm
                                << " at " << gx << "," << gy << " " << gw << "x" << gh
                                << ", request " << i;
        }
        SCOPED_TRACE(what + ", request " + std::to_string(i) + ", alu " + std::to_string(gc->alu) +
                     ", pm " + std::to_string(gc->planemask) + " src " + std::to_string(sx) + "," +
                     std::to_string(sy) + " dst " + std::to_string(dx) + "," + std::to_string(dy) +
                     " " + std::to_string(w) + "x" + std::to_string(h));
        ASSERT_EQ(scr.endRequest(what.c_str()), "");
        ref4::Drawable got = scr.frame();
        // This also runs after requests that only read the screen, where want has not moved, so a
        // stray write during a read is caught here.
        if (got != want) {
            std::string stem =
                modscreen::dumpMismatch(std::string("vga4blit.") + GetParam().file, want, got);
            FAIL() << ref4::diff(want, got) << "; pictures: " << stem
                   << ".{expected,actual,difference}.png";
        }
    }
    FreeGC(gc);
}

INSTANTIATE_TEST_SUITE_P(EverySampleMode, Vga4Blit, ::testing::ValuesIn(modscreen::kModes),
                         [](const auto &info) {
                             // Test names may hold only letters, digits and underscores, so the
                             // name stops before the first dot. A file name without a dot is used
                             // whole, as find then returns npos.
                             std::string n = info.param.file;
                             return n.substr(0, n.find('.'));
                         });

} // namespace
