// Exception handlers: selection time-out, unexpected bus free, data over-
// and underrun, non-good status, reset seen, I/O error, a message in the
// command phase, the abort message phase, parity errors, break points,
// completion helpers and the last-resort recovery.
#include "hwmrun.h"

namespace
{

bool goodLike(HIM_UEXACT8 s)
{
    return s == 0x00 || s == 0x04 || s == 0x10 || s == 0x14;
}

bool lantern160m(const SCSI_HHCB *hhcb)
{
    return hhcb->firmwareMode >= 4 && hhcb->firmwareMode <= 7;
}

void renegotiate(SCSI_HHCB *hhcb, SCSI_HIOB *hiob, bool chkCond)
{
    SCSI_UNIT_CONTROL *u = SCSI_TARGET_UNIT(hiob);
    if (!(u->deviceTable->scsiOption & (SCSI_OPTION_WIDE | SCSI_OPTION_SYNC)))
        return;
    const SCSI_FIRMWARE_DESCRIPTOR *fw = hhcb->hhcbReserve.firmwareDescriptor;
    auto slot = chkCond ? fw->SCSIhChkCondXferAssign : fw->SCSIhXferAssign;
    if (slot)
        slot(hhcb, u->scsiID, SCSI_XFER_NEGO_PENDING);
}

void clearBusy(SCSI_HHCB *hhcb, SCSI_HIOB *hiob)
{
    const SCSI_FIRMWARE_DESCRIPTOR *fw = hhcb->hhcbReserve.firmwareDescriptor;
    if (fw->SCSIhTargetClearBusy)
        fw->SCSIhTargetClearBusy(hhcb, hiob);
}

template <typename Done> bool poll(SCSI_HHCB *hhcb, Done done)
{
    for (HIM_UINT32 i = 0; i < SCSI_MAX_POLLS; ++i) {
        if (done())
            return true;
        OSDTimer(hhcb);
    }
    return done();
}

} // namespace

void SCSIhFreezeOnError(SCSI_HHCB *hhcb, SCSI_HIOB *hiob)
{
    const SCSI_FIRMWARE_DESCRIPTOR *fw = hhcb->hhcbReserve.firmwareDescriptor;
    if (hiob->flags.freezeOnError &&
        !(SCSI_TARGET_UNIT(hiob)->targetControl->freezeMap & SCSI_FREEZE_HIGH_PRIORITY))
        fw->SCSIhFreezeHWQueue(hhcb, hiob);
}

void SCSIhSetStat(SCSI_HIOB *hiob)
{
    const bool good = goodLike(hiob->trgStatus);
    switch (hiob->haStat) {
    case SCSI_HASTAT_NOERROR:
        hiob->stat = good ? SCSI_HIOBSTAT_GOOD : SCSI_HIOBSTAT_ERROR;
        break;
    case SCSI_HASTAT_ABORT_REQUEST:
    case SCSI_HASTAT_TARGET_RESET:
        if (good) {
            if (hiob->stat != SCSI_HIOBSTAT_ABORTED)
                hiob->stat = SCSI_HIOBSTAT_GOOD;
        } else {
            // Whatever the abort left in stat, the target's status is what
            // happened: report it (an abort that gave way to a transfer leaves 0).
            hiob->haStat = 0;
            hiob->stat = SCSI_HIOBSTAT_ERROR;
        }
        break;
    default:
        hiob->stat = SCSI_HIOBSTAT_ERROR;
        break;
    }
}

