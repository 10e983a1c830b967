// The VGA model against a per-pixel model of the documented CPU paths, and
// its port-side behaviour.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>

#include <unistd.h>

#include "sim/vga/vgaemu.h"

namespace
{

using vgaemu::Vga;

constexpr size_t kBytes = 16; // one row of 128 pixels is enough

struct Regs {
    uint8_t sr, esr, cc, rotfn, rms, mode, cdc, bm, mapmask;
};

// Pixel (plane bits) of the per-pixel model: px[x] = 4-bit value.
struct Model {
    uint8_t px[kBytes * 8];
    uint8_t latchpx[8]; // the 8 pixels held in the latches
};

int fn(int s, int l, int f)
{
    switch (f) {
    case 1:
        return s & l;
    case 2:
        return s | l;
    case 3:
        return s ^ l;
    default:
        return s;
    }
}

void model_read(Model &m, size_t off)
{
    for (int k = 0; k < 8; k++)
        m.latchpx[k] = m.px[off * 8 + k];
}

uint8_t model_read_value(const Model &m, const Regs &r)
{
    uint8_t v = 0;
    for (int k = 0; k < 8; k++) {
        int bit;
        if (r.mode & 0x08) {
            bit = ((m.latchpx[k] ^ r.cc) & r.cdc & 0xF) == 0;
        } else {
            bit = m.latchpx[k] >> (r.rms & 3) & 1;
        }
        v |= uint8_t(bit << (7 - k));
    }
    return v;
}

void model_write(Model &m, const Regs &r, size_t off, uint8_t data)
{
    int wm = r.mode & 3, f = r.rotfn >> 3 & 3, rot = r.rotfn & 7;
    uint8_t rd = uint8_t((data >> rot) | (data << ((8 - rot) & 7)));
    for (int k = 0; k < 8; k++) {
        int bitpos = 7 - k;
        uint8_t out = 0, latch = m.latchpx[k];
        for (int p = 0; p < 4; p++) {
            int l = latch >> p & 1, v;
            int bm = r.bm >> bitpos & 1;
            if (wm == 1) {
                v = l;
            } else if (wm == 0) {
                int s = (r.esr >> p & 1) ? (r.sr >> p & 1) : (rd >> bitpos & 1);
                v = bm ? fn(s, l, f) : l;
            } else if (wm == 2) {
                v = bm ? fn(data >> p & 1, l, f) : l;
            } else {
                int mask = bm & (rd >> bitpos & 1);
                v = mask ? fn(r.sr >> p & 1, l, f) : l;
            }
            int old = m.px[off * 8 + k] >> p & 1;
            out |= uint8_t(((r.mapmask >> p & 1) ? v : old) << p);
        }
        m.px[off * 8 + k] = out;
    }
}

void load(Vga &v, const Regs &r)
{
    v.outw(0x3CE, uint16_t(r.sr << 8 | 0));
    v.outw(0x3CE, uint16_t(r.esr << 8 | 1));
    v.outw(0x3CE, uint16_t(r.cc << 8 | 2));
    v.outw(0x3CE, uint16_t(r.rotfn << 8 | 3));
    v.outw(0x3CE, uint16_t(r.rms << 8 | 4));
    v.outw(0x3CE, uint16_t(r.mode << 8 | 5));
    v.outw(0x3CE, uint16_t(r.cdc << 8 | 7));
    v.outw(0x3CE, uint16_t(r.bm << 8 | 8));
    v.outw(0x3C4, uint16_t(r.mapmask << 8 | 2));
}

void expect_same(const Vga &v, const Model &m, const char *what)
{
    for (size_t x = 0; x < kBytes * 8; x++)
        ASSERT_EQ(v.pixel(kBytes, int(x), 0), m.px[x]) << what << " pixel " << x;
}

class Vga4EmuCpu : public ::testing::Test
{
  protected:
    Vga v;
    Model m{};
    std::mt19937 rng{12345};
    void SetUp() override
    {
        v.power_on(kBytes * 4 / 1024 + 1);
        v.plane_bytes = kBytes;
        for (auto &p : v.plane)
            p.assign(kBytes, 0);
        for (size_t x = 0; x < kBytes * 8; x++) {
            m.px[x] = uint8_t(rng() & 0xF);
            v.set_pixel(kBytes, int(x), 0, m.px[x]);
        }
    }
};

// Every write mode, read mode, function, rotation and mask, with the latches
// loaded from the written byte, from another one, or left from an earlier read.
TEST_F(Vga4EmuCpu, WriteModesMatchPixelModel)
{
    for (int iter = 0; iter < 20000; iter++) {
        Regs r{uint8_t(rng() & 0xF),  uint8_t(rng() & 0xF), uint8_t(rng() & 0xF),
               uint8_t(rng() & 0x1F), uint8_t(rng() & 3),   uint8_t(rng() & 0x0B),
               uint8_t(rng() & 0xF),  uint8_t(rng()),       uint8_t(rng() & 0xF)};
        if (rng() % 4 == 0)
            r.bm = 0xFF;
        load(v, r);
        size_t dst = rng() % kBytes;
        size_t src = (iter & 1) ? dst : rng() % kBytes; // same byte, or a latch copy from elsewhere
        if (rng() % 4 != 0) {
            uint8_t got = v.cpu_read(src);
            model_read(m, src);
            ASSERT_EQ(got, model_read_value(m, r))
                << "read mode " << (r.mode >> 3) << " plane " << int(r.rms);
        }
        uint8_t data = uint8_t(rng());
        v.cpu_write(dst, data);
        model_write(m, r, dst, data);
        ASSERT_NO_FATAL_FAILURE(expect_same(v, m, "after write"));
    }
}

TEST_F(Vga4EmuCpu, ColourCompareMatchesPixelModel)
{
    for (int iter = 0; iter < 5000; iter++) {
        Regs r{0, 0, uint8_t(rng() & 0xF), 0, 0, 0x08, uint8_t(rng() & 0xF), 0xFF, 0xF};
        load(v, r);
        size_t off = rng() % kBytes;
        uint8_t got = v.cpu_read(off);
        model_read(m, off);
        ASSERT_EQ(got, model_read_value(m, r)) << "cc " << int(r.cc) << " cdc " << int(r.cdc);
    }
}

// Cases worked by hand from the register descriptions.
TEST(Vga4Emu, DocumentedCases)
{
    struct Case {
        const char *what;
        Regs r;
        uint8_t before[4]; // plane bytes
        uint8_t data;
        uint8_t after[4];
    } cases[] = {
        {"set/reset colour 5 under bit mask 0xF0",
         {5, 0xF, 0, 0, 0, 0, 0xF, 0xF0, 0xF},
         {0x0F, 0x0F, 0x0F, 0x0F},
         0x00,
         {0xFF, 0x0F, 0xFF, 0x0F}},
        {"write mode 0 XOR with latches",
         {0, 0, 0, 0x18, 0, 0, 0xF, 0xFF, 0xF},
         {0xAA, 0x00, 0xFF, 0x0F},
         0x0F,
         {0xA5, 0x0F, 0xF0, 0x00}},
        {"rotate right by 1",
         {0, 0, 0, 0x01, 0, 0, 0xF, 0xFF, 0x1},
         {0, 0, 0, 0},
         0x01,
         {0x80, 0, 0, 0}},
        {"write mode 1 copies the latches",
         {0, 0, 0, 0, 0, 1, 0xF, 0x00, 0xF},
         {0x12, 0x34, 0x56, 0x78},
         0x00,
         {0x12, 0x34, 0x56, 0x78}},
        {"write mode 2 colour 0xA, AND",
         {0, 0, 0, 0x08, 0, 2, 0xF, 0xFF, 0xF},
         {0xFF, 0xFF, 0xFF, 0xFF},
         0x0A,
         {0x00, 0xFF, 0x00, 0xFF}},
        {"write mode 3 mask from data, colour 0xC",
         {0xC, 0, 0, 0, 0, 3, 0xF, 0xFF, 0xF},
         {0, 0, 0, 0},
         0x81,
         {0, 0, 0x81, 0x81}},
        {"map mask keeps plane 0",
         {0, 0, 0, 0, 0, 0, 0xF, 0xFF, 0xE},
         {0x11, 0x22, 0x33, 0x44},
         0x99,
         {0x11, 0x99, 0x99, 0x99}},
    };
    for (const Case &c : cases) {
        Vga v;
        for (int p = 0; p < 4; p++)
            v.plane[p][0] = c.before[p];
        load(v, c.r);
        v.cpu_read(0);
        v.cpu_write(0, c.data);
        for (int p = 0; p < 4; p++)
            EXPECT_EQ(v.plane[p][0], c.after[p]) << c.what << " plane " << p;
    }
}

TEST(Vga4Emu, AttributeFlipFlopAndPanning)
{
    Vga v;
    v.inb(0x3DA);
    v.outb(0x3C0, 0x05); // index 5, display off
    EXPECT_FALSE(v.pas);
    v.outb(0x3C0, 0x2A); // data
    EXPECT_EQ(v.attr[5], 0x2A);
    v.outb(0x3C0, 0x33); // index again: pixel panning, display on
    v.outb(0x3C0, 0x05);
    EXPECT_TRUE(v.pas);
    EXPECT_EQ(v.attr[0x13], 0x05);
    v.outb(0x3C0, 0x11); // index state
    v.inb(0x3DA);        // reset: the next byte is an index again
    v.outb(0x3C0, 0x31);
    v.outb(0x3C0, 0x07);
    EXPECT_EQ(v.attr[0x11], 0x07);
}

TEST(Vga4Emu, DacAutoIncrementAndWidth)
{
    Vga v;
    v.outb(0x3C8, 5);
    for (int c : {0xFF, 32, 0, 1, 2, 3})
        v.outb(0x3C9, uint8_t(c));
    EXPECT_EQ(v.dac[5][0], 63); // six significant bits
    EXPECT_EQ(v.dac[5][1], 32);
    EXPECT_EQ(v.dac[6][2], 3);
    v.outb(0x3C7, 6);
    EXPECT_EQ(v.inb(0x3C9), 1);
    EXPECT_EQ(v.inb(0x3C9), 2);
    EXPECT_EQ(v.inb(0x3C7), 3); // DAC state: read mode
    EXPECT_EQ(v.inb(0x3C8), 7); // the write index moved on past entries 5 and 6
    v.outw(0x3C4, 0x011F);      // 8-bit DAC
    v.outb(0x3C8, 7);
    EXPECT_EQ(v.inb(0x3C7), 0);
    for (int c : {0xFF, 0x80, 0x01})
        v.outb(0x3C9, uint8_t(c));
    EXPECT_EQ(v.dac[7][0], 0xFF);
    EXPECT_EQ(v.dac[7][2], 0x01);
    // An entry changes only when its third component arrives.
    v.outb(0x3C8, 9);
    v.outb(0x3C9, 10);
    v.outb(0x3C9, 20);
    EXPECT_EQ(v.dac[9][0], 0);
    v.outb(0x3C8, 9); // a new index drops the two components
    v.outb(0x3C9, 1);
    v.outb(0x3C9, 2);
    v.outb(0x3C9, 3);
    EXPECT_EQ(v.dac[9][0], 1);
    EXPECT_EQ(v.dac[9][1], 2);
    EXPECT_EQ(v.dac[9][2], 3);
    v.outb(0x3C8, 255); // the index wraps after the last entry
    for (int c : {4, 5, 6, 7, 8, 9})
        v.outb(0x3C9, uint8_t(c));
    EXPECT_EQ(v.dac[255][2], 6);
    EXPECT_EQ(v.dac[0][0], 7);
}

TEST(Vga4Emu, WordWritesAndCrtcProtection)
{
    Vga v;
    v.outw(0x3CE, 0x0305);
    EXPECT_EQ(v.gc[5], 3);
    v.outw(0x3D4, 0x6301); // protected at power-on
    EXPECT_EQ(v.crtc[1], 0x4F);
    v.outw(0x3D4, 0x0E11);
    v.outw(0x3D4, 0x6301);
    EXPECT_EQ(v.crtc[1], 0x63);
    v.outw(0x3D4, 0x120C); // start address high: not protected
    EXPECT_EQ(v.start_address() >> 8, 0x12);
    ASSERT_EQ(v.trace.size(), 5u);
    EXPECT_EQ(v.trace[0].op, vgaemu::TraceEntry::outw);
    EXPECT_EQ(v.count.port_out, 5u);
}

TEST(Vga4Emu, RetraceModels)
{
    Vga v;
    v.retrace = vgaemu::Retrace::never;
    for (int i = 0; i < 3000; i++)
        ASSERT_FALSE(v.inb(0x3DA) & 8);
    v.retrace = vgaemu::Retrace::always;
    EXPECT_TRUE(v.inb(0x3DA) & 8);
    v.retrace = vgaemu::Retrace::periodic;
    v.retrace_on = 2;
    v.retrace_period = 10;
    v.status_reads = 0;
    int on = 0;
    for (int i = 0; i < 100; i++)
        on += (v.inb(0x3DA) & 8) != 0;
    EXPECT_EQ(on, 20);
}

TEST(Vga4Emu, RestingStateAndStrictLatches)
{
    Vga v;
    v.outw(0x3CE, 0x0000);
    v.outw(0x3CE, 0x0005);
    EXPECT_TRUE(v.resting()) << v.resting_diff();
    v.outw(0x3CE, 0x0F08);
    EXPECT_FALSE(v.resting());
    EXPECT_NE(v.resting_diff().find("bit mask"), std::string::npos);
    v.strict_latch = true;
    v.cpu_write(3, 0xFF); // bit mask 0x0F takes latch bits that were never loaded
    EXPECT_EQ(v.latch_violations, 1u);
    v.cpu_read(4);
    v.cpu_write(4, 0xFF);
    EXPECT_EQ(v.latch_violations, 1u);
}

TEST(Vga4Emu, AccessBeyondPlanesIsReported)
{
    Vga v;
    v.power_on(64); // 16 KB planes
    v.cpu_write(16 * 1024, 1);
    EXPECT_NE(v.fault.find("beyond"), std::string::npos);
}

TEST(Vga4Emu, ViewFollowsStartAddressPanningAndPalette)
{
    Vga v;
    v.gc[6] = 1;
    v.crtc[0x01] = 1; // 16 pixels wide
    v.crtc[0x12] = 1;
    v.crtc[0x07] = 0; // 2 lines
    v.crtc[0x13] = 2; // 4 bytes per line
    v.crtc[0x0D] = 1; // start at byte 1
    v.attr[0x13] = 3; // pan by 3 pixels
    for (int i = 0; i < 16; i++)
        v.dac[i][0] = uint8_t(i * 4);
    v.set_pixel(4, 8 + 3, 0, 9); // first visible pixel
    v.set_pixel(4, 8 + 3, 1, 2);
    unsigned w, h;
    auto rgb = v.render_view(w, h);
    ASSERT_EQ(w, 16u);
    ASSERT_EQ(h, 2u);
    EXPECT_EQ(rgb[0], 9 * 4 * 255 / 63);
    EXPECT_EQ(rgb[size_t(w) * 3], 2 * 4 * 255 / 63);
    v.attr[9] = 5; // the palette maps pixel 9 to DAC entry 5
    rgb = v.render_view(w, h);
    EXPECT_EQ(rgb[0], 5 * 4 * 255 / 63);
    // Colour select bits 2-3 give DAC index bits 6-7; with mode control bit 7
    // its bits 0-1 replace palette bits 4-5.
    v.attr[9] = 0x15;
    v.attr[0x14] = 0x07;
    v.dac[0x55][0] = 20;
    v.dac[0x75][0] = 50;
    EXPECT_EQ(v.render_view(w, h)[0], 20 * 255 / 63);
    v.attr[0x10] = 0x80;
    EXPECT_EQ(v.render_view(w, h)[0], 50 * 255 / 63);
    v.attr[0x10] = 0;
    v.attr[0x14] = 0;
    v.attr[9] = 5;
    rgb = v.render_view(w, h);
    char path[] = "/tmp/vga4emuXXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    std::string err;
    EXPECT_TRUE(vgaemu::write_png(path, rgb.data(), w, h, &err)) << err;
    FILE *f = std::fopen(path, "rb");
    unsigned char sig[8] = {};
    ASSERT_TRUE(f);
    EXPECT_EQ(std::fread(sig, 1, 8, f), 8u);
    std::fclose(f);
    std::remove(path);
    EXPECT_EQ(sig[1], 'P');
    EXPECT_FALSE(vgaemu::write_png("/nonexistent/dir/x.png", rgb.data(), w, h, &err));
}

} // namespace

