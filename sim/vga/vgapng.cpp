/*
 * Writes a packed 8-bit RGB image, w * 3 bytes a row, to a PNG file through libpng.
 */
#include <png.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "sim/vga/vgaemu.h"

namespace vgaemu
{

bool write_png(const std::string &path, const uint8_t *rgb, unsigned w, unsigned h,
               std::string *err)
{
    FILE *f = std::fopen(path.c_str(), "wb");
    if (!f) {
        if (err)
            *err = path + ": " + std::strerror(errno);
        return false;
    }
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    // libpng reports errors by jumping back to the setjmp below, after which a changed local that
    // is not volatile has no defined value.
    volatile bool ok = false;
    if (png && info && !setjmp(png_jmpbuf(png))) {
        png_init_io(png, f);
        png_set_IHDR(png, info, w, h, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                     PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
        png_write_info(png, info);
        for (unsigned y = 0; y < h; y++)
            png_write_row(png, rgb + size_t(y) * w * 3);
        png_write_end(png, info);
        ok = true;
    }
    png_destroy_write_struct(png ? &png : nullptr, info ? &info : nullptr);
    // Closing flushes the last buffered bytes, so a full disk may show only here.
    if (std::fclose(f) != 0)
        ok = false;
    if (!ok && err)
        *err = path + ": PNG write failed";
    return ok;
}

} // namespace vgaemu
