// adapter-sim io: its text is what the demo and users read.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include <sys/wait.h>

namespace
{
// Runs the simulator's io subcommand through the shell and returns its whole text, with stderr
// folded in so that refusal messages can be searched too. Since a shell splits args, quoting in
// them works: '' reaches the program as an empty argument. rc receives the raw wait status from
// pclose, or -1 if the pipe could not be opened; zero means a normal exit with status 0, but
// another exit code must be taken out with WEXITSTATUS. The tests hand over a plan of words and
// options, then look for expected lines in the returned text.
std::string run(const std::string &args, int *rc)
{
    std::string out;
    FILE *p = popen((std::string(ADAPTER_SIM) + " io " + args + " 2>&1").c_str(), "r");
    char buf[512];
    // fgets keeps the newline and returns at most 511 characters, so a longer line arrives in
    // pieces that the append joins again. Reading to the end before pclose lets the child finish
    // writing; the test on p skips the loop when popen failed.
    while (p && fgets(buf, sizeof buf, p))
        out += buf;
    *rc = p ? pclose(p) : -1;
    return out;
}
} // namespace

TEST(u3hbaSimIo, WriteReadVerifyAndSenseInBothModes)
{
    for (const char *mode : {"standard", "swapping"}) {
        int rc = 0;
        // Words that start a request are numbered from 1 in plan order: the write is 1, the first
        // read 2, tur 3 and the last read 4. check and short only arm a fault for their target and
        // take no number. The fields of a read or write are target, lun, lba, blocks and an
        // optional count of scatter/gather parts, so the same four blocks are written in 2 parts
        // and read back in 4.
        std::string out = run(std::string("--mode ") + mode +
                                  " write:0:0:10:4:2 read:0:0:10:4:4 check:3:6:0x29:0 tur:3:0 "
                                  "short:0:100 read:0:0:1:1",
                              &rc);
        EXPECT_EQ(rc, 0) << out;
        EXPECT_NE(out.find("request n=2 op=read target=0:0 lba=10 blocks=4 sg=4 status=1 posts=1"),
                  std::string::npos)
            << out;
        EXPECT_NE(out.find("verify=ok"), std::string::npos) << out;
        // The armed check:3:6:0x29:0 comes back as 18 bytes of fixed-format sense: the key 06 is
        // in byte 2, the code 29 in byte 12, and 0a in byte 7 counts the ten bytes after it.
        EXPECT_NE(out.find("sense n=3 70 00 06 00 00 00 00 0a 00 00 00 00 29 00 00 00 00 00 "
                           "(key=0x6 asc=0x29"),
                  std::string::npos)
            << out;
        // short:0:100 lets the target deliver 100 bytes of the 512-byte block, so the residual is
        // 512 - 100 = 412.
        EXPECT_NE(out.find("request n=4 op=read target=0:0 lba=1 blocks=1 sg=1 status=36 posts=1 "
                           "residual=412"),
                  std::string::npos)
            << out;
        // The CHECK CONDITION and the underrun were asked for by the plan, so they count as
        // requests but not as failures.
        EXPECT_NE(out.find("summary requests=4 failures=0 violations=0"), std::string::npos) << out;
        EXPECT_NE(out.find("profile target=0:0 tagged=1 max-active=4"), std::string::npos) << out;
        EXPECT_NE(out.find("profile target=3:0 "), std::string::npos) << out;
    }
}

// Numbers are decimal, or hexadecimal after 0x; a leading zero is not octal.
TEST(u3hbaSimIo, LeadingZerosAreDecimal)
{
    int rc = 0;
    // Read as octal, 010 would be 8 and 09 would not be a number at all. The expected addresses
    // are 10, 16 and 9.
    std::string out = run("read:0:0:010:1 read:0:0:0x10:1 read:0:0:09:1", &rc);
    EXPECT_EQ(rc, 0) << out;
    // The blank after each address ends the number; without it lba=10 would also match lba=100.
    for (const char *lba : {"n=1 op=read target=0:0 lba=10 ", "n=2 op=read target=0:0 lba=16 ",
                            "n=3 op=read target=0:0 lba=9 "})
        EXPECT_NE(out.find(lba), std::string::npos) << lba << "\n" << out;
}

