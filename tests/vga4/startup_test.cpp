// Screen start-up, mode setting, the DAC, attribute controller and static
// colormap, run against the display host and the VGA model.
#include <gtest/gtest.h>

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "platform/display/cfb.h"
#include "platform/display/tessaconfig.h"
#include "platform/display/veltrane.h"
#include "sim/vga/vgaemu.h"
#include "platform/display/mi.h"
#include "vga4/pansprite.h"
#include "vga4/vga4.h"

namespace
{

std::string sample(const std::string &name)
{
    return std::string(VGA4_MODES_DIR) + "/" + name;
}
std::string fixture(const std::string &name)
{
    return std::string(VGA4_FIXTURES_DIR) + "/" + name;
}

// The text ends with a newline inside the section, so a test can append more lines, such as a
// visual or a depth, to the same screen entry.
std::string screen_conf(const std::string &pmi, const std::string &res)
{
    return "[XSCREENCONFIG vga4_0]\npmifile = " + pmi + "\nres = " + res + "\n";
}

// Fixture that brings the screen up on the emulated adapter and takes it down again. The adapter,
// the log, FlipPixels and the configuration are process-wide, so SetUp puts them in a known state
// and TearDown closes the screen before it begins a new generation. Tests that loop over cases
// call SetUp themselves for each case and do their own closing at the end of it, since the
// framework runs both only once per test.
class Vga4Startup : public ::testing::Test
{
  protected:
    // Negative while no screen is up; close() relies on this.
    int index = -1;
    vgaemu::Vga &v = vgaemu::vga();

