// Translation layer, run time: request queueing, the SCB builders, the
// two-stage interrupt and status translation.
#include "xlmrun.h"

namespace
{

// Steps back from the embedded HIOB to the area around it, so it is valid just for HIOBs that lie
// inside a reserve area. The SCSI_EMPTY_HIOB marker has to be ruled out beforehand.
SCSI_IOB_RESERVE *reserveOf(SCSI_HIOB *hiob)
{
    return reinterpret_cast<SCSI_IOB_RESERVE *>(reinterpret_cast<char *>(hiob) -
                                                offsetof(SCSI_IOB_RESERVE, hiob));
}
// Relies on the back pointer that SCSIQueueIOB stores before it does anything else.
HIM_IOB *iobOf(SCSI_HIOB *hiob)
{
    return reserveOf(hiob)->iob;
}

// The requester may free or reuse the block inside its post routine, so callers return without
// touching it again.
void post(HIM_IOB *iob, HIM_UINT16 status)
{
    iob->taskStatus = status;
    iob->postRoutine(iob);
}

// Reads the handle's first byte, which works as long as typeTSCB stays the first member of the
// target and adapter TSCBs.
HIM_UINT8 tscbType(HIM_TASK_SET_HANDLE h)
{
    return *static_cast<HIM_UINT8 *>(h);
}

// A handle that is not a target TSCB is taken to be an adapter TSCB, without a further check.
SCSI_HHCB *adapterHhcb(HIM_IOB *iob)
{
    HIM_TASK_SET_HANDLE h = iob->taskSetHandle;
    if (tscbType(h) == SCSI_TSCB_TYPE_TARGET)
        return &static_cast<SCSI_TARGET_TSCB *>(h)->adapterTSH->hhcb;
    return &static_cast<SCSI_ADAPTER_TSCB *>(h)->hhcb;
}

HIM_UEXACT8 tagCode(HIM_UINT8 attribute)
{
    // An attribute beyond the table is sent untagged rather than read past it.
    return attribute < 5 ? SCSIscontrol[attribute] : 0;
}

// Writes the low n bytes, lowest first: 0x1234 with n = 3 becomes 34 12 00. Higher bytes are
// dropped, and the host's byte order does not matter.
void putLe(HIM_UEXACT8 *p, std::uint64_t v, int n)
{
    for (int i = 0; i < n; ++i)
        p[i] = static_cast<HIM_UEXACT8>(v >> (8 * i));
}

// The reverse of putLe for four bytes: 40 00 00 80 reads as 0x80000040. Reading bytes puts no
// alignment demand on the list.
std::uint32_t lengthWord(const HIM_UEXACT8 *e, int at)
{
    return std::uint32_t(e[at]) | std::uint32_t(e[at + 1]) << 8 | std::uint32_t(e[at + 2]) << 16 |
           std::uint32_t(e[at + 3]) << 24;
}

// The CDB: inline up to 12 bytes, else copied into the reserve area and
// named by its bus address.
void buildCdb(HIM_UEXACT8 *scb, int at, HIM_IOB *iob, SCSI_HHCB *hhcb)
{
    const HIM_UEXACT8 *cdb = static_cast<const HIM_UEXACT8 *>(iob->targetCommand);
    int len = iob->targetCommandLength;
    if (len <= SCB_MAX_INLINE_CDB) {
        OSMmemcpy(scb + at, cdb, len);
        return;
    }
    SCSI_IOB_RESERVE *r = static_cast<SCSI_IOB_RESERVE *>(iob->iobReserve.virtualAddress);
    // The copy relies on SCSIQueueIOB having refused CDBs longer than the reserve area's field.
    OSMmemcpy(r->cdb, cdb, len);
    // The chip needs a bus address, so the field's offset is added to the bus address of the area.
    // These 8 bytes take the place of the inline CDB, while scdb_length holds the real length in
    // both cases.
    SCSI_BUS_ADDRESS a = iob->iobReserve.busAddress + offsetof(SCSI_IOB_RESERVE, cdb);
    OSDAdjustBusAddress(hhcb, &a, 0);
    putLe(scb + at, a, 8);
}

} // namespace

// ---- OSD glue the lower layers use ----

HIM_BUFFER_DESCRIPTOR *OSDGetSGList(SCSI_HIOB *hiob)
{
    return &iobOf(hiob)->data;
}

SCSI_HHCB *OSDSpecialHiobAdapter(SCSI_HIOB *hiob)
{
    return adapterHhcb(iobOf(hiob));
}

// The block that was on the bus at a requested reset is posted, and may be
// freed, before the reset request completes: its target handle is taken
// while it still exists.
void OSDRecordResetTarget(SCSI_HIOB *hiob)
{
    HIM_IOB *iob = iobOf(hiob);
    // For a reset request snsBuffer carries a pointer to the interrupted HIOB rather than a sense
    // buffer. Its task set handle is handed to the requester through errorData.
    SCSI_HIOB *was = reinterpret_cast<SCSI_HIOB *>(hiob->snsBuffer);
    if (iob->function == HIM_FN_RESET_BUS_OR_TARGET && was && was != SCSI_EMPTY_HIOB)
        iob->errorData = iobOf(was)->taskSetHandle;
}

void OSDBuildSCB(SCSI_HIOB *hiob)
{
    HIM_IOB *iob = iobOf(hiob);
    SCSI_TARGET_TSCB *t = static_cast<SCSI_TARGET_TSCB *>(iob->taskSetHandle);
    // The adapter's function pointer selects the standard or the swapping layout, so callers need
    // not know which one the chip uses.
    t->adapterTSH->OSDBuildSCB(hiob, iob, t, t->adapterTSH);
}

