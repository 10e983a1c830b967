// The fixremove front-end: options, the old-style pass-through and the
// checked removal (operands, removal analysis, refusal lists, backout data,
// removal order, one-zone or all-zones removal).
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "analysis.h"
#include "backend.h"
#include "frontends.h"
#include "loaders.h"
#include "msg.h"
#include "sources.h"
#include "sys_paths.h"
#include "tables.h"
#include "zones.h"

namespace {

const char usage_text[] = "Usage:\n\tfixremove [-f] [-t] [-G] [-B backout_dir]\n\t\t[-R <client_root_path> | -S "
                          "<service>]\n\t\t[-C <net_install_image>] <patch_id>\n\n";

[[noreturn]] void usage()
{
    fputs(_(usage_text), stderr);
    exit(1);
}

struct options {
    const char *root = nullptr;
    bool old_style = false;
    std::vector<char *> operands;
};

void pass_option(int c, const char *value)
{
    char opt[3] = {'-', static_cast<char>(c), '\0'};
    new_patch_arg(opt);
    if (value)
        new_patch_arg(value);
}

void parse_options(int argc, char **argv, options &o)
{
    opterr = 0;
    int c;
    // "+": operands end the options, whatever the environment asks of getopt.
    while ((c = getopt(argc, argv, "+?aB:C:efgGrR:S:O:tV")) != -1) {
        switch (c) {
        case 'a':
            dry_run = 1;
            break;
        case 'B':
            pass_option(c, optarg);
            break;
        case 'C':
        case 'S':
            pass_option(c, optarg);
            o.old_style = true;
            break;
        case 'e':
            script_dependency_check = 1;
            break;
        case 'G':
            global_zone_only_option_on();
            break;
        case 'O':
            parse_zonelist_option(optarg);
            break;
        case 'R':
            o.root = optarg;
            break;
        case 'V':
        case 'f':
        case 'g':
        case 'r':
            pass_option(c, nullptr);
            break;
        case 't':
            transition_option();
            o.old_style = true;
            break;
        default:
            usage();
        }
    }
    for (int i = optind; i < argc; i++)
        o.operands.push_back(argv[i]);
}

// The back-end alone: its status ends the process when it failed.
int old_style(const options &o)
{
    if (dry_run) {
        fputs(_("Dry run exit.\n"), stderr);
        exit(0);
    }
    if (o.root) {
        new_patch_arg("-R");
        new_patch_arg(o.root);
    }
    for (char *op : o.operands)
        new_patch_arg(op);
    new_patch_arg(nullptr);
    signal(SIGINT, SIG_IGN);
    int r = execCmdArray(patch_arg);
    if (r != 0)
        exit(r);
    return 0;
}

// "%s " for each, "\n" after every eighth.
void print_eight(const std::vector<int> &ids)
{
    for (size_t i = 0; i < ids.size(); i++) {
        printf("%s ", patch_id_a[ids[i]]);
        if ((i + 1) % 8 == 0)
            fputs("\n", stdout);
    }
}

// Step 9: the operands become D (installed), or Y at level 0 when the
// zone list leaves the global zone out.
void take_operands(const options &o, bool skips_global)
{
    for (char *id : o.operands) {
        int p = get_patch(id);
        if (p >= 0 && patch_type_a[p] != 'V') {
            patch_type_a[p] = 'D';
        } else if (skips_global) {
            if (p < 0)
                p = new_patch(id);
            patch_type_a[p] = 'Y';
        } else {
            fprintf(stderr, _("Patch %s does not exist.\n"), id);
        }
    }
}

void print_checking() { fputs(_("\nChecking patches that you specified for removal.\n\n"), stdout); }

void refusal_lists()
{
    static const struct {
        char letter;
        const char *header;
    } lists[] = {
        {'R', N_("\nThe following requested patches will not be removed because\nsome installed patches require "
                 "them.\n\n")},
        {'G', N_("\nGlobal patches.\n\n")},
    };
    for (const auto &l : lists) {
        long n = 0;
        for (int p = 0; p < patch_num; p++) {
            if (patch_type_a[p] != l.letter)
                continue;
            if (n == 0)
                fputs(_(l.header), stdout);
            for (int c = 0; c < patch_comments_a[p].num; c++)
                printf("\t%4ld %s\n", n, patch_comments_a[p].v[c]);
            n++;
        }
    }
}

// A package's saved area holds its backout data as one of these regular
// files. An id or package name that could leave the area is refused.
bool has_backout_data(const std::string &root, int pkg, int p)
{
    const char *name = package_name_a[pkg], *id = patch_id_a[p];
    if (!safe_component(name) || !safe_component(id))
        return false;
    std::string area = root + "/var/sadm/pkg/" + name + "/save/" + id + "/";
    for (const char *file : {"undo", "undo.Z", "obsolete.Z", "obsolete"}) {
        struct stat st;
        if (stat((area + file).c_str(), &st) == 0 && S_ISREG(st.st_mode))
            return true;
    }
    return false;
}

void backout_data_test(const std::string &root)
{
    bool first = true;
    for (int p = 0; p < patch_num; p++) {
        if (patch_type_a[p] != 'Y')
            continue;
        const int_list &pkgs = patch_package_a[p];
        for (int i = 0; i < pkgs.num; i++) {
            if (has_backout_data(root, pkgs.v[i], p))
                continue;
            if (first)
                fputs(_("\nThe following patches cannot be removed since they were installed without creating "
                        "their backout data.\n\n"),
                      stdout);
            first = false;
            patch_type_a[p] = 'R';
            printf("%s\n", patch_id_a[p]);
            break;
        }
    }
}

int checked_removal(const options &o)
{
    if (o.operands.empty()) {
        fputs(_("Patch to remove must be specified.\n"), stderr);
        usage();
    }
    std::string root = o.root && strcmp(o.root, "/") != 0 ? o.root : "";
    set_zone_root(root.c_str());
    if (!valid_zonelist())
        exit(1);
    single_zone_mode_off();
    if (root.empty() && (global_zone_only_option() || !in_global_zone()))
        single_zone_mode_on();
    bool skips_global = zonelist_skips_global();

    fputs(_("Validating patches...\n\n"), stdout);
    fputs(_("Loading patches installed on the system...\n\n"), stdout);
    if (pkgdir_2_mem((root + "/var/sadm/pkg").c_str(), "???"))
        exit(1);
    fputs(_("Done!\n"), stdout);
    take_operands(o, skips_global);

    removal_fold_and_spread();
    if (usedZoneList) {
        // Only the patches asked for: an installed global patch that is
        // not to be removed does not stop the run.
        std::vector<int> global;
        for (int p = 0; p < patch_num; p++)
            if (patch_zone_type_a[p] == 'G' && (patch_type_a[p] == 'D' || patch_type_a[p] == 'Y'))
                global.push_back(p);
        if (!global.empty()) {
            fputs(_("\nThe following patches are global patches and cannot be\napplied or removed using the "
                    "'zonelist' option:\n"),
                  stdout);
            print_eight(global);
            fputs("\n", stdout);
            return 1;
        }
    }
    long checked = removal_check_requested(print_checking);
    if (checked > 0)
        fputs(_("Done!\n"), stdout);
    else if (!skips_global) {
        fputs(_("\nNo patches to dependency check.\n"), stdout);
        return 1;
    }
    if (root.empty() && singleton_conflict())
        return 1;
    if (!skips_global) {
        refusal_lists();
        backout_data_test(root);
        std::vector<int> order;
        for_each_by_level('Y', [&order](int p) { order.push_back(p); });
        if (!order.empty())
            fputs(_("\nApproved patches will be removed in this order:\n\n"), stdout);
        print_eight(order);
        fputs("\n", stdout);
        if (order.empty()) {
            fputs(_("\nNo patches to remove.\n"), stdout);
            return 1;
        }
    }
    if (in_global_zone() && !global_zone_only_option() && non_global_zones_exist())
        return all_zones_patch_removing(root.c_str()) ? 1 : 0;
    if (dry_run) {
        fputs(_("Dry run exit.\n"), stderr);
        exit(0);
    }
    return one_zone_patch_removing(root.c_str()) ? 1 : 0;
}

} // namespace

int fixremove_main(int argc, char **argv)
{
    new_patch_arg(sys_path(SP_FIXREMOVE));
    options o;
    parse_options(argc, argv, o);
    diskless_client_test(o.root);
    if (o.old_style)
        return old_style(o);
    return checked_removal(o);
}
