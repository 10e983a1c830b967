// Next-SCB accessors of the host SCB chain.
#include "hwmrun.h"

namespace
{
// All accessors below work on the SCB copy in host memory; none touches the chip's registers.
HIM_UEXACT8 *scbOf(SCSI_HIOB *hiob)
{
    return static_cast<HIM_UEXACT8 *>(hiob->scbDescriptor->scbBuffer.virtualAddress);
}
} // namespace

HIM_UEXACT8 SCSIhStandard160mObtainNextScbNum(SCSI_HHCB *, SCSI_HIOB *hiob)
{
    return scbOf(hiob)[scb_std::array_site_next];
}

HIM_UEXACT8 SCSIhSwapping160mObtainNextScbNum(SCSI_HHCB *, SCSI_HIOB *hiob)
{
    return scbOf(hiob)[scb_swp::next_SCB];
}

void SCSIhStandard160mUpdateNextScbNum(SCSI_HHCB *, SCSI_HIOB *hiob, HIM_UEXACT8 scbNumber)
{
    scbOf(hiob)[scb_std::array_site_next] = scbNumber;
}

void SCSIhSwapping160mUpdateNextScbNum(SCSI_HHCB *, SCSI_HIOB *hiob, HIM_UEXACT8 scbNumber)
{
    scbOf(hiob)[scb_swp::next_SCB] = scbNumber;
}

// Standard keeps two links per SCB, a number and this 64-bit bus address. Whoever changes one must
// change the other, as unlinkNewChain does.
SCSI_BUS_ADDRESS SCSIhStandard160mObtainNextScbAddress(SCSI_HHCB *, SCSI_HIOB *hiob)
{
    SCSI_BUS_ADDRESS a = 0;
    // Starts at the most significant byte, so the little-endian field comes out right on a host of
    // either byte order.
    for (int i = 7; i >= 0; --i)
        a = a << 8 | scbOf(hiob)[scb_std::next_SCB_addr0 + i];
    return a;
}

void SCSIhStandard160mUpdateNextScbAddress(SCSI_HHCB *, SCSI_HIOB *hiob, SCSI_BUS_ADDRESS addr)
{
    for (int i = 0; i < 8; ++i)
        scbOf(hiob)[scb_std::next_SCB_addr0 + i] = static_cast<HIM_UEXACT8>(addr >> (8 * i));
}

// ---- queue searches and the hardware-queue freeze ----
//
// Every SCB number here comes from the chip or from a link in memory the
// chip may have written: it indexes activePtrArray only when it names an
// SCB, and every walk ends after 256 steps.

