// The three drawing techniques the renderers share: the set/reset write, the
// plane merge (one byte through pixel words) and the plane pass (a run of
// whole bytes, plane by plane). All of them rely on the resting registers.
#pragma once

#include <cstdint>

#include "vga4/vga4.h"

// The X raster function on pixel words or plane bytes.
static inline uint32_t vga4_rop(int alu, uint32_t src, uint32_t dst)
{
    switch (alu & 0xF) {
    case GXclear:
        return 0;
    case GXand:
        return src & dst;
    case GXandReverse:
        return src & ~dst;
    case GXcopy:
        return src;
    case GXandInverted:
        return ~src & dst;
    case GXnoop:
        return dst;
    case GXxor:
        return src ^ dst;
    case GXor:
        return src | dst;
    case GXnor:
        return ~(src | dst);
    case GXequiv:
        return ~src ^ dst;
    case GXinvert:
        return ~dst;
    case GXorReverse:
        return src | ~dst;
    case GXcopyInverted:
        return ~src;
    case GXorInverted:
        return ~src | dst;
    case GXnand:
        return ~(src & dst);
    default:
        return ~0u;
    }
}

// Pixel-word mask of count pixels from pixel first (first + count <= 8).
static inline uint32_t vga4_pixmask(int first, int count)
{
    uint32_t m = count >= 8 ? ~0u : ((1u << (4 * count)) - 1);
    return m << (4 * first);
}

// The byte's four planes read (Read Map Select 3, 2, 1, 0) as a pixel word.
static inline uint32_t vga4_read_pixels(fbp p)
{
    uint8_t b[4];
    for (int pl = 3; pl >= 0; pl--) {
        vga_gc(VGA_GC_READ_MAP, uint8_t(pl));
        b[pl] = fb_rd(p);
    }
    return demux_planes_2_pixels[b[0]] | demux_planes_2_pixels[b[1]] << 1 |
           demux_planes_2_pixels[b[2]] << 2 | demux_planes_2_pixels[b[3]] << 3;
}

// A pixel word as four plane bytes, byte p = plane p.
static inline uint32_t vga4_mux(uint32_t w)
{
    return mux_pixels_2_planes[w & 0xFF] << 6 | mux_pixels_2_planes[w >> 8 & 0xFF] << 4 |
           mux_pixels_2_planes[w >> 16 & 0xFF] << 2 | mux_pixels_2_planes[w >> 24];
}

// Writes the plane bytes of planes to the planes of pm4 (Map Mask per plane;
// one write of all four when pm4 is 0xF).
static inline void vga4_write_planes(fbp p, uint32_t planes, unsigned pm4)
{
    for (int pl = 0; pl < 4; pl++) {
        if (!(pm4 >> pl & 1))
            continue;
        vga_seq(VGA_SEQ_MAP_MASK, uint8_t(1 << pl));
        fb_wr(p, uint8_t(planes >> (8 * pl)));
    }
}

// Plane merge of one byte: mask selects the covered pixels' bits (the plane
// mask already folded in); all four planes are written.
static inline void vga4_merge_byte(fbp p, int alu, uint32_t src, uint32_t mask)
{
    uint32_t dst = vga4_read_pixels(p);
    uint32_t r = vga4_rop(alu, src, dst);
    vga4_write_planes(p, vga4_mux((dst & ~mask) | (r & mask)), 0xF);
}

// A byte whose eight pixels are all covered: no merge, only the planes of
// the plane mask written.
static inline void vga4_whole_byte(fbp p, int alu, uint32_t src, unsigned pm4)
{
    uint32_t dst = vga4_read_pixels(p);
    vga4_write_planes(p, vga4_mux(vga4_rop(alu, src, dst)), pm4);
}

// Plane pass over n whole bytes with one colour.
static inline void vga4_plane_pass(fbp p, size_t n, int alu, unsigned colour, unsigned pm4)
{
    if (n == 0 || alu == GXnoop)
        return;
    for (int pl = 0; pl < 4; pl++) {
        if (!(pm4 >> pl & 1))
            continue;
        vga_seq(VGA_SEQ_MAP_MASK, uint8_t(1 << pl));
        vga_gc(VGA_GC_READ_MAP, uint8_t(pl));
        uint8_t c = (colour >> pl & 1) ? 0xFF : 0x00;
        switch (alu) {
        case GXcopy:
            fb_fill(p, c, n);
            break;
        case GXclear:
            fb_fill(p, 0x00, n);
            break;
        case GXset:
            fb_fill(p, 0xFF, n);
            break;
        default:
            for (size_t i = 0; i < n; i++) {
                fbp q = p + ptrdiff_t(i);
                fb_wr(q, uint8_t(vga4_rop(alu, c, fb_rd(q))));
            }
        }
    }
}

// Set/reset write: colour on the planes of pm4, Graphics Mode 3.
static inline void vga4_setreset_begin(unsigned colour, unsigned pm4)
{
    vga_gc(VGA_GC_MODE, 3);
    vga_gc(VGA_GC_SET_RESET, uint8_t(colour & 0xF));
    vga_gc(VGA_GC_ENABLE_SET_RESET, uint8_t(pm4));
    vga_seq(VGA_SEQ_MAP_MASK, uint8_t(pm4));
}
static inline void vga4_setreset_end()
{
    vga_gc(VGA_GC_MODE, 0);
    vga_gc(VGA_GC_SET_RESET, 0);
    vga_gc(VGA_GC_ENABLE_SET_RESET, 0);
}
// One masked byte: the read loads the latches that supply the other bits.
static inline void vga4_setreset_byte(fbp p, uint8_t mask)
{
    if (mask != 0xFF)
        (void)fb_rd(p);
    fb_wr(p, mask);
}

// Byte decomposition of the span of w > 0 pixels from x.
struct vga4Bytes {
    bool single;
    uint8_t mask;        // the single byte's mask
    uint8_t left, right; // 0: no partial byte on that side
    int middle;          // whole bytes between them
};
static inline vga4Bytes vga4_bytes(int x, int w)
{
    vga4Bytes b{};
    int s = x & 7;
    if (s + w <= 8) {
        b.single = true;
        b.mask = uint8_t(vga4startpartial[size_t(s)] & vga4endpartial[size_t((x + w) & 7)]);
        return b;
    }
    b.left = uint8_t(vga4starttab[size_t(s)]);
    b.right = uint8_t(vga4endtab[size_t((x + w) & 7)]);
    b.middle = b.left ? (w - (8 - s)) >> 3 : w >> 3;
    return b;
}

static inline fbp vga4_addr(fbp base, int x, int y)
{
    return base + ptrdiff_t(vga4_mfactor[y]) + ptrdiff_t(x >> 3);
}
