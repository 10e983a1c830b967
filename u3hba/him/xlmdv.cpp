// Translation layer: domain validation. Target by target, the negotiated
// settings must carry an INQUIRY and, where the target has one, a pattern
// through its echo buffer; a failing step lowers the rate or offset and
// tries again. Like the scan, a chain of internal I/O blocks continued from
// their post routines: nothing here waits for the bus.
#include "xlmrun.h"

namespace
{

// Values 0 to 4 name a command that is due. Adding kRunning marks it as sent, so the descriptor
// read waits as 2 and runs as 7, and the post routine subtracts 5 to learn which command ended.
enum : HIM_UEXACT8 {
    kAsyncInquiry = 0,
    kInquiry = 1,
    kDescriptor = 2,
    kWrite = 3,
    kRead = 4,
    kRunning = 5, // added to a command state while it runs
    kFinishing = 10,
    kDone = 11,
};

constexpr HIM_UINT32 kNothingLeft = 0xFFFFFFFFu;
constexpr HIM_UEXACT8 kPatternSize = 128;
constexpr HIM_UEXACT8 kBufferConflictRetries = 9; // retried while the count is at most this
constexpr HIM_UEXACT8 kInquiryLength = 32;
constexpr HIM_UEXACT8 kDescriptorLength = 4;

SCSI_SCAN_LOCKED *lockedOf(SCSI_ADAPTER_TSCB *a)
{
    return static_cast<SCSI_SCAN_LOCKED *>(a->moreLocked);
}
SCSI_SCAN_UNLOCKED *unlockedOf(SCSI_ADAPTER_TSCB *a)
{
    return static_cast<SCSI_SCAN_UNLOCKED *>(a->moreUnlocked);
}
SCSI_DV_FLAGS &flagsOf(SCSI_ADAPTER_TSCB *a)
{
    return a->dvFlags[a->targetTSCBBusScan.scsiID & 15];
}
SCSI_DEVICE &deviceOf(SCSI_ADAPTER_TSCB *a, const SCSI_TARGET_TSCB *t)
{
    return a->hhcb.deviceTable[t->scsiID & 15];
}

// Double-transition clocking is meant when 0x40 is set and 0x10 is clear: 0xC2 qualifies, 0x92
// does not.
bool isDt(HIM_UEXACT8 rate)
{
    return (rate & 0x40) && !(rate & 0x10);
}

// The requester's own pattern, when it brought one.
const HIM_BUFFER_DESCRIPTOR *requesterPattern(SCSI_ADAPTER_TSCB *a)
{
    const HIM_IOB *r = a->iobProtocolAutoConfig;
    const auto *ts = r ? static_cast<const HIM_TS_SCSI *>(r->transportSpecific) : nullptr;
    return ts && ts->dvPattern.bufferSize && ts->dvPattern.virtualAddress ? &ts->dvPattern
                                                                          : nullptr;
}

// Writing and comparing both take their bytes from here, so they cannot disagree. dvBufferOffset
// moves through a requester's pattern alone; the generated one restarts at index 0 for each
// transfer.
HIM_UEXACT8 patternByte(SCSI_ADAPTER_TSCB *a, HIM_UINT32 i)
{
    if (const HIM_BUFFER_DESCRIPTOR *p = requesterPattern(a))
        return static_cast<const HIM_UEXACT8 *>(p->virtualAddress)[a->dvBufferOffset + i];
    return SCSIxDomainValidationPatternGenerator(static_cast<HIM_UEXACT8>(i));
}

void completeRequester(SCSI_ADAPTER_TSCB *a, HIM_UINT16 status)
{
    HIM_IOB *r = a->iobProtocolAutoConfig;
    r->taskStatus = status;
    r->postRoutine(r);
}

// The echo buffer's size from its descriptor: the 13-bit capacity of bytes
// 2-3, stepped down to a transfer the pattern fills; 0: no echo test.
HIM_UEXACT8 echoBufferSize(const HIM_UEXACT8 *descriptor)
{
    // A capacity of 90 bytes gives a size of 64, and 252 gives 128. Below 16 the loop runs out and
    // the echo test is skipped.
    const HIM_UINT32 capacity = (descriptor[2] & 0x1fu) << 8 | descriptor[3];
    for (HIM_UEXACT8 size = kPatternSize; size >= 16; size = static_cast<HIM_UEXACT8>(size / 2))
        if (capacity >= size)
            return size;
    return 0;
}

enum class Result : HIM_UEXACT8 {
    Good, // good, short transfer, echo buffer overwritten
    IllegalRequest,
    NotReady,
    Conflict, // reservation conflict
    Busy,
    Fatal, // other check condition, adapter failure, anything else
};

// A short or overwritten transfer still counts as Good. The flags let inquirySame compare fewer
// bytes and echoRead write the pattern again.
struct Outcome {
    Result result;
    bool shortTransfer = false;
    bool overwritten = false;
};

Outcome classify(const HIM_IOB *iob)
{
    switch (iob->taskStatus) {
    case HIM_TASK_GOOD:
        return {Result::Good};
    case HIM_TASK_DATA_OVERUNDERRUN:
        return {Result::Good, true};
    // Fixed-format sense data: the key is in the low half of byte 2, and bytes 12 and 13 hold the
    // additional code and its qualifier.
    case HIM_TASK_SENSE_VALID: {
        const auto *s = static_cast<const HIM_UEXACT8 *>(iob->errorData);
        const HIM_UEXACT8 key = s[2] & 0x0f;
        if (key == 0x05)
            return {Result::IllegalRequest};
        if (key == 0x02 || key == 0x06)
            return {Result::NotReady};
        // Aborted command with code 3F/0F reports that another initiator overwrote the echo
        // buffer. That says nothing against the bus settings, so it must not lower them.
        if (key == 0x0b && s[12] == 0x3f && s[13] == 0x0f)
            return {Result::Good, false, true};
        return {Result::Fatal};
    }
    case HIM_TASK_RESERVATION_CONFLICT:
        return {Result::Conflict};
    case HIM_TASK_BUSY:
    case HIM_TASK_TASK_SET_FULL: // froze the chip queue as BUSY does: release and retry
        return {Result::Busy};
    default:
        return {Result::Fatal};
    }
}

// After these statuses the whole run stops, not just the current target, and the requester
// receives the status itself.
bool endsValidation(HIM_UINT16 status)
{
    return status == HIM_TASK_ABORTED_BUS_RESET_REQUEST || status == HIM_TASK_ABORTED_REASON_5 ||
           status == HIM_TASK_ABORTED_BUS_RESET_SEEN || status == HIM_TASK_ABORTED_IO_ERROR;
}

// Conditions that do not speak against the transfer settings. An illegal request is retried for
// the two INQUIRY states only (5 and 6 while running); for the buffer commands it means the target
// does not support them.
bool retryable(Result r, HIM_UEXACT8 running)
{
    if (r == Result::NotReady || r == Result::Conflict || r == Result::Busy)
        return true;
    return r == Result::IllegalRequest && running <= kInquiry + kRunning;
}

// Finishing (state 10) passes straight to done and the next target.
void finish(SCSI_ADAPTER_TSCB *a)
{
    // The next target starts with a clean retry count. Marking this one done comes before
    // queueing, because SCSIxQueueDomainValidation starts again at the same ID and steps past it
    // only when it finds kDone.
    a->retryBusScan = 0;
    flagsOf(a).bits.dvState = kDone;
    SCSIxQueueDomainValidation(a);
}

// The failure status stays in pacIobStatus while the remaining targets are validated, and is
// handed over at the end of the walk. LUN 0 of the target is no longer listed as existing.
void fail(SCSI_ADAPTER_TSCB *a)
{
    a->pacIobStatus = HIM_TASK_DV_FAILED;
    SCSIxClearLunExist(a->lunExist, a->targetTSCBBusScan.scsiID, 0);
    finish(a);
}

// Moves the current target to another command. Clearing retryBusScan gives every step its own two
// retries.
void next(SCSI_ADAPTER_TSCB *a, HIM_UEXACT8 state)
{
    a->retryBusScan = 0;
    flagsOf(a).bits.dvState = state;
    SCSIxQueueDomainValidationSM(a);
}

// Lowers the settings and goes on at `state`, or fails the target.
void throttleOr(SCSI_ADAPTER_TSCB *a, HIM_UEXACT8 state)
{
    if (SCSIxThrottleTransfer(a, &a->targetTSCBBusScan) == kNothingLeft) {
        fail(a);
        return;
    }
    next(a, state);
}

void passed(SCSI_ADAPTER_TSCB *a)
{
    flagsOf(a).bits.dvPassed = 1;
    deviceOf(a, &a->targetTSCBBusScan).flags.dvPassed = 1;
    finish(a);
}

// Ends the echo test for a target without a usable echo buffer. The validated settings are put in
// force again, but dvPassed stays clear.
void negotiateAndFinish(SCSI_ADAPTER_TSCB *a)
{
    SCSIxDvForceNegotiation(a, &a->targetTSCBBusScan);
    finish(a);
}

// The INQUIRY as read now against the copy the scan saved.
bool inquirySame(SCSI_ADAPTER_TSCB *a, const HIM_IOB *iob, const Outcome &o)
{
    // After a short transfer only the bytes that arrived are compared: a residual of 12 leaves 20.
    // A residual of 32 or more leaves none, which counts as equal.
    const HIM_UINT32 residual = o.shortTransfer ? iob->residual : 0;
    const int n = residual >= kInquiryLength ? 0 : static_cast<int>(kInquiryLength - residual);
    const HIM_UEXACT8 *now = lockedOf(a)->data;
    const HIM_UEXACT8 *saved = unlockedOf(a)->inquiry[a->targetTSCBBusScan.scsiID & 15];
    for (int i = 0; i < n; ++i)
        if (now[i] != saved[i])
            return false;
    return true;
}

bool echoSame(SCSI_ADAPTER_TSCB *a)
{
    const HIM_UEXACT8 *now = lockedOf(a)->data;
    for (HIM_UINT32 i = 0; i < a->dvBufferSize; ++i)
        if (now[i] != patternByte(a, i))
            return false;
    return true;
}

// State 7: what the descriptor says.
void descriptorRead(SCSI_ADAPTER_TSCB *a)
{
    const HIM_UEXACT8 *d = lockedOf(a)->data;
    // The echo test needs bit 0 of the first descriptor byte as well as a usable capacity; without
    // either, the target is finished on its INQUIRY result.
    const HIM_UEXACT8 size = (d[0] & 0x01) ? echoBufferSize(d) : 0;
    if (!size) {
        negotiateAndFinish(a);
        return;
    }
    // dvReportedBufferSize keeps the full size, since the write step may shorten dvBufferSize for
    // the tail of a pattern.
    a->dvBufferSize = a->dvReportedBufferSize = size;
    a->dvBufferOffset = 0;
    a->retryDVBufferConflict = 0;
    next(a, kWrite);
}

// Used after a lowering: the new settings have to carry the whole pattern from its first byte, at
// full transfer size.
void restartEcho(SCSI_ADAPTER_TSCB *a)
{
    a->dvBufferSize = a->dvReportedBufferSize;
    a->dvBufferOffset = 0;
}

// State 9 with the data read back.
void echoRead(SCSI_ADAPTER_TSCB *a, const Outcome &o)
{
    if (o.overwritten) {
        // Counts 0 to 9 each allow another write, ten in all. The next collision ends the target
        // without a pass and without a failure.
        if (a->retryDVBufferConflict > kBufferConflictRetries) {
            a->retryDVBufferConflict = 0;
            finish(a);
            return;
        }
        a->retryDVBufferConflict++;
        // Someone else wrote the buffer: give way for the target's ID in
        // milliseconds, so targets sharing a buffer do not keep colliding.
        const HIM_UINT32 ticks = (a->targetTSCBBusScan.scsiID & 15) * 200u;
        for (HIM_UINT32 i = 0; i < ticks; ++i)
            OSDTimer(&a->hhcb);
        next(a, kWrite);
        return;
    }
    if (!echoSame(a)) {
        restartEcho(a);
        a->retryDVBufferConflict = 0;
        throttleOr(a, kWrite);
        return;
    }
    const HIM_BUFFER_DESCRIPTOR *p = requesterPattern(a);
    // A longer requester pattern goes through in pieces. With 300 bytes and a 128-byte buffer the
    // offsets are 0, 128 and 256, and the last write is cut to 44 bytes. The target passes after
    // the last piece.
    if (p && p->bufferSize > HIM_UINT32(a->dvBufferOffset) + a->dvBufferSize) {
        a->dvBufferOffset = static_cast<HIM_UEXACT16>(a->dvBufferOffset + a->dvBufferSize);
        a->retryDVBufferConflict = 0;
        next(a, kWrite);
        return;
    }
    passed(a);
}

// Makes the settings under validation the working ones and forces the target to negotiate them
// with its next command. The harDv fields are the source and are lowered by SCSIxThrottleTransfer;
// the plain fields are overwritten here each time.
void negotiate(SCSI_ADAPTER_TSCB *a, SCSI_TARGET_TSCB *target, bool async)
{
    SCSI_DEVICE &d = deviceOf(a, target);
    d.harScsiRate = d.harDvScsiRate;
    d.harScsiOffset = d.harDvScsiOffset;
    d.flags.setForWide = (d.harScsiRate & 0x80) ? 1 : 0;
    d.flags.setForSync = d.harScsiOffset ? 1 : 0;
    // Both option bits are cleared first. The asynchronous variant leaves them so, while the other
    // restores those the device is flagged for; rate and offset are copied either way.
    d.scsiOption = static_cast<HIM_UEXACT8>(d.scsiOption & ~(SCSI_OPTION_WIDE | SCSI_OPTION_SYNC));
    if (!async)
        d.scsiOption =
            static_cast<HIM_UEXACT8>(d.scsiOption | (d.flags.wideDevice ? SCSI_OPTION_WIDE : 0) |
                                     (d.flags.syncDevice ? SCSI_OPTION_SYNC : 0));
    // The unit handle has to be filled in before the forced negotiation, which works on it. For a
    // validation command the post routine releases it.
    SCSIRSetUnitHandle(&a->hhcb, &target->unitControl, target->scsiID, 0);
    // The transfer option lives in sequencer-owned registers.
    SCSIhPauseBracket bracket(&a->hhcb);
    SCSIHForceNegotiation(&target->unitControl);
}

} // namespace