void SCSIhTerminateCommand(SCSI_HIOB *hiob)
{
    SCSI_HHCB *hhcb = hiob->cmd == SCSI_HCMD_EXECUTE || hiob->cmd == SCSI_HCMD_TARGET_RESET
                          ? SCSI_HIOB_HHCB(hiob)
                          : OSDSpecialHiobAdapter(hiob);
    if (hiob->scbNumber < hhcb->numberScbs)
        hhcb->hhcbReserve.shareControl.activePtrArray[hiob->scbNumber] = SCSI_EMPTY_HIOB;
    SCSIhSetStat(hiob);
    if (hiob->cmd == SCSI_HCMD_EXECUTE) {
        SCSIrCompleteHIOB(hiob);
        return;
    }
    if (hiob->cmd == SCSI_HCMD_TARGET_RESET) {
        SCSIhPauseBracket bracket(hhcb);
        SCSI_UNIT_CONTROL *u = SCSI_TARGET_UNIT(hiob);
        hhcb->hhcbReserve.firmwareDescriptor->SCSIhXferAssign(
            hhcb, u->scsiID,
            (u->deviceTable->scsiOption & (SCSI_OPTION_WIDE | SCSI_OPTION_SYNC))
                ? SCSI_XFER_NEGO_PENDING
                : 0);
    }
    if (hhcb->firmwareMode == SCSI_FMODE_SWAPPING160M && hiob->scbDescriptor &&
        hiob->scbNumber < hhcb->numberScbs) {
        const HIM_UEXACT8 *scb =
            static_cast<const HIM_UEXACT8 *>(hiob->scbDescriptor->scbBuffer.virtualAddress);
        if ((scb[scb_swp::scontrol] & 0x10) && hhcb->numberSCBAborts && !--hhcb->numberSCBAborts) {
            SCSIhPauseBracket bracket(hhcb);
            OSD_OUTEXACT8(hhcb, 0x4d, OSD_INEXACT8(hhcb, 0x4d) & 0xfe);
        }
    }
    SCSIrCompleteSpecialHIOB(hiob);
}

void SCSIhIntSelto(SCSI_HHCB *hhcb, SCSI_HIOB *hiob)
{
    if (hiob != SCSI_EMPTY_HIOB) {
        SCSIhFreezeOnError(hhcb, hiob);
        renegotiate(hhcb, hiob, false);
    }
    OSD_OUTEXACT8(hhcb, SCSISEQ, OSD_INEXACT8(hhcb, SCSISEQ) & 0xb7);
    OSD_OUTEXACT8(hhcb, SSTAT1, 0x88);
    OSD_OUTEXACT8(hhcb, SSTAT0, 0x10);
    if (hiob == SCSI_EMPTY_HIOB) {
        SCSIhBadSeq(hhcb);
        return;
    }
    clearBusy(hhcb, hiob);
    hiob->haStat = SCSI_HASTAT_SELECTION_TIMEOUT;
    SCSIhTerminateCommand(hiob);
}

void SCSIhIntFree(SCSI_HHCB *hhcb, SCSI_HIOB *hiob)
{
    const SCSI_FIRMWARE_DESCRIPTOR *fw = hhcb->hhcbReserve.firmwareDescriptor;
    OSD_OUTEXACT8(hhcb, DMACTL, 0);
    for (HIM_UINT32 i = 0; i < 65535 && (OSD_INEXACT8(hhcb, DMACTL) & 0x08); ++i) {
    }
    OSD_OUTEXACT8(hhcb, DMACTL, 0x01);
    OSD_OUTEXACT8(hhcb, SXFRCTL0, OSD_INEXACT8(hhcb, SXFRCTL0) | 0x1a);
    OSD_OUTEXACT8(hhcb, SIMODE1, OSD_INEXACT8(hhcb, SIMODE1) & 0xf7);
    SCSIhQVXLanternClearScsiRate(hhcb);
    OSD_OUTEXACT8(hhcb, SSTAT1, BUSFREE);
    SCSIhLoadSeqEntry(hhcb, fw->IdleLoopEntry);
    if (hiob == SCSI_EMPTY_HIOB)
        return;
    if (hhcb->hardwareMode == SCSI_HMODE_LANTERN &&
        OSD_INEXACT8(hhcb, fw->WaitingScb) == OSD_INEXACT8(hhcb, fw->ActiveScb) &&
        (OSD_INEXACT8(hhcb, SCSISEQ) & ENSELO))
        return; // still selecting for this SCB: it stays active
    SCSIhFreezeOnError(hhcb, hiob);
    clearBusy(hhcb, hiob);
    if (hiob->haStat != SCSI_HASTAT_PARITY_ERROR)
        hiob->haStat = SCSI_HASTAT_UNEXPECTED_BUS_FREE;
    SCSIhTerminateCommand(hiob);
    if (fw->SCSIhEnableAutoRateOption)
        fw->SCSIhEnableAutoRateOption(hhcb);
}

