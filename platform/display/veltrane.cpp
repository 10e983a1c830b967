/*
 * Keeps two private records per screen, one leading to the hardware colour writer and one for the
 * colormap layer, plus a single list of the colormaps of all screens. Each record's index belongs
 * to a server generation and is allocated again when serverGeneration changes. With the default
 * procedures, installing a map calls WriteLut, which ends in the UpdateColormap procedure of the
 * first record. Colours therefore reach the hardware only once veltraneScreenAllocate and
 * cmapScreenInit have both run and UpdateColormap has been set. Device, monitor and visual
 * settings come from the loaded configuration through veltraneFbDevList.
 */
#include "platform/display/veltrane.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/display/tessaconfig.h"

int veltraneScreenIndex = -1;
VeltraneFbDevRec veltraneFbDevList[MAXSCREENS];

namespace
{

// The generation in which each index was allocated. Further screens of that generation share the
// index; a different serverGeneration makes the next init allocate a new one.
unsigned long makerGeneration = 0, cmapGeneration = 0;
int cmapScreenIndex = -1;
// Maps in creation order. CreateColormap appends a map as its last step and FreeColormap erases
// it, so a half-built map is not found here.
std::vector<ColormapPtr> colormaps;

struct CmapScreenRec {
    VeltraneCmapProcs procs;
    int lutBase;
    ColormapPtr installed;
};

// Gives null before the first cmapScreenInit and also when the index stems from an earlier
// generation, whose slot number no longer means anything. Callers take null as a screen without a
// colormap layer.
CmapScreenRec *cmapPriv(ScreenPtr s)
{
    if (cmapScreenIndex < 0 || cmapGeneration != serverGeneration)
        return nullptr;
    return static_cast<CmapScreenRec *>(s->devPrivates[cmapScreenIndex].ptr);
}

VeltraneScreenPrivRec *makerPriv(ScreenPtr s)
{
    if (veltraneScreenIndex < 0)
        return nullptr;
    return static_cast<VeltraneScreenPrivRec *>(s->devPrivates[veltraneScreenIndex].ptr);
}

// Installing the map that is already installed returns early and does not rewrite the LUT.
void installDefault(ColormapPtr pmap)
{
    CmapScreenRec *c = cmapPriv(pmap->pScreen);
    if (!c || c->installed == pmap)
        return;
    c->installed = pmap;
    if (c->procs.WriteLut)
        c->procs.WriteLut(pmap);
}

// Only the record is cleared; the hardware keeps showing the old colours until another map is
// written.
void uninstallDefault(ColormapPtr pmap)
{
    CmapScreenRec *c = cmapPriv(pmap->pScreen);
    if (c && c->installed == pmap)
        c->installed = nullptr;
}

void writeEntries(ColormapPtr pmap, int first, int count)
{
    VeltraneScreenPrivRec *m = makerPriv(pmap->pScreen);
    if (!m || !m->UpdateColormap || count <= 0)
        return;
    int n = pmap->pVisual->ColormapEntries;
    // The tables cover the whole map and are indexed by pixel value, so entry first is at
    // r[first], not r[0]. They last only for the duration of the call.
    std::vector<unsigned char> r(n), g(n), b(n);
    for (int i = 0; i < n; i++) {
        // The hardware tables take 8 bits a channel, so the high byte of the 16-bit value is used:
        // 0xABCD becomes 0xAB.
        r[i] = uint8_t(pmap->red[i].red >> 8);
        g[i] = uint8_t(pmap->red[i].green >> 8);
        b[i] = uint8_t(pmap->red[i].blue >> 8);
    }
    m->UpdateColormap(pmap->pScreen, first, count, r.data(), g.data(), b.data());
}

} // namespace

