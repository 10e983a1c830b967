/*
 * Fills the shared patch and package tables from text files on disk and prints the installed
 * patches from them. The package database has to be loaded first, because a patch directory is
 * read package by package and compared with those entries; without them, installed packages would
 * look absent. The letter a patch already has then decides whether it is taken in, extended to
 * another package or just reported. patchinfo is read after the packages and, apart from the
 * release, supplies only what they left open.
 */
#include "loaders.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>
#include <strings.h>
#include <sys/stat.h>

#include "lineread.h"
#include "memory.h"
#include "msg.h"
#include "sys_paths.h"
#include "tables.h"

namespace
{

// Owned optional text: the last occurrence of a key replaces the earlier.
struct field {
    // Null until the key is met, which is how the loaders tell a missing key from an empty value.
    // A plain copy of a field would share this pointer and free it twice, so pass fields by
    // reference.
    char *v = nullptr;
    // s must not point into v, which is freed before s is copied.
    void set(const char *s)
    {
        free(v);
        v = xstrdup(s);
    }
    ~field() { free(v); }
};

std::string join(const char *a, const char *b)
{
    return std::string(a) + "/" + b;
}

// Closes the directory when the scope is left, so the early returns need no closedir of their own.
// d is null when opendir failed; test it before readdir.
struct dir_handle {
    DIR *d;
    explicit dir_handle(const char *p) : d(opendir(p)) {}
    ~dir_handle()
    {
        if (d)
            closedir(d);
    }
};

bool is_dot(const char *n)
{
    return strcmp(n, ".") == 0 || strcmp(n, "..") == 0;
}

// One installed patch named by a PATCH_INFO_ line, split into its lists.
struct patch_info {
    std::string id, obsoletes, requires_, incompatibles;
};

// Finds the keywords in their fixed order and cuts out the text between them. A missing keyword or
// an empty id gives false and leaves out unchanged. From "PATCH_INFO_100-01=Installed: x
// Obsoletes: 90-02 Requires: 80-01 Incompatibles: 70-01" come the id "100-01" and the lists
// "90-02", "80-01" and " 70-01", the last with its leading blank.
bool split_patch_info(const char *line, patch_info &out)
{
    const char *id = line + strlen("PATCH_INFO_");
    size_t len = strlen(line);
    const char *end = line + len;
    const char *inst = strstr(id, "=Installed:");
    if (!inst || inst == id)
        return false;
    const char *obs_kw = strstr(inst, "Obsoletes:");
    if (!obs_kw)
        return false;
    // Eleven is the ten characters of the keyword plus the blank after it. On a line that stops
    // right at the colon this lies one past the terminator, hence the check against end.
    const char *obs = obs_kw + 11;
    if (obs > end)
        return false;
    const char *req_kw = strstr(obs_kw, " Requires:");
    if (!req_kw)
        return false;
    // In "Obsoletes: Requires:", with a single blank, the match begins at the blank that obs has
    // already passed, so req_kw is obs - 1. Taking the later pointer gives an empty list instead
    // of a length of -1, which would become a huge size_t.
    const char *obs_end = req_kw < obs ? obs : req_kw;
    const char *req = obs_end + 11;
    if (req > end || obs_end + 1 > end)
        return false;
    const char *inc_kw = strstr(obs_end + 1, " Incompatibles:");
    if (!inc_kw)
        return false;
    const char *req_end = inc_kw < req ? req : inc_kw;
    const char *inc = req_end + 15;
    if (inc > end)
        return false;
    out.id.assign(id, static_cast<size_t>(inst - id));
    out.obsoletes.assign(obs, static_cast<size_t>(obs_end - obs));
    out.requires_.assign(req, static_cast<size_t>(req_end - req));
    out.incompatibles.assign(inc);
    return true;
}

// Removes one trailing, then one leading double quote.
void unquote(char *s)
{
    size_t n = strlen(s);
    if (n && s[n - 1] == '"')
        s[--n] = '\0';
    // For "100-01" with its quotes, n has gone from 8 to 7 by now, and the 7 bytes moved are six
    // characters and the terminator. A lone quote was already removed above, leaving an empty
    // string.
    if (s[0] == '"')
        memmove(s, s + 1, n);
}

const char *base_name(const char *path)
{
    // A path that ends in "/" yields an empty name.
    const char *s = strrchr(path, '/');
    return s ? s + 1 : path;
}

} // namespace

