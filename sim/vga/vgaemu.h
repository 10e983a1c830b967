// Software model of a 16-colour VGA: planes, latches, the graphics controller,
// sequencer, CRTC, attribute controller and DAC, with an I/O trace and
// screenshots. Only the display host and the tests know it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vgaemu
{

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
    uint8_t misc = 0x67; // power-on: colour I/O, text mode
    uint8_t seq_index = 0, seq[32] = {};
    uint8_t gc_index = 0, gc[16] = {};
    uint8_t crtc_index = 0, crtc[32] = {};
    uint8_t attr_index = 0, attr[32] = {};
    bool attr_data_state = false; // the index/data flip-flop
    bool pas = true;              // palette address source: display on
    uint8_t dac[256][3] = {};
    uint8_t dac_write = 0, dac_read = 0, dac_sub_w = 0, dac_sub_r = 0;
    uint8_t dac_pending[3] = {}; // an entry is stored once its blue arrives
    uint8_t dac_state = 0;       // 0 after a write index, 3 after a read index
    uint8_t pel_mask = 0xFF;

    // Vertical retrace model for Input Status 1.
    Retrace retrace = Retrace::periodic;
    unsigned retrace_on = 20, retrace_period = 1000, status_reads = 0;

    // Test aids.
    //
    // The contract a renderer keeps with the hardware, checked as it runs. A
    // broken rule is a flag: counted per check, its first messages kept.
    // - stale_latch (strict_latch only): a write in mode 0, 2 or 3 takes bits
    //   from a plane's latch that was not loaded from that offset since the
    //   last read, or that a write to that offset has since made stale;
    // - latch_copy_unread (strict_latch only): a write-mode-1 write with no
    //   read since the previous write;
    // - out_of_rest: a request (end_request) left Graphics Mode, Set/Reset,
    //   Enable Set/Reset, Function Select or Bit Mask out of the resting state;
    // - pan_outside_retrace: a pixel-panning write while the display shows and
    //   the last Input Status 1 read saw no vertical retrace (ignored);
    // - palette_while_shown: a palette write (attribute 0-15) while the
    //   palette address source bit is set (ignored, as the hardware does).
    enum Check : uint8_t {
        stale_latch,
        latch_copy_unread,
        out_of_rest,
        pan_outside_retrace,
        palette_while_shown,
        kChecks
    };
    static const char *check_name(Check c);
    uint64_t flagged[kChecks] = {};
    std::vector<std::string> flags; // the first kKeptFlags messages
    static constexpr size_t kKeptFlags = 16;
    uint64_t flag_count() const;
    void clear_flags();

    bool strict_latch = false;
    uint64_t latch_violations = 0; // stale_latch and latch_copy_unread together
    std::string first_violation;
    static constexpr size_t kNoLatch = ~size_t(0);
    size_t latch_from[4] = {kNoLatch, kNoLatch, kNoLatch, kNoLatch}; // offset each latch holds
    bool read_since_write = false;
    bool saw_retrace = false; // what the last Input Status 1 read reported

    // Between requests: poison() gives Map Mask, Read Map Select and the
    // latches random values (a renderer must set what it relies on), and
    // end_request() runs the resting check and then, with poisoning on,
    // poison(). The host's request loop calls end_request after every request.
    bool poisoning = false;
    uint32_t poison_state = 0x9E3779B9u;
    uint64_t requests = 0;
    void poison();
    void end_request(const char *what);
    Counters count;
    bool tracing = true;
    size_t trace_limit = 1u << 20;
    std::vector<TraceEntry> trace;
    std::string fault; // first access outside the planes, if any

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
    std::string resting_diff() const; // names the registers out of rest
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
    void flag(Check c, const std::string &what);
    void port_write(uint16_t port, uint8_t v);
    bool in_range(size_t off, const char *what);
};

// Writes an RGB image as PNG; false with errno-like text in *err on failure.
bool write_png(const std::string &path, const uint8_t *rgb, unsigned w, unsigned h,
               std::string *err);

// The one emulated adapter of this process.
Vga &vga();

} // namespace vgaemu
