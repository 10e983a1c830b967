// Rate tables and transfer options.
#include <gtest/gtest.h>

#include "fixture.h"

using u3hbatest::Attached;
using u3hbatest::chip_l;

namespace
{
// One request as the driver sees it, built by hand: the HIOB leads to its unit, the unit to the
// host's device table entry, and the descriptor to a local 64-byte SCB that tests read back. The
// pointers aim at the object's own members, so a Unit must stay where it was constructed.
struct Unit {
    SCSI_UNIT_CONTROL unit{};
    SCSI_HIOB hiob{};
    SCSI_SCB_DESCRIPTOR desc{};
    HIM_UEXACT8 scb[64]{};
    Unit(SCSI_HHCB *h, HIM_UEXACT8 id, bool tagged)
    {
        unit.hhcb = h;
        unit.scsiID = id;
        unit.deviceTable = &h->deviceTable[id];
        hiob.unitHandle.targetUnit = &unit;
        hiob.flags.tagEnable = tagged ? 1 : 0;
        hiob.scbDescriptor = &desc;
        // Both chains end in their own marker value, which zero initialisation does not set up.
        hiob.queueNext = SCSI_EMPTY_HIOB;
        desc.scbBuffer.virtualAddress = scb;
        desc.queueNext = SCSI_EMPTY_SCBDESC;
    }
};
} // namespace

TEST(U3hbaXfer, PeriodFactorToRateCode)
{
    struct Row {
        HIM_UEXACT8 period, sdr, dt;
    };
    // From period 13 on, pairs of rows mark both ends of a range, such as 20 and 25 for 0x18.
    // Periods 9 to 12 each have their own code, except that 9 without DTC falls back to 0x16, the
    // code also given for 0 and 8. With DTC the code stops at 0x48 from period 20 upwards.
    const Row rows[] = {{9, 0x16, 0x42},  {10, 0x13, 0x43}, {11, 0x14, 0x44}, {12, 0x15, 0x45},
                        {0, 0x16, 0x46},  {8, 0x16, 0x46},  {13, 0x16, 0x46}, {16, 0x16, 0x46},
                        {17, 0x17, 0x47}, {19, 0x17, 0x47}, {20, 0x18, 0x48}, {25, 0x18, 0x48},
                        {26, 0x19, 0x48}, {31, 0x19, 0x48}, {32, 0x1a, 0x48}, {37, 0x1a, 0x48},
                        {38, 0x1b, 0x48}, {43, 0x1b, 0x48}, {44, 0x1c, 0x48}, {255, 0x1c, 0x48}};
    Attached a(chip_l(true));
    SCSI_DEVICE &d = a.hhcb->deviceTable[2];
    for (const Row &r : rows) {
        d.harScsiRate = 0x42;
        d.flags2.negotiateDtc = 0;
        // The last argument lands in the high byte of the result: period 10 gives 0x3f13 here. The
        // DTC call passes 0, so its result is the bare code.
        EXPECT_EQ(SCSIhQVXLanternCalcScsiRate(a.hhcb, 2, r.period, 0x3f), 0x3f00 | r.sdr)
            << int(r.period);
        d.flags2.negotiateDtc = 1;
        EXPECT_EQ(SCSIhQVXLanternCalcScsiRate(a.hhcb, 2, r.period, 0), r.dt) << int(r.period);
    }
    // Relies on negotiateDtc still being 1 from the last pass of the loop; clearing it halves the
    // longest period from 100 to 50.
    EXPECT_EQ(SCSIhQVXLanternMaxSyncPeriod(a.hhcb, 2), 100);
    d.flags2.negotiateDtc = 0;
    EXPECT_EQ(SCSIhQVXLanternMaxSyncPeriod(a.hhcb, 2), 50);
}

