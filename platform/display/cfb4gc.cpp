// The host's GC procedures for depth-4 (and, through mfb, depth-1)
// drawables: the private, composite clips, client clips and op tables.
#include <cstring>

#include "platform/display/cfb.h"
#include "platform/display/mfb.h"
#include "platform/display/mi.h"
#include "platform/display/window.h"

// The trailing null devPrivate is not the value 1 that cfb4CreateOps stamps on its copies, so
// cfb4DestroyOps leaves this static table alone when a GC pointing at it dies.
GCOps cfb4NonTEOps = {
    cfb4FillSpans,  cfb4SetSpans,  cfb4PutImage,    cfb4CopyArea,  cfb4CopyPlane, cfb4PolyPoint,
    miZeroLine,     miPolySegment, miPolyRectangle, miZeroPolyArc, miFillPolygon, miPolyFillRect,
    miPolyFillArc,  miPolyText8,   miPolyText16,    miImageText8,  miImageText16, miImageGlyphBlt,
    miPolyGlyphBlt, miPushPixels,  nullptr,         {nullptr}};

// Bitmaps draw through the same per-pixel operations.
GCOps mfbOps = cfb4NonTEOps;

// Both depths share these functions, so any state they touch must exist in GCs made by
// cfb4CreateGC and by mfbCreateGC alike.
GCFuncs cfb4GCFuncs = {cfb4ValidateGC, cfb4ChangeGC,    cfb4CopyGC,   cfb4DestroyGC,
                       cfb4ChangeClip, cfb4DestroyClip, cfb4CopyClip, {nullptr}};

namespace
{

// Repeats the low four bits in all eight pixels of a 32-bit word: pixel 0x5 becomes 0x55555555.
unsigned long pixelWord(unsigned long pixel)
{
    return (pixel & 0xF) * 0x11111111ul;
}

// Zeroing matters: cfb4ValidateGC and cfb4DestroyGC free whatever the private says it owns, so
// freeCompClip and pRotatedPixmap must start out clear.
void initPrivate(GCPtr pGC)
{
    cfb4PrivGCPtr priv = cfb4GetGCPrivate(pGC);
    std::memset(priv, 0, sizeof *priv);
    priv->rop = pGC->alu;
    // With fExpose false, the copy operations return null without working out exposures.
    priv->fExpose = TRUE;
}

// A bitmap's set pixels as a region; null when memory runs out.
RegionPtr bitmapToRegion(PixmapPtr p)
{
    RegionPtr r = cfbRegionCreate(nullptr);
    if (!r)
        return nullptr;
    RegionRec row;
    pixman_region_init(&row);
    bool ok = true;
    for (int y = 0; y < p->drawable.height && ok; y++) {
        // The loop header has no increment because the body advances x, either past one clear
        // pixel or past a whole run of set ones.
        for (int x = 0; x < p->drawable.width;) {
            if (!cfbGetPixel(&p->drawable, x, y)) {
                x++;
                continue;
            }
            int x0 = x;
            while (x < p->drawable.width && cfbGetPixel(&p->drawable, x, y))
                x++;
            // Boxes exclude their right and bottom edges. Set pixels 2, 3 and 4 leave x at 5 and
            // give the box 2..5, one row high.
            pixman_box16_t b = {int16_t(x0), int16_t(y), int16_t(x), int16_t(y + 1)};
            pixman_region_reset(&row, &b);
            ok = pixman_region_union(r, r, &row);
        }
    }
    pixman_region_fini(&row);
    if (!ok) {
        cfbRegionDestroy(r);
        return nullptr;
    }
    return r;
}

} // namespace

Bool cfb4CreateGC(GCPtr pGC)
{
    if (pGC->depth == 1)
        return mfbCreateGC(pGC);
    // Refuse before writing anything: initPrivate clears the private through this pointer without
    // checking it.
    if (cfb4GCPrivateIndex < 0 || !pGC->devPrivates[cfb4GCPrivateIndex].ptr)
        return FALSE;
    initPrivate(pGC);
    pGC->ops = &cfb4NonTEOps;
    pGC->funcs = &cfb4GCFuncs;
    return TRUE;
}

Bool mfbCreateGC(GCPtr pGC)
{
    if (cfb4GCPrivateIndex < 0 || !pGC->devPrivates[cfb4GCPrivateIndex].ptr)
        return FALSE;
    initPrivate(pGC);
    pGC->ops = &mfbOps;
    pGC->funcs = &cfb4GCFuncs;
    return TRUE;
}