bool safe_component(const char *name)
{
    return name[0] != '\0' && strcmp(name, ".") != 0 && strcmp(name, "..") != 0 &&
           !strchr(name, '/');
}

int check_no_link(const char *path, struct stat &st)
{
    // lstat examines the link itself; stat would follow it, and the S_ISLNK test below could never
    // be true.
    if (lstat(path, &st) != 0) {
        fprintf(stderr, _("Cannot check name %s.\n"), path);
        return 1;
    }
    if (S_ISLNK(st.st_mode)) {
        fprintf(stderr, _("Directory is expected, found link - %s.\n"), path);
        return 1;
    }
    return 0;
}

int check_directory(const char *path)
{
    struct stat st;
    if (check_no_link(path, st))
        return 1;
    if (!S_ISDIR(st.st_mode)) {
        fprintf(stderr, _("File not a directory - %s.\n"), path);
        return 1;
    }
    return 0;
}

// Fails only when the directory itself cannot be used. An entry whose pkginfo cannot be opened is
// passed over, since the result of pkginfo_2_mem is ignored.
int pkgdir_2_mem(const char *dir, const char *release)
{
    if (check_directory(dir))
        return 1;
    dir_handle d(dir);
    if (!d.d) {
        fprintf(stderr, _("Cannot open directory %s.\n"), dir);
        return 1;
    }
    while (dirent *e = readdir(d.d)) {
        if (is_dot(e->d_name))
            continue;
        pkginfo_2_mem((join(dir, e->d_name) + "/pkginfo").c_str(), release);
    }
    return 0;
}

// Collects the keys first and touches the tables after the last line, since PATCHLIST or the name
// may stand after the PATCH_INFO_ lines that depend on them. Returns 1 only if the file cannot be
// opened; a file without name, architecture or version gets a message, changes no table and
// returns 0.
int pkginfo_2_mem(const char *path, const char *release)
{
    line_reader in;
    if (!in.open(path))
        return 1;
    field name, version, arch, patchlist;
    bool allzones = false;
    std::vector<patch_info> infos;
    while (char *line = in.next()) {
        const char *v;
        // Both keys fill one field, so the later line wins. A PKGINST such as "abc.2" after PKG
        // enters the package under its instance name, the form patchpkginfo_2_mem looks up when
        // versions differ.
        if ((v = key_value(line, "PKG=")) || (v = key_value(line, "PKGINST=")))
            name.set(v);
        else if ((v = key_value(line, "VERSION=")))
            version.set(v);
        else if ((v = key_value(line, "ARCH=")))
            arch.set(v);
        else if (strncasecmp(line, "VLTR_PKG_ALLZONES=true", 22) == 0)
            allzones = true;
        else if ((v = key_value(line, "PATCHLIST=")))
            patchlist.set(v - 1);
        else if (key_value(line, "PATCH_INFO_")) {
            patch_info pi;
            if (split_patch_info(line, pi))
                infos.push_back(std::move(pi));
        }
    }
    if (!name.v || !version.v || !arch.v) {
        fprintf(stderr, _("Cannot find package name, arch or version in pkginfo file %s.\n"), path);
        return 0;
    }
    int pkg = get_or_create_package(name.v);
    // Lifting the letter from 'V' is what marks the package as installed: patchpkginfo_2_mem
    // treats one still at 'V' as not on the system.
    if (package_type_a[pkg] == 'V')
        package_type_a[pkg] = 'S';
    free(package_arch_a[pkg]);
    package_arch_a[pkg] = xstrdup(arch.v);
    free(package_version_a[pkg]);
    package_version_a[pkg] = xstrdup(version.v);
    if (!patchlist.v)
        return 0;
    // A patch counts as applied when its id occurs anywhere in the list
    // text; the listed ids themselves are found without a scan.
    std::unordered_set<std::string_view> listed;
    // patchlist.v was stored from the "=" on (v - 1), so the ids begin one character in. The views
    // in listed point into this text, which must stay unchanged while they are used.
    for (const char *s = patchlist.v + 1; *s;) {
        size_t n = strcspn(s, " \t");
        if (n)
            listed.emplace(s, n);
        s += n;
        s += strspn(s, " \t");
    }
    for (const patch_info &pi : infos) {
        if (!listed.count(pi.id) && !strstr(patchlist.v, pi.id.c_str()))
            continue;
        int p = get_or_create_patch(pi.id.c_str());
        // Several packages may name the same patch. The first one read supplies the lists, release
        // and architecture; later ones add their package link and, if it is still '?', the zone
        // type.
        if (patch_type_a[p] != 'S') {
            patch_type_a[p] = 'S';
            parse_obsolete(p, pi.obsoletes.c_str());
            parse_require(p, pi.requires_.c_str());
            parse_incompatible(p, pi.incompatibles.c_str());
            free(os_release_a[p]);
            os_release_a[p] = xstrdup(release);
            free(arch_a[p]);
            arch_a[p] = xstrdup(package_arch_a[pkg]);
        }
        if (allzones && patch_zone_type_a[p] == '?')
            patch_zone_type_a[p] = 'G';
        link_package_and_patch(p, package_name_a[pkg], 'S');
    }
    return 0;
}

