// Adapter record and configuration: the configuration read, SCB count,
// memory table and its take-over, and the external SCB RAM switch.
#include <gtest/gtest.h>

#include "fixture.h"

using testosm::HwAdapter;
using u3hbatest::chip_l;

// Runs the configuration step alone on a chip found in reset, so the record must hold defaults and
// ask for both an initialisation and a bus reset.
TEST(U3hbaConfig, ColdLanternDefaults)
{
    HwAdapter ad(chip_l(true));
    ASSERT_EQ(ad.configure(), 0);
    SCSI_HHCB *h = ad.hhcb;
    EXPECT_EQ(h->firmwareMode, SCSI_FMODE_STANDARD160M);
    EXPECT_EQ(h->deviceID, 0x008f);
    EXPECT_EQ(h->hardwareRevision, 1);
    EXPECT_EQ(h->hhcbReserve.flags.initNeeded, 1);
    EXPECT_EQ(h->flags.resetSCSI, 1);
    EXPECT_EQ(h->deviceTable[15].flags.resetSCSI, 1);
    EXPECT_EQ(h->hostScsiID, 7);
    EXPECT_EQ(h->maxDevices, 16);
    EXPECT_EQ(h->threshold, 0x77);
    // Counted in units of 500 us, so 2000 is 1 s; the bring-up waits twice this after a bus reset.
    EXPECT_EQ(h->resetDelay, 2000u);
    EXPECT_EQ(h->SubSystemIDValues.maxScsiRate, 2);
    EXPECT_EQ(h->SubSystemIDValues.seepromType, 3);
    EXPECT_EQ(h->hhcbReserve.se2Type, 1);
    EXPECT_EQ(h->hhcbReserve.flags.autoTerminationMode, 2);
    EXPECT_EQ(h->flags2.updateTermLevel, 1);
    EXPECT_EQ(h->flags.expSupport, 1);
    // All 16 targets of the wide bus get the same starting values. The rate 0x42 goes with this
    // board; the next test shows boards that start with another.
    for (int i = 0; i < 16; i++) {
        EXPECT_EQ(h->deviceTable[i].harScsiRate, 0x42);
        EXPECT_EQ(h->deviceTable[i].harScsiOffset, 0x7f);
        EXPECT_EQ(h->deviceTable[i].scsiOption, 0x81);
        EXPECT_EQ(h->deviceTable[i].flags.stcSupport, 1);
    }
    EXPECT_EQ(ad.chip.regs[HCNTRL], CHIPRST) << "the state found is written back";
    EXPECT_TRUE(ad.chip.violations.empty());
}

// The first two rows share a subsystem ID and differ only in the device ID: 0x008f keeps rate
// 0x42, while 0x0080 takes the lower 0x13 from the subsystem ID. The OEM flag is set only in the
// row whose subsystem vendor half is 0x0e11.
TEST(U3hbaConfig, BoardFeaturesFromDeviceOrSubsystemID)
{
    struct Row {
        std::uint16_t device;
        std::uint32_t subsystem;
        HIM_UEXACT8 rate;
        HIM_UEXACT8 oem;
    };
    // Subsystem ID 0x0040: maxScsiRate 0, autoTerm 1.
    const Row rows[] = {{0x008f, 0x00409004, 0x42, 0},
                        {0x0080, 0x00409004, 0x13, 0},
                        {0x0081, 0x00500e11, 0x15, 1},
                        {0x0082, 0x00509004, 0x42, 0}};
    for (const Row &r : rows) {
        adsim::ChipConfig c = chip_l(true);
        c.pci_id = (std::uint32_t{r.device} << 16) | 0x9005;
        c.subsystem = r.subsystem;
        HwAdapter ad(c);
        ASSERT_EQ(ad.configure(), 0);
        EXPECT_EQ(ad.hhcb->deviceTable[0].harScsiRate, r.rate) << std::hex << r.device;
        EXPECT_EQ(ad.hhcb->OEMHardware, r.oem);
    }
}

