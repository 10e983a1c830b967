// The one way the module touches the frame buffer and the VGA ports. On the
// target (VGA4_HW) these are volatile accesses and port instructions; in this
// build they go to the display host's port and frame-buffer interface.
// Frame-buffer pointers are of type fbp; in this build it cannot be
// dereferenced, so a stray raw access does not compile.
#pragma once

#include <cstddef>
#include <cstdint>

#ifdef VGA4_HW

#include <fcntl.h>
#include <sys/mman.h>

typedef volatile uint8_t *fbp;

static inline fbp fb_from_map(void *p)
{
    return static_cast<fbp>(p);
}
static inline uint8_t fb_rd(fbp p)
{
    return *p;
}
static inline void fb_wr(fbp p, uint8_t v)
{
    *p = v;
}
static inline void fb_fill(fbp p, uint8_t v, size_t n)
{
    while (n--)
        *p++ = v;
}
static inline void fb_move(fbp d, fbp s, size_t n, int backwards)
{
    if (backwards)
        while (n--)
            d[n] = s[n];
    else
        for (size_t i = 0; i < n; i++)
            d[i] = s[i];
}
static inline void fb_rd_run(uint8_t *buf, fbp p, size_t n)
{
    for (size_t i = 0; i < n; i++)
        buf[i] = p[i];
}
static inline void fb_wr_run(fbp p, const uint8_t *buf, size_t n)
{
    for (size_t i = 0; i < n; i++)
        p[i] = buf[i];
}
static inline void vga_outb(uint16_t port, uint8_t v)
{
    __asm__ __volatile__("outb %0, %1" : : "a"(v), "Nd"(port));
}
static inline void vga_outw(uint16_t port, uint16_t v)
{
    __asm__ __volatile__("outw %0, %1" : : "a"(v), "Nd"(port));
}
static inline uint8_t vga_inb(uint16_t port)
{
    uint8_t v;
    __asm__ __volatile__("inb %1, %0" : "=a"(v) : "Nd"(port));
    return v;
}
static inline int vga_fb_open(const char *path, int flags)
{
    return open(path, flags);
}
static inline void *vga_fb_mmap(size_t len, int prot, int flags, int fd, off_t off)
{
    return mmap(nullptr, len, prot, flags, fd, off);
}

#else

#include "platform/display/vgaio.h"

// An address in the frame-buffer window: arithmetic and comparison only.
struct fbp {
    uintptr_t a;

    friend constexpr fbp operator+(fbp p, ptrdiff_t n) { return {p.a + uintptr_t(n)}; }
    friend constexpr fbp operator-(fbp p, ptrdiff_t n) { return {p.a - uintptr_t(n)}; }
    friend constexpr ptrdiff_t operator-(fbp p, fbp q) { return ptrdiff_t(p.a - q.a); }
    constexpr fbp &operator+=(ptrdiff_t n) { return a += uintptr_t(n), *this; }
    constexpr fbp &operator-=(ptrdiff_t n) { return a -= uintptr_t(n), *this; }
    constexpr fbp &operator++() { return ++a, *this; }
    constexpr fbp &operator--() { return --a, *this; }
    constexpr fbp operator++(int) { return {a++}; }
    constexpr fbp operator--(int) { return {a--}; }
    friend constexpr bool operator==(fbp p, fbp q) { return p.a == q.a; }
    friend constexpr bool operator<(fbp p, fbp q) { return p.a < q.a; }
    friend constexpr bool operator<=(fbp p, fbp q) { return p.a <= q.a; }
};

static inline fbp fb_from_map(void *p)
{
    return {reinterpret_cast<uintptr_t>(p)};
}
static inline uint8_t fb_rd(fbp p)
{
    return vgaio_fb_read(p.a);
}
static inline void fb_wr(fbp p, uint8_t v)
{
    vgaio_fb_write(p.a, v);
}
static inline void fb_fill(fbp p, uint8_t v, size_t n)
{
    vgaio_fb_fill(p.a, v, n);
}
static inline void fb_move(fbp d, fbp s, size_t n, int backwards)
{
    vgaio_fb_move(d.a, s.a, n, backwards);
}
static inline void fb_rd_run(uint8_t *buf, fbp p, size_t n)
{
    vgaio_fb_rd_run(buf, p.a, n);
}
static inline void fb_wr_run(fbp p, const uint8_t *buf, size_t n)
{
    vgaio_fb_wr_run(p.a, buf, n);
}
static inline void vga_outb(uint16_t port, uint8_t v)
{
    vgaio_outb(port, v);
}
static inline void vga_outw(uint16_t port, uint16_t v)
{
    vgaio_outw(port, v);
}
static inline uint8_t vga_inb(uint16_t port)
{
    return vgaio_inb(port);
}
static inline int vga_fb_open(const char *path, int flags)
{
    return vga4_fb_open(path, flags);
}
static inline void *vga_fb_mmap(size_t len, int prot, int flags, int fd, off_t off)
{
    return vga4_fb_mmap(len, prot, flags, fd, off);
}

#endif

// Indexed register writes: index in the low byte, value in the high byte.
static inline void vga_seq(uint8_t index, uint8_t v)
{
    vga_outw(0x3C4, uint16_t(v << 8 | index));
}
static inline void vga_gc(uint8_t index, uint8_t v)
{
    vga_outw(0x3CE, uint16_t(v << 8 | index));
}
static inline void vga_crtc(uint8_t index, uint8_t v)
{
    vga_outw(0x3D4, uint16_t(v << 8 | index));
}

// Register indices of the module's conventions.
enum : uint8_t {
    VGA_SEQ_MAP_MASK = 2,
    VGA_GC_SET_RESET = 0,
    VGA_GC_ENABLE_SET_RESET = 1,
    VGA_GC_FUNCTION = 3,
    VGA_GC_READ_MAP = 4,
    VGA_GC_MODE = 5,
    VGA_GC_BIT_MASK = 8,
};
