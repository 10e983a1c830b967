// The module's screen brought up on the VGA model for drawing tests: a
// sample mode, the root window, the model's checks on (strict latches,
// poisoning between requests), and the frame as ref4 sees it.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "platform/display/cfb.h"
#include "platform/display/tessaconfig.h"
#include "platform/display/veltrane.h"
#include "platform/display/window.h"
#include "sim/vga/vgaemu.h"
#include "tests/vga4/hostref.h"
#include "tests/vga4/ref4.h"
#include "vga4/vga4.h"

namespace modscreen
{

// A mode file, looked up under VGA4_MODES_DIR, and the resolution to ask of it; both go into the
// generated configuration.
struct Mode {
    const char *file, *res;
};
// Several entries share 640x480 but come from different files, so the size alone does not identify
// a mode.
inline const Mode kModes[] = {
    {"vga640.pmi", "640x480"}, {"vga640v800.pmi", "640x480"}, {"vga640v1024.pmi", "640x480"},
    {"vga800.pmi", "800x600"}, {"vga1024.pmi", "1024x768"},   {"vga1280.pmi", "1280x1024"},
};

// Owns the whole server state for one test: the constructor configures, adds the screen and
// creates the root window, and the destructor undoes it. Bring-up can stop halfway, so test up()
// before using anything that reads s or root.
struct Screen {
    vgaemu::Vga &v = vgaemu::vga();
    int index = -1;
    ScreenPtr s = nullptr;
    WindowPtr root = nullptr;

    explicit Screen(const Mode &m)
    {
        // Clears an allocation failure that an earlier test may have left armed, before anything
        // here allocates.
        XallocFailAt(0);
        dixNewGeneration();
        v.power_on();
        v.tracing = false;
        ErrorFEcho(false);
        ErrorFClearLog();
        // The process id keeps test programs running at the same time from overwriting each
        // other's file.
        std::string path = testing::TempDir() + "vga4mod." + std::to_string(getpid()) + ".conf";
        // The stream is a temporary, closed at the end of this statement, so the file is complete
        // when it is loaded.
        std::ofstream(path) << "[XSCREENCONFIG vga4_0]\npmifile = " << VGA4_MODES_DIR << "/"
                            << m.file << "\nres = " << m.res << "\n";
        int loaded = TessaconfigLoad(path.c_str());
        // Removed before the result is looked at, so that a failed load leaves no file behind.
        std::remove(path.c_str());
        if (loaded != 0)
            return;
        veltraneLoadFbDevList();
        index = AddScreen(VLTRvga4Init, 0, nullptr);
        if (index < 0)
            return;
        s = screenInfo.screens[index];
        root = CreateRootWindow(s);
        // The checks are switched on only after start-up, and what start-up left is then closed
        // off and cleared. The first request of a test therefore begins with a clean record.
        v.strict_latch = true;
        v.poisoning = true;
        v.end_request("start-up");
        v.clear_flags();
        v.latch_violations = 0;
    }
    ~Screen()
    {
        // An armed allocation failure must not strike during teardown.
        XallocFailAt(0);
        // The root window goes before its screen; each step is skipped if bring-up never got that
        // far.
        if (root)
            DeleteRootWindow(s);
        if (index >= 0)
            CloseScreen(index);
        dixNewGeneration();
        TessaconfigClear();
        ErrorFEcho(true);
    }
    // A copy would close the same screen a second time.
    Screen(const Screen &) = delete;
    Screen &operator=(const Screen &) = delete;

    bool up() const { return root != nullptr; }
    int width() const { return s->width; }
    int height() const { return s->height; }
    DrawablePtr d() const { return &root->drawable; }

    // The whole virtual screen, straight from the planes.
    ref4::Drawable frame() const
    {
        ref4::Drawable f(width(), height());
        // Rows are spaced by the driver's line length, which need not equal width / 8.
        size_t stride = size_t(vga4_info.bytesPerLine);
        for (int y = 0; y < height(); y++)
            for (int x = 0; x < width(); x++) {
                size_t off = size_t(y) * stride + size_t(x >> 3);
                // The leftmost pixel is the top bit of its byte: x = 10 is byte 1, bit 5. Plane p
                // then supplies bit p of the pixel value.
                int bit = 7 - (x & 7);
                uint8_t px = 0;
                for (int p = 0; p < 4; p++)
                    px |= uint8_t((v.plane[p][off] >> bit & 1) << p);
                f.px[size_t(y) * size_t(width()) + size_t(x)] = px;
            }
        return f;
    }
    // Puts a frame into the planes without touching registers or latches.
    void load(const ref4::Drawable &f)
    {
        size_t stride = size_t(vga4_info.bytesPerLine);
        for (int y = 0; y < height(); y++)
            for (int x = 0; x < width(); x++) {
                size_t off = size_t(y) * stride + size_t(x >> 3);
                uint8_t bit = uint8_t(0x80 >> (x & 7)), px = f.at(x, y);
                // Changes one bit per plane and keeps the seven neighbouring pixels of the byte.
                for (int p = 0; p < 4; p++)
                    v.plane[p][off] = uint8_t((v.plane[p][off] & ~bit) | ((px >> p & 1) ? bit : 0));
            }
    }

    // After a request: the model's rules kept; "" or what was broken.
    std::string endRequest(const char *what)
    {
        // Closing the request comes first, so that whatever the model records at that point is
        // included in the answer. Only the first flag is quoted; clearing afterwards keeps one
        // request's faults out of the next one's result.
        v.end_request(what);
        std::string why;
        if (v.flag_count())
            why = v.flags.empty() ? "flagged" : v.flags[0];
        if (!v.fault.empty())
            why += " fault: " + v.fault;
        v.clear_flags();
        v.latch_violations = 0;
        return why;
    }

    // The values must stand in the order of the mask's bits, lowest first, one for each bit set.
    GCPtr gc(unsigned long mask = 0, std::vector<GCValue> vals = {})
    {
        int status;
        GCPtr g = CreateGC(d(), mask, vals.data(), &status);
        return g;
    }
};

// Expected, actual and difference pictures of a mismatch; returns their stem.
inline std::string dumpMismatch(const std::string &name, const ref4::Drawable &want,
                                const ref4::Drawable &got)
{
    // Both frames must have the same size, since the difference picture uses one index for the
    // two.
    std::string stem = testing::TempDir() + name;
    auto rgbOf = [](const ref4::Drawable &f) {
        std::vector<uint8_t> rgb(size_t(f.width) * size_t(f.height) * 3);
        // Colours come from the model's present palette, so two pixel values may look alike here.
        // The difference picture compares the values themselves and marks them even then.
        for (size_t i = 0; i < f.px.size(); i++)
            vgaemu::vga().rgb_of(f.px[i], &rgb[3 * i]);
        return rgb;
    };
    std::vector<uint8_t> diff(size_t(want.width) * size_t(want.height) * 3, 0);
    for (size_t i = 0; i < want.px.size(); i++)
        if (want.px[i] != got.px[i])
            diff[3 * i] = diff[3 * i + 1] = diff[3 * i + 2] = 255;
    std::string err;
    vgaemu::write_png(stem + ".expected.png", rgbOf(want).data(), unsigned(want.width),
                      unsigned(want.height), &err);
    vgaemu::write_png(stem + ".actual.png", rgbOf(got).data(), unsigned(got.width),
                      unsigned(got.height), &err);
    vgaemu::write_png(stem + ".difference.png", diff.data(), unsigned(want.width),
                      unsigned(want.height), &err);
    return stem;
}

} // namespace modscreen
