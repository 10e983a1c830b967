// The display host's configuration reader, mode-file interpreter and regions.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <vector>
#include <string>

#include <zlib.h>

#include "platform/display/dix.h"
#include "platform/display/gc.h"
#include "platform/display/mi.h"
#include "platform/display/veltrane.h"
#include "platform/display/svpmi.h"
#include "platform/display/tessaconfig.h"
#include "sim/vga/vgaemu.h"

namespace
{

// Paths handed out by write_temp, kept until TempCleanup deletes the files after the last test. A
// name written twice, such as bad.conf, is listed twice.
std::vector<std::string> temps;

// Removes the files the tests wrote.
struct TempCleanup : ::testing::Environment {
    // gtest calls this once, after the tests have run. Removing a path that is listed twice fails
    // the second time, and ignoring the result makes that harmless.
    void TearDown() override
    {
        for (const auto &t : temps)
            std::remove(t.c_str());
    }
};
// The initialiser registers the environment before RUN_ALL_TESTS starts, which is why the call
// hangs on a variable at namespace scope. gtest takes ownership of the object, so nothing here may
// delete it.
const auto *cleanup = ::testing::AddGlobalTestEnvironment(new TempCleanup);

// The process id in the path keeps test processes that run at the same time from overwriting each
// other's files. Within one process a repeated name gives the same path, and opening the stream
// truncates the old text. The stream is a temporary, so the file is flushed and closed before the
// path is returned.
std::string write_temp(const std::string &name, const std::string &text)
{
    temps.push_back(testing::TempDir() + "vga4host." + std::to_string(getpid()) + "." + name);
    std::string path = testing::TempDir() + "vga4host." + std::to_string(getpid()) + "." + name;
    std::ofstream(path) << text;
    return path;
}

// The input mixes spacing around the equals sign, trailing blanks and quotes, and the expected
// values show that the reader strips these. A lookup needs class, instance and attribute together:
// res is 1x1 under OTHER vga4_0 while XSCREENCONFIG vga4_0 keeps 640x480.
TEST(Vga4Config, AttributesBySectionAndInstance)
{
    std::string path = write_temp("a.conf", "# comment\n"
                                            "[XSCREENCONFIG vga4_0]\n"
                                            "pmifile = /x/vga640.pmi\n"
                                            "res=640x480   \n"
                                            "visual = \"StaticColor\"\n"
                                            "[XSCREENCONFIG vga4_1]\n"
                                            "res = 800x600\n"
                                            "res = 1024x768\n"
                                            "[OTHER vga4_0]\n"
                                            "res = 1x1\n");
    ASSERT_EQ(TessaconfigLoad(path.c_str()), 0);
    // A null want means the lookup must return null, both for an attribute absent from a known
    // section and for a section that does not exist.
    struct {
        const char *cls, *inst, *attr, *want;
    } cases[] = {
        {"XSCREENCONFIG", "vga4_0", "pmifile", "/x/vga640.pmi"},
        {"XSCREENCONFIG", "vga4_0", "res", "640x480"},
        {"XSCREENCONFIG", "vga4_0", "visual", "StaticColor"},
        {"XSCREENCONFIG", "vga4_1", "res", "1024x768"}, // the last of a repeated attribute
        {"XSCREENCONFIG", "vga4_1", "pmifile", nullptr},
        {"OTHER", "vga4_0", "res", "1x1"},
        {"XSCREENCONFIG", "vga4_2", "res", nullptr},
    };
    for (const auto &c : cases) {
        const char *got = TessaconfigGetAttribute(c.cls, c.inst, c.attr);
        if (c.want)
            EXPECT_STREQ(got, c.want) << c.inst << " " << c.attr;
        else
            EXPECT_EQ(got, nullptr) << c.inst << " " << c.attr;
    }
    // Instances are counted from 0 within one class, so index 2 finds nothing although the file
    // has three sections.
    EXPECT_STREQ(TessaconfigInstance("XSCREENCONFIG", 1), "vga4_1");
    EXPECT_EQ(TessaconfigInstance("XSCREENCONFIG", 2), nullptr);
    // Lookups take no handle, so the loaded configuration is shared state; clearing it keeps these
    // values out of later tests.
    TessaconfigClear();
}

TEST(Vga4Config, MalformedFilesAreRefusedWithTheirLine)
{
    ErrorFEcho(false);
    struct {
        const char *text, *message;
    } cases[] = {
        {"res = 1\n", ":1: attribute outside a section"},
        {"[XSCREENCONFIG]\n", ":1: section needs a class and an instance"},
        {"[A b]\nnovalue\n", ":2: expected attribute = value"},
        {"[A b\n", ":1: malformed section header"},
    };
    for (const auto &c : cases) {
        // Emptying the log before each load keeps an earlier case's message from satisfying the
        // search below.
        ErrorFClearLog();
        std::string path = write_temp("bad.conf", c.text);
        EXPECT_EQ(TessaconfigLoad(path.c_str()), -1) << c.text;
        EXPECT_NE(ErrorFLog().find(c.message), std::string::npos) << ErrorFLog();
    }
    EXPECT_EQ(TessaconfigLoad("/nonexistent/x.conf"), -1);
    // A file without line ends is refused after one line's worth, not read whole.
    ErrorFClearLog();
    EXPECT_EQ(TessaconfigLoad("/dev/zero"), -1);
    EXPECT_NE(ErrorFLog().find("/dev/zero:1: line or file too long"), std::string::npos)
        << ErrorFLog();
    // The echo setting outlives the test, so it is put back for the tests that run later.
    ErrorFEcho(true);
}

std::string sample(const char *name)
{
    return std::string(VGA4_MODES_DIR) + "/" + name;
}

// Gives each test a freshly powered emulator, because the adapter is one shared object and mode
// procedures write to its registers. Messages go unechoed into the log, where the tests search for
// them.
class Vga4Svpmi : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        vgaemu::vga().power_on();
        ErrorFEcho(false);
        ErrorFClearLog();
    }
    void TearDown() override
    {
        // This also runs after a test that has already closed its file or whose last open failed,
        // so closing with nothing open has to be accepted.
        svpmi_close();
        ErrorFEcho(true);
    }
};

