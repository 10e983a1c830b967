#include "analysis.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "memory.h"
#include "msg.h"
#include "tables.h"

namespace {

void comment(int p, const char *fmt, int other)
{
    char buf[1024];
    snprintf(buf, sizeof buf, fmt, patch_id_a[p], other >= 0 ? patch_id_a[other] : "");
    add_comment(p, buf);
}

// Replaces the first e in l by to, if l holds e.
void replace_first(int_list &l, int e, int to)
{
    for (int i = 0; i < l.num; i++)
        if (l.v[i] == e) {
            l.v[i] = to;
            return;
        }
}

void remove_first(int_list &l, int e)
{
    for (int i = 0; i < l.num; i++)
        if (l.v[i] == e) {
            memmove(l.v + i, l.v + i + 1, sizeof(int) * static_cast<size_t>(l.num - i - 1));
            l.num--;
            return;
        }
}

// Redirects every reference to v held by the patches of v's reverse lists.
// Each of those patches joins to's reverse list even when its reference
// already went elsewhere: v may be folded into its next revision and its
// obsoleting patches at once, and each of them then answers for v.
void redirect(int v, int to)
{
    for (int i = 0; i < require_by_a[v].num; i++) {
        int r = require_by_a[v].v[i];
        replace_first(require_a[r], v, to);
        add_require_by(to, r);
    }
    for (int i = 0; i < incompatible_by_a[v].num; i++) {
        int r = incompatible_by_a[v].v[i];
        replace_first(incompatible_a[r], v, to);
        add_incompatible_by(to, r);
    }
}

// The spreading passes walk revision and obsoletion links from metadata.
// Those may form a ring: the pass keeps its current path and stops the run
// on a ring instead of recursing without end. They may also form lattices
// (cumulative obsoletes lists), where walking every path takes exponential
// time: a patch is walked again only when the step into it gave it
// something new. A walk that gains nothing changes nothing anywhere above
// or below, since every gain is walked on at once, so the lists come out
// exactly as the full walk would leave them, in the same order.
struct pass_state {
    std::vector<char> on, walked;
    void reset()
    {
        on.assign(static_cast<size_t>(patch_num), 0);
        walked.assign(static_cast<size_t>(patch_num), 0);
    }
    void enter(int p)
    {
        on[static_cast<size_t>(p)] = 1;
        walked[static_cast<size_t>(p)] = 1;
    }
    void leave(int p) { on[static_cast<size_t>(p)] = 0; }
    // A step into t; true when t is to be walked.
    bool step(int t, bool gained)
    {
        if (on[static_cast<size_t>(t)]) {
            fputs("\n", stdout);
            fprintf(stderr, _("Circular dependency detected for patch %s."), patch_id_a[t]);
            fputs("\n", stderr);
            exit(1);
        }
        return gained || !walked[static_cast<size_t>(t)];
    }
};
pass_state pass;

// Calls fn on x's next revision, then on every patch that obsoletes x.
template <class F> void for_each_up(int x, F fn)
{
    if (next_rev_a[x] != -1)
        fn(next_rev_a[x]);
    for (int i = 0; i < obsolete_by_a[x].num; i++)
        fn(obsolete_by_a[x].v[i]);
}

template <class F> void for_each_down(int x, F fn)
{
    if (prev_rev_a[x] != -1)
        fn(prev_rev_a[x]);
    for (int i = 0; i < obsolete_a[x].num; i++)
        fn(obsolete_a[x].v[i]);
}

void incompatible_up(int x)
{
    pass.enter(x);
    for_each_up(x, [x](int t) {
        int before = incompatible_by_a[t].num;
        for (int i = 0; i < incompatible_by_a[x].num; i++)
            add_incompatible_by(t, incompatible_by_a[x].v[i]);
        if (pass.step(t, incompatible_by_a[t].num != before))
            incompatible_up(t);
    });
    pass.leave(x);
}

void packages_up(int x)
{
    pass.enter(x);
    for_each_up(x, [x](int t) {
        int before = patch_package_a[t].num;
        for (int i = 0; i < patch_package_a[x].num; i++)
            add_package_2_patch(t, patch_package_a[x].v[i]);
        if (pass.step(t, patch_package_a[t].num != before))
            packages_up(t);
    });
    pass.leave(x);
}

void packages_down(int x)
{
    pass.enter(x);
    for_each_down(x, [x](int s) {
        bool gained = false;
        for (int i = 0; i < patch_package_a[s].num; i++) {
            int pkg = patch_package_a[s].v[i];
            if (!check_patch_in_package(pkg, s) && check_patch_in_package(pkg, x)) {
                add_patch_2_package(pkg, s);
                gained = true;
            }
        }
        if (pass.step(s, gained))
            packages_down(s);
    });
    pass.leave(x);
}

// Once walked, a virtual patch has handed on every requirer it had, and so
// has everything below it: a second walk would move nothing.
void require_down(int r, int s)
{
    if (r == -1 || patch_type_a[r] != 'V' || !pass.step(r, false))
        return;
    pass.enter(r);
    for (int i = 0; i < require_by_a[r].num; i++) {
        int q = require_by_a[r].v[i];
        replace_first(require_a[q], r, s);
        add_require_by(s, q);
    }
    require_by_a[r].num = 0;
    for_each_down(r, [s](int d) { require_down(d, s); });
    pass.leave(r);
}

// p waits on other (with the format that explains why) while other is
// checked by fn.
template <class F> void wait_on(int p, int other, const char *fmt, F fn)
{
    act_a[p] = other;
    act_com_a[other] = fmt;
    fn(other);
    act_a[p] = -1;
    act_com_a[other] = nullptr;
}

} // namespace

