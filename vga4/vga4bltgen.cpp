// Blit workers for any raster op and plane mask. Screen destinations work
// plane by plane on plane bytes (only the planes of the mask are touched);
// the packed-pixmap destination works on pixel words.
#include <cstring>

#include "vga4/vga4blt.h"
#include "vga4/vga4planar.h"

namespace
{

// Bytes first..last of one source row, 0 outside.
struct SrcRun {
    // The defaults describe an empty run, so at() answers 0 for every index without touching the
    // null buf.
    int first = 0, last = -1;
    const uint8_t *buf = nullptr;
    // The index is a byte position in the screen row, not in buf: with first = 5 and last = 7,
    // at(6) reads buf[1].
    uint8_t at(int i) const { return i >= first && i <= last ? buf[i - first] : 0; }
};

// Eight source bits starting at bit position pos (bit 7 of a byte leftmost).
inline uint8_t alignedByte(const SrcRun &r, int pos)
{
    // A negative pos still works, because the arithmetic shift and the mask both round downwards:
    // pos = -3 gives byte -1, bit 5.
    int i = pos >> 3, o = pos & 7;
    if (o == 0)
        return r.at(i);
    // At pos = 13, i is 1 and o is 5: the low three bits of byte 1 become the top three, and the
    // top five bits of byte 2 fill the rest. The cast drops what was shifted past bit 7.
    return uint8_t(r.at(i) << o | r.at(i + 1) >> (8 - o));
}

// Going through memcpy lets p have any alignment and keeps clear of aliasing rules, since rows are
// addressed as bytes.
uint32_t loadWord(const uint8_t *p)
{
    uint32_t w;
    std::memcpy(&w, p, 4);
    return w;
}
void storeWord(uint8_t *p, uint32_t w)
{
    std::memcpy(p, &w, 4);
}

// Pixel word of packed pixels x .. x + 7 of a row of rowBytes, 0 outside it.
uint32_t packedWord(const uint8_t *row, int rowBytes, int x)
{
    // The leftmost pixel sits in the lowest nibble, so moving left means shifting right: x = 10
    // gives i = 1 and o = 2, and the result is word 1 >> 8 joined with word 2 << 24.
    int i = x >> 3, o = x & 7;
    // A word counts as present when all four of its bytes lie within the row; otherwise it reads
    // as 0.
    auto word = [&](int k) { return k >= 0 && 4 * k + 4 <= rowBytes ? loadWord(row + 4 * k) : 0u; };
    // The aligned case must leave here, as the formula below would shift a 32-bit word by 32,
    // which is undefined.
    if (o == 0)
        return word(i);
    return word(i) >> (4 * o) | word(i + 1) << (32 - 4 * o);
}

} // namespace

// Gathers one word per destination byte in planes, with plane p in bits 8p to 8p + 7, then hands
// the row to vga4_write_row, which gets the raster op and plane mask. Boxes and their source
// points come from ord, not from the arguments, because overlapping copies depend on the order.
void vga4DoBitbltGeneralSS(DrawablePtr, DrawablePtr, int alu, RegionPtr prgnDst, DDXPointPtr pptSrc,
                           unsigned long planemask, unsigned long)
{
    unsigned pm4 = unsigned(planemask & 0xF);
    vga4BoxOrder ord(prgnDst, pptSrc);
    if (!ord.ok || ord.n == 0 || pm4 == 0)
        return;
    fbp base = vga4_info.fbBase;
    bool useSrc = vga4_rop_uses_src(alu);
    uint8_t srcBuf[VGA4_ROW_WORDS / 4 + 4];
    uint32_t planes[VGA4_ROW_WORDS / 4 + 4];
    for (int i = 0; i < ord.n; i++) {
        const BoxRec &b = ord.boxes[i];
        int w = b.x2 - b.x1, h = b.y2 - b.y1;
        int ddx = ord.pts[i].x - b.x1;
        // Counts the destination bytes touched, partial ones included: x1 = 5 and x2 = 17 give 2 -
        // 0 + 1 = 3.
        int nDst = ((b.x2 - 1) >> 3) - (b.x1 >> 3) + 1;
        SrcRun run;
        run.first = (ord.pts[i].x) >> 3;
        run.last = (ord.pts[i].x + w - 1) >> 3;
        run.buf = srcBuf;
        for (int k = 0; k < h; k++) {
            // When ord asks for it, rows run bottom to top, so that a copy moving down the screen
            // reads its source rows before they are overwritten.
            int r = ord.upwards ? h - 1 - k : k;
            fbp drow = vga4_addr(base, 0, b.y1 + r), srow = vga4_addr(base, 0, ord.pts[i].y + r);
            // The whole source row of each plane is read before the destination
            // row is written, so a copy within one row cannot clobber its source.
            std::memset(planes, 0, sizeof(uint32_t) * size_t(nDst));
            // A raster op that ignores the source skips the slow display reads and works on the
            // zeroed words.
            if (useSrc)
                for (int pl = 0; pl < 4; pl++) {
                    if (!(pm4 >> pl & 1))
                        continue;
                    // The CPU sees one plane at a time, so Read Map has to be set before the run
                    // is fetched.
                    vga_gc(VGA_GC_READ_MAP, uint8_t(pl));
                    fb_rd_run(srcBuf, srow + ptrdiff_t(run.first),
                              size_t(run.last - run.first + 1));
                    // Each position is the source bit for the leftmost pixel of destination byte
                    // j. With b.x1 = 10 and a source x of 13, ddx is 3 and byte 0 starts at bit
                    // 11, which brings source pixel 13 to destination pixel 10.
                    for (int j = 0; j < nDst; j++)
                        planes[j] |= uint32_t(alignedByte(run, ((b.x1 & ~7) + 8 * j + ddx)))
                                     << (8 * pl);
                }
            vga4_write_row(drow, b.x1, w, planes, alu, pm4);
        }
    }
}

