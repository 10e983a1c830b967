/*
 * Keeps zones as lines of a text registry and acts on them with flock, bind mounts, mount
 * namespaces and chroot. A caller sets the zone root first, since paths are built from it at each
 * use, may name zones in the spec, and then takes a zone_list, a snapshot of the registry narrowed
 * to that spec. Locks and state changes go by position in the snapshot, while zone_exec and
 * zone_mount_dir read the registry afresh and so see states written in between. The spec, the root
 * and the saved filesystem state are plain process-wide variables, so the calls belong on one
 * thread.
 */
#include "zones.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sched.h>
#include <string>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace
{

std::string zroot; // zone root; "" is the running system
// Zone names asked for; when empty, zone_list_get applies no restriction.
std::vector<std::string> spec;

// One parsed registry line plus what a list adds to it. The state stays as loaded, even after
// zone_list_change_state, which is what gives zone_list_restore_state a value to go back to.
struct zone_entry {
    std::string name, id, path, scratch;
    int state = 0;
    std::vector<std::string> inherited;
    // Points into the strings of inherited and ends with a null. Changing inherited after
    // zone_list_get has filled this would leave the pointers dangling.
    std::vector<char *> inherited_c;
    int lock_fd = -1;
};

// Plain concatenation, so p has to start with a slash: root "/alt" and "/etc" give "/alt/etc".
std::string under(const std::string &p)
{
    return zroot + p;
}

// Accepts 1 to 64 ASCII letters, digits, '_', '.' and '-', starting with a letter or digit. This
// bars '/', ':' and "..", so a name fits both a registry field and a lock file name.
bool valid_name(const char *s)
{
    auto ok = [](char c, bool first) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               (!first && (c == '_' || c == '.' || c == '-'));
    };
    size_t n = strlen(s);
    if (n == 0 || n > 64)
        return false;
    for (size_t i = 0; i < n; i++)
        if (!ok(s[i], i == 0))
            return false;
    return true;
}

// Empty fields are kept, so field positions stay fixed: "a::b" gives "a", "", "b", and "" gives
// one empty string.
std::vector<std::string> split(const std::string &s, char sep)
{
    std::vector<std::string> r;
    size_t b = 0;
    for (;;) {
        size_t e = s.find(sep, b);
        r.push_back(s.substr(b, e == std::string::npos ? e : e - b));
        if (e == std::string::npos)
            return r;
        b = e + 1;
    }
}

// Values after these options are secrets and never reach the log.
bool secret_option(const char *a)
{
    return !strcmp(a, "-P") || !strcmp(a, "-k") || !strcmp(a, "-x");
}

// Best effort: a log that cannot be opened or written does not fail the operation. Text and
// newline go out in one appending write, so that lines of several processes do not mix.
void log_line(const std::string &text)
{
    std::string dir = under("/var/log");
    int fd = open((dir + "/orvane-zones.log").c_str(),
                  O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0)
        return;
    std::string line = text + "\n";
    ssize_t w = write(fd, line.data(), line.size());
    (void)w;
    close(fd);
}

// True when a faults line is op, or op followed by a blank and more; rest
// receives the more ("" for op alone).
bool fault_line(const std::string &op, std::string &rest)
{
    FILE *f = fopen(under("/etc/orvane/zones/faults").c_str(), "re");
    if (!f)
        return false;
    char buf[256];
    bool hit = false;
    while (!hit && fgets(buf, sizeof buf, f)) {
        buf[strcspn(buf, "\n")] = '\0';
        std::string line = buf;
        // The blank belongs to the compared prefix: for op "exec web" the line "exec web 3"
        // matches with rest "3", but "exec web2" does not.
        if (line == op) {
            rest.clear();
            hit = true;
        } else if (line.compare(0, op.size() + 1, op + " ") == 0) {
            rest = line.substr(op.size() + 1);
            hit = true;
        }
    }
    fclose(f);
    return hit;
}

bool fault(const std::string &op)
{
    std::string rest;
    return fault_line(op, rest) && rest.empty();
}

