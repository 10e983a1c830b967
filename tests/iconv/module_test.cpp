// The raw exports of every module file, the module files themselves, and
// the loader's handling of names and directories.
#include "icv_test.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <set>
#include <unistd.h>

namespace
{

// Inspects each built converter from outside with nm and readelf, calls its entry points directly,
// then checks how the loader treats names, broken files and directories. Command output is
// captured as text and split into a set, so comparisons ignore order and duplicates. A command
// that fails yields no words and shows up as a set mismatch. The loader tests share process state,
// errno and ICV_MODULE_DIR, so the order of resets and calls within a test matters.
std::string run(const std::string &cmd)
{
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (p == nullptr)
        return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    pclose(p);
    return out;
}

// Keeps what follows the last space of each non-empty line, or the whole line if it has no space.
std::set<std::string> words(const std::string &text)
{
    std::set<std::string> s;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(pos, end - pos);
        size_t sp = line.rfind(' ');
        if (!line.empty())
            s.insert(sp == std::string::npos ? line : line.substr(sp + 1));
        // Steps over the newline; after a last line without one, pos lands past the size and the
        // loop ends.
        pos = end + 1;
    }
    return s;
}

class IconvModule : public testing::TestWithParam<icv_module_info>
{
};

TEST_P(IconvModule, ExportsExactlyTheContract)
{
    std::string path = icv_module_path(GetParam().key);
    ASSERT_TRUE(std::filesystem::exists(path)) << path;
    // nm prints address, type and name, so field 3 is the symbol. Set equality makes an extra
    // export fail just as a missing one does.
    std::string syms = run("nm -D --defined-only " + path + " | awk '{print $3}'");
    EXPECT_EQ(words(syms), (std::set<std::string>{"_icv_open", "_icv_iconv", "_icv_close"}))
        << syms;
}

TEST_P(IconvModule, NeedsOnlyLibc)
{
    std::string path = icv_module_path(GetParam().key);
    // The fifth field of a NEEDED line is the library name still in its square brackets, hence the
    // brackets in the comparisons below.
    std::set<std::string> needed =
        words(run("readelf -d " + path + " | awk '/NEEDED/ {print $5}'"));
    // Sanitizer builds add their run-time libraries to every module.
    std::erase_if(needed, [](const std::string &lib) {
        return lib.starts_with("[libasan.") || lib.starts_with("[libubsan.") ||
               lib.starts_with("[libtsan.") || lib.starts_with("[liblsan.");
    });
    EXPECT_EQ(needed, std::set<std::string>{"[libc.so.6]"});
}

TEST_P(IconvModule, RawContract)
{
    // The raw function pointers point into the module this handle keeps loaded, so it is closed
    // last, after the state opened from it.
    icv_t cd = icv_open_file(icv_module_path(GetParam().key).c_str());
    ASSERT_NE(cd, nullptr) << icv_load_error();
    icv_iconv_fn conv = icv_raw_iconv(cd);
    icv_close_fn close = icv_raw_close(cd);

    const char *const text = "A";
    const char *in = text;
    size_t il = 1;
    char buf[16];
    char *out = buf;
    size_t ol = sizeof buf;
    errno = 0;
    EXPECT_EQ(conv(nullptr, &in, &il, &out, &ol), size_t(-1));
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(il, 1u);
    errno = 0;
    // Only errno is checked for the refusal here, so it has to be cleared first.
    close(nullptr);
    EXPECT_EQ(errno, EBADF);

    // Missing pointers on a conversion call are refused, not followed.
    void *st = icv_raw_open(cd)();
    // A failed raw open is told by (void *)-1, as with iconv_open, not by null.
    ASSERT_NE(st, reinterpret_cast<void *>(-1));
    errno = 0;
    EXPECT_EQ(conv(st, &in, nullptr, &out, &ol), size_t(-1));
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    EXPECT_EQ(conv(st, &in, &il, nullptr, &ol), size_t(-1));
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    EXPECT_EQ(conv(st, &in, &il, &out, nullptr), size_t(-1));
    EXPECT_EQ(errno, EINVAL);
    // After three refused calls the input position and count must still be where they started.
    EXPECT_EQ(in, text);
    EXPECT_EQ(il, 1u);
    close(st);
    EXPECT_EQ(icv_close(cd), 0);
}

INSTANTIATE_TEST_SUITE_P(All, IconvModule, testing::ValuesIn(icv_modules),
                         [](const testing::TestParamInfo<icv_module_info> &info) {
                             // The key becomes part of the test name, where gtest accepts only
                             // letters, digits and underscores.
                             return std::string(info.param.key);
                         });

