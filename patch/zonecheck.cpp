/*
 * Runs both ends of a text exchange on whether patches can be installed in, or removed from, a
 * non-global zone. The global side turns its patch tables into arguments; the zone side loads its
 * package database, reads the arguments into tables, runs the analysis and prints patches by type
 * letter. The global side reads that output back as verdicts and comments. The steps work through
 * shared patch tables, so the database must be loaded before the arguments are read, and analysed
 * before results are written.
 */
#include "zonecheck.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "analysis.h"
#include "backend.h"
#include "frontends.h"
#include "lineread.h"
#include "loaders.h"
#include "memory.h"
#include "msg.h"
#include "tables.h"
#include "zones.h"

namespace
{

// The zone this instance runs in, by its real name: a mounted zone runs
// under a scratch name, which the scratch map turns back.
std::string zone_name()
{
    std::string name = current_zone_name();
    if (scratch_map_is_scratch(name.c_str())) {
        scratch_map *m = scratch_map_open("");
        char buf[1024];
        if (m && scratch_map_reverse(m, name.c_str(), buf, sizeof buf))
            name = buf;
        scratch_map_close(m);
    }
    return name;
}

// Output that is either standard output or a file of its own. owned is set once fopen has
// succeeded, so the destructor leaves stdout open.
struct result_out {
    FILE *f = stdout;
    bool owned = false;
    const char *name = "stdout";
    bool open(const char *path)
    {
        if (!path)
            return true;
        f = fopen(path, "we");
        if (!f) {
            fprintf(stderr, _("Cannot open file containing results from non-global zone %s\n"),
                    path);
            return false;
        }
        owned = true;
        name = path;
        return true;
    }
    // The global side trusts a zero status: result lines that were lost
    // (a full file system) must fail the check, not read as no refusals.
    int finish()
    {
        // Lines sit in stdio's buffer, so a full disk may show up only at the flush. This has to
        // run before the destructor, which ignores what fclose returns.
        if (fflush(f) != 0 || ferror(f)) {
            perror(name);
            return 1;
        }
        return 0;
    }
    ~result_out()
    {
        if (owned)
            fclose(f);
    }
};

// Ends the whole process with status 1 when the package database can't be read, so callers need no
// check.
void load_zone_db(const char *root)
{
    std::string db = std::string(root) + "/var/sadm/pkg";
    if (pkgdir_2_mem(db.c_str(), "???"))
        exit(1);
}

bool starts(const char *s, const char *prefix)
{
    return strncmp(s, prefix, strlen(prefix)) == 0;
}

// One refusal block: the key line, "fatal" for a patch the checklist
// marked global (when fatal_first), then the comments.
void write_refusals(FILE *f, const std::string &zone, char letter, const char *key,
                    const char *comment_key, bool fatal_first, bool fatal_last)
{
    for (int p = 0; p < patch_num; p++) {
        if (patch_type_a[p] != letter)
            continue;
        bool global = patch_zone_type_a[p] == 'g';
        // The key line has to come first: the reader ties fatal and comment lines to the patch
        // named last.
        fprintf(f, "%s=%s\n", key, patch_id_a[p]);
        if (fatal_first && global)
            fputs("fatal\n", f);
        for (int c = 0; c < patch_comments_a[p].num; c++)
            fprintf(f, "%s=%s: %s\n", comment_key, zone.c_str(), patch_comments_a[p].v[c]);
        if (fatal_last && global)
            fputs("fatal\n", f);
    }
}

void write_approved(FILE *f)
{
    for_each_by_level('Y', [f](int p) { fprintf(f, "approved=%s\n", patch_id_a[p]); });
}

struct key_action {
    const char *key;
    char action; // B rejected, A approved, C comment, F fatal
};

// listed: the letters of the patches the checklist named. The file is the
// zone's word, and a zone answers for those patches only.
int parse_results(int z, const char *file, const key_action *keys, size_t nkeys, const char *listed)
{
    line_reader in;
    if (!in.open(file)) {
        fprintf(stderr, _("Cannot open file containing results from non-global zone %s\n"), file);
        return 1;
    }
    // The patch that later comment and fatal lines belong to, or -1 while there is none, in which
    // case those lines are dropped.
    int current = -1;
    while (char *line = in.next()) {
        // The protocol's lines are at most 8195 characters.
        if (strlen(line) > 8195)
            line[8195] = '\0';
        // The first matching key wins. The '=' in the keys keeps incompatible= from matching an
        // incompatible_comment= line, so the table's order doesn't matter.
        for (size_t k = 0; k < nkeys; k++) {
            if (!starts(line, keys[k].key))
                continue;
            const char *rest = line + strlen(keys[k].key);
            switch (keys[k].action) {
            case 'B':
            case 'A':
                current = get_patch(rest);
                // strchr also finds the terminating NUL, so without the first test an unset type
                // would count as listed. Resetting current keeps a rejected name's comments off
                // the patch before it.
                if (current >= 0 &&
                    (!patch_type_a[current] || !strchr(listed, patch_type_a[current])))
                    current = -1;
                if (current < 0)
                    break;
                patch_zone_type_a[current] = keys[k].action;
                if (keys[k].action == 'B')
                    add_zone_bad_patch(z, current);
                else
                    add_zone_good_patch(z, current);
                break;
            case 'C':
                if (current >= 0) {
                    // An escaped byte takes four characters. With the 17 characters of
                    // required_comment= gone, at most 8178 bytes remain, or 32712 escaped, which
                    // fits in these 32784.
                    char text[8196 * 4];
                    append_escaped(text, sizeof text, rest);
                    add_comment(current, text);
                }
                break;
            case 'F':
                if (current >= 0)
                    patch_zone_type_a[current] = 'F';
                break;
            }
            break;
        }
    }
    return 0;
}

void add_arg(const char *key, const char *value)
{
    char buf[1024];
    snprintf(buf, sizeof buf, "%s%s", key, value);
    new_patch_arg(buf);
}

} // namespace