void OSDStandard160mBuildSCB(SCSI_HIOB *hiob, HIM_IOB *iob, SCSI_TARGET_TSCB *targetTSH,
                             SCSI_ADAPTER_TSCB *adapterTSH)
{
    namespace o = scb_std;
    SCSI_SCB_DESCRIPTOR *d = hiob->scbDescriptor;
    HIM_UEXACT8 *scb = static_cast<HIM_UEXACT8 *>(d->scbBuffer.virtualAddress);
    scb[o::chain_control] = 0;
    bool discon = !hiob->flags.disallowDisconnect;
    // Bit 0x40 beside the LUN grants disconnection: LUN 3 gives 0x43 with it and 0x03 without.
    scb[o::slun] = static_cast<HIM_UEXACT8>(targetTSH->lunID | (discon ? 0x40 : 0));
    // A tag goes out only along with permission to disconnect; otherwise the control byte is 0 and
    // the command is untagged.
    scb[o::scontrol] = discon && hiob->flags.tagEnable ? tagCode(iob->taskAttribute) : 0;
    scb[o::starget] = targetTSH->scsiID;
    const HIM_UEXACT8 *sg = static_cast<const HIM_UEXACT8 *>(iob->data.virtualAddress);
    // The length word is at byte 8 here, behind an 8-byte address. It is read only when a list
    // exists, because without one the pointer may not be used.
    std::uint32_t w = iob->data.bufferSize ? lengthWord(sg, 8) : 0;
    // Two forms mean no data: no list, or a first element that has the end mark and a count of 0.
    if (!iob->data.bufferSize || w == HIM_SG_LAST_ELEMENT) {
        scb[o::sg_cache_SCB] = 0x11;
    } else {
        // 0x10 is the size of one element, with 0x02 added when the first is also the last and
        // 0x01 when there is no data.
        scb[o::sg_cache_SCB] = (w & HIM_SG_LAST_ELEMENT) ? 0x12 : 0x10;
        // The first element is copied into the SCB itself, so the list's address is needed only
        // when more elements follow.
        if (!(w & HIM_SG_LAST_ELEMENT))
            putLe(scb + o::sg_pointer_SCB0, iob->data.busAddress, 8);
        putLe(scb + o::slength0, w & HIM_SG_COUNT_MASK, 3);
        OSMmemcpy(scb + o::saddress0, sg, 8);
    }
    scb[o::scdb_length] = static_cast<HIM_UEXACT8>(iob->targetCommandLength);
    buildCdb(scb, o::scdb0, iob, &adapterTSH->hhcb);
    // Each SCB names the one that will be used after it, so queueNext must exist. SCSIQueueIOB
    // ensures this on its path by taking an SCB only while at least two are free.
    scb[o::array_site_next] = d->queueNext->scbNumber;
    putLe(scb + o::next_SCB_addr0, d->queueNext->scbBuffer.busAddress, 8);
}

void OSDSwapping160mBuildSCB(SCSI_HIOB *hiob, HIM_IOB *iob, SCSI_TARGET_TSCB *targetTSH,
                             SCSI_ADAPTER_TSCB *adapterTSH)
{
    namespace o = scb_swp;
    SCSI_HHCB *hhcb = &adapterTSH->hhcb;
    SCSI_SCB_DESCRIPTOR *d = hiob->scbDescriptor;
    HIM_UEXACT8 *scb = static_cast<HIM_UEXACT8 *>(d->scbBuffer.virtualAddress);
    scb[o::scontrol] = 0;
    const bool sg32 = hhcb->flags2.SgBusAddress32;
    const int lenAt = sg32 ? 4 : 8; // the length word's place in an element
    // Here the device's own setting counts as well as the request's, so a disk that the scan
    // barred from disconnecting is held to it.
    bool discon = SCSI_TARGET_UNIT(hiob)->deviceTable->flags.disconnectEnable &&
                  !hiob->flags.disallowDisconnect;
    scb[o::slun] = static_cast<HIM_UEXACT8>(targetTSH->lunID | (discon ? 0x40 : 0));
    if (discon && hiob->flags.tagEnable)
        scb[o::scontrol] = tagCode(iob->taskAttribute);
    scb[o::starget] = targetTSH->scsiID;
    const HIM_UEXACT8 *sg = static_cast<const HIM_UEXACT8 *>(iob->data.virtualAddress);
    std::uint32_t w = iob->data.bufferSize ? lengthWord(sg, lenAt) : 0;
    // Starts as the element size, 8 or 16. A single final element then gives 0x0A with 32-bit
    // addresses and 0x12 with 64-bit ones.
    HIM_UEXACT8 cache = static_cast<HIM_UEXACT8>(2 * lenAt);
    if (!iob->data.bufferSize || w == HIM_SG_LAST_ELEMENT) {
        cache |= 0x01;
    } else {
        if (w & HIM_SG_LAST_ELEMENT)
            cache |= 0x02;
        else
            putLe(scb + o::sg_pointer_SCB0, iob->data.busAddress, 8);
        putLe(scb + o::slength0, w & HIM_SG_COUNT_MASK, 3);
        // With 32-bit addresses just four bytes are copied, so the upper half has to be zeroed
        // first or it would keep what the SCB's last user left.
        OSMmemset(scb + o::saddress0, 0, 8);
        OSMmemcpy(scb + o::saddress0, sg, sg32 ? 4 : 8);
    }
    scb[o::sg_cache_SCB] = cache;
    scb[o::scdb_length] = static_cast<HIM_UEXACT8>(iob->targetCommandLength);
    buildCdb(scb, o::scdb0, iob, hhcb);
    scb[o::next_SCB] = d->queueNext->scbNumber;
    scb[o::dv_control] = hiob->flags.dvIOB ? 1 : 0;
}

