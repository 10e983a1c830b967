// DIX graphics contexts: defaults, attribute changes with the protocol's
// value checks, copies, clips, dashes and validation.
#include "platform/display/gc.h"

#include <cstring>

#include "platform/display/cfb.h"
#include "platform/display/mi.h"

namespace
{

FontPtr defaultFont()
{
    // One font for the whole process, never closed; made again after a
    // failed first try.
    static FontPtr font;
    // The static pointer keeps its own reference, so the CloseFont call of a GC does not bring the
    // count to 0.
    if (!font)
        font = MakeTerminalFont8x8();
    return font;
}

// Gives up one reference through the pixmap's own screen; null is ignored.
void releasePixmap(PixmapPtr p)
{
    if (p)
        p->drawable.pScreen->DestroyPixmap(p);
}

// A 1x1 pattern: the tile in the foreground, the stipple all ones.
PixmapPtr makePattern(ScreenPtr pScreen, int depth, unsigned long pixel)
{
    if (!pScreen->CreatePixmap)
        return nullptr;
    PixmapPtr p = pScreen->CreatePixmap(pScreen, 1, 1, depth);
    if (p)
        cfbPutPixel(&p->drawable, 0, 0, uint8_t(pixel));
    return p;
}

// Frees storage only: private blocks, dash list and record. A nonzero gcPrivateSizes entry says
// the slot holds a block from CreateGC; other slots may hold values that are not allocations and
// are left alone. Fonts, pixmaps and clips have to be released before.
void freeGCMemory(GCPtr pGC)
{
    for (int i = 0; i < kMaxPrivates; i++)
        if (pGC->pScreen->gcPrivateSizes[i])
            Xfree(pGC->devPrivates[i].ptr);
    Xfree(pGC->dash);
    Xfree(pGC);
}

} // namespace

// pval has one value per bit set in mask, lowest bit first. On failure the result is null and
// *pStatus holds the reason; it starts as BadAlloc, so only a ChangeGC error replaces it. The
// screen's CreateGC hook runs before ChangeGC, because a client clip mask is installed through the
// funcs.
GCPtr CreateGC(DrawablePtr pDrawable, unsigned long mask, const GCValue *pval, int *pStatus)
{
    ScreenPtr pScreen = pDrawable->pScreen;
    *pStatus = BadAlloc;
    FontPtr font = defaultFont();
    if (!font)
        return nullptr;
    auto *pGC = static_cast<GCPtr>(Xcalloc(sizeof(GCRec)));
    if (!pGC)
        return nullptr;
    pGC->pScreen = pScreen;
    pGC->depth = pDrawable->depth;
    pGC->alu = GXcopy;
    pGC->planemask = ~0ul;
    pGC->fgPixel = 0;
    pGC->bgPixel = 1;
    pGC->lineStyle = LineSolid;
    pGC->capStyle = CapButt;
    pGC->joinStyle = JoinMiter;
    pGC->fillStyle = FillSolid;
    pGC->fillRule = EvenOddRule;
    pGC->arcMode = ArcPieSlice;
    pGC->subWindowMode = ClipByChildren;
    pGC->graphicsExposures = TRUE;
    pGC->clientClipType = CT_NONE;
    pGC->miTranslate = 1;
    pGC->stateChanges = GCAllBits;
    pGC->serialNumber = GC_CHANGE_SERIAL_BIT;
    bool privatesOk = true;
    for (int i = 0; i < kMaxPrivates && privatesOk; i++)
        if (pScreen->gcPrivateSizes[i]) {
            pGC->devPrivates[i].ptr = Xcalloc(pScreen->gcPrivateSizes[i]);
            privatesOk = pGC->devPrivates[i].ptr != nullptr;
        }
    pGC->dash = static_cast<uint8_t *>(Xalloc(2));
    if (!privatesOk || !pGC->dash) {
        // No font, clip or pixmap is held yet, so freeing the memory is enough. Past the refcnt++
        // below, failures must go through FreeGC.
        freeGCMemory(pGC);
        return nullptr;
    }
    pGC->dash[0] = pGC->dash[1] = 4;
    pGC->numInDashList = 2;
    pGC->font = font;
    font->refcnt++;
    // FreeGC tests funcs, so it also suits a hook that fails before setting them.
    if (!pScreen->CreateGC || !pScreen->CreateGC(pGC)) {
        FreeGC(pGC);
        return nullptr;
    }
    if (mask) {
        int status = ChangeGC(pGC, mask, pval);
        if (status != Success) {
            FreeGC(pGC);
            *pStatus = status;
            return nullptr;
        }
    }
    // The protocol's defaults: a tile filled with the foreground and a stipple
    // of ones, made after the client's values so the tile takes its colour.
    if (!pGC->tile.pixmap)
        pGC->tile.pixmap = makePattern(pScreen, pGC->depth, pGC->fgPixel);
    if (!pGC->stipple)
        pGC->stipple = makePattern(pScreen, 1, 1);
    if (!pGC->tile.pixmap || !pGC->stipple) {
        FreeGC(pGC);
        return nullptr;
    }
    pGC->stateChanges = GCAllBits;
    *pStatus = Success;
    return pGC;
}