void SCSIhCheckLength(SCSI_HHCB *hhcb, SCSI_HIOB *hiob)
{
    const SCSI_FIRMWARE_DESCRIPTOR *fw = hhcb->hhcbReserve.firmwareDescriptor;
    SCSIhFreezeOnError(hhcb, hiob);
    HIM_UEXACT8 phase = OSD_INEXACT8(hhcb, SCSISIG) & PHASE_MASK;
    if (phase == PHASE_STATUS) {
        if (!(OSD_INEXACT8(hhcb, FIFOSTAT) & 0x01)) {
            hiob->residualLength = 0;
            hiob->haStat = SCSI_HASTAT_DATA_OVERUNDERRUN;
            return;
        }
        if (hiob->flags.noUnderrun)
            return;
        HIM_UEXACT32 r = fw->SCSIhResidueCalc ? fw->SCSIhResidueCalc(hhcb, hiob) : 0;
        if (hiob->trgStatus == 0x02) { // the automatic REQUEST SENSE ended short
            hiob->snsResidual = static_cast<HIM_UEXACT8>(r);
            return;
        }
        hiob->residualLength = r;
        hiob->haStat = SCSI_HASTAT_DATA_OVERUNDERRUN;
        return;
    }
    if (phase & 0x80) {
        hiob->residualLength = 0;
        hiob->haStat = SCSI_HASTAT_DATA_OVERUNDERRUN;
        return;
    }
    // Data phase with the list used up: take the surplus into the bit bucket.
    OSD_OUTEXACT8(hhcb, SCSISIG, phase);
    HIM_UEXACT8 dma = OSD_INEXACT8(hhcb, DMACTL);
    OSD_OUTEXACT8(hhcb, DMACTL, (phase & PHASE_DATA_IN) ? dma & 0xfb : dma | 0x04);
    HIM_UEXACT8 s = OSD_INEXACT8(hhcb, SXFRCTL1);
    OSD_OUTEXACT8(hhcb, SXFRCTL1, s | BITBUCKET);
    if (!poll(hhcb, [&] {
            return (OSD_INEXACT8(hhcb, SSTAT1) & (PHASEMIS | SCSIRSTI | BUSFREE)) != 0;
        })) {
        SCSIhBadSeq(hhcb);
        return;
    }
    hiob->residualLength = 0;
    OSD_OUTEXACT8(hhcb, SXFRCTL1, s);
    hiob->haStat = SCSI_HASTAT_DATA_OVERUNDERRUN;
}