// Each sample [SETMODE] leaves the geometry its mode record describes, the
// view at the origin and the resting register state.
TEST_F(Vga4Svpmi, SampleModesSetTheirGeometry)
{
    // bpl is the distance between lines and may exceed the view: vga640v800 shows 640 pixels, 80
    // bytes at 8 pixels a byte, on lines of 100 bytes. memKB has to hold four planes: 1024x768
    // takes 128 * 768 * 4 bytes = 384 KB, and its record says 512.
    struct {
        const char *file;
        int w, h, bpl, memKB;
    } cases[] = {{"vga640.pmi", 640, 480, 80, 256},       {"vga640v800.pmi", 640, 480, 100, 256},
                 {"vga640v1024.pmi", 640, 480, 128, 256}, {"vga800.pmi", 800, 600, 100, 256},
                 {"vga1024.pmi", 1024, 768, 128, 512},    {"vga1280.pmi", 1280, 1024, 160, 1024}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.file);
        auto &v = vgaemu::vga();
        // SetUp ran once for the whole table, so each file needs its own power-on; otherwise
        // registers left by the previous file could hide one that this file fails to set.
        v.power_on();
        ASSERT_EQ(svpmi_open(sample(c.file).c_str()), 0) << ErrorFLog();
        svpmi_modeinfo m{};
        // Besides filling m, a successful find selects the mode whose sections svpmi_get_func
        // searches, so it must come before the lookups below.
        ASSERT_EQ(svpmi_find_mode(&m, c.w, c.h, 1, 16), 0);
        EXPECT_EQ(m.bytesPerLine, c.bpl);
        EXPECT_EQ(m.memoryKB, c.memKB);
        EXPECT_EQ(m.dacBits, 6);
        svpmi_func detect{}, setmode{}, text{};
        ASSERT_EQ(svpmi_get_func("[MODEDETECT]", &detect), 0);
        ASSERT_EQ(svpmi_get_func("[SETMODE]", &setmode), 0);
        svpmi_modeinfo t{};
        // Selecting the 80x25 text mode makes the next [SETMODE] lookup return that mode's
        // procedure instead of the graphics one already held in setmode.
        ASSERT_EQ(svpmi_find_mode(&t, 80, 25, 0, 0), 0);
        ASSERT_EQ(svpmi_get_func("[SETMODE]", &text), 0);
        svpmi_close(); // descriptors keep working after the file is closed
        // The second argument is the number of procedure arguments that follow it: none for
        // detection, and one, the value 0, for setting the mode.
        EXPECT_EQ(svpmi_exec(&detect, 0), 1);
        EXPECT_EQ(svpmi_exec(&setmode, 1, 0), 0);
        EXPECT_TRUE(v.graphics());
        EXPECT_EQ(v.view_width(), unsigned(c.w));
        EXPECT_EQ(v.view_height(), unsigned(c.h));
        EXPECT_EQ(v.pitch(), unsigned(c.bpl));
        EXPECT_EQ(v.start_address(), 0u);
        EXPECT_EQ(v.attr[0x13], 0);
        EXPECT_TRUE(v.pas);
        EXPECT_TRUE(v.resting()) << v.resting_diff();
        EXPECT_EQ(v.seq[2], 0x0F);
        // Running the text procedure after the graphics one shows that it takes the adapter out of
        // graphics again.
        EXPECT_EQ(svpmi_exec(&text, 1, 0), 0);
        EXPECT_FALSE(v.graphics());
        // Closing the file did not release the descriptors; each stays with the caller until it is
        // freed here.
        for (auto *d : {&detect, &setmode, &text})
            svpmi_free_func(d);
    }
}