// ---- queueing ----

void SCSIQueueIOB(HIM_IOB *iob)
{
    SCSI_IOB_RESERVE *r = static_cast<SCSI_IOB_RESERVE *>(iob->iobReserve.virtualAddress);
    // Must be set before any path can complete the request, because completion gets from the HIOB
    // back to the block through it.
    r->iob = iob;
    SCSI_HIOB *hiob = &r->hiob;
    if (iob->function == HIM_FN_INITIATE_TASK) {
        // The reserve area's CDB copy holds 32 bytes; a longer CDB would run
        // into the HIOB behind it.
        if (iob->targetCommandLength > sizeof r->cdb) {
            post(iob, HIM_TASK_INVALID_IOB);
            return;
        }
        SCSI_TARGET_TSCB *t = static_cast<SCSI_TARGET_TSCB *>(iob->taskSetHandle);
        const HIM_TS_SCSI *ts = static_cast<const HIM_TS_SCSI *>(iob->transportSpecific);
        hiob->unitHandle.targetUnit = &t->unitControl;
        hiob->cmd = SCSI_HCMD_EXECUTE;
        // Clears what an earlier use of the block left, before the individual flags are set.
        hiob->flags = {};
        // Three things can veto a tag: the target's setting, the transport block and the task
        // attribute. The result also selects which SCB limit applies below.
        hiob->flags.tagEnable = t->targetAttributes.tagEnable && !(ts && ts->forceUntagged) &&
                                iob->taskAttribute != HIM_TASK_UNTAGGED;
        hiob->flags.disallowDisconnect = ts && ts->disallowDisconnect == HIM_TRUE;
        hiob->flags.dvIOB = ts && ts->dvIOB == HIM_TRUE;
        hiob->flags.autoSense = iob->flagsIob.autoSense;
        hiob->flags.freezeOnError = iob->flagsIob.freezeOnError;
        hiob->priority = iob->priority;
        hiob->snsBuffer = static_cast<HIM_UEXACT8 *>(iob->errorData);
        // The HIOB's length is one byte, so a 300-byte sense buffer is offered as 255.
        // SCSIxTranslateError adds the other 45 back to the residual.
        hiob->snsLength =
            static_cast<HIM_UEXACT8>(iob->errorDataLength > 255 ? 255 : iob->errorDataLength);
        hiob->stat = hiob->haStat = hiob->trgStatus = 0;
        hiob->hiobReserve.mgrStat = hiob->hiobReserve.negoState = hiob->hiobReserve.replySent = 0;
        // A reused block must not report the residuals of its last command.
        hiob->snsResidual = 0;
        hiob->residualLength = 0;

        SCSI_HHCB *hhcb = t->unitControl.hhcb;
        SCSI_TARGET_CONTROL *tc = t->unitControl.targetControl;
        SCSI_SHARE &sh = hhcb->hhcbReserve.shareControl;
        // Admission, as the resource layer does it.
        HIM_UEXACT16 limit = hiob->flags.tagEnable ? tc->maxTagScbs : tc->maxNonTagScbs;
        // Counted before the comparison, so waiting commands are included. With a limit of 1 and
        // one command active the count becomes 2 and the new command is queued.
        if (++tc->activeScbs > limit) {
            // While the target is frozen, a command with priority bit 0x80 skips the device queue
            // and asks for an SCB directly. Others wait in the device queue.
            if (tc->freezeMap && (hiob->priority & 0x80)) {
                tc->activeHiPriScbs++;
                tc->freezeMap |= SCSI_FREEZE_HIGH_PRIORITY;
                SCSIrAllocateScb(hhcb, hiob);
            } else {
                SCSIrDeviceQueueAppend(tc, hiob);
            }
            return;
        }
        // One SCB must remain free, because the SCB being built records its successor in the list.
        if (sh.freeScbAvail < 2) {
            SCSIrHostQueueAppend(hhcb, hiob);
            return;
        }
        sh.freeScbAvail--;
        hiob->scbDescriptor = sh.freeHead;
        hiob->scbNumber = sh.freeHead->scbNumber;
        sh.freeHead = sh.freeHead->queueNext;
        // Delivery: build, patch, one register write.
        const SCSI_FIRMWARE_DESCRIPTOR *fw = hhcb->hhcbReserve.firmwareDescriptor;
        // Entered before the chip is told, since a completion is traced back to its HIOB through
        // this array.
        sh.activePtrArray[hiob->scbNumber] = hiob;
        t->adapterTSH->OSDBuildSCB(hiob, iob, t, t->adapterTSH);
        fw->SCSIhPatchXferOpt(hhcb, hiob);
        // This write hands the SCB to the chip, so building and patching must be finished before
        // it. Changing the SCB afterwards could race with the chip's fetch.
        OSD_OUTEXACT8(hhcb, fw->QNewHead, ++hhcb->hhcbReserve.qNewHead);
        OSD_SYNCHRONIZE_IOS(hhcb);
        return;
    }
    // From here on no SCB is built in this function. Unknown functions are refused, and the rest
    // become special HIOBs, are answered at once or start a probe.
    if (iob->function > HIM_FN_PROBE_LUN) {
        post(iob, HIM_TASK_INVALID_IOB);
        return;
    }
    switch (iob->function) {
    case HIM_FN_ABORT_TASK:
    case HIM_FN_TERMINATE_TASK: {
        // The task to abort is named by the HIOB in its own reserve area, so relatedIob must be a
        // block that still has that area attached.
        SCSI_IOB_RESERVE *vr =
            static_cast<SCSI_IOB_RESERVE *>(iob->relatedIob->iobReserve.virtualAddress);
        hiob->cmd = SCSI_HCMD_ABORT_TASK;
        hiob->unitHandle.relatedHiob = &vr->hiob;
        SCSIRQueueSpecialHIOB(hiob);
        return;
    }
    case HIM_FN_ABORT_TASK_SET:
        hiob->cmd = SCSI_HCMD_ABORT_TASK_SET;
        hiob->unitHandle.targetUnit =
            &static_cast<SCSI_TARGET_TSCB *>(iob->taskSetHandle)->unitControl;
        SCSIRQueueSpecialHIOB(hiob);
        return;
    case 3:
        post(iob, HIM_TASK_IOB_UNSUPPORTED);
        return;
    case HIM_FN_RESET_BUS_OR_TARGET: {
        // The handle's type sets the extent: a target handle resets one target, an adapter handle
        // the whole bus. Any other type is refused.
        HIM_UINT8 type = tscbType(iob->taskSetHandle);
        if (type == SCSI_TSCB_TYPE_TARGET) {
            hiob->cmd = SCSI_HCMD_TARGET_RESET;
            hiob->unitHandle.targetUnit =
                &static_cast<SCSI_TARGET_TSCB *>(iob->taskSetHandle)->unitControl;
            hiob->flags = {};
        } else if (type == SCSI_TSCB_TYPE_ADAPTER) {
            hiob->cmd = SCSI_HCMD_BUS_RESET;
            hiob->unitHandle.initiatorUnit =
                &static_cast<SCSI_ADAPTER_TSCB *>(iob->taskSetHandle)->hhcb;
        } else {
            post(iob, HIM_TASK_INVALID_TSH);
            return;
        }
        SCSIRQueueSpecialHIOB(hiob);
        return;
    }
    case HIM_FN_RESET_HARDWARE:
    case HIM_FN_PROTOCOL_AUTO_CONFIG:
        // Both act on the whole adapter. An auto-config comes back through OSDCompleteSpecialHIOB,
        // and the bus scan starts there.
        hiob->cmd = iob->function == HIM_FN_RESET_HARDWARE ? SCSI_HCMD_HARDWARE_RESET
                                                           : SCSI_HCMD_AUTO_CONFIG;
        hiob->unitHandle.initiatorUnit =
            &static_cast<SCSI_ADAPTER_TSCB *>(iob->taskSetHandle)->hhcb;
        SCSIRQueueSpecialHIOB(hiob);
        return;
    case 7:
        post(iob, HIM_TASK_GOOD);
        return;
    case HIM_FN_CHECK_IDLE:
    case HIM_FN_QUIESCE:
        // Answered at once from the current state; nothing is queued and nothing waits for the
        // adapter to become idle.
        post(iob, SCSIRCheckHostIdle(&static_cast<SCSI_ADAPTER_TSCB *>(iob->taskSetHandle)->hhcb)
                      ? HIM_TASK_GOOD
                      : HIM_TASK_ADAPTER_NOT_IDLE);
        return;
    case HIM_FN_RELEASE_QUEUE:
        // The bus scan sends this after BUSY or TASK SET FULL, so that its next command to the
        // target can get through.
        hiob->cmd = SCSI_HCMD_UNFREEZE_QUEUE;
        hiob->unitHandle.targetUnit =
            &static_cast<SCSI_TARGET_TSCB *>(iob->taskSetHandle)->unitControl;
        hiob->flags = {};
        hiob->priority = 0;
        SCSIRQueueSpecialHIOB(hiob);
        return;
    case HIM_FN_PROBE_LUN: {
        SCSI_ADAPTER_TSCB *a = static_cast<SCSI_ADAPTER_TSCB *>(iob->taskSetHandle);
        const HIM_TS_SCSI *ts = static_cast<const HIM_TS_SCSI *>(iob->transportSpecific);
        // The probe indexes the LUN maps and the device table: coordinates
        // outside them are refused.
        if (!ts || ts->scsiID == a->hhcb.hostScsiID || ts->LUN[0] != 0 ||
            ts->scsiID >= a->hhcb.maxDevices || ts->scsiID >= 16 || ts->LUN[1] >= 64) {
            post(iob, HIM_TASK_INVALID_IOB);
            return;
        }
        // Stored before the first step is queued, because the scan tells a probe from a full scan
        // by this block's function. One field holds the requester, so a second request would
        // replace the first.
        a->iobProtocolAutoConfig = iob;
        a->lastScsiIDProbed = ts->scsiID;
        a->lastScsiLUNProbed = ts->LUN[1];
        SCSIxSetupLunProbe(a, ts->scsiID, ts->LUN[1]);
        SCSIxQueueBusScan(a);
        return;
    }
    default:
        post(iob, HIM_TASK_INVALID_IOB);
        return;
    }
}

