// Load, probe, attach, scan, targets, detach and unload against the real
// interface module and the chip model.
#include <gtest/gtest.h>

#include <algorithm>

#include "rig.h"

using namespace drvtest;

namespace
{

// Checks the order of the module calls, the memory handshake, the keys under which targets are
// kept, and the refusal to detach or unload while a target is in use. The Attach fixture resets
// the shared Rig but adds no adapter, so a test adds its own before rig.load() probes and attaches
// them. TearDown() unloads if the test has not, then expects no faults or violations and a zero
// ledger. TwoAdapters reuses the fixture with a bool that picks which adapter goes first.
constexpr std::uint8_t kHcntrl = 0x87, kInten = 0x02;

struct Attach : ::testing::Test {
    Rig &rig = Rig::get();
    kh::Host &host = kh::Host::get();
    void SetUp() override { rig.reset(); }
    void TearDown() override
    {
        if (host.loaded()) {
            EXPECT_EQ(rig.unload(), 0);
        }
        // The streamed part is evaluated only when the expectation fails, so faults()[0] is never
        // read from an empty list.
        EXPECT_TRUE(host.faults().empty()) << host.faults()[0].kind << ": " << host.faults()[0].text
                                           << " at " << host.faults()[0].site;
        EXPECT_TRUE(rig.violations.empty()) << rig.violations[0];
        EXPECT_TRUE(host.total().zero()) << host.total().line();
        for (auto &s : rig.slots)
            EXPECT_TRUE(s->chip.violations.empty()) << s->chip.violations[0];
    }
};

TEST_F(Attach, ProbeAttachInTheModulesOrder)
{
    rig.add_adapter(0x008F9005).add_disk(0);
    rig.add_adapter(0x00909005);
    ASSERT_EQ(rig.load(), 0);
    // The second chip is turned down at probe with 6, so this load covers both an accepted and a
    // refused ID.
    EXPECT_EQ(host.probe_results(), (std::vector<int>{0, 6}));
    EXPECT_EQ(host.attach_results().at(0), 0) << rig.console_text();
    // Commands other than attach and detach proper fail at once.
    EXPECT_EQ(u3hba_attach(host.node(1), 1), KH_FAILURE);
    EXPECT_EQ(u3hba_attach(host.node(1), 2), KH_FAILURE);
    EXPECT_EQ(u3hba_detach(host.node(0), 1), KH_FAILURE);
    EXPECT_EQ(u3hba_detach(host.node(0), 2), KH_FAILURE);

    // The calling order the module expects, first occurrences.
    const std::vector<std::string> order = {
        "HIMGetNextHostDeviceType", "HIMCreateInitializationTSCB",
        "HIMGetConfiguration",      "HIMSizeAdapterTSCB",
        "HIMCreateAdapterTSCB",     "HIMSetupAdapterTSCB",
        "HIMVerifyAdapter",         "HIMCheckMemoryNeeded",
        "HIMSetMemoryPointer",      "HIMInitialize",
        "HIMProfileAdapter",        "HIMQueueIOB"};
    std::size_t at = 0;
    // Matches `order` as a subsequence: `at` moves on only at the next expected name, so repeats
    // and other calls in between do no harm. When it stops early, order[at] is the first name not
    // found in its place.
    for (const std::string &c : rig.calls)
        if (at < order.size() && c == order[at])
            ++at;
    EXPECT_EQ(at, order.size()) << "stopped before " << (at < order.size() ? order[at] : "");

    // Handshake: indexes 0..7 asked, 0..6 given; 5 locked 412 bytes, 16-aligned in both spaces.
    ASSERT_EQ(rig.answers.size(), 8u);
    // The answer of size 0 ends the handshake and is not followed by a block, hence eight answers
    // but seven blocks.
    EXPECT_EQ(rig.answers.back().size, 0u);
    ASSERT_EQ(rig.given.size(), 7u);
    // Position 5 is also index 5, because each index is handed over once and in order.
    const MemGiven &b5 = rig.given[5];
    EXPECT_EQ(b5.category, HIM_MC_LOCKED);
    EXPECT_EQ(b5.size, 412u);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(b5.block) & 15, 0u);
    u3hba_config_t *cfp = rig.cfp(0);
    HIM_BUS_ADDRESS bus = 0;
    // Looks up the block's bus address through the driver's own DMA list. If nothing matches, bus
    // stays 0, which would pass the alignment test, so the check against 0 is needed as well.
    for (u3hba_dma_info_t *d = cfp->ab_dmainfo; d; d = d->next)
        if (d->virt_addr == b5.block)
            bus = d->phys_addr;
    EXPECT_NE(bus, 0u);
    EXPECT_EQ(bus & 15, 0u);
    EXPECT_EQ(rig.given[6].category, HIM_MC_UNLOCKED);

    // Bring-up blocks are gone; interrupts on; one watchdog of 10 s.
    EXPECT_EQ(cfp->ab_init_buffer, nullptr);
    EXPECT_EQ(cfp->ab_host_address, nullptr);
    EXPECT_EQ(cfp->ab_osm_table, nullptr);
    for (const std::string &l : host.leaks())
        EXPECT_EQ(l.find("1000 bytes"), std::string::npos) << l;
    EXPECT_TRUE(rig.slot(0).chip.regs[kHcntrl] & kInten);
    // The watchdog's 10 s are 1000 ticks, so a tick is 10 ms here.
    EXPECT_EQ(host.pending_timeouts(), (std::vector<kh_clock_t>{1000}));
    EXPECT_EQ(kh::Host::get().last_map_attr(0).devacc_attr_endian_flags, KH_STRUCTURE_LE_ACC);
    EXPECT_EQ(kh::Host::get().last_map_attr(0).devacc_attr_dataorder, KH_STRICTORDER_ACC);
    EXPECT_FALSE(rig.has_console("u3hba_IobSpecial: u3hba_poll_request timeout "));
}