// "boot Z" fails every boot of Z; "boot Z N" only the N-th one this
// process asks for (the boot for a run, after the one for the check).
bool boot_fault(const std::string &zone)
{
    // The count rises whether or not a fault is set. The first request finds no entry and uses 1;
    // the second raises the stored 1 to 2, which is what "boot Z 2" matches.
    static std::vector<std::pair<std::string, int>> boots;
    int n = 1;
    bool seen = false;
    for (auto &b : boots)
        if (b.first == zone) {
            n = ++b.second;
            seen = true;
        }
    if (!seen)
        boots.emplace_back(zone, 1);
    std::string rest;
    return fault_line("boot " + zone, rest) && (rest.empty() || rest == std::to_string(n));
}

// Reads the registry; false when it exists but cannot be read.
bool read_index(std::vector<zone_entry> &out)
{
    std::string path = under("/etc/orvane/zones/index");
    FILE *f = fopen(path.c_str(), "re");
    // A missing registry counts as an empty one, so only other errors give false.
    if (!f)
        return errno == ENOENT;
    char *line = nullptr;
    size_t cap = 0;
    ssize_t n;
    while ((n = getline(&line, &cap, f)) >= 0) {
        std::string s(line, static_cast<size_t>(n));
        if (!s.empty() && s.back() == '\n')
            s.pop_back();
        if (s.empty() || s[0] == '#')
            continue;
        std::vector<std::string> fld = split(s, ':');
        // Unusable lines are skipped instead of failing the whole load. The path needs its leading
        // slash because under() adds none.
        if (fld.size() < 4 || !valid_name(fld[0].c_str()) || fld[3].empty() || fld[3][0] != '/')
            continue;
        zone_entry z;
        z.name = fld[0];
        z.id = fld[1];
        z.state = atoi(fld[2].c_str());
        z.path = fld[3];
        if (fld.size() > 4)
            z.scratch = fld[4];
        // split would turn an empty field into one empty directory name, so that case is kept out.
        if (fld.size() > 5 && !fld[5].empty())
            z.inherited = split(fld[5], ',');
        out.push_back(std::move(z));
    }
    free(line);
    fclose(f);
    return true;
}

