// Translation layer: the bus scan and the LUN bitmaps it keeps.
#include "xlmrun.h"

namespace
{

// Coordinates outside the 16 x 64 map touch nothing.
bool inMap(HIM_UEXACT8 target, HIM_UEXACT8 lun)
{
    return target < 16 && lun < 64;
}
// Target 2, LUN 3 gives bit 131, which the callers split into byte 16 and bit 3 of that byte.
unsigned bitOf(HIM_UEXACT8 target, HIM_UEXACT8 lun)
{
    return target * 64u + lun;
}

} // namespace

// The result is exactly 0 or 1, so moveOn can compare the answers from two maps directly.
// Coordinates outside the map read as 0, the same as a LUN that is not there.
HIM_UEXACT8 SCSIxChkLunExist(const HIM_UEXACT8 *bitmap, HIM_UEXACT8 target, HIM_UEXACT8 lun)
{
    if (!inMap(target, lun))
        return 0;
    unsigned b = bitOf(target, lun);
    return (bitmap[b / 8] >> (b % 8)) & 1;
}

void SCSIxSetLunExist(HIM_UEXACT8 *bitmap, HIM_UEXACT8 target, HIM_UEXACT8 lun)
{
    if (!inMap(target, lun))
        return;
    unsigned b = bitOf(target, lun);
    bitmap[b / 8] = static_cast<HIM_UEXACT8>(bitmap[b / 8] | 1u << (b % 8));
}

void SCSIxClearLunExist(HIM_UEXACT8 *bitmap, HIM_UEXACT8 target, HIM_UEXACT8 lun)
{
    if (!inMap(target, lun))
        return;
    unsigned b = bitOf(target, lun);
    bitmap[b / 8] = static_cast<HIM_UEXACT8>(bitmap[b / 8] & ~(1u << (b % 8)));
}

// ---- the scan ----
//
// Each step is one internal I/O block queued through SCSIQueueIOB; its post
// routine queues the next. No step waits.

