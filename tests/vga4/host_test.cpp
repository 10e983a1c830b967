// The display host's configuration reader, mode-file interpreter and regions.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <vector>
#include <string>

#include "platform/display/dix.h"
#include "platform/display/mi.h"
#include "platform/display/veltrane.h"
#include "platform/display/svpmi.h"
#include "platform/display/tessaconfig.h"
#include "sim/vga/vgaemu.h"

namespace {

std::vector<std::string> temps;

// Removes the files the tests wrote.
struct TempCleanup : ::testing::Environment {
  void TearDown() override {
    for (const auto &t : temps) std::remove(t.c_str());
  }
};
const auto *cleanup = ::testing::AddGlobalTestEnvironment(new TempCleanup);

std::string write_temp(const std::string &name, const std::string &text) {
  temps.push_back(testing::TempDir() + "vga4host." + std::to_string(getpid()) + "." + name);
  std::string path = testing::TempDir() + "vga4host." + std::to_string(getpid()) + "." + name;
  std::ofstream(path) << text;
  return path;
}

TEST(Vga4Config, AttributesBySectionAndInstance) {
  std::string path = write_temp("a.conf",
                                "# comment\n"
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
  struct {
    const char *cls, *inst, *attr, *want;
  } cases[] = {
      {"XSCREENCONFIG", "vga4_0", "pmifile", "/x/vga640.pmi"},
      {"XSCREENCONFIG", "vga4_0", "res", "640x480"},
      {"XSCREENCONFIG", "vga4_0", "visual", "StaticColor"},
      {"XSCREENCONFIG", "vga4_1", "res", "1024x768"},  // the last of a repeated attribute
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
  EXPECT_STREQ(TessaconfigInstance("XSCREENCONFIG", 1), "vga4_1");
  EXPECT_EQ(TessaconfigInstance("XSCREENCONFIG", 2), nullptr);
  TessaconfigClear();
}

TEST(Vga4Config, MalformedFilesAreRefusedWithTheirLine) {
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
    ErrorFClearLog();
    std::string path = write_temp("bad.conf", c.text);
    EXPECT_EQ(TessaconfigLoad(path.c_str()), -1) << c.text;
    EXPECT_NE(ErrorFLog().find(c.message), std::string::npos) << ErrorFLog();
  }
  EXPECT_EQ(TessaconfigLoad("/nonexistent/x.conf"), -1);
  // A file without line ends is refused after one line's worth, not read whole.
  ErrorFClearLog();
  EXPECT_EQ(TessaconfigLoad("/dev/zero"), -1);
  EXPECT_NE(ErrorFLog().find("/dev/zero:1: line or file too long"), std::string::npos) << ErrorFLog();
  ErrorFEcho(true);
}

std::string sample(const char *name) { return std::string(VGA4_MODES_DIR) + "/" + name; }

class Vga4Svpmi : public ::testing::Test {
 protected:
  void SetUp() override {
    vgaemu::vga().power_on();
    ErrorFEcho(false);
    ErrorFClearLog();
  }
  void TearDown() override {
    svpmi_close();
    ErrorFEcho(true);
  }
};

// Each sample [SETMODE] leaves the geometry its mode record describes, the
// view at the origin and the resting register state.
TEST_F(Vga4Svpmi, SampleModesSetTheirGeometry) {
  struct {
    const char *file;
    int w, h, bpl, memKB;
  } cases[] = {{"vga640.pmi", 640, 480, 80, 256},     {"vga640v800.pmi", 640, 480, 100, 256},
               {"vga640v1024.pmi", 640, 480, 128, 256}, {"vga800.pmi", 800, 600, 100, 256},
               {"vga1024.pmi", 1024, 768, 128, 512},  {"vga1280.pmi", 1280, 1024, 160, 1024}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.file);
    auto &v = vgaemu::vga();
    v.power_on();
    ASSERT_EQ(svpmi_open(sample(c.file).c_str()), 0) << ErrorFLog();
    svpmi_modeinfo m{};
    ASSERT_EQ(svpmi_find_mode(&m, c.w, c.h, 1, 16), 0);
    EXPECT_EQ(m.bytesPerLine, c.bpl);
    EXPECT_EQ(m.memoryKB, c.memKB);
    EXPECT_EQ(m.dacBits, 6);
    svpmi_func detect{}, setmode{}, text{};
    ASSERT_EQ(svpmi_get_func("[MODEDETECT]", &detect), 0);
    ASSERT_EQ(svpmi_get_func("[SETMODE]", &setmode), 0);
    svpmi_modeinfo t{};
    ASSERT_EQ(svpmi_find_mode(&t, 80, 25, 0, 0), 0);
    ASSERT_EQ(svpmi_get_func("[SETMODE]", &text), 0);
    svpmi_close();  // descriptors keep working after the file is closed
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
    EXPECT_EQ(svpmi_exec(&text, 1, 0), 0);
    EXPECT_FALSE(v.graphics());
    for (auto *d : {&detect, &setmode, &text}) svpmi_free_func(d);
  }
}

TEST_F(Vga4Svpmi, LookupRules) {
  std::string path = write_temp("look.pmi",
                                "[ADAPTER]\nName = \"x; y\"\n"
                                "[SETCOLOR]\n  ret 7\n"
                                "[MODE]\nGraphics = 1\nColors = 16\nWidth = 640\nHeight = 480\n"
                                "[SETMODE]\n  ret 1\n"
                                "[MODE]\nGraphics = 1\nColors = 2\nWidth = 800\nHeight = 600\n"
                                "[SETCOLOR]\n  ret 9\n");
  ASSERT_EQ(svpmi_open(path.c_str()), 0) << ErrorFLog();
  svpmi_modeinfo m{};
  svpmi_func f{};
  EXPECT_NE(svpmi_find_mode(&m, 640, 480, 0, 0), 0);  // no text mode of that size
  EXPECT_NE(svpmi_find_mode(&m, 800, 600, 1, 16), 0);
  ASSERT_EQ(svpmi_find_mode(&m, 800, 600, 1, 0), 0);  // colours 0: any
  ASSERT_EQ(svpmi_get_func("[SETCOLOR]", &f), 0);
  EXPECT_EQ(svpmi_exec(&f, 0), 9);  // the mode's own section first
  EXPECT_NE(svpmi_get_func("[SETMODE]", &f), 0);
  ASSERT_EQ(svpmi_find_mode(&m, 640, 480, 1, 16), 0);
  ASSERT_EQ(svpmi_get_func("[SETCOLOR]", &f), 0);
  EXPECT_EQ(svpmi_exec(&f, 0), 7);  // then the adapter's
  EXPECT_EQ(f.found, 1);
  // A second open without a close is accepted.
  EXPECT_EQ(svpmi_open(path.c_str()), 0);
  svpmi_free_func(&f);
  svpmi_func none{};
  EXPECT_EQ(svpmi_exec(&none, 0), -1);
}

TEST_F(Vga4Svpmi, ArithmeticBranchesAndArguments) {
  std::string path = write_temp("calc.pmi",
                                "[MODE]\nGraphics = 0\nWidth = 80\nHeight = 25\n"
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
  EXPECT_EQ(svpmi_exec(&ports, 4, 3, 10, 20, 30), 0x67);
  EXPECT_EQ(vgaemu::vga().dac[3][2], 30);
  svpmi_free_func(&sum);
  svpmi_free_func(&ports);
}

TEST_F(Vga4Svpmi, StepBoundAndPortAllowList) {
  std::string path = write_temp("run.pmi",
                                "[MODE]\nGraphics = 0\nWidth = 80\nHeight = 25\n"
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
    uint64_t before = vgaemu::vga().count.port_out + vgaemu::vga().count.port_in;
    EXPECT_EQ(svpmi_exec(&f, 0), -1) << c.proc;
    EXPECT_EQ(vgaemu::vga().count.port_out + vgaemu::vga().count.port_in, before) << c.proc;
    EXPECT_NE(ErrorFLog().find(c.message), std::string::npos) << c.proc << ": " << ErrorFLog();
    svpmi_free_func(&f);
  }
}

TEST_F(Vga4Svpmi, BadFilesAreRefusedWithTheirLine) {
  const char *mode = "[MODE]\nGraphics = 1\nWidth = 640\nHeight = 480\n";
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
  EXPECT_NE(ErrorFLog().find("/dev/zero:1: line or file too long"), std::string::npos) << ErrorFLog();
  svpmi_modeinfo m{};
  EXPECT_NE(svpmi_find_mode(&m, 640, 480, 1, 16), 0);  // nothing open
}

TEST(Vga4Region, OneBoxHasNoBoxListAndEmptyHasNone) {
  RegionRec r;
  BoxRec b = {1, 2, 10, 20};
  pixman_region_init_with_extents(&r, &b);
  EXPECT_EQ(REGION_NUM_RECTS(&r), 1);
  EXPECT_EQ(REGION_RECTS(&r), &r.extents);
  RegionRec other;
  BoxRec b2 = {20, 2, 30, 20};
  pixman_region_init_with_extents(&other, &b2);
  pixman_region_union(&r, &r, &other);
  EXPECT_EQ(REGION_NUM_RECTS(&r), 2);
  EXPECT_EQ(REGION_RECTS(&r)[1].x1, 20);
  pixman_region_subtract(&r, &r, &r);
  EXPECT_EQ(REGION_NUM_RECTS(&r), 0);
  EXPECT_TRUE(REGION_NIL(&r));
  pixman_region_fini(&r);
  pixman_region_fini(&other);
}

TEST(Vga4Alloc, FailureInjectionCountsEveryAllocation) {
  XallocFailAt(2);
  void *a = Xalloc(8);
  EXPECT_NE(a, nullptr);
  EXPECT_EQ(AllocateScreenPrivateIndex(), -1);  // the second allocation fails
  void *c = Xalloc(8);
  EXPECT_NE(c, nullptr);
  EXPECT_EQ(XallocAttempts(), 3u);
  XallocFailAt(0);
  Xfree(a);
  Xfree(c);
  dixNewGeneration();
}

}  // namespace

namespace {

Bool closeCalled(int, ScreenPtr s) {
  s->mmWidth = 1;  // marks the call
  return TRUE;
}

TEST(Vga4Pointer, RecordsSpriteCallsKeepsThePointerOnScreenAndUnwraps) {
  ScreenRec s{};
  s.width = 100;
  s.height = 50;
  s.CloseScreen = closeCalled;
  ASSERT_TRUE(miDCInitialize(&s, &veltranePointerScreenFuncs));
  miPointerScreenPtr p = miPointerScreen(&s);
  ASSERT_NE(p, nullptr);
  CursorRec c{16, 16, 0, 0};
  miPointerDisplayCursor(&s, &c);
  EXPECT_EQ(p->realized, 1u);
  EXPECT_EQ(p->sets, 1u);
  miPointerMove(&s, 500, -3);
  EXPECT_EQ(p->spriteX, 99);
  EXPECT_EQ(p->spriteY, 0);
  miPointerMove(&s, 99, 0);  // no motion, no call
  EXPECT_EQ(p->moves, 1u);
  p->screenFuncs->WarpCursor(&s, 10, 20);
  EXPECT_EQ(p->spriteX, 10);
  EXPECT_EQ(p->moves, 2u);
  EXPECT_TRUE(s.CloseScreen(0, &s));
  EXPECT_EQ(s.CloseScreen, closeCalled);
  EXPECT_EQ(s.mmWidth, 1);
  EXPECT_EQ(miPointerScreen(&s), nullptr);
  dixNewGeneration();
}

}  // namespace
