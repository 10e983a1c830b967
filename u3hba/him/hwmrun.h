// Run-time routines of the resource and hardware layers that the request
// path shares across sources: SCB delivery, task entry points, completion
// helpers, automatic sense, residue and the serial EEPROM.
#pragma once

#include "hwm.h"

// ---- resource layer ----
int SCSIRGetConfiguration(SCSI_HHCB *hhcb);
// Takes no adapter, only the mode and the counts, so the memory needs can be asked for before an
// HHCB exists.
void SCSIRGetMemoryTable(HIM_UEXACT8 firmwareMode, HIM_UEXACT8 numberScbs,
                         HIM_UINT32 numberNexusHandles, HIM_UINT32 numberNodeHandles,
                         SCSI_MEMORY_TABLE *memoryTable);
// Takes a table of the same type as the call above fills, this time together with the adapter that
// is to use the memory.
HIM_UEXACT8 SCSIRApplyMemoryTable(SCSI_HHCB *hhcb, SCSI_MEMORY_TABLE *memoryTable);
int SCSIRInitialize(SCSI_HHCB *hhcb);
void SCSIrReset(SCSI_HHCB *hhcb);
void SCSIRSetUnitHandle(SCSI_HHCB *hhcb, SCSI_UNIT_CONTROL *targetUnit, HIM_UEXACT8 scsiID,
                        HIM_UEXACT8 luNumber);
void SCSIRFreeUnitHandle(SCSI_UNIT_CONTROL *unitHandle);
int SCSIRCheckHostIdle(SCSI_HHCB *hhcb);
int SCSIRCheckDeviceIdle(SCSI_HHCB *hhcb, HIM_UEXACT8 targetID);
HIM_UINT32 SCSIRPowerManagement(SCSI_HHCB *hhcb, HIM_UINT32 powerMode);
void SCSIRQueueSpecialHIOB(SCSI_HIOB *hiob);
void SCSIrAllocateScb(SCSI_HHCB *hhcb, SCSI_HIOB *hiob);
void SCSIrAsyncEvent(SCSI_HHCB *hhcb, HIM_UINT16 event);
void SCSIrAsyncEventCommand(SCSI_HHCB *hhcb, SCSI_HIOB *hiob, HIM_UINT16 event);
// Device queues hang off a target control, while the host queue below belongs to the adapter; the
// two take different first arguments.
void SCSIrDeviceQueueAppend(SCSI_TARGET_CONTROL *tc, SCSI_HIOB *hiob);
SCSI_HIOB *SCSIrDeviceQueueRemove(SCSI_TARGET_CONTROL *tc);
void SCSIrHostQueueAppend(SCSI_HHCB *hhcb, SCSI_HIOB *hiob);
void SCSIrFreeScb(SCSI_HHCB *hhcb, SCSI_HIOB *hiob);
void SCSIrFreeCriteria(SCSI_HIOB *hiob);
// Freezing and unfreezing name a reason for a single target; the calls for all device queues take
// only the adapter.
void SCSIrFreezeDeviceQueue(SCSI_TARGET_CONTROL *tc, HIM_UEXACT8 reason);
void SCSIrUnFreezeDeviceQueue(SCSI_TARGET_CONTROL *tc, HIM_UEXACT8 reason);
void SCSIrFreezeAllDeviceQueues(SCSI_HHCB *hhcb);
void SCSIrUnFreezeAllDeviceQueues(SCSI_HHCB *hhcb);
void SCSIrDispatchQueuedHIOB(SCSI_HIOB *hiob);
void SCSIrFinishQueueFull(SCSI_HIOB *hiob);
void SCSIrPostDoneQueue(SCSI_HHCB *hhcb);
void SCSIrPostAbortedHIOB(SCSI_HIOB *hiob, HIM_UEXACT8 haStatus);

// Resource-layer event codes.
constexpr HIM_UINT16 SCSI_EVENT_BUS_RESET_SEEN = 1;
// The event codes are not consecutive, so they cannot serve as a dense table index.
constexpr HIM_UINT16 SCSI_EVENT_RECOVERY_RESET = 3;
constexpr HIM_UINT16 SCSI_EVENT_FREEZE_ALL = 6;
constexpr HIM_UINT16 SCSI_EVENT_UNFREEZE_ALL = 7;
constexpr HIM_UINT16 SCSI_EVENT_IO_ERROR = 8;
constexpr HIM_UINT16 SCSI_EVENT_BUS_HUNG = 13;
// The SCSI_AE codes form a numbering of their own: 1 here is also the value of
// SCSI_EVENT_BUS_RESET_SEEN, so the two sets must not be mixed.
constexpr HIM_UINT16 SCSI_AE_FREEZE_HWQUEUE = 1;
constexpr HIM_UINT16 SCSI_AE_MERGE_HWQUEUE = 2;

// The target control and the adapter of a command HIOB.
inline SCSI_UNIT_CONTROL *SCSI_TARGET_UNIT(SCSI_HIOB *hiob)
{
    // Follows the unit handle without a test, so the HIOB must carry a valid one.
    return hiob->unitHandle.targetUnit;
}
inline SCSI_HHCB *SCSI_HIOB_HHCB(SCSI_HIOB *hiob)
{
    // For special HIOBs the adapter is found through OSDSpecialHiobAdapter instead.
    return hiob->unitHandle.targetUnit->hhcb;
}

