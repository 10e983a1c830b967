// Whole streams: the same output for every way of cutting the input and the
// output room, glibc agreeing on random text of the classes where it is an
// oracle, the full Windows-1254 sweep, and UTF-7 decoding back through glibc.
#include "icv_test.h"

#include <gtest/gtest.h>
#include <cstring>
#include <iconv.h>
#include <iterator>
#include <random>

namespace
{

constexpr size_t whole = size_t(1) << 20;

class IconvStream : public testing::TestWithParam<icv_module_info>
{
};

// A failure the stream must end with, at the same offset however it is cut:
// an invalid character, or a character cut off by the end of the input.
std::pair<std::string, std::string> bad_tails(std::string_view key)
{
    if (key == "utf8_utf7")
        return {"\xff", "\xe6\x97"};
    if (key == "ascii_utf32")
        return {"\x80", ""};
    if (key == "utf32le_utf8" || key == "utf32_ascii")
        return {std::string("\x00\xd8\x00\x00", 4), std::string("A\x00", 2)};
    return {std::string("\x00\x00\xd8\x00", 4), std::string("\x00\x00", 2)};
}

TEST_P(IconvStream, ChunkingInvariance)
{
    const icv_module_info &m = GetParam();
    // Every stream gets a fresh handle: a failed stream leaves its state behind.
    icv_side keep_loaded(m, false);
    auto stream = [&m](const std::string &input, size_t in_chunk, size_t room) {
        icv_side side(m, false);
        return icv_stream(side.fn(), input, in_chunk, room);
    };
    auto [illegal, cut] = bad_tails(m.key);
    for (uint32_t seed = 1; seed <= 6; seed++) {
        std::string text = icv_random_sample(m.key, seed, 120 + seed * 37).ours;
        struct variant {
            std::string input;
            icv_stream_status status;
        };
        std::vector<variant> variants = {{text, icv_stream_status::ok},
                                         {text + illegal + text, icv_stream_status::illegal}};
        if (!cut.empty())
            variants.push_back({text + cut, icv_stream_status::incomplete});
        for (const variant &v : variants) {
            icv_stream_out ref = stream(v.input, whole, whole);
            ASSERT_EQ(ref.res.status, v.status) << "seed " << seed;
            if (v.status != icv_stream_status::ok) {
                EXPECT_EQ(ref.res.offset, text.size()) << "seed " << seed;
            }
            for (size_t in_chunk : {1, 2, 3, 5, 7, 4096}) {
                for (size_t room : {m.min_room, m.min_room + 1, m.min_room + 5, size_t(4096)}) {
                    icv_stream_out got = stream(v.input, in_chunk, room);
                    SCOPED_TRACE("seed " + std::to_string(seed) + " in " +
                                 std::to_string(in_chunk) + " room " + std::to_string(room));
                    EXPECT_EQ(to_hex(got.out), to_hex(ref.out));
                    EXPECT_EQ(got.res.status, ref.res.status);
                    EXPECT_EQ(got.res.offset, ref.res.offset);
                    // A call that fails cannot report what it substituted.
                    if (v.status != icv_stream_status::ok)
                        continue;
                    if (got.res.failed_calls == 0)
                        EXPECT_EQ(got.res.substitutions, ref.res.substitutions);
                    else
                        EXPECT_LE(got.res.substitutions, ref.res.substitutions);
                }
            }
        }
    }
}

// The caller's room past the reported output position keeps its bytes, on
// success and on every error, whatever the room.
TEST_P(IconvStream, NothingWrittenPastOutputPosition)
{
    const icv_module_info &m = GetParam();
    auto [illegal, cut] = bad_tails(m.key);
    constexpr char guard = '\xA5';
    std::vector<std::string> inputs;
    for (uint32_t seed = 1; seed <= 8; seed++) {
        std::string text = icv_random_sample(m.key, seed, 20 + seed * 9).ours;
        inputs.push_back(text);
        inputs.push_back(text + illegal + text);
        inputs.push_back(text + cut);
    }
    // Whole blocks of two-byte characters, then a bad one, for the block paths.
    if (m.key == std::string_view("utf32be_utf8") || m.key == std::string_view("utf32le_utf8"))
        for (size_t n : {8, 9, 16, 17})
            inputs.push_back(ucs4(std::vector<uint32_t>(n, 0xE9), m.key[5] == 'l') + illegal);
    for (const std::string &input : inputs) {
        for (size_t room = 0; room <= 96; room += room < 40 ? 1 : 8) {
            icv_side side(m, false);
            std::string buf(room + 64, guard);
            const char *ip = input.data();
            char *op = buf.data();
            size_t il = input.size(), ol = room;
            side.call(&ip, &il, &op, &ol);
            size_t written = size_t(op - buf.data());
            ASSERT_EQ(written + ol, room);
            ASSERT_EQ(buf.find_first_not_of(guard, written), std::string::npos)
                << "room " << room << " input " << to_hex(input) << " out "
                << to_hex(buf.substr(0, written + 4));
        }
    }
}

// UTF-32 to UTF-8 converts groups of characters at once; an invalid code
// point at any place of a group, and an output room ending anywhere inside
// one, must stop exactly where the character-by-character rules stop.
TEST(IconvUtf8Groups, StopsAtTheFailingCharacter)
{
    const uint32_t invalid[] = {0xD800,   0xDFFF,     0xFFFE,     0xFFFF,
                                0x110000, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF};
    const uint32_t classes[] = {0x41,   0xE9,    0x7FF,   0x800,   0x20AC,
                                0xFFFD, 0x10000, 0x1F600, 0x10FFFF};
    constexpr char guard = '\xA5';
    std::mt19937 rng(7);
    for (const icv_module_info &m : icv_modules) {
        std::string_view key = m.key;
        if (key != "utf32be_utf8" && key != "utf32le_utf8")
            continue;
        const bool le = key == "utf32le_utf8";
        for (size_t pos = 0; pos < 72; pos++) {
            std::vector<uint32_t> text(80);
            for (uint32_t &c : text)
                c = classes[rng() % std::size(classes)];
            text[pos] = invalid[pos % std::size(invalid)];
            std::string input = ucs4(text, le), want;
            for (size_t i = 0; i < pos; i++)
                want += utf8(text[i]);
            icv_side side(m, false);
            std::string buf(400, guard);
            const char *ip = input.data();
            char *op = buf.data();
            size_t il = input.size(), ol = 336;
            errno = 0;
            ASSERT_EQ(side.call(&ip, &il, &op, &ol), size_t(-1)) << "position " << pos;
            EXPECT_EQ(errno, EILSEQ);
            EXPECT_EQ(size_t(ip - input.data()), 4 * pos);
            ASSERT_EQ(to_hex(buf.substr(0, size_t(op - buf.data()))), to_hex(want));
            EXPECT_EQ(buf.find_first_not_of(guard, want.size()), std::string::npos);

            // The same text, valid, into a room that ends at every byte.
            text[pos] = 0x20AC;
            input = ucs4(text, le);
            want.clear();
            for (uint32_t c : text)
                want += utf8(c);
            const size_t room = 1 + pos * 3;
            std::string fit;
            for (uint32_t c : text) {
                if (fit.size() + utf8(c).size() > room)
                    break;
                fit += utf8(c);
            }
            buf.assign(400, guard);
            ip = input.data();
            op = buf.data();
            il = input.size();
            ol = room;
            errno = 0;
            ASSERT_EQ(side.call(&ip, &il, &op, &ol), size_t(-1)) << "room " << room;
            EXPECT_EQ(errno, E2BIG);
            ASSERT_EQ(to_hex(buf.substr(0, size_t(op - buf.data()))), to_hex(fit));
            EXPECT_EQ(buf.find_first_not_of(guard, fit.size()), std::string::npos);
        }
    }
}

TEST_P(IconvStream, GlibcOracle)
{
    const icv_module_info &m = GetParam();
    for (uint32_t seed = 100; seed < 160; seed++) {
        icv_side ours(m, false), glibc(m, true);
        icv_sample s = icv_random_sample(m.key, seed, 1 + seed % 41 * 13);
        // glibc's UTF-32 writer marks each stream, so each sample is a stream.
        icv_stream_out a = icv_stream(ours.fn(), s.ours, 4096, 4096);
        icv_stream_out b = icv_stream(glibc.fn(), s.glibc, 4096, 4096);
        ASSERT_EQ(a.res.status, icv_stream_status::ok) << "seed " << seed;
        ASSERT_EQ(b.res.status, icv_stream_status::ok) << "seed " << seed;
        EXPECT_EQ(to_hex(a.out), to_hex(b.out)) << "seed " << seed << " input " << to_hex(s.ours);
    }
}

INSTANTIATE_TEST_SUITE_P(All, IconvStream, testing::ValuesIn(icv_modules),
                         [](const testing::TestParamInfo<icv_module_info> &info) {
                             return std::string(info.param.key);
                         });

// A pipe hands over a little at a time, however large the read chunk is. The
// driver must not redo work proportional to the chunk on every read (it used
// to clear the whole chunk each time: minutes for a large input through a
// pipe with --in-chunk 16777216). The reader marks the room it is offered;
// the room must come back unchanged past what was carried over.
TEST(IconvStreamDriver, ReadRoomIsNotClearedPerRead)
{
    constexpr size_t chunk = 1 << 16;
    const std::string text = "abc\xe2\x82\xac+xyz";
    size_t pos = 0, reads = 0, wiped = 0;
    char *last = nullptr;
    auto read = [&](char *p, size_t n) -> long {
        EXPECT_EQ(n, chunk);
        if (last == p)
            for (size_t i = 1; i < n; i++)
                wiped += p[i] != '\x5a';
        memset(p, 0x5a, n);
        last = p;
        reads++;
        if (pos == text.size())
            return 0;
        p[0] = text[pos++];
        return 1;
    };
    std::string out;
    auto write = [&](const char *p, size_t n) {
        out.append(p, n);
        return true;
    };
    icv_side side(icv_modules[0], false);
    icv_stream_result res = icv_convert_stream(side.fn(), read, write, chunk, 64);
    EXPECT_EQ(res.status, icv_stream_status::ok);
    EXPECT_EQ(out, "abc+IKwAKw-xyz");
    EXPECT_EQ(reads, text.size() + 1);
    EXPECT_EQ(wiped, 0u);
}

TEST(IconvCp1254, FullSweepAgainstGlibc)
{
    std::vector<uint32_t> cps;
    for (uint32_t c = 0x80; c <= 0x10FFFF; c++)
        if (c != 0xFFFE && c != 0xFFFF && !(c >= 0xD800 && c <= 0xDFFF))
            cps.push_back(c);
    std::string in = ucs4(cps, false), out(cps.size(), '\0');
    icv_side side(icv_module("utf32be_cp1254"), false);
    const char *ip = in.data();
    char *op = out.data();
    size_t il = in.size(), ol = out.size();
    size_t r = side.call(&ip, &il, &op, &ol);
    ASSERT_EQ(il, 0u);
    ASSERT_EQ(ol, 0u);

    const std::vector<uint32_t> &upper = glibc_cp1254_upper();
    size_t mapped = 0;
    for (size_t i = 0; i < cps.size(); i++) {
        int want = '?';
        for (int b = 0x80; b < 0x100; b++)
            if (upper[b] == cps[i])
                want = b;
        if (want != '?')
            mapped++;
        ASSERT_EQ((unsigned char)out[i], want) << std::hex << "U+" << cps[i];
    }
    EXPECT_EQ(mapped, 121u);
    EXPECT_EQ(r, cps.size() - 121);

    // glibc's encoder agrees on every mapped code point.
    icv_side glibc(icv_module("utf32be_cp1254"), true);
    for (int b = 0x80; b < 0x100; b++) {
        if (upper[b] == 0xFFFFFFFF)
            continue;
        std::string one = ucs4({upper[b]}, false);
        char byte = 0;
        const char *p = one.data();
        char *q = &byte;
        size_t pl = 4, ql = 1;
        EXPECT_EQ(glibc.call(&p, &pl, &q, &ql), 0u);
        EXPECT_EQ((unsigned char)byte, b);
    }
}

TEST(IconvUtf7, DecodesBackThroughGlibc)
{
    icv_side ours(icv_module("utf8_utf7"), false);
    iconv_t dec = iconv_open("UTF-8", "UTF-7");
    ASSERT_NE(dec, reinterpret_cast<iconv_t>(-1));
    auto decode = [dec](const char **in, size_t *il, char **out, size_t *ol) {
        return iconv(dec, const_cast<char **>(in), il, out, ol);
    };
    for (uint32_t seed = 1; seed <= 40; seed++) {
        std::string text = icv_random_sample("utf8_utf7", seed, seed * 11).ours;
        text += seed % 2 ? "+A+" : "+";
        std::string want;
        // Characters above U+FFFF come back as U+FFFD.
        for (size_t i = 0; i < text.size();) {
            unsigned char lead = text[i];
            size_t n = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
            want += n == 4 ? "\xef\xbf\xbd" : text.substr(i, n);
            i += n;
        }
        icv_stream_out enc = icv_stream(ours.fn(), text, 4096, 4096);
        ASSERT_EQ(enc.res.status, icv_stream_status::ok);
        icv_stream_out back = icv_stream(decode, enc.out, 4096, 4096);
        ASSERT_EQ(back.res.status, icv_stream_status::ok) << enc.out;
        EXPECT_EQ(back.out, want) << enc.out;
    }
    iconv_close(dec);
}

} // namespace
