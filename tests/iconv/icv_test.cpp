/*
 * Runs the same conversions through our modules and through glibc's iconv so that tests can
 * compare the two. An icv_side owns one descriptor of either kind and hides which behind call;
 * icv_run_script drives it through a textual script and turns each result, with its buffer checks,
 * into a transcript. For random tests, icv_random_sample builds a pair of inputs, the glibc one
 * altered where the two are known to differ. The CP1254 repertoire it needs comes from glibc
 * itself.
 */
#include "icv_test.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iconv.h>
#include <random>
#include <sstream>
#include <stdexcept>

#ifndef ICV_TEST_MODULE_DIR
#error "ICV_TEST_MODULE_DIR must name the built module directory"
#endif

const icv_module_info icv_modules[6] = {
    {"utf8_utf7", "UTF-8", "UTF-7", "UTF-8", "UTF-7", 3},
    {"utf32be_utf8", "UTF-32BE", "UTF-8", "UTF-32BE", "UTF-8", 4},
    {"utf32le_utf8", "UTF-32LE", "UTF-8", "UTF-32LE", "UTF-8", 4},
    {"utf32_ascii", "UTF-32", "ASCII", "UTF-32", "ASCII", 1},
    {"utf32be_cp1254", "UTF-32BE", "CP1254", "UTF-32BE", "CP1254", 1},
    {"ascii_utf32", "ASCII", "UTF-32", "ASCII", "UTF-32", 8},
};

const icv_module_info &icv_module(std::string_view key)
{
    for (const auto &m : icv_modules)
        if (key == m.key)
            return m;
    throw std::invalid_argument("no module " + std::string(key));
}

std::string icv_module_path(std::string_view key)
{
    return std::string(ICV_TEST_MODULE_DIR) + "/conv_" + std::string(key) + ".so";
}

std::string to_hex(std::string_view bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (unsigned char c : bytes) {
        s += digits[c >> 4];
        s += digits[c & 15];
    }
    return s;
}