namespace
{

// Retries go on while the counter is at or below this value, so a counter that starts at 0 permits
// 30001 of them. The spin-up steps draw on the same counter.
constexpr HIM_UINT16 kBusyRetries = 30000;
// Bounds the START STOP UNIT commands for one unit. A disk that stays not ready gets TEST UNIT
// READY four times with three starts between them, then the INQUIRY again.
constexpr HIM_UEXACT8 kSpinUpRounds = 3;

SCSI_SCAN_LOCKED *lockedOf(SCSI_ADAPTER_TSCB *a)
{
    return static_cast<SCSI_SCAN_LOCKED *>(a->moreLocked);
}
SCSI_SCAN_UNLOCKED *unlockedOf(SCSI_ADAPTER_TSCB *a)
{
    return static_cast<SCSI_SCAN_UNLOCKED *>(a->moreUnlocked);
}
// Works for blocks whose task set handle is a target TSCB. SCSIxBuildScanIOB binds each step to
// targetTSCBBusScan, which carries the adapter pointer.
SCSI_ADAPTER_TSCB *adapterOfStep(HIM_IOB *iob)
{
    return static_cast<SCSI_TARGET_TSCB *>(iob->taskSetHandle)->adapterTSH;
}

// The request being served: a probe or a protocol auto-config. It has to be stored before the
// first step is queued, because the steps read it to tell the two cases apart and to find the
// block to complete.
HIM_IOB *requester(SCSI_ADAPTER_TSCB *a)
{
    return a->iobProtocolAutoConfig;
}
bool isProbe(SCSI_ADAPTER_TSCB *a)
{
    return requester(a)->function == HIM_FN_PROBE_LUN;
}
// May be null for an auto-config, so callers test it. A probe without a transport block is refused
// in SCSIQueueIOB.
HIM_TS_SCSI *requesterTransport(SCSI_ADAPTER_TSCB *a)
{
    return static_cast<HIM_TS_SCSI *>(requester(a)->transportSpecific);
}
bool suppressNegoAsked(SCSI_ADAPTER_TSCB *a)
{
    const HIM_TS_SCSI *ts = requesterTransport(a);
    return ts && ts->suppressNego == 1;
}

// Domain validation is asked for by the method.
HIM_UINT8 dvMethod(SCSI_ADAPTER_TSCB *a)
{
    return a->domainValidationMethod;
}

// The post routine runs inside this call and the requester gets its block back, so whatever is
// needed from the request has to be read beforehand.
void completeRequester(SCSI_ADAPTER_TSCB *a, HIM_UINT16 status)
{
    HIM_IOB *r = requester(a);
    r->taskStatus = status;
    r->postRoutine(r);
}

void startDomainValidation(SCSI_ADAPTER_TSCB *a)
{
    SCSIxSetupDomainValidation(a);
    SCSIxQueueDomainValidation(a);
}

// A LUN count of 0 takes an ID out of the scan, and the adapter's own ID is skipped. The bound of
// 16 applies even if maxDevices is larger, because the LUN maps have 16 rows.
bool scanned(SCSI_ADAPTER_TSCB *a, int id)
{
    return id < a->hhcb.maxDevices && id < 16 && a->NumberLuns[id] && id != a->hhcb.hostScsiID;
}

// The search includes `from` itself, so a caller that is done with target 3 passes 4. The result
// is -1 when no target is left.
int nextTarget(SCSI_ADAPTER_TSCB *a, int from)
{
    for (int id = from; id < 16; ++id)
        if (scanned(a, id))
            return id;
    return -1;
}

// The unit handle is made from the scsiID and lunID held at this moment, so it must be bound again
// after either changes. SCSIRFreeUnitHandle is the counterpart once the step is over.
void bindScanTarget(SCSI_ADAPTER_TSCB *a)
{
    SCSI_TARGET_TSCB &t = a->targetTSCBBusScan;
    t.typeTSCB = SCSI_TSCB_TYPE_TARGET;
    t.adapterTSH = a;
    SCSIRSetUnitHandle(&a->hhcb, &t.unitControl, t.scsiID, t.lunID);
}

// The transfer option lives in sequencer-owned registers: the sequencer is
// held while it changes.
void negotiation(SCSI_ADAPTER_TSCB *a, bool force)
{
    // The bracket lasts to the end of the function and so covers both branches. The unit handle
    // must be bound before the call, since both routines work on unitControl.
    SCSIhPauseBracket bracket(&a->hhcb);
    if (force)
        SCSIHForceNegotiation(&a->targetTSCBBusScan.unitControl);
    else
        SCSIHSuppressNegotiation(&a->targetTSCBBusScan.unitControl);
}

// The wipe includes unitControl, so the scan target has no unit handle until bindScanTarget runs
// again.
void resetScanTarget(SCSI_ADAPTER_TSCB *a, HIM_UEXACT8 id, HIM_UEXACT8 lun)
{
    OSMmemset(&a->targetTSCBBusScan, 0, sizeof a->targetTSCBBusScan);
    a->targetTSCBBusScan.typeTSCB = SCSI_TSCB_TYPE_TARGET;
    a->targetTSCBBusScan.adapterTSH = a;
    a->targetTSCBBusScan.scsiID = id;
    a->targetTSCBBusScan.lunID = lun;
}

// SCSIQueueIOB finds the HIOB through this virtual address, and buildCdb derives the address of a
// long CDB's copy from the bus address. The step block and the special block are both given this
// same area.
void attachReserve(SCSI_ADAPTER_TSCB *a, HIM_IOB *iob)
{
    SCSI_SCAN_LOCKED *l = lockedOf(a);
    iob->iobReserve.virtualAddress = l->reserve;
    iob->iobReserve.bufferSize = sizeof l->reserve;
    iob->iobReserve.busAddress = OSDGetBusAddress(&a->hhcb, HIM_MC_LOCKED, l->reserve);
}

} // namespace

