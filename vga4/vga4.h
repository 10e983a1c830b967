// Shared declarations of the 16-colour VGA screen module.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "platform/display/dix.h"
#include "platform/display/svpmi.h"
#include "vga4/vga4hw.h"

struct vga4InfoRec {
    int32_t width, height;
    int32_t visibleWidth, visibleHeight;
    int32_t dacBits;
    int32_t bytesPerLine;
    int32_t mapSize;
    fbp fbBase;
};
static_assert(offsetof(vga4InfoRec, width) == 0 && offsetof(vga4InfoRec, height) == 4 &&
              offsetof(vga4InfoRec, visibleWidth) == 8 &&
              offsetof(vga4InfoRec, visibleHeight) == 12 && offsetof(vga4InfoRec, dacBits) == 16 &&
              offsetof(vga4InfoRec, bytesPerLine) == 20 && offsetof(vga4InfoRec, mapSize) == 24 &&
              offsetof(vga4InfoRec, fbBase) == 32);

// GC private of the module (filled by GC validation).
struct vga4PrivGC {
    int32_t lastDrawableType; // at the last validation: 0 window, else pixmap
    int32_t xrot, yrot;       // pattern origin plus drawable origin at the last rotation
};
static_assert(sizeof(vga4PrivGC) == 12 && offsetof(vga4PrivGC, xrot) == 4 &&
              offsetof(vga4PrivGC, yrot) == 8);

extern vga4InfoRec vga4_info;

// vga4data: tables.
constexpr int VGA4_ROWS_640 = 520, VGA4_ROWS_WIDE = 1032;
extern const std::array<uint8_t, 8> vga4_bitindex;
extern const std::array<uint8_t, 256> vga4_bitflip;
extern const std::array<int32_t, VGA4_ROWS_640> x_by_640;
extern const std::array<int32_t, VGA4_ROWS_WIDE> x_by_800, x_by_1024, x_by_1280;
extern const int32_t *vga4_mfactor;
extern const std::array<uint32_t, 256> mux_pixels_2_planes;
extern const std::array<uint32_t, 256> demux_planes_2_pixels;
extern const std::array<uint32_t, 16> vga4pfilldata;
extern const std::array<uint32_t, 8> vga4starttab, vga4endtab, vga4startpartial, vga4endpartial;
int vga4_mfactor_rows(); // rows the table in use covers

// vga4io: device and mode set-up.
extern svpmi_modeinfo vga4_gmodeinfo, vga4_tmodeinfo;
extern svpmi_func vga4_modedetect, vga4_graphics_init, vga4_svpmi_color, vga4_text_init;
extern char *vga4_mfg;
extern int vga4_xpix, vga4_ypix;
extern int vga4fd;
extern int vga4_start_addr, vga4_shift;
constexpr long VGA4_RETRACE_POLLS = 1000000;
int vga4_vt_init(int index);
int vga4_check_svpmi();
int vga4_init();
void vga4_vt_close();
void vga4InitResolution(int width);
void vga4_clear();
bool vga4_wait_retrace(); // bounded; false when no retrace was seen

// vga4cmap: DAC, attribute controller, colormaps.
struct vga4ScreenPrivRec {
    Bool (*CreateColormap)(ColormapPtr pmap);
    void (*DestroyColormap)(ColormapPtr pmap);
};
extern int vga4ScreenPrivateIndex;
extern const uint16_t vga4StaticValues[16][3];
void vga4_color(int index, int red, int green, int blue);
void vga4_setup_attr();
void vga4UpdateColormap(ScreenPtr pScreen, int first, int count, const unsigned char *red,
                        const unsigned char *green, const unsigned char *blue);
void vga4InitColormapEntries(ScreenPtr pScreen);
Bool vga4CreateDefColormap(ScreenPtr pScreen);
void vga4ResolveColor(uint16_t *pred, uint16_t *pgreen, uint16_t *pblue, VisualPtr pVisual);
Bool vga4StaticCreateColormap(ColormapPtr pmap);
void vga4StaticDestroyColormap(ColormapPtr pmap);

// vga4scrinit: start-up and screen procedures.
extern int vga4GCPrivateIndex, vga4WindowPrivateIndex;
extern unsigned long vga4Generation;
extern WindowPtr vga4ScreenDrawable;
extern "C" __attribute__((visibility("default"))) Bool VLTRvga4Init(int index, ScreenPtr pScreen,
                                                                    int argc, char **argv);
Bool vga4_screenInit(ScreenPtr pScreen);
Bool vga4FinishScreenInit(ScreenPtr pScreen, void *pbits, int xsize, int ysize, int dpix, int dpiy,
                          int width);
Bool vga4CloseScreen(int index, ScreenPtr pScreen);
Bool vga4SaveScreen(ScreenPtr pScreen, int on);

// ---- GCs and their operations ---------------------------------------------

#include "platform/display/gc.h"

inline vga4PrivGC *vga4GetGCPrivate(GCPtr pGC)
{
    return static_cast<vga4PrivGC *>(pGC->devPrivates[vga4GCPrivateIndex].ptr);
}

