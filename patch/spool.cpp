#include "spool.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "analysis.h"
#include "frontends.h"
#include "loaders.h"
#include "msg.h"
#include "reports.h"
#include "sources.h"
#include "tables.h"

namespace
{

std::string spool_dir_of(const char *root)
{
    return std::string(root) + "/export/diskless/Patches";
}

// False when a patch of the spool or of the patch directory could not be
// loaded: what was read then is no ground for copying or removing.
bool load(const char *root, const char *patch_dir)
{
    // A spool that does not exist yet is reported by its loader, holds
    // nothing, and is made by the first copy. Hidden names in the spool are
    // copies in the making.
    svcdir_2_mem((std::string(root) + "/export").c_str());
    std::string spool = spool_dir_of(root);
    struct stat st;
    bool spool_ok = patchdir_2_mem(spool.c_str(), 'D', true) == 0 ||
                    (lstat(spool.c_str(), &st) != 0 && errno == ENOENT);
    bool dir_ok = patchdir_2_mem(patch_dir, 'I') == 0;
    if (!spool_ok)
        not_all_loaded(spool.c_str());
    if (!dir_ok)
        not_all_loaded(patch_dir);
    return spool_ok && dir_ok;
}

void print_letter(char letter)
{
    for (int p = 0; p < patch_num; p++)
        if (patch_type_a[p] == letter)
            printf("%s \n", patch_id_a[p]);
}

// Creates path and its missing parents with mode 755; one that exists
// keeps its mode.
int make_dirs(const std::string &path)
{
    for (size_t at = 1; at <= path.size(); at++) {
        if (at != path.size() && path[at] != '/')
            continue;
        std::string part = path.substr(0, at);
        if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST)
            return -1;
    }
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? 0 : -1;
}

