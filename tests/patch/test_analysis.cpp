/*
 * Tests how the install and removal analyses judge patches. Each case fills the global patch and
 * package tables by hand, runs one analysis and reads back the verdict letter, the level and the
 * comments; 'Y' lets a patch go ahead, and its level gives its place in the order. The tables are
 * shared by all cases, so a scene has to start with Init and be complete before the analysis runs.
 * Two tables of rows cover the single verdicts, while random graphs are compared with tsort and
 * with a plain recursive walk. A dependency ring ends the process, so such cases run in a child.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "analysis.h"
#include "fixture.h"
#include "tables.h"

// Declared ahead of the row tables because their lambdas call it before its definition, and they
// cannot reach the fixture's protected helpers. The default arguments stand here and must not be
// repeated at the definition.
int PatchAnalysis_requested(const char *id, bool installed_pkg = true, const char *req = "",
                            const char *obs = "", const char *inc = "", char letter = 'I');
int PatchAnalysis_installed(const char *id, const char *package = "PKG", const char *req = "",
                            const char *obs = "", const char *inc = "");

namespace
{

class PatchAnalysis : public ::testing::Test
{
  protected:
    // Init clears what the previous test left in the global tables. Single-zone mode is the
    // setting under which a patch of zone type 'G' is refused; a test that wants such a patch
    // accepted switches the mode off itself.
    void SetUp() override
    {
        Init();
        single_zone_mode_on();
    }
    static int pkg(const char *name, bool installed = true)
    {
        int k = get_or_create_package(name);
        package_type_a[k] = installed ? 'S' : 'V';
        return k;
    }
    // Builds a patch already on the system: letter 'S', on one installed package, with package and
    // patch linked through link_package_and_patch. The three lists are space-separated ids, and an
    // id named there need not have been created before.
    static int installed(const char *id, const char *package = "PKG", const char *req = "",
                         const char *obs = "", const char *inc = "")
    {
        pkg(package);
        int p = get_or_create_patch(id);
        patch_type_a[p] = 'S';
        parse_obsolete(p, obs);
        parse_require(p, req);
        parse_incompatible(p, inc);
        link_package_and_patch(p, package, 'S');
        return p;
    }
    // Builds a patch to be analysed, with 'I' for a normal request or 'Q' for one whose
    // requirements are not checked. The patch lists its packages, but the packages do not list the
    // patch; that reverse link would mean it is already covered and lead to 'O'.
    static int requested(const char *id, const std::vector<const char *> &pkgs = {"PKG"},
                         const char *req = "", const char *obs = "", const char *inc = "",
                         char letter = 'I')
    {
        int p = get_or_create_patch(id);
        patch_type_a[p] = letter;
        parse_obsolete(p, obs);
        parse_require(p, req);
        parse_incompatible(p, inc);
        for (const char *k : pkgs) {
            // A package created earlier keeps its letter, so a test can call pkg(name, false)
            // first to have a package that is not installed.
            if (get_package(k) == -1)
                pkg(k);
            add_package_2_patch(p, get_package(k));
        }
        return p;
    }
    // Joins the comments of a patch with "|", so one comparison checks their number, order and
    // text.
    static std::string comments(int p)
    {
        std::string s;
        for (int i = 0; i < patch_comments_a[p].num; i++)
            s.append(i ? "|" : "").append(patch_comments_a[p].v[i]);
        return s;
    }
};

TEST_F(PatchAnalysis, LowerRevisionOfRequestedHigherRevision)
{
    pkg("PKG");
    int a2 = requested("100100-02");
    int a3 = requested("100100-03", {"PKG"}, "100200-01");
    installed("100200-01", "PKG2");
    install_analysis();
    EXPECT_EQ(patch_type_a[a3], 'Y');
    // The requirement 100200-01 is installed already and adds no level, so 100100-03 stays at 1.
    // The refused lower revision takes over the level of the revision that replaces it.
    EXPECT_EQ(dep_a[a3], 1);
    EXPECT_EQ(patch_type_a[a2], 'O');
    EXPECT_EQ(dep_a[a2], dep_a[a3]);
    EXPECT_EQ(comments(a2), "Patch 100100-02 has a higher revision, 100100-03, which is also "
                            "requested to be installed.");
}

TEST_F(PatchAnalysis, LevelsFollowRequirements)
{
    installed("100001-01");
    int a = requested("100002-01", {"PKG"}, "100001-01");
    int b = requested("100003-01", {"PKG"}, "100002-01");
    int c = requested("100004-01", {"PKG"}, "100003-01 100001-01");
    install_analysis();
    // A level is one more than the highest level among the requested patches it requires.
    // 100002-01 needs just an installed patch and gets 1, 100003-01 gets 2, and 100004-01 gets 3
    // from 100003-01, its installed requirement adding nothing.
    EXPECT_EQ(dep_a[a], 1);
    EXPECT_EQ(dep_a[b], 2);
    EXPECT_EQ(dep_a[c], 3);
    EXPECT_EQ(max_dep, 3);
    std::vector<int> order;
    for_each_by_level('Y', [&](int p) { order.push_back(p); });
    EXPECT_EQ(order, (std::vector<int>{a, b, c}));
}

TEST_F(PatchAnalysis, MissingRequirementNamesTheDeclaredId)
{
    int p = requested("100010-01", {"PKG"}, "100020-01");
    requested("100011-01", {"PKG"}, "100020-02"); // makes 100020-02 exist, so folding redirects
    install_analysis();
    // The link now points to revision 02, yet the comment checked below has to quote 100020-01,
    // the id the patch declared. Neither revision is supplied by anyone, hence 'R'.
    EXPECT_EQ(require_a[p].v[0], get_patch("100020-02"));
    EXPECT_EQ(patch_type_a[p], 'R');
    EXPECT_EQ(comments(p), "For patch 100010-01, required patch 100020-01 does not exist.");
}

TEST_F(PatchAnalysis, MutualIncompatibilityRefusesBoth)
{
    int a = requested("100030-01", {"PKG"}, "", "", "100031-01");
    int b = requested("100031-01", {"PKG"}, "", "", "100030-01");
    install_analysis();
    EXPECT_EQ(patch_type_a[a], 'X');
    EXPECT_EQ(patch_type_a[b], 'X');
    EXPECT_EQ(
        comments(a),
        "Patch 100030-01 is incompatible with another patch, 100031-01, which is requested to be "
        "installed.");
    EXPECT_EQ(
        comments(b),
        "Patch 100031-01 is incompatible with another patch, 100030-01, which is requested to be "
        "installed.");
}

TEST_F(PatchAnalysis, MutualRequirementIsTolerated)
{
    int a = requested("100014-01", {"PKG"}, "100015-01");
    int b = requested("100015-01", {"PKG"}, "100014-01");
    install_analysis();
    EXPECT_EQ(patch_type_a[a], 'Y');
    EXPECT_EQ(patch_type_a[b], 'Y');
    // A pair requiring each other cannot be put in a true order, so the analysis accepts it and
    // still gives two different levels. Here the patch created first ends up second.
    EXPECT_EQ(dep_a[b], 1);
    EXPECT_EQ(dep_a[a], 2);
}

TEST_F(PatchAnalysis, RequirementRingEndsTheRun)
{
    requested("100011-01", {"PKG"}, "100012-01");
    requested("100012-01", {"PKG"}, "100013-01");
    requested("100013-01", {"PKG"}, "100011-01");
    // The analysis exits with status 1 on a ring, so the call runs in a child process and the
    // pattern is matched against its stderr. Of the three links in the ring, the message spells
    // out two and leaves out the one that closes it.
    EXPECT_EXIT(install_analysis(), testing::ExitedWithCode(1),
                "^Circular dependency detected for patch 100011-01\\.Patch 100011-01 requires "
                "100012-01\\.Patch "
                "100012-01 requires 100013-01\\.$");
}

TEST_F(PatchAnalysis, ObsoletionRingInMetadataEndsTheRun)
{
    requested("100060-01", {"PKG"}, "", "100061-01");
    requested("100061-01", {"PKG"}, "", "100060-01");
    // The pattern stops after the digits both ids share, so either patch of the ring may be the
    // one reported. Unlike a mutual requirement, a mutual obsoletion is not tolerated.
    EXPECT_EXIT(install_analysis(), testing::ExitedWithCode(1),
                "Circular dependency detected for patch 1000");
}

TEST_F(PatchAnalysis, RemovalRingEndsTheRun)
{
    int a = installed("100070-01", "PKG", "", "100071-01");
    int b = installed("100071-01", "PKG", "", "100070-01");
    patch_type_a[a] = 'D';
    patch_type_a[b] = 'D';
    EXPECT_EXIT(removal_analysis(), testing::ExitedWithCode(1),
                "Circular dependency detected for patch 1000");
}

// One row per verdict letter that check_patch can give, with its comment.
struct verdict_row {
    const char *name;
    // Fills the tables for one row, after Init and before the analysis. The lambdas capture
    // nothing, which is what lets them convert to a plain function pointer.
    void (*build)();
    char letter;
    const char *comment;
};

// P-01 is the patch judged in each row; the others exist to bring about its verdict. A row with
// more than one comment gives them joined by "|".
const verdict_row verdicts[] = {
    {"global zone only",
     [] {
         int p = PatchAnalysis_requested("P-01");
         patch_zone_type_a[p] = 'G';
     },
     'G', "Patch P-01 is for global zone only - cannot be installed on non-global zone."},
    {"no package installed", [] { PatchAnalysis_requested("P-01", false); }, 'P',
     "No Packages from patch P-01 are installed on the system.\n"},
    {"all packages carry it",
     [] {
         int p = PatchAnalysis_requested("P-01");
         // Adds the reverse link that a request lacks: the package now lists P-01 as if it were
         // applied, so no package is left to patch.
         add_patch_2_package(get_package("PKG"), p);
     },
     'O', "All packages from patch P-01 are patched by higher revision patches.\n"},
    {"higher revision installed",
     [] {
         PatchAnalysis_requested("P-01");
         // P-02 sits on another package on purpose. On the same package, coverage would spread
         // down to P-01 and the comment would be the one about all packages being patched.
         PatchAnalysis_installed("P-02", "OTHER");
     },
     'O', "Patch P-01 has been obsoleted by an already installed patch P-02."},
    {"obsoleted by an installed patch on another package",
     [] {
         PatchAnalysis_requested("P-01");
         PatchAnalysis_installed("Q-01", "OTHER", "", "P-01");
     },
     'O', "Patch P-01 has been obsoleted by an already installed patch Q-01."},
    {"obsoleted through a folded virtual revision",
     [] {
         // Nobody supplies P-02: folding hands its obsoleter Q-03 down to
         // P-01.
         PatchAnalysis_requested("P-01");
         PatchAnalysis_requested("Q-03", true, "", "P-02");
     },
     'O', "Patch P-01 is obsoleted by Q-03, which is requested to be installed."},
    {"obsoleted by an installed patch through a folded virtual revision",
     [] {
         PatchAnalysis_requested("P-01");
         PatchAnalysis_installed("Q-01", "OTHER", "", "P-02");
     },
     'O', "Patch P-01 has been obsoleted by an already installed patch Q-01."},
    {"obsoleted by requested",
     [] {
         PatchAnalysis_requested("P-01");
         PatchAnalysis_requested("Q-01", true, "", "P-01");
     },
     'O', "Patch P-01 is obsoleted by Q-01, which is requested to be installed."},
    {"obsoleted by an obsoleted patch",
     [] {
         PatchAnalysis_requested("P-01");
         PatchAnalysis_requested("Q-01", true, "", "P-01");
         // Q-02 makes Q-01 obsolete first. P-01 is still refused because of Q-01, but with a
         // comment that differs from the one for an obsoleter that will be installed.
         PatchAnalysis_installed("Q-02", "OTHER");
     },
     'O', "Patch P-01 has been obsoleted by an already obsoleted patch Q-01."},
    {"incompatible with installed",
     [] {
         PatchAnalysis_installed("I-01", "OTHER");
         // Here the requested patch declares the conflict; in the next row the installed one does.
         // The letter is the same, but the comment tells which side declared it.
         PatchAnalysis_requested("P-01", true, "", "", "I-01");
     },
     'X',
     "Patch P-01 is incompatible with patch I-01, which has already been installed on the system."},
    {"declared incompatible by installed",
     [] {
         PatchAnalysis_installed("I-01", "OTHER", "", "", "P-01");
         PatchAnalysis_requested("P-01");
     },
     'X',
     "Patch P-01 is declared as incompatible by I-01, which has already been installed on the "
     "system."},
    {"declared incompatible by installed, through a folded virtual patch",
     [] {
         // V-02 is folded into its next revision V-03 and into P-01, which
         // obsoletes it: both answer for the incompatibility declared on it.
         PatchAnalysis_installed("I-01", "OTHER", "", "", "V-02");
         PatchAnalysis_requested("V-03");
         PatchAnalysis_requested("P-01", true, "", "V-02");
     },
     'X',
     "Patch P-01 is declared as incompatible by I-01, which has already been installed on the "
     "system."},
    {"requirement refused R",
     [] {
         PatchAnalysis_requested("P-01", true, "M-01");
         // N-01 is supplied by nobody, so M-01 gets 'R' itself, and P-01 is refused because of
         // M-01's letter. This and the next three rows show that a requirement has to be judged
         // before the patch that needs it.
         PatchAnalysis_requested("M-01", true, "N-01");
     },
     'R',
     "For patch P-01, required patch M-01 must be installed before this patch can be installed."},
    {"requirement refused X",
     [] {
         PatchAnalysis_installed("I-01", "OTHER");
         PatchAnalysis_requested("P-01", true, "M-01");
         PatchAnalysis_requested("M-01", true, "", "", "I-01");
     },
     'R',
     "For patch P-01, required patch M-01 will not install due to incompatibility with another "
     "patch."},
    {"requirement refused G",
     [] {
         PatchAnalysis_requested("P-01", true, "M-01");
         patch_zone_type_a[PatchAnalysis_requested("M-01")] = 'G';
     },
     'R', "For patch P-01, required patch M-01 refused to install as global zone patch."},
    {"requirement refused P",
     [] {
         PatchAnalysis_requested("P-01", true, "M-01");
         // M-01 is put on the package ABSENT and P-01 on PKG, so M-01 gets 'P' while P-01 has a
         // package to patch and fails through its requirement alone.
         PatchAnalysis_requested("M-01", false);
     },
     'R',
     "For patch P-01, required patch M-01 will not be installed because it updates no packages on "
     "this "
     "system."},
    {"two failing requirements", [] { PatchAnalysis_requested("P-01", true, "M-01 N-01"); }, 'R',
     "For patch P-01, required patch M-01 does not exist.|For patch P-01, required patch N-01 does "
     "not exist."},
    {"Q skips requirements", [] { PatchAnalysis_requested("P-01", true, "M-01", "", "", 'Q'); },
     'Y', ""},
};

} // namespace

// Free helpers the table rows can call (the rows are plain function pointers).
int PatchAnalysis_requested(const char *id, bool installed_pkg, const char *req, const char *obs,
                            const char *inc, char letter)
{
    // Two package names are used because the letter is written again on each call. With a single
    // name, a row mixing both kinds of request would change the package under the patch built
    // before.
    const char *k = installed_pkg ? "PKG" : "ABSENT";
    int kk = get_or_create_package(k);
    package_type_a[kk] = installed_pkg ? 'S' : 'V';
    int p = get_or_create_patch(id);
    patch_type_a[p] = letter;
    parse_obsolete(p, obs);
    parse_require(p, req);
    parse_incompatible(p, inc);
    add_package_2_patch(p, kk);
    return p;
}

int PatchAnalysis_installed(const char *id, const char *package, const char *req, const char *obs,
                            const char *inc)
{
    int kk = get_or_create_package(package);
    package_type_a[kk] = 'S';
    int p = get_or_create_patch(id);
    patch_type_a[p] = 'S';
    parse_obsolete(p, obs);
    parse_require(p, req);
    parse_incompatible(p, inc);
    link_package_and_patch(p, package, 'S');
    return p;
}

namespace
{

TEST_F(PatchAnalysis, EveryInstallVerdict)
{
    for (const verdict_row &r : verdicts) {
        // SetUp runs once for the whole test, so each row has to clear the tables and set the mode
        // again; otherwise the P-01 of the previous row would carry over.
        Init();
        single_zone_mode_on();
        r.build();
        install_analysis();
        int p = get_patch("P-01");
        SCOPED_TRACE(r.name);
        EXPECT_EQ(patch_type_a[p], r.letter);
        EXPECT_EQ(comments(p), r.comment);
        if (r.letter == 'Y') {
            // The one accepted row asks with 'Q' and names a requirement that does not exist. The
            // patch gets level 1, so the skipped requirement has no effect on the order either.
            EXPECT_EQ(dep_a[p], 1);
        }
    }
}

TEST_F(PatchAnalysis, GlobalPatchPassesWhenAllZonesArePatched)
{
    // Undoes the mode chosen in SetUp. With it off, the same 'G' patch that the first verdict row
    // refuses is accepted.
    single_zone_mode_off();
    int p = requested("P-01");
    patch_zone_type_a[p] = 'G';
    install_analysis();
    EXPECT_EQ(patch_type_a[p], 'Y');
}

TEST_F(PatchAnalysis, PackageCoverageSpreadsUpAndDown)
{
    // P-01 requested on PKG2; its installed higher revision P-02 carries
    // PKG2, so coverage flows down and P-01 has nothing left to do.
    pkg("PKG2");
    int p = requested("P-01", {"PKG2"});
    installed("P-02", "PKG2");
    install_analysis();
    EXPECT_EQ(patch_type_a[p], 'O');
    EXPECT_EQ(comments(p),
              "All packages from patch P-01 are patched by higher revision patches.\n");
}

TEST_F(PatchAnalysis, IncompatibilitySpreadsToLaterRevisions)
{
    // P-01 exists here just as a name in I-01's list. The declaration still counts against P-02,
    // since a later revision inherits the incompatibilities of earlier ones.
    installed("I-01", "OTHER", "", "", "P-01");
    int p = requested("P-02");
    install_analysis();
    EXPECT_EQ(patch_type_a[p], 'X');
    EXPECT_EQ(
        comments(p),
        "Patch P-02 is declared as incompatible by I-01, which has already been installed on the "
        "system.");
}

// Five separate scenes, each starting from cleared tables. In each one 'D' marks the patches asked
// to be removed, and a patch left at 'S' stays on the system and can block them.
TEST_F(PatchAnalysis, RemovalVerdicts)
{
    int a1 = installed("A-01");
    int a2 = installed("A-02", "PKG2");
    patch_type_a[a1] = 'D';
    removal_analysis();
    EXPECT_EQ(patch_type_a[a1], 'O');
    EXPECT_EQ(
        comments(a1),
        "Patch A-01 has a higher revision, A-02, which exists on the system. It should be removed "
        "first.");

    Init();
    a1 = installed("A-01");
    a2 = installed("A-02", "PKG2");
    patch_type_a[a1] = patch_type_a[a2] = 'D';
    removal_analysis();
    EXPECT_EQ(patch_type_a[a2], 'Y');
    // Removal runs in the opposite direction to installation: the higher revision goes first at
    // level 1, and the lower one follows at level 2.
    EXPECT_EQ(dep_a[a2], 1);
    EXPECT_EQ(patch_type_a[a1], 'Y');
    EXPECT_EQ(dep_a[a1], 2);

    Init();
    int b = installed("B-01");
    // C-01 stays installed and requires B-01, so B-01 may not go. The dependency blocks from the
    // requiring side, whereas an installation is blocked from the required side.
    installed("C-01", "PKG", "B-01");
    patch_type_a[b] = 'D';
    removal_analysis();
    EXPECT_EQ(patch_type_a[b], 'R');
    EXPECT_EQ(comments(b),
              "Patch B-01 is required by patch C-01, which is installed on the system.");

    Init();
    int g = installed("G-01");
    patch_type_a[g] = 'D';
    patch_zone_type_a[g] = 'G';
    removal_analysis();
    EXPECT_EQ(patch_type_a[g], 'G');
    EXPECT_EQ(comments(g),
              "Patch G-01 is for global zone only - cannot be removed on non-global zone.");

    Init();
    int o = installed("O-01");
    installed("N-01", "PKG2", "", "O-01");
    patch_type_a[o] = 'D';
    removal_analysis();
    EXPECT_EQ(patch_type_a[o], 'O');
    EXPECT_EQ(comments(o),
              "Patch O-01 is obsoleted by N-01, which has already been installed on the system. It "
              "should be removed first.");
}

TEST_F(PatchAnalysis, RequirementOnVirtualLowerRevisionMovesToInstalledPatch)
{
    int s = installed("S-03");
    int d = installed("D-01", "PKG", "S-02");
    patch_type_a[s] = 'D';
    removal_analysis();
    // S-02 is named by D-01 but supplied by nobody, so the requirement moves up to the installed
    // S-03. Without that move S-03 would seem to be required by no one and could be removed from
    // under D-01.
    EXPECT_EQ(require_a[d].v[0], s);
    EXPECT_EQ(patch_type_a[s], 'R');
}

// Random requirement graphs without 2-cycles: fixorder reports a cycle
// exactly when tsort finds a loop, and otherwise orders every requirer
// after what it requires.
TEST_F(PatchAnalysis, CycleDetectionAgreesWithTsort)
{
    fake_root tmp;
    // The fixed seed gives the same 40 graphs on every run, so a round number in a failure message
    // is enough to find the graph again.
    std::mt19937 rng(77);
    int agree_cycle = 0, agree_order = 0;
    for (int round = 0; round < 40; round++) {
        // Gives 4 to 15 patches. The upper limit matters for the ids built below, which have two
        // digits for the patch number.
        int n = 4 + static_cast<int>(rng() % 12);
        std::set<std::pair<int, int>> edges;
        int m = static_cast<int>(rng() % static_cast<unsigned>(n * 2));
        for (int e = 0; e < m; e++) {
            int a = static_cast<int>(rng() % static_cast<unsigned>(n)),
                b = static_cast<int>(rng() % static_cast<unsigned>(n));
            // A patch requiring itself is left out, and so is the reverse of an existing edge: the
            // analysis tolerates a mutual requirement while tsort calls it a loop, so the two
            // would disagree. As draws are dropped, m is an upper limit for the number of edges.
            if (a == b || edges.count({b, a}))
                continue;
            // The pair (a, b) means that a requires b, so b has to come before a.
            edges.insert({a, b});
        }
        std::string edge_file = tmp.at("/edges"), order_file = tmp.at("/order");
        {
            std::ofstream f(edge_file);
            // A pair of equal names tells tsort that the node exists without ordering it, so
            // patches with no edges take part too.
            for (int i = 0; i < n; i++)
                f << "N" << i << " N" << i << "\n";
            for (auto [a, b] : edges)
                f << "N" << b << " N" << a << "\n"; // required before requirer
        }
        // tsort exits with a non-zero status when its input contains a loop, and that status is
        // the reference answer for this round.
        run_result ts = run_program({"/usr/bin/tsort", edge_file});
        bool loop = ts.status != 0;
        // A ring makes install_analysis exit, which would end the whole test program. The child
        // reports through its exit status and, when there is no ring, through the order file.
        pid_t pid = fork();
        if (pid == 0) {
            Init();
            for (int i = 0; i < n; i++) {
                std::string req;
                for (auto [a, b] : edges)
                    if (a == i)
                        req += " 3000" + std::to_string(10 + b) + "-01";
                // Adding 10 keeps the number at two digits: patch 3 becomes 300013-01, and the
                // largest possible, 14, becomes 300024-01.
                PatchAnalysis_requested(("3000" + std::to_string(10 + i) + "-01").c_str(), true,
                                        req.c_str(), "", "", 'I');
            }
            freopen("/dev/null", "w", stderr);
            freopen("/dev/null", "w", stdout);
            install_analysis();
            std::ofstream f(order_file);
            for_each_by_level('Y', [&](int p) { f << patch_id_a[p] << "\n"; });
            // _exit runs no destructors, so the stream has to be closed here for the order to
            // reach the file. Leaving through _exit also keeps the child out of the exit handlers
            // and remaining tests of the copied test program.
            f.close();
            _exit(0);
        }
        int st;
        waitpid(pid, &st, 0);
        // Tells a normal exit from death by a signal; the exit status read below has a meaning
        // just in the first case.
        ASSERT_TRUE(WIFEXITED(st));
        if (loop) {
            // Status 1 is the analysis's own exit on a ring. The order file is not read in such a
            // round, as it could still hold the order of an earlier one.
            EXPECT_EQ(WEXITSTATUS(st), 1) << "round " << round;
            agree_cycle++;
            continue;
        }
        ASSERT_EQ(WEXITSTATUS(st), 0) << "round " << round;
        std::ifstream f(order_file);
        std::vector<int> pos(static_cast<size_t>(n), -1);
        std::string id;
        // Turns an id back into its patch number: from 300013-01 the two characters at position 4
        // are "13", and 13 - 10 gives 3. The value stored is the patch's place in the order.
        for (int k = 0; f >> id; k++)
            pos[static_cast<size_t>(std::stoi(id.substr(4, 2)) - 10)] = k;
        // A place still at -1 means the patch never reached 'Y'. Checking this first matters,
        // because -1 would otherwise pass as coming before everything else.
        for (int i = 0; i < n; i++)
            ASSERT_GE(pos[static_cast<size_t>(i)], 0) << "round " << round;
        for (auto [a, b] : edges)
            EXPECT_LT(pos[static_cast<size_t>(b)], pos[static_cast<size_t>(a)])
                << "round " << round;
        agree_order++;
    }
    // Guards the test itself: if the random graphs were nearly all cyclic or nearly all free of
    // cycles, one half of the comparison would hardly be tested.
    EXPECT_GT(agree_cycle, 3);
    EXPECT_GT(agree_order, 3);
}

} // namespace

namespace
{

// Sets the letter and zone type of a patch that a row has built already; the id has to be in the
// table by then. Leaving out the zone writes '?', and 'G' makes the patch global.
void mark(const char *id, char letter, char zone = '?')
{
    int p = get_patch(id);
    patch_type_a[p] = letter;
    patch_zone_type_a[p] = zone;
}

// One row per removal verdict for P-01, the patch the row asks to remove.
struct removal_row {
    const char *name;
    void (*build)();
    char letter;
    // Compared just for rows that expect 'Y'; the 0 in the refused rows is a filler.
    int level;
    const char *comment;
};

const removal_row removals[] = {
    {"higher revision is global",
     [] {
         PatchAnalysis_installed("P-01");
         PatchAnalysis_installed("P-02", "PKG2");
         mark("P-01", 'D');
         mark("P-02", 'D', 'G');
     },
     'O', 0,
     "Patch P-01 has a higher revision, P-02, which is global. It should be removed first."},
    {"higher revision is obsoleted",
     [] {
         PatchAnalysis_installed("P-01");
         PatchAnalysis_installed("P-02", "PKG2");
         // P-03 is not marked for removal, so it blocks P-02, and the refused P-02 in turn blocks
         // P-01. The comment names P-02, the direct neighbour, and not the patch at the root of
         // the refusal.
         PatchAnalysis_installed("P-03", "PKG3");
         mark("P-01", 'D');
         mark("P-02", 'D');
     },
     'O', 0,
     "Patch P-01 has a higher revision, P-02, which is obsoleted. It should be removed first."},
    {"obsoleted by a global patch",
     [] {
         PatchAnalysis_installed("P-01");
         PatchAnalysis_installed("N-01", "PKG2", "", "P-01");
         mark("P-01", 'D');
         mark("N-01", 'D', 'G');
     },
     'O', 0, "Patch P-01 obsoleted by N-01, which is global. It should be removed first."},
    {"obsoleting patch removed first",
     [] {
         PatchAnalysis_installed("P-01");
         PatchAnalysis_installed("N-01", "PKG2", "", "P-01");
         mark("P-01", 'D');
         // With both marked, N-01 goes first at level 1 and P-01 follows at level 2, because an
         // obsoleted patch may go after the one that obsoletes it.
         mark("N-01", 'D');
     },
     'Y', 2, ""},
    {"required by a refused patch",
     [] {
         PatchAnalysis_installed("P-01");
         PatchAnalysis_installed("C-01", "PKG", "P-01");
         // E-01 stays installed and requires C-01, so C-01 is refused although it was asked for.
         // That refusal passes on to P-01, which C-01 requires.
         PatchAnalysis_installed("E-01", "PKG", "C-01");
         mark("P-01", 'D');
         mark("C-01", 'D');
     },
     'R', 0, "Patch P-01 is required by patch C-01, which is required by another patch."},
    {"required by a global patch",
     [] {
         PatchAnalysis_installed("P-01");
         PatchAnalysis_installed("C-01", "PKG", "P-01");
         mark("P-01", 'D');
         mark("C-01", 'D', 'G');
     },
     'R', 0, "Patch P-01 is required by global patch C-01."},
    {"mutual requirement",
     [] {
         PatchAnalysis_installed("P-01", "PKG", "C-01");
         PatchAnalysis_installed("C-01", "PKG", "P-01");
         mark("P-01", 'D');
         mark("C-01", 'D');
     },
     'Y', 2, ""},
};

TEST(PatchRemoval, EveryRemovalVerdict)
{
    for (const removal_row &r : removals) {
        Init();
        single_zone_mode_on();
        r.build();
        removal_analysis();
        int p = get_patch("P-01");
        SCOPED_TRACE(r.name);
        EXPECT_EQ(patch_type_a[p], r.letter);
        std::string c;
        for (int i = 0; i < patch_comments_a[p].num; i++)
            c += patch_comments_a[p].v[i];
        EXPECT_EQ(c, r.comment);
        if (r.letter == 'Y') {
            EXPECT_EQ(dep_a[p], r.level);
        }
    }
}

} // namespace

namespace
{

// The spreading passes walked in full along every path, as plain
// recursion: the reference the product's pruned walk must match.
template <class F> void ref_up(int x, F fn)
{
    if (next_rev_a[x] != -1)
        fn(next_rev_a[x]);
    for (int i = 0; i < obsolete_by_a[x].num; i++)
        fn(obsolete_by_a[x].v[i]);
}

template <class F> void ref_down(int x, F fn)
{
    if (prev_rev_a[x] != -1)
        fn(prev_rev_a[x]);
    for (int i = 0; i < obsolete_a[x].num; i++)
        fn(obsolete_a[x].v[i]);
}

// Hands the whole list of x to each patch above before going on from there, so the next step
// passes on what has just arrived. With A obsoleted by B and B by C, a conflict declared on A
// reaches B and then C.
void ref_incompatible_up(int x)
{
    ref_up(x, [x](int t) {
        for (int i = 0; i < incompatible_by_a[x].num; i++)
            add_incompatible_by(t, incompatible_by_a[x].v[i]);
        ref_incompatible_up(t);
    });
}

void ref_packages_up(int x)
{
    ref_up(x, [x](int t) {
        for (int i = 0; i < patch_package_a[x].num; i++)
            add_package_2_patch(t, patch_package_a[x].v[i]);
        ref_packages_up(t);
    });
}

// Marks a lower patch as covered in a package when it belongs to that package and the patch above
// is listed there already. A package that the upper patch does not cover stays open for the lower
// one. Recursing afterwards lets the new coverage travel further down.
void ref_packages_down(int x)
{
    ref_down(x, [x](int s) {
        for (int i = 0; i < patch_package_a[s].num; i++) {
            int pkg = patch_package_a[s].v[i];
            if (!check_patch_in_package(pkg, s) && check_patch_in_package(pkg, x))
                add_patch_2_package(pkg, s);
        }
        ref_packages_down(s);
    });
}

void ref_require_down(int r, int s)
{
    // Stops at the first patch that is not 'V': a patch that really exists answers for its own
    // requirers, and nothing below it is touched.
    if (r == -1 || patch_type_a[r] != 'V')
        return;
    for (int i = 0; i < require_by_a[r].num; i++) {
        int q = require_by_a[r].v[i];
        for (int k = 0; k < require_a[q].num; k++)
            if (require_a[q].v[k] == r) {
                // Replaced in place, so the requirement keeps its position in the list; the
                // comparison of snapshots depends on that order.
                require_a[q].v[k] = s;
                break;
            }
        add_require_by(s, q);
    }
    // Emptied once the requirers have moved to s, so coming back to r by another path moves
    // nothing twice.
    require_by_a[r].num = 0;
    ref_down(r, [s](int d) { ref_require_down(d, s); });
}

// Keeps the order of the product calls it is compared with. The packages have to be raised before
// coverage is lowered, because the downward pass reads the package lists that the upward pass
// extends.
void ref_passes()
{
    for (int i = 0; i < patch_num; i++)
        for (int k = 0; k < incompatible_a[i].num; k++)
            ref_incompatible_up(incompatible_a[i].v[k]);
    for (int p = 0; p < patch_num; p++)
        if (patch_type_a[p] == 'I' || patch_type_a[p] == 'Q')
            ref_packages_up(p);
    for (int p = 0; p < patch_num; p++)
        if (patch_type_a[p] == 'S' || patch_type_a[p] == 'Q')
            ref_packages_down(p);
}

// A random lattice: revision chains of a few bases, obsoletions of lower
// ranked patches only, installed and requested letters, packages and
// declared incompatibilities.
void build_lattice(unsigned seed)
{
    std::mt19937 rng(seed);
    Init();
    int n = 6 + static_cast<int>(rng() % 10);
    for (int i = 0; i < 4; i++)
        get_or_create_package(std::string("K").append(std::to_string(i)).c_str());
    for (int i = 0; i < n; i++) {
        std::string id =
            std::to_string(600000 + static_cast<int>(rng() % 4)) + "-0" + std::to_string(1 + i % 5);
        // Different rounds of the loop can draw the same id and then return to the same patch, so
        // patch_num may end up below n, and the letter drawn last counts.
        int p = get_or_create_patch(id.c_str());
        // The string holds 'S' twice, so about half the patches are installed, a quarter are 'I'
        // and a quarter 'Q'.
        patch_type_a[p] = "SSIQ"[rng() % 4];
        for (int k = 0; k < 4; k++)
            if (rng() % 3 == 0) {
                add_package_2_patch(p, k);
                if (patch_type_a[p] == 'S')
                    add_patch_2_package(k, p);
            }
    }
    // Later revisions rank higher, so revision and obsoletion links both
    // point from lower to higher rank and form no ring.
    auto rank = [](int p) {
        const char *id = patch_id_a[p];
        // The revision counts ten times the last digit of the base: 600002-03 gives 3 * 10 + 2 =
        // 32, and 600001-04 gives 41. The base digit is at most 3, so it cannot outweigh a
        // revision, and two different ids never share a rank.
        return atoi(strrchr(id, '-') + 1) * 10 + (id[5] - '0');
    };
    for (int p = 0; p < patch_num; p++)
        for (int q = 0; q < patch_num; q++) {
            if (rank(q) >= rank(p))
                continue;
            if (rng() % 3 == 0) {
                // Both halves of a link are set by hand, since the upward walks read one list and
                // the downward walks the other.
                add_obsolete(p, q);
                add_obsolete_by(q, p);
            }
            if (rng() % 9 == 0) {
                add_incompatible(p, q);
                add_incompatible_by(q, p);
            }
        }
    // Requirements are drawn without regard to rank and may form rings. That does no harm here,
    // because the walks follow revision and obsoletion links and not requirements.
    for (int p = 0; p < patch_num; p++)
        for (int q = 0; q < patch_num; q++)
            if (p != q && rng() % 6 == 0) {
                add_require(p, q);
                add_require_by(q, p);
            }
}

// Writes out the lists that the passes change, by index and in stored order, so a different order
// of entries counts as a difference too. Letters and obsoletion links are left out.
std::string snapshot()
{
    std::string s;
    for (int p = 0; p < patch_num; p++) {
        s += std::string(patch_id_a[p]) + ":";
        for (int i = 0; i < incompatible_by_a[p].num; i++)
            s += " i" + std::to_string(incompatible_by_a[p].v[i]);
        for (int i = 0; i < patch_package_a[p].num; i++)
            s += " k" + std::to_string(patch_package_a[p].v[i]);
        for (int i = 0; i < require_a[p].num; i++)
            s += " r" + std::to_string(require_a[p].v[i]);
        for (int i = 0; i < require_by_a[p].num; i++)
            s += " b" + std::to_string(require_by_a[p].v[i]);
        s += "\n";
    }
    for (int k = 0; k < package_num; k++) {
        s.append("K").append(std::to_string(k)).append(":");
        for (int i = 0; i < package_patch_a[k].num; i++)
            s.append(" ").append(std::to_string(package_patch_a[k].v[i]));
        s += "\n";
    }
    return s;
}

TEST(PatchPasses, PrunedWalkLeavesWhatTheFullWalkLeaves)
{
    for (unsigned seed = 1; seed <= 300; seed++) {
        build_lattice(seed);
        // Does the reference work for raise_require_4_system_patches, starting below each
        // installed patch. It has to come before ref_passes, as that call comes first among the
        // product's passes.
        for (int p = 0; p < patch_num; p++)
            if (patch_type_a[p] == 'S')
                ref_down(p, [p](int r) { ref_require_down(r, p); });
        ref_passes();
        std::string expected = snapshot();
        // Throws away the reference result and builds the same starting state for the product's
        // passes; the expected text was saved before.
        build_lattice(seed);
        raise_require_4_system_patches();
        raise_incompatible_by();
        raise_incomplete_packages();
        lower_complete_packages();
        ASSERT_EQ(snapshot(), expected) << "seed " << seed;
    }
}

TEST(PatchPasses, CumulativeObsoletesDoNotExplode)
{
    // Each of 60 installed patches obsoletes all earlier ones: walking every
    // path would take about 2^60 steps.
    Init();
    int k = get_or_create_package("K");
    package_type_a[k] = 'S';
    std::vector<int> ps;
    for (int i = 0; i < 60; i++) {
        int p = get_or_create_patch(std::to_string(700000 + i).append("-01").c_str());
        patch_type_a[p] = 'S';
        link_package_and_patch(p, "K", 'S');
        for (int q : ps) {
            add_obsolete(p, q);
            add_obsolete_by(q, p);
        }
        ps.push_back(p);
    }
    int r = get_or_create_patch("799999-01");
    patch_type_a[r] = 'I';
    add_package_2_patch(r, k);
    // The requested patch obsoletes just the lowest of the chain, so what is declared on that
    // patch has to climb one link to reach it.
    add_obsolete_by(ps[0], r);
    add_obsolete(r, ps[0]);
    add_incompatible(ps[59], ps[0]);
    add_incompatible_by(ps[0], ps[59]);
    install_analysis();
    // The incompatibility declared on the lowest patch reaches everything
    // that obsoletes it, the requested patch included.
    EXPECT_EQ(incompatible_by_a[ps[30]].num, 1);
    EXPECT_EQ(patch_type_a[r], 'X');
}

} // namespace
