// The reference renderer inside vga4-run: `expect ref` compares the whole
// frame after a drawing request with what ref4 makes of the frame before it.
// Test builds link this into the runner; the runner declares refModel weak.
#include <string>
#include <vector>

#include "platform/display/cfb.h"
#include "platform/display/gc.h"
#include "tools/vga4-run/refcall.h"
#include "platform/display/window.h"
#include "tests/vga4/hostref.h"
#include "tests/vga4/ref4.h"

using namespace hostref;

// Works out the expected frame by running the request through ref4 on a copy of `before`, one byte
// per pixel, row after row. An empty result means `want` holds the expected frame; any other text
// gives the reason the request cannot be modelled, and `want` is then still `before`. Request
// coordinates are relative to the destination window, so most branches add its origin before
// calling ref4.
std::string vga4run::refModel(const RefCall &call, int width, int height,
                              const std::vector<uint8_t> &before, std::vector<uint8_t> &want)
{
    want = before;
    // `want` is already set to `before`, so a request that draws to a pixmap expects an unchanged
    // screen.
    if (call.dst->type != DRAWABLE_WINDOW)
        return ""; // the frame must not change
    if (call.gc->lineWidth)
        return "wide lines are not modelled";
    ref4::Drawable frame(width, height);
    frame.px = before;
    ref4::Font font;
    ref4::GCState gc = gcStateOf(call.gc, call.dst, font);
    int ox = call.dst->x, oy = call.dst->y;
    const std::vector<long> &a = call.args;
    if (call.cmd == "fillspans" || call.cmd == "setspans") {
        // Spans reach the operations in screen coordinates.
        std::vector<ref4::Span> spans;
        // Three numbers make one span: x, y and width. A trailing incomplete group is ignored, so
        // seven numbers give two spans.
        for (size_t i = 0; i + 2 < a.size(); i += 3)
            spans.push_back({int(a[i]), int(a[i + 1]), int(a[i + 2])});
        if (call.cmd == "fillspans") {
            ref4::fill_spans(frame, gc, spans);
        } else {
            std::vector<uint8_t> data;
            size_t at = 0;
            for (const ref4::Span &sp : spans) {
                size_t start = data.size();
                // Each span's pixels start on a 32-bit boundary, eight 4-bit pixels to a word. A
                // width of 9 takes (9 + 7) / 8 = 2 words, or 8 bytes.
                data.resize(start + size_t((sp.width + 7) / 8) * 4, 0);
                // `at` runs on across spans because the text has no padding between them; it needs
                // one hex digit per pixel, or std::stoi throws. The even pixel takes the low
                // nibble, so digits 3 and A give the byte 0xA3.
                for (int k = 0; k < sp.width; k++, at++)
                    data[start + size_t(k / 2)] |=
                        uint8_t(std::stoi(call.text.substr(at, 1), nullptr, 16) << (4 * (k & 1)));
            }
            ref4::set_spans(frame, gc, data, spans);
        }
    } else if (call.cmd == "fillrect") {
        ref4::Rect r{int(a[0]) + ox, int(a[1]) + oy, int(a[2]), int(a[3])};
        ref4::poly_fill_rect(frame, gc, std::span<const ref4::Rect>(&r, 1));
    } else if (call.cmd == "line" || call.cmd == "point") {
        std::vector<ref4::Point> pts;
        for (size_t i = 0; i + 1 < a.size(); i += 2)
            pts.push_back({int(a[i]) + ox, int(a[i + 1]) + oy});
        if (call.cmd == "line")
            ref4::poly_line(frame, gc, ref4::Coord::origin, pts);
        else
            ref4::poly_point(frame, gc, ref4::Coord::origin, pts);
    } else if (call.cmd == "lines" || call.cmd == "points") {
        std::vector<ref4::Point> pts;
        ref4::Coord mode = call.text == "previous" ? ref4::Coord::previous : ref4::Coord::origin;
        for (size_t i = 0; i + 1 < a.size(); i += 2) {
            // In previous mode only the first point is absolute. With the window at (10, 20),
            // points (5, 5) and (3, 0) become (15, 25) and still (3, 0); adding the origin to a
            // delta would shift the line again.
            bool rel = mode == ref4::Coord::previous && i > 0;
            pts.push_back({int(a[i]) + (rel ? 0 : ox), int(a[i + 1]) + (rel ? 0 : oy)});
        }
        if (call.cmd == "lines")
            ref4::poly_line(frame, gc, mode, pts);
        else
            ref4::poly_point(frame, gc, mode, pts);
    } else if (call.cmd == "segments") {
        std::vector<ref4::Segment> segs;
        for (size_t i = 0; i + 3 < a.size(); i += 4)
            segs.push_back(
                {int(a[i]) + ox, int(a[i + 1]) + oy, int(a[i + 2]) + ox, int(a[i + 3]) + oy});
        ref4::poly_segment(frame, gc, segs);
    } else if (call.cmd == "text") {
        ref4::poly_text(frame, gc, int(a[0]) + ox, int(a[1]) + oy, call.text);
    } else if (call.cmd == "imagetext") {
        ref4::image_text(frame, gc, int(a[0]) + ox, int(a[1]) + oy, call.text);
    } else if (call.cmd == "putimage") {
        std::vector<uint8_t> img(call.text.size() / 2);
        for (size_t i = 0; i < img.size(); i++)
            img[i] = uint8_t(std::stoul(call.text.substr(2 * i, 2), nullptr, 16));
        ref4::Format f = a[0] == 0   ? ref4::Format::xy_bitmap
                         : a[0] == 1 ? ref4::Format::xy_pixmap
                                     : ref4::Format::z_pixmap;
        // Short data is filled with zeros and long data cut, so the buffer has just the size ref4
        // computes for this format and depth.
        img.resize(ref4::image_bytes(f, a[0] == 0 ? 1 : 4, int(a[3]), int(a[4]), int(a[5])));
        ref4::put_image(frame, gc, a[0] == 0 ? 1 : 4, int(a[1]) + ox, int(a[2]) + oy, int(a[3]),
                        int(a[4]), int(a[5]), f, img);
    } else if (call.cmd == "copyarea" || call.cmd == "copyplane") {
        DrawablePtr src = call.src;
        int sx = int(a[0]) + src->x, sy = int(a[1]) + src->y, w = int(a[2]), h = int(a[3]);
        int dx = int(a[4]) + ox, dy = int(a[5]) + oy;
        // The window source is a copy of the frame, so an overlapping copy reads pixels as they
        // were before the request, not ones it has just written.
        ref4::Drawable snap = src->type == DRAWABLE_WINDOW ? frame : drawableOf(src);
        if (call.cmd == "copyarea") {
            ref4::copy_area(snap, frame, gc, sx, sy, w, h, dx, dy);
        } else if (src->depth == 1) {
            ref4::copy_plane(bitmapOf(src), frame, gc, sx, sy, w, h, dx, dy, unsigned(a[6]));
        } else {
            ref4::copy_plane(snap, frame, gc, sx, sy, w, h, dx, dy, unsigned(a[6]));
        }
        // A window source gives only what its clip shows; the rest is exposed,
        // not copied.
        if (src->type == DRAWABLE_WINDOW) {
            auto *sw = reinterpret_cast<WindowPtr>(src);
            // NotClippedByChildren hands over a region that must be destroyed below. The clip list
            // belongs to the window and must not be.
            RegionPtr shown =
                call.gc->subWindowMode == IncludeInferiors ? NotClippedByChildren(sw) : nullptr;
            RegionPtr vis = shown ? shown : &sw->clipList;
            for (int j = 0; j < h; j++)
                for (int i = 0; i < w; i++)
                    if (frame.inside(dx + i, dy + j) &&
                        !pixman_region_contains_point(vis, sx + i, sy + j, nullptr))
                        frame.set(dx + i, dy + j,
                                  before[size_t(dy + j) * size_t(width) + size_t(dx + i)]);
            if (shown)
                src->pScreen->RegionDestroy(shown);
        }
    } else {
        return call.cmd + " is not modelled";
    }
    want = frame.px;
    return "";
}
