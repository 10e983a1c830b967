/*
 * Sets up a depth-4 screen: its visuals, private slots, and region, colormap and pixmap
 * procedures. Visual classes are first gathered per depth in static tables, which cfbInitVisuals
 * turns into arrays and then clears, so the cfbSet calls have to come before it. miScreenInit
 * hands those arrays to the screen, and cfb4CloseScreen frees them. cfb4SetupScreen fills the
 * screen's procedure slots; the region ones are thin wrappers over pixman.
 */
#include "platform/display/cfb.h"

#include <cstring>

#include "platform/display/mi.h"

int cfb4ScreenPrivateIndex = -1;
int cfbScreenFuncPrivateIndex = -1;
int cfb4GCPrivateIndex = -1;
int cfb4WindowPrivateIndex = -1;

namespace
{

// mask has bit c set for visual class c. set marks a depth as configured even when it was given no
// classes, which matters for depth 1. Entry 0 of the table is unused.
struct VisualTypes {
    int mask;
    int bitsPerRGB;
    bool set;
};
VisualTypes visualTypes[33];
int defaultClass = -1, defaultDepth = 0;
unsigned long privateGeneration = 0;

RegionPtr regionCreate(BoxPtr rect, int size)
{
    auto *r = static_cast<RegionPtr>(Xalloc(sizeof(RegionRec)));
    if (!r)
        return nullptr;
    (void)size;
    if (rect)
        pixman_region_init_with_extents(r, rect);
    else
        pixman_region_init(r);
    return r;
}
void regionInit(RegionPtr r, BoxPtr rect, int size)
{
    (void)size;
    if (rect)
        pixman_region_init_with_extents(r, rect);
    else
        pixman_region_init(r);
}
// Frees the rectangles but not the record, which belongs to the caller of regionInit.
void regionUninit(RegionPtr r)
{
    pixman_region_fini(r);
}
void regionDestroy(RegionPtr r)
{
    pixman_region_fini(r);
    Xfree(r);
}
// False means pixman ran out of memory, here and in the three set operations below.
Bool regionCopy(RegionPtr d, RegionPtr s)
{
    return pixman_region_copy(d, s);
}
Bool regionIntersect(RegionPtr d, RegionPtr a, RegionPtr b)
{
    return pixman_region_intersect(d, a, b);
}
Bool regionUnion(RegionPtr d, RegionPtr a, RegionPtr b)
{
    return pixman_region_union(d, a, b);
}
Bool regionSubtract(RegionPtr d, RegionPtr a, RegionPtr b)
{
    return pixman_region_subtract(d, a, b);
}
void regionTranslate(RegionPtr r, int x, int y)
{
    pixman_region_translate(r, x, y);
}
int regionRectIn(RegionPtr r, BoxPtr b)
{
    // Translated by name, so nothing depends on pixman and the server giving the three results the
    // same numbers.
    switch (pixman_region_contains_rectangle(r, b)) {
    case PIXMAN_REGION_IN:
        return rgnIN;
    case PIXMAN_REGION_PART:
        return rgnPART;
    default:
        return rgnOUT;
    }
}
void regionReset(RegionPtr r, BoxPtr b)
{
    pixman_region_reset(r, b);
}
void regionEmpty(RegionPtr r)
{
    pixman_region_clear(r);
}

} // namespace

RegionPtr cfbRegionCreate(BoxPtr rect)
{
    return regionCreate(rect, 0);
}
void cfbRegionDestroy(RegionPtr r)
{
    if (r)
        regionDestroy(r);
}

// Depths outside 1 to 32 change nothing. A later call replaces bitsPerRGB; 0 leaves the value to
// cfbInitVisuals' argument.
Bool cfbSetVisualTypes(int depth, int visuals, int bitsPerRGB)
{
    if (depth < 1 || depth > 32)
        return FALSE;
    // Classes accumulate: a depth may be given its classes in several calls.
    visualTypes[depth].mask |= visuals;
    visualTypes[depth].bitsPerRGB = bitsPerRGB;
    visualTypes[depth].set = true;
    return TRUE;
}

// Stored unchecked: cfbInitVisuals drops the class if the root depth lacks it. Depth 0 means the
// highest depth in sizes.
Bool cfbSetDefaultVisual(int class_, int depth)
{
    defaultClass = class_;
    defaultDepth = depth;
    return TRUE;
}