// A procedure section belongs to the [MODE] above it, while one placed before the first [MODE]
// belongs to the adapter and serves modes that lack their own. Here 800x600 has a [SETCOLOR] that
// returns 9, and 640x480 falls back to the adapter's, which returns 7.
TEST_F(Vga4Svpmi, LookupRules)
{
    std::string path =
        write_temp("look.pmi", "[ADAPTER]\nName = \"x; y\"\n"
                               "[SETCOLOR]\n  ret 7\n"
                               "[MODE]\nGraphics = 1\nColors = 16\nWidth = 640\nHeight = 480\n"
                               "[SETMODE]\n  ret 1\n"
                               "[MODE]\nGraphics = 1\nColors = 2\nWidth = 800\nHeight = 600\n"
                               "[SETCOLOR]\n  ret 9\n");
    ASSERT_EQ(svpmi_open(path.c_str()), 0) << ErrorFLog();
    svpmi_modeinfo m{};
    svpmi_func f{};
    EXPECT_NE(svpmi_find_mode(&m, 640, 480, 0, 0), 0); // no text mode of that size
    // The 800x600 record has 2 colours, so a request for 16 must not match on size alone.
    EXPECT_NE(svpmi_find_mode(&m, 800, 600, 1, 16), 0);
    ASSERT_EQ(svpmi_find_mode(&m, 800, 600, 1, 0), 0); // colours 0: any
    ASSERT_EQ(svpmi_get_func("[SETCOLOR]", &f), 0);
    EXPECT_EQ(svpmi_exec(&f, 0), 9); // the mode's own section first
    // Neither the selected 800x600 mode nor the adapter has a [SETMODE], and the one under 640x480
    // must not be borrowed.
    EXPECT_NE(svpmi_get_func("[SETMODE]", &f), 0);
    ASSERT_EQ(svpmi_find_mode(&m, 640, 480, 1, 16), 0);
    ASSERT_EQ(svpmi_get_func("[SETCOLOR]", &f), 0);
    EXPECT_EQ(svpmi_exec(&f, 0), 7); // then the adapter's
    EXPECT_EQ(f.found, 1);
    // A second open without a close is accepted.
    EXPECT_EQ(svpmi_open(path.c_str()), 0);
    svpmi_free_func(&f);
    // A zeroed descriptor holds no procedure, and running it has to report an error instead of
    // following its null contents.
    svpmi_func none{};
    EXPECT_EQ(svpmi_exec(&none, 0), -1);
}

TEST_F(Vga4Svpmi, ArithmeticBranchesAndArguments)
{
    // [SUM] adds a0, a0 - 1 and so on down to 1 into r0, shifts the sum left by a1 and flips the
    // lowest bit. With 10 and 2 that gives 55, then 220, then 221. The count is tested before the
    // addition, so a0 = 0 skips the loop body.
    std::string path = write_temp("calc.pmi", "[MODE]\nGraphics = 0\nWidth = 80\nHeight = 25\n"
                                              "[SUM]\n"
                                              "        mov r0, 0\n"
                                              "        mov r1, a0\n"
                                              "loop:   cmp r1, 0\n"
                                              "        jz  done\n"
                                              "        add r0, r1\n"
                                              "        sub r1, 1\n"
                                              "        jmp loop\n"
                                              "done:   shl r0, a1\n"
                                              "        xor r0, 0x1\n"
                                              "        ret r0\n"
                                              "[PORTS]\n"
                                              "        outb 0x3C8, a0\n"
                                              "        outb 0x3C9, a1\n"
                                              "        outb 0x3C9, a2\n"
                                              "        outb 0x3C9, a3\n"
                                              "        inb  r2, 0x3CC\n"
                                              "        ret  r2\n");
    ASSERT_EQ(svpmi_open(path.c_str()), 0) << ErrorFLog();
    svpmi_modeinfo m{};
    ASSERT_EQ(svpmi_find_mode(&m, 80, 25, 0, 0), 0);
    svpmi_func sum{}, ports{};
    ASSERT_EQ(svpmi_get_func("[SUM]", &sum), 0);
    ASSERT_EQ(svpmi_get_func("[PORTS]", &ports), 0);
    EXPECT_EQ(svpmi_exec(&sum, 2, 10, 2), (55 << 2) ^ 1);
    // Writing 3 to port 0x3C8 selects entry 3, and the three writes to 0x3C9 fill its components
    // in turn, which puts 30 in dac[3][2]. The result is the byte that the procedure read from
    // 0x3CC.
    EXPECT_EQ(svpmi_exec(&ports, 4, 3, 10, 20, 30), 0x67);
    EXPECT_EQ(vgaemu::vga().dac[3][2], 30);
    svpmi_free_func(&sum);
    svpmi_free_func(&ports);
}

