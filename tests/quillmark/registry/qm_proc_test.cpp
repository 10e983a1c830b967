// Registry behaviour across processes and uids: authorisation, quota,
// read-only registries, concurrent writers, killed writers, the default root.
#include <csignal>
#include <random>
#include <set>
#include <vector>

#include <sched.h>
#include <sys/mount.h>

#include "qm_test_util.h"

using namespace qmtest;

namespace
{

// Each test gets its own temporary root and an environment opened on it by uid 0. Operations under
// other uids go through run_as, while the test body itself stays root and so can inspect, rewrite
// or re-permission the registry file between steps.
class QuillmarkRegistryUid : public ::testing::Test
{
  protected:
    TempRoot t;
    qm_env_t env{};
    void SetUp() override
    {
        // A skip here still leads to TearDown. By then env is only zeroed, which is why TearDown
        // asks whether it was initialised before using it.
        if (getuid() != 0)
            GTEST_SKIP() << "needs root to run cases under other uids";
        ASSERT_EQ(qm_initialize(t.root.c_str(), &env), 0);
    }
    void TearDown() override
    {
        // A test that closes env has to initialise it again before it ends, otherwise the final
        // check of the XML is silently left out.
        if (qm_is_initialized(&env)) {
            EXPECT_TRUE(xmllint_valid(t.file)) << slurp(t.file);
            qm_close(&env);
        }
    }
    // Takes the record by value, so the caller's copy stays as it was. The URN returned is the one
    // the copy holds after qm_add.
    std::string add(qm_t r)
    {
        EXPECT_EQ(qm_add(&r, &env), 0);
        return r.instance_urn;
    }
};

TEST_F(QuillmarkRegistryUid, AuthorisationTable)
{
    std::string roots = add(make_record("urn:p", "urn:qm:root"));
    chmod(t.file.c_str(), 0666); // others may write the file, not the directory

    // Another uid adds its own record; the file stays root's, written in place.
    qm_t theirs = make_record("urn:p", "urn:qm:nobody");
    EXPECT_EQ(run_as(kNobody, [&] { return qm_add(&theirs, &env); }), 0);
    struct stat st {
    };
    // A new file renamed into place by the other uid would belong to that uid. Owner 0 and
    // unchanged mode bits show that the existing file was rewritten; the mask 07777 drops the file
    // type bits from the comparison.
    stat(t.file.c_str(), &st);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0666u);
    qm_t g{};
    put(g.instance_urn, "urn:qm:nobody");
    // This env was opened before the other uid added its record, so the lookup succeeds only if it
    // sees the changed file and not just what was there at initialisation.
    ASSERT_EQ(qm_get(&g, &env), 0);
    EXPECT_EQ(g.installer_uid, static_cast<int>(kNobody));

    struct Case {
        const char *what;
        uid_t uid;
        std::function<int()> op;
        int rc;
    };
    // The rows run in order on one registry. The update by root has to stay last because it
    // changes the installer: placed earlier, it would turn the owner's own update into a refusal.
    std::vector<Case> cases = {
        {"other uid updates root's record", kNobody, [&] { return update_id(&env, roots, "x"); },
         QM_ERR_NOT_AUTHORIZED},
        {"other uid deletes root's record", kNobody, [&] { return qm_delete(roots.c_str(), &env); },
         QM_ERR_NOT_AUTHORIZED},
        {"third uid updates nobody's record", 4242,
         [&] { return update_id(&env, "urn:qm:nobody", "x"); }, QM_ERR_NOT_AUTHORIZED},
        {"third uid reads it", 4242,
         [&] {
             qm_t r{};
             put(r.instance_urn, "urn:qm:nobody");
             return qm_get(&r, &env);
         },
         0},
        {"owner updates own record", kNobody,
         [&] { return update_id(&env, "urn:qm:nobody", "own"); }, 0},
        {"owner deletes unknown record", kNobody, [&] { return qm_delete("urn:qm:none", &env); },
         QM_ERR_NOT_FOUND},
        {"root updates anyone's record", 0,
         [&] { return update_id(&env, "urn:qm:nobody", "root was here"); }, 0},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Taken anew for each row, since the successful updates change the file. A refused
        // operation must leave it byte for byte the same.
        std::string before = slurp(t.file);
        EXPECT_EQ(run_as(c.uid, c.op), c.rc);
        if (c.rc != 0) {
            EXPECT_EQ(slurp(t.file), before);
        }
    }
    // root's update made root the installer, so nobody has lost the record.
    EXPECT_EQ(run_as(kNobody, [&] { return qm_delete("urn:qm:nobody", &env); }),
              QM_ERR_NOT_AUTHORIZED);
    EXPECT_EQ(qm_delete("urn:qm:nobody", &env), 0);
}

