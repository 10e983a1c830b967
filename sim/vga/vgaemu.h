// Software model of a 16-colour VGA: planes, latches, the graphics controller,
// sequencer, CRTC, attribute controller and DAC, with an I/O trace and
// screenshots. Only the display host and the tests know it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vgaemu {

enum class Retrace { periodic, always, never };

struct TraceEntry {
  enum Op : uint8_t { outb, outw, inb } op;
  uint16_t port;
  uint16_t value;
};

struct Counters {
  uint64_t fb_reads = 0, fb_writes = 0, port_out = 0, port_in = 0;
};

struct Vga {
  // Memory and CPU side.
  std::vector<uint8_t> plane[4];
  size_t plane_bytes = 0;
  uint8_t latch[4] = {0, 0, 0, 0};

  // Registers.
  uint8_t misc = 0x67;  // power-on: colour I/O, text mode
  uint8_t seq_index = 0, seq[32] = {};
  uint8_t gc_index = 0, gc[16] = {};
  uint8_t crtc_index = 0, crtc[32] = {};
  uint8_t attr_index = 0, attr[32] = {};
  bool attr_data_state = false;  // the index/data flip-flop
  bool pas = true;               // palette address source: display on
  uint8_t dac[256][3] = {};
  uint8_t dac_write = 0, dac_read = 0, dac_sub_w = 0, dac_sub_r = 0;
  uint8_t dac_pending[3] = {};  // an entry is stored once its blue arrives
  uint8_t dac_state = 0;        // 0 after a write index, 3 after a read index
  uint8_t pel_mask = 0xFF;

  // Vertical retrace model for Input Status 1.
  Retrace retrace = Retrace::periodic;
  unsigned retrace_on = 20, retrace_period = 1000, status_reads = 0;

  // Test aids.
  bool strict_latch = false;  // flag writes that take latch bits without a load
  uint64_t latch_violations = 0;
  std::string first_violation;
  bool have_last_read = false;
  size_t last_read = 0;
  Counters count;
  bool tracing = true;
  size_t trace_limit = 1u << 20;
  std::vector<TraceEntry> trace;
  std::string fault;  // first access outside the planes, if any

  Vga();
  void power_on(size_t memory_kb = 1024);

  // CPU access at a window offset.
  uint8_t cpu_read(size_t off);
  void cpu_write(size_t off, uint8_t v);

  // Port access.
  void outb(uint16_t port, uint8_t v);
  void outw(uint16_t port, uint16_t v);
  uint8_t inb(uint16_t port);

  // Backdoor access: no latches, no registers, no counters.
  uint8_t pixel(size_t stride, int x, int y) const;
  void set_pixel(size_t stride, int x, int y, uint8_t v);

  bool graphics() const { return gc[6] & 1; }
  bool resting() const;
  std::string resting_diff() const;  // names the registers out of rest
  int dac_bits() const { return (seq[0x1F] & 1) ? 8 : 6; }
  unsigned start_address() const { return crtc[0x0C] << 8 | crtc[0x0D]; }
  unsigned view_width() const { return (crtc[0x01] + 1u) * 8; }
  unsigned view_height() const;
  unsigned pitch() const { return crtc[0x13] * 2u; }
  void reset_counters();

  // RGB renderings: the displayed view as the CRTC scans it, or the whole
  // virtual screen at the given size and stride.
  std::vector<uint8_t> render_view(unsigned &w, unsigned &h) const;
  std::vector<uint8_t> render_virtual(unsigned w, unsigned h, size_t stride) const;
  void rgb_of(uint8_t pixel, uint8_t out[3]) const;

 private:
  void record(TraceEntry::Op op, uint16_t port, uint16_t v);
  void port_write(uint16_t port, uint8_t v);
  bool in_range(size_t off, const char *what);
};

// Writes an RGB image as PNG; false with errno-like text in *err on failure.
bool write_png(const std::string &path, const uint8_t *rgb, unsigned w, unsigned h,
               std::string *err);

// The one emulated adapter of this process.
Vga &vga();

}  // namespace vgaemu
