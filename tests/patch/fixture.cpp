/*
 * Builds disposable system roots under /tmp and runs programs either directly or chrooted into
 * such a root. The fake_root methods write package, patch and zone files below root_. The run
 * functions go through spawn(), which forks, sets up the mounts in the child and collects status
 * and output in the parent. Two things outlive a single call: the layer put over /usr, which is
 * removed when the process exits, and the cached answers of the two availability probes, which
 * tell whether run_in_root() can work here and with which /usr.
 */
#include "fixture.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <ftw.h>
#include <regex>
#include <sched.h>
#include <sstream>
#include <stdexcept>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#ifndef FIXORDER_BIN_DIR
#error "FIXORDER_BIN_DIR must name the build's bin directory"
#endif

namespace
{

// Callback for nftw(). FTW_DEPTH hands over a directory after its contents, as FTW_DP, so rmdir()
// finds it empty; FTW_PHYS keeps links such as /bin from being followed, so they are unlinked
// themselves. A non-zero result stops the walk.
int rm_entry(const char *path, const struct stat *, int flag, struct FTW *)
{
    return flag == FTW_DP ? rmdir(path) : unlink(path);
}

// Creates each missing level of an absolute path: "/a//b" makes /a, then /a/b. Results are
// ignored, since a level that already exists fails too; a real failure shows up when the directory
// is used.
void mkdirs(const std::string &path)
{
    std::string cur;
    std::stringstream ss(path);
    std::string part;
    while (std::getline(ss, part, '/')) {
        if (part.empty())
            continue;
        cur += "/" + part;
        ::mkdir(cur.c_str(), 0755);
    }
}

std::string patch_info_line(const installed_patch &p)
{
    return "PATCH_INFO_" + p.id +
           "=Installed: Mon Jan 05 10:00:00 UTC 2026 From: /var/tmp Obsoletes: " + p.obsoletes +
           " Requires: " + p.requires_ + " Incompatibles: " + p.incompatibles;
}

} // namespace

fake_root::fake_root()
{
    make();
}

void fake_root::reset()
{
    nftw(root_.c_str(), rm_entry, 16, FTW_DEPTH | FTW_PHYS);
    // The new root has no registry file, so zones remembered from the old one must not reappear in
    // the next index written.
    index_.clear();
    make();
}

void fake_root::remove(const std::string &rel) const
{
    nftw((root_ + rel).c_str(), rm_entry, 16, FTW_DEPTH | FTW_PHYS);
}

void fake_root::make()
{
    char tmpl[] = "/tmp/fixorder-test-XXXXXX";
    if (!mkdtemp(tmpl))
        throw std::runtime_error("mkdtemp");
    root_ = tmpl;
    // mkdtemp() creates the directory with mode 0700; this lets other users enter the root as
    // well.
    chmod(root_.c_str(), 0755);
    for (const char *d :
         {"/var/sadm/pkg", "/var/tmp", "/etc", "/usr", "/proc", "/dev", "/opt/fixorder", "/tmp"})
        mkdir(d);
    // The targets are relative, so the links lead to this root's own /usr both from the host and
    // after a chroot.
    for (const char *l : {"bin", "lib", "lib64", "sbin"}) {
        std::string target = std::string("usr/") + l;
        symlink(target.c_str(), (root_ + "/" + l).c_str());
    }
}

fake_root::~fake_root()
{
    nftw(root_.c_str(), rm_entry, 16, FTW_DEPTH | FTW_PHYS);
}

void fake_root::system_dirs(const std::string &rel, const std::string &marker) const
{
    for (const char *d : {"/usr", "/opt/fixorder", "/proc", "/dev", "/var/run", "/var/log",
                          "/var/tmp", "/tmp", "/var/sadm/pkg"})
        mkdir(rel + d);
    for (const char *l : {"bin", "lib", "lib64", "sbin"})
        symlink((std::string("usr/") + l).c_str(), (root_ + rel + "/" + l).c_str());
    // The marker is "name:id"; the fake back-end logs the part before the colon as its zone.
    write(rel + "/etc/orvane/zone-root", marker);
}