TEST_F(QuillmarkRegistryUid, AccountQuillmarkMayEditAll)
{
    std::string roots = add(make_record("urn:p", "urn:qm:root"));
    chmod(t.file.c_str(), 0666);
    // The account comes from a private passwd file in a mount namespace.
    std::string passwd = slurp("/etc/passwd") + "quillmark:x:4343:4343::/:/bin/false\n";
    // The file is the real passwd content plus one line that gives uid 4343 the name quillmark.
    // Nothing else sets 4343 apart from 4242 in the two calls below.
    std::string fake = t.root + "/passwd";
    spit(fake, passwd);
    chmod(fake.c_str(), 0644);
    int rc = run_child([&] {
        // Order matters: first a mount namespace of its own, then private propagation for the
        // whole tree, then the bind mount. Without the second step the replaced /etc/passwd could
        // spread to the host where / is a shared mount. The code -40010 marks a setup that could
        // not be made, which becomes a skip and not a failure.
        if (unshare(CLONE_NEWNS) != 0 ||
            mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount(fake.c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) != 0)
            return -40010;
        // The refused uid goes first, while the record still belongs to root. Neither uid is the
        // installer at its turn, so the success of 4343 can only come from the account name.
        int a = run_as(4242, [&] { return update_id(&env, roots, "not yours"); });
        int b = run_as(4343, [&] { return update_id(&env, roots, "quillmark's"); });
        return a == QM_ERR_NOT_AUTHORIZED && b == 0 ? 0 : -40011;
    });
    if (rc == -40010)
        GTEST_SKIP() << "no mount namespaces here";
    EXPECT_EQ(rc, 0);
    qm_t g{};
    put(g.instance_urn, roots);
    ASSERT_EQ(qm_get(&g, &env), 0);
    EXPECT_STREQ(g.product_defined_inst_id, "quillmark's");
    // As with an update by root, the account that updates a record becomes its installer.
    EXPECT_EQ(g.installer_uid, 4343);
}

TEST_F(QuillmarkRegistryUid, QuotaPerUid)
{
    // Fills the registry exactly to the limit for one uid, so that uid's very next add is the one
    // refused. The records are addressed below by URNs such as urn:qm:pre-7.
    write_registry(t, QM_MAX_RECORDS_PER_UID, static_cast<int>(kNobody), "urn:p");
    chmod(t.file.c_str(), 0666);
    qm_t r = make_record();
    EXPECT_EQ(run_as(kNobody, [&] { return qm_add(&r, &env); }), QM_ERR_USER_QUOTA);
    EXPECT_EQ(run_as(4242, [&] { return qm_add(&r, &env); }), 0) << "other uids still add";
    qm_t mine = make_record();
    EXPECT_EQ(qm_add(&mine, &env), 0) << "root too";
    // Deleting one of its records lets the uid add again (root deletes).
    EXPECT_EQ(qm_delete("urn:qm:pre-7", &env), 0);
    // With one record gone the uid is one below the limit, and this add brings it back to exactly
    // the limit, which is still allowed.
    qm_t again = make_record();
    EXPECT_EQ(run_as(kNobody, [&] { return qm_add(&again, &env); }), 0);
}

