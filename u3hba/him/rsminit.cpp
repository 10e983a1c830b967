// Resource layer: configuration, memory, the SCB ring reset and unit handles.
#include "hwmrun.h"

// Sets up the resource layer around the hardware layer: it sizes and accepts memory, builds the
// descriptor ring, ties units to their target records and answers idle and profile queries. Memory
// must be applied before SCSIRInitialize, because the reset writes through the descriptor and SCB
// array pointers. Most routines do their own part and pass the call on to the SCSIH routine of the
// same purpose. The idle checks look at the software queues first and ask the hardware layer last.
int SCSIRGetConfiguration(SCSI_HHCB *hhcb)
{
    SCSIHGetConfiguration(hhcb);
    hhcb->maxTagScbs = 4;
    hhcb->maxNonTagScbs = hhcb->hhcbReserve.firmwareDescriptor->MaxNonTagScbs;
    return 0;
}

void SCSIRGetMemoryTable(HIM_UEXACT8 firmwareMode, HIM_UEXACT8 numberScbs, HIM_UINT32, HIM_UINT32,
                         SCSI_MEMORY_TABLE *memoryTable)
{
    SCSIHGetMemoryTable(firmwareMode, numberScbs, memoryTable);
    SCSI_MEMORY_TABLE_ENTRY &e = memoryTable->memory[SCSI_MEMORY_SCBDESC];
    e.memoryCategory = HIM_MC_UNLOCKED;
    // The descriptors hold 64-bit fields, so they are 8-aligned (mask 3 would
    // let them straddle).
    e.memoryAlignment = 7;
    e.memoryType = 0;
    e.granularity = 0;
    // The minimum equals the full size, so SCSIRApplyMemoryTable refuses a smaller block;
    // SCSIrReset writes one descriptor per SCB.
    e.memorySize = e.minimumSize =
        static_cast<HIM_UEXACT16>(numberScbs * sizeof(SCSI_SCB_DESCRIPTOR));
}

HIM_UEXACT8 SCSIRApplyMemoryTable(SCSI_HHCB *hhcb, SCSI_MEMORY_TABLE *memoryTable)
{
    // Only the SCB array may shrink; a block below its minimum would be
    // written past its end at the first reset.
    for (int i = 0; i < SCSI_MAX_MEMORY_ENTRIES; ++i)
        if (i != SCSI_MEMORY_SCBARRAY &&
            memoryTable->memory[i].memorySize < memoryTable->memory[i].minimumSize)
            return 1;
    hhcb->hhcbReserve.shareControl.freeQueue =
        static_cast<SCSI_SCB_DESCRIPTOR *>(memoryTable->memory[SCSI_MEMORY_SCBDESC].ptr);
    return SCSIHApplyMemoryTable(hhcb, memoryTable);
}

int SCSIRInitialize(SCSI_HHCB *hhcb)
{
    // The ring must exist before the hardware layer starts, since SCSIRGetFreeHead and SCSIrGetScb
    // hand out its descriptors.
    SCSIrReset(hhcb);
    return SCSIHInitialize(hhcb);
}

SCSI_SCB_DESCRIPTOR *SCSIRGetFreeHead(SCSI_HHCB *hhcb)
{
    return hhcb->hhcbReserve.shareControl.freeHead;
}

void SCSIrReset(SCSI_HHCB *hhcb)
{
    SCSI_SHARE &sh = hhcb->hhcbReserve.shareControl;
    sh.headDone = sh.tailDone = SCSI_EMPTY_HIOB;
    sh.waitHead = sh.waitTail = SCSI_EMPTY_HIOB;
    const int n = hhcb->numberScbs;
    SCSI_SCB_DESCRIPTOR *d = sh.freeQueue;
    SCSI_BUFFER_DESCRIPTOR &buf = hhcb->hhcbReserve.scbBuffer;
    // The hardware layer fills in the array's bus address only at its software
    // reset, which runs after this one.
    SCSI_BUS_ADDRESS base = OSDGetBusAddress(hhcb, HIM_MC_LOCKED, buf.virtualAddress);
    // Descriptor i covers the bytes from i * SCB_SIZE in the SCB array, by both virtual and bus
    // address. The bus address starts as a copy of the base and is then advanced, so base itself
    // stays unchanged for the next round.
    for (int i = 0; i < n; ++i) {
        d[i].scbNumber = static_cast<HIM_UEXACT8>(i);
        d[i].scbBuffer.virtualAddress =
            static_cast<HIM_UEXACT8 *>(buf.virtualAddress) + i * SCB_SIZE;
        d[i].scbBuffer.busAddress = base;
        OSDAdjustBusAddress(hhcb, &d[i].scbBuffer.busAddress, i * SCB_SIZE);
        d[i].scbBuffer.bufferSize = SCB_SIZE;
        // The modulo closes the ring: with n = 4 the links run 0, 1, 2, 3 and back to 0.
        d[i].queueNext = &d[(i + 1) % n];
    }
    sh.freeHead = &d[0];
    sh.freeTail = &d[n - 1];
    sh.freeScbAvail = static_cast<HIM_UEXACT8>(n);
    // The hook is optional and has to run after the links and the count are set, because
    // SCSIrStandardRemoveScbs edits both.
    if (hhcb->hhcbReserve.firmwareDescriptor->SCSIrRemoveScbs)
        hhcb->hhcbReserve.firmwareDescriptor->SCSIrRemoveScbs(hhcb);
    // Limits start at the adapter defaults with no freeze reason set, so the saved orig limits
    // start at zero.
    for (SCSI_TARGET_CONTROL &tc : hhcb->hhcbReserve.targetControl) {
        tc.maxNonTagScbs = hhcb->maxNonTagScbs;
        tc.maxTagScbs = hhcb->maxTagScbs;
        tc.queueHead = tc.queueTail = SCSI_EMPTY_HIOB;
        tc.activeScbs = tc.origMaxNonTagScbs = tc.origMaxTagScbs = tc.origActiveScbs = 0;
        tc.activeBDRs = tc.activeABTTSKSETs = tc.freezeMap = 0;
        tc.activeHiPriScbs = tc.deviceQueueHiobs = 0;
        tc.freezeTail = SCSI_EMPTY_HIOB;
        tc.freezeHostHead = tc.freezeHostTail = SCSI_EMPTY_HIOB;
    }
}