void veltraneLoadFbDevList()
{
    // Instance, device and module point into the configuration's own strings, which last until the
    // next load, so this must run again after each TessaconfigLoad. Slots past the last section
    // get a null instance but still the default device name.
    for (int i = 0; i < MAXSCREENS; i++) {
        const char *inst = TessaconfigInstance("XSCREENCONFIG", i);
        veltraneFbDevList[i].instance = inst;
        const char *dev = inst ? TessaconfigGetAttribute("XSCREENCONFIG", inst, "device") : nullptr;
        veltraneFbDevList[i].device = dev ? dev : "/dev/fb";
        veltraneFbDevList[i].module =
            inst ? TessaconfigGetAttribute("XSCREENCONFIG", inst, "module") : nullptr;
    }
}

Bool veltraneScreenAllocate(ScreenPtr pScreen)
{
    if (makerGeneration != serverGeneration) {
        veltraneScreenIndex = AllocateScreenPrivateIndex();
        if (veltraneScreenIndex < 0)
            return FALSE;
        makerGeneration = serverGeneration;
    }
    // The zeroed record has a null UpdateColormap, and writeEntries does nothing until a procedure
    // is set.
    auto *p = static_cast<VeltraneScreenPrivRec *>(Xcalloc(sizeof(VeltraneScreenPrivRec)));
    if (!p)
        return FALSE;
    pScreen->devPrivates[veltraneScreenIndex].ptr = p;
    return TRUE;
}

Bool veltraneScreenInit(ScreenPtr pScreen)
{
    pScreen->saverState = SCREEN_SAVER_OFF;
    return TRUE;
}

Bool veltraneSaveScreen(ScreenPtr pScreen, int on)
{
    // The state is recorded before the hook runs and stays recorded even if the hook fails. A
    // screen without a hook counts as success.
    pScreen->saverState = on;
    return pScreen->SaveScreen ? pScreen->SaveScreen(pScreen, on) : TRUE;
}

Bool veltraneSetPixmapFormat(const PixmapFormatRec *format)
{
    // A depth has one format. Asking again for a known depth succeeds only if the layout is the
    // same: with depth 8 stored at 8 bits per pixel, a request for depth 8 at 32 returns FALSE and
    // changes nothing.
    for (int i = 0; i < screenInfo.numPixmapFormats; i++)
        if (screenInfo.formats[i].depth == format->depth)
            return screenInfo.formats[i].bitsPerPixel == format->bitsPerPixel &&
                   screenInfo.formats[i].scanlinePad == format->scanlinePad;
    if (screenInfo.numPixmapFormats >= MAXFORMATS)
        return FALSE;
    screenInfo.formats[screenInfo.numPixmapFormats++] = *format;
    return TRUE;
}

void veltraneGetMonitorRes(int index, int *xdpi, int *ydpi)
{
    *xdpi = *ydpi = monitorResolution ? monitorResolution : 75;
    const char *inst =
        index >= 0 && index < MAXSCREENS ? veltraneFbDevList[index].instance : nullptr;
    const char *v = inst ? TessaconfigGetAttribute("XSCREENCONFIG", inst, "monitorres") : nullptr;
    int x, y;
    // Both numbers must parse and lie in 1 to 9999, or both defaults stay. "100x90" gives 100 and
    // 90, while "100" alone matches one number and is ignored.
    if (v && std::sscanf(v, "%dx%d", &x, &y) == 2 && x > 0 && x < 10000 && y > 0 && y < 10000) {
        *xdpi = x;
        *ydpi = y;
    }
}

void veltraneGetVisualInfo(int index, int *class_, int *depth, Bool *grayOnly)
{
    *class_ = -1;
    *depth = 0;
    *grayOnly = FALSE;
    const char *inst =
        index >= 0 && index < MAXSCREENS ? veltraneFbDevList[index].instance : nullptr;
    if (!inst)
        return;
    // The order is that of the X visual class numbers, so the position found is the class itself:
    // "PseudoColor" gives 3. The match is exact, case included.
    static const char *const names[] = {"StaticGray",  "GrayScale", "StaticColor",
                                        "PseudoColor", "TrueColor", "DirectColor"};
    if (const char *v = TessaconfigGetAttribute("XSCREENCONFIG", inst, "visual"))
        for (int c = 0; c < 6; c++)
            if (std::strcmp(v, names[c]) == 0)
                *class_ = c;
    if (const char *v = TessaconfigGetAttribute("XSCREENCONFIG", inst, "depth")) {
        int d;
        // A depth outside 0 to 32 is treated as if none were configured, leaving 0.
        if (std::sscanf(v, "%d", &d) == 1 && d >= 0 && d <= 32)
            *depth = d;
    }
    if (const char *v = TessaconfigGetAttribute("XSCREENCONFIG", inst, "grayonly"))
        *grayOnly = std::strcmp(v, "1") == 0 || std::strcmp(v, "yes") == 0;
}

