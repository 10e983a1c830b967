// Resets: the channel reset, the channel abort, the per-mode software reset
// of the firmware's queues, the busy-target table, the SCSI bus reset timed
// by the sequencer, the abort of one HIOB wherever it is and the bus device
// reset.
#include "hwmrun.h"

// Quiets the channel hardware step by step: selection off, statuses, rate and DMA cleared, then
// the interrupt modes set and the busy table emptied. It programs chip registers directly;
// SCSIhScsiBusReset calls it after SCSIhResetScsi has made sure that the sequencer is paused.
void SCSIhResetChannelHardware(SCSI_HHCB *hhcb)
{
    const SCSI_FIRMWARE_DESCRIPTOR *fw = hhcb->hhcbReserve.firmwareDescriptor;
    OSD_OUTEXACT8(hhcb, SCSISEQ, 0);
    if (hhcb->hardwareMode == SCSI_HMODE_LANTERN)
        OSD_OUTEXACT8(hhcb, SCSISIG, 0);
    OSD_OUTEXACT8(hhcb, SSTAT0, 0xff);
    OSD_OUTEXACT8(hhcb, SSTAT1, 0xff);
    // Read-modify-write on both transfer control registers: bits 0x12 are set in SXFRCTL0 and bit
    // 0x80 is cleared in SXFRCTL1, with the other bits kept.
    OSD_OUTEXACT8(hhcb, SXFRCTL0, static_cast<HIM_UEXACT8>(OSD_INEXACT8(hhcb, SXFRCTL0) | 0x12));
    OSD_OUTEXACT8(hhcb, SXFRCTL1, static_cast<HIM_UEXACT8>(OSD_INEXACT8(hhcb, SXFRCTL1) & 0x7f));
    // The descriptor's hooks that are tested against null are optional per firmware mode;
    // SCSIhResetBTA below is called without a test, so every descriptor used here must supply it.
    if (fw->SCSIhEnableAutoRateOption != nullptr)
        fw->SCSIhEnableAutoRateOption(hhcb);
    SCSIhQVXLanternResetScsiRate(hhcb);
    OSD_OUTEXACT8(hhcb, DMACTL, 0);
    // Zero is written again until bit 0x08 reads back clear. The loop is bounded, and the reset
    // goes on even when the budget runs out.
    for (HIM_UINT32 i = 0; i < SCSI_MAX_POLLS && (OSD_INEXACT8(hhcb, DMACTL) & 0x08); i++) {
        OSD_OUTEXACT8(hhcb, DMACTL, 0);
        OSDTimer(hhcb);
    }
    SCSIhQVXHarrowResetDFifo(hhcb);
    OSD_OUTEXACT8(hhcb, SIMODE1, 0xa4);
    SCSIhQVXHarrowEnableIOErr(hhcb);
    if (fw->SCSIhResetCCCtl != nullptr)
        fw->SCSIhResetCCCtl(hhcb);
    if (fw->SCSIhInitCCHHAddr != nullptr)
        fw->SCSIhInitCCHHAddr(hhcb);
    // Comes through the descriptor because the two firmware modes keep the busy table in different
    // places.
    fw->SCSIhResetBTA(hhcb);
}

// Completes the adapter's active HIOBs as aborted with the given host status. It must run before
// SCSIhCommonResetSoftware, which empties the same array without completing anything.
void SCSIhAbortChannel(SCSI_HHCB *hhcb, HIM_UEXACT8 haStatus)
{
    SCSI_HIOB **active = hhcb->hhcbReserve.shareControl.activePtrArray;
    if (active == nullptr)
        return;
    for (HIM_UEXACT32 i = 0; i < hhcb->numberScbs; i++) {
        SCSI_HIOB *h = active[i];
        // The sentinel and null tests have to come before the unit handle is followed. The array
        // hangs off shareControl, so an entry may belong to another adapter, and such an entry is
        // left alone.
        if (h == SCSI_EMPTY_HIOB || h == nullptr || h->unitHandle.targetUnit->hhcb != hhcb)
            continue;
        h->stat = SCSI_HIOBSTAT_ABORTED;
        h->haStat = haStatus;
        // The slot is emptied before completion, so code run by the completion no longer finds
        // this HIOB as active.
        active[i] = SCSI_EMPTY_HIOB;
        if (h->cmd == SCSI_HCMD_EXECUTE)
            SCSIrCompleteHIOB(h);
        else
            SCSIrCompleteSpecialHIOB(h);
    }
}

