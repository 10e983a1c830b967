// Resource layer: SCB pool, admission, device and waiting queues, freezes,
// special requests, completion and adapter events.
#include "hwmrun.h"

namespace
{

// Valid only for a HIOB whose handle holds a target unit. A bus reset holds initiatorUnit there,
// and an abort holds relatedHiob, so neither may be passed in.
SCSI_TARGET_CONTROL *targetOf(SCSI_HIOB *hiob)
{
    return SCSI_TARGET_UNIT(hiob)->targetControl;
}

// The limit depends on whether this particular command is tagged, so the same target can admit one
// HIOB and hold back another. Both limits are normally 0 during a freeze, which stops admission.
HIM_UEXACT16 limitOf(SCSI_TARGET_CONTROL *tc, SCSI_HIOB *hiob)
{
    return hiob->flags.tagEnable ? tc->maxTagScbs : tc->maxNonTagScbs;
}

// Unlinks `hiob` (whose predecessor is `prev`, or the empty value at the head).
void adjustQueue(SCSI_HIOB *&head, SCSI_HIOB *&tail, SCSI_HIOB *prev, SCSI_HIOB *hiob)
{
    // A sole entry is both head and tail, so this case comes first and empties both ends; the head
    // case alone would leave the tail pointing at a removed HIOB.
    if (head == hiob && tail == hiob) {
        head = tail = SCSI_EMPTY_HIOB;
    } else if (head == hiob) {
        head = hiob->queueNext;
    } else {
        prev->queueNext = hiob->queueNext;
        if (tail == hiob)
            tail = prev;
    }
    // Clearing the link means a caller walking the queue must save the next pointer before the
    // removal.
    hiob->queueNext = SCSI_EMPTY_HIOB;
}

void append(SCSI_HIOB *&head, SCSI_HIOB *&tail, SCSI_HIOB *hiob)
{
    hiob->queueNext = SCSI_EMPTY_HIOB;
    // Emptiness is judged by the head alone, so a stale tail does no harm while the head is empty.
    if (head == SCSI_EMPTY_HIOB)
        head = hiob;
    else
        tail->queueNext = hiob;
    tail = hiob;
}

bool hasTargetUnit(const SCSI_HIOB *h)
{
    // These commands carry a target unit and can sit on the waiting queue, so a queue walk tests
    // this before it reads SCSI_TARGET_UNIT.
    return h->cmd == SCSI_HCMD_EXECUTE || h->cmd == SCSI_HCMD_TARGET_RESET;
}

// Reports aborted every waiting HIOB (of target `id`, or of every target
// when `id` is negative) and every HIOB of the matching device queues.
void abortQueued(SCSI_HHCB *hhcb, int id, HIM_UEXACT8 haStatus)
{
    SCSI_SHARE &sh = hhcb->hhcbReserve.shareControl;
    SCSI_HIOB *prev = SCSI_EMPTY_HIOB;
    for (SCSI_HIOB *h = sh.waitHead; h != SCSI_EMPTY_HIOB;) {
        // Saved first, because unlinking clears the link and posting may free h.
        SCSI_HIOB *next = h->queueNext;
        if (hasTargetUnit(h) && (id < 0 || SCSI_TARGET_UNIT(h)->scsiID == id)) {
            adjustQueue(sh.waitHead, sh.waitTail, prev, h);
            SCSIrPostAbortedHIOB(h, haStatus);
        } else {
            // Advances only past entries that stay, so prev is still linked when the next removal
            // uses it.
            prev = h;
        }
        h = next;
    }
    for (int t = 0; t < 16; ++t) {
        if (id >= 0 && t != id)
            continue;
        SCSI_TARGET_CONTROL &tc = hhcb->hhcbReserve.targetControl[t];
        while (tc.queueHead != SCSI_EMPTY_HIOB) {
            SCSI_HIOB *h = tc.queueHead;
            adjustQueue(tc.queueHead, tc.queueTail, SCSI_EMPTY_HIOB, h);
            // Lowered along with the unlink and before posting, so the count and the queue agree
            // when the completion routine runs.
            tc.deviceQueueHiobs--;
            SCSIrPostAbortedHIOB(h, haStatus);
        }
    }
}

void completeQueuedAtOnce(SCSI_HIOB *hiob)
{
    // Finishes a request in software with good status; the hardware layer never sees it.
    hiob->stat = SCSI_HIOBSTAT_GOOD;
    SCSIrCompleteSpecialHIOB(hiob);
}

} // namespace

