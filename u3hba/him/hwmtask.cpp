// Hardware task entry points: unit binding, interrupt enable and poll,
// command and special dispatch, idle checks, aborts and negotiation control.
#include "hwmrun.h"

namespace
{

void sync(SCSI_HHCB *hhcb)
{
    OSD_SYNCHRONIZE_IOS(hhcb);
}

// An SCB number from the chip or from a walk indexes activePtrArray only
// when it names an SCB of this adapter.
SCSI_HIOB *active(SCSI_HHCB *hhcb, unsigned n)
{
    if (n >= hhcb->numberScbs)
        return SCSI_EMPTY_HIOB;
    return hhcb->hhcbReserve.shareControl.activePtrArray[n];
}

} // namespace

void SCSIHSetUnitHandle(SCSI_HHCB *hhcb, SCSI_UNIT_CONTROL *targetUnit, HIM_UEXACT8 scsiID,
                        HIM_UEXACT8 lunID)
{
    targetUnit->hhcb = hhcb;
    targetUnit->scsiID = scsiID;
    targetUnit->lunID = lunID;
    // The table index uses only the low four bits of the ID while scsiID keeps the full value, so
    // the index stays within 0 to 15.
    targetUnit->deviceTable = &hhcb->deviceTable[scsiID & 15];
}

void SCSIHFreeUnitHandle(SCSI_UNIT_CONTROL *) {}

// The read-modify-write leaves the other HCNTRL bits alone, PAUSE among them. SCSIhWriteHCNTRL
// then polls until the pause state matches what was written, so the call can wait as well as
// write.
void SCSIHDisableIRQ(SCSI_HHCB *hhcb)
{
    SCSIhWriteHCNTRL(hhcb, OSD_INEXACT8(hhcb, HCNTRL) & static_cast<HIM_UEXACT8>(~INTEN));
    sync(hhcb);
}

void SCSIHEnableIRQ(SCSI_HHCB *hhcb)
{
    SCSIhWriteHCNTRL(hhcb, OSD_INEXACT8(hhcb, HCNTRL) | INTEN);
    sync(hhcb);
}

int SCSIHPollIRQ(SCSI_HHCB *hhcb)
{
    // Only the low four status bits are returned, so 0 means none of those is set, not that the
    // whole register reads zero.
    return OSD_INEXACT8(hhcb, INTSTAT) & 0x0f;
}

// Hands a request to the firmware. scbNumber must already be assigned and below numberScbs,
// because it is used as an array index here without a check.
void SCSIHQueueHIOB(SCSI_HIOB *hiob)
{
    SCSI_HHCB *hhcb = SCSI_HIOB_HHCB(hiob);
    const SCSI_FIRMWARE_DESCRIPTOR *fw = hhcb->hhcbReserve.firmwareDescriptor;
    // The slot is filled before delivery, so the idle checks and the abort walk already see the
    // request by the time the chip can start on it.
    hhcb->hhcbReserve.shareControl.activePtrArray[hiob->scbNumber] = hiob;
    // The buffer hook is optional, and a descriptor that leaves it null goes straight to delivery.
    // When present it must run first, since delivery works on the SCB it prepares.
    if (fw->SCSIhAssignScbBuffer)
        fw->SCSIhAssignScbBuffer(hhcb, hiob);
    fw->SCSIhDeliverScb(hhcb, hiob);
    sync(hhcb);
}