void SCSIhCheckCondition(SCSI_HHCB *hhcb, SCSI_HIOB *hiob)
{
    const SCSI_FIRMWARE_DESCRIPTOR *fw = hhcb->hhcbReserve.firmwareDescriptor;
    HIM_UEXACT8 status;
    if (hiob->hiobReserve.mgrStat == SCSI_MGRSTAT_AUTO_SENSE) {
        status = 0;
        hiob->haStat = SCSI_HASTAT_SENSE_FAILED;
    } else {
        status = OSD_INEXACT8(hhcb, fw->PassToDriver);
        hiob->trgStatus = status;
    }
    if ((status == 0x08 || status == 0x28 || hiob->flags.freezeOnError) &&
        !(SCSI_TARGET_UNIT(hiob)->targetControl->freezeMap & SCSI_FREEZE_HIGH_PRIORITY))
        fw->SCSIhFreezeHWQueue(hhcb, hiob);
    if (status == 0x02 && hiob->flags.autoSense) {
        hiob->hiobReserve.negoState = 0;
        fw->SCSIhRequestSense(hhcb, hiob);
    } else {
        clearBusy(hhcb, hiob);
        SCSIhTerminateCommand(hiob);
    }
    if (status == 0x02) {
        SCSI_DEVICE *d = SCSI_TARGET_UNIT(hiob)->deviceTable;
        if (!d->flags2.suppressNego && (d->scsiOption & (SCSI_OPTION_WIDE | SCSI_OPTION_SYNC))) {
            if (hiob->flags.dvIOB) {
                d->flags.setForWide = 0;
                d->flags.setForSync = 0;
            }
            if (fw->SCSIhChkCondXferAssign)
                fw->SCSIhChkCondXferAssign(hhcb, SCSI_TARGET_UNIT(hiob)->scsiID,
                                           SCSI_XFER_NEGO_PENDING);
        }
    }
    if (lantern160m(hhcb))
        OSD_OUTEXACT8(hhcb, DMACTL, 0);
    OSD_OUTEXACT8(hhcb, SXFRCTL0, (OSD_INEXACT8(hhcb, SXFRCTL0) | 0x02) & 0xdf);
    OSD_OUTEXACT8(hhcb, SIMODE1, OSD_INEXACT8(hhcb, SIMODE1) & 0xf7);
    if (fw->SCSIhEnableAutoRateOption)
        fw->SCSIhEnableAutoRateOption(hhcb);
    (void)OSD_INEXACT8(hhcb, BUSDATA); // acknowledges COMMAND COMPLETE
    if (lantern160m(hhcb))
        poll(hhcb, [&] {
            return !(OSD_INEXACT8(hhcb, SSTAT0) & 0x40) && (OSD_INEXACT8(hhcb, SSTAT1) & BUSFREE);
        });
    SCSIhQVXLanternClearScsiRate(hhcb);
    SCSIhLoadSeqEntry(hhcb, fw->IdleLoopEntry);
}

void SCSIhBadSeq(SCSI_HHCB *hhcb)
{
    const SCSI_FIRMWARE_DESCRIPTOR *fw = hhcb->hhcbReserve.firmwareDescriptor;
    if ((OSD_INEXACT8(hhcb, INTSTAT) & SCSIINT) && (OSD_INEXACT8(hhcb, SSTAT1) & BUSFREE)) {
        SCSIhLoadSeqEntry(hhcb, fw->IdleLoopEntry);
        return;
    }
    SCSIrAsyncEvent(hhcb, SCSI_EVENT_FREEZE_ALL);
    HIM_UINT16 event = SCSIhResetScsi(hhcb) ? SCSI_EVENT_BUS_HUNG : SCSI_EVENT_RECOVERY_RESET;
    SCSIhDelayCount500us(hhcb, 2 * hhcb->resetDelay);
    SCSIhResetChannelHardware(hhcb);
    SCSIhAbortChannel(hhcb, SCSI_HASTAT_RECOVERY_RESET);
    fw->SCSIhResetSoftware(hhcb);
    SCSIhLoadSeqEntry(hhcb, fw->IdleLoopEntry);
    OSD_OUTEXACT8(hhcb, CLRINTSTAT, 0x05);
    SCSIhWriteHCNTRL(hhcb, hhcb->hhcbReserve.hcntrl & INTEN);
    OSD_SYNCHRONIZE_IOS(hhcb);
    SCSIrAsyncEvent(hhcb, event);
    SCSIrAsyncEvent(hhcb, SCSI_EVENT_UNFREEZE_ALL);
}

HIM_UEXACT8 SCSIhBusWasDead(SCSI_HHCB *hhcb)
{
    HIM_UEXACT8 hcntrl = OSD_INEXACT8(hhcb, HCNTRL);
    bool ran = !(hcntrl & PAUSE);
    if (ran)
        SCSIhPauseAndWait(hhcb);
    bool alive = false;
    HIM_UEXACT8 s = OSD_INEXACT8(hhcb, SCSISIG);
    if (s) {
        for (int i = 0; i < 32768 && !alive; ++i) {
            SCSIhDelayCount500us(hhcb, 1);
            alive = OSD_INEXACT8(hhcb, SCSISIG) != s;
        }
    } else if (!(OSD_INEXACT8(hhcb, SSTAT1) & SCSIRSTI)) {
        alive = true;
    } else {
        for (int i = 0; i < 32768 && !alive; ++i) {
            SCSIhDelayCount500us(hhcb, 1);
            alive = !(OSD_INEXACT8(hhcb, SSTAT1) & SCSIRSTI);
        }
    }
    if (ran)
        SCSIhWriteHCNTRL(hhcb, hcntrl);
    return alive ? 0 : 1;
}