// Writes from dst[0], despite the name, and cuts text that doesn't fit. The loop's bound keeps
// room for a four-character escape and the terminator. A newline becomes \012; bytes from 0x80 up
// pass unchanged.
void append_escaped(char *dst, size_t size, const char *text)
{
    size_t n = 0;
    for (const unsigned char *s = reinterpret_cast<const unsigned char *>(text); *s && n + 5 < size;
         s++) {
        if ((*s < 0x20 && *s != '\t') || *s == 0x7f)
            n += static_cast<size_t>(snprintf(dst + n, size - n, "\\%03o", *s));
        else
            dst[n++] = static_cast<char>(*s);
    }
    dst[n] = '\0';
}

// Reads groups in a fixed order: patch=, global, patch_name=, incompatible=, obsoletes=, require=,
// package=, where all but the first are optional. One index moves through all the loops, so an
// argument out of order ends the group and is skipped.
int patchargc_2_mem(char **args, int count)
{
    int i = 0;
    for (;;) {
        while (i < count && !starts(args[i], "patch="))
            i++;
        if (i >= count)
            return 0;
        int p = get_or_create_patch(args[i] + 6);
        if (++i >= count)
            return 0;
        if (patch_type_a[p] == 'V')
            patch_type_a[p] = 'I';
        if (starts(args[i], "global")) {
            patch_zone_type_a[p] = 'g';
            if (++i >= count)
                return 0;
        }
        if (starts(args[i], "patch_name=")) {
            free(patch_name_a[p]);
            patch_name_a[p] = xstrdup(args[i] + 11);
            if (++i >= count)
                return 0;
        }
        for (; i < count && starts(args[i], "incompatible="); i++) {
            // Relations are stored from both ends, so that either patch leads to the other.
            int o = get_or_create_patch(args[i] + 13);
            add_incompatible(p, o);
            add_incompatible_by(o, p);
        }
        for (; i < count && starts(args[i], "obsoletes="); i++) {
            int o = get_or_create_patch(args[i] + 10);
            add_obsolete(p, o);
            add_obsolete_by(o, p);
        }
        for (; i < count && starts(args[i], "require="); i++) {
            int o = get_or_create_patch(args[i] + 8);
            add_require(p, o);
            add_require_by(o, p);
        }
        for (; i < count && starts(args[i], "package="); i++) {
            int pkg = get_or_create_package(args[i] + 8);
            add_package_2_patch(p, pkg);
            // One package lacking the patch is enough to turn 'S' into 'Q', and since the test
            // needs 'S', later packages can't turn it back.
            if (patch_type_a[p] == 'S' && !check_patch_in_package(pkg, p))
                patch_type_a[p] = 'Q';
        }
    }
}

// Returns 1 when the output can't be opened or written. Refusals show in the lines, not in the
// status.
int local_zones_check(const char *root, char **args, int count, const char *out_file)
{
    std::string zone = zone_name();
    result_out out;
    if (!out.open(out_file))
        return 1;
    load_zone_db(root);
    patchargc_2_mem(args, count);
    install_analysis();
    FILE *f = out.f;
    write_refusals(f, zone, 'X', "incompatible", "incompatible_comment", true, false);
    write_refusals(f, zone, 'O', "obsoleted", "obsoleted_comment", false, false);
    write_refusals(f, zone, 'P', "no_packages", "no_packages_comment", false, false);
    write_refusals(f, zone, 'R', "no_required", "no_required_comment", true, false);
    write_approved(f);
    return out.finish();
}