// The step's internal I/O block with a command of `cdbLength` bytes and,
// when `length` is not 0, one scatter-gather element for `length` bytes at
// `bus`, inbound unless `out`.
HIM_IOB *SCSIxBuildScanIOB(SCSI_ADAPTER_TSCB *a, const HIM_UEXACT8 *cdb, HIM_UINT16 cdbLength,
                           HIM_POST_PTR post, SCSI_BUS_ADDRESS bus, HIM_UINT32 length, bool out)
{
    SCSI_SCAN_LOCKED *l = lockedOf(a);
    SCSI_SCAN_UNLOCKED *u = unlockedOf(a);
    HIM_IOB *iob = &u->step;
    OSMmemset(iob, 0, sizeof *iob);
    // Clearing the reserve area also clears the HIOB in it, so nothing from the previous step is
    // carried over.
    OSMmemset(l->reserve, 0, sizeof l->reserve);
    attachReserve(a, iob);
    // This must follow any change of scsiID or lunID, because the step is addressed through the
    // handle made here.
    bindScanTarget(a);
    iob->flagsIob.autoSense = 1;
    iob->function = HIM_FN_INITIATE_TASK;
    iob->taskSetHandle = &a->targetTSCBBusScan;
    iob->postRoutine = post;
    OSMmemset(u->command, 0, sizeof u->command);
    // A longer command is cut to the 16 bytes of the command buffer, so neither the copy nor the
    // recorded length goes past it.
    if (cdbLength > sizeof u->command)
        cdbLength = sizeof u->command;
    OSMmemcpy(u->command, cdb, cdbLength);
    iob->targetCommand = u->command;
    iob->targetCommandLength = cdbLength;
    iob->targetCommandBufferSize = sizeof u->command;
    iob->errorData = l->sense;
    iob->errorDataLength = sizeof l->sense;
    iob->taskAttribute = HIM_TASK_SIMPLE;
    // With length 0 the zeroed descriptor stays in place, and the SCB builders read its bufferSize
    // of 0 as a command without data.
    if (length) {
        // The element is a bus address followed by a length word. With 32-bit addresses the word
        // sits at byte 4 and the element takes 8 bytes; otherwise it sits at byte 8 and the
        // element takes 16.
        const bool sg32 = a->hhcb.flags2.SgBusAddress32;
        const int at = sg32 ? 4 : 8;
        OSMmemset(l->sg, 0, sizeof l->sg);
        // Storing byte by byte, lowest first, gives the same layout whatever the host's byte
        // order.
        for (int i = 0; i < at; ++i)
            l->sg[i] = static_cast<HIM_UEXACT8>(bus >> (8 * i));
        // The end mark shares the word with the length. It tells the builder that this element is
        // the whole list, so no list pointer is put in the SCB.
        const HIM_UEXACT32 w = length | HIM_SG_LAST_ELEMENT;
        for (int i = 0; i < 4; ++i)
            l->sg[at + i] = static_cast<HIM_UEXACT8>(w >> (8 * i));
        iob->data.virtualAddress = l->sg;
        iob->data.bufferSize = static_cast<HIM_UEXACT32>(2 * at);
        iob->data.busAddress = OSDGetBusAddress(&a->hhcb, HIM_MC_LOCKED, l->sg);
        // SCSIxPostBusScan subtracts the residual from this value to learn how many bytes arrived.
        iob->ioLength = length;
        if (out)
            iob->flagsIob.outboundData = 1;
        else
            iob->flagsIob.inboundData = 1;
    }
    return iob;
}

