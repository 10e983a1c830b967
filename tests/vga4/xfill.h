// Fill requests drawn by a private Xvfb onto a depth-4 pixmap, for judging
// the module against a real X server. Only ref4 types cross this interface,
// so the display host's records and the X headers never meet in one file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tests/vga4/ref4.h"

namespace xfill
{

struct Request {
    enum Kind {
        fill_rects,
        fill_spans,
        set_spans,
        copy_area,
        copy_plane,
        put_image,
        poly_point,
        poly_line,
        poly_segment,
        text,
        image_text
    } kind = fill_rects;
    std::vector<ref4::Rect> rects;
    std::vector<ref4::Span> spans; // spans and setspans
    std::vector<uint8_t>
        data; // setspans: packed, each span from a 32-bit word; put_image: the image
    // Copies: from src4 when it has pixels, else from the frame itself;
    // copy_plane from the bitmap src1 (bit plane 1) or the frame.
    int sx = 0, sy = 0, w = 0, h = 0, dx = 0, dy = 0;
    ref4::Drawable src4;
    ref4::Bitmap src1;
    unsigned bit_plane = 1;
    // put_image: at (dx, dy), w x h.
    ref4::Format format = ref4::Format::z_pixmap;
    int depth = 4, left_pad = 0;
    std::vector<ref4::Point> points; // points and lines
    bool previous = false;           // CoordModePrevious
    std::vector<ref4::Segment> segments;
    int x = 0, y = 0; // text origin; the text is drawn in the server's "fixed" font
    std::string chars;
};

class Server
{
  public:
    Server(int width, int height);
    ~Server();
    Server(const Server &) = delete;
    Server &operator=(const Server &) = delete;
    bool missing() const;    // Xvfb not installed: the comparison is skipped
    std::string why() const; // why it cannot be used
    bool ok() const;
    // The pixmap after the request, drawn by the server onto before. Spans are
    // rectangles one row high; SetSpans is PutImage of one-row ZPixmap images
    // (the same function, plane mask and clip).
    // Lines take the state's line style, dashes, dash offset and cap style
    // (width 0).
    ref4::Drawable draw(const ref4::Drawable &before, const ref4::GCState &gc, const Request &r);
    // GetImage of the frame: each pixel as XGetPixel gives it (the planes of
    // the mask), in either format.
    ref4::Drawable get_image(const ref4::Drawable &frame, int x, int y, int w, int h,
                             ref4::Format f, unsigned plane_mask);
    // The server's "fixed" font, its glyph bits drawn by the server one
    // character at a time (32-126); empty when it has none.
    ref4::Font fixed_font();

  private:
    struct Impl;
    Impl *impl_;
};

} // namespace xfill