void fake_root::zone(const zone_def &z, const std::string &under)
{
    // The index records the path as seen inside the system at under, while base also holds under,
    // to place the files in this root.
    std::string path = "/zones/" + z.name, base = under + path;
    std::string &index = index_[under];
    // Lines pile up per system because write() truncates, so the whole index is written again for
    // each zone. A zone z1 with default fields gives "z1:1:4:/zones/z1::/usr".
    index += z.name + ":" + std::to_string(z.id) + ":" + std::to_string(z.state) + ":" + path +
             ":" + z.scratch + ":" + z.inherited + "\n";
    write(under + "/etc/orvane/zones/index", index);
    system_dirs(base + "/root", z.name + ":" + std::to_string(z.id) + "\n");
    if (!z.scratch.empty()) {
        system_dirs(base + "/scratch", z.scratch + ":" + std::to_string(z.id) + "\n");
        write(base + "/scratch/etc/orvane/scratchmap", z.scratch + " " + z.name + "\n");
        mkdir(base + "/scratch/a");
    }
    for (const char *d : {"/var/run/orvane/zones", "/var/run/orvane/svc", "/var/log", "/usr"})
        mkdir(under + d);
}

void fake_root::mkdir(const std::string &rel) const
{
    mkdirs(root_ + rel);
}

// rel must begin with a slash, since it is simply appended to root_; without one the file would
// land beside the root. Missing parent directories are made and an existing file is replaced.
void fake_root::write(const std::string &rel, const std::string &text) const
{
    std::string p = root_ + rel;
    mkdirs(p.substr(0, p.rfind('/')));
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f << text;
}

void fake_root::package(const std::string &name, const std::vector<installed_patch> &patches,
                        const std::vector<std::string> &extra, const std::string &db,
                        const std::string &version, const std::string &arch,
                        const std::string &dir) const
{
    std::string text = "PKG=" + name + "\nVERSION=" + version + "\nARCH=" + arch + "\n";
    for (const std::string &e : extra)
        text += e + "\n";
    // Without patches, neither PATCHLIST nor a PATCH_INFO line is written. Otherwise the list
    // names the ids in the given order, and one info line for each follows.
    if (!patches.empty()) {
        text += "PATCHLIST=";
        for (size_t i = 0; i < patches.size(); i++)
            text += (i ? " " : "") + patches[i].id;
        text += "\n";
        for (const installed_patch &p : patches)
            text += patch_info_line(p) + "\n";
    }
    write(db + "/var/sadm/pkg/" + (dir.empty() ? name : dir) + "/pkginfo", text);
}

void fake_root::patch(const std::string &dir, const std::string &id,
                      const std::vector<patch_pkg> &pkgs, const std::string &patchinfo) const
{
    std::string base = dir + "/" + id;
    mkdir(base);
    for (const patch_pkg &p : pkgs) {
        std::string text = "PKG=" + p.pkg + "\nARCH=" + p.arch + "\nVERSION=" + p.version +
                           "\nVLTR_PATCHID=" + id + "\nVLTR_REQUIRES=" + p.requires_ +
                           "\nVLTR_OBSOLETES=" + p.obsoletes + "\nVLTR_INCOMPAT=" + p.incompat +
                           "\n";
        for (const std::string &e : p.extra)
            text += e + "\n";
        write(base + "/" + (p.dir.empty() ? p.pkg : p.dir) + "/pkginfo", text);
    }
    write(base + "/patchinfo", patchinfo.empty()
                                   ? "PATCHID=" + id + "\nPATCH_ARCH=i386\nPATCH_OSRELEASE=11\n"
                                   : patchinfo);
}