TEST_F(QuillmarkRegistryUid, UidAboveIntMaxOwnsItsRecords)
{
    chmod(t.file.c_str(), 0666);
    // Above the largest 32-bit int, 2147483647. Converted to such an int it becomes 3000000000 -
    // 4294967296 = -1294967296, so ownership has to survive a negative value for the update and
    // the delete to be accepted.
    const uid_t high = 3000000000u;
    int rc = run_as(high, [&] {
        qm_t r = make_record("urn:p", "urn:qm:high");
        // The first step that fails ends the sequence, and its code becomes the result of the
        // whole run.
        if (int a = qm_add(&r, &env))
            return a;
        if (int u = update_id(&env, "urn:qm:high", "mine"))
            return u;
        return qm_delete("urn:qm:high", &env);
    });
    EXPECT_EQ(rc, 0);
}

// Refusals that come before the save keep their codes when the caller
// cannot open the registry for writing.
TEST_F(QuillmarkRegistryUid, RefusalsBeforeTheSaveOfAReadOnlyRegistry)
{
    add(make_record("urn:p", "urn:qm:root"));
    qm_close(&env);
    // Two registries are kept as text: s holds root's single record for the last part of the test,
    // full holds the one at the quota that the table runs against.
    std::string s = slurp(t.file);
    write_registry(t, QM_MAX_RECORDS_PER_UID, static_cast<int>(kNobody), "urn:p");
    std::string full = slurp(t.file);
    struct Case {
        const char *what;
        std::function<int(qm_env_t *)> op;
        int rc;
    };
    // The rows fall into two groups. Quota, duplicate and unknown record are refused from the
    // content alone and keep their own codes; the update and delete of an own record pass those
    // checks, reach the save and get QM_ERR_FILE.
    std::vector<Case> cases = {
        {"add over the quota",
         [](qm_env_t *e) {
             qm_t r = make_record();
             return qm_add(&r, e);
         },
         QM_ERR_USER_QUOTA},
        {"add of a duplicate",
         [](qm_env_t *e) {
             // The uid is at its quota here as well, so the expected code also fixes the order: a
             // duplicate is reported ahead of the quota.
             qm_t r = make_record("urn:p", "urn:qm:pre-3");
             return qm_add(&r, e);
         },
         QM_ERR_DUPLICATE},
        {"update of an unknown record",
         [](qm_env_t *e) { return update_id(e, "urn:qm:none", "x"); }, QM_ERR_NOT_FOUND},
        {"update of an own record", [](qm_env_t *e) { return update_id(e, "urn:qm:pre-3", "x"); },
         QM_ERR_FILE},
        {"delete of an unknown record", [](qm_env_t *e) { return qm_delete("urn:qm:none", e); },
         QM_ERR_NOT_FOUND},
        {"delete of an own record", [](qm_env_t *e) { return qm_delete("urn:qm:pre-3", e); },
         QM_ERR_FILE},
    };
    chmod(t.file.c_str(), 0644);
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(run_as(kNobody,
                         [&] {
                             // The environment is opened inside the child, under the uid being
                             // tested and with the file readable but not writable to it. A failing
                             // initialisation would show up as the result in place of the
                             // operation's code.
                             qm_env_t e{};
                             int r = qm_initialize(t.root.c_str(), &e);
                             return r != 0 ? r : c.op(&e);
                         }),
                  c.rc);
        EXPECT_EQ(slurp(t.file), full);
    }
    // Another uid's record: not authorised, whatever the file allows.
    spit(t.file, s);
    // The unary plus turns each captureless lambda into a plain function pointer. The two closures
    // have different types, and a braced list in a range-for needs one common element type.
    for (auto op : {+[](qm_env_t *e) { return update_id(e, "urn:qm:root", "x"); },
                    +[](qm_env_t *e) { return qm_delete("urn:qm:root", e); }}) {
        EXPECT_EQ(run_as(kNobody,
                         [&] {
                             qm_env_t e{};
                             int r = qm_initialize(t.root.c_str(), &e);
                             return r != 0 ? r : op(&e);
                         }),
                  QM_ERR_NOT_AUTHORIZED);
    }
    chmod(t.file.c_str(), 0600);
    // Reopened so that TearDown checks the file and closes env.
    ASSERT_EQ(qm_initialize(t.root.c_str(), &env), 0);
}