Bool cfbInitVisuals(VisualPtr *visualp, DepthPtr *depthp, int *nvisualp, int *ndepthp,
                    int *rootDepthp, VisualID *defaultVisp, unsigned long sizes, int bitsPerRGB)
{
    int ndepths = 0, nvisuals = 0;
    for (int d = 1; d <= 32; d++) {
        // Depth 1 can be listed without being in sizes: it then gets a depth entry with no
        // visuals. The filling loop repeats this test and must match it, or it could overrun the
        // arrays.
        bool wanted = (sizes >> (d - 1) & 1) || (d == 1 && visualTypes[1].set);
        if (!wanted)
            continue;
        ndepths++;
        if (sizes >> (d - 1) & 1)
            for (int c = StaticGray; c <= DirectColor; c++)
                nvisuals += visualTypes[d].mask >> c & 1;
    }
    auto *visuals = static_cast<VisualPtr>(Xcalloc(sizeof(VisualRec) * (nvisuals ? nvisuals : 1)));
    auto *depths = static_cast<DepthPtr>(Xcalloc(sizeof(DepthRec) * (ndepths ? ndepths : 1)));
    auto *vids = static_cast<VisualID *>(Xcalloc(sizeof(VisualID) * (nvisuals ? nvisuals : 1)));
    if (!visuals || !depths || !vids) {
        Xfree(visuals);
        Xfree(depths);
        Xfree(vids);
        return FALSE;
    }
    int rootDepth = defaultDepth;
    if (!rootDepth)
        for (int d = 32; d >= 1 && !rootDepth; d--)
            if (sizes >> (d - 1) & 1)
                rootDepth = d;
    // The configured class when the root depth offers it, else the server's
    // default colour class, else the first visual listed.
    int preferred = defaultColorVisualClass;
    if (defaultClass >= 0 && defaultClass <= DirectColor && rootDepth >= 1 && rootDepth <= 32 &&
        (visualTypes[rootDepth].mask >> defaultClass & 1))
        preferred = defaultClass;
    int v = 0, k = 0;
    VisualID defaultVis = 0;
    for (int d = 1; d <= 32; d++) {
        bool wanted = (sizes >> (d - 1) & 1) || (d == 1 && visualTypes[1].set);
        if (!wanted)
            continue;
        DepthRec &dr = depths[k++];
        dr.depth = uint8_t(d);
        // Depths share the one vids array, each starting where the last ended. The first starts at
        // its base, which is the pointer cfb4CloseScreen frees.
        dr.vids = vids + v;
        if (!(sizes >> (d - 1) & 1))
            continue;
        int bits = visualTypes[d].bitsPerRGB ? visualTypes[d].bitsPerRGB : bitsPerRGB;
        // Highest class first, as clients expect the richest visual listed first.
        for (int c = DirectColor; c >= StaticGray; c--) {
            if (!(visualTypes[d].mask >> c & 1))
                continue;
            VisualRec &vr = visuals[v];
            vr.vid = FakeClientID(0);
            vr.class_ = short(c);
            vr.bitsPerRGBValue = short(bits);
            vr.ColormapEntries = short(1 << d);
            vr.nplanes = short(d);
            if (c == TrueColor || c == DirectColor) {
                // Red takes the bits left after an even split. Depth 4 gives b = 1 and r = 2: blue
                // mask 0x1, green 0x2, red 0xc. Depth 8 gives 2 and 4: 0x3, 0xc, 0xf0.
                int b = d / 3, r = d - 2 * b;
                vr.offsetBlue = 0;
                vr.offsetGreen = b;
                vr.offsetRed = 2 * b;
                vr.blueMask = (1ul << b) - 1;
                vr.greenMask = ((1ul << b) - 1) << b;
                vr.redMask = ((1ul << r) - 1) << (2 * b);
            }
            dr.vids[dr.numVids++] = vr.vid;
            // The first visual at the root depth is taken as a fallback, and the preferred class
            // replaces it when reached.
            if (d == rootDepth && (!defaultVis || c == preferred))
                defaultVis = vr.vid;
            v++;
        }
    }
    for (auto &t : visualTypes)
        t = VisualTypes{};
    defaultClass = -1;
    defaultDepth = 0;
    *visualp = visuals;
    *depthp = depths;
    *nvisualp = nvisuals;
    *ndepthp = ndepths;
    *rootDepthp = rootDepth;
    *defaultVisp = defaultVis;
    return TRUE;
}