namespace
{

constexpr int kWalkBound = 256;

// Maps an SCB number to its HIOB, or to SCSI_EMPTY_HIOB when the number is out of range. Callers
// therefore need only one test for both a bad number and an empty slot.
SCSI_HIOB *activeAt(SCSI_HHCB *hhcb, unsigned n)
{
    if (n >= hhcb->numberScbs)
        return SCSI_EMPTY_HIOB;
    return hhcb->hhcbReserve.shareControl.activePtrArray[n];
}

const SCSI_FIRMWARE_DESCRIPTOR *fwOf(SCSI_HHCB *hhcb)
{
    return hhcb->hhcbReserve.firmwareDescriptor;
}

bool standardMode(SCSI_HHCB *hhcb)
{
    return hhcb->firmwareMode == SCSI_FMODE_STANDARD160M;
}

// Leaves SCBPTR on the given SCB, as setScbByte does. Functions using either one save the pointer
// beforehand and restore it when their walk is over.
HIM_UEXACT8 scbByte(SCSI_HHCB *hhcb, HIM_UEXACT8 scb, int offset)
{
    OSD_OUTEXACT8(hhcb, SCBPTR, scb);
    return OSD_INEXACT8(hhcb, static_cast<HIM_UEXACT8>(SCBDATA + offset));
}

void setScbByte(SCSI_HHCB *hhcb, HIM_UEXACT8 scb, int offset, HIM_UEXACT8 v)
{
    OSD_OUTEXACT8(hhcb, SCBPTR, scb);
    OSD_OUTEXACT8(hhcb, static_cast<HIM_UEXACT8>(SCBDATA + offset), v);
}

// The empty test must come first, since the other two read through the pointer. Commands other
// than EXECUTE and TARGET_RESET do not match, so a freeze leaves them queued.
bool ofTarget(SCSI_HIOB *h, HIM_UEXACT8 scsiID)
{
    return h != SCSI_EMPTY_HIOB &&
           (h->cmd == SCSI_HCMD_EXECUTE || h->cmd == SCSI_HCMD_TARGET_RESET) &&
           SCSI_TARGET_UNIT(h)->scsiID == scsiID;
}

// A HIOB the freeze takes out of the chip's queues: a command goes back to
// its device queue, a special request completes.
void requeue(SCSI_HHCB *hhcb, SCSI_HIOB *h)
{
    h->stat = SCSI_HIOBSTAT_REQUEUE;
    // Empties the slot before completing the HIOB. walkNewChain relies on this: an emptied slot
    // tells it that the SCB has left the chain.
    if (h->scbNumber < hhcb->numberScbs)
        hhcb->hhcbReserve.shareControl.activePtrArray[h->scbNumber] = SCSI_EMPTY_HIOB;
    if (h->cmd == SCSI_HCMD_EXECUTE)
        SCSIrCompleteHIOB(h);
    else
        SCSIrCompleteSpecialHIOB(h);
}

// Takes SCB `victim` out of a list of on-chip SCBs linked through byte 5;
// the list head is scratch `head`. Returns the previous SCB (0xff at the
// head) or -1 when the list ended first. SCBPTR is the caller's to restore.
int unlinkOnChip(SCSI_HHCB *hhcb, HIM_UEXACT8 head, HIM_UEXACT8 victim, HIM_UEXACT8 *nextOut)
{
    // With the list 4, 9, 2 and victim 9, byte 5 of SCB 4 is set to 2, nextOut becomes 2 and 4 is
    // returned. 0xff ends the list and is never a victim, so it can stand for "no predecessor".
    HIM_UEXACT8 prev = 0xff, cur = OSD_INEXACT8(hhcb, head);
    for (int steps = 0; cur != 0xff && steps < kWalkBound; ++steps) {
        HIM_UEXACT8 next = scbByte(hhcb, cur, scb_std::q_next);
        if (cur == victim) {
            if (prev == 0xff)
                OSD_OUTEXACT8(hhcb, head, next);
            else
                setScbByte(hhcb, prev, scb_std::q_next, next);
            *nextOut = next;
            return prev;
        }
        prev = cur;
        cur = next;
    }
    // nextOut is not written on this path.
    return -1;
}

// Takes hiob out from behind prevHiob. It does not serve for the first SCB of the chain, whose
// number also stands in QNextScb.
void unlinkNewChain(SCSI_HHCB *hhcb, SCSI_HIOB *prevHiob, SCSI_HIOB *hiob)
{
    const SCSI_FIRMWARE_DESCRIPTOR *fw = fwOf(hhcb);
    // One SCB fewer is on offer, so the producer count steps back and the chip is told.
    OSD_OUTEXACT8(hhcb, fw->QNewHead, --hhcb->hhcbReserve.qNewHead);
    fw->SCSIhUpdateNextScbNum(hhcb, prevHiob, fw->SCSIhObtainNextScbNum(hhcb, hiob));
    // The address link is copied only where the firmware mode supplies both accessors.
    if (fw->SCSIhUpdateNextScbAddress && fw->SCSIhObtainNextScbAddress)
        fw->SCSIhUpdateNextScbAddress(hhcb, prevHiob, fw->SCSIhObtainNextScbAddress(hhcb, hiob));
}

// Walks the new-SCB chain from QNextScb, calling visit(prev, curr, hiob)
// for each SCB; visit returns the number to go on with. Standard ends at an
// empty slot, Swapping after the SCBs the sequencer has not taken.
template <typename Visit> void walkNewChain(SCSI_HHCB *hhcb, Visit visit)
{
    const SCSI_FIRMWARE_DESCRIPTOR *fw = fwOf(hhcb);
    HIM_UEXACT8 curr = OSD_INEXACT8(hhcb, fw->QNextScb), prev = curr;
    const bool standard = standardMode(hhcb);
    // The byte cast makes the difference right across a wrap: head 0x02 and tail 0xfd leave 5. The
    // count is taken once, so a visitor that lowers qNewHead does not shorten the walk.
    int left = standard ? kWalkBound
                        : static_cast<HIM_UEXACT8>(hhcb->hhcbReserve.qNewHead -
                                                   SCSIhQVXHarrowGetQNewTail(hhcb));
    for (int steps = 0; steps < left && steps < kWalkBound; ++steps) {
        SCSI_HIOB *h = activeAt(hhcb, curr);
        if (h == SCSI_EMPTY_HIOB)
            return;
        // Read before the visit, because the visitor may unlink the SCB and give its HIOB away.
        HIM_UEXACT8 next = fw->SCSIhObtainNextScbNum(hhcb, h);
        if (!visit(prev, curr, h))
            return;
        if (activeAt(hhcb, curr) == h)
            prev = curr; // still linked: it is the predecessor now
        curr = next;
    }
}

} // namespace