TEST(IconvLoader, CanonicalNames)
{
    // An empty result means the name is refused. The last entry is all letters and digits, so only
    // its length of 33 can rule it out.
    const std::pair<const char *, const char *> names[] = {
        {"UTF-8", "utf8"},
        {"utf8", "utf8"},
        {"UTF-7", "utf7"},
        {"UTF-32", "utf32"},
        {"utf_32be", "utf32be"},
        {"UTF-32LE", "utf32le"},
        {"ASCII", "ascii"},
        {"US-ASCII", "ascii"},
        {"646", "ascii"},
        {"ISO646-US", "ascii"},
        {"ANSI_X3.4-1968", "ascii"},
        {"CP1254", "cp1254"},
        {"windows-1254", "cp1254"},
        {"Latin9", "latin9"},
        {"../../tmp/x", ""},
        {"utf8/../x", ""},
        {"a/b", ""},
        {"", ""},
        {"--", ""},
        {"utf 8", ""},
        {"x.so", ""},
        {"abcdefghijklmnopqrstuvwxyz0123456", ""},
    };
    for (auto [in, want] : names)
        EXPECT_EQ(icv_canonical(in), want) << in;
}

TEST(IconvLoader, RefusesBadNamesAndMissingModules)
{
    // Each bad name is tried as target and as source, since both end up in the module's file name.
    for (const char *bad : {"../../tmp/x", "utf8/../x", "/etc/passwd", ""}) {
        errno = 0;
        EXPECT_EQ(icv_open("UTF-8", bad, ICV_TEST_MODULE_DIR), nullptr) << bad;
        EXPECT_EQ(errno, EINVAL) << bad;
        EXPECT_EQ(icv_open(bad, "UTF-8", ICV_TEST_MODULE_DIR), nullptr) << bad;
    }
    errno = 0;
    // Both names are well formed but no module joins them, which must read as ENOENT rather than
    // EINVAL.
    EXPECT_EQ(icv_open("CP1254", "UTF-8", ICV_TEST_MODULE_DIR), nullptr);
    EXPECT_EQ(errno, ENOENT);
    errno = 0;
    EXPECT_EQ(icv_open("UTF-8", "UTF-32BE", "/nonexistent/dir"), nullptr);
    EXPECT_EQ(errno, ENOENT);
}

TEST(IconvLoader, RefusesFilesThatAreNotModules)
{
    // The process id keeps test runs going on at the same time out of each other's directory.
    auto dir = std::filesystem::temp_directory_path() / ("icvtest." + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    {
        FILE *f = fopen((dir / "conv_utf8_junk.so").c_str(), "w");
        ASSERT_NE(f, nullptr);
        fputs("not an ELF file\n", f);
        fclose(f);
    }
    // A real shared library without the three exports.
    const char *libm = "/lib/x86_64-linux-gnu/libm.so.6";
    // The link is created even if its target is absent; the exists check below then skips that
    // case.
    std::filesystem::create_symlink(libm, dir / "conv_utf8_libm.so");
    errno = 0;
    EXPECT_EQ(icv_open("junk", "utf8", dir.c_str()), nullptr);
    EXPECT_EQ(errno, ENOEXEC);
    if (std::filesystem::exists(libm)) {
        errno = 0;
        EXPECT_EQ(icv_open("libm", "utf8", dir.c_str()), nullptr);
        EXPECT_EQ(errno, ENOEXEC);
        // ENOEXEC covers both files, so the message is what shows that the missing exports were
        // the reason.
        EXPECT_NE(icv_load_error().find("not a converter module"), std::string::npos);
    }
    // This deletes the symlink itself and leaves the system library alone.
    std::filesystem::remove_all(dir);
}

TEST(IconvLoader, ModuleDirectory)
{
    std::string built = std::filesystem::canonical(ICV_TEST_MODULE_DIR);
    // A value inherited from the environment would hide the default directory being checked.
    unsetenv("ICV_MODULE_DIR");
    // The test binaries live in <build>/tests, beside <build>/lib.
    EXPECT_EQ(std::filesystem::weakly_canonical(icv_module_dir()).string(), built);
    setenv("ICV_MODULE_DIR", "/tmp", 1);
    EXPECT_EQ(icv_module_dir(), std::filesystem::canonical("/tmp").string());
    unsetenv("ICV_MODULE_DIR");

    // No directory is passed, so the default one is used; this works only after the override to
    // /tmp has been removed.
    icv_t cd = icv_open("UTF-8", "UTF-32LE");
    ASSERT_NE(cd, nullptr) << icv_load_error();
    EXPECT_EQ(icv_close(cd), 0);
    errno = 0;
    EXPECT_EQ(icv_close(nullptr), -1);
    EXPECT_EQ(errno, EBADF);
}

} // namespace