// ---- status translation ----

void SCSIxTranslateError(HIM_IOB *iob, SCSI_HIOB *hiob)
{
    // Starting from the present value means that a combination not listed below leaves taskStatus
    // as it was.
    HIM_UINT16 status = iob->taskStatus;
    const HIM_UEXACT8 ha = hiob->haStat;
    switch (hiob->stat) {
    case SCSI_HIOBSTAT_GOOD:
        status = HIM_TASK_GOOD;
        break;
    case SCSI_HIOBSTAT_PENDING:
        if (ha == SCSI_HASTAT_ABORT_PENDING)
            status = HIM_TASK_ABORT_PENDING;
        break;
    case SCSI_HIOBSTAT_ABORTED:
        // For an aborted command the adapter status tells what ended it: a request, a reset, an
        // I/O error or a failed adapter.
        switch (ha) {
        case 4:
            status = HIM_TASK_ABORTED_BY_REQUEST;
            break;
        case 5:
            status = HIM_TASK_ABORTED_REASON_5;
            break;
        case 6:
            status = HIM_TASK_ABORTED_BUS_RESET_REQUEST;
            break;
        case 7:
            status = HIM_TASK_ABORTED_BUS_RESET_SEEN;
            break;
        case 8:
            status = HIM_TASK_ABORTED_TARGET_RESET;
            break;
        case 9:
            status = HIM_TASK_ABORTED_IO_ERROR;
            break;
        case 0x14:
        case 0x20:
            status = HIM_TASK_ADAPTER_FAILURE;
            break;
        default:
            break;
        }
        break;
    case SCSI_HIOBSTAT_ERROR:
        switch (ha) {
        case 0x11:
            status = HIM_TASK_SELECTION_TIMEOUT;
            break;
        case 0x13:
            status = HIM_TASK_UNEXPECTED_BUS_FREE;
            break;
        case 0x14:
        case 0x20:
            status = HIM_TASK_ADAPTER_FAILURE;
            break;
        case 0x1b:
            status = HIM_TASK_SENSE_FAILED;
            break;
        case 0x24:
            status = HIM_TASK_ABORT_NOT_FOUND;
            break;
        case 0x26:
            status = HIM_TASK_ABORT_ALREADY_DONE;
            break;
        case 0x48:
            status = HIM_TASK_PARITY_ERROR;
            break;
        case 0x61:
            status = HIM_TASK_BUS_RESET_FAILED;
            break;
        // Both codes mean that the target delivered a status byte, so that byte decides. 0x12 adds
        // that the data length did not match, which matters when the status is otherwise good.
        case 0:
        case 0x12:
            switch (hiob->trgStatus) {
            // GOOD, CONDITION MET and the two INTERMEDIATE statuses all count as success.
            case 0x00:
            case 0x04:
            case 0x10:
            case 0x14:
                status = ha == 0x12 ? HIM_TASK_DATA_OVERUNDERRUN : HIM_TASK_GOOD;
                break;
            case 0x02:
                // On CHECK CONDITION the sense data is reported as valid just when the request had
                // asked for automatic sense.
                status = hiob->flags.autoSense ? HIM_TASK_SENSE_VALID : HIM_TASK_SENSE_MISSING;
                break;
            case 0x08:
                status = HIM_TASK_BUSY;
                break;
            case 0x18:
                status = HIM_TASK_RESERVATION_CONFLICT;
                break;
            case 0x28:
                status = HIM_TASK_TASK_SET_FULL;
                break;
            default:
                status = HIM_TASK_PROTOCOL_ERROR;
                break;
            }
            break;
        default:
            break;
        }
        break;
    default:
        break;
    }
    // A failed command can have moved too little data as well, so the residual is also passed on
    // with CHECK CONDITION when the adapter status is 0x12.
    if (status == HIM_TASK_DATA_OVERUNDERRUN ||
        ((status == HIM_TASK_SENSE_VALID || status == HIM_TASK_SENSE_MISSING) && ha == 0x12))
        iob->residual = hiob->residualLength;
    // The chip's residual counts from the 255 bytes offered to it. For a 300-byte buffer with 18
    // bytes received it is 237; adding the 45 that were not offered gives 282, which is 300 less
    // 18.
    if (status == HIM_TASK_SENSE_VALID)
        iob->residualError =
            hiob->snsResidual + (iob->errorDataLength >= 256 ? iob->errorDataLength - 255u : 0u);
    iob->taskStatus = status;
}