void SCSIhStandard160mUpdateAbortBitHostMem(SCSI_HHCB *, SCSI_HIOB *hiob)
{
    scbOf(hiob)[scb_std::scontrol] |= 0x10;
}

// Besides marking the SCB, this sets bit 0 of register 0x4d and counts the abort in
// numberSCBAborts. The Standard version needs the mark alone.
void SCSIhSwapping160mUpdateAbortBitHostMem(SCSI_HHCB *hhcb, SCSI_HIOB *hiob)
{
    scbOf(hiob)[scb_swp::scontrol] |= 0x10;
    OSD_OUTEXACT8(hhcb, 0x4d, OSD_INEXACT8(hhcb, 0x4d) | 0x01);
    hhcb->numberSCBAborts++;
}

HIM_UEXACT8 SCSIhStandard160mSearchSeqDoneQ(SCSI_HHCB *hhcb, SCSI_HIOB *hiob, HIM_UEXACT8 postHiob)
{
    HIM_UEXACT8 scbptr = OSD_INEXACT8(hhcb, SCBPTR);
    HIM_UEXACT8 next;
    int prev = unlinkOnChip(hhcb, fwOf(hhcb)->QDoneHead, hiob->scbNumber, &next);
    // Restored before the result is tested, so that a miss also leaves SCBPTR as it was.
    OSD_OUTEXACT8(hhcb, SCBPTR, scbptr);
    if (prev < 0)
        return 0;
    // The command had already finished, so the abort is reported as over and not as successful.
    // With postHiob 0 the SCB is unlinked but its HIOB keeps its status and is not completed.
    if (postHiob) {
        hiob->stat = SCSI_HIOBSTAT_PENDING;
        hiob->hiobReserve.mgrStat = SCSI_MGRSTAT_ABORT_OVER;
        SCSIhTerminateCommand(hiob);
    }
    return 1;
}

