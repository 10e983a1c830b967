/*
 * Turns a pair of code-set names into the path of a shared object, loads it and forwards
 * conversion calls to the functions it exports. icv_open folds both names, resolves the directory
 * and passes the path to load; icv_open_file enters load with a path of its own. The handle that
 * load returns owns the library reference and the converter state until icv_close. A failed open
 * returns nullptr and leaves its reason in errno and in a text kept per thread.
 */
#include "icvhost.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

struct icv_handle {
    void *dl;
    void *state;
    // These three point into the library behind dl and are valid only while it stays loaded.
    icv_open_fn open;
    icv_iconv_fn iconv;
    icv_close_fn close;
};

namespace
{

// icv_load_error hands out a reference to this string, so the next open in the same thread changes
// the text a caller still refers to.
thread_local std::string load_error;

struct alias {
    // Compared after folding, so an entry must be lower case without "-" or "_". "ANSI_X3.4-1968"
    // arrives as "ansix3.41968"; its dot would fail is_token, so only this table makes it valid.
    const char *name; // canonical spelling
    const char *token;
};

constexpr alias aliases[] = {
    {"utf8", "utf8"},          {"utf7", "utf7"},          {"utf32", "utf32"},
    {"utf32be", "utf32be"},    {"utf32le", "utf32le"},    {"ascii", "ascii"},
    {"usascii", "ascii"},      {"646", "ascii"},          {"iso646", "ascii"},
    {"iso646us", "ascii"},     {"ansix3.41968", "ascii"}, {"cp1254", "cp1254"},
    {"windows1254", "cp1254"},
};

bool is_token(std::string_view s)
{
    if (s.empty() || s.size() > 32)
        return false;
    for (char c : s)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')))
            return false;
    return true;
}

icv_t load(const std::string &path)
{
    load_error.clear();
    struct stat sb;
    // Checked ahead of dlopen so that a missing module gives ENOENT, while a file that exists but
    // does not load gives ENOEXEC.
    if (stat(path.c_str(), &sb) != 0 || !S_ISREG(sb.st_mode)) {
        load_error = path + ": no such module";
        errno = ENOENT;
        return nullptr;
    }
    // An absolute path: the dynamic linker searches nothing else.
    void *dl = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (dl == nullptr) {
        load_error = dlerror();
        errno = ENOEXEC;
        return nullptr;
    }
    auto open = reinterpret_cast<icv_open_fn>(dlsym(dl, "_icv_open"));
    auto conv = reinterpret_cast<icv_iconv_fn>(dlsym(dl, "_icv_iconv"));
    auto close = reinterpret_cast<icv_close_fn>(dlsym(dl, "_icv_close"));
    if (open == nullptr || conv == nullptr || close == nullptr) {
        load_error = path + ": not a converter module";
        dlclose(dl);
        errno = ENOEXEC;
        return nullptr;
    }
    void *state = open();
    // Failure is (void *)-1, as with iconv_open; a null state counts as success.
    if (state == reinterpret_cast<void *>(-1)) {
        // Building the text and dlclose may both change errno, so the module's value is saved and
        // put back.
        int e = errno;
        load_error = path + ": " + strerror(e);
        dlclose(dl);
        errno = e;
        return nullptr;
    }
    return new icv_handle{dl, state, open, conv, close};
}

} // namespace

std::string icv_canonical(std::string_view name)
{
    std::string s;
    for (char c : name) {
        if (c == '-' || c == '_')
            continue;
        s += (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
    }
    for (const alias &a : aliases)
        if (s == a.name)
            return a.token;
    return is_token(s) ? s : std::string();
}

std::string icv_module_dir()
{
    const char *env = secure_getenv("ICV_MODULE_DIR");
    // A directory that is set but cannot be resolved gives an empty result, not the fallback
    // below.
    if (env != nullptr && *env != '\0') {
        char *abs = realpath(env, nullptr);
        std::string dir = abs != nullptr ? abs : "";
        free(abs);
        return dir;
    }
    char exe[PATH_MAX];
    // readlink adds no terminating NUL; the string is built from the returned length.
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0)
        return {};
    std::string path(exe, size_t(n));
    // <prefix>/bin/icvconv -> <prefix>/lib/iconv
    size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return {};
    // Two cuts: "/usr/bin/icvconv" becomes "/usr/bin", then "/usr", giving "/usr/lib/iconv".
    path.resize(slash);
    slash = path.rfind('/');
    path.resize(slash == std::string::npos ? 0 : slash);
    return path + "/lib/iconv";
}

icv_t icv_open(const char *to, const char *from, const char *moduledir)
{
    load_error.clear();
    std::string f = icv_canonical(from ? from : ""), t = icv_canonical(to ? to : "");
    if (f.empty() || t.empty()) {
        load_error = "invalid code-set name";
        errno = EINVAL;
        return nullptr;
    }
    std::string dir = moduledir != nullptr ? moduledir : icv_module_dir();
    char *abs = dir.empty() ? nullptr : realpath(dir.c_str(), nullptr);
    if (abs == nullptr) {
        load_error = dir.empty() ? "no module directory" : dir + ": " + strerror(errno);
        errno = ENOENT;
        return nullptr;
    }
    // From "CP1254" to "UTF-8" the file is conv_cp1254_utf8.so.
    std::string path = std::string(abs) + "/conv_" + f + "_" + t + ".so";
    free(abs);
    return load(path);
}

icv_t icv_open_file(const char *path)
{
    char *abs = realpath(path, nullptr);
    if (abs == nullptr) {
        load_error = std::string(path) + ": " + strerror(errno);
        errno = ENOENT;
        return nullptr;
    }
    icv_t cd = load(abs);
    free(abs);
    return cd;
}

size_t icv_iconv(icv_t cd, const char **inbuf, size_t *inbytesleft, char **outbuf,
                 size_t *outbytesleft)
{
    if (cd == nullptr) {
        errno = EBADF;
        return static_cast<size_t>(-1);
    }
    return cd->iconv(cd->state, inbuf, inbytesleft, outbuf, outbytesleft);
}

int icv_close(icv_t cd)
{
    if (cd == nullptr) {
        errno = EBADF;
        return -1;
    }
    // The close function lives in the library, so it must run before dlclose unmaps it.
    cd->close(cd->state);
    dlclose(cd->dl);
    delete cd;
    return 0;
}

// Like the two accessors below, needs a non-null handle; the pointer must not be used after
// icv_close.
icv_open_fn icv_raw_open(icv_t cd)
{
    return cd->open;
}
icv_iconv_fn icv_raw_iconv(icv_t cd)
{
    return cd->iconv;
}
icv_close_fn icv_raw_close(icv_t cd)
{
    return cd->close;
}

const std::string &icv_load_error()
{
    return load_error;
}