// Each check of the renderer contract, tripped by a renderer that breaks its
// rule, and quiet for one that keeps it.
namespace careless
{

using vgaemu::Vga;

void set_reset_mode(Vga &v, uint8_t colour, uint8_t bitmask)
{
    v.outw(0x3C4, 0x0F02);
    v.outw(0x3CE, 0x0305);
    v.outw(0x3CE, uint16_t(colour << 8 | 0x00));
    v.outw(0x3CE, 0x0F01);
    v.outw(0x3CE, uint16_t(bitmask << 8 | 0x08));
}

void rest(Vga &v)
{
    v.outw(0x3CE, 0x0005);
    v.outw(0x3CE, 0x0000);
    v.outw(0x3CE, 0x0001);
    v.outw(0x3CE, 0xFF08);
}

TEST(Vga4EmuChecks, AWriteMakesThatLatchStale)
{
    for (bool reread : {false, true}) {
        Vga v;
        v.strict_latch = true;
        v.plane[1][7] = 0xFF;
        // Two pixel groups of one byte painted by two set/reset writes; the
        // careless renderer loads the latches once for both.
        set_reset_mode(v, 0x4, 0xFF);
        v.cpu_read(7);
        v.cpu_write(7, 0xF0);
        if (reread)
            v.cpu_read(7);
        v.cpu_write(7, 0x0F);
        rest(v);
        EXPECT_EQ(v.flagged[Vga::stale_latch], reread ? 0u : 1u);
        // The stale latches put the first group's old bits back.
        EXPECT_EQ(v.plane[1][7], reread ? 0x00 : 0xF0) << reread;
        EXPECT_EQ(v.plane[2][7], reread ? 0xFF : 0x0F) << reread;
    }
}

TEST(Vga4EmuChecks, StrictLatchCoversWriteMode3)
{
    struct {
        const char *what;
        int read_at; // -1: no read
        uint64_t flags;
    } cases[] = {{"glyph byte written without a latch load", -1, 1},
                 {"latches loaded from the byte before", 4, 1},
                 {"latches loaded from the byte itself", 5, 0}};
    for (const auto &c : cases) {
        Vga v;
        v.strict_latch = true;
        set_reset_mode(v, 0x9, 0xFF);
        if (c.read_at >= 0)
            v.cpu_read(size_t(c.read_at));
        v.cpu_write(5, 0x3C); // ink mask: the other bits come from the latches
        rest(v);
        EXPECT_EQ(v.flagged[Vga::stale_latch], c.flags) << c.what;
        EXPECT_EQ(v.latch_violations, c.flags) << c.what;
    }
    // All eight pixels inked needs no latch.
    Vga v;
    v.strict_latch = true;
    set_reset_mode(v, 0x9, 0xFF);
    v.cpu_write(5, 0xFF);
    EXPECT_EQ(v.flag_count(), 0u);
}

TEST(Vga4EmuChecks, LatchCopyWithoutARead)
{
    for (bool careless : {true, false}) {
        Vga v;
        v.strict_latch = true;
        v.plane[0][0] = 0x5A;
        v.outw(0x3C4, 0x0F02);
        v.outw(0x3CE, 0x0105);
        // A copy of bytes 0-3 to 8-11; the careless one reads only the first.
        for (size_t i = 0; i < 4; i++) {
            if (!careless || i == 0)
                v.cpu_read(i);
            v.cpu_write(8 + i, 0);
        }
        rest(v);
        EXPECT_EQ(v.flagged[Vga::latch_copy_unread], careless ? 3u : 0u);
        EXPECT_EQ(v.plane[0][9], careless ? 0x5A : 0x00);
    }
}

TEST(Vga4EmuChecks, RestingCheckAfterEveryRequest)
{
    struct {
        const char *what;
        uint16_t left; // a register write the request forgot to undo; 0: none
        const char *names;
    } cases[] = {{"a tidy request", 0, nullptr},
                 {"enable set/reset left on", 0x0F01, "enable set/reset"},
                 {"set/reset colour left", 0x0C00, "set/reset"},
                 {"write mode 3 left", 0x0305, "graphics mode"},
                 {"read mode 1 left", 0x0805, "graphics mode"},
                 {"rotate left", 0x0203, "function select"},
                 {"XOR function left", 0x1803, "function select"},
                 {"bit mask left", 0x0F08, "bit mask"}};
    for (const auto &c : cases) {
        Vga v;
        if (c.left)
            v.outw(0x3CE, c.left);
        v.end_request("PolyFillRect");
        v.end_request("next");
        if (!c.names) {
            EXPECT_EQ(v.flag_count(), 0u) << c.what;
            continue;
        }
        EXPECT_EQ(v.flagged[Vga::out_of_rest], 2u) << c.what;
        ASSERT_FALSE(v.flags.empty());
        EXPECT_NE(v.flags[0].find("PolyFillRect left"), std::string::npos) << v.flags[0];
        EXPECT_NE(v.flags[0].find(c.names), std::string::npos) << v.flags[0];
    }
}

TEST(Vga4EmuChecks, PoisonBetweenRequests)
{
    // A renderer that trusts the Map Mask of the request before it paints the
    // wrong planes once the registers are poisoned between requests.
    int wrong = 0, rms = 0;
    uint8_t latches_seen = 0;
    for (uint32_t seed = 1; seed <= 16; seed++) {
        Vga v;
        v.poisoning = true;
        v.poison_state = seed;
        v.outw(0x3C4, 0x0F02);
        v.cpu_write(0, 0xFF); // request 1: all four planes
        v.end_request("first");
        v.cpu_write(1, 0xFF); // request 2 relies on Map Mask 0xF
        v.end_request("second");
        for (int p = 0; p < 4; p++)
            wrong += v.plane[p][1] != 0xFF;
        rms += v.gc[4] != 0;
        latches_seen |= v.latch[0] ^ v.latch[1];
        EXPECT_EQ(v.requests, 2u);
    }
    EXPECT_GT(wrong, 8);
    EXPECT_GT(rms, 4);
    EXPECT_NE(latches_seen, 0);
    // Poisoned latches belong to no offset: a renderer that keeps latches
    // across requests is flagged.
    Vga v;
    v.poisoning = true;
    v.strict_latch = true;
    set_reset_mode(v, 0x3, 0xFF);
    v.cpu_read(2);
    rest(v);
    v.end_request("load");
    set_reset_mode(v, 0x3, 0xFF);
    v.outw(0x3C4, 0x0F02);
    v.cpu_write(2, 0x0F);
    rest(v);
    EXPECT_EQ(v.flagged[Vga::stale_latch], 1u);
}

TEST(Vga4EmuChecks, PanningOutsideRetraceIsIgnored)
{
    struct {
        const char *what;
        vgaemu::Retrace model;
        bool wait;     // poll Input Status 1 until retrace first
        uint8_t index; // 0x33 shows the display, 0x13 blanks it
        bool applied;
    } cases[] = {
        {"after a retrace wait", vgaemu::Retrace::periodic, true, 0x33, true},
        {"without waiting", vgaemu::Retrace::never, false, 0x33, false},
        {"waiting on hardware that never retraces", vgaemu::Retrace::never, true, 0x33, false},
        {"with the display blanked", vgaemu::Retrace::never, false, 0x13, true}};
    for (const auto &c : cases) {
        Vga v;
        v.retrace = c.model;
        v.status_reads = 500; // outside the periodic model's retrace
        if (c.wait)
            for (int i = 0; i < 2000 && !(v.inb(0x3DA) & 8); i++) {
            }
        v.inb(0x3DA);
        v.outb(0x3C0, c.index);
        v.outb(0x3C0, 0x05);
        EXPECT_EQ(v.attr[0x13], c.applied ? 5 : 0) << c.what;
        EXPECT_EQ(v.flagged[Vga::pan_outside_retrace], c.applied ? 0u : 1u) << c.what;
    }
}

TEST(Vga4EmuChecks, PaletteWritesWhileShownAreIgnored)
{
    Vga v;
    v.inb(0x3DA);
    v.outb(0x3C0, 0x25); // palette 5 with the palette address source bit set
    v.outb(0x3C0, 0x3F);
    EXPECT_EQ(v.attr[5], 5);
    EXPECT_EQ(v.flagged[Vga::palette_while_shown], 1u);
    v.outb(0x3C0, 0x05); // the proper way: display off meanwhile
    v.outb(0x3C0, 0x3F);
    v.outb(0x3C0, 0x31); // overscan is no palette register
    v.outb(0x3C0, 0x02);
    EXPECT_EQ(v.attr[5], 0x3F);
    EXPECT_EQ(v.attr[0x11], 0x02);
    EXPECT_EQ(v.flag_count(), 1u);
    EXPECT_NE(v.flags[0].find("palette register 5"), std::string::npos) << v.flags[0];
}

// The CRTC start address (both bytes) and every pixel-panning value decide
// which pixel the view shows first.
TEST(Vga4EmuChecks, StartAddressAndEveryPanValueReachTheView)
{
    for (unsigned start : {0x0000u, 0x0001u, 0x0100u, 0x1234u, 0x7FF0u}) {
        for (uint8_t pan = 0; pan < 8; pan++) {
            Vga v;
            v.power_on(256);
            v.gc[6] = 1;
            v.crtc[0x01] = 1; // 16 pixels
            v.crtc[0x12] = 1;
            v.crtc[0x07] = 0;
            v.crtc[0x13] = 4; // 8 bytes per line
            for (int i = 0; i < 16; i++)
                v.dac[i][1] = uint8_t(i * 4);
            size_t first = size_t(start) * 8 + pan;
            v.set_pixel(8, int(first % 64), int(first / 64), 7);
            v.set_pixel(8, int((first + 1) % 64), int((first + 1) / 64), 3);
            v.set_pixel(8, int((first + 64) % 64), int((first + 64) / 64), 11); // one line down
            // Through the ports, the way the pan routine programs them.
            v.outw(0x3D4, uint16_t((start >> 8) << 8 | 0x0C));
            v.outw(0x3D4, uint16_t((start & 0xFF) << 8 | 0x0D));
            v.retrace = vgaemu::Retrace::always;
            v.inb(0x3DA);
            v.outb(0x3C0, 0x33);
            v.outb(0x3C0, pan);
            ASSERT_EQ(v.flag_count(), 0u);
            unsigned w, h;
            auto rgb = v.render_view(w, h);
            EXPECT_EQ(rgb[1], 7 * 4 * 255 / 63) << "start " << start << " pan " << int(pan);
            EXPECT_EQ(rgb[4], 3 * 4 * 255 / 63) << "start " << start << " pan " << int(pan);
            EXPECT_EQ(rgb[size_t(w) * 3 + 1], 11 * 4 * 255 / 63)
                << "start " << start << " pan " << int(pan);
        }
    }
}

} // namespace careless