// ---- recovery resets and the abort and break handlers ----

namespace
{

// Settles after a recovery reset: 2 x resetDelay + 1 ticks of 500 us; a
// further cause arriving meanwhile is cleared with another channel reset.
void settle(SCSI_HHCB *hhcb, bool clearReset)
{
    for (HIM_UEXACT32 tick = 0; tick < 2 * HIM_UEXACT32{hhcb->resetDelay} + 1; ++tick) {
        if (OSD_INEXACT8(hhcb, INTSTAT) & (SEQINT | SCSIINT | BRKADRINT)) {
            SCSIhResetChannelHardware(hhcb);
            if (clearReset)
                OSD_OUTEXACT8(hhcb, SSTAT1, SCSIRSTI);
            OSD_OUTEXACT8(hhcb, CLRINTSTAT, SEQINT | SCSIINT);
        }
        SCSIhDelayCount500us(hhcb, 1);
    }
}

void restartAfterReset(SCSI_HHCB *hhcb, HIM_UINT16 event)
{
    SCSIhLoadSeqEntry(hhcb, hhcb->hhcbReserve.firmwareDescriptor->IdleLoopEntry);
    SCSIhWriteHCNTRL(hhcb, hhcb->hhcbReserve.hcntrl & INTEN);
    OSD_SYNCHRONIZE_IOS(hhcb);
    SCSIrAsyncEvent(hhcb, event);
    SCSIrAsyncEvent(hhcb, SCSI_EVENT_UNFREEZE_ALL);
}

void markAllReset(SCSI_HHCB *hhcb)
{
    hhcb->flags.skipScam = 0;
    hhcb->flags.resetSCSI = 1;
    for (SCSI_DEVICE &d : hhcb->deviceTable)
        d.flags.resetSCSI = 1;
}

} // namespace

void SCSIhIntSrst(SCSI_HHCB *hhcb)
{
    const SCSI_FIRMWARE_DESCRIPTOR *fw = hhcb->hhcbReserve.firmwareDescriptor;
    for (HIM_UINT32 clears = 0; clears < SCSI_MAX_POLLS && (OSD_INEXACT8(hhcb, SSTAT1) & SCSIRSTI);
         ++clears) {
        OSD_OUTEXACT8(hhcb, SSTAT1, SCSIRSTI);
        OSDTimer(hhcb);
    }
    SCSIrAsyncEvent(hhcb, SCSI_EVENT_FREEZE_ALL);
    SCSIhResetChannelHardware(hhcb);
    SCSIhAbortChannel(hhcb, SCSI_HASTAT_BUS_RESET_SEEN);
    fw->SCSIhResetSoftware(hhcb);
    HIM_UINT16 event = SCSI_EVENT_BUS_RESET_SEEN;
    if (SCSIhBusWasDead(hhcb) && SCSIhResetScsi(hhcb))
        event = SCSI_EVENT_BUS_HUNG;
    if (fw->SCSIhStackBugFix)
        fw->SCSIhStackBugFix(hhcb);
    markAllReset(hhcb);
    settle(hhcb, true);
    restartAfterReset(hhcb, event);
}