void OSDCompleteHIOB(SCSI_HIOB *hiob)
{
    HIM_IOB *iob = iobOf(hiob);
    if (hiob->stat == SCSI_HIOBSTAT_GOOD)
        iob->taskStatus = HIM_TASK_GOOD;
    else
        SCSIxTranslateError(iob, hiob);
    // Has to come last, because the post routine may reuse the block and the HIOB inside it.
    iob->postRoutine(iob);
}

void OSDCompleteSpecialHIOB(SCSI_HIOB *hiob)
{
    HIM_IOB *iob = iobOf(hiob);
    switch (iob->function) {
    case HIM_FN_RESET_BUS_OR_TARGET:
    case HIM_FN_ABORT_TASK:
    case HIM_FN_ABORT_TASK_SET:
    case HIM_FN_RESET_HARDWARE:
    case HIM_FN_TERMINATE_TASK:
    case HIM_FN_RELEASE_QUEUE:
        if (hiob->stat == SCSI_HIOBSTAT_GOOD)
            iob->taskStatus = HIM_TASK_GOOD;
        else
            SCSIxTranslateError(iob, hiob);
        iob->postRoutine(iob);
        return;
    case HIM_FN_PROTOCOL_AUTO_CONFIG: {
        SCSI_ADAPTER_TSCB *a = static_cast<SCSI_ADAPTER_TSCB *>(iob->taskSetHandle);
        SCSI_HHCB *hhcb = &a->hhcb;
        a->iobProtocolAutoConfig = iob;
        // The special HIOB is finished, but the request is not. The scan steps now run, and the
        // requester's block is posted when they end.
        if (SCSIxSetupBusScan(a)) {
            SCSIxQueueBusScan(a);
            return;
        }
        // No target to scan, so the closing steps that the scan would have done are done here.
        hhcb->flags.resetSCSI = 0;
        if (hhcb->flags.expSupport)
            SCSIHDisableExpStatus(hhcb);
        // Taken before the post, as the post routine runs inside that call and could change the
        // flag.
        bool frozen = a->flags.bits.osmFrozen;
        post(iob, HIM_TASK_GOOD);
        if (frozen)
            OSDAsyncEvent(hhcb, SCSI_EVENT_UNFREEZE_ALL);
        return;
    }
    default:
        post(iob, HIM_TASK_INVALID_IOB);
        return;
    }
}