// ---- SCB pool ----

HIM_UEXACT8 SCSIrGetScb(SCSI_HHCB *hhcb, SCSI_HIOB *hiob)
{
    SCSI_SHARE &sh = hhcb->hhcbReserve.shareControl;
    // With four free SCBs, three can be taken and the fourth request gets 255. The SCB kept back
    // gives SCSIrReturnScb a tail that is still in the pool to link to.
    if (sh.freeScbAvail < 2)
        return 255; // one SCB always stays in the ring
    sh.freeScbAvail--;
    hiob->scbDescriptor = sh.freeHead;
    sh.freeHead = sh.freeHead->queueNext;
    return hiob->scbDescriptor->scbNumber;
}

void SCSIrReturnScb(SCSI_HHCB *hhcb, SCSI_HIOB *hiob)
{
    SCSI_SHARE &sh = hhcb->hhcbReserve.shareControl;
    sh.freeScbAvail++;
    // Returned SCBs join the tail, so they are reused in the order they came back. The new tail
    // may keep an old link, but that is not followed: SCSIrGetScb stops on the count, and the next
    // return overwrites it.
    sh.freeTail->queueNext = hiob->scbDescriptor;
    sh.freeTail = hiob->scbDescriptor;
}

SCSI_HIOB *SCSIrHostQueueRemove(SCSI_HHCB *hhcb, HIM_UEXACT8)
{
    SCSI_SHARE &sh = hhcb->hhcbReserve.shareControl;
    // Takes the longest waiting HIOB of any target; the SCB number passed in plays no part in the
    // choice.
    SCSI_HIOB *h = sh.waitHead;
    if (h != SCSI_EMPTY_HIOB)
        adjustQueue(sh.waitHead, sh.waitTail, SCSI_EMPTY_HIOB, h);
    return h;
}

void SCSIrAllocateScb(SCSI_HHCB *hhcb, SCSI_HIOB *hiob)
{
    // The call goes through the firmware descriptor so that each firmware mode can supply its own
    // pool rule. A result of 255 means no SCB: the HIOB moves to the waiting queue and is started
    // later by SCSIrFreeScb.
    hiob->scbNumber = hhcb->hhcbReserve.firmwareDescriptor->SCSIrGetScb(hhcb, hiob);
    if (hiob->scbNumber == 255)
        SCSIrHostQueueAppend(hhcb, hiob);
    else if (hiob->cmd == SCSI_HCMD_EXECUTE)
        SCSIHQueueHIOB(hiob);
    else
        SCSIHQueueSpecialHIOB(hiob);
}

// ---- queues ----

void SCSIrDeviceQueueAppend(SCSI_TARGET_CONTROL *tc, SCSI_HIOB *hiob)
{
    append(tc->queueHead, tc->queueTail, hiob);
    tc->deviceQueueHiobs++;
}

SCSI_HIOB *SCSIrDeviceQueueRemove(SCSI_TARGET_CONTROL *tc)
{
    SCSI_HIOB *h = tc->queueHead;
    if (h == SCSI_EMPTY_HIOB)
        return h;
    // The difference is the number of HIOBs already admitted. With 6 active, 3 of them queued, and
    // a limit of 4, 3 is below 4 and the head may go; afterwards 6 - 2 = 4 stops the next one.
    // Callers get the same empty value for an empty queue and for a reached limit.
    if (tc->activeScbs - tc->deviceQueueHiobs >= limitOf(tc, h))
        return SCSI_EMPTY_HIOB;
    adjustQueue(tc->queueHead, tc->queueTail, SCSI_EMPTY_HIOB, h);
    tc->deviceQueueHiobs--;
    return h;
}

void SCSIrHostQueueAppend(SCSI_HHCB *hhcb, SCSI_HIOB *hiob)
{
    SCSI_SHARE &sh = hhcb->hhcbReserve.shareControl;
    append(sh.waitHead, sh.waitTail, hiob);
}

// ---- completion ----

