// The OS callbacks: mapping attributes, register sets, bus addresses, PCI
// configuration access, NVRAM hooks and every event row.
#include <gtest/gtest.h>

#include "rig.h"
#include "xlm.h"

using namespace drvtest;

namespace
{

struct Osm : ::testing::Test {
    Rig &rig = Rig::get();
    kh::Host &host = kh::Host::get();
    HIM_OSM_FUNC_PTRS t{};
    u3hba_config_t *cfp = nullptr;
    void SetUp() override
    {
        rig.reset();
        rig.add_adapter().add_disk(0);
        ASSERT_EQ(rig.load(), 0);
        ASSERT_EQ(host.attach_results().at(0), 0);
        u3hba_FillOutOSMPointers(&t);
        cfp = rig.cfp(0);
        host.clear_console();
    }
    void TearDown() override
    {
        EXPECT_EQ(rig.unload(), 0);
        EXPECT_TRUE(host.total().zero()) << host.total().line();
        EXPECT_TRUE(host.faults().empty())
            << host.faults()[0].kind << ": " << host.faults()[0].text;
        EXPECT_TRUE(rig.violations.empty()) << rig.violations[0];
    }
    bool wait_flag_clear(std::uint8_t bits)
    {
        return host.run_until([&] { return !(cfp->ab_flag & bits); },
                              host.now_ns() + 60'000'000'000ull);
    }
};

TEST_F(Osm, TableHasVersionAndEverySlot)
{
    EXPECT_EQ(t.versionNumber, 1u);
    auto *slots = reinterpret_cast<void **>(reinterpret_cast<char *>(&t) + 8);
    for (int i = 0; i < 31; ++i)
        EXPECT_NE(slots[i], nullptr) << "slot " << i + 1;
}

struct AttrRow {
    HIM_UINT16 bits;
    std::uint16_t endian;
    std::uint8_t order;
};
const AttrRow attr_rows[] = {
    {0x00, KH_NEVERSWAP_ACC, KH_STRICTORDER_ACC},
    {0x01, KH_STRUCTURE_BE_ACC, KH_STRICTORDER_ACC},
    {0x02, KH_STRUCTURE_LE_ACC, KH_STRICTORDER_ACC},
    {0x03, KH_STRUCTURE_BE_ACC, KH_STRICTORDER_ACC},
    {0x06, KH_STRUCTURE_LE_ACC, KH_STRICTORDER_ACC},
    {0x08, KH_NEVERSWAP_ACC, KH_MERGING_OK_ACC},
    {0x10, KH_NEVERSWAP_ACC, KH_LOADCACHING_OK_ACC},
    {0x20, KH_NEVERSWAP_ACC, KH_STORECACHING_OK_ACC},
    {0x18, KH_NEVERSWAP_ACC, KH_MERGING_OK_ACC},
    {0x2c, KH_NEVERSWAP_ACC, KH_STRICTORDER_ACC},
};

TEST_F(Osm, MappingAttributesAndRanges)
{
    long maps = host.total().maps;
    for (const AttrRow &row : attr_rows) {
        SCOPED_TRACE(row.bits);
        HIM_IO_HANDLE h{};
        ASSERT_EQ(t.OSMMapIOHandle(cfp, 0, 0, 256, 0, row.bits, &h), 0);
        EXPECT_EQ(host.last_map_attr(0).devacc_attr_endian_flags, row.endian);
        EXPECT_EQ(host.last_map_attr(0).devacc_attr_dataorder, row.order);
        EXPECT_EQ(h.attributes, row.bits);
        EXPECT_EQ(h.cfp, cfp);
        EXPECT_EQ(host.total().maps, maps + 1);
        EXPECT_EQ(t.OSMReleaseIOHandle(cfp, h), 0);
        EXPECT_EQ(host.total().maps, maps);
    }
    HIM_IO_HANDLE h{};
    EXPECT_EQ(t.OSMMapIOHandle(cfp, 7, 0, 256, 0, 2, &h), 1); // range index above 6
    EXPECT_EQ(t.OSMMapIOHandle(cfp, 3, 0, 256, 0, 2, &h), 1); // no such register set
    EXPECT_EQ(t.OSMMapIOHandle(cfp, 1, 0, 512, 0, 2, &h), 1); // longer than the window
    EXPECT_EQ(host.total().maps, maps);
    EXPECT_EQ(t.OSMMapIOHandle(nullptr, 0, 0, 256, 0, 2, &h), 1);
    EXPECT_TRUE(rig.has_console(" OSM Map IO cannot recognize osmContext"));
    unsigned rn = 99;
    EXPECT_EQ(u3hba_get_reg_prop_index(cfp, 1, &rn), 1);
    EXPECT_EQ(rn, 2u); // the memory BAR's entry
    EXPECT_EQ(u3hba_get_reg_prop_index(cfp, 7, &rn), 0);
}

TEST_F(Osm, BusAddressesOfLockedBlocksAndSenseBytes)
{
    u3hba_dma_info_t *locked = nullptr, *unlocked = nullptr;
    for (u3hba_dma_info_t *d = cfp->ab_dmainfo; d; d = d->next)
        (d->type == 0 ? locked : unlocked) = d;
    ASSERT_NE(locked, nullptr);
    ASSERT_NE(unlocked, nullptr);
    auto *v = static_cast<std::uint8_t *>(locked->virt_addr);
    EXPECT_EQ(t.OSMGetBusAddress(cfp, 1, v), locked->phys_addr);
    EXPECT_EQ(t.OSMGetBusAddress(cfp, 1, v + locked->size - 1),
              locked->phys_addr + locked->size - 1);
    EXPECT_EQ(t.OSMGetBusAddress(cfp, 1, v + locked->size), 0u); // one past the end
    EXPECT_EQ(t.OSMGetBusAddress(cfp, 0, unlocked->virt_addr), 0u);

    // A command's sense bytes, found through the outstanding list.
    static std::uint8_t sense[20];
    element_t e{};
    e.virt_addr = sense;
    e.phys_addr = 0x5500001234ull;
    kh_mutex_enter(&cfp->ab_mutex);
    u3hba_append_element(cfp->Ptr_List, &e);
    EXPECT_EQ(t.OSMGetBusAddress(cfp, 1, sense), 0x5500001234ull);
    EXPECT_EQ(u3hba_delete_element(cfp->Ptr_List, sense), 0);
    EXPECT_EQ(u3hba_delete_element(cfp->Ptr_List, sense), 1); // only the dummy is left
    EXPECT_EQ(cfp->Ptr_List->last_element, cfp->Ptr_List->first_element);
    EXPECT_EQ(t.OSMGetBusAddress(cfp, 1, sense), 0u);
    kh_mutex_exit(&cfp->ab_mutex);
    HIM_BUS_ADDRESS a = 0x1000;
    t.OSMAdjustBusAddress(&a, -16);
    EXPECT_EQ(a, 0xff0u);
}

TEST_F(Osm, PciConfigurationAndNvram)
{
    EXPECT_EQ(t.OSMReadPCIConfigurationDword(cfp, 0), 0x008F9005u);
    EXPECT_EQ(t.OSMReadPCIConfigurationWord(cfp, 2), 0x008Fu);
    EXPECT_EQ(t.OSMReadPCIConfigurationByte(cfp, 0), 0x05u);
    long pci = host.total().pci;
    std::size_t writes = rig.slot(0).chip.pci_writes.size();
    host.set_config_fails(0, true);
    EXPECT_EQ(t.OSMReadPCIConfigurationDword(cfp, 0), 0u);
    t.OSMWritePCIConfigurationDword(cfp, 0x40, 0);
    EXPECT_EQ(rig.slot(0).chip.pci_writes.size(), writes); // skipped
    host.set_config_fails(0, false);
    EXPECT_EQ(host.total().pci, pci); // set up and torn down per access
    EXPECT_EQ(t.OSMGetNVSize(cfp), 0u);
    EXPECT_EQ(t.OSMPutNVData(cfp, 0, nullptr, 4), 3);
    EXPECT_EQ(t.OSMGetNVData(cfp, nullptr, 0, 4), 1);
    EXPECT_EQ(t.OSMSaveInterruptState(), 1u);
    std::uint64_t before = host.now_ns();
    t.OSMDelay(cfp, 250);
    EXPECT_EQ(host.now_ns() - before, 250'000u);
}

TEST_F(Osm, EventsThatRescan)
{
    for (HIM_UINT16 ev : {1, 2, 8}) {
        SCOPED_TRACE(ev);
        long queued = rig.counts["HIMQueueIOB"], validated = rig.counts["HIMValidateTargetTSH"];
        kh_mutex_enter(&cfp->ab_mutex);
        t.OSMEvent(cfp, ev, nullptr);
        kh_mutex_exit(&cfp->ab_mutex);
        EXPECT_EQ(rig.counts["HIMQueueIOB"], queued + 1);
        EXPECT_TRUE(wait_flag_clear(U3HBA_SCANNING));
        EXPECT_GT(rig.counts["HIMValidateTargetTSH"],
                  validated);              // the completion validated the slots
        EXPECT_FALSE(cfp->ab_rescan_busy); // the reserved record is back
        EXPECT_NE(cfp->ha_targetTSH[0], nullptr);
    }
    EXPECT_TRUE(host.console().empty()) << rig.console_text();
}

TEST_F(Osm, FreezeUnfreezeChannelFailedAndUnknown)
{
    kh_mutex_enter(&cfp->ab_mutex);
    t.OSMEvent(cfp, HIM_EVENT_FREEZE, nullptr);
    EXPECT_TRUE(cfp->ab_flag & U3HBA_FROZEN);
    t.OSMEvent(cfp, HIM_EVENT_UNFREEZE, nullptr);
    EXPECT_FALSE(cfp->ab_flag & U3HBA_FROZEN);
    t.OSMEvent(cfp, HIM_EVENT_IO_CHANNEL_FAILED, nullptr);
    t.OSMEvent(cfp, 6, nullptr);
    kh_mutex_exit(&cfp->ab_mutex);
    host.pump(); // the deferred soft interrupt runs here, not inside the event
    auto lines = host.console();
    ASSERT_EQ(lines.size(), 2u) << rig.console_text();
    EXPECT_EQ(lines[0].text, "u3hba: HIM_EVENT_IO_CHANNEL_FAILED!\n");
    EXPECT_EQ(lines[0].level, KH_CE_WARN);
    EXPECT_EQ(lines[1].text, " Unknown Asynchronous Event 0x06");
}

TEST_F(Osm, AdapterFailedResetsThenRescans)
{
    long queued = rig.counts["HIMQueueIOB"];
    kh_mutex_enter(&cfp->ab_mutex);
    t.OSMEvent(cfp, HIM_EVENT_HA_FAILED, nullptr);
    kh_mutex_exit(&cfp->ab_mutex);
    EXPECT_TRUE(rig.has_console("HIM_EVENT_HA_FAILED"));
    EXPECT_TRUE(host.run_until([&] { return rig.counts["HIMQueueIOB"] >= queued + 2; },
                               host.now_ns() + 60'000'000'000ull));
    EXPECT_TRUE(wait_flag_clear(U3HBA_SCANNING));
    EXPECT_EQ(rig.nested_backends, 0);
}

TEST_F(Osm, EventRaisedInsideTheBackEnd)
{
    rig.backend_events = {HIM_EVENT_IO_CHANNEL_FAILED};
    // A command-complete interrupt whose front end is made to claim it, so
    // that the back end runs (and raises the event from inside).
    rig.result["HIMFrontEndISR"] = 1;
    long backs = rig.counts["HIMBackEndISR"]; // the bring-up's scan ran its own
    {
        std::lock_guard<std::recursive_mutex> g(*rig.slot(0).lock);
        rig.slot(0).chip.raise_interrupt(0x02);
    }
    host.pump();
    rig.result.erase("HIMFrontEndISR");
    EXPECT_EQ(rig.counts["HIMBackEndISR"] - backs, 1);
    EXPECT_TRUE(rig.has_console("u3hba: HIM_EVENT_IO_CHANNEL_FAILED!\n"))
        << rig.console_text() << " front " << rig.counts["HIMFrontEndISR"] << " back "
        << rig.counts["HIMBackEndISR"] << " poll " << rig.counts["HIMPollIRQ"] << " line "
        << rig.slot(0).line();
}

} // namespace

namespace
{

// A done-queue entry naming no active command makes the module recover the
// channel and report the adapter failed from inside its back end; the reset
// goes out without a waiter (no back end nested in the back end), and the
// rescan that follows leaves the targets in place.
TEST_F(Osm, BogusDoneEntryRaisesAdapterFailed)
{
    auto *a = static_cast<SCSI_ADAPTER_TSCB *>(cfp->ha_adapterTSH);
    SCSI_HHCB_RESERVE &r = a->hhcb.hhcbReserve;
    {
        std::lock_guard<std::recursive_mutex> g(*rig.slot(0).lock);
        HIM_UEXACT8 *e = r.qoutPtrArray + r.qDoneElement * 8;
        e[0] = 0xfe; // no such SCB
        e[7] = r.qDonePass;
        rig.slot(0).chip.raise_interrupt(0x02);
    }
    host.pump();
    EXPECT_TRUE(rig.has_console("HIM_EVENT_HA_FAILED")) << rig.console_text();
    EXPECT_TRUE(host.run_until([&] { return rig.counts["HIMValidateTargetTSH"] > 0; },
                               host.now_ns() + 60'000'000'000ull));
    EXPECT_TRUE(wait_flag_clear(U3HBA_SCANNING | U3HBA_FROZEN));
    EXPECT_EQ(rig.nested_backends, 0);
    EXPECT_NE(cfp->ha_targetTSH[0], nullptr);
}

} // namespace

namespace
{

// An event rescan needs no allocation: it uses the adapter's reserved record.
TEST_F(Osm, EventRescanWhenNothingCanBeAllocated)
{
    long queued = rig.counts["HIMQueueIOB"];
    host.plan({-2, 1, 1000});
    kh_mutex_enter(&cfp->ab_mutex);
    t.OSMEvent(cfp, HIM_EVENT_BUS_RESET, nullptr);
    kh_mutex_exit(&cfp->ab_mutex);
    EXPECT_EQ(rig.counts["HIMQueueIOB"], queued + 1);
    EXPECT_TRUE(wait_flag_clear(U3HBA_SCANNING));
    host.plan({});
}

// A handle the module no longer validates is cleared; its block stays until
// detach (packets made before may still name it). The next rescan that
// finds the LUN creates the target afresh.
TEST_F(Osm, DroppedTargetBlockIsKeptUntilDetach)
{
    void *before = cfp->ha_targetTSH[0];
    ASSERT_NE(before, nullptr);
    rig.result["HIMValidateTargetTSH"] = HIM_TARGET_INVALID;
    kh_mutex_enter(&cfp->ab_mutex);
    t.OSMEvent(cfp, HIM_EVENT_BUS_RESET, nullptr);
    kh_mutex_exit(&cfp->ab_mutex);
    EXPECT_TRUE(wait_flag_clear(U3HBA_SCANNING));
    rig.result.clear();
    EXPECT_EQ(rig.counts["HIMClearTargetTSH"], 1);
    EXPECT_EQ(cfp->ab_orphans, before);
    EXPECT_EQ(cfp->ha_targetTSH[0], nullptr);
    EXPECT_EQ(cfp->ha_targetProfile[0], nullptr);
    kh_mutex_enter(&cfp->ab_mutex);
    t.OSMEvent(cfp, HIM_EVENT_BUS_RESET, nullptr);
    kh_mutex_exit(&cfp->ab_mutex);
    EXPECT_TRUE(wait_flag_clear(U3HBA_SCANNING));
    EXPECT_NE(cfp->ha_targetTSH[0], nullptr);
    EXPECT_EQ(cfp->ab_orphans, before); // freed at detach, with the new block
}

} // namespace

namespace
{

// The module keeps one scan requester: a reset event during a scan waits
// for it, and then scans once more; both requesters are answered.
TEST_F(Osm, ResetEventDuringAScanScansAfterIt)
{
    HIM_IOB *kept = nullptr;
    rig.on_queue = [&](HIM_IOB *iob) {
        if (iob->function != HIM_FN_PROTOCOL_AUTO_CONFIG || kept)
            return false;
        kept = iob;
        return true;
    };
    long queued = rig.counts["HIMQueueIOB"];
    kh_mutex_enter(&cfp->ab_mutex);
    t.OSMEvent(cfp, HIM_EVENT_BUS_RESET, nullptr);
    ASSERT_NE(kept, nullptr);
    t.OSMEvent(cfp, HIM_EVENT_BUS_RESET, nullptr);
    EXPECT_EQ(rig.counts["HIMQueueIOB"], queued + 1); // the second waits for the first
    EXPECT_TRUE(cfp->ab_flag & U3HBA_SCANNING);
    kept->taskStatus = HIM_TASK_GOOD;
    kept->postRoutine(kept);
    EXPECT_EQ(rig.counts["HIMQueueIOB"], queued + 2);
    kh_mutex_exit(&cfp->ab_mutex);
    EXPECT_TRUE(wait_flag_clear(U3HBA_SCANNING));
    EXPECT_EQ(cfp->ab_scan_out, nullptr);
    EXPECT_FALSE(cfp->ab_rescan_pending);
    rig.on_queue = nullptr;
    EXPECT_TRUE(host.console().empty()) << rig.console_text();
}

// Without an adapter handle nothing is queued, and nothing is left held.
TEST_F(Osm, ScanWithoutAHandleHoldsNothing)
{
    kh_mutex_enter(&cfp->ab_mutex);
    HIM_TASK_SET_HANDLE keep = cfp->ha_adapterTSH;
    cfp->ha_adapterTSH = nullptr;
    EXPECT_EQ(u3hba_IobSpecial(cfp, nullptr, HIM_FN_PROTOCOL_AUTO_CONFIG, 0, 0), nullptr);
    cfp->ha_adapterTSH = keep;
    EXPECT_FALSE(cfp->ab_flag & U3HBA_SCANNING);
    EXPECT_EQ(cfp->ab_scan_out, nullptr);
    EXPECT_FALSE(cfp->ab_rescan_busy);
    kh_mutex_exit(&cfp->ab_mutex);
}

} // namespace