// Forgets all active HIOBs in one sweep, with no status set and no completion call, so whoever
// still waits for one must have been served earlier.
void SCSIhCommonResetSoftware(SCSI_HHCB *hhcb)
{
    SCSI_HIOB **active = hhcb->hhcbReserve.shareControl.activePtrArray;
    if (active != nullptr)
        for (HIM_UEXACT32 i = 0; i < hhcb->numberScbs; i++)
            active[i] = SCSI_EMPTY_HIOB;
    hhcb->numberSCBAborts = 0;
    SCSIhCheckSyncNego(hhcb);
    const SCSI_FIRMWARE_DESCRIPTOR *fw = hhcb->hhcbReserve.firmwareDescriptor;
    if (fw->SCSIhSetupAssignScbBuffer != nullptr)
        fw->SCSIhSetupAssignScbBuffer(hhcb);
}

// Stores the locked bus address in eight consecutive scratch registers, lowest byte first:
// 0x12345678 becomes 78 56 34 12 followed by four zero bytes.
void SCSIhSetAddressScratchBA64(SCSI_HHCB *hhcb, HIM_UEXACT8 scratchAddress, void *virtualAddress)
{
    SCSI_BUS_ADDRESS bus = OSDGetBusAddress(hhcb, HIM_MC_LOCKED, virtualAddress);
    for (int i = 0; i < 8; i++)
        OSD_OUTEXACT8(hhcb, static_cast<HIM_UEXACT8>(scratchAddress + i),
                      static_cast<HIM_UEXACT8>(bus >> (8 * i)));
}