void SCSIrFreeScb(SCSI_HHCB *hhcb, SCSI_HIOB *hiob)
{
    const SCSI_FIRMWARE_DESCRIPTOR *fw = hhcb->hhcbReserve.firmwareDescriptor;
    // The waiter is picked before the SCB goes back and is served straight after. With the pool
    // routines above, the one SCB held back plus the returned one make at least two, so
    // SCSIrGetScb cannot answer 255 here. The waiter may belong to another target, and it goes
    // ahead of the HIOBs on the device queues.
    SCSI_HIOB *waiting = fw->SCSIrHostQueueRemove(hhcb, hiob->scbNumber);
    fw->SCSIrReturnScb(hhcb, hiob);
    if (waiting != SCSI_EMPTY_HIOB) {
        waiting->scbNumber = fw->SCSIrGetScb(hhcb, waiting);
        if (waiting->cmd == SCSI_HCMD_EXECUTE)
            SCSIHQueueHIOB(waiting);
        else
            SCSIHQueueSpecialHIOB(waiting);
    }
    SCSIrFreeCriteria(hiob);
}

void SCSIrFreeCriteria(SCSI_HIOB *hiob)
{
    SCSI_HHCB *hhcb = SCSI_HIOB_HHCB(hiob);
    SCSI_TARGET_CONTROL *tc = targetOf(hiob);
    if (!tc->freezeMap) {
        // The finished HIOB's limit says nothing about the queue's head when
        // tagged and untagged commands mix: an untagged head behind a tagged
        // completion would wait for a completion that never comes. The removal
        // rule alone decides, for as many as it lets through.
        tc->activeScbs--;
        // AllocateScb may place the HIOB on the waiting queue, but it counts as admitted either
        // way, so the removal rule still ends the loop at the limit.
        for (int guard = 0; guard < 0x10000; ++guard) {
            SCSI_HIOB *next = SCSIrDeviceQueueRemove(tc);
            if (next == SCSI_EMPTY_HIOB)
                break;
            SCSIrAllocateScb(hhcb, next);
        }
        return;
    }
    tc->activeScbs--;
    // A queue-full freeze ends only once the hardware layer reports this target idle, so its
    // outstanding commands drain before new ones start.
    if ((tc->freezeMap & SCSI_FREEZE_QUEUE_FULL) &&
        SCSIHCheckDeviceIdle(hhcb, SCSI_TARGET_UNIT(hiob)->scsiID))
        SCSIrFinishQueueFull(hiob);
    // The map is tested again because finishing the queue-full freeze may just have cleared it.
    // Priority bit 0x80 marks the HIOBs counted in activeHiPriScbs, and the last of them lifts
    // that freeze reason.
    if (tc->freezeMap && (hiob->priority & 0x80)) {
        if (tc->activeHiPriScbs)
            tc->activeHiPriScbs--;
        if (!tc->activeHiPriScbs) {
            SCSIrUnFreezeDeviceQueue(tc, SCSI_FREEZE_HIGH_PRIORITY);
            SCSIrDispatchQueuedHIOB(hiob);
        }
    }
}

void SCSIrCompleteHIOB(SCSI_HIOB *hiob)
{
    SCSI_HHCB *hhcb = SCSI_HIOB_HHCB(hiob);
    SCSI_TARGET_CONTROL *tc = targetOf(hiob);
    if (hiob->stat == SCSI_HIOBSTAT_REQUEUE) {
        SCSIrFreeScb(hhcb, hiob);
        SCSIrDeviceQueueAppend(tc, hiob);
        return;
    }
    // Status 0x28 is the SCSI queue-full status. The freeze has to come before SCSIrFreeScb, which
    // would otherwise admit more commands to a full target. If this was the last one running,
    // SCSIrFreeScb also lifts the freeze again with a halved tagged limit.
    if (hiob->trgStatus == 0x28)
        SCSIrFreezeDeviceQueue(tc, SCSI_FREEZE_QUEUE_FULL);
    SCSIrFreeScb(hhcb, hiob);
    SCSI_SHARE &sh = hhcb->hhcbReserve.shareControl;
    // The HIOB is only collected here; SCSIrPostDoneQueue reports it later, in order of
    // completion.
    append(sh.headDone, sh.tailDone, hiob);
}

void SCSIrPostDoneQueue(SCSI_HHCB *hhcb)
{
    SCSI_SHARE &sh = hhcb->hhcbReserve.shareControl;
    while (sh.headDone != SCSI_EMPTY_HIOB) {
        SCSI_HIOB *h = sh.headDone;
        sh.headDone = h->queueNext; // the post routine may free h
        OSDCompleteHIOB(h);
    }
    // During the loop the tail may be stale. A HIOB completed from within a post routine is still
    // picked up, since append looks at the head and the loop tests it again.
    sh.tailDone = SCSI_EMPTY_HIOB;
}

