// Spool levels and the in-process copy, without a fake system.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "analysis.h"
#include "fixture.h"
#include "spool.h"
#include "tables.h"

namespace
{

TEST(PatchSpoolLevels, FollowEveryListAndLaterRevisions)
{
    Init();
    int a = get_or_create_patch("100001-01");
    parse_require(a, "100002-01");
    parse_incompatible(a, "100003-01");
    int b = get_or_create_patch("100004-01");
    parse_obsolete(get_or_create_patch("100005-01"), "100004-01");
    int c = get_or_create_patch("100006-01");
    get_or_create_patch("100006-03"); // later revisions 100006-02 (level 4), 100006-03 (3)
    parse_require(get_patch("100006-03"), "100001-01");
    new_run_values();
    EXPECT_EQ(count_dependency(a), 2);
    EXPECT_EQ(count_dependency(b), 2);
    EXPECT_EQ(count_dependency(c), 5);
    EXPECT_EQ(dep_a[get_patch("100006-02")], 4);
    EXPECT_EQ(max_dep, 5);
}

TEST(PatchSpoolLevels, LongChainAndCycle)
{
    const int n = 200000;
    Init();
    std::vector<int> ps;
    for (int i = 0; i < n; i++) {
        char id[32];
        snprintf(id, sizeof id, "%07d-01", 1000000 + i);
        ps.push_back(get_or_create_patch(id));
    }
    for (int i = 0; i + 1 < n; i++) {
        add_require(ps[i], ps[i + 1]);
        add_require_by(ps[i + 1], ps[i]);
    }
    new_run_values();
    EXPECT_EQ(count_dependency(ps[0]), n);
    add_require(ps[n - 1], ps[0]);
    new_run_values();
    EXPECT_EXIT(count_dependency(ps[0]), testing::ExitedWithCode(1),
                "^Circular dependency detected for patch 1000000-01\\.\n$");
}

TEST(PatchSpoolCopy, ReplacesWhatTheTargetHeldWithoutFollowingIt)
{
    fake_root t;
    t.write("/src/a", "new\n");
    t.write("/src/d/b", "bee\n");
    symlink("a", t.at("/src/l").c_str());
    mkfifo(t.at("/src/fifo").c_str(), 0600);
    // The target holds links where the copy writes: a file link to a file
    // outside, a directory link to a directory outside, and a stale file.
    t.write("/outside/victim", "keep\n");
    t.write("/outside/dir/b", "keep\n");
    t.mkdir("/dst");
    symlink(t.at("/outside/victim").c_str(), t.at("/dst/a").c_str());
    symlink(t.at("/outside/dir").c_str(), t.at("/dst/d").c_str());
    t.write("/dst/l", "stale\n");
    ASSERT_EQ(copy_tree(t.at("/src").c_str(), t.at("/dst").c_str()), 0);
    EXPECT_EQ(read_file(t.at("/outside/victim")), "keep\n");
    EXPECT_EQ(read_file(t.at("/outside/dir/b")), "keep\n");
    struct stat st;
    ASSERT_EQ(lstat(t.at("/dst/a").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(read_file(t.at("/dst/a")), "new\n");
    ASSERT_EQ(lstat(t.at("/dst/d").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(read_file(t.at("/dst/d/b")), "bee\n");
    char buf[16] = {};
    EXPECT_EQ(readlink(t.at("/dst/l").c_str(), buf, sizeof buf - 1), 1);
    EXPECT_STREQ(buf, "a");
    EXPECT_EQ(lstat(t.at("/dst/fifo").c_str(), &st), -1);
    // A source that is itself a link is refused, not followed.
    symlink(t.at("/outside").c_str(), t.at("/srclink").c_str());
    EXPECT_NE(copy_tree(t.at("/srclink").c_str(), t.at("/dst").c_str()), 0);
}

// Root makes the copy: a set-id bit must stay with the owner it came with,
// or a patch file setuid to its packager would become setuid root.
TEST(PatchSpoolCopy, SetIdFilesKeepTheirOwner)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to give the source files another owner";
    fake_root t;
    t.write("/src/suid", "x\n");
    t.write("/src/sgid", "y\n");
    t.write("/src/plain", "z\n");
    struct row {
        const char *name;
        mode_t mode;
    } rows[] = {{"suid", 04755}, {"sgid", 02711}, {"plain", 0640}};
    for (const row &r : rows) {
        std::string f = t.at("/src/") + r.name;
        ASSERT_EQ(chown(f.c_str(), 12345, 23456), 0);
        ASSERT_EQ(chmod(f.c_str(), r.mode), 0);
    }
    t.mkdir("/dst");
    ASSERT_EQ(copy_tree(t.at("/src").c_str(), t.at("/dst").c_str()), 0);
    for (const row &r : rows) {
        struct stat st;
        ASSERT_EQ(lstat((t.at("/dst/") + r.name).c_str(), &st), 0) << r.name;
        EXPECT_EQ(st.st_uid, 12345u) << r.name;
        EXPECT_EQ(st.st_gid, 23456u) << r.name;
        EXPECT_EQ(st.st_mode & 07777, r.mode) << r.name;
    }
}

} // namespace
