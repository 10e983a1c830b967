// The planar rotated tile that the tile fillers read: one word per row, the
// row's eight pixels as four plane bytes, already rotated to the tile origin.
#include <cstring>
#include <algorithm>

#include "platform/display/cfb.h"
#include "vga4/vga4planar.h"
#include "vga4/vga4spans.h"

// Builds rotated tiles and fills clipped spans with them. The copy routine here refreshes or
// replaces the cached tile, then pads, rotates across and rotates down; the across step also turns
// packed nibbles into plane bytes, so it must run exactly once per fresh copy, even for a zero
// rotation. The 32-bit filler reads that result one plane at a time through the VGA registers.
// When its GC holds no rotated tile, it hands the spans to the general filler, which works from
// the unrotated tile and applies the pattern origin itself.
void vga4CopyRotateTile(PixmapPtr pSrc, PixmapPtr *ppRotated, int xrot, int yrot)
{
    PixmapPtr p = *ppRotated;
    // Equal stride and height mean the old buffer has exactly the size needed; width and depth may
    // still differ, so they are copied below.
    if (p && p->devKind == pSrc->devKind && p->drawable.height == pSrc->drawable.height) {
        std::memcpy(p->devPrivate.ptr, pSrc->devPrivate.ptr,
                    size_t(pSrc->devKind) * size_t(pSrc->drawable.height));
        p->drawable.width = pSrc->drawable.width;
        p->drawable.depth = pSrc->drawable.depth;
        p->drawable.bitsPerPixel = pSrc->drawable.bitsPerPixel;
        // The reused pixmap now holds different bits, so it needs a new serial number to be seen
        // as changed. The counter restarts at 1, skipping 0.
        if (++globalSerialNumber > 0x10000000ul)
            globalSerialNumber = 1;
        p->drawable.serialNumber = globalSerialNumber;
    } else {
        if (p)
            cfb4DestroyPixmap(p);
        *ppRotated = p = cfb4CopyPixmap(pSrc);
        // The null is already stored in *ppRotated, so no pointer to the destroyed pixmap survives
        // a failed copy.
        if (!p)
            return;
    }
    cfbPadPixmap(p);
    vga4XRotatePixmap(p, xrot);
    if (yrot)
        vga4YRotatePixmap(p, yrot);
}

void vga4XRotatePixmap(PixmapPtr pPix, int xrot)
{
    int w = pPix->drawable.width, h = pPix->drawable.height;
    if (w <= 0)
        return;
    // C++ remainders keep the sign of the dividend, hence the second step: w = 8 and xrot = -3
    // give -3, then 5.
    int b = ((xrot % w) + w) % w;
    auto *bits = static_cast<uint8_t *>(pPix->devPrivate.ptr);
    for (int y = 0; y < h; y++) {
        uint8_t *row = bits + size_t(y) * size_t(pPix->devKind);
        uint32_t word;
        std::memcpy(&word, row, 4);
        // Pixel k becomes old pixel (k - b) mod 8: a rotation by b nibbles.
        if (b & 7)
            word = word << (4 * (b & 7)) | word >> (32 - 4 * (b & 7));
        // Runs outside the rotation test because the plane layout is needed even when b is 0.
        word = vga4_mux(word);
        std::memcpy(row, &word, 4);
    }
}

void vga4YRotatePixmap(PixmapPtr pPix, int yrot)
{
    int h = pPix->drawable.height;
    if (h <= 0)
        return;
    // Old row r ends up at (r + a) mod h: with h = 8 and yrot = 3, row 5 becomes row 0.
    int a = ((yrot % h) + h) % h;
    if (!a)
        return;
    size_t stride = size_t(pPix->devKind);
    auto *bits = static_cast<uint8_t *>(pPix->devPrivate.ptr);
    // In place, so a tall tile needs no buffer: the last a rows to the top.
    std::rotate(bits, bits + size_t(h - a) * stride, bits + size_t(h) * stride);
}

// ---- Tile span fills ----------------------------------------------------------

namespace
{

// Two pixels share a byte, the even one in the low nibble: x = 5 reads the high nibble of byte 2.
uint32_t tilePixel(PixmapPtr t, int x, int y)
{
    const auto *row =
        static_cast<const uint8_t *>(t->devPrivate.ptr) + size_t(y) * size_t(t->devKind);
    return uint32_t(row[x >> 1] >> (4 * (x & 1)) & 0xF);
}

} // namespace