void SCSIrPostAbortedHIOB(SCSI_HIOB *hiob, HIM_UEXACT8 haStatus)
{
    // For HIOBs that are already unlinked and hold no SCB: nothing is returned to the pool, but
    // the HIOB was counted as active while queued. It is posted at once and bypasses the done
    // queue.
    targetOf(hiob)->activeScbs--;
    hiob->stat = SCSI_HIOBSTAT_ABORTED;
    hiob->haStat = haStatus;
    OSDCompleteHIOB(hiob);
}

// ---- freezing ----

void SCSIrFreezeDeviceQueue(SCSI_TARGET_CONTROL *tc, HIM_UEXACT8 reason)
{
    // Only the first reason saves the limits. With a tagged limit of 4, the first freeze stores 4
    // and sets 0; a second that saved again would store 0 and lose the 4.
    if (!tc->freezeMap) {
        if (tc->maxNonTagScbs) {
            tc->origMaxNonTagScbs = tc->maxNonTagScbs;
            tc->maxNonTagScbs = 0;
        }
        if (tc->maxTagScbs) {
            tc->origMaxTagScbs = tc->maxTagScbs;
            tc->maxTagScbs = 0;
        }
    }
    tc->freezeMap |= reason;
}

void SCSIrUnFreezeDeviceQueue(SCSI_TARGET_CONTROL *tc, HIM_UEXACT8 reason)
{
    if (!tc->freezeMap)
        return;
    tc->freezeMap &= static_cast<HIM_UEXACT8>(~reason);
    // With map 0x05, clearing 0x01 leaves 0x04 and the target stays frozen. Restoring the limits
    // does not start anything, so callers dispatch the queue afterwards.
    if (tc->freezeMap)
        return;
    tc->maxNonTagScbs = tc->origMaxNonTagScbs;
    tc->maxTagScbs = tc->origMaxTagScbs;
    tc->origMaxNonTagScbs = tc->origMaxTagScbs = 0;
}

void SCSIrFreezeAllDeviceQueues(SCSI_HHCB *hhcb)
{
    for (SCSI_TARGET_CONTROL &tc : hhcb->hhcbReserve.targetControl)
        SCSIrFreezeDeviceQueue(&tc, SCSI_FREEZE_ALL_TARGETS);
}

void SCSIrUnFreezeAllDeviceQueues(SCSI_HHCB *hhcb)
{
    for (SCSI_TARGET_CONTROL &tc : hhcb->hhcbReserve.targetControl) {
        SCSIrUnFreezeDeviceQueue(&tc, SCSI_FREEZE_ALL_TARGETS);
        // The head only tells the dispatcher which target to serve, so a target with an empty
        // queue is skipped.
        if (tc.queueHead != SCSI_EMPTY_HIOB)
            SCSIrDispatchQueuedHIOB(tc.queueHead);
    }
}

void SCSIrFinishQueueFull(SCSI_HIOB *hiob)
{
    SCSI_TARGET_CONTROL *tc = targetOf(hiob);
    // Halved in the saved copy and before the unfreeze, which copies it to the live limit: 4
    // becomes 2, then 1, and stays there. If another freeze reason remains, the lower limit waits
    // for that one to end.
    if (tc->origMaxTagScbs > 1)
        tc->origMaxTagScbs /= 2;
    SCSIrUnFreezeDeviceQueue(tc, SCSI_FREEZE_QUEUE_FULL);
    SCSIrDispatchQueuedHIOB(hiob);
}

void SCSIrDispatchQueuedHIOB(SCSI_HIOB *hiob)
{
    // The HIOB passed in merely identifies the target and is not itself started, so a finished one
    // will do.
    SCSI_TARGET_CONTROL *tc = targetOf(hiob);
    SCSI_HHCB *hhcb = SCSI_HIOB_HHCB(hiob);
    if (tc->freezeMap)
        return;
    SCSI_HIOB *first = SCSIrDeviceQueueRemove(tc);
    if (first == SCSI_EMPTY_HIOB)
        return;
    // Taken before the HIOB is handed on. A limit of 4 starts at most four HIOBs: this one and
    // three from the loop, where the removal rule can stop earlier.
    HIM_UEXACT16 limit = limitOf(tc, first);
    SCSIrAllocateScb(hhcb, first);
    for (int i = 1; i < limit; ++i) {
        SCSI_HIOB *h = SCSIrDeviceQueueRemove(tc);
        if (h == SCSI_EMPTY_HIOB)
            break;
        SCSIrAllocateScb(hhcb, h);
    }
}

