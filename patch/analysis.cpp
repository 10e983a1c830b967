#include "analysis.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "memory.h"
#include "msg.h"
#include "tables.h"

namespace
{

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

// Chains from metadata may be as long as the table: the walk keeps its
// path on an explicit stack. Each frame is a patch and the position of its
// next neighbour: 0 the revision link, k the (k-1)-th list entry.
struct walk_frame {
    int x, k;
};
std::vector<walk_frame> walk_stack;

// The next patch above f.x (its next revision, then the patches that
// obsolete it) or below it (its previous revision, then what it
// obsoletes); -2 once there is none left.
int neighbour(bool up, walk_frame &f)
{
    if (f.k == 0) {
        f.k = 1;
        int r = up ? next_rev_a[f.x] : prev_rev_a[f.x];
        if (r != -1)
            return r;
    }
    const int_list &l = up ? obsolete_by_a[f.x] : obsolete_a[f.x];
    return f.k - 1 < l.num ? l.v[f.k++ - 1] : -2;
}

// Depth-first from root: give(x, t) hands x's share to its neighbour t and
// says whether t gained; t is then walked before x's next neighbour.
template <class Give> void spread(int root, bool up, Give give)
{
    walk_stack.clear();
    pass.enter(root);
    walk_stack.push_back({root, 0});
    while (!walk_stack.empty()) {
        walk_frame &f = walk_stack.back();
        int x = f.x;
        int t = neighbour(up, f);
        if (t == -2) {
            pass.leave(x);
            walk_stack.pop_back();
            continue;
        }
        if (pass.step(t, give(x, t))) {
            pass.enter(t);
            walk_stack.push_back({t, 0});
        }
    }
}

void incompatible_up(int x)
{
    spread(x, true, [](int from, int t) {
        return list_merge(incompatible_by_a[t], incompatible_by_a[from]);
    });
}

void packages_up(int x)
{
    spread(x, true,
           [](int from, int t) { return list_merge(patch_package_a[t], patch_package_a[from]); });
}

void packages_down(int x)
{
    spread(x, false, [](int from, int s) {
        bool gained = false;
        for (int i = 0; i < patch_package_a[s].num; i++) {
            int pkg = patch_package_a[s].v[i];
            if (!check_patch_in_package(pkg, s) && check_patch_in_package(pkg, from)) {
                add_patch_2_package(pkg, s);
                gained = true;
            }
        }
        return gained;
    });
}

// Once walked, a virtual patch has handed on every requirer it had, and so
// has everything below it: a second walk would move nothing.
bool require_enter(int r, int s)
{
    if (r == -1 || patch_type_a[r] != 'V' || !pass.step(r, false))
        return false;
    pass.enter(r);
    for (int i = 0; i < require_by_a[r].num; i++) {
        int q = require_by_a[r].v[i];
        replace_first(require_a[q], r, s);
        add_require_by(s, q);
    }
    require_by_a[r].num = 0;
    return true;
}

void require_down(int r, int s)
{
    if (!require_enter(r, s))
        return;
    walk_stack.clear();
    walk_stack.push_back({r, 0});
    while (!walk_stack.empty()) {
        walk_frame &f = walk_stack.back();
        int x = f.x;
        int d = neighbour(false, f);
        if (d == -2) {
            pass.leave(x);
            walk_stack.pop_back();
        } else if (require_enter(d, s)) {
            walk_stack.push_back({d, 0});
        }
    }
}

template <class F> void for_each_down(int x, F fn)
{
    walk_frame f{x, 0};
    for (int t; (t = neighbour(false, f)) != -2;)
        fn(t);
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

namespace
{

void settle(int p, char letter, const char *fmt, int other)
{
    patch_type_a[p] = letter;
    comment(p, fmt, other);
}

// One side of the incompatibility test; true when p got its verdict.
bool incompatible_with(int p, const int_list &l, const char *installed_fmt,
                       const char *requested_fmt)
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

const char *install_refusal(int p, int m, int k, int &named)
{
    switch (patch_type_a[m]) {
    case 'V':
        named = actual_require_a[p].v[k];
        return _("For patch %s, required patch %s does not exist.");
    case 'R':
        return _("For patch %s, required patch %s must be installed before this patch can be "
                 "installed.");
    case 'X':
        return _("For patch %s, required patch %s will not install due to incompatibility with "
                 "another patch.");
    case 'G':
        return _("For patch %s, required patch %s refused to install as global zone patch.");
    case 'P':
        return _("For patch %s, required patch %s will not be installed because it updates no "
                 "packages on this "
                 "system.");
    }
    return nullptr;
}

const char *removal_refusal(int r)
{
    switch (patch_type_a[r]) {
    case 'S':
        return _("Patch %s is required by patch %s, which is installed on the system.");
    case 'R':
        return _("Patch %s is required by patch %s, which is required by another patch.");
    case 'G':
        return _("Patch %s is required by global patch %s.");
    }
    return nullptr;
}

// The verdicts are depth-first walks: a patch waits on the requirement,
// higher revision or obsoleting patch that is checked first. Requirement
// and obsoletion chains may be as long as the table, so the walk keeps one
// frame per patch under check on an explicit stack instead of recursing.
enum class phase : unsigned char {
    start,       // the checks before the superseded test
    up_rev,      // next revision
    up_rev_done, // ... after its own check
    up_obs,      // i-th obsoleting patch
    up_obs_done, // ... after its own check
    after_up,    // incompatibilities (install), zone mark (removal)
    deps,        // i-th requirement (install) or requirer (removal)
    deps_done,   // ... after its own check
};

struct check_frame {
    int p;
    bool removal;
    bool search_only; // ends after the superseded test with its answer
    phase ph;
    int i;
    int waited; // the patch p waits on, or -1
    int level;
    bool failed, was_q;
};

std::vector<check_frame> check_stack;

// p waits on other, with the format that explains why, while other is
// checked; the frame resumes at then.
void wait_for(check_frame &f, int other, const char *fmt, phase then)
{
    act_a[f.p] = other;
    act_com_a[other] = fmt;
    f.waited = other;
    f.ph = then;
    check_frame child{other, f.removal, false, phase::start, 0, -1, 1, false, false};
    check_stack.push_back(child); // f is not used past this point
}

void unwait(check_frame &f)
{
    if (f.waited == -1)
        return;
    act_a[f.p] = -1;
    act_com_a[f.waited] = nullptr;
    f.waited = -1;
}

void approve(int p, int level)
{
    patch_type_a[p] = 'Y';
    dep_a[p] = level;
    if (max_dep < level)
        max_dep = level;
}

// The superseded test's calls, the same for both verdicts: the next
// revision, then each obsoleting patch, checked first when pending.
void up_step(check_frame &f)
{
    int p = f.p;
    char pending = f.removal ? 'D' : 'I';
    if (f.ph == phase::up_rev) {
        int n = next_rev_a[p];
        if (n == -1) {
            f.ph = phase::up_obs;
            f.i = 0;
        } else if (patch_type_a[n] == pending) {
            wait_for(f, n, _("Patch %s is a lower revision of %s."), phase::up_rev_done);
        } else {
            f.ph = phase::up_rev_done;
        }
        return;
    }
    if (f.i >= obsolete_by_a[p].num) {
        f.ph = phase::after_up;
        return;
    }
    int o = obsolete_by_a[p].v[f.i];
    if (patch_type_a[o] == pending)
        wait_for(f, o, _("Patch %s is obsoleted by %s."), phase::up_obs_done);
    else
        f.ph = phase::up_obs_done;
}

// Runs one phase of the top frame; true when the frame is finished. Sets
// superseded when the superseded test answered 1.
bool install_step(check_frame &f, bool &superseded)
{
    int p = f.p;
    switch (f.ph) {
    case phase::start: {
        if (patch_type_a[p] == 'A')
            exit_on_circular_dependency(p);
        f.was_q = patch_type_a[p] == 'Q';
        patch_type_a[p] = 'A';
        if (patch_zone_type_a[p] == 'G' && single_zone_mode()) {
            settle(p, 'G',
                   _("Patch %s is for global zone only - cannot be installed on non-global zone."),
                   -1);
            return true;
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
                settle(p, 'O',
                       _("All packages from patch %s are patched by higher revision patches.\n"),
                       -1);
            return true;
        }
        f.ph = phase::up_rev;
        return false;
    }
    case phase::up_rev_done: {
        unwait(f);
        int n = next_rev_a[p];
        if (patch_type_a[n] == 'A')
            exit_on_circular_dependency(n);
        switch (patch_type_a[n]) {
        case 'Y':
            dep_a[p] = dep_a[n];
            settle(
                p, 'O',
                _("Patch %s has a higher revision, %s, which is also requested to be installed."),
                n);
            superseded = true;
            return true;
        case 'O':
            dep_a[p] = dep_a[n];
            settle(p, 'O', _("Patch %s has a higher revision, %s, which is obsoleted."), n);
            superseded = true;
            return true;
        case 'S':
            settle(p, 'O', _("Patch %s has been obsoleted by an already installed patch %s."), n);
            superseded = true;
            return true;
        }
        f.ph = phase::up_obs;
        f.i = 0;
        return false;
    }
    case phase::up_obs_done: {
        unwait(f);
        int o = obsolete_by_a[p].v[f.i];
        if (patch_type_a[o] == 'A')
            exit_on_circular_dependency(o);
        switch (patch_type_a[o]) {
        case 'Y':
            dep_a[p] = dep_a[o];
            settle(p, 'O', _("Patch %s is obsoleted by %s, which is requested to be installed."),
                   o);
            superseded = true;
            return true;
        case 'S':
            settle(p, 'O', _("Patch %s has been obsoleted by an already installed patch %s."), o);
            superseded = true;
            return true;
        case 'O':
            dep_a[p] = dep_a[o];
            settle(p, 'O', _("Patch %s has been obsoleted by an already obsoleted patch %s."), o);
            superseded = true;
            return true;
        }
        f.i++;
        f.ph = phase::up_obs;
        return false;
    }
    case phase::after_up:
        if (f.search_only)
            return true;
        if (f.was_q) {
            approve(p, 1);
            return true;
        }
        if (incompatible_with(
                p, incompatible_a[p],
                _("Patch %s is incompatible with patch %s, which has already been installed on the "
                  "system."),
                _("Patch %s is incompatible with another patch, %s, which is requested to be "
                  "installed.")))
            return true;
        if (incompatible_with(p, incompatible_by_a[p],
                              _("Patch %s is declared as incompatible by %s, which has already "
                                "been installed on the "
                                "system."),
                              _("Patch %s is declared as incompatible by %s, which is requested to "
                                "be installed.")))
            return true;
        f.ph = phase::deps;
        f.i = 0;
        f.level = 1;
        f.failed = false;
        return false;
    default:
        return false;
    }
}

bool removal_step(check_frame &f)
{
    int p = f.p;
    switch (f.ph) {
    case phase::start:
        patch_type_a[p] = 'A';
        f.level = 1;
        f.ph = phase::up_rev;
        return false;
    case phase::up_rev_done: {
        unwait(f);
        int n = next_rev_a[p];
        if (patch_type_a[n] == 'A')
            exit_on_circular_dependency(n);
        switch (patch_type_a[n]) {
        case 'S':
            settle(p, 'O',
                   _("Patch %s has a higher revision, %s, which exists on the system. It should be "
                     "removed "
                     "first."),
                   n);
            return true;
        case 'G':
            settle(p, 'O',
                   _("Patch %s has a higher revision, %s, which is global. It should be removed "
                     "first."),
                   n);
            return true;
        case 'O':
            settle(p, 'O',
                   _("Patch %s has a higher revision, %s, which is obsoleted. It should be removed "
                     "first."),
                   n);
            return true;
        default:
            if (dep_a[n] >= 1)
                f.level = dep_a[n] + 1;
        }
        f.ph = phase::up_obs;
        f.i = 0;
        return false;
    }
    case phase::up_obs_done: {
        unwait(f);
        int o = obsolete_by_a[p].v[f.i];
        if (patch_type_a[o] == 'A')
            exit_on_circular_dependency(o);
        switch (patch_type_a[o]) {
        case 'S':
            settle(p, 'O',
                   _("Patch %s is obsoleted by %s, which has already been installed on the system. "
                     "It should "
                     "be removed first."),
                   o);
            return true;
        case 'G':
            settle(p, 'O',
                   _("Patch %s obsoleted by %s, which is global. It should be removed first."), o);
            return true;
        default:
            if (dep_a[o] >= f.level)
                f.level = dep_a[o] + 1;
        }
        f.i++;
        f.ph = phase::up_obs;
        return false;
    }
    case phase::after_up:
        if (patch_zone_type_a[p] == 'G' && single_zone_mode()) {
            settle(p, 'G',
                   _("Patch %s is for global zone only - cannot be removed on non-global zone."),
                   -1);
            return true;
        }
        f.ph = phase::deps;
        f.i = 0;
        f.failed = false;
        return false;
    default:
        return false;
    }
}

// The requirements of an install (or the requirers of a removal): a
// pending one is checked first, a mutual wait is tolerated; refusals are
// all explained; otherwise p is approved one level above all of them.
bool deps_step(check_frame &f)
{
    int p = f.p;
    const int_list &deps = f.removal ? require_by_a[p] : require_a[p];
    char pending = f.removal ? 'D' : 'I';
    if (f.ph == phase::deps) {
        if (f.i >= deps.num) {
            if (!f.failed)
                approve(p, f.level);
            return true;
        }
        int m = deps.v[f.i];
        if (patch_type_a[m] == pending) {
            wait_for(f, m,
                     f.removal ? _("Patch %s is required by %s.") : _("Patch %s requires %s."),
                     phase::deps_done);
            return false;
        }
        if (patch_type_a[m] == 'A' && act_a[m] == p) {
            if (dep_a[m] > f.level)
                f.level = dep_a[m];
            f.i++;
            return false;
        }
        if (patch_type_a[m] == 'A')
            exit_on_circular_dependency(m);
        f.ph = phase::deps_done;
        return false;
    }
    unwait(f);
    int m = deps.v[f.i];
    int named = m;
    const char *fmt = f.removal ? removal_refusal(m) : install_refusal(p, m, f.i, named);
    if (fmt) {
        settle(p, 'R', fmt, named);
        f.failed = true;
    } else if (dep_a[m] >= f.level) {
        f.level = dep_a[m] + 1;
    }
    f.i++;
    f.ph = phase::deps;
    return false;
}

// Runs the walk from one frame to its end; the answer of a search-only
// bottom frame.
int run_check(check_frame bottom)
{
    // A verdict run inside another (never done today) keeps the outer walk.
    std::vector<check_frame> saved;
    saved.swap(check_stack);
    check_stack.push_back(bottom);
    bool superseded = false;
    while (!check_stack.empty()) {
        check_frame &f = check_stack.back();
        bool done = false;
        if (f.ph == phase::up_rev || f.ph == phase::up_obs)
            up_step(f);
        else if (f.ph == phase::deps || f.ph == phase::deps_done)
            done = deps_step(f);
        else if (f.removal)
            done = removal_step(f);
        else
            done = install_step(f, superseded);
        if (done)
            check_stack.pop_back();
        if (!check_stack.empty())
            superseded = false;
    }
    check_stack.swap(saved);
    return superseded ? 1 : 0;
}

} // namespace

void check_patch(int p)
{
    run_check({p, false, false, phase::start, 0, -1, 1, false, false});
}

int search_up_for_approved(int p)
{
    return run_check({p, false, true, phase::up_rev, 0, -1, 1, false, false});
}

void check_patch_to_remove(int p)
{
    run_check({p, true, false, phase::start, 0, -1, 1, false, false});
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

void removal_fold_and_spread()
{
    raise_require_4_system_patches();
    remove_virtuals();
    raise_incompatible_by();
}

long removal_check_requested(void (*before_first)())
{
    new_run_values();
    long checked = 0;
    for (int p = 0; p < patch_num; p++)
        if (patch_type_a[p] == 'D') {
            if (checked == 0 && before_first)
                before_first();
            check_patch_to_remove(p);
            checked++;
        }
    return checked;
}

long removal_analysis()
{
    removal_fold_and_spread();
    return removal_check_requested(nullptr);
}