namespace
{
// Number and SCB buffer of the free ring's head. Before the ring is first
// built, it is taken to start at SCB 0 of the SCB array.
void free_head(SCSI_HHCB *hhcb, HIM_UEXACT8 *number, void **buffer)
{
    SCSI_SCB_DESCRIPTOR *d = SCSIRGetFreeHead(hhcb);
    // Both null and the empty sentinel mean that there is no ring to take the head from.
    if (d != nullptr && d != SCSI_EMPTY_SCBDESC) {
        *number = d->scbNumber;
        *buffer = d->scbBuffer.virtualAddress;
    } else {
        *number = 0;
        *buffer = hhcb->hhcbReserve.scbBuffer.virtualAddress;
    }
}

// Gives the sequencer the done queue's bus address twice: all eight bytes at QDoneBase, then the
// low four again right behind. For 0x123456000 the twelve bytes are 00 60 45 23 01 00 00 00 and 00
// 60 45 23.
void reset_done_queue(SCSI_HHCB *hhcb, const SCSI_FIRMWARE_DESCRIPTOR *fw)
{
    void *doneq = hhcb->hhcbReserve.qoutPtrArray;
    SCSI_BUS_ADDRESS bus = OSDGetBusAddress(hhcb, HIM_MC_LOCKED, doneq);
    for (int i = 0; i < 8; i++)
        OSD_OUTEXACT8(hhcb, static_cast<HIM_UEXACT8>(fw->QDoneBase + i),
                      static_cast<HIM_UEXACT8>(bus >> (8 * i)));
    for (int i = 0; i < 4; i++)
        OSD_OUTEXACT8(hhcb, static_cast<HIM_UEXACT8>(fw->QDoneBase + 8 + i),
                      static_cast<HIM_UEXACT8>(bus >> (8 * i)));
}

void reset_queue_offsets(SCSI_HHCB *hhcb)
{
    OSD_OUTEXACT8(hhcb, HNEWQOFF, 0);
    // qNewHead is the driver's own copy of the new-queue position, so it goes back to zero
    // together with the chip's offsets.
    hhcb->hhcbReserve.qNewHead = 0;
    OSD_OUTEXACT8(hhcb, SNEWQOFF, 0);
    OSD_OUTEXACT8(hhcb, SDONEQOFF, 0);
}

void finish_reset(SCSI_HHCB *hhcb, const SCSI_FIRMWARE_DESCRIPTOR *fw)
{
    HIM_UEXACT8 *doneq = hhcb->hhcbReserve.qoutPtrArray;
    // The queue has one entry of eight bytes more than there are SCBs: 255 SCBs give 256 entries,
    // or 2048 bytes of 0xff.
    for (int i = 0; i < (hhcb->numberScbs + 1) * 8; i++)
        doneq[i] = 0xff;
    // 0xff stands for no SCB; SCSIhScsiBusReset tests ActiveScb for the same value.
    OSD_OUTEXACT8(hhcb, fw->ActiveScb, 0xff);
    OSD_OUTEXACT8(hhcb, fw->WaitingScb, 0xff);
    HIM_UEXACT32 entries = HIM_UEXACT32{hhcb->numberScbs} + 1;
    HIM_UEXACT8 k = 0;
    // Finds the largest k with 2^k not above the entry count. With 255 SCBs the count is 256, k
    // ends at 8 and the field below gets 6. The count has to be at least 4, or k - 2 would go
    // negative.
    while ((HIM_UEXACT32{1} << (k + 1)) <= entries)
        k++;
    // Only the low three bits hold the size; the upper five keep what the register had.
    HIM_UEXACT8 q = OSD_INEXACT8(hhcb, QOFFCTL);
    OSD_OUTEXACT8(hhcb, QOFFCTL, static_cast<HIM_UEXACT8>((q & 0xf8) | ((k - 2) & 0x07)));
    OSD_OUTEXACT8(hhcb, fw->EntPtBitmap, 0);
    OSD_OUTEXACT8(hhcb, static_cast<HIM_UEXACT8>(fw->EntPtBitmap - 2), 0x18);
    OSD_OUTEXACT8(hhcb, static_cast<HIM_UEXACT8>(fw->EntPtBitmap - 1), 0x18);
}
} // namespace

namespace
{
// Both firmware modes write the same items, at the addresses of their
// descriptor; Standard has the next-SCB address and the two SCB-RAM queue
// heads, Swapping the SCB array address and its flag byte.
void reset_software(SCSI_HHCB *hhcb, bool standard)
{
    const SCSI_FIRMWARE_DESCRIPTOR *fw = hhcb->hhcbReserve.firmwareDescriptor;
    // The active array is emptied and the optional SCB-buffer hook has run before the free head is
    // looked up and handed to the sequencer.
    SCSIhCommonResetSoftware(hhcb);
    HIM_UEXACT8 number;
    void *buffer;
    free_head(hhcb, &number, &buffer);
    if (standard)
        SCSIhSetAddressScratchBA64(hhcb, fw->QNewBase, buffer);
    // Number and buffer address come from one free_head call, so QNextScb and the address at
    // QNewBase describe the same SCB.
    OSD_OUTEXACT8(hhcb, fw->QNextScb, number);
    reset_queue_offsets(hhcb);
    reset_done_queue(hhcb, fw);
    if (standard)
        OSD_OUTEXACT8(hhcb, fw->QDoneHead, 0xff);
    // The chip's pass value and the driver's qDonePass and qDoneElement restart together; both
    // sides must begin from the same place in the freshly filled queue.
    OSD_OUTEXACT8(hhcb, fw->QDonePass, 0);
    hhcb->hhcbReserve.qDoneElement = 0;
    hhcb->hhcbReserve.qDonePass = 0;
    // In Swapping mode the SCB array's address goes to SCRATCH_BANK0, where abortHiob later reads
    // it back to work out which SCB is being transferred.
    if (standard)
        OSD_OUTEXACT8(hhcb, fw->QExeHead, 0xff);
    else
        SCSIhSetAddressScratchBA64(hhcb, SCRATCH_BANK0, hhcb->hhcbReserve.scbBuffer.virtualAddress);
    finish_reset(hhcb, fw);
    if (!standard)
        OSD_OUTEXACT8(hhcb, 0x4d, hhcb->flags2.SgBusAddress32 ? 0x02 : 0x00);
}
} // namespace