namespace
{

// Taking the CDB as a reference to an array of six makes sizeof yield 6 here and rejects any other
// size at compile time.
HIM_IOB *buildStep(SCSI_ADAPTER_TSCB *a, const HIM_UEXACT8 (&cdb)[6], HIM_POST_PTR post,
                   SCSI_BUS_ADDRESS bus, HIM_UINT32 length)
{
    return SCSIxBuildScanIOB(a, cdb, sizeof cdb, post, bus, length, false);
}

// The INQUIRY of a probe goes straight into a requester buffer larger than
// the scan's own 64 bytes.
bool intoRequester(SCSI_ADAPTER_TSCB *a)
{
    // Asked once when the INQUIRY is queued and again when it is posted, and both answers must
    // agree. The requester's bufferSize may therefore not change in between.
    return isProbe(a) && requester(a)->data.bufferSize > 64;
}

void queueUnitStep(SCSI_ADAPTER_TSCB *a, HIM_UEXACT8 opcode, HIM_UEXACT8 byte4, HIM_POST_PTR post)
{
    const HIM_UEXACT8 cdb[6] = {opcode, 0, 0, 0, byte4, 0};
    // Must be cleared before SCSIQueueIOB, which reads it to decide whether the command is tagged.
    a->targetTSCBBusScan.targetAttributes.tagEnable = 0;
    SCSIQueueIOB(buildStep(a, cdb, post, 0, 0));
}

void queueInquiryAgain(SCSI_ADAPTER_TSCB *a)
{
    SCSIxQueueBusScan(a);
}

// Statuses that froze the target's chip queue: only a release lifts it, so
// a step asked again without one would wait behind it for ever.
bool freezesQueue(HIM_UINT16 status)
{
    return status == HIM_TASK_BUSY || status == HIM_TASK_TASK_SET_FULL;
}

// These outcomes concern the bus or the adapter rather than one unit, so the request is completed
// with the status instead of trying the next target.
bool endsScan(HIM_UINT16 status)
{
    return status == HIM_TASK_ABORTED_BUS_RESET_REQUEST || status == HIM_TASK_ABORTED_REASON_5 ||
           status == HIM_TASK_ABORTED_BUS_RESET_SEEN || status == HIM_TASK_ABORTED_IO_ERROR ||
           status == HIM_TASK_ADAPTER_FAILURE;
}

struct Inquiry {
    const HIM_UEXACT8 *data;
    int n; // bytes received
    bool scsi12 = false;
    bool absent = false; // peripheral byte 0x7f
    // Bytes that did not arrive read as 0. A short answer thus claims no optional features, and an
    // empty one has peripheral byte 0, which does not count as absent.
    HIM_UEXACT8 at(int i) const { return i < n ? data[i] : 0; }
};

// Closes the step for one LUN and picks what follows: the end of a probe, the next LUN, LUN 0 of
// the next target, or the end of the scan.
void moveOn(SCSI_ADAPTER_TSCB *a, HIM_UINT16 status, const Inquiry &q)
{
    SCSI_HHCB *hhcb = &a->hhcb;
    SCSI_TARGET_TSCB &bs = a->targetTSCBBusScan;
    HIM_IOB *req = requester(a);
    // Releases the handle bound for the finished step. The branches below that touch negotiation
    // therefore bind a new one first.
    SCSIRFreeUnitHandle(&bs.unitControl);
    const bool probe = isProbe(a);
    const HIM_TS_SCSI *ts = requesterTransport(a);
    const HIM_UEXACT8 probedId = a->lastScsiIDProbed, probedLun = a->lastScsiLUNProbed;
    const bool wantsDv = probe && probedLun == 0 && ts && ts->dvIOB == 1;
    // From here on lunID names the next LUN. If a caller had set it to NumberLuns, say 8, it
    // becomes 9, fails the range test below and so ends this target.
    bs.lunID = static_cast<HIM_UINT8>(bs.lunID + 1);
    const int id = bs.scsiID;
    if (probe) {
        SCSI_DEVICE &d = hhcb->deviceTable[probedId & 15];
        if (dvMethod(a) && wantsDv) {
            SCSIxRestoreDefaultXfer(a, &bs);
        } else if (d.flags.resetSCSI && !(ts && ts->suppressNego)) {
            // The INQUIRY ran with negotiation suppressed while resetSCSI was set, so negotiation
            // is forced now for the commands that follow.
            bindScanTarget(a);
            negotiation(a, true);
            SCSIRFreeUnitHandle(&bs.unitControl);
        }
        if (status == HIM_TASK_GOOD || status == HIM_TASK_DATA_OVERUNDERRUN) {
            d.flags.resetSCSI = 0;
            // SCSIxSetupLunProbe cleared this LUN's bit in both maps. A bit that evaluate has
            // since set in lunExist makes them differ, which means the LUN was found.
            if (SCSIxChkLunExist(a->lunExist, probedId, probedLun) !=
                SCSIxChkLunExist(a->tshExist, probedId, probedLun))
                a->pacIobStatus = req->data.bufferSize ? HIM_TASK_DATA_OVERUNDERRUN : HIM_TASK_GOOD;
            else
                a->pacIobStatus = q.absent ? HIM_TASK_LUN_ABSENT : HIM_TASK_SELECTION_TIMEOUT;
        } else {
            a->pacIobStatus = status;
        }
        if (dvMethod(a) && wantsDv)
            startDomainValidation(a);
        else
            completeRequester(a, a->pacIobStatus);
        return;
    }
    // A target that reports version 2 or lower is not asked beyond LUN 7, even with NumberLuns at
    // 64: after LUN 7 lunID is 8 and the test fails.
    if ((a->multipleLun >> id & 1) && bs.lunID < a->NumberLuns[id] && !(q.scsi12 && bs.lunID > 7)) {
        a->retryBusScan = 0;
        SCSIxQueueBusScan(a);
        return;
    }
    if (dvMethod(a)) {
        // The rates go back to their defaults here, before the scan leaves the target. Without a
        // validation method, the other branch undoes the suppression that SCSIxQueueBusScan
        // applied under the same condition.
        SCSIxRestoreDefaultXfer(a, &bs);
    } else if (hhcb->flags.resetSCSI || (hhcb->flags.scamLevel == 1 && !hhcb->flags.skipScam)) {
        bs.lunID = 0;
        bindScanTarget(a);
        negotiation(a, true);
        SCSIRFreeUnitHandle(&bs.unitControl);
    }
    const int next = nextTarget(a, id + 1);
    if (next >= 0) {
        bs.scsiID = static_cast<HIM_UINT8>(next);
        bs.lunID = 0;
        a->retryBusScan = 0;
        SCSIxQueueBusScan(a);
        return;
    }
    // Cleared after the last target and not earlier, because the LUN 0 INQUIRY of each target
    // tests it to decide on suppression.
    hhcb->flags.resetSCSI = 0;
    a->pacIobStatus = HIM_TASK_GOOD;
    // Read before the request is completed, since the requester's post routine runs inside that
    // call and could change the flag.
    const bool frozen = a->flags.bits.osmFrozen;
    if (dvMethod(a))
        startDomainValidation(a);
    else
        completeRequester(a, HIM_TASK_GOOD);
    if (frozen)
        OSDAsyncEvent(hhcb, SCSI_EVENT_UNFREEZE_ALL);
}

// What the INQUIRY data says about the LUN and its target. Returns false
// when it started the spin-up instead of moving on.
bool evaluate(SCSI_ADAPTER_TSCB *a, Inquiry &q)
{
    SCSI_HHCB *hhcb = &a->hhcb;
    SCSI_TARGET_TSCB &bs = a->targetTSCBBusScan;
    const int id = bs.scsiID & 15, lun = bs.lunID;
    const bool probe = isProbe(a);
    SCSI_DEVICE &d = hhcb->deviceTable[id];
    const HIM_UEXACT8 b0 = q.at(0);
    const HIM_UEXACT16 bit = static_cast<HIM_UEXACT16>(1u << id);
    q.absent = b0 == 0x7f;
    // Higher LUNs of a full scan only have their presence recorded; transfer and tagging abilities
    // are taken from LUN 0. Peripheral bytes 0x7f and 0x20 both mean that no unit is there.
    if (!probe && lun > 0) {
        if (b0 != 0x7f && b0 != 0x20)
            SCSIxSetLunExist(a->lunExist, bs.scsiID, bs.lunID);
    } else {
        // The clocking field is bits 2 and 3 of byte 56, so 0x0C yields 3. Values 1 and 3 include
        // double-transition clocking, which raises the validation level from 1 to 2.
        const HIM_UEXACT8 clocking = static_cast<HIM_UEXACT8>((q.at(56) >> 2) & 3);
        if (dvMethod(a) && lun == 0) {
            a->dvFlags[id].bits.dvLevel = q.n > 55 && (clocking == 1 || clocking == 3) ? 2 : 1;
            if (q.n > 0)
                OSMmemcpy(unlockedOf(a)->inquiry[id], q.data, q.n < 64 ? q.n : 64);
        }
        HIM_IOB *req = requester(a);
        // Small probe buffers are filled from the scan's own buffer, and bufferSize is left
        // holding the unfilled part. With 48 bytes offered and 36 received, 12 remain and moveOn
        // reports an underrun; with 36 offered and 64 received, 0 remain and the result is good.
        if (probe && req->data.bufferSize <= 64) {
            HIM_UINT32 count = req->data.bufferSize < HIM_UINT32(q.n)
                                   ? req->data.bufferSize
                                   : HIM_UINT32(q.n > 0 ? q.n : 0);
            if (count)
                OSMmemcpy(req->data.virtualAddress, lockedOf(a)->data, static_cast<int>(count));
            req->data.bufferSize -= count;
        }
        if (probe && b0 == 0x7f) {
            bs.lunID = a->NumberLuns[id];
            return true;
        }
        SCSIxSetLunExist(a->lunExist, bs.scsiID, bs.lunID);
        // A probe keeps the flag for now, because moveOn still tests it before clearing it.
        if (!probe)
            d.flags.resetSCSI = 0;
        const HIM_UEXACT8 b7 = q.at(7);
        // Bit 0x20 of byte 7 announces wide transfers and 0x10 synchronous ones. An option is
        // dropped when the bit is missing, unless the device was already transferring that way,
        // which outweighs the INQUIRY data.
        if (!(b7 & 0x20) && !d.flags.wasWideXfer) {
            d.scsiOption &= static_cast<HIM_UEXACT8>(~SCSI_OPTION_WIDE);
            d.flags.wideDevice = 0;
        }
        if (!(b7 & 0x10) && !d.flags.wasSyncXfer) {
            d.scsiOption &= 0xF0;
            d.flags.syncDevice = 0;
        }
        // Has to come after the two flags are settled: a target that is neither wide nor
        // synchronous has nothing to validate.
        if (dvMethod(a) && lun == 0 && !d.flags.syncDevice && !d.flags.wideDevice)
            a->dvFlags[id].bits.dvLevel = 0;
        if (b7 & 0x02)
            a->tagEnable |= bit;
        if (q.n > 55) {
            d.flags.stcSupport = clocking != 1;
            d.flags.dtcSupport = clocking == 1 || clocking == 3;
        } else {
            d.flags.dtcSupport = 0;
        }
    }
    const HIM_UEXACT8 version = q.at(2) & 7;
    q.scsi12 = version <= 2;
    if (q.scsi12) {
        if (lun == 0)
            a->scsi1OrScsi2Device |= bit;
        // With the version field at 2 or lower, bit 0 is set just for version 1. Tagging is
        // withdrawn there even if byte 7 asked for it above, so this must stay below that test.
        if (q.at(2) & 1)
            a->tagEnable &= static_cast<HIM_UEXACT16>(~bit);
    } else if (lun == 0) {
        a->scsi1OrScsi2Device &= static_cast<HIM_UEXACT16>(~bit);
    }
    const bool disk = (b0 & 0x1f) == 0;
    // ssuInProgress breaks the loop: the spin-up ends by repeating the INQUIRY, which arrives here
    // again, finds the flag set and moves on.
    if (hhcb->OEMHardware == 1 && lun == 0 && !probe && disk && !a->flags.bits.ssuInProgress) {
        a->flags.bits.ssuInProgress = 1;
        a->ssuRounds = 0;
        SCSIxQueueTUR(a);
        return false;
    }
    // Applies to fixed disks, since bit 0x80 of byte 1 marks removable media. The swapping SCB
    // builder reads disconnectEnable and then withholds the disconnect permission.
    if (hhcb->hhcbReserve.flagsMore.disconnectOffForHDD && disk && !(q.at(1) & 0x80))
        d.flags.disconnectEnable = 0;
    return true;
}

} // namespace

