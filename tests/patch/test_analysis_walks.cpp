// The verdict walks against a plain recursive reference on random graphs,
// and chains far longer than a call stack would take.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "analysis.h"
#include "fixture.h"
#include "msg.h"
#include "tables.h"

namespace
{

// The verdicts as straight recursion, as they were written before the walk
// kept its own stack: the reference the product must match letter for
// letter, level for level, comment for comment, cycle report included.
namespace ref
{

// Writes the text into a fixed buffer, so anything past 1023 characters is cut. An other of -1
// stands for no second patch. The empty string passed then goes unused, because those formats hold
// a single %s.
void comment(int p, const char *fmt, int other)
{
    char buf[1024];
    snprintf(buf, sizeof buf, fmt, patch_id_a[p], other >= 0 ? patch_id_a[other] : "");
    add_comment(p, buf);
}

// Prints the chain of open waits, starting at the patch that was met again. act_a leads from a
// waiting patch to the one it waits for, while the text of that wait sits in act_com_a under the
// patch waited for. With 1 waiting for 2 and 2 for 3, meeting 1 again from 3 prints "1 requires 2"
// and "2 requires 3". The step from 3 back to 1 was never entered as a wait, so act_a[3] is -1 and
// ends the loop.
[[noreturn]] void circular(int x)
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

// Records the wait before descending and clears it afterwards, so that act_a and act_com_a
// describe only waits still open, which is what circular() prints. The call may change the letter
// of other, so callers must read patch_type_a again when it returns.
template <class F> void wait_on(int p, int other, const char *fmt, F fn)
{
    act_a[p] = other;
    act_com_a[other] = fmt;
    fn(other);
    act_a[p] = -1;
    act_com_a[other] = nullptr;
}

// Leaves dep_a alone. A caller that wants the patch to carry a level has to set it as well.
void settle(int p, char letter, const char *fmt, int other)
{
    patch_type_a[p] = letter;
    comment(p, fmt, other);
}

// Judges p by a list of patches that must be settled before it: the required ones for an install,
// the requiring ones for a removal. The level comes in at its lowest allowed value and ends one
// above the highest level found in the list. Entries at levels 1 and 3 with a starting level of 1
// give 2, then 4.
template <class Refusal>
void settle_by_dependencies(int p, const int_list &deps, char pending, const char *wait_fmt,
                            void (*check)(int), int level, Refusal refusal)
{
    bool failed = false;
    for (int k = 0; k < deps.num; k++) {
        int m = deps.v[k];
        // Only the pending letter leads to a descent. The letter is settled when the wait returns,
        // so control drops to the refusal test below instead of the branches for 'A'.
        if (patch_type_a[m] == pending) {
            wait_on(p, m, wait_fmt, check);
        } else if (patch_type_a[m] == 'A' && act_a[m] == p) {
            // m is still open but is waiting directly for p, so the two depend on each other and
            // this is not reported as a cycle. If a and b require each other and a is checked
            // first, b passes over a and takes level 1, and a then takes level 2.
            if (dep_a[m] > level)
                level = dep_a[m];
            continue;
        } else if (patch_type_a[m] == 'A') {
            circular(m);
        }
        // The refusal may replace the patch that the comment names, while the level is still taken
        // from m.
        int named = m;
        if (const char *fmt = refusal(m, k, named)) {
            // The loop goes on after a refusal, so each refusing entry leaves its own comment.
            // From here on p carries 'R' instead of 'A', and a later entry that leads back to p
            // finds a settled patch rather than an open one.
            settle(p, 'R', fmt, named);
            failed = true;
        } else if (dep_a[m] >= level) {
            level = dep_a[m] + 1;
        }
    }
    // Returning here keeps a refused patch from receiving a level or raising max_dep.
    if (failed)
        return;
    patch_type_a[p] = 'Y';
    dep_a[p] = level;
    if (max_dep < level)
        max_dep = level;
}

// Returns true once p has been settled as 'X', and the first match decides. It never waits: a
// patch that is still 'I' is reason enough. If a and b are both requested and exclude each other,
// a is refused because b is 'I', and b is then refused because a is 'X'.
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
            circular(j);
        }
    }
    return false;
}

