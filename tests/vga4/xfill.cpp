// The X side of the module's fill oracle (see xfill.h).
#include "tests/vga4/xfill.h"
#include "tests/vga4/xfont.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdlib>

#include "tests/vga4/xvfb.h"

namespace xfill
{

// Replays one request at a time on a depth-4 pixmap in a private X server and returns the pixels
// the server produced. The connection, the pixmap and its GCs last as long as the Server. Both
// draw and get_image first overwrite the whole pixmap with the caller's frame, so no pixels carry
// over from one call to the next. After that draw turns the ref4 state into the shared gc, issues
// the Xlib call for the request's kind and reads the pixmap back. Callers check ok() first, and
// call fixed_font() before any text so that gc is given the font.
struct Server::Impl {
    // The destructor body still frees server resources through this connection; the member's own
    // destructor runs after it and closes the display.
    xvfb::Xvfb x{"320x240x8"};
    int w, h;
    // Stays 0 when setup stops early; ok() and the destructor both go by it.
    Pixmap pix = 0;
    // gc takes the state of the request under test. plain keeps the default function, plane mask
    // and clip, so uploads through it store pixels unchanged. plain1 does the same for bitmaps,
    // because a GC works only with drawables of its own depth.
    GC gc = nullptr, plain = nullptr, plain1 = nullptr;
    // A 1x1 bitmap that gives plain1 a depth-1 drawable to be created on.
    Pixmap scratch1 = 0;
    bool depth4 = false;
    XFontStruct *fs = nullptr;

    Impl(int width, int height) : w(width), h(height)
    {
        if (!x.dpy)
            return;
        int n = 0;
        if (XPixmapFormatValues *f = XListPixmapFormats(x.dpy, &n)) {
            for (int i = 0; i < n; i++)
                depth4 |= f[i].depth == 4;
            XFree(f);
        }
        // Asking for a pixmap of an unsupported depth is an X error, and Xlib's default handler
        // ends the process on one, so setup stops here and why() reports it.
        if (!depth4)
            return;
        Window root = DefaultRootWindow(x.dpy);
        pix = XCreatePixmap(x.dpy, root, unsigned(w), unsigned(h), 4);
        gc = XCreateGC(x.dpy, pix, 0, nullptr);
        plain = XCreateGC(x.dpy, pix, 0, nullptr);
        scratch1 = XCreatePixmap(x.dpy, root, 1, 1, 1);
        plain1 = XCreateGC(x.dpy, scratch1, 0, nullptr);
        // Otherwise each copy would send a GraphicsExpose or NoExpose event, and nothing here
        // reads the event queue.
        XSetGraphicsExposures(x.dpy, gc, False);
    }
    ~Impl()
    {
        if (!pix)
            return;
        if (fs)
            XFreeFont(x.dpy, fs);
        XFreeGC(x.dpy, gc);
        XFreeGC(x.dpy, plain);
        XFreeGC(x.dpy, plain1);
        XFreePixmap(x.dpy, pix);
        XFreePixmap(x.dpy, scratch1);
        XSync(x.dpy, False);
    }

