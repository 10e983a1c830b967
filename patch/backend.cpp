/*
 * Builds command lines in the shared patch_arg vector and runs fixinstall, fixremove or an in-zone
 * fixorder with them. A front-end scans its options into that vector, checks the root and the zone
 * list, and after the analysis calls a one-zone or an all-zones runner. The all-zones runners save
 * the passed options, lock and check the zones, print a summary and then act: an install starts
 * with the global zone, a removal ends with it. They read patch types, levels and zone marks from
 * the shared tables. Exit handlers release what an early exit leaves behind.
 */
#include "backend.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "analysis.h"
#include "frontends.h"
#include "memory.h"
#include "msg.h"
#include "reports.h"
#include "sources.h"
#include "sys_paths.h"
#include "tables.h"
#include "zonecheck.h"
#include "zones.h"

// Every non-null entry is a heap copy owned by the vector. The front-ends, the zone check and the
// back-end runs all use this one vector in turn.
char **patch_arg;
// patch_argv counts the entries in use, including a null terminator once one has been appended;
// the limit is the allocated size in entries.
int patch_argv, patch_arg_realloc_limit;

int dry_run;
int script_dependency_check;
int usedZoneList;

// While a run holds the zone locks, exit_root is non-null and tells do_exit_processing to unlock;
// release_zones clears both once the run has ended by itself.
zone_list *exit_zlst;
char *exit_root;
// The value 1 means that a removal runs inside an install that already holds the locks, so the
// removal neither takes nor releases them.
int check_on_lock;

const char skipped_patches_template[] = "/tmp/.patches_were_skippedXXXXXX";
// An empty string means no file exists yet; otherwise this is the name mkstemp made, which is as
// long as the template.
char skipped_patches[sizeof skipped_patches_template];

// hand_over_removal starts the removal front-end through this pointer, within the same process.
int (*fixremove_entry)(int argc, char **argv) = fixremove_main;

