// The blit clip driver, the worker dispatch, CopyArea and CopyPlane, and the
// GXcopy workers between the screen and packed pixmaps.
#include <cstring>

#include "platform/display/cfb.h"
#include "platform/display/window.h"
#include "vga4/vga4blt.h"
#include "vga4/vga4planar.h"

unsigned long vga4_1to4_fg, vga4_1to4_bg;

namespace {

bool isWindow(DrawablePtr d) { return d->type == DRAWABLE_WINDOW; }

BoxRec clampBox(long x1, long y1, long x2, long y2) {
  auto c = [](long v) { return int16_t(v < -32768 ? -32768 : v > 32767 ? 32767 : v); };
  return {c(x1), c(y1), c(x2), c(y2)};
}

}  // namespace

// ---- Box order -------------------------------------------------------------

vga4BoxOrder::vga4BoxOrder(RegionPtr rgn, DDXPointPtr ppt) {
  n = REGION_NUM_RECTS(rgn);
  boxes = REGION_RECTS(rgn);
  pts = ppt;
  if (n == 0) return;
  upwards = ppt[0].y < boxes[0].y1;
  leftwards = ppt[0].x < boxes[0].x1;
  if (!upwards && !leftwards) return;
  ownBoxes = static_cast<BoxPtr>(Xalloc(sizeof(BoxRec) * unsigned(n)));
  ownPts = ownBoxes ? static_cast<DDXPointPtr>(Xalloc(sizeof(DDXPointRec) * unsigned(n))) : nullptr;
  if (!ownBoxes || !ownPts) {
    ok = false;
    return;
  }
  // Bands in reverse when going up; boxes of a band in reverse when going left.
  int out = 0;
  auto emitBand = [&](int first, int last) {
    if (leftwards)
      for (int i = last; i >= first; i--) ownBoxes[out] = boxes[i], ownPts[out++] = ppt[i];
    else
      for (int i = first; i <= last; i++) ownBoxes[out] = boxes[i], ownPts[out++] = ppt[i];
  };
  if (upwards) {
    int end = n - 1;
    while (end >= 0) {
      int start = end;
      while (start > 0 && boxes[start - 1].y1 == boxes[end].y1) start--;
      emitBand(start, end);
      end = start - 1;
    }
  } else {
    int start = 0;
    while (start < n) {
      int end = start;
      while (end + 1 < n && boxes[end + 1].y1 == boxes[start].y1) end++;
      emitBand(start, end);
      start = end + 1;
    }
  }
  boxes = ownBoxes;
  pts = ownPts;
}

vga4BoxOrder::~vga4BoxOrder() {
  Xfree(ownBoxes);
  Xfree(ownPts);
}

// ---- Row writer -------------------------------------------------------------

void vga4_write_row(fbp row, int x, int w, const uint32_t *planes, int alu, unsigned pm4) {
  vga4Bytes b = vga4_bytes(x, w);
  int n = b.single ? 1 : (b.left ? 1 : 0) + b.middle + (b.right ? 1 : 0);
  fbp p0 = row + ptrdiff_t(x >> 3);
  bool useDst = vga4_rop_uses_dst(alu);
  for (int pl = 0; pl < 4; pl++) {
    if (!(pm4 >> pl & 1)) continue;
    vga_seq(VGA_SEQ_MAP_MASK, uint8_t(1 << pl));
    vga_gc(VGA_GC_READ_MAP, uint8_t(pl));
    for (int i = 0; i < n; i++) {
      uint8_t mask = 0xFF;
      if (b.single) mask = b.mask;
      else if (i == 0 && b.left) mask = b.left;
      else if (i == n - 1 && b.right) mask = b.right;
      uint8_t s = uint8_t(planes[i] >> (8 * pl));
      fbp q = p0 + i;
      if (mask == 0xFF && !useDst) {
        fb_wr(q, uint8_t(vga4_rop(alu, s, 0)));
      } else {
        uint8_t d = fb_rd(q);
        uint8_t r = uint8_t(vga4_rop(alu, s, d));
        fb_wr(q, uint8_t((r & mask) | (d & ~mask)));
      }
    }
  }
}