// Takes one value from pval per bit set in mask, from the lowest bit up. The first bad value ends
// the loop: attributes before it stay changed, it and the later ones are not applied. Tile,
// stipple, font and clip mask values are pointers carried in a GCValue, and the GC takes its own
// reference to what it stores.
int ChangeGC(GCPtr pGC, unsigned long mask, const GCValue *pval)
{
    int error = Success;
    unsigned long applied = 0;
    for (unsigned long bit = 0; mask && error == Success; bit++) {
        unsigned long m = 1ul << bit;
        if (!(mask & m))
            continue;
        mask &= ~m;
        // An unknown bit is refused before pval is read for it.
        if (bit > GCLastBit) {
            error = BadValue;
            break;
        }
        GCValue v = *pval++;
        // Compares the full value before narrowing, as 256 would otherwise be stored as 0. The
        // switch ignores the result; error is what ends the loop.
        auto limited = [&](unsigned long max, uint8_t &field) {
            if (v > max)
                return error = BadValue, false;
            field = uint8_t(v);
            return true;
        };
        switch (m) {
        case GCFunction:
            limited(GXset, pGC->alu);
            break;
        case GCPlaneMask:
            pGC->planemask = v;
            break;
        case GCForeground:
            pGC->fgPixel = v;
            break;
        case GCBackground:
            pGC->bgPixel = v;
            break;
        case GCLineWidth:
            if (v > 0xFFFF)
                error = BadValue;
            else
                pGC->lineWidth = uint16_t(v);
            break;
        case GCLineStyle:
            limited(LineDoubleDash, pGC->lineStyle);
            break;
        case GCCapStyle:
            limited(CapProjecting, pGC->capStyle);
            break;
        case GCJoinStyle:
            limited(JoinBevel, pGC->joinStyle);
            break;
        case GCFillStyle:
            limited(FillOpaqueStippled, pGC->fillStyle);
            break;
        case GCFillRule:
            limited(WindingRule, pGC->fillRule);
            break;
        case GCTile:
        case GCStipple: {
            auto *p = reinterpret_cast<PixmapPtr>(v);
            int depth = m == GCTile ? pGC->depth : 1;
            if (!p) {
                error = BadValue;
            } else if (p->drawable.depth != depth || p->drawable.pScreen != pGC->pScreen) {
                error = BadMatch;
            } else {
                // The new reference comes before the release, since the slot may already hold this
                // pixmap: its count goes 1, 2, 1 instead of dropping to 0.
                p->refcnt++;
                PixmapPtr &slot = m == GCTile ? pGC->tile.pixmap : pGC->stipple;
                releasePixmap(slot);
                slot = p;
                if (m == GCTile)
                    pGC->tileIsPixel = FALSE;
            }
            break;
        }
        case GCTileStipXOrigin:
            // Kept as a signed 16-bit value, so 0xFFFF means -1.
            pGC->patOrg.x = int16_t(v);
            break;
        case GCTileStipYOrigin:
            pGC->patOrg.y = int16_t(v);
            break;
        case GCFont: {
            auto *f = reinterpret_cast<FontPtr>(v);
            if (!f) {
                error = BadValue;
            } else {
                f->refcnt++;
                if (pGC->font)
                    CloseFont(pGC->font);
                pGC->font = f;
            }
            break;
        }
        case GCSubwindowMode:
            limited(IncludeInferiors, pGC->subWindowMode);
            break;
        case GCGraphicsExposures:
            limited(1, pGC->graphicsExposures);
            break;
        case GCClipXOrigin:
            pGC->clipOrg.x = int16_t(v);
            break;
        case GCClipYOrigin:
            pGC->clipOrg.y = int16_t(v);
            break;
        case GCClipMask: {
            auto *p = reinterpret_cast<PixmapPtr>(v);
            // Null is allowed here, unlike for a tile, and asks for no clip.
            if (p && (p->drawable.depth != 1 || p->drawable.pScreen != pGC->pScreen)) {
                error = BadMatch;
            } else if (pGC->funcs) {
                if (p)
                    p->refcnt++; // the clip procedure takes this reference
                pGC->funcs->ChangeClip(pGC, p ? CT_PIXMAP : CT_NONE, p, 0);
            }
            break;
        }
        case GCDashOffset:
            if (v > 0xFFFF)
                error = BadValue;
            else
                pGC->dashOffset = uint16_t(v);
            break;
        case GCDashList:
            if (v == 0 || v > 255) {
                error = BadValue;
            } else {
                // A single value sets both dash and gap, so 4 stores 4, 4. The new list is
                // allocated before the old one is freed, so BadAlloc leaves the old dashes in
                // place.
                auto *d = static_cast<uint8_t *>(Xalloc(2));
                if (!d) {
                    error = BadAlloc;
                } else {
                    d[0] = d[1] = uint8_t(v);
                    Xfree(pGC->dash);
                    pGC->dash = d;
                    pGC->numInDashList = 2;
                }
            }
            break;
        case GCArcMode:
            limited(ArcPieSlice, pGC->arcMode);
            break;
        }
        if (error == Success)
            applied |= m;
    }
    // Marks add up until ValidateGC clears them. The serial bit is set even after an error, so the
    // GC is validated again in that case too.
    pGC->stateChanges |= applied;
    pGC->serialNumber |= GC_CHANGE_SERIAL_BIT;
    if (applied && pGC->funcs)
        pGC->funcs->ChangeGC(pGC, applied);
    return error;
}