void fake_root::jar(const std::string &dir, const std::string &id) const
{
    std::string d = root_ + dir;
    // The cd makes the archive's entries start with the id instead of the host path. The && chain
    // removes the directory only after zip succeeded. The names stand in single quotes, so they
    // must not contain one.
    run_result r = run_program(
        {"/bin/sh", "-c",
         "cd '" + d + "' && zip -qr '" + id + ".jar' '" + id + "' && rm -rf '" + id + "'"});
    if (r.status != 0)
        throw std::runtime_error("zip failed: " + r.err);
}

namespace
{

std::string slurp_fd(int fd)
{
    std::string s;
    // The child wrote through a duplicate of this descriptor and both share one file offset, which
    // now stands at the end; without the rewind nothing would be read.
    lseek(fd, 0, SEEK_SET);
    char buf[65536];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        s.append(buf, static_cast<size_t>(n));
    return s;
}

int temp_fd()
{
    // A file rather than a pipe, so a child can write any amount to both streams before the parent
    // reads. It is unlinked at once and vanishes with its last descriptor.
    char tmpl[] = "/tmp/fixorder-out-XXXXXX";
    int fd = mkstemp(tmpl);
    unlink(tmpl);
    return fd;
}

// The pointers refer to the strings in argv, which must stay alive and unchanged until execv().
// The closing null is the end mark execv() needs.
std::vector<char *> cargv(const std::vector<std::string> &argv)
{
    std::vector<char *> v;
    for (const std::string &a : argv)
        v.push_back(const_cast<char *>(a.c_str()));
    v.push_back(nullptr);
    return v;
}

bool bind(const std::string &src, const std::string &dst, bool ro)
{
    if (mount(src.c_str(), dst.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
        return false;
    // A read-only bind takes two calls, because Linux ignores MS_RDONLY on the call that creates
    // the bind.
    return !ro || mount(nullptr, dst.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY | MS_REC,
                        nullptr) == 0;
}

// Hard link, else copy: the files fixorder runs by path.
bool place(const std::string &src, const std::string &dst)
{
    if (link(src.c_str(), dst.c_str()) == 0)
        return true;
    std::ifstream in(src, std::ios::binary);
    std::ofstream out(dst, std::ios::binary);
    out << in.rdbuf();
    // Closing flushes the data, so a failed write is seen in the state of out below. An empty
    // source also counts as failure, because inserting no characters sets failbit.
    out.close();
    return in && out && chmod(dst.c_str(), 0755) == 0;
}

// The layer put over /usr, made once per test process.
struct usr_layer {
    // Stays empty unless every step of the constructor worked, which is how callers learn that
    // there is no layer.
    std::string dir;
    usr_layer()
    {
        char tmpl[] = "/tmp/fixorder-usr-XXXXXX";
        if (!mkdtemp(tmpl))
            return;
        chmod(tmpl, 0755);
        std::string d = tmpl;
        mkdirs(d + "/lib/patch");
        mkdirs(d + "/bin");
        std::string bin = FIXORDER_BIN_DIR;
        // One back-end binary serves three names, since it picks its role from the name it is
        // started under. The link targets are relative and so hold both here and once the layer
        // appears as /usr.
        if (place(bin + "/fixorder", d + "/lib/patch/fixorder") &&
            place(bin + "/fake-patch-backend", d + "/lib/patch/fake-patch-backend") &&
            symlink("fake-patch-backend", (d + "/lib/patch/fixinstall").c_str()) == 0 &&
            symlink("fake-patch-backend", (d + "/lib/patch/fixremove").c_str()) == 0 &&
            symlink("../lib/patch/fake-patch-backend", (d + "/bin/pkgstate").c_str()) == 0)
            dir = d;
        else
            nftw(d.c_str(), rm_entry, 16, FTW_DEPTH | FTW_PHYS);
    }
    ~usr_layer()
    {
        if (!dir.empty())
            nftw(dir.c_str(), rm_entry, 16, FTW_DEPTH | FTW_PHYS);
    }
};

const std::string &usr_layer_dir()
{
    // Built on the first call and removed at normal process exit. Forked children leave through
    // _exit() or execv(), so they don't run the destructor and delete the layer under the parent.
    static usr_layer layer;
    return layer.dir;
}

bool mount_usr_overlay(const std::string &root)
{
    const std::string &layer = usr_layer_dir();
    if (layer.empty())
        return false;
    std::string upper = root + "/.usr-upper", work = root + "/.usr-work";
    ::mkdir(upper.c_str(), 0755);
    ::mkdir(work.c_str(), 0755);
    // The leftmost lower directory wins, so the layer's files hide those of the host's /usr.
    // Writes go to upper inside the root and leave the host untouched; overlayfs wants upper and
    // work on one file system.
    std::string opts = "lowerdir=" + layer + ":/usr,upperdir=" + upper + ",workdir=" + work;
    return mount("overlay", (root + "/usr").c_str(), "overlay", 0, opts.c_str()) == 0;
}

struct sandbox {
    std::string root;
    std::vector<std::string> env;
    std::vector<std::pair<std::string, std::string>> binds;
};

// Runs prog directly when box is null, else chrooted in box->root. The child reports a failed step
// by status: 200 for the namespace, 201 for the mounts, 202 for the chroot and 127 for execv().
run_result spawn(const std::string &prog, const std::vector<std::string> &argv, const sandbox *box)
{
    run_result r;
    int out = temp_fd(), err = temp_fd();
    std::vector<char *> v = cargv(argv);
    const std::string *root = box ? &box->root : nullptr;
    // Made here, not in the child, so that this process removes it at exit.
    if (root)
        usr_layer_dir();
    pid_t pid = fork();
    if (pid == 0) {
        if (root) {
            // Mounts must be private before the first bind, or they could propagate back to the
            // host.
            if (unshare(CLONE_NEWNS) != 0 ||
                mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
                _exit(200);
            // The fake root becomes a mount point of its own, so that "/" in
            // it can be made private again (as zone_exec does).
            if (!bind(*root, *root, false))
                _exit(200);
            if (!mount_usr_overlay(*root) && !bind("/usr", *root + "/usr", true))
                _exit(201);
            if (!bind("/proc", *root + "/proc", false) || !bind("/dev", *root + "/dev", false) ||
                !bind(FIXORDER_BIN_DIR, *root + "/opt/fixorder", true))
                _exit(201);
            // These come last so that they can cover parts of /usr mounted above. Each target must
            // already exist, or the bind fails and the child exits with 201.
            for (const auto &[src, dst] : box->binds)
                if (!bind(src, *root + dst, true))
                    _exit(201);
            for (const std::string &e : box->env)
                putenv(const_cast<char *>(e.c_str()));
            // chroot() leaves the working directory where it was, outside the new root, hence the
            // chdir().
            if (chroot(root->c_str()) != 0 || chdir("/") != 0)
                _exit(202);
        }
        dup2(out, 1);
        dup2(err, 2);
        execv(prog.c_str(), v.data());
        _exit(127);
    }
    int st = 0;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    // A child killed by a signal has no exit status and is reported as -1.
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    r.out = slurp_fd(out);
    r.err = slurp_fd(err);
    close(out);
    close(err);
    return r;
}

} // namespace

run_result run_program(const std::vector<std::string> &argv)
{
    return spawn(argv[0], argv, nullptr);
}

run_result run_program_as(const std::string &prog, const std::vector<std::string> &argv)
{
    return spawn(prog, argv, nullptr);
}

run_result run_in_root(const std::string &root, const std::vector<std::string> &argv,
                       const std::vector<std::string> &env,
                       const std::vector<std::pair<std::string, std::string>> &binds)
{
    sandbox box{root, env, binds};
    run_result r = spawn(argv[0], argv, &box);
    // These statuses stand for a failed setup, so a program run here should not use them as its
    // own.
    if (r.status >= 200 && r.status <= 202)
        r.status = -2;
    return r;
}

namespace
{

bool private_namespace()
{
    return unshare(CLONE_NEWNS) == 0 &&
           mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

// Runs a probe in a child, so that what it mounts goes with it.
template <class F> int in_child(F probe)
{
    pid_t pid = fork();
    // _exit() skips destructors, so the child does not remove the temporary trees that the parent
    // still uses.
    if (pid == 0)
        _exit(probe() ? 0 : 1);
    int st = 0;
    waitpid(pid, &st, 0);
    return WIFEXITED(st) && WEXITSTATUS(st) == 0 ? 1 : 0;
}

} // namespace

bool sandbox_available()
{
    static int ok = -1;
    if (ok < 0) {
        // The sandbox also needs "/" to be a mount point (not so in a plain chroot).
        ok = in_child([] { return geteuid() == 0 && private_namespace(); });
    }
    return ok == 1;
}

bool overlay_available()
{
    static int ok = -1;
    if (ok < 0) {
        // Asking for the layer here also creates it in this process before the fork below; a layer
        // first made in the child would never be removed.
        if (!sandbox_available() || usr_layer_dir().empty()) {
            ok = 0;
            return false;
        }
        fake_root probe;
        ok = in_child([&probe] {
            return private_namespace() && mount_usr_overlay(probe.path()) &&
                   access((probe.path() + "/usr/lib/patch/fixinstall").c_str(), X_OK) == 0;
        });
    }
    return ok == 1;
}

std::vector<std::pair<std::string, std::string>> test_catalogue(const fake_root &root,
                                                                const std::string &entries)
{
    root.write("/po/x.po",
               "msgid \"\"\nmsgstr \"Content-Type: text/plain; charset=UTF-8\\n\"\n\n" + entries);
    root.mkdir("/locale/LC_MESSAGES");
    run_result mf =
        run_program({"/usr/bin/msgfmt", "-o", root.at("/locale/LC_MESSAGES/TEXT_DOMAIN.mo"),
                     root.at("/po/x.po")});
    if (mf.status != 0)
        throw std::runtime_error("msgfmt failed: " + mf.err);
    // The bind covers the whole directory, so the sandbox sees this catalogue in place of the
    // host's German ones.
    return {{root.at("/locale/LC_MESSAGES"), "/usr/share/locale/de/LC_MESSAGES"}};
}

std::string fixorder_binary()
{
    return std::string(FIXORDER_BIN_DIR) + "/fixorder";
}

std::string normalise_times(const std::string &s)
{
    // Exactly eight decimals are matched, with any number of digits before the point: "0.50000000"
    // and "12.00000001" both become <T>.
    static const std::regex num("[0-9]+\\.[0-9]{8}");
    return std::regex_replace(s, num, "<T>");
}

std::string read_file(const std::string &path)
{
    // A missing file gives an empty string, the same as an empty one.
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

std::vector<std::string> dir_entries(const std::string &path)
{
    std::vector<std::string> r;
    DIR *d = opendir(path.c_str());
    // readdir() promises no order, so sort the result before comparing it with a list.
    while (dirent *e = d ? readdir(d) : nullptr)
        if (strcmp(e->d_name, ".") && strcmp(e->d_name, ".."))
            r.emplace_back(e->d_name);
    if (d)
        closedir(d);
    return r;
}

bool zone_lock_free(const fake_root &root, const std::string &zone)
{
    // With -n, flock fails at once if the lock is held; otherwise it holds it just while "true"
    // runs. It creates a missing lock file, so a zone never locked counts as free.
    return run_program(
               {"/usr/bin/flock", "-n", root.at("/var/run/orvane/zones/" + zone + ".lock"), "true"})
               .status == 0;
}