// Rewrites one zone's state in the registry: a new file renamed over the
// old one, under the registry lock.
bool write_state(const std::string &name, int state)
{
    std::string dir = under("/etc/orvane/zones");
    // The lock has a file of its own because the rename below replaces index; a lock on the old
    // file would not exclude a process that opens the new one.
    int lk = open((dir + "/index.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lk < 0 || flock(lk, LOCK_EX) != 0) {
        if (lk >= 0)
            close(lk);
        return false;
    }
    bool ok = false;
    std::string path = dir + "/index", tmp = dir + "/index.new";
    FILE *in = fopen(path.c_str(), "re");
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    FILE *out = fd >= 0 ? fdopen(fd, "w") : nullptr;
    if (in && out) {
        char *line = nullptr;
        size_t cap = 0;
        ssize_t n;
        while ((n = getline(&line, &cap, in)) >= 0) {
            std::string s(line, static_cast<size_t>(n));
            std::vector<std::string> fld = split(s, ':');
            // The newline is still attached to the last field. With four or more fields that is
            // not the state field, so it survives: "web:3:4:/zones/web" with state 7 becomes
            // "web:3:7:/zones/web".
            if (fld.size() >= 4 && fld[0] == name) {
                fld[2] = std::to_string(state);
                s.clear();
                for (size_t i = 0; i < fld.size(); i++)
                    s += (i ? ":" : "") + fld[i];
            }
            fputs(s.c_str(), out);
        }
        free(line);
        // The data has to be on disk before the rename, or a crash could leave the registry name
        // on a partial file.
        ok = fflush(out) == 0 && fsync(fileno(out)) == 0;
    }
    // fclose also closes fd, so fd is closed by hand only when fdopen gave no stream. It stands
    // first in the expression so that it runs even when ok is already false.
    if (out)
        ok = fclose(out) == 0 && ok;
    else if (fd >= 0)
        close(fd);
    if (in)
        fclose(in);
    // The rename swaps the file in one step: a reader sees the old registry or the new one, which
    // is why read_index takes no lock.
    ok = ok && rename(tmp.c_str(), path.c_str()) == 0;
    if (!ok)
        unlink(tmp.c_str());
    close(lk);
    return ok;
}

// The defaults describe the global zone and stay in force when the marker file is missing or does
// not parse.
struct marker {
    std::string name = "global";
    int id = 0;
};

// Uses the path without under(), because the question is where this process runs, not which root
// it administers.
marker read_marker()
{
    marker m;
    FILE *f = fopen("/etc/orvane/zone-root", "re");
    if (!f)
        return m;
    char buf[256];
    if (fgets(buf, sizeof buf, f)) {
        buf[strcspn(buf, "\n")] = '\0';
        char *colon = strchr(buf, ':');
        if (colon) {
            *colon = '\0';
            if (valid_name(buf)) {
                m.name = buf;
                m.id = atoi(colon + 1);
            }
        }
    }
    fclose(f);
    return m;
}

int openat2_fd(int dirfd, const char *path, int flags, unsigned long long resolve)
{
    // Zeroing the structure leaves mode at 0, which openat2 demands when no file is created.
    open_how how{};
    how.flags = static_cast<unsigned long long>(flags);
    how.resolve = resolve;
    return static_cast<int>(syscall(SYS_openat2, dirfd, path, &how, sizeof how));
}

// Opens a directory inside a zone root without following any link and
// without leaving the root; creates missing components when asked.
int open_in_zone(const std::string &root, const std::string &rel, bool create)
{
    int rfd = open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
    if (rfd < 0)
        return -1;
    const unsigned long long how = RESOLVE_IN_ROOT | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    int fd = rfd;
    for (const std::string &part : split(rel, '/')) {
        if (part.empty())
            continue;
        if (part == "..") {
            fd = -1;
            break;
        }
        // The result is not checked: the directory often exists already, and another failure shows
        // up in the open that follows.
        if (create)
            mkdirat(fd, part.c_str(), 0755);
        // Each lookup covers one component, relative to the descriptor before it, and fails on a
        // symbolic link. O_PATH is enough for walking on and for naming the directory in a mount.
        int next = openat2_fd(fd, part.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC, how);
        if (fd != rfd)
            close(fd);
        fd = next;
        if (fd < 0)
            break;
    }
    // When rel has no components, rfd itself is the result and must stay open.
    if (fd != rfd)
        close(rfd);
    return fd;
}

// Lets mount and umount2 reach the directory a descriptor holds without walking a path that may
// have changed. The name is good only while fd is open in this process.
std::string fd_path(int fd)
{
    return "/proc/self/fd/" + std::to_string(fd);
}

// Binds src read-only onto the directory rel inside root, reached without
// following links. The descriptor names the directory under the mount, so
// the read-only remount goes through a second lookup that sees the mount.
bool bind_ro(const std::string &src, const std::string &root, const std::string &rel, bool create)
{
    int fd = open_in_zone(root, rel, create);
    if (fd < 0)
        return false;
    // The kernel ignores a read-only flag on the first bind, so it takes the remount below to set
    // it.
    bool ok = mount(src.c_str(), fd_path(fd).c_str(), nullptr, MS_BIND | MS_REC, nullptr) == 0;
    close(fd);
    if (!ok)
        return false;
    fd = open_in_zone(root, rel, false);
    ok = fd >= 0 && mount(nullptr, fd_path(fd).c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY,
                          nullptr) == 0;
    if (fd >= 0)
        close(fd);
    return ok;
}

std::string fs_state_file()
{
    return under("/var/run/orvane/svc/filesystem-local");
}
// The word found before the first local_fs_enable; empty stands for no file.
std::string fs_saved;
// Set from the first local_fs_enable until the restore, so that a second enable does not save
// "online" as the old word.
bool fs_changed;

std::string read_word(const std::string &path)
{
    FILE *f = fopen(path.c_str(), "re");
    if (!f)
        return "";
    char buf[64] = "";
    if (!fgets(buf, sizeof buf, f))
        buf[0] = '\0';
    fclose(f);
    buf[strcspn(buf, "\n")] = '\0';
    return buf;
}

bool write_word(const std::string &path, const std::string &word)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0)
        return false;
    std::string s = word + "\n";
    // A short write counts as failure, and so does an error from close, which runs in either case.
    bool ok = write(fd, s.data(), s.size()) == static_cast<ssize_t>(s.size());
    return close(fd) == 0 && ok;
}