std::string from_hex(std::string_view hex)
{
    if (hex.size() % 2)
        throw std::invalid_argument("odd hex " + std::string(hex));
    std::string s;
    // A pair that is no number, such as zz, makes std::stoi throw std::invalid_argument, so a
    // mistyped script step ends in an exception.
    for (size_t i = 0; i < hex.size(); i += 2)
        s += char(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
    return s;
}

icv_side::icv_side(const icv_module_info &m, bool use_glibc)
{
    if (use_glibc) {
        iconv_t cd = iconv_open(m.gto, m.gfrom);
        if (cd == reinterpret_cast<iconv_t>(-1))
            throw std::runtime_error(std::string("glibc iconv_open: ") + strerror(errno));
        glibc = cd;
    } else {
        ours = icv_open(m.to, m.from, ICV_TEST_MODULE_DIR);
        if (ours == nullptr)
            throw std::runtime_error("icv_open: " + icv_load_error());
    }
}

// Opens one module file directly, so the entry and the flag are not used and the side is always
// ours.
icv_side::icv_side(const icv_module_info &, bool, const char *module_file)
{
    ours = icv_open_file(module_file);
    if (ours == nullptr)
        throw std::runtime_error("icv_open_file: " + icv_load_error());
}

icv_side::~icv_side()
{
    if (ours)
        icv_close(ours);
    if (glibc)
        iconv_close(static_cast<iconv_t>(glibc));
}

size_t icv_side::call(const char **in, size_t *il, char **out, size_t *ol) const
{
    if (ours)
        return icv_iconv(ours, in, il, out, ol);
    return iconv(static_cast<iconv_t>(glibc), const_cast<char **>(in), il, out, ol);
}

// The returned function keeps a pointer to this side, which must outlive it.
icv_call icv_side::fn() const
{
    return [this](const char **in, size_t *il, char **out, size_t *ol) {
        return call(in, il, out, ol);
    };
}

namespace
{

std::string result_text(size_t r, int err)
{
    if (r != static_cast<size_t>(-1))
        return std::to_string(r);
    switch (err) {
    case EILSEQ:
        return "EILSEQ";
    case EINVAL:
        return "EINVAL";
    case E2BIG:
        return "E2BIG";
    case EBADF:
        return "EBADF";
    default:
        return "errno" + std::to_string(err);
    }
}

// Filler bytes kept behind the output room, so that a short overrun lands in the buffer and can be
// seen.
constexpr size_t canary = 16;

} // namespace

std::string icv_run_script(const icv_side &side, std::string_view steps)
{
    std::istringstream words{std::string(steps)};
    std::string step;
    size_t room = 256;
    std::string transcript;
    while (words >> step) {
        if (step[0] == '@') {
            room = std::stoul(step.substr(1));
            continue;
        }
        // Bytes past the room, and past the reported output position, must
        // never be touched.
        std::string buf(room + canary, '\xAA');
        char *op = buf.data();
        size_t ol = room;
        std::string entry;
        if (step == "R" || step == "RN" || step == "RC") {
            // Cleared so that a failure that sets no errno reads errno0 and not the code of an
            // earlier step.
            errno = 0;
            size_t r = step == "RN"   ? side.call(nullptr, nullptr, nullptr, nullptr)
                       : step == "RC" ? side.call(nullptr, nullptr, &op, nullptr)
                                      : side.call(nullptr, nullptr, &op, &ol);
            entry = "r=" + result_text(r, errno);
            if (step != "RN")
                entry += " out=" + to_hex(std::string_view(buf.data(), size_t(op - buf.data())));
        } else {
            std::string in = step == "\"\"" ? std::string() : from_hex(step);
            const char *ip = in.data();
            size_t il = in.size();
            errno = 0;
            size_t r = side.call(&ip, &il, &op, &ol);
            // Saved before the string work below, whose library calls may change errno.
            int err = errno;
            size_t used = size_t(ip - in.data());
            if (used + il != in.size())
                entry += "[input pointer and count disagree] ";
            entry += "r=" + result_text(r, err) + " in=" + std::to_string(used) +
                     " out=" + to_hex(std::string_view(buf.data(), size_t(op - buf.data())));
        }
        // RN and RC pass no count, so ol still holds room and proves nothing.
        if (step != "RN" && step != "RC" && size_t(op - buf.data()) + ol != room)
            entry += " [output pointer and count disagree]";
        // A byte past the room is also past the output position, so this test comes first to give
        // the more exact message. With @3 the buffer has 19 bytes, and those from 3 on must still
        // be filler.
        if (buf.find_first_not_of('\xAA', room) != std::string::npos)
            entry += " [wrote past the room]";
        else if (buf.find_first_not_of('\xAA', size_t(op - buf.data())) != std::string::npos)
            entry += " [wrote past the output position]";
        transcript += (transcript.empty() ? "" : " | ") + entry;
    }
    return transcript;
}

icv_stream_out icv_stream(const icv_call &conv, std::string_view input, size_t in_chunk,
                          size_t out_room)
{
    icv_stream_out o;
    o.res = icv_convert_string(conv, input, o.out, in_chunk, out_room);
    return o;
}

// Code points of the CP1254 bytes from 0x80 up, indexed by the byte itself; 0xFFFFFFFF fills the
// entries below 0x80 and those glibc does not map. Built once, on the first call.
const std::vector<uint32_t> &glibc_cp1254_upper()
{
    static const std::vector<uint32_t> table = [] {
        std::vector<uint32_t> cps(256, 0xFFFFFFFF);
        iconv_t cd = iconv_open("UTF-32LE", "CP1254");
        for (int b = 0x80; b < 0x100; b++) {
            char in = char(b), out[4];
            char *ip = &in, *op = out;
            size_t il = 1, ol = 4;
            // Byte 0x80 comes back as ac 20 00 00, giving 0x20AC. The fourth byte is 0 for every
            // code point, so it is left out.
            if (iconv(cd, &ip, &il, &op, &ol) == 0 && ol == 0)
                cps[b] = uint32_t((unsigned char)out[0]) | uint32_t((unsigned char)out[1]) << 8 |
                         uint32_t((unsigned char)out[2]) << 16;
        }
        iconv_close(cd);
        return cps;
    }();
    return table;
}

namespace
{

// c must be a real code point: 0xFFFFFFFF would match the filler entries of the table.
bool in_cp1254(uint32_t c)
{
    const auto &t = glibc_cp1254_upper();
    return c < 0x80 || std::find(t.begin(), t.end(), c) != t.end();
}

// Refuses only FFFE and FFFF among the noncharacters; FDD0 and 1FFFE pass, as the utf32be_utf8
// rows expect.
bool ucs4_valid(uint32_t c)
{
    return c <= 0x10FFFF && c != 0xFFFE && c != 0xFFFF && !(c >= 0xD800 && c <= 0xDFFF);
}

// Stricter than ucs4_valid: the mask drops the last two code points of every plane, as 0x1FFFE &
// 0xFFFE is 0xFFFE.
bool utf7_valid(uint32_t c)
{
    return ucs4_valid(c) && (c & 0xFFFE) != 0xFFFE && c <= 0x10FFFD &&
           !(c >= 0xFDD0 && c <= 0xFDEF);
}

// Weighted by UTF-8 length: 50% one byte, 15% two, 25% three, 10% four. With turkish set, 30% come
// from the upper half of CP1254 and ASCII drops to 20%. Surrogates and noncharacters can come out;
// the caller filters them.
uint32_t random_cp(std::mt19937 &rng, bool turkish)
{
    unsigned r = rng() % 100;
    if (turkish && r < 30) {
        const auto &t = glibc_cp1254_upper();
        uint32_t c;
        do
            c = t[0x80 + rng() % 0x80];
        while (c == 0xFFFFFFFF);
        return c;
    }
    if (r < 50)
        return rng() % 0x80;
    if (r < 65)
        return 0x80 + rng() % (0x800 - 0x80);
    if (r < 90)
        return 0x800 + rng() % (0x10000 - 0x800);
    return 0x10000 + rng() % (0x110000 - 0x10000);
}

} // namespace

// The same seed gives the same sample. Both inputs hold the same number of characters; where our
// module would substitute, the glibc one already holds the substitute, so the outputs can be
// compared.
icv_sample icv_random_sample(std::string_view key, uint32_t seed, size_t nchars)
{
    std::mt19937 rng(seed);
    icv_sample s;
    if (key == "ascii_utf32") {
        for (size_t i = 0; i < nchars; i++)
            s.ours += char(rng() % 0x80);
        s.glibc = s.ours;
        return s;
    }
    bool utf7 = key == "utf8_utf7";
    bool le = key == "utf32le_utf8" || key == "utf32_ascii";
    std::vector<uint32_t> ours, glibc;
    if (key == "utf32_ascii") {
        unsigned mark = rng() % 3; // none (little-endian), big-endian, little-endian
        if (mark != 0) {
            // A mark settles the byte order, and it counts towards nchars.
            le = mark == 2;
            ours.push_back(0xFEFF);
            glibc.push_back(0xFEFF);
        }
    }
    while (ours.size() < nchars) {
        uint32_t c = random_cp(rng, key == "utf32be_cp1254");
        // glibc writes "+-" for a "+" outside a run, where we open one.
        if (!(utf7 ? utf7_valid(c) && c != '+' : ucs4_valid(c)))
            continue;
        ours.push_back(c);
        if (key == "utf32_ascii")
            glibc.push_back(c < 0x80 ? c : '?');
        else if (key == "utf32be_cp1254")
            glibc.push_back(in_cp1254(c) ? c : '?');
        else if (utf7 && c > 0xFFFF)
            glibc.push_back(0xFFFD);
        else
            glibc.push_back(c);
    }
    if (utf7) {
        for (uint32_t c : ours)
            s.ours += utf8(c);
        for (uint32_t c : glibc)
            s.glibc += utf8(c);
    } else {
        s.ours = ucs4(ours, le);
        s.glibc = ucs4(glibc, le);
    }
    return s;
}