void SCSIhStandard160mResetSoftware(SCSI_HHCB *hhcb)
{
    reset_software(hhcb, true);
}
void SCSIhSwapping160mResetSoftware(SCSI_HHCB *hhcb)
{
    reset_software(hhcb, false);
}

// The entry lies inside the SCB page that SCBPTR selects, one page per index. SCBPTR is left
// changed, so a caller that needs the old page must save it.
void SCSIhStandardIndexClearBusy(SCSI_HHCB *hhcb, HIM_UEXACT8 index)
{
    OSD_OUTEXACT8(hhcb, SCBPTR, index);
    OSD_OUTEXACT8(hhcb, hhcb->hhcbReserve.firmwareDescriptor->BtaTable, 0xff);
}

// The table is a run of sixteen bytes here, and the mask keeps the index inside it: 0x13 would
// land on entry 3. SCBPTR is not touched.
void SCSIhSwappingIndexClearBusy(SCSI_HHCB *hhcb, HIM_UEXACT8 index)
{
    OSD_OUTEXACT8(
        hhcb,
        static_cast<HIM_UEXACT8>(hhcb->hhcbReserve.firmwareDescriptor->BtaTable + (index & 0x0f)),
        0xff);
}

void SCSIhStandardTargetClearBusy(SCSI_HHCB *hhcb, SCSI_HIOB *hiob)
{
    SCSI_UNIT_CONTROL *u = hiob->unitHandle.targetUnit;
    HIM_UEXACT8 index = u->scsiID;
    // With tasks kept per LUN, the LUN forms the upper four bits: ID 3 and LUN 2 give index 0x23.
    // Otherwise the ID alone is the index.
    if (hhcb->flags.multiTaskLun)
        index = static_cast<HIM_UEXACT8>(index | (u->lunID << 4));
    HIM_UEXACT8 scbptr = OSD_INEXACT8(hhcb, SCBPTR);
    SCSIhStandardIndexClearBusy(hhcb, index);
    OSD_OUTEXACT8(hhcb, SCBPTR, scbptr);
}

void SCSIhSwappingTargetClearBusy(SCSI_HHCB *hhcb, SCSI_HIOB *hiob)
{
    SCSIhSwappingIndexClearBusy(hhcb, hiob->unitHandle.targetUnit->scsiID);
}

void SCSIhStandardResetBTA(SCSI_HHCB *hhcb)
{
    // The bound is inclusive, and the 32-bit counter lets the loop end even for a bound of 255.
    // SCBPTR stays on the last index written.
    for (HIM_UEXACT32 i = 0; i <= hhcb->numberHWScbs; i++)
        SCSIhStandardIndexClearBusy(hhcb, static_cast<HIM_UEXACT8>(i));
}

void SCSIhSwappingResetBTA(SCSI_HHCB *hhcb)
{
    for (HIM_UEXACT8 i = 0; i < 16; i++)
        SCSIhSwappingIndexClearBusy(hhcb, i);
}

