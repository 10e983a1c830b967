// GC creation and validation: which renderer serves each operation of a GC
// that draws into the frame buffer, and the hand-over of pixmap GCs to the
// host's depth-4 layer.
#include "platform/display/cfb.h"
#include "platform/display/mfb.h"
#include "platform/display/mi.h"
#include "platform/display/window.h"
#include "vga4/vga4.h"

// Chooses the drawing routines of a GC by its state and by the kind of drawable it is validated
// for. Pixmaps go to the host's cfb4 layer, while windows get a composite clip, then a rotated
// tile or stipple, then their operations; the order matters because the span fill depends on
// whether a rotated pattern exists. Common states share one of the two static tables here, and
// other states get a private copy whose entries are set one by one. lastDrawableType in the GC's
// private record ties the validations together: a change between window and pixmap forces a full
// rebuild.
GCOps vga4NonTEOps = {vga4SolidFSCopy, vga4SetSpans,      vga4PutImage,     vga4CopyArea,
                      vga4CopyPlane,   vga4PolyPoint,     vga4LineSS,       vga4SegmentSS,
                      miPolyRectangle, miZeroPolyArc,     miFillPolygon,    vga4PolyFillRect,
                      miPolyFillArc,   miPolyText8,       miPolyText16,     miImageText8,
                      miImageText16,   vga4ImageGlyphBlt, vga4PolyGlyphBlt, miPushPixels,
                      nullptr,         {nullptr}};

// Differs from the table above in one entry, PolyGlyphBlt, which for terminal fonts can draw
// several cells at once.
GCOps vga4TEOps = {vga4SolidFSCopy, vga4SetSpans,      vga4PutImage,       vga4CopyArea,
                   vga4CopyPlane,   vga4PolyPoint,     vga4LineSS,         vga4SegmentSS,
                   miPolyRectangle, miZeroPolyArc,     miFillPolygon,      vga4PolyFillRect,
                   miPolyFillArc,   miPolyText8,       miPolyText16,       miImageText8,
                   miImageText16,   vga4ImageGlyphBlt, vga4TEPolyGlyphBlt, miPushPixels,
                   nullptr,         {nullptr}};

// Validation and destruction enter this module first; the change, copy and clip functions go
// straight to the host's depth-4 layer.
GCFuncs vga4GCFuncs = {vga4ValidateGC, cfb4ChangeGC,    cfb4CopyGC,   vga4DestroyGC,
                       cfb4ChangeClip, cfb4DestroyClip, cfb4CopyClip, {nullptr}};

namespace
{

bool isPrivate(const GCOps *ops)
{
    // The value 1 is set by validateWindow on tables it gets from cfb4CreateOps. The static tables
    // hold a null there, so they are not taken for private ones and freed.
    return ops && ops->devPrivate.val == 1;
}

// Leaves pGC->ops pointing at the freed table, so the caller must install another one straight
// away.
void freePrivateOps(GCPtr pGC)
{
    if (isPrivate(pGC->ops))
        cfb4DestroyOps(pGC->ops);
}

// Glyphs whose ink fits one 32-bit row word, none reaching left of the origin
// by a negative advance.
bool narrowFont(FontPtr f)
{
    // The bounds are those of the whole font, so the answer holds for any string: a smallest left
    // bearing of -2 and a largest right bearing of 30 give 32, which still fits.
    return f && FONTMAXBOUNDS(f).rightSideBearing - FONTMINBOUNDS(f).leftSideBearing <= 32 &&
           FONTMINBOUNDS(f).characterWidth >= 0;
}

bool powerOfTwoAtMost(int w, int limit)
{
    // A power of two shares no bit with its predecessor: 8 & 7 is 0, but 6 & 5 is 4. Such a width
    // repeats a whole number of times within the limit.
    return w > 0 && w <= limit && (w & (w - 1)) == 0;
}

} // namespace

Bool vga4CreateGC(GCPtr pGC)
{
    if (pGC->depth == 1)
        return mfbCreateGC(pGC);
    if (!cfb4CreateGC(pGC))
        return FALSE;
    // The host's creation has to run first, as these assignments replace the tables it installed.
    pGC->ops = &vga4NonTEOps;
    pGC->funcs = &vga4GCFuncs;
    // Zero stands for a window, matching the tables just set; a first validation for a pixmap then
    // sees the difference and starts from scratch.
    vga4GetGCPrivate(pGC)->lastDrawableType = 0;
    return TRUE;
}