int local_zones_check_to_remove(const char *root, char **args, int count, const char *out_file)
{
    std::string zone = zone_name();
    result_out out;
    if (!out.open(out_file))
        return 1;
    load_zone_db(root);
    FILE *f = out.f;
    // '?' means no global mark. A global argument sets 'g' for the next id alone; the reset at the
    // loop's end keeps it from reaching the one after.
    char pending = '?';
    for (int i = 0; i < count; i++) {
        if (!strcmp(args[i], "global")) {
            pending = 'g';
            continue;
        }
        int p = get_patch(args[i]);
        // A 'V' patch has a table entry but is answered like an unknown id. These lines are
        // written at once, ahead of the analysis.
        if (p >= 0 && patch_type_a[p] != 'V') {
            patch_type_a[p] = 'D';
            patch_zone_type_a[p] = pending;
        } else {
            fprintf(f, "non_existed=%s\n", args[i]);
            fprintf(f, "non_existed_comment=%s: ", zone.c_str());
            fprintf(f, _("Patch %s does not exist."), args[i]);
            fputs("\n", f);
        }
        pending = '?';
    }
    removal_analysis();
    // Comments come before fatal here, unlike in the install answer; the reader takes both orders
    // because current holds until the next verdict.
    write_refusals(f, zone, 'R', "required", "required_comment", false, true);
    write_approved(f);
    return out.finish();
}

int local_zones_check_cmd(const char *root, char **args, int count)
{
    return local_zones_check(root, args, count, nullptr);
}

int local_zones_check_to_remove_cmd(const char *root, char **args, int count)
{
    return local_zones_check_to_remove(root, args, count, nullptr);
}

int parse_local_zone_results(int z, const char *file)
{
    static const key_action keys[] = {
        {"incompatible=", 'B'},
        {"obsoleted=", 'B'},
        {"no_packages=", 'B'},
        {"no_required=", 'B'},
        {"incompatible_comment=", 'C'},
        {"obsoleted_comment=", 'C'},
        {"no_packages_comment=", 'C'},
        {"no_required_comment=", 'C'},
        {"fatal", 'F'},
        {"approved=", 'A'},
    };
    // These letters are the types build_install_checklist sends, so the two have to change
    // together. Removal sends 'Y' alone.
    return parse_results(z, file, keys, sizeof keys / sizeof keys[0], "YP");
}

int parse_local_zone_results_to_remove(int z, const char *file)
{
    static const key_action keys[] = {
        {"non_existed=", 'B'},      {"required=", 'B'}, {"non_existed_comment=", 'C'},
        {"required_comment=", 'C'}, {"fatal", 'F'},     {"approved=", 'A'},
    };
    return parse_results(z, file, keys, sizeof keys / sizeof keys[0], "Y");
}

// Groups go out from dependency level 0 up to max_dep. Inside a group the order must be the one
// patchargc_2_mem reads, which skips what comes out of order.
void build_install_checklist()
{
    for (int level = 0; level <= max_dep; level++)
        for (int p = 0; p < patch_num; p++) {
            if ((patch_type_a[p] != 'Y' && patch_type_a[p] != 'P') || dep_a[p] != level)
                continue;
            add_arg("patch=", patch_id_a[p]);
            if (patch_zone_type_a[p] == 'G')
                new_patch_arg("global");
            for (int i = 0; i < incompatible_a[p].num; i++)
                add_arg("incompatible=", patch_id_a[incompatible_a[p].v[i]]);
            for (int i = 0; i < obsolete_a[p].num; i++)
                add_arg("obsoletes=", patch_id_a[obsolete_a[p].v[i]]);
            for (int i = 0; i < require_a[p].num; i++)
                add_arg("require=", patch_id_a[require_a[p].v[i]]);
            for (int i = 0; i < patch_package_a[p].num; i++)
                add_arg("package=", package_name_a[patch_package_a[p].v[i]]);
        }
}

// The global mark goes before the id here, while the install form puts it after patch=, because
// the removal reader holds it for the next id.
void build_removal_checklist()
{
    for_each_by_level('Y', [](int p) {
        if (patch_zone_type_a[p] == 'G')
            new_patch_arg("global");
        add_arg("", patch_id_a[p]);
    });
}