int DoChangeGC(GCPtr pGC, unsigned long mask, const GCValue *pval, int fPointer)
{
    // Without a resource table every pixmap and font value is a pointer.
    (void)fPointer;
    return ChangeGC(pGC, mask, pval);
}

// Copies the attributes in mask, and none if the GCs differ in screen or depth or mask has unknown
// bits. Shared objects gain a reference, while the dash list is duplicated because each GC frees
// its own.
int CopyGC(GCPtr src, GCPtr dst, unsigned long mask)
{
    if (src == dst)
        return Success;
    if (src->pScreen != dst->pScreen || src->depth != dst->depth)
        return BadMatch;
    if (mask & ~GCAllBits)
        return BadValue;
    unsigned long done = 0;
    for (unsigned long bit = 0; bit <= GCLastBit; bit++) {
        unsigned long m = 1ul << bit;
        if (!(mask & m))
            continue;
        switch (m) {
        case GCFunction:
            dst->alu = src->alu;
            break;
        case GCPlaneMask:
            dst->planemask = src->planemask;
            break;
        case GCForeground:
            dst->fgPixel = src->fgPixel;
            break;
        case GCBackground:
            dst->bgPixel = src->bgPixel;
            break;
        case GCLineWidth:
            dst->lineWidth = src->lineWidth;
            break;
        case GCLineStyle:
            dst->lineStyle = src->lineStyle;
            break;
        case GCCapStyle:
            dst->capStyle = src->capStyle;
            break;
        case GCJoinStyle:
            dst->joinStyle = src->joinStyle;
            break;
        case GCFillStyle:
            dst->fillStyle = src->fillStyle;
            break;
        case GCFillRule:
            dst->fillRule = src->fillRule;
            break;
        case GCTile:
            // src and dst may share the tile, so its count rises before dst lets go.
            if (src->tile.pixmap)
                src->tile.pixmap->refcnt++;
            releasePixmap(dst->tile.pixmap);
            dst->tile = src->tile;
            dst->tileIsPixel = src->tileIsPixel;
            break;
        case GCStipple:
            if (src->stipple)
                src->stipple->refcnt++;
            releasePixmap(dst->stipple);
            dst->stipple = src->stipple;
            break;
        case GCTileStipXOrigin:
            dst->patOrg.x = src->patOrg.x;
            break;
        case GCTileStipYOrigin:
            dst->patOrg.y = src->patOrg.y;
            break;
        case GCFont:
            if (src->font)
                src->font->refcnt++;
            if (dst->font)
                CloseFont(dst->font);
            dst->font = src->font;
            break;
        case GCSubwindowMode:
            dst->subWindowMode = src->subWindowMode;
            break;
        case GCGraphicsExposures:
            dst->graphicsExposures = src->graphicsExposures;
            break;
        case GCClipXOrigin:
            dst->clipOrg.x = src->clipOrg.x;
            break;
        case GCClipYOrigin:
            dst->clipOrg.y = src->clipOrg.y;
            break;
        case GCClipMask:
            // CopyClip takes the destination first, but the CopyGC hook below takes the source
            // first.
            if (dst->funcs)
                dst->funcs->CopyClip(dst, src);
            break;
        case GCDashOffset:
            dst->dashOffset = src->dashOffset;
            break;
        case GCDashList: {
            auto *d = static_cast<uint8_t *>(Xalloc(src->numInDashList));
            if (!d) {
                // Attributes copied so far stay in dst, so they are marked for the next
                // ValidateGC.
                dst->stateChanges |= done;
                dst->serialNumber |= GC_CHANGE_SERIAL_BIT;
                return BadAlloc;
            }
            std::memcpy(d, src->dash, src->numInDashList);
            Xfree(dst->dash);
            dst->dash = d;
            dst->numInDashList = src->numInDashList;
            break;
        }
        case GCArcMode:
            dst->arcMode = src->arcMode;
            break;
        }
        done |= m;
    }
    dst->stateChanges |= done;
    dst->serialNumber |= GC_CHANGE_SERIAL_BIT;
    if (dst->funcs)
        dst->funcs->CopyGC(src, done, dst);
    return Success;
}

