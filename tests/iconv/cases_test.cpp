// The contract, one row per call script: our result, and glibc's where it
// is an oracle ("same") or where it is known to differ (its own transcript).
#include "icv_test.h"

#include <gtest/gtest.h>

namespace
{

// One row of the table, and one parameter of the tests below. The members are bare pointers to
// string literals, so a row can be copied freely and has nothing to release. To check a row by
// hand, follow utf32_ascii with 41000000FFFE0000E900000000000000: no mark stands at the start, so
// the units read as little-endian 41, FEFF, E9 and 0; the late mark and E9 have no ASCII form and
// each become 3f, which gives r=2 in=16 out=413f3f00.
struct icv_case {
    // Key into icv_modules; one that is not there makes icv_module throw std::invalid_argument
    // inside the test body. It also starts the test's name, so it may hold only letters, digits
    // and underscores.
    const char *module;
    // Space-separated steps, run in order on one descriptor, so state left by a step reaches the
    // next. A step @N sets the output room for the steps after it, 256 bytes until then. R resets
    // with an output buffer, RN with null arguments throughout, RC with an output pointer but no
    // count. A pair of quotes is an empty input, and anything else is input bytes in hex. C3A9 @1
    // R @2 R thus converts one character, fails to flush into one byte and then flushes into two.
    const char *steps;
    // The transcript icv_run_script must return, character for character: one entry for each step
    // other than @N, joined by " | ". r is the return value or the errno name, in the count of
    // input bytes consumed, out the bytes written in lower-case hex. A reset has no in, and RN has
    // no out either. With @3 C3A9C3A9 the first character fits as 2b414f and the second does not,
    // hence r=E2BIG in=2 out=2b414f.
    const char *expect;
    // A differing transcript is matched as strictly as expect, so such a row fails as soon as
    // glibc behaves otherwise, even if it then agrees with us. The n/a rows are those with an RC
    // step.
    const char *glibc; // "same", "n/a", or glibc's differing transcript
};

// clang-format off
const icv_case cases[] = {
    // UTF-32BE to UTF-8: no mark handling, FFFE/FFFF refused, 1-4 byte forms
    {"utf32be_utf8", "@100 000000410000FEFF0001F600", "r=0 in=12 out=41efbbbff09f9880", "same"},
    {"utf32be_utf8", "@3 0001F600", "r=E2BIG in=0 out=", "same"},
    {"utf32be_utf8", "@4 0001F600", "r=0 in=4 out=f09f9880", "same"},
    {"utf32be_utf8", "@1 000000E9", "r=E2BIG in=0 out=", "same"},
    {"utf32be_utf8", "@2 00000800", "r=E2BIG in=0 out=", "same"},
    {"utf32be_utf8", "0000007F00000080000007FF000008000000FFFD00010000",
     "r=0 in=24 out=7fc280dfbfe0a080efbfbdf0908080", "same"},
    {"utf32be_utf8", "0000FDD00001FFFE0010FFFF", "r=0 in=12 out=efb790f09fbfbef48fbfbf", "same"},
    {"utf32be_utf8", "000000410000D80000000042", "r=EILSEQ in=4 out=41", "same"},
    {"utf32be_utf8", "0000DFFF", "r=EILSEQ in=0 out=", "same"},
    {"utf32be_utf8", "000000410000FFFE00000042", "r=EILSEQ in=4 out=41", "r=0 in=12 out=41efbfbe42"},
    {"utf32be_utf8", "0000FFFF", "r=EILSEQ in=0 out=", "r=0 in=4 out=efbfbf"},
    {"utf32be_utf8", "0000004100110000", "r=EILSEQ in=4 out=41", "same"},
    {"utf32be_utf8", "80000000", "r=EILSEQ in=0 out=", "same"},
    {"utf32be_utf8", "FFFFFFFF", "r=EILSEQ in=0 out=", "same"},
    {"utf32be_utf8", "000000410000", "r=EINVAL in=4 out=41", "same"},
    {"utf32be_utf8", "000041", "r=EINVAL in=0 out=", "same"},
    {"utf32be_utf8", "\"\" R RN", "r=0 in=0 out= | r=0 out= | r=0", "same"},
    // the fast path: a block of 8 ASCII characters, then the general path
    {"utf32be_utf8", "0000004100000042000000430000004400000045000000460000004700000048000000490000D8000000004A",
     "r=EILSEQ in=36 out=414243444546474849", "same"},
    {"utf32be_utf8", "@5 0000004100000042000000430000004400000045000000460000004700000048000000490000004A",
     "r=E2BIG in=20 out=4142434445", "same"},
    {"utf32be_utf8", "000000410000004200000043000000440000004500000046000000470000004800000049000000",
     "r=EINVAL in=36 out=414243444546474849", "same"},
    // the block path writes each block at its exact length
    {"utf32be_utf8", "000000E9000000E9000000E9000000E9000000E9000000E9000000E9000000E9", "r=0 in=32 out=c3a9c3a9c3a9c3a9c3a9c3a9c3a9c3a9", "same"},
    {"utf32be_utf8", "000000E9000000E9000000E9000000E9000000E9000000E9000000E9000000410000D800", "r=EILSEQ in=32 out=c3a9c3a9c3a9c3a9c3a9c3a9c3a941", "same"},
    {"utf32be_utf8", "@33 0001F6000001F6000001F6000001F6000001F6000001F6000001F6000001F600000000E9", "r=E2BIG in=32 out=f09f9880f09f9880f09f9880f09f9880f09f9880f09f9880f09f9880f09f9880", "same"},
    // UTF-32LE to UTF-8
    {"utf32le_utf8", "41000000", "r=0 in=4 out=41", "same"},
    {"utf32le_utf8", "410000004200", "r=EINVAL in=4 out=41", "same"},
    {"utf32le_utf8", "FFFE0000", "r=0 in=4 out=efbbbf", "same"},
    {"utf32le_utf8", "FEFF0000", "r=EILSEQ in=0 out=", "r=0 in=4 out=efbfbe"},
    {"utf32le_utf8", "00D80000", "r=EILSEQ in=0 out=", "same"},
    {"utf32le_utf8", "00F60100", "r=0 in=4 out=f09f9880", "same"},
    {"utf32le_utf8", "410000004200000043000000440000004500000046000000470000004800000049000000E9000000",
     "r=0 in=40 out=414243444546474849c3a9", "same"},

    // UTF-32 to ASCII: a mark is read at the start of each stream only
    {"utf32_ascii", "0000FEFF00000041", "r=0 in=8 out=41", "same"},
    {"utf32_ascii", "FFFE000042000000", "r=0 in=8 out=42", "same"},
    {"utf32_ascii", "41000000", "r=0 in=4 out=41", "same"},
    {"utf32_ascii", "0000000041000000", "r=0 in=8 out=0041", "same"},
    {"utf32_ascii", "0000FEFF 00000041", "r=0 in=4 out= | r=0 in=4 out=41", "same"},
    {"utf32_ascii", "41000000FFFE0000E900000000000000", "r=2 in=16 out=413f3f00", "r=EILSEQ in=4 out=41"},
    {"utf32_ascii", "0000FEFF000000E9", "r=1 in=8 out=3f", "r=EILSEQ in=4 out="},
    {"utf32_ascii", "0000FEFF00000041 R 00000043", "r=0 in=8 out=41 | r=0 out= | r=0 in=4 out=43", "same"},
    {"utf32_ascii", "0000FEFF00000041 R FFFE000044000000 45000000",
     "r=0 in=8 out=41 | r=0 out= | r=0 in=8 out=44 | r=0 in=4 out=45",
     "r=0 in=8 out=41 | r=0 out= | r=EILSEQ in=4 out= | r=EILSEQ in=0 out="},
    {"utf32_ascii", "0000 0000FEFF00000041", "r=EINVAL in=0 out= | r=0 in=8 out=41", "same"},
    {"utf32_ascii", "\"\" 0000FEFF00000041", "r=0 in=0 out= | r=0 in=8 out=41", "same"},
    {"utf32_ascii", "4100000042", "r=EINVAL in=4 out=41", "same"},
    {"utf32_ascii", "@0 00D80000", "r=EILSEQ in=0 out=", "same"},
    {"utf32_ascii", "@0 FEFF0000", "r=EILSEQ in=0 out=", "r=E2BIG in=0 out="},
    {"utf32_ascii", "@0 81000000", "r=E2BIG in=0 out=", "r=E2BIG in=0 out="},
    {"utf32_ascii", "@0 41000000", "r=E2BIG in=0 out=", "same"},
    {"utf32_ascii", "RC", "r=0 out=", "n/a"},
    // tag characters: we substitute, glibc drops them without a count
    {"utf32_ascii", "FFFE00004100000001000E0042000000", "r=1 in=16 out=413f42", "r=0 in=16 out=4142"},
    {"utf32_ascii", "0000FEFF0000004100000042000000430000004400000045000000460000004700000048000000490000004A",
     "r=0 in=44 out=4142434445464748494a", "same"},
    {"utf32_ascii", "0000FEFF000000410000004200000043000000440000004500000046000000470000004800000049000000FF",
     "r=1 in=44 out=4142434445464748493f", "r=EILSEQ in=40 out=414243444546474849"},

    // UTF-32BE to Windows-1254
    {"utf32be_cp1254", "000020AC0000011E000000FF000000410000008100004E00", "r=2 in=24 out=80d0ff413f3f",
     "r=EILSEQ in=16 out=80d0ff41"},
    {"utf32be_cp1254", "000000A0000000D0000000F0000001310000007F", "r=2 in=20 out=a03f3ffd7f",
     "r=EILSEQ in=4 out=a0"},
    {"utf32be_cp1254", "00002122000000000000015F", "r=0 in=12 out=9900fe", "same"},
    {"utf32be_cp1254", "0000FEFF", "r=1 in=4 out=3f", "r=EILSEQ in=0 out="},
    {"utf32be_cp1254", "@0 0000D800", "r=EILSEQ in=0 out=", "same"},
    {"utf32be_cp1254", "@0 0000FFFE", "r=EILSEQ in=0 out=", "r=E2BIG in=0 out="},
    {"utf32be_cp1254", "@0 00000081", "r=E2BIG in=0 out=", "r=E2BIG in=0 out="},
    {"utf32be_cp1254", "@0 00000041", "r=E2BIG in=0 out=", "same"},
    {"utf32be_cp1254", "000000410000", "r=EINVAL in=4 out=41", "same"},
    {"utf32be_cp1254", "00000041000E007F00000042", "r=1 in=12 out=413f42", "r=0 in=12 out=4142"},
    {"utf32be_cp1254", "00110000", "r=EILSEQ in=0 out=", "same"},
    {"utf32be_cp1254", "R \"\"", "r=0 out= | r=0 in=0 out=", "same"},

    // ASCII to UTF-32: little-endian with a mark per stream
    {"ascii_utf32", "41 42 R 43",
     "r=0 in=1 out=fffe000041000000 | r=0 in=1 out=42000000 | r=0 out= | r=0 in=1 out=fffe000043000000", "same"},
    {"ascii_utf32", "41 RN 42", "r=0 in=1 out=fffe000041000000 | r=0 | r=0 in=1 out=fffe000042000000", "same"},
    {"ascii_utf32", "@7 41", "r=E2BIG in=0 out=", "r=E2BIG in=0 out=fffe0000"},
    {"ascii_utf32", "@8 41", "r=0 in=1 out=fffe000041000000", "same"},
    {"ascii_utf32", "41 @3 42", "r=0 in=1 out=fffe000041000000 | r=E2BIG in=0 out=", "same"},
    {"ascii_utf32", "414280", "r=EILSEQ in=2 out=fffe00004100000042000000", "same"},
    {"ascii_utf32", "FF", "r=EILSEQ in=0 out=", "same"},
    {"ascii_utf32", "\"\" 41", "r=0 in=0 out= | r=0 in=1 out=fffe000041000000", "same"},
    {"ascii_utf32", "00", "r=0 in=1 out=fffe000000000000", "same"},
    {"ascii_utf32", "41 @200 30313233343536373839414243444546474849",
     "r=0 in=1 out=fffe000041000000 | r=0 in=19 out=30000000310000003200000033000000340000003500000036000000370000003800000039000000410000004200000043000000440000004500000046000000470000004800000049000000",
     "same"},
    {"ascii_utf32", "41 3031323334353637383941424344454647C8",
     "r=0 in=1 out=fffe000041000000 | r=EILSEQ in=17 out=3000000031000000320000003300000034000000350000003600000037000000380000003900000041000000420000004300000044000000450000004600000047000000",
     "same"},

    // UTF-8 to UTF-7
    {"utf8_utf7", "412B42 R", "r=0 in=3 out=412b4143732d42 | r=0 out=", "r=0 in=3 out=412b2d42 | r=0 out="},
    {"utf8_utf7", "612062", "r=0 in=3 out=612062", "same"},
    {"utf8_utf7", "C3A9 R", "r=0 in=2 out=2b414f | r=0 out=6b2d", "same"},
    {"utf8_utf7", "C3A92E", "r=0 in=3 out=2b414f6b2e", "same"},
    {"utf8_utf7", "C3A931", "r=0 in=3 out=2b414f6b2d31", "same"},
    {"utf8_utf7", "C3A92D", "r=0 in=3 out=2b414f6b2d2d", "same"},
    {"utf8_utf7", "C3A920", "r=0 in=3 out=2b414f6b20", "same"},
    {"utf8_utf7", "E282AC R", "r=0 in=3 out=2b494b | r=0 out=772d", "same"},
    {"utf8_utf7", "E697A5E69CACE8AA9E R", "r=0 in=9 out=2b5a65566e4c497165 | r=0 out=2d", "same"},
    {"utf8_utf7", "21", "r=0 in=1 out=2b4143", "same"},
    {"utf8_utf7", "F09F9880 R", "r=1 in=4 out=2b2f2f | r=0 out=302d", "r=0 in=4 out=2b3244336541 | r=0 out=412d"},
    {"utf8_utf7", "C080", "r=EILSEQ in=0 out=", "same"},
    {"utf8_utf7", "C1BF", "r=EILSEQ in=0 out=", "same"},
    {"utf8_utf7", "E08080", "r=EILSEQ in=0 out=", "same"},
    {"utf8_utf7", "EDA080", "r=EILSEQ in=0 out=", "same"},
    {"utf8_utf7", "F4908080", "r=EILSEQ in=0 out=", "same"},
    {"utf8_utf7", "F5808080", "r=EILSEQ in=0 out=", "same"},
    {"utf8_utf7", "80", "r=EILSEQ in=0 out=", "same"},
    {"utf8_utf7", "41C328", "r=EILSEQ in=1 out=41", "same"},
    {"utf8_utf7", "EFBFBE", "r=EILSEQ in=0 out=", "r=0 in=3 out=2b2f2f"},
    {"utf8_utf7", "EFB790", "r=EILSEQ in=0 out=", "r=0 in=3 out=2b2f64"},
    {"utf8_utf7", "F09FBFBF", "r=EILSEQ in=0 out=", "r=0 in=4 out=2b32442f662f"},
    {"utf8_utf7", "F8888080", "r=EILSEQ in=0 out=", "r=EINVAL in=0 out="},
    {"utf8_utf7", "C3", "r=EINVAL in=0 out=", "same"},
    {"utf8_utf7", "41C3", "r=EINVAL in=1 out=41", "same"},
    {"utf8_utf7", "E241", "r=EINVAL in=0 out=", "r=EILSEQ in=0 out="},
    {"utf8_utf7", "@2 C3A9", "r=E2BIG in=0 out=", "same"},
    {"utf8_utf7", "@3 C3A9C3A9", "r=E2BIG in=2 out=2b414f", "same"},
    {"utf8_utf7", "C3A9 @1 R @2 R", "r=0 in=2 out=2b414f | r=E2BIG out= | r=0 out=6b2d", "same"},
    {"utf8_utf7", "E697A5E69CACE8AA9E @1 R", "r=0 in=9 out=2b5a65566e4c497165 | r=0 out=2d", "same"},
    {"utf8_utf7", "C3A9 @2 41 @3 41", "r=0 in=2 out=2b414f | r=E2BIG in=0 out= | r=0 in=1 out=6b2d41", "same"},
    {"utf8_utf7", "C3A9 RN 41", "r=0 in=2 out=2b414f | r=0 | r=0 in=1 out=41", "same"},
    {"utf8_utf7", "C3A9 RC @2 R", "r=0 in=2 out=2b414f | r=E2BIG out= | r=0 out=6b2d", "n/a"},
};
// clang-format on

void PrintTo(const icv_case &c, std::ostream *os)
{
    *os << c.module << " \"" << c.steps << "\"";
}

// Holds no state: each test builds its own icv_side, so nothing carries over from one row to
// another and rows can run alone or in any order.
class IconvCases : public testing::TestWithParam<icv_case>
{
};

// Runs the row through our module only. The icv_side constructor throws when the module cannot be
// opened, which gtest reports as a failure of this row. icv_run_script adds bracketed notes to the
// transcript when pointers and counts disagree or bytes land outside the output, so the one string
// comparison covers buffer discipline as well.
TEST_P(IconvCases, Ours)
{
    const icv_case &c = GetParam();
    // false selects icv_open over glibc. The descriptor is fresh, and rows such as 41 42 R 43 for
    // ascii_utf32 rely on that: the mark fffe0000 is expected before the first character, and
    // again only after the reset.
    icv_side side(icv_module(c.module), false);
    EXPECT_EQ(icv_run_script(side, c.steps), c.expect) << c.module << ": " << c.steps;
}

// glibc agrees where the behaviour is the same, and still differs where it
// is recorded to differ.
TEST_P(IconvCases, Glibc)
{
    const icv_case &c = GetParam();
    // The string_view makes this a comparison of text; == on two const char pointers would compare
    // addresses. GTEST_SKIP returns from the test, so no glibc descriptor is opened for such a
    // row.
    if (std::string_view(c.glibc) == "n/a")
        GTEST_SKIP() << "glibc has no counterpart for this script";
    // true sends the calls to the system iconv, under the names gto and gfrom of the same module
    // entry.
    icv_side side(icv_module(c.module), true);
    // For 0000FFFF in utf32be_utf8 this picks the row's own r=0 in=4 out=efbfbf, while Ours wants
    // r=EILSEQ; for 0000DFFF, marked same, both tests want r=EILSEQ in=0 out= with nothing after
    // it.
    std::string want = std::string_view(c.glibc) == "same" ? c.expect : c.glibc;
    EXPECT_EQ(icv_run_script(side, c.steps), want) << c.module << ": " << c.steps;
}

INSTANTIATE_TEST_SUITE_P(All, IconvCases, testing::ValuesIn(cases),
                         [](const testing::TestParamInfo<icv_case> &info) {
                             // Many rows share a module, so the index keeps the names unique, as
                             // gtest requires; the first row becomes utf32be_utf8_0. The index
                             // counts through the whole table, so a row inserted in the middle
                             // renames the rows after it, which matters to saved test filters.
                             return std::string(info.param.module) + "_" +
                                    std::to_string(info.index);
                         });

} // namespace
