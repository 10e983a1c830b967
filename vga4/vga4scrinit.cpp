// Module entry: builds the X screen over the planar frame buffer.
#include "platform/display/cfb.h"
#include "platform/display/mi.h"
#include "platform/display/veltrane.h"
#include "vga4/pansprite.h"
#include "vga4/vga4.h"
#include "vga4/vga4blt.h"

// Brings up one X screen and takes it down again. VLTRvga4Init runs vga4_start, which allocates
// privates, starts the hardware, registers formats and visuals, installs the screen functions and
// then adds the window record, colormap and panning layer. A failure at a step that returns FALSE
// leads to vga4_abandon, while a running screen ends in vga4CloseScreen. The steps share vga4_info
// for sizes and DAC width, and the private indices below, which are valid for one server
// generation only.
int vga4GCPrivateIndex = -1, vga4WindowPrivateIndex = -1;
// The generation the indices above belong to. It is written only after the three allocations
// succeed, so a partial set is never taken for a complete one.
unsigned long vga4Generation = 0;
WindowPtr vga4ScreenDrawable;

// Depth, bits per pixel, scanline pad. A depth 4 row of 10 pixels takes 40 bits and is padded to
// 64, or 8 bytes.
static const PixmapFormatRec formats[] = {{1, 1, 32}, {4, 4, 32}};

static const VeltraneCmapProcs vga4CmapProcs = {veltraneWriteLutDefault,
                                                veltraneStoreColorsDefault,
                                                nullptr,
                                                nullptr,
                                                nullptr,
                                                nullptr,
                                                nullptr};

Bool vga4_screenInit(ScreenPtr pScreen)
{
    if (serverGeneration != vga4Generation) {
        vga4ScreenPrivateIndex = AllocateScreenPrivateIndex();
        if (vga4ScreenPrivateIndex < 0)
            return FALSE;
        // Nulled at once, so that the test after vga4InitColormapEntries and the free in
        // vga4_free_privates do not meet a stale pointer.
        pScreen->devPrivates[vga4ScreenPrivateIndex].ptr = nullptr;
        vga4GCPrivateIndex = AllocateGCPrivateIndex();
        if (vga4GCPrivateIndex < 0)
            return FALSE;
        vga4WindowPrivateIndex = AllocateWindowPrivateIndex();
        if (vga4WindowPrivateIndex < 0)
            return FALSE;
        vga4Generation = serverGeneration;
    }
    // The window private has size 0: only a pointer slot is reserved, with no storage behind it.
    if (!cfb4AllocatePrivates(pScreen, nullptr, nullptr) ||
        !AllocateGCPrivate(pScreen, vga4GCPrivateIndex, sizeof(vga4PrivGC)) ||
        !AllocateWindowPrivate(pScreen, vga4WindowPrivateIndex, 0))
        return FALSE;
    // Has to come after cfb4SetupScreen, so that the module's functions replace whatever that call
    // put in these slots.
    pScreen->GetSpans = vga4GetSpans;
    pScreen->CreateGC = vga4CreateGC;
    pScreen->GetImage = vga4GetImage;
    pScreen->CopyWindow = vga4CopyWindow;
    // The host's generic slots still reach window pixels through these hooks.
    vga4InstallPixelHooks(pScreen);
    pScreen->PaintWindowBackground = miPaintWindow;
    pScreen->PaintWindowBorder = miPaintWindow;
    vga4InitColormapEntries(pScreen);
    // vga4InitColormapEntries gives no result that is tested here, so a slot that is still null is
    // the sign of failure.
    if (!pScreen->devPrivates[vga4ScreenPrivateIndex].ptr)
        return FALSE; // no screen private
    pScreen->devPrivates[cfbScreenFuncPrivateIndex].ptr = nullptr;
    return TRUE;
}