Bool cmapScreenInit(ScreenPtr pScreen, const VeltraneCmapProcs *procs, int lutBase, int lutFlags,
                    int minInstalled, int maxInstalled)
{
    (void)lutFlags;
    if (cmapGeneration != serverGeneration) {
        cmapScreenIndex = AllocateScreenPrivateIndex();
        if (cmapScreenIndex < 0)
            return FALSE;
        cmapGeneration = serverGeneration;
    }
    // Both failure returns come before the screen's hooks are touched, so a failed init leaves its
    // procedures as they were.
    auto *c = static_cast<CmapScreenRec *>(Xcalloc(sizeof(CmapScreenRec)));
    if (!c)
        return FALSE;
    // The table is copied, so the caller's structure need not outlive this call.
    c->procs = *procs;
    c->lutBase = lutBase;
    pScreen->devPrivates[cmapScreenIndex].ptr = c;
    pScreen->minInstalledCmaps = short(minInstalled ? minInstalled : 1);
    pScreen->maxInstalledCmaps = short(maxInstalled ? maxInstalled : 1);
    // These two hooks are replaced even when the caller passes null, because the defaults maintain
    // the installed pointer that InstalledColormap and the store procedure read. The four hooks
    // below are replaced only by a non-null entry.
    pScreen->InstallColormap = procs->InstallColormap ? procs->InstallColormap : installDefault;
    pScreen->UninstallColormap =
        procs->UninstallColormap ? procs->UninstallColormap : uninstallDefault;
    if (procs->StoreColors)
        pScreen->StoreColors = procs->StoreColors;
    if (procs->CreateColormap)
        pScreen->CreateColormap = procs->CreateColormap;
    if (procs->DestroyColormap)
        pScreen->DestroyColormap = procs->DestroyColormap;
    if (procs->ResolveColor)
        pScreen->ResolveColor = procs->ResolveColor;
    return TRUE;
}

void cmapCloseScreen(ScreenPtr pScreen)
{
    CmapScreenRec *c = cmapPriv(pScreen);
    if (!c)
        return;
    Xfree(c);
    // Clearing the slot makes cmapPriv return null from here on, so the default procedures do
    // nothing instead of using the freed record.
    pScreen->devPrivates[cmapScreenIndex].ptr = nullptr;
}

void veltraneWriteLutDefault(ColormapPtr pmap)
{
    // StaticColor maps are written by the screen module when it makes them and
    // never again; every other map reaches the hardware when it is installed.
    if (pmap->class_ == StaticColor)
        return;
    writeEntries(pmap, 0, pmap->pVisual->ColormapEntries);
}

void veltraneStoreColorsDefault(ColormapPtr pmap, int ndef, xColorItem *pdefs)
{
    // Maps of the static classes are read-only; in X the dynamic classes are the odd ones, which
    // is the bit tested here.
    if (!(pmap->class_ & DynamicClass))
        return;
    CmapScreenRec *c = cmapPriv(pmap->pScreen);
    int n = pmap->pVisual->ColormapEntries;
    for (int i = 0; i < ndef; i++) {
        uint32_t px = pdefs[i].pixel;
        // Pixels beyond the map are skipped, and the remaining definitions are still applied.
        if (px >= uint32_t(n))
            continue;
        EntryRec &e = pmap->red[px];
        // The flag bits choose the channels to store: flags 5 changes red and blue and leaves
        // green as it was.
        if (pdefs[i].flags & 1)
            e.red = pdefs[i].red;
        if (pdefs[i].flags & 2)
            e.green = pdefs[i].green;
        if (pdefs[i].flags & 4)
            e.blue = pdefs[i].blue;
        // An uninstalled map changes in memory only, since writing it would spoil the colours of
        // the map on display. Its new colours go out when it is installed.
        if (c && c->installed == pmap)
            writeEntries(pmap, int(px), 1);
    }
}