TEST_F(Vga4Svpmi, StepBoundAndPortAllowList)
{
    // The ports here sit in registers, so loading cannot judge them and the refusal comes when the
    // instruction runs. Port 0x3DF is in range, but a word write also reaches 0x3E0. For a word at
    // 0xFFFFFFFF the second port wraps to 0 in 32 bits, so a check of the upper limit on port + 1
    // alone would let it through.
    std::string path =
        write_temp("run.pmi", "[MODE]\nGraphics = 0\nWidth = 80\nHeight = 25\n"
                              "[SPIN]\nl: jmp l\n"
                              "[FAR]\n  mov r0, 0x60\n  outb r0, 1\n  ret 0\n"
                              "[WRAPW]\n  mov r0, 0xFFFFFFFF\n  outw r0, 1\n  ret 0\n"
                              "[EDGEW]\n  mov r0, 0x3DF\n  outw r0, 1\n  ret 0\n"
                              "[WRAPIN]\n  mov r0, 0xFFFFFFFF\n  inb r1, r0\n  ret 0\n");
    ASSERT_EQ(svpmi_open(path.c_str()), 0) << ErrorFLog();
    svpmi_modeinfo m{};
    ASSERT_EQ(svpmi_find_mode(&m, 80, 25, 0, 0), 0);
    svpmi_func spin{};
    ASSERT_EQ(svpmi_get_func("[SPIN]", &spin), 0);
    // [SPIN] jumps to itself, so only the step limit can end it, and a run cut off that way
    // returns -1 like a refused port.
    EXPECT_EQ(svpmi_exec(&spin, 0), -1);
    EXPECT_NE(ErrorFLog().find("more than 100000 steps"), std::string::npos);
    svpmi_free_func(&spin);
    // A register port must not wrap around the range check.
    struct {
        const char *proc, *message;
    } refused[] = {{"[FAR]", "port 0x60 refused"},
                   {"[WRAPW]", "port 0xFFFFFFFF refused"},
                   {"[EDGEW]", "port 0x3DF refused"},
                   {"[WRAPIN]", "port 0xFFFFFFFF refused"}};
    for (const auto &c : refused) {
        svpmi_func f{};
        ASSERT_EQ(svpmi_get_func(c.proc, &f), 0) << c.proc;
        // Equal counters before and after show that the refused access never reached the emulator,
        // not even as the first byte of the word at the edge.
        uint64_t before = vgaemu::vga().count.port_out + vgaemu::vga().count.port_in;
        EXPECT_EQ(svpmi_exec(&f, 0), -1) << c.proc;
        EXPECT_EQ(vgaemu::vga().count.port_out + vgaemu::vga().count.port_in, before) << c.proc;
        EXPECT_NE(ErrorFLog().find(c.message), std::string::npos) << c.proc << ": " << ErrorFLog();
        svpmi_free_func(&f);
    }
}