// Dispatches the requests that are not ordinary I/O. Completion differs by command: the two abort
// routines complete the HIOB themselves, bus reset and auto configuration complete it here, and a
// target reset is only set up through the firmware hook.
void SCSIHQueueSpecialHIOB(SCSI_HIOB *hiob)
{
    switch (hiob->cmd) {
    case SCSI_HCMD_ABORT_TASK: {
        // The adapter comes from the request being aborted and is fetched before the call, because
        // SCSIhAbortTask completes hiob and its fields should not be needed afterwards.
        SCSI_HHCB *hhcb = SCSI_HIOB_HHCB(hiob->unitHandle.relatedHiob);
        SCSIhAbortTask(hiob);
        sync(hhcb);
        break;
    }
    case SCSI_HCMD_BUS_RESET: {
        // Adapter-wide commands carry the HHCB directly in initiatorUnit, so there is no target
        // unit to go through.
        SCSI_HHCB *hhcb = hiob->unitHandle.initiatorUnit;
        SCSIhScsiBusReset(hhcb, hiob);
        SCSIrCompleteSpecialHIOB(hiob);
        sync(hhcb);
        break;
    }
    case SCSI_HCMD_TARGET_RESET: {
        SCSI_HHCB *hhcb = SCSI_HIOB_HHCB(hiob);
        hhcb->hhcbReserve.firmwareDescriptor->SCSIhSetupBDR(hhcb, hiob);
        sync(hhcb);
        break;
    }
    case SCSI_HCMD_HARDWARE_RESET:
    case 8:
        sync(hiob->unitHandle.initiatorUnit);
        break;
    case SCSI_HCMD_AUTO_CONFIG: {
        SCSI_HHCB *hhcb = hiob->unitHandle.initiatorUnit;
        // Only the combination of scamLevel 2 and a clear skipScam changes anything. The request
        // reports good status in either case.
        if (!hhcb->flags.skipScam && hhcb->flags.scamLevel == 2)
            hhcb->flags.skipScam = 1;
        hiob->stat = SCSI_HIOBSTAT_GOOD;
        SCSIrCompleteSpecialHIOB(hiob);
        sync(hhcb);
        break;
    }
    case SCSI_HCMD_ABORT_TASK_SET: {
        SCSI_HHCB *hhcb = SCSI_HIOB_HHCB(hiob);
        SCSIhAbortTaskSet(hiob);
        sync(hhcb);
        break;
    }
    default:
        break;
    }
}

// Answers 1 when no SCB slot is in use and 2 otherwise. The second argument is ignored and no
// power state is changed here.
HIM_UINT32 SCSIHPowerManagement(SCSI_HHCB *hhcb, HIM_UINT32)
{
    return SCSIHCheckHostIdle(hhcb) ? 1 : 2;
}

// One occupied slot is enough to report busy. Unused slots must hold SCSI_EMPTY_HIOB, since a slot
// with a different value, null included, counts as active.
int SCSIHCheckHostIdle(SCSI_HHCB *hhcb)
{
    for (unsigned i = 0; i < hhcb->numberScbs; ++i)
        if (hhcb->hhcbReserve.shareControl.activePtrArray[i] != SCSI_EMPTY_HIOB)
            return 0;
    return 1;
}

// Returns 1 when the target has no request in the array and 0 when it has one. The LUN is not
// compared, so a request to one LUN makes the whole target busy.
HIM_UEXACT8 SCSIHCheckDeviceIdle(SCSI_HHCB *hhcb, HIM_UEXACT8 targetID)
{
    for (unsigned i = 0; i < hhcb->numberScbs; ++i) {
        SCSI_HIOB *h = hhcb->hhcbReserve.shareControl.activePtrArray[i];
        if (h == SCSI_EMPTY_HIOB)
            continue;
        // The command is tested first so that SCSI_TARGET_UNIT is applied only to the kinds of
        // request that are addressed to a target unit.
        if ((h->cmd == SCSI_HCMD_EXECUTE || h->cmd == SCSI_HCMD_TARGET_RESET) &&
            SCSI_TARGET_UNIT(h)->scsiID == targetID)
            return 0;
    }
    return 1;
}

// Aborts the request named by relatedHiob and reports the outcome in hiob, which is completed on
// every path, including when the victim is not found.
void SCSIhAbortTask(SCSI_HIOB *hiob)
{
    SCSI_HIOB *victim = hiob->unitHandle.relatedHiob;
    SCSI_HHCB *hhcb = SCSI_HIOB_HHCB(victim);
    const SCSI_FIRMWARE_DESCRIPTOR *fw = hhcb->hhcbReserve.firmwareDescriptor;
    // The sequencer stays stopped from the search to the end of the function, so the chip cannot
    // move the victim on between finding it and aborting it. The completion call below therefore
    // also runs inside the pause.
    SCSIhPauseBracket bracket(hhcb);
    bool found = false;
    // The search compares pointers instead of trusting the victim's scbNumber, so a request that
    // no longer occupies a slot is reported as ABORT_NOT_FOUND.
    for (unsigned i = 0; i < hhcb->numberScbs && !found; ++i)
        found = active(hhcb, i) == victim;
    if (!found) {
        hiob->stat = SCSI_HIOBSTAT_ERROR;
        hiob->haStat = SCSI_HASTAT_ABORT_NOT_FOUND;
    } else {
        fw->SCSIhAbortHIOB(hhcb, victim, SCSI_HASTAT_ABORT_REQUEST);
        // The firmware hook leaves its result in the victim's mgrStat, which is translated here:
        // already over becomes an error with ABORT_DONE, taken from the queue becomes good, and
        // waiting at a break point becomes status 0 with ABORT_PENDING.
        switch (victim->hiobReserve.mgrStat) {
        case SCSI_MGRSTAT_ABORT_OVER:
            hiob->stat = SCSI_HIOBSTAT_ERROR;
            hiob->haStat = SCSI_HASTAT_ABORT_DONE;
            break;
        case SCSI_MGRSTAT_ABORTED_QUEUED:
            hiob->stat = SCSI_HIOBSTAT_GOOD;
            break;
        case SCSI_MGRSTAT_ABORT_AT_BREAK:
            hiob->stat = 0;
            hiob->haStat = SCSI_HASTAT_ABORT_PENDING;
            break;
        default:
            break;
        }
    }
    SCSIrCompleteSpecialHIOB(hiob);
}