void vga4_stack_pixmap(PixmapRec &pix, ScreenPtr pScreen, int depth, int bpp, int width,
                       int height, int devKind, void *bits) {
  std::memset(&pix, 0, sizeof pix);
  pix.drawable.type = DRAWABLE_PIXMAP;
  pix.drawable.class_ = 0;
  pix.drawable.depth = uint8_t(depth);
  pix.drawable.bitsPerPixel = uint8_t(bpp);
  pix.drawable.id = 0;
  pix.drawable.x = pix.drawable.y = 0;
  pix.drawable.width = uint16_t(width);
  pix.drawable.height = uint16_t(height);
  pix.drawable.pScreen = pScreen;
  pix.drawable.serialNumber = NEXT_SERIAL_NUMBER();
  pix.refcnt = 1;
  pix.devKind = devKind;
  pix.devPrivate.ptr = bits;
}

// ---- Clip driver -------------------------------------------------------------

RegionPtr vga4BitBlt(DrawablePtr pSrc, DrawablePtr pDst, GCPtr pGC, int srcx, int srcy, int width,
                     int height, int dstx, int dsty, vga4BltWorker doBitBlt,
                     unsigned long bitPlane) {
  ScreenPtr pScreen = pDst->pScreen;
  cfb4PrivGCPtr priv = cfb4GetGCPrivate(pGC);
  const int origSx = srcx, origSy = srcy, origDx = dstx, origDy = dsty;
  if (pSrc != pDst && pScreen->SourceValidate) pScreen->SourceValidate(pSrc, srcx, srcy, width, height);
  srcx += pSrc->x;
  srcy += pSrc->y;

  RegionPtr srcClip = nullptr, freeSrcClip = nullptr;
  bool fastClip = false;
  if (!isWindow(pSrc)) {
    if (pSrc == pDst && pGC->clientClipType == CT_NONE) srcClip = priv->pCompositeClip;
    else fastClip = true;
  } else if (pGC->subWindowMode == IncludeInferiors) {
    WindowPtr w = reinterpret_cast<WindowPtr>(pSrc);
    if (!w->parent) fastClip = true;
    else if (pSrc == pDst && pGC->clientClipType == CT_NONE) srcClip = priv->pCompositeClip;
    else srcClip = freeSrcClip = NotClippedByChildren(w);
    if (!fastClip && !srcClip) return nullptr;
  } else {
    srcClip = &reinterpret_cast<WindowPtr>(pSrc)->clipList;
  }

  long x2 = long(srcx) + width, y2 = long(srcy) + height;
  if (x2 > 32767) x2 = 32767;
  if (y2 > 32767) y2 = 32767;
  BoxRec box = clampBox(srcx, srcy, x2, y2);
  bool fastExpose = false;
  RegionRec rgnDst;
  pixman_region_init(&rgnDst);
  if (fastClip) {
    fastExpose = true;
    BoxRec lim = clampBox(pSrc->x, pSrc->y, long(pSrc->x) + pSrc->width, long(pSrc->y) + pSrc->height);
    if (box.x1 < lim.x1) box.x1 = lim.x1, fastExpose = false;
    if (box.y1 < lim.y1) box.y1 = lim.y1, fastExpose = false;
    if (box.x2 > lim.x2) box.x2 = lim.x2, fastExpose = false;
    if (box.y2 > lim.y2) box.y2 = lim.y2, fastExpose = false;
  } else if (box.x1 < box.x2 && box.y1 < box.y2) {
    pixman_region_init_with_extents(&rgnDst, &box);
    pixman_region_intersect(&rgnDst, &rgnDst, srcClip);
  }

  dstx += pDst->x;
  dsty += pDst->y;
  auto release = [&] {
    pixman_region_fini(&rgnDst);
    if (freeSrcClip) pScreen->RegionDestroy(freeSrcClip);
  };
  if (isWindow(pDst) && !reinterpret_cast<WindowPtr>(pDst)->realized) {
    release();
    return nullptr;
  }
  int dx = srcx - dstx, dy = srcy - dsty;
  RegionPtr comp = priv->pCompositeClip;
  if (fastClip) {
    box = clampBox(long(box.x1) - dx, long(box.y1) - dy, long(box.x2) - dx, long(box.y2) - dy);
    if (box.x1 < box.x2 && box.y1 < box.y2) {
      if (REGION_NUM_RECTS(comp) == 1) {
        BoxPtr c = REGION_RECTS(comp);
        BoxRec r = {std::max(box.x1, c->x1), std::max(box.y1, c->y1), std::min(box.x2, c->x2),
                    std::min(box.y2, c->y2)};
        if (r.x1 < r.x2 && r.y1 < r.y2) pixman_region_reset(&rgnDst, &r);
      } else {
        pixman_region_reset(&rgnDst, &box);
        pixman_region_intersect(&rgnDst, &rgnDst, comp);
      }
    }
  } else {
    pixman_region_translate(&rgnDst, -dx, -dy);
    pixman_region_intersect(&rgnDst, &rgnDst, comp);
  }

  int n = pixman_region_not_empty(&rgnDst) ? REGION_NUM_RECTS(&rgnDst) : 0;
  if (n && width && height) {
    DDXPointPtr pts = static_cast<DDXPointPtr>(Xalloc(sizeof(DDXPointRec) * unsigned(n)));
    if (!pts) {
      release();
      return nullptr;
    }
    BoxPtr pb = REGION_RECTS(&rgnDst);
    for (int i = 0; i < n; i++) pts[i] = {int16_t(pb[i].x1 + dx), int16_t(pb[i].y1 + dy)};
    doBitBlt(pSrc, pDst, pGC->alu, &rgnDst, pts, pGC->planemask, bitPlane);
    Xfree(pts);
  }
  RegionPtr exposed = nullptr;
  if (priv->fExpose && !fastExpose)
    exposed = miHandleExposures(pSrc, pDst, pGC, origSx, origSy, width, height, origDx, origDy,
                                bitPlane);
  release();
  return exposed;
}