// Looks for a finished command in the completion ring that the host has not consumed yet. On a hit
// it removes the entry, completes the HIOB and returns 1.
HIM_UEXACT8 SCSIhStandardSearchDoneQ(SCSI_HHCB *hhcb, SCSI_HIOB *hiob)
{
    SCSI_HHCB_RESERVE &r = hhcb->hhcbReserve;
    const unsigned last = hhcb->numberScbs; // the ring holds numberScbs + 1 entries
    HIM_UEXACT8 *ring = r.qoutPtrArray;
    auto entry = [&](unsigned i) { return ring + i * sizeof(SCSI_QOUTFIFO_NEW); };
    unsigned at = r.qDoneElement;
    HIM_UEXACT8 pass = r.qDonePass;
    bool found = false;
    for (unsigned steps = 0; steps <= last && steps < kWalkBound; ++steps) {
        // An entry is valid only if it carries the pass count expected at its place; the first one
        // that differs marks the end of what the chip has posted.
        if (entry(at)[qout::quePassCnt] != pass)
            return 0;
        if (entry(at)[qout::scbNumber] == hiob->scbNumber) {
            found = true;
            break;
        }
        // The expected count rises by one at the wrap. With last 4, head 3 and pass 7, entries 3
        // and 4 must carry 7, and entries 0, 1 and 2 must carry 8.
        if (at == last) {
            at = 0;
            ++pass;
        } else {
            ++at;
        }
    }
    if (!found)
        return 0;
    // Close the gap: each place from the victim back to the one after the
    // head takes the SCB of the place before it and keeps its own pass count.
    for (unsigned cur = at; cur != r.qDoneElement;) {
        unsigned before = cur == 0 ? last : cur - 1;
        entry(cur)[qout::scbNumber] = entry(before)[qout::scbNumber];
        cur = before;
    }
    if (r.qDoneElement == last) {
        r.qDoneElement = 0;
        r.qDonePass++;
    } else {
        r.qDoneElement++;
    }
    hiob->stat = SCSI_HIOBSTAT_PENDING;
    hiob->hiobReserve.mgrStat = SCSI_MGRSTAT_ABORT_OVER;
    SCSIhTerminateCommand(hiob);
    // The test keeps the count from wrapping below zero.
    if (r.qoutcnt)
        r.qoutcnt--;
    return 1;
}

namespace
{
// Returns 1 when the HIOB is on the chain, whether it was unlinked and completed or merely marked.
// In the chain 5, 8, 3 the SCBs 5 and 8 are marked and stay linked, while 3 is unlinked from 8 and
// completed.
HIM_UEXACT8 searchNewQ(SCSI_HHCB *hhcb, SCSI_HIOB *hiob, HIM_UEXACT8 haStatus)
{
    const SCSI_FIRMWARE_DESCRIPTOR *fw = fwOf(hhcb);
    const HIM_UEXACT8 first = OSD_INEXACT8(hhcb, fw->QNextScb);
    HIM_UEXACT8 found = 0;
    walkNewChain(hhcb, [&](HIM_UEXACT8 prev, HIM_UEXACT8 curr, SCSI_HIOB *h) {
        if (h != hiob)
            return true;
        found = 1;
        hiob->stat = SCSI_HIOBSTAT_ABORTED;
        hiob->hiobReserve.mgrStat = SCSI_MGRSTAT_ABORTED_QUEUED;
        hiob->haStat = haStatus;
        // The first two may already be on their way into the chip: marked only.
        if (curr == first || prev == first) {
            fw->SCSIhUpdateAbortBitHostMem(hhcb, hiob);
            return false;
        }
        // Runs before the completion, since it still reads the links in the HIOB's SCB.
        unlinkNewChain(hhcb, activeAt(hhcb, prev), hiob);
        SCSIhTerminateCommand(hiob);
        return false;
    });
    return found;
}
} // namespace

HIM_UEXACT8 SCSIhStandardSearchNewQ(SCSI_HHCB *hhcb, SCSI_HIOB *hiob, HIM_UEXACT8 haStatus)
{
    return searchNewQ(hhcb, hiob, haStatus);
}

HIM_UEXACT8 SCSIhSwappingSearchNewQ(SCSI_HHCB *hhcb, SCSI_HIOB *hiob, HIM_UEXACT8 haStatus)
{
    return searchNewQ(hhcb, hiob, haStatus);
}