namespace
{

// Init empties the vector with the tables.
const bool hooked = (init_hook = clear_patch_arg, true);

// The patch directory mounted into a zone right now, unmounted by the
// exit handler if the process ends before the run does it.
zone_mount *open_mount;

// Runs on every exit() after registration. The mount pointer and the file name are empty when
// there is nothing to undo, and both are reset here, so a repeated call does nothing.
void exit_cleanup()
{
    if (open_mount) {
        zone_unmount_dir(open_mount);
        open_mount = nullptr;
    }
    remove_skipped_patches();
}

// atexit would run a handler once per registration, and both create_skipped_patches and
// all_zones_patching come through here, hence the static flag.
void register_cleanup()
{
    static bool registered;
    if (!registered) {
        atexit(exit_cleanup);
        registered = true;
    }
}

// Called once patches are about to change, so that Ctrl-C cannot stop the run halfway. An ignored
// signal stays ignored across exec, so commands started afterwards inherit this unless they set
// their own handling.
void ignore_interrupts()
{
    signal(SIGINT, SIG_IGN);
}

// Appends copies, so the saved array stays with the caller and can be replayed for each zone. A
// null array adds nothing.
void append_saved(char **saved)
{
    for (char **s = saved; s && *s; s++)
        new_patch_arg(*s);
}

void free_saved(char **saved)
{
    for (char **s = saved; s && *s; s++)
        free(*s);
    free(saved);
}

// All approved patches go onto one command line, lower levels first, since the order of the words
// is the order of for_each_by_level.
void append_approved_by_level()
{
    for_each_by_level('Y', [](int p) { new_patch_arg(patch_word(p)); });
}

// "%s " for each id, "\n" after every eighth; the count.
long print_ids(const int *ids, long n)
{
    for (long i = 0; i < n; i++) {
        printf("%s ", patch_id_a[ids[i]]);
        if ((i + 1) % 8 == 0)
            fputs("\n", stdout);
    }
    return n;
}

// The marks in patch_zone_type_a belong to patches. The 'B' there means rejected in a zone, while
// 'B' in zone_type_a means a zone that the check had to boot.
std::vector<int> with_zone_mark(char mark)
{
    std::vector<int> r;
    for (int p = 0; p < patch_num; p++)
        if (patch_zone_type_a[p] == mark)
            r.push_back(p);
    return r;
}

// What differs between the install and the removal check: the checklist to build, the prefix of
// the result file, the parser that loads a zone's result into the tables, and the closing line of
// a failure.
struct check_kind {
    bool install;
    const char *result_prefix;
    int (*reader)(int, const char *);
    const char *exiting;
};

// A private result file in /var/tmp; "" when none can be made.
std::string result_file(const char *prefix)
{
    // mkstemp replaces the six X characters in place, so the returned string is the real name. The
    // file stays behind empty after the close, and the caller has to unlink it.
    std::string tmpl = std::string(sys_path(SP_VARTMP)) + "/" + prefix + "XXXXXX";
    int fd = mkstemp(tmpl.data());
    if (fd < 0)
        return "";
    close(fd);
    return tmpl;
}

// Leaves through exit(), so the exit handler releases the locks. It does not put a booted zone
// back; callers do that first.
[[noreturn]] void check_failed(const check_kind &k, int status = 1)
{
    fputs(_(" Non-global zone check failed. No change made to the System.\n"), stderr);
    fputs(k.exiting, stderr);
    exit(status);
}

// The message uses the table index z, the library call the list position kept in zone_id_a. A
// failure ends the run only when fatal is set, which check_zones does after a passed check; the
// other callers carry on with their own cleanup or status.
void restore_zone(zone_list *list, int z, bool fatal)
{
    fprintf(stderr, _("Restoring state for non-global zone %s...\n"), zone_name_a[z]);
    if (!zone_list_restore_state(list, zone_id_a[z])) {
        fprintf(stderr, _("Can not restore state for non-global zone %s\n"), zone_name_a[z]);
        if (fatal)
            exit(1);
    }
}

// An interrupt, hang-up or termination during the check step is noted and
// acted on between its steps, so the zone booted for a check goes back
// and the result file goes before the run ends (the exit handler then
// unlocks). An ignored signal stays ignored.
volatile sig_atomic_t check_signal;

// A handler may do very little, so it only stores the number. If several signals arrive before the
// next act(), the last one counts.
void note_signal(int sig)
{
    check_signal = sig;
}

// Installs the handlers for as long as the object lives. When act() ends the run through exit(),
// the destructor does not run, so further signals are still only noted while the exit handlers
// work.
struct check_signals {
    static constexpr int sigs[] = {SIGINT, SIGTERM, SIGHUP};
    struct sigaction old[3];
    check_signals()
    {
        check_signal = 0;
        // The empty braces zero the structure, so sa_flags has no SA_RESTART and a blocking system
        // call can return early with EINTR when a signal comes.
        struct sigaction sa {
        };
        sa.sa_handler = note_signal;
        sigemptyset(&sa.sa_mask);
        for (int i = 0; i < 3; i++) {
            // The old action is read first without changing it, both to see whether the signal is
            // ignored and to have it for the destructor.
            sigaction(sigs[i], nullptr, &old[i]);
            if (old[i].sa_handler != SIG_IGN)
                sigaction(sigs[i], &sa, nullptr);
        }
    }
    ~check_signals()
    {
        for (int i = 0; i < 3; i++)
            sigaction(sigs[i], &old[i], nullptr);
    }
    // Ends the run with status 128 + the signal's number once one came;
    // z is the zone being checked (-1 when none is booted for it).
    void act(zone_list *list, int z, const check_kind &k) const
    {
        // Copied once so that the test and the exit status use the same signal even if another
        // arrives. SIGINT, number 2, gives status 130.
        int sig = check_signal;
        if (!sig)
            return;
        if (z >= 0 && zone_type_a[z] == 'B')
            restore_zone(list, z, false);
        check_failed(k, 128 + sig);
    }
};

// Steps 1 to 5 of both all-zones runs: checklist, lock, and the check of
// every zone by an in-zone fixorder. Returns the locked list and the
// saved options.
zone_list *check_zones(const char *root, const check_kind &k, char ***saved_out)
{
    new_patch_arg(nullptr);
    // The passed options must be copied out now, because the same vector is cleared below to hold
    // the fixorder checklist.
    char **saved = save_arguments();
    *saved_out = saved;
    if (k.install)
        fputs("\n", stdout);
    fputs(_("Preparing checklist for non-global zone check...\n\n"), stdout);
    clear_patch_arg();
    // Entry 0 is the program, entry 1 the sub-command and entry 2 the root. The zone loop rewrites
    // entry 2 by its index, so nothing may be inserted before it.
    new_patch_arg(sys_path(SP_FIXORDER));
    new_patch_arg(k.install ? "local_zone_patches_check" : "local_zone_patches_check_to_remove");
    new_patch_arg("/");
    if (k.install)
        build_install_checklist();
    else
        build_removal_checklist();
    new_patch_arg(nullptr);

    fputs(_("Checking non-global zones...\n\n"), stdout);
    set_zone_root(root);
    zone_list *list = zone_list_get();
    if (!list) {
        fputs(_("Cannot determine list of non-global zones!\n"), stderr);
        exit(1);
    }
    // A removal handed over from an install skips the locking because that install still holds the
    // locks; an install takes them every time.
    if ((k.install || check_on_lock != 1) && !zones_lock(list, ZONE_LOCK_ALL)) {
        zone_list_free(list);
        fputs(_("Cannot lock all zones\n"), stderr);
        exit(1);
    }
    // Recorded only after the lock succeeded. From here to release_zones any exit() unlocks the
    // zones; the failures above leave these two as they were.
    exit_zlst = list;
    free(exit_root);
    // An empty root is stored as "/", so the exit handler gets a real path and can use non-null as
    // its sign that locks are held.
    exit_root = xstrdup(*root ? root : "/");
    static bool registered;
    // A handed-over removal enters this function a second time in the same process, and the
    // handler must still be registered once. It is in place before local_fs_enable, so a failure
    // there is also undone.
    if (!registered) {
        atexit(do_exit_processing);
        registered = true;
    }
    if (in_global_zone() && !local_fs_enable())
        pkg_error(_("Enabling filesystem/local service failed.\n"));

    check_signals signals;
    for (int pos = 0; const char *name = zone_list_name(list, pos); pos++) {
        int z = get_or_create_zone(name);
        // zone_id_a ties the table row to the list position. Everything after the check walks the
        // table and needs this to reach the zone in the list again.
        zone_id_a[z] = pos;
        int state = zone_list_state(list, pos);
        // Zones in these two states are not checked, yet they already have a table row and so
        // still appear in the summary and the later loops.
        if (state == 0 || state == 1)
            continue;
        // States 4 and 7 can be checked as they are; a zone in another state is brought to 4 and
        // marked 'B', so that it is restored after the check and booted again for the run.
        if (state != 4 && state != 7) {
            if (k.install == (*root != '\0'))
                fprintf(stderr, _("Booting non-global %s for patch check...\n"), name);
            if (!zone_list_change_state(list, pos, 4)) {
                fprintf(stderr, _("Failed to boot non-global zone %s\n"), name);
                exit(1);
            }
            zone_type_a[z] = 'B';
        }
        // A signal may have come while the zone was booting; acting now puts it back before the
        // check starts.
        signals.act(list, z, k);
        const char *target = name;
        if (state == 7) {
            // In state 7 the zone is reached by its scratch name and its root is /a inside that
            // environment, so both the target and the root argument change.
            set_patch_arg(2, "/a");
            target = zone_list_scratch_name(list, pos);
        } else {
            set_patch_arg(2, "/");
        }
        std::string file = result_file(k.result_prefix);
        // Starts as failure: if no result file can be made or the scratch name is null, the zone
        // counts as failed although nothing ran in it.
        int r = 1;
        if (!file.empty() && target) {
            r = zone_exec(target, sys_path(SP_FIXORDER), patch_arg, file.c_str());
            k.reader(z, file.c_str());
        }
        if (!file.empty())
            unlink(file.c_str());
        signals.act(list, z, k);
        if (r != 0) {
            // Nothing changed: a zone booted for its check goes back first.
            if (zone_type_a[z] == 'B')
                restore_zone(list, z, false);
            check_failed(k);
        }
        // Fatal here, because patching would otherwise go on with a zone left in a state the check
        // gave it. The 'B' mark stays set for boot_for_run.
        if (zone_type_a[z] == 'B')
            restore_zone(list, z, true);
        // The zone is already back in its own state, so -1 keeps act() from restoring it a second
        // time.
        signals.act(list, -1, k);
    }
    return list;
}

// A file that cannot be opened reads as an empty string. Data is appended by byte count, so
// embedded zero bytes survive.
std::string read_text_file(const char *path)
{
    std::string s;
    FILE *f = fopen(path, "re");
    if (!f)
        return s;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        s.append(buf, n);
    fclose(f);
    return s;
}

void print_comments(int p)
{
    for (int c = 0; c < patch_comments_a[p].num; c++)
        printf("%s\n", patch_comments_a[p].v[c]);
}

// The summary after the check step; true when some zone has work to do.
bool zone_summary(bool install)
{
    // Patches marked 'B' are refused in a zone but do not stop the run, 'A' passed, and 'F' ends
    // the run with status 1. The 'F' test comes last, so the per-zone lists are printed even then.
    std::vector<int> bad = with_zone_mark('B');
    if (!bad.empty())
        fputs(install
                  ? _("\nThe following requested patches rejected on non-global zone.\nEntire "
                      "installation is "
                      "possible but those patches\nwill not be installed on non-global zone.\n\n")
                  : _("\nThe following requested patches rejected on non-global zone.\nEntire "
                      "removal is possible "
                      "but those patches\nwill not be installed on non-global zone.\n\n"),
              stdout);
    for (int p : bad)
        print_comments(p);
    fputs(install ? _("\nThis patch passes the non-global zone check.\n")
                  : _("\nThis patch passes non-global zone check.\n"),
          stdout);
    std::vector<int> good = with_zone_mark('A');
    print_id_list(good.data(), static_cast<long>(good.size()));

    fputs(_("\n\nSummary for zones:\n"), stdout);
    bool work = false;
    for (int z = 0; z < zone_num; z++) {
        printf(_("\nZone %s\n\nRejected patches:\n"), zone_name_a[z]);
        if (zone_bad_patches_a[z].num == 0)
            fputs(_("None.\n"), stdout);
        print_ids(zone_bad_patches_a[z].v, zone_bad_patches_a[z].num);
        fputs(_("\nPatches that passed the dependency check:\n"), stdout);
        if (zone_good_patches_a[z].num == 0)
            fputs(_("None.\n"), stdout);
        print_ids(zone_good_patches_a[z].v, zone_good_patches_a[z].num);
        fputs("\n", stdout);
        work = work || zone_good_patches_a[z].num > 0;
    }

    std::vector<int> fatal = with_zone_mark('F');
    if (install) {
        if (!fatal.empty())
            fputs(_("Fatal failure occurred - impossible to install any patches.\n"), stdout);
        for (int p : fatal)
            print_comments(p);
        if (!fatal.empty())
            exit(1);
    } else {
        if (!fatal.empty())
            fputs(_("\nThe following requested global patches rejected on non-global zone.\nEntire "
                    "patch "
                    "installation is impossible until conflict with this zone\nis resolved.\n"),
                  stdout);
        for (int p : fatal)
            print_comments(p);
        if (!fatal.empty()) {
            fputs(_("Fatal failure occurred - impossible to remove any patches.\n"), stdout);
            exit(1);
        }
    }
    return work;
}

// Only zones marked 'B' by the check are booted again; for the others ok is true at once. When ok
// is false the caller must leave the zone out and count its approved patches as missed.
void boot_for_run(zone_list *list, int z, bool &ok)
{
    ok = true;
    if (zone_type_a[z] != 'B')
        return;
    fprintf(stderr, _("Booting non-global zone %s for patching...\n"), zone_name_a[z]);
    if (!zone_list_change_state(list, zone_id_a[z], 4)) {
        fprintf(stderr,
                _("WARNING - Failed to boot non-global zone %s to apply patches.  This zone may be "
                  "in an "
                  "inconsistent state\n"),
                zone_name_a[z]);
        ok = false;
    }
}

void append_inherited(zone_list *list, int z)
{
    char **dirs = zone_list_inherited_dirs(list, zone_id_a[z]);
    for (char **d = dirs; d && *d; d++) {
        // The prefix takes 21 characters and the terminator one, which leaves 1024 for the
        // directory; snprintf cuts a longer one.
        char buf[1046];
        snprintf(buf, sizeof buf, "inherited-filesystem=%s", *d);
        new_patch_arg("-z");
        new_patch_arg(buf);
    }
}

// The exit handler's record is cleared first, so a later exit() does not unlock again. A
// handed-over removal passes false and leaves the locks to the install around it.
void release_zones(zone_list *list, bool unlock)
{
    exit_zlst = nullptr;
    free(exit_root);
    exit_root = nullptr;
    if (unlock)
        zones_unlock(list, ZONE_LOCK_ALL);
}

} // namespace

