/*
 * Tests how patches get from disk into the program's in-memory tables, and the helpers that work
 * relies on: unpacking archives, copying to a local directory, detecting remote mounts, removing
 * trees and running commands. The loading tests build patches and archives under a fake root, call
 * a loader with the type letter 'I', then look the ids up in the global tables. Those tables and
 * the path prefix are process-wide, so they must be set up afresh before a load whose result is
 * checked. Behaviour that ends the process, or is read once per process, is tested in a forked
 * child.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include "fixture.h"
#include "loaders.h"
#include "seams.h"
#include "sources.h"
#include "tables.h"

namespace
{

// Every test gets a new fixture object and so its own fake root, but the patch tables and the
// prefix live outside the object and carry over unless SetUp and TearDown reset them.
class PatchSources : public ::testing::Test
{
  protected:
    fake_root root;
    void SetUp() override
    {
        Init();
        test_set_sys_prefix(root.path());
        root.package("VLTRcore", {{"100001-01", "", "", ""}});
        // A fatal failure here keeps the test body from running, so no test works on half-loaded
        // tables.
        ASSERT_EQ(pkgdir_2_mem(root.at("/var/sadm/pkg").c_str(), "???"), 0);
    }
    void TearDown() override { test_set_sys_prefix(""); }
    // Counts what is left in the root's /var/tmp. Names starting with a dot are left out, which
    // drops "." and "..". The tests expect 0 once a loader has returned, meaning that its unpacked
    // files are gone.
    int vartmp_entries() const
    {
        int n = 0;
        DIR *d = opendir(root.at("/var/tmp").c_str());
        while (dirent *e = readdir(d))
            n += e->d_name[0] != '.';
        closedir(d);
        return n;
    }
    // Gives the type letter recorded for a patch id, or '-' when the id is not in the tables. The
    // -1 from get_patch has to be caught first, because it would otherwise index before the start
    // of patch_type_a.
    static char letter(const char *id)
    {
        int p = get_patch(id);
        return p == -1 ? '-' : patch_type_a[p];
    }
};

TEST_F(PatchSources, DirectoryWithPatchAndArchive)
{
    root.patch("/patches", "100002-01", {{"", "VLTRcore"}});
    root.patch("/patches", "100003-01", {{"", "VLTRcore"}});
    root.jar("/patches", "100003-01");
    root.write("/patches/README", "not a patch\n");
    // The result is 0 although README is no patch: a stray plain file in a patch directory is
    // passed over and does not fail the load.
    EXPECT_EQ(patchdir_2_mem(root.at("/patches").c_str(), 'I'), 0);
    EXPECT_EQ(letter("100002-01"), 'I');
    EXPECT_EQ(letter("100003-01"), 'I');
    EXPECT_STREQ(patch_name_a[get_patch("100003-01")], "100003-01");
    EXPECT_EQ(vartmp_entries(), 0);
}

TEST_F(PatchSources, SingleArchiveAndRefusals)
{
    root.patch("/p", "100004-01", {{"", "VLTRcore"}});
    root.jar("/p", "100004-01");
    rename(root.at("/p/100004-01.jar").c_str(), root.at("/p/100004-01.JAR").c_str());
    // Here the path names one archive instead of a directory, and the upper-case extension must be
    // accepted as well.
    EXPECT_EQ(patchdir_2_mem(root.at("/p/100004-01.JAR").c_str(), 'I'), 0);
    EXPECT_EQ(letter("100004-01"), 'I');
    root.write("/p/plain.txt", "x");
    testing::internal::CaptureStderr();
    // The return value tells the refusals apart: 1 for a file whose name is not that of an
    // archive, 9 for a .jar that cannot be unpacked. The second also prints two messages, the
    // unzip failure and the general format complaint.
    EXPECT_EQ(patchdir_2_mem(root.at("/p/plain.txt").c_str(), 'I'), 1);
    root.write("/p/broken.jar", "not a zip");
    EXPECT_EQ(patchdir_2_mem(root.at("/p/broken.jar").c_str(), 'I'), 9);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("File " + root.at("/p/plain.txt") + " must be in jar format.\n"),
              std::string::npos);
    EXPECT_NE(err.find("Cannot unzip " + root.at("/p/broken.jar") + ".\n"), std::string::npos);
    EXPECT_NE(err.find("File " + root.at("/p/broken.jar") + " must be in jar format.\n"),
              std::string::npos);
    EXPECT_EQ(vartmp_entries(), 0);
}

// Relative archive paths that begin with "-" reach unzip as archives, not
// as options (exdir, exclusions).
TEST_F(PatchSources, RelativeArchivePathsStartingWithADash)
{
    root.patch("/w", "100006-01", {{"", "VLTRcore"}});
    root.patch("/w/-d", "100007-01", {{"", "VLTRcore"}});
    root.jar("/w", "100006-01");
    root.jar("/w/-d", "100007-01");
    rename(root.at("/w/100006-01.jar").c_str(), root.at("/w/-x.jar").c_str());
    char old[4096];
    ASSERT_NE(getcwd(old, sizeof old), nullptr);
    // root.at() gives absolute paths, which can never begin with "-", so the test has to change
    // into /w to pass bare relative names.
    ASSERT_EQ(chdir(root.at("/w").c_str()), 0);
    testing::internal::CaptureStderr();
    int single = patchdir_2_mem("-x.jar", 'I');
    int dir = patchdir_2_mem("-d", 'I');
    std::string err = testing::internal::GetCapturedStderr();
    // The working directory belongs to the whole process. The results are therefore only stored
    // above and judged after the old directory is back, so a failed check cannot leave later tests
    // in /w.
    ASSERT_EQ(chdir(old), 0);
    EXPECT_EQ(single, 0);
    EXPECT_EQ(dir, 0);
    EXPECT_EQ(err, "");
    EXPECT_EQ(letter("100006-01"), 'I');
    EXPECT_EQ(letter("100007-01"), 'I');
    EXPECT_EQ(vartmp_entries(), 0);
}

TEST_F(PatchSources, ArchiveExtractsOnlyTopLevelMetadata)
{
    root.patch("/p", "100005-01", {{"", "VLTRcore"}});
    // A pkginfo deeper down must not be taken for a package of the patch.
    root.write("/p/100005-01/VLTRcore/reloc/pkginfo",
               "PKG=VLTRbogus\nARCH=i386\nVERSION=1\nVLTR_PATCHID=100005-01\n");
    root.jar("/p", "100005-01");
    char *tmp = CreateTempDir();
    ASSERT_NE(tmp, nullptr);
    char *dir = ExtractJarFile(root.at("/p/100005-01.jar").c_str(), tmp);
    ASSERT_NE(dir, nullptr);
    EXPECT_EQ(std::string(dir), std::string(tmp) + "/100005-01");
    struct stat st;
    EXPECT_EQ(stat((std::string(dir) + "/VLTRcore/pkginfo").c_str(), &st), 0);
    EXPECT_EQ(stat((std::string(dir) + "/patchinfo").c_str(), &st), 0);
    // The unpacked tree holds patchinfo and the pkginfo directly below a package directory, but
    // not the one a level deeper in reloc.
    EXPECT_NE(stat((std::string(dir) + "/VLTRcore/reloc/pkginfo").c_str(), &st), 0);
    EXPECT_EQ(stat(tmp, &st), 0);
    // Only the owner may enter the temporary directory.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // The caller owns the directory as well as both returned strings. The tree goes first and tmp
    // is freed last, since the calls before still use it as a path.
    remove_tree(tmp);
    forget_temp(tmp);
    free(dir);
    free(tmp);
}

TEST_F(PatchSources, LinkLeftByOneArchiveIsNotFollowedByTheNext)
{
    // The first archive also holds the link X/patchinfo -> /outside, the
    // second a file X/patchinfo/pkginfo: both match the member patterns and
    // are unpacked into the one shared area.
    root.patch("/p", "100010-01", {{"", "VLTRcore"}});
    root.patch("/p", "100011-01", {{"", "VLTRcore"}});
    root.mkdir("/outside");
    std::string p = root.at("/p"), out = root.at("/outside");
    // The -y option makes zip store the link itself instead of what it points to. X is removed
    // between the two archives because mkdir -p would accept the link to a directory, and the echo
    // would then write into /outside during the preparation. The patch directories are deleted at
    // the end, so only the archives can supply the patches.
    run_result r = run_program(
        {"/bin/sh", "-c",
         "cd '" + p + "' && mkdir X && ln -s '" + out +
             "' X/patchinfo && zip -qry 100010-01.jar 100010-01 X && rm -rf X && mkdir -p "
             "X/patchinfo && "
             "echo PKG=planted > X/patchinfo/pkginfo && zip -qr 100011-01.jar 100011-01 X && "
             "rm -rf X 100010-01 100011-01"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The order matters: the archive with the link has to be unpacked before the one whose file
    // would pass through it.
    root.write("/list", "100010-01\n100011-01\n");
    testing::internal::CaptureStderr();
    patchlist_2_mem(p.c_str(), root.at("/list").c_str(), 'I');
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(letter("100010-01"), 'I');
    EXPECT_EQ(letter("100011-01"), 'I');
    struct stat st;
    // lstat also notices a dangling link of that name, which stat would report as absent.
    EXPECT_NE(lstat((out + "/pkginfo").c_str(), &st), 0);
    EXPECT_EQ(vartmp_entries(), 0);
}

TEST_F(PatchSources, PatchListAndOperands)
{
    root.patch("/p", "100006-01", {{"", "VLTRcore"}});
    root.patch("/p", "100007-01", {{"", "VLTRcore"}});
    root.jar("/p", "100007-01");
    root.patch("/p", "100008-01", {{"", "VLTRcore"}});
    // Four kinds of entry: a patch directory, a patch present as an archive, an id that does not
    // exist, and a path that leads back to a real patch. The last two are skipped without a
    // message, so 100008-01 stays unknown even though it lies in /p.
    root.write("/list", "100006-01\n100007-01\n100099-01\n../p/100008-01\n");
    testing::internal::CaptureStderr();
    patchlist_2_mem(root.at("/p").c_str(), root.at("/list").c_str(), 'I');
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(letter("100006-01"), 'I');
    EXPECT_EQ(letter("100007-01"), 'I');
    EXPECT_EQ(letter("100008-01"), '-');
    EXPECT_EQ(vartmp_entries(), 0);

    // Clears the 'I' recorded for 100007-01 above, which would otherwise spoil the '-' expected
    // below. The installed package must then be read again.
    Init();
    ASSERT_EQ(pkgdir_2_mem(root.at("/var/sadm/pkg").c_str(), "???"), 0);
    char a[] = "100007-01", b[] = "100008-01", c[] = "100007-01.jar";
    char *ids[] = {a, b, c};
    patcharg_2_mem(root.at("/p").c_str(), ids, 3, 'I');
    // Unlike list entries, operands do not find archives: neither the bare id nor the name with
    // .jar loads 100007-01, while the directory 100008-01 loads.
    EXPECT_EQ(letter("100007-01"), '-');
    EXPECT_EQ(letter("100008-01"), 'I');

    // A list that cannot be opened ends the process with status 1, so the call runs in a child.
    // The ".*" in the pattern stands for the path of the fake root.
    EXPECT_EXIT(patchlist_2_mem(root.at("/p").c_str(), root.at("/nolist").c_str(), 'I'),
                testing::ExitedWithCode(1),
                "Cannot open file containing list of patches .*/nolist\n");
}