void remove_virtual_patch(int v)
{
    int a = prev_rev_a[v];
    int n = next_rev_a[v];
    bool obsoleted = obsolete_by_a[v].num > 0;
    if (n != -1) {
        prev_rev_a[n] = a;
        redirect(v, n);
        if (a != -1)
            next_rev_a[a] = n;
    } else {
        if (!obsoleted)
            return;
        if (a != -1)
            next_rev_a[a] = -1;
    }
    if (obsoleted) {
        for (int i = 0; i < obsolete_by_a[v].num; i++) {
            int o = obsolete_by_a[v].v[i];
            if (a == -1) {
                remove_first(obsolete_a[o], v);
            } else {
                replace_first(obsolete_a[o], v, a);
                add_obsolete_by(a, o);
            }
            redirect(v, o);
        }
    }
    patch_type_a[v] = 'v';
}

void remove_virtuals()
{
    for (int p = 0; p < patch_num; p++)
        if (patch_type_a[p] == 'V')
            remove_virtual_patch(p);
}

void raise_require_4_virtual_patch(int r, int s)
{
    pass.reset();
    require_down(r, s);
}

void raise_require_4_system_patches()
{
    pass.reset();
    for (int s = 0; s < patch_num; s++) {
        if (patch_type_a[s] != 'S')
            continue;
        for_each_down(s, [s](int r) { require_down(r, s); });
    }
}

void propagate_incompatible_by(int x)
{
    pass.reset();
    incompatible_up(x);
}

void raise_incompatible_by()
{
    pass.reset();
    for (int i = 0; i < patch_num; i++)
        for (int k = 0; k < incompatible_a[i].num; k++)
            incompatible_up(incompatible_a[i].v[k]);
}

void propagate_incomplete_packages(int x)
{
    pass.reset();
    packages_up(x);
}

void raise_incomplete_packages()
{
    pass.reset();
    for (int p = 0; p < patch_num; p++)
        if (patch_type_a[p] == 'I' || patch_type_a[p] == 'Q')
            packages_up(p);
}

void propagate_complete_packages(int x)
{
    pass.reset();
    packages_down(x);
}

void lower_complete_packages()
{
    pass.reset();
    for (int p = 0; p < patch_num; p++)
        if (patch_type_a[p] == 'S' || patch_type_a[p] == 'Q')
            packages_down(p);
}

void new_run_values()
{
    size_t n = static_cast<size_t>(patch_num);
    free(dep_a);
    free(act_a);
    free(act_com_a);
    dep_a = static_cast<int *>(xcalloc(sizeof(int) * n));
    act_a = static_cast<int *>(xmalloc(sizeof(int) * n));
    for (size_t i = 0; i < n; i++)
        act_a[i] = -1;
    act_com_a = static_cast<const char **>(xcalloc(sizeof(char *) * n));
    max_dep = 1;
}

void exit_on_circular_dependency(int x)
{
    fputs("\n", stdout);
    fprintf(stderr, _("Circular dependency detected for patch %s."), patch_id_a[x]);
    int w = x;
    for (int c = act_a[x]; c != -1 && c != x; c = act_a[c]) {
        fprintf(stderr, act_com_a[c] ? act_com_a[c] : "", patch_id_a[w], patch_id_a[c]);
        w = c;
    }
    exit(1);
}

static void settle(int p, char letter, const char *fmt, int other)
{
    patch_type_a[p] = letter;
    comment(p, fmt, other);
}