// The renderers keep their names in the plug-in's symbol table, so a runner
// can tell which one a GC's table holds.
#pragma GCC visibility push(default)

// vga4gc: creation, validation and the operation tables.
extern GCOps vga4NonTEOps, vga4TEOps;
extern GCFuncs vga4GCFuncs;
Bool vga4CreateGC(GCPtr pGC);
void vga4DestroyGC(GCPtr pGC);
void vga4ValidateGC(GCPtr pGC, unsigned long changes, DrawablePtr pDrawable);
struct cfb4PrivGCRec;
GCOps *vga4MatchCommon(GCPtr pGC, cfb4PrivGCRec *devPriv);

// vga4fillsp: solid spans and span transfer.
void vga4SolidFSCopy(DrawablePtr, GCPtr, int n, DDXPointPtr ppt, int *pwidth, int fSorted);
void vga4SolidFS(DrawablePtr, GCPtr, int n, DDXPointPtr ppt, int *pwidth, int fSorted);
void vga4SetSpans(DrawablePtr, GCPtr, char *psrc, DDXPointPtr ppt, int *pwidth, int n, int fSorted);
void vga4SetScanline(int y, int xOrigin, int xStart, int xEnd, const uint32_t *psrc, int alu,
                     fbp fbBase, unsigned long planemask);
void vga4GetSpans(DrawablePtr pDraw, int wMax, DDXPointPtr ppt, int *pwidth, int nspans,
                  unsigned int *pdst);

// vga4fillrct: rectangle fills and the box fillers.
void vga4PolyFillRect(DrawablePtr, GCPtr, int nrect, xRectangle *prect);
void vga4FillRectSolidCopy(DrawablePtr, GCPtr, int nbox, BoxPtr pbox);
void vga4FillRectSolidRop(DrawablePtr, GCPtr, int nbox, BoxPtr pbox);
void vga4FillRectStippleCopy32(DrawablePtr, GCPtr, int nbox, BoxPtr pbox);
void vga4FillRectTileCopy32(DrawablePtr, GCPtr, int nbox, BoxPtr pbox);

// What the module leaves to the host's generic operations reaches window
// pixels through these hooks (vga4pixhooks).
void vga4InstallPixelHooks(ScreenPtr pScreen);

// The renderers of the blit, line, glyph, tile and stipple slots.
void vga4PutImage(DrawablePtr, GCPtr, int depth, int x, int y, int w, int h, int leftPad,
                  int format, char *pBits);
RegionPtr vga4CopyArea(DrawablePtr src, DrawablePtr dst, GCPtr, int srcx, int srcy, int w, int h,
                       int dstx, int dsty);
RegionPtr vga4CopyPlane(DrawablePtr src, DrawablePtr dst, GCPtr, int srcx, int srcy, int w, int h,
                        int dstx, int dsty, unsigned long bitPlane);
void vga4PolyPoint(DrawablePtr, GCPtr, int mode, int npt, DDXPointPtr ppt);
void vga4LineSS(DrawablePtr, GCPtr, int mode, int npt, DDXPointPtr ppt);
void vga4SegmentSS(DrawablePtr, GCPtr, int nseg, xSegment *pSegs);
void vga4LineSD(DrawablePtr, GCPtr, int mode, int npt, DDXPointPtr ppt);
void vga4SegmentSD(DrawablePtr, GCPtr, int nseg, xSegment *pSegs);
void vga4ImageGlyphBlt(DrawablePtr, GCPtr, int x, int y, unsigned nglyph, CharInfoPtr *ppci,
                       void *pglyphBase);
void vga4PolyGlyphBlt(DrawablePtr, GCPtr, int x, int y, unsigned nglyph, CharInfoPtr *ppci,
                      void *pglyphBase);
void vga4TEPolyGlyphBlt(DrawablePtr, GCPtr, int x, int y, unsigned nglyph, CharInfoPtr *ppci,
                        void *pglyphBase);
void vga4TileFS(DrawablePtr, GCPtr, int n, DDXPointPtr ppt, int *pwidth, int fSorted);
void vga4Tile32FS(DrawablePtr, GCPtr, int n, DDXPointPtr ppt, int *pwidth, int fSorted);
void vga4StippleFS(DrawablePtr, GCPtr, int n, DDXPointPtr ppt, int *pwidth, int fSorted);
void vga4Stipple32FS(DrawablePtr, GCPtr, int n, DDXPointPtr ppt, int *pwidth, int fSorted);
void vga4OpaqueStipple32FS(DrawablePtr, GCPtr, int n, DDXPointPtr ppt, int *pwidth, int fSorted);

// vga4tile: the planar rotated tile (one word per row, byte p = plane p of
// the row's eight pixels in frame-buffer bit order); *ppRotated stays null
// when no copy can be made.
void vga4CopyRotateTile(PixmapPtr pSrc, PixmapPtr *ppRotated, int xrot, int yrot);
void vga4XRotatePixmap(PixmapPtr pPix, int xrot);
void vga4YRotatePixmap(PixmapPtr pPix, int yrot);

#pragma GCC visibility pop