// The recovery plan words: a held target, an abort, a bus device reset, a
// reset driven by a target and the rescan after it; lines in post order.
TEST(u3hbaSimIo, RecoveryPlanWords)
{
    for (const char *mode : {"standard", "swapping"}) {
        int rc = 0;
        // hold:3 keeps target 3 from completing its reads, so requests 1 and 2 are still open when
        // abort:1, itself request 3, names the first of them. The reset is request 4, the read
        // after it 5 and the scan 6; hold, rst and release take no number. The 1 in abort:1 is a
        // request number, not a target.
        std::string out = run(std::string("--mode ") + mode +
                                  " hold:3 read:3:0:10:1 read:3:0:11:1 abort:1 bdr:3:0 "
                                  "read:3:0:12:1 rst:3:50 scan release:3",
                              &rc);
        EXPECT_EQ(rc, 0) << out;
        std::size_t at = 0;
        // Post order differs from plan order. The abort posts 73 ahead of the read it ends, which
        // posts 64. The bus device reset ends the remaining read with 69 before posting its own
        // status 1. Read 5 is ended by the target's bus reset with 67, before the event that
        // reports that reset.
        for (const char *line : {"request n=3 op=abort status=73",
                                 "request n=1 op=read target=3:0 lba=10 blocks=1 sg=1 status=64",
                                 "request n=2 op=read target=3:0 lba=11 blocks=1 sg=1 status=69",
                                 "request n=4 op=bdr target=3:0 status=1", "event code=4",
                                 "request n=5 op=read target=3:0 lba=12 blocks=1 sg=1 status=67",
                                 "event code=1", "request n=6 op=scan status=1", "event code=5",
                                 "summary requests=6 failures=0 violations=0"}) {
            // Each search starts where the previous line was found, which is what enforces the
            // order. A line that is missing leaves the position alone, so the lines after it are
            // still checked and one gap gives one failure.
            std::size_t f = out.find(line, at);
            EXPECT_NE(f, std::string::npos) << line << "\n" << out;
            if (f != std::string::npos)
                at = f;
        }
        // Just the presence of the counter is checked, because its value depends on the mode and
        // on the run.
        EXPECT_NE(out.find("register-accesses="), std::string::npos) << out;
    }
}

