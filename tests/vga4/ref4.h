// ref4: a per-pixel reference renderer for 4-bit drawables, written from the
// X protocol's drawing rules. It keeps its own plain types (no display-host
// records), so the module, the host's cfb4 code and a real X server can all
// be judged against it.
//
// Every drawn pixel becomes (f(src, dst) & pm) | (dst & ~pm) with f the GC
// function and pm the low four bits of the plane mask; pixels outside the
// drawable or the clip are left alone.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ref4
{

enum Function {
    GXclear,
    GXand,
    GXandReverse,
    GXcopy,
    GXandInverted,
    GXnoop,
    GXxor,
    GXor,
    GXnor,
    GXequiv,
    GXinvert,
    GXorReverse,
    GXcopyInverted,
    GXorInverted,
    GXnand,
    GXset
};

enum class Fill { solid, tiled, stippled, opaque_stippled };
enum class LineStyle { solid, on_off_dash, double_dash };
enum class Cap { not_last, butt, round, projecting };
enum class Coord { origin, previous };
enum class Format { xy_bitmap, xy_pixmap, z_pixmap };

// The 4-bit raster function f applied to source and destination pixels.
uint8_t rop(int function, uint8_t src, uint8_t dst);

struct Point {
    int x = 0, y = 0;
};
struct Segment {
    int x1 = 0, y1 = 0, x2 = 0, y2 = 0;
};
struct Rect {
    int x = 0, y = 0, width = 0, height = 0;
};
struct Span {
    int x = 0, y = 0, width = 0;
};
// Half-open: x1 <= x < x2, y1 <= y < y2.
struct Box {
    int x1 = 0, y1 = 0, x2 = 0, y2 = 0;
};

// A width x height array of 4-bit pixels (the high nibble of each byte is 0).
struct Drawable {
    int width = 0, height = 0;
    std::vector<uint8_t> px;

    Drawable() = default;
    Drawable(int w, int h, uint8_t v = 0);
    bool inside(int x, int y) const { return x >= 0 && y >= 0 && x < width && y < height; }
    uint8_t at(int x, int y) const { return px[size_t(y) * size_t(width) + size_t(x)]; }
    void set(int x, int y, uint8_t v) { px[size_t(y) * size_t(width) + size_t(x)] = v & 0xF; }
    bool operator==(const Drawable &) const = default;
};

// A depth-1 drawable: one 0/1 value per pixel.
struct Bitmap {
    int width = 0, height = 0;
    std::vector<uint8_t> bit;

    Bitmap() = default;
    Bitmap(int w, int h, uint8_t v = 0);
    bool inside(int x, int y) const { return x >= 0 && y >= 0 && x < width && y < height; }
    uint8_t at(int x, int y) const { return bit[size_t(y) * size_t(width) + size_t(x)]; }
    void set(int x, int y, uint8_t v) { bit[size_t(y) * size_t(width) + size_t(x)] = v & 1; }
    bool operator==(const Bitmap &) const = default;
};

// One character: metrics as the protocol's CHARINFO and its ink, a
// (rsb - lsb) x (ascent + descent) bitmap whose pixel (0, 0) lies at
// (origin x + lsb, baseline - ascent).
struct Glyph {
    int lsb = 0, rsb = 0, width = 0, ascent = 0, descent = 0;
    Bitmap bits;
};

struct Font {
    int ascent = 0, descent = 0; // the font's, which image text uses
    int default_char = -1;       // drawn for characters the font lacks; -1: none
    std::map<unsigned, Glyph> glyphs;

    // The glyph drawn for character c, or null when c is skipped.
    const Glyph *lookup(unsigned c) const;
    // Sum of the advances of the characters drawn (QueryTextExtents' width).
    int text_width(std::span<const unsigned> chars) const;
};

struct GCState {
    int function = GXcopy;
    unsigned plane_mask = ~0u;
    unsigned fg = 0, bg = 1;
    Fill fill = Fill::solid;
    // An empty tile stands for the protocol's default, a tile of the
    // foreground; an empty stipple for a stipple of all ones.
    Drawable tile;
    Bitmap stipple;
    int ts_x = 0, ts_y = 0; // tile/stipple origin, drawable coordinates
    // With clip_set the drawable is further clipped to the union of the boxes
    // (drawable coordinates); an empty list then draws nothing.
    bool clip_set = false;
    std::vector<Box> clip;
    LineStyle line_style = LineStyle::solid;
    std::vector<uint8_t> dashes = {4, 4}; // lengths > 0; an odd list repeats itself
    int dash_offset = 0;
    Cap cap = Cap::butt;
    const Font *font = nullptr;

    bool clipped_out(int x, int y) const;
};

// Pixels that the unbiased Bresenham stepper visits for a zero-width line,
// starting at (x1, y1): len = the major-axis delta pixels, the end point not
// included.
std::vector<Point> bresenham(int x1, int y1, int x2, int y2);

// Dash position: the dash index and how many pixels of it are used. An
// exhausted dash always moves on, so offset < length of the dash.
struct DashPos {
    int index = 0, offset = 0;
};
// The effective dash list (an odd list concatenated with itself).
std::vector<int> dash_list(const GCState &gc);
DashPos dash_start(const GCState &gc);
void dash_step(DashPos &pos, const std::vector<int> &dashes, long long n);

// Requests. Coordinates are drawable coordinates.
void fill_spans(Drawable &d, const GCState &gc, std::span<const Span> spans);
void poly_fill_rect(Drawable &d, const GCState &gc, std::span<const Rect> rects);
void poly_point(Drawable &d, const GCState &gc, Coord mode, std::span<const Point> pts);
void poly_line(Drawable &d, const GCState &gc, Coord mode, std::span<const Point> pts);
void poly_segment(Drawable &d, const GCState &gc, std::span<const Segment> segs);
void poly_text(Drawable &d, const GCState &gc, int x, int y, std::span<const unsigned> chars);
void image_text(Drawable &d, const GCState &gc, int x, int y, std::span<const unsigned> chars);
void poly_text(Drawable &d, const GCState &gc, int x, int y, std::string_view text);
void image_text(Drawable &d, const GCState &gc, int x, int y, std::string_view text);

// CopyArea from a snapshot of src (src may be d itself). Source pixels
// outside src are not copied.
void copy_area(const Drawable &src, Drawable &d, const GCState &gc, int sx, int sy, int w, int h,
               int dx, int dy);
// CopyPlane: source pixels with bit_plane set become fg, others bg. The bit
// plane must have exactly one bit set and lie within the source depth (1 for a
// bitmap source); false otherwise, drawing nothing.
bool copy_plane(const Drawable &src, Drawable &d, const GCState &gc, int sx, int sy, int w, int h,
                int dx, int dy, unsigned bit_plane);
bool copy_plane(const Bitmap &src, Drawable &d, const GCState &gc, int sx, int sy, int w, int h,
                int dx, int dy, unsigned bit_plane);

// Image data as the protocol sends it here: rows padded to 32 bits; bitmaps
// and XY planes least significant bit leftmost; ZPixmap at 4 bits per pixel
// with the left pixel in the low nibble; XY planes from plane 3 down to 0.
size_t bitmap_row_bytes(int width_bits);
size_t zpixmap_row_bytes(int width);
size_t image_bytes(Format f, int depth, int w, int h, int left_pad);

// PutImage. depth must be 1 for XYBitmap and 4 otherwise, left_pad 0 for
// ZPixmap and below 32; false (nothing drawn) on a mismatch or short data.
bool put_image(Drawable &d, const GCState &gc, int depth, int x, int y, int w, int h, int left_pad,
               Format f, std::span<const uint8_t> data);
// GetImage in ZPixmap (planes outside the mask read 0) or XYPixmap (only the
// planes of the mask, highest first). Empty when the rectangle leaves the
// drawable or the format is XYBitmap.
std::vector<uint8_t> get_image(const Drawable &d, int x, int y, int w, int h, Format f,
                               unsigned plane_mask);

// GetSpans and SetSpans in packed 4-bit form: each span starts on a 32-bit
// boundary and takes (w + 7) / 8 words.
std::vector<uint8_t> get_spans(const Drawable &d, std::span<const Span> spans);
void set_spans(Drawable &d, const GCState &gc, std::span<const uint8_t> data,
               std::span<const Span> spans);

// Conversions for fixtures and comparisons.
Drawable from_zpixmap(int w, int h, std::span<const uint8_t> data);
std::vector<uint8_t> to_zpixmap(const Drawable &d);
Bitmap from_bitmap_rows(int w, int h, std::span<const uint8_t> data); // LSB-first rows, 32-bit pad
// A w x h frame read from four bit planes of `stride` bytes per row, bit 7 of
// each byte the leftmost pixel and plane p holding pixel bit p (a planar
// frame buffer as the screen module sees it).
Drawable from_planes(const std::span<const uint8_t> (&planes)[4], size_t stride, int w, int h);
// Where two drawables differ: "" when equal, else the count and the first pixel.
std::string diff(const Drawable &want, const Drawable &got);

} // namespace ref4