// ---- special requests ----

namespace
{

void abortTask(SCSI_HIOB *hiob)
{
    // A victim still on the waiting or the device queue never reached the hardware, so it is
    // unlinked and both requests finish here, the victim first. Only a victim found on neither
    // queue is passed to the hardware layer.
    SCSI_HIOB *victim = hiob->unitHandle.relatedHiob;
    SCSI_HHCB *hhcb = SCSI_HIOB_HHCB(victim);
    SCSI_SHARE &sh = hhcb->hhcbReserve.shareControl;
    SCSI_HIOB *prev = SCSI_EMPTY_HIOB;
    for (SCSI_HIOB *h = sh.waitHead; h != SCSI_EMPTY_HIOB; prev = h, h = h->queueNext) {
        if (h != victim)
            continue;
        adjustQueue(sh.waitHead, sh.waitTail, prev, h);
        SCSIrPostAbortedHIOB(victim, SCSI_HASTAT_ABORT_REQUEST);
        completeQueuedAtOnce(hiob);
        return;
    }
    SCSI_TARGET_CONTROL *tc = targetOf(victim);
    prev = SCSI_EMPTY_HIOB;
    for (SCSI_HIOB *h = tc->queueHead; h != SCSI_EMPTY_HIOB; prev = h, h = h->queueNext) {
        if (h != victim)
            continue;
        adjustQueue(tc->queueHead, tc->queueTail, prev, h);
        tc->deviceQueueHiobs--;
        SCSIrPostAbortedHIOB(victim, SCSI_HASTAT_ABORT_REQUEST);
        completeQueuedAtOnce(hiob);
        return;
    }
    SCSIHQueueSpecialHIOB(hiob);
}

void abortTaskSet(SCSI_HIOB *hiob)
{
    SCSI_UNIT_CONTROL *unit = SCSI_TARGET_UNIT(hiob);
    SCSI_TARGET_CONTROL *tc = unit->targetControl;
    // Overlapping requests share one freeze: the first sets it and the completion of the last
    // lifts it. It is set before the queue is emptied, so HIOBs arriving from a completion routine
    // find the target frozen.
    if (!tc->activeABTTSKSETs)
        SCSIrFreezeDeviceQueue(tc, SCSI_FREEZE_ABORT_TASK_SET);
    abortQueued(unit->hhcb, unit->scsiID, SCSI_HASTAT_ABORT_REQUEST);
    tc->activeABTTSKSETs++;
    SCSIHQueueSpecialHIOB(hiob);
}

void busDeviceReset(SCSI_HIOB *hiob)
{
    SCSI_UNIT_CONTROL *unit = SCSI_TARGET_UNIT(hiob);
    SCSI_TARGET_CONTROL *tc = unit->targetControl;
    SCSI_HHCB *hhcb = unit->hhcb;
    if (!tc->activeBDRs)
        SCSIrFreezeDeviceQueue(tc, SCSI_FREEZE_TARGET_RESET);
    // Must run before this HIOB can join the waiting queue, because waiting target resets are
    // aborted too and it would abort itself.
    abortQueued(hhcb, unit->scsiID, SCSI_HASTAT_TARGET_RESET);
    tc->activeBDRs++;
    // Counted as active because this request takes an SCB, and SCSIrFreeScb lowers the count when
    // it completes. The waiting queue ignores target limits, so the freeze above does not hold it
    // back.
    tc->activeScbs++;
    hiob->scbNumber = hhcb->hhcbReserve.firmwareDescriptor->SCSIrGetScb(hhcb, hiob);
    if (hiob->scbNumber == 255)
        SCSIrHostQueueAppend(hhcb, hiob);
    else
        SCSIHQueueSpecialHIOB(hiob);
}

void scsiBusReset(SCSI_HIOB *hiob)
{
    // The unit handle holds the adapter record itself here, and the -1 below selects the queues of
    // all 16 targets. The freeze lasts until SCSIrCompleteSpecialHIOB handles this request.
    SCSI_HHCB *hhcb = hiob->unitHandle.initiatorUnit;
    SCSIrFreezeAllDeviceQueues(hhcb);
    abortQueued(hhcb, -1, SCSI_HASTAT_BUS_RESET_REQUEST);
    SCSIHQueueSpecialHIOB(hiob);
}

} // namespace