TEST_F(QuillmarkRegistryUid, ReadOnlyRegistryIsOpenedNotReplaced)
{
    std::string urn = env.registry_urn;
    add(make_record("urn:p", "urn:qm:a"));
    qm_close(&env);
    chmod(t.file.c_str(), 0644);
    std::string before = slurp(t.file);
    // init_rc is what the other uid must get from qm_initialize. For 0, the steps after the
    // initialisation must hold too, as each failure among them returns its own negative number.
    struct Case {
        const char *what;
        std::function<void()> prepare;
        int init_rc;
    };
    std::vector<Case> cases = {
        {"valid and readable", [] {}, 0},
        {"invalid and readable", [&] { spit(t.file, before.substr(0, before.size() / 2)); },
         QM_ERR_XML_INVALID},
        {"not readable", [&] { chmod(t.file.c_str(), 0600); }, QM_ERR_XML_INVALID},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Content and mode are both reset because an earlier row may have cut the file in half or
        // made it unreadable. The expected text is read only after prepare has run, so it includes
        // the damage: a broken registry must be left broken, not repaired or replaced.
        spit(t.file, before);
        chmod(t.file.c_str(), 0644);
        c.prepare();
        std::string expect = slurp(t.file);
        int rc = run_as(kNobody, [&] {
            qm_env_t e{};
            int r = qm_initialize(t.root.c_str(), &e);
            if (r != 0)
                return r;
            // The same URN as before the close shows that the existing registry was opened and no
            // new one was made.
            if (std::string(qm_get_registry_urn()) != urn)
                return -1;
            qm_t g{};
            put(g.instance_urn, "urn:qm:a");
            if (qm_get(&g, &e) != 0)
                return -2;
            qm_t n = make_record();
            // A new record gets as far as the save, which fails, while the duplicate below is
            // refused earlier and keeps its own code.
            if (qm_add(&n, &e) != QM_ERR_FILE)
                return -3;
            qm_t dup = make_record("urn:p", "urn:qm:a");
            return qm_add(&dup, &e) == QM_ERR_DUPLICATE ? 0 : -4;
        });
        EXPECT_EQ(rc, c.init_rc);
        EXPECT_EQ(slurp(t.file), expect);
    }
    spit(t.file, before);
    chmod(t.file.c_str(), 0600);
    ASSERT_EQ(qm_initialize(t.root.c_str(), &env), 0);
}

TEST_F(QuillmarkRegistryUid, UnwritableDirectoryCannotCreate)
{
    qm_close(&env);
    remove(t.file.c_str());
    int rc = run_as(kNobody, [&] {
        qm_env_t e{};
        return qm_initialize(t.root.c_str(), &e);
    });
    EXPECT_EQ(rc, QM_ERR_XML_SAVE);
    // Checked as root, so a non-zero result means that the file is absent and not merely out of
    // reach. The failed attempt has left nothing under the registry's name.
    EXPECT_NE(access(t.file.c_str(), F_OK), 0);
    ASSERT_EQ(qm_initialize(t.root.c_str(), &env), 0);
}