// The removal front-end run afresh, in this process, for one patch: new
// tables, a new option scan, the locks kept by check_on_lock. The root and
// the zone list given to the install stay, so the removal works on exactly
// the zones the install holds locked.
void hand_over_removal(const char *root, const char *last)
{
    // Copied before Init() resets the tables, so the arguments stay valid whatever they pointed
    // to.
    std::string r = root, arg = last;
    Init();
    // Zero makes getopt start from scratch on the new argv; otherwise it would go on from where
    // the install's scan stopped.
    optind = 0;
    std::vector<char *> argv{const_cast<char *>(sys_path(SP_FIXREMOVE))};
    if (!r.empty()) {
        argv.push_back(const_cast<char *>("-R"));
        argv.push_back(r.data());
    }
    // The null ends argv but is not counted, hence size minus one below. With root "/r" the vector
    // has five entries and argc is 4.
    argv.push_back(arg.data());
    argv.push_back(nullptr);
    (void)fixremove_entry(static_cast<int>(argv.size()) - 1, argv.data());
}

// Works in either table order: the test runs after each approved patch with the count and the
// singleton seen so far. A singleton alone gives count 1 and no conflict; a second approved patch
// before or after it does.
bool singleton_conflict()
{
    int count = 0, single = -1;
    for (int p = 0; p < patch_num; p++) {
        if (patch_type_a[p] != 'Y')
            continue;
        count++;
        if (patch_singleton_flag_a[p] == 'S')
            single = p;
        if (single >= 0 && count > 1) {
            printf(_("Patch %s must be installed by itself.  Any needed dependencies\nmust be "
                     "installed beforehand "
                     "in a separate invocation of\nfixinstall. No other patches may be installed "
                     "with patch %s.\n"),
                   patch_name_a[single], patch_name_a[single]);
            return true;
        }
    }
    return false;
}

