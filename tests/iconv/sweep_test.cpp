// Sweeps over hostile input: every lead and continuation byte of the UTF-8
// reader against glibc's decoder, every ASCII character through the UTF-7
// writer against glibc's encoder, the edges of the UTF-32 value range for
// every UTF-32 reader, and every byte of the ASCII reader.
#include "icv_test.h"

#include <gtest/gtest.h>
#include <iconv.h>

namespace
{

struct verdict {
    size_t r;
    int err;
    size_t used;
    std::string out;
    bool operator==(const verdict &) const = default;
};

std::ostream &operator<<(std::ostream &os, const verdict &v)
{
    return os << "r=" << long(v.r) << " errno=" << v.err << " used=" << v.used
              << " out=" << to_hex(v.out);
}

verdict one_call(const icv_side &side, std::string_view in, size_t room = 64)
{
    std::string buf(room, '\0');
    const char *ip = in.data();
    char *op = buf.data();
    size_t il = in.size(), ol = room;
    errno = 0;
    size_t r = side.call(&ip, &il, &op, &ol);
    int err = r == size_t(-1) ? errno : 0;
    return {r, err, size_t(ip - in.data()), buf.substr(0, size_t(op - buf.data()))};
}

// What glibc's UTF-8 decoder makes of the bytes: the code point, EILSEQ or
// EINVAL.
struct decoded {
    int err;
    uint32_t c;
};

decoded glibc_decode(iconv_t cd, std::string_view in)
{
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    uint32_t c = 0;
    const char *ip = in.data();
    char *op = reinterpret_cast<char *>(&c);
    size_t il = in.size(), ol = 4;
    if (iconv(cd, const_cast<char **>(&ip), &il, &op, &ol) == size_t(-1) && ol == 4)
        return {errno, 0};
    return {0, c};
}

bool utf7_refused(uint32_t c)
{
    return (c & 0xFFFE) == 0xFFFE || (c >= 0xFDD0 && c <= 0xFDEF);
}

// Each lead byte with each second byte, and the third and fourth bytes of
// the longer forms, completed with continuation bytes to the lead's length.
TEST(IconvSweep, Utf8ReaderAgainstGlibc)
{
    icv_side ours(icv_module("utf8_utf7"), false);
    iconv_t dec = iconv_open("UTF-32LE", "UTF-8");
    ASSERT_NE(dec, reinterpret_cast<iconv_t>(-1));
    auto check = [&](const std::string &seq) {
        verdict v = one_call(ours, seq);
        unsigned lead = static_cast<unsigned char>(seq[0]);
        if (lead >= 0xF5) {
            // No lead byte of a 5- or 6-byte form is accepted (glibc waits for
            // the rest of one).
            EXPECT_EQ(v.err, EILSEQ) << to_hex(seq);
            EXPECT_EQ(v.used, 0u) << to_hex(seq);
            return;
        }
        decoded g = glibc_decode(dec, seq);
        if (g.err != 0 || utf7_refused(g.c)) {
            EXPECT_EQ(v.err, EILSEQ) << to_hex(seq);
            EXPECT_EQ(v.used, 0u) << to_hex(seq);
            EXPECT_EQ(v.out, "") << to_hex(seq);
        } else {
            EXPECT_EQ(v.err, 0) << to_hex(seq);
            EXPECT_EQ(v.used, seq.size()) << to_hex(seq);
            EXPECT_EQ(v.r, g.c > 0xFFFF ? 1u : 0u) << to_hex(seq);
        }
    };
    auto length = [](unsigned lead) -> size_t {
        return lead < 0xC0 ? 2 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    };
    for (unsigned lead = 0x80; lead < 0x100; lead++)
        for (unsigned b = 0; b < 0x100; b++) {
            std::string seq{char(lead), char(b)};
            seq.resize(length(lead), '\x80');
            check(seq);
        }
    // The second byte at the bottom of its range, the third (and fourth) swept.
    for (unsigned lead = 0xE0; lead < 0xF5; lead++)
        for (size_t pos = 2; pos < length(lead); pos++)
            for (unsigned b = 0; b < 0x100; b++) {
                std::string seq{char(lead), char(lead == 0xE0 ? 0xA0 : lead == 0xF0 ? 0x90 : 0x80)};
                seq.resize(length(lead), '\x80');
                seq[pos] = char(b);
                check(seq);
            }
    // Every noncharacter row of the last two bytes of EF B7 xx and EF BF xx.
    for (unsigned second : {0xB7, 0xBF})
        for (unsigned b = 0x80; b < 0xC0; b++)
            check(std::string{'\xEF', char(second), char(b)});
    iconv_close(dec);
}

// Every proper prefix of a valid character is cut off, not invalid; the
// length is judged before the continuation bytes.
TEST(IconvSweep, Utf8TruncatedSequences)
{
    icv_side ours(icv_module("utf8_utf7"), false);
    for (uint32_t c : {0x80u, 0x7FFu, 0x800u, 0xFFFDu, 0x10000u, 0x10FFFDu}) {
        std::string full = utf8(c);
        for (size_t n = 1; n < full.size(); n++) {
            std::string cut = std::string("A").append(full.substr(0, n));
            verdict v = one_call(ours, cut);
            EXPECT_EQ(v, (verdict{size_t(-1), EINVAL, 1, "A"})) << to_hex(cut);
            if (n < 2)
                continue;
            cut.back() = 'B';
            v = one_call(ours, cut);
            EXPECT_EQ(v, (verdict{size_t(-1), EINVAL, 1, "A"})) << to_hex(cut);
        }
    }
}

// Every ASCII character on its own, after a base64 run, and before one,
// against glibc's UTF-7 encoder; only "+" differs (glibc writes "+-").
TEST(IconvSweep, Utf7EveryAsciiCharacterAgainstGlibc)
{
    const icv_module_info &m = icv_module("utf8_utf7");
    for (int c = 0; c < 0x80; c++) {
        std::string ch(1, char(c));
        for (std::string text :
             {ch, "\xc3\xa9" + ch, ch + "\xc3\xa9", "\xe2\x82\xac" + ch, "\xc3\xa9\xc3\xa9" + ch}) {
            icv_side ours(m, false), glibc(m, true);
            icv_stream_out a = icv_stream(ours.fn(), text, 4096, 4096);
            ASSERT_EQ(a.res.status, icv_stream_status::ok) << c;
            if (c == '+') {
                // Always base64 here, so compare what glibc decodes.
                iconv_t dec = iconv_open("UTF-8", "UTF-7");
                auto decode = [dec](const char **in, size_t *il, char **out, size_t *ol) {
                    return iconv(dec, const_cast<char **>(in), il, out, ol);
                };
                EXPECT_EQ(a.out.find("+-"), std::string::npos) << a.out;
                EXPECT_EQ(icv_stream(decode, a.out, 4096, 4096).out, text) << a.out;
                iconv_close(dec);
                continue;
            }
            icv_stream_out b = icv_stream(glibc.fn(), text, 4096, 4096);
            EXPECT_EQ(a.out, b.out) << "character " << c;
        }
    }
}

// The edges of the code point range, read by every UTF-32 module.
TEST(IconvSweep, Utf32ValueEdges)
{
    const uint32_t values[] = {0,        0x7F,     0x80,       0x7FF,      0x800,     0xD7FF,
                               0xD800,   0xDBFF,   0xDC00,     0xDFFF,     0xE000,    0xFDD0,
                               0xFEFF,   0xFFFD,   0xFFFE,     0xFFFF,     0x10000,   0x1FFFE,
                               0x10FFFF, 0x110000, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF};
    for (const char *key : {"utf32be_utf8", "utf32le_utf8", "utf32_ascii", "utf32be_cp1254"}) {
        const icv_module_info &m = icv_module(key);
        bool le = key[5] == 'l' || std::string_view(key) == "utf32_ascii";
        bool to_utf8 = std::string_view(m.to) == "UTF-8";
        for (uint32_t c : values) {
            icv_side side(m, false);
            // "A" first, so that the ASCII module takes no value for a mark.
            std::string in = ucs4({'A', c, 'B'}, le);
            verdict v = one_call(side, in);
            bool bad = c == 0xFFFE || c == 0xFFFF || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF);
            SCOPED_TRACE(std::string(key) + " U+" + to_hex(ucs4({c}, false)));
            if (bad) {
                EXPECT_EQ(v, (verdict{size_t(-1), EILSEQ, 4, "A"}));
                continue;
            }
            EXPECT_EQ(v.used, 12u);
            if (to_utf8) {
                EXPECT_EQ(v, (verdict{0, 0, 12, std::string("A").append(utf8(c)) + "B"}));
            } else if (c < 0x80) {
                EXPECT_EQ(v, (verdict{0, 0, 12, std::string("A").append(1, char(c)) + "B"}));
            } else {
                EXPECT_EQ(v.out.size(), 3u);
            }
        }
    }
}

// Every byte through the ASCII reader: the lower half widened, the upper
// half refused where it stands.
TEST(IconvSweep, AsciiEveryByte)
{
    const icv_module_info &m = icv_module("ascii_utf32");
    for (int b = 0; b < 0x100; b++) {
        icv_side side(m, false);
        std::string in{'A', char(b), 'B'};
        verdict v = one_call(side, in);
        if (b < 0x80)
            EXPECT_EQ(v, (verdict{0, 0, 3, ucs4({0xFEFF, 'A', uint32_t(b), 'B'}, true)})) << b;
        else
            EXPECT_EQ(v, (verdict{size_t(-1), EILSEQ, 1, ucs4({0xFEFF, 'A'}, true)})) << b;
    }
}

} // namespace
