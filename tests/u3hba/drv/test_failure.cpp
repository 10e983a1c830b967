// Attach failures: every injectable kernel-host call of load and attach in
// turn, and the module's own refusals by override. Each ends with the
// outcome the failure table gives and every ledger back at its baseline.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <fstream>
#include <string_view>
#include <vector>

#include "rig.h"

using namespace drvtest;

namespace
{

struct Failure : ::testing::Test {
    Rig &rig = Rig::get();
    kh::Host &host = kh::Host::get();
    void SetUp() override
    {
        rig.reset();
        rig.add_adapter(0x008F9005).add_disk(0);
    }
    // Loads and answers the attach result (or the load's error).
    int attach()
    {
        int r = rig.load();
        if (r != 0)
            return r;
        return host.attach_results().at(0);
    }
    void expect_clean_after_unload()
    {
        if (host.loaded()) {
            EXPECT_EQ(rig.unload(), 0);
        }
        EXPECT_TRUE(host.total().zero()) << host.total().line();
        EXPECT_TRUE(host.leaks().empty()) << host.leaks()[0];
        EXPECT_TRUE(host.faults().empty()) << host.faults()[0].kind << ": " << host.faults()[0].text
                                           << " at " << host.faults()[0].site;
        EXPECT_TRUE(rig.violations.empty()) << rig.violations[0];
        EXPECT_EQ(sf_live_trans(), 0);
    }
};

// What failing one call does, by the call's file and a piece of its line.
enum class Outcome { fails, attaches, either };
struct SweepRow {
    const char *file, *code;
    Outcome outcome;
    std::vector<std::string> messages; // each must be on the console
};
const SweepRow sweep_rows[] = {
    {"u3hba.cpp", "sf_hba_init(", Outcome::fails, {}},
    // Probe answers 6 (no attach, no message), or the ID read of attach fails.
    {"u3hba.cpp", "kh_pci_config_setup(dip", Outcome::fails, {}},
    {"u3hba.cpp", "kh_soft_state_zalloc(", Outcome::fails, {"u3hba0: cannot allocate soft state"}},
    {"u3hba.cpp", "sf_hba_tran_alloc(", Outcome::fails, {"u3hba0: cannot allocate transport"}},
    {"u3hbacfg.cpp", "ab_host_address =", Outcome::fails, {"adapter hostAddress failed "}},
    {"u3hbacfg.cpp", "ha_himConfig =", Outcome::fails, {"cfp HIM configuration allocate failed\n"}},
    {"u3hbaosm.cpp",
     "sizeof(u3hba_regs_t)",
     Outcome::fails,
     {" This adapter is not verified by HIM"}},
    {"u3hbaosm.cpp",
     "kh_regs_map_setup(",
     Outcome::fails,
     {" This adapter is not verified by HIM"}},
    // A configuration read that answers 0 or a write that is lost: the chip
    // would run on a configuration it never got (DMA above 4 GiB without
    // dual-address cycles), so attach fails; the message names the register.
    {"u3hbaosm.cpp", "kh_pci_config_setup(cfp_of(context)", Outcome::fails, {}},
    // Blocks are retried smaller where the handshake allows it.
    {"u3hbacfg.cpp", "sizeof(u3hba_dma_info_t)", Outcome::either, {}},
    {"u3hbacfg.cpp", "d->virt_addr = kh_kmem_zalloc(", Outcome::either, {}},
    {"u3hbacfg.cpp",
     "kh_dma_alloc_handle(",
     Outcome::either,
     {"u3hba_alloc_dmainfo : dma handle alloc fail"}},
    {"u3hbacfg.cpp", "kh_dma_mem_alloc(", Outcome::either, {}},
    {"u3hbacfg.cpp",
     "kh_dma_addr_bind_handle(",
     Outcome::either,
     {"u3hba_alloc_dmainfo : HIM LOCKED memory addr bind fail"}},
    {"u3hbacfg.cpp",
     "ab_ha_profilesize), KH_NOSLEEP",
     Outcome::fails,
     {"Cannot allocate adapter profile block "}},
    {"u3hbacfg.cpp", "kh_add_intr(", Outcome::fails, {"u3hba_cfginit: cannot add intr"}},
    {"u3hba.cpp", "sf_hba_attach_setup(", Outcome::fails, {"u3hba_attach: scsi_hba_attach fail"}},
    {"u3hba.cpp", "kh_add_softintr(", Outcome::fails, {"u3hba_attach0: cannot add softintr\n"}},
    // The reserved rescan record is made in bring-up, the scan's own record in attach.
    {"u3hbaintr.cpp",
     "sizeof(HIM_IOB) + sizeof(HIM_TS_SCSI), kmflag",
     Outcome::fails,
     {"u3hba_allocIOB : iob alloc fail"}},
    {"u3hbaintr.cpp",
     "kh_dma_alloc_handle(",
     Outcome::fails,
     {"u3hba_allocIOB : dma handle alloc fail"}},
    {"u3hbaintr.cpp",
     "kh_dma_mem_alloc(",
     Outcome::fails,
     {"u3hba_allocIOB : iobReserve alloc fail"}},
    {"u3hbaintr.cpp",
     "kh_dma_addr_bind_handle(",
     Outcome::fails,
     {"u3hba_allocIOB : iobReserve dma addr bind fail"}},
    {"u3hbaintr.cpp",
     "sizeof(u3hba_scsi_cmd), KH_NOSLEEP",
     Outcome::fails,
     {"u3hba 0: u3hba_attach_PAC failed !"}},
    // A target that cannot be created leaves its slot empty; attach goes on.
    {"u3hbacfg.cpp", "kh_kmem_zalloc(cfp->ab_target_size", Outcome::attaches, {}},
    {"u3hbacfg.cpp", "sizeof(HIM_TARGET_PROFILE), KH_NOSLEEP", Outcome::attaches, {}},
};

std::string squeeze(std::string_view text)
{
    std::string out;
    for (char c : text)
        if (!std::isspace(static_cast<unsigned char>(c)))
            out += c;
    return out;
}

// The statement around an injected call, without white space, so that the
// table names a call however its line is wrapped.
std::string call_site_code(const std::string &site)
{
    auto colon = site.find(':');
    std::ifstream in(std::string(U3HBA_DRV_SRC) + "/" + site.substr(0, colon));
    int want = std::stoi(site.substr(colon + 1));
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    if (want < 1 || want > static_cast<int>(lines.size()))
        return {};
    auto ends_statement = [](const std::string &l) {
        auto e = l.find_last_not_of(" \t");
        return e == std::string::npos || std::strchr(";{}", l[e]) != nullptr;
    };
    int first = want - 1, last = want - 1;
    while (first > 0 && !ends_statement(lines[first - 1]))
        --first;
    while (last + 1 < static_cast<int>(lines.size()) && !ends_statement(lines[last]))
        ++last;
    std::string code;
    for (int i = first; i <= last; ++i)
        code += squeeze(lines[i]);
    return code;
}

TEST_F(Failure, SweepOverEveryInjectableCall)
{
    ASSERT_EQ(attach(), 0);
    long total = host.injectable_calls(-2);
    ASSERT_GT(total, 20);
    expect_clean_after_unload();
    for (long k = 1; k <= total; ++k) {
        SetUp();
        host.plan({-2, k});
        int r = attach();
        auto inj = host.injected();
        ASSERT_EQ(inj.size(), 1u) << k;
        std::string code = call_site_code(inj[0]);
        SCOPED_TRACE("injectable call " + std::to_string(k) + " at " + inj[0] + ":" + code);
        const SweepRow *row = nullptr;
        for (const SweepRow &s : sweep_rows)
            if (inj[0].rfind(s.file, 0) == 0 && code.find(squeeze(s.code)) != std::string::npos)
                row = &s;
        ASSERT_NE(row, nullptr) << "a call the table does not know";
        if (row->outcome == Outcome::fails) {
            EXPECT_NE(r, 0) << rig.console_text();
        } else if (row->outcome == Outcome::attaches) {
            EXPECT_EQ(r, 0) << rig.console_text();
        }
        for (const std::string &m : row->messages)
            EXPECT_TRUE(rig.has_console(m)) << rig.console_text();
        // Every attach that fails says so on the console.
        if (r != 0 && !host.attach_results().empty() && host.probe_results().at(0) == 0) {
            bool said = false;
            for (auto &l : host.console())
                said |= l.text.find(" at pci bus ") == std::string::npos;
            EXPECT_TRUE(said) << rig.console_text();
        }
        if (code.find("kh_pci_config_setup(cfp_of(context)") != std::string::npos) {
            bool named = false;
            for (auto &l : host.console())
                named |= l.text.rfind("u3hba0: PCI configuration ", 0) == 0 &&
                         l.text.ends_with(" failed");
            EXPECT_TRUE(named) << rig.console_text();
        }
        expect_clean_after_unload();
    }
}

// A lost configuration write and a read answering 0 during bring-up (the
// 11th and the 36th injectable call of this adapter's attach).
TEST_F(Failure, ConfigurationAccessFailsTheAttach)
{
    struct Case {
        long nth;
        const char *message;
    };
    for (Case c : {Case{11, "u3hba0: PCI configuration write of register 0x40 failed"},
                   Case{36, "u3hba0: PCI configuration read of register 0x40 failed"}}) {
        SCOPED_TRACE(c.nth);
        SetUp();
        host.plan({0, c.nth});
        EXPECT_NE(attach(), 0);
        EXPECT_TRUE(rig.has_console(c.message)) << rig.console_text();
        for (auto &s : rig.slots)
            EXPECT_TRUE(s->chip.violations.empty()) << s->chip.violations[0];
        expect_clean_after_unload();
    }
}

struct Override {
    const char *name;
    std::map<std::string, int> result;
    bool hilevel;
    std::vector<std::string> messages;
};

const Override overrides[] = {
    {"setup", {{"HIMSetupAdapterTSCB", 1}}, false, {"HIM SetupAdapterTSCB failed  "}},
    {"verify", {{"HIMVerifyAdapter", 1}}, false, {" This adapter is not verified by HIM"}},
    {"memory", {{"HIMSetMemoryPointer", 1}}, false, {"Mem Not accepted(PID=0x8f9005) "}},
    {"initialize", {{"HIMInitialize", 1}}, false, {"HIMInitialize failed PID=0x8f9005  "}},
    {"hilevel", {}, true, {"u3hba : high level interupts are not supported\n"}},
};

class Overrides : public Failure, public ::testing::WithParamInterface<int>
{
};

TEST_P(Overrides, FailWithTheirMessage)
{
    const Override &o = overrides[GetParam()];
    rig.result = o.result;
    host.set_hilevel(0, o.hilevel);
    EXPECT_NE(attach(), 0);
    for (const std::string &m : o.messages)
        EXPECT_TRUE(rig.has_console(m)) << rig.console_text();
    expect_clean_after_unload();
}

INSTANTIATE_TEST_SUITE_P(Table, Overrides,
                         ::testing::Range(0, static_cast<int>(std::size(overrides))),
                         [](const auto &info) { return std::string(overrides[info.param].name); });

TEST_F(Failure, UnlockedBlockTriedAtSizeThenMinimum)
{
    // Index 6 asks with granularity 0 and its minimum equal to its size.
    rig.fail_allocs[6] = 2; // each attempt fails at its first allocation
    EXPECT_NE(attach(), 0);
    ASSERT_GE(rig.answers.size(), 7u);
    EXPECT_EQ(rig.answers[6].granularity, 0u);
    EXPECT_EQ(rig.answers[6].minimum, rig.answers[6].size);
    EXPECT_EQ(rig.given.size(), 6u); // index 6 never handed over
    expect_clean_after_unload();
}

TEST_F(Failure, UnlockedBlockSecondAttemptSucceeds)
{
    rig.fail_allocs[6] = 1;
    EXPECT_EQ(attach(), 0);
    ASSERT_EQ(rig.given.size(), 7u);
    EXPECT_EQ(rig.given[6].size, rig.answers[6].minimum);
    expect_clean_after_unload();
}

TEST_F(Failure, LockedBlockIsNotRetriedBelowItsMinimum)
{
    rig.minimum[5] = 412;
    rig.fail_allocs[5] = 1;
    EXPECT_NE(attach(), 0);
    for (const MemGiven &g : rig.given)
        EXPECT_NE(g.index, 5);
    expect_clean_after_unload();
}

TEST_F(Failure, LockedBlockRetriedAtTheHalvedPowerOfTwo)
{
    rig.minimum[5] = 256;
    rig.fail_allocs[5] = 1;
    attach();
    bool at256 = false;
    for (const MemGiven &g : rig.given)
        at256 |= g.index == 5 && g.size == 256;
    EXPECT_TRUE(at256);
    expect_clean_after_unload();
}

TEST_F(Failure, ScanThatNeverCompletes)
{
    rig.scan_never_completes = true;
    rig.result["AP_AutoConfigTimeout"] = 1; // a 2-second budget
    EXPECT_NE(attach(), 0);
    EXPECT_TRUE(rig.has_console("u3hba_IobSpecial: u3hba_poll_request timeout "))
        << rig.console_text();
    EXPECT_TRUE(rig.has_console("u3hba 0: u3hba_attach_PAC failed !")) << rig.console_text();
    expect_clean_after_unload();
}

TEST_F(Failure, InitFailsCleanly)
{
    host.plan({-1, 1}); // the framework registration of _init
    EXPECT_NE(attach(), 0);
    EXPECT_FALSE(host.loaded());
    expect_clean_after_unload();
}

} // namespace