// Starts `n` children that wait at a barrier, then run fn(i) and report its result.
std::vector<int> run_together(int n, const std::function<int(int)> &fn)
{
    // gate is the barrier and never carries data: children block reading it until the last write
    // end is closed. res brings the results back.
    int gate[2], res[2];
    if (pipe(gate) != 0 || pipe(res) != 0)
        return {};
    std::vector<pid_t> pids;
    for (int i = 0; i < n; ++i) {
        pid_t pid = fork();
        if (pid == 0) {
            // A child that kept its own copy of the write end would hold the barrier shut for
            // itself and the others, and the read below would never reach end of file.
            close(gate[1]);
            char c;
            // End of file returns 0 and ends the loop; only a read interrupted by a signal is
            // repeated.
            while (read(gate[0], &c, 1) < 0 && errno == EINTR) {
            }
            int rc = fn(i);
            // The index travels with the result because children finish in any order. A message
            // this small, within PIPE_BUF, is written to a pipe in one piece, so those of
            // different children cannot mix.
            int msg[2] = {i, rc};
            if (write(res[1], msg, sizeof msg) != sizeof msg)
                _exit(1);
            // Leaves without running the exit handlers or flushing the stdio buffers copied from
            // the parent.
            _exit(0);
        }
        pids.push_back(pid);
    }
    close(gate[0]);
    close(gate[1]); // opens the barrier
    // The parent's write end must go too, or the loop that collects results would wait forever
    // after the last child has ended.
    close(res[1]);
    // A child that dies before reporting keeps -40020, so its loss shows as a failure in the
    // caller's comparison.
    std::vector<int> out(n, -40020);
    int msg[2];
    while (read(res[0], msg, sizeof msg) == sizeof msg)
        out[msg[0]] = msg[1];
    close(res[0]);
    for (pid_t p : pids)
        waitpid(p, nullptr, 0);
    return out;
}

TEST(QuillmarkRegistryConcurrency, CreatorsAgreeOnOneRegistry)
{
    TempRoot t;
    const int n = 8;
    // Carries one fixed block of 256 bytes per child. The parent reads only after run_together has
    // returned, so all blocks must fit in the pipe: 8 * 256 = 2048 bytes.
    int urns[2];
    ASSERT_EQ(pipe(urns), 0);
    auto rcs = run_together(n, [&](int) {
        qm_env_t e{};
        int rc = qm_initialize(t.root.c_str(), &e);
        char buf[256] = {};
        snprintf(buf, sizeof buf, "%s", qm_get_registry_urn());
        if (write(urns[1], buf, sizeof buf) != sizeof buf)
            return -1;
        return rc;
    });
    close(urns[1]);
    std::set<std::string> seen;
    char buf[256];
    while (read(urns[0], buf, sizeof buf) == sizeof buf)
        seen.insert(buf);
    close(urns[0]);
    for (int rc : rcs)
        EXPECT_EQ(rc, 0);
    // One distinct URN means that no child was left with a registry that another then replaced;
    // the next check ties that URN to the file on disk.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_NE(slurp(t.file).find(*seen.begin()), std::string::npos);
    EXPECT_TRUE(xmllint_valid(t.file));
}