// Every comma-separated word needs its own prefix: "zonelist=a,zonelist=b" adds a and b, while
// "zonelist=a,b" adds a and then exits on the word b.
void parse_zonelist_option(const char *arg)
{
    std::string list = arg;
    size_t b = 0;
    for (;;) {
        size_t e = list.find(',', b);
        std::string word = list.substr(b, e == std::string::npos ? e : e - b);
        if (word.compare(0, 9, "zonelist=") != 0) {
            fprintf(stderr, _("Option <%s> passed to -O is not recognized"), word.c_str());
            exit(1);
        }
        if (zone_spec_add(word.c_str() + 9) == -1)
            exit(1);
        usedZoneList = 1;
        if (e == std::string::npos)
            return;
        b = e + 1;
    }
}

namespace
{

// Returns false for a letter it does not handle, so scan_options can try the program's own
// options. These options are not put into patch_arg here; the runners add them where a command
// needs them.
bool shared_option(int c, const char *arg, frontend_options &o)
{
    switch (c) {
    case 'a':
        dry_run = 1;
        return true;
    case 'e':
        script_dependency_check = 1;
        return true;
    case 'G':
        global_zone_only_option_on();
        return true;
    case 'O':
        parse_zonelist_option(arg);
        return true;
    case 'R':
        o.root = arg;
        return true;
    case 't':
        transition_option();
        o.old_style = true;
        return true;
    default:
        return false;
    }
}

} // namespace

// Leaves patch_arg with the program name and the options to pass on, but no terminator, since the
// runners append more. A letter is tried as a shared option, then as a passed one, then through
// own, and ends in usage().
void scan_options(int argc, char **argv, const char *program, const char *optstring,
                  const char *passed, const char *straight, frontend_options &o,
                  const std::function<bool(int, const char *)> &own, void (*usage)())
{
    new_patch_arg(program);
    // Silences getopt's own messages; an unknown option comes back as '?' and falls through to
    // usage().
    opterr = 0;
    int c;
    while ((c = getopt(argc, argv, optstring)) != -1) {
        if (shared_option(c, optarg, o))
            continue;
        if (strchr(passed, c)) {
            const char *at = strchr(optstring, c);
            // A colon after the letter in optstring means that it takes a value, so only then is
            // optarg passed on.
            pass_option(c, at[1] == ':' ? optarg : nullptr);
            o.old_style = o.old_style || strchr(straight, c);
        } else if (!own || !own(c, optarg)) {
            usage();
        }
    }
    for (int i = optind; i < argc; i++) {
        if (argv[i][0] == '-') {
            fprintf(stderr, _("Patch name %s cannot begin with \"-\".\n"), argv[i]);
            exit(1);
        }
        o.operands.push_back(argv[i]);
    }
    // Needs the complete scan: the root may come from a late -R, and -e makes the test
    // unnecessary.
    diskless_client_test(o.root);
}