// Requests an abort for each active execute request of the unit's target, matching by adapter and
// SCSI ID without looking at the LUN. The HIOB completes with good status even when nothing
// matched.
void SCSIhAbortTaskSet(SCSI_HIOB *hiob)
{
    SCSI_UNIT_CONTROL *unit = SCSI_TARGET_UNIT(hiob);
    SCSI_HHCB *hhcb = unit->hhcb;
    const SCSI_FIRMWARE_DESCRIPTOR *fw = hhcb->hhcbReserve.firmwareDescriptor;
    SCSIhPauseBracket bracket(hhcb);
    for (unsigned i = 0; i < hhcb->numberScbs; ++i) {
        SCSI_HIOB *h = active(hhcb, i);
        // Special requests are passed over before their target unit is looked at.
        if (h == SCSI_EMPTY_HIOB || h->cmd != SCSI_HCMD_EXECUTE)
            continue;
        if (SCSI_TARGET_UNIT(h)->hhcb == hhcb && SCSI_TARGET_UNIT(h)->scsiID == unit->scsiID)
            fw->SCSIhAbortHIOB(hhcb, h, SCSI_HASTAT_ABORT_REQUEST);
    }
    hiob->stat = SCSI_HIOBSTAT_GOOD;
    SCSIrCompleteSpecialHIOB(hiob);
}

// Does nothing while the target has active requests, so the transfer option does not change under
// a running command. The suppress flag is set only after that check passes.
void SCSIHSuppressNegotiation(SCSI_UNIT_CONTROL *targetUnit)
{
    SCSI_HHCB *hhcb = targetUnit->hhcb;
    const SCSI_FIRMWARE_DESCRIPTOR *fw = hhcb->hhcbReserve.firmwareDescriptor;
    if (!SCSIHCheckDeviceIdle(hhcb, targetUnit->scsiID))
        return;
    {
        // The rate registers belong to the sequencer.
        SCSIhPauseBracket bracket(hhcb);
        // Only a pending negotiation is replaced by 0. An option that has already been agreed
        // stays in force.
        if (fw->SCSIhGetXfer(hhcb, targetUnit->scsiID) == SCSI_XFER_NEGO_PENDING)
            fw->SCSIhXferAssign(hhcb, targetUnit->scsiID, 0);
    }
    targetUnit->deviceTable->flags2.suppressNego = 1;
}

// Counterpart of SCSIHSuppressNegotiation, with the same idle condition. A target allowed neither
// wide nor synchronous transfers has nothing to negotiate and is assigned 0 instead of the pending
// marker.
void SCSIHForceNegotiation(SCSI_UNIT_CONTROL *targetUnit)
{
    SCSI_HHCB *hhcb = targetUnit->hhcb;
    if (!SCSIHCheckDeviceIdle(hhcb, targetUnit->scsiID))
        return;
    SCSI_DEVICE *d = targetUnit->deviceTable;
    {
        SCSIhPauseBracket bracket(hhcb);
        hhcb->hhcbReserve.firmwareDescriptor->SCSIhXferAssign(
            hhcb, targetUnit->scsiID,
            (d->scsiOption & (SCSI_OPTION_WIDE | SCSI_OPTION_SYNC)) ? SCSI_XFER_NEGO_PENDING : 0);
    }
    d->flags2.suppressNego = 0;
}