void vga4DestroyGC(GCPtr pGC)
{
    cfb4DestroyGC(pGC);
}

// Returns a shared table when the state needs no special routine: thin solid lines, solid fill,
// plain copy and a narrow font. Null, also the answer for a GC without a font, means that a
// private table is needed.
GCOps *vga4MatchCommon(GCPtr pGC, cfb4PrivGCRec *devPriv)
{
    (void)devPriv;
    if (pGC->lineWidth != 0 || pGC->lineStyle != LineSolid || pGC->fillStyle != FillSolid ||
        pGC->alu != GXcopy || !narrowFont(pGC->font))
        return nullptr;
    return TERMINALFONT(pGC->font) ? &vga4TEOps : &vga4NonTEOps;
}

static void validatePixmap(GCPtr pGC, unsigned long changes, DrawablePtr pDrawable)
{
    vga4PrivGC *priv = vga4GetGCPrivate(pGC);
    // First pixmap after a window: the operations in place draw to the screen, so the host's table
    // is installed and all state is reported as changed, which makes cfb4ValidateGC derive
    // everything anew.
    if (priv->lastDrawableType == 0) {
        freePrivateOps(pGC);
        pGC->ops = &cfb4NonTEOps;
        pGC->stateChanges = changes = GCAllBits;
        priv->lastDrawableType = pDrawable->type;
    }
    cfb4ValidateGC(pGC, changes, pDrawable);
    // Copies between pixmaps and the screen must reach the module.
    pGC->ops->CopyArea = vga4CopyArea;
    pGC->ops->CopyPlane = vga4CopyPlane;
}

// The composite clip of a window GC: the window's visible part (with or
// without its children) within the client clip.
static void compositeClip(GCPtr pGC, cfb4PrivGCPtr devPriv, WindowPtr pWin, bool &newLine)
{
    RegionPtr base;
    // Tells whether base was made for this call. The window's own clipList is borrowed and must be
    // neither freed nor modified.
    bool baseOwned;
    if (pGC->subWindowMode == IncludeInferiors) {
        base = NotClippedByChildren(pWin);
        baseOwned = true;
        if (!base) {
            // No memory for the region: draw nothing rather than over the children.
            base = cfbRegionCreate(nullptr);
            if (!base)
                return;
        }
    } else {
        base = &pWin->clipList;
        baseOwned = false;
    }
    if (pGC->clientClipType == CT_NONE || !pGC->clientClip) {
        if (devPriv->freeCompClip)
            cfbRegionDestroy(devPriv->pCompositeClip);
        // Without a client clip the base serves as it is, and freeCompClip records whether it must
        // be destroyed later.
        devPriv->pCompositeClip = base;
        devPriv->freeCompClip = baseOwned;
    } else {
        auto *cc = static_cast<RegionPtr>(pGC->clientClip);
        int dx = pWin->drawable.x + pGC->clipOrg.x, dy = pWin->drawable.y + pGC->clipOrg.y;
        // The client clip is kept relative to its origin in the window. It is moved to screen
        // coordinates for the intersection and moved back below, so that the next validation can
        // start from the same place.
        pixman_region_translate(cc, dx, dy);
        if (devPriv->freeCompClip) {
            // The GC already owns a region, so that one takes the result and a base made for this
            // call is no longer needed.
            pixman_region_intersect(devPriv->pCompositeClip, base, cc);
            if (baseOwned)
                cfbRegionDestroy(base);
        } else if (baseOwned) {
            pixman_region_intersect(base, base, cc);
            devPriv->pCompositeClip = base;
        } else {
            // Both inputs belong to others here, so the result needs a region of its own.
            RegionPtr r = cfbRegionCreate(nullptr);
            if (r)
                pixman_region_intersect(r, base, cc);
            devPriv->pCompositeClip = r;
        }
        // Must be set before the static fallback below is installed: ownership stays false for it,
        // and nobody tries to destroy it.
        devPriv->freeCompClip = devPriv->pCompositeClip != nullptr;
        pixman_region_translate(cc, -dx, -dy);
        if (!devPriv->pCompositeClip) {
            // Out of memory: an empty clip, never the whole window.
            static RegionRec nothing = {{0, 0, 0, 0}, nullptr};
            // A null data pointer would mean a single rectangle to pixman; a header with zero
            // rectangles is what marks the region as empty.
            static pixman_region16_data_t noData = {0, 0};
            nothing.data = &noData;
            devPriv->pCompositeClip = &nothing;
        }
    }
    unsigned char oneRect = REGION_NUM_RECTS(devPriv->pCompositeClip) == 1;
    if (oneRect != devPriv->oneRect)
        newLine = true;
    devPriv->oneRect = oneRect;
}