void SCSIhIntIOError(SCSI_HHCB *hhcb)
{
    const SCSI_FIRMWARE_DESCRIPTOR *fw = hhcb->hhcbReserve.firmwareDescriptor;
    OSD_OUTEXACT8(hhcb, SSTAT0, 0x08);
    SCSIrAsyncEvent(hhcb, SCSI_EVENT_FREEZE_ALL);
    HIM_UINT16 event = SCSIhResetScsi(hhcb) ? SCSI_EVENT_BUS_HUNG : SCSI_EVENT_IO_ERROR;
    SCSIhResetChannelHardware(hhcb);
    SCSIhAbortChannel(hhcb, SCSI_HASTAT_IO_ERROR);
    fw->SCSIhResetSoftware(hhcb);
    hhcb->flags.skipScam = 0;
    hhcb->flags.resetSCSI = 1;
    settle(hhcb, false);
    restartAfterReset(hhcb, event);
}

void SCSIhCdbAbort(SCSI_HHCB *hhcb, SCSI_HIOB *)
{
    const SCSI_FIRMWARE_DESCRIPTOR *fw = hhcb->hhcbReserve.firmwareDescriptor;
    if ((OSD_INEXACT8(hhcb, SCSISIG) & PHASE_MASK) != PHASE_MSG_IN) {
        SCSIhBadSeq(hhcb);
        return;
    }
    if (OSD_INEXACT8(hhcb, BUSLINES) == 0x03) { // RESTORE POINTERS: the command goes again
        OSD_OUTEXACT8(hhcb, SCSISIG, PHASE_MSG_IN);
        if (lantern160m(hhcb))
            OSD_OUTEXACT8(hhcb, SXFRCTL0, OSD_INEXACT8(hhcb, SXFRCTL0) | 0x12);
        (void)OSD_INEXACT8(hhcb, BUSDATA);
        SCSIhLoadSeqEntry(hhcb, fw->Siostr3Entry);
        return;
    }
    // Anything else is rejected: take the bytes with ATN up until the target
    // asks for the message. A target that never stops sending is bounded.
    OSD_OUTEXACT8(hhcb, SCSISIG, PHASE_MSG_IN | 0x10);
    HIM_UEXACT8 phase = PHASE_MSG_IN;
    for (int bytes = 0; phase == PHASE_MSG_IN && bytes < 256; ++bytes) {
        (void)OSD_INEXACT8(hhcb, BUSDATA);
        phase = SCSIhWait4Req(hhcb);
    }
    if (phase != PHASE_MSG_OUT) {
        SCSIhBadSeq(hhcb);
        return;
    }
    OSD_OUTEXACT8(hhcb, SCSISIG, PHASE_MSG_OUT);
    OSD_OUTEXACT8(hhcb, SSTAT1, 0x40);
    OSD_OUTEXACT8(hhcb, BUSDATA, 0x07);
    if (SCSIhWait4Req(hhcb) == 0xff)
        SCSIhBadSeq(hhcb);
    else
        SCSIhLoadSeqEntry(hhcb, fw->Sio204Entry);
}

void SCSIhAbortTarget(SCSI_HHCB *hhcb, SCSI_HIOB *hiob)
{
    const SCSI_FIRMWARE_DESCRIPTOR *fw = hhcb->hhcbReserve.firmwareDescriptor;
    if ((OSD_INEXACT8(hhcb, INTSTAT) & INTCODE_MASK) ==
        0x90) { // reselected: raise ATN, take IDENTIFY
        OSD_OUTEXACT8(hhcb, SCSISIG, PHASE_MSG_IN | 0x10);
        (void)OSD_INEXACT8(hhcb, BUSDATA);
    }
    if (SCSIhWait4Req(hhcb) != PHASE_MSG_OUT || OSD_INEXACT8(hhcb, fw->ActiveScb) == 0xff ||
        hiob == SCSI_EMPTY_HIOB) {
        SCSIhBadSeq(hhcb);
        return;
    }
    switch (hiob->hiobReserve.mgrStat) {
    case SCSI_MGRSTAT_ACTIVE_ABORT:
        fw->SCSIhRemoveActiveAbort(hhcb, hiob);
        hiob->hiobReserve.mgrStat = SCSI_MGRSTAT_ABORT_DONE;
        break;
    case SCSI_MGRSTAT_TARGET_RESET:
        SCSIhBusDeviceReset(hhcb, hiob);
        break;
    case SCSI_MGRSTAT_ABORTED_QUEUED:
        break;
    default:
        SCSIhBadSeq(hhcb);
        break;
    }
}