// Records the request and sets the break point while the sequencer is stopped. Unlike
// SCSIhPauseBracket, this pair always ends by releasing the pause, so a caller that had already
// paused the chip finds it running afterwards.
void SCSIHEnableExpStatus(SCSI_HHCB *hhcb)
{
    if (!hhcb->flags.expSupport)
        return;
    hhcb->hhcbReserve.flags.expRequest = 1;
    SCSIhPauseAndWait(hhcb);
    hhcb->hhcbReserve.firmwareDescriptor->SCSIhSetBreakPoint(hhcb, 2);
    SCSIhUnPause(hhcb);
}

void SCSIHDisableExpStatus(SCSI_HHCB *hhcb)
{
    if (!hhcb->flags.expSupport)
        return;
    hhcb->hhcbReserve.flags.expRequest = 0;
    SCSIhPauseAndWait(hhcb);
    hhcb->hhcbReserve.firmwareDescriptor->SCSIhClearBreakPoint(hhcb, 2);
    SCSIhUnPause(hhcb);
}

void SCSIHGetHWInformation(SCSI_HW_INFORMATION *hwInfo, SCSI_HHCB *hhcb)
{
    const SCSI_FIRMWARE_DESCRIPTOR *fw = hhcb->hhcbReserve.firmwareDescriptor;
    SCSIhPauseBracket bracket(hhcb);
    HIM_UEXACT8 sblkctl = OSD_INEXACT8(hhcb, SBLKCTL);
    HIM_UEXACT8 *w = hwInfo->WWID;
    // The 32 WWID bytes are laid out as the width marker at 0, the host ID at 1, text at 2 to 12,
    // the device ID at 13 to 16, bus and device at 17 to 21, the base address at 22 to 29 and two
    // spaces.
    w[0] = (sblkctl & SELWIDE) ? 0x13 : 0x23;
    w[1] = hhcb->hostScsiID;
    OSMmemcpy(w + 2, "QUORVEX QVX", 11);
    for (int i = 0; i < 4; ++i)
        w[13 + i] = static_cast<HIM_UEXACT8>(((hhcb->deviceID >> (12 - 4 * i)) & 0x0f) + 0x30);
    HIM_HOST_ADDRESS where = OSDGetHostAddress(hhcb);
    // Bus and device numbers are stored as complements in decimal: bus 2 gives 253 and the digits
    // 253, and device 3 gives 28 and the digits 28.
    unsigned bus = 255u - where.pciAddress.busNumber, dev = 31u - where.pciAddress.deviceNumber;
    w[17] = static_cast<HIM_UEXACT8>('0' + bus / 100);
    w[18] = static_cast<HIM_UEXACT8>('0' + bus / 10 % 10);
    w[19] = static_cast<HIM_UEXACT8>('0' + bus % 10);
    w[20] = static_cast<HIM_UEXACT8>('0' + dev / 10 % 10);
    w[21] = static_cast<HIM_UEXACT8>('0' + dev % 10);
    // Configuration offset 0x10 is the first PCI base address register, whose bit 0 marks I/O
    // space and is not part of the address.
    HIM_UEXACT32 bar = OSDReadPciConfiguration(hhcb, 0x10) & ~1u;
    for (int i = 0; i < 8; ++i)
        w[22 + i] = static_cast<HIM_UEXACT8>("0123456789ABCDEF"[(bar >> (28 - 4 * i)) & 0x0f]);
    w[30] = w[31] = ' ';
    hwInfo->hostScsiID = hhcb->hostScsiID;
    hwInfo->flags.scsiParity = hhcb->flags.scsiParity;
    hwInfo->flags.selTimeout = hhcb->flags.selTimeout;
    hwInfo->flags.separateRWThresholdEnable = hhcb->flags2.separateRWThresholdEnable;
    hwInfo->flags.separateRWThreshold = hhcb->flags2.separateRWThreshold;
    // The packed threshold holds the read value in the low nibble and the write value in the high
    // one, so 0x8c unpacks to read 12 and write 8. With a common threshold both nibbles are equal
    // and the low one suffices.
    if (hhcb->flags2.separateRWThresholdEnable) {
        hwInfo->readThreshold = hhcb->threshold & 0x0f;
        hwInfo->writeThreshold = static_cast<HIM_UEXACT8>(hhcb->threshold >> 4);
    } else {
        hwInfo->threshold = hhcb->threshold & 0x0f;
    }
    hwInfo->flags.wideSupport = (sblkctl & SELWIDE) ? 1 : 0;
    for (HIM_UEXACT8 i = 0; i < 16; ++i) {
        hwInfo->targetInfo[i].xferOption = fw->SCSIhGetXfer(hhcb, i);
        hwInfo->targetInfo[i].flags.ultraEnable =
            fw->SCSIhGetFast20Reg ? fw->SCSIhGetFast20Reg(hhcb, i) & 1 : 0;
    }
    hwInfo->flags.ultraCapable = hhcb->hhcbReserve.flagsMore.ultraCapable;
    SCSIhQVXLanternGetProfileParameters(hwInfo, hhcb);
    // 0xff means that no interrupt threshold is available, which also covers a descriptor without
    // the hook. It is turned into a support flag of 0 and a threshold of 0.
    HIM_UEXACT8 t = fw->SCSIhGetIntrThreshold ? fw->SCSIhGetIntrThreshold(hhcb) : 0xff;
    hwInfo->intrThresholdSupport = t == 0xff ? 0 : 1;
    hwInfo->intrThreshold = t == 0xff ? 0 : t;
    hwInfo->flags.cacheThEn = hhcb->flags.cacheThEn;
    hwInfo->flags.cacheThEnAdjustable = hhcb->flags2.cacheThEnAdjustable;
}

