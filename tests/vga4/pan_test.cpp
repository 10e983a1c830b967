// The panning sprite layer on the VGA model: the view follows the cursor,
// the port sequence of a pan (start address, a retrace seen, then the pixel
// panning), no port I/O for moves inside the view, and a layer that only
// forwards when the visible and virtual sizes agree.
#include <gtest/gtest.h>

#include "platform/display/mi.h"
#include "tests/vga4/modscreen.h"
#include "vga4/pansprite.h"

namespace
{

using modscreen::Screen;
using vgaemu::TraceEntry;

std::vector<TraceEntry> traced(Screen &scr, int x, int y)
{
    auto &v = scr.v;
    v.trace.clear();
    v.tracing = true;
    miPointerMove(scr.s, x, y);
    v.tracing = false;
    return v.trace;
}

PanningSpriteScreenRec *rec(Screen &scr)
{
    return static_cast<PanningSpriteScreenRec *>(scr.s->devPrivates[PanningSpriteScreenIndex].ptr);
}

TEST(Vga4Pan, TheViewFollowsTheCursorOver800x600)
{
    Screen scr(modscreen::kModes[1]);
    ASSERT_TRUE(scr.up()) << ErrorFLog();
    ASSERT_TRUE(rec(scr) && rec(scr)->enabled);
    EXPECT_EQ(miPointerScreen(scr.s)->spriteFuncs, &PanningSpriteFuncs);
    static CursorRec arrow = {16, 16, 0, 0};
    miPointerDisplayCursor(scr.s, &arrow);
    struct Move {
        int x, y, vx, vy;
        unsigned start, shift;
    };
    const Move moves[] = {
        {700, 0, 61, 0, 7, 5}, {700, 500, 61, 21, 2107, 5}, {10, 500, 10, 21, 2101, 2}};
    for (const Move &m : moves) {
        std::vector<TraceEntry> t = traced(scr, m.x, m.y);
        SCOPED_TRACE("move to " + std::to_string(m.x) + "," + std::to_string(m.y));
        EXPECT_EQ(rec(scr)->viewX, m.vx);
        EXPECT_EQ(rec(scr)->viewY, m.vy);
        EXPECT_EQ(scr.v.start_address(), m.start);
        EXPECT_EQ(scr.v.attr[0x13] & 0xF, m.shift);
        // CRTC high then low, a status read with retrace, then 0x33 and the shift.
        ASSERT_GE(t.size(), 5u);
        EXPECT_EQ(t[0].op, TraceEntry::outw);
        EXPECT_EQ(t[0].port, 0x3D4);
        EXPECT_EQ(t[0].value, (m.start >> 8) << 8 | 0x0C);
        EXPECT_EQ(t[1].port, 0x3D4);
        EXPECT_EQ(t[1].value, (m.start & 0xFF) << 8 | 0x0D);
        size_t k = 2;
        while (k < t.size() && t[k].op == TraceEntry::inb && t[k].port == 0x3DA &&
               !(t[k].value & 8))
            k++;
        ASSERT_LT(k, t.size());
        EXPECT_EQ(t[k].op, TraceEntry::inb);
        EXPECT_TRUE(t[k].value & 8) << "a retrace seen before the pixel panning";
        ASSERT_EQ(t.size(), k + 4);
        EXPECT_EQ(t[k + 1].op, TraceEntry::inb);
        EXPECT_EQ(t[k + 2].port, 0x3C0);
        EXPECT_EQ(t[k + 2].value, 0x33);
        EXPECT_EQ(t[k + 3].port, 0x3C0);
        EXPECT_EQ(t[k + 3].value, m.shift);
        EXPECT_EQ(scr.endRequest("pan"), "");
        std::string err;
        unsigned w, h;
        std::vector<uint8_t> rgb = scr.v.render_view(w, h);
        vgaemu::write_png(testing::TempDir() + "vga4pan." + std::to_string(m.x) + "." +
                              std::to_string(m.y) + ".png",
                          rgb.data(), w, h, &err);
    }
    // Inside the view: no port I/O at all.
    EXPECT_TRUE(traced(scr, 20, 400).empty());
    EXPECT_EQ(rec(scr)->viewX, 10);
    // Hiding the cursor never moves the view; the sprite layer below still
    // hears every call.
    unsigned long sets = miPointerScreen(scr.s)->sets;
    scr.v.trace.clear();
    scr.v.tracing = true;
    miPointerDisplayCursor(scr.s, nullptr);
    scr.v.tracing = false;
    EXPECT_TRUE(scr.v.trace.empty());
    EXPECT_EQ(miPointerScreen(scr.s)->sets, sets + 1);
}

TEST(Vga4Pan, NoRetraceStillPansWithinTheBound)
{
    Screen scr(modscreen::kModes[1]);
    ASSERT_TRUE(scr.up()) << ErrorFLog();
    scr.v.retrace = vgaemu::Retrace::never;
    std::vector<TraceEntry> t = traced(scr, 799, 599);
    EXPECT_EQ(scr.v.start_address(), unsigned((799 - 640 + 1) / 8 + (599 - 480 + 1) * 100));
    EXPECT_LE(t.size(), size_t(VGA4_RETRACE_POLLS) + 6);
    scr.endRequest("no retrace");
}

TEST(Vga4Pan, EqualSizesOnlyForward)
{
    Screen scr(modscreen::kModes[4]);
    ASSERT_TRUE(scr.up()) << ErrorFLog();
    ASSERT_TRUE(rec(scr));
    EXPECT_FALSE(rec(scr)->enabled);
    static CursorRec arrow = {16, 16, 0, 0};
    miPointerDisplayCursor(scr.s, &arrow);
    unsigned long moves = miPointerScreen(scr.s)->moves;
    EXPECT_TRUE(traced(scr, 1000, 700).empty());
    EXPECT_TRUE(traced(scr, 3, 3).empty());
    EXPECT_EQ(miPointerScreen(scr.s)->moves, moves + 2);
    EXPECT_EQ(miPointerScreen(scr.s)->spriteX, 3);
    EXPECT_EQ(scr.v.start_address(), 0u);
}

} // namespace