// Both a missing root and "/" become the empty string, which the runners take as the running
// system.
std::string start_checked_run(const frontend_options &o)
{
    std::string root = o.root && strcmp(o.root, "/") != 0 ? o.root : "";
    set_zone_root(root.c_str());
    // Must come before the single-zone decision, because valid_zonelist can turn on the
    // global-zone-only option that is tested there.
    if (!valid_zonelist())
        exit(1);
    single_zone_mode_off();
    if (root.empty() && (global_zone_only_option() || !in_global_zone()))
        single_zone_mode_on();
    return root;
}

// With requested_only set, only patches of type 'D' or 'Y' count; otherwise every patch marked 'G'
// in the table does. True means the list was printed and the caller should not go on.
bool zonelist_refuses_global(bool requested_only)
{
    if (!usedZoneList)
        return false;
    std::vector<int> global;
    for (int p = 0; p < patch_num; p++)
        if (patch_zone_type_a[p] == 'G' &&
            (!requested_only || patch_type_a[p] == 'D' || patch_type_a[p] == 'Y'))
            global.push_back(p);
    if (global.empty())
        return false;
    fputs(_("\nThe following patches are global patches and cannot be\napplied or removed using "
            "the 'zonelist' "
            "option:\n"),
          stdout);
    print_ids(global.data(), static_cast<long>(global.size()));
    fputs("\n", stdout);
    return true;
}

// The letter and its value become two separate words. new_patch_arg copies the text, so the local
// buffer may go out of scope.
void pass_option(int c, const char *value)
{
    char opt[3] = {'-', static_cast<char>(c), '\0'};
    new_patch_arg(opt);
    if (value)
        new_patch_arg(value);
}

void transition_option()
{
    if (in_global_zone() && non_global_zones_exist()) {
        fputs(_("Transition patching (-t option) is not supported in a zones environment.\n"),
              stderr);
        exit(1);
    }
    fputs(_("Transition old-style patching.\n"), stderr);
}

// Exit status 0 from the helper means yes and has the same effect as -e. If -e is already on, the
// helper is not run.
void diskless_client_test(const char *root)
{
    if (script_dependency_check)
        return;
    std::vector<const char *> v{sys_path(SP_PKGSTATE), "is_diskless_client"};
    if (root)
        v.push_back(root);
    v.push_back(nullptr);
    if (execCmdArray(const_cast<char *const *>(v.data())) == 0)
        script_dependency_check = 1;
}

// Copies the text, or stores a null that counts as an entry, and returns the index for a later
// set_patch_arg. Capacity doubles from 1, so the third entry grows it from 2 to 4.
int new_patch_arg(const char *text)
{
    if (patch_argv + 1 > patch_arg_realloc_limit) {
        int lim = patch_arg_realloc_limit ? patch_arg_realloc_limit : 1;
        while (patch_argv + 1 > lim)
            lim *= 2;
        patch_arg =
            static_cast<char **>(xrealloc(patch_arg, sizeof(char *) * static_cast<size_t>(lim)));
        patch_arg_realloc_limit = lim;
    }
    patch_arg[patch_argv] = text ? xstrdup(text) : nullptr;
    return patch_argv++;
}

// Replaces an entry in use and returns -1 for any other index. The old text is freed before the
// new one is copied, so text must not point into the entry being replaced.
int set_patch_arg(int index, const char *text)
{
    if (patch_argv == 0 || index < 0 || index >= patch_argv)
        return -1;
    free(patch_arg[index]);
    patch_arg[index] = text ? xstrdup(text) : nullptr;
    return 0;
}

void clear_patch_arg()
{
    trim_patch_arg(0);
}

// Frees entries from the end and keeps the array itself for reuse. A count at or above patch_argv
// changes nothing.
void trim_patch_arg(int count)
{
    while (patch_argv > count && patch_argv > 0)
        free(patch_arg[--patch_argv]);
}

// Skips entry 0, the program name, and stops at the first null. From {prog, -a, -b, null} n
// becomes 2 and the result is {-a, -b, null}; the zero-filled last slot is the terminator. The
// caller frees it with free_saved.
char **save_arguments()
{
    int n = 0;
    while (n + 1 < patch_argv && patch_arg[n + 1])
        n++;
    auto **saved = static_cast<char **>(xcalloc(sizeof(char *) * static_cast<size_t>(n + 1)));
    for (int i = 0; i < n; i++)
        saved[i] = xstrdup(patch_arg[i + 1]);
    return saved;
}

// Returns 0 on success and keeps a file made earlier. The name is built in a local buffer, so
// skipped_patches stays empty when mkstemp fails.
int create_skipped_patches()
{
    if (skipped_patches[0])
        return 0;
    char path[sizeof skipped_patches_template];
    memcpy(path, skipped_patches_template, sizeof path);
    int fd = mkstemp(path);
    if (fd < 0) {
        fprintf(stderr, _("Unable to create temporary file from template <%s>:%s\n"),
                skipped_patches_template, strerror(errno));
        return 1;
    }
    close(fd);
    memcpy(skipped_patches, path, sizeof path);
    register_cleanup();
    return 0;
}