// External RAM smaller than 256 SCBs repeats itself across the SCB numbers, and the count is found
// from where it repeats. The result is one less than the RAM holds: 16 gives 15. Only the full 256
// also turns multiTaskLun on.
TEST(U3hbaConfig, ScbCountFromAliasing)
{
    struct Row {
        int external;
        HIM_UEXACT8 count;
        bool multiTaskLun;
    };
    const Row rows[] = {
        {16, 15, false}, {32, 31, false}, {64, 63, false}, {128, 127, false}, {256, 255, true}};
    for (const Row &r : rows) {
        HwAdapter ad(chip_l(true, r.external));
        ASSERT_EQ(ad.configure(), 0);
        EXPECT_EQ(ad.hhcb->numberScbs, r.count) << r.external;
        EXPECT_EQ(ad.hhcb->numberHWScbs, r.count);
        EXPECT_EQ(ad.hhcb->flags.multiTaskLun, r.multiTaskLun ? 1 : 0);
        // The pattern bytes were put back and internal SCB RAM is selected again.
        EXPECT_EQ(ad.chip.regs[SCBRAMCTL] & INTSCBSELECT, INTSCBSELECT);
        // SCB 255 lands on slot 255 modulo the RAM size, for example slot 15 of 16 or slot 31 of
        // 32. Its first byte must be 0 again after the probe.
        EXPECT_EQ(ad.chip.external_ram[255 % r.external][0], 0);
    }
    // Without external RAM there is nothing to probe, and the swapping mode takes 255.
    HwAdapter swp(chip_l(false));
    ASSERT_EQ(swp.configure(), 0);
    EXPECT_EQ(swp.hhcb->firmwareMode, SCSI_FMODE_SWAPPING160M);
    EXPECT_EQ(swp.hhcb->numberScbs, 255);
}

// Starts from HCNTRL 0x41 and collects the HCNTRL writes in order. A woken chip counts as
// uninitialised, just like one found in reset.
TEST(U3hbaConfig, PowerDownChipIsWokenBeforeItIsConfigured)
{
    adsim::ChipConfig c = chip_l(true);
    c.hcntrl_power_on = 0x41;
    HwAdapter ad(c);
    ASSERT_EQ(ad.configure(), 0);
    std::vector<std::uint8_t> hcntrl;
    for (const adsim::RegWrite &w : ad.chip.watched)
        if (w.reg == HCNTRL)
            hcntrl.push_back(w.value);
    ASSERT_GE(hcntrl.size(), 2u);
    // The value found is not restored here, unlike on a cold chip, where CHIPRST is written back:
    // the chip has to stay awake.
    EXPECT_EQ(hcntrl.back(), 0x00);
    EXPECT_EQ(ad.hhcb->hhcbReserve.flags.initNeeded, 1);
    EXPECT_EQ(ad.hhcb->flags.resetSCSI, 1);
    // The first write in the configuration read itself is the wake-up.
    bool woke = false;
    for (std::uint8_t v : hcntrl)
        woke |= v == 0x00;
    EXPECT_TRUE(woke);
}

// The registers are set after the adapter is built and before configure() reads them. ID 6 and
// threshold 0x55 differ from the cold defaults 7 and 0x77, so defaults used by mistake would show.
TEST(U3hbaConfig, RunningChipIsConfiguredFromItsRegisters)
{
    adsim::ChipConfig c = chip_l(true);
    c.hcntrl_power_on = 0x00; // a BIOS left it running
    HwAdapter ad(c);
    ad.chip.regs[OWNID] = 0x06;
    // 0x20 is the parity bit and 0x08 makes the selection time-out code 1, matching the two flags
    // checked below.
    ad.chip.regs[SXFRCTL1] = 0x08 | 0x20;
    ad.chip.regs[FIFOTHRESH] = 0x55;
    ASSERT_EQ(ad.configure(), 0);
    EXPECT_EQ(ad.hhcb->hhcbReserve.flags.initNeeded, 0);
    EXPECT_EQ(ad.hhcb->flags.resetSCSI, 0);
    EXPECT_EQ(ad.hhcb->hostScsiID, 6);
    EXPECT_EQ(ad.hhcb->flags.selTimeout, 1);
    EXPECT_EQ(ad.hhcb->flags.scsiParity, 1);
    EXPECT_EQ(ad.hhcb->threshold, 0x55);
}

// SBLKCTL 0x08 lacks the 0x02 that marks a wide bus. Targets 0 to 7 then lose the 0x80 of the wide
// option value 0x81, and entries from 8 on get no options at all.
TEST(U3hbaConfig, NarrowBusHasEightTargets)
{
    adsim::ChipConfig c = chip_l(true);
    c.sblkctl = 0x08;
    HwAdapter ad(c);
    ASSERT_EQ(ad.configure(), 0);
    EXPECT_EQ(ad.hhcb->maxDevices, 8);
    EXPECT_EQ(ad.hhcb->deviceTable[0].scsiOption, 0x01);
    EXPECT_EQ(ad.hhcb->deviceTable[8].scsiOption, 0x00);
}