// Also takes a half-built GC from CreateGC: funcs, font and patterns may each be missing. The
// order counts: the clip goes while the GC is still whole, the pattern pointers are cleared so
// that the DestroyGC hook meets no released pixmap, and the memory with the privates goes last
// because that hook may use them.
void FreeGC(GCPtr pGC)
{
    if (!pGC)
        return;
    if (pGC->funcs)
        pGC->funcs->DestroyClip(pGC);
    if (pGC->font)
        CloseFont(pGC->font);
    releasePixmap(pGC->tile.pixmap);
    releasePixmap(pGC->stipple);
    pGC->tile.pixmap = pGC->stipple = nullptr;
    if (pGC->funcs)
        pGC->funcs->DestroyGC(pGC);
    freeGCMemory(pGC);
}

// Replaces the clip with the union of the rectangles, placed relative to the given origin.
// ordering is checked for range but otherwise unused. All memory and the region are ready before
// the GC is touched, so an error leaves the old clip.
int SetClipRects(GCPtr pGC, int xOrigin, int yOrigin, int nrects, const xRectangle *prects,
                 int ordering)
{
    if (nrects < 0 || ordering < Unsorted || ordering > YXBanded)
        return BadValue;
    miScratch<BoxRec, 64> boxes{static_cast<unsigned long long>(nrects)};
    auto *rgn = static_cast<RegionPtr>(Xalloc(sizeof(RegionRec)));
    if (!boxes.ptr || !rgn) {
        Xfree(rgn);
        return BadAlloc;
    }
    int n = 0;
    for (int i = 0; i < nrects; i++) {
        const xRectangle &r = prects[i];
        // Empty rectangles are dropped. If none remain the region is empty, which is not the same
        // as having no clip.
        if (!r.width || !r.height)
            continue;
        // Far edges are computed as int and cut to the 16-bit limit: x 32000 with width 1000 gives
        // 32767, not a wrapped value.
        int x2 = r.x + r.width, y2 = r.y + r.height;
        boxes.ptr[n++] = {r.x, r.y, int16_t(x2 > 32767 ? 32767 : x2),
                          int16_t(y2 > 32767 ? 32767 : y2)};
    }
    // pixman sorts and bands whatever order the client gave.
    if (!pixman_region_init_rects(rgn, boxes.ptr, n)) {
        Xfree(rgn);
        return BadAlloc;
    }
    pGC->clipOrg = {int16_t(xOrigin), int16_t(yOrigin)};
    // ChangeClip takes over rgn; without funcs nobody would, so it is freed here.
    if (pGC->funcs)
        pGC->funcs->ChangeClip(pGC, CT_REGION, rgn, 0);
    else
        cfbRegionDestroy(rgn);
    pGC->stateChanges |= GCClipXOrigin | GCClipYOrigin | GCClipMask;
    pGC->serialNumber |= GC_CHANGE_SERIAL_BIT;
    return Success;
}