// Loads the package database of each service area, an entry beginning with "Orvane_", under that
// area's own release. An unusable export_dir returns 1, but an area without a readable release or
// package directory ends the program, so no caller goes on with only some areas loaded.
int svcdir_2_mem(const char *export_dir)
{
    if (check_directory(export_dir))
        return 1;
    dir_handle d(export_dir);
    if (!d.d) {
        fprintf(stderr, _("Cannot open directory %s.\n"), export_dir);
        return 1;
    }
    while (dirent *e = readdir(d.d)) {
        if (strncmp(e->d_name, "Orvane_", 7) != 0)
            continue;
        std::string area = join(export_dir, e->d_name);
        std::string rel = area + "/var/sadm/system/admin/INST_RELEASE";
        line_reader in;
        if (!in.open(rel.c_str())) {
            fprintf(stderr, _("Cannot open inst_release file %s\n"), rel.c_str());
            exit(1);
        }
        field version;
        while (char *line = in.next()) {
            if (const char *v = key_value(line, "VERSION=")) {
                version.set(v);
                // The first VERSION line counts here, while in the other loaders the last one
                // wins.
                break;
            }
        }
        if (!version.v) {
            fprintf(stderr, _("Cannot find OS version in inst_release file %s\n"), rel.c_str());
            exit(1);
        }
        if (pkgdir_2_mem((area + "/var/sadm/pkg").c_str(), version.v))
            exit(1);
    }
    return 0;
}