// BUSY and TASK SET FULL freeze the target's queue in the chip; the runner
// answers each with function 11 as the OS layer does, so that every later
// request to those targets runs. 18 requests with a CHECK CONDITION, a
// selection time-out, an underrun and an overrun among them: each is posted
// once, in both modes.
TEST(u3hbaSimIo, FrozenQueuesAreReleased)
{
    // busy, tsf, check, short and long arm faults and take no number, which leaves 18 numbered
    // requests. An armed fault meets the next request to its target: write 1 gets BUSY, and so the
    // CHECK CONDITION armed for the same target waits for read 3. The string begins with a blank
    // because it is appended directly to the mode name.
    const std::string plan = " busy:0 tsf:3 check:0:6:0x29:0 write:0:0:0:4 write:3:0:0:4 "
                             "read:0:0:0:4 read:3:0:0:4 tur:0:0"
                             " short:0:100 read:0:0:8:1 long:3:1000 read:3:0:8:1 read:5:0:0:1 "
                             "write:0:0:20:2:2 read:0:0:20:2"
                             " write:3:0:20:2 read:3:0:20:2:2 read:0:0:0:4 read:3:0:0:4 tur:3:0 "
                             "read:0:0:100:8:4 read:3:0:100:8"
                             " write:3:0:30:1";
    for (const char *mode : {"standard", "swapping"}) {
        SCOPED_TRACE(mode);
        int rc = 0;
        std::string out = run(std::string("--mode ") + mode + plan, &rc);
        EXPECT_EQ(rc, 0) << out;
        std::size_t at = 0;
        // Each answer line must follow the frozen request it belongs to and precede the next
        // request listed. Reads 3 and 4 then show that both queues run again. Status 36 covers
        // both length errors: read 6 gets 100 of 512 bytes, and read 7 is offered 1000.
        for (const char *line :
             {"request n=1 op=write target=0:0 lba=0 blocks=4 sg=1 status=48 posts=1",
              "answer n=1 function=11 target=0:0 status=1 posts=1",
              "request n=2 op=write target=3:0 lba=0 blocks=4 sg=1 status=49 posts=1",
              "answer n=2 function=11 target=3:0 status=1 posts=1",
              "request n=3 op=read target=0:0 lba=0 blocks=4 sg=1 status=2 posts=1",
              "request n=4 op=read target=3:0 lba=0 blocks=4 sg=1 status=1 posts=1",
              "request n=6 op=read target=0:0 lba=8 blocks=1 sg=1 status=36 posts=1 residual=412",
              "request n=7 op=read target=3:0 lba=8 blocks=1 sg=1 status=36 posts=1",
              "request n=8 op=read target=5:0 lba=0 blocks=1 sg=1 status=32 posts=1",
              "request n=18 op=write target=3:0 lba=30 blocks=1 sg=1 status=1 posts=1",
              "summary requests=18 failures=0 violations=0"}) {
            std::size_t f = out.find(line, at);
            EXPECT_NE(f, std::string::npos) << line << "\n" << out;
            if (f != std::string::npos)
                at = f;
        }
        for (int k = 1; k <= 18; ++k) {
            // The trailing blank keeps the key for request 1 from matching requests 10 to 18.
            const std::string key = "request n=" + std::to_string(k) + " ";
            std::size_t f = out.find(key);
            EXPECT_NE(f, std::string::npos) << key << "\n" << out;
            // The second search starts one character past the first hit, so a repeated post is
            // found wherever it stands. If the first search failed, f + 1 wraps to 0 and this
            // search fails as well, so a missing request is not also reported as posted twice.
            EXPECT_EQ(out.find(key, f + 1), std::string::npos) << key << "posted twice\n" << out;
        }
        // A request that was never posted would be listed as pending.
        EXPECT_EQ(out.find("pending"), std::string::npos) << out;
        // One release per freeze, and none for a target whose queue is not
        // frozen (the CHECK CONDITION, the time-out, the under- and overrun).
        std::size_t answers = 0;
        // The leading newline ties the match to the start of a line, so the word inside another
        // line is not counted. The two expected answers belong to request 1 (BUSY) and request 2
        // (TASK SET FULL).
        for (std::size_t f = out.find("\nanswer "); f != std::string::npos;
             f = out.find("\nanswer ", f + 1))
            ++answers;
        EXPECT_EQ(answers, 2u) << out;
    }
}