    void SetUp() override
    {
        v.power_on();
        v.tracing = true;
        v.strict_latch = true;
        // The default for tests; one that needs another retrace behaviour sets it after SetUp and
        // before start().
        v.retrace = vgaemu::Retrace::periodic;
        ErrorFEcho(false);
        ErrorFClearLog();
        // A test that wants flipped pixels must set this after SetUp, which would otherwise undo
        // it.
        FlipPixels = FALSE;
    }
    void TearDown() override
    {
        // The screen has to be closed while its generation is still current, because close() looks
        // it up by index.
        close();
        dixNewGeneration();
        TessaconfigClear();
        // Zero turns injected allocation failures off, so they do not reach the next test.
        XallocFailAt(0);
        ErrorFEcho(true);
    }
    bool start(const std::string &conf)
    {
        // The process id keeps test processes that run side by side from overwriting each other's
        // file.
        std::string path = testing::TempDir() + "vga4startup." + std::to_string(getpid()) + ".conf";
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before it is loaded.
        std::ofstream(path) << conf;
        int loaded = TessaconfigLoad(path.c_str());
        // Removed before the result is looked at, so a failed load leaves no file behind.
        std::remove(path.c_str());
        if (loaded != 0)
            return false;
        veltraneLoadFbDevList();
        // A failed AddScreen leaves a negative index, which makes start() return false and a later
        // close() do nothing.
        index = AddScreen(VLTRvga4Init, 0, nullptr);
        return index >= 0;
    }
    void close()
    {
        // A second call does nothing, so a test may close the screen itself and still let TearDown
        // run.
        if (index >= 0)
            CloseScreen(index);
        index = -1;
    }
    // Valid only after start() has returned true and until close().
    ScreenPtr screen() { return screenInfo.screens[index]; }
    size_t port_writes(uint16_t port, uint16_t value)
    {
        size_t n = 0;
        // Adds one for each matching write; a read that returned the same value from the same port
        // is left out. It depends on tracing being on.
        for (const auto &t : v.trace)
            n += t.port == port && t.value == value && t.op != t.inb;
        return n;
    }
};

// width and height are the virtual screen, the visible pair the part on display: vga640v800 shows
// 640x480 of 800x600. bytesPerLine counts one plane, at eight pixels a byte, so 800 pixels take
// 100 bytes.
struct ModeCase {
    const char *file, *res;
    int width, height, visibleWidth, visibleHeight, bytesPerLine, mapSize;
    const int32_t *table;
};

TEST_F(Vga4Startup, EverySampleModeComesUpAndGoesBackToText)
{
    const ModeCase cases[] = {
        {"vga640.pmi", "640x480", 640, 480, 640, 480, 80, 262144, x_by_640.data()},
        {"vga640v800.pmi", "640x480", 800, 600, 640, 480, 100, 262144, x_by_800.data()},
        {"vga640v1024.pmi", "640x480", 1024, 512, 640, 480, 128, 262144, x_by_1024.data()},
        {"vga800.pmi", "800x600", 800, 600, 800, 600, 100, 262144, x_by_800.data()},
        {"vga1024.pmi", "1024x768", 1024, 768, 1024, 768, 128, 524288, x_by_1024.data()},
        {"vga1280.pmi", "1280x1024", 1280, 1024, 1280, 1024, 160, 1048576, x_by_1280.data()},
    };
    for (const ModeCase &c : cases) {
        SCOPED_TRACE(c.file);
        // Gives each mode a freshly powered adapter and an empty log, so nothing from the previous
        // mode can satisfy a check.
        SetUp();
        ASSERT_TRUE(start(screen_conf(sample(c.file), c.res))) << ErrorFLog();
        EXPECT_EQ(ErrorFLog(), "");
        EXPECT_EQ(vga4_info.width, c.width);
        EXPECT_EQ(vga4_info.height, c.height);
        EXPECT_EQ(vga4_info.visibleWidth, c.visibleWidth);
        EXPECT_EQ(vga4_info.visibleHeight, c.visibleHeight);
        EXPECT_EQ(vga4_info.dacBits, 6);
        EXPECT_EQ(vga4_info.bytesPerLine, c.bytesPerLine);
        EXPECT_EQ(vga4_info.mapSize, c.mapSize);
        // Compares addresses: the mode must select this very row table, not one with equal
        // contents.
        EXPECT_EQ(vga4_mfactor, c.table);
        EXPECT_EQ(screen()->width, c.width);
        EXPECT_EQ(screen()->height, c.height);
        EXPECT_EQ(vga4_start_addr, 0);
        EXPECT_EQ(vga4_shift, 0);

        // Hardware: graphics, the view the mode describes, registers at rest.
        EXPECT_TRUE(v.graphics());
        EXPECT_EQ(v.view_width(), unsigned(c.visibleWidth));
        EXPECT_EQ(v.view_height(), unsigned(c.visibleHeight));
        EXPECT_TRUE(v.resting()) << v.resting_diff();
        // Sequencer register 2 is the map mask; 0x0F leaves all four planes open for writing.
        EXPECT_EQ(v.seq[2], 0x0F);
        EXPECT_TRUE(v.fault.empty()) << v.fault;
        EXPECT_EQ(v.latch_violations, 0u) << v.first_violation;
        v.end_request("start-up");
        EXPECT_EQ(v.flag_count(), 0u) << (v.flags.empty() ? "" : v.flags[0]);
        // An identity palette makes a pixel value pick the DAC entry of the same number, which the
        // colour checks below count on.
        for (int i = 0; i < 16; i++)
            EXPECT_EQ(v.attr[i], i) << "palette " << i;
        // Register 0x11 is the overscan colour, so the border shows DAC entry 1, black here.
        EXPECT_EQ(v.attr[0x11], 1);
        EXPECT_TRUE(v.pas);
        // Starts at 2 because FlipPixels can exchange entries 0 and 1; those two are checked on
        // their own below.
        for (int i = 2; i < 16; i++)
            for (int k = 0; k < 3; k++)
                EXPECT_EQ(v.dac[i][k], vga4StaticValues[i][k]) << i;
        EXPECT_EQ(v.dac[0][0], 63);
        EXPECT_EQ(v.dac[1][2], 0);

        // Cleared to the black pixel 1 over the whole virtual screen.
        bool cleared = true;
        // Pixel 1 has only bit 0 set, so a cleared byte is 0xFF in plane 0 and zero in the other
        // three. Each byte covers eight pixels.
        for (int y = 0; y < c.height && cleared; y++)
            for (int b = 0; b < c.width / 8; b++) {
                size_t off = size_t(y) * c.bytesPerLine + b;
                cleared = cleared && v.plane[0][off] == 0xFF && !v.plane[1][off] &&
                          !v.plane[2][off] && !v.plane[3][off];
            }
        EXPECT_TRUE(cleared);

        // Closing must bring back the text mode, which the next line sees in the adapter itself.
        close();
        EXPECT_FALSE(v.graphics());
        dixNewGeneration();
    }
}

// Turns an entry into text such as "outb 0x3C0 0x0020", so a mismatch prints in readable form.
std::string show(const vgaemu::TraceEntry &t)
{
    // Indexed by the entry's op, so the order here must stay that of the values in TraceEntry.
    static const char *const ops[] = {"outb", "outw", "inb"};
    char buf[32];
    std::snprintf(buf, sizeof buf, "%s 0x%03X 0x%04X", ops[t.op], t.port, t.value);
    return buf;
}

// The port writes of start-up from the graphics [SETMODE] on: the attribute
// controller, the clear, the resting registers, the shown display and the
// sixteen static DAC entries through [SETCOLOR], in this order and no other.
TEST_F(Vga4Startup, StartUpRegisterSequence)
{
    using T = vgaemu::TraceEntry;
    for (Bool flip : {FALSE, TRUE}) {
        SCOPED_TRACE(flip ? "FlipPixels" : "no FlipPixels");
        SetUp();
        FlipPixels = flip;
        // With retrace seen at once, the number of status reads is fixed. Under the periodic
        // setting the length of the wait would vary and no exact sequence could be written down.
        v.retrace = vgaemu::Retrace::always;
        ASSERT_TRUE(start(screen_conf(sample("vga640.pmi"), "640x480"))) << ErrorFLog();
        std::vector<T> want;
        // A status read is expected to return 0x09: bit 3 for vertical retrace and bit 0 for
        // display disabled.
        auto in = [&](uint16_t port) { want.push_back({T::inb, port, 0x09}); };
        auto ob = [&](uint16_t port, uint16_t val) { want.push_back({T::outb, port, val}); };
        auto ow = [&](uint16_t port, uint16_t val) { want.push_back({T::outw, port, val}); };
        in(0x3DA); // retrace seen at once
        in(0x3DA);
        // Index and data go through the same port, in turn. The read of 0x3DA just before resets
        // that turn, so the first write is taken as an index.
        for (uint16_t i = 0; i < 16; i++)
            ob(0x3C0, i), ob(0x3C0, i);
        // Bit 0x20 of an index byte connects the palette to the display: 0x30 has it set, and the
        // 0x00 on the next line has it clear, which blanks the screen during the clear.
        in(0x3DA), ob(0x3C0, 0x11), ob(0x3C0, 0x01), ob(0x3C0, 0x30);
        in(0x3DA), ob(0x3C0, 0x00);
        // A word write carries the index in its low byte and the data in its high byte, so 0x0305
        // puts 3 in register 5, write mode 3. In that mode the set/reset value supplies the
        // colour: 1 for black, or 0 when flipped.
        ow(0x3CE, 0x0305), ow(0x3CE, flip ? 0x0000 : 0x0100), ow(0x3CE, 0x0F01), ow(0x3C4, 0x0F02);
        ow(0x3CE, 0xFF08);
        // Set/reset, its enable, the write mode and the logical function go back to zero, the
        // resting values the drawing code starts from.
        ow(0x3CE, 0x0000), ow(0x3CE, 0x0001), ow(0x3CE, 0x0005), ow(0x3CE, 0x0003);
        ow(0x3C4, 0x0F02), ow(0x3CE, 0xFF08), in(0x3DA), ob(0x3C0, 0x20);
        ow(0x3CE, 0x0005), ow(0x3CE, 0x0003), ow(0x3C4, 0x0F02), ow(0x3CE, 0xFF08);
        in(0x3DA), ob(0x3C0, 0x20);
        const uint8_t dac[16][3] = {{63, 63, 63}, {0, 0, 0},    {63, 0, 0},   {0, 63, 0},
                                    {0, 0, 63},   {0, 63, 63},  {63, 0, 63},  {63, 63, 0},
                                    {39, 39, 39}, {51, 51, 51}, {47, 31, 0},  {63, 31, 31},
                                    {31, 63, 31}, {31, 31, 63}, {31, 63, 63}, {63, 31, 63}};
        for (uint16_t i = 0; i < 16; i++) {
            // Flipping exchanges the first two entries alone: entry 0 takes row 1 - 0 = 1, black,
            // and entry 1 takes row 0, white.
            const uint8_t *c = dac[i < 2 && flip ? 1 - i : i];
            // One write of the entry number, then red, green and blue through the data port: four
            // writes per entry.
            ob(0x3C8, i), ob(0x3C9, c[0]), ob(0x3C9, c[1]), ob(0x3C9, c[2]);
        }
        // Strictly greater, so that the entry before the expected part exists and can be checked
        // too.
        ASSERT_GT(v.trace.size(), want.size());
        // The mode file's own writes come first and are not listed here, so only the tail of the
        // trace is compared.
        size_t base = v.trace.size() - want.size();
        EXPECT_EQ(show(v.trace[base - 1]), "outb 0x3C0 0x0020") << "the end of [SETMODE]";
        for (size_t i = 0; i < want.size(); i++)
            ASSERT_EQ(show(v.trace[base + i]), show(want[i])) << "write " << i;
        // The clear reads and writes each byte of the screen once.
        EXPECT_EQ(v.count.fb_reads, 480u * 80);
        EXPECT_EQ(v.count.fb_writes, 480u * 80);
        close();
        dixNewGeneration();
    }
}

TEST_F(Vga4Startup, ScreenRecordsVisualsAndStaticColormap)
{
    ASSERT_TRUE(start(screen_conf(sample("vga640.pmi"), "640x480"))) << ErrorFLog();
    ScreenPtr s = screen();
    ASSERT_EQ(screenInfo.numPixmapFormats, 2);
    EXPECT_EQ(screenInfo.formats[0].depth, 1);
    EXPECT_EQ(screenInfo.formats[1].bitsPerPixel, 4);
    EXPECT_EQ(screenInfo.formats[1].scanlinePad, 32);
    EXPECT_EQ(s->rootDepth, 4);
    EXPECT_EQ(s->whitePixel, 0u);
    EXPECT_EQ(s->blackPixel, 1u);
    int classes = 0;
    VisualPtr root = nullptr;
    for (int i = 0; i < s->numVisuals; i++) {
        // Gathers one bit per class, in the form of the class masks, so the order of the visuals
        // does not matter.
        classes |= 1 << s->visuals[i].class_;
        EXPECT_EQ(s->visuals[i].bitsPerRGBValue, 6);
        EXPECT_EQ(s->visuals[i].ColormapEntries, 16);
        if (s->visuals[i].vid == s->rootVisual)
            root = &s->visuals[i];
    }
    // Both calls for depth 4 count: StaticColor is kept beside the others.
    EXPECT_EQ(classes, StaticColorMask | StaticGrayMask | GrayScaleMask | PseudoColorMask);
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(root->class_, StaticColor);
    ASSERT_EQ(s->numDepths, 2);
    EXPECT_EQ(s->allowedDepths[0].depth, 1);
    // Depth 1 is there for pixmaps only and so has no visuals.
    EXPECT_EQ(s->allowedDepths[0].numVids, 0);
    EXPECT_EQ(s->allowedDepths[1].numVids, 4);

    ColormapPtr cmap = LookupColormap(s->defColormap);
    ASSERT_NE(cmap, nullptr);
    EXPECT_EQ(InstalledColormap(s), cmap);
    EXPECT_EQ(cmap->class_, StaticColor);
    ASSERT_EQ(cmap->numPixelsRed[0], 16);
    // All sixteen cells are already allocated, each under its own number.
    for (int i = 0; i < 16; i++)
        EXPECT_EQ(cmap->clientPixelsRed[0][i], i);
    EXPECT_EQ(cmap->red[0].red, 0xFFFF);
    EXPECT_EQ(cmap->red[1].blue, 0);
    // A 6-bit value sits in the top bits of the 16-bit one: 63 << 10 is 0xFC00. White alone is
    // stored as the full 0xFFFF.
    EXPECT_EQ(cmap->red[2].red, 0xFC00);
    EXPECT_EQ(cmap->red[10].green, 31 << 10);

    WindowPtr d = vga4ScreenDrawable;
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(s->devPrivate, d);
    EXPECT_EQ(s->devPrivates[cfb4ScreenPrivateIndex].ptr, d);
    EXPECT_EQ(d->drawable.type, DRAWABLE_WINDOW);
    EXPECT_EQ(d->drawable.depth, 4);
    EXPECT_EQ(d->drawable.width, 640);
    EXPECT_TRUE(d->realized);
    // The panning layer wraps the pointer layer, which wraps the module.
    EXPECT_EQ(s->CloseScreen, PanningSpriteCloseScreen);
    EXPECT_EQ(s->SaveScreen, vga4SaveScreen);
    EXPECT_EQ(s->ResolveColor, vga4ResolveColor);
}

// The view reads back through the DAC: the first colour bar is white.
TEST_F(Vga4Startup, Vga4ViewShowsTheStaticColours)
{
    ASSERT_TRUE(start(screen_conf(sample("vga640.pmi"), "640x480")));
    // Puts pixel value p in column p of the top line, so the first sixteen rendered pixels are the
    // colormap in order.
    for (int p = 0; p < 16; p++)
        v.set_pixel(80, p, 0, uint8_t(p));
    unsigned w, h;
    auto rgb = v.render_view(w, h);
    // The 6-bit levels widened to 8 bits as v * 255 / 63, rounded down: 39 gives 157 and 31 gives
    // 125.
    const uint8_t want[16][3] = {
        {255, 255, 255}, {0, 0, 0},       {255, 0, 0},     {0, 255, 0},
        {0, 0, 255},     {0, 255, 255},   {255, 0, 255},   {255, 255, 0},
        {157, 157, 157}, {206, 206, 206}, {190, 125, 0},   {255, 125, 125},
        {125, 255, 125}, {125, 125, 255}, {125, 255, 255}, {255, 125, 255}};
    for (int p = 0; p < 16; p++)
        for (int k = 0; k < 3; k++)
            EXPECT_EQ(rgb[size_t(p) * 3 + k], want[p][k]) << p;
}

TEST_F(Vga4Startup, FailuresPrintTheirMessages)
{
    // failOpen and failMap are the errno values to inject, with 0 for no failure. The message is
    // only the beginning of the expected log, so a row may stop before the part it does not care
    // about.
    struct Case {
        const char *what;
        std::string conf;
        int failOpen, failMap;
        const char *message;
    } cases[] = {
        {"no device entry", "", 0, 0,
         "No such device file: vga4\nYour display card may not have a device file.\n"
         "Please use dispsetup to reconfigure your display \nso that -dev is not needed"},
        {"no pmifile", "[XSCREENCONFIG vga4_0]\nres = 640x480\n", 0, 0,
         "No pmifile specified in Tessaconfig file.\n"},
        {"no res", "[XSCREENCONFIG vga4_0]\npmifile = x.pmi\n", 0, 0,
         "No resolution specified in Tessaconfig file.\n"},
        {"missing mode file", screen_conf("/nonexistent/m.pmi", "640x480"), 0, 0,
         "Can't open /nonexistent/m.pmi\n"},
        {"malformed mode file", screen_conf(fixture("broken.pmi"), "640x480"), 0, 0,
         "svpmi: " VGA4_FIXTURES_DIR "/broken.pmi:19: unknown instruction: jmpp\n"
         "Can't open " VGA4_FIXTURES_DIR "/broken.pmi\n"},
        {"no such graphics mode", screen_conf(sample("vga640.pmi"), "641x480"), 0, 0,
         "Can't find graphics mode\n"},
        {"no graphics [SETMODE]", screen_conf(fixture("nographicsetmode.pmi"), "640x480"), 0, 0,
         "Can't find graphics [SETMODE]\n"},
        {"no text mode", screen_conf(fixture("notextmode.pmi"), "640x480"), 0, 0,
         "Can't find text mode\n"},
        {"no text [SETMODE]", screen_conf(fixture("notext.pmi"), "640x480"), 0, 0,
         "Can't find text [SETMODE]\n"},
        {"mode detect fails", screen_conf(fixture("detectfail.pmi"), "640x480"), 0, 0,
         "VESA mode detect failed.\n"},
        {"/dev/fb open fails", screen_conf(sample("vga640.pmi"), "640x480"), EACCES, 0,
         "Can't open /dev/fb: Permission denied"},
        {"/dev/fb map fails", screen_conf(sample("vga640.pmi"), "640x480"), 0, ENOMEM,
         "vga4_init: mmap failed: c\n"},
        {"1152 wide", screen_conf(fixture("odd1152.pmi"), "1152x864"), 0, 0,
         "vga4: mode 1152x864 with 144 bytes per line and 1048576 bytes of memory does not fit "
         "the row tables\n"},
        {"640 over 1280-pixel lines", screen_conf(fixture("v1280.pmi"), "640x480"), 0, 0,
         "vga4: mode 640x480 with 160 bytes per line"},
        {"memory short of the screen", screen_conf(fixture("short800.pmi"), "800x600"), 0, 0,
         "vga4: mode 800x600 with 100 bytes per line and 32768 bytes of memory needs more memory "
         "than it has\n"},
        // 98,304 addresses of four planes each: 384 KB, more than the mode's 256 KB.
        {"memory short of four planes", screen_conf(fixture("short1024.pmi"), "1024x768"), 0, 0,
         "vga4: mode 1024x768 with 128 bytes per line and 262144 bytes of memory needs more "
         "memory than it has\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        // Set for every case, zeros included, so a failure injected for one row does not carry
        // over to the next.
        vgaio_fail_open(c.failOpen);
        vgaio_fail_mmap(c.failMap);
        EXPECT_FALSE(start(c.conf));
        // Cut to the length of the expected text, which makes this a prefix comparison.
        EXPECT_EQ(ErrorFLog().substr(0, std::strlen(c.message)), c.message);
        // These two failures come after the adapter has been switched to graphics, so the way back
        // has to be checked as well.
        if (c.failOpen || c.failMap) {
            // The text mode is set again before the failure is returned.
            EXPECT_EQ(port_writes(0x3CE, 0x0E06), 1u);
            EXPECT_FALSE(v.graphics());
        }
        TessaconfigClear();
        dixNewGeneration();
    }
}

// The emulated adapter's frame buffer is at offset 0 of /dev/fb: a mode that
// places it elsewhere cannot be mapped, and the text mode is set again.
TEST_F(Vga4Startup, FrameBufferOffsetOfAnotherAdapterIsNotMapped)
{
    EXPECT_FALSE(start(screen_conf(fixture("fboffset.pmi"), "640x480")));
    EXPECT_EQ(ErrorFLog(), "vga4_init: mmap failed: 16\n");
    // As with the injected map failure, the adapter must be returned to text before the error is
    // reported.
    EXPECT_EQ(port_writes(0x3CE, 0x0E06), 1u);
    EXPECT_FALSE(v.graphics());
    EXPECT_TRUE(v.fault.empty()) << v.fault;
}

TEST_F(Vga4Startup, ConfiguredVisuals)
{
    constexpr int kColour = StaticColorMask | StaticGrayMask | GrayScaleMask | PseudoColorMask;
    // With grayonly the two colour classes are not offered, and the root visual defaults to
    // GrayScale.
    constexpr int kGrey = StaticGrayMask | GrayScaleMask;
    // dac8 and dac15: red of DAC entries 8 and 15 once the default map is installed
    // (a fresh dynamic map is all black; a StaticGray map is a ramp).
    struct Case {
        const char *extra;
        short rootClass;
        int classes;
        const char *message;
        int dac8, dac15;
    } cases[] = {
        {"", StaticColor, kColour, "", 39, 63},
        {"visual = PseudoColor\n", PseudoColor, kColour, "", 0, 0},
        {"depth = 8\n", StaticColor, kColour,
         "16 Color VGA's only supports depth 4 visual classes\n", 39, 63},
        {"grayonly = yes\n", GrayScale, kGrey, "", 0, 0},
        {"grayonly = yes\nvisual = StaticGray\n", StaticGray, kGrey, "", 34, 63},
        {"visual = TrueColor\n", StaticColor, kColour, "", 39, 63}, // not offered
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.extra);
        SetUp();
        // A bad depth or an unavailable visual is not fatal: the screen still comes up with the
        // default root class.
        ASSERT_TRUE(start(screen_conf(sample("vga640.pmi"), "640x480") + c.extra)) << ErrorFLog();
        EXPECT_EQ(ErrorFLog(), c.message);
        ScreenPtr s = screen();
        int classes = 0;
        // No class has this value, so a root visual missing from the list fails the comparison
        // below.
        short root = -1;
        for (int i = 0; i < s->numVisuals; i++) {
            classes |= 1 << s->visuals[i].class_;
            if (s->visuals[i].vid == s->rootVisual)
                root = s->visuals[i].class_;
        }
        EXPECT_EQ(classes, c.classes);
        EXPECT_EQ(root, c.rootClass);
        ColormapPtr cmap = LookupColormap(s->defColormap);
        ASSERT_NE(cmap, nullptr);
        EXPECT_EQ(cmap->class_, c.rootClass);
        EXPECT_EQ(InstalledColormap(s), cmap);
        // Entry 8 tells the maps apart: 39 in the static colours, 0 in an empty dynamic map, and
        // 34 in the gray ramp, where 8/15 of 63 is about 33.6.
        EXPECT_EQ(v.dac[8][0], c.dac8);
        EXPECT_EQ(v.dac[15][0], c.dac15);
        close();
        dixNewGeneration();
    }
}

TEST_F(Vga4Startup, UnparsableResolutionKeepsTheLastSize)
{
    // vga4_info outlives the screen and the generation. This first start puts in it the 800x600
    // that the second one falls back on.
    ASSERT_TRUE(start(screen_conf(sample("vga800.pmi"), "800x600")));
    close();
    dixNewGeneration();
    // "big" cannot be read as a size, so the sizes left by the first start choose the mode.
    EXPECT_TRUE(start(screen_conf(sample("vga800.pmi"), "big")));
    EXPECT_EQ(vga4_info.width, 800);
}

TEST_F(Vga4Startup, FileWithoutDetectOrSetColorStarts)
{
    ASSERT_TRUE(start(screen_conf(fixture("nodetect.pmi"), "640x480"))) << ErrorFLog();
    // Both sections are optional: their absence is recorded, and start-up goes on without them.
    EXPECT_FALSE(vga4_modedetect.found);
    EXPECT_FALSE(vga4_svpmi_color.found);
    EXPECT_EQ(v.dac[2][0], 63); // written directly to the DAC ports
}

TEST_F(Vga4Startup, DacWritesFollowTheDacWidthAndSetColor)
{
    ASSERT_TRUE(start(screen_conf(sample("vga640.pmi"), "640x480")));
    // vga4_color takes 8-bit components. A 6-bit DAC gets them shifted down by two: 255 becomes 63
    // and 128 becomes 32.
    vga4_color(5, 255, 128, 0);
    EXPECT_EQ(v.dac[5][0], 63);
    EXPECT_EQ(v.dac[5][1], 32);
    EXPECT_EQ(v.dac[5][2], 0);
    close();
    dixNewGeneration();

    ASSERT_TRUE(start(screen_conf(fixture("dac8.pmi"), "640x480"))) << ErrorFLog();
    EXPECT_EQ(vga4_info.dacBits, 8);
    EXPECT_EQ(v.dac[0][0], 255);
    // The static level 63 is held as 0xFC00, whose top byte is 252. White is held as 0xFFFF and so
    // reaches 255 in entry 0.
    EXPECT_EQ(v.dac[2][0], 252);
    vga4_color(5, 255, 128, 0);
    EXPECT_EQ(v.dac[5][0], 255);
    EXPECT_EQ(v.dac[5][1], 128);
    close();
    dixNewGeneration();

    // Its [SETCOLOR] stores blue, green, red: the DAC shows it was used.
    ASSERT_TRUE(start(screen_conf(fixture("setcolor-swap.pmi"), "640x480")));
    vga4_color(5, 255, 128, 0);
    // Red and blue change places: the 255 given as red arrives as 63 in blue, and green stays at
    // 32.
    EXPECT_EQ(v.dac[5][0], 0);
    EXPECT_EQ(v.dac[5][1], 32);
    EXPECT_EQ(v.dac[5][2], 63);
    EXPECT_EQ(v.dac[2][2], 63); // the static colours went the same way
}

TEST_F(Vga4Startup, FlipPixelsSwapsWhiteAndBlack)
{
    // Has to be set before start(), which fixes the pixel values, fills the DAC and clears the
    // screen.
    FlipPixels = TRUE;
    ASSERT_TRUE(start(screen_conf(sample("vga640.pmi"), "640x480")));
    EXPECT_EQ(screen()->whitePixel, 1u);
    EXPECT_EQ(screen()->blackPixel, 0u);
    EXPECT_EQ(v.dac[0][0], 0);
    EXPECT_EQ(v.dac[1][0], 63);
    // The other fourteen entries must not be touched by the swap.
    for (int i = 2; i < 16; i++)
        EXPECT_EQ(v.dac[i][1], vga4StaticValues[i][1]);
    EXPECT_EQ(v.pixel(80, 5, 5), 0); // cleared to black, now pixel 0
}

// Checks rounding to what the DAC can show. Colour classes keep the top six bits of each
// component, so 0x07FF becomes 0x0400. Gray classes give one level to all three: 30 percent of a
// red of 0x8000 is 9,830, which is 9 in six bits, and 9/63 of 65,535 is 9,362.
TEST_F(Vga4Startup, ResolveColorByVisualClass)
{
    struct Case {
        short class_;
        unsigned long redMask;
        int offsetRed;
        uint16_t in[3], out[3];
    } cases[] = {
        {StaticColor, 0, 0, {0xFFFF, 0x8000, 0x0123}, {0xFC00, 0x8000, 0x0000}},
        {PseudoColor, 0, 0, {0x03FF, 0xFC01, 0x0400}, {0x0000, 0xFC00, 0x0400}},
        {DirectColor, 0, 0, {0x1234, 0xFFFF, 0x07FF}, {0x1000, 0xFC00, 0x0400}},
        {GrayScale, 0, 0, {0xFFFF, 0xFFFF, 0xFFFF}, {0xFFFF, 0xFFFF, 0xFFFF}},
        {GrayScale, 0, 0, {0x8000, 0, 0}, {9362, 9362, 9362}},
        {StaticGray, 0, 0, {0x8000, 0, 0}, {8321, 8321, 8321}},
        {TrueColor, 0x30, 4, {0x8000, 0x8000, 0x8000}, {43690, 0x8000, 0x8000}},
    };
    for (const Case &c : cases) {
        // Zeroed, so the green and blue masks stay empty. That is why the TrueColor row changes
        // red alone: the mask 0x30 shifted by 4 has four levels, and 0x8000 falls on level 2,
        // which is 2/3 of 65,535, or 43,690.
        VisualRec vis{};
        vis.class_ = c.class_;
        vis.bitsPerRGBValue = 6;
        vis.ColormapEntries = 16;
        vis.redMask = c.redMask;
        vis.offsetRed = c.offsetRed;
        // Copies, because the procedure changes its arguments in place and the table is constant.
        uint16_t r = c.in[0], g = c.in[1], b = c.in[2];
        vga4ResolveColor(&r, &g, &b, &vis);
        EXPECT_EQ(r, c.out[0]) << "class " << c.class_;
        EXPECT_EQ(g, c.out[1]) << "class " << c.class_;
        EXPECT_EQ(b, c.out[2]) << "class " << c.class_;
    }
}

// At namespace scope because the hooks are plain function pointers and cannot carry state of their
// own.
int savedCreates, savedDestroys;
Bool (*realCreate)(ColormapPtr);
void (*realDestroy)(ColormapPtr);
Bool countingCreate(ColormapPtr m)
{
    savedCreates++;
    // Passes the call on, so the map is really made and the rest of the server sees no difference.
    return realCreate(m);
}
void countingDestroy(ColormapPtr m)
{
    savedDestroys++;
    realDestroy(m);
}

// Maps of the other classes are made and destroyed by the saved procedures
// alone; a StaticColor map by the module, which writes the DAC.
TEST_F(Vga4Startup, ColormapsOfOtherClassesGoThroughTheSavedProcedures)
{
    ASSERT_TRUE(start(screen_conf(sample("vga640.pmi"), "640x480")));
    ScreenPtr s = screen();
    auto *priv = static_cast<vga4ScreenPrivRec *>(s->devPrivates[vga4ScreenPrivateIndex].ptr);
    ASSERT_NE(priv, nullptr);
    // The real procedures must be stored before the counting ones are put in, since the counting
    // ones call through these pointers.
    realCreate = priv->CreateColormap;
    realDestroy = priv->DestroyColormap;
    priv->CreateColormap = countingCreate;
    priv->DestroyColormap = countingDestroy;
    // `saved` is the expected number of calls to each of the two saved procedures. A StaticColor
    // map makes none but writes 16 entries of four port writes each, 64 in all.
    struct {
        short class_;
        int saved;
        uint64_t dacWrites;
    } cases[] = {{PseudoColor, 1, 0}, {GrayScale, 1, 0}, {StaticGray, 1, 0}, {StaticColor, 0, 64}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.class_);
        VisualPtr vis = nullptr;
        for (int i = 0; i < s->numVisuals; i++)
            if (s->visuals[i].class_ == c.class_)
                vis = &s->visuals[i];
        ASSERT_NE(vis, nullptr);
        savedCreates = savedDestroys = 0;
        // Reset right before the map is made, so the port count covers its creation and nothing
        // earlier.
        v.reset_counters();
        ColormapPtr m;
        ASSERT_EQ(CreateColormap(FakeClientID(1), s, vis, &m, AllocNone, 1), Success);
        EXPECT_EQ(savedCreates, c.saved);
        EXPECT_EQ(v.count.port_out, c.dacWrites);
        // The module's own map comes with all sixteen cells allocated; the others start with none.
        EXPECT_EQ(m->numPixelsRed[0], c.saved ? 0 : 16);
        FreeColormap(m);
        EXPECT_EQ(savedDestroys, c.saved);
    }
    // Put back before TearDown closes the screen, so the module ends with its own procedures in
    // place.
    priv->CreateColormap = realCreate;
    priv->DestroyColormap = realDestroy;
}