// Builds a 128-byte pattern from an index, which wraps after 127. Bytes 0-31 count up, 32-47
// alternate two bytes of 00 with two of FF, and 48-63 do the same with 55 and AA.
HIM_UEXACT8 SCSIxDomainValidationPatternGenerator(HIM_UEXACT8 index)
{
    const unsigned i = index & 0x7f;
    if (i < 32)
        return static_cast<HIM_UEXACT8>(i);
    if (i < 48)
        return (i & 2) ? 0xff : 0x00;
    if (i < 64)
        return (i & 2) ? 0xaa : 0x55;
    // The upper half is 16 groups of four bytes: FF FF, then a 16-bit word with a single bit that
    // moves up by one per group. Index 102 is in group 9, bit 0x200, so bytes 102 and 103 are 02
    // and 00.
    const unsigned k = (i - 64) / 4;
    const unsigned bit = 1u << k;
    switch ((i - 64) % 4) {
    case 0:
    case 1:
        return 0xff;
    case 2:
        return static_cast<HIM_UEXACT8>(bit >> 8);
    default:
        return static_cast<HIM_UEXACT8>(bit);
    }
}

// Prepares the targets whose dvLevel is already set and sends nothing. SCSIxQueueDomainValidation
// has to be called afterwards to start the walk.
void SCSIxSetupDomainValidation(SCSI_ADAPTER_TSCB *a)
{
    SCSI_HHCB *hhcb = &a->hhcb;
    hhcb->flags2.dvInProgress = 1;
    for (int id = 0; id < 16; ++id) {
        SCSI_DV_FLAGS &f = a->dvFlags[id];
        if (!f.bits.dvLevel)
            continue;
        SCSI_DEVICE &d = hhcb->deviceTable[id];
        f.bits.dvFallBack = 0;
        f.bits.dvState = kAsyncInquiry;
        f.bits.dvPassed = 0;
        d.flags.dvFallback = 0;
        d.flags.dvPassed = 0;
        // Where the lowering sequence begins: 0 for a DT rate, 1 for a wide one, 4 for a narrow
        // one. SCSIxThrottleTransfer advances it.
        f.bits.dvThrottle = (d.harScsiRate & 0x40) ? 0 : (d.harScsiRate & 0x80) ? 1 : 4;
    }
    a->retryBusScan = 0;
    // Clearing the block also sets scsiID to 0, where the walk begins.
    OSMmemset(&a->targetTSCBBusScan, 0, sizeof a->targetTSCBBusScan);
    a->targetTSCBBusScan.typeTSCB = SCSI_TSCB_TYPE_TARGET;
    a->targetTSCBBusScan.adapterTSH = a;
}