Bool cfb4SetupScreen(ScreenPtr pScreen, void *pbits, int xsize, int ysize, int dpix, int dpiy,
                     int width)
{
    (void)dpix;
    (void)dpiy;
    (void)width;
    pScreen->devPrivate = pbits;
    pScreen->width = xsize;
    pScreen->height = ysize;
    pScreen->CreatePixmap = cfb4CreatePixmap;
    pScreen->DestroyPixmap = cfb4DestroyPixmap;
    pScreen->CreateColormap = cfbCreateColormap;
    pScreen->DestroyColormap = cfbDestroyColormap;
    pScreen->ResolveColor = cfbResolveColor;
    pScreen->PaintWindowBackground = miPaintWindow;
    pScreen->PaintWindowBorder = miPaintWindow;
    pScreen->RegionCreate = regionCreate;
    pScreen->RegionInit = regionInit;
    pScreen->RegionUninit = regionUninit;
    pScreen->RegionDestroy = regionDestroy;
    pScreen->RegionCopy = regionCopy;
    pScreen->Intersect = regionIntersect;
    pScreen->Union = regionUnion;
    pScreen->Subtract = regionSubtract;
    pScreen->TranslateRegion = regionTranslate;
    pScreen->RectIn = regionRectIn;
    pScreen->RegionReset = regionReset;
    pScreen->RegionEmpty = regionEmpty;
    return TRUE;
}

Bool cfb4AllocatePrivates(ScreenPtr pScreen, int *window_index, int *gc_index)
{
    // Indices are taken anew when serverGeneration changes. The generation is noted after all four
    // succeed, so a failed call is tried again in full next time.
    if (privateGeneration != serverGeneration) {
        cfb4ScreenPrivateIndex = AllocateScreenPrivateIndex();
        cfbScreenFuncPrivateIndex = AllocateScreenPrivateIndex();
        cfb4GCPrivateIndex = AllocateGCPrivateIndex();
        cfb4WindowPrivateIndex = AllocateWindowPrivateIndex();
        if (cfb4ScreenPrivateIndex < 0 || cfbScreenFuncPrivateIndex < 0 || cfb4GCPrivateIndex < 0 ||
            cfb4WindowPrivateIndex < 0)
            return FALSE;
        privateGeneration = serverGeneration;
    }
    if (window_index)
        *window_index = cfb4WindowPrivateIndex;
    if (gc_index)
        *gc_index = cfb4GCPrivateIndex;
    return AllocateGCPrivate(pScreen, cfb4GCPrivateIndex, sizeof(cfb4PrivGCRec)) &&
           AllocateWindowPrivate(pScreen, cfb4WindowPrivateIndex, 0);
}

// The screen owns its visual arrays and the memory at devPrivate, which must therefore come from
// the Xalloc family. Clearing the pointers leaves a second call nothing to free.
Bool cfb4CloseScreen(int index, ScreenPtr pScreen)
{
    (void)index;
    if (pScreen->allowedDepths) {
        Xfree(pScreen->allowedDepths[0].vids); // one array serves every depth
        Xfree(pScreen->allowedDepths);
    }
    Xfree(pScreen->visuals);
    pScreen->allowedDepths = nullptr;
    pScreen->visuals = nullptr;
    Xfree(pScreen->devPrivate);
    pScreen->devPrivate = nullptr;
    return TRUE;
}

Bool cfbCreateColormap(ColormapPtr pmap)
{
    VisualPtr v = pmap->pVisual;
    int n = v->ColormapEntries;
    if (v->class_ == StaticGray) {
        for (int i = 0; i < n; i++) {
            // Spreads the entries evenly from 0 to 65535: with 16 entries the step is 4369. A
            // one-entry map would otherwise divide by zero.
            uint16_t g = n > 1 ? uint16_t(i * 65535 / (n - 1)) : 0;
            pmap->red[i] = {g, g, g, 1};
        }
    } else if (v->class_ == TrueColor) {
        // Scales one field of pixel i to 16 bits. With the depth 4 masks, pixel 6 has red 1 of 3,
        // green 1 of 1 and blue 0, giving 21845, 65535 and 0. Below depth 3 green and blue have no
        // bits, hence the test of lim.
        auto ramp = [](unsigned long mask, int off, int i) -> uint16_t {
            unsigned long lim = mask >> off;
            return lim ? uint16_t(((unsigned long)(i & (mask >> off)) * 65535) / lim) : 0;
        };
        for (int i = 0; i < n; i++)
            pmap->red[i] = {ramp(v->redMask, v->offsetRed, i >> v->offsetRed),
                            ramp(v->greenMask, v->offsetGreen, i >> v->offsetGreen),
                            ramp(v->blueMask, v->offsetBlue, i >> v->offsetBlue), 1};
    }
    return TRUE;
}