TEST_F(Vga4Startup, StoreColorsOfAnInstalledPseudoColorMapReachTheDac)
{
    ASSERT_TRUE(start(screen_conf(sample("vga640.pmi"), "640x480")));
    ScreenPtr s = screen();
    VisualPtr pseudo = nullptr;
    for (int i = 0; i < s->numVisuals; i++)
        if (s->visuals[i].class_ == PseudoColor)
            pseudo = &s->visuals[i];
    ASSERT_NE(pseudo, nullptr);
    ColormapPtr m;
    ASSERT_EQ(CreateColormap(FakeClientID(1), s, pseudo, &m, AllocNone, 1), Success);
    // The map has to be installed first: the test is about stores that must show on the screen at
    // once.
    s->InstallColormap(m);
    // Pixel 3 with flags 7, which asks for red, green and blue together. The blue 0x8000 is 32 in
    // the DAC's six bits.
    xColorItem item{3, 0xFFFF, 0x0000, 0x8000, 7};
    s->StoreColors(m, 1, &item);
    EXPECT_EQ(v.dac[3][0], 63);
    EXPECT_EQ(v.dac[3][2], 32);
    FreeColormap(m);
}

TEST_F(Vga4Startup, SaveScreenBlanksShowsAndForces)
{
    ASSERT_TRUE(start(screen_conf(sample("vga640.pmi"), "640x480")));
    ScreenPtr s = screen();
    // The rows run in order on one screen, and the last depends on it: a forcer touches no port,
    // so the display stays as the row before left it.
    struct {
        int on;
        size_t ports;
        bool shown;
    } cases[] = {{SCREEN_SAVER_ON, 2, false},
                 {3, 2, true},
                 {SCREEN_SAVER_OFF, 2, true},
                 {SCREEN_SAVER_FORCER, 0, true}};
    for (const auto &c : cases) {
        v.reset_counters();
        // Only the forcer counts as input, so the change in the counter is compared, not its
        // value.
        unsigned long inputs = lastInputEventCount;
        EXPECT_TRUE(s->SaveScreen(s, c.on));
        EXPECT_EQ(v.count.port_in + v.count.port_out, c.ports) << c.on;
        EXPECT_EQ(v.pas, c.shown) << c.on;
        EXPECT_EQ(lastInputEventCount - inputs, c.on == SCREEN_SAVER_FORCER ? 1u : 0u);
    }
}