TEST_F(Vga4Svpmi, BadFilesAreRefusedWithTheirLine)
{
    const char *mode = "[MODE]\nGraphics = 1\nWidth = 640\nHeight = 480\n";
    // Ports written as literals are checked while the file loads, so these cases fail at open
    // without anything being run. A word at 0x3DF is refused because its second byte falls on
    // 0x3E0.
    struct {
        std::string text;
        const char *message;
    } cases[] = {
        {std::string(mode) + "[SETMODE]\n  jmpp x\n", ":6: unknown instruction: jmpp"},
        {std::string(mode) + "[SETMODE]\n  jz nowhere\n", ":6: undefined label: nowhere"},
        {std::string(mode) + "[SETMODE]\n  outb 0x80, 1\n", ":6: port outside 0x3B0-0x3DF"},
        {std::string(mode) + "[SETMODE]\n  outw 0x3DF, 1\n", ":6: port outside 0x3B0-0x3DF"},
        {std::string(mode) + "[SETMODE]\n  outw 0xFFFFFFFF, 1\n", ":6: port outside 0x3B0-0x3DF"},
        {std::string(mode) + "[SETMODE]\n  mov 5, 1\n", ":6: needs a register and an operand"},
        {std::string(mode) + "[SETMODE]\n  mov r9, 1\n", ":6: needs a register and an operand"},
        {std::string(mode) + "[SETMODE]\n  ret\n", ":6: wrong number of operands"},
        {std::string(mode) + "[SETMODE]\n  ret 1\n[SETMODE]\n  ret 2\n", "section given twice"},
        {std::string(mode) + "Colour = 16\n", ":5: unknown key: Colour"},
        {std::string(mode) + "DacBits = 7\n", ":5: DacBits must be 6 or 8"},
        {std::string(mode) + "Width = -1\n", ":5: bad value"},
        {"  ret 0\n", ":1: text outside a section"},
        {"[MODE]\nGraphics = 1\n", "lacks Width or Height"},
        {"[MODE\n", ":1: malformed section header"},
    };
    for (const auto &c : cases) {
        ErrorFClearLog();
        std::string path = write_temp("bad.pmi", c.text);
        EXPECT_LT(svpmi_open(path.c_str()), 0) << c.text;
        EXPECT_NE(ErrorFLog().find(c.message), std::string::npos) << c.text << "\n" << ErrorFLog();
    }
    EXPECT_LT(svpmi_open("/nonexistent/x.pmi"), 0);
    ErrorFClearLog();
    EXPECT_LT(svpmi_open("/dev/zero"), 0);
    EXPECT_NE(ErrorFLog().find("/dev/zero:1: line or file too long"), std::string::npos)
        << ErrorFLog();
    svpmi_modeinfo m{};
    EXPECT_NE(svpmi_find_mode(&m, 640, 480, 1, 16), 0); // nothing open
}

// PSF files of both versions made here, plain and gzip-compressed, and the
// console font the runner offers: the glyphs land on their Latin-1 codes
// with the leftmost pixel in bit 0; broken files are refused with a reason.
struct Psf {
    std::string bytes;
    void u8(unsigned v) { bytes += char(v & 0xFF); }
    void u16(unsigned v) { u8(v), u8(v >> 8); }
    // Low half first, and u16 writes the low byte first, so values come out little-endian:
    // 0x864AB572 becomes the bytes 72 B5 4A 86.
    void u32(unsigned v) { u16(v & 0xFFFF), u16(v >> 16); }
};

// Glyph g's row r: a pattern that differs per glyph and row.
unsigned psfRow(unsigned g, unsigned r, unsigned width)
{
    // Width 32 has its own mask because shifting a 32-bit value by 32 is undefined. For glyph 1,
    // row 0, width 8 the sum is 0x9E3779BA, masked to 0xBA. The leftmost pixel is the highest of
    // the width bits.
    unsigned v = (g * 0x9E3779B9u + r * 11 + 1) & (width == 32 ? ~0u : (1u << width) - 1);
    return v | 1u << (width - 1); // the leftmost pixel always set
}

// Four glyphs: 0 is the space, 1 'A' (and 'B' only in a sequence with a
// combining accent), 2 'e' and the Latin-1 'é', 3 nothing.
Psf psfFile(int version, unsigned width, unsigned height)
{
    Psf f;
    // Rows are padded to whole bytes: 12 pixels take 2 bytes and 32 take 4.
    unsigned rowBytes = (width + 7) / 8;
    if (version == 1) {
        // The version 1 header is four bytes and has no field for the width, so callers pass width
        // 8 with this version.
        f.u8(0x36), f.u8(0x04), f.u8(0x02), f.u8(height);
    } else {
        // The version 2 header is eight 32-bit words, 32 bytes in all, with the width in the last
        // one at offset 28. BrokenPsfFilesAreRefused patches that byte, so the order matters there
        // too.
        f.u32(0x864AB572), f.u32(0), f.u32(32), f.u32(1), f.u32(4), f.u32(rowBytes * height),
            f.u32(height), f.u32(width);
    }
    // The version 1 header written above carries no glyph count, and the file holds 256 glyphs.
    // Those from 4 on are blank and get an empty table entry.
    unsigned glyphs = version == 1 ? 256 : 4;
    for (unsigned g = 0; g < glyphs; g++)
        for (unsigned r = 0; r < height; r++) {
            // The row is moved to the top of its bytes, leaving the padding on the right: a
            // 12-pixel row shifts left by 16 - 12 = 4.
            unsigned v =
                g == 0 || g > 3 ? 0 : psfRow(g, r, width) << (8 * rowBytes - width); // MSB leftmost
            // Writes the most significant byte first. Testing k before the decrement lets the
            // unsigned counter stop after byte 0 without a wrapped value reaching the body.
            for (unsigned k = rowBytes; k-- > 0;)
                f.u8(v >> (8 * k));
        }
    // 0xFFFE marks the start of a sequence, so 0x42 followed by 0x301 stands for an accented B and
    // must not map plain 'B' to glyph 1.
    const std::vector<std::vector<unsigned>> table = {
        {0x20}, {0x41, 0xFFFE, 0x42, 0x301}, {0x65, 0xE9}, {}};
    for (unsigned g = 0; g < glyphs; g++) {
        // Version 1 stores codes as 16-bit words; version 2 stores UTF-8, with 0xFE as its
        // sequence mark. So 0xE9 becomes C3 A9 and 0x301 becomes CC 81.
        for (unsigned cp : g < table.size() ? table[g] : std::vector<unsigned>{}) {
            if (version == 1)
                f.u16(cp);
            else if (cp == 0xFFFE)
                f.u8(0xFE);
            else if (cp < 0x80)
                f.u8(cp);
            else if (cp < 0x800)
                f.u8(0xC0 | cp >> 6), f.u8(0x80 | (cp & 0x3F));
            else
                f.u8(0xE0 | cp >> 12), f.u8(0x80 | (cp >> 6 & 0x3F)), f.u8(0x80 | (cp & 0x3F));
        }
        // Each glyph's entry ends with this mark, even an empty one, because the reader can only
        // tell by counting marks which glyph the codes belong to.
        if (version == 1)
            f.u16(0xFFFF);
        else
            f.u8(0xFF);
    }
    return f;
}

