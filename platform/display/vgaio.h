// The display host's port and frame-buffer interface. The module's inline
// access layer calls these; in this build they drive the VGA model.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

uint8_t vgaio_fb_read(uintptr_t addr);
void vgaio_fb_write(uintptr_t addr, uint8_t v);
void vgaio_fb_fill(uintptr_t addr, uint8_t v, size_t n);
// Byte-by-byte move with latch semantics; backwards runs from the last byte.
void vgaio_fb_move(uintptr_t dst, uintptr_t src, size_t n, int backwards);
void vgaio_fb_rd_run(uint8_t *buf, uintptr_t addr, size_t n);
void vgaio_fb_wr_run(uintptr_t addr, const uint8_t *buf, size_t n);

void vgaio_outb(uint16_t port, uint8_t v);
void vgaio_outw(uint16_t port, uint16_t v);
uint8_t vgaio_inb(uint16_t port);

// open(2) and mmap(2) of the frame-buffer device. The map is an inaccessible
// reservation whose addresses the model decodes; a stray plain access faults.
int vga4_fb_open(const char *path, int flags);
void *vga4_fb_mmap(size_t len, int prot, int flags, int fd, off_t offset);

// Test seams: make the next open or map fail with the given errno (0: off).
void vgaio_fail_open(int err);
void vgaio_fail_mmap(int err);
// Releases the current mapping (between runs of a test process).
void vgaio_unmap_all();