// Checks every dash before changing anything, as a zero length is refused. ndash stops at 32767 so
// that a doubled count, at most 65534, fits the 16-bit numInDashList.
int SetDashes(GCPtr pGC, unsigned offset, unsigned ndash, const uint8_t *pdash)
{
    if (ndash == 0 || ndash > 0xFFFF / 2)
        return BadValue;
    for (unsigned i = 0; i < ndash; i++)
        if (pdash[i] == 0)
            return BadValue;
    // An odd list is stored twice, so dashes and gaps alternate over an even count: 1, 2, 3
    // becomes 1, 2, 3, 1, 2, 3.
    unsigned n = ndash & 1 ? 2 * ndash : ndash;
    auto *d = static_cast<uint8_t *>(Xalloc(n));
    if (!d)
        return BadAlloc;
    for (unsigned i = 0; i < n; i++)
        d[i] = pdash[i % ndash];
    Xfree(pGC->dash);
    pGC->dash = d;
    pGC->numInDashList = uint16_t(n);
    pGC->dashOffset = uint16_t(offset);
    pGC->stateChanges |= GCDashOffset | GCDashList;
    pGC->serialNumber |= GC_CHANGE_SERIAL_BIT;
    if (pGC->funcs)
        pGC->funcs->ChangeGC(pGC, GCDashOffset | GCDashList);
    return Success;
}

void ValidateGC(DrawablePtr pDraw, GCPtr pGC)
{
    // The hook needs the pending bits, so they are cleared only afterwards. funcs must be set by
    // now.
    pGC->funcs->ValidateGC(pGC, pGC->stateChanges, pDraw);
    pGC->stateChanges = 0;
    // Taking the drawable's serial also drops the change bit. A later change to the GC, or a
    // drawable with another serial, makes the two differ again.
    pGC->serialNumber = pDraw->serialNumber;
}