// Mirrors a row so that its highest bit, the leftmost pixel, lands in bit 0, the order the loaded
// glyphs use. At width 8, 0xBA becomes 0x5D.
unsigned lsbFirst(unsigned v, unsigned width)
{
    unsigned r = 0;
    for (unsigned i = 0; i < width; i++)
        r |= (v >> (width - 1 - i) & 1) << i;
    return r;
}

TEST(Vga4Font, PsfFilesOfBothVersions)
{
    struct Case {
        int version;
        unsigned width, height;
        bool gzip;
    };
    for (Case c : {Case{1, 8, 16, false}, Case{1, 8, 14, true}, Case{2, 12, 20, false},
                   Case{2, 32, 9, true}}) {
        std::string what = "PSF" + std::to_string(c.version) + " " + std::to_string(c.width) + "x" +
                           std::to_string(c.height) + (c.gzip ? " gzip" : "");
        std::string bytes = psfFile(c.version, c.width, c.height).bytes;
        // The empty write supplies the path and registers it for removal; the font bytes follow in
        // binary. The two 8-pixel version 1 cases share one path, and the later one replaces the
        // file.
        std::string path =
            write_temp("font" + std::to_string(c.version) + std::to_string(c.width) + ".psf", "");
        if (c.gzip) {
            gzFile g = gzopen(path.c_str(), "wb");
            ASSERT_TRUE(g);
            gzwrite(g, bytes.data(), unsigned(bytes.size()));
            // Closing writes out the buffered data and the gzip trailer, so it must happen before
            // the font is loaded.
            gzclose(g);
        } else {
            std::ofstream(path, std::ios::binary) << bytes;
        }
        const char *why = nullptr;
        FontPtr f = LoadPsfFont(path.c_str(), &why);
        ASSERT_TRUE(f) << what << ": " << (why ? why : "");
        EXPECT_TRUE(TERMINALFONT(f)) << what;
        // The loader is expected to put a quarter of the cell, rounded down, below the baseline:
        // height 14 gives descent 3 and ascent 11.
        int descent = int(c.height) / 4;
        EXPECT_EQ(FONTASCENT(f) + FONTDESCENT(f), int(c.height)) << what;
        EXPECT_EQ(FONTDESCENT(f), descent) << what;
        const unsigned char text[] = {'A', 'e', 0xE9, ' ', 'B'};
        unsigned long n = 0;
        CharInfoPtr glyphs[5];
        f->GetGlyphs(f, 5, text, Linear8Bit, &n, glyphs);
        ASSERT_EQ(n, 5u) << what; // 'B' is missing: the default (space) stands in
        // Glyph numbers in the file, one per character of text. 'e' and 0xE9 share glyph 2, and 0
        // is the blank space glyph, whose rows are compared with 0.
        const unsigned want[] = {1, 2, 2, 0, 0};
        for (int k = 0; k < 5; k++) {
            EXPECT_EQ(glyphs[k]->metrics.characterWidth, int(c.width)) << what;
            for (unsigned r = 0; r < c.height; r++)
                ASSERT_EQ(glyphs[k]->bits[r],
                          want[k] ? lsbFirst(psfRow(want[k], r, c.width), c.width) : 0u)
                    << what << " glyph " << k << " row " << r;
        }
        CloseFont(f);
    }
}