void SCSIRQueueSpecialHIOB(SCSI_HIOB *hiob)
{
    hiob->haStat = 0;
    hiob->trgStatus = 0;
    hiob->hiobReserve.mgrStat = 0;
    hiob->hiobReserve.negoState = 0;
    hiob->hiobReserve.replySent = 0;
    switch (hiob->cmd) {
    case SCSI_HCMD_ABORT_TASK:
        hiob->stat = 0;
        abortTask(hiob);
        break;
    case SCSI_HCMD_BUS_RESET:
        hiob->stat = 0;
        scsiBusReset(hiob);
        break;
    case SCSI_HCMD_TARGET_RESET:
        hiob->stat = 0;
        busDeviceReset(hiob);
        break;
    case SCSI_HCMD_HARDWARE_RESET:
    case 8:
        completeQueuedAtOnce(hiob);
        break;
    case SCSI_HCMD_AUTO_CONFIG:
        hiob->stat = 0;
        SCSIHQueueSpecialHIOB(hiob);
        break;
    case SCSI_HCMD_ABORT_TASK_SET:
        hiob->stat = 0;
        abortTaskSet(hiob);
        break;
    case SCSI_HCMD_UNFREEZE_QUEUE:
        // Lifts only the hardware-queue reason; if another reason remains, the dispatch returns
        // without starting anything.
        SCSIrUnFreezeDeviceQueue(targetOf(hiob), SCSI_FREEZE_HW_QUEUE);
        SCSIrDispatchQueuedHIOB(hiob);
        completeQueuedAtOnce(hiob);
        break;
    default:
        hiob->stat = 0;
        break;
    }
}

void SCSIrCompleteSpecialHIOB(SCSI_HIOB *hiob)
{
    switch (hiob->cmd) {
    case SCSI_HCMD_BUS_RESET: {
        SCSI_HHCB *hhcb = hiob->unitHandle.initiatorUnit;
        OSDRecordResetTarget(hiob);
        // Limits are restored and queued HIOBs restarted before the finished ones are posted.
        SCSIrUnFreezeAllDeviceQueues(hhcb);
        SCSIrPostDoneQueue(hhcb);
        break;
    }
    case SCSI_HCMD_TARGET_RESET: {
        SCSI_HHCB *hhcb = SCSI_HIOB_HHCB(hiob);
        SCSI_TARGET_CONTROL *tc = targetOf(hiob);
        // The target is still frozen here, so freeing the SCB starts nothing from its device
        // queue. The dispatch below does that once the last overlapping reset is done.
        SCSIrFreeScb(hhcb, hiob);
        // The first test keeps a zero count from wrapping. With two resets outstanding the first
        // completion leaves 1 and the freeze stays; the second reaches 0 and lifts it.
        if (tc->activeBDRs && !--tc->activeBDRs) {
            SCSIrUnFreezeDeviceQueue(tc, SCSI_FREEZE_TARGET_RESET);
            SCSIrDispatchQueuedHIOB(hiob);
        }
        SCSIrPostDoneQueue(hhcb);
        break;
    }
    case SCSI_HCMD_ABORT_TASK_SET: {
        SCSI_HHCB *hhcb = SCSI_HIOB_HHCB(hiob);
        SCSI_TARGET_CONTROL *tc = targetOf(hiob);
        if (tc->activeABTTSKSETs && !--tc->activeABTTSKSETs) {
            SCSIrUnFreezeDeviceQueue(tc, SCSI_FREEZE_ABORT_TASK_SET);
            SCSIrDispatchQueuedHIOB(hiob);
        }
        SCSIrPostDoneQueue(hhcb);
        break;
    }
    case SCSI_HCMD_ABORT_TASK:
        // The victim may have been posted, and freed, already: the adapter
        // comes from the abort request itself.
        SCSIrPostDoneQueue(OSDSpecialHiobAdapter(hiob));
        break;
    default:
        break;
    }
    // Comes last, so where the done queue is posted above, the finished commands are reported
    // before the request itself.
    OSDCompleteSpecialHIOB(hiob);
}

// ---- adapter events ----