// ---- Dispatch and GC operations ------------------------------------------------

namespace {

vga4BltWorker chooseWorker(DrawablePtr pSrc, DrawablePtr pDst, int alu, unsigned long planemask) {
  bool copy = alu == GXcopy && (planemask & 0xF) == 0xF;
  if (!isWindow(pSrc)) return copy ? vga4DoBitbltCopyPS : vga4DoBitbltGeneralPS;
  if (!isWindow(pDst)) return copy ? vga4DoBitbltCopySP : vga4DoBitbltGeneralSP;
  return copy ? vga4DoBitbltCopySS : vga4DoBitbltGeneralSS;
}

}  // namespace

void vga4DoBitblt(DrawablePtr pSrc, DrawablePtr pDst, int alu, RegionPtr prgnDst,
                  DDXPointPtr pptSrc, unsigned long planemask, unsigned long bitPlane) {
  if (!isWindow(pSrc) && !isWindow(pDst)) {
    cfb4DoBitblt(pSrc, pDst, alu, prgnDst, pptSrc, planemask, bitPlane);
    return;
  }
  chooseWorker(pSrc, pDst, alu, planemask)(pSrc, pDst, alu, prgnDst, pptSrc, planemask, bitPlane);
}

RegionPtr vga4CopyArea(DrawablePtr pSrc, DrawablePtr pDst, GCPtr pGC, int srcx, int srcy, int w,
                       int h, int dstx, int dsty) {
  if (!isWindow(pSrc) && !isWindow(pDst))
    return cfb4CopyArea(pSrc, pDst, pGC, srcx, srcy, w, h, dstx, dsty);
  return vga4BitBlt(pSrc, pDst, pGC, srcx, srcy, w, h, dstx, dsty,
                    chooseWorker(pSrc, pDst, pGC->alu, pGC->planemask), 0);
}

RegionPtr vga4CopyPlane(DrawablePtr pSrc, DrawablePtr pDst, GCPtr pGC, int srcx, int srcy, int w,
                        int h, int dstx, int dsty, unsigned long bitPlane) {
  // The 1-bit worker draws on the frame buffer only: a packed pixmap
  // destination of the same depth goes to mi like any other pair.
  if (pGC->alu == GXcopy && pSrc->bitsPerPixel == 1 && pDst->bitsPerPixel == 4 && isWindow(pDst)) {
    if (bitPlane == 1) {
      vga4_1to4_fg = pGC->fgPixel;
      vga4_1to4_bg = pGC->bgPixel;
      return vga4BitBlt(pSrc, pDst, pGC, srcx, srcy, w, h, dstx, dsty, vga4CopyPlane1to4, bitPlane);
    }
    return miHandleExposures(pSrc, pDst, pGC, srcx, srcy, w, h, dstx, dsty, bitPlane);
  }
  // The plane worker copies the plane's bits as they are, which is what a
  // foreground of 1 and a background of 0 make of them; other colours go to mi.
  if (isWindow(pSrc) && pSrc->bitsPerPixel == 4 && pDst->bitsPerPixel == 1 &&
      (pGC->fgPixel & 1) == 1 && (pGC->bgPixel & 1) == 0)
    return vga4BitBlt(pSrc, pDst, pGC, srcx, srcy, w, h, dstx, dsty, vga4CopyPlane4to1, bitPlane);
  return miCopyPlane(pSrc, pDst, pGC, srcx, srcy, w, h, dstx, dsty, bitPlane);
}

