// vga4-run: loads a screen module by file, brings its screen up from a
// configuration and mode file, and runs a script of requests against it.
// The script format is described in docs/vga4.md.
#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/display/dix.h"
#include "platform/display/tessaconfig.h"
#include "platform/display/veltrane.h"
#include "sim/vga/vgaemu.h"

namespace {

// Drives a display driver module against an emulated VGA adapter, so that its behaviour can be
// checked without hardware. main powers the emulator on, loads the configuration, resolves the
// module's entry point and hands the script to run, which carries out one request a line. Requests
// reach the adapter either through the driver's screen or directly through the shared
// vgaemu::vga() object, and expectations read that same object back. The variables below hold the
// state that outlives a request: a start must come before the requests that need a screen, and
// failed checks add up until main turns them into the exit status.
ScreenInitProc moduleInit;
// Negative whenever no screen is up; close and reset put it back to -1 so that screen() cannot
// return a closed screen.
int screenIndex = -1;
bool started = false;
int failures = 0;

// Finds the module relative to the running binary, whatever the working directory:
// /opt/x/bin/vga4-run gives /opt/x/bin/../lib/ddxVLTRvga4.so. If the link cannot be read, argv[0]
// stands in for the path.
std::string defaultModule(const char *argv0) {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  // readlink writes no terminating zero, so the string is built from the returned length.
  std::string self = n > 0 ? std::string(buf, size_t(n)) : std::string(argv0);
  std::string dir = self.substr(0, self.rfind('/'));
  return dir + "/../lib/ddxVLTRvga4.so";
}

// Stride of the virtual screen: the CRTC offset the mode set programmed.
size_t stride() { return vgaemu::vga().pitch() ? vgaemu::vga().pitch() : 80; }

// Null before a successful start and after a close, so callers test the result before using it.
ScreenPtr screen() { return screenIndex >= 0 ? screenInfo.screens[screenIndex] : nullptr; }

// A failed expectation is counted but does not stop the script, so one run reports every mismatch
// it reaches. The line is the script's line number.
void check(bool ok, const std::string &what, int line) {
  if (ok) {
    std::printf("ok: %s\n", what.c_str());
  } else {
    std::printf("FAILED (line %d): %s\n", line, what.c_str());
    failures++;
  }
}

// Sixteen vertical bars of pixels 0-15, written through the model's CPU path
// in write mode 2, one pixel at a time under the bit mask.
void bars() {
  auto &v = vgaemu::vga();
  ScreenPtr s = screen();
  if (!s) return;
  int w = s->width, h = s->height;
  // Sequencer register 2 enables all four planes; the next write selects write mode 2 through
  // graphics register 5, where the CPU byte's low four bits are the colour.
  v.outw(0x3C4, 0x0F02);
  v.outw(0x3CE, 0x0205);
  for (int y = 0; y < h; y++)
    for (int x = 0; x < w; x++) {
      size_t off = size_t(y) * stride() + size_t(x >> 3);
      // Graphics register 8 is the bit mask, leftmost pixel in the high bit. For x = 10 the byte
      // offset within the row is 1 and the mask 0x80 >> 2 = 0x20, so the word written is 0x2008.
      v.outw(0x3CE, uint16_t((0x80 >> (x & 7)) << 8 | 0x08));
      // The read fills the latches, from which the write takes the seven masked-out pixels;
      // without it they would be overwritten with stale data.
      v.cpu_read(off);
      // Scales the column to a bar number: with w = 640 each bar is 40 pixels wide, so x = 39
      // gives 0, x = 40 gives 1 and x = 639 gives 15.
      v.cpu_write(off, uint8_t(x * 16 / w));
    }
  // Back to write mode 0 and a full bit mask, because the registers are expected at rest when the
  // request ends.
  v.outw(0x3CE, 0x0005);
  v.outw(0x3CE, 0xFF08);
}

// Saves either the displayed picture or the whole virtual screen. With no screen up, the virtual
// picture falls back to the size of the view.
bool png(const std::string &which, const std::string &path) {
  auto &v = vgaemu::vga();
  unsigned w, h;
  std::vector<uint8_t> rgb;
  if (which == "view") {
    rgb = v.render_view(w, h);
  } else {
    ScreenPtr s = screen();
    w = s ? unsigned(s->width) : v.view_width();
    h = s ? unsigned(s->height) : v.view_height();
    rgb = v.render_virtual(w, h, stride());
  }
  std::string err;
  if (!vgaemu::write_png(path, rgb.data(), w, h, &err)) {
    std::fprintf(stderr, "vga4-run: %s\n", err.c_str());
    return false;
  }
  std::printf("wrote %s (%ux%u, %s)\n", path.c_str(), w, h, which.c_str());
  return true;
}

void summary() {
  auto &v = vgaemu::vga();
  std::printf("io: fb reads %llu, fb writes %llu, port out %llu, port in %llu; mode %s; %s\n",
              (unsigned long long)v.count.fb_reads, (unsigned long long)v.count.fb_writes,
              (unsigned long long)v.count.port_out, (unsigned long long)v.count.port_in,
              v.graphics() ? "graphics" : "text",
              v.resting() ? "registers at rest" : ("registers out of rest: " + v.resting_diff()).c_str());
  // Stale latch writes are reported only in strict mode.
  if (v.strict_latch)
    std::printf("io: %llu writes with stale latches%s%s\n", (unsigned long long)v.latch_violations,
                v.latch_violations ? ", first: " : "", v.first_violation.c_str());
  if (!v.fault.empty()) std::printf("io: fault: %s\n", v.fault.c_str());
  for (const auto &f : v.flags) std::printf("io: flagged: %s\n", f.c_str());
}

// Returns false at the first malformed or impossible request, which ends the script; failed
// expectations leave the result true.
bool run(std::istream &in, const std::string &name) {
  std::string raw;
  int line = 0;
  while (std::getline(in, raw)) {
    line++;
    size_t hash = raw.find('#');
    // A # starts a comment anywhere on the line, so no argument can contain one. Lines left blank
    // are skipped but still counted, which keeps reported numbers in step with the script.
    std::istringstream ls(raw.substr(0, hash == std::string::npos ? raw.size() : hash));
    std::string cmd;
    if (!(ls >> cmd)) continue;
    // Returns false so that a branch can report and leave run in one statement.
    auto bad = [&](const char *why) {
      std::fprintf(stderr, "vga4-run: %s:%d: %s\n", name.c_str(), line, why);
      return false;
    };
    auto &v = vgaemu::vga();
    if (cmd == "start") {
      if (started) return bad("screen already started");
      screenIndex = AddScreen(moduleInit, 0, nullptr);
      // A refused start is not a script error: the script goes on, can test it with "expect
      // started no", and may try again.
      started = screenIndex >= 0;
      std::printf("start: %s\n", started ? "screen up" : "screen start-up failed");
    } else if (cmd == "close") {
      if (!started) return bad("no screen");
      CloseScreen(screenIndex);
      started = false;
      screenIndex = -1;
      std::printf("close: screen closed\n");
    } else if (cmd == "reset") {
      // Works with or without a screen; an open one is closed before the new generation begins.
      if (started) CloseScreen(screenIndex);
      started = false;
      screenIndex = -1;
      dixNewGeneration();
      std::printf("reset: generation %lu\n", serverGeneration);
    } else if (cmd == "bars") {
      if (!started) return bad("no screen");
      bars();
    } else if (cmd == "fill") {
      int x, y, w, h, px;
      if (!(ls >> x >> y >> w >> h >> px) || x < 0 || y < 0 || w < 0 || h < 0 || x > 4096 ||
          y > 4096 || w > 4096 || h > 4096)
        return bad("fill X Y W H PIXEL, each 0-4096");
      // Writes straight into the emulator's memory, bypassing the driver and the port path. A zero
      // width or height draws nothing.
      for (int j = y; j < y + h; j++)
        for (int i = x; i < x + w; i++) v.set_pixel(stride(), i, j, uint8_t(px));
    } else if (cmd == "png") {
      std::string which, path;
      if (!(ls >> which >> path) || (which != "view" && which != "virtual"))
        return bad("png view|virtual FILE");
      if (!png(which, path)) return false;
    } else if (cmd == "saver") {
      std::string how;
      ls >> how;
      int on = how == "on" ? SCREEN_SAVER_ON : how == "off" ? SCREEN_SAVER_OFF
               : how == "force" ? SCREEN_SAVER_FORCER : -1;
      // -1 marks a word that matched none of the three modes.
      if (on < 0) return bad("saver on|off|force");
      if (!screen()) return bad("no screen");
      screen()->SaveScreen(screen(), on);
    } else if (cmd == "retrace") {
      std::string how;
      ls >> how;
      if (how == "always") v.retrace = vgaemu::Retrace::always;
      else if (how == "never") v.retrace = vgaemu::Retrace::never;
      else if (how == "periodic" && (ls >> v.retrace_on >> v.retrace_period) && v.retrace_period)
        v.retrace = vgaemu::Retrace::periodic;
      else return bad("retrace always|never|periodic ON PERIOD");
    } else if (cmd == "failalloc") {
      unsigned long n;
      if (!(ls >> n)) return bad("failalloc N");
      XallocFailAt(n);
    } else if (cmd == "summary") {
      summary();
    } else if (cmd == "strict") {
      v.strict_latch = true;
      // Counting starts afresh, so "expect latches" judges only the writes made from here on.
      v.latch_violations = 0;
    } else if (cmd == "counters") {
      v.reset_counters();
    } else if (cmd == "trace") {
      static const char *const ops[] = {"outb", "outw", "inb"};
      // Word writes print four hex digits, byte accesses two.
      for (const auto &t : v.trace)
        std::printf("trace: %s 0x%03X 0x%0*X\n", ops[t.op], t.port, t.op == t.outw ? 4 : 2, t.value);
    } else if (cmd == "expect") {
      std::string what;
      ls >> what;
      if (what == "started") {
        std::string yn;
        ls >> yn;
        // Any word other than "yes" is taken as expecting no screen.
        check(started == (yn == "yes"), "started " + yn, line);
      } else if (what == "pixel") {
        int x, y, want;
        if (!(ls >> x >> y >> want)) return bad("expect pixel X Y V");
        int have = v.pixel(stride(), x, y);
        check(have == want, "pixel " + std::to_string(x) + "," + std::to_string(y) + " = " +
                                std::to_string(want) + " (is " + std::to_string(have) + ")", line);
      } else if (what == "dac") {
        int i, r, g, b;
        if (!(ls >> i >> r >> g >> b) || i < 0 || i > 255) return bad("expect dac I R G B");
        check(v.dac[i][0] == r && v.dac[i][1] == g && v.dac[i][2] == b,
              "dac " + std::to_string(i) + " = " + std::to_string(r) + " " + std::to_string(g) +
                  " " + std::to_string(b),
              line);
      } else if (what == "attr") {
        int i, want;
        // Both numbers are read as hexadecimal but reported in decimal: "expect attr 10 41"
        // compares attr[16] with 65.
        if (!(ls >> std::hex >> i >> want >> std::dec) || i < 0 || i > 31)
          return bad("expect attr HEXINDEX HEXVALUE");
        check(v.attr[i] == want, "attribute " + std::to_string(i) + " = " + std::to_string(want), line);
      } else if (what == "mode") {
        std::string m;
        ls >> m;
        check((m == "graphics") == v.graphics(), "mode " + m, line);
      } else if (what == "latches") {
        check(v.latch_violations == 0, "no writes with stale latches " + v.first_violation, line);
      } else if (what == "resting") {
        check(v.resting(), "registers at rest " + v.resting_diff(), line);
      } else if (what == "screen") {
        int w, h;
        if (!(ls >> w >> h)) return bad("expect screen W H");
        // Without a screen this counts as a failed check, not a script error.
        check(screen() && screen()->width == w && screen()->height == h,
              "screen " + std::to_string(w) + "x" + std::to_string(h), line);
      } else if (what == "view") {
        unsigned w, h;
        if (!(ls >> w >> h)) return bad("expect view W H");
        check(v.view_width() == w && v.view_height() == h,
              "view " + std::to_string(w) + "x" + std::to_string(h), line);
      } else if (what == "display") {
        std::string s;
        ls >> s;
        check(v.pas == (s == "on"), "display " + s, line);
      } else if (what == "error") {
        std::string text;
        std::getline(ls, text);
        // The rest of the line is the text sought, inner spaces included; only leading spaces go.
        // Blanks before a trailing # comment remain part of it. It may match anywhere in the error
        // log.
        text.erase(0, text.find_first_not_of(' '));
        check(ErrorFLog().find(text) != std::string::npos, "error printed: " + text, line);
      } else {
        return bad("unknown expectation");
      }
    } else {
      return bad("unknown request");
    }
    // Every line is a request: registers back at rest, then poisoned.
    v.end_request(cmd.c_str());
  }
  return true;
}

int usage() {
  std::fprintf(stderr,
               "usage: vga4-run --config FILE [--module FILE] [--memory KB] [SCRIPT|-]\n");
  return 2;
}

}  // namespace