// Walks p's requirements (install) or the patches requiring it (removal):
// a pending one is checked first, a mutual wait is tolerated, refusal()
// names the letters that refuse p (and may change the id the comment
// names); otherwise p is approved one level above all of them.
template <class Refusal>
static void settle_by_dependencies(int p, const int_list &deps, char pending, const char *wait_fmt, void (*check)(int),
                                   int level, Refusal refusal)
{
    bool failed = false;
    for (int k = 0; k < deps.num; k++) {
        int m = deps.v[k];
        if (patch_type_a[m] == pending) {
            wait_on(p, m, wait_fmt, check);
        } else if (patch_type_a[m] == 'A' && act_a[m] == p) {
            if (dep_a[m] > level)
                level = dep_a[m];
            continue;
        } else if (patch_type_a[m] == 'A') {
            exit_on_circular_dependency(m);
        }
        int named = m;
        if (const char *fmt = refusal(m, k, named)) {
            settle(p, 'R', fmt, named);
            failed = true;
        } else if (dep_a[m] >= level) {
            level = dep_a[m] + 1;
        }
    }
    if (failed)
        return;
    patch_type_a[p] = 'Y';
    dep_a[p] = level;
    if (max_dep < level)
        max_dep = level;
}

// One side of the incompatibility test; true when p got its verdict.
static bool incompatible_with(int p, const int_list &l, const char *installed_fmt, const char *requested_fmt)
{
    for (int i = 0; i < l.num; i++) {
        int j = l.v[i];
        switch (patch_type_a[j]) {
        case 'S':
            settle(p, 'X', installed_fmt, j);
            return true;
        case 'I':
        case 'X':
            settle(p, 'X', requested_fmt, j);
            return true;
        case 'A':
            exit_on_circular_dependency(j);
        }
    }
    return false;
}

void check_patch(int p)
{
    if (patch_type_a[p] == 'A')
        exit_on_circular_dependency(p);
    bool was_q = patch_type_a[p] == 'Q';
    patch_type_a[p] = 'A';
    if (patch_zone_type_a[p] == 'G' && single_zone_mode()) {
        settle(p, 'G', _("Patch %s is for global zone only - cannot be installed on non-global zone."), -1);
        return;
    }
    bool seen = false, work = false;
    for (int i = 0; i < patch_package_a[p].num && !work; i++) {
        int pkg = patch_package_a[p].v[i];
        if (package_type_a[pkg] == 'V')
            continue;
        seen = true;
        if (!check_patch_in_package(pkg, p))
            work = true;
    }
    if (!work) {
        if (!seen)
            settle(p, 'P', _("No Packages from patch %s are installed on the system.\n"), -1);
        else
            settle(p, 'O', _("All packages from patch %s are patched by higher revision patches.\n"), -1);
        return;
    }
    if (search_up_for_approved(p))
        return;
    if (was_q) {
        patch_type_a[p] = 'Y';
        dep_a[p] = 1;
        if (max_dep < 1)
            max_dep = 1;
        return;
    }
    if (incompatible_with(p, incompatible_a[p],
                          _("Patch %s is incompatible with patch %s, which has already been installed on the system."),
                          _("Patch %s is incompatible with another patch, %s, which is requested to be installed.")))
        return;
    if (incompatible_with(p, incompatible_by_a[p],
                          _("Patch %s is declared as incompatible by %s, which has already been installed on the "
                            "system."),
                          _("Patch %s is declared as incompatible by %s, which is requested to be installed.")))
        return;
    settle_by_dependencies(p, require_a[p], 'I', _("Patch %s requires %s."), check_patch, 1,
                           [p](int m, int k, int &named) -> const char * {
                               switch (patch_type_a[m]) {
                               case 'V':
                                   named = actual_require_a[p].v[k];
                                   return _("For patch %s, required patch %s does not exist.");
                               case 'R':
                                   return _("For patch %s, required patch %s must be installed before this patch "
                                            "can be installed.");
                               case 'X':
                                   return _("For patch %s, required patch %s will not install due to "
                                            "incompatibility with another patch.");
                               case 'G':
                                   return _("For patch %s, required patch %s refused to install as global zone "
                                            "patch.");
                               case 'P':
                                   return _("For patch %s, required patch %s will not be installed because it "
                                            "updates no packages on this system.");
                               }
                               return nullptr;
                           });
}

