// The VESA mode-description interpreter of the display host. A mode file
// holds [ADAPTER] and [MODE] records and procedure sections; see docs/vga4.md.
#pragma once

#include <cstddef>

struct svpmi_modeinfo {
    int graphics; // 1 graphics, 0 text
    int colors;
    int width, height; // pixels, or character cells for text modes
    int bytesPerLine;
    int memoryKB;
    int fbOffset; // of the frame buffer in the device
    int dacBits;
};

struct svpmi_proc; // a compiled procedure, owned by its descriptor

struct svpmi_func {
    int found;
    svpmi_proc *proc;
};

constexpr int SVPMI_MAX_STEPS = 100000;

// Negative on any failure; may be called again without svpmi_close.
int svpmi_open(const char *path);
// The same for a mode description held in memory; name is used in messages.
int svpmi_open_text(const char *name, const char *text, size_t len);
// 0 when a mode matches (colors 0: any); it becomes the current mode.
int svpmi_find_mode(svpmi_modeinfo *rec, int width, int height, int graphics, int colors);
// 0 when the section exists in the current mode or at adapter level; the
// descriptor gets its own copy and stays usable after svpmi_close.
int svpmi_get_func(const char *section, svpmi_func *desc);
// Runs the procedure with nargs integer arguments (a0...); its value, or -1.
int svpmi_exec(svpmi_func *desc, int nargs, ...);
void svpmi_close();
// Releases a descriptor's procedure.
void svpmi_free_func(svpmi_func *desc);