Bool vga4FinishScreenInit(ScreenPtr pScreen, void *pbits, int xsize, int ysize, int dpix, int dpiy,
                          int width)
{
    VisualPtr visuals;
    DepthPtr depths;
    int nvisuals, ndepths, rootdepth;
    VisualID defaultVisual;
    if (!cfbInitVisuals(&visuals, &depths, &nvisuals, &ndepths, &rootdepth, &defaultVisual,
                        1ul << 3, vga4_info.dacBits))
        return FALSE;
    // Kept because miScreenInit sets devPrivate. The new value is moved to the cfb4 slot below and
    // the old one put back.
    void *oldDevPrivate = pScreen->devPrivate;
    if (!miScreenInit(pScreen, pbits, xsize, ysize, dpix, dpiy, width, rootdepth, ndepths, depths,
                      defaultVisual, nvisuals, visuals, nullptr)) {
        // The screen takes over these arrays only when miScreenInit succeeds, so on failure they
        // are released here.
        Xfree(depths[0].vids);
        Xfree(depths);
        Xfree(visuals);
        return FALSE;
    }
    // Set before miInitializeBackingStore, which wraps CloseScreen. In the other order this
    // assignment would throw the wrapper away.
    pScreen->CloseScreen = vga4CloseScreen;
    miInitializeBackingStore(pScreen, &vga4BSFuncRec);
    pScreen->devPrivates[cfb4ScreenPrivateIndex].ptr = pScreen->devPrivate;
    pScreen->devPrivate = oldDevPrivate;
    return TRUE;
}

// The maker private and the module's own: freed at close rather than kept,
// as the next generation allocates new ones.
static void vga4_free_privates(ScreenPtr pScreen)
{
    if (veltraneScreenIndex >= 0) {
        Xfree(pScreen->devPrivates[veltraneScreenIndex].ptr);
        pScreen->devPrivates[veltraneScreenIndex].ptr = nullptr;
    }
    // An index from an earlier generation must not be used on this screen. A start that failed
    // before vga4Generation was recorded had not yet reached vga4InitColormapEntries, so it has no
    // record to free here.
    if (vga4Generation == serverGeneration && vga4ScreenPrivateIndex >= 0) {
        Xfree(pScreen->devPrivates[vga4ScreenPrivateIndex].ptr);
        pScreen->devPrivates[vga4ScreenPrivateIndex].ptr = nullptr;
    }
}

// Releases what a failed start-up allocated, so a failed screen leaves nothing behind.
static Bool vga4_abandon(ScreenPtr pScreen)
{
    // Failed after the panning and pointer layers came up: they unwind
    // themselves, stopping short of the module's close (released below).
    if (pScreen->CloseScreen == PanningSpriteCloseScreen) {
        if (miPointerScreenPtr ptr = miPointerScreen(pScreen))
            ptr->CloseScreen = nullptr;
        pScreen->CloseScreen(pScreen->myNum, pScreen);
        pScreen->CloseScreen = nullptr;
    }
    cfbSetWindowPixelHooks(pScreen, nullptr);
    vga4_free_privates(pScreen);
    cfb4CloseScreen(pScreen->myNum, pScreen);
    vga4ScreenDrawable = nullptr;
    return FALSE;
}

static Bool vga4_start(int index, ScreenPtr pScreen);

// C linkage and default visibility keep the plain name exported, so it can be looked up in the
// loaded module.
extern "C" __attribute__((visibility("default"))) Bool VLTRvga4Init(int index, ScreenPtr pScreen,
                                                                    int argc, char **argv)
{
    (void)argc;
    (void)argv;
    // vga4_abandon runs only when vga4_start returns FALSE, and it returns FALSE itself, so the
    // caller still sees the failure.
    return vga4_start(index, pScreen) || vga4_abandon(pScreen);
}