// Rebuilds the private from the GC and the drawable. The base clip is the window's visible region
// or the pixmap's bounds, cut down by the client clip if there is one. freeCompClip records
// whether the result belongs to the GC or is borrowed from the window.
void cfb4ValidateGC(GCPtr pGC, unsigned long changes, DrawablePtr pDraw)
{
    (void)changes;
    cfb4PrivGCPtr priv = cfb4GetGCPrivate(pGC);
    // The clip is rebuilt every time: cheap here, and never stale.
    RegionPtr base = nullptr;
    bool baseOwned = true;
    if (pDraw->type == DRAWABLE_WINDOW) {
        auto *w = reinterpret_cast<WindowPtr>(pDraw);
        if (pGC->subWindowMode == IncludeInferiors) {
            base = NotClippedByChildren(w);
        } else {
            // This is the window's own region, so it must be neither modified nor freed here.
            base = &w->clipList;
            baseOwned = false;
        }
    } else {
        BoxRec b = {0, 0, int16_t(pDraw->width), int16_t(pDraw->height)};
        base = cfbRegionCreate(&b);
    }
    // The flag has to be tested before it is reset; without it a borrowed clipList would be
    // destroyed along with the old clip.
    if (priv->freeCompClip)
        cfbRegionDestroy(priv->pCompositeClip);
    priv->pCompositeClip = nullptr;
    priv->freeCompClip = FALSE;
    if (!base) {
        // Out of memory: an empty clip draws nothing rather than everywhere.
        base = cfbRegionCreate(nullptr);
        if (!base) {
            // With a null data pointer pixman would read the extents as one rectangle, so
            // emptiness needs a data header that counts zero rectangles. The region is static and
            // freeCompClip is already FALSE, so nobody tries to free it.
            static RegionRec nothing = {{0, 0, 0, 0}, nullptr};
            static pixman_region16_data_t noData = {0, 0};
            nothing.data = &noData;
            priv->pCompositeClip = &nothing;
            priv->oneRect = FALSE;
            return;
        }
    }
    if (pGC->clientClipType == CT_REGION && pGC->clientClip) {
        auto *cc = static_cast<RegionPtr>(pGC->clientClip);
        // The client clip is kept relative to the clip origin: a drawable at x 10 with clipOrg.x 5
        // shifts it by 15.
        int dx = pDraw->x + pGC->clipOrg.x, dy = pDraw->y + pGC->clipOrg.y;
        // An owned base can be intersected in place, while a borrowed one needs a fresh region to
        // receive the result.
        RegionPtr comp = baseOwned ? base : cfbRegionCreate(nullptr);
        if (comp) {
            pixman_region_translate(cc, dx, dy);
            pixman_region_intersect(comp, base, cc);
            // Undo the shift, since the client clip stays with the GC and is shifted again at the
            // next validation.
            pixman_region_translate(cc, -dx, -dy);
            priv->pCompositeClip = comp;
            priv->freeCompClip = TRUE;
        } else {
            priv->pCompositeClip = base; // the base alone is the safer over-draw
        }
    } else {
        priv->pCompositeClip = base;
        // Ownership of the base passes to the private together with the pointer.
        priv->freeCompClip = baseOwned;
    }
    priv->oneRect = REGION_NUM_RECTS(priv->pCompositeClip) == 1;
    priv->rop = pGC->alu;
    // xor_ and and_ hold the plain foreground and plane mask spread over a word, whatever the
    // raster function is.
    priv->xor_ = pixelWord(pGC->fgPixel);
    priv->and_ = pixelWord(pGC->planemask);
}

void cfb4DestroyGC(GCPtr pGC)
{
    cfb4PrivGCPtr priv = cfb4GetGCPrivate(pGC);
    if (!priv)
        return;
    if (priv->pRotatedPixmap)
        cfb4DestroyPixmap(priv->pRotatedPixmap);
    if (priv->freeCompClip)
        cfbRegionDestroy(priv->pCompositeClip);
    // Clearing the fields keeps a second call from freeing the same pixmap or region again.
    priv->pRotatedPixmap = nullptr;
    priv->pCompositeClip = nullptr;
    priv->freeCompClip = FALSE;
    if (pGC->ops)
        cfb4DestroyOps(pGC->ops);
    pGC->ops = nullptr;
}

void cfb4ChangeGC(GCPtr pGC, unsigned long mask)
{
    (void)pGC;
    (void)mask; // validation reads the GC afresh
}

void cfb4CopyGC(GCPtr src, unsigned long mask, GCPtr dst)
{
    (void)src;
    (void)mask;
    (void)dst;
}

void cfb4DestroyClip(GCPtr pGC)
{
    if (pGC->clientClipType == CT_REGION && pGC->clientClip)
        cfbRegionDestroy(static_cast<RegionPtr>(pGC->clientClip));
    pGC->clientClip = nullptr;
    pGC->clientClipType = CT_NONE;
}