void cfbDestroyColormap(ColormapPtr pmap)
{
    (void)pmap;
}

void cfbResolveColor(uint16_t *pred, uint16_t *pgreen, uint16_t *pblue, VisualPtr pVisual)
{
    // Cuts to the levels the visual can show, then stretches back to 16 bits. With 4 bits, 0x8000
    // becomes level 8 of 15 and then 0x8888. bitsPerRGBValue must be from 1 to 16.
    int shift = 16 - pVisual->bitsPerRGBValue;
    unsigned lim = (1u << pVisual->bitsPerRGBValue) - 1;
    for (uint16_t *c : {pred, pgreen, pblue})
        *c = uint16_t(((*c >> shift) * 65535u) / lim);
}

PixmapPtr cfb4CreatePixmap(ScreenPtr pScreen, int width, int height, int depth)
{
    if (width < 0 || height < 0 || width > 32767 || height > 32767 || (depth != 1 && depth != 4))
        return nullptr;
    int bpp = depth == 1 ? 1 : 4;
    // Rows are padded to 32 bits: width 9 at depth 4 is 36 bits, so two words or 8 bytes.
    int devKind = ((width * bpp + 31) >> 5) << 2;
    // Header and pixels share one zeroed block, the pixels right after the header, so a single
    // Xfree releases both.
    auto *p = static_cast<PixmapPtr>(Xcalloc(sizeof(PixmapRec) + size_t(devKind) * height));
    if (!p)
        return nullptr;
    p->drawable = {
        DRAWABLE_PIXMAP,  0,       uint8_t(depth),      uint8_t(bpp), 0, 0, 0, uint16_t(width),
        uint16_t(height), pScreen, NEXT_SERIAL_NUMBER()};
    p->refcnt = 1;
    p->devKind = devKind;
    p->devPrivate.ptr = p + 1;
    return p;
}

Bool cfb4DestroyPixmap(PixmapPtr pPixmap)
{
    if (--pPixmap->refcnt == 0)
        Xfree(pPixmap);
    return TRUE;
}

Bool miScreenInit(ScreenPtr pScreen, void *pbits, int xsize, int ysize, int dpix, int dpiy,
                  int width, int rootDepth, int numDepths, DepthPtr depths, VisualID rootVisual,
                  int numVisuals, VisualPtr visuals, const miBSFuncRec *bsfuncs)
{
    (void)width;
    if (dpix <= 0)
        dpix = 75;
    if (dpiy <= 0)
        dpiy = 75;
    pScreen->width = xsize;
    pScreen->height = ysize;
    // An inch is 254 tenths of a millimetre, and dpix * 5 rounds to nearest: 640 pixels at 75 dpi
    // give 162935 / 750, or 217 mm.
    pScreen->mmWidth = (xsize * 254 + dpix * 5) / (dpix * 10);
    pScreen->mmHeight = (ysize * 254 + dpiy * 5) / (dpiy * 10);
    pScreen->rootDepth = uint8_t(rootDepth);
    pScreen->numDepths = short(numDepths);
    pScreen->allowedDepths = depths;
    pScreen->rootVisual = rootVisual;
    pScreen->numVisuals = short(numVisuals);
    pScreen->visuals = visuals;
    pScreen->defColormap = FakeClientID(0);
    pScreen->minInstalledCmaps = 1;
    pScreen->maxInstalledCmaps = 1;
    pScreen->whitePixel = 0;
    pScreen->blackPixel = 1;
    pScreen->devPrivate = pbits;
    pScreen->backingStoreFuncs = bsfuncs;
    return TRUE;
}

// Replaces the table given to miScreenInit. The pointer is stored, not a copy, so the table must
// outlive the screen.
void miInitializeBackingStore(ScreenPtr pScreen, const miBSFuncRec *funcs)
{
    pScreen->backingStoreFuncs = funcs;
}