// A failing step returns at once without undoing anything; vga4_abandon must therefore cope with a
// stop at any of these returns.
static Bool vga4_start(int index, ScreenPtr pScreen)
{
    // A writable copy, so the constant table cannot be changed through the pointer given to
    // cmapScreenInit.
    VeltraneCmapProcs procs = vga4CmapProcs;
    if (!veltraneScreenAllocate(pScreen))
        return FALSE;
    auto *maker =
        static_cast<VeltraneScreenPrivRec *>(pScreen->devPrivates[veltraneScreenIndex].ptr);

    if (vga4_vt_init(index) == -1)
        return FALSE;
    for (const PixmapFormatRec &f : formats)
        if (!veltraneSetPixmapFormat(&f))
            return FALSE;

    defaultColorVisualClass = StaticColor;
    int xdpi, ydpi;
    veltraneGetMonitorRes(index, &xdpi, &ydpi);
    int vclass, vdepth;
    Bool grayOnly;
    veltraneGetVisualInfo(index, &vclass, &vdepth, &grayOnly);
    // Depth 0 means no preference and passes through. Any other value but 4 is reported and
    // replaced: 8 becomes 4.
    if (vdepth != 0 && vdepth != 4) {
        ErrorF("16 Color VGA's only supports depth 4 visual classes\n");
        vdepth = 4;
    }
    if (!cfbSetDefaultVisual(vclass, vdepth))
        return FALSE;
    if (!cfbSetVisualTypes(1, 0, 1))
        return FALSE;
    // A gray-only display gets just the two gray classes. Otherwise StaticColor is registered
    // first, then the gray classes and PseudoColor.
    if (grayOnly) {
        if (!cfbSetVisualTypes(4, StaticGrayMask | GrayScaleMask, vga4_info.dacBits))
            return FALSE;
    } else if (!cfbSetVisualTypes(4, StaticColorMask, vga4_info.dacBits) ||
               !cfbSetVisualTypes(4, StaticGrayMask | GrayScaleMask | PseudoColorMask,
                                  vga4_info.dacBits)) {
        return FALSE;
    }

    if (!cfb4SetupScreen(pScreen, nullptr, vga4_info.width, vga4_info.height, monitorResolution,
                         monitorResolution, vga4_info.width))
        return FALSE;
    if (!vga4_screenInit(pScreen))
        return FALSE;
    if (!vga4FinishScreenInit(pScreen, nullptr, vga4_info.width, vga4_info.height, xdpi, ydpi,
                              vga4_info.width))
        return FALSE;

    // Zeroed, so fields not set below start as null or 0. The record describes the full virtual
    // screen, not just the visible part.
    vga4ScreenDrawable = static_cast<WindowPtr>(Xcalloc(sizeof(WindowRec)));
    if (!vga4ScreenDrawable)
        return FALSE;
    DrawableRec &d = vga4ScreenDrawable->drawable;
    d.type = DRAWABLE_WINDOW;
    d.depth = 4;
    d.bitsPerPixel = 4;
    d.pScreen = pScreen;
    d.serialNumber = 0;
    d.x = d.y = 0;
    d.width = uint16_t(vga4_info.width);
    d.height = uint16_t(vga4_info.height);
    vga4ScreenDrawable->realized = TRUE;
    vga4ScreenDrawable->backStorage = nullptr;
    // Must follow vga4FinishScreenInit, which stores its own values in both of these places.
    pScreen->devPrivates[cfb4ScreenPrivateIndex].ptr = vga4ScreenDrawable;
    pScreen->devPrivate = vga4ScreenDrawable;

    maker->UpdateColormap = vga4UpdateColormap;
    maker->lutFlags = 0;
    if (FlipPixels) {
        pScreen->whitePixel = 1;
        pScreen->blackPixel = 0;
    } else {
        pScreen->whitePixel = 0;
        pScreen->blackPixel = 1;
    }
    // FatalError ends the server, so this failure does not go through vga4_abandon.
    if (!cmapScreenInit(pScreen, &procs, 0, 0, 0, 1))
        FatalError("vga4Init: colormap initialization failed\n");
    // Its result does not matter: without the layer the view simply stays put.
    PanningSpriteInitialize(pScreen, &veltranePointerScreenFuncs, vga4_info.visibleWidth,
                            vga4_info.visibleHeight, vga4_info.width, vga4_info.height,
                            vga4PanningRoutine);
    veltraneScreenInit(pScreen);
    pScreen->SaveScreen = vga4SaveScreen;
    veltraneSaveScreen(pScreen, SCREEN_SAVER_OFF);
    // A failure here comes after the panning and pointer layers are up, the case vga4_abandon
    // tests for first.
    return vga4CreateDefColormap(pScreen);
}

Bool vga4CloseScreen(int index, ScreenPtr pScreen)
{
    // The hooks go before cfb4CloseScreen, and the private records are freed last.
    vga4_vt_close();
    cfbSetWindowPixelHooks(pScreen, nullptr); // the frame buffer goes with the screen
    cfb4CloseScreen(index, pScreen);
    vga4ScreenDrawable = nullptr;
    vga4_free_privates(pScreen);
    return TRUE;
}

Bool vga4SaveScreen(ScreenPtr pScreen, int on)
{
    (void)pScreen;
    // Only restarts the idle timer; the display hardware is not touched.
    if (on == SCREEN_SAVER_FORCER) {
        SetTimeSinceLastInputEvent();
    } else if (on == SCREEN_SAVER_ON) {
        // Reading 0x3DA resets the attribute controller's flip-flop, so the next write to 0x3C0 is
        // taken as an index and not as palette data. An index with bit 5 clear blanks the display.
        vga_inb(0x3DA);
        vga_outb(0x3C0, 0x00);
    } else {
        // Any remaining value of on unblanks: 0x20 sets bit 5, which gives the palette back to the
        // display.
        vga_inb(0x3DA);
        vga_outb(0x3C0, 0x20);
    }
    return TRUE;
}
