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
              offsetof(vga4InfoRec, visibleWidth) == 8 && offsetof(vga4InfoRec, visibleHeight) == 12 &&
              offsetof(vga4InfoRec, dacBits) == 16 && offsetof(vga4InfoRec, bytesPerLine) == 20 &&
              offsetof(vga4InfoRec, mapSize) == 24 && offsetof(vga4InfoRec, fbBase) == 32);

// GC private of the module (filled by GC validation).
struct vga4PrivGC {
  unsigned char lastDrawableType;
  int xrot, yrot;
};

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
int vga4_mfactor_rows();  // rows the table in use covers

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
bool vga4_wait_retrace();  // bounded; false when no retrace was seen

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
extern "C" __attribute__((visibility("default"))) Bool VLTRvga4Init(int index, ScreenPtr pScreen, int argc, char **argv);
Bool vga4_screenInit(ScreenPtr pScreen);
Bool vga4FinishScreenInit(ScreenPtr pScreen, void *pbits, int xsize, int ysize, int dpix,
                          int dpiy, int width);
Bool vga4CloseScreen(int index, ScreenPtr pScreen);
Bool vga4SaveScreen(ScreenPtr pScreen, int on);
