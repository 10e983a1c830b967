#include "sources.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "lineread.h"
#include "loaders.h"
#include "memory.h"
#include "msg.h"
#include "sys_paths.h"

namespace
{

std::vector<std::string> temps;
bool temps_registered;

void remove_temps()
{
    for (const std::string &t : temps)
        remove_tree(t.c_str());
    temps.clear();
}

bool ends_in_jar(const char *name)
{
    size_t n = strlen(name);
    return n >= 4 && strcasecmp(name + n - 4, ".jar") == 0;
}

const char *base_name(const char *path)
{
    const char *s = strrchr(path, '/');
    return s ? s + 1 : path;
}

int rm_link(const char *path, const struct stat *, int flag, struct FTW *)
{
    if (flag == FTW_SL || flag == FTW_SLN)
        unlink(path);
    return 0;
}

// One shared temporary directory for all archives of one load.
struct jar_area {
    char *dir = nullptr;
    bool failed = false;
    // Unpacks one archive; the unpacked patch directory, or nullptr after
    // the message.
    char *unpack(const char *archive, const char *shown)
    {
        if (!dir && !failed) {
            dir = CreateTempDir();
            failed = !dir;
        }
        char *patch = dir ? ExtractJarFile(archive, dir) : nullptr;
        if (!patch)
            fprintf(stderr, _("File %s must be in jar format.\n"), shown);
        return patch;
    }
    // Unpacks and loads one archive; false on failure.
    bool load(const char *archive, const char *shown, char letter)
    {
        char *patch = unpack(archive, shown);
        if (!patch)
            return false;
        patch_2_mem(patch, letter);
        free(patch);
        return true;
    }
    ~jar_area()
    {
        if (dir) {
            remove_tree(dir);
            forget_temp(dir);
            free(dir);
        }
    }
};

std::string join(const char *a, const char *b)
{
    return std::string(a) + "/" + b;
}

} // namespace