// Starts or resumes the walk at the ID kept in targetTSCBBusScan, so finish can call it again
// after each target. It returns as soon as one command is queued; targets with no dvLevel are
// skipped.
void SCSIxQueueDomainValidation(SCSI_ADAPTER_TSCB *a)
{
    SCSI_TARGET_TSCB &bs = a->targetTSCBBusScan;
    for (; bs.scsiID < 16; ++bs.scsiID) {
        SCSI_DV_FLAGS &f = a->dvFlags[bs.scsiID];
        if (!f.bits.dvLevel)
            continue;
        if (f.bits.dvState != kDone) {
            SCSIxQueueDomainValidationSM(a);
            return;
        }
        a->hhcb.deviceTable[bs.scsiID].flags.resetSCSI = 0;
    }
    // Every target is through. The requester gets HIM_TASK_DV_FAILED if fail stored it on the way,
    // and its post routine runs while dvInProgress is still set.
    completeRequester(a, a->pacIobStatus);
    a->hhcb.flags2.dvInProgress = 0;
}

// Sends the one command the current state asks for, to LUN 0 and untagged.
// SCSIxPostDomainValidationSM takes over when it ends. All steps share one data buffer, so a
// second command must not be started before that.
void SCSIxQueueDomainValidationSM(SCSI_ADAPTER_TSCB *a)
{
    SCSI_TARGET_TSCB &bs = a->targetTSCBBusScan;
    SCSI_SCAN_LOCKED *l = lockedOf(a);
    SCSI_DV_FLAGS &f = flagsOf(a);
    bs.lunID = 0;
    bs.targetAttributes.tagEnable = 0;
    const HIM_UEXACT8 state = static_cast<HIM_UEXACT8>(f.bits.dvState);
    HIM_UEXACT8 cdb[10] = {};
    HIM_UINT16 cdbLength = 10;
    HIM_UINT32 length;
    bool out = false;
    switch (state) {
    case kAsyncInquiry:
    case kInquiry:
        cdb[0] = 0x12;
        cdb[4] = kInquiryLength;
        cdbLength = 6;
        length = kInquiryLength;
        OSMmemset(l->data, 0, kInquiryLength);
        break;
    case kDescriptor:
        cdb[0] = 0x3c;
        cdb[1] = 0x0b;
        cdb[8] = kDescriptorLength;
        length = kDescriptorLength;
        OSMmemset(l->data, 0, kDescriptorLength);
        break;
    case kWrite: {
        OSMmemset(l->data, 0, sizeof l->data);
        if (const HIM_BUFFER_DESCRIPTOR *p = requesterPattern(a)) {
            // What is left of the requester's pattern limits the last transfer.
            const HIM_UINT32 left =
                p->bufferSize > a->dvBufferOffset ? p->bufferSize - a->dvBufferOffset : 0;
            if (a->dvBufferSize > left)
                a->dvBufferSize = static_cast<HIM_UEXACT8>(left);
        } else {
            // The generated pattern, no longer than the buffer the target has.
            a->dvBufferSize = a->dvReportedBufferSize && a->dvReportedBufferSize < kPatternSize
                                  ? a->dvReportedBufferSize
                                  : kPatternSize;
        }
        for (HIM_UINT32 i = 0; i < a->dvBufferSize; ++i)
            l->data[i] = patternByte(a, i);
        cdb[0] = 0x3b;
        cdb[1] = 0x0a;
        cdb[8] = a->dvBufferSize;
        length = a->dvBufferSize;
        out = true;
        break;
    }
    case kRead:
        // Wipes the pattern just written from the shared buffer. Otherwise a read that delivered
        // nothing would compare equal to it.
        OSMmemset(l->data, 0, sizeof l->data);
        cdb[0] = 0x3c;
        cdb[1] = 0x0a;
        cdb[8] = a->dvBufferSize;
        length = a->dvBufferSize;
        break;
    default:
        // Not a command state: this target is over.
        finish(a);
        return;
    }
    HIM_IOB *iob =
        SCSIxBuildScanIOB(a, cdb, cdbLength, SCSIxPostDomainValidationSM,
                          OSDGetBusAddress(&a->hhcb, HIM_MC_LOCKED, l->data), length, out);
    HIM_TS_SCSI *ts = &unlockedOf(a)->dvTransport;
    OSMmemset(ts, 0, sizeof *ts);
    ts->disallowDisconnect = HIM_TRUE;
    ts->dvIOB = HIM_TRUE;
    iob->transportSpecific = ts;
    // The first INQUIRY runs without wide or synchronous transfers, as a baseline for the later
    // ones. Negotiation is forced before queueing so that this very command carries it.
    if (state == kAsyncInquiry)
        SCSIxDvForceAsyncNegotiation(a, &bs);
    else
        SCSIxDvForceNegotiation(a, &bs);
    // The running state is stored before the block is queued because the post routine derives the
    // finished command from it.
    f.bits.dvState = static_cast<HIM_UEXACT16>(state + kRunning);
    SCSIQueueIOB(iob);
}

