// Operation slots whose own renderers are still to come. Until then each
// passes its request to the host's generic operation, which reaches the
// frame buffer pixel by pixel through the hooks below, so every slot draws
// correctly (and slowly) through the same access layer.
#include "platform/display/cfb.h"
#include "platform/display/mi.h"
#include "vga4/vga4planar.h"

namespace {

uint8_t pixelAt(ScreenPtr, int x, int y) {
  return uint8_t(vga4_read_pixels(vga4_addr(vga4_info.fbBase, x, y)) >> (4 * (x & 7)) & 0xF);
}

void putPixel(ScreenPtr, int x, int y, uint8_t v) {
  vga4_merge_byte(vga4_addr(vga4_info.fbBase, x, y), GXcopy, vga4pfilldata[v & 0xF],
                  vga4_pixmask(x & 7, 1));
}

const cfbWindowPixelHooks vga4PixelHooks = {pixelAt, putPixel};

}  // namespace

void vga4InstallPixelHooks(ScreenPtr pScreen) { cfbSetWindowPixelHooks(pScreen, &vga4PixelHooks); }

void vga4PutImage(DrawablePtr d, GCPtr gc, int depth, int x, int y, int w, int h, int leftPad,
                  int format, char *pBits) {
  cfb4PutImage(d, gc, depth, x, y, w, h, leftPad, format, pBits);
}
RegionPtr vga4CopyArea(DrawablePtr src, DrawablePtr dst, GCPtr gc, int srcx, int srcy, int w,
                       int h, int dstx, int dsty) {
  return cfb4CopyArea(src, dst, gc, srcx, srcy, w, h, dstx, dsty);
}
RegionPtr vga4CopyPlane(DrawablePtr src, DrawablePtr dst, GCPtr gc, int srcx, int srcy, int w,
                        int h, int dstx, int dsty, unsigned long bitPlane) {
  return cfb4CopyPlane(src, dst, gc, srcx, srcy, w, h, dstx, dsty, bitPlane);
}