namespace
{

int open_dir_at(int at, const char *name)
{
    return openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Unlinks every entry of the directory but its subdirectories on the same
// file system; the name of the first of those, or "" when none is left.
std::string clear_files(int fd, dev_t dev)
{
    std::string sub;
    int dup_fd = dup(fd);
    DIR *d = dup_fd >= 0 ? fdopendir(dup_fd) : nullptr;
    if (!d) {
        if (dup_fd >= 0)
            close(dup_fd);
        return sub;
    }
    while (dirent *e = readdir(d)) {
        struct stat st;
        if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..") ||
            fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        if (!S_ISDIR(st.st_mode))
            unlinkat(fd, e->d_name, 0);
        else if (sub.empty() && st.st_dev == dev)
            sub = e->d_name;
    }
    closedir(d);
    return sub;
}

} // namespace

// Walks down by descriptor and back up through "..", checking that each
// step up lands where the step down started: no path is ever built, so
// neither the depth of the tree nor the descriptor limit stops it, and no
// link is followed.
int remove_tree(const char *path)
{
    int fd = open_dir_at(AT_FDCWD, path);
    if (fd < 0)
        return errno == ENOTDIR || errno == ELOOP ? unlink(path) : -1;
    struct step {
        dev_t dev;
        ino_t ino;
        std::string name; // of the directory below, in this one
    };
    std::vector<step> up;
    struct stat st;
    if (fstat(fd, &st) != 0) {
        close(fd);
        return -1;
    }
    const dev_t dev = st.st_dev;
    for (;;) {
        std::string sub = clear_files(fd, dev);
        if (!sub.empty()) {
            int below = open_dir_at(fd, sub.c_str());
            if (below < 0) {
                close(fd);
                return -1;
            }
            up.push_back({st.st_dev, st.st_ino, sub});
            close(fd);
            fd = below;
            if (fstat(fd, &st) != 0)
                break;
            continue;
        }
        if (up.empty()) {
            close(fd);
            return rmdir(path);
        }
        int parent = open_dir_at(fd, "..");
        close(fd);
        fd = parent;
        step s = up.back();
        up.pop_back();
        if (fd < 0 || fstat(fd, &st) != 0 || st.st_dev != s.dev || st.st_ino != s.ino ||
            unlinkat(fd, s.name.c_str(), AT_REMOVEDIR) != 0)
            break;
    }
    if (fd >= 0)
        close(fd);
    return -1;
}

void remember_temp(const char *path)
{
    if (!temps_registered) {
        atexit(remove_temps);
        temps_registered = true;
    }
    temps.emplace_back(path);
}

void forget_temp(const char *path)
{
    for (size_t i = 0; i < temps.size(); i++)
        if (temps[i] == path) {
            temps.erase(temps.begin() + static_cast<long>(i));
            return;
        }
}

int patchdir_2_mem(const char *path, char letter, bool skip_hidden)
{
    struct stat st;
    if (check_no_link(path, st))
        return 1;
    if (S_ISREG(st.st_mode)) {
        if (!ends_in_jar(path)) {
            fprintf(stderr, _("File %s must be in jar format.\n"), path);
            return 1;
        }
        jar_area jars;
        char *unpacked = jars.unpack(path, path);
        if (!unpacked)
            return 9;
        free(unpacked);
        // Every patch directory the archive held is loaded.
        DIR *d = opendir(jars.dir);
        while (dirent *e = d ? readdir(d) : nullptr) {
            std::string sub = join(jars.dir, e->d_name);
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0 &&
                lstat(sub.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
                patch_2_mem(sub.c_str(), letter);
        }
        if (d)
            closedir(d);
        return 0;
    }
    if (!S_ISDIR(st.st_mode)) {
        fprintf(stderr, _("File not a directory - %s.\n"), path);
        return 1;
    }
    DIR *d = opendir(path);
    if (!d) {
        fprintf(stderr, _("Cannot open directory %s.\n"), path);
        return 1;
    }
    // An entry that cannot be read is named and passed over: every other
    // patch is still loaded, and the result says that one was missed.
    jar_area jars;
    int result = 0;
    for (;;) {
        errno = 0;
        dirent *e = readdir(d);
        if (!e) {
            if (errno != 0) {
                fprintf(stderr, _("Cannot read directory %s.\n"), path);
                result = 9;
            }
            break;
        }
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0)
            continue;
        if (skip_hidden && e->d_name[0] == '.')
            continue;
        std::string entry = join(path, e->d_name);
        if (lstat(entry.c_str(), &st) != 0) {
            fprintf(stderr, _("Cannot check name %s.\n"), entry.c_str());
            result = 9;
        } else if (S_ISDIR(st.st_mode)) {
            int fd = open(entry.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (fd < 0) {
                fprintf(stderr, _("Cannot open directory %s.\n"), entry.c_str());
                result = 9;
                continue;
            }
            close(fd);
            patch_2_mem(entry.c_str(), letter);
        } else if (S_ISREG(st.st_mode) && ends_in_jar(e->d_name)) {
            if (!jars.load(entry.c_str(), entry.c_str(), letter))
                result = 9;
        }
    }
    closedir(d);
    return result;
}

int patchlist_2_mem(const char *dir, const char *list_file, char letter)
{
    int result = 0;
    line_reader in;
    if (!in.open(list_file)) {
        fprintf(stderr, _("Cannot open file containing list of patches %s\n"), list_file);
        exit(1);
    }
    jar_area jars;
    while (char *id = in.next()) {
        // An id is one path component; anything else names no patch here.
        if (!safe_component(id))
            continue;
        std::string path = join(dir, id);
        std::string archive = path + ".jar";
        struct stat st;
        if (lstat(path.c_str(), &st) == 0) {
            if (S_ISDIR(st.st_mode))
                patch_2_mem(path.c_str(), letter);
        } else if (lstat(archive.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            if (!jars.load(archive.c_str(), path.c_str(), letter))
                result = 9;
        }
    }
    return result;
}

void patcharg_2_mem(const char *dir, char *const *ids, int count, char letter)
{
    for (int i = 0; i < count; i++) {
        if (!safe_component(ids[i]))
            continue;
        std::string path = join(dir, ids[i]);
        struct stat st;
        if (lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            patch_2_mem(path.c_str(), letter);
    }
}

int is_patchlist(const char *path)
{
    struct stat st;
    if (lstat(path, &st) != 0) {
        fprintf(stderr, _("Cannot check name %s.\n"), path);
        return 0;
    }
    if (!S_ISREG(st.st_mode))
        return 0;
    return ends_in_jar(base_name(path)) ? 0 : 1;
}

char *CreateTempDir()
{
    // mkdtemp makes a fresh private directory in one step, so no other user
    // can plant a name between the choice and the creation.
    std::string tmpl = std::string(sys_path(SP_VARTMP)) + "/ptchUXXXXXX";
    char *path = xstrdup(tmpl.c_str());
    if (!mkdtemp(path)) {
        fprintf(stderr, _("Cannot create directory %s.\n"), tmpl.c_str());
        free(path);
        return nullptr;
    }
    remember_temp(path);
    return path;
}

char *ExtractJarFile(const char *archive, const char *target)
{
    // -W keeps "*" from crossing "/", so only the top-level patchinfo and
    // the package pkginfo files match; unzip refuses "../" members itself.
    // A relative path gets a directory part, so that a name beginning with
    // "-" reaches unzip as the archive and not as options.
    std::string zip = archive[0] == '/' ? std::string(archive) : std::string("./") + archive;
    const char *argv[] = {sys_path(SP_UNZIP), "-qo", "-W",   zip.c_str(), "*/patchinfo",
                          "*/*/pkginfo",      "-d",  target, nullptr};
    int status = execCmdArray(const_cast<char *const *>(argv));
    // Archives share the target, and unzip writes through a link that an
    // earlier archive left there ("X/patchinfo" -> anywhere, then
    // "X/patchinfo/pkginfo"): no link outlives its own extraction.
    nftw(target, rm_link, 16, FTW_PHYS);
    if (status != 0) {
        fprintf(stderr, _("Cannot unzip %s.\n"), archive);
        return nullptr;
    }
    std::string name = base_name(archive);
    name.resize(name.size() - 4);
    std::string patch = join(target, name.c_str());
    char *r = static_cast<char *>(malloc(patch.size() + 1));
    if (!r) {
        perror(nullptr);
        return nullptr;
    }
    memcpy(r, patch.c_str(), patch.size() + 1);
    return r;
}

namespace
{

std::vector<std::string> remote_fstypes;
bool fstypes_loaded;

void load_fstypes()
{
    if (fstypes_loaded)
        return;
    fstypes_loaded = true;
    line_reader in;
    if (!in.open(sys_path(SP_FSTYPES))) {
        remote_fstypes = {"nfs", "autofs", "cachefs"};
        return;
    }
    while (char *line = in.next())
        remote_fstypes.emplace_back(line);
}

// Decodes the octal escapes (\040 and the like) of a mount table field.
std::string unescape(const char *s)
{
    std::string r;
    for (; *s; s++) {
        if (s[0] == '\\' && s[1] >= '0' && s[1] <= '3' && s[2] >= '0' && s[2] <= '7' &&
            s[3] >= '0' && s[3] <= '7') {
            r += static_cast<char>((s[1] - '0') * 64 + (s[2] - '0') * 8 + (s[3] - '0'));
            s += 3;
        } else {
            r += *s;
        }
    }
    return r;
}

} // namespace

int is_remote_mount(const char *path)
{
    // The system mount table when present; Linux keeps its own in /proc.
    line_reader in;
    bool mnttab = in.open(sys_path(SP_MNTTAB));
    if (!mnttab && !in.open(sys_path(SP_PROC_MOUNTS)))
        exit(1);
    load_fstypes();
    while (char *line = in.next()) {
        const char *sep = mnttab ? "\t" : " ";
        char *save = nullptr;
        char *special = strtok_r(line, sep, &save);
        char *mpoint = special ? strtok_r(nullptr, sep, &save) : nullptr;
        char *type = mpoint ? strtok_r(nullptr, sep, &save) : nullptr;
        if (!type || !*type)
            continue;
        std::string mp = mnttab ? std::string(mpoint) : unescape(mpoint);
        size_t tl = strlen(type);
        for (const std::string &rt : remote_fstypes) {
            if (rt.compare(0, tl, type) == 0 && rt.size() >= tl &&
                strncmp(path, mp.c_str(), mp.size()) == 0)
                return 1;
        }
    }
    return 0;
}

int cp_patches_to_local_dir(const char *source, char **local_dir)
{
    static bool dir_created;
    if (!*local_dir && !dir_created) {
        std::string tmpl = std::string(sys_path(SP_VARTMP)) + "/TmpDXXXXXX";
        char *path = xstrdup(tmpl.c_str());
        if (!mkdtemp(path)) {
            fprintf(stderr, _("Cannot create directory %s.\n"), tmpl.c_str());
            free(path);
            return 0;
        }
        chmod(path, 0755);
        remember_temp(path);
        dir_created = true;
        *local_dir = path;
    }
    if (!*local_dir)
        return 0;
    const char *argv[] = {sys_path(SP_CP), "-rf", source, *local_dir, nullptr};
    if (execCmdArray(const_cast<char *const *>(argv)) != 0) {
        remove_tree(*local_dir);
        return 0;
    }
    return 1;
}