// ---- GXcopy workers -------------------------------------------------------------

// Screen to screen, all planes. Equal bit offsets move the middle of each
// row through the latches (write mode 1); the edges, and every byte of a
// misaligned copy, go plane by plane.
void vga4DoBitbltCopySS(DrawablePtr pSrc, DrawablePtr pDst, int, RegionPtr prgnDst,
                        DDXPointPtr pptSrc, unsigned long, unsigned long) {
  vga4BoxOrder ord(prgnDst, pptSrc);
  if (!ord.ok || ord.n == 0) return;
  if ((ord.pts[0].x & 7) != (ord.boxes[0].x1 & 7)) {
    vga4DoBitbltGeneralSS(pSrc, pDst, GXcopy, prgnDst, pptSrc, 0xF, 0);
    return;
  }
  fbp base = vga4_info.fbBase;
  for (int i = 0; i < ord.n; i++) {
    const BoxRec &b = ord.boxes[i];
    int w = b.x2 - b.x1, h = b.y2 - b.y1;
    int sx = ord.pts[i].x, sy0 = ord.pts[i].y;
    vga4Bytes bytes = vga4_bytes(b.x1, w);
    for (int k = 0; k < h; k++) {
      int r = ord.upwards ? h - 1 - k : k;
      fbp drow = vga4_addr(base, 0, b.y1 + r), srow = vga4_addr(base, 0, sy0 + r);
      fbp d0 = drow + ptrdiff_t(b.x1 >> 3), s0 = srow + ptrdiff_t(sx >> 3);
      auto edge = [&](int off, uint8_t mask) {
        for (int pl = 0; pl < 4; pl++) {
          vga_seq(VGA_SEQ_MAP_MASK, uint8_t(1 << pl));
          vga_gc(VGA_GC_READ_MAP, uint8_t(pl));
          uint8_t s = fb_rd(s0 + off), d = fb_rd(d0 + off);
          fb_wr(d0 + off, uint8_t((d & ~mask) | (s & mask)));
        }
      };
      if (bytes.single) {
        edge(0, bytes.mask);
        continue;
      }
      int mid0 = bytes.left ? 1 : 0;
      auto middle = [&] {
        if (bytes.middle == 0) return;
        vga_gc(VGA_GC_MODE, 1);
        vga_seq(VGA_SEQ_MAP_MASK, 0xF);
        fb_move(d0 + mid0, s0 + mid0, size_t(bytes.middle), ord.leftwards);
        vga_gc(VGA_GC_MODE, 0);
      };
      // Moving right: the right end first, so no source byte is overwritten
      // before it is read.
      if (ord.leftwards) {
        if (bytes.right) edge(mid0 + bytes.middle, bytes.right);
        middle();
        if (bytes.left) edge(0, bytes.left);
      } else {
        if (bytes.left) edge(0, bytes.left);
        middle();
        if (bytes.right) edge(mid0 + bytes.middle, bytes.right);
      }
    }
  }
}

void vga4DoBitbltCopyPS(DrawablePtr pSrc, DrawablePtr pDst, int, RegionPtr prgnDst,
                        DDXPointPtr pptSrc, unsigned long, unsigned long) {
  vga4DoBitbltGeneralPS(pSrc, pDst, GXcopy, prgnDst, pptSrc, 0xF, 0);
}

void vga4DoBitbltCopySP(DrawablePtr pSrc, DrawablePtr pDst, int, RegionPtr prgnDst,
                        DDXPointPtr pptSrc, unsigned long, unsigned long) {
  vga4DoBitbltGeneralSP(pSrc, pDst, GXcopy, prgnDst, pptSrc, 0xF, 0);
}