TEST_F(Vga4Startup, RetraceWaitIsBounded)
{
    // The status port never reports a retrace here, so a wait without a limit would hang the test.
    v.retrace = vgaemu::Retrace::never;
    // Switched off so that the many polls are not all stored in the trace.
    v.tracing = false;
    ASSERT_TRUE(start(screen_conf(sample("vga640.pmi"), "640x480")));
    EXPECT_GE(v.count.port_in, uint64_t(VGA4_RETRACE_POLLS));
    // Written after the wait, so it shows that start-up went on once the polls ran out.
    EXPECT_EQ(v.attr[0x11], 1);
}

TEST_F(Vga4Startup, ResetTo640SelectsThe640RowTable)
{
    // An earlier screen of another width leaves its row table selected; the second start must
    // replace it.
    ASSERT_TRUE(start(screen_conf(sample("vga800.pmi"), "800x600")));
    EXPECT_EQ(vga4_mfactor, x_by_800.data());
    close();
    dixNewGeneration();
    ASSERT_TRUE(start(screen_conf(sample("vga640.pmi"), "640x480")));
    EXPECT_EQ(vga4_mfactor, x_by_640.data());
    EXPECT_TRUE(v.fault.empty());
}

TEST_F(Vga4Startup, ColormapLayerFailureIsFatal)
{
    // The colormap layer's private is the fifth screen private of a generation.
    dixNewGeneration();
    // Leaves four free slots, so the fifth request for a screen private in this generation is
    // refused.
    for (int i = 0; i < kMaxPrivates - 4; i++)
        ASSERT_GE(AllocateScreenPrivateIndex(), 0);
    // The start runs in a child process, so here no screen comes up and `index` stays negative.
    EXPECT_DEATH(start(screen_conf(sample("vga640.pmi"), "640x480")),
                 "vga4Init: colormap initialization failed");
}