// Standard mode never hands out SCB 2: on-chip SCB 2 holds the BIOS record.
// Initialisation refuses fewer than 4 SCBs in this mode, so descriptor 3 exists.
void SCSIrStandardRemoveScbs(SCSI_HHCB *hhcb)
{
    SCSI_SHARE &sh = hhcb->hhcbReserve.shareControl;
    if (hhcb->numberScbs < 4)
        return;
    // Descriptor 1 now skips to 3. With four SCBs the count drops to 3, of which SCSIrGetScb hands
    // out two and keeps one back.
    sh.freeQueue[1].queueNext = &sh.freeQueue[3];
    sh.freeScbAvail--;
}

void SCSIRSetUnitHandle(SCSI_HHCB *hhcb, SCSI_UNIT_CONTROL *targetUnit, HIM_UEXACT8 scsiID,
                        HIM_UEXACT8 luNumber)
{
    SCSIHSetUnitHandle(hhcb, targetUnit, scsiID, luNumber);
    // The mask keeps the index inside the 16 target records; an ID of 18 would select record 2.
    targetUnit->targetControl = &hhcb->hhcbReserve.targetControl[scsiID & 15];
}

void SCSIRFreeUnitHandle(SCSI_UNIT_CONTROL *unitHandle)
{
    SCSIHFreeUnitHandle(unitHandle);
}

int SCSIRCheckHostIdle(SCSI_HHCB *hhcb)
{
    // A HIOB waiting for an SCB is unknown to the hardware layer, so it has to be looked for here.
    if (hhcb->hhcbReserve.shareControl.waitHead != SCSI_EMPTY_HIOB)
        return 0;
    for (const SCSI_TARGET_CONTROL &tc : hhcb->hhcbReserve.targetControl)
        if (tc.queueHead != SCSI_EMPTY_HIOB)
            return 0;
    return SCSIHCheckHostIdle(hhcb);
}

int SCSIRCheckDeviceIdle(SCSI_HHCB *hhcb, HIM_UEXACT8 targetID)
{
    int steps = 0;
    // The step count bounds the walk at 65536 entries even if the list were to loop. The command
    // is tested before the unit is read because a bus reset, for one, stores an adapter record in
    // its unit handle.
    for (SCSI_HIOB *h = hhcb->hhcbReserve.shareControl.waitHead;
         h != SCSI_EMPTY_HIOB && steps < 0x10000; h = h->queueNext, ++steps)
        if ((h->cmd == SCSI_HCMD_EXECUTE || h->cmd == SCSI_HCMD_TARGET_RESET) &&
            SCSI_TARGET_UNIT(h)->scsiID == targetID)
            return 0;
    if (hhcb->hhcbReserve.targetControl[targetID & 15].queueHead != SCSI_EMPTY_HIOB)
        return 0;
    return SCSIHCheckDeviceIdle(hhcb, targetID);
}

HIM_UINT32 SCSIRPowerManagement(SCSI_HHCB *hhcb, HIM_UINT32 powerMode)
{
    // Returns 2 without changing the power mode while anything is queued or running.
    if (!SCSIRCheckHostIdle(hhcb))
        return 2;
    return SCSIHPowerManagement(hhcb, powerMode);
}

void SCSIRGetHWInformation(SCSI_HW_INFORMATION *hwInfo, SCSI_HHCB *hhcb)
{
    for (int i = 0; i < 16; ++i) {
        const SCSI_TARGET_CONTROL &tc = hhcb->hhcbReserve.targetControl[i];
        // A freeze sets the live limit to 0 and keeps the real one in origMaxTagScbs, so a frozen
        // target reports the saved value.
        hwInfo->targetInfo[i].maxTagScbs = tc.freezeMap ? tc.origMaxTagScbs : tc.maxTagScbs;
    }
    SCSIHGetHWInformation(hwInfo, hhcb);
}

void SCSIRPutHWInformation(SCSI_HW_INFORMATION *hwInfo, SCSI_HHCB *hhcb)
{
    for (int i = 0; i < 16; ++i) {
        // While frozen, the new limit goes to the saved copy and takes effect at the unfreeze.
        // Writing the live limit instead would let commands through the freeze and be overwritten
        // when it ends.
        SCSI_TARGET_CONTROL &tc = hhcb->hhcbReserve.targetControl[i];
        (tc.freezeMap ? tc.origMaxTagScbs : tc.maxTagScbs) = hwInfo->targetInfo[i].maxTagScbs;
    }
    SCSIHPutHWInformation(hwInfo, hhcb);
}