TEST(QuillmarkRegistryConcurrency, WritersLoseNoRecord)
{
    TempRoot t;
    qm_env_t env{};
    ASSERT_EQ(qm_initialize(t.root.c_str(), &env), 0);
    // Stored under a different product URN, so the reader can expect to find it at any moment
    // without it entering the count of urn:prod:conc records.
    qm_t probe = make_record("urn:probe", "urn:qm:probe");
    ASSERT_EQ(qm_add(&probe, &env), 0);

    const int writers = 4, each = 40;
    auto rcs = run_together(writers + 1, [&](int i) {
        if (i == writers) {
            // A reader during all the writes: with whole-file replacement it
            // never sees a torn registry. It stops once every record is in.
            int bad = 0;
            // The limit ends the reader if a writer stops early and the full count, 4 * 40 = 160,
            // is never reached. Missing records are then reported by the parent's own count below.
            time_t end = time(nullptr) + 120;
            for (;;) {
                qm_t g{};
                put(g.instance_urn, "urn:qm:probe");
                bad += qm_get(&g, &env) != 0;
                char **urns = nullptr;
                int n = qm_get_instance_urns("urn:prod:conc", &urns, &env);
                qm_free_instance_urns(urns);
                if (n < 0)
                    ++bad;
                if (n == writers * each || time(nullptr) > end)
                    return bad;
            }
        }
        for (int k = 0; k < each; ++k) {
            std::string urn = "urn:qm:w" + std::to_string(i) + "-" + std::to_string(k);
            qm_t r = make_record("urn:prod:conc", urn);
            if (int rc = qm_add(&r, &env); rc != 0)
                return rc;
            // Updating straight after the add makes each record depend on two saves. Record
            // urn:qm:w2-17 must end with upd-urn:qm:w2-17; a save based on stale content would
            // lose the record or bring back its old value.
            if (int rc = update_id(&env, urn, ("upd-" + urn).c_str()); rc != 0)
                return rc;
        }
        return 0;
    });
    for (int i = 0; i <= writers; ++i)
        EXPECT_EQ(rcs[i], 0) << (i == writers ? "reader failures" : "writer") << " " << i;

    char **urns = nullptr;
    ASSERT_EQ(qm_get_instance_urns("urn:prod:conc", &urns, &env), writers * each);
    qm_free_instance_urns(urns);
    for (int i = 0; i < writers; ++i) {
        for (int k = 0; k < each; ++k) {
            std::string urn = "urn:qm:w" + std::to_string(i) + "-" + std::to_string(k);
            qm_t g{};
            put(g.instance_urn, urn);
            ASSERT_EQ(qm_get(&g, &env), 0) << urn;
            EXPECT_EQ(std::string(g.product_defined_inst_id), "upd-" + urn);
        }
    }
    EXPECT_TRUE(xmllint_valid(t.file));
    qm_close(&env);
}

TEST(QuillmarkRegistryConcurrency, KilledWriterLeavesValidRegistry)
{
    TempRoot t;
    qm_env_t env{};
    ASSERT_EQ(qm_initialize(t.root.c_str(), &env), 0);
    std::mt19937 rng(12345);
    int last = 0;
    for (int round = 0; round < 12; ++round) {
        SCOPED_TRACE(round);
        pid_t pid = fork();
        if (pid == 0) {
            // Adds without end and ignores the results; only the parent's SIGKILL stops it.
            for (int k = 0;; ++k) {
                qm_t r = make_record("urn:prod:kill");
                qm_add(&r, &env);
            }
        }
        // Waits between 2000 and 41999 microseconds, so the kill lands at varying points of a
        // save. The fixed seed repeats the delays, not the exact point reached.
        usleep(2000 + rng() % 40000);
        kill(pid, SIGKILL);
        // The writer must be gone before the file is examined, and reaping it also avoids a zombie
        // per round.
        waitpid(pid, nullptr, 0);
        ASSERT_TRUE(xmllint_valid(t.file)) << slurp(t.file).substr(0, 400);
        char **urns = nullptr;
        int n = qm_get_instance_urns("urn:prod:kill", &urns, &env);
        qm_free_instance_urns(urns);
        // Records counted in an earlier round must still be there. Equality is allowed because a
        // writer may be killed before it completes a single add.
        ASSERT_GE(n, last);
        last = n;
    }
    // Guards against a run in which no writer ever saved anything, where the checks above would
    // prove nothing.
    EXPECT_GT(last, 0);
    // A killed writer may leave its temporary file; nothing reads it.
    qm_t r = make_record("urn:prod:kill");
    EXPECT_EQ(qm_add(&r, &env), 0);
    qm_close(&env);
}