void vga4DoBitbltGeneralPS(DrawablePtr pSrc, DrawablePtr, int alu, RegionPtr prgnDst,
                           DDXPointPtr pptSrc, unsigned long planemask, unsigned long)
{
    unsigned pm4 = unsigned(planemask & 0xF);
    // The source must really be a pixmap, since its devPrivate and devKind are used as the bits
    // and the row length in bytes.
    PixmapPtr pix = reinterpret_cast<PixmapPtr>(pSrc);
    const uint8_t *bits = static_cast<const uint8_t *>(pix->devPrivate.ptr);
    int nbox = REGION_NUM_RECTS(prgnDst);
    BoxPtr pb = REGION_RECTS(prgnDst);
    if (pm4 == 0)
        return;
    bool useSrc = vga4_rop_uses_src(alu);
    uint32_t planes[VGA4_ROW_WORDS / 4 + 4];
    for (int i = 0; i < nbox; i++) {
        const BoxRec &b = pb[i];
        int w = b.x2 - b.x1, h = b.y2 - b.y1;
        int ddx = pptSrc[i].x - b.x1;
        int nDst = ((b.x2 - 1) >> 3) - (b.x1 >> 3) + 1;
        for (int r = 0; r < h; r++) {
            const uint8_t *row = bits + ptrdiff_t(pptSrc[i].y + r) * pix->devKind;
            // vga4_mux turns eight packed pixels into a plane word, so the four planes come from
            // one fetch and no Read Map loop is needed.
            for (int j = 0; j < nDst; j++)
                planes[j] =
                    useSrc ? vga4_mux(packedWord(row, pix->devKind, (b.x1 & ~7) + 8 * j + ddx)) : 0;
            vga4_write_row(vga4_addr(vga4_info.fbBase, 0, b.y1 + r), b.x1, w, planes, alu, pm4);
        }
    }
}

void vga4DoBitbltGeneralSP(DrawablePtr, DrawablePtr pDst, int alu, RegionPtr prgnDst,
                           DDXPointPtr pptSrc, unsigned long planemask, unsigned long)
{
    PixmapPtr pix = reinterpret_cast<PixmapPtr>(pDst);
    uint8_t *bits = static_cast<uint8_t *>(pix->devPrivate.ptr);
    // The plane mask is repeated in each nibble, so mask 5 becomes 0x55555555 and protects planes
    // 1 and 3 of every pixel.
    uint32_t pmw = vga4pfilldata[planemask & 0xF];
    int nbox = REGION_NUM_RECTS(prgnDst);
    BoxPtr pb = REGION_RECTS(prgnDst);
    bool useSrc = vga4_rop_uses_src(alu);
    uint8_t planeBuf[4][VGA4_ROW_WORDS / 4 + 4];
    uint32_t srcWords[VGA4_ROW_WORDS / 4 + 4];
    if (nbox)
        vga_seq(VGA_SEQ_MAP_MASK, 0xF);
    for (int i = 0; i < nbox; i++) {
        const BoxRec &b = pb[i];
        int w = b.x2 - b.x1, h = b.y2 - b.y1;
        int sx = pptSrc[i].x, ddx = sx - b.x1;
        // The span covers whole screen bytes: sx = 13 and w = 10 give first = 1, last = 2 and nSrc
        // = 2.
        int first = sx >> 3, last = (sx + w - 1) >> 3, nSrc = last - first + 1;
        // Source pixel words as 4-bit rows, so the shift works on pixels.
        int srcRowBytes = 4 * nSrc;
        const uint8_t *srcRow = reinterpret_cast<const uint8_t *>(srcWords);
        for (int r = 0; r < h; r++) {
            if (useSrc) {
                fbp srow = vga4_addr(vga4_info.fbBase, 0, pptSrc[i].y + r) + ptrdiff_t(first);
                // Counting down leaves Read Map on plane 0 after each row.
                for (int pl = 3; pl >= 0; pl--) {
                    vga_gc(VGA_GC_READ_MAP, uint8_t(pl));
                    fb_rd_run(planeBuf[pl], srow, size_t(nSrc));
                }
                for (int j = 0; j < nSrc; j++)
                    srcWords[j] = demux_planes_2_pixels[planeBuf[0][j]] |
                                  demux_planes_2_pixels[planeBuf[1][j]] << 1 |
                                  demux_planes_2_pixels[planeBuf[2][j]] << 2 |
                                  demux_planes_2_pixels[planeBuf[3][j]] << 3;
            }
            uint8_t *drow = bits + ptrdiff_t(b.y1 + r) * pix->devKind;
            // Walks destination words of eight pixels, starting from the aligned word that holds
            // b.x1.
            for (int x = b.x1 & ~7; x < b.x2; x += 8) {
                // Subtracting 8 * first rebases the screen position to srcWords: with b.x1 = 10
                // and sx = 13, x = 8 asks for pixel 3 of the buffer.
                uint32_t s = useSrc ? packedWord(srcRow, srcRowBytes, x + ddx - 8 * first) : 0;
                int lo = std::max<int>(x, b.x1), hi = std::min<int>(x + 8, b.x2);
                // Limits the write to pixels inside the box: for a box from 10 to 20, the first
                // word takes six pixels from position 2 and the second takes four from position 0.
                uint32_t m = vga4_pixmask(lo - x, hi - lo) & pmw;
                uint8_t *p = drow + 4 * (x >> 3);
                uint32_t old = loadWord(p);
                storeWord(p, (vga4_rop(alu, s, old) & m) | (old & ~m));
            }
        }
    }
}
