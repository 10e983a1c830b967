/*
 * Models a planar VGA in memory: four byte planes, the latches, the register files behind the I/O
 * ports and the DAC. Port accesses set the registers, and these decide how cpu_read() fills the
 * latches and how cpu_write() merges CPU data with them into the planes. The render functions turn
 * the planes and palette into RGB without changing any state. Along the way the model counts
 * accesses, can trace port traffic, and flags doubtful register or latch use. A driver under test
 * is expected to call end_request() after each drawing request, which checks that key registers
 * are back at rest and may then scramble others.
 */
#include "sim/vga/vgaemu.h"

#include <cstdio>
#include <cstring>

namespace vgaemu
{

// Built on first use, already powered on by the constructor.
Vga &vga()
{
    static Vga instance;
    return instance;
}

Vga::Vga()
{
    power_on();
}

// Can be called again for a fresh start, but the switches strict_latch, tracing, poisoning and the
// retrace mode keep their settings. Memory is split evenly: 256 KB gives four planes of 65536
// bytes.
void Vga::power_on(size_t memory_kb)
{
    plane_bytes = memory_kb * 1024 / 4;
    for (auto &p : plane)
        p.assign(plane_bytes, 0);
    std::memset(latch, 0, sizeof latch);
    // Bit 0 is set, so the CRTC and status ports answer at 3D4, 3D5 and 3DA rather than at 3B4,
    // 3B5 and 3BA.
    misc = 0x67;
    std::memset(seq, 0, sizeof seq);
    std::memset(gc, 0, sizeof gc);
    std::memset(crtc, 0, sizeof crtc);
    std::memset(attr, 0, sizeof attr);
    seq[2] = 0x03; // text mode: planes 0 and 1
    seq[4] = 0x02;
    gc[5] = 0x10; // odd/even
    gc[6] = 0x0E; // text, B8000 window
    gc[8] = 0xFF;
    gc[7] = 0x0F;
    crtc[0x01] = 0x4F;
    crtc[0x07] = 0x1F;
    crtc[0x11] = 0x8E; // registers 0-7 write-protected
    crtc[0x12] = 0x8F;
    crtc[0x13] = 0x28;
    for (int i = 0; i < 16; i++)
        attr[i] = uint8_t(i);
    attr[0x10] = 0x0C;
    attr[0x12] = 0x0F;
    attr_data_state = false;
    attr_index = 0;
    pas = true;
    for (int i = 0; i < 256; i++)
        for (int c = 0; c < 3; c++)
            dac[i][c] = 0;
    dac_write = dac_read = dac_sub_w = dac_sub_r = 0;
    std::memset(dac_pending, 0, sizeof dac_pending);
    dac_state = 0;
    pel_mask = 0xFF;
    status_reads = 0;
    saw_retrace = false;
    latch_violations = 0;
    first_violation.clear();
    // No offset counts as latched yet, so strict checking demands a read before the first write
    // that depends on the latches.
    for (auto &f : latch_from)
        f = kNoLatch;
    read_since_write = false;
    clear_flags();
    requests = 0;
    fault.clear();
    reset_counters();
}

void Vga::reset_counters()
{
    count = Counters{};
    trace.clear();
}

// Only the first bad access is kept in fault and printed; later ones are refused silently until
// power_on() clears it.
bool Vga::in_range(size_t off, const char *what)
{
    if (off < plane_bytes)
        return true;
    if (fault.empty()) {
        char buf[96];
        std::snprintf(buf, sizeof buf, "%s at window offset %zu beyond %zu-byte planes", what, off,
                      plane_bytes);
        fault = buf;
        std::fprintf(stderr, "vgaemu: %s\n", buf);
    }
    return false;
}

uint8_t Vga::cpu_read(size_t off)
{
    count.fb_reads++;
    if (!in_range(off, "read"))
        return 0xFF;
    // One read loads all four latches, whichever plane is returned. Recording the offset for each
    // plane lets cpu_write() tell whether a latch still fits its target.
    for (int p = 0; p < 4; p++) {
        latch[p] = plane[p][off];
        latch_from[p] = off;
    }
    read_since_write = true;
    if (gc[5] & 0x08) { // read mode 1: colour compare
        uint8_t match = 0xFF;
        for (int p = 0; p < 4; p++) {
            // Planes left out of gc[7] do not affect the result, so with none selected every pixel
            // matches and the read gives 0xFF.
            if (!(gc[7] >> p & 1))
                continue;
            uint8_t want = (gc[2] >> p & 1) ? 0xFF : 0x00;
            match &= uint8_t(~(latch[p] ^ want));
        }
        return match;
    }
    return latch[gc[4] & 3];
}

static uint8_t alu(uint8_t v, uint8_t l, int fn)
{
    switch (fn) {
    case 1:
        return v & l;
    case 2:
        return v | l;
    case 3:
        return v ^ l;
    default:
        return v;
    }
}

void Vga::cpu_write(size_t off, uint8_t v)
{
    count.fb_writes++;
    if (!in_range(off, "write"))
        return;
    int mode = gc[5] & 3, fn = gc[3] >> 3 & 3, rot = gc[3] & 7;
    // Rotates right: 0x81 by 1 gives 0xC0. Masking the left shift with 7 turns a rotation of 0
    // into v | v.
    uint8_t rv = uint8_t((v >> rot) | (v << ((8 - rot) & 7)));
    uint8_t bm = gc[8];
    // In mode 3 the rotated CPU byte only narrows the bit mask; the colour comes from the
    // set/reset register.
    if (mode == 3)
        bm = rv & gc[8];
    if (strict_latch) {
        char buf[112];
        buf[0] = 0;
        if (mode == 1) {
            // Mode 1 copies latches from one place to another, so the read offset may differ; what
            // counts is that some read came after the last write.
            if (!read_since_write)
                std::snprintf(buf, sizeof buf,
                              "write mode 1 at offset %zu with no read since the last write", off);
        } else if (bm != 0xFF || fn != 0) {
            // With a full mask and no logic function the latches do not reach the result.
            // Otherwise each enabled plane must have been latched from this same offset, or old
            // neighbouring pixels would be written back. The write still goes ahead after a flag.
            for (int p = 0; p < 4 && !buf[0]; p++)
                if ((seq[2] >> p & 1) && latch_from[p] != off)
                    std::snprintf(buf, sizeof buf,
                                  "write mode %d at offset %zu uses a stale plane %d latch", mode,
                                  off, p);
        }
        if (buf[0]) {
            if (latch_violations++ == 0)
                first_violation = buf;
            flag(mode == 1 ? latch_copy_unread : stale_latch, buf);
        }
    }
    read_since_write = false;
    for (int p = 0; p < 4; p++) {
        if (!(seq[2] >> p & 1))
            continue;
        // The plane byte is about to change, so its latch no longer mirrors it. A second masked
        // write to the same byte needs a new read.
        if (latch_from[p] == off)
            latch_from[p] = kNoLatch;
        uint8_t out;
        if (mode == 1) {
            out = latch[p];
        } else {
            uint8_t d;
            // Planes enabled in gc[1] are filled from their set/reset bit; the others take the
            // rotated CPU byte.
            if (mode == 0)
                d = (gc[1] >> p & 1) ? ((gc[0] >> p & 1) ? 0xFF : 0x00) : rv;
            else if (mode == 2)
                d = (v >> p & 1) ? 0xFF : 0x00;
            else
                d = (gc[0] >> p & 1) ? 0xFF : 0x00;
            d = alu(d, latch[p], fn);
            // Mask bits set to 1 take new data, the rest keep the latch: d = 0xFF, bm = 0xF0 and
            // latch = 0x3C give 0xFC.
            out = uint8_t((d & bm) | (latch[p] & ~bm));
        }
        plane[p][off] = out;
    }
}

void Vga::record(TraceEntry::Op op, uint16_t port, uint16_t v)
{
    // Once the limit is reached the trace keeps its earliest entries and drops new ones.
    if (tracing && trace.size() < trace_limit)
        trace.push_back({op, port, v});
}

void Vga::port_write(uint16_t port, uint8_t v)
{
    bool colour = misc & 1;
    switch (port) {
    case 0x3C0:
        // One port carries index and data in turn. A status read through inb() puts it back to
        // index, which code should do first when it does not know the current phase.
        if (!attr_data_state) {
            attr_index = v & 0x1F;
            pas = v & 0x20;
        } else if (attr_index < 0x10 && pas) {
            flag(palette_while_shown, "palette register " + std::to_string(attr_index) +
                                          " written while the palette address source bit is set");
        } else if (attr_index == 0x13 && pas && !saw_retrace) {
            flag(pan_outside_retrace, "pixel panning written outside vertical retrace");
        } else {
            attr[attr_index] = v;
        }
        attr_data_state = !attr_data_state;
        return;
    case 0x3C2:
        misc = v;
        return;
    case 0x3C4:
        seq_index = v & 0x1F;
        return;
    case 0x3C5:
        seq[seq_index] = v;
        return;
    case 0x3C6:
        pel_mask = v;
        return;
    case 0x3C7:
        dac_read = v;
        dac_sub_r = 0;
        dac_state = 3;
        return;
    case 0x3C8:
        dac_write = v;
        dac_sub_w = 0;
        dac_state = 0;
        return;
    case 0x3C9:
        // Components wait here until the third arrives, so an entry changes as a whole. Writing
        // 3C8 midway drops the partial colour.
        dac_pending[dac_sub_w] = dac_bits() == 8 ? v : (v & 0x3F);
        if (++dac_sub_w == 3) {
            std::memcpy(dac[dac_write], dac_pending, 3);
            dac_sub_w = 0;
            dac_write++;
        }
        return;
    case 0x3CE:
        gc_index = v & 0x0F;
        return;
    case 0x3CF:
        gc[gc_index] = v;
        return;
    default:
        break;
    }
    if ((colour && port == 0x3D4) || (!colour && port == 0x3B4)) {
        crtc_index = v & 0x1F;
    } else if ((colour && port == 0x3D5) || (!colour && port == 0x3B5)) {
        // Register 0x11 holds the lock bit and lies outside the locked range, so it can always be
        // written to unlock these.
        if (crtc_index < 8 && (crtc[0x11] & 0x80) && crtc_index != 7)
            return;
        if (crtc_index == 7 && (crtc[0x11] & 0x80)) { // only the line-compare bit stays writable
            crtc[7] = uint8_t((crtc[7] & ~0x10) | (v & 0x10));
            return;
        }
        crtc[crtc_index] = v;
    }
}

void Vga::outb(uint16_t port, uint8_t v)
{
    count.port_out++;
    record(TraceEntry::outb, port, v);
    port_write(port, v);
}

void Vga::outw(uint16_t port, uint16_t v)
{
    count.port_out++;
    record(TraceEntry::outw, port, v);
    // The low byte goes to the index port and the high byte to the data port: outw(0x3C4, 0x0F02)
    // sets seq[2] to 0x0F. It counts and traces as a single access.
    port_write(port, uint8_t(v));
    port_write(uint16_t(port + 1), uint8_t(v >> 8));
}

uint8_t Vga::inb(uint16_t port)
{
    count.port_in++;
    uint8_t v = 0xFF;
    bool colour = misc & 1;
    switch (port) {
    case 0x3C0:
        v = uint8_t(attr_index | (pas ? 0x20 : 0));
        break;
    case 0x3C1:
        v = attr[attr_index];
        break;
    case 0x3C4:
        v = seq_index;
        break;
    case 0x3C5:
        v = seq[seq_index];
        break;
    case 0x3C6:
        v = pel_mask;
        break;
    case 0x3C7:
        v = dac_state;
        break;
    case 0x3C8:
        v = dac_write;
        break;
    case 0x3C9:
        v = dac[dac_read][dac_sub_r];
        if (++dac_sub_r == 3) {
            dac_sub_r = 0;
            dac_read++;
        }
        break;
    case 0x3CC:
        v = misc;
        break;
    case 0x3CE:
        v = gc_index;
        break;
    case 0x3CF:
        v = gc[gc_index];
        break;
    default:
        if ((colour && port == 0x3DA) || (!colour && port == 0x3BA)) {
            attr_data_state = false;
            // In periodic mode time advances by status reads: with a period of 10 and retrace_on
            // of 2, the first two reads of every ten report retrace. A period of 0 is taken as 1
            // to avoid dividing by zero.
            bool on = retrace == Retrace::always ||
                      (retrace == Retrace::periodic &&
                       status_reads % (retrace_period ? retrace_period : 1) < retrace_on);
            status_reads++;
            saw_retrace = on;
            // Bit 3 is vertical retrace and bit 0 is display disabled; they are raised together.
            v = on ? 0x09 : 0x00;
        } else if ((colour && port == 0x3D4) || (!colour && port == 0x3B4)) {
            v = crtc_index;
        } else if ((colour && port == 0x3D5) || (!colour && port == 0x3B5)) {
            v = crtc[crtc_index];
        }
    }
    record(TraceEntry::inb, port, v);
    return v;
}

uint8_t Vga::pixel(size_t stride, int x, int y) const
{
    size_t off = size_t(y) * stride + size_t(x >> 3);
    if (off >= plane_bytes)
        return 0;
    // The leftmost pixel is the top bit: x = 10 lies in byte 1, bit 5.
    int bit = 7 - (x & 7);
    uint8_t v = 0;
    for (int p = 0; p < 4; p++)
        v |= uint8_t((plane[p][off] >> bit & 1) << p);
    return v;
}

// Writes the planes directly, past the latches, masks and counters, and ignores positions beyond
// the plane.
void Vga::set_pixel(size_t stride, int x, int y, uint8_t v)
{
    size_t off = size_t(y) * stride + size_t(x >> 3);
    if (off >= plane_bytes)
        return;
    uint8_t bit = uint8_t(0x80 >> (x & 7));
    for (int p = 0; p < 4; p++)
        plane[p][off] = (v >> p & 1) ? (plane[p][off] | bit) : (plane[p][off] & ~bit);
}

const char *Vga::check_name(Check c)
{
    // The order must follow the values of Check, which index this table.
    static const char *const names[kChecks] = {"stale latch", "latch copy without a read",
                                               "registers out of rest", "pan outside retrace",
                                               "palette written while shown"};
    return c < kChecks ? names[c] : "?";
}

void Vga::flag(Check c, const std::string &what)
{
    // The count covers every event, while the stored texts stop at kKeptFlags.
    flagged[c]++;
    if (flags.size() < kKeptFlags)
        flags.push_back(std::string(check_name(c)) + ": " + what);
}

uint64_t Vga::flag_count() const
{
    uint64_t n = 0;
    for (uint64_t f : flagged)
        n += f;
    return n;
}

void Vga::clear_flags()
{
    for (auto &f : flagged)
        f = 0;
    flags.clear();
}

// Fills the plane mask, read plane and latches with pseudo-random values, so code that relies on
// leftovers from an earlier request draws visibly wrong. The generator needs a nonzero
// poison_state, since zero only ever yields zero.
void Vga::poison()
{
    auto next = [this] {
        uint32_t x = poison_state;
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        return poison_state = x;
    };
    seq[2] = uint8_t(next() & 0x0F);
    gc[4] = uint8_t(next() & 0x03);
    for (int p = 0; p < 4; p++) {
        latch[p] = uint8_t(next());
        latch_from[p] = kNoLatch;
    }
    read_since_write = false;
}

void Vga::end_request(const char *what)
{
    requests++;
    // The rest check has to come before poison(). The registers poison() changes are not among
    // those resting_diff() compares, so scrambling causes no flag at the next request.
    std::string d = resting_diff();
    if (!d.empty())
        flag(out_of_rest, std::string(what) + " left " + d);
    if (poisoning)
        poison();
}

bool Vga::resting() const
{
    return resting_diff().empty();
}

std::string Vga::resting_diff() const
{
    std::string s;
    auto want = [&](const char *name, unsigned have, unsigned rest) {
        if (have == rest)
            return;
        char buf[64];
        std::snprintf(buf, sizeof buf, "%s%s=0x%02X (rest 0x%02X)", s.empty() ? "" : ", ", name,
                      have, rest);
        s += buf;
    };
    // Looks only at the write mode and read mode bits; the odd/even bit 0x10 set by power_on()
    // still counts as rest.
    want("graphics mode", gc[5] & 0x0B, 0);
    want("set/reset", gc[0] & 0x0F, 0);
    want("enable set/reset", gc[1] & 0x0F, 0);
    // Compares the whole register, so a leftover rotate count is reported too.
    want("function select", gc[3], 0);
    want("bit mask", gc[8], 0xFF);
    return s;
}

unsigned Vga::view_height() const
{
    // Bits 8 and 9 of the last visible line sit in bits 1 and 6 of register 7. The power-on values
    // 0x8F and 0x1F give 143 + 256 = 399, hence 400 lines.
    unsigned vde = crtc[0x12] | (crtc[0x07] >> 1 & 1) << 8 | (crtc[0x07] >> 6 & 1) << 9;
    return vde + 1;
}

void Vga::rgb_of(uint8_t pixel, uint8_t out[3]) const
{
    uint8_t pal = attr[(pixel & attr[0x12] & 0x0F)] & 0x3F;
    // Mode control bit 7 takes DAC index bits 4-5 from colour select bits 0-1.
    if (attr[0x10] & 0x80)
        pal = uint8_t((pal & 0x0F) | (attr[0x14] & 0x03) << 4);
    // Colour select bits 2 and 3 become DAC index bits 6 and 7, so 0x04 adds 0x40. The pel mask
    // applies last, to the finished index.
    uint8_t idx = uint8_t((pal | (attr[0x14] & 0x0C) << 4) & pel_mask);
    // Six-bit components are stretched to the full byte, rounding down: 63 becomes 255 and 32
    // becomes 129.
    for (int c = 0; c < 3; c++)
        out[c] = dac_bits() == 8 ? dac[idx][c] : uint8_t(dac[idx][c] * 255 / 63);
}

std::vector<uint8_t> Vga::render_view(unsigned &w, unsigned &h) const
{
    w = view_width();
    h = view_height();
    std::vector<uint8_t> rgb(size_t(w) * h * 3, 0);
    if (!graphics() || (seq[1] & 0x20))
        return rgb; // text or screen off: dark
    uint8_t over[3];
    rgb_of(attr[0x11] & 0x0F, over);
    size_t start = start_address(), p = pitch();
    unsigned pan = attr[0x13] & 7;
    for (unsigned y = 0; y < h; y++)
        for (unsigned x = 0; x < w; x++) {
            uint8_t *o = &rgb[(size_t(y) * w + x) * 3];
            // With the palette address source bit clear, the whole view shows the overscan colour.
            if (!pas) {
                std::memcpy(o, over, 3);
                continue;
            }
            // Works in bits so that panning can cross a byte: start 100, pitch 80, y = 1, x = 5
            // and pan 3 give bit 1448, the top bit of byte 181. Past the end of a plane the pixel
            // is colour 0; it does not wrap.
            size_t bitpos = start * 8 + size_t(y) * p * 8 + x + pan;
            size_t off = bitpos >> 3;
            uint8_t v = 0;
            if (off < plane_bytes)
                for (int q = 0; q < 4; q++)
                    v |= uint8_t((plane[q][off] >> (7 - (bitpos & 7)) & 1) << q);
            rgb_of(v, o);
        }
    return rgb;
}

// Shows memory from offset 0 with the caller's stride in bytes, ignoring start address, panning
// and blanking, but colours still go through the current palette.
std::vector<uint8_t> Vga::render_virtual(unsigned w, unsigned h, size_t stride) const
{
    std::vector<uint8_t> rgb(size_t(w) * h * 3, 0);
    for (unsigned y = 0; y < h; y++)
        for (unsigned x = 0; x < w; x++)
            rgb_of(pixel(stride, int(x), int(y)), &rgb[(size_t(y) * w + x) * 3]);
    return rgb;
}

} // namespace vgaemu