// The sizes follow from the SCB count n: (n + 1) x 8 for the done queue, n x 64 for the SCB array
// and n x 8 for the active pointers. For n = 31 that is 256, 1984 and 248.
TEST(U3hbaConfig, MemoryTable)
{
    struct Row {
        HIM_UEXACT8 mode, scbs;
        HIM_UEXACT16 doneq, array, active;
    };
    const Row rows[] = {{SCSI_FMODE_SWAPPING160M, 255, 2048, 16320, 2040},
                        {SCSI_FMODE_STANDARD160M, 31, 256, 1984, 248},
                        {SCSI_FMODE_STANDARD160M, 63, 512, 4032, 504}};
    for (const Row &r : rows) {
        SCSI_MEMORY_TABLE t{};
        // Entry 3 is filled in before the call to show that the routine keeps its size and copies
        // it into the minimum.
        t.memory[3].memorySize = 40;
        SCSIHGetMemoryTable(r.mode, r.scbs, &t);
        EXPECT_EQ(t.memory[0].memorySize, r.doneq);
        EXPECT_EQ(t.memory[0].minimumSize, r.doneq);
        EXPECT_EQ(t.memory[0].memoryCategory, 1);
        EXPECT_EQ(t.memory[0].memoryAlignment, 0xff);
        EXPECT_EQ(t.memory[1].memorySize, r.array);
        // The minimum of 256 bytes is four SCBs of 64, which is why an array of 192 bytes is
        // refused in the shrink tests.
        EXPECT_EQ(t.memory[1].minimumSize, 256);
        EXPECT_EQ(t.memory[1].granularity, 64);
        EXPECT_EQ(t.memory[1].memoryAlignment, 63);
        EXPECT_EQ(t.memory[1].memoryType, 1);
        EXPECT_EQ(t.memory[2].memorySize, r.active);
        EXPECT_EQ(t.memory[2].memoryCategory, 0);
        EXPECT_EQ(t.memory[2].memoryAlignment, 7);
        EXPECT_EQ(t.memory[3].memorySize, 40) << "left as found";
        EXPECT_EQ(t.memory[3].minimumSize, 40);
    }
}

// Checks the count after the configuration step alone, including a size that is no power of two:
// 6400 / 64 = 100 SCBs would fit, and the count drops to 63. The full sizes 16320 and 1984 keep
// 255 and 31.
TEST(U3hbaConfig, MemoryShrink)
{
    struct Row {
        bool standard;
        long bytes;
        HIM_UEXACT8 result, scbs;
    };
    const Row rows[] = {{false, 16320, 0, 255}, {false, 8192, 0, 127}, {false, 6400, 0, 63},
                        {false, 256, 0, 3},     {false, 192, 1, 0},    {true, 1984, 0, 31},
                        {true, 1024, 0, 15},    {true, 256, 1, 0}};
    for (const Row &r : rows) {
        testosm::BringUpOptions o;
        o.scb_array_bytes = r.bytes;
        HwAdapter ad(chip_l(r.standard), o);
        EXPECT_EQ(ad.configure(), r.result) << r.standard << " " << r.bytes;
        if (r.result == 0) {
            EXPECT_EQ(ad.hhcb->numberScbs, r.scbs);
        }
    }
}

// Enable and disable return the state before the call, 1 meaning external RAM was already
// selected, so a caller can put it back. The calls here depend on one another and must stay in
// this order.
TEST(U3hbaConfig, ExternalScbRamSwitch)
{
    HwAdapter ad(chip_l(true));
    ad.attach();
    // The mode must be set before the environment is set up, because configure(), which would
    // choose it, is not run here.
    ad.hhcb->firmwareMode = SCSI_FMODE_STANDARD160M;
    SCSIhSetupEnvironment(ad.hhcb);
    EXPECT_EQ(SCSIHExtScbRAMAvail(ad.hhcb), 1);
    EXPECT_EQ(SCSIHEnableExtScbRam(ad.hhcb), 0);
    EXPECT_EQ(ad.chip.regs[SCBRAMCTL] & INTSCBSELECT, 0);
    EXPECT_EQ(SCSIHEnableExtScbRam(ad.hhcb), 1);
    EXPECT_EQ(SCSIHDisableExtScbRam(ad.hhcb), 1);
    EXPECT_EQ(ad.chip.regs[SCBRAMCTL] & INTSCBSELECT, INTSCBSELECT);
    HwAdapter none(chip_l(false));
    none.attach();
    EXPECT_EQ(SCSIHExtScbRAMAvail(none.hhcb), 0);
    // Without external RAM the call also returns 0, so a 0 alone does not show that the switch
    // took place.
    EXPECT_EQ(SCSIHEnableExtScbRam(none.hhcb), 0);
}