// Malformed input is refused with exit status 2 and a line naming what was
// wrong (a crash or a silent usage text would not do).
TEST(u3hbaSimIo, BadCommandsAreRefused)
{
    // args is the command line after io, and says is the message expected after the program's
    // prefix.
    struct Case {
        const char *args, *says;
    };
    // Many entries sit one step outside what is accepted: target 16, zero blocks, 33
    // scatter/gather parts. Others are well formed but wrong in their context: abort:1 has no
    // earlier request to name, --dv lacks --u160, and park:exeq and park:seqdone are refused in
    // swapping mode although the scenarios below run them in standard mode. rst:0:ON shows that
    // words are case-sensitive. A missing or empty option value is reported without a quoted part,
    // any other bad value with one.
    const Case cases[] = {
        {"read:16:0:0:1", "bad command 'read:16:0:0:1'"},
        {"read:0:0:0:0", "bad command 'read:0:0:0:0'"},
        {"read:0:0:0:1:33", "bad command 'read:0:0:0:1:33'"},
        {"frobnicate:0", "bad command 'frobnicate:0'"},
        {"read:0:x:0:1", "bad command 'read:0:x:0:1'"},
        {"abort:1", "bad command 'abort:1'"},
        {"abort:0", "bad command 'abort:0'"},
        {"rst:3", "bad command 'rst:3'"},
        {"bdr:3", "bad command 'bdr:3'"},
        {"hold:3:1", "bad command 'hold:3:1'"},
        {"reset:1", "bad command 'reset:1'"},
        {"park:bogus", "bad command 'park:bogus'"},
        {"unpark:1", "bad command 'unpark:1'"},
        {"nego:0:xyz", "bad command 'nego:0:xyz'"},
        {"nego:0", "bad command 'nego:0'"},
        {"reject:0:foo", "bad command 'reject:0:foo'"},
        {"accept:0:tag", "bad command 'accept:0:tag'"},
        {"abortset:3", "bad command 'abortset:3'"},
        {"relqueue:3:0:1", "bad command 'relqueue:3:0:1'"},
        {"rst:3:off", "bad command 'rst:3:off'"},
        {"agreed:0:1", "bad command 'agreed:0:1'"},
        {"--dv-fail 0", "--dv-fail needs --dv"},
        {"--disk 0:0:8", "bad or missing value for --disk: '0:0:8'"},
        {"--mode swapping park:exeq", "bad command 'park:exeq'"},
        {"--mode swapping park:seqdone", "bad command 'park:seqdone'"},
        {"nego:16:ppr", "bad command 'nego:16:ppr'"},
        {"rst:0:ON", "bad command 'rst:0:ON'"},
        {"park:newq:1", "bad command 'park:newq:1'"},
        {"--mode", "bad or missing value for --mode"},
        {"--mode fast", "bad or missing value for --mode: 'fast'"},
        {"--disk ''", "bad or missing value for --disk"},
        {"--disk 0::2", "bad or missing value for --disk: '0::2'"},
        {"--narrow", "bad or missing value for --narrow"},
        {"--narrow 16", "bad or missing value for --narrow: '16'"},
        {"--async x", "bad or missing value for --async: 'x'"},
        {"--no-dt 99999999999", "bad or missing value for --no-dt: '99999999999'"},
        {"--u160 --dv --dv-fail 0xz", "bad or missing value for --dv-fail: '0xz'"},
        {"--dv", "--dv needs --u160"},
        {"--bogus", "unknown option '--bogus'"},
    };
    for (const Case &c : cases) {
        int rc = 0;
        const std::string out = run(c.args, &rc);
        // rc is a wait status, so it cannot be compared with 2 directly. A crash shows as a
        // signal, or as the shell's own code above 128, and fails this check either way.
        EXPECT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 2) << c.args << ": status " << rc << "\n"
                                                           << out;
        // The newline at the end makes the message match to its last character. Without it, the
        // expected text for an empty --disk value would also accept a message that goes on to
        // quote something.
        EXPECT_NE(out.find(std::string("adapter-sim io: ") + c.says + "\n"), std::string::npos)
            << c.args << "\n"
            << out;
    }
}

// Negotiation as the demo shows it: Ultra160 with one disk, WDTR and SDTR
// with the one that rejects PPR, in both modes.
TEST(u3hbaSimIo, NegotiatesAndPrintsTheMessages)
{
    for (const char *mode : {"standard", "swapping"}) {
        int rc = 0;
        std::string out = run(
            std::string("--mode ") + mode + " --u160 --no-ppr 3 read:0:0:10:4 read:3:0:10:4", &rc);
        EXPECT_EQ(rc, 0) << out;
        // An entry that holds newlines must appear as one unbroken block, which checks the order
        // of messages within a negotiation. The blocks are each searched from the start, so the
        // order of the two targets is left open. The offer carries offset 7f (127), the target
        // answers 3f (63), and the agreed line reports 63. Target 3 answers PPR with 07, a reject,
        // and width and speed are then settled in two separate exchanges.
        for (const char *line :
             {"message target=0 out 01 06 04 09 00 7f 01 02\nmessage target=0 in  01 06 04 09 00 "
              "3f 01 02\n"
              "agreed target=0 period=9 offset=63 width=16 dt=1 rate=0xc2 offset-table=0x3f",
              "message target=3 in  07\nmessage target=3 out 01 02 03 01\n",
              "message target=3 out 01 03 01 0a 7f\nmessage target=3 in  01 03 01 0a 3f\n"
              "agreed target=3 period=10 offset=63 width=16 dt=0 rate=0x93 offset-table=0x3f"})
            EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
        EXPECT_NE(out.find("summary requests=2 failures=0 violations=0"), std::string::npos) << out;
    }
}