// Every allocation of start-up made to fail in turn: the entry returns FALSE
// and leaves nothing behind, or the colormap layer's failure ends the server,
// or (the panning layer's own allocations) the screen comes up without the
// layer.
TEST_F(Vga4Startup, EveryAllocationFailureIsHandled)
{
    // A first start before any counting, so allocations made only once per process are not in the
    // total.
    ASSERT_TRUE(start(screen_conf(sample("vga640.pmi"), "640x480")));
    close();
    dixNewGeneration();
    // A number far out of reach makes no allocation fail but still starts the count.
    XallocFailAt(1000000);
    ASSERT_TRUE(start(screen_conf(sample("vga640.pmi"), "640x480")));
    // Read before close(), so that only allocations of start-up are counted.
    unsigned long total = XallocAttempts();
    close();
    // Guards the loop below, which would pass without testing anything if the count were zero.
    ASSERT_GT(total, 5u);
    // Each child runs the program anew and goes through this test from the top, so it too has made
    // the two full starts before its own failing one.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (unsigned long n = 1; n <= total; n++) {
        SCOPED_TRACE(n);
        // The child exits with 0 when the failure was handled and with 3 when the screen came up
        // as if nothing had failed.
        EXPECT_EXIT(
            {
                dixNewGeneration();
                XallocFailAt(n);
                bool up = start(screen_conf(sample("vga640.pmi"), "640x480"));
                XallocFailAt(0);
                if (up) {
                    // A screen that comes up in spite of the failure is accepted only when the
                    // panning layer is missing, seen from its sprite functions not being
                    // installed.
                    miPointerScreenPtr ptr = miPointerScreen(screen());
                    if (!ptr || ptr->spriteFuncs != &PanningSpriteFuncs)
                        up = false;
                }
                close();
                TessaconfigClear();
                std::exit(up ? 3 : 0);
            },
            [](int status) {
                // Either a clean exit or the abort of a fatal error will do. Exit code 3 or
                // another signal, such as a segmentation fault, fails the test for this
                // allocation.
                return (WIFEXITED(status) && WEXITSTATUS(status) == 0) ||
                       (WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT);
            },
            "");
    }
}

} // namespace