void SCSIrAsyncEvent(SCSI_HHCB *hhcb, HIM_UINT16 event)
{
    switch (event) {
    case SCSI_EVENT_BUS_RESET_SEEN:
        // Queued HIOBs are aborted and finished ones posted before the event is reported below.
        abortQueued(hhcb, -1, SCSI_HASTAT_BUS_RESET_SEEN);
        SCSIrPostDoneQueue(hhcb);
        break;
    case SCSI_EVENT_RECOVERY_RESET:
        abortQueued(hhcb, -1, SCSI_HASTAT_RECOVERY_RESET);
        SCSIrPostDoneQueue(hhcb);
        break;
    case SCSI_EVENT_IO_ERROR:
        abortQueued(hhcb, -1, SCSI_HASTAT_IO_ERROR);
        SCSIrPostDoneQueue(hhcb);
        break;
    case SCSI_EVENT_FREEZE_ALL:
        SCSIrFreezeAllDeviceQueues(hhcb);
        break;
    case SCSI_EVENT_UNFREEZE_ALL:
        SCSIrUnFreezeAllDeviceQueues(hhcb);
        break;
    default:
        break;
    }
    // Unfreeze events are not passed on, and while dvInProgress is set no event is.
    if (!hhcb->flags2.dvInProgress && event != SCSI_EVENT_UNFREEZE_ALL)
        OSDAsyncEvent(hhcb, event);
}

void SCSIrAsyncEventCommand(SCSI_HHCB *hhcb, SCSI_HIOB *hiob, HIM_UINT16 event)
{
    SCSI_UNIT_CONTROL *unit = SCSI_TARGET_UNIT(hiob);
    SCSI_TARGET_CONTROL *tc = unit->targetControl;
    SCSI_SHARE &sh = hhcb->hhcbReserve.shareControl;
    if (event == SCSI_AE_FREEZE_HWQUEUE) {
        tc->origActiveScbs = tc->activeScbs;
        SCSIrFreezeDeviceQueue(tc, SCSI_FREEZE_HW_QUEUE);
        // Marks where the device queue ended at the freeze, so the merge can tell older HIOBs from
        // those appended later.
        tc->freezeTail = tc->queueTail;
        SCSI_HIOB *prev = SCSI_EMPTY_HIOB;
        for (SCSI_HIOB *h = sh.waitHead; h != SCSI_EMPTY_HIOB;) {
            SCSI_HIOB *next = h->queueNext;
            if (hasTargetUnit(h) && SCSI_TARGET_UNIT(h)->targetControl == tc) {
                adjustQueue(sh.waitHead, sh.waitTail, prev, h);
                append(tc->freezeHostHead, tc->freezeHostTail, h);
                // Counted as queued from now on, although the HIOB stays on the separate freeze
                // list until the merge joins it to the device queue.
                tc->deviceQueueHiobs++;
            } else {
                prev = h;
            }
            h = next;
        }
    } else if (event == SCSI_AE_MERGE_HWQUEUE) {
        if (tc->freezeHostHead != SCSI_EMPTY_HIOB) {
            // The held HIOBs go to the end of the device queue, before the rotation, so they move
            // to the front with the later arrivals.
            if (tc->queueHead == SCSI_EMPTY_HIOB)
                tc->queueHead = tc->freezeHostHead;
            else
                tc->queueTail->queueNext = tc->freezeHostHead;
            tc->queueTail = tc->freezeHostTail;
            tc->freezeHostHead = tc->freezeHostTail = SCSI_EMPTY_HIOB;
        }
        if (tc->freezeTail != SCSI_EMPTY_HIOB) {
            // Rotate: what came after freezeTail goes first, freezeTail ends the queue.
            SCSI_HIOB *after = tc->freezeTail->queueNext;
            // With A B queued at the freeze, C D added later and H held back, the joined queue A B
            // C D H becomes C D H A B. If nothing follows freezeTail, the order is already final.
            if (after != SCSI_EMPTY_HIOB) {
                tc->queueTail->queueNext = tc->queueHead;
                tc->queueHead = after;
                tc->queueTail = tc->freezeTail;
                tc->freezeTail->queueNext = SCSI_EMPTY_HIOB;
            }
            tc->freezeTail = SCSI_EMPTY_HIOB;
        }
        // HIOBs that SCSIrCompleteHIOB put back on the queue lowered activeScbs on the way; the
        // value saved at the freeze counts them again.
        tc->activeScbs = tc->origActiveScbs;
    }
}
