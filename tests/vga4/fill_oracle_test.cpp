// The module's fills against a real X server: the same seeded random
// FillSpans, SetSpans and PolyFillRect requests drawn by the module on the
// VGA model and by a private Xvfb on a depth-4 pixmap of the screen's size,
// whole frames compared. Skips when Xvfb is not installed.
#include <gtest/gtest.h>

#include "tests/vga4/fillrand.h"
#include "tests/vga4/modscreen.h"
#include "tests/vga4/xfill.h"

namespace
{

using modscreen::Screen;
using namespace fillrand;

// Feeds both sides from one generator and carries the module's frame from request to request. Xvfb
// is given the frame as it stood before the request, the GC state read back after ValidateGC and
// the same spans or rectangles, so each comparison judges a single request and not the sum of
// earlier ones. The first mismatch ends the test with three pictures.
TEST(Vga4FillOracle, RandomFillsEqualXvfb)
{
    Screen scr(modscreen::kModes[0]);
    ASSERT_TRUE(scr.up()) << ErrorFLog();
    xfill::Server x(scr.width(), scr.height());
    // A server that is not installed skips the test, while one that is there but did not come up
    // fails it below.
    if (x.missing())
        GTEST_SKIP() << x.why();
    ASSERT_TRUE(x.ok()) << x.why();
    Rng r(seedFor("module fills against Xvfb"));
    GCPtr gc = scr.gc();
    ref4::Drawable frame = scr.frame();
    for (int i = 0; i < 150; i++) {
        randomGC(scr, gc, r, false);
        ValidateGC(scr.d(), gc);
        ref4::Font font;
        ref4::GCState st = hostref::gcStateOf(gc, scr.d(), font);
        xfill::Request req;
        int kind = r.in(0, 2);
        if (kind < 2) {
            bool sorted = r.coin();
            Spans s = randomSpans(scr, r, sorted, false);
            req.spans = s.ref;
            if (kind == 0) {
                req.kind = xfill::Request::fill_spans;
                gc->ops->FillSpans(scr.d(), gc, int(s.pts.size()), s.pts.data(), s.widths.data(),
                                   sorted);
            } else {
                req.kind = xfill::Request::set_spans;
                req.data = packedSource(r, s);
                gc->ops->SetSpans(scr.d(), gc, reinterpret_cast<char *>(req.data.data()),
                                  s.pts.data(), s.widths.data(), int(s.pts.size()), sorted);
            }
        } else {
            std::vector<xRectangle> rects;
            for (int k = r.in(1, 6); k > 0; k--) {
                // A draw of 0 from 0 to 5 shifts the rectangle 16 pixels left, and y may start at
                // -10, so some rectangles hang over the left or top edge and need clipping.
                int x0 = r.x(scr.width()) - (r.in(0, 5) ? 0 : 16), y0 = r.in(-10, scr.height() - 1);
                int w = r.width(scr.width()), h = r.in(0, 3) ? r.in(1, 17) : r.in(18, 200);
                rects.push_back({int16_t(x0), int16_t(y0), uint16_t(w), uint16_t(h)});
                req.rects.push_back({x0, y0, w, h});
            }
            gc->ops->PolyFillRect(scr.d(), gc, int(rects.size()), rects.data());
        }
        ASSERT_EQ(scr.endRequest("fill"), "");
        ref4::Drawable want = x.draw(frame, st, req), got = scr.frame();
        if (got != want) {
            std::string stem = modscreen::dumpMismatch("vga4fill.xvfb", want, got);
            FAIL() << "request " << i << " (kind " << kind << ", alu " << st.function << ", pm "
                   << st.plane_mask << ", fill " << int(st.fill) << "): " << ref4::diff(want, got)
                   << "; pictures: " << stem << ".{expected,actual,difference}.png";
        }
        // Only reached when the frames are equal, so this is also the frame Xvfb drew and the
        // right start for the next request.
        frame = got;
    }
    FreeGC(gc);
}

} // namespace