// Returns 0 when no target qualifies; no step is queued then, and the caller has to complete the
// request itself. On 1 the first target is selected at LUN 0, ready for SCSIxQueueBusScan.
HIM_UINT8 SCSIxSetupBusScan(SCSI_ADAPTER_TSCB *a)
{
    SCSI_HHCB *hhcb = &a->hhcb;
    OSMmemset(a->lunExist, 0, sizeof a->lunExist);
    resetScanTarget(a, 0, 0);
    const int first = nextTarget(a, 0);
    if (first < 0)
        return 0;
    a->targetTSCBBusScan.scsiID = static_cast<HIM_UINT8>(first);
    a->tagEnable = 0;
    a->retryBusScan = 0;
    if (hhcb->flags.expSupport)
        for (auto &d : hhcb->deviceTable)
            d.flags.behindExp = 0;
    for (auto &f : a->dvFlags)
        f.bits.dvLevel = 0;
    return 1;
}

// Unlike the full scan's setup, this clears just the one LUN's bits, so what is known about other
// units survives. Both maps are cleared because moveOn detects a find by comparing them.
void SCSIxSetupLunProbe(SCSI_ADAPTER_TSCB *a, HIM_UEXACT8 target, HIM_UEXACT8 lun)
{
    SCSIxClearLunExist(a->lunExist, target, lun);
    SCSIxClearLunExist(a->tshExist, target, lun);
    resetScanTarget(a, target, lun);
    if (lun == 0)
        a->tagEnable &= static_cast<HIM_UEXACT16>(~(1u << (target & 15)));
    a->retryBusScan = 0;
    for (auto &f : a->dvFlags)
        f.bits.dvLevel = 0;
}