// Decides what follows a finished command: end the run, retry the command, lower the settings, go
// on, or leave the target. Each path either queues the next command or completes the requester,
// otherwise the chain would stop.
HIM_UINT32 SCSIxPostDomainValidationSM(HIM_IOB *iob)
{
    SCSI_ADAPTER_TSCB *a = static_cast<SCSI_TARGET_TSCB *>(iob->taskSetHandle)->adapterTSH;
    SCSI_TARGET_TSCB &bs = a->targetTSCBBusScan;
    SCSIRFreeUnitHandle(&bs.unitControl);
    const HIM_UINT16 status = iob->taskStatus;
    if (endsValidation(status)) {
        a->pacIobStatus = status;
        completeRequester(a, status);
        a->hhcb.flags2.dvInProgress = 0;
        return 0;
    }
    const Outcome o = classify(iob);
    // Must come before the retry below, which would otherwise sit in the frozen queue.
    if (o.result == Result::Busy)
        SCSIxQueueSpecialIOB(a, HIM_FN_RELEASE_QUEUE);
    SCSI_DV_FLAGS &f = flagsOf(a);
    const HIM_UEXACT8 running = static_cast<HIM_UEXACT8>(f.bits.dvState);
    if (running < kRunning || running >= kFinishing) {
        finish(a);
        return 0;
    }
    const HIM_UEXACT8 command = static_cast<HIM_UEXACT8>(running - kRunning);
    if (retryable(o.result, running)) {
        // Two retries per step, three attempts in all. After that the target is left with neither
        // a pass nor a failure, since its transfers were never really judged.
        if (a->retryBusScan > 1) {
            finish(a);
            return 0;
        }
        a->retryBusScan++;
        if (command == kDescriptor) {
            a->dvReportedBufferSize = a->dvBufferSize;
            a->dvBufferOffset = 0;
            a->retryDVBufferConflict = 0;
        }
        f.bits.dvState = command;
        SCSIxQueueDomainValidationSM(a);
        return 0;
    }
    switch (command) {
    case kAsyncInquiry:
        // Nothing is slower than this first INQUIRY, so a mismatch fails the target at once
        // instead of lowering the rate.
        if (o.result != Result::Good || !inquirySame(a, iob, o))
            fail(a);
        else
            next(a, kInquiry);
        break;
    case kInquiry:
        if (o.result != Result::Good || !inquirySame(a, iob, o))
            throttleOr(a, kInquiry);
        else if (f.bits.dvLevel == 2)
            next(a, kDescriptor);
        else
            passed(a);
        break;
    case kDescriptor:
        // The target rejects the descriptor request, so there is no echo buffer to test with.
        if (o.result == Result::IllegalRequest) {
            negotiateAndFinish(a);
        } else if (o.result != Result::Good) {
            if (SCSIxThrottleTransfer(a, &bs) == kNothingLeft) {
                fail(a);
            } else {
                a->dvReportedBufferSize = a->dvBufferSize;
                a->dvBufferOffset = 0;
                a->retryDVBufferConflict = 0;
                next(a, kDescriptor);
            }
        } else {
            descriptorRead(a);
        }
        break;
    case kWrite:
    case kRead:
        if (o.result == Result::IllegalRequest) {
            if (command == kWrite)
                negotiateAndFinish(a);
            else
                finish(a);
        } else if (o.result != Result::Good) {
            if (SCSIxThrottleTransfer(a, &bs) == kNothingLeft) {
                fail(a);
            } else {
                // A failed read also goes back to the write: the buffer contents cannot be relied
                // on after a transfer error.
                restartEcho(a);
                next(a, kWrite);
            }
        } else if (command == kWrite) {
            next(a, kRead);
        } else {
            echoRead(a, o);
        }
        break;
    }
    return 0;
}