void check_patch(int p);

// Returns 1 when a higher revision or an obsoleting patch has settled p, and 0 when the caller has
// to go on judging it. The next revision is tried before the obsoleting patches, so its comment
// wins when both would apply.
int search_up_for_approved(int p)
{
    int n = next_rev_a[p];
    if (n != -1) {
        // Only a patch still marked 'I' is waited for. A next revision that was refused, or is 'Q'
        // or 'V', matches no case in the switch below, and the search moves on to the obsoleting
        // patches.
        if (patch_type_a[n] == 'I')
            wait_on(p, n, _("Patch %s is a lower revision of %s."), check_patch);
        if (patch_type_a[n] == 'A')
            circular(n);
        switch (patch_type_a[n]) {
        case 'Y':
            // The obsoleted patch takes over the level of its replacement, so a patch that
            // requires p is still placed after the one really being installed. With the
            // replacement at level 2, the requiring patch gets at least 3.
            dep_a[p] = dep_a[n];
            settle(
                p, 'O',
                _("Patch %s has a higher revision, %s, which is also requested to be installed."),
                n);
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
    // The first obsoleting patch that matches a case ends the search, so the order of the list
    // decides which one the comment names.
    for (int i = 0; i < obsolete_by_a[p].num; i++) {
        int o = obsolete_by_a[p].v[i];
        if (patch_type_a[o] == 'I')
            wait_on(p, o, _("Patch %s is obsoleted by %s."), check_patch);
        if (patch_type_a[o] == 'A')
            circular(o);
        switch (patch_type_a[o]) {
        case 'Y':
            dep_a[p] = dep_a[o];
            settle(p, 'O', _("Patch %s is obsoleted by %s, which is requested to be installed."),
                   o);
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

void check_patch(int p)
{
    if (patch_type_a[p] == 'A')
        circular(p);
    // The letter has to be read before the next line overwrites it with 'A', the mark by which a
    // nested check recognises p as still open.
    bool was_q = patch_type_a[p] == 'Q';
    patch_type_a[p] = 'A';
    if (patch_zone_type_a[p] == 'G' && single_zone_mode()) {
        settle(p, 'G',
               _("Patch %s is for global zone only - cannot be installed on non-global zone."), -1);
        return;
    }
    // Packages marked 'V' are passed over, and one package that still needs the patch ends the
    // loop. Only 'V' packages, or none, leave seen false and give 'P'. At least one other package,
    // but none needing the patch, gives 'O'.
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
                   _("All packages from patch %s are patched by higher revision patches.\n"), -1);
        return;
    }
    if (search_up_for_approved(p))
        return;
    // A 'Q' patch is approved at level 1 as soon as no higher patch replaces it. Its
    // incompatibilities and requirements are not looked at.
    if (was_q) {
        patch_type_a[p] = 'Y';
        dep_a[p] = 1;
        if (max_dep < 1)
            max_dep = 1;
        return;
    }
    // Incompatibilities are tested in both directions, first those p declares and then those
    // declared against it. Both come before the requirements, so an excluded patch never descends
    // into what it requires.
    if (incompatible_with(p, incompatible_a[p],
                          _("Patch %s is incompatible with patch %s, which has already been "
                            "installed on the system."),
                          _("Patch %s is incompatible with another patch, %s, which is requested "
                            "to be installed.")))
        return;
    if (incompatible_with(
            p, incompatible_by_a[p],
            _("Patch %s is declared as incompatible by %s, which has already been installed on the "
              "system."),
            _("Patch %s is declared as incompatible by %s, which is requested to be installed.")))
        return;
    settle_by_dependencies(
        p, require_a[p], 'I', _("Patch %s requires %s."), check_patch, 1,
        [p](int m, int k, int &named) -> const char * {
            // An obsoleted requirement is no refusal, since its replacement stands in for it and
            // its copied level counts. Letters without a case here reach the nullptr at the end
            // and let p go on.
            switch (patch_type_a[m]) {
            case 'V':
                // The entry at the same position k of actual_require_a supplies the id for the
                // message, so the two lists must stay parallel.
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

// Has no test for 'A' on entry, because its callers here enter it only for patches still marked
// 'D'. The level grows through three stages, the next revision, the obsoleting patches and the
// requiring patches, and each stage starts from the result of the one before.
void check_patch_to_remove(int p)
{
    patch_type_a[p] = 'A';
    int level = 1;
    int n = next_rev_a[p];
    if (n != -1) {
        if (patch_type_a[n] == 'D')
            wait_on(p, n, _("Patch %s is a lower revision of %s."), check_patch_to_remove);
        if (patch_type_a[n] == 'A')
            circular(n);
        switch (patch_type_a[n]) {
        case 'S':
            settle(p, 'O',
                   _("Patch %s has a higher revision, %s, which exists on the system. It should be "
                     "removed "
                     "first."),
                   n);
            return;
        case 'G':
            settle(p, 'O',
                   _("Patch %s has a higher revision, %s, which is global. It should be removed "
                     "first."),
                   n);
            return;
        case 'O':
            settle(p, 'O',
                   _("Patch %s has a higher revision, %s, which is obsoleted. It should be removed "
                     "first."),
                   n);
            return;
        default:
            // The higher revision has to leave the system first, so p goes at least one level
            // after it. A revision without a level leaves the starting value of 1.
            if (dep_a[n] >= 1)
                level = dep_a[n] + 1;
        }
    }
    for (int i = 0; i < obsolete_by_a[p].num; i++) {
        int o = obsolete_by_a[p].v[i];
        if (patch_type_a[o] == 'D')
            wait_on(p, o, _("Patch %s is obsoleted by %s."), check_patch_to_remove);
        if (patch_type_a[o] == 'A')
            circular(o);
        switch (patch_type_a[o]) {
        case 'S':
            settle(p, 'O',
                   _("Patch %s is obsoleted by %s, which has already been installed on the system. "
                     "It should "
                     "be removed first."),
                   o);
            return;
        case 'G':
            settle(p, 'O',
                   _("Patch %s obsoleted by %s, which is global. It should be removed first."), o);
            return;
        default:
            if (dep_a[o] >= level)
                level = dep_a[o] + 1;
        }
    }
    // This test comes after the higher revisions and obsoleting patches, unlike in check_patch. A
    // global patch that is also blocked by one of those therefore ends as 'O' and not as 'G'.
    if (patch_zone_type_a[p] == 'G' && single_zone_mode()) {
        settle(p, 'G',
               _("Patch %s is for global zone only - cannot be removed on non-global zone."), -1);
        return;
    }
    settle_by_dependencies(
        p, require_by_a[p], 'D', _("Patch %s is required by %s."), check_patch_to_remove, level,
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

} // namespace ref

// A random system: a few bases with revision chains, installed, requested
// (or, for removal, to-remove) and merely named patches, packages installed
// or not, obsoletions mostly towards lower ranks with the odd ring, random
// requirements (rings included) and incompatibilities, global patches.
void build_graph(unsigned seed, bool removal)
{
    // The seed alone determines the graph, so the reference and the product can each build the
    // same one in their own process. Adding or removing a draw changes every graph that follows
    // from it, and with it the verdicts the test expects to reach.
    std::mt19937 rng(seed);
    Init();
    if (rng() % 4 == 0)
        single_zone_mode_off();
    else
        single_zone_mode_on();
    int npkg = 2 + static_cast<int>(rng() % 4);
    for (int i = 0; i < npkg; i++) {
        int k = get_or_create_package(std::string("K").append(std::to_string(i)).c_str());
        package_type_a[k] = rng() % 4 ? 'S' : 'V';
    }
    int n = 4 + static_cast<int>(rng() % 14);
    const char *letters = removal ? "DDDSSV" : "IIIQSSV";
    for (int i = 0; i < n; i++) {
        // Only 25 ids are possible, five numbers with five revisions each, so an id can come up
        // twice. The later draw then replaces the letter, while the packages of both draws add up.
        std::string id = std::to_string(610000 + static_cast<int>(rng() % 5)) + "-0" +
                         std::to_string(1 + rng() % 5);
        int p = get_or_create_patch(id.c_str());
        patch_type_a[p] = letters[rng() % strlen(letters)];
        if (rng() % 7 == 0)
            patch_zone_type_a[p] = 'G';
        // k is used directly as a package index, which relies on the packages created above
        // holding the indices 0 to npkg - 1 after Init().
        for (int k = 0; k < npkg; k++)
            if (rng() % 3 == 0) {
                add_package_2_patch(p, k);
                if (patch_type_a[p] == 'S' || (patch_type_a[p] == 'D' && rng() % 2))
                    add_patch_2_package(k, p);
            }
    }
    // Gives each generated id a distinct rank, with the revision weighing more than the number:
    // 610003-04 becomes 43 and 610000-05 becomes 50. Obsoletions that only point to lower ranks
    // cannot form a ring.
    auto rank = [](int p) {
        const char *id = patch_id_a[p];
        return atoi(strrchr(id, '-') + 1) * 10 + (id[5] - '0');
    };
    bool rings = rng() % 5 == 0;
    for (int p = 0; p < patch_num; p++)
        for (int q = 0; q < patch_num; q++) {
            if (p == q)
                continue;
            // Towards a lower rank one pair in five gets an obsoletion. Against the rank it is one
            // in 200, and only in the fifth of the graphs that allows rings.
            if ((rank(q) < rank(p) || (rings && rng() % 40 == 0)) && rng() % 5 == 0) {
                add_obsolete(p, q);
                add_obsolete_by(q, p);
            }
            if (rng() % 14 == 0) {
                add_incompatible(p, q);
                add_incompatible_by(q, p);
            }
            if (rng() % 7 == 0) {
                // Each relation is entered from both ends, because the install walk reads
                // require_a and the removal walk reads require_by_a.
                add_require(p, q);
                add_require_by(q, p);
            }
        }
}

// Letters, levels, waits and comments of every patch.
void print_verdicts()
{
    for (int p = 0; p < patch_num; p++) {
        // The letter must stay directly behind the first space, where the test below picks it up.
        // act_a is printed so that a wait left open shows up as a difference.
        printf("%s %c %d %d", patch_id_a[p], patch_type_a[p], dep_a[p], act_a[p]);
        for (int i = 0; i < patch_comments_a[p].num; i++)
            printf(" |%s", patch_comments_a[p].v[i]);
        printf("\n");
    }
    printf("max %d\n", max_dep);
}

struct outcome {
    int status;
    std::string out, err;
};

// Runs one analysis in a child process, because a cycle ends the process and the tables are
// global. Both variants write to the same two files, so the output is read back before the next
// run overwrites it.
outcome analyse(const fake_root &tmp, unsigned seed, bool removal, bool reference)
{
    std::string out = tmp.at("/out"), err = tmp.at("/err");
    // Empties the buffers before the fork, otherwise the child would write the parent's pending
    // output a second time.
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        if (!freopen(out.c_str(), "w", stdout) || !freopen(err.c_str(), "w", stderr))
            _exit(3);
        build_graph(seed, removal);
        char pending = removal ? 'D' : 'I';
        // These preparing steps are the same product functions in both variants, so a difference
        // in the output can only come from the walk itself.
        if (removal) {
            raise_require_4_system_patches();
            remove_virtuals();
            raise_incompatible_by();
        } else {
            remove_virtuals();
            raise_incompatible_by();
            raise_incomplete_packages();
            lower_complete_packages();
        }
        new_run_values();
        for (int p = 0; p < patch_num; p++) {
            // The letter is read afresh in each round, since checking an earlier patch may already
            // have settled this one through a wait.
            char t = patch_type_a[p];
            if (t != pending && !(t == 'Q' && !removal))
                continue;
            // The unqualified names are the product's functions, as the reference versions are
            // visible only through ref::.
            if (removal)
                reference ? ref::check_patch_to_remove(p) : check_patch_to_remove(p);
            else
                reference ? ref::check_patch(p) : check_patch(p);
        }
        print_verdicts();
        // _exit() skips the flushing that exit() does, so the verdicts have to be written out
        // here. It also keeps the child from running the exit handlers inherited from the test
        // program.
        fflush(nullptr);
        _exit(0);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    // A child ended by a signal yields 128 plus its number, so a segmentation fault, signal 11 on
    // Linux, appears as 139 and not as an ordinary exit status.
    return {WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st), read_file(out), read_file(err)};
}

TEST(PatchWalks, VerdictsMatchTheRecursiveReference)
{
    fake_root tmp;
    for (bool removal : {false, true}) {
        std::set<char> letters;
        int cycles = 0, settled = 0;
        for (unsigned seed = 1; seed <= 150; seed++) {
            outcome want = analyse(tmp, seed, removal, true);
            outcome got = analyse(tmp, seed, removal, false);
            SCOPED_TRACE("seed " + std::to_string(seed) + (removal ? " removal" : " install"));
            ASSERT_EQ(got.status, want.status);
            ASSERT_EQ(got.out, want.out);
            ASSERT_EQ(got.err, want.err);
            // Status 1 is the cycle report, which ends the child before any verdict is printed, so
            // there are no letters to collect.
            if (want.status == 1) {
                cycles++;
                continue;
            }
            ASSERT_EQ(want.status, 0);
            settled++;
            std::istringstream lines(want.out);
            for (std::string line; std::getline(lines, line);)
                if (line.rfind("max ", 0) != 0)
                    letters.insert(line[line.find(' ') + 1]);
        }
        // The graphs reach every verdict and the cycle report.
        EXPECT_GT(cycles, 3);
        EXPECT_GT(settled, 60);
        for (char c : std::string(removal ? "YORG" : "YORXPG"))
            EXPECT_TRUE(letters.count(c)) << "letter " << c << (removal ? " removal" : " install");
    }
}

// n patches on one installed package, 800000-01 and up.
std::vector<int> chain_of(int n, char letter)
{
    // Starts from empty tables, so indices returned by an earlier call must not be used after this
    // one.
    Init();
    single_zone_mode_on();
    int k = get_or_create_package("PKG");
    package_type_a[k] = 'S';
    std::vector<int> ps;
    for (int i = 0; i < n; i++) {
        char id[32];
        // The ids run from 1000000-01 to 1199999-01 for the longest chain. Each has its own number
        // and revision 01, so no patch is a higher revision of another and only the relations a
        // test adds can link them.
        snprintf(id, sizeof id, "%07d-01", 1000000 + i);
        int p = get_or_create_patch(id);
        patch_type_a[p] = letter;
        add_package_2_patch(p, k);
        if (letter == 'D')
            add_patch_2_package(k, p);
        ps.push_back(p);
    }
    return ps;
}

constexpr int long_chain = 200000;

TEST(PatchWalks, LongRequirementChains)
{
    // Each requested patch requires the next one.
    std::vector<int> ps = chain_of(long_chain, 'I');
    for (int i = 0; i + 1 < long_chain; i++) {
        add_require(ps[i], ps[i + 1]);
        add_require_by(ps[i + 1], ps[i]);
    }
    install_analysis();
    EXPECT_EQ(patch_type_a[ps[0]], 'Y');
    // The last patch requires nothing and gets level 1, the one before it gets 2, and so on down
    // to the first with 200000.
    EXPECT_EQ(dep_a[ps[0]], long_chain);
    EXPECT_EQ(dep_a[ps[long_chain - 1]], 1);
    EXPECT_EQ(max_dep, long_chain);

    // The same for removal: a patch goes after every patch requiring it.
    ps = chain_of(long_chain, 'D');
    for (int i = 0; i + 1 < long_chain; i++) {
        add_require(ps[i + 1], ps[i]);
        add_require_by(ps[i], ps[i + 1]);
    }
    removal_analysis();
    EXPECT_EQ(patch_type_a[ps[0]], 'Y');
    EXPECT_EQ(dep_a[ps[0]], long_chain);
    EXPECT_EQ(max_dep, long_chain);
}

TEST(PatchWalks, LongObsoletionChains)
{
    // Each requested patch is obsoleted by the next; an installed patch
    // declares the lowest incompatible, which spreads all the way up.
    std::vector<int> ps = chain_of(long_chain, 'I');
    for (int i = 0; i + 1 < long_chain; i++) {
        add_obsolete(ps[i + 1], ps[i]);
        add_obsolete_by(ps[i], ps[i + 1]);
    }
    install_analysis();
    EXPECT_EQ(patch_type_a[ps[long_chain - 1]], 'Y');
    EXPECT_EQ(patch_type_a[ps[0]], 'O');
    // The level of the one approved patch at the top is handed down unchanged through the whole
    // chain of obsoleted ones.
    EXPECT_EQ(dep_a[ps[0]], 1);

    ps = chain_of(long_chain, 'I');
    for (int i = 0; i + 1 < long_chain; i++) {
        add_obsolete(ps[i + 1], ps[i]);
        add_obsolete_by(ps[i], ps[i + 1]);
    }
    int s = get_or_create_patch("0999999-01");
    patch_type_a[s] = 'S';
    add_incompatible(s, ps[0]);
    add_incompatible_by(ps[0], s);
    install_analysis();
    // The test enters the incompatibility only for ps[0], so this entry at the other end must have
    // been put there by the analysis.
    EXPECT_EQ(incompatible_by_a[ps[long_chain - 1]].num, 1);
    EXPECT_EQ(patch_type_a[ps[long_chain - 1]], 'X');
    EXPECT_EQ(patch_type_a[ps[0]], 'X');

    // Removal: each obsoleting patch goes first.
    ps = chain_of(long_chain, 'D');
    for (int i = 0; i + 1 < long_chain; i++) {
        add_obsolete(ps[i + 1], ps[i]);
        add_obsolete_by(ps[i], ps[i + 1]);
    }
    removal_analysis();
    EXPECT_EQ(patch_type_a[ps[0]], 'Y');
    EXPECT_EQ(dep_a[ps[0]], long_chain);
}

TEST(PatchWalks, LongRingReportsEveryWait)
{
    // A ring of 50,000 requirements: the report follows every wait.
    const int n = 50000;
    std::vector<int> ps = chain_of(n, 'I');
    for (int i = 0; i < n; i++) {
        // The remainder closes the ring: the last patch, 49999, requires patch 0.
        add_require(ps[i], ps[(i + 1) % n]);
        add_require_by(ps[(i + 1) % n], ps[i]);
    }
    fake_root tmp;
    std::string err = tmp.at("/err");
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        if (!freopen(err.c_str(), "w", stderr) || !freopen("/dev/null", "w", stdout))
            _exit(3);
        install_analysis();
        _exit(0);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 1);
    std::string e = read_file(err);
    EXPECT_EQ(e.rfind("Circular dependency detected for patch 1000000-01.Patch 1000000-01 requires "
                      "1000001-01.",
                      0),
              0u);
    size_t waits = 0;
    for (size_t at = 0; (at = e.find(" requires ", at)) != std::string::npos; at++)
        waits++;
    // The last patch finds the first one already open and does not wait for it, so 50,000
    // requirements leave 49,999 waits in the report.
    EXPECT_EQ(waits, static_cast<size_t>(n - 1));
}

} // namespace