void SCSIxQueueBusScan(SCSI_ADAPTER_TSCB *a)
{
    SCSI_HHCB *hhcb = &a->hhcb;
    SCSI_TARGET_TSCB &bs = a->targetTSCBBusScan;
    const HIM_UEXACT8 id = bs.scsiID, lun = bs.lunID;
    const bool probe = isProbe(a);
    // The requester's transport block follows the unit being asked. The LUN number goes into byte
    // 1 of the LUN field, with the other bytes zero.
    if (HIM_TS_SCSI *ts = requesterTransport(a)) {
        ts->scsiID = id;
        OSMmemset(ts->LUN, 0, sizeof ts->LUN);
        ts->LUN[1] = lun;
    }
    HIM_UINT32 length = 64;
    SCSI_BUS_ADDRESS bus;
    if (intoRequester(a)) {
        length = static_cast<HIM_UEXACT8>(requester(a)->data.bufferSize);
        bus = requester(a)->data.busAddress;
    } else {
        // Without the clearing, a short answer would leave the previous unit's bytes in the
        // buffer.
        OSMmemset(lockedOf(a)->data, 0, 64);
        bus = OSDGetBusAddress(hhcb, HIM_MC_LOCKED, lockedOf(a)->data);
    }
    // Older devices take the LUN from the top three bits of CDB byte 1, so LUN 3 becomes 0x60.
    // Three bits hold nothing above 7.
    const bool lunInCdb = lun >= 1 && lun <= 7 && (a->scsi1OrScsi2Device >> (id & 15) & 1);
    const HIM_UEXACT8 cdb[6] = {0x12,
                                static_cast<HIM_UEXACT8>(lunInCdb ? lun << 5 : 0),
                                0,
                                0,
                                static_cast<HIM_UEXACT8>(length),
                                0};
    // Built before the negotiation setting is changed, because building the step binds the unit
    // handle which negotiation() uses.
    HIM_IOB *iob = buildStep(a, cdb, SCSIxPostBusScan, bus, length);
    if (lun == 0) {
        bs.targetAttributes.tagEnable = 0;
        if (hhcb->flags.expSupport)
            SCSIHEnableExpStatus(hhcb);
    }
    // In a full scan the setting is made once per target, at LUN 0; a probe makes it for whichever
    // LUN it asks.
    if (probe || lun == 0) {
        SCSI_DEVICE &d = hhcb->deviceTable[id & 15];
        const HIM_TS_SCSI *ts = requesterTransport(a);
        bool suppress;
        if (!probe)
            suppress =
                hhcb->flags.resetSCSI || (hhcb->flags.scamLevel == 1 && !hhcb->flags.skipScam);
        else
            suppress = (ts && ts->suppressNego == 1 && lun != 0) || d.flags.resetSCSI;
        if (suppress) {
            // With both marks cleared, evaluate judges the wide and synchronous options by INQUIRY
            // byte 7 alone.
            d.flags.wasSyncXfer = 0;
            d.flags.wasWideXfer = 0;
            negotiation(a, false);
        } else {
            if ((dvMethod(a) && lun == 0) ||
                (hhcb->OEMHardware == 1 && (!probe || suppressNegoAsked(a)))) {
                // The goals must be in place before negotiation is forced below. An offset of 0
                // stands for asynchronous transfer.
                d.harScsiRate = 0x10;
                d.harScsiOffset = 0;
                d.flags.setForWide = 0;
                d.flags.setForSync = 0;
            }
            negotiation(a, true);
        }
    }
    SCSIQueueIOB(iob);
}