// The chip state kept over a power change, in memory of the configuration's
// state size.
struct SCSI_STATE_FLAGS {
    // Six single bits and ten reserved ones fill exactly 16 bits; a new flag has to be taken out
    // of reserved to keep the layout of SCSI_STATE.
    HIM_UINT16 scbRamSel : 1;
    HIM_UINT16 scbSize32 : 1;
    HIM_UINT16 chipPause : 1;
    HIM_UINT16 interruptEnable : 1;
    HIM_UINT16 mwiBit : 1;
    HIM_UINT16 optMode : 1;
    HIM_UINT16 reserved : 10;
};
// The small arrays add up to 64 + 64 + 64 + 16 + 4 + 256 = 468 bytes. With two bytes of flags and
// four single bytes, seqRam starts at offset 474.
struct SCSI_STATE {
    HIM_UEXACT8 scb2[64];
    HIM_UEXACT8 scb0[64];
    HIM_UEXACT8 scratch0[64];
    HIM_UEXACT8 scratch1[16];
    HIM_UEXACT8 hAddr[4];
    HIM_UEXACT8 Bta[256];
    SCSI_STATE_FLAGS flags;
    HIM_UEXACT8 hostScsiId;
    HIM_UEXACT8 qNewHead;
    HIM_UEXACT8 qNewTail;
    HIM_UEXACT8 optionMode;
    // By far the largest part, kept last so that the offsets of everything before it do not depend
    // on its size.
    HIM_UEXACT8 seqRam[4096];
};
// The state is written into memory of a fixed size, so a structure that outgrows it must fail to
// compile and not overrun at run time.
static_assert(sizeof(SCSI_STATE) <= HIM_STATE_SIZE);
// Leaves a single byte of room before seqRam: a new field of two bytes would already break the
// build.
static_assert(offsetof(SCSI_STATE, seqRam) <= 475);

// ---- hardware task entry points ----
void SCSIHSaveState(SCSI_HHCB *hhcb, SCSI_STATE *state);
// Reads the same structure that SCSIHSaveState fills, so a change of the layout concerns both.
void SCSIHRestoreState(SCSI_HHCB *hhcb, SCSI_STATE *state);
void SCSIHSetUnitHandle(SCSI_HHCB *hhcb, SCSI_UNIT_CONTROL *targetUnit, HIM_UEXACT8 scsiID,
                        HIM_UEXACT8 lunID);
// Needs no adapter argument, unlike the set call; the unit control holds a pointer to its HHCB.
void SCSIHFreeUnitHandle(SCSI_UNIT_CONTROL *unitHandle);
void SCSIHDisableIRQ(SCSI_HHCB *hhcb);
void SCSIHEnableIRQ(SCSI_HHCB *hhcb);
int SCSIHPollIRQ(SCSI_HHCB *hhcb);
// The adapter is not passed: a command HIOB leads to it through its unit handle.
void SCSIHQueueHIOB(SCSI_HIOB *hiob);
void SCSIHQueueSpecialHIOB(SCSI_HIOB *hiob);
HIM_UINT32 SCSIHPowerManagement(SCSI_HHCB *hhcb, HIM_UINT32 powerMode);
int SCSIHCheckHostIdle(SCSI_HHCB *hhcb);
void SCSIhAbortTask(SCSI_HIOB *hiob);
void SCSIhAbortTaskSet(SCSI_HIOB *hiob);
void SCSIHSuppressNegotiation(SCSI_UNIT_CONTROL *targetUnit);
void SCSIHForceNegotiation(SCSI_UNIT_CONTROL *targetUnit);
void SCSIHEnableExpStatus(SCSI_HHCB *hhcb);
// The four information calls take the information block first and the adapter second, the reverse
// of the usual order here.
void SCSIHGetHWInformation(SCSI_HW_INFORMATION *hwInfo, SCSI_HHCB *hhcb);
void SCSIHPutHWInformation(SCSI_HW_INFORMATION *hwInfo, SCSI_HHCB *hhcb);
void SCSIRGetHWInformation(SCSI_HW_INFORMATION *hwInfo, SCSI_HHCB *hhcb);
void SCSIRPutHWInformation(SCSI_HW_INFORMATION *hwInfo, SCSI_HHCB *hhcb);
void SCSIHDisableExpStatus(SCSI_HHCB *hhcb);

// ---- SCB delivery ----
void SCSIhStandard160mQHead(SCSI_HHCB *hhcb, SCSI_HIOB *hiob);
void SCSIhSwapping160mQHead(SCSI_HHCB *hhcb, SCSI_HIOB *hiob);