// Takes the settings under validation one step down. From 0xC2 with an offset the rates are 0x93,
// 0x13, 0x95, 0x98 and 0x9C, then 0x95 and 0x15 with offset 0, and after that kNothingLeft. The
// new values take effect when negotiate copies them.
HIM_UINT32 SCSIxThrottleTransfer(SCSI_ADAPTER_TSCB *a, SCSI_TARGET_TSCB *target)
{
    // Next slower single-transition period for each period code; 0 means there is none and leads
    // to asynchronous transfer below.
    static const HIM_UEXACT8 se_rate[16] = {0, 0, 3, 5, 5, 8, 8, 8, 12, 12, 12, 12, 0, 0, 0, 0};
    SCSI_DEVICE &d = deviceOf(a, target);
    SCSI_DV_FLAGS &f = a->dvFlags[target->scsiID & 15];
    const HIM_UEXACT8 rate = d.harDvScsiRate, period = rate & 0x0f;
    HIM_UEXACT8 offset = d.harDvScsiOffset;
    HIM_UEXACT16 t = f.bits.dvThrottle;
    HIM_UEXACT8 lowered;
    if (isDt(rate)) {
        // A DT period past the table has nothing slower to go to.
        if (period > 11)
            return kNothingLeft;
        lowered = static_cast<HIM_UEXACT8>(se_rate[period <= 4 ? 2 : period <= 7 ? 3 : 5] | 0x90);
        t = 1;
    } else if (rate & 0x80) {
        // At the first lowering of a wide rate the width is dropped and the period kept, to find
        // out whether the upper data lines are at fault.
        if (t <= 1) {
            lowered = rate & 0x7f;
            t = 2;
        } else if (offset == 0) {
            lowered = rate & 0x7f;
            t = 5;
        } else {
            lowered = static_cast<HIM_UEXACT8>(se_rate[period] | 0x90);
        }
    } else {
        if (offset == 0)
            return kNothingLeft;
        // Narrow did not help at the same period, so width comes back with the next slower one:
        // 0x13 becomes 0x95. From stage 3 on the rate stays wide until the offset is 0.
        if (t == 2) {
            lowered = static_cast<HIM_UEXACT8>(se_rate[period] | 0x90);
            t = 3;
        } else {
            lowered = static_cast<HIM_UEXACT8>(se_rate[period] | 0x10);
        }
    }
    // No slower period exists: 0x9C would become 0x90. Width is kept, the code is set to 0x15 and
    // offset 0 makes the transfer asynchronous.
    if ((lowered & 0x0f) == 0) {
        lowered = static_cast<HIM_UEXACT8>((lowered & 0x80) | 0x15);
        offset = 0;
    }
    d.harDvScsiRate = lowered;
    d.harDvScsiOffset = offset;
    f.bits.dvThrottle = t;
    f.bits.dvFallBack = 1;
    d.flags.dvFallback = 1;
    return 0;
}

void SCSIxDvForceNegotiation(SCSI_ADAPTER_TSCB *a, SCSI_TARGET_TSCB *target)
{
    negotiate(a, target, false);
}

void SCSIxDvForceAsyncNegotiation(SCSI_ADAPTER_TSCB *a, SCSI_TARGET_TSCB *target)
{
    negotiate(a, target, true);
}
