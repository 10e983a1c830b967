/*
 * Carries the display module's port and frame-buffer accesses to the VGA model. vga4_fb_open hands
 * out a pseudo descriptor, and vga4_fb_mmap reserves an address range that becomes the single
 * current window. Each frame-buffer access is turned into an offset in that window and passed on a
 * byte at a time, so a map must exist before the first one. Port accesses go straight to the model
 * and need no window.
 */
#include "platform/display/vgaio.h"

#include <sys/mman.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "sim/vga/vgaemu.h"

namespace
{

constexpr int kFbFd = 0x7fb0; // pseudo descriptor of the emulated device

struct Window {
    uintptr_t base = 0;
    size_t len = 0;
};
Window win;
// Armed errors are used up by the next call and then reset to 0, so the call after it proceeds
// normally.
int fail_open_errno = 0, fail_mmap_errno = 0;

[[noreturn]] void stray(uintptr_t addr)
{
    std::fprintf(stderr, "vgaio: frame-buffer access at %#lx outside the mapped window\n",
                 (unsigned long)addr);
    std::abort();
}

size_t decode(uintptr_t addr)
{
    // Testing addr - base against len, after addr >= base is known, avoids forming base + len,
    // which could overflow. An empty window rejects every address.
    if (win.len == 0 || addr < win.base || addr - win.base >= win.len)
        stray(addr);
    return addr - win.base;
}

} // namespace

uint8_t vgaio_fb_read(uintptr_t addr)
{
    return vgaemu::vga().cpu_read(decode(addr));
}
void vgaio_fb_write(uintptr_t addr, uint8_t v)
{
    vgaemu::vga().cpu_write(decode(addr), v);
}

void vgaio_fb_fill(uintptr_t addr, uint8_t v, size_t n)
{
    for (size_t i = 0; i < n; i++)
        vgaio_fb_write(addr + i, v);
}

void vgaio_fb_move(uintptr_t dst, uintptr_t src, size_t n, int backwards)
{
    // Each byte is read and written before the next, so direction matters when the ranges overlap:
    // moving up by one from the first byte would copy that byte over and over, which backwards
    // prevents.
    for (size_t i = 0; i < n; i++) {
        size_t k = backwards ? n - 1 - i : i;
        vgaio_fb_write(dst + k, vgaio_fb_read(src + k));
    }
}

void vgaio_fb_rd_run(uint8_t *buf, uintptr_t addr, size_t n)
{
    for (size_t i = 0; i < n; i++)
        buf[i] = vgaio_fb_read(addr + i);
}

void vgaio_fb_wr_run(uintptr_t addr, const uint8_t *buf, size_t n)
{
    for (size_t i = 0; i < n; i++)
        vgaio_fb_write(addr + i, buf[i]);
}

void vgaio_outb(uint16_t port, uint8_t v)
{
    vgaemu::vga().outb(port, v);
}
void vgaio_outw(uint16_t port, uint16_t v)
{
    vgaemu::vga().outw(port, v);
}
uint8_t vgaio_inb(uint16_t port)
{
    return vgaemu::vga().inb(port);
}

int vga4_fb_open(const char *path, int flags)
{
    (void)flags;
    if (fail_open_errno) {
        errno = fail_open_errno;
        fail_open_errno = 0;
        return -1;
    }
    if (std::strcmp(path, "/dev/fb") != 0) {
        errno = ENOENT;
        return -1;
    }
    return kFbFd;
}

void *vga4_fb_mmap(size_t len, int prot, int flags, int fd, off_t offset)
{
    (void)prot;
    (void)flags;
    if (fail_mmap_errno) {
        errno = fail_mmap_errno;
        fail_mmap_errno = 0;
        return MAP_FAILED;
    }
    // The emulated adapter's frame buffer starts at offset 0 of the device,
    // where the CRTC scans from; a map elsewhere would not be the screen.
    if (fd != kFbFd || offset != 0 || len == 0) {
        errno = EINVAL;
        return MAP_FAILED;
    }
    // The next generation maps again; the model keeps one window.
    vgaio_unmap_all();
    // PROT_NONE reserves addresses without usable memory; the pixels live in the model's planes.
    // If this fails, no window is left, as the old one is already gone.
    void *p = mmap(nullptr, len, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED)
        return p;
    win.base = reinterpret_cast<uintptr_t>(p);
    win.len = len;
    // Plane size follows the mode's memory, so row-table overruns are caught.
    auto &v = vgaemu::vga();
    if (v.plane_bytes != len / 4) {
        // The length is shared among four planes: a map of 262144 bytes gives 65536 per plane.
        // With an unchanged size the planes keep their contents.
        v.plane_bytes = len / 4;
        for (auto &pl : v.plane)
            pl.resize(v.plane_bytes, 0);
    }
    return p;
}

void vgaio_fail_open(int err)
{
    fail_open_errno = err;
}
void vgaio_fail_mmap(int err)
{
    fail_mmap_errno = err;
}

void vgaio_unmap_all()
{
    if (win.len)
        munmap(reinterpret_cast<void *>(win.base), win.len);
    win = Window{};
}