// The file starts out empty, so any size above zero means something was written to it. A missing
// file counts as empty.
int skipped_patches_nonempty()
{
    struct stat st;
    return skipped_patches[0] && stat(skipped_patches, &st) == 0 && st.st_size > 0;
}

void remove_skipped_patches()
{
    if (skipped_patches[0])
        unlink(skipped_patches);
    // Clearing the name lets a later create_skipped_patches make a new file and keeps the exit
    // handler from unlinking twice.
    skipped_patches[0] = '\0';
}

int zonelist_skips_global()
{
    return usedZoneList && !zone_spec_includes("global");
}

// Returns 1 when no zone list was given. Otherwise it checks for conflicts, and as a side effect
// turns a list of just the global zone into the global-zone-only option.
int valid_zonelist()
{
    if (!usedZoneList)
        return 1;
    if (!in_global_zone()) {
        fputs(_("The -O zonelist option must not be used in a non-global zone"), stderr);
        return 0;
    }
    if (global_zone_only_option()) {
        fputs(_("The -G and -O zonelist options cannot be used together"), stderr);
        return 0;
    }
    if (zone_spec_verify() == -1)
        return 0;
    if (zone_spec_global_only())
        global_zone_only_option_on();
    return 1;
}

int all_zones_patching(const char *root, const char *patch_dir)
{
    static const check_kind kind{true, ".pcha", parse_local_zone_results,
                                 N_("Fixinstall exiting.\n")};
    char **saved = nullptr;
    check_kind k = kind;
    // The static table holds the marked but untranslated text; translating into the local copy on
    // each call uses the locale then in force.
    k.exiting = _(kind.exiting);
    register_cleanup();
    zone_list *list = check_zones(root, k, &saved);
    bool work = zone_summary(true);
    // exit() leaves the unlocking to the exit handler; the zones booted for the check have already
    // been restored.
    if (dry_run) {
        fputs(_("Dry run exit.\n"), stderr);
        exit(0);
    }
    ignore_interrupts();
    // The global zone goes first, and a failure there ends the run before any non-global zone has
    // been patched.
    if (!zonelist_skips_global()) {
        fputs(_("\nPatching global zone\n"), stdout);
        fputs(_("Adding patches...\n"), stdout);
        clear_patch_arg();
        new_patch_arg(sys_path(SP_FIXINSTALL));
        if (*root) {
            new_patch_arg("-R");
            new_patch_arg(root);
        }
        for (const char *a : {"-z", "nozones", "-Y"})
            new_patch_arg(a);
        new_patch_arg(skipped_patches);
        append_saved(saved);
        new_patch_arg("-M");
        new_patch_arg(patch_dir);
        if (script_dependency_check)
            new_patch_arg("-e");
        append_approved_by_level();
        new_patch_arg(nullptr);
        int r = execCmdArray(patch_arg);
        if (r != 0) {
            fprintf(stderr, "WARNING: fixinstall returned <%d> for global zone\n", r);
            zones_unlock(list, ZONE_LOCK_ALL);
            exit(r);
        }
        fputs(_("Done!\n"), stdout);
    }
    // No zone approved a patch, so the run ends here as a success and the exit handler releases
    // the locks.
    if (!work)
        exit(0);

    fputs(_("Patching non-global zones...\n\n"), stdout);
    int kept = 0;
    // A zone that approved patches and never got them makes the run fail,
    // though not the hand-over's "first status" of the back-end runs.
    bool zone_missed = false;
    std::string handover;
    for (int z = 0; z < zone_num; z++) {
        printf(_("\nPatching zone %s\n"), zone_name_a[z]);
        bool booted;
        boot_for_run(list, z, booted);
        if (!booted) {
            zone_missed = zone_missed || zone_good_patches_a[z].num > 0;
            continue;
        }
        int state = zone_list_state(list, zone_id_a[z]);
        if (state != 0 && state != 1) {
            char path[1024];
            zone_mount *h = nullptr;
            if (!zone_mount_dir(zone_name_a[z], patch_dir, "patches", &h, path, sizeof path)) {
                fprintf(stderr,
                        _("WARNING - Failed to create temporary patch directory in non-global zone "
                          "%s to apply "
                          "patches.\n"),
                        zone_name_a[z]);
                // A zone booted for this run goes back to its state all the same.
                if (zone_type_a[z] == 'B')
                    restore_zone(list, z, false);
                zone_missed = zone_missed || zone_good_patches_a[z].num > 0;
                continue;
            }
            // Lets the exit handler unmount the directory if the process ends while the zone is
            // being patched.
            open_mount = h;
            clear_patch_arg();
            new_patch_arg(sys_path(SP_FIXINSTALL));
            new_patch_arg("-n");
            if (script_dependency_check)
                new_patch_arg("-e");
            for (const char *a : {"-z", "nozones", "-z", "enable-hollow-package-support", "-l",
                                  "non_global_zone_install"})
                new_patch_arg(a);
            append_saved(saved);
            const char *target = zone_name_a[z];
            std::string inside = path;
            if (state == 7) {
                new_patch_arg("-R");
                new_patch_arg("/a");
                target = zone_list_scratch_name(list, zone_id_a[z]);
                // The mount path is seen from the zone's own root, which lies under /a in the
                // scratch environment: /x becomes /a/x.
                inside = "/a" + inside;
            }
            append_inherited(list, z);
            new_patch_arg("-M");
            new_patch_arg(inside.c_str());
            const int_list &good = zone_good_patches_a[z];
            for (int i = 0; i < good.num; i++)
                new_patch_arg(patch_word(good.v[i]));
            fputs(_("Adding patches...\n"), stdout);
            // Taken before the terminator is added, so it is the last approved patch. Without
            // approved patches it would be the -M directory, which is why good.num is tested
            // before it is handed over.
            std::string last = patch_arg[patch_argv - 1];
            new_patch_arg(nullptr);
            // A null scratch name counts as status 125 without running anything.
            int r = target ? zone_exec(target, sys_path(SP_FIXINSTALL), patch_arg, nullptr) : 125;
            // Keeps the first non-zero status. Statuses 0 then 16 start the hand-over below, while
            // 5 then 16 keep 5 and do not.
            if (kept == 0)
                kept = r;
            fputs(_("Done!\n"), stdout);
            zone_unmount_dir(h);
            open_mount = nullptr;
            // The hand-over gets a patch only when the zone approved one.
            if (good.num > 0)
                handover = last;
        }
        if (zone_type_a[z] == 'B')
            restore_zone(list, z, false);
        if (kept == 16) {
            check_on_lock = 1;
            if (!handover.empty())
                hand_over_removal(root, handover.c_str());
            // The hand-over has reset and refilled the zone tables for the removal, so this loop
            // must not go on with them; only saved and list still belong to the install.
            break;
        }
        // Without this, a zone with no approved patches that ended with 16 would hand over the
        // previous zone's patch.
        handover.clear();
    }
    free_saved(saved);
    release_zones(list, true);
    zone_list_free(list);
    // The first failing back-end status wins; a zone that was merely missed gives 1.
    return kept != 0 ? kept : zone_missed ? 1 : 0;
}

