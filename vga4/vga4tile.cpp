// The planar rotated tile that the tile fillers read: one word per row, the
// row's eight pixels as four plane bytes, already rotated to the tile origin.
#include <cstring>
#include <algorithm>

#include "platform/display/cfb.h"
#include "vga4/vga4planar.h"

void vga4CopyRotateTile(PixmapPtr pSrc, PixmapPtr *ppRotated, int xrot, int yrot) {
  PixmapPtr p = *ppRotated;
  if (p && p->devKind == pSrc->devKind && p->drawable.height == pSrc->drawable.height) {
    std::memcpy(p->devPrivate.ptr, pSrc->devPrivate.ptr,
                size_t(pSrc->devKind) * size_t(pSrc->drawable.height));
    p->drawable.width = pSrc->drawable.width;
    p->drawable.depth = pSrc->drawable.depth;
    p->drawable.bitsPerPixel = pSrc->drawable.bitsPerPixel;
    if (++globalSerialNumber > 0x10000000ul) globalSerialNumber = 1;
    p->drawable.serialNumber = globalSerialNumber;
  } else {
    if (p) cfb4DestroyPixmap(p);
    *ppRotated = p = cfb4CopyPixmap(pSrc);
    if (!p) return;
  }
  cfbPadPixmap(p);
  vga4XRotatePixmap(p, xrot);
  if (yrot) vga4YRotatePixmap(p, yrot);
}

void vga4XRotatePixmap(PixmapPtr pPix, int xrot) {
  int w = pPix->drawable.width, h = pPix->drawable.height;
  if (w <= 0) return;
  int b = ((xrot % w) + w) % w;
  auto *bits = static_cast<uint8_t *>(pPix->devPrivate.ptr);
  for (int y = 0; y < h; y++) {
    uint8_t *row = bits + size_t(y) * size_t(pPix->devKind);
    uint32_t word;
    std::memcpy(&word, row, 4);
    // Pixel k becomes old pixel (k - b) mod 8: a rotation by b nibbles.
    if (b & 7) word = word << (4 * (b & 7)) | word >> (32 - 4 * (b & 7));
    word = vga4_mux(word);
    std::memcpy(row, &word, 4);
  }
}

void vga4YRotatePixmap(PixmapPtr pPix, int yrot) {
  int h = pPix->drawable.height;
  if (h <= 0) return;
  int a = ((yrot % h) + h) % h;
  if (!a) return;
  size_t stride = size_t(pPix->devKind);
  auto *bits = static_cast<uint8_t *>(pPix->devPrivate.ptr);
  // In place, so a tall tile needs no buffer: the last a rows to the top.
  std::rotate(bits, bits + size_t(h - a) * stride, bits + size_t(h) * stride);
}