HIM_UINT32 SCSIxPostBusScan(HIM_IOB *iob)
{
    SCSI_ADAPTER_TSCB *a = adapterOfStep(iob);
    SCSI_HHCB *hhcb = &a->hhcb;
    SCSI_TARGET_TSCB &bs = a->targetTSCBBusScan;
    // Matches the enabling at LUN 0 in SCSIxQueueBusScan, and must be tested before lunID is
    // changed further down.
    if (bs.lunID == 0 && hhcb->flags.expSupport)
        SCSIHDisableExpStatus(hhcb);
    const HIM_UINT16 status = iob->taskStatus;
    const bool into = intoRequester(a);
    const HIM_UINT32 asked = iob->ioLength;
    Inquiry q{into ? static_cast<const HIM_UEXACT8 *>(requester(a)->data.virtualAddress)
                   : lockedOf(a)->data,
              0};
    if (endsScan(status)) {
        if (status != HIM_TASK_ADAPTER_FAILURE)
            a->flags.bits.ssuInProgress = 0;
        SCSIRFreeUnitHandle(&bs.unitControl);
        completeRequester(a, status);
        return 0;
    }
    switch (status) {
    case HIM_TASK_GOOD:
    case HIM_TASK_DATA_OVERUNDERRUN: {
        const HIM_UINT32 residual = status == HIM_TASK_DATA_OVERUNDERRUN ? iob->residual : 0;
        // With 64 bytes asked and a residual of 28, 36 arrived. The comparison keeps a residual
        // larger than the request from wrapping round to a huge count.
        q.n = residual >= asked ? 0 : static_cast<int>(asked - residual);
        if (!evaluate(a, q))
            return 0; // the spin-up runs
        a->flags.bits.ssuInProgress = 0;
        moveOn(a, status, q);
        return 0;
    }
    case HIM_TASK_SELECTION_TIMEOUT:
        // Nothing answered at LUN 0, so the remaining LUNs are skipped: moveOn sees lunID past the
        // target's count.
        if (bs.lunID == 0)
            bs.lunID = a->NumberLuns[bs.scsiID & 15];
        break;
    case HIM_TASK_BUSY:
    case HIM_TASK_TASK_SET_FULL:
        // Both froze the target's chip queue: the INQUIRY asked again would
        // wait behind it for ever, and so would every later command to it.
        SCSIxQueueSpecialIOB(a, HIM_FN_RELEASE_QUEUE);
        // A probe is not repeated when the unit is busy; its requester receives the status
        // instead.
        if (!isProbe(a) && a->retryBusScan <= kBusyRetries) {
            a->retryBusScan++;
            a->flags.bits.ssuInProgress = 0;
            queueInquiryAgain(a);
            return 0;
        }
        break;
    default:
        // Any other failure gets one repeat, for probes as well. Earlier busy retries for this
        // unit use up that chance, since they raise the same counter.
        if (a->retryBusScan == 0) {
            a->retryBusScan = 1;
            a->flags.bits.ssuInProgress = 0;
            queueInquiryAgain(a);
            return 0;
        }
        break;
    }
    a->flags.bits.ssuInProgress = 0;
    moveOn(a, status, q);
    return 0;
}