int mount_seq;

} // namespace

// The entries keep registry order. The pos arguments index this vector, which does not change size
// once zone_list_get has returned it.
struct zone_list {
    std::vector<zone_entry> z;
};

// Held by descriptor from the moment of mounting, so unmounting reaches
// the same directory whatever the zone's administrator renames or links
// in between.
struct zone_mount {
    // mountpoint is the path from the running system and serves the log; leaf is the last
    // component, removed relative to parent_fd.
    std::string zone, mountpoint, leaf;
    // -1 marks a step that did not succeed, so zone_unmount_dir also takes a half-built handle.
    int mount_fd = -1, parent_fd = -1;
};

struct scratch_map {
    std::vector<std::pair<std::string, std::string>> pairs;
};

// Checks the spelling only; whether the zone exists is left to zone_spec_verify.
int zone_spec_add(const char *name)
{
    if (!valid_name(name))
        return -1;
    spec.emplace_back(name);
    return 0;
}

int zone_spec_verify()
{
    std::vector<zone_entry> all;
    read_index(all);
    for (const std::string &s : spec) {
        // The global zone passes without a registry line.
        if (s == "global")
            continue;
        bool found = false;
        for (const zone_entry &z : all)
            found = found || z.name == s;
        if (!found) {
            fprintf(stderr, "Zone <%s> does not exist.\n", s.c_str());
            return -1;
        }
    }
    return 0;
}

// An empty spec gives 0 here, although zone_list_get takes it as no restriction; that is why
// zone_list_get tests for empty first.
int zone_spec_includes(const char *name)
{
    for (const std::string &s : spec)
        if (s == name)
            return 1;
    return 0;
}

int zone_spec_global_only()
{
    // An empty spec stands for all zones, so it must not count as global only.
    if (spec.empty())
        return 0;
    for (const std::string &s : spec)
        if (s != "global")
            return 0;
    return 1;
}

void zone_spec_clear()
{
    spec.clear();
}

// The text lives in a static string that the next call overwrites, so a caller who needs it longer
// has to copy it.
const char *current_zone_name()
{
    static std::string name;
    name = read_marker().name;
    return name.c_str();
}

int current_zone_id()
{
    return read_marker().id;
}
int in_global_zone()
{
    return current_zone_id() == 0 ? 1 : 0;
}

int non_global_zones_exist()
{
    std::vector<zone_entry> all;
    read_index(all);
    return all.empty() ? 0 : 1;
}

// Null and "/" both become "", and "/alt//" becomes "/alt". The change also affects lists already
// loaded, so lock, change and restore calls that belong together need the same root.
void set_zone_root(const char *root)
{
    zroot = root ? root : "";
    while (!zroot.empty() && zroot.back() == '/')
        zroot.pop_back();
}

// The caller frees the result with zone_list_free. Null means an unreadable registry; a missing
// one, or a spec without a match, gives an empty list.
zone_list *zone_list_get()
{
    auto *l = new zone_list;
    if (!read_index(l->z)) {
        delete l;
        return nullptr;
    }
    if (!spec.empty()) {
        std::vector<zone_entry> keep;
        for (zone_entry &z : l->z)
            if (zone_spec_includes(z.name.c_str()))
                keep.push_back(std::move(z));
        l->z = std::move(keep);
    }
    // Filled last, when filtering has settled the entries. The closing null is added for zones
    // without inherited directories too, so their array is empty, not null.
    for (zone_entry &z : l->z) {
        for (std::string &d : z.inherited)
            z.inherited_c.push_back(d.data());
        z.inherited_c.push_back(nullptr);
    }
    return l;
}

void zone_list_free(zone_list *list)
{
    if (!list)
        return;
    // Closing the descriptors releases the locks, without the log lines of zones_unlock.
    for (zone_entry &z : list->z)
        if (z.lock_fd >= 0)
            close(z.lock_fd);
    delete list;
}

// Null for a position outside the list, so a caller can count pos up until zone_list_name returns
// null.
static zone_entry *at(zone_list *list, int pos)
{
    if (!list || pos < 0 || static_cast<size_t>(pos) >= list->z.size())
        return nullptr;
    return &list->z[static_cast<size_t>(pos)];
}

