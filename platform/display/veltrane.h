// The maker's frame-buffer screen layer of the display host: screen private,
// device list, pixmap formats, monitor and visual settings, screen saver and
// the colormap layer with its default procedures.
#pragma once

#include "platform/display/dix.h"

typedef void (*VeltraneUpdateColormapProc)(ScreenPtr pScreen, int first, int count,
                                           const unsigned char *red, const unsigned char *green,
                                           const unsigned char *blue);

struct VeltraneScreenPrivRec {
    VeltraneUpdateColormapProc UpdateColormap; // writes entries to the hardware LUT
    unsigned long lutFlags;                    // cleared by modules without LUT quirks
};
extern int veltraneScreenIndex;

// One entry per configured screen, in configuration order.
struct VeltraneFbDevRec {
    const char *instance; // configuration instance name; null: no device
    const char *device;
    const char *module;
};
extern VeltraneFbDevRec veltraneFbDevList[MAXSCREENS];
// Rebuilds the device list from the XSCREENCONFIG sections of the loaded configuration.
void veltraneLoadFbDevList();

struct miPointerScreenFuncRec;
extern const miPointerScreenFuncRec veltranePointerScreenFuncs;

Bool veltraneScreenAllocate(ScreenPtr pScreen);
Bool veltraneScreenInit(ScreenPtr pScreen);
Bool veltraneSaveScreen(ScreenPtr pScreen, int on);
Bool veltraneSetPixmapFormat(const PixmapFormatRec *format);
void veltraneGetMonitorRes(int index, int *xdpi, int *ydpi);
// class_ -1 when the configuration names none; depth 0 likewise.
void veltraneGetVisualInfo(int index, int *class_, int *depth, Bool *grayOnly);

// Colormap layer. A null entry keeps the screen's own procedure.
struct VeltraneCmapProcs {
    void (*WriteLut)(ColormapPtr pmap);
    void (*StoreColors)(ColormapPtr pmap, int ndef, xColorItem *pdefs);
    void (*InstallColormap)(ColormapPtr pmap);
    void (*UninstallColormap)(ColormapPtr pmap);
    Bool (*CreateColormap)(ColormapPtr pmap);
    void (*DestroyColormap)(ColormapPtr pmap);
    void (*ResolveColor)(uint16_t *pred, uint16_t *pgreen, uint16_t *pblue, VisualPtr pVisual);
};

// lutBase: hardware LUT index of pixel 0; lutFlags: reserved, 0.
Bool cmapScreenInit(ScreenPtr pScreen, const VeltraneCmapProcs *procs, int lutBase, int lutFlags,
                    int minInstalled, int maxInstalled);
void cmapCloseScreen(ScreenPtr pScreen);
void veltraneWriteLutDefault(ColormapPtr pmap);
void veltraneStoreColorsDefault(ColormapPtr pmap, int ndef, xColorItem *pdefs);