// Removes a command waiting in the chip's execution queue, before its selection has begun. On a
// miss it returns 0 and leaves the HIOB untouched.
HIM_UEXACT8 SCSIhStandard160mSearchExeQ(SCSI_HHCB *hhcb, SCSI_HIOB *hiob, HIM_UEXACT8 haStatus,
                                        HIM_UEXACT8 postHiob)
{
    const SCSI_FIRMWARE_DESCRIPTOR *fw = fwOf(hhcb);
    // The queue's tail is kept in the scratch byte right after its head.
    const HIM_UEXACT8 tailReg = static_cast<HIM_UEXACT8>(fw->QExeHead + 1);
    HIM_UEXACT8 scbptr = OSD_INEXACT8(hhcb, SCBPTR);
    HIM_UEXACT8 next;
    int prev = unlinkOnChip(hhcb, fw->QExeHead, hiob->scbNumber, &next);
    // Taking the head leaves the tail byte alone, even when it names the victim.
    if (prev >= 0 && prev != 0xff && OSD_INEXACT8(hhcb, tailReg) == hiob->scbNumber)
        OSD_OUTEXACT8(hhcb, tailReg, static_cast<HIM_UEXACT8>(prev));
    OSD_OUTEXACT8(hhcb, SCBPTR, scbptr);
    if (prev < 0)
        return 0;
    hiob->haStat = haStatus;
    hiob->stat = SCSI_HIOBSTAT_ABORTED;
    hiob->hiobReserve.mgrStat = SCSI_MGRSTAT_ABORTED_QUEUED;
    // SCSIhStandardRemoveActiveAbort passes 0 here and so gets the status without the completion.
    if (postHiob)
        SCSIhTerminateCommand(hiob);
    return 1;
}