// The default root "/" runs in a private mount namespace with fresh /var and
// /usr/share, so the fixed paths are the real ones.
TEST(QuillmarkRegistryDefaultRoot, FixedPaths)
{
    if (getuid() != 0)
        GTEST_SKIP() << "needs root for a mount namespace";
    // Read before the mounts, which hide the real content of /var and /usr/share from the child.
    std::string dtd = slurp(QM_TEST_DTD);
    int rc = run_child([&] {
        if (unshare(CLONE_NEWNS) != 0 ||
            mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", "/var", "tmpfs", 0, "mode=0755") != 0 ||
            mount("tmpfs", "/usr/share", "tmpfs", 0, "mode=0755") != 0)
            return -40030;
        std::string d, l;
        for (const char *part : {"/var/sadm", "/quillmark", "/registry"})
            mkdir((d += part).c_str(), 0755);
        for (const char *part : {"/usr/share/lib", "/xml", "/dtd"})
            mkdir((l += part).c_str(), 0755);
        spit("/usr/share/lib/xml/dtd/quillmark.dtd", dtd);
        qm_env_t e{};
        qm_t r = make_record("urn:p", "urn:qm:root-default");
        qm_t g{};
        put(g.instance_urn, "urn:qm:root-default");
        // A null root selects the default one.
        if (qm_initialize(nullptr, &e) != 0 || qm_add(&r, &e) != 0 || qm_get(&g, &e) != 0)
            return -40031;
        if (std::string(e.registry) != "/var/sadm/quillmark/registry/quillmark.xml")
            return -40032;
        std::string text = slurp("/var/sadm/quillmark/registry/quillmark.xml");
        if (text.find("<!DOCTYPE registry SYSTEM \"/usr/share/lib/xml/dtd/quillmark.dtd\">") ==
            std::string::npos)
            return -40033;
        return 0;
    });
    if (rc == -40030)
        GTEST_SKIP() << "no mount namespaces here";
    EXPECT_EQ(rc, 0);
}

} // namespace

namespace
{

// Does nothing, but has to exist: with the default action SIGALRM would end the process, while a
// handler lets the blocked call return with EINTR.
void on_alarm(int) {}

TEST(QuillmarkRegistryLock, WritersWaitAndAnInterruptedWaitIsALockError)
{
    TempRoot t;
    qm_env_t env{};
    ASSERT_EQ(qm_initialize(t.root.c_str(), &env), 0);
    int fd = open(t.file.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    // Length 0 from offset 0 locks the whole file, including any later growth. lockf needs a
    // writable descriptor, hence O_RDWR.
    ASSERT_EQ(lockf(fd, F_LOCK, 0), 0); // another process holds the registry
    // The add has to run in a child because such locks belong to a process and are not inherited
    // across fork; a process never waits for its own lock.
    int rc = run_child([&] {
        struct sigaction sa {
        };
        sa.sa_handler = on_alarm; // no SA_RESTART: the wait is interrupted
        sigaction(SIGALRM, &sa, nullptr);
        alarm(1);
        qm_t r = make_record();
        return qm_add(&r, &env);
    });
    EXPECT_EQ(rc, QM_ERR_FILE_LOCK);
    // Waiting for the lock comes after the lookup, whose refusal holds.
    rc = run_child([&] {
        struct sigaction sa {
        };
        sa.sa_handler = on_alarm;
        sigaction(SIGALRM, &sa, nullptr);
        // Were the lock taken before the lookup, the alarm would break the wait and the result
        // would be QM_ERR_FILE_LOCK.
        alarm(1);
        return update_id(&env, "urn:qm:none", "x");
    });
    EXPECT_EQ(rc, QM_ERR_NOT_FOUND);
    char **urns = nullptr;
    EXPECT_EQ(qm_get_instance_urns("urn:prod:test", &urns, &env), 0) << "reads take no lock";
    qm_free_instance_urns(urns);
    // Once the lock is released the same add goes through.
    lseek(fd, 0, SEEK_SET);
    ASSERT_EQ(lockf(fd, F_ULOCK, 0), 0);
    close(fd);
    qm_t r = make_record();
    EXPECT_EQ(qm_add(&r, &env), 0);
    EXPECT_TRUE(xmllint_valid(t.file));
    qm_close(&env);
}

} // namespace