void SCSIxQueueTUR(SCSI_ADAPTER_TSCB *a)
{
    queueUnitStep(a, 0x00, 0, SCSIxPostTUR);
}

void SCSIxQueueSSU(SCSI_ADAPTER_TSCB *a)
{
    queueUnitStep(a, 0x1b, 0x01, SCSIxPostSSU);
}

namespace
{

// BUSY or TASK SET FULL during the spin-up: release the queue and repeat the
// step, up to the bound; at the bound the INQUIRY is repeated, which with
// ssuInProgress set moves the scan on.
HIM_UINT32 spinUpBusy(SCSI_ADAPTER_TSCB *a, void (*again)(SCSI_ADAPTER_TSCB *))
{
    // The release must come before the repeat, which would otherwise be held in the frozen queue.
    SCSIxQueueSpecialIOB(a, HIM_FN_RELEASE_QUEUE);
    if (a->retryBusScan <= kBusyRetries) {
        a->retryBusScan++;
        again(a);
        return 0;
    }
    queueInquiryAgain(a);
    return 1;
}

} // namespace

// Ready leads back to the INQUIRY, not ready to a start command. The handle is freed first because
// whichever step follows binds its own.
HIM_UINT32 SCSIxPostTUR(HIM_IOB *iob)
{
    SCSI_ADAPTER_TSCB *a = adapterOfStep(iob);
    const HIM_UINT16 status = iob->taskStatus;
    SCSIRFreeUnitHandle(&a->targetTSCBBusScan.unitControl);
    if (status == HIM_TASK_GOOD || status == HIM_TASK_DATA_OVERUNDERRUN) {
        queueInquiryAgain(a);
    } else if (freezesQueue(status)) {
        return spinUpBusy(a, SCSIxQueueTUR);
    } else if (endsScan(status)) {
        completeRequester(a, status);
    } else if (a->ssuRounds >= kSpinUpRounds) {
        queueInquiryAgain(a); // the unit does not come ready: the scan goes on without it
    } else {
        a->ssuRounds++;
        SCSIxQueueSSU(a);
    }
    return 0;
}

// A successful start is checked with another TEST UNIT READY. A failed one skips the remaining
// rounds and returns to the INQUIRY.
HIM_UINT32 SCSIxPostSSU(HIM_IOB *iob)
{
    SCSI_ADAPTER_TSCB *a = adapterOfStep(iob);
    const HIM_UINT16 status = iob->taskStatus;
    SCSIRFreeUnitHandle(&a->targetTSCBBusScan.unitControl);
    if (status == HIM_TASK_GOOD || status == HIM_TASK_DATA_OVERUNDERRUN) {
        SCSIxQueueTUR(a);
    } else if (freezesQueue(status)) {
        return spinUpBusy(a, SCSIxQueueSSU);
    } else if (endsScan(status)) {
        completeRequester(a, status);
    } else {
        queueInquiryAgain(a);
    }
    return 0;
}

void SCSIxQueueSpecialIOB(SCSI_ADAPTER_TSCB *a, HIM_UINT8 function)
{
    // Uses a block of its own, since the caller is still inside the post routine of the step
    // block.
    HIM_IOB *iob = &unlockedOf(a)->special;
    OSMmemset(iob, 0, sizeof *iob);
    attachReserve(a, iob);
    bindScanTarget(a);
    iob->function = function;
    iob->taskSetHandle = &a->targetTSCBBusScan;
    iob->postRoutine = SCSIxPostQueueSpecialIOB;
    SCSIQueueIOB(iob);
}

// Queues nothing: the routine that asked for the release continues the scan itself.
HIM_UINT32 SCSIxPostQueueSpecialIOB(HIM_IOB *iob)
{
    return iob->taskStatus == HIM_TASK_GOOD ? 0 : 1;
}

void SCSIxRestoreDefaultXfer(SCSI_ADAPTER_TSCB *a, SCSI_TARGET_TSCB *target)
{
    SCSI_DEVICE &d = a->hhcb.deviceTable[target->scsiID & 15];
    d.harDvScsiRate = d.harDefaultRate;
    d.harDvScsiOffset = d.harDefaultOffset;
}