namespace
{
// Pulls all queued commands of one target back out of the chip, in the order in which the chip
// would meet them: selection, execution queue, SCB transfer, new-SCB chain. The two events bracket
// the work, and each HIOB removed goes through requeue.
void freezeHWQueue(SCSI_HHCB *hhcb, SCSI_HIOB *hiob)
{
    const SCSI_FIRMWARE_DESCRIPTOR *fw = fwOf(hhcb);
    const bool standard = standardMode(hhcb);
    const HIM_UEXACT8 id = SCSI_TARGET_UNIT(hiob)->scsiID;
    SCSIrAsyncEventCommand(hhcb, hiob, SCSI_AE_FREEZE_HWQUEUE);

    if (OSD_INEXACT8(hhcb, SCSISEQ) & ENSELO) {
        SCSI_HIOB *w = activeAt(hhcb, OSD_INEXACT8(hhcb, fw->WaitingScb));
        if (ofTarget(w, id)) {
            // The selection is stopped before the HIOB is handed back, so the chip cannot go on to
            // connect for a command the host has requeued.
            OSD_OUTEXACT8(hhcb, SCSISEQ, OSD_INEXACT8(hhcb, SCSISEQ) & 0x33);
            (void)OSD_INEXACT8(hhcb, SCSISEQ);
            requeue(hhcb, w);
        }
    }

    // Only Standard has this on-chip queue to clean. The walk does what unlinkOnChip does, but for
    // several victims in one pass.
    if (standard) {
        const HIM_UEXACT8 tailReg = static_cast<HIM_UEXACT8>(fw->QExeHead + 1);
        HIM_UEXACT8 scbptr = OSD_INEXACT8(hhcb, SCBPTR);
        HIM_UEXACT8 prev = 0xff, cur = OSD_INEXACT8(hhcb, fw->QExeHead);
        for (int steps = 0; cur != 0xff && steps < kWalkBound; ++steps) {
            HIM_UEXACT8 next = scbByte(hhcb, cur, scb_std::q_next);
            SCSI_HIOB *h = activeAt(hhcb, cur);
            if (ofTarget(h, id)) {
                if (prev == 0xff) {
                    OSD_OUTEXACT8(hhcb, fw->QExeHead, next);
                } else {
                    // prev moves only over SCBs that stay. In the list 1, 2, 3, 4 with 2 and 3 as
                    // victims, SCB 1 is first linked to 3 and then to 4.
                    setScbByte(hhcb, prev, scb_std::q_next, next);
                    if (OSD_INEXACT8(hhcb, tailReg) == cur)
                        OSD_OUTEXACT8(hhcb, tailReg, prev);
                }
                requeue(hhcb, h);
            } else {
                prev = cur;
            }
            cur = next;
        }
        OSD_OUTEXACT8(hhcb, SCBPTR, scbptr);
    }

    // With all three bits set an SCB transfer is taken to be under way. It must be dealt with
    // before the chain is changed below, because this test finds the SCB through QNextScb and the
    // links.
    if ((OSD_INEXACT8(hhcb, SCBDMACTL) & 0x1c) == 0x1c) {
        SCSI_HIOB *first = activeAt(hhcb, OSD_INEXACT8(hhcb, fw->QNextScb));
        bool ours = ofTarget(first, id);
        // In Standard mode the transfer may concern the second SCB of the chain, so that one is
        // checked as well.
        if (!ours && standard && first != SCSI_EMPTY_HIOB) {
            HIM_UEXACT8 second = fw->SCSIhObtainNextScbNum(hhcb, first);
            ours = second != 0xff && ofTarget(activeAt(hhcb, second), id);
        }
        if (ours) {
            // Stops the transfer; Standard also takes SNEWQOFF back by one.
            OSD_OUTEXACT8(hhcb, SCBDMACTL, 0);
            if (standard)
                OSD_OUTEXACT8(hhcb, SNEWQOFF,
                              static_cast<HIM_UEXACT8>(OSD_INEXACT8(hhcb, SNEWQOFF) - 1));
        }
    }

    walkNewChain(hhcb, [&](HIM_UEXACT8 prev, HIM_UEXACT8 curr, SCSI_HIOB *h) {
        if (!ofTarget(h, id))
            return true;
        OSD_OUTEXACT8(hhcb, fw->QNewHead, --hhcb->hhcbReserve.qNewHead);
        // Compared with the register's present value, since it moves as leading SCBs go. If 5 and
        // 8 lead the chain and both are victims, QNextScb becomes 8 and then 3.
        if (curr == OSD_INEXACT8(hhcb, fw->QNextScb)) {
            HIM_UEXACT8 next = fw->SCSIhObtainNextScbNum(hhcb, h);
            OSD_OUTEXACT8(hhcb, fw->QNextScb, next);
            if (standard)
                SCSIhSetAddressScratchBA64(hhcb, fw->QNewBase,
                                           h->scbDescriptor->queueNext->scbBuffer.virtualAddress);
        } else {
            // prev is an SCB that stayed on the chain: victims at the front are handled by the
            // branch above, and walkNewChain does not advance prev over an emptied slot.
            SCSI_HIOB *p = activeAt(hhcb, prev);
            fw->SCSIhUpdateNextScbNum(hhcb, p, fw->SCSIhObtainNextScbNum(hhcb, h));
            if (standard)
                fw->SCSIhUpdateNextScbAddress(hhcb, p, fw->SCSIhObtainNextScbAddress(hhcb, h));
        }
        // Comes last, because completing the HIOB gives it up and its links are read above.
        requeue(hhcb, h);
        return true;
    });

    SCSIrAsyncEventCommand(hhcb, hiob, SCSI_AE_MERGE_HWQUEUE);
}
} // namespace

void SCSIhStandard160mFreezeHWQueue(SCSI_HHCB *hhcb, SCSI_HIOB *hiob)
{
    freezeHWQueue(hhcb, hiob);
}
void SCSIhSwapping160mFreezeHWQueue(SCSI_HHCB *hhcb, SCSI_HIOB *hiob)
{
    freezeHWQueue(hhcb, hiob);
}