int open_dir_nofollow(int at, const char *name)
{
    return openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Makes room for a new non-directory entry name in dir: whatever is there
// (file, link, empty directory) goes.
int clear_entry(int dir, const char *name)
{
    struct stat st;
    if (fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? 0 : -1;
    return unlinkat(dir, name, S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0);
}

int copy_file(int sdir, int tdir, const char *name, const struct stat &st)
{
    int in = openat(sdir, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (in < 0)
        return -1;
    int out = -1;
    int rc = -1;
    // Private until its owner is set: no set-id bit, no reader, while the
    // contents come in.
    if (clear_entry(tdir, name) == 0)
        out = openat(tdir, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out >= 0) {
        rc = 0;
        char buf[65536];
        for (;;) {
            ssize_t n = read(in, buf, sizeof buf);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                rc = n < 0 ? -1 : 0;
                break;
            }
            for (ssize_t off = 0; off < n;) {
                ssize_t w = write(out, buf + off, static_cast<size_t>(n - off));
                if (w < 0 && errno == EINTR)
                    continue;
                if (w < 0) {
                    rc = -1;
                    break;
                }
                off += w;
            }
            if (rc)
                break;
        }
        // The copy is made by root: a set-id bit stays only with the owner
        // it came with (the change of owner clears it, so the mode goes last).
        if (rc == 0) {
            mode_t mode = st.st_mode & 07777;
            if (fchown(out, st.st_uid, st.st_gid) != 0)
                mode &= ~static_cast<mode_t>(S_ISUID | S_ISGID);
            if (fchmod(out, mode) != 0)
                rc = -1;
        }
        struct timespec times[2] = {st.st_atim, st.st_mtim};
        if (rc == 0 && futimens(out, times) != 0)
            rc = -1;
        if (close(out) != 0)
            rc = -1;
    }
    close(in);
    return rc;
}

int copy_link(int sdir, int tdir, const char *name, const struct stat &st)
{
    std::vector<char> text(static_cast<size_t>(st.st_size > 0 ? st.st_size : 255) + 1);
    ssize_t n = readlinkat(sdir, name, text.data(), text.size());
    if (n < 0 || static_cast<size_t>(n) >= text.size())
        return -1;
    text[static_cast<size_t>(n)] = '\0';
    if (clear_entry(tdir, name) != 0 || symlinkat(text.data(), tdir, name) != 0)
        return -1;
    struct timespec times[2] = {st.st_atim, st.st_mtim};
    return utimensat(tdir, name, times, AT_SYMLINK_NOFOLLOW);
}

struct copy_frame {
    DIR *source;
    int target;
    struct timespec atime, mtime;
};

} // namespace

int copy_tree(const char *source, const char *target)
{
    // One frame per directory level on an explicit stack: a deep tree costs
    // descriptors (and fails cleanly when they run out), never call depth.
    std::vector<copy_frame> stack;
    auto push = [&stack](int sfd, int tfd, const struct stat &st) {
        DIR *d = sfd >= 0 ? fdopendir(sfd) : nullptr;
        if (!d) {
            if (sfd >= 0)
                close(sfd);
            close(tfd);
            return false;
        }
        stack.push_back({d, tfd, st.st_atim, st.st_mtim});
        return true;
    };
    int sfd = open_dir_nofollow(AT_FDCWD, source);
    int tfd = open_dir_nofollow(AT_FDCWD, target);
    struct stat st;
    if (sfd < 0 || tfd < 0 || fstat(sfd, &st) != 0) {
        if (sfd >= 0)
            close(sfd);
        if (tfd >= 0)
            close(tfd);
        return -1;
    }
    if (!push(sfd, tfd, st))
        return -1;
    int rc = 0;
    while (!stack.empty() && rc == 0) {
        copy_frame &f = stack.back();
        errno = 0;
        dirent *e = readdir(f.source);
        if (!e) {
            struct timespec times[2] = {f.atime, f.mtime};
            if (errno != 0 || futimens(f.target, times) != 0)
                rc = -1;
            closedir(f.source);
            close(f.target);
            stack.pop_back();
            continue;
        }
        const char *name = e->d_name;
        if (!strcmp(name, ".") || !strcmp(name, ".."))
            continue;
        int sdir = dirfd(f.source), tdir = f.target;
        if (fstatat(sdir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            rc = -1;
        } else if (S_ISDIR(st.st_mode)) {
            struct stat tst;
            if (fstatat(tdir, name, &tst, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(tst.st_mode) &&
                unlinkat(tdir, name, 0) != 0)
                rc = -1;
            else if (mkdirat(tdir, name, st.st_mode & 07777) != 0 && errno != EEXIST)
                rc = -1;
            else if (!push(open_dir_nofollow(sdir, name), open_dir_nofollow(tdir, name), st))
                rc = -1;
        } else if (S_ISREG(st.st_mode)) {
            rc = copy_file(sdir, tdir, name, st);
        } else if (S_ISLNK(st.st_mode)) {
            rc = copy_link(sdir, tdir, name, st);
        }
        // Devices, fifos and sockets have no place in a patch: not copied.
    }
    for (copy_frame &f : stack) {
        closedir(f.source);
        close(f.target);
    }
    return rc;
}

namespace
{

bool is_dir(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_file(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

} // namespace

// The copy is made under a hidden name inside the spool, which the spool's
// loader passes over, and renamed into place only when complete: a copy
// cut short never looks spooled, and what it left is removed. The spooled
// revision it replaces goes only once the copy stands in its place.
int add_patch_to_spool(const char *spool_dir, const char *patch_dir, int p, int simulate,
                       int replaces)
{
    // An id from metadata names a directory here: it must stay one
    // component below the spool.
    if (!safe_component(patch_id_a[p])) {
        fprintf(stderr, _("Cannot open directory %s.\n"), spool_dir);
        return 1;
    }
    std::string target = std::string(spool_dir) + "/" + patch_id_a[p];
    std::string source = std::string(patch_dir) + "/" + patch_word(p);
    char line[8192];
    snprintf(line, sizeof line, _("Copying %s to %s"), source.c_str(), target.c_str());
    if (simulate)
        printf(_("Simulation - %s\n"), line);
    else
        printf("%s\n", line);
    // A simulation foretells a refusal too; it makes nothing on disk.
    if (!is_dir(source)) {
        std::string archive;
        for (const char *suffix : {".jar", ".JAR", ".Jar"})
            if (archive.empty() && is_file(source + suffix))
                archive = source + suffix;
        if (!archive.empty())
            fprintf(stderr,
                    _("Cannot spool %s: patches delivered as archives are not spooled; unpack it "
                      "first.\n"),
                    archive.c_str());
        else
            fprintf(stderr, _("Cannot copy %s to %s.\n"), source.c_str(), target.c_str());
        return 1;
    }
    if (simulate)
        return replaces >= 0 ? remove_patch_from_spool(spool_dir, replaces, simulate) : 0;
    std::string temp = std::string(spool_dir) + "/.copy-" + patch_id_a[p] + "-XXXXXX";
    bool made = make_dirs(spool_dir) == 0 && mkdtemp(temp.data()) != nullptr;
    if (!made || chmod(temp.c_str(), 0755) != 0 || copy_tree(source.c_str(), temp.c_str()) != 0) {
        if (made)
            remove_tree(temp.c_str());
        fprintf(stderr, _("Cannot copy %s to %s.\n"), source.c_str(), target.c_str());
        return 1;
    }
    // Whatever holds the name is no spooled patch (that one would have
    // been loaded and left alone): the complete copy takes its place.
    struct stat st;
    if (lstat(target.c_str(), &st) == 0)
        remove_tree(target.c_str());
    if (rename(temp.c_str(), target.c_str()) != 0) {
        remove_tree(temp.c_str());
        fprintf(stderr, _("Cannot copy %s to %s.\n"), source.c_str(), target.c_str());
        return 1;
    }
    return replaces >= 0 ? remove_patch_from_spool(spool_dir, replaces, simulate) : 0;
}

int remove_patch_from_spool(const char *spool_dir, int p, int simulate)
{
    if (!safe_component(patch_id_a[p])) {
        fprintf(stderr, _("Cannot open directory %s.\n"), spool_dir);
        return 1;
    }
    std::string target = std::string(spool_dir) + "/" + patch_id_a[p];
    char line[8192];
    snprintf(line, sizeof line, _("Removing %s"), target.c_str());
    if (simulate) {
        printf(_("Simulation - %s\n"), line);
        return 0;
    }
    printf("%s\n", line);
    if (remove_tree(target.c_str()) != 0) {
        fprintf(stderr, _("Cannot remove %s.\n"), target.c_str());
        return 1;
    }
    return 0;
}

namespace
{

// The x-th patch whose spool level p's level depends on: its requirements,
// the patches it declares incompatible, the patches that obsolete it, then
// every later revision. -2 once there is none left.
struct level_frame {
    int p, list, i, rev, level;
};

int dependency_of(level_frame &f)
{
    for (;;) {
        const int_list *l = f.list == 0   ? &require_a[f.p]
                            : f.list == 1 ? &incompatible_a[f.p]
                            : f.list == 2 ? &obsolete_by_a[f.p]
                                          : nullptr;
        if (l) {
            if (f.i < l->num)
                return l->v[f.i++];
            f.list++;
            f.i = 0;
            f.rev = f.p;
            continue;
        }
        f.rev = next_rev_a[f.rev];
        return f.rev == -1 ? -2 : f.rev;
    }
}

[[noreturn]] void spool_cycle(int p)
{
    fprintf(stderr, _("Circular dependency detected for patch %s."), patch_id_a[p]);
    fputs("\n", stderr);
    exit(1);
}

// A declared-incompatible patch, or a later revision of it, that is
// installed, spooled or also requested; -1 when there is none.
int incompatible_conflict(int p)
{
    for (int i = 0; i < incompatible_a[p].num; i++)
        for (int x = incompatible_a[p].v[i]; x != -1; x = next_rev_a[x]) {
            char t = patch_type_a[x];
            if (x != p && (t == 'S' || t == 'D' || t == 'I'))
                return x;
        }
    return -1;
}

} // namespace

int count_dependency(int p)
{
    if (dep_a[p] > 0)
        return dep_a[p];
    if (dep_a[p] == -1)
        spool_cycle(p);
    // Chains may be long: the levels are computed on an explicit stack.
    std::vector<level_frame> stack;
    dep_a[p] = -1;
    stack.push_back({p, 0, 0, p, 1});
    int result = 0;
    while (!stack.empty()) {
        level_frame &f = stack.back();
        int x = dependency_of(f);
        if (x == -2) {
            int q = f.p, level = f.level;
            dep_a[q] = level;
            if (max_dep < level)
                max_dep = level;
            stack.pop_back();
            if (stack.empty())
                result = level;
            else if (stack.back().level < level + 1)
                stack.back().level = level + 1;
            continue;
        }
        if (dep_a[x] > 0) {
            if (f.level < dep_a[x] + 1)
                f.level = dep_a[x] + 1;
        } else if (dep_a[x] == -1) {
            spool_cycle(x);
        } else {
            dep_a[x] = -1;
            stack.push_back({x, 0, 0, x, 1});
        }
    }
    return result;
}

int spool_patch(const char *spool_dir, const char *patch_dir, int simulate)
{
    int failed = 0;
    new_run_values();
    for (int p = 0; p < patch_num; p++) {
        if (patch_type_a[p] != 'I')
            continue;
        if (obsolete_by_a[p].num > 0) {
            int o = obsolete_by_a[p].v[0];
            printf(_("Skip %s because it is obsoleted by %s (%c)\n"), patch_id_a[p], patch_id_a[o],
                   patch_type_a[o]);
            continue;
        }
        int j = incompatible_conflict(p);
        if (j != -1) {
            printf(_("Skip %s because incompatible with %s (%c)\n"), patch_id_a[p], patch_id_a[j],
                   patch_type_a[j]);
            continue;
        }
        int n = next_rev_a[p];
        while (n != -1 && patch_type_a[n] == 'V' && obsolete_by_a[n].num == 0)
            n = next_rev_a[n];
        if (n != -1) {
            printf(_("Skip patch %s because higher revision exist %s (%c)\n"), patch_id_a[p],
                   patch_id_a[n], patch_type_a[n]);
            continue;
        }
        count_dependency(p);
    }
    for (int level = 1; level <= max_dep; level++)
        for (int p = 0; p < patch_num; p++) {
            if (patch_type_a[p] != 'I' || dep_a[p] != level)
                continue;
            int r = prev_rev_a[p];
            while (r != -1 && patch_type_a[r] == 'V')
                r = prev_rev_a[r];
            if (add_patch_to_spool(spool_dir, patch_dir, p, simulate,
                                   r != -1 && patch_type_a[r] == 'D' ? r : -1))
                failed++;
        }
    return failed;
}

int spool(const char *root, const char *patch_dir)
{
    if (!load(root, patch_dir)) {
        fputs(_("Nothing is spooled.\n"), stderr);
        return 1;
    }
    return spool_patch(spool_dir_of(root).c_str(), patch_dir, 0) != 0 ? 1 : 0;
}

// Lists and simulates what was read; the status tells when that was not
// every patch, or when spool would refuse a patch.
int check_spool(const char *root, const char *patch_dir)
{
    bool loaded = load(root, patch_dir);
    fputs(_("Patches on the system\n"), stdout);
    print_letter('S');
    fputs(_("Patches in the spool\n"), stdout);
    print_letter('D');
    fputs(_("Patches to install\n"), stdout);
    print_letter('I');
    int refused = spool_patch(spool_dir_of(root).c_str(), patch_dir, 1);
    return loaded && refused == 0 ? 0 : 1;
}

int spool_cmd(const char *root, const char *dir)
{
    return spool(root, dir);
}
int check_spool_cmd(const char *root, const char *dir)
{
    return check_spool(root, dir);
}