// bytes as a gzip stream.
std::string gzipped(const std::string &bytes)
{
    z_stream z{};
    // compressBound allows for the smaller zlib wrapper; the 32 extra bytes cover the gzip header
    // and trailer, so a single deflate call can finish the stream.
    std::string out(compressBound(uLong(bytes.size())) + 32, '\0');
    // 15 is the largest window, and adding 16 asks zlib for a gzip wrapper. The zeroed stream
    // above selects zlib's default allocators.
    if (deflateInit2(&z, 9, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return "";
    z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(bytes.data()));
    z.avail_in = uInt(bytes.size());
    z.next_out = reinterpret_cast<Bytef *>(out.data());
    z.avail_out = uInt(out.size());
    int rc = deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    // An empty string reports failure; the caller's size check catches it before cutting the
    // stream.
    return rc == Z_STREAM_END ? out : "";
}

TEST(Vga4Font, BrokenPsfFilesAreRefused)
{
    std::string good = psfFile(2, 12, 20).bytes;
    // A compressed font whose glyphs all arrive but whose stream ends early
    // (the trailer or part of the table missing), or whose check fails.
    std::string packed = gzipped(good);
    ASSERT_GT(packed.size(), 16u);
    // A gzip stream ends with an 8-byte trailer, the checksum and then the length. Cutting 8 bytes
    // removes just the trailer, and flipping a bit at size - 8 damages the checksum while leaving
    // the compressed data intact.
    std::string noTrailer = packed.substr(0, packed.size() - 8), badCheck = packed;
    badCheck[badCheck.size() - 8] = char(badCheck[badCheck.size() - 8] ^ 1);
    // The header takes 32 bytes and each glyph 2 * 20 = 40, so this keeps 152 bytes: three glyphs
    // where the header promises four.
    std::string wide = good, badMagic = good, shortFile = good.substr(0, 32 + 2 * 20 * 3);
    wide[28] = 40; // width 40: more than a glyph row word holds
    badMagic[0] = 'x';
    std::string noSpace = psfFile(1, 8, 8).bytes;
    // The table starts after the 4-byte header and 256 glyphs of 8 bytes, at offset 2052. This is
    // the low byte of glyph 0's first code.
    noSpace[4 + 256 * 8] = 0x21; // glyph 0 claims '!' instead of the space
    struct Case {
        const char *name, *why;
        std::string bytes;
    };
    // Each reason is compared in full, so the order of the loader's checks counts. The 20-byte
    // file still has its magic and fails as short, while the empty one fails as no font. The last
    // case is a good font followed by 4 MB of zeros, so only its size is wrong.
    const Case cases[] = {
        {"wide", "bad PSF header or short file", wide},
        {"magic", "not a PSF font", badMagic},
        {"short", "bad PSF header or short file", shortFile},
        {"empty", "not a PSF font", ""},
        {"nospace", "the font has no space character", noSpace},
        {"gzip without its trailer", "the compressed file is cut short or damaged", noTrailer},
        {"gzip with a bad check", "the compressed file is cut short or damaged", badCheck},
        {"header cut", "bad PSF header or short file", good.substr(0, 20)},
        {"over 4 MB", "the file is larger than 4 MB", good + std::string(4 << 20, '\0')}};
    for (const Case &c : cases) {
        std::string path = write_temp(std::string("broken.") + c.name, "");
        std::ofstream(path, std::ios::binary) << c.bytes;
        // Reset for each file so that the previous file's reason cannot pass for this one's.
        const char *why = nullptr;
        EXPECT_EQ(LoadPsfFont(path.c_str(), &why), nullptr) << c.name;
        EXPECT_STREQ(why, c.why) << c.name;
    }
    const char *why = nullptr;
    EXPECT_EQ(LoadPsfFont("/nonexistent/font.psf", &why), nullptr);
    EXPECT_STREQ(why, "cannot read the file");
}

// The packaged console font: 8x16 cells, a terminal font, legible shapes
// (the space empty, 'I' a vertical bar down its middle rows).
TEST(Vga4Font, TheConsoleFont)
{
    const char *why = nullptr;
    FontPtr f = LoadPsfFont(kConsoleFontPath, &why);
    ASSERT_TRUE(f) << kConsoleFontPath << ": " << (why ? why : "")
                   << " (./scripts/setup installs it)";
    EXPECT_TRUE(TERMINALFONT(f));
    EXPECT_EQ(FONTASCENT(f) + FONTDESCENT(f), 16);
    EXPECT_EQ(FONTMAXBOUNDS(f).characterWidth, 8);
    const unsigned char text[] = {' ', 'I', '-'};
    unsigned long n = 0;
    CharInfoPtr g[3];
    f->GetGlyphs(f, 3, text, Linear8Bit, &n, g);
    ASSERT_EQ(n, 3u);
    for (int r = 0; r < 16; r++)
        EXPECT_EQ(g[0]->bits[r], 0u) << r;
    // Counting rows instead of comparing a bitmap leaves room for the font's design: serifs may
    // widen some rows of 'I', and the dash may be one or two rows thick.
    int barRows = 0, dashRows = 0;
    for (int r = 0; r < 16; r++) {
        barRows += g[1]->bits[r] == 0x18; // two middle pixels (bits 3 and 4)
        dashRows += g[2]->bits[r] != 0;
    }
    EXPECT_GE(barRows, 5);
    EXPECT_LE(dashRows, 2);
    EXPECT_GE(dashRows, 1);
    CloseFont(f);
}

TEST(Vga4Region, OneBoxHasNoBoxListAndEmptyHasNone)
{
    RegionRec r;
    BoxRec b = {1, 2, 10, 20};
    pixman_region_init_with_extents(&r, &b);
    EXPECT_EQ(REGION_NUM_RECTS(&r), 1);
    // A single box is kept in the record itself, so this pointer refers into r and does not
    // outlive it.
    EXPECT_EQ(REGION_RECTS(&r), &r.extents);
    RegionRec other;
    BoxRec b2 = {20, 2, 30, 20};
    pixman_region_init_with_extents(&other, &b2);
    // The destination is also a source here and in the subtraction below, so both calls must work
    // in place. The gap from x = 10 to 20 keeps the boxes from merging.
    pixman_region_union(&r, &r, &other);
    EXPECT_EQ(REGION_NUM_RECTS(&r), 2);
    EXPECT_EQ(REGION_RECTS(&r)[1].x1, 20);
    pixman_region_subtract(&r, &r, &r);
    EXPECT_EQ(REGION_NUM_RECTS(&r), 0);
    EXPECT_TRUE(REGION_NIL(&r));
    pixman_region_fini(&r);
    pixman_region_fini(&other);
}

TEST(Vga4Alloc, FailureInjectionCountsEveryAllocation)
{
    // Counting starts with this call: a is attempt 1, the private index attempt 2 and c attempt 3.
    // The failed attempt is counted too, and only that one fails.
    XallocFailAt(2);
    void *a = Xalloc(8);
    EXPECT_NE(a, nullptr);
    EXPECT_EQ(AllocateScreenPrivateIndex(), -1); // the second allocation fails
    void *c = Xalloc(8);
    EXPECT_NE(c, nullptr);
    EXPECT_EQ(XallocAttempts(), 3u);
    XallocFailAt(0);
    Xfree(a);
    Xfree(c);
    dixNewGeneration();
}

} // namespace