// The device ID and PCI device number are written straight into the records, so the capability
// routine can be tried on IDs the chip model does not present. The index within a group varies
// with the device number, while autoTerm is 1 in every row.
TEST(U3hbaConfig, OlderFamilyCapabilities)
{
    // maxScsiRate 3 for the 0x7870 and 0x7550 bases.
    struct Row {
        HIM_UEXACT16 device;
        HIM_UINT8 deviceNumber;
        HIM_UINT16 maxRate, seeprom, channels, index, multifunction, seDiff;
    };
    const Row rows[] = {{0x7870, 0, 3, 1, 0, 0, 0, 0}, {0x7873, 3, 3, 2, 2, 2, 0, 0},
                        {0x7883, 8, 1, 2, 2, 1, 0, 0}, {0x7872, 4, 3, 1, 1, 0, 0, 0},
                        {0x7882, 5, 1, 1, 1, 1, 0, 0}, {0x7876, 0, 3, 2, 3, 0, 0, 1},
                        {0x7895, 0, 1, 1, 1, 0, 1, 0}, {0x7550, 0, 3, 1, 0, 0, 0, 0},
                        {0x7884, 0, 1, 1, 0, 0, 0, 1}};
    for (const Row &r : rows) {
        HwAdapter ad(chip_l(true));
        ad.attach();
        ad.tscb->hostAddress.pciAddress.deviceNumber = r.deviceNumber;
        ad.hhcb->deviceID = r.device;
        SCSIhGetCapability(ad.hhcb);
        const SCSI_SUBSYSTEM_ID_VALUES &s = ad.hhcb->SubSystemIDValues;
        EXPECT_EQ(s.maxScsiRate, r.maxRate) << std::hex << r.device;
        EXPECT_EQ(s.seepromType, r.seeprom) << std::hex << r.device;
        EXPECT_EQ(s.scsiChannels, r.channels) << std::hex << r.device;
        EXPECT_EQ(ad.hhcb->indexWithinGroup, r.index) << std::hex << r.device;
        EXPECT_EQ(s.multifunction, r.multifunction) << std::hex << r.device;
        EXPECT_EQ(s.seDiff, r.seDiff) << std::hex << r.device;
        EXPECT_EQ(s.autoTerm, 1);
    }
}

// The count asked for is lowered to the largest 2^n - 1 within it, and to what the hardware has:
// 100 gives 63 in the swapping mode but 31 in the standard mode with its 32 external SCBs. 4 still
// gives 3, and 3 is refused as an illegal change.
TEST(U3hbaConfig, AskedScbCountIsTakenAsTheConfigurationEntryTakesIt)
{
    struct Row {
        bool standard;
        int asked;
        int result;
        HIM_UEXACT8 scbs, qsize;
    };
    const Row rows[] = {{false, 255, 0, 255, 6}, {false, 100, 0, 63, 4},
                        {false, 4, 0, 3, 0},     {false, 3, HIM_ILLEGAL_CHANGE, 0, 0},
                        {true, 100, 0, 31, 3},   {true, 16, 0, 15, 2}};
    for (const Row &r : rows) {
        testosm::BringUpOptions o;
        o.max_scbs = r.asked;
        HwAdapter ad(chip_l(r.standard), o);
        EXPECT_EQ(ad.bring_up(), r.result) << r.standard << " " << r.asked;
        if (r.result != 0)
            continue;
        EXPECT_EQ(ad.hhcb->numberScbs, r.scbs) << r.asked;
        // The memory request must follow the lowered count and not the one asked for: 100 becomes
        // 63, so (63 + 1) x 8 = 512 bytes.
        EXPECT_EQ(ad.memory_asked[0], (r.scbs + 1u) * 8) << r.asked;
        EXPECT_EQ(ad.chip.regs[QOFFCTL] & 7, r.qsize) << r.asked;
    }
}

// Reading the configuration touches registers that need a paused sequencer, so the read has to
// pause the program and release it at the end without a finding from the chip model.
TEST(U3hbaConfig, ConfigurationReadOfARunningSequencerPausesItAndLetsItGo)
{
    for (bool standard : {true, false}) {
        adsim::ChipConfig c = chip_l(standard);
        c.hcntrl_power_on = 0x00; // a BIOS left the program running
        HwAdapter ad(c);
        u3hbatest::run_standard_program(ad.chip);
        // Asserted first, because the check at the end proves nothing unless the program was
        // executing before the read.
        ASSERT_TRUE(ad.chip.executing());
        ASSERT_EQ(ad.configure(), 0);
        EXPECT_TRUE(ad.chip.violations.empty()) << ad.chip.violations.front();
        EXPECT_TRUE(ad.chip.executing()) << "running again at the end";
        EXPECT_EQ(ad.chip.read(HCNTRL), 0x00);
        EXPECT_EQ(ad.hhcb->numberScbs, standard ? 31 : 255);
    }
}
