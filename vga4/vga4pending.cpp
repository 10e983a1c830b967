// Operation slots whose own renderers are still to come. Until then each
// passes its request to the host's generic operation, which reaches the
// frame buffer pixel by pixel through the hooks below, so every slot draws
// correctly (and slowly) through the same access layer.
#include "platform/display/cfb.h"
#include "platform/display/mi.h"
#include "vga4/vga4planar.h"

namespace {

// Reads the four planes of the byte that holds x as one pixel word and shifts the wanted nibble
// down. The byte's leftmost pixel is in the low nibble: x = 13 is pixel 5 of the row's byte 1, so
// the word moves right by 20 bits.
uint8_t pixelAt(ScreenPtr, int x, int y) {
  return uint8_t(vga4_read_pixels(vga4_addr(vga4_info.fbBase, x, y)) >> (4 * (x & 7)) & 0xF);
}

// Changes one pixel by reading its whole byte, replacing one nibble and writing four planes back,
// so the seven neighbours get the values just read. For x = 13 the mask is 0xF shifted left by 20.
// The hook is given no plane mask or raster function, so v must already be the final pixel value.
void putPixel(ScreenPtr, int x, int y, uint8_t v) {
  vga4_merge_byte(vga4_addr(vga4_info.fbBase, x, y), GXcopy, vga4pfilldata[v & 0xF],
                  vga4_pixmask(x & 7, 1));
}

const cfbWindowPixelHooks vga4PixelHooks = {pixelAt, putPixel};

}  // namespace

// The screen gets the address of a constant with static storage, so the table does not depend on
// the lifetime of any screen.
void vga4InstallPixelHooks(ScreenPtr pScreen) { cfbSetWindowPixelHooks(pScreen, &vga4PixelHooks); }

void vga4PutImage(DrawablePtr d, GCPtr gc, int depth, int x, int y, int w, int h, int leftPad,
                  int format, char *pBits) {
  cfb4PutImage(d, gc, depth, x, y, w, h, leftPad, format, pBits);
}
RegionPtr vga4CopyArea(DrawablePtr src, DrawablePtr dst, GCPtr gc, int srcx, int srcy, int w,
                       int h, int dstx, int dsty) {
  // The exposure region goes back untouched, so ownership passes to the caller of the slot.
  return cfb4CopyArea(src, dst, gc, srcx, srcy, w, h, dstx, dsty);
}
RegionPtr vga4CopyPlane(DrawablePtr src, DrawablePtr dst, GCPtr gc, int srcx, int srcy, int w,
                        int h, int dstx, int dsty, unsigned long bitPlane) {
  return cfb4CopyPlane(src, dst, gc, srcx, srcy, w, h, dstx, dsty, bitPlane);
}
void vga4PolyPoint(DrawablePtr d, GCPtr gc, int mode, int npt, DDXPointPtr ppt) {
  miPolyPoint(d, gc, mode, npt, ppt);
}
void vga4LineSS(DrawablePtr d, GCPtr gc, int mode, int npt, DDXPointPtr ppt) {
  miZeroLine(d, gc, mode, npt, ppt);
}
void vga4SegmentSS(DrawablePtr d, GCPtr gc, int nseg, xSegment *pSegs) {
  miPolySegment(d, gc, nseg, pSegs);
}
void vga4LineSD(DrawablePtr d, GCPtr gc, int mode, int npt, DDXPointPtr ppt) {
  // Same call as in vga4LineSS: the dashes are not among the arguments, so the generic line can
  // learn of them only from the GC.
  miZeroLine(d, gc, mode, npt, ppt);
}
void vga4SegmentSD(DrawablePtr d, GCPtr gc, int nseg, xSegment *pSegs) {
  miPolySegment(d, gc, nseg, pSegs);
}
void vga4ImageGlyphBlt(DrawablePtr d, GCPtr gc, int x, int y, unsigned n, CharInfoPtr *ppci,
                       void *base) {
  miImageGlyphBlt(d, gc, x, y, n, ppci, base);
}
void vga4PolyGlyphBlt(DrawablePtr d, GCPtr gc, int x, int y, unsigned n, CharInfoPtr *ppci,
                      void *base) {
  miPolyGlyphBlt(d, gc, x, y, n, ppci, base);
}
void vga4TEPolyGlyphBlt(DrawablePtr d, GCPtr gc, int x, int y, unsigned n, CharInfoPtr *ppci,
                        void *base) {
  miPolyGlyphBlt(d, gc, x, y, n, ppci, base);
}
void vga4TileFS(DrawablePtr d, GCPtr gc, int n, DDXPointPtr ppt, int *pwidth, int fSorted) {
  // Tile and stipple slots share this filler. Nothing in the arguments tells which slot was taken,
  // so the fill style has to come from the GC.
  cfb4FillSpans(d, gc, n, ppt, pwidth, fSorted);
}
void vga4Tile32FS(DrawablePtr d, GCPtr gc, int n, DDXPointPtr ppt, int *pwidth, int fSorted) {
  cfb4FillSpans(d, gc, n, ppt, pwidth, fSorted);
}
void vga4StippleFS(DrawablePtr d, GCPtr gc, int n, DDXPointPtr ppt, int *pwidth, int fSorted) {
  cfb4FillSpans(d, gc, n, ppt, pwidth, fSorted);
}
void vga4Stipple32FS(DrawablePtr d, GCPtr gc, int n, DDXPointPtr ppt, int *pwidth, int fSorted) {
  cfb4FillSpans(d, gc, n, ppt, pwidth, fSorted);
}
void vga4OpaqueStipple32FS(DrawablePtr d, GCPtr gc, int n, DDXPointPtr ppt, int *pwidth,
                           int fSorted) {
  cfb4FillSpans(d, gc, n, ppt, pwidth, fSorted);
}