TEST(U3hbaXfer, RequestedPeriod)
{
    struct Row {
        HIM_UEXACT8 rate;
        bool dtc;
        HIM_UEXACT8 sblkctl;
        HIM_UEXACT8 period;
        bool dtc_after;
    };
    // Without DTC the shortest period is 10, even for rate 0x42. An SBLKCTL of 0x04 raises the
    // floor to 12 and also switches DTC off, while the slower 0x16 keeps its 16. Rate 0x1f yields
    // 25, not the 50 of its neighbour 0x1c.
    const Row rows[] = {{0x42, true, 0x0a, 9, true},    {0x46, true, 0x0a, 16, true},
                        {0x48, true, 0x0a, 25, true},   {0x42, false, 0x0a, 10, false},
                        {0x12, false, 0x0a, 10, false}, {0x13, false, 0x0a, 10, false},
                        {0x1c, false, 0x0a, 50, false}, {0x1f, false, 0x0a, 25, false},
                        {0x42, true, 0x04, 12, false},  {0x13, false, 0x04, 12, false},
                        {0x16, false, 0x04, 16, false}};
    for (const Row &r : rows) {
        // Each row gets a fresh host because the call under test can clear negotiateDtc in the
        // device table.
        Attached a(chip_l(true));
        a.chip().regs[SBLKCTL] = r.sblkctl;
        Unit u(a.hhcb, 0, false);
        a.hhcb->deviceTable[0].harScsiRate = r.rate;
        a.hhcb->deviceTable[0].flags2.negotiateDtc = r.dtc ? 1 : 0;
        EXPECT_EQ(SCSIhQVXLanternGetXferPeriod(a.hhcb, &u.hiob), r.period)
            << std::hex << int(r.rate);
        // The period alone is not the whole result: the call also changes the device entry when
        // DTC cannot be used.
        EXPECT_EQ(a.hhcb->deviceTable[0].flags2.negotiateDtc, r.dtc_after ? 1 : 0);
    }
}

TEST(U3hbaXfer, AssignStoresLoadsAndPatchesActiveScbs)
{
    Attached a(chip_l(true));
    SCSI_HHCB *h = a.hhcb;
    h->numberScbs = 4;
    h->maxDevices = 16;
    // Slots without a request must hold the empty marker. Slot 1 stays empty between used ones, so
    // the walk has to step over a gap and still reach slots 2 and 3.
    SCSI_HIOB *active[4] = {SCSI_EMPTY_HIOB, SCSI_EMPTY_HIOB, SCSI_EMPTY_HIOB, SCSI_EMPTY_HIOB};
    h->hhcbReserve.shareControl.activePtrArray = active;
    Unit tagged(h, 3, true), untagged(h, 3, false), other(h, 4, false);
    active[0] = &tagged.hiob;
    active[2] = &untagged.hiob;
    active[3] = &other.hiob;
    a.chip().optionmode = 0x80;
    // An option of 0x8f is kept in the device table and raises the message length in waiting SCBs
    // to 4 tagged and 2 untagged, but writes no rate.
    SCSIhHostXferOptAssign(h, 3, 0x008f);
    EXPECT_EQ(h->deviceTable[3].xferOptionHost, 0x008f);
    EXPECT_EQ(a.chip().rate_table[0x13], 0) << "0x8f never reaches the chip";
    EXPECT_EQ(tagged.scb[scb_std::atn_length], 4);
    EXPECT_EQ(untagged.scb[scb_std::atn_length], 2);
    EXPECT_EQ(other.scb[scb_std::atn_length], 0) << "another target's SCB";
    // A real rate is split over two table bytes for target 3: the low byte 0xc2 goes to 0x13 and
    // the high byte 0x3f to 0x03. Both active SCBs then drop by one, to 3 and 1.
    SCSIhHostXferOptAssign(h, 3, 0x3fc2);
    EXPECT_EQ(a.chip().rate_table[0x13], 0xc2);
    EXPECT_EQ(a.chip().rate_table[0x03], 0x3f);
    EXPECT_EQ(tagged.scb[scb_std::atn_length], 3);
    EXPECT_EQ(untagged.scb[scb_std::atn_length], 1);
}

TEST(U3hbaXfer, ChkCondAssignWalksTheNewChainOnly)
{
    Attached a(chip_l(false), SCSI_FMODE_SWAPPING160M);
    SCSI_HHCB *h = a.hhcb;
    h->numberScbs = 8;
    SCSI_HIOB *active[8];
    for (SCSI_HIOB *&p : active)
        p = SCSI_EMPTY_HIOB;
    h->hhcbReserve.shareControl.activePtrArray = active;
    // All three address target 5, so only their place in the queue can tell them apart. SCBs 1 and
    // 2 are linked and still waiting; SCB 6 is active but outside that chain, and its length must
    // stay 0.
    Unit first(h, 5, false), second(h, 5, true), taken(h, 5, false);
    first.desc.scbNumber = 1;
    second.desc.scbNumber = 2;
    first.desc.queueNext = &second.desc;
    active[1] = &first.hiob;
    active[2] = &second.hiob;
    active[6] = &taken.hiob;
    a.chip().regs[0x28] = 1; // QNextScb: the sequencer takes SCB 1 next
    // The difference between qNewHead and this offset, 12 - 10 = 2, is the number of SCBs still
    // waiting, and it bounds the walk that starts at SCB 1.
    a.chip().regs[SNEWQOFF] = 10;
    h->hhcbReserve.qNewHead = 12; // two SCBs handed over and not taken
    SCSIhChkCondXferAssign(h, 5, 0x8f);
    EXPECT_EQ(first.scb[scb_swp::atn_length], 2);
    EXPECT_EQ(second.scb[scb_swp::atn_length], 4);
    EXPECT_EQ(taken.scb[scb_swp::atn_length], 0);
}

