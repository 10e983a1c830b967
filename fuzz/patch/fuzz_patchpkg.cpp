// A patch package pkginfo of any shape, loaded through its patch directory
// with the package installed or not: the loader must neither crash nor
// read out of bounds, and every relation it makes names a real entry.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <ftw.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "loaders.h"
#include "seams.h"
#include "tables.h"

namespace
{

std::string top;

int rm_entry(const char *path, const struct stat *, int flag, struct FTW *)
{
    return flag == FTW_DP ? rmdir(path) : unlink(path);
}

void remove_top()
{
    nftw(top.c_str(), rm_entry, 16, FTW_DEPTH | FTW_PHYS);
}

// The package the loader will look up: the last "PKG=" line, as far as a
// C text reaches.
std::string named_package(const uint8_t *data, size_t size)
{
    std::string text(reinterpret_cast<const char *>(data), size), name;
    for (size_t b = 0; b < text.size();) {
        size_t e = text.find('\n', b);
        std::string line = text.substr(b, e == std::string::npos ? std::string::npos : e - b);
        if (line.compare(0, 4, "PKG=") == 0)
            name = line.c_str() + 4;
        if (e == std::string::npos)
            break;
        b = e + 1;
    }
    return name;
}

void check_list(const int_list &l, int limit)
{
    for (int i = 0; i < l.num; i++)
        if (l.v[i] < 0 || l.v[i] >= limit)
            __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static FILE *sink = fopen("/dev/null", "w");
    if (top.empty()) {
        char tmpl[] = "/tmp/fuzz-patchpkg-XXXXXX";
        if (!mkdtemp(tmpl))
            return 0;
        top = tmpl;
        atexit(remove_top);
        test_set_sys_prefix(top);
        for (const char *d : {"/var", "/var/sadm", "/var/sadm/pkg", "/var/tmp", "/p",
                              "/p/100001-01", "/p/100001-01/pkg"})
            mkdir((top + d).c_str(), 0755);
    }
    // The zone-attribute check reads the installed package of the name the
    // input gives, and ends the run when there is none.
    std::string pkg = named_package(data, size);
    if (pkg.size() > 200 || !sink)
        return 0;
    bool usable = safe_component(pkg.c_str());
    std::string installed = top + "/var/sadm/pkg/" + pkg;
    if (usable) {
        mkdir(installed.c_str(), 0755);
        std::ofstream(installed + "/pkginfo")
            << "PKG=" << pkg << "\nVERSION=1\nARCH=i386\nPATCHLIST=100001-01\n"
            << "PATCH_INFO_100001-01=Installed: x Obsoletes:  Requires:  "
               "Incompatibles: \n";
    }
    std::ofstream(top + "/p/100001-01/pkg/pkginfo", std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char *>(data), static_cast<std::streamsize>(size));
    Init();
    FILE *saved_out = stdout, *saved_err = stderr;
    stdout = stderr = sink;
    if (size && (data[0] & 1))
        pkgdir_2_mem((top + "/var/sadm/pkg").c_str(), "???");
    patch_2_mem((top + "/p/100001-01").c_str(), 'I');
    stdout = saved_out;
    stderr = saved_err;
    if (usable) {
        unlink((installed + "/pkginfo").c_str());
        rmdir(installed.c_str());
    }
    for (int p = 0; p < patch_num; p++) {
        for (const int_list *l :
             {&require_a[p], &actual_require_a[p], &obsolete_a[p], &incompatible_a[p],
              &require_by_a[p], &obsolete_by_a[p], &incompatible_by_a[p]})
            check_list(*l, patch_num);
        check_list(patch_package_a[p], package_num);
        if (require_a[p].num != actual_require_a[p].num || get_patch(patch_id_a[p]) != p)
            __builtin_trap();
    }
    return 0;
}
