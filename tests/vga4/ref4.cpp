/*
 * Models X drawing on a 4 bit deep surface in the plainest way, one byte per pixel and one pixel
 * at a time, so that other renderers can be compared with it. Each drawing operation works out
 * which pixels it touches and a source value for each, either from the GC's fill or from image,
 * glyph or copied data. It then hands them to a single routine that applies bounds, clip, raster
 * function and plane mask. Lines add a pixel walker and a dash position that advances once per
 * pixel. The image readers and writers share the same row padding and bit order helpers, while the
 * plain converters bypass the GC. No state is kept between calls; everything lives in the
 * arguments.
 */
#include "tests/vga4/ref4.h"

#include <cstdio>
#include <cstdlib>
#include <numeric>

namespace ref4
{

// Works on unsigned values, so each ~ also sets the bits above the low four; the final mask
// removes them. For GXequiv with s = 0xC and d = 0xA, ~s ^ d ends in 0x9, the bits where both
// agree.
uint8_t rop(int function, uint8_t src, uint8_t dst)
{
    unsigned s = src & 0xF, d = dst & 0xF, r = 0;
    switch (function & 0xF) {
    case GXclear:
        r = 0;
        break;
    case GXand:
        r = s & d;
        break;
    case GXandReverse:
        r = s & ~d;
        break;
    case GXcopy:
        r = s;
        break;
    case GXandInverted:
        r = ~s & d;
        break;
    case GXnoop:
        r = d;
        break;
    case GXxor:
        r = s ^ d;
        break;
    case GXor:
        r = s | d;
        break;
    case GXnor:
        r = ~(s | d);
        break;
    case GXequiv:
        r = ~s ^ d;
        break;
    case GXinvert:
        r = ~d;
        break;
    case GXorReverse:
        r = s | ~d;
        break;
    case GXcopyInverted:
        r = ~s;
        break;
    case GXorInverted:
        r = ~s | d;
        break;
    case GXnand:
        r = ~(s & d);
        break;
    case GXset:
        r = 0xF;
        break;
    }
    return uint8_t(r & 0xF);
}

// A zero or negative size gives an empty pixel array, while width and height keep the values
// passed in.
Drawable::Drawable(int w, int h, uint8_t v)
    : width(w), height(h), px(size_t(w > 0 ? w : 0) * size_t(h > 0 ? h : 0), uint8_t(v & 0xF))
{
}

// Storage is one byte per bit, not packed, and only the low bit of v is used.
Bitmap::Bitmap(int w, int h, uint8_t v)
    : width(w), height(h), bit(size_t(w > 0 ? w : 0) * size_t(h > 0 ? h : 0), uint8_t(v & 1))
{
}

// Tries the character, then the default character once; a negative default_char means there is
// none. The result is null when both fail, and otherwise points into the font's own map, so it
// lasts only as long as that entry.
const Glyph *Font::lookup(unsigned c) const
{
    auto it = glyphs.find(c);
    if (it == glyphs.end() && default_char >= 0)
        it = glyphs.find(unsigned(default_char));
    return it == glyphs.end() ? nullptr : &it->second;
}

// Characters with no glyph and no default add nothing, which matches how glyph drawing skips them
// without moving the pen. The sum can be negative if glyph widths are.
int Font::text_width(std::span<const unsigned> chars) const
{
    int w = 0;
    for (unsigned c : chars)
        if (const Glyph *g = lookup(c))
            w += g->width;
    return w;
}

// An unset clip lets everything through, but a set clip with no boxes hides everything. Boxes
// include their first row and column and exclude x2 and y2.
bool GCState::clipped_out(int x, int y) const
{
    if (!clip_set)
        return false;
    for (const Box &b : clip)
        if (x >= b.x1 && x < b.x2 && y >= b.y1 && y < b.y2)
            return false;
    return true;
}

namespace
{

// Returns 0..m-1 for negative a too, for example 7 for a = -1 and m = 8. The argument is long long
// so that subtracting a pattern origin cannot overflow; m must be positive.
int floor_mod(long long a, int m)
{
    return int(((a % m) + m) % m);
}

// The GC's source pixel at (x, y) for fills, lines and text; false where the
// fill leaves the pixel alone. An odd dash of a double-dashed line takes the
// background where the protocol says so.
bool fill_source(const GCState &gc, int x, int y, bool odd_dash, uint8_t &src)
{
    // A missing stipple counts as all ones, so both stippled styles then paint the whole shape.
    auto stipple_bit = [&] {
        if (gc.stipple.width <= 0 || gc.stipple.height <= 0)
            return true;
        return gc.stipple.at(floor_mod((long long)x - gc.ts_x, gc.stipple.width),
                             floor_mod((long long)y - gc.ts_y, gc.stipple.height)) != 0;
    };
    switch (gc.fill) {
    case Fill::solid:
        src = uint8_t((odd_dash ? gc.bg : gc.fg) & 0xF);
        return true;
    case Fill::tiled:
        if (gc.tile.width <= 0 || gc.tile.height <= 0)
            src = uint8_t(gc.fg & 0xF);
        else
            src = gc.tile.at(floor_mod((long long)x - gc.ts_x, gc.tile.width),
                             floor_mod((long long)y - gc.ts_y, gc.tile.height));
        return true;
    case Fill::opaque_stippled:
        // The stipple alone chooses between the two colours here, so odd_dash plays no part, as
        // with tiles.
        src = uint8_t((stipple_bit() ? gc.fg : gc.bg) & 0xF);
        return true;
    case Fill::stippled:
        // src is left unset on this path, so callers may read it only after a true result.
        if (!stipple_bit())
            return false;
        src = uint8_t((odd_dash ? gc.bg : gc.fg) & 0xF);
        return true;
    }
    return false;
}

// Every drawing operation ends here. The bounds test comes before d.at and d.set are reached, and
// planes clear in the mask keep their old bits: copying 0xF over 0x2 with mask 0x4 gives 0x4 | 0x2
// = 0x6.
void paint(Drawable &d, const GCState &gc, int x, int y, uint8_t src)
{
    if (!d.inside(x, y) || gc.clipped_out(x, y))
        return;
    uint8_t pm = uint8_t(gc.plane_mask & 0xF), dst = d.at(x, y);
    d.set(x, y, uint8_t((rop(gc.function, src, dst) & pm) | (dst & ~pm)));
}

void paint_fill(Drawable &d, const GCState &gc, int x, int y, bool odd_dash = false)
{
    uint8_t src;
    if (fill_source(gc, x, y, odd_dash, src))
        paint(d, gc, x, y, src);
}

// In previous mode each point is an offset from the one before, and the first is taken as it
// stands. The loop must run upwards because it adds the already summed predecessor: x values 10,
// 1, 1 become 10, 11, 12.
std::vector<Point> absolute(Coord mode, std::span<const Point> pts)
{
    std::vector<Point> out(pts.begin(), pts.end());
    if (mode == Coord::previous)
        for (size_t i = 1; i < out.size(); i++) {
            out[i].x += out[i - 1].x;
            out[i].y += out[i - 1].y;
        }
    return out;
}

// One pixel of a zero-width line at dash position pos.
void line_pixel(Drawable &d, const GCState &gc, Point p, const DashPos &pos)
{
    bool odd = gc.line_style != LineStyle::solid && (pos.index & 1);
    if (odd && gc.line_style == LineStyle::on_off_dash)
        return;
    paint_fill(d, gc, p.x, p.y, odd);
}

// Going through uint8_t matters where char is signed: byte 0xE9 must become 233, not a huge
// unsigned number.
std::vector<unsigned> chars_of(std::string_view text)
{
    std::vector<unsigned> out;
    for (char c : text)
        out.push_back(uint8_t(c));
    return out;
}

// y is the baseline and x the pen position, which advances by each glyph's width. Only set bits
// are painted. gc.font is used without a check, so callers must test it first.
void draw_glyphs(Drawable &d, const GCState &gc, int x, int y, std::span<const unsigned> chars,
                 bool solid_fg)
{
    for (unsigned c : chars) {
        const Glyph *g = gc.font->lookup(c);
        if (!g)
            continue;
        for (int j = 0; j < g->bits.height; j++)
            for (int i = 0; i < g->bits.width; i++) {
                if (!g->bits.at(i, j))
                    continue;
                // With x = 10, y = 20, lsb = -2 and ascent = 7, the glyph's top left bit lands at
                // (8, 13).
                int px = x + g->lsb + i, py = y - g->ascent + j;
                if (solid_fg)
                    paint(d, gc, px, py, uint8_t(gc.fg & 0xF));
                else
                    paint_fill(d, gc, px, py);
            }
        x += g->width;
    }
}

// v & (v - 1) clears the lowest set bit, so it is zero only for a single bit or for 0, and 0 is
// ruled out first.
bool one_bit(unsigned v)
{
    return v && !(v & (v - 1));
}

} // namespace

// Returns the start point and those after it but not the end, so callers can apply the cap rule
// themselves; equal ends give an empty list. From (0, 0) to (4, 2) the error starts at 0 and the
// points are (0, 0), (1, 1), (2, 1), (3, 2).
std::vector<Point> bresenham(int x1, int y1, int x2, int y2)
{
    int adx = std::abs(x2 - x1), ady = std::abs(y2 - y1);
    int sx = x2 >= x1 ? 1 : -1, sy = y2 >= y1 ? 1 : -1;
    bool xmajor = adx > ady;
    int major = xmajor ? adx : ady, minor = xmajor ? ady : adx;
    int e1 = 2 * minor, e2 = e1 - 2 * major, e = e1 - major;
    std::vector<Point> out;
    out.reserve(size_t(major));
    int x = x1, y = y1;
    for (int k = 0; k < major; k++) {
        out.push_back({x, y});
        // A tie, e == 0, takes the minor step in every direction. A line drawn backwards can
        // therefore touch other pixels: (4, 2) to (0, 0) passes (3, 1), not (3, 2).
        if (e >= 0) {
            if (xmajor)
                y += sy;
            else
                x += sx;
            e += e2;
        } else {
            e += e1;
        }
        if (xmajor)
            x += sx;
        else
            y += sy;
    }
    return out;
}

// The result has an even count of positive lengths, so even indices are dashes, odd ones are gaps,
// and dash_step has a total it can divide by.
std::vector<int> dash_list(const GCState &gc)
{
    std::vector<int> out;
    for (uint8_t v : gc.dashes)
        out.push_back(v ? v : 1); // the protocol refuses 0
    if (out.empty())
        out = {4, 4};
    // An odd list is repeated once, so {3} becomes {3, 3} and {1, 2, 3} swaps dashes and gaps on
    // its second pass. The size is saved first because out grows inside the loop.
    if (out.size() % 2) {
        size_t n = out.size();
        for (size_t i = 0; i < n; i++)
            out.push_back(out[i]);
    }
    return out;
}

// Reducing n by the full pattern length first keeps the loop short and makes negative steps work.
// With {4, 4} from the start, n = 10 leaves 2, index 0 offset 2, and n = -1 becomes 7, index 1
// offset 3.
void dash_step(DashPos &pos, const std::vector<int> &dashes, long long n)
{
    long long total = std::accumulate(dashes.begin(), dashes.end(), 0LL);
    long long left = ((n % total) + total) % total;
    left += pos.offset;
    while (left >= dashes[size_t(pos.index)]) {
        left -= dashes[size_t(pos.index)];
        pos.index = (pos.index + 1) % int(dashes.size());
    }
    pos.offset = int(left);
}

DashPos dash_start(const GCState &gc)
{
    DashPos pos;
    dash_step(pos, dash_list(gc), gc.dash_offset);
    return pos;
}

void fill_spans(Drawable &d, const GCState &gc, std::span<const Span> spans)
{
    for (const Span &s : spans)
        for (int i = 0; i < s.width; i++)
            paint_fill(d, gc, s.x + i, s.y);
}

// Rectangles are painted one after another, so a pixel covered by two of them is painted twice,
// which shows with functions such as xor.
void poly_fill_rect(Drawable &d, const GCState &gc, std::span<const Rect> rects)
{
    for (const Rect &r : rects)
        for (int j = 0; j < r.height; j++)
            for (int i = 0; i < r.width; i++)
                paint_fill(d, gc, r.x + i, r.y + j);
}

// Points take the foreground directly; tile and stipple do not apply.
void poly_point(Drawable &d, const GCState &gc, Coord mode, std::span<const Point> pts)
{
    for (const Point &p : absolute(mode, pts))
        paint(d, gc, p.x, p.y, uint8_t(gc.fg & 0xF));
}

// The dash position runs on through the joints, and each joint is painted once because every leg
// leaves its end to the next. Fewer than two points draw nothing.
void poly_line(Drawable &d, const GCState &gc, Coord mode, std::span<const Point> pts)
{
    std::vector<Point> a = absolute(mode, pts);
    if (a.size() < 2)
        return;
    std::vector<int> dl = dash_list(gc);
    DashPos pos = dash_start(gc);
    for (size_t i = 0; i + 1 < a.size(); i++)
        for (Point p : bresenham(a[i].x, a[i].y, a[i + 1].x, a[i + 1].y)) {
            line_pixel(d, gc, p, pos);
            dash_step(pos, dl, 1);
        }
    if (gc.cap == Cap::not_last)
        return;
    const Point &first = a.front(), &last = a.back();
    // A closed polyline already drew its end point as its start.
    if (last.x == first.x && last.y == first.y && a.size() > 2)
        return;
    line_pixel(d, gc, last, pos);
}

// Unlike a polyline, each segment starts again from the GC's dash offset. A segment of zero length
// still paints one pixel unless the cap is not_last.
void poly_segment(Drawable &d, const GCState &gc, std::span<const Segment> segs)
{
    std::vector<int> dl = dash_list(gc);
    DashPos start = dash_start(gc);
    for (const Segment &s : segs) {
        DashPos pos = start;
        for (Point p : bresenham(s.x1, s.y1, s.x2, s.y2)) {
            line_pixel(d, gc, p, pos);
            dash_step(pos, dl, 1);
        }
        if (gc.cap != Cap::not_last)
            line_pixel(d, gc, {s.x2, s.y2}, pos);
    }
}

void poly_text(Drawable &d, const GCState &gc, int x, int y, std::span<const unsigned> chars)
{
    if (gc.font)
        draw_glyphs(d, gc, x, y, chars, false);
}

void image_text(Drawable &d, const GCState &gc, int x, int y, std::span<const unsigned> chars)
{
    if (!gc.font)
        return;
    // Function and fill style are ignored: background box, then the ink, both
    // copied solid.
    GCState g = gc;
    g.function = GXcopy;
    g.fill = Fill::solid;
    int w = gc.font->text_width(chars);
    // A negative text width puts the box to the left of the origin: x = 20 with w = -8 covers
    // columns 12..19. The box must be painted before the glyphs or it would wipe out their ink.
    Rect box{w < 0 ? x + w : x, y - gc.font->ascent, w < 0 ? -w : w,
             gc.font->ascent + gc.font->descent};
    for (int j = 0; j < box.height; j++)
        for (int i = 0; i < box.width; i++)
            paint(d, g, box.x + i, box.y + j, uint8_t(g.bg & 0xF));
    draw_glyphs(d, g, x, y, chars, true);
}

void poly_text(Drawable &d, const GCState &gc, int x, int y, std::string_view text)
{
    std::vector<unsigned> c = chars_of(text);
    poly_text(d, gc, x, y, std::span<const unsigned>(c));
}

void image_text(Drawable &d, const GCState &gc, int x, int y, std::string_view text)
{
    std::vector<unsigned> c = chars_of(text);
    image_text(d, gc, x, y, std::span<const unsigned>(c));
}

void copy_area(const Drawable &src, Drawable &d, const GCState &gc, int sx, int sy, int w, int h,
               int dx, int dy)
{
    // src and d may be the same surface, so the whole source is copied first and overlapping areas
    // read their old pixels. Source pixels outside the surface are skipped and leave the
    // destination as it was.
    const Drawable snap = src;
    for (int j = 0; j < h; j++)
        for (int i = 0; i < w; i++)
            if (snap.inside(sx + i, sy + j))
                paint(d, gc, dx + i, dy + j, snap.at(sx + i, sy + j));
}

// Accepts only planes 1, 2, 4 and 8; anything else returns false before a pixel is drawn.
bool copy_plane(const Drawable &src, Drawable &d, const GCState &gc, int sx, int sy, int w, int h,
                int dx, int dy, unsigned bit_plane)
{
    if (!one_bit(bit_plane) || bit_plane > 8)
        return false;
    const Drawable snap = src;
    for (int j = 0; j < h; j++)
        for (int i = 0; i < w; i++)
            if (snap.inside(sx + i, sy + j))
                paint(d, gc, dx + i, dy + j,
                      uint8_t(((snap.at(sx + i, sy + j) & bit_plane) ? gc.fg : gc.bg) & 0xF));
    return true;
}

// No snapshot is needed here, since a Bitmap source cannot be the Drawable being painted.
bool copy_plane(const Bitmap &src, Drawable &d, const GCState &gc, int sx, int sy, int w, int h,
                int dx, int dy, unsigned bit_plane)
{
    if (bit_plane != 1)
        return false;
    for (int j = 0; j < h; j++)
        for (int i = 0; i < w; i++)
            if (src.inside(sx + i, sy + j))
                paint(d, gc, dx + i, dy + j,
                      uint8_t((src.at(sx + i, sy + j) ? gc.fg : gc.bg) & 0xF));
    return true;
}

// Rows are rounded up to whole 32-bit words: 32 bits take 4 bytes and 33 take 8.
size_t bitmap_row_bytes(int width_bits)
{
    return size_t((width_bits + 31) / 32) * 4;
}
size_t zpixmap_row_bytes(int width)
{
    return size_t((width * 4 + 31) / 32) * 4;
}

// The left pad widens the rows of the XY formats but is ignored for Z. An XY pixmap holds one full
// set of rows for each plane of depth.
size_t image_bytes(Format f, int depth, int w, int h, int left_pad)
{
    switch (f) {
    case Format::xy_bitmap:
        return bitmap_row_bytes(w + left_pad) * size_t(h);
    case Format::xy_pixmap:
        return bitmap_row_bytes(w + left_pad) * size_t(h) * size_t(depth);
    case Format::z_pixmap:
        return zpixmap_row_bytes(w) * size_t(h);
    }
    return 0;
}

namespace
{

// The leftmost pixel is in bit 0 of its byte. The data is indexed unchecked, so callers compare
// its size first.
int xy_bit(std::span<const uint8_t> data, size_t row_bytes, int x, int y)
{
    return data[size_t(y) * row_bytes + size_t(x >> 3)] >> (x & 7) & 1;
}

int z_nibble(std::span<const uint8_t> data, size_t row_bytes, int x, int y)
{
    uint8_t b = data[size_t(y) * row_bytes + size_t(x >> 1)];
    return (x & 1) ? b >> 4 : b & 0xF;
}

// The other half of the byte is kept, so pixels can be written in any order. Here at is the byte
// where the row starts.
void put_nibble(std::vector<uint8_t> &data, size_t at, int x, uint8_t v)
{
    uint8_t &b = data[at + size_t(x >> 1)];
    b = (x & 1) ? uint8_t((b & 0x0F) | (v & 0xF) << 4) : uint8_t((b & 0xF0) | (v & 0xF));
}

} // namespace

// All arguments and the data size are checked before the first pixel, so a false result means that
// nothing was drawn.
bool put_image(Drawable &d, const GCState &gc, int depth, int x, int y, int w, int h, int left_pad,
               Format f, std::span<const uint8_t> data)
{
    if (w < 0 || h < 0 || left_pad < 0 || left_pad > 31)
        return false;
    // XY bitmaps must have depth 1 and the other two formats must not, which leaves them depth 4.
    if ((f == Format::xy_bitmap) != (depth == 1) || (depth != 1 && depth != 4))
        return false;
    if (f == Format::z_pixmap && left_pad != 0)
        return false;
    if (data.size() < image_bytes(f, depth, w, h, left_pad))
        return false;
    size_t xy_row = bitmap_row_bytes(w + left_pad), plane_bytes = xy_row * size_t(h);
    size_t z_row = zpixmap_row_bytes(w);
    for (int j = 0; j < h; j++)
        for (int i = 0; i < w; i++) {
            uint8_t src = 0;
            if (f == Format::xy_bitmap) {
                src = uint8_t((xy_bit(data, xy_row, left_pad + i, j) ? gc.fg : gc.bg) & 0xF);
            } else if (f == Format::xy_pixmap) {
                // The planes are stored highest first: plane 3 starts at byte 0 and plane 0 after
                // three times plane_bytes.
                for (int p = 3; p >= 0; p--)
                    src |= uint8_t(
                        xy_bit(data.subspan(size_t(3 - p) * plane_bytes), xy_row, left_pad + i, j)
                        << p);
            } else {
                src = uint8_t(z_nibble(data, z_row, i, j));
            }
            paint(d, gc, x + i, y + j, src);
        }
    return true;
}

// The rectangle must lie wholly inside the drawable, otherwise the result is empty. Z data keeps
// its full size with unwanted planes zeroed.
std::vector<uint8_t> get_image(const Drawable &d, int x, int y, int w, int h, Format f,
                               unsigned plane_mask)
{
    if (w < 0 || h < 0 || x < 0 || y < 0 || x + w > d.width || y + h > d.height)
        return {};
    unsigned pm = plane_mask & 0xF;
    if (f == Format::z_pixmap) {
        size_t row = zpixmap_row_bytes(w);
        std::vector<uint8_t> out(row * size_t(h), 0);
        for (int j = 0; j < h; j++)
            for (int i = 0; i < w; i++)
                put_nibble(out, size_t(j) * row, i, uint8_t(d.at(x + i, y + j) & pm));
        return out;
    }
    if (f != Format::xy_pixmap)
        return {};
    size_t row = bitmap_row_bytes(w);
    std::vector<uint8_t> out;
    // Unrequested planes are left out altogether, so the size depends on the mask: 0x5 yields
    // plane 2 followed by plane 0.
    for (int p = 3; p >= 0; p--) {
        if (!(pm >> p & 1))
            continue;
        size_t base = out.size();
        out.resize(base + row * size_t(h), 0);
        for (int j = 0; j < h; j++)
            for (int i = 0; i < w; i++)
                if (d.at(x + i, y + j) >> p & 1)
                    out[base + size_t(j) * row + size_t(i >> 3)] |= uint8_t(1 << (i & 7));
    }
    return out;
}

// Each span starts on a new 32-bit word of eight pixels, so a width of 9 takes 8 bytes. Pixels
// outside the drawable keep the zero that resize put there.
std::vector<uint8_t> get_spans(const Drawable &d, std::span<const Span> spans)
{
    std::vector<uint8_t> out;
    for (const Span &s : spans) {
        size_t base = out.size();
        out.resize(base + size_t((s.width + 7) / 8) * 4, 0);
        for (int k = 0; k < s.width; k++)
            if (d.inside(s.x + k, s.y))
                put_nibble(out, base, k, d.at(s.x + k, s.y));
    }
    return out;
}

// Reads the layout that get_spans writes. It stops at the first span the data does not fully
// cover; the spans before it stay painted.
void set_spans(Drawable &d, const GCState &gc, std::span<const uint8_t> data,
               std::span<const Span> spans)
{
    size_t base = 0;
    for (const Span &s : spans) {
        size_t words = size_t((s.width + 7) / 8);
        if (base + words * 4 > data.size())
            return;
        for (int k = 0; k < s.width; k++) {
            uint8_t b = data[base + size_t(k >> 1)];
            paint(d, gc, s.x + k, s.y, uint8_t((k & 1) ? b >> 4 : b & 0xF));
        }
        base += words * 4;
    }
}

// Data too short for the size yields the newly built drawable with no pixels set from it.
Drawable from_zpixmap(int w, int h, std::span<const uint8_t> data)
{
    Drawable d(w, h);
    size_t row = zpixmap_row_bytes(w);
    if (data.size() < row * size_t(h))
        return d;
    for (int j = 0; j < h; j++)
        for (int i = 0; i < w; i++)
            d.set(i, j, uint8_t(z_nibble(data, row, i, j)));
    return d;
}

std::vector<uint8_t> to_zpixmap(const Drawable &d)
{
    return get_image(d, 0, 0, d.width, d.height, Format::z_pixmap, 0xF);
}

Bitmap from_bitmap_rows(int w, int h, std::span<const uint8_t> data)
{
    Bitmap b(w, h);
    size_t row = bitmap_row_bytes(w);
    if (data.size() < row * size_t(h))
        return b;
    for (int j = 0; j < h; j++)
        for (int i = 0; i < w; i++)
            b.set(i, j, uint8_t(xy_bit(data, row, i, j)));
    return b;
}

// Here the leftmost pixel is in bit 7, the reverse of xy_bit: x = 10 is bit 5 of byte 1. Plane p
// supplies bit p of the pixel, and bytes past the end of a plane count as 0.
Drawable from_planes(const std::span<const uint8_t> (&planes)[4], size_t stride, int w, int h)
{
    Drawable d(w, h);
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            size_t at = size_t(y) * stride + size_t(x >> 3);
            uint8_t v = 0;
            for (int p = 0; p < 4; p++)
                if (at < planes[p].size())
                    v |= uint8_t((planes[p][at] >> (7 - (x & 7)) & 1) << p);
            d.set(x, y, v);
        }
    return d;
}

// An empty string means equal. Sizes are compared first, because the pixel loop indexes both
// drawables by the dimensions of want.
std::string diff(const Drawable &want, const Drawable &got)
{
    if (want.width != got.width || want.height != got.height) {
        char buf[96];
        std::snprintf(buf, sizeof buf, "size %dx%d, want %dx%d", got.width, got.height, want.width,
                      want.height);
        return buf;
    }
    size_t bad = 0;
    int fx = -1, fy = -1;
    // bad goes up only on a mismatch, as && skips the increment otherwise, and its old value of 0
    // marks the first one in row order.
    for (int y = 0; y < want.height; y++)
        for (int x = 0; x < want.width; x++)
            if (want.at(x, y) != got.at(x, y) && bad++ == 0) {
                fx = x;
                fy = y;
            }
    if (!bad)
        return "";
    char buf[128];
    std::snprintf(buf, sizeof buf, "%zu pixels differ; first (%d, %d): got %d, want %d", bad, fx,
                  fy, got.at(fx, fy), want.at(fx, fy));
    return buf;
}

} // namespace ref4