// The model's disks: adapter 0 (Standard) at 0, 3 and 5 with LUNs 0-1;
// adapter 1 (Swapping) at 1 and 2.
struct TwoAdapters : Attach, ::testing::WithParamInterface<bool> {
};

TEST_P(TwoAdapters, ScanAndDetachInEitherOrder)
{
    adsim::PciSlot &a = rig.add_adapter(0x008F9005, true);
    a.add_disk(0);
    a.add_disk(3);
    a.add_disk(5, 0);
    a.add_disk(5, 1);
    adsim::PciSlot &b = rig.add_adapter(0x00CF9005, false);
    b.add_disk(1);
    b.add_disk(2);
    ASSERT_EQ(rig.load(), 0);
    ASSERT_EQ(host.attach_results(), (std::vector<int>{0, 0})) << rig.console_text();
    auto keys = [&](int instance) {
        std::vector<int> k;
        u3hba_config_t *cfp = rig.cfp(instance);
        for (int i = 0; i < U3HBA_KEYS; ++i)
            if (cfp->ha_targetTSH[i]) {
                k.push_back(i);
                EXPECT_EQ(cfp->ha_targetProfile[i]->TP_MaxActiveCommands, 8) << "key " << i;
            }
        return k;
    };
    // Key 21 is LUN 1 of target 5: each LUN step adds 16 to the target number, 5 + 16 = 21. LUN 0
    // keeps the plain target number.
    EXPECT_EQ(keys(0), (std::vector<int>{0, 3, 5, 21}));
    EXPECT_EQ(keys(1), (std::vector<int>{1, 2}));
    // Four targets on the first adapter and two on the second, each adjusted once.
    EXPECT_EQ(rig.counts["HIMAdjustTargetProfile"], 6);
    EXPECT_EQ(rig.cfp(0)->ha_ScsiId, 7);
    int first = GetParam() ? 1 : 0;
    EXPECT_EQ(host.detach(first), 0);
    // Only the entry-table copy, made by the first bring-up, stays until unload.
    kh::Ledger left = host.ledger(first);
    // The copy is charged to instance 0, so one block remains only when that adapter goes first.
    // The kmem fields are then cleared to let zero() judge the other entries.
    EXPECT_EQ(left.kmem, first == 0 ? 1 : 0);
    left.kmem = 0;
    left.kmem_bytes = 0;
    EXPECT_TRUE(left.zero()) << left.line();
    EXPECT_FALSE(rig.slot(first).chip.regs[kHcntrl] & kInten);
    EXPECT_EQ(host.detach(1 - first), 0);
    EXPECT_EQ(rig.unload(), 0);
}

INSTANTIATE_TEST_SUITE_P(Order, TwoAdapters, ::testing::Bool(), [](const auto &info) {
    return info.param ? "second_first" : "first_first";
});

TEST_F(Attach, DetachRefusedWhileATargetIsInitialised)
{
    rig.add_adapter().add_disk(3);
    ASSERT_EQ(rig.load(), 0);
    ASSERT_EQ(host.attach_results().at(0), 0);
    kh_dev_t *dip = host.node(0);
    int probe = -1;
    EXPECT_EQ(sf_attach_target(dip, 7, 0, &probe), nullptr);  // the adapter's own ID
    EXPECT_EQ(sf_attach_target(dip, 17, 0, &probe), nullptr); // beyond the targets
    sf_device *none = sf_attach_target(dip, 4, 0, &probe);    // no handle: no response
    ASSERT_NE(none, nullptr);
    EXPECT_EQ(probe, SF_PROBE_NORESP);
    // A target that does not respond still yields a device, which has to be detached like any
    // other.
    sf_detach_target(none);
    sf_device *sd = sf_attach_target(dip, 3, 0, &probe);
    ASSERT_NE(sd, nullptr);
    // Counts just target 3; the detached probe of target 4 has left nothing behind.
    EXPECT_EQ(rig.cfp(0)->ab_child, 1);
    EXPECT_EQ(host.detach(0), KH_FAILURE);
    // The refused detach must have released the lock on its way out; otherwise later attaches and
    // detaches would block.
    EXPECT_FALSE(kh_mutex_owned(&u3hba_global_mutex));
    kh_mutex_enter(&u3hba_global_mutex); // and nobody else holds it
    kh_mutex_exit(&u3hba_global_mutex);
    EXPECT_EQ(rig.unload(), KH_EBUSY); // the module stays
    // Detaching the target lifts the refusal, so the same detach and unload now succeed.
    sf_detach_target(sd);
    EXPECT_EQ(host.detach(0), 0);
    EXPECT_EQ(rig.unload(), 0);
    EXPECT_EQ(sf_live_trans(), 0);
}

TEST_F(Attach, RepeatedLoadAndUnload)
{
    rig.add_adapter().add_disk(0);
    // The rounds share one adapter with no rig.reset() between them, so driver state left over
    // from one round would show up in the next.
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(rig.load(), 0);
        ASSERT_EQ(host.attach_results().at(0), 0) << rig.console_text();
        ASSERT_EQ(rig.unload(), 0);
        EXPECT_TRUE(host.total().zero()) << host.total().line();
        EXPECT_TRUE(host.leaks().empty());
        // Must be null again, since a pointer kept past unload would refer to the freed table
        // copy.
        EXPECT_EQ(u3hba_ThisHimFuncPtr, nullptr);
    }
}

} // namespace