const char *zone_list_name(zone_list *list, int pos)
{
    zone_entry *z = at(list, pos);
    return z ? z->name.c_str() : nullptr;
}

int zone_list_state(zone_list *list, int pos)
{
    zone_entry *z = at(list, pos);
    return z ? z->state : -1;
}

const char *zone_list_scratch_name(zone_list *list, int pos)
{
    zone_entry *z = at(list, pos);
    return z && !z->scratch.empty() ? z->scratch.c_str() : nullptr;
}

char **zone_list_inherited_dirs(zone_list *list, int pos)
{
    zone_entry *z = at(list, pos);
    return z ? z->inherited_c.data() : nullptr;
}

// Writes the registry but leaves z->state alone. Loaded as 2, then changed to 4 and to 7, the zone
// is still restored to 2. Each call with a valid position counts as one boot request for
// boot_fault.
int zone_list_change_state(zone_list *list, int pos, int state)
{
    zone_entry *z = at(list, pos);
    if (!z || boot_fault(z->name) || !write_state(z->name, state))
        return 0;
    log_line("state " + z->name + " " + std::to_string(z->state) + "->" + std::to_string(state));
    return 1;
}

// Needs the list taken before the change; a later one would hold the changed state as its own.
int zone_list_restore_state(zone_list *list, int pos)
{
    zone_entry *z = at(list, pos);
    if (!z || fault("restore " + z->name) || !write_state(z->name, z->state))
        return 0;
    log_line("restore " + z->name + " ->" + std::to_string(z->state));
    return 1;
}

// All or nothing: if one lock fails, every lock the list holds is released, including those from
// an earlier call. Zones already locked through this list are skipped.
int zones_lock(zone_list *list, int)
{
    if (!list)
        return 0;
    std::string dir = under("/var/run/orvane/zones");
    for (size_t i = 0; i < list->z.size(); i++) {
        zone_entry &z = list->z[i];
        if (z.lock_fd >= 0)
            continue;
        int fd = fault("lock " + z.name) ? -1
                                         : open((dir + "/" + z.name + ".lock").c_str(),
                                                O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        // LOCK_NB makes a zone held elsewhere fail at once instead of waiting.
        if (fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) != 0) {
            close(fd);
            fd = -1;
        }
        if (fd < 0) {
            zones_unlock(list, 0);
            return 0;
        }
        z.lock_fd = fd;
        log_line("lock " + z.name + " 4");
    }
    return 1;
}

int zones_unlock(zone_list *list, int)
{
    if (!list)
        return 0;
    for (zone_entry &z : list->z)
        if (z.lock_fd >= 0) {
            // Closing ends the lock, but the lock file stays: removing it could let two processes
            // lock different files under one name.
            close(z.lock_fd);
            z.lock_fd = -1;
            log_line("unlock " + z.name);
        }
    return 1;
}