namespace
{

// Stands for the screen's own close routine. The test's record starts zeroed, so mmWidth = 1 can
// only come from here.
Bool closeCalled(int, ScreenPtr s)
{
    s->mmWidth = 1; // marks the call
    return TRUE;
}

TEST(Vga4Pointer, RecordsSpriteCallsKeepsThePointerOnScreenAndUnwraps)
{
    ScreenRec s{};
    s.width = 100;
    s.height = 50;
    // This has to be set before miDCInitialize, which wraps the routine it finds in the record.
    s.CloseScreen = closeCalled;
    ASSERT_TRUE(miDCInitialize(&s, &veltranePointerScreenFuncs));
    miPointerScreenPtr p = miPointerScreen(&s);
    ASSERT_NE(p, nullptr);
    CursorRec c{16, 16, 0, 0};
    miPointerDisplayCursor(&s, &c);
    EXPECT_EQ(p->realized, 1u);
    EXPECT_EQ(p->sets, 1u);
    // The screen is 100x50, so x = 500 is held to 99, the last column, and y = -3 to 0.
    miPointerMove(&s, 500, -3);
    EXPECT_EQ(p->spriteX, 99);
    EXPECT_EQ(p->spriteY, 0);
    miPointerMove(&s, 99, 0); // no motion, no call
    EXPECT_EQ(p->moves, 1u);
    // A warp goes through the same sprite bookkeeping and counts as the second move.
    p->screenFuncs->WarpCursor(&s, 10, 20);
    EXPECT_EQ(p->spriteX, 10);
    EXPECT_EQ(p->moves, 2u);
    // This calls the wrapper, which puts closeCalled back in the record, passes the call on to it
    // and detaches the pointer state. The lookup then returns null, so p is not used past this
    // point.
    EXPECT_TRUE(s.CloseScreen(0, &s));
    EXPECT_EQ(s.CloseScreen, closeCalled);
    EXPECT_EQ(s.mmWidth, 1);
    EXPECT_EQ(miPointerScreen(&s), nullptr);
    dixNewGeneration();
}

} // namespace