// Drives a bus reset whose length the sequencer times, using two borrowed scratch bytes as its
// counter. The chip must be paused on entry, and it is paused again on return. A nonzero result is
// taken as failure by SCSIhScsiBusReset.
HIM_UEXACT8 SCSIhResetScsi(SCSI_HHCB *hhcb)
{
    const SCSI_FIRMWARE_DESCRIPTOR *fw = hhcb->hhcbReserve.firmwareDescriptor;
    HIM_UEXACT8 r = fw->RescntBase;
    HIM_UEXACT8 saved0 = OSD_INEXACT8(hhcb, r);
    HIM_UEXACT8 saved1 = OSD_INEXACT8(hhcb, static_cast<HIM_UEXACT8>(r + 1));
    OSD_OUTEXACT8(hhcb, r, 0xff); // 255 timer counts: about 32 us of RST
    OSD_OUTEXACT8(hhcb, static_cast<HIM_UEXACT8>(r + 1), 0x00);
    // The entry is loaded while the sequencer stands still; it starts running only at
    // SCSIhUnPause, after RST has been raised.
    SCSIhLoadSeqEntry(hhcb, fw->AtnTmrEntry);
    HIM_UEXACT8 simode0 = OSD_INEXACT8(hhcb, SIMODE0);
    // Both interrupt modes are off during the reset, so the bus events it causes do not raise the
    // usual interrupts.
    OSD_OUTEXACT8(hhcb, SIMODE0, 0);
    OSD_OUTEXACT8(hhcb, SIMODE1, 0);
    OSD_OUTEXACT8(hhcb, CLRINTSTAT, 0x0f);
    SCSIhQVXHarrowWaitForBusStable(hhcb);
    OSD_OUTEXACT8(hhcb, SCSISEQ, SCSIRSTO);
    SCSIhUnPause(hhcb);
    HIM_UINT32 i = 0;
    for (; i < SCSI_MAX_POLLS; i++) {
        // The end is reached when the chip has paused itself and also shows a sequencer or SCSI
        // interrupt; either sign alone is not enough.
        if ((OSD_INEXACT8(hhcb, HCNTRL) & PAUSE) &&
            (OSD_INEXACT8(hhcb, INTSTAT) & (SEQINT | SCSIINT)))
            break;
        OSDTimer(hhcb);
    }
    // When the polls ran out, the sequencer is still running and has to be stopped before the
    // registers below are changed.
    if (!(OSD_INEXACT8(hhcb, HCNTRL) & PAUSE))
        SCSIhPauseAndWait(hhcb);
    OSD_OUTEXACT8(hhcb, SCSISEQ, 0);
    OSD_OUTEXACT8(hhcb, SSTAT1, SCSIRSTI);
    if (hhcb->hardwareMode == SCSI_HMODE_LANTERN)
        OSD_OUTEXACT8(hhcb, SCSISIG, 0);
    HIM_UEXACT8 s = OSD_INEXACT8(hhcb, SSTAT1);
    OSD_OUTEXACT8(hhcb, SSTAT0, 0xff);
    // Writes back the status just read, apart from bits 0x12, which the mask 0xed leaves out.
    OSD_OUTEXACT8(hhcb, SSTAT1, static_cast<HIM_UEXACT8>(s & 0xed));
    OSD_OUTEXACT8(hhcb, CLRINTSTAT, SEQINT | SCSIINT);
    SCSIhDelayCount500us(hhcb, 2);
    // Interrupt modes return only after the status has been written back and the delay has passed,
    // so leftovers of the reset are dealt with first.
    OSD_OUTEXACT8(hhcb, SIMODE0, simode0);
    SCSIhQVXHarrowEnableIOErr(hhcb);
    OSD_OUTEXACT8(hhcb, SIMODE1, 0xa4);
    // Returns the two bytes that the timer borrowed at RescntBase.
    OSD_OUTEXACT8(hhcb, r, saved0);
    OSD_OUTEXACT8(hhcb, static_cast<HIM_UEXACT8>(r + 1), saved1);
    hhcb->flags.skipScam = 0;
    // The adapter and every entry of its device table are marked, whether or not the reset
    // succeeded.
    hhcb->flags.resetSCSI = 1;
    for (SCSI_DEVICE &d : hhcb->deviceTable)
        d.flags.resetSCSI = 1;
    return SCSIhBusWasDead(hhcb);
}