void OSDAsyncEvent(SCSI_HHCB *hhcb, HIM_UINT16 event)
{
    SCSI_ADAPTER_TSCB *a = SCSI_ADPTSH(hhcb);
    HIM_UINT16 e = HIM_EVENT_OTHER;
    switch (event) {
    case SCSI_EVENT_BUS_RESET_SEEN:
        e = HIM_EVENT_BUS_RESET;
        break;
    case SCSI_EVENT_RECOVERY_RESET:
        e = HIM_EVENT_HA_FAILED;
        break;
    case SCSI_EVENT_FREEZE_ALL:
        // The flag outlives this call, so that the end of an auto-config knows whether an unfreeze
        // event is still owed. It changes before OSMEvent runs, so the callback already sees the
        // new state.
        a->flags.bits.osmFrozen = 1;
        e = HIM_EVENT_FREEZE;
        break;
    case SCSI_EVENT_UNFREEZE_ALL:
        a->flags.bits.osmFrozen = 0;
        e = HIM_EVENT_UNFREEZE;
        break;
    case SCSI_EVENT_IO_ERROR:
        e = HIM_EVENT_IO_ERROR;
        break;
    case SCSI_EVENT_BUS_HUNG:
        e = HIM_EVENT_IO_CHANNEL_FAILED;
        break;
    default:
        break;
    }
    // Events without a case of their own are passed on as HIM_EVENT_OTHER rather than dropped.
    a->osmFuncPtrs.OSMEvent(a->osmAdapterContext, e, nullptr);
}

// ---- two-stage interrupt ----

namespace
{

SCSI_HIOB *activeHiob(SCSI_HHCB *hhcb, unsigned n)
{
    // A number the chip supplies indexes the array only when it names an SCB.
    if (n >= hhcb->numberScbs)
        return SCSI_EMPTY_HIOB;
    return hhcb->hhcbReserve.shareControl.activePtrArray[n];
}

// Takes finished commands from the chip's output queue until an entry is not from the current
// pass. It stops early when an entry cannot be matched to a HIOB.
void drain(SCSI_HHCB *hhcb)
{
    SCSI_HHCB_RESERVE &r = hhcb->hhcbReserve;
    const int entries = hhcb->numberScbs + 1;
    // A limit on the loop, a little over two trips round the queue: with 4 SCBs there are 5
    // entries and at most 12 rounds.
    for (int guard = 0; guard < 2 * entries + 2; ++guard) {
        const HIM_UEXACT8 *e = r.qoutPtrArray + r.qDoneElement * sizeof(SCSI_QOUTFIFO_NEW);
        // Entries are not erased after use. The pass number tells new from old: one still carrying
        // an earlier pass has not been refilled yet.
        if (e[qout::quePassCnt] != r.qDonePass)
            return;
        HIM_UEXACT8 n = e[qout::scbNumber];
        // At the wrap the expected pass goes up by one, so the entries of the round just finished
        // no longer match.
        if (r.qDoneElement + 1 >= entries) {
            r.qDoneElement = 0;
            r.qDonePass++;
        } else {
            r.qDoneElement++;
        }
        // Stops at 0 instead of wrapping, because entries may arrive beyond those the front end
        // counted.
        if (r.qoutcnt)
            r.qoutcnt--;
        SCSI_HIOB *h = activeHiob(hhcb, n);
        if (h == SCSI_EMPTY_HIOB) {
            // The saved copy may predate this pass; recovery writes it back.
            r.hcntrl = OSD_INEXACT8(hhcb, HCNTRL);
            // Remembers whether the sequencer was running, so that it is restarted only if it was
            // paused here.
            bool ran = !(r.hcntrl & PAUSE);
            if (ran)
                SCSIhPauseAndWait(hhcb);
            SCSIhBadSeq(hhcb);
            if (ran)
                SCSIhWriteHCNTRL(hhcb, r.hcntrl);
            return;
        }
        // The abort in progress owns this HIOB, so it is neither completed nor removed from the
        // active array here.
        if (h->hiobReserve.mgrStat == SCSI_MGRSTAT_ACTIVE_ABORT)
            continue;
        if (h->cmd != SCSI_HCMD_EXECUTE) {
            SCSIhTerminateCommand(h);
            continue;
        }
        // The slot is emptied before completion, because completing can free the SCB number for a
        // new command, whose entry must not be erased.
        r.shareControl.activePtrArray[n] = SCSI_EMPTY_HIOB;
        SCSIhSetStat(h);
        SCSIrCompleteHIOB(h);
    }
}

void dispatchSequencer(SCSI_HHCB *hhcb, HIM_UEXACT8 intstat, HIM_UEXACT8 scratch, SCSI_HIOB *hiob)
{
    const SCSI_FIRMWARE_DESCRIPTOR *fw = hhcb->hhcbReserve.firmwareDescriptor;
    // The mask keeps the sequencer's reason code and drops the interrupt source bits.
    HIM_UEXACT8 code = intstat & INTCODE_MASK;
    // Most handlers need a command to work on. Without one the code becomes 0x80, so for example a
    // negotiation request from an SCB with no owner goes to SCSIhAbortTarget. The exempted codes
    // reach their handlers without a HIOB.
    if (scratch == 0xff && code != 0xa0)
        code = 0x80;
    else if (hiob == SCSI_EMPTY_HIOB && code != 0x10 && code != 0xa0 && code != 0xe0)
        code = 0x80;
    switch (code) {
    case 0x00:
        SCSIhNegotiate(hhcb, hiob);
        break;
    case 0x10:
        SCSIhCdbAbort(hhcb, hiob);
        break;
    case 0x20:
        SCSIhHandleMsgOut(hhcb, hiob);
        break;
    case 0x40:
        SCSIhHandleMsgIn(hhcb, hiob);
        break;
    case 0x70:
        SCSIhExtMsgi(hhcb, hiob);
        break;
    case 0x30:
        SCSIhCheckLength(hhcb, hiob);
        break;
    case 0x50:
        SCSIhCheckCondition(hhcb, hiob);
        break;
    case 0x80:
    case 0x90:
        SCSIhAbortTarget(hhcb, hiob);
        break;
    case 0xa0:
    case 0xb0:
        SCSIhBreakInterrupt(hhcb, hiob);
        break;
    case 0xe0:
        // Not every firmware descriptor supplies this routine, hence the test.
        if (fw->SCSIhEnableAutoRateOption)
            fw->SCSIhEnableAutoRateOption(hhcb);
        break;
    default:
        // 0x60 and the codes without a meaning: the last-resort recovery.
        SCSIhBadSeq(hhcb);
        break;
    }
}

} // namespace

