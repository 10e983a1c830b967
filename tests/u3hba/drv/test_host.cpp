// u3hba-host end to end: the loadable module over simulated adapters.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>
#include <sys/wait.h>

namespace
{

struct Result {
    std::string out;
    int status;
};

// Runs the program named by the U3HBA_HOST macro in a fresh process, so no state passes from one
// run to the next. The command goes through the shell: spaces split args into words, and a word
// with a blank in it needs quotes inside args, as one of the refusals has. stderr joins the same
// pipe, so messages and records can be checked in one string.
Result run(const std::string &args)
{
    std::string cmd = std::string(U3HBA_HOST) + " " + args + " 2>&1";
    FILE *p = popen(cmd.c_str(), "r");
    Result r{{}, -1};
    char buf[4096];
    while (std::fgets(buf, sizeof buf, p))
        r.out += buf;
    // pclose returns a wait status, not the exit code: an exit with 2 has to be unpacked by
    // WEXITSTATUS. Without a normal exit the status is -1, which none of the tests accepts.
    int st = pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

// The newline ties the match to the end of a line but not to its start: "result=0" does not match
// "result=0 ops=25", which is why the --count-ops run searches the output itself.
bool has(const Result &r, const std::string &line)
{
    return r.out.find(line + "\n") != std::string::npos;
}

TEST(Host, ThreeAdaptersOneRefused)
{
    // The refused adapter still uses up instance number 1, so the third adapter is instance 2 and
    // its disks are given as 2:id or 2:id:lun.
    Result r = run("--adapter 0x008F:standard --disk 0:0 --disk 0:3 --adapter 0x0090 --adapter "
                   "0x00CF:swapping "
                   "--disk 2:1 --disk 2:2:1 wait:15 detach:0");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(has(r, "probe instance=0 device=0x008F result=0")) << r.out;
    EXPECT_TRUE(has(r, "probe instance=1 device=0x0090 result=6"));
    EXPECT_TRUE(has(r, "attach instance=0 result=0"));
    EXPECT_EQ(r.out.find("attach instance=1"), std::string::npos);
    EXPECT_TRUE(has(r, "attach instance=2 result=0"));
    EXPECT_TRUE(has(r, "target instance=0 key=3 id=3 lun=0 max-active=8"));
    // The key combines both numbers of the target: 1 * 16 + 2 = 18 for lun 1, id 2, and 0 * 16 + 3
    // = 3 for the disk of instance 0.
    EXPECT_TRUE(has(r, "target instance=2 key=18 id=2 lun=1 max-active=8"));
    EXPECT_TRUE(has(r, "detach instance=0 result=0"));
    EXPECT_TRUE(has(r, "unload result=0"));
    // Only instance 0 is detached by a word. The zeros therefore also require that the resources
    // of instance 2 are given back by the time the ledger is printed.
    EXPECT_TRUE(has(r, "ledger kmem=0 dma-handles=0 dma-mem=0 bindings=0 maps=0 pci=0 intr=0 "
                       "softintr=0 timeouts=0 "
                       "mutexes=0 cvs=0"));
    // Records come in the order of events: the console line of attach 0 before its record.
    EXPECT_LT(r.out.find("?scsi0 at pci"), r.out.find("attach instance=0"));
}

// Exit 0 means that the program carried out its command line, even when the driver failed as it
// was told to. Exit 2 is for command lines the program cannot carry out, as in the last two
// checks.
TEST(Host, ExpectedFailuresKeepExitZero)
{
    Result hi = run("--adapter 0x008F --disk 0:0 --hilevel 0");
    EXPECT_EQ(hi.status, 0) << hi.out;
    EXPECT_TRUE(has(hi, "console t-us=0 level=warning text=\"u3hba : high level interupts are not "
                        "supported\\n\"") ||
                hi.out.find("high level interupts are not supported\\n\"") != std::string::npos)
        << hi.out;
    EXPECT_TRUE(has(hi, "attach instance=0 result=-1"));
    Result count = run("--adapter 0x008F --disk 0:0 --count-ops");
    EXPECT_EQ(count.status, 0) << count.out;
    auto at = count.out.find("attach instance=0 result=0 ops=");
    ASSERT_NE(at, std::string::npos) << count.out;
    // 31 is the length of "attach instance=0 result=0 ops=", so the substring starts at the
    // number, and stol stops at the first character that is no digit. Changing the searched text
    // means changing this offset.
    long ops = std::stol(count.out.substr(at + 31));
    EXPECT_GT(ops, 20);
    Result fail = run("--adapter 0x008F --disk 0:0 --fail-op 0:2"); // the PCI ID read of attach
    EXPECT_EQ(fail.status, 0) << fail.out;
    // The exit code alone would hide a half-done attach: the result must be -1 and the ledger back
    // at zero for each kind of resource.
    EXPECT_TRUE(has(fail, "attach instance=0 result=-1")) << fail.out;
    EXPECT_TRUE(
        has(fail, "ledger kmem=0 dma-handles=0 dma-mem=0 bindings=0 maps=0 pci=0 intr=0 softintr=0 "
                  "timeouts=0 mutexes=0 cvs=0"));
    Result init = run("--adapter 0x008F --disk 0:0 --fail-op init:1"); // the framework registration
    EXPECT_EQ(init.status, 0) << init.out;
    EXPECT_TRUE(has(init, "init result=-1")) << init.out;
    EXPECT_EQ(init.out.find("probe instance="), std::string::npos);
    EXPECT_EQ(run("--adapter 0x008F nonsense:1").status, 2);
    EXPECT_EQ(run("--disk 0:0").status, 2);
}

} // namespace

namespace
{

TEST(Host, WorkloadLinesAndSummary)
{
    Result r = run("--adapter 0x008F:standard --disk 0:3 workload:0");
    EXPECT_EQ(r.status, 0) << r.out;
    // Both sizes come to 4096 bytes a cookie: 65536 / 16 and 163840 / 40. The larger one exceeds
    // the 32 entries that one scatter-gather list takes, so it needs more than one pass.
    EXPECT_NE(r.out.find("readback cookies=16 bytes=65536 data=intact"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("readback cookies=40 bytes=163840 data=intact"), std::string::npos);
    EXPECT_NE(r.out.find("sense key=0x05 asc=0x24"), std::string::npos);
    // The held read, recovered by the watchdog's bus reset.
    EXPECT_NE(
        r.out.find(
            "request adapter=0 id=3 lun=0 op=read reason=4 state=0 statistics=8 status=0 resid=0 "
            "cookies=1 windows=1 verify=-"),
        std::string::npos);
    EXPECT_NE(r.out.find("polled=1 aborts=0 resets=1 watchdog-recoveries=1"), std::string::npos);
    EXPECT_EQ(r.out.find("unexpected=1"), std::string::npos);
    Result s =
        run("--mode threaded --threads 4 --adapter 0x008F:standard --disk 0:3 stress:0:100:3");
    EXPECT_EQ(s.status, 0) << s.out;
    EXPECT_NE(s.out.find("summary requests=200 "), std::string::npos) << s.out;
    EXPECT_NE(s.out.find("unexpected=0"), std::string::npos);
}

} // namespace

namespace
{

// The records of the words, in order; console lines between them are
// checked where they belong, other lines are skipped.
struct WordCase {
    // name becomes part of the test's name, so it must be unique and hold only letters, digits and
    // underscores. args follows the adapter and disk options that the test puts in front.
    const char *name, *args;
    std::vector<std::string> records; // each a prefix of a line, in this order
};

// Both prefixes stop before the cookie count, which differs between cases, and end in a space so
// that the rest can be appended directly. state=31 is 0x1F, the state the I/O tests expect of a
// good completion.
const char *const kRead8 =
    "request adapter=0 id=3 lun=0 op=read reason=0 state=31 statistics=0 status=0 resid=0 ";
const char *const kWrite8 =
    "request adapter=0 id=3 lun=0 op=write reason=0 state=31 statistics=0 status=0 resid=0 ";

// The read and write words give adapter, id, lun, first block and block count, then extras such as
// a cookie count or a time. verify=ok appears where the blocks read were written earlier in the
// same run; a read of other blocks shows verify=-. Words such as hold, release, abort, quiesce and
// reset have no request record of their own and show only in what they do to the requests around
// them.
const WordCase word_cases[] = {
    {"write_read_verified",
     "write:0:3:0:0:8 read:0:3:0:0:8 read:0:3:0:100:1",
     {std::string(kWrite8) + "cookies=1 windows=1 verify=-",
      std::string(kRead8) + "cookies=1 windows=1 verify=ok",
      std::string(kRead8) + "cookies=1 windows=1 verify=-"}},
    {"forty_cookies_two_windows",
     "write:0:3:0:16:80:40 read:0:3:0:16:80:40",
     {std::string(kWrite8) + "cookies=40 windows=2 verify=-",
      std::string(kRead8) + "cookies=40 windows=2 verify=ok"}},
    {"tur_and_inquiry",
     "tur:0:3:0 inquiry:0:3:0 inquiry:0:3:0:polled",
     {"request adapter=0 id=3 lun=0 op=tur reason=0 state=31 statistics=0 status=0 resid=0 "
      "cookies=0 windows=0 "
      "verify=-",
      "request adapter=0 id=3 lun=0 op=inquiry reason=0 state=31 statistics=0 status=0 resid=0 "
      "cookies=1 windows=1 "
      "verify=-",
      "request adapter=0 id=3 lun=0 op=inquiry reason=0 state=31 statistics=0 status=0 resid=0 "
      "cookies=1 windows=1 "
      "verify=-"}},
    // The chip holds the read; the module defers the abort to the
    // sequencer's break and then aborts it: one callback, aborted.
    {"abort_of_a_held_command",
     "hold:0:3 read:0:3:0:0:8:time=60 abort:0:3:0 release:0:3 read:0:3:0:0:8",
     {"request adapter=0 id=3 lun=0 op=read reason=5 state=0 statistics=32 status=34 resid=0 "
      "cookies=1 windows=1 "
      "verify=-",
      std::string(kRead8) + "cookies=1 windows=1 verify=-"}},
    // The watchdog times out a command the chip holds; the module's pending
    // abort answer counts as a failed abort, so the bus reset ends it.
    {"watchdog_times_out_a_held_command",
     "hold:0:3 read:0:3:0:0:1:time=5 wait:40 release:0:3 tur:0:3:0",
     {"console t-us=", "Timeout on target 3 lun 0.  Initiating recovery.",
      "request adapter=0 id=3 lun=0 op=read reason=4 state=0 statistics=8 status=0 resid=0 "
      "cookies=1 windows=1 "
      "verify=-",
      "request adapter=0 id=3 lun=0 op=tur reason=0 state=31"}},
    {"quiesce_holds_until_unquiesce",
     "write:0:3:0:4:2 quiesce:0 read:0:3:0:4:2 unquiesce:0",
     {std::string(kWrite8) + "cookies=1 windows=1 verify=-",
      std::string(kRead8) + "cookies=1 windows=1 verify=ok"}},
    {"resets",
     "reset:0 reset:0:target=3 write:0:3:0:0:1 read:0:3:0:0:1",
     {std::string(kWrite8) + "cookies=1 windows=1 verify=-",
      std::string(kRead8) + "cookies=1 windows=1 verify=ok"}},
};

class Words : public ::testing::TestWithParam<int>
{
};

TEST_P(Words, GiveTheirRecordsInOrder)
{
    const WordCase &c = word_cases[GetParam()];
    Result r = run(std::string("--adapter 0x008F:standard --disk 0:3 ") + c.args);
    EXPECT_EQ(r.status, 0) << r.out;
    std::size_t at = 0;
    for (const std::string &want : c.records) {
        // Entries that begin with console or request must start a line, hence the newline put
        // before them. Others, such as the text of the watchdog's timeout, may lie anywhere, also
        // within the console line just matched. The output's very first line has no newline before
        // it and cannot match an anchored entry.
        std::size_t f = want.rfind("console", 0) == 0 || want.rfind("request", 0) == 0
                            ? r.out.find("\n" + want, at)
                            : r.out.find(want, at);
        ASSERT_NE(f, std::string::npos) << "missing after offset " << at << ": " << want << "\n"
                                        << r.out;
        // Moving one past the match enforces the order and makes equal entries need separate
        // lines: the two identical inquiry records must be found twice.
        at = f + 1;
    }
    EXPECT_TRUE(has(r, "ledger kmem=0 dma-handles=0 dma-mem=0 bindings=0 maps=0 pci=0 intr=0 "
                       "softintr=0 timeouts=0 "
                       "mutexes=0 cvs=0"));
    // One record per request: none lost, none reported twice.
    std::size_t requests = 0, wanted = 0;
    for (std::size_t p = r.out.find("\nrequest "); p != std::string::npos;
         p = r.out.find("\nrequest ", p + 1))
        ++requests;
    // Only request entries count. The watchdog case lists four entries, of which two are requests,
    // so exactly two request lines are expected.
    for (const std::string &want : c.records)
        wanted += want.rfind("request ", 0) == 0;
    EXPECT_EQ(requests, wanted) << r.out;
}

INSTANTIATE_TEST_SUITE_P(Host, Words, ::testing::Range(0, static_cast<int>(std::size(word_cases))),
                         [](const auto &i) { return std::string(word_cases[i.param].name); });

TEST(Host, MixedAndThreadedStats)
{
    Result m = run("--adapter 0x008F:standard --disk 0:3 --disk 0:5 mixed:0:40");
    EXPECT_EQ(m.status, 0) << m.out;
    EXPECT_EQ(m.out.find("verify=bad"), std::string::npos) << m.out;
    std::size_t requests = 0;
    for (std::size_t p = m.out.find("\nrequest "); p != std::string::npos;
         p = m.out.find("\nrequest ", p + 1))
        ++requests;
    EXPECT_EQ(requests, 40u);
    Result t = run("--mode threaded --adapter 0x008F:standard --disk 0:3 mixed:0:50");
    EXPECT_EQ(t.status, 0) << t.out;
    auto at = t.out.find("\nstats iops=");
    ASSERT_NE(at, std::string::npos) << t.out;
    // at is the newline before the record. With newlines at 500 and 580 this takes 79 characters
    // from 501, the record without either newline.
    std::string line = t.out.substr(at + 1, t.out.find('\n', at + 1) - at - 1);
    EXPECT_NE(line.find(" cpu-us-per-io="), std::string::npos) << line;
    EXPECT_NE(line.find(" interrupts-per-io="), std::string::npos) << line;
    EXPECT_NE(line.find(" failures=0 faults=0 violations=0 leaks=0"), std::string::npos) << line;
    EXPECT_EQ(run("--adapter 0x008F --disk 0:3 read:0:3:0").status, 2); // too few fields
    EXPECT_EQ(run("--adapter 0x008F --disk 0:3 reset:0:target=x").status, 2);
}

} // namespace

namespace
{

// Command lines a user may get wrong: each is refused with exit 2 and a
// message that names what is wrong.
struct Refusal {
    const char *args, *message;
};

// Numbers are taken strictly: +3 and a blank before 3 are refused, though C's strtol would take
// both. Id 16 is refused, and so is an adapter number beyond those given, such as 5:3 or 1:3 with
// a single adapter. The last two rows are well formed but cannot be carried out: a failed init
// leaves no module, and a failure at operation 11 of adapter 0 leaves no target to abort on.
const Refusal refusals[] = {
    {"--adapter", "u3hba-host: --adapter needs a value"},
    {"--adapter xyz", "u3hba-host: bad --adapter value: xyz"},
    {"--adapter 0x008F:weird", "u3hba-host: bad --adapter value: 0x008F:weird"},
    {"--adapter 0x008F --disk 5:3", "u3hba-host: bad --disk value: 5:3"},
    {"--adapter 0x008F --disk 0:16", "u3hba-host: bad --disk value: 0:16"},
    {"--adapter 0x008F --mode fast", "u3hba-host: bad --mode value: fast"},
    {"--adapter 0x008F --scale 0", "u3hba-host: bad --scale value: 0"},
    {"--adapter 0x008F --threads", "u3hba-host: --threads needs a value"},
    {"--adapter 0x008F --fail-op 1:3", "u3hba-host: bad --fail-op value: 1:3"},
    {"--adapter 0x008F --hilevel 3", "u3hba-host: bad --hilevel value: 3"},
    {"--adapter 0x008F --bogus", "u3hba-host: unknown option: --bogus"},
    {"--disk 0:3", "u3hba-host: no --adapter given"},
    {"--adapter 0x008F --disk 0:3 frobnicate", "u3hba-host: unknown word: frobnicate"},
    {"--adapter 0x008F --disk 0:3 write:0:3:0:0", "u3hba-host: malformed word: write:0:3:0:0"},
    {"--adapter 0x008F --disk 0:3 write:0:+3:0:0:1",
     "u3hba-host: malformed word: write:0:+3:0:0:1"},
    {"--adapter 0x008F --disk 0:3 \"write:0: 3:0:0:1\"",
     "u3hba-host: malformed word: write:0: 3:0:0:1"},
    {"--adapter 0x008F --disk 0:3 write:0:3:0:0:1:time=5:time=6",
     "u3hba-host: malformed word: write:0:3:0:0:1:time=5:time=6"},
    {"--adapter 0x008F --disk 0:3 tur:0:3", "u3hba-host: malformed word: tur:0:3"},
    {"--adapter 0x008F --disk 0:3 inquiry:0:3:0:pol",
     "u3hba-host: malformed word: inquiry:0:3:0:pol"},
    {"--adapter 0x008F --disk 0:3 abort:0:3", "u3hba-host: malformed word: abort:0:3"},
    {"--adapter 0x008F --disk 0:3 quiesce:0:1", "u3hba-host: malformed word: quiesce:0:1"},
    {"--adapter 0x008F --disk 0:3 detach:1", "u3hba-host: malformed word: detach:1"},
    {"--adapter 0x008F --disk 0:3 wait:x", "u3hba-host: malformed word: wait:x"},
    {"--adapter 0x008F --disk 0:3 workload:1", "u3hba-host: malformed word: workload:1"},
    {"--adapter 0x008F --disk 0:3 stress:0:0", "u3hba-host: malformed word: stress:0:0"},
    {"--adapter 0x008F --disk 0:3 mixed:0", "u3hba-host: malformed word: mixed:0"},
    {"--fail-op init:1 --adapter 0x008F --disk 0:3 tur:0:3:0",
     "u3hba-host: the module is not loaded: tur:0:3:0"},
    {"--fail-op 0:11 --adapter 0x008F --disk 0:3 abort:0:3:0", "u3hba-host: no target 0:3:0"},
};

TEST(Host, RefusesBadCommandLinesByName)
{
    for (const Refusal &c : refusals) {
        SCOPED_TRACE(c.args);
        Result r = run(c.args);
        EXPECT_EQ(r.status, 2) << r.out;
        EXPECT_NE(r.out.find(std::string(c.message) + "\n"), std::string::npos) << r.out;
    }
}

} // namespace