// Runs the whole reset for the requesting HIOB and records its outcome there. It does not complete
// that HIOB itself. The sequencer runs again on return.
void SCSIhScsiBusReset(SCSI_HHCB *hhcb, SCSI_HIOB *hiob)
{
    const SCSI_FIRMWARE_DESCRIPTOR *fw = hhcb->hhcbReserve.firmwareDescriptor;
    SCSIhPauseAndWait(hhcb);
    if (fw->SCSIhStackBugFix != nullptr)
        fw->SCSIhStackBugFix(hhcb);
    HIM_UEXACT8 active = OSD_INEXACT8(hhcb, fw->ActiveScb);
    SCSI_HIOB **array = hhcb->hhcbReserve.shareControl.activePtrArray;
    // The sense buffer field serves here to carry an HIOB pointer: the command active when the
    // reset came, or the empty sentinel. It must be read now, because the array is emptied further
    // down.
    hiob->snsBuffer = reinterpret_cast<HIM_UEXACT8 *>(
        active != 0xff && active < hhcb->numberScbs && array != nullptr ? array[active]
                                                                        : SCSI_EMPTY_HIOB);
    if (SCSIhResetScsi(hhcb)) {
        hiob->stat = SCSI_HIOBSTAT_ERROR;
        hiob->haStat = SCSI_HASTAT_BUS_RESET_FAILED;
    } else {
        hiob->stat = SCSI_HIOBSTAT_GOOD;
    }
    // Two counts of 500 us per unit make resetDelay a number of milliseconds.
    SCSIhDelayCount500us(hhcb, 2 * hhcb->resetDelay);
    SCSIhResetChannelHardware(hhcb);
    // Must precede the software reset: that call empties the active array, and HIOBs still in it
    // would then never be completed.
    SCSIhAbortChannel(hhcb, SCSI_HASTAT_BUS_RESET_REQUEST);
    fw->SCSIhResetSoftware(hhcb);
    // SCSIhResetScsi left the sequencer at the timer routine, so its entry is set again before it
    // is released.
    SCSIhLoadSeqEntry(hhcb, fw->IdleLoopEntry);
    SCSIhUnPause(hhcb);
}

// ---- aborts and the bus device reset ----

void SCSIhBusDeviceReset(SCSI_HHCB *hhcb, SCSI_HIOB *bdr)
{
    const SCSI_FIRMWARE_DESCRIPTOR *fw = hhcb->hhcbReserve.firmwareDescriptor;
    SCSI_HIOB **active = hhcb->hhcbReserve.shareControl.activePtrArray;
    const HIM_UEXACT8 id = bdr->unitHandle.targetUnit->scsiID;
    for (HIM_UEXACT32 i = 0; i < hhcb->numberScbs; i++) {
        SCSI_HIOB *h = active[i];
        if (h == SCSI_EMPTY_HIOB || h == bdr)
            continue;
        if (h->cmd != SCSI_HCMD_EXECUTE && h->cmd != SCSI_HCMD_TARGET_RESET)
            continue;
        // The LUN is left out on purpose of the match, since a device reset concerns the whole
        // target; the adapter is compared because the array may be shared.
        if (h->unitHandle.targetUnit->hhcb == hhcb && h->unitHandle.targetUnit->scsiID == id)
            fw->SCSIhAbortHIOB(hhcb, h, SCSI_HASTAT_TARGET_RESET);
    }
}