// Takes ownership of pvalue: a region is stored without copying, and a pixmap is converted and
// then destroyed. The old clip is freed first, so pvalue must not be the region this GC already
// holds.
void cfb4ChangeClip(GCPtr pGC, int type, void *pvalue, int nrects)
{
    (void)nrects;
    cfb4DestroyClip(pGC);
    if (type == CT_PIXMAP) {
        auto *p = static_cast<PixmapPtr>(pvalue);
        RegionPtr r = bitmapToRegion(p);
        cfb4DestroyPixmap(p);
        // A mask that cannot be turned into a region clips everything away.
        pGC->clientClip = r ? r : cfbRegionCreate(nullptr);
        pGC->clientClipType = pGC->clientClip ? CT_REGION : CT_NONE;
    } else if (type == CT_REGION && pvalue) {
        pGC->clientClip = pvalue;
        pGC->clientClipType = CT_REGION;
    }
}

// Gives dst its own copy, since each GC destroys its client clip independently. If the copy fails,
// dst gets an empty region and draws nothing instead of drawing unclipped.
void cfb4CopyClip(GCPtr dst, GCPtr src)
{
    if (src->clientClipType != CT_REGION || !src->clientClip) {
        cfb4ChangeClip(dst, CT_NONE, nullptr, 0);
        return;
    }
    RegionPtr r = cfbRegionCreate(nullptr);
    if (r && !pixman_region_copy(r, static_cast<RegionPtr>(src->clientClip))) {
        cfbRegionDestroy(r);
        r = nullptr;
    }
    if (!r)
        r = cfbRegionCreate(nullptr);
    cfb4ChangeClip(dst, r ? CT_REGION : CT_NONE, r, 0);
}

GCOps *cfb4CreateOps(GCOps *prototype)
{
    auto *ops = static_cast<GCOps *>(Xalloc(sizeof(GCOps)));
    if (!ops)
        return nullptr;
    *ops = *prototype;
    // Marks the table as allocated; cfb4DestroyOps frees tables carrying this value and no others.
    ops->devPrivate.val = 1;
    return ops;
}

void cfb4DestroyOps(GCOps *ops)
{
    if (ops && ops->devPrivate.val == 1)
        Xfree(ops);
}

PixmapPtr cfb4CopyPixmap(PixmapPtr pSrc)
{
    if (!pSrc)
        return nullptr;
    PixmapPtr p = cfb4CreatePixmap(pSrc->drawable.pScreen, pSrc->drawable.width,
                                   pSrc->drawable.height, pSrc->drawable.depth);
    if (!p)
        return nullptr;
    // Copies whole rows, padding included, which relies on both pixmaps having the same stride for
    // equal width and depth.
    std::memcpy(p->devPrivate.ptr, pSrc->devPrivate.ptr,
                size_t(pSrc->devKind) * pSrc->drawable.height);
    return p;
}

void cfbPadPixmap(PixmapPtr pPixmap)
{
    int w = pPixmap->drawable.width, bpp = pPixmap->drawable.bitsPerPixel;
    // Only rows that fit a whole number of times into 32 bits can be repeated. Two 4-bit pixels
    // take 8 bits and qualify; three take 12 and are left as they are.
    if (w <= 0 || w * bpp >= 32 || 32 % (w * bpp))
        return;
    int full = 32 / bpp;
    // The row word already has room for the whole width.
    pPixmap->drawable.width = uint16_t(full);
    // The width must already be raised, because cfbPutPixel drops writes beyond it. For w = 2,
    // pixels 2 to 7 take their values from pixels 0 and 1 in turn.
    for (int y = 0; y < pPixmap->drawable.height; y++)
        for (int x = w; x < full; x++)
            cfbPutPixel(&pPixmap->drawable, x, y, cfbGetPixel(&pPixmap->drawable, x % w, y));
    // A new serial number makes GCs validated against the old width validate again.
    pPixmap->drawable.serialNumber = NEXT_SERIAL_NUMBER();
}

void cfb4PadPixmap(PixmapPtr pPixmap)
{
    cfbPadPixmap(pPixmap);
}

// Fills only the empty slots, so procedures a screen has already set are kept. Anything that
// should take precedence has to be installed before this call.
void cfb4InstallHostScreenProcs(ScreenPtr pScreen)
{
    if (!pScreen->CreateGC)
        pScreen->CreateGC = cfb4CreateGC;
    if (!pScreen->GetSpans)
        pScreen->GetSpans = cfb4GetSpans;
    if (!pScreen->GetImage)
        pScreen->GetImage = cfb4GetImage;
    if (!pScreen->CopyWindow)
        pScreen->CopyWindow = cfb4CopyWindow;
    if (!pScreen->PaintWindowBackground)
        pScreen->PaintWindowBackground = miPaintWindow;
    if (!pScreen->PaintWindowBorder)
        pScreen->PaintWindowBorder = miPaintWindow;
}