// The parent prepares strings and descriptors, then the child builds its own mount namespace,
// binds what the program needs, changes root and executes. The mounts end with that namespace, so
// the parent has none to undo.
int zone_exec(const char *target, const char *prog, char *const argv[], const char *capture)
{
    std::vector<zone_entry> all;
    read_index(all);
    const zone_entry *zone = nullptr;
    bool scratch = false;
    for (const zone_entry &z : all) {
        // A zone name counts only in state 4 and a scratch name only in state 7, so the matching
        // branch also decides which root is used.
        if (z.name == target && z.state == 4)
            zone = &z;
        else if (!z.scratch.empty() && z.scratch == target && z.state == 7) {
            zone = &z;
            scratch = true;
        }
    }
    std::string line = std::string("exec ") + target;
    for (int i = 0; argv[i]; i++)
        line += std::string(" ") + (i > 0 && secret_option(argv[i - 1]) ? "***" : argv[i]);
    // Logged before the target is checked, so refused runs appear too.
    log_line(line);
    if (!zone || fault("exec " + zone->name))
        return 125;
    // "signal Z N": the caller gets signal N as the program starts in Z,
    // as from a terminal in the middle of the run.
    std::string sig;
    if (fault_line("signal " + zone->name, sig) && !sig.empty())
        kill(getpid(), atoi(sig.c_str()));
    std::string zone_root = under(zone->path + "/root");
    std::string root = scratch ? under(zone->path + "/scratch") : zone_root;
    int out = -1;
    if (capture) {
        // Without O_CREAT the capture file has to exist already; its old content is dropped.
        out = open(capture, O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW);
        if (out < 0)
            return 126;
    }
    // The environment the program gets: a fixed search path and the
    // caller's language settings, nothing else.
    std::vector<std::string> envs = {"PATH=/usr/sbin:/usr/bin"};
    for (char **e = environ; *e; e++)
        if (!strncmp(*e, "LANG=", 5) || !strncmp(*e, "LC_", 3) || !strncmp(*e, "LANGUAGE=", 9))
            envs.emplace_back(*e);
    std::vector<char *> envp;
    for (std::string &s : envs)
        envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> sources;
    for (const std::string &d : zone->inherited)
        sources.push_back(under(d));

    pid_t pid = fork();
    if (pid < 0) {
        if (out >= 0)
            close(out);
        return -1;
    }
    // The child leaves through _exit so that it neither flushes stdio buffers copied from the
    // parent nor runs the parent's exit handlers.
    if (pid == 0) {
        // Where "/" is a shared mount, the binds below would spread back to the host without
        // MS_PRIVATE.
        if (unshare(CLONE_NEWNS) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            _exit(126);
        // A mounted zone's scratch root runs the global zone's programs too.
        for (size_t i = 0; i < zone->inherited.size(); i++)
            if (!bind_ro(sources[i], zone_root, zone->inherited[i], false) ||
                (scratch && !bind_ro(sources[i], root, zone->inherited[i], false)))
                _exit(126);
        // The kernel's views a program expects, where the zone has room for them.
        for (const char *dir : {"/proc", "/dev"}) {
            int fd = open_in_zone(root, dir, false);
            // A zone without the directory gives -1 and is passed over; only a failed mount ends
            // the run.
            if (fd >= 0 && mount(dir, fd_path(fd).c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
                _exit(126);
            if (fd >= 0)
                close(fd);
        }
        // The zone's own root appears at /a in a scratch run. MS_REC carries along the inherited
        // directories bound into it, so this has to follow that loop.
        if (scratch) {
            int fd = open_in_zone(root, "/a", false);
            if (fd < 0 || mount(zone_root.c_str(), fd_path(fd).c_str(), nullptr, MS_BIND | MS_REC,
                                nullptr) != 0)
                _exit(126);
            close(fd);
        }
        // chroot leaves the working directory outside the new root, so chdir must follow. Both
        // come after the mounts, whose sources are host paths.
        if (chroot(root.c_str()) != 0 || chdir("/") != 0)
            _exit(126);
        if (out >= 0 && dup2(out, STDOUT_FILENO) < 0)
            _exit(126);
        // prog is resolved inside the new root and without a PATH search. execve returns only on
        // failure, reported as 127.
        execve(prog, argv, envp.data());
        _exit(127);
    }
    if (out >= 0)
        close(out);
    int status;
    // A signal handler in the parent can interrupt the wait; it is resumed so that the child is
    // still reaped.
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR)
            return -1;
    return WIFSIGNALED(status) ? -1 : WEXITSTATUS(status);
}

// The mount is made in the caller's namespace, so children that zone_exec forks later inherit it.
// On failure 0 is returned and neither path nor *handle is written.
int zone_mount_dir(const char *zone, const char *dir, const char *label, zone_mount **handle,
                   char *path, size_t path_size)
{
    std::vector<zone_entry> all;
    read_index(all);
    const zone_entry *z = nullptr;
    for (const zone_entry &e : all)
        if (e.name == zone)
            z = &e;
    if (!z || fault(std::string("mount ") + zone))
        return 0;
    // Label "pkg", process 812 and the first mount give "/var/run/orvane/pkg.812.1"; the counter
    // separates mounts within one process.
    std::string rel = "/var/run/orvane/" + std::string(label) + "." + std::to_string(getpid()) +
                      "." + std::to_string(++mount_seq);
    std::string root = under(z->path + "/root");
    std::string parent = rel.substr(0, rel.rfind('/')), leaf = rel.substr(rel.rfind('/') + 1);
    bool ok = bind_ro(dir, root, rel, true);
    auto *h = new zone_mount{zone, root + rel, leaf};
    h->parent_fd = open_in_zone(root, parent, false);
    // Opened after the mount, so the descriptor names the mounted directory and not the one it
    // covers.
    if (ok)
        h->mount_fd = open_in_zone(root, rel, false);
    if (!ok || h->mount_fd < 0) {
        zone_unmount_dir(h);
        return 0;
    }
    snprintf(path, path_size, "%s", rel.c_str());
    *handle = h;
    log_line(std::string("mount ") + zone + " " + dir + " " + rel);
    return 1;
}

// Frees the handle whether or not the unmount succeeds, so it must not be used again after a
// return of 0.
int zone_unmount_dir(zone_mount *handle)
{
    if (!handle)
        return 0;
    // mount_fd itself keeps the mount busy, so a plain unmount would fail; MNT_DETACH takes it out
    // of the tree at once.
    bool ok = handle->mount_fd >= 0 && umount2(fd_path(handle->mount_fd).c_str(), MNT_DETACH) == 0;
    if (handle->mount_fd >= 0)
        close(handle->mount_fd);
    if (handle->parent_fd >= 0) {
        // Has to follow the unmount, since a directory in use as a mount point cannot be removed.
        // With AT_REMOVEDIR a directory that has contents stays.
        unlinkat(handle->parent_fd, handle->leaf.c_str(), AT_REMOVEDIR);
        close(handle->parent_fd);
    }
    if (ok)
        log_line("unmount " + handle->zone + " " + handle->mountpoint);
    delete handle;
    return ok ? 1 : 0;
}

int local_fs_enable()
{
    if (fault("fs_enable"))
        return 0;
    if (!fs_changed) {
        fs_saved = read_word(fs_state_file());
        fs_changed = true;
    }
    log_line("fs_enable online");
    return write_word(fs_state_file(), "online") ? 1 : 0;
}

int local_fs_restore()
{
    if (!fs_changed)
        return 1;
    if (fault("fs_restore"))
        return 0;
    fs_changed = false;
    log_line("fs_restore " + fs_saved);
    // An empty word means there was no file before, so the file is removed; one already gone
    // counts as success.
    if (fs_saved.empty())
        return unlink(fs_state_file().c_str()) == 0 || errno == ENOENT ? 1 : 0;
    return write_word(fs_state_file(), fs_saved) ? 1 : 0;
}

// The argument is not read; the location follows set_zone_root. The result is null when the file
// cannot be opened and otherwise goes to scratch_map_close.
scratch_map *scratch_map_open(const char *)
{
    FILE *f = fopen(under("/etc/orvane/scratchmap").c_str(), "re");
    if (!f)
        return nullptr;
    auto *m = new scratch_map;
    char buf[300];
    while (fgets(buf, sizeof buf, f)) {
        char a[130], b[130];
        // A width of 129 leaves room for the NUL in each 130-byte buffer. Lines with fewer than
        // two words are passed over.
        if (sscanf(buf, "%129s %129s", a, b) == 2)
            m->pairs.emplace_back(a, b);
    }
    fclose(f);
    return m;
}

int scratch_map_is_scratch(const char *name)
{
    scratch_map *m = scratch_map_open("");
    int r = 0;
    if (m)
        for (auto &p : m->pairs)
            r = r || p.first == name;
    // The map may be null here, which delete accepts.
    scratch_map_close(m);
    return r;
}

// Searches the first column and gives the second; the first match wins. buf is written only when 1
// is returned, cut to size if needed.
int scratch_map_reverse(scratch_map *map, const char *scratch, char *buf, size_t size)
{
    if (!map)
        return 0;
    for (auto &p : map->pairs)
        if (p.first == scratch) {
            snprintf(buf, size, "%s", p.second.c_str());
            return 1;
        }
    return 0;
}

void scratch_map_close(scratch_map *map)
{
    delete map;
}

void pkg_error(const char *msg)
{
    // No newline is added, so msg brings its own. Passing it as an argument keeps a '%' in it from
    // being read as a format.
    fprintf(stderr, "ERROR: %s", msg);
}
