// Zero-width line pieces shared by the solid and the dashed drivers.
#pragma once

#include "vga4/vga4.h"

#pragma GCC visibility push(default)
// Run writers and Bresenham steppers, screen coordinates, already clipped.
void vga4HorzS(unsigned long fg, int alu, unsigned long planemask, int x, int y, int len);
void vga4VertS(unsigned long fg, int alu, unsigned long planemask, int x, int y, int len);
void vga4BresSC(unsigned long fg, int alu, unsigned long planemask, int signdx, int signdy,
                int axis, int x, int y, int e, int e1, int e2, int len);
void vga4BresS(unsigned long fg, int alu, unsigned long planemask, int signdx, int signdy, int axis,
               int x, int y, int e, int e1, int e2, int len);
void vga4BresD(unsigned long fg, unsigned long bg, int alu, unsigned long planemask,
               int *pdashIndex, const unsigned char *pDash, int numInDashList, int *pdashOffset,
               int isDoubleDash, int signdx, int signdy, int axis, int x, int y, int e, int e1,
               int e2, int len);
#pragma GCC visibility pop

// Terms of the unbiased stepper for a line: axis 0 is x major.
struct vga4Bres {
    int adx, ady, signdx, signdy, axis, e, e1, e2, len;
};
vga4Bres vga4_bres_setup(int x1, int y1, int x2, int y2);

// The part of a line inside one box: its start, the error term unwound to
// it, its pixel count and how many major-axis pixels were cut off before it.
struct vga4Piece {
    int x, y, e, len, skipped;
};
// capLast: the end pixel belongs to the line. False when nothing is inside.
bool vga4_clip_piece(const BoxRec &box, const vga4Bres &b, int x1, int y1, int x2, int y2,
                     bool capLast, vga4Piece *out);

// Outcode against a half-open box (OUT_LEFT ... OUT_BELOW).
int vga4_outcode(const BoxRec &b, int x, int y);
// One pixel by the plane merge with the raster op.
void vga4_line_pixel(unsigned long fg, int alu, unsigned long planemask, int x, int y);