// Domain validation on the command line: the CRC-stricken DT disk is
// throttled once and passes at Ultra2 speed; the other disk passes at
// Ultra160.
TEST(u3hbaSimIo, DomainValidationPrintsTheThrottleSteps)
{
    for (const char *mode : {"standard", "swapping"}) {
        int rc = 0;
        std::string out = run(std::string("--mode ") + mode +
                                  " --u160 --dv --crc-dt 0 --disk 0 --disk 3:0 read:0:0:0:8",
                              &rc);
        EXPECT_EQ(rc, 0) << out;
        std::size_t at = 0;
        // The order follows one validation: an INQUIRY (0x12) at rate 0x00, the same command again
        // at the full rate 0xc2, the throttle to 0x93, then the WRITE BUFFER phase (0x3b) at that
        // lower rate. The negotiation test ties 0xc2 to period 9 with DT and 0x93 to period 10
        // without. The throttle asks for offset 127 while the chip runs at 63, the value the
        // target agreed to.
        for (const char *line :
             {"dv phase id=0 command=0x12 mode=0x00 bytes=32 chip-rate=0x00 offset=0",
              "dv phase id=0 command=0x12 mode=0x00 bytes=32 chip-rate=0xc2 offset=63",
              "dv throttle id=0 rate=0x93 offset=127",
              "dv phase id=0 command=0x3b mode=0x0a bytes=128 chip-rate=0x93 offset=63",
              "scan status=1",
              "dv result id=0 level=2 passed=1 fallback=1 rate=0x93 offset=127 crc-errors=1",
              "profile target=0:0 tagged=1 max-active=4 speed=400/400 width=16/16 offset=127/63",
              "request n=1 op=read target=0:0 lba=0 blocks=8 sg=1 status=1",
              "summary requests=1 failures=0 violations=0"}) {
            std::size_t f = out.find(line, at);
            EXPECT_NE(f, std::string::npos) << line << "\n" << out;
            if (f != std::string::npos)
                at = f;
        }
        // This search starts at the beginning again, so the result for disk 3 may stand before or
        // after the lines for disk 0.
        EXPECT_NE(
            out.find(
                "dv result id=3 level=2 passed=1 fallback=0 rate=0xc2 offset=127 crc-errors=0"),
            std::string::npos)
            << out;
    }
    // Validation without --u160 and a target number of 16 must both be refused. Just a non-zero
    // status is asked for here; the text is left out of the check.
    for (const char *args : {"--dv", "--u160 --crc-dt 16"}) {
        int rc = 0;
        run(args, &rc);
        EXPECT_NE(rc, 0) << args;
    }
}