// Applies settings in the layout SCSIHGetHWInformation fills. Chip registers and their copies in
// the HHCB are updated together under one pause, so later reads of either agree.
void SCSIHPutHWInformation(SCSI_HW_INFORMATION *hwInfo, SCSI_HHCB *hhcb)
{
    const SCSI_FIRMWARE_DESCRIPTOR *fw = hhcb->hhcbReserve.firmwareDescriptor;
    SCSIhPauseBracket bracket(hhcb);
    OSD_OUTEXACT8(hhcb, OWNID, hwInfo->hostScsiID);
    hhcb->hostScsiID = hwInfo->hostScsiID;
    hhcb->flags2.separateRWThresholdEnable = hwInfo->flags.separateRWThresholdEnable;
    // Read 12 with write 8 packs to 0x8c, while a common threshold of 12 is doubled to 0xcc. The
    // values are expected to lie within 0 to 15, one nibble each.
    if (hwInfo->flags.separateRWThresholdEnable)
        hhcb->threshold =
            static_cast<HIM_UEXACT8>(hwInfo->writeThreshold << 4 | hwInfo->readThreshold);
    else
        hhcb->threshold =
            static_cast<HIM_UEXACT8>((hwInfo->threshold & 0x0f) << 4 | hwInfo->threshold);
    // This writes hhcb->threshold to the chip, so it has to follow the assignment above.
    SCSIhQVXHarrowUpdateDataFifoThrsh(hhcb);
    hhcb->flags.cacheThEn = hwInfo->flags.cacheThEn;
    HIM_UEXACT8 ram = OSD_INEXACT8(hhcb, SCBRAMCTL);
    OSD_OUTEXACT8(hhcb, SCBRAMCTL,
                  hwInfo->flags.cacheThEn ? ram | CACHETHEN
                                          : ram & static_cast<HIM_UEXACT8>(~CACHETHEN));
    // Bit 1 of this register follows SgBusAddress32, and only in the mode where
    // SCSIhIs32BitAddressMode also consults that flag. The other bits are kept.
    if (hhcb->firmwareMode == SCSI_FMODE_SWAPPING160M) {
        HIM_UEXACT8 f = OSD_INEXACT8(hhcb, 0x4d);
        OSD_OUTEXACT8(hhcb, 0x4d, hhcb->flags2.SgBusAddress32 ? f | 0x02 : f & 0xfd);
    }
    HIM_UEXACT8 x = OSD_INEXACT8(hhcb, SXFRCTL1);
    // The old parity and timeout bits are cleared before the new ones are merged. selTimeout
    // occupies bits 3 and 4, so 2 becomes 0x10, and it must be 0 to 3 to stay inside the field.
    x = static_cast<HIM_UEXACT8>((x & ~(ENSPCHK | 0x18)) |
                                 (hwInfo->flags.scsiParity ? ENSPCHK : 0) |
                                 (hwInfo->flags.selTimeout << 3));
    OSD_OUTEXACT8(hhcb, SXFRCTL1, x);
    hhcb->flags.scsiParity = hwInfo->flags.scsiParity;
    hhcb->flags.selTimeout = hwInfo->flags.selTimeout;
    SCSIhQVXLanternPutProfileParameters(hwInfo, hhcb);
    if (fw->SCSIhSetIntrThreshold)
        fw->SCSIhSetIntrThreshold(hhcb, hwInfo->intrThreshold);
}
