// A server font's glyphs as a ref4 font: each character drawn by the server
// into a bitmap one at a time (32-126), with the metrics it reports.
#pragma once

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include "tests/vga4/ref4.h"

// Draws each character from 32 to 126 that lies in the font's range into a cleared bitmap, reads
// it back and cuts out the box given by its metrics. One pixmap and one GC serve the whole loop
// and are freed at the end; the font remains the caller's.
inline ref4::Font xfont_import(Display *dpy, XFontStruct *fs)
{
    ref4::Font font;
    font.ascent = fs->ascent;
    font.descent = fs->descent;
    const int PW = 96, PH = 96, ox = 32, oy = 48;
    Pixmap bp = XCreatePixmap(dpy, DefaultRootWindow(dpy), PW, PH, 1);
    GC g1 = XCreateGC(dpy, bp, 0, nullptr);
    XSetFont(dpy, g1, fs->fid);
    for (unsigned c = 32; c < 127; c++) {
        if (c < fs->min_char_or_byte2 || c > fs->max_char_or_byte2)
            continue;
        // A null per_char means that all characters share the metrics in max_bounds.
        const XCharStruct &cs =
            fs->per_char ? fs->per_char[c - fs->min_char_or_byte2] : fs->max_bounds;
        ref4::Glyph g;
        g.lsb = cs.lbearing;
        g.rsb = cs.rbearing;
        g.width = cs.width;
        g.ascent = cs.ascent;
        g.descent = cs.descent;
        g.bits = ref4::Bitmap(g.rsb - g.lsb, g.ascent + g.descent);
        XSetForeground(dpy, g1, 0);
        XFillRectangle(dpy, bp, g1, 0, 0, PW, PH);
        XSetForeground(dpy, g1, 1);
        char ch = char(c);
        XDrawString(dpy, bp, g1, ox, oy, &ch, 1);
        XImage *img = XGetImage(dpy, bp, 0, 0, PW, PH, 1, XYPixmap);
        // Bit (0, 0) is the box's top left corner: lsb -1 and ascent 9 put it at pixel (31, 39).
        for (int j = 0; j < g.bits.height; j++)
            for (int i = 0; i < g.bits.width; i++)
                g.bits.set(i, j, uint8_t(XGetPixel(img, ox + g.lsb + i, oy - g.ascent + j)));
        XDestroyImage(img);
        font.glyphs[c] = g;
    }
    XFreeGC(dpy, g1);
    XFreePixmap(dpy, bp);
    return font;
}