// Scenarios of the plan words and target options, each run as a user would
// run it; the lines must appear in this order, and the run must end clean.
TEST(u3hbaSimIo, Scenarios)
{
    struct Scenario {
        const char *name;
        std::string args;
        // When false, the scenario runs once and no --mode is put in front, so its args must name
        // the mode themselves, as the park:exeq entry does with --mode standard.
        bool bothModes;
        // Expected pieces of output in order of appearance. One entry may span several lines, and
        // these must then be adjacent.
        std::vector<std::string> lines;
    };
    // One complete PPR exchange as printed. The refused scenarios expect it twice, once at the
    // start and once after the target accepts answers again.
    const std::string ppr = "message target=0 out 01 06 04 09 00 7f 01 02\nmessage target=0 in  01 "
                            "06 04 09 00 3f 01 02\n";
    // Builds the scenario in which the target opens a negotiation of the given kind and then
    // rejects the host's answer. request is the target's message and answer the host's reply. Read
    // 2 must still complete on the reduced agreement, which agreed:0 prints. After accept:0, read
    // 3 triggers a fresh PPR exchange that brings back period 9 with DT. The message log is
    // expected after the request lines, although its first exchange belongs to read 1.
    auto refused = [&](const char *kind, const char *request, const char *answer,
                       const std::string &agreed) {
        return Scenario{
            kind,
            std::string("--u160 --disk 0 read:0:0:1:1 nego:0:") + kind +
                " reject:0:answer read:0:0:2:1 agreed:0 accept:0 read:0:0:3:1",
            true,
            {std::string("nego target=0 ") + kind, "reject target=0 answer",
             "request n=2 op=read target=0:0 lba=2 blocks=1 sg=1 status=1 posts=1", agreed,
             "request n=3 op=read target=0:0 lba=3 blocks=1 sg=1 status=1 posts=1",
             ppr + "message target=0 in  " + request + "\nmessage target=0 out " + answer +
                 "\nmessage target=0 in  07\n" + ppr,
             "agreed target=0 period=9 offset=63 width=16 dt=1 rate=0xc2 offset-table=0x3f"}};
    };
    // A rejected WDTR or PPR answer drops both width and speed, to 8 bits and asynchronous. A
    // rejected SDTR answer drops the speed alone, so that case expects width 16 and rate 0x80
    // instead.
    const std::string narrowAsync =
        "agreed target=0 period=0 offset=0 width=8 dt=0 rate=0x00 offset-table=0x00";
    // The park scenarios stop request 1 at one stage and abort it there, and the stage decides the
    // result. In the new-SCB chain or on the command channel, the abort posts 1 and the read posts
    // 64 after unpark. In the execution queue or while selecting, the abort posts 73 and the read
    // 64. In the sequencer done queue the abort also posts 73, but the read has finished and posts
    // 1. In the host done queue the read posts first and the abort gets 74. The read that follows
    // shows that the target still works.
    const Scenario scenarios[] = {
        {"capabilities",
         "--u160 --disk 0 --disk 1 --disk 2 --disk 4 --narrow 1 --async 2 --no-dt 4 --no-ppr 0 "
         "read:0:0:1:1 "
         "read:1:0:1:1 read:2:0:1:1 read:4:0:1:1",
         true,
         {"profile target=1:0 tagged=1 max-active=4 speed=800/65535 width=8/255",
          "profile target=4:0 tagged=1 max-active=4 speed=800/65535 width=16/255 offset=127/255 "
          "clocking=0",
          "message target=0 out 01 06 04 09 00 7f 01 02\nmessage target=0 in  07\nmessage target=0 "
          "out 01 02 03 01\n",
          "agreed target=0 period=10 offset=63 width=16 dt=0 rate=0x93 offset-table=0x3f",
          "message target=1 out 01 06 04 0a 00 7f 00 00\nmessage target=1 in  01 06 04 0a 00 3f 00 "
          "00\n"
          "agreed target=1 period=10 offset=63 width=8 dt=0 rate=0x13 offset-table=0x3f",
          "message target=2 out 01 06 04 0a 00 00 01 00\nmessage target=2 in  01 06 04 0a 00 00 01 "
          "00\n"
          "agreed target=2 period=0 offset=0 width=16 dt=0",
          "message target=4 out 01 02 03 01\nmessage target=4 in  01 02 03 01\nmessage target=4 "
          "out 01 03 01 0a 7f\n"
          "message target=4 in  01 03 01 0a 3f\n"
          "agreed target=4 period=10 offset=63 width=16 dt=0 rate=0x93 offset-table=0x3f"}},
        {"target starts SDTR",
         "--u160 --disk 0 --narrow 0 nego:0:sdtr read:0:0:2:1",
         true,
         {"nego target=0 sdtr",
          "request n=1 op=read target=0:0 lba=2 blocks=1 sg=1 status=1 posts=1",
          "message target=0 in  01 03 01 0a 3f\nmessage target=0 out 01 03 01 0a 3f\n"
          "agreed target=0 period=10 offset=63 width=8 dt=0 rate=0x13 offset-table=0x3f"}},
        refused("wdtr", "01 02 03 01", "01 02 03 01", narrowAsync),
        refused("sdtr", "01 03 01 0a 3f", "01 03 01 0a 3f",
                "agreed target=0 period=0 offset=0 width=16 dt=0 rate=0x80 offset-table=0x00"),
        refused("ppr", "01 06 04 09 00 3f 01 02", "01 06 04 09 00 3f 01 02", narrowAsync),
        {"IDENTIFY and tag refused",
         "reject:0:identify read:0:0:1:1 accept:0 read:0:0:2:1 reject:3:tag read:3:0:1:1 accept:3 "
         "read:3:0:2:1",
         true,
         {"reject target=0 identify", "event code=4",
          "request n=1 op=read target=0:0 lba=1 blocks=1 sg=1 status=80 posts=1", "event code=3",
          "request n=2 op=read target=0:0 lba=2 blocks=1 sg=1 status=1 posts=1",
          "reject target=3 tag", "event code=4",
          "request n=3 op=read target=3:0 lba=1 blocks=1 sg=1 status=80 posts=1", "event code=3",
          "request n=4 op=read target=3:0 lba=2 blocks=1 sg=1 status=1 posts=1",
          "message target=0 in  07", "message target=3 in  07"}},
        {"SCSI-2 disk",
         "--disk 0:0:2 --disk 3 read:0:0:1:1",
         true,
         {"disk id=0 lun=0 blocks=2048 block-size=512 inquiry-version=2",
          "profile target=0:0 tagged=1",
          "request n=1 op=read target=0:0 lba=1 blocks=1 sg=1 status=1 posts=1"}},
        {"validation fails at every rate",
         "--u160 --dv --dv-fail 0 --disk 0 --disk 3 read:0:0:1:1",
         true,
         {"dv throttle id=0 rate=0x93 offset=127", "dv throttle id=0 rate=0x9c offset=127",
          "dv throttle id=0 rate=0x15 offset=0", "scan status=38",
          "dv result id=0 level=2 passed=0 fallback=1 rate=0x15 offset=0",
          "dv result id=3 level=2 passed=1 fallback=0 rate=0xc2 offset=127",
          "request n=1 op=read target=0:0 lba=1 blocks=1 sg=1 status=1 posts=1"}},
        {"abort task set and release queue",
         "hold:3 read:3:0:1:1 read:3:0:2:1 abortset:3:0 release:3 busy:3 read:3:0:3:1 relqueue:3:0 "
         "read:3:0:4:1",
         true,
         {"request n=3 op=abortset target=3:0 status=1 posts=1",
          "request n=2 op=read target=3:0 lba=2 blocks=1 sg=1 status=64 posts=1",
          "request n=1 op=read target=3:0 lba=1 blocks=1 sg=1 status=64 posts=1",
          "request n=4 op=read target=3:0 lba=3 blocks=1 sg=1 status=48 posts=1",
          "answer n=4 function=11 target=3:0 status=1 posts=1",
          "request n=5 op=relqueue target=3:0 status=1 posts=1",
          "request n=6 op=read target=3:0 lba=4 blocks=1 sg=1 status=1 posts=1"}},
        {"parked in the new-SCB chain",
         "park:newq read:3:0:5:1 abort:1 unpark read:3:0:6:1",
         true,
         {"park queue=newq", "request n=2 op=abort status=1 posts=1", "unpark",
          "request n=1 op=read target=3:0 lba=5 blocks=1 sg=1 status=64 posts=1",
          "request n=3 op=read target=3:0 lba=6 blocks=1 sg=1 status=1 posts=1"}},
        {"parked in the execution queue",
         "--mode standard park:exeq read:3:0:5:1 abort:1 unpark read:3:0:6:1",
         false,
         {"park queue=exeq", "request n=2 op=abort status=73 posts=1",
          "request n=1 op=read target=3:0 lba=5 blocks=1 sg=1 status=64 posts=1", "unpark",
          "request n=3 op=read target=3:0 lba=6 blocks=1 sg=1 status=1 posts=1"}},
        {"parked as the selecting SCB",
         "park:selecting read:3:0:5:1 abort:1 unpark read:3:0:6:1",
         true,
         {"park queue=selecting", "request n=2 op=abort status=73 posts=1", "unpark",
          "request n=1 op=read target=3:0 lba=5 blocks=1 sg=1 status=64 posts=1",
          "request n=3 op=read target=3:0 lba=6 blocks=1 sg=1 status=1 posts=1"}},
        {"parked in the sequencer done queue",
         "--mode standard park:seqdone read:3:0:5:1 abort:1 unpark read:3:0:6:1",
         false,
         {"park queue=seqdone", "request n=2 op=abort status=73 posts=1",
          "request n=1 op=read target=3:0 lba=5 blocks=1 sg=1 status=1 posts=1", "unpark",
          "request n=3 op=read target=3:0 lba=6 blocks=1 sg=1 status=1 posts=1"}},
        {"parked in the host done queue",
         "park:hostdone read:3:0:5:1 abort:1 unpark read:3:0:6:1",
         true,
         {"park queue=hostdone",
          "request n=1 op=read target=3:0 lba=5 blocks=1 sg=1 status=1 posts=1",
          "request n=2 op=abort status=74 posts=1", "unpark",
          "request n=3 op=read target=3:0 lba=6 blocks=1 sg=1 status=1 posts=1"}},
        {"parked on the command channel",
         "park:channel read:3:0:5:1 abort:1 unpark read:3:0:6:1",
         true,
         {"park queue=channel", "request n=2 op=abort status=1 posts=1", "unpark",
          "request n=1 op=read target=3:0 lba=5 blocks=1 sg=1 status=64 posts=1",
          "request n=3 op=read target=3:0 lba=6 blocks=1 sg=1 status=1 posts=1"}},
        // One mode: each of its eleven reset passes waits out its bounds.
        {"RST held on",
         "--mode standard hold:3 read:3:0:1:1 rst:3:on rst:3:0 scan release:3 read:0:0:1:1",
         false,
         {"rst target=3 held", "event code=13",
          "request n=1 op=read target=3:0 lba=1 blocks=1 sg=1 status=67 posts=1",
          "rst target=3 returned", "rst target=3 us=0", "event code=1",
          "request n=2 op=scan status=1 posts=1", "event code=5",
          "request n=3 op=read target=0:0 lba=1 blocks=1 sg=1 status=1 posts=1"}},
    };
    for (const Scenario &s : scenarios) {
        for (const char *mode : {"standard", "swapping"}) {
            // The conversion to std::string compares the text; two char pointers would be compared
            // by address. Skipping swapping leaves one pass for a single-mode scenario.
            if (!s.bothModes && std::string(mode) == "swapping")
                continue;
            // Names the scenario and mode in a failure message, since the table shares one set of
            // checks.
            SCOPED_TRACE(std::string(s.name) + ", " + mode);
            int rc = 0;
            std::string out =
                run((s.bothModes ? std::string("--mode ") + mode + " " : "") + s.args, &rc);
            EXPECT_EQ(rc, 0) << out;
            std::size_t at = 0;
            for (const std::string &line : s.lines) {
                // The position moves to the start of the match, not past it, so the order of the
                // entries is enforced while a missing one does not hide those after it.
                std::size_t f = out.find(line, at);
                EXPECT_NE(f, std::string::npos) << line << "\n" << out;
                if (f != std::string::npos)
                    at = f;
            }
            // The request count is left out of the pattern because it differs between scenarios.
            EXPECT_NE(out.find("failures=0 violations=0"), std::string::npos) << out;
        }
    }
}
