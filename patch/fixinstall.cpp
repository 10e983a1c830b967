// The fixinstall front-end: options, the direct back-end runs (old-style,
// query, zones query, URL) and the checked installation.
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <getopt.h>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <vector>

#include "analysis.h"
#include "backend.h"
#include "frontends.h"
#include "lineread.h"
#include "loaders.h"
#include "memory.h"
#include "msg.h"
#include "reports.h"
#include "sources.h"
#include "sys_paths.h"
#include "tables.h"
#include "zones.h"

namespace
{

const char usage_text[] = "Usage:\n\tfixinstall [-G] [-t] [-d] [-u] [-n] [-B backout_dir]\n\t\t[-k "
                          "keystore] [-P passwd] [-x proxy] "
                          "[target] source\n\tfixinstall -p [target]\n\tfixinstall "
                          "-Z\n\n\t[target] specifies destination system to "
                          "apply or query patches, \n\tand can be one of:\n\n\t\t[-C "
                          "net_install_image] - apply/query patch on mini "
                          "root\n\t\t[-R client_root_path] - apply/query patch on bootable "
                          "\n\t\t\t\t\tclient root\n\t\t[-S service] - "
                          "apply/query patch on alternate service\n\n\tif no target is specified, "
                          "the default is to apply patch on "
                          "currentl\n\trunning system, or query currently running system when "
                          "using -p.\n\n\tsource specifies which "
                          "patch or patches to apply, and is one of:\n\n\t\t<patch> - Absolute "
                          "path name to patch_id.\n\n\t\t<url> - "
                          "Specifies location of patch_id on a web server.\n\n\t\t[-M patch_dir "
                          "patch_id...]\n\t\t\tApplies multiple "
                          "patches.  patch_dir specifies\n\t\t\tabsolute path to one or more "
                          "patch_id's.\n\n\t\t[-M url patch_id...]\n\t\t"
                          "\tApplies multiple patches.  url specifies location of\n\t\t\tone or "
                          "more patchid's on a web server.\n\n\t\t[-M "
                          "patch_dir patch_list]\n\t\t\tApplies multiple patches.  patch_dir "
                          "specifies\n\t\t\tabsolute path to one or more "
                          "patch_id's, listed\n\t\t\tin patch_list file.\n\n\t\t[-M url "
                          "patch_list]\n\t\t\tApplies multiple patches.  url "
                          "specifies location of\n\t\t\tone or more patchid's listed in "
                          "patch_list, which is\n\t\t\talso located on web "
                          "server.\n\n";

[[noreturn]] void usage()
{
    fputs(_(usage_text), stderr);
    exit(1);
}

struct options : frontend_options {
    bool query = false, zones_query = false;
    std::string patch_dir; // "" when -M was not given
    bool have_dir = false;
};

// The option and its value become two separate entries of the vector, in this order.
void append_pair(const char *opt, const char *value)
{
    new_patch_arg(opt);
    new_patch_arg(value);
}

// The options fixinstall keeps for itself.
bool own_option(options &o, int c, const char *arg)
{
    if (c == 'M') {
        char resolved[PATH_MAX];
        // A URL normally names no local path, so realpath fails and the text is kept as typed,
        // which lets fixinstall_main recognise its prefix later. A directory that exists becomes
        // absolute with its links resolved.
        o.patch_dir = realpath(arg, resolved) ? resolved : arg;
        o.have_dir = true;
        // The file is made while the options are read, because the direct runs pass its name on
        // with -Y and have no later step that would create it.
        if (create_skipped_patches())
            exit(1);
    }
    // This runs once for an option, so the flags are or-ed: a later option must not clear what an
    // earlier one set. The result tells scan_options whether the option was taken; false leads to
    // usage().
    o.zones_query = o.zones_query || c == 'Z';
    o.query = o.query || c == 'p';
    return c == 'M' || c == 'Z' || c == 'p';
}

void parse_options(int argc, char **argv, options &o)
{
    // The second string lists the letters copied to the back-end vector as they stand, the third
    // those that also force an old-style run. So -C with its directory is passed on and sets
    // old_style, while -M, -Z and -p are in neither string and reach own_option.
    scan_options(
        argc, argv, sys_path(SP_FIXINSTALL), "?Zaetorgiunx:GP:k:dVpS:C:B:R:M:O:", "BPkxSCVdginoru",
        "C", o, [&o](int c, const char *arg) { return own_option(o, c, arg); }, usage);
}

void append_operands(const options &o)
{
    for (char *op : o.operands)
        new_patch_arg(op);
}

// What the old-style and query runs pass after their own flag.
void append_direct(const options &o)
{
    // Options go in first and operands last. The skipped-patches name is "" until the file has
    // been created, so -Y is left out when there is no file to name.
    if (o.root)
        append_pair("-R", o.root);
    if (skipped_patches[0])
        append_pair("-Y", skipped_patches);
    if (o.have_dir)
        append_pair("-M", o.patch_dir.c_str());
    append_operands(o);
}

// Ends the vector with NULL and runs it. Arguments must be complete before the call: an entry
// added afterwards would stand behind the terminator and not be seen by a reader that stops there.
int run_vector()
{
    new_patch_arg(nullptr);
    return execCmdArray(patch_arg);
}

int old_style(const options &o)
{
    // This test comes before the dry-run exit, so a forbidden combination gives status 1 even in a
    // dry run.
    if (global_zone_only_option()) {
        fputs(_("The -t or -C options cannot be used with -G option.\n"), stderr);
        exit(1);
    }
    if (dry_run) {
        fputs(_("Dry run exit.\n"), stderr);
        exit(0);
    }
    // own_option kept -p instead of passing it on, and fixinstall_main tests old_style before
    // query, so a query with -t or -C has to get its flag back here.
    if (o.query)
        new_patch_arg("-p");
    append_direct(o);
    // From here an interrupt from the terminal does not end this process while the back-end works.
    // An ignored signal also stays ignored in a program started by exec unless that program
    // changes it.
    signal(SIGINT, SIG_IGN);
    return run_vector();
}

int query(const options &o)
{
    new_patch_arg("-p");
    append_direct(o);
    return run_vector();
}

// Queries the global zone through the back-end first, unless the zone list leaves it out, then
// runs the same query in the zones one after another. A failed global query ends the run before a
// zone is entered. The zones' own results are dropped, so once the list has been read the status
// is 0.
int zones_query(const options &o)
{
    // "/" counts as no root: -R is then left out and the zone layer gets "".
    const char *root = o.root && strcmp(o.root, "/") != 0 ? o.root : nullptr;
    if (!zonelist_skips_global()) {
        new_patch_arg("-p");
        if (root)
            append_pair("-R", root);
        append_operands(o);
        if (skipped_patches[0])
            append_pair("-Y", skipped_patches);
        int r = run_vector();
        if (r != 0)
            return r;
    }
    set_zone_root(root ? root : "");
    zone_list *list = zone_list_get();
    if (!list) {
        fputs(_("Cannot determine list of non-global zones!\n"), stderr);
        exit(1);
    }
    fputs(_("Processing non-global zones\n"), stdout);
    // The vector of the global run ends in NULL and may hold -R with a root that means nothing
    // inside a zone, so it is built afresh from the program, -p, perhaps -e, and the operands.
    clear_patch_arg();
    new_patch_arg(sys_path(SP_FIXINSTALL));
    new_patch_arg("-p");
    if (script_dependency_check)
        new_patch_arg("-e");
    append_operands(o);
    // Marks the end of the arguments the zones share. With no operands and no -e, base is 2; a
    // zone in state 7 adds "-R", "/a" and the NULL for 5 entries, and the trim brings it back to
    // 2. Without that, the next zone would inherit the -R and the terminator.
    int base = patch_argv;
    for (int pos = 0; const char *name = zone_list_name(list, pos); pos++) {
        printf(_("Processing non-global zone %s\n"), name);
        int state = zone_list_state(list, pos);
        // Zones in other states are passed over before anything is appended, so this continue
        // needs no trim.
        if (state != 4 && state != 7) {
            printf(_("Skipping non-global zone <%s>: not running\n"), name);
            continue;
        }
        const char *target = name;
        // Such a zone is entered under its scratch name, with the root to query at /a; a zone in
        // state 4 is entered under its own name and needs no -R.
        if (state == 7) {
            append_pair("-R", "/a");
            target = zone_list_scratch_name(list, pos);
        }
        new_patch_arg(nullptr);
        // The scratch name may be null, and then nothing is run; the trim below is still needed
        // because the entries were added.
        if (target)
            (void)zone_exec(target, sys_path(SP_FIXINSTALL), patch_arg, nullptr);
        trim_patch_arg(base);
        fputs(_("Done!\n"), stdout);
    }
    zone_list_free(list);
    return 0;
}

int url_run(const options &o)
{
    if (o.operands.empty()) {
        fputs(_("Patch or patchlist must be specified for URL patching.\n"), stderr);
        exit(1);
    }
    // Giving -R bypasses both zone tests. Without it the run must be in the global zone of a
    // system that has no non-global zones.
    if (o.root) {
        append_pair("-R", o.root);
    } else if (!in_global_zone()) {
        fputs(_("URL patches are not supported for non-global zone patching.\n"), stderr);
        exit(1);
    } else if (non_global_zones_exist()) {
        fputs(_("URL patches are not supported for zones.\n"), stderr);
        exit(1);
    }
    if (script_dependency_check)
        new_patch_arg("-e");
    if (skipped_patches[0])
        append_pair("-Y", skipped_patches);
    append_pair("-M", o.patch_dir.c_str());
    append_operands(o);
    // The dry-run exit stands after the operand and zone tests, so a dry run still reports those
    // refusals, and before the back-end is started.
    if (dry_run) {
        fputs(_("Dry run exit.\n"), stderr);
        exit(0);
    }
    signal(SIGINT, SIG_IGN);
    int r = run_vector();
    if (r != 0)
        exit(r);
    return 0;
}

// The checked installation's copy of remote patches.
struct local_copy {
    // Null until something has been copied. The string belongs to this struct, but there is no
    // destructor, so a caller that returns has to call remove() itself.
    char *dir = nullptr;
    bool on = false;
    // Does not look at on; the callers test it. Several sources may be copied in turn, and the
    // callers then use dir as the one place holding them all. A failed copy ends the process, so
    // code after a call can rely on success.
    void copy(const std::string &source)
    {
        if (!cp_patches_to_local_dir(source.c_str(), &dir))
            exit(1);
    }
    void remove()
    {
        // The path is needed by both calls, so it is freed last. Setting dir to null makes a
        // second remove() do nothing and lets callers test dir for whether a copy exists.
        if (dir) {
            remove_tree(dir);
            forget_temp(dir);
            free(dir);
            dir = nullptr;
        }
    }
};

void print_eight(const std::vector<int> &ids)
{
    // The line breaks after the eighth id, not before the ninth: 8 ids end with a newline, 9 leave
    // a second line open. The callers therefore print a newline of their own.
    for (size_t i = 0; i < ids.size(); i++) {
        printf("%s ", patch_id_a[ids[i]]);
        if ((i + 1) % 8 == 0)
            fputs("\n", stdout);
    }
}

// "/var/p/1-01" gives "/var/p". For "/p" the part before the slash is empty and becomes "/", as
// does a path with no slash.
std::string parent_dir(const std::string &path)
{
    size_t slash = path.rfind('/');
    std::string parent = slash == std::string::npos ? "" : path.substr(0, slash);
    return parent.empty() ? "/" : parent;
}

bool is_archive_name(const std::string &path)
{
    // With no slash, rfind gives npos and adding 1 wraps to 0, so the whole path is the name. The
    // size test asks for something before the suffix: "a.JAR" is an archive, ".jar" alone is not.
    std::string base = path.substr(path.rfind('/') + 1);
    return base.size() > 4 && strcasecmp(base.c_str() + base.size() - 4, ".jar") == 0;
}

// Step 6: the requested patches. Returns 0, or 1 for the run's result.
int load_requested(options &o, local_copy &copy, std::string &patch_dir)
{
    // The operand count picks the form: none loads the whole -M directory, several are names
    // inside it, and a single one may be a patch, an archive or a file listing patches. patch_dir
    // is changed to the place the patches are read from, and the caller hands that on to the
    // installation.
    size_t n = o.operands.size();
    // The patch directory as the operator knows it (patch_dir may become
    // the local copy, which is gone when the run ends).
    std::string named = patch_dir;
    if (n == 0) {
        if (copy.on) {
            DIR *d = opendir(o.patch_dir.c_str());
            // Entries are copied one at a time, leaving out "." and ".." along with other names
            // that begin with a dot. If the directory cannot be opened, the condition is null at
            // once and the loop is skipped.
            while (dirent *e = d ? readdir(d) : nullptr)
                if (e->d_name[0] != '.')
                    copy.copy(o.patch_dir + "/" + e->d_name);
            if (d)
                closedir(d);
            // Nothing copied leaves dir null, and the loader then gets the original directory.
            patch_dir = copy.dir ? copy.dir : o.patch_dir;
        }
        // What was read is no consistent picture without the patch that
        // was not (it may supersede or require what was): nothing is run.
        if (patchdir_2_mem(patch_dir.c_str(), 'I') != 0) {
            not_all_loaded(named.c_str());
            return 1;
        }
        return 0;
    }
    if (n > 1) {
        if (!o.have_dir) {
            fputs(_("For multiple patch installation -M must be specified.\nAll patches must be in "
                    "this "
                    "directory.\n"),
                  stderr);
            exit(1);
        }
        if (copy.on) {
            // More than one operand is certain here and a failed copy exits, so dir can be used
            // straight after the loop.
            for (char *op : o.operands)
                copy.copy(o.patch_dir + "/" + op);
            patch_dir = copy.dir;
        }
        patcharg_2_mem(patch_dir.c_str(), o.operands.data(), static_cast<int>(n), 'I');
        return 0;
    }
    std::string path;
    const char *op = o.operands[0];
    if (o.have_dir) {
        if (copy.on) {
            copy.copy(o.patch_dir + "/" + op);
            // The single operand may be a list, and a copied list is of no use without its
            // patches, so the copy is examined and the patches it names are fetched too. lstat
            // does not follow links, so a symbolic link is not taken for a list.
            std::string local = std::string(copy.dir) + "/" + op;
            struct stat st;
            if (lstat(local.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
                is_patchlist(local.c_str())) {
                line_reader list;
                if (!list.open(local.c_str())) {
                    fprintf(stderr, _("Cannot open file containing list of patches %s\n"),
                            local.c_str());
                    return 1;
                }
                // A line is one id in the patch directory, as the list's
                // loader takes it (its directory, else its archive);
                // anything else names no patch to copy.
                while (char *line = list.next()) {
                    if (!safe_component(line))
                        continue;
                    std::string source = o.patch_dir + "/" + line;
                    struct stat st;
                    // For a line "1-01", the plain name is used if it exists; otherwise "1-01.jar"
                    // is taken if that is a regular file. With neither present the plain name
                    // still goes to copy(), which exits when the copy fails.
                    if (lstat(source.c_str(), &st) != 0 &&
                        lstat((source + ".jar").c_str(), &st) == 0 && S_ISREG(st.st_mode))
                        source += ".jar";
                    copy.copy(source);
                }
            }
            patch_dir = copy.dir;
        }
        path = patch_dir + "/" + op;
    } else {
        // Without -M the operand is a path of its own, tried as given and then with ".jar" added.
        // In /tmp, "p/1-01" with just p/1-01.jar on disk gives path /tmp/p/1-01.jar and patch_dir
        // /tmp/p.
        char resolved[PATH_MAX];
        if (realpath(op, resolved))
            path = resolved;
        else if (realpath((std::string(op) + ".jar").c_str(), resolved))
            path = resolved;
        else {
            fprintf(stderr, _("Cannot locate %s to install.\n"), op);
            exit(1);
        }
        // There is no -M directory to quote in messages, so named takes the parent directory too,
        // before a copy can replace patch_dir.
        patch_dir = named = parent_dir(path);
        if (copy.on) {
            copy.copy(path);
            patch_dir = copy.dir;
            path = patch_dir + "/" + path.substr(path.rfind('/') + 1);
        }
    }
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) {
        fprintf(stderr, _("Cannot check name %s.\n"), path.c_str());
        exit(1);
    }
    // An archive and a list are both regular files, so the name is tested first; otherwise an
    // archive would be read as a list of ids. Whatever is not a regular file goes to patch_2_mem.
    if (S_ISREG(st.st_mode) && is_archive_name(path))
        return patchdir_2_mem(path.c_str(), 'I') != 0 ? 1 : 0;
    if (S_ISREG(st.st_mode)) {
        if (patchlist_2_mem(patch_dir.c_str(), path.c_str(), 'I') != 0) {
            not_all_loaded(named.c_str());
            return 1;
        }
    } else
        patch_2_mem(path.c_str(), 'I');
    return 0;
}

void load_report_sections()
{
    static const struct {
        char letter;
        const char *header;
    } sections[] = {
        {'N', N_("\nThe following requested patches have packages not installed on the system\n")},
        {'S', N_("\nThe following requested patches are already installed on the system\n")},
        {'Q', N_("\nThe following requested patches should be applied to packages\n")},
        {'D', N_("\nThe following requested patches are already spooled\n")},
        {'I', N_("\nThe following requested patches are specified multiple times\n")},
        {'P', N_("\nThe following requested patches do not update any packages installed on the "
                 "system\n")},
    };
    // Sections come out in table order, and a header is printed just when its letter has entries.
    // N_ marks the texts for translation while _ looks them up at print time, since a static table
    // is filled without a lookup.
    for (const auto &s : sections)
        if (patch_report_exist(s.letter)) {
            fputs(_(s.header), stdout);
            print_patch_report(s.letter);
        }
}

// Step 14: the refusal lists; the status of the last one printed.
int refusal_lists()
{
    // The order of the rows decides the status, because a later list overwrites an earlier one:
    // patches of type X (3) and R (2) together give 2, and O (4) with P (8) gives 8. The -1 of G
    // means its list is printed but the status stays as it was.
    static const struct {
        char letter;
        const char *header;
        int status;
    } lists[] = {
        {'X',
         N_("\nThe following requested patches will not be installed because\nthey are "
            "incompatible with patches "
            "already installed or with\nother patches that you have specified for installation. In "
            "order to install "
            "these\nrequested patches you should resolve this incompatibility \nby removing "
            "incompatible patches from "
            "requested-to-install set \nor from the system.\n\n"),
         3},
        {'O',
         N_("\nThe following requested patches will not be installed because\nthey have been made "
            "obsolete by other "
            "patches already\ninstalled on the system or by patches you have specified for "
            "installation.\n\n"),
         4},
        {'P',
         N_("\nThe following requested patches will not be installed because\nthe packages they "
            "patch are not "
            "installed on this system.\n\n"),
         8},
        {'R',
         N_("\nThe following requested patches will not be installed because\nat least one "
            "required patch is not "
            "installed on this system.\n\n"),
         2},
        {'G', N_("\nGlobal patches.\n\n"), -1},
    };
    int status = 0;
    for (const auto &l : lists) {
        long n = 0;
        for (int p = 0; p < patch_num; p++) {
            // An R patch whose patch_type_z is 'Z' is passed over before the header and status are
            // touched, so such patches alone neither print the list nor give status 2.
            if (patch_type_a[p] != l.letter || (l.letter == 'R' && patch_type_z[p] == 'Z'))
                continue;
            if (n == 0) {
                fputs(_(l.header), stdout);
                if (l.status >= 0)
                    status = l.status;
            }
            // n numbers patches from 0 within a list, not lines: two comments on the first patch
            // both carry 0, and the next patch carries 1. A patch with no comments prints no line
            // but still uses up a number.
            for (int c = 0; c < patch_comments_a[p].num; c++)
                printf("\t%4ld %s\n", n, patch_comments_a[p].v[c]);
            n++;
        }
    }
    return status;
}

void print_checking()
{
    fputs(_("\nChecking patches that you specified for installation.\n\n"), stdout);
}

// Loads the installed packages and then the requested patches into shared tables, resolves and
// checks them there, prints the outcome and starts the one-zone or all-zones run. The steps depend
// on this order, as later ones read the types earlier ones set. When the zone list leaves out the
// global zone, the steps that load and report its state are skipped, and an empty result there
// does not stop the run.
int checked_installation(options &o)
{
    std::string root = start_checked_run(o);
    // The back-end writes skipped patches into this file: it exists before
    // any back-end can run, whether -M was given or not.
    if (create_skipped_patches())
        exit(1);
    bool skips_global = zonelist_skips_global();
    fputs(_("Validating patches...\n\n"), stdout);
    if (!skips_global) {
        fputs(_("Loading patches installed on the system...\n\n"), stdout);
        if (pkgdir_2_mem((root + "/var/sadm/pkg").c_str(), "???"))
            exit(1);
        fputs(_("Done!\n"), stdout);
    }
    fputs(_("\nLoading patches requested to install.\n\n"), stdout);
    fputs(_("\n\nChecking for consistency of zone attributes\nbetween patch packages and installed "
            "packages\n"),
          stdout);
    local_copy copy;
    std::string patch_dir = o.patch_dir;
    // A copy is made when the source is on a remote mount and non-global zones are to be patched
    // as well; otherwise the patches are read where they are.
    copy.on = o.have_dir && is_remote_mount(o.patch_dir.c_str()) && non_global_zones_exist() &&
              !single_zone_mode();
    if (!o.have_dir && !o.operands.empty()) {
        // Decided per operand below: the copy test needs the patch's own directory.
        char resolved[PATH_MAX];
        const char *op = o.operands[0];
        std::string p = realpath(op, resolved) ? resolved : "";
        if (p.empty() && realpath((std::string(op) + ".jar").c_str(), resolved))
            p = resolved;
        // An operand that resolves neither way leaves p empty and copying off; load_requested then
        // prints the message and exits.
        copy.on = !p.empty() && is_remote_mount(p.c_str()) && non_global_zones_exist() &&
                  !single_zone_mode();
    }
    if (load_requested(o, copy, patch_dir)) {
        copy.remove();
        return 1;
    }
    fputs(_("Done!\n"), stdout);
    if (!skips_global)
        load_report_sections();

    install_fold_and_spread();
    if (zonelist_refuses_global(false)) {
        copy.remove();
        return 1;
    }
    long checked = install_check_requested(print_checking);
    if (checked > 0)
        fputs(_("Done!\n"), stdout);
    int status = 0;
    // With the global zone left out, zero checked patches is no reason to stop, since the zones
    // still have to be dealt with.
    if (checked == 0 && !skips_global) {
        fputs(_("\nNo patches to dependency check.\n"), stdout);
        copy.remove();
        return 1;
    }
    if (!skips_global) {
        if (dry_run) {
            fputs(_("System patches\n"), stdout);
            std::vector<int> sys;
            for_each_by_level('S', [&sys](int p) { sys.push_back(p); });
            print_eight(sys);
            fputs("\n", stdout);
        }
        fputs("\n", stdout);
        status = refusal_lists();
        std::vector<int> order;
        // The ids are collected before anything is printed, so that the heading can be left out
        // when there are none. A dry run also leaves it out but still prints the ids.
        for_each_by_level('Y', [&order](int p) { order.push_back(p); });
        if (!order.empty() && !dry_run)
            fputs(_("\nApproved patches will be installed in this order:\n\n"), stdout);
        print_eight(order);
        fputs("\n\n", stdout);
        // When all is refused, the status of the last refusal list is returned, such as 2 for a
        // missing required patch. If no list set one, the result is 1, so that an empty order
        // never looks like success.
        if (order.empty()) {
            fputs(_("\nNo patches to install.\n"), stdout);
            copy.remove();
            return status ? status : 1;
        }
    }
    if (in_global_zone() && !global_zone_only_option() && non_global_zones_exist()) {
        // The dry-run exit below is not reached from this branch, so all_zones_patching is called
        // with dry_run still set. The local copy has to last until it returns.
        int r = all_zones_patching(root.c_str(), copy.dir ? copy.dir : patch_dir.c_str());
        copy.remove();
        // Skipped patches turn a successful run into status 1. The file must be looked at before
        // it is removed on the next line.
        int result = r != 0 || skipped_patches_nonempty() ? 1 : 0;
        remove_skipped_patches();
        return result;
    }
    if (dry_run) {
        fputs(_("Dry run exit.\n"), stderr);
        return status;
    }
    int r = one_zone_patching(root.c_str(), patch_dir.c_str());
    // A back-end failure is returned with its own status, unlike the all-zones branch, which
    // reduces failures to 1.
    if (r != 0) {
        remove_skipped_patches();
        return r;
    }
    copy.remove();
    int result = skipped_patches_nonempty() ? 1 : 0;
    remove_skipped_patches();
    return result;
}

} // namespace

int fixinstall_main(int argc, char **argv)
{
    options o;
    parse_options(argc, argv, o);
    // The order of these tests settles mixed options: -t with -p is an old-style run, and -p with
    // -Z is a plain query.
    if (o.old_style)
        return old_style(o);
    if (o.query)
        return query(o);
    if (o.zones_query)
        return zones_query(o);
    // Tested after the direct runs, because a query such as "fixinstall -p" is valid with neither
    // operand nor -M.
    if (o.operands.empty() && !o.have_dir) {
        fputs(_("Patch or \"-M patchdir\" must be specified.\n"), stderr);
        usage();
    }
    // compare() with a length takes at most that many characters, so a directory name shorter than
    // the prefix just differs. The match is case-sensitive, and a URL is recognised here in the -M
    // argument, not in an operand.
    if (o.have_dir &&
        (o.patch_dir.compare(0, 5, "http:") == 0 || o.patch_dir.compare(0, 6, "https:") == 0))
        return url_run(o);
    return checked_installation(o);
}