    // Goes through plain, not gc, so that the function, plane mask or clip left by the last
    // request cannot alter the starting frame.
    void load(const ref4::Drawable &frame)
    {
        XImage *img = image4(w, h);
        for (int yy = 0; yy < h; yy++)
            for (int xx = 0; xx < w; xx++)
                XPutPixel(img, xx, yy, frame.at(xx, yy));
        XPutImage(x.dpy, pix, plain, img, 0, 0, 0, 0, unsigned(w), unsigned(h));
        XDestroyImage(img);
    }
    // A zeroed depth-4 image that the caller releases with XDestroyImage. That call also frees the
    // data, which is why it comes from calloc. The buffer is allocated second because XCreateImage
    // works out bytes_per_line, with rows padded to 32 bits.
    XImage *image4(int iw, int ih)
    {
        XImage *img = XCreateImage(x.dpy, DefaultVisual(x.dpy, 0), 4, ZPixmap, 0, nullptr,
                                   unsigned(iw), unsigned(ih), 32, 0);
        img->data = static_cast<char *>(std::calloc(size_t(img->bytes_per_line) * size_t(ih), 1));
        return img;
    }
    // Uploads a drawable as a new server pixmap, which the caller must free; draw does so through
    // its made list.
    Pixmap pixmap4(const ref4::Drawable &d)
    {
        Pixmap p = XCreatePixmap(x.dpy, DefaultRootWindow(x.dpy), unsigned(d.width),
                                 unsigned(d.height), 4);
        XImage *img = image4(d.width, d.height);
        for (int yy = 0; yy < d.height; yy++)
            for (int xx = 0; xx < d.width; xx++)
                XPutPixel(img, xx, yy, d.at(xx, yy));
        XPutImage(x.dpy, p, plain, img, 0, 0, 0, 0, unsigned(d.width), unsigned(d.height));
        XDestroyImage(img);
        return p;
    }
    Pixmap pixmap1(const ref4::Bitmap &b)
    {
        Pixmap p = XCreatePixmap(x.dpy, DefaultRootWindow(x.dpy), unsigned(b.width),
                                 unsigned(b.height), 1);
        XImage *img = XCreateImage(x.dpy, DefaultVisual(x.dpy, 0), 1, XYBitmap, 0, nullptr,
                                   unsigned(b.width), unsigned(b.height), 32, 0);
        img->data =
            static_cast<char *>(std::calloc(size_t(img->bytes_per_line) * size_t(b.height), 1));
        for (int yy = 0; yy < b.height; yy++)
            for (int xx = 0; xx < b.width; xx++)
                XPutPixel(img, xx, yy, b.at(xx, yy));
        // An XYBitmap image paints its set bits in the foreground and its clear bits in the
        // background. A new GC has foreground 0 and background 1, which would invert the bitmap.
        XSetForeground(x.dpy, plain1, 1);
        XSetBackground(x.dpy, plain1, 0);
        XPutImage(x.dpy, p, plain1, img, 0, 0, 0, 0, unsigned(b.width), unsigned(b.height));
        XDestroyImage(img);
        return p;
    }
};

Server::Server(int width, int height) : impl_(new Impl(width, height)) {}
Server::~Server()
{
    delete impl_;
}
bool Server::missing() const
{
    return impl_->x.missing;
}
bool Server::ok() const
{
    return impl_->pix != 0;
}
// Gives an empty string when the server can be used.
std::string Server::why() const
{
    if (!impl_->x.dpy)
        return impl_->x.why_not;
    return impl_->depth4 ? "" : "this Xvfb offers no depth-4 pixmaps";
}

ref4::Drawable Server::draw(const ref4::Drawable &before, const ref4::GCState &g, const Request &r)
{
    Impl &s = *impl_;
    Display *dpy = s.x.dpy;
    s.load(before);

    XGCValues v{};
    v.function = g.function;
    v.plane_mask = g.plane_mask;
    v.foreground = g.fg;
    v.background = g.bg;
    v.fill_style = g.fill == ref4::Fill::solid      ? FillSolid
                   : g.fill == ref4::Fill::tiled    ? FillTiled
                   : g.fill == ref4::Fill::stippled ? FillStippled
                                                    : FillOpaqueStippled;
    v.ts_x_origin = g.ts_x;
    v.ts_y_origin = g.ts_y;
    // XChangeGC reads just the fields named in the mask. Tile, stipple and font are added further
    // down only when there is one, and gc otherwise keeps what it had.
    unsigned long mask = GCFunction | GCPlaneMask | GCForeground | GCBackground | GCFillStyle |
                         GCTileStipXOrigin | GCTileStipYOrigin;
    // Pixmaps made for this one request, freed once the result has been read back.
    std::vector<Pixmap> made;
    if (g.tile.width > 0) {
        made.push_back(v.tile = s.pixmap4(g.tile));
        mask |= GCTile;
    }
    if (g.stipple.width > 0) {
        made.push_back(v.stipple = s.pixmap1(g.stipple));
        mask |= GCStipple;
    }
    v.line_width = 0;
    v.line_style = g.line_style == ref4::LineStyle::solid         ? LineSolid
                   : g.line_style == ref4::LineStyle::on_off_dash ? LineOnOffDash
                                                                  : LineDoubleDash;
    // The cap style is passed on by number, so ref4's cap values have to equal X's.
    v.cap_style = int(g.cap);
    mask |= GCLineWidth | GCLineStyle | GCCapStyle;
    if (s.fs) {
        v.font = s.fs->fid;
        mask |= GCFont;
    }
    XChangeGC(dpy, s.gc, mask, &v);
    // X refuses an empty dash list, so without dashes gc keeps its current ones.
    if (!g.dashes.empty()) {
        std::vector<char> dl(g.dashes.begin(), g.dashes.end());
        XSetDashes(dpy, s.gc, g.dash_offset, dl.data(), int(dl.size()));
    }
    // A box excludes its x2 and y2 edges: (2, 3) to (10, 5) becomes a rectangle 8 wide and 2 high.
    // A set but empty clip list lets nothing be drawn, while an unset clip has to remove the one
    // an earlier draw may have left in gc.
    if (g.clip_set) {
        std::vector<XRectangle> cr;
        for (const ref4::Box &b : g.clip)
            cr.push_back({short(b.x1), short(b.y1), (unsigned short)(b.x2 - b.x1),
                          (unsigned short)(b.y2 - b.y1)});
        XSetClipRectangles(dpy, s.gc, 0, 0, cr.data(), int(cr.size()), Unsorted);
    } else {
        XSetClipMask(dpy, s.gc, None);
    }
    if (r.kind == Request::fill_rects) {
        std::vector<XRectangle> xr;
        for (const ref4::Rect &rc : r.rects)
            xr.push_back(
                {short(rc.x), short(rc.y), (unsigned short)rc.width, (unsigned short)rc.height});
        XFillRectangles(dpy, s.pix, s.gc, xr.data(), int(xr.size()));
    } else if (r.kind == Request::fill_spans) {
        std::vector<XRectangle> xr;
        for (const ref4::Span &sp : r.spans)
            if (sp.width > 0)
                xr.push_back({short(sp.x), short(sp.y), (unsigned short)sp.width, 1});
        if (!xr.empty())
            XFillRectangles(dpy, s.pix, s.gc, xr.data(), int(xr.size()));
    } else if (r.kind == Request::copy_area) {
        // Without a source of its own the copy reads the frame pixmap, so source and destination
        // may overlap.
        Pixmap src = s.pix;
        if (r.src4.width > 0)
            made.push_back(src = s.pixmap4(r.src4));
        XCopyArea(dpy, src, s.pix, s.gc, r.sx, r.sy, unsigned(r.w), unsigned(r.h), r.dx, r.dy);
    } else if (r.kind == Request::copy_plane) {
        Pixmap src = s.pix;
        if (r.src1.width > 0)
            made.push_back(src = s.pixmap1(r.src1));
        XCopyPlane(dpy, src, s.pix, s.gc, r.sx, r.sy, unsigned(r.w), unsigned(r.h), r.dx, r.dy,
                   r.bit_plane);
    } else if (r.kind == Request::put_image) {
        int f = r.format == ref4::Format::xy_bitmap   ? XYBitmap
                : r.format == ref4::Format::xy_pixmap ? XYPixmap
                                                      : ZPixmap;
        XImage *im = XCreateImage(dpy, DefaultVisual(dpy, 0), unsigned(r.depth), f, r.left_pad,
                                  nullptr, unsigned(r.w), unsigned(r.h), 32, 0);
        // The data as this server's clients send it: 4 bits a pixel, the left
        // one in the low nibble; Xlib converts to the server's own format.
        if (f == ZPixmap)
            im->bits_per_pixel = 4;
        // Rows are padded to 32 bits. Nine 4-bit pixels take 36 bits and so 8 bytes; a bitmap 30
        // wide with a left pad of 3 takes 33 bits and also 8 bytes.
        im->bytes_per_line =
            f == ZPixmap ? (r.w * 4 + 31) / 32 * 4 : (r.w + r.left_pad + 31) / 32 * 4;
        im->data = const_cast<char *>(reinterpret_cast<const char *>(r.data.data()));
        im->byte_order = LSBFirst;
        im->bitmap_bit_order = LSBFirst;
        im->bitmap_unit = 32;
        XPutImage(dpy, s.pix, s.gc, im, 0, 0, r.dx, r.dy, unsigned(r.w), unsigned(r.h));
        // The image borrowed the request's buffer; clearing the pointer keeps XDestroyImage from
        // freeing memory that the vector owns.
        im->data = nullptr;
        XDestroyImage(im);
    } else if (r.kind == Request::poly_point || r.kind == Request::poly_line) {
        std::vector<XPoint> xp;
        for (const ref4::Point &p : r.points)
            xp.push_back({short(p.x), short(p.y)});
        int mode = r.previous ? CoordModePrevious : CoordModeOrigin;
        if (r.kind == Request::poly_point)
            XDrawPoints(dpy, s.pix, s.gc, xp.data(), int(xp.size()), mode);
        else
            XDrawLines(dpy, s.pix, s.gc, xp.data(), int(xp.size()), mode);
    } else if (r.kind == Request::poly_segment) {
        std::vector<XSegment> xs;
        for (const ref4::Segment &sg : r.segments)
            xs.push_back({short(sg.x1), short(sg.y1), short(sg.x2), short(sg.y2)});
        XDrawSegments(dpy, s.pix, s.gc, xs.data(), int(xs.size()));
    } else if (r.kind == Request::text || r.kind == Request::image_text) {
        if (r.kind == Request::text)
            XDrawString(dpy, s.pix, s.gc, r.x, r.y, r.chars.data(), int(r.chars.size()));
        else
            XDrawImageString(dpy, s.pix, s.gc, r.x, r.y, r.chars.data(), int(r.chars.size()));
    } else {
        // The set_spans case. at is the byte where the current span's pixels begin, two pixels to
        // a byte with the left one in the low nibble: pixel 3 is the high nibble of byte at + 1.
        size_t at = 0;
        for (const ref4::Span &sp : r.spans) {
            if (sp.width > 0) {
                XImage *row = s.image4(sp.width, 1);
                for (int k = 0; k < sp.width; k++)
                    XPutPixel(row, k, 0, r.data[at + size_t(k / 2)] >> (4 * (k & 1)) & 0xF);
                XPutImage(dpy, s.pix, s.gc, row, 0, 0, sp.x, sp.y, unsigned(sp.width), 1);
                XDestroyImage(row);
            }
            // Eight pixels fill a 32-bit word, so a span of 9 advances by 8 bytes and an empty one
            // by none.
            at += size_t((sp.width + 7) / 8) * 4;
        }
    }
    // The server handles one client's requests in order, so this reply shows all the drawing
    // above.
    XImage *back = XGetImage(dpy, s.pix, 0, 0, unsigned(s.w), unsigned(s.h), AllPlanes, ZPixmap);
    ref4::Drawable out(s.w, s.h);
    for (int y = 0; y < s.h; y++)
        for (int x = 0; x < s.w; x++)
            out.set(x, y, uint8_t(XGetPixel(back, x, y)));
    XDestroyImage(back);
    // gc may still name a freed tile or stipple; the server keeps its storage until nothing refers
    // to it.
    for (Pixmap p : made)
        XFreePixmap(dpy, p);
    return out;
}

// The rectangle must lie inside the pixmap or the server answers with an error. With xy_pixmap
// just the planes in the mask are sent and XGetPixel packs them together: mask 0xA turns pixel 8
// into 2. With z_pixmap the pixel stays 8 and planes outside the mask read 0.
ref4::Drawable Server::get_image(const ref4::Drawable &frame, int x, int y, int w, int h,
                                 ref4::Format f, unsigned plane_mask)
{
    Impl &s = *impl_;
    s.load(frame);
    XImage *img = XGetImage(s.x.dpy, s.pix, x, y, unsigned(w), unsigned(h), plane_mask,
                            f == ref4::Format::xy_pixmap ? XYPixmap : ZPixmap);
    ref4::Drawable out(w, h);
    for (int yy = 0; yy < h; yy++)
        for (int xx = 0; xx < w; xx++)
            out.set(xx, yy, uint8_t(XGetPixel(img, xx, yy)));
    XDestroyImage(img);
    return out;
}

ref4::Font Server::fixed_font()
{
    Impl &s = *impl_;
    ref4::Font font;
    if (!s.pix)
        return font;
    Display *dpy = s.x.dpy;
    // Loaded once and kept until the destructor; from then on draw also sets this font in gc.
    if (!s.fs)
        s.fs = XLoadQueryFont(dpy, "fixed");
    if (!s.fs)
        return font;
    return xfont_import(dpy, s.fs);
}

} // namespace xfill