int search_up_for_approved(int p)
{
    int n = next_rev_a[p];
    if (n != -1) {
        if (patch_type_a[n] == 'I')
            wait_on(p, n, _("Patch %s is a lower revision of %s."), check_patch);
        if (patch_type_a[n] == 'A')
            exit_on_circular_dependency(n);
        switch (patch_type_a[n]) {
        case 'Y':
            dep_a[p] = dep_a[n];
            settle(p, 'O', _("Patch %s has a higher revision, %s, which is also requested to be installed."), n);
            return 1;
        case 'O':
            dep_a[p] = dep_a[n];
            settle(p, 'O', _("Patch %s has a higher revision, %s, which is obsoleted."), n);
            return 1;
        case 'S':
            settle(p, 'O', _("Patch %s has been obsoleted by an already installed patch %s."), n);
            return 1;
        }
    }
    for (int i = 0; i < obsolete_by_a[p].num; i++) {
        int o = obsolete_by_a[p].v[i];
        if (patch_type_a[o] == 'I')
            wait_on(p, o, _("Patch %s is obsoleted by %s."), check_patch);
        if (patch_type_a[o] == 'A')
            exit_on_circular_dependency(o);
        switch (patch_type_a[o]) {
        case 'Y':
            dep_a[p] = dep_a[o];
            settle(p, 'O', _("Patch %s is obsoleted by %s, which is requested to be installed."), o);
            return 1;
        case 'S':
            settle(p, 'O', _("Patch %s has been obsoleted by an already installed patch %s."), o);
            return 1;
        case 'O':
            dep_a[p] = dep_a[o];
            settle(p, 'O', _("Patch %s has been obsoleted by an already obsoleted patch %s."), o);
            return 1;
        }
    }
    return 0;
}

void check_patch_to_remove(int p)
{
    patch_type_a[p] = 'A';
    int level = 1;
    int n = next_rev_a[p];
    if (n != -1) {
        if (patch_type_a[n] == 'D')
            wait_on(p, n, _("Patch %s is a lower revision of %s."), check_patch_to_remove);
        if (patch_type_a[n] == 'A')
            exit_on_circular_dependency(n);
        switch (patch_type_a[n]) {
        case 'S':
            settle(p, 'O', _("Patch %s has a higher revision, %s, which exists on the system. It should be removed "
                             "first."),
                   n);
            return;
        case 'G':
            settle(p, 'O', _("Patch %s has a higher revision, %s, which is global. It should be removed first."), n);
            return;
        case 'O':
            settle(p, 'O', _("Patch %s has a higher revision, %s, which is obsoleted. It should be removed first."),
                   n);
            return;
        default:
            if (dep_a[n] >= 1)
                level = dep_a[n] + 1;
        }
    }
    for (int i = 0; i < obsolete_by_a[p].num; i++) {
        int o = obsolete_by_a[p].v[i];
        if (patch_type_a[o] == 'D')
            wait_on(p, o, _("Patch %s is obsoleted by %s."), check_patch_to_remove);
        if (patch_type_a[o] == 'A')
            exit_on_circular_dependency(o);
        switch (patch_type_a[o]) {
        case 'S':
            settle(p, 'O', _("Patch %s is obsoleted by %s, which has already been installed on the system. It should "
                             "be removed first."),
                   o);
            return;
        case 'G':
            settle(p, 'O', _("Patch %s obsoleted by %s, which is global. It should be removed first."), o);
            return;
        default:
            if (dep_a[o] >= level)
                level = dep_a[o] + 1;
        }
    }
    if (patch_zone_type_a[p] == 'G' && single_zone_mode()) {
        settle(p, 'G', _("Patch %s is for global zone only - cannot be removed on non-global zone."), -1);
        return;
    }
    settle_by_dependencies(p, require_by_a[p], 'D', _("Patch %s is required by %s."), check_patch_to_remove, level,
                           [](int r, int, int &) -> const char * {
                               switch (patch_type_a[r]) {
                               case 'S':
                                   return _("Patch %s is required by patch %s, which is installed on the system.");
                               case 'R':
                                   return _("Patch %s is required by patch %s, which is required by another patch.");
                               case 'G':
                                   return _("Patch %s is required by global patch %s.");
                               }
                               return nullptr;
                           });
}

void install_fold_and_spread()
{
    remove_virtuals();
    raise_incompatible_by();
    raise_incomplete_packages();
    lower_complete_packages();
}

long install_check_requested(void (*before_first)())
{
    new_run_values();
    long checked = 0;
    for (int p = 0; p < patch_num; p++)
        if (patch_type_a[p] == 'I' || patch_type_a[p] == 'Q') {
            if (checked == 0 && before_first)
                before_first();
            check_patch(p);
            checked++;
        }
    return checked;
}

long install_analysis()
{
    install_fold_and_spread();
    return install_check_requested(nullptr);
}

long removal_analysis()
{
    raise_require_4_system_patches();
    remove_virtuals();
    raise_incompatible_by();
    new_run_values();
    long checked = 0;
    for (int p = 0; p < patch_num; p++)
        if (patch_type_a[p] == 'D') {
            check_patch_to_remove(p);
            checked++;
        }
    return checked;
}