TEST_F(PatchSources, IsPatchlist)
{
    root.write("/x.JAR", "");
    root.write("/ab", "");
    root.write("/list.txt", "");
    EXPECT_EQ(is_patchlist(root.at("/x.JAR").c_str()), 0);
    // A name shorter than the extension itself must still be compared correctly and counts as a
    // list.
    EXPECT_EQ(is_patchlist(root.at("/ab").c_str()), 1);
    EXPECT_EQ(is_patchlist(root.at("/list.txt").c_str()), 1);
    EXPECT_EQ(is_patchlist(root.at("/var").c_str()), 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(is_patchlist(root.at("/none").c_str()), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Cannot check name " + root.at("/none") + ".\n");
}

// The remote types are read once per process, so each case runs in a
// child of its own.
TEST_F(PatchSources, RemoteMountFromFixtureTable)
{
    root.write("/etc/mnttab", "/dev/sda1\t/\text4\trw\t0\nsrv:/export\t/net/patches\tnfs\trw\t0\n");
    // Both answers are packed into one exit status, the first counting 2 and the second 1. The nfs
    // path gives 1 and the local one 0, so 1 * 2 + 0 = 2; in the next case both give 1, hence 3.
    EXPECT_EXIT(
        _exit(is_remote_mount("/net/patches/100001-01") * 2 + is_remote_mount("/local/patches")),
        testing::ExitedWithCode(2), "");
    // Own types from fstypes: nfs no longer counts, ext4 does, and "/"
    // then prefixes everything.
    root.write("/etc/dfs/fstypes", "cifs\next4\n");
    EXPECT_EXIT(_exit(is_remote_mount("/local/patches") * 2 + is_remote_mount("/x")),
                testing::ExitedWithCode(3), "");
}

TEST_F(PatchSources, RemoteMountFromProcWhenNoTable)
{
    // No /etc/mnttab: the kernel's table, with a real tmpfs mount.
    if (!sandbox_available())
        GTEST_SKIP() << "needs root, mount namespaces and a mounted \"/\"";
    // The mount is made in a private mount namespace, so it does not spread to the host and
    // vanishes with the child. The kernel's table writes a space in a mount point as \040, so the
    // path matches only if that is decoded. Status 77 means the mount could not be set up, which
    // is expected only without root.
    EXPECT_EXIT(
        {
            if (unshare(CLONE_NEWNS) != 0 ||
                mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
                _exit(77);
            std::string mp = root.at("/mnt with space");
            mkdir(mp.c_str(), 0755);
            if (mount("tmpfs", mp.c_str(), "tmpfs", 0, nullptr) != 0)
                _exit(77);
            root.write("/etc/dfs/fstypes", "tmpfs\n");
            int inside = is_remote_mount((mp + "/x").c_str());
            _exit(inside == 1 ? 0 : 1);
        },
        testing::ExitedWithCode(geteuid() == 0 ? 0 : 77), "");
}

TEST_F(PatchSources, CopyToLocalDirectory)
{
    root.patch("/p", "100009-01", {{"", "VLTRcore"}});
    root.write("/p/100009-01/.hidden", "h");
    char *local = nullptr;
    // Success is 1 here and failure 0, the reverse of patchdir_2_mem. The copy sits under the
    // patch's own name inside the new directory, hidden files included.
    ASSERT_EQ(cp_patches_to_local_dir(root.at("/p/100009-01").c_str(), &local), 1);
    ASSERT_NE(local, nullptr);
    EXPECT_EQ(read_file(std::string(local) + "/100009-01/.hidden"), "h");
    EXPECT_EQ(cp_patches_to_local_dir(root.at("/p/none").c_str(), &local), 0);
    struct stat st;
    // After the failed copy, no directory remains at the path in local.
    EXPECT_NE(stat(local, &st), 0);
    free(local);
}

TEST_F(PatchSources, RemoveTreeOfAnyDepthFollowsNoLink)
{
    // Sixty levels of 200-character names: deeper than any path may be.
    root.write("/keep/file", "k");
    std::string top = root.at("/var/tmp/TmpDdeep");
    ASSERT_EQ(mkdir(top.c_str(), 0700), 0);
    // The tree is built through directory descriptors because its full path could not be passed to
    // a call: 60 levels of 200 characters plus a slash make 12060 characters, against Linux's
    // limit of 4096. Each level also gets a file and a link to /keep, then its descriptor is
    // swapped for the next one.
    int fd = open(top.c_str(), O_RDONLY | O_DIRECTORY);
    std::string name(200, 'd');
    for (int i = 0; i < 60; i++) {
        ASSERT_EQ(mkdirat(fd, name.c_str(), 0755), 0);
        ASSERT_EQ(symlinkat(root.at("/keep").c_str(), fd, "link"), 0);
        int f = openat(fd, "file", O_WRONLY | O_CREAT, 0644);
        close(f);
        int next = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY);
        close(fd);
        fd = next;
    }
    close(fd);
    EXPECT_EQ(remove_tree(top.c_str()), 0);
    struct stat st;
    EXPECT_NE(lstat(top.c_str(), &st), 0);
    EXPECT_EQ(read_file(root.at("/keep/file")), "k");
    // A link given as the tree itself is removed, not followed.
    ASSERT_EQ(symlink(root.at("/keep").c_str(), top.c_str()), 0);
    EXPECT_EQ(remove_tree(top.c_str()), 0);
    EXPECT_EQ(read_file(root.at("/keep/file")), "k");
    EXPECT_NE(remove_tree(root.at("/nothing").c_str()), 0);
}

TEST(PatchRunner, StatusesAndSignals)
{
    const char *ok[] = {"/bin/sh", "-c", "exit 7", nullptr};
    EXPECT_EQ(execCmdArray(const_cast<char *const *>(ok)), 7);
    const char *sig[] = {"/bin/sh", "-c", "kill -9 $$", nullptr};
    // A command killed by a signal has no exit status, and -1 cannot be confused with one, as
    // those run from 0 to 255.
    EXPECT_EQ(execCmdArray(const_cast<char *const *>(sig)), -1);
    const char *path[] = {"true", nullptr}; // found through the search path
    EXPECT_EQ(execCmdArray(const_cast<char *const *>(path)), 0);
}

TEST(PatchRunner, FailedExecRunsNoExitHandlers)
{
    fake_root tmp;
    std::string mark = tmp.at("/marks");
    // In a child of the test: an exit handler that appends a line; a failed
    // exec in execCmdArray's child must not run it, the caller's exit does.
    pid_t pid = fork();
    if (pid == 0) {
        // A lambda passed to atexit cannot capture, so the path needs static storage. The string
        // is constructed before the handler is registered; exit works in reverse order, so the
        // handler runs while the string still exists.
        static std::string m;
        m = mark;
        atexit([] {
            int fd = open(m.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0644);
            ssize_t w = write(fd, "x\n", 2);
            (void)w;
            close(fd);
        });
        const char *argv[] = {"/nonexistent/program", nullptr};
        int r = execCmdArray(const_cast<char *const *>(argv));
        // exit, not _exit, so that the handler runs once in this process. O_APPEND makes each run
        // add a line: a second run in the child of execCmdArray would leave "x\nx\n" in the file.
        exit(r != 0 ? 0 : 1);
    }
    int st;
    waitpid(pid, &st, 0);
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 0);
    EXPECT_EQ(read_file(mark), "x\n");
}

TEST(PatchRunner, InterruptedWaitIsRetried)
{
    struct sigaction sa {
    };
    // An empty handler is needed: the default action of SIGALRM would kill the process, and an
    // ignored signal would not interrupt the wait.
    sa.sa_handler = [](int) {};
    sigaction(SIGALRM, &sa, nullptr); // no SA_RESTART: waitpid sees EINTR
    itimerval it{};
    // One alarm after 0.1 s, with no repeat as the interval stays zero. The command sleeps 0.4 s,
    // so the signal arrives during the wait, and status 3 comes back only if waiting resumes.
    it.it_value.tv_usec = 100000;
    setitimer(ITIMER_REAL, &it, nullptr);
    const char *argv[] = {"/bin/sh", "-c", "sleep 0.4; exit 3", nullptr};
    EXPECT_EQ(execCmdArray(const_cast<char *const *>(argv)), 3);
    signal(SIGALRM, SIG_DFL);
}

} // namespace
