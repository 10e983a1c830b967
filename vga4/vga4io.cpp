// Device and mode set-up: configuration, mode file, /dev/fb, clearing, text mode.
#include <sys/mman.h>

#include <fcntl.h>

#include <cerrno>
#include <cstdio>

#include "platform/display/tessaconfig.h"
#include "platform/display/veltrane.h"
#include "vga4/vga4.h"

// Shared by the drawing code. vga4_vt_init fills in the geometry, and vga4_init sets fbBase once
// the mapping exists.
vga4InfoRec vga4_info;
svpmi_modeinfo vga4_gmodeinfo, vga4_tmodeinfo;
svpmi_func vga4_modedetect, vga4_graphics_init, vga4_svpmi_color, vga4_text_init;
char *vga4_mfg;
int vga4_xpix, vga4_ypix;
int vga4fd = -1;
int vga4_start_addr, vga4_shift;

// Polls bit 3 of the input status register, which is set during vertical retrace. It returns at
// once if a retrace is already under way, so true does not mean that one has just begun.
bool vga4_wait_retrace()
{
    // Bounded: hardware that never reports retrace must not hang the server.
    for (long i = 0; i < VGA4_RETRACE_POLLS; i++)
        if (vga_inb(0x3DA) & 0x08)
            return true;
    return false;
}

// Picks the table of row offsets for a scan line of this width; entry 1 is therefore the stride.
// An unlisted width leaves the previous table in place, and vga4_geometry_fits later refuses such
// a width.
void vga4InitResolution(int width)
{
    switch (width) {
    case 640:
        vga4_mfactor = x_by_640.data();
        break; // a reset back to 640 needs it too
    case 800:
        vga4_mfactor = x_by_800.data();
        break;
    case 1024:
        vga4_mfactor = x_by_1024.data();
        break;
    case 1280:
        vga4_mfactor = x_by_1280.data();
        break;
    default:
        break;
    }
}

// Loads both modes and their functions from the mode file. The order matters: [SETMODE] is asked
// for twice, and each answer belongs to the mode found just before it.
int vga4_check_svpmi()
{
    if (svpmi_open(vga4_mfg) < 0) {
        ErrorF("Can't open %s\n", vga4_mfg);
        return -1;
    }
    // Cleared first because the results of the [MODEDETECT] and [SETCOLOR] lookups are not
    // checked; a flag left from an earlier start must not make a missing function look present.
    vga4_modedetect.found = vga4_graphics_init.found = 0;
    vga4_svpmi_color.found = vga4_text_init.found = 0;
    if (svpmi_find_mode(&vga4_gmodeinfo, vga4_xpix, vga4_ypix, 1, 16) != 0) {
        ErrorF("Can't find graphics mode\n");
        return -1;
    }
    svpmi_get_func("[MODEDETECT]", &vga4_modedetect);
    if (svpmi_get_func("[SETMODE]", &vga4_graphics_init) != 0) {
        ErrorF("Can't find graphics [SETMODE]\n");
        return -1;
    }
    svpmi_get_func("[SETCOLOR]", &vga4_svpmi_color);
    if (svpmi_find_mode(&vga4_tmodeinfo, 80, 25, 0, 0) != 0) {
        ErrorF("Can't find text mode\n");
        return -1;
    }
    if (svpmi_get_func("[SETMODE]", &vga4_text_init) != 0) {
        ErrorF("Can't find text [SETMODE]\n");
        return -1;
    }
    svpmi_close();
    return 0;
}

// Needs mapSize and the mode's fbOffset, so the mode file has to be read before this runs.
int vga4_init()
{
    vga4fd = vga_fb_open("/dev/fb", O_RDWR);
    if (vga4fd == -1) {
        ErrorF("Can't open /dev/fb: %m");
        return -1;
    }
    void *p = vga_fb_mmap(size_t(vga4_info.mapSize), PROT_READ | PROT_WRITE, MAP_SHARED, vga4fd,
                          off_t(vga4_gmodeinfo.fbOffset));
    if (p == MAP_FAILED) {
        ErrorF("vga4_init: mmap failed: %x\n", errno);
        return -1;
    }
    vga4_info.fbBase = fb_from_map(p);
    return 0;
}

// Runs the text mode function, which vga4_check_svpmi must have loaded.
void vga4_vt_close()
{
    svpmi_exec(&vga4_text_init, 1, 0);
}

void vga4_clear()
{
    // Reading 0x3DA resets the attribute controller's flip-flop, so the next write to 0x3C0 is
    // taken as an index. An index with bit 5 clear blanks the screen during the fill; the 0x20 at
    // the end turns it on again.
    vga_inb(0x3DA);
    vga_outb(0x3C0, 0x00);
    vga_gc(VGA_GC_MODE, 3);
    // The screen is filled with pixel value 1, or 0 when FlipPixels is set.
    vga_gc(VGA_GC_SET_RESET, FlipPixels ? 0 : 1);
    vga_gc(VGA_GC_ENABLE_SET_RESET, 0x0F);
    vga_seq(VGA_SEQ_MAP_MASK, 0x0F);
    vga_gc(VGA_GC_BIT_MASK, 0xFF);
    fbp row = vga4_info.fbBase;
    // The stride comes from the row table, which vga4_geometry_fits has matched against
    // bytesPerLine.
    int stride = vga4_mfactor[1];
    for (int y = 0; y < vga4_info.height; y++, row += stride)
        for (int x = 0; x < vga4_info.width; x += 8) {
            fbp p = row + (x >> 3);
            (void)fb_rd(p); // latch load
            // One write covers eight pixels in four planes, so a 640 by 480 screen takes 80 * 480
            // = 38400 writes.
            fb_wr(p, 0xFF);
        }
    // Back to write mode 0 with set/reset off and the masks open, the state that plain writes
    // need.
    vga_gc(VGA_GC_SET_RESET, 0);
    vga_gc(VGA_GC_ENABLE_SET_RESET, 0);
    vga_gc(VGA_GC_MODE, 0);
    vga_gc(VGA_GC_FUNCTION, 0);
    vga_seq(VGA_SEQ_MAP_MASK, 0x0F);
    vga_gc(VGA_GC_BIT_MASK, 0xFF);
    vga_inb(0x3DA);
    vga_outb(0x3C0, 0x20);
}