// ---- exception interrupts and recovery (the request path's share) ----
void SCSIhCheckLength(SCSI_HHCB *hhcb, SCSI_HIOB *hiob);
void SCSIhCheckCondition(SCSI_HHCB *hhcb, SCSI_HIOB *hiob);
void SCSIhBadSeq(SCSI_HHCB *hhcb);
void SCSIhIntSelto(SCSI_HHCB *hhcb, SCSI_HIOB *hiob);
void SCSIhIntFree(SCSI_HHCB *hhcb, SCSI_HIOB *hiob);
// abortHiob fills in stat and haStat before it calls this, so the HIOB already carries its final
// status.
void SCSIhTerminateCommand(SCSI_HIOB *hiob);
void SCSIhSetStat(SCSI_HIOB *hiob);
void SCSIhFreezeOnError(SCSI_HHCB *hhcb, SCSI_HIOB *hiob);

// ---- exception interrupts, resets and aborts ----
void SCSIhIntSrst(SCSI_HHCB *hhcb);
void SCSIhIntIOError(SCSI_HHCB *hhcb);
void SCSIhCdbAbort(SCSI_HHCB *hhcb, SCSI_HIOB *hiob);
void SCSIhAbortTarget(SCSI_HHCB *hhcb, SCSI_HIOB *hiob);
void SCSIhParityError(SCSI_HHCB *hhcb, SCSI_HIOB *hiob);
void SCSIhBreakInterrupt(SCSI_HHCB *hhcb, SCSI_HIOB *hiob);
// The HIOB passed is the reset request itself, which is spared; the target's other commands are
// the ones aborted.
void SCSIhBusDeviceReset(SCSI_HHCB *hhcb, SCSI_HIOB *hiob);
HIM_UEXACT8 SCSIhSwappingRemoveAbortHIOBFromNewQ(SCSI_HHCB *hhcb, SCSI_HIOB *hiob,
                                                 HIM_UEXACT8 haStatus);

// ---- message phases and negotiation ----
void SCSIhSendMessage(SCSI_HHCB *hhcb, SCSI_HIOB *hiob, int count);
int SCSIhReceiveMessage(SCSI_HHCB *hhcb, SCSI_HIOB *hiob, int count);
void SCSIhNegotiate(SCSI_HHCB *hhcb, SCSI_HIOB *hiob);
void SCSIhNegotiateWideOrSync(SCSI_HHCB *hhcb, SCSI_HIOB *hiob);
void SCSIhInitiatePPR(SCSI_HHCB *hhcb, SCSI_HIOB *hiob);
void SCSIhInitiateWide(SCSI_HHCB *hhcb, SCSI_HIOB *hiob);
// Only the synchronous request takes an offset from its caller; the PPR and wide requests have no
// such argument.
void SCSIhInitiateSync(SCSI_HHCB *hhcb, SCSI_HIOB *hiob, HIM_UEXACT8 offset);
void SCSIhVerifyPPRResponse(SCSI_HHCB *hhcb, SCSI_HIOB *hiob);
void SCSIhVerifyWideResponse(SCSI_HHCB *hhcb, SCSI_HIOB *hiob);
void SCSIhVerifySyncResponse(SCSI_HHCB *hhcb, SCSI_HIOB *hiob);
void SCSIhRespondToPPR(SCSI_HHCB *hhcb, SCSI_HIOB *hiob);
void SCSIhRespondToWide(SCSI_HHCB *hhcb, SCSI_HIOB *hiob);
void SCSIhRespondToSync(SCSI_HHCB *hhcb, SCSI_HIOB *hiob);
void SCSIhExtMsgi(SCSI_HHCB *hhcb, SCSI_HIOB *hiob);
void SCSIhHandleMsgIn(SCSI_HHCB *hhcb, SCSI_HIOB *hiob);
void SCSIhHandleMsgOut(SCSI_HHCB *hhcb, SCSI_HIOB *hiob);

// ---- serial EEPROM ----
int SCSIHSizeSEEPROM(SCSI_HHCB *hhcb);
// Returns 0 on success and 1 on failure. Address and length count words, so the buffer needs twice
// wordLength bytes; each word is stored low byte first.
int SCSIHReadSEEPROM(SCSI_HHCB *hhcb, HIM_UEXACT8 *dataBuffer, std::int16_t wordAddress,
                     std::int16_t wordLength);
// Uses the same units, byte order and results as the read, but the buffer comes last among the
// arguments.
int SCSIHWriteSEEPROM(SCSI_HHCB *hhcb, std::int16_t wordAddress, std::int16_t wordLength,
                      const HIM_UEXACT8 *dataBuffer);

// ---- translation layer glue the lower layers call ----
void OSDCompleteHIOB(SCSI_HIOB *hiob);
// Separate from OSDCompleteHIOB, in line with the split between command and special HIOBs in the
// layers below.
void OSDCompleteSpecialHIOB(SCSI_HIOB *hiob);
void OSDAsyncEvent(SCSI_HHCB *hhcb, HIM_UINT16 event);
void OSDBuildSCB(SCSI_HIOB *hiob);
HIM_BUFFER_DESCRIPTOR *OSDGetSGList(SCSI_HIOB *hiob);
// The adapter of a special HIOB, found from its own I/O block.
SCSI_HHCB *OSDSpecialHiobAdapter(SCSI_HIOB *hiob);
void OSDRecordResetTarget(SCSI_HIOB *hiob);