// Extends the vector scan_options left, so it must not have been terminated or cleared. Everything
// goes into one fixinstall command whose status is returned. The singleton rule is tested only for
// the running system.
int one_zone_patching(const char *root, const char *patch_dir)
{
    if (!*root) {
        if (singleton_conflict())
            return 1;
    } else {
        new_patch_arg("-R");
        new_patch_arg(root);
    }
    if (script_dependency_check)
        new_patch_arg("-e");
    if (*patch_dir) {
        new_patch_arg("-M");
        new_patch_arg(patch_dir);
    }
    new_patch_arg("-Y");
    new_patch_arg(skipped_patches);
    for (const char *a : {"-z", "nozones", "-z", "enable-hollow-package-support"})
        new_patch_arg(a);
    if (!in_global_zone()) {
        new_patch_arg("-l");
        new_patch_arg("non_global_zone_install");
    }
    if (global_zone_only_option())
        new_patch_arg("-G");
    append_approved_by_level();
    new_patch_arg(nullptr);
    ignore_interrupts();
    return execCmdArray(patch_arg);
}

int all_zones_patch_removing(const char *root)
{
    static const check_kind kind{false, ".pchc", parse_local_zone_results_to_remove,
                                 N_("Fixremove exiting.\n")};
    char **saved = nullptr;
    check_kind k = kind;
    k.exiting = _(kind.exiting);
    zone_list *list = check_zones(root, k, &saved);
    zone_summary(false);
    // Stops before anything has been removed if a singleton patch shares a zone's approved list
    // with others; a list of one passes.
    if (!*root)
        for (int z = 0; z < zone_num; z++) {
            const int_list &good = zone_good_patches_a[z];
            for (int i = 0; i < good.num && good.num > 1; i++) {
                int p = good.v[i];
                if (patch_singleton_flag_a[p] != 'S')
                    continue;
                printf(_("Patch %s must be installed by itself.  In zone %s, patch %s\nhas "
                         "additional dependencies.  "
                         "Any needed dependencies\nmust be installed beforehand in a separate "
                         "invocation "
                         "of\nfixinstall. No other patches may be installed with patch %s.\n"),
                       patch_id_a[p], zone_name_a[z], patch_id_a[p], patch_id_a[p]);
                exit(1);
            }
        }
    if (dry_run) {
        fputs(_("Dry run exit.\n"), stderr);
        exit(0);
    }
    int status = 0;
    bool zone_failed = false;
    fputs(_("\nRemoving patches from non-global zones\n"), stdout);
    for (int z = 0; z < zone_num; z++) {
        printf(_("\nRemoving patches from zone %s\n"), zone_name_a[z]);
        bool booted;
        boot_for_run(list, z, booted);
        if (!booted) {
            // Its approved removals did not happen: the run failed.
            if (zone_good_patches_a[z].num > 0) {
                zone_failed = true;
                if (status == 0)
                    status = 1;
            }
            continue;
        }
        int state = zone_list_state(list, zone_id_a[z]);
        clear_patch_arg();
        new_patch_arg(sys_path(SP_FIXREMOVE));
        if (script_dependency_check)
            new_patch_arg("-e");
        new_patch_arg("-z");
        new_patch_arg("nozones");
        append_saved(saved);
        new_patch_arg("-l");
        new_patch_arg("non_global_zone_install");
        if (state == 7) {
            new_patch_arg("-R");
            new_patch_arg("/a");
        }
        append_inherited(list, z);
        // A placeholder for the patch id. The loop overwrites this slot for each patch, so one
        // vector serves every removal in the zone, each run as a command of its own.
        int slot = new_patch_arg("");
        new_patch_arg(nullptr);
        const char *target = *root ? zone_list_scratch_name(list, zone_id_a[z]) : zone_name_a[z];
        const int_list &good = zone_good_patches_a[z];
        for (int i = 0; i < good.num; i++) {
            set_patch_arg(slot, patch_id_a[good.v[i]]);
            printf(_("Removing patch %s...\n"), patch_id_a[good.v[i]]);
            std::string file = result_file(".pchd");
            int r = file.empty() || !target
                        ? 1
                        : zone_exec(target, sys_path(SP_FIXREMOVE), patch_arg, file.c_str());
            if (r != 0) {
                // The last failing status replaces earlier ones, and the loop goes on to the
                // remaining patches and zones.
                status = r;
                zone_failed = true;
                fprintf(stderr, _("\nFixremove failed in zone %s .\n"),
                        target ? target : zone_name_a[z]);
            }
            fputs(_("Done!\n"), stdout);
            if (!file.empty()) {
                std::string out = read_text_file(file.c_str());
                fwrite(out.data(), 1, out.size(), stdout);
                unlink(file.c_str());
            }
        }
        if (zone_type_a[z] == 'B')
            restore_zone(list, z, false);
    }
    // The zone part is over, so the locks go before the global zone is handled, unless the
    // surrounding install owns them.
    release_zones(list, check_on_lock != 1);
    zone_list_free(list);
    if (!zonelist_skips_global()) {
        if (zone_failed)
            fputs(_("Fixremove failed in one or more non-global zones.\nFixremove exiting.\n"),
                  stderr);
        fputs(_("\nRemoving patches from global zone\n"), stdout);
        ignore_interrupts();
        // Goes by level like for_each_by_level, one command per patch. A failure in the global
        // zone sets the status to 1, also over a zone's earlier status, and does not stop the
        // loop.
        for (int level = 0; level <= max_dep; level++) {
            clear_patch_arg();
            new_patch_arg(sys_path(SP_FIXREMOVE));
            if (script_dependency_check)
                new_patch_arg("-e");
            if (*root) {
                new_patch_arg("-R");
                new_patch_arg(root);
            }
            new_patch_arg("-z");
            new_patch_arg("nozones");
            append_saved(saved);
            int slot = new_patch_arg("");
            new_patch_arg(nullptr);
            for (int p = 0; p < patch_num; p++) {
                if (patch_type_a[p] != 'Y' || dep_a[p] != level)
                    continue;
                printf(_("Removing patch %s...\n"), patch_id_a[p]);
                set_patch_arg(slot, patch_id_a[p]);
                int r = execCmdArray(patch_arg);
                if (r != 0) {
                    fprintf(stderr, "WARNING: fixremove returned <%d> for global zone\n", r);
                    status = 1;
                }
                fputs(_("Done!\n"), stdout);
            }
        }
    }
    free_saved(saved);
    return status;
}