void vga4TileFS(DrawablePtr pDrawable, GCPtr pGC, int nInit, DDXPointPtr pptInit, int *pwidthInit,
                int fSorted)
{
    unsigned pm4 = unsigned(pGC->planemask & 0xF);
    uint32_t pm = vga4pfilldata[pm4];
    if (!pm)
        return;
    PixmapPtr tile = pGC->tile.pixmap;
    if (pGC->tileIsPixel || !tile)
        return;
    vga4ClippedSpans c(pGC, nInit, pptInit, pwidthInit, fSorted);
    if (!c.ok)
        return;
    int w = tile->drawable.width, h = tile->drawable.height;
    if (w <= 0 || h <= 0)
        return;
    // With the drawable at 10, patOrg.x 3 and w = 8 this gives 5, so tile column 0 falls on x = 13
    // and, by repetition, on 5.
    int xorg = pDrawable->x + vga4_mod(pGC->patOrg.x, w) - w;
    int yorg = pDrawable->y + vga4_mod(pGC->patOrg.y, h) - h;
    int alu = pGC->alu;
    fbp base = vga4_info.fbBase;
    for (int i = 0; i < c.n; i++) {
        int x = c.pts.ptr[i].x, y = c.pts.ptr[i].y, n = c.widths.ptr[i];
        int row = vga4_mod(y - yorg, h);
        while (n > 0) {
            int k = vga4_mod(x - xorg, w);
            // Stops at the tile's right edge, so the column index k + done + j never needs
            // wrapping.
            int chunk = std::min(n, w - k);
            // The chunk's source pixels, one destination byte at a time.
            for (int done = 0; done < chunk;) {
                // Splits at 8-pixel boundaries: x = 13 with a chunk of 8 gives 3 pixels from s =
                // 5, then 5 from s = 0.
                int s = (x + done) & 7, cnt = std::min(chunk - done, 8 - s);
                uint32_t src = 0;
                for (int j = 0; j < cnt; j++)
                    src |= tilePixel(tile, k + done + j, row) << (4 * (s + j));
                fbp p = vga4_addr(base, x + done, y);
                if (cnt == 8)
                    vga4_whole_byte(p, alu, src, pm4);
                else
                    vga4_merge_byte(p, alu, src, vga4_pixmask(s, cnt) & pm);
                done += cnt;
            }
            x += chunk;
            n -= chunk;
        }
    }
}

void vga4Tile32FS(DrawablePtr pDrawable, GCPtr pGC, int nInit, DDXPointPtr pptInit, int *pwidthInit,
                  int fSorted)
{
    PixmapPtr rot = cfb4GetGCPrivate(pGC)->pRotatedPixmap;
    if (!rot) {
        vga4TileFS(pDrawable, pGC, nInit, pptInit, pwidthInit, fSorted);
        return;
    }
    unsigned pm4 = unsigned(pGC->planemask & 0xF);
    vga4ClippedSpans c(pGC, nInit, pptInit, pwidthInit, fSorted);
    if (!c.ok || !pm4)
        return;
    int h = rot->drawable.height, alu = pGC->alu;
    fbp base = vga4_info.fbBase;
    const auto *bits = static_cast<const uint8_t *>(rot->devPrivate.ptr);
    for (int i = 0; i < c.n; i++) {
        int x = c.pts.ptr[i].x, y = c.pts.ptr[i].y, n = c.widths.ptr[i];
        if (n <= 0)
            continue;
        // No pattern origin appears here because the rotation already includes it.
        const uint8_t *r = bits + size_t(vga4_mod(y, h)) * size_t(rot->devKind);
        vga4Bytes b = vga4_bytes(x, n);
        fbp p0 = vga4_addr(base, x, y);
        for (int pl = 0; pl < 4; pl++) {
            if (!(pm4 >> pl & 1))
                continue;
            // Map mask takes a bit per plane for writes, read map a plane number: plane 2 is 4 in
            // one and 2 in the other. Both must match, since edges and most raster ops read before
            // writing.
            vga_seq(VGA_SEQ_MAP_MASK, uint8_t(1 << pl));
            vga_gc(VGA_GC_READ_MAP, uint8_t(pl));
            uint8_t colour = r[pl];
            auto edge = [&](fbp q, uint8_t m) {
                uint8_t d = fb_rd(q);
                fb_wr(q, uint8_t((m & vga4_rop(alu, colour, d)) | (~m & d)));
            };
            fbp p = p0;
            if (b.single) {
                edge(p, b.mask);
                continue;
            }
            if (b.left)
                edge(p++, b.left);
            // Copy ignores the destination, so the middle bytes need no reads.
            if (alu == GXcopy) {
                fb_fill(p, colour, size_t(b.middle));
            } else {
                for (int j = 0; j < b.middle; j++) {
                    fbp q = p + j;
                    fb_wr(q, uint8_t(vga4_rop(alu, colour, fb_rd(q))));
                }
            }
            p += b.middle;
            if (b.right)
                edge(p, b.right);
        }
    }
}