// The first stage records the causes in r.intstat, quiets the chip and reports whether the
// interrupt was its own. The handling is left to SCSIBackEndISR, which takes over what is saved
// here.
HIM_UINT8 SCSIFrontEndISR(HIM_TASK_SET_HANDLE adapterTSH)
{
    SCSI_HHCB *hhcb = &static_cast<SCSI_ADAPTER_TSCB *>(adapterTSH)->hhcb;
    SCSI_HHCB_RESERVE &r = hhcb->hhcbReserve;
    HIM_UEXACT8 taken = 0;
    for (int round = 0; round < 2; ++round) {
        HIM_UEXACT8 count = SCSIhStandardQoutcnt(hhcb);
        // A count that differs from the recorded one means that new completions have arrived.
        // Other causes are not examined in this call; the back end is left to drain the queue.
        if (count != r.qoutcnt) {
            r.intstat |= CMDCMPLT;
            r.qoutcnt = count;
            OSD_OUTEXACT8(hhcb, CLRINTSTAT, CMDCMPLT);
            taken = CMDCMPLT;
            break;
        }
        HIM_UEXACT8 is = OSD_INEXACT8(hhcb, INTSTAT);
        // The register reads this way when the chip no longer answers, so the saved causes are
        // dropped and no bit is acted on.
        if (is == ADAPTER_GONE) {
            r.intstat = 0;
            return 0;
        }
        if ((is & CMDCMPLT) && round == 0)
            continue; // look at the queue once more
        // The second look still found no new entry, so the completion interrupt is just
        // acknowledged.
        if (is & CMDCMPLT)
            OSD_OUTEXACT8(hhcb, CLRINTSTAT, CMDCMPLT);
        if (is & (SEQINT | SCSIINT | BRKADRINT)) {
            HIM_UEXACT8 add = is & (SEQINT | SCSIINT | BRKADRINT);
            // The code bits are kept only together with SEQINT, the source they belong to.
            if (is & SEQINT)
                add |= is & INTCODE_MASK;
            r.intstat |= add;
            taken = add;
            // Saved before the pause overwrites the register: the back end restores the interrupt
            // enable from this copy. Writing PAUSE alone leaves INTEN out until then.
            r.hcntrl = OSD_INEXACT8(hhcb, HCNTRL);
            SCSIhWriteHCNTRL(hhcb, PAUSE);
        }
        break;
    }
    OSD_SYNCHRONIZE_IOS(hhcb);
    // The low four bits hold the interrupt sources, so a sequencer code merged in above does not
    // affect the answer.
    return (taken & 0x0f) ? 1 : 0;
}

