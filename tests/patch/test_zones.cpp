/*
 * Drives the zone functions against a fake global root: listing, state changes, locks, programs
 * run inside a zone, a directory mounted into one, the filesystem service and the scratch map. The
 * fixture registers the zones and points set_zone_root at that root, and the tests read the
 * effects back from files below it, such as the registry index and the log. A test makes an
 * operation fail by writing the faults file before the call. The tests are skipped where mount
 * namespaces cannot be used.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <sched.h>
#include <string>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "fixture.h"
#include "zones.h"

namespace
{

// A global root with three zones: z1 running, z2 installed (state 2),
// z4 mounted (state 7, scratch name zsc-z4). Every zone inherits /usr.
class PatchZones : public ::testing::Test
{
  protected:
    fake_root g;
    void SetUp() override
    {
        if (!sandbox_available())
            GTEST_SKIP() << "zone tests need root, mount namespaces and a mounted \"/\"";
        // A row holds name, id, state, inherited directories and scratch name. The registry line
        // for z2 then reads "z2:2:2:/zones/z2::/usr".
        g.zone({"z1", 1, 4, "/usr,/opt/fixorder", ""});
        g.zone({"z2", 2, 2, "/usr", ""});
        g.zone({"z3", 3, 1, "", ""});
        g.zone({"z4", 4, 7, "/usr", "zsc-z4"});
        // The global root's /usr is the host's, so zone programs exist, and
        // its /opt/fixorder is the build's programs.
        rmdir(g.at("/usr").c_str());
        // symlink fails if the name exists, so the directory has to be removed first. rmdir does
        // that only while it is empty.
        symlink("/usr", g.at("/usr").c_str());
        rmdir(g.at("/opt/fixorder").c_str());
        symlink(fixorder_binary().substr(0, fixorder_binary().rfind('/')).c_str(),
                g.at("/opt/fixorder").c_str());
        set_zone_root(g.path().c_str());
        // The zone selection is kept for the whole process, so names added by an earlier test
        // would still narrow the lists of this one.
        zone_spec_clear();
    }
    std::string index() const { return read_file(g.at("/etc/orvane/zones/index")); }
    std::string log() const { return read_file(g.at("/var/log/orvane-zones.log")); }
    // Runs in a child with its own mount namespace; the exit code tells
    // which step failed.
    [[noreturn]] void mount_case()
    {
        // A new namespace can still share mount events with the old one. Making every mount
        // private keeps the mounts below from spreading to the host.
        if (unshare(CLONE_NEWNS) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            _exit(10);
        zone_mount *h = nullptr;
        char path[1024];
        if (!zone_mount_dir("z1", g.at("/patches").c_str(), "patches", &h, path, sizeof path))
            _exit(11);
        std::string cap = capture_file();
        std::string file = std::string(path) + "/100001-01/patchinfo";
        const char *cat[] = {"cat", file.c_str(), nullptr};
        // The path is the one seen inside the zone, so cat has to run there to prove that the
        // directory is visible.
        if (zone_exec("z1", "/usr/bin/cat", const_cast<char *const *>(cat), cap.c_str()) != 0 ||
            read_file(cap) != "PATCHID=100001-01\n")
            _exit(12);
        // The zone's administrator moves the directory away and links its
        // old place to a global directory holding one of the same name:
        // the unmount still reaches the zone's own, and the global one stays.
        std::string leaf = std::string(path).substr(std::string(path).rfind('/') + 1);
        // The last part of the path names the mount point on the global side too, under the zone's
        // var/run/orvane. After the rename it is found under "moved".
        std::string orvane = g.at("/zones/z1/root/var/run/orvane"),
                    moved = g.at("/zones/z1/root/var/run/moved");
        g.mkdir("/decoy/" + leaf);
        if (rename(orvane.c_str(), moved.c_str()) != 0 ||
            symlink(g.at("/decoy").c_str(), orvane.c_str()) != 0)
            _exit(15);
        // Three things must hold: the unmount succeeds, the mount point is gone from the moved
        // directory, and the directory of the same name in /decoy is still there.
        if (!zone_unmount_dir(h) || access((moved + "/" + leaf).c_str(), F_OK) == 0 ||
            access(g.at("/decoy/" + leaf).c_str(), F_OK) != 0)
            _exit(13);
        // A link planted by the zone's administrator is not followed.
        std::string run = g.at("/zones/z2/root/var/run");
        rmdir(run.c_str());
        symlink("/etc", run.c_str());
        // Success is the failure here: the zone's var/run now leads to /etc, so the mount must be
        // refused.
        if (zone_mount_dir("z2", g.at("/patches").c_str(), "patches", &h, path, sizeof path))
            _exit(14);
        _exit(0);
    }
    std::string capture_file() const
    {
        std::string p = g.at("/tmp/capture");
        g.write("/tmp/capture", "");
        return p;
    }
};

TEST_F(PatchZones, ListStatesAndNames)
{
    EXPECT_EQ(non_global_zones_exist(), 1);
    zone_list *l = zone_list_get();
    ASSERT_NE(l, nullptr);
    EXPECT_STREQ(zone_list_name(l, 0), "z1");
    EXPECT_STREQ(zone_list_name(l, 3), "z4");
    // An index past the last zone gives a null name, which is how a caller finds the end of the
    // list.
    EXPECT_EQ(zone_list_name(l, 4), nullptr);
    EXPECT_EQ(zone_list_state(l, 1), 2);
    EXPECT_STREQ(zone_list_scratch_name(l, 3), "zsc-z4");
    EXPECT_EQ(zone_list_scratch_name(l, 0), nullptr);
    char **dirs = zone_list_inherited_dirs(l, 0);
    ASSERT_NE(dirs, nullptr);
    EXPECT_STREQ(dirs[0], "/usr");
    EXPECT_STREQ(dirs[1], "/opt/fixorder");
    EXPECT_EQ(dirs[2], nullptr);
    // A zone that inherits nothing gives an array holding just the final null, so callers can loop
    // over it without a check.
    EXPECT_EQ(zone_list_inherited_dirs(l, 2)[0], nullptr);
    zone_list_free(l);
    // The running process is in the global zone: the host has no marker.
    EXPECT_EQ(current_zone_id(), 0);
    EXPECT_STREQ(current_zone_name(), "global");
    EXPECT_EQ(in_global_zone(), 1);
}

TEST_F(PatchZones, ZoneSpec)
{
    EXPECT_EQ(zone_spec_add("bad/name"), -1);
    EXPECT_EQ(zone_spec_add(""), -1);
    EXPECT_EQ(zone_spec_add("z2"), 0);
    EXPECT_EQ(zone_spec_global_only(), 0);
    EXPECT_EQ(zone_spec_verify(), 0);
    zone_list *l = zone_list_get();
    ASSERT_NE(l, nullptr);
    // With a selection, the list holds only the chosen zones: index 0 is now z2, not z1.
    EXPECT_STREQ(zone_list_name(l, 0), "z2");
    EXPECT_EQ(zone_list_name(l, 1), nullptr);
    zone_list_free(l);
    EXPECT_EQ(zone_spec_includes("z2"), 1);
    EXPECT_EQ(zone_spec_includes("global"), 0);
    // Adding checks just the form of the name. Whether the zone exists is found out by
    // zone_spec_verify.
    zone_spec_add("nosuch");
    testing::internal::CaptureStderr();
    EXPECT_EQ(zone_spec_verify(), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Zone <nosuch> does not exist.\n");
}

TEST_F(PatchZones, BootAndRestoreRewriteTheRegistry)
{
    zone_list *l = zone_list_get();
    // Index 1 is z2, which goes from state 2 to 4. The line of z1 must come through the rewrite
    // unchanged.
    ASSERT_EQ(zone_list_change_state(l, 1, 4), 1);
    EXPECT_NE(index().find("z2:2:4:/zones/z2::/usr\n"), std::string::npos);
    EXPECT_NE(index().find("z1:1:4:/zones/z1::/usr,/opt/fixorder\n"), std::string::npos);
    EXPECT_EQ(zone_list_state(l, 1), 2); // the list keeps the state it was listed with
    // The restore goes back to the state kept in the list, here 2, so the list must not be fetched
    // again between change and restore.
    ASSERT_EQ(zone_list_restore_state(l, 1), 1);
    EXPECT_NE(index().find("z2:2:2:/zones/z2::/usr\n"), std::string::npos);
    g.write("/etc/orvane/zones/faults", "boot z2\nrestore z1\n");
    EXPECT_EQ(zone_list_change_state(l, 1, 4), 0);
    EXPECT_EQ(zone_list_restore_state(l, 0), 0);
    // Only the two successful steps are logged; the failed boot and the failed restore add no
    // line.
    EXPECT_EQ(log(), "state z2 2->4\nrestore z2 ->2\n");
    // Only the second boot of z3 in this process fails.
    g.write("/etc/orvane/zones/faults", "boot z3 2\n");
    EXPECT_EQ(zone_list_change_state(l, 2, 2), 1);
    // The count covers the whole process: the first boot of z3 passes, the second fails and the
    // third passes again.
    EXPECT_EQ(zone_list_change_state(l, 2, 2), 0);
    EXPECT_EQ(zone_list_change_state(l, 2, 2), 1);
    ASSERT_EQ(zone_list_restore_state(l, 2), 1);
    zone_list_free(l);
}

// "signal Z N": the caller receives signal N as a program starts in Z,
// and the program still runs.
TEST_F(PatchZones, SignalFaultReachesTheCaller)
{
    // A lambda without captures can reach a static variable, and volatile sig_atomic_t is a type
    // that a signal handler may write.
    static volatile sig_atomic_t got;
    got = 0;
    struct sigaction sa {
    }, old{};
    sa.sa_handler = [](int s) { got = s; };
    sigemptyset(&sa.sa_mask);
    sigaction(SIGUSR1, &sa, &old);
    g.write("/etc/orvane/zones/faults", "signal z1 " + std::to_string(SIGUSR1) + "\n");
    const char *sh[] = {"/usr/bin/sh", "-c", "exit 4", nullptr};
    // The handler is installed without SA_RESTART, so the signal can interrupt a wait. zone_exec
    // must still return the program's own status, 4.
    EXPECT_EQ(zone_exec("z1", "/usr/bin/sh", const_cast<char *const *>(sh), nullptr), 4);
    EXPECT_EQ(got, SIGUSR1);
    sigaction(SIGUSR1, &old, nullptr);
}

TEST_F(PatchZones, LocksAreAllOrNothing)
{
    zone_list *l = zone_list_get();
    // Another process holds z3's lock, as flock(1) would.
    std::string lock = g.at("/var/run/orvane/zones/z3.lock");
    int fd = open(lock.c_str(), O_RDWR | O_CREAT, 0600);
    pid_t holder = fork();
    if (holder == 0) {
        flock(fd, LOCK_EX);
        pause();
        _exit(0);
    }
    // A flock lock belongs to the open file shared across fork. If this copy stayed open, killing
    // the holder would not release the lock.
    close(fd);
    // Gives the child time to take the lock before the attempt below.
    usleep(100000);
    // z1 and z2 are locked, z3 is refused, and the two already taken are given back. z4 never
    // appears in the log.
    EXPECT_EQ(zones_lock(l, ZONE_LOCK_ALL), 0);
    EXPECT_EQ(log(), "lock z1 4\nlock z2 4\nunlock z1\nunlock z2\n");
    kill(holder, SIGKILL);
    // Once the child has been reaped its descriptors are closed, so the lock is certain to be free
    // for the next attempt.
    waitpid(holder, nullptr, 0);
    EXPECT_EQ(zones_lock(l, ZONE_LOCK_ALL), 1);
    // While held here, an outside flock(1) cannot take one.
    run_result r = run_program({"/usr/bin/flock", "-n", lock, "true"});
    // With -n, flock does not wait and exits with 1 when another holder has the lock.
    EXPECT_EQ(r.status, 1);
    zones_unlock(l, ZONE_LOCK_ALL);
    r = run_program({"/usr/bin/flock", "-n", lock, "true"});
    EXPECT_EQ(r.status, 0);
    zone_list_free(l);
}

TEST_F(PatchZones, ExecRunsInsideTheZoneWithCleanEnvironment)
{
    setenv("SECRET_SETTING", "leak", 1);
    setenv("LANG", "C.UTF-8", 1);
    std::string cap = capture_file();
    const char *cat[] = {"cat", "/etc/orvane/zone-root", nullptr};
    EXPECT_EQ(zone_exec("z1", "/usr/bin/cat", const_cast<char *const *>(cat), cap.c_str()), 0);
    EXPECT_EQ(read_file(cap), "z1:1\n");
    const char *env[] = {"env", nullptr};
    EXPECT_EQ(zone_exec("z1", "/usr/bin/env", const_cast<char *const *>(env), cap.c_str()), 0);
    // PATH has a fixed value and LANG is passed on, while SECRET_SETTING is dropped. The capture
    // file holds only this run, not the output of cat before it.
    EXPECT_EQ(read_file(cap), "PATH=/usr/sbin:/usr/bin\nLANG=C.UTF-8\n");
    const char *sh[] = {"sh", "-c", "exit 3", nullptr};
    EXPECT_EQ(zone_exec("z1", "/usr/bin/sh", const_cast<char *const *>(sh), nullptr), 3);
    // z2 is not running: refused until booted.
    EXPECT_EQ(zone_exec("z2", "/usr/bin/sh", const_cast<char *const *>(sh), nullptr), 125);
    EXPECT_EQ(zone_exec("nosuch", "/usr/bin/sh", const_cast<char *const *>(sh), nullptr), 125);
    // The zone is read-only where it inherits.
    const char *touch[] = {"sh", "-c", "touch /usr/x-zone-test 2>/dev/null", nullptr};
    EXPECT_NE(zone_exec("z1", "/usr/bin/sh", const_cast<char *const *>(touch), nullptr), 0);
    unsetenv("SECRET_SETTING");
}

TEST_F(PatchZones, FixorderRunsInsideTheZoneOnItsOwnDatabase)
{
    g.write("/zones/z1/root/var/sadm/pkg/VLTRcore/pkginfo",
            "PKG=VLTRcore\nVERSION=1\nARCH=i386\nPATCHLIST=100001-01\n"
            "PATCH_INFO_100001-01=Installed: d Obsoletes:  Requires:  Incompatibles: \n");
    const char *in_zone[] = {"/opt/fixorder/fixorder", "global_zone", nullptr};
    // Inside z1 the "global_zone" command answers with status 1; outside a zone in_global_zone
    // reports 1 for the opposite case.
    EXPECT_EQ(zone_exec("z1", in_zone[0], const_cast<char *const *>(in_zone), nullptr), 1);
    std::string cap = capture_file();
    const char *pdb[] = {"/opt/fixorder/fixorder", "pdb", "/", nullptr};
    // The "/" is resolved inside the zone, so the dump shows the package written under
    // /zones/z1/root.
    EXPECT_EQ(zone_exec("z1", pdb[0], const_cast<char *const *>(pdb), cap.c_str()), 0);
    EXPECT_EQ(read_file(cap),
              "Patch: 100001-01 Obsoletes: Requires: Incompatibles: Packages: VLTRcore\n");
}

TEST_F(PatchZones, ScratchTargetSeesTheZoneUnderA)
{
    std::string cap = capture_file();
    const char *cat[] = {"cat", "/etc/orvane/zone-root", "/a/etc/orvane/zone-root", nullptr};
    // The scratch name is itself a target. Its root has its own marker, "zsc-z4:4", and the zone's
    // files appear under /a. The plain name z4 is refused with 125, as the zone is only mounted.
    EXPECT_EQ(zone_exec("zsc-z4", "/usr/bin/cat", const_cast<char *const *>(cat), cap.c_str()), 0);
    EXPECT_EQ(read_file(cap), "zsc-z4:4\nz4:4\n");
    EXPECT_EQ(zone_exec("z4", "/usr/bin/cat", const_cast<char *const *>(cat), cap.c_str()), 125);
}

TEST_F(PatchZones, MountedDirectoryIsVisibleAndRefusesLinks)
{
    g.write("/patches/100001-01/patchinfo", "PATCHID=100001-01\n");
    // The death test runs mount_case in a child process, so the change of namespace does not reach
    // the tests that follow.
    EXPECT_EXIT(mount_case(), testing::ExitedWithCode(0), "");
}

TEST_F(PatchZones, LocalFilesystemServiceIsRestored)
{
    g.write("/var/run/orvane/svc/filesystem-local", "offline\n");
    EXPECT_EQ(local_fs_enable(), 1);
    EXPECT_EQ(read_file(g.at("/var/run/orvane/svc/filesystem-local")), "online\n");
    // The restore returns the service to the state it had before local_fs_enable, here offline.
    EXPECT_EQ(local_fs_restore(), 1);
    EXPECT_EQ(read_file(g.at("/var/run/orvane/svc/filesystem-local")), "offline\n");
    g.write("/etc/orvane/zones/faults", "fs_enable\n");
    EXPECT_EQ(local_fs_enable(), 0);
}

TEST_F(PatchZones, ScratchMapAndSecretsInLog)
{
    // The map is opened relative to the current root, so the root is moved into the scratch area
    // of z4 first.
    set_zone_root(g.at("/zones/z4/scratch").c_str());
    scratch_map *m = scratch_map_open("");
    ASSERT_NE(m, nullptr);
    char buf[1024];
    EXPECT_EQ(scratch_map_reverse(m, "zsc-z4", buf, sizeof buf), 1);
    EXPECT_STREQ(buf, "z4");
    EXPECT_EQ(scratch_map_reverse(m, "z9", buf, sizeof buf), 0);
    scratch_map_close(m);
    EXPECT_EQ(scratch_map_is_scratch("zsc-z4"), 1);
    EXPECT_EQ(scratch_map_is_scratch("z4"), 0);
    // The registry and the log are under the global root, so it must be set again before zone_exec
    // and log() are used.
    set_zone_root(g.path().c_str());
    const char *argv[] = {"true", "-P", "hunter2", "-x", "user:pw@proxy", nullptr};
    zone_exec("z1", "/usr/bin/true", const_cast<char *const *>(argv), nullptr);
    // Both the value after -P and the argument with a user and password before "@" are masked,
    // while the options themselves stay readable.
    EXPECT_EQ(log(), "exec z1 true -P *** -x ***\n");
    testing::internal::CaptureStderr();
    pkg_error("Enabling filesystem/local service failed.\n");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "ERROR: Enabling filesystem/local service failed.\n");
}

} // namespace