// A geometry the row tables cannot address is refused: it would read past
// the table in use or address every row wrongly.
static bool vga4_geometry_fits()
{
    const vga4InfoRec &i = vga4_info;
    bool known = i.width == 640 || i.width == 800 || i.width == 1024 || i.width == 1280;
    // A 640 mode may pan over 800- or 1024-pixel scan lines only.
    bool panOk = vga4_gmodeinfo.width != 640 || i.width <= 1024;
    // Each address holds a byte of all four planes, so the memory must hold
    // four times the addresses the screen spans.
    bool memOk = 4 * int64_t(i.bytesPerLine) * i.height <= i.mapSize;
    // known is tested before the table is read, so vga4_mfactor[1] is looked at only after a table
    // has been chosen for this width.
    bool fits = known && panOk && i.bytesPerLine * 8 == i.width && i.height > 0 &&
                i.height <= vga4_mfactor_rows() && vga4_mfactor[1] == i.bytesPerLine;
    if (!fits || !memOk)
        ErrorF("vga4: mode %dx%d with %d bytes per line and %d bytes of memory %s\n",
               vga4_gmodeinfo.width, vga4_gmodeinfo.height, vga4_gmodeinfo.bytesPerLine, i.mapSize,
               fits ? "needs more memory than it has" : "does not fit the row tables");
    return fits && memOk;
}

// Returns 1 on success and -1 on failure, unlike its helpers, which return 0 on success.
int vga4_vt_init(int index)
{
    const char *instance =
        index >= 0 && index < MAXSCREENS ? veltraneFbDevList[index].instance : nullptr;
    if (!instance) {
        ErrorF("No such device file: vga4\n");
        ErrorF("Your display card may not have a device file.\n");
        ErrorF("Please use dispsetup to reconfigure your display \n");
        ErrorF("so that -dev is not needed");
        return -1;
    }
    vga4_mfg = const_cast<char *>(TessaconfigGetAttribute("XSCREENCONFIG", instance, "pmifile"));
    if (!vga4_mfg) {
        ErrorF("No pmifile specified in Tessaconfig file.\n");
        return -1;
    }
    const char *res = TessaconfigGetAttribute("XSCREENCONFIG", instance, "res");
    if (!res) {
        ErrorF("No resolution specified in Tessaconfig file.\n");
        return -1;
    }
    std::sscanf(res, "%dx%d", &vga4_xpix, &vga4_ypix); // unparsable: keeps the last size
    if (vga4_check_svpmi() != 0)
        return -1;

    vga4_info.width = vga4_gmodeinfo.width;
    vga4_info.height = vga4_gmodeinfo.height;
    vga4_info.bytesPerLine = vga4_gmodeinfo.bytesPerLine;
    vga4_info.dacBits = vga4_gmodeinfo.dacBits;
    vga4_info.mapSize = vga4_gmodeinfo.memoryKB * 1024;
    switch (vga4_info.width) {
    case 640:
        vga4_info.visibleWidth = 640;
        vga4_info.visibleHeight = 480;
        if (vga4_info.bytesPerLine * 8 != 640) {
            // A longer scan line: a view that pans over a wider virtual screen.
            vga4_info.width = vga4_info.bytesPerLine * 8;
            if (vga4_info.width == 800)
                vga4_info.height = 600;
            if (vga4_info.width == 1024)
                vga4_info.height = 512;
        }
        // Uses the width as changed above, since rows are addressed by the virtual scan line.
        vga4InitResolution(vga4_info.width);
        break;
    case 800:
    case 1024:
    case 1280:
        vga4_info.visibleWidth = vga4_info.width;
        vga4_info.visibleHeight = vga4_info.height;
        vga4InitResolution(vga4_info.width);
        break;
    // No row table is chosen for these widths; the geometry check below turns them down.
    default:
        vga4_info.visibleWidth = 640;
        vga4_info.visibleHeight = 480;
        break;
    }
    if (!vga4_geometry_fits())
        return -1;
    vga4_start_addr = 0;
    vga4_shift = 0;

    // The frame buffer is mapped before the mode is set, because vga4_clear writes through fbBase.
    if (vga4_init() != 0) {
        vga4_vt_close();
        return -1;
    }
    // The detect function is optional: the start fails only if it exists and returns something
    // other than 1.
    if (vga4_modedetect.found && svpmi_exec(&vga4_modedetect, 0) != 1) {
        ErrorF("VESA mode detect failed.\n");
        return -1;
    }
    svpmi_exec(&vga4_graphics_init, 1, 0);
    vga4_setup_attr();
    vga4_clear();
    vga_gc(VGA_GC_MODE, 0);
    vga_gc(VGA_GC_FUNCTION, 0);
    vga_seq(VGA_SEQ_MAP_MASK, 0x0F);
    vga_gc(VGA_GC_BIT_MASK, 0xFF);
    return 1;
}