// Exit status 0 means all checks held, 1 that a check failed or the emulator flagged a broken
// rule, and 2 that the run could not be set up or the script was stopped by an error.
int main(int argc, char **argv) {
  std::string config, module = defaultModule(argv[0]), script = "-";
  size_t memoryKB = 1024;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    // An option given last without its value fails these tests and ends at the usage message. A
    // lone "-" is accepted as the script name for standard input.
    if (a == "--config" && i + 1 < argc) config = argv[++i];
    else if (a == "--module" && i + 1 < argc) module = argv[++i];
    else if (a == "--memory" && i + 1 < argc) memoryKB = std::strtoul(argv[++i], nullptr, 10);
    else if (a.size() > 1 && a[0] == '-' && a != "-") return usage();
    else script = a;
  }
  // strtoul yields 0 for text that is not a number, so a bad --memory value is refused here too.
  if (config.empty() || memoryKB == 0 || memoryKB > 65536) return usage();
  vgaemu::vga().power_on(memoryKB);
  vgaemu::vga().poisoning = true;
  if (TessaconfigLoad(config.c_str()) != 0) return 2;
  veltraneLoadFbDevList();

  // RTLD_NOW resolves the module's function references at once, so a missing one fails here with a
  // message and not in the middle of a script.
  void *h = dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!h) {
    std::fprintf(stderr, "vga4-run: %s\n", dlerror());
    return 2;
  }
  moduleInit = reinterpret_cast<ScreenInitProc>(dlsym(h, "VLTRvga4Init"));
  if (!moduleInit) {
    std::fprintf(stderr, "vga4-run: %s has no VLTRvga4Init\n", module.c_str());
    return 2;
  }
  bool ok;
  if (script == "-") {
    ok = run(std::cin, "stdin");
  } else {
    std::ifstream in(script);
    if (!in) {
      std::fprintf(stderr, "vga4-run: cannot read %s\n", script.c_str());
      return 2;
    }
    ok = run(in, script);
  }
  summary();
  // Closes a screen the script left open, also after a script error. The summary comes first, so
  // it shows the registers as the script left them.
  if (started) CloseScreen(screenIndex);
  TessaconfigClear();
  // The module stays loaded: its descriptors hold host memory until exit.
  if (!ok) return 2;
  // Read after the close, so that rules broken while the screen shuts down count as well.
  if (uint64_t n = vgaemu::vga().flag_count()) {
    std::printf("FAILED: the emulator flagged %llu broken hardware rules\n", (unsigned long long)n);
    failures++;
  }
  return failures ? 1 : 0;
}