namespace
{

// Reads four registers from the highest down, so bytes 78 56 34 12 give 0x12345678.
HIM_UEXACT32 le32(SCSI_HHCB *hhcb, HIM_UEXACT8 reg)
{
    HIM_UEXACT32 v = 0;
    for (int i = 3; i >= 0; --i)
        v = v << 8 | OSD_INEXACT8(hhcb, static_cast<HIM_UEXACT8>(reg + i));
    return v;
}

// Looks for the HIOB along the way an SCB travels and acts at the first place it is found: the
// transfer into the chip, the done queue, the new queue. What is left is ended at once for a
// target reset, or at a sequencer break otherwise.
void abortHiob(SCSI_HHCB *hhcb, SCSI_HIOB *hiob, HIM_UEXACT8 haStatus, bool standard)
{
    const SCSI_FIRMWARE_DESCRIPTOR *fw = hhcb->hhcbReserve.firmwareDescriptor;
    // A transfer may be under way; it gets a bounded time to show bit 0x40 before the register is
    // judged.
    if (OSD_INEXACT8(hhcb, SCBDMACTL) & 0x10)
        for (HIM_UINT32 i = 0; i < SCSI_MAX_POLLS && !(OSD_INEXACT8(hhcb, SCBDMACTL) & 0x40); i++)
            OSDTimer(hhcb);
    if ((OSD_INEXACT8(hhcb, SCBDMACTL) & 0x1c) == 0x1c) {
        // The SCB on its way into the chip: Standard names its number, Swapping
        // its place in the SCB array by the channel's host address.
        HIM_UEXACT8 moving =
            standard ? OSD_INEXACT8(hhcb, SCBDMAPTR)
                     : static_cast<HIM_UEXACT8>(
                           (le32(hhcb, DMAHOSTADDR) - le32(hhcb, SCRATCH_BANK0) - 1) >> 6);
        // In Swapping mode the minus one counts an address at an SCB's end to that SCB: with
        // 64-byte SCBs, base + 256 gives 255 >> 6 = 3.
        if (moving == hiob->scbNumber) {
            hiob->stat = SCSI_HIOBSTAT_ABORTED;
            hiob->haStat = haStatus;
            hiob->hiobReserve.mgrStat = SCSI_MGRSTAT_ABORTED_QUEUED;
            HIM_UEXACT8 scbptr = OSD_INEXACT8(hhcb, SCBPTR);
            // Selects the chip page that the transfer fills; the caller's page is put back below.
            OSD_OUTEXACT8(hhcb, SCBPTR, OSD_INEXACT8(hhcb, SCBDMAPTR));
            const HIM_UEXACT8 ctl = static_cast<HIM_UEXACT8>(
                SCBDATA + (standard ? scb_std::scontrol : scb_swp::scontrol));
            // Bit 0x10 in the control byte marks the SCB as aborted inside the chip. The HIOB is
            // not completed here, it only carries its status.
            OSD_OUTEXACT8(hhcb, ctl, OSD_INEXACT8(hhcb, ctl) | 0x10);
            OSD_OUTEXACT8(hhcb, SCBPTR, scbptr);
            if (!standard)
                fw->SCSIhUpdateAbortBitHostMem(hhcb, hiob);
            return;
        }
    }
    // A command found in the done queue has already finished, so no abort status is set here.
    if (fw->SCSIhSearchDoneQ(hhcb, hiob))
        return;
    if (fw->SCSIhSearchNewQ(hhcb, hiob, haStatus))
        return;
    if (haStatus == SCSI_HASTAT_TARGET_RESET) {
        if (standard && (fw->SCSIhSearchSeqDoneQ(hhcb, hiob, 1) ||
                         fw->SCSIhSearchExeQ(hhcb, hiob, haStatus, 1)))
            return;
        // The reset ends it on the target's side: no need to wait for the break.
        hiob->stat = SCSI_HIOBSTAT_ABORTED;
        hiob->haStat = SCSI_HASTAT_TARGET_RESET;
        SCSIhTerminateCommand(hiob);
        return;
    }
    // A host status that is already there wins, so a later abort does not overwrite the first
    // reason.
    if (hiob->haStat == 0) {
        hiob->stat = SCSI_HIOBSTAT_ABORTED;
        hiob->haStat = haStatus;
    }
    hiob->hiobReserve.mgrStat = SCSI_MGRSTAT_ABORT_AT_BREAK;
    // The manager state and this flag are set before the break point is armed, so they are in
    // place when the break arrives.
    hhcb->hhcbReserve.flags.nonExpBreak = 1;
    fw->SCSIhSetBreakPoint(hhcb, 1);
}

// Builds the reset's SCB where the mode keeps it: in the chip's SCB RAM for Standard, in host
// memory for Swapping. Delivery is then left to a sequencer break instead of the new queue.
void setupBdr(SCSI_HHCB *hhcb, SCSI_HIOB *hiob, bool standard)
{
    const SCSI_FIRMWARE_DESCRIPTOR *fw = hhcb->hhcbReserve.firmwareDescriptor;
    SCSIhPauseBracket bracket(hhcb);
    SCSI_UNIT_CONTROL *u = hiob->unitHandle.targetUnit;
    if (standard) {
        namespace o = scb_std;
        HIM_UEXACT8 scbptr = OSD_INEXACT8(hhcb, SCBPTR);
        OSD_OUTEXACT8(hhcb, SCBPTR, hiob->scbNumber);
        // Clears what an earlier command left in this page before the few needed fields are
        // filled.
        for (int i = 0; i < 40; ++i)
            OSD_OUTEXACT8(hhcb, static_cast<HIM_UEXACT8>(SCBDATA + i), 0);
        OSD_OUTEXACT8(hhcb, SCBDATA + o::scontrol, 0x08);
        // The adapter's own ID goes in the upper four bits: host 7 and target 3 give 0x73.
        // Swapping stores the target's ID alone.
        OSD_OUTEXACT8(hhcb, SCBDATA + o::starget,
                      static_cast<HIM_UEXACT8>(hhcb->hostScsiID << 4 | u->scsiID));
        OSD_OUTEXACT8(hhcb, SCBDATA + o::slun, u->lunID);
        OSD_OUTEXACT8(hhcb, SCBDATA + o::scdb_length, 1);
        OSD_OUTEXACT8(hhcb, SCBDATA + o::special_opcode, 0);
        OSD_OUTEXACT8(hhcb, SCBDATA + o::special_info, 0x0c);
        OSD_OUTEXACT8(hhcb, SCBPTR, scbptr);
    } else {
        namespace o = scb_swp;
        HIM_UEXACT8 *scb =
            static_cast<HIM_UEXACT8 *>(hiob->scbDescriptor->scbBuffer.virtualAddress);
        OSMmemset(scb, 0, SCB_SIZE);
        scb[o::scontrol] = 0x08;
        scb[o::starget] = u->scsiID;
        scb[o::slun] = u->lunID;
        scb[o::scdb_length] = 1;
        scb[o::special_opcode] = 0;
        scb[o::special_info] = 0x0c;
        // The clearing above wiped the link too, so it is filled again with the number of the next
        // descriptor in the ring.
        scb[o::next_SCB] = hiob->scbDescriptor->queueNext->scbNumber;
    }
    // The HIOB is entered under its SCB number, since lookups such as the one in SCSIhScsiBusReset
    // go from number to HIOB.
    hhcb->hhcbReserve.shareControl.activePtrArray[hiob->scbNumber] = hiob;
    hiob->hiobReserve.mgrStat = SCSI_MGRSTAT_RESET_AT_BREAK;
    hhcb->hhcbReserve.flags.nonExpBreak = 1;
    fw->SCSIhSetBreakPoint(hhcb, 1);
}

} // namespace

void SCSIhStandard160mAbortHIOB(SCSI_HHCB *hhcb, SCSI_HIOB *hiob, HIM_UEXACT8 haStatus)
{
    abortHiob(hhcb, hiob, haStatus, true);
}
void SCSIhSwapping160mAbortHIOB(SCSI_HHCB *hhcb, SCSI_HIOB *hiob, HIM_UEXACT8 haStatus)
{
    abortHiob(hhcb, hiob, haStatus, false);
}
void SCSIhStandard160mSetupBDR(SCSI_HHCB *hhcb, SCSI_HIOB *hiob)
{
    setupBdr(hhcb, hiob, true);
}
void SCSIhSwapping160mSetupBDR(SCSI_HHCB *hhcb, SCSI_HIOB *hiob)
{
    setupBdr(hhcb, hiob, false);
}
