// Host records seen as ref4 sees them: pixmaps as ref4 drawables and
// bitmaps, fonts, and a validated GC with its composite clip.
#pragma once

#include "platform/display/cfb.h"
#include "platform/display/gc.h"
#include "tests/vga4/ref4.h"

namespace hostref
{

inline ref4::Drawable drawableOf(DrawablePtr d)
{
    ref4::Drawable r(d->width, d->height);
    for (int y = 0; y < d->height; y++)
        for (int x = 0; x < d->width; x++)
            r.set(x, y, cfbGetPixel(d, x, y));
    return r;
}

inline ref4::Bitmap bitmapOf(DrawablePtr d)
{
    ref4::Bitmap r(d->width, d->height);
    for (int y = 0; y < d->height; y++)
        for (int x = 0; x < d->width; x++)
            r.set(x, y, cfbGetPixel(d, x, y) & 1);
    return r;
}

inline ref4::Font fontOf(FontPtr f)
{
    ref4::Font r;
    r.ascent = f->info.fontAscent;
    r.descent = f->info.fontDescent;
    r.default_char = f->info.defaultCh;
    for (unsigned c = f->info.firstCol; c <= f->info.lastCol; c++) {
        const CharInfoRec &ci = f->glyphs[c - f->info.firstCol];
        if (!ci.bits)
            continue;
        const xCharInfo &m = ci.metrics;
        ref4::Glyph g;
        g.lsb = m.leftSideBearing;
        g.rsb = m.rightSideBearing;
        g.width = m.characterWidth;
        g.ascent = m.ascent;
        g.descent = m.descent;
        g.bits = ref4::Bitmap(m.rightSideBearing - m.leftSideBearing, m.ascent + m.descent);
        for (int y = 0; y < g.bits.height; y++)
            for (int x = 0; x < g.bits.width && x < 32; x++)
                g.bits.set(x, y, ci.bits[y] >> x & 1);
        r.glyphs[c] = std::move(g);
    }
    return r;
}

// The GC as ref4 sees it on the screen: pattern origin and clip in screen
// coordinates, the clip being the composite clip validation made.
// font holds the GC's font for as long as the state is used.
inline ref4::GCState gcStateOf(GCPtr gc, DrawablePtr d, ref4::Font &font)
{
    ref4::GCState s;
    s.function = gc->alu;
    s.plane_mask = unsigned(gc->planemask);
    s.fg = unsigned(gc->fgPixel);
    s.bg = unsigned(gc->bgPixel);
    s.fill = ref4::Fill(gc->fillStyle);
    if (gc->tile.pixmap)
        s.tile = drawableOf(&gc->tile.pixmap->drawable);
    if (gc->stipple)
        s.stipple = bitmapOf(&gc->stipple->drawable);
    s.ts_x = gc->patOrg.x + d->x;
    s.ts_y = gc->patOrg.y + d->y;
    s.clip_set = true;
    RegionPtr clip = cfb4GetGCPrivate(gc)->pCompositeClip;
    if (clip && !REGION_NIL(clip)) {
        int n = REGION_NUM_RECTS(clip);
        BoxPtr b = REGION_RECTS(clip);
        for (int i = 0; i < n; i++)
            s.clip.push_back({b[i].x1, b[i].y1, b[i].x2, b[i].y2});
    }
    s.line_style = ref4::LineStyle(gc->lineStyle);
    s.dashes.assign(gc->dash, gc->dash + gc->numInDashList);
    s.dash_offset = gc->dashOffset;
    s.cap = ref4::Cap(gc->capStyle);
    if (gc->font)
        font = fontOf(gc->font);
    s.font = gc->font ? &font : nullptr;
    return s;
}

} // namespace hostref
