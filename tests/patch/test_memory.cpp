#include <gtest/gtest.h>

#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "analysis.h"
#include "fixture.h"
#include "loaders.h"
#include "seams.h"
#include "sources.h"
#include "tables.h"

namespace
{

// Loads a small system and analyses it; the allocation numbered n fails.
// Returns the child's exit status, or 0 once n is past the last allocation.
int run_with_failure(const fake_root &root, long n)
{
    pid_t pid = fork();
    if (pid == 0) {
        freopen("/dev/null", "w", stdout);
        Init();
        test_set_sys_prefix(root.path());
        memory_fail_at(n);
        pkgdir_2_mem(root.at("/var/sadm/pkg").c_str(), "???");
        patchdir_2_mem(root.at("/patches").c_str(), 'I');
        install_analysis();
        long used = memory_count();
        memory_fail_at(0);
        _exit(used < n ? 0 : 3);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

TEST(PatchMemory, EveryFailedAllocationEndsWithStatus2)
{
    fake_root root;
    root.package("VLTRcore", {{"100001-01", "", "", ""}, {"100003-02", "", "100001-01", ""}});
    root.package("VLTRnet", {});
    root.patch("/patches", "100002-01",
               {{"", "VLTRcore", "11.0,REV=2026.01.05", "i386", "100001-01 100004-01"}});
    root.patch("/patches", "100003-04", {{"", "VLTRcore"}, {"", "VLTRnet"}});
    long n = 1;
    for (; n < 100000; n++) {
        int st = run_with_failure(root, n);
        if (st == 0)
            break;
        ASSERT_EQ(st, 2) << "allocation " << n;
    }
    EXPECT_GT(n, 50); // the operation does allocate; every one was tried
}

TEST(PatchMemory, FailureMessageIsTheSystemText)
{
    EXPECT_EXIT(
        {
            Init();
            memory_fail_at(1);
            new_patch("100001-01");
        },
        testing::ExitedWithCode(2), "^Cannot allocate memory\n$");
}

} // namespace