// Extends the scanned vector, then runs fixremove once per approved patch, lower levels first,
// changing only the slot. A failure does not stop the rest and the last one is returned: 3, 0, 5
// gives 5.
int one_zone_patch_removing(const char *root)
{
    if (script_dependency_check)
        new_patch_arg("-e");
    new_patch_arg("-z");
    new_patch_arg("nozones");
    if (global_zone_only_option())
        new_patch_arg("-G");
    if (*root) {
        new_patch_arg("-R");
        new_patch_arg(root);
    }
    int slot = new_patch_arg("");
    new_patch_arg(nullptr);
    ignore_interrupts();
    int status = 0;
    for_each_by_level('Y', [slot, &status](int p) {
        set_patch_arg(slot, patch_id_a[p]);
        int r = execCmdArray(patch_arg);
        if (r != 0) {
            fprintf(stderr, _("WARNING: fixremove returned <%d>\n"), r);
            status = r;
        }
    });
    return status;
}

int all_zones_report_cmd(const char *root, const char *dir)
{
    // The runner takes an empty root as the running system, while the report is given the root as
    // it was passed.
    const char *r = strcmp(root, "/") == 0 ? "" : root;
    set_zone_root(r);
    // The file must exist before the runner, which passes its name to fixinstall with -Y and whose
    // result is judged by its size below.
    if (create_skipped_patches())
        exit(1);
    // An analysis that missed a patch runs no back-end; a back-end that
    // failed or skipped a patch fails the sub-command, as it fails fixinstall.
    if (all_zones_report(root, dir) != 0)
        return 1;
    return all_zones_patching(r, dir) != 0 || skipped_patches_nonempty() ? 1 : 0;
}

// The atexit handler set by check_zones. It restores the filesystem service on each exit, but
// unlocks only while exit_root is set, after returning to the root recorded with the lock.
// Clearing the globals keeps a second call from unlocking again.
void do_exit_processing()
{
    if (!local_fs_restore())
        pkg_error(_("Failed to bring the filesystem/local service back to its original state.\n"));
    zone_list *list = exit_zlst;
    exit_zlst = nullptr;
    if (exit_root) {
        set_zone_root(exit_root);
        free(exit_root);
        exit_root = nullptr;
        zones_unlock(list, ZONE_LOCK_ALL);
    }
}