void SCSIBackEndISR(HIM_TASK_SET_HANDLE adapterTSH)
{
    SCSI_HHCB *hhcb = &static_cast<SCSI_ADAPTER_TSCB *>(adapterTSH)->hhcb;
    SCSI_HHCB_RESERVE &r = hhcb->hhcbReserve;
    const SCSI_FIRMWARE_DESCRIPTOR *fw = r.firmwareDescriptor;
    HIM_UEXACT8 st = r.intstat;
    // Cleared as soon as it is copied, so the same causes are not handled twice.
    r.intstat = 0;
    if (st & CMDCMPLT) {
        // A drain cut short by recovery ends like one that found nothing more.
        drain(hhcb);
        // Entries are still expected after the first drain, so the interrupt is acknowledged, the
        // count is reset and the queue is read once more for late arrivals.
        if (r.qoutcnt) {
            OSD_OUTEXACT8(hhcb, CLRINTSTAT, CMDCMPLT);
            r.qoutcnt = 0;
            drain(hhcb);
        }
    }
    if (st & (SEQINT | SCSIINT | BRKADRINT)) {
        // INTSTAT is read afresh on each pass, as handling one cause may reveal another. Ten
        // passes are handled; if a cause still stands on the eleventh, recovery runs and the loop
        // ends.
        for (int pass = 1;; ++pass) {
            HIM_UEXACT8 is = OSD_INEXACT8(hhcb, INTSTAT);
            if (!(is & (SEQINT | SCSIINT | BRKADRINT)) || is == ADAPTER_GONE)
                break;
            if (pass > 10) {
                SCSIhBadSeq(hhcb);
                break;
            }
            if (fw->SCSIhSetIntrThreshold && fw->SCSIhGetIntrThreshold)
                fw->SCSIhSetIntrThreshold(hhcb, fw->SCSIhGetIntrThreshold(hhcb));
            HIM_UEXACT8 s1 = OSD_INEXACT8(hhcb, SSTAT1);
            // A bus reset is tested first, because it overtakes whatever command the other causes
            // would refer to.
            if (s1 & SCSIRSTI) { // both recovery resets restart the sequencer themselves
                SCSIhIntSrst(hhcb);
                continue;
            }
            if (OSD_INEXACT8(hhcb, SSTAT0) & 0x08) {
                SCSIhIntIOError(hhcb);
                continue;
            }
            // On a selection timeout the command concerned is still waiting for its target, so its
            // number is in another register than that of the active command. 0xff means there is
            // none.
            HIM_UEXACT8 scratch = OSD_INEXACT8(hhcb, (s1 & SELTO) ? fw->WaitingScb : fw->ActiveScb);
            SCSI_HIOB *hiob = scratch == 0xff ? SCSI_EMPTY_HIOB : activeHiob(hhcb, scratch);
            if (is & SEQINT) {
                dispatchSequencer(hhcb, is, scratch, hiob);
                // Acknowledged after the handler has run, so the cause stays raised while it is
                // being dealt with.
                OSD_OUTEXACT8(hhcb, CLRINTSTAT, SEQINT);
            } else if (is & SCSIINT) {
                // Several status bits can be set together, and the order decides which one is
                // handled: selection timeout, bus free, parity, then phase mismatch.
                if (s1 & SELTO) {
                    SCSIhIntSelto(hhcb, hiob);
                } else if (s1 & BUSFREE) {
                    SCSIhIntFree(hhcb, hiob);
                } else if (s1 & SCSIPERR) {
                    SCSIhParityError(hhcb, hiob);
                } else if (s1 & PHASEMIS) {
                    OSD_OUTEXACT8(hhcb, SCSISIG, OSD_INEXACT8(hhcb, SCSISIG) & PHASE_MASK);
                    SCSIhBadSeq(hhcb);
                } else if (s1 & 0x02) {
                    OSD_OUTEXACT8(hhcb, SSTAT1, 0x02);
                }
                OSD_OUTEXACT8(hhcb, CLRINTSTAT, SCSIINT);
            } else {
                SCSIhBreakInterrupt(hhcb, hiob);
                OSD_OUTEXACT8(hhcb, CLRINTSTAT, BRKADRINT);
            }
        }
        // Masking the saved value with INTEN drops PAUSE, so the sequencer runs on and interrupts
        // are enabled just as they were before the front end paused the chip.
        SCSIhWriteHCNTRL(hhcb, r.hcntrl & INTEN);
    }
    OSD_SYNCHRONIZE_IOS(hhcb);
    // Comes after the chip has been set going again, so that the sequencer is not held up by this
    // work.
    SCSIrPostDoneQueue(hhcb);
}

// ---- interrupt enable and poll ----

void SCSIDisableIRQ(HIM_TASK_SET_HANDLE adapterTSH)
{
    SCSIHDisableIRQ(&static_cast<SCSI_ADAPTER_TSCB *>(adapterTSH)->hhcb);
}

void SCSIEnableIRQ(HIM_TASK_SET_HANDLE adapterTSH)
{
    SCSIHEnableIRQ(&static_cast<SCSI_ADAPTER_TSCB *>(adapterTSH)->hhcb);
}

HIM_UINT8 SCSIPollIRQ(HIM_TASK_SET_HANDLE adapterTSH)
{
    return SCSIHPollIRQ(&static_cast<SCSI_ADAPTER_TSCB *>(adapterTSH)->hhcb) ? 1 : 0;
}

// ---- chip state over a power change ----

void SCSISaveState(HIM_TASK_SET_HANDLE adapterTSH, void *state)
{
    SCSI_ADAPTER_TSCB *a = static_cast<SCSI_ADAPTER_TSCB *>(adapterTSH);
    SCSI_STATE *s = static_cast<SCSI_STATE *>(state);
    // Filled in before SCSIHSaveState is handed the same block. The second check runs only when
    // the first finds nothing.
    s->flags.optMode = SCSIxBiosExist(a) || SCSIxZephraExist(a);
    SCSIHSaveState(&a->hhcb, s);
}

void SCSIRestoreState(HIM_TASK_SET_HANDLE adapterTSH, void *state)
{
    SCSIHRestoreState(&static_cast<SCSI_ADAPTER_TSCB *>(adapterTSH)->hhcb,
                      static_cast<SCSI_STATE *>(state));
}