void SCSIhParityError(SCSI_HHCB *hhcb, SCSI_HIOB *hiob)
{
    if (hiob == SCSI_EMPTY_HIOB) {
        HIM_UEXACT8 s = OSD_INEXACT8(hhcb, SXFRCTL1);
        OSD_OUTEXACT8(hhcb, SXFRCTL1, s & 0xdf);
        OSD_OUTEXACT8(hhcb, SXFRCTL1, s | 0x20);
        OSD_OUTEXACT8(hhcb, SSTAT1, 0x44);
        OSD_OUTEXACT8(hhcb, CLRINTSTAT, SCSIINT);
        SCSIhBadSeq(hhcb);
        return;
    }
    SCSIhFreezeOnError(hhcb, hiob);
    HIM_UEXACT8 msg = (OSD_INEXACT8(hhcb, SCSISIG) & PHASE_MASK) == PHASE_MSG_IN ? 0x09 : 0x05;
    if (hhcb->hardwareMode == SCSI_HMODE_LANTERN) {
        HIM_UEXACT8 kind = OSD_INEXACT8(hhcb, SSTAT2) & 0x0f;
        if (kind == 1 || kind == 4)
            msg = hiob->flags.tagEnable && !hiob->flags.disallowDisconnect ? 0x0d : 0x06;
    }
    hiob->hiobReserve.workArea[9] = msg;
    if (SCSIhWait4Req(hhcb) == 0xff) {
        SCSIhBadSeq(hhcb);
        return;
    }
    renegotiate(hhcb, hiob, true);
    OSD_OUTEXACT8(hhcb, SXFRCTL1, OSD_INEXACT8(hhcb, SXFRCTL1) & 0xdf);
    hiob->haStat = SCSI_HASTAT_PARITY_ERROR;
}

void SCSIhBreakInterrupt(SCSI_HHCB *hhcb, SCSI_HIOB *hiob)
{
    const SCSI_FIRMWARE_DESCRIPTOR *fw = hhcb->hhcbReserve.firmwareDescriptor;
    SCSI_HHCB_RESERVE &r = hhcb->hhcbReserve;
    if (!r.flags.expRequest) {
        fw->SCSIhClearBreakPoint(hhcb, 1);
    } else if (r.flags.nonExpBreak) {
        fw->SCSIhClearBreakPoint(hhcb, 1);
        fw->SCSIhSetBreakPoint(hhcb, 2);
    } else {
        if (hiob == SCSI_EMPTY_HIOB) {
            fw->SCSIhClearBreakPoint(hhcb, 2);
            SCSIhBadSeq(hhcb);
            return;
        }
        SCSI_TARGET_UNIT(hiob)->deviceTable->flags.behindExp =
            (OSD_INEXACT8(hhcb, SSTAT2) & 0x10) ? 1 : 0;
        fw->SCSIhClearBreakPoint(hhcb, 2);
    }
    if (!r.flags.nonExpBreak)
        return;
    r.flags.nonExpBreak = 0;
    for (HIM_UEXACT32 i = 0; i < hhcb->numberScbs; ++i) {
        SCSI_HIOB *h = r.shareControl.activePtrArray[i];
        if (h == SCSI_EMPTY_HIOB)
            continue;
        if (h->cmd == SCSI_HCMD_EXECUTE && SCSI_TARGET_UNIT(h)->hhcb != hhcb)
            continue;
        if (h->hiobReserve.mgrStat == SCSI_MGRSTAT_ABORT_AT_BREAK) {
            fw->SCSIhActiveAbort(hhcb, h);
        } else if (h->hiobReserve.mgrStat == SCSI_MGRSTAT_RESET_AT_BREAK) {
            fw->SCSIhEnqueHeadBDR(hhcb, h);
            h->hiobReserve.mgrStat = SCSI_MGRSTAT_TARGET_RESET;
        }
    }
}