TEST(U3hbaXfer, CheckSyncNegoMarksNegotiatingTargets)
{
    Attached a(chip_l(true));
    SCSI_HHCB *h = a.hhcb;
    h->maxDevices = 16;
    for (int i = 0; i < 16; i++)
        h->deviceTable[i].scsiOption = i % 2 ? 0x81 : 0;
    // Target 4 has no sync option, so this leftover value must be replaced by 0 and not merely
    // left alone. Target 1, with option 0x81, must come out as 0x8f.
    h->deviceTable[4].xferOptionHost = 0x1234;
    SCSIhCheckSyncNego(h);
    EXPECT_EQ(h->deviceTable[1].xferOptionHost, 0x8f);
    EXPECT_EQ(h->deviceTable[4].xferOptionHost, 0);
}

TEST(U3hbaXfer, OffsetsAndThresholds)
{
    Attached a(chip_l(true));
    Unit u(a.hhcb, 1, false);
    SCSI_DEVICE &d = a.hhcb->deviceTable[1];
    d.scsiOption = 0x81;
    d.harScsiOffset = 0xff;
    EXPECT_EQ(SCSIhQVXHarrowGetScsiOffset(&u.hiob), 0xff);
    // Clearing keeps bit 7 in both fields: 0xff becomes 0x80 and 0x81 becomes 0x80. Bit 7 by
    // itself does not count as a sync transfer, as the next checks on 0x80 and 0x81 show.
    SCSIhQVXHarrowClearScsiOffset(&u.hiob);
    EXPECT_EQ(d.scsiOption, 0x80);
    EXPECT_EQ(d.harScsiOffset, 0x80);
    EXPECT_EQ(SCSIhQVXHarrowWasSyncXfer(0x80), 0);
    EXPECT_EQ(SCSIhQVXHarrowWasSyncXfer(0x81), 1);
    EXPECT_EQ(SCSIhQVXHarrowSetDataFifoThrshDefault(a.hhcb), 0x77);
    a.hhcb->threshold = 0x42;
    SCSIhQVXHarrowUpdateDataFifoThrsh(a.hhcb);
    EXPECT_EQ(SCSIhQVXHarrowReadDataFifoThrsh(a.hhcb), 0x42);
    EXPECT_EQ(SCSIhStandardAdvGetFast20Reg(a.hhcb, 3), 0);
}

TEST(U3hbaXfer, IgnoreWideResidueMovesTheTransferBack)
{
    // The same arithmetic runs on both SCB layouts, which keep the residual count, length and
    // address at different offsets.
    for (bool standard : {true, false}) {
        Attached a(chip_l(standard), standard ? SCSI_FMODE_STANDARD160M : SCSI_FMODE_SWAPPING160M);
        adsim::Chip &c = a.chip();
        c.regs[HCNTRL] = PAUSE;
        Unit u(a.hhcb, 0, false);
        std::uint8_t *scb = c.scb(0);
        int res = standard ? 16 : 24;
        scb[res] = 0xff;
        scb[res + 1] = 0x00;
        scb[res + 2] = 0x01; // 0x100ff bytes left
        c.regs[HOSTADDR0] = 0x00;
        c.regs[HOSTADDR1] = 0x10; // 0x1000
        // Giving back one byte adds 1 to the remaining count and takes 1 off the host address. The
        // inputs force a carry and a borrow across bytes: 0x0100ff becomes 0x010100, and 0x1000
        // becomes 0x0fff, each stored low byte first.
        SCSIhQVXHarrowIgnoreWideResCalc(a.hhcb, &u.hiob, 1);
        int len = standard ? scb_std::slength0 : scb_swp::slength0;
        int adr = standard ? scb_std::saddress0 : scb_swp::saddress0;
        EXPECT_EQ(scb[len], 0x00);
        EXPECT_EQ(scb[len + 1], 0x01);
        EXPECT_EQ(scb[len + 2], 0x01);
        EXPECT_EQ(scb[adr], 0xff);
        EXPECT_EQ(scb[adr + 1], 0x0f);
    }
}