// Reads the package directories of one patch, then its patchinfo. Returns 0 when at least one
// package gave something other than -1, which includes a zone mismatch; otherwise it files a 'P'
// report and returns 1.
int patch_2_mem(const char *path, char letter)
{
    // The directory's name is what the back-ends are given: one that
    // begins with "-" would be read there as an option, and no patch id
    // does.
    if (base_name(path)[0] == '-') {
        fprintf(stderr, _("Skipping %s: a patch name cannot begin with \"-\".\n"), path);
        return 1;
    }
    if (check_directory(path))
        return 1;
    dir_handle d(path);
    if (!d.d) {
        fprintf(stderr, _("Cannot open directory %s.\n"), path);
        return 1;
    }
    const char *name = base_name(path);
    int quiet = 0;
    bool taken = false;
    while (dirent *e = readdir(d.d)) {
        if (is_dot(e->d_name) || strcmp(e->d_name, "old_style_patch") == 0 ||
            strcmp(e->d_name, "var") == 0)
            continue;
        std::string sub = join(path, e->d_name);
        struct stat st;
        // With lstat, a symbolic link to a directory does not count as a package directory.
        if (lstat(sub.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
            continue;
        if (patchpkginfo_2_mem((sub + "/pkginfo").c_str(), letter, name, quiet, e->d_name) != -1)
            taken = true;
        // Keeps patch-wide messages to the first package directory. A new patch needs this too:
        // its first package changes the letter from 'V' to, say, 'I', and the second would
        // otherwise report the patch as specified multiple times.
        quiet = 1;
    }
    if (taken) {
        // Has to follow the packages. Run first, it would move the patch from 'V' to its letter,
        // and the first package would then look like a repeated request.
        patchinfo_2_mem(join(path, "patchinfo").c_str(), letter);
        return 0;
    }
    char text[1200];
    snprintf(text, sizeof text, _("No Packages from patch %s are installed on the system.\n"),
             name);
    new_patch_report('P', text);
    return 1;
}

namespace
{

// The keys of a patch package's pkginfo.
struct patch_pkginfo {
    field id, pkgname, arch, version, requires_, obsoletes, incompat;
    bool allzones = false, singleton = false;
};

// Runs for a patch still at 'V' and sets its letter, so later packages of the same patch do not
// replace these lists. A list pointer is null when the package lacks that key. patch_name is the
// directory's name, which can differ from the id.
void take_patch_in(int p, char letter, const char *patch_name, const patch_pkginfo &f)
{
    free(patch_name_a[p]);
    patch_name_a[p] = xstrdup(patch_name);
    patch_type_a[p] = letter;
    patch_singleton_flag_a[p] = f.singleton ? 'S' : 'N';
    parse_obsolete(p, f.obsoletes.v);
    parse_require(p, f.requires_.v);
    parse_incompatible(p, f.incompat.v);
    free(arch_a[p]);
    arch_a[p] = xstrdup(f.arch.v);
}

// b may be left out: printf-style functions ignore arguments the format does not use. Text beyond
// 2399 characters is cut.
void report(char letter, const char *fmt, const char *a, const char *b = nullptr)
{
    char text[2400];
    snprintf(text, sizeof text, fmt, a, b);
    new_patch_report(letter, text);
}

// Acts on the letter the patch has when one of its packages is read.
void act_on_letter(int p, int pkg, bool installed, int quiet, char letter, const char *patch_name,
                   const patch_pkginfo &f)
{
    const char *pid = f.id.v;
    const char *already = _("Requested patch %s is already installed on the system.\n");
    const char *incremental = _("Package %s needs to be incrementally patched by %s\n");
    // Each package acts on the letter the one before it left. Say an installed patch covers
    // package A, and its directory holds A, B and C, all installed: A finds 'S' and is reported as
    // already installed, B moves the patch to 'Q', and C is then added under 'Q'.
    switch (patch_type_a[p]) {
    case 'D':
        if (!quiet)
            report('D', _("Requested patch %s is already spooled.\n"), pid);
        break;
    case 'I':
        if (!quiet)
            report('I', _("Requested patch %s is specified multiple times.\n"), pid);
        break;
    case 'Q':
        if (!installed) {
            if (!quiet)
                report('S', already, pid);
        } else if (!check_patch_in_package(pkg, p)) {
            add_package_2_patch(p, pkg);
            report('Q', incremental, package_name_a[pkg], pid);
        }
        break;
    case 'S':
        // A package that is not on the system gives no reason for an incremental patch, so the
        // letter stays 'S'.
        if (!installed || check_patch_in_package(pkg, p)) {
            if (!quiet)
                report('S', already, pid);
        } else {
            patch_type_a[p] = 'Q';
            report('Q', incremental, package_name_a[pkg], pid);
        }
        break;
    case 'V':
        take_patch_in(p, letter, patch_name, f);
        break;
    default:
        fprintf(stderr, _("Internal error on patch when processing patch %s\n"), patch_name);
    }
    // Reached for every letter, even after the internal error message.
    add_package_2_patch(p, pkg);
    if (f.allzones && patch_zone_type_a[p] == '?')
        patch_zone_type_a[p] = 'G';
}

} // namespace

// Returns -1 when the package is unusable or does not match the installed one, 1 after a zone
// mismatch, and otherwise the patch index. Compare the result with -1 only, since 0 is an index
// too.
int patchpkginfo_2_mem(const char *file, char letter, const char *patch_name, int quiet,
                       const char *pkg_dir)
{
    line_reader in;
    if (!in.open(file, true)) {
        fprintf(stderr, _("Cannot open pkginfo file %s\n"), file);
        return -1;
    }
    patch_pkginfo f;
    while (char *line = in.next()) {
        const char *v;
        if ((v = key_value(line, "VLTR_PATCHID=")))
            f.id.set(v);
        else if ((v = key_value(line, "PKG=")))
            f.pkgname.set(v);
        else if ((v = key_value(line, "ARCH=")))
            f.arch.set(v);
        else if ((v = key_value(line, "VERSION=")))
            f.version.set(v);
        else if ((v = key_value(line, "VLTR_REQUIRES=")))
            f.requires_.set(v);
        else if ((v = key_value(line, "VLTR_OBSOLETES=")))
            f.obsoletes.set(v);
        else if ((v = key_value(line, "VLTR_INCOMPAT=")))
            f.incompat.set(v);
        else if (strncasecmp(line, "VLTR_PKG_ALLZONES=true", 22) == 0)
            f.allzones = true;
        else if (strncasecmp(line, "VLTR_SINGLETON=true", 19) == 0)
            f.singleton = true;
    }
    if (f.id.v)
        unquote(f.id.v);
    if (!f.id.v || !f.id.v[0]) {
        fprintf(stderr, "%s %s\n", _("No patch record found in pkginfo file :\n"), file);
        return -1;
    }
    const char *name = f.pkgname.v, *pid = f.id.v;
    if (!name || !f.version.v || !f.arch.v) {
        fprintf(stderr, _("Cannot find package name, arch or version in pkginfo file %s.\n"), file);
        return -1;
    }
    // The package name becomes part of paths in the package database.
    if (!safe_component(name)) {
        fprintf(stderr, _("Invalid package name %s in pkginfo file %s.\n"), name, file);
        return -1;
    }
    int pkg = get_or_create_package(name);
    // check_zone_params leaves its message in zone_buf, which is printed and filed here before
    // another check can overwrite it. The patch gets 'R' whatever letter it had.
    if (check_zone_params(name, file, pid)) {
        int p = get_or_create_patch(pid);
        patch_type_a[p] = 'R';
        patch_type_z[p] = 'Z';
        printf("\n%s\n", zone_buf);
        new_patch_report('R', zone_buf);
        return 1;
    }
    if (package_type_a[pkg] == 'V') {
        int p = get_or_create_patch(pid);
        char text[4200];
        snprintf(text, sizeof text,
                 _("Package %s from directory %s in patch %s is not installed on the system. "
                   "Changes for package %s "
                   "will not be applied to the system.\n"),
                 name, pkg_dir, pid, name);
        new_patch_report('N', text);
        act_on_letter(p, pkg, false, quiet, letter, patch_name, f);
        // There are no installed values to compare with, so the table takes the patch's own. The
        // type is not changed here, and another patch for this package takes the same branch.
        free(package_arch_a[pkg]);
        package_arch_a[pkg] = xstrdup(f.arch.v);
        free(package_version_a[pkg]);
        package_version_a[pkg] = xstrdup(f.version.v);
        return p;
    }
    if (strcmp(package_arch_a[pkg], f.arch.v) != 0) {
        // Unequal architectures skip the package in either case; the message appears only if the
        // first letter of the installed one occurs nowhere in the patch's. Installed "sparc"
        // against "i386" is reported, "sparc.a" against "sparc.b" is skipped silently.
        if (!strchr(f.arch.v, package_arch_a[pkg][0]))
            fprintf(stderr,
                    _("Architecture for package %s from directory %s in patch %s differs from the "
                      "package installed "
                      "on the system.\n"),
                    name, pkg_dir, pid);
        return -1;
    }
    // Another version: the first instance pkg.2, pkg.3, ... of this version.
    for (int k = 2; strcmp(package_version_a[pkg], f.version.v) != 0; k++) {
        int i = get_package((std::string(name) + "." + std::to_string(k)).c_str());
        if (i == -1) {
            fprintf(stderr,
                    _("Version of package %s from directory %s in patch %s differs from the "
                      "package installed on the "
                      "system.\n"),
                    name, pkg_dir, pid);
            return -1;
        }
        if (strcmp(package_version_a[i], f.version.v) == 0)
            pkg = i;
    }
    // Entered only now, so a package that failed the architecture or version test leaves no patch
    // entry behind.
    int p = get_or_create_patch(pid);
    act_on_letter(p, pkg, true, quiet, letter, patch_name, f);
    return p;
}

// The file is optional: if it cannot be opened or names no id, the tables stay as they are.
void patchinfo_2_mem(const char *file, char letter)
{
    line_reader in;
    if (!in.open(file, true))
        return;
    field id, arch, release, requires_, obsoletes, incompat;
    while (char *line = in.next()) {
        const char *v;
        if ((v = key_value(line, "PATCHID=")))
            id.set(v);
        else if ((v = key_value(line, "PATCH_ARCH=")))
            arch.set(v);
        else if ((v = key_value(line, "PATCH_OSRELEASE=")))
            release.set(v);
        else if ((v = key_value(line, "PATCH_REQUIRES=\"")))
            requires_.set(v);
        else if ((v = key_value(line, "PATCH_OBSOLETES=\"")))
            obsoletes.set(v);
        else if ((v = key_value(line, "PATCH_INCOMPAT=\"")))
            incompat.set(v);
    }
    // The keys include the opening quote, so only the closing one is left to drop:
    // PATCH_REQUIRES="100-01 90-02" becomes 100-01 90-02. The last character goes whatever it is;
    // the test for an empty value keeps the index from falling below zero.
    for (field *f : {&requires_, &obsoletes, &incompat})
        if (f->v && f->v[0])
            f->v[strlen(f->v) - 1] = '\0';
    if (id.v)
        unquote(id.v);
    if (!id.v || !id.v[0])
        return;
    int p = get_or_create_patch(id.v);
    // A patch with any other letter keeps the lists and architecture already recorded for it.
    if (patch_type_a[p] == 'V') {
        patch_type_a[p] = letter;
        parse_obsolete(p, obsoletes.v);
        parse_require(p, requires_.v);
        parse_incompatible(p, incompat.v);
        free(arch_a[p]);
        arch_a[p] = arch.v ? xstrdup(arch.v) : nullptr;
    }
    // Recorded whatever the letter, none when the file names no release.
    free(os_release_a[p]);
    os_release_a[p] = release.v ? xstrdup(release.v) : nullptr;
}

namespace
{

struct zone_attrs {
    // A key missing from the file counts as "false", so a package that leaves it out agrees with
    // one that says false.
    std::string all = "false", this_ = "false", hollow = "false";
};

bool read_zone_attrs(const char *path, zone_attrs &z, bool nofollow)
{
    line_reader in;
    if (!in.open(path, nofollow))
        return false;
    while (char *line = in.next()) {
        const char *v;
        if ((v = key_value(line, "VLTR_PKG_ALLZONES=")))
            z.all = v;
        else if ((v = key_value(line, "VLTR_PKG_THISZONE=")))
            z.this_ = v;
        else if ((v = key_value(line, "VLTR_PKG_HOLLOW=")))
            z.hollow = v;
    }
    return true;
}

// The running system's package files do not change during a run, and a
// package with many patches would be read once for each of them.
std::unordered_map<std::string, zone_attrs> installed_attrs;

[[noreturn]] void zone_check_failed(const char *path)
{
    fprintf(stderr, _("Cannot open pkginfo file %s\n"), path);
    fputs("\nFailed to do zone attributes check\nfixinstall is terminating\n", stderr);
    exit(1);
}

} // namespace

void loaders_reset()
{
    installed_attrs.clear();
}

// Returns 0 if the three zone attributes of the patch package agree with the installed package's,
// else 1 with the message in zone_buf. The program ends if either file cannot be opened. The name
// is joined without a slash, so the directory from sys_path has to end in one.
int check_zone_params(const char *package, const char *patch_file, const char *patch_id)
{
    std::string installed = std::string(sys_path(SP_PKGDB)) + package + "/pkginfo";
    auto known = installed_attrs.find(installed);
    if (known == installed_attrs.end()) {
        zone_attrs z;
        if (!read_zone_attrs(installed.c_str(), z, false))
            zone_check_failed(installed.c_str());
        known = installed_attrs.emplace(installed, z).first;
    }
    const zone_attrs &inst = known->second;
    zone_attrs pat;
    if (!read_zone_attrs(patch_file, pat, true))
        zone_check_failed(patch_file);
    const char *attr = nullptr;
    // Four characters in exact case decide: a missing key against "true" compares "fals" with
    // "true" and fails, and "TRUE" differs from "true". The chain stops at the first mismatch, so
    // one attribute is named even if several differ.
    if (strncmp(inst.all.c_str(), pat.all.c_str(), 4) != 0)
        attr = "VLTR_PKG_ALLZONES";
    else if (strncmp(inst.this_.c_str(), pat.this_.c_str(), 4) != 0)
        attr = "VLTR_PKG_THIS_ZONE";
    else if (strncmp(inst.hollow.c_str(), pat.hollow.c_str(), 4) != 0)
        attr = "VLTR_PKG_HOLLOW";
    if (!attr)
        return 0;
    snprintf(
        zone_buf, sizeof zone_buf,
        _("\nERROR: The zone attribute <%s> contained in the package %s\nof patch %s, is "
          "inconsistent with that "
          "of installed package.\nThe zone attributes VLTR_PKG_ALLZONES, VLTR_PKG_THISZONE and "
          "VLTR_PKG_HOLLOW\ncontained in the patch package must be consistent with that of "
          "installed "
          "package.\n\nPatch %s will not be installed on this system\n\n"),
        attr, package, patch_id, patch_id);
    return 1;
}

// The tables link entries by index, turned back into ids and names here. Each label is printed
// even when its list is empty, as in "Patch: 100-01 Obsoletes: Requires: 90-02 Incompatibles:
// Packages: abc".
void print_entry(int p)
{
    printf("Patch: %s Obsoletes:", patch_id_a[p]);
    for (int i = 0; i < obsolete_a[p].num; i++)
        printf(" %s", patch_id_a[obsolete_a[p].v[i]]);
    fputs(" Requires:", stdout);
    for (int i = 0; i < require_a[p].num; i++)
        printf(" %s", patch_id_a[require_a[p].v[i]]);
    fputs(" Incompatibles:", stdout);
    for (int i = 0; i < incompatible_a[p].num; i++)
        printf(" %s", patch_id_a[incompatible_a[p].v[i]]);
    fputs(" Packages:", stdout);
    for (int i = 0; i < patch_package_a[p].num; i++)
        printf(" %s", package_name_a[patch_package_a[p].v[i]]);
    fputs("\n", stdout);
}

int pdb(const char *root)
{
    // The release is only stored, and print_entry does not show it, so the text given here has no
    // effect on the output.
    if (pkgdir_2_mem((std::string(root) + "/var/sadm/pkg").c_str(), "aaa"))
        return 1;
    // Patches that are merely named in another patch's lists have table entries too; the 'S' test
    // leaves them out.
    for (int p = 0; p < patch_num; p++)
        if (patch_type_a[p] == 'S')
            print_entry(p);
    return 0;
}