static void validateWindow(GCPtr pGC, unsigned long changes, DrawablePtr pDrawable)
{
    auto *pWin = reinterpret_cast<WindowPtr>(pDrawable);
    vga4PrivGC *priv = vga4GetGCPrivate(pGC);
    cfb4PrivGCPtr devPriv = cfb4GetGCPrivate(pGC);
    bool newLine = false, newText = false, newFillSpans = false, newRotate = false;

    // Tiles and stipples are aligned to the window's origin, so a moved window needs its pattern
    // rotated again even if the GC itself did not change.
    newRotate = pGC->lastWinOrg.x != pDrawable->x || pGC->lastWinOrg.y != pDrawable->y;
    pGC->lastWinOrg.x = pDrawable->x;
    pGC->lastWinOrg.y = pDrawable->y;

    // The last validation was for a pixmap, or ran out of memory, so the table in place does not
    // suit a window. All three groups of operations are chosen again.
    if (priv->lastDrawableType != 0) {
        freePrivateOps(pGC);
        pGC->ops = &vga4NonTEOps;
        priv->lastDrawableType = 0;
        newLine = newText = newFillSpans = true;
    }

    // The top bit is left out of the comparison, so a difference in that bit alone does not count
    // as a change.
    bool serialChanged =
        (pDrawable->serialNumber & 0x7FFFFFFFul) != (pGC->serialNumber & 0x7FFFFFFFul);
    if ((changes & (GCSubwindowMode | GCClipXOrigin | GCClipYOrigin | GCClipMask)) || serialChanged)
        compositeClip(pGC, devPriv, pWin, newLine);

    for (unsigned long bits = changes; bits;) {
        // Isolates the lowest set bit, so that binary 1100 is handled as 0100 and then 1000.
        unsigned long bit = bits & -bits;
        bits &= ~bit;
        switch (bit) {
        case GCFunction:
            newText = newFillSpans = true;
            break;
        case GCPlaneMask:
        case GCFont:
            newText = true;
            break;
        case GCLineWidth:
        case GCLineStyle:
            newLine = true;
            break;
        case GCFillStyle:
            newText = newFillSpans = newLine = true;
            break;
        case GCTile:
            newFillSpans = true;
            break;
        case GCStipple:
            if (pGC->stipple && powerOfTwoAtMost(pGC->stipple->drawable.width, 32)) {
                // The GC gets its own padded copy. The old stipple is released after the copy
                // exists, so a failed copy leaves it in use.
                PixmapPtr copy = cfb4CopyPixmap(pGC->stipple);
                if (copy) {
                    cfb4PadPixmap(copy);
                    cfb4DestroyPixmap(pGC->stipple);
                    pGC->stipple = copy;
                }
            }
            newFillSpans = true;
            break;
        case GCTileStipXOrigin:
        case GCTileStipYOrigin:
            newRotate = true;
            break;
        default:
            break;
        }
    }
    if (serialChanged)
        newFillSpans = true;

    if (newRotate || newFillSpans) {
        priv->xrot = pGC->patOrg.x + pDrawable->x;
        priv->yrot = pGC->patOrg.y + pDrawable->y;
        // tile is a union: when it holds a pixel value, its pixmap member must not be followed.
        PixmapPtr tile = pGC->tileIsPixel ? nullptr : pGC->tile.pixmap;
        // Eight 4-bit pixels fill one 32-bit word, hence the limit of 8 here against 32 for the
        // one-bit stipples.
        if (pGC->fillStyle == FillTiled && tile && powerOfTwoAtMost(tile->drawable.width, 8)) {
            vga4CopyRotateTile(tile, &devPriv->pRotatedPixmap, priv->xrot, priv->yrot);
        } else if ((pGC->fillStyle == FillStippled || pGC->fillStyle == FillOpaqueStippled) &&
                   pGC->stipple && powerOfTwoAtMost(pGC->stipple->drawable.width, 32)) {
            // Replaces or refreshes the slot itself; null when no copy can be made.
            mfbCopyRotatePixmap(pGC->stipple, &devPriv->pRotatedPixmap, priv->xrot, priv->yrot);
        } else if (devPriv->pRotatedPixmap) {
            // The current fill has no use for a rotated pattern. An old one must go, because a
            // filled slot is what selects the rotated renderers further down.
            cfb4DestroyPixmap(devPriv->pRotatedPixmap);
            devPriv->pRotatedPixmap = nullptr;
        }
    }

    if (newFillSpans || newText || newLine) {
        // A shared table already has the right entries, so a private one is given up and the
        // choices below are skipped.
        if (GCOps *common = vga4MatchCommon(pGC, devPriv)) {
            freePrivateOps(pGC);
            pGC->ops = common;
            return;
        }
        // The entries are about to be changed one by one. Doing that in a shared table would alter
        // the other GCs that use it, so a copy is made first.
        if (!isPrivate(pGC->ops)) {
            GCOps *ops = cfb4CreateOps(pGC->ops);
            if (!ops) {
                // No memory for a private table: the host's generic table draws any
                // GC correctly (slowly), and the next validation for a window starts
                // afresh as after a pixmap.
                pGC->ops = &cfb4NonTEOps;
                pGC->ops->CopyArea = vga4CopyArea;
                pGC->ops->CopyPlane = vga4CopyPlane;
                priv->lastDrawableType = -1;
                return;
            }
            ops->devPrivate.val = 1;
            pGC->ops = ops;
        }
    }
    GCOps *ops = pGC->ops;

    if (newLine) {
        ops->PolyArc = pGC->lineWidth == 0 ? miZeroPolyArc : miPolyArc;
        // The general segment routine is the default; the two thin, solid-filled cases below
        // replace it.
        ops->PolySegment = miPolySegment;
        if (pGC->lineStyle == LineSolid) {
            if (pGC->lineWidth != 0) {
                ops->Polylines = miWideLine;
            } else if (pGC->fillStyle == FillSolid) {
                ops->Polylines = vga4LineSS;
                ops->PolySegment = vga4SegmentSS;
            } else {
                ops->Polylines = miZeroLine;
            }
        } else if (pGC->lineWidth == 0 && pGC->fillStyle == FillSolid) {
            ops->Polylines = vga4LineSD;
            ops->PolySegment = vga4SegmentSD;
        } else {
            // Takes the remaining dashed lines: wide ones, and thin ones with a patterned fill.
            ops->Polylines = miWideDash;
        }
    }

    if (newText && pGC->font) {
        // The fast glyph routines set pixels in one colour from 32-bit rows, so they need a solid
        // fill, plain copy and narrow glyphs; other states go to the mi routines.
        if (narrowFont(pGC->font) && pGC->fillStyle == FillSolid && pGC->alu == GXcopy) {
            ops->PolyGlyphBlt = TERMINALFONT(pGC->font) ? vga4TEPolyGlyphBlt : vga4PolyGlyphBlt;
            ops->ImageGlyphBlt = vga4ImageGlyphBlt;
        } else {
            ops->PolyGlyphBlt = miPolyGlyphBlt;
            ops->ImageGlyphBlt = miImageGlyphBlt;
        }
    }

    if (newFillSpans) {
        // Read after the pattern step above, so it reflects the slot as it is now, including a
        // copy that could not be made.
        bool rotated = devPriv->pRotatedPixmap != nullptr;
        switch (pGC->fillStyle) {
        case FillSolid:
            ops->FillSpans = pGC->alu == GXcopy ? vga4SolidFSCopy : vga4SolidFS;
            break;
        case FillTiled:
            ops->FillSpans = rotated ? vga4Tile32FS : vga4TileFS;
            break;
        case FillStippled:
            ops->FillSpans = rotated ? vga4Stipple32FS : vga4StippleFS;
            break;
        // Opaque stipple. Without a rotated pattern it shares vga4StippleFS with the transparent
        // kind.
        default:
            ops->FillSpans = rotated ? vga4OpaqueStipple32FS : vga4StippleFS;
            break;
        }
    }
}

void vga4ValidateGC(GCPtr pGC, unsigned long changes, DrawablePtr pDrawable)
{
    if (pDrawable->type != DRAWABLE_WINDOW)
        validatePixmap(pGC, changes, pDrawable);
    else
        validateWindow(pGC, changes, pDrawable);
}