int CreateColormap(XID mid, ScreenPtr pScreen, VisualPtr pVisual, ColormapPtr *ppcmap, int alloc,
                   int client)
{
    if (!pVisual || client < 0 || client >= MAXCLIENTS)
        return BadValue;
    // AllocAll hands the client every entry for writing, which a static visual cannot offer.
    if (alloc == AllocAll && !(pVisual->class_ & DynamicClass))
        return BadMatch;
    auto *pmap = static_cast<ColormapPtr>(Xcalloc(sizeof(ColormapRec)));
    if (!pmap)
        return BadAlloc;
    pmap->red = static_cast<EntryRec *>(Xcalloc(sizeof(EntryRec) * pVisual->ColormapEntries));
    if (!pmap->red) {
        Xfree(pmap);
        return BadAlloc;
    }
    pmap->pVisual = pVisual;
    pmap->class_ = pVisual->class_;
    pmap->mid = mid;
    pmap->pScreen = pScreen;
    if (alloc == AllocAll) {
        int n = pVisual->ColormapEntries;
        pmap->clientPixelsRed[client] = static_cast<int *>(Xalloc(sizeof(int) * n));
        if (!pmap->clientPixelsRed[client]) {
            Xfree(pmap->red);
            Xfree(pmap);
            return BadAlloc;
        }
        // The client owns each pixel from the start: a map of 16 entries lists pixels 0 to 15.
        for (int i = 0; i < n; i++)
            pmap->clientPixelsRed[client][i] = i;
        pmap->numPixelsRed[client] = n;
    }
    // The hook sees a complete map but one that LookupColormap cannot find yet. If it refuses,
    // everything allocated above is released and *ppcmap is left unset.
    if (pScreen->CreateColormap && !pScreen->CreateColormap(pmap)) {
        for (auto *p : pmap->clientPixelsRed)
            Xfree(p);
        Xfree(pmap->red);
        Xfree(pmap);
        return BadAlloc;
    }
    colormaps.push_back(pmap);
    *ppcmap = pmap;
    return Success;
}

void FreeColormap(ColormapPtr pmap)
{
    // The uninstall comes first, while the map is intact, so that the layer's installed pointer
    // does not outlive it. The destroy hook also runs before any of the map's memory goes.
    ScreenPtr s = pmap->pScreen;
    if (s->UninstallColormap)
        s->UninstallColormap(pmap);
    if (s->DestroyColormap)
        s->DestroyColormap(pmap);
    for (auto *p : pmap->clientPixelsRed)
        Xfree(p);
    Xfree(pmap->red);
    for (auto it = colormaps.begin(); it != colormaps.end(); ++it)
        if (*it == pmap) {
            colormaps.erase(it);
            break;
        }
    Xfree(pmap);
}

ColormapPtr LookupColormap(XID mid)
{
    for (ColormapPtr m : colormaps)
        if (m->mid == mid)
            return m;
    return nullptr;
}

ColormapPtr InstalledColormap(ScreenPtr pScreen)
{
    CmapScreenRec *c = cmapPriv(pScreen);
    return c ? c->installed : nullptr;
}

void FreeScreenColormaps(ScreenPtr pScreen)
{
    // FreeColormap erases from this same list, so the walk goes from the end: an erased entry
    // shifts only the ones already visited.
    for (size_t i = colormaps.size(); i-- > 0;)
        if (colormaps[i]->pScreen == pScreen)
            FreeColormap(colormaps[i]);
}
