// Automatic REQUEST SENSE and the residual byte count of both firmware modes.
#include "hwmrun.h"

namespace
{

// Builds the six-byte REQUEST SENSE command. The LUN goes in the top three bits of byte 1, so LUN
// 2 gives 0x40, and the cast drops LUN bits above the third. Byte 4 is the allocation length, the
// same snsLength that both callers put in the SCB's transfer length.
void senseCdb(SCSI_HIOB *hiob, HIM_UEXACT8 cdb[6])
{
    cdb[0] = 0x03;
    cdb[1] = static_cast<HIM_UEXACT8>(SCSI_TARGET_UNIT(hiob)->lunID << 5);
    cdb[2] = cdb[3] = cdb[5] = 0;
    cdb[4] = hiob->snsLength;
}

// Residual fields of the current SCB, by layout.
struct ResidueLayout {
    // Offsets from SCBDATA, so they describe whichever SCB SCBPTR selects. The fields with Work in
    // their name, and sgPointerHigh, are read once the CDB length has gone to zero; slength and
    // sgPointer are read while it has not.
    HIM_UEXACT8 sgCache, scdbLength, residue, sgPointerWork, sgPointerHigh, sgCacheWork, slength,
        sgPointer;
};
constexpr ResidueLayout kStd = {7, 6, 16, 22, 12, 21, 48, 8};
constexpr ResidueLayout kSwp = {15, 14, 24, 29, 20, 28, 8, 16};

// Returns the bytes not transferred: the rest of the current element plus the counts of the
// elements after it. The caller must have SCBPTR on the command's SCB. With sg32 a list element is
// 8 bytes, otherwise 16, and the count word opens its second half.
HIM_UEXACT32 residue(SCSI_HHCB *hhcb, SCSI_HIOB *hiob, const ResidueLayout &L, bool sg32)
{
    auto reg = [](HIM_UEXACT8 off) { return static_cast<HIM_UEXACT8>(SCBDATA + off); };
    if (OSD_INEXACT8(hhcb, reg(L.sgCache)) & 0x01)
        return 0;
    HIM_UEXACT32 r;
    SCSI_BUS_ADDRESS p;
    HIM_UEXACT8 c;
    // Zero in the low five bits of the CDB length selects the running values. Otherwise the
    // residual starts from the SCB's own full length and list pointer. Lengths are 24 bits wide,
    // hence the mask.
    if (!(OSD_INEXACT8(hhcb, reg(L.scdbLength)) & 0x1f)) {
        r = SCSIhGetEntity32FromScb(hhcb, reg(L.residue)) & 0xffffff;
        p = SCSIhGetEntity32FromScb(hhcb, reg(L.sgPointerWork));
        if (!sg32)
            p |= SCSI_BUS_ADDRESS(SCSIhGetEntity32FromScb(hhcb, reg(L.sgPointerHigh))) << 32;
        c = OSD_INEXACT8(hhcb, reg(L.sgCacheWork));
    } else {
        r = SCSIhGetEntity32FromScb(hhcb, reg(L.slength)) & 0xffffff;
        p = SCSIhGetAddressScbBA64(hhcb, reg(L.sgPointer));
        c = OSD_INEXACT8(hhcb, reg(L.sgCache));
    }
    // This bit means that r already covers everything and no list is to be added. The REQUEST
    // SENSE functions below set it, since their data is one plain buffer.
    if (c & 0x02)
        return r;
    const HIM_BUFFER_DESCRIPTOR *sg = OSDGetSGList(hiob);
    const unsigned unit = sg32 ? 4 : 8, size = 2 * unit;
    // The element index comes from a pointer the chip supplies: it is bounded
    // by the list the host built, and an unmatched pointer means none of the
    // list can be counted as moved.
    const HIM_UEXACT32 elements = sg->bufferSize / size;
    const HIM_UEXACT8 *list = static_cast<const HIM_UEXACT8 *>(sg->virtualAddress);
    // Reads the count word of element i bytewise as little-endian, so neither host byte order nor
    // alignment matters. It does no range check: i must be below elements.
    auto word = [&](HIM_UEXACT32 i) {
        const HIM_UEXACT8 *w = list + i * size + unit;
        return HIM_UEXACT32(w[0]) | HIM_UEXACT32(w[1]) << 8 | HIM_UEXACT32(w[2]) << 16 |
               HIM_UEXACT32(w[3]) << 24;
    };
    SCSI_BUS_ADDRESS a = sg->busAddress;
    HIM_UEXACT32 i = 0;
    // Turns the chip's bus address into an index by stepping through the list's own addresses. The
    // comparison yields nonzero while the two differ.
    while (i < elements && SCSIhCompareBusAddress(hhcb, a, p)) {
        OSDAdjustBusAddress(hhcb, &a, static_cast<int>(size));
        ++i;
    }
    // The loop also ends at i == elements when p points just past the list, which is a valid
    // position. The second comparison tells that case from a pointer that matched nothing.
    if (i >= elements && SCSIhCompareBusAddress(hhcb, a, p)) {
        HIM_UEXACT32 all = 0;
        for (HIM_UEXACT32 k = 0; k < elements; ++k) {
            all += word(k) & HIM_SG_COUNT_MASK;
            if (word(k) & HIM_SG_LAST_ELEMENT)
                break;
        }
        return all;
    }
    // The low flag bits of the cache byte vanish in the division: 0x11 with 8-byte elements
    // advances i by 2. Afterwards i is the first element not yet counted in r. With counts 0x1000,
    // 0x800 and 0x200 and i at 1, the loop below adds 0xa00 to r.
    i += c / size;
    // The cache byte, too, comes from the chip: past the list's end nothing
    // is left to add.
    if (!elements || i > elements || (word(i ? i - 1 : 0) & HIM_SG_LAST_ELEMENT))
        return r;
    for (; i < elements; ++i) {
        r += word(i) & HIM_SG_COUNT_MASK;
        if (word(i) & HIM_SG_LAST_ELEMENT)
            break;
    }
    return r;
}

} // namespace

// Reuses the failed command's on-chip SCB for REQUEST SENSE. SCBPTR must already select that SCB,
// because the writes go through the SCBDATA window and nothing here sets the pointer.
void SCSIhStandard160mRequestSense(SCSI_HHCB *hhcb, SCSI_HIOB *hiob)
{
    namespace o = scb_std;
    hiob->hiobReserve.mgrStat = SCSI_MGRSTAT_AUTO_SENSE;
    SCSI_UNIT_CONTROL *u = SCSI_TARGET_UNIT(hiob);
    for (int i = 0; i < 40; ++i)
        OSD_OUTEXACT8(hhcb, static_cast<HIM_UEXACT8>(SCBDATA + i), 0);
    // Own ID in the high nibble, target in the low one: host 7 and target 3 give 0x73.
    OSD_OUTEXACT8(hhcb, SCBDATA + o::starget,
                  static_cast<HIM_UEXACT8>(hhcb->hostScsiID << 4 | u->scsiID));
    OSD_OUTEXACT8(hhcb, SCBDATA + o::slun, u->lunID);
    OSD_OUTEXACT8(hhcb, SCBDATA + o::scdb_length, 6);
    OSD_OUTEXACT8(hhcb, SCBDATA + o::sg_cache_SCB, 0x02);
    HIM_UEXACT8 cdb[6];
    senseCdb(hiob, cdb);
    for (int i = 0; i < 6; ++i)
        OSD_OUTEXACT8(hhcb, static_cast<HIM_UEXACT8>(SCBDATA + o::scdb0 + i), cdb[i]);
    SCSIhSetAddressScbBA64(hhcb, SCBDATA + o::saddress0, hiob->snsBuffer);
    OSD_OUTEXACT8(hhcb, SCBDATA + o::slength0, hiob->snsLength);
    // The length is a 24-bit field and snsLength fills only its low byte; a leftover upper byte
    // would make the transfer far too long.
    OSD_OUTEXACT8(hhcb, SCBDATA + o::slength0 + 1, 0);
    OSD_OUTEXACT8(hhcb, SCBDATA + o::slength0 + 2, 0);
    // The busy entry is cleared before the SCB is queued; the Swapping version does these two
    // steps the other way round.
    SCSIhStandardTargetClearBusy(hhcb, hiob);
    SCSIhStandard160mQHead(hhcb, hiob);
}

// Same job as the Standard version, but the SCB is edited in host memory and not through chip
// registers. Fields not written here keep the values of the original command.
void SCSIhSwapping160mRequestSense(SCSI_HHCB *hhcb, SCSI_HIOB *hiob)
{
    namespace o = scb_swp;
    hiob->hiobReserve.mgrStat = SCSI_MGRSTAT_AUTO_SENSE;
    HIM_UEXACT8 *scb = static_cast<HIM_UEXACT8 *>(hiob->scbDescriptor->scbBuffer.virtualAddress);
    SCSI_BUS_ADDRESS a = OSDGetBusAddress(hhcb, HIM_MC_LOCKED, hiob->snsBuffer);
    // Stores the bus address of the sense buffer least significant byte first.
    for (int i = 0; i < 8; ++i)
        scb[o::saddress0 + i] = static_cast<HIM_UEXACT8>(a >> (8 * i));
    scb[o::slength0] = hiob->snsLength;
    scb[o::slength0 + 1] = scb[o::slength0 + 2] = 0;
    scb[o::starget] &= 0x0f;
    scb[o::slun] &= static_cast<HIM_UEXACT8>(~0x40);
    scb[o::scdb_length] = 6;
    scb[o::sg_cache_SCB] = 0x02;
    HIM_UEXACT8 cdb[6];
    senseCdb(hiob, cdb);
    // Clears the whole 12-byte CDB field first, so that bytes 6 to 11 hold nothing of the previous
    // command.
    OSMmemset(scb + o::scdb0, 0, 12);
    OSMmemcpy(scb + o::scdb0, cdb, 6);
    // Drops all control bits of the old command, among them the 0x10 and 0x08 bits an abort sets.
    // It has to happen before the SCB is queued.
    scb[o::scontrol] = 0;
    SCSIhSwapping160mQHead(hhcb, hiob);
    SCSIhSwappingTargetClearBusy(hhcb, hiob);
}

HIM_UEXACT32 SCSIhStandard160mResidueCalc(SCSI_HHCB *hhcb, SCSI_HIOB *hiob)
{
    return residue(hhcb, hiob, kStd, false);
}

HIM_UEXACT32 SCSIhSwapping160mResidueCalc(SCSI_HHCB *hhcb, SCSI_HIOB *hiob)
{
    return residue(hhcb, hiob, kSwp, hhcb->flags2.SgBusAddress32 != 0);
}

// ---- active abort: an abort carried out at the sequencer's break ----

namespace
{

// 0x0d is ABORT TAG, which ends only the tagged command it is sent for. 0x06 is ABORT, used when
// the command went out untagged or was not allowed to disconnect.
HIM_UEXACT8 abortMessage(const SCSI_HIOB *hiob)
{
    return hiob->flags.tagEnable && !hiob->flags.disallowDisconnect ? 0x0d : 0x06;
}

HIM_UEXACT8 *hostScbOf(SCSI_HIOB *hiob)
{
    return static_cast<HIM_UEXACT8 *>(hiob->scbDescriptor->scbBuffer.virtualAddress);
}

// Marks on-chip SCB `scb` aborted at `scontrol`; SCBPTR is kept.
void markOnChip(SCSI_HHCB *hhcb, HIM_UEXACT8 scb, int scontrol)
{
    HIM_UEXACT8 scbptr = OSD_INEXACT8(hhcb, SCBPTR);
    OSD_OUTEXACT8(hhcb, SCBPTR, scb);
    const HIM_UEXACT8 reg = static_cast<HIM_UEXACT8>(SCBDATA + scontrol);
    OSD_OUTEXACT8(hhcb, reg, OSD_INEXACT8(hhcb, reg) | 0x10);
    OSD_OUTEXACT8(hhcb, SCBPTR, scbptr);
}

// The connected command is moving data or its SCB: the abort gives way and
// the command runs on.
bool transferring(SCSI_HHCB *hhcb, SCSI_HIOB *hiob)
{
    const SCSI_FIRMWARE_DESCRIPTOR *fw = hhcb->hhcbReserve.firmwareDescriptor;
    // The DMA bits tested next say nothing about a command that is not the active one, so any
    // other SCB leaves here.
    if (hiob->scbNumber != OSD_INEXACT8(hhcb, fw->ActiveScb))
        return false;
    if (!((OSD_INEXACT8(hhcb, SGDMACTL) & 0x08) || (OSD_INEXACT8(hhcb, SCBDMACTL) & 0x18) ||
          (OSD_INEXACT8(hhcb, DMACTL) & 0x38)))
        return false;
    hiob->stat = SCSI_HIOBSTAT_PENDING;
    hiob->hiobReserve.mgrStat = SCSI_MGRSTAT_ABORT_OVER;
    return true;
}

bool selecting(SCSI_HHCB *hhcb, SCSI_HIOB *hiob)
{
    // WaitingScb is taken as meaningful only while ENSELO is on, so both tests must hold.
    return (OSD_INEXACT8(hhcb, SCSISEQ) & ENSELO) &&
           hiob->scbNumber == OSD_INEXACT8(hhcb, hhcb->hhcbReserve.firmwareDescriptor->WaitingScb);
}

} // namespace

// Tries the cheapest way first: give way to a running transfer, mark an SCB under selection, then
// pull the command from a queue. Only when all these miss is an abort message sent. The caller
// reads the outcome from mgrStat.
void SCSIhStandard160mActiveAbort(SCSI_HHCB *hhcb, SCSI_HIOB *hiob)
{
    namespace o = scb_std;
    const SCSI_FIRMWARE_DESCRIPTOR *fw = hhcb->hhcbReserve.firmwareDescriptor;
    if (transferring(hhcb, hiob))
        return;
    if (selecting(hhcb, hiob)) {
        hiob->hiobReserve.mgrStat = SCSI_MGRSTAT_ABORTED_QUEUED;
        markOnChip(hhcb, hiob->scbNumber, o::scontrol);
        return;
    }
    // The searches run in this order and stop at the first hit. The 1 asks for the HIOB to be
    // completed on a hit, so nothing remains to be done here.
    if (fw->SCSIhSearchExeQ(hhcb, hiob, hiob->haStat, 1) ||
        fw->SCSIhSearchSeqDoneQ(hhcb, hiob, 1) || fw->SCSIhSearchDoneQ(hhcb, hiob))
        return;
    // Nowhere in a queue: the command is with its target. Its own SCB goes
    // out again first, carrying the abort message.
    HIM_UEXACT8 scbptr = OSD_INEXACT8(hhcb, SCBPTR);
    // All writes below, and the queueing, work on the SCB selected here; the old SCBPTR goes back
    // only after SCSIhStandard160mQHead.
    OSD_OUTEXACT8(hhcb, SCBPTR, hiob->scbNumber);
    const HIM_UEXACT8 ctl = SCBDATA + o::scontrol;
    OSD_OUTEXACT8(hhcb, ctl, OSD_INEXACT8(hhcb, ctl) | 0x10);
    OSD_OUTEXACT8(hhcb, ctl, OSD_INEXACT8(hhcb, ctl) | 0x08);
    OSD_OUTEXACT8(hhcb, SCBDATA + o::special_opcode, 0);
    OSD_OUTEXACT8(hhcb, SCBDATA + o::special_info, abortMessage(hiob));
    SCSIhStandard160mQHead(hhcb, hiob);
    OSD_OUTEXACT8(hhcb, SCBPTR, scbptr);
    hiob->hiobReserve.mgrStat = SCSI_MGRSTAT_ACTIVE_ABORT;
}

// Here the abort message is prepared in the host copy of the SCB, which is then queued again. A
// command still in selection is only marked, on the chip and in host memory.
void SCSIhSwapping160mActiveAbort(SCSI_HHCB *hhcb, SCSI_HIOB *hiob)
{
    namespace o = scb_swp;
    const SCSI_FIRMWARE_DESCRIPTOR *fw = hhcb->hhcbReserve.firmwareDescriptor;
    if (transferring(hhcb, hiob))
        return;
    const bool active = hiob->scbNumber == OSD_INEXACT8(hhcb, fw->ActiveScb);
    if (selecting(hhcb, hiob)) {
        // The SCB being selected sits in the other on-chip slot.
        HIM_UEXACT8 s = OSD_INEXACT8(hhcb, SCBPTR);
        // The exclusive or turns slot 0 into 1 and slot 1 into 0.
        markOnChip(hhcb, static_cast<HIM_UEXACT8>(s ^ 1), o::scontrol);
    } else if ((OSD_INEXACT8(hhcb, SCBDMACTL) & 0x1c) == 0x1c) {
        if (active)
            markOnChip(hhcb, OSD_INEXACT8(hhcb, SCBDMAPTR), o::scontrol);
    } else {
        if (active && !(OSD_INEXACT8(hhcb, 0x3d) & 0x80)) {
            // Not abortable at this point: wait for the next break.
            hhcb->hhcbReserve.flags.nonExpBreak = 1;
            fw->SCSIhSetBreakPoint(hhcb, 1);
            return;
        }
        if (fw->SCSIhSearchDoneQ(hhcb, hiob))
            return;
        HIM_UEXACT8 *scb = hostScbOf(hiob);
        // Abort bit, bit 0 of register 0x4d and the numberSCBAborts count go together, as in
        // SCSIhSwapping160mUpdateAbortBitHostMem.
        scb[o::scontrol] |= 0x10;
        OSD_OUTEXACT8(hhcb, 0x4d, OSD_INEXACT8(hhcb, 0x4d) | 0x01);
        hhcb->numberSCBAborts++;
        scb[o::special_opcode] = 0;
        scb[o::scontrol] |= 0x08;
        scb[o::special_info] = abortMessage(hiob);
        SCSIhSwapping160mQHead(hhcb, hiob);
        hiob->hiobReserve.mgrStat = SCSI_MGRSTAT_ACTIVE_ABORT;
        return;
    }
    // Marks the host copy too, so that both copies of the SCB carry the abort bit.
    fw->SCSIhUpdateAbortBitHostMem(hhcb, hiob);
    hiob->hiobReserve.mgrStat = SCSI_MGRSTAT_ABORTED_QUEUED;
}

namespace
{
// Stops a selection under way for the active SCB and returns true; otherwise it changes nothing,
// and the callers go on to search a queue.
bool cancelSelection(SCSI_HHCB *hhcb)
{
    const SCSI_FIRMWARE_DESCRIPTOR *fw = hhcb->hhcbReserve.firmwareDescriptor;
    if (!(OSD_INEXACT8(hhcb, SCSISEQ) & ENSELO) ||
        OSD_INEXACT8(hhcb, fw->WaitingScb) != OSD_INEXACT8(hhcb, fw->ActiveScb))
        return false;
    // The mask keeps bits 0, 1, 4 and 5, so 0x5a becomes 0x12. Reading the register back makes
    // sure the write has reached the chip before the function returns.
    OSD_OUTEXACT8(hhcb, SCSISEQ, OSD_INEXACT8(hhcb, SCSISEQ) & 0x33);
    (void)OSD_INEXACT8(hhcb, SCSISEQ);
    return true;
}
} // namespace

void SCSIhStandardRemoveActiveAbort(SCSI_HHCB *hhcb, SCSI_HIOB *hiob)
{
    if (cancelSelection(hhcb))
        return;
    // The final 0 asks for no completion: the HIOB is unlinked and given its status, but finishing
    // it is left to the caller.
    hhcb->hhcbReserve.firmwareDescriptor->SCSIhSearchExeQ(hhcb, hiob, hiob->haStat, 0);
}

void SCSIhSwappingRemoveActiveAbort(SCSI_HHCB *hhcb, SCSI_HIOB *hiob)
{
    if (cancelSelection(hhcb))
        return;
    SCSIhSwappingRemoveAbortHIOBFromNewQ(hhcb, hiob, hiob->haStat);
}

// Unlinks the HIOB from the SCBs the sequencer has not yet taken; returns 1 if it was there, 0 if
// not. It sets the status but does not complete the HIOB.
HIM_UEXACT8 SCSIhSwappingRemoveAbortHIOBFromNewQ(SCSI_HHCB *hhcb, SCSI_HIOB *hiob,
                                                 HIM_UEXACT8 haStatus)
{
    const SCSI_FIRMWARE_DESCRIPTOR *fw = hhcb->hhcbReserve.firmwareDescriptor;
    SCSI_HIOB **active = hhcb->hhcbReserve.shareControl.activePtrArray;
    auto at = [&](HIM_UEXACT8 n) { return n < hhcb->numberScbs ? active[n] : SCSI_EMPTY_HIOB; };
    HIM_UEXACT8 t = SCSIhQVXHarrowGetQNewTail(hhcb);
    const HIM_UEXACT8 first = OSD_INEXACT8(hhcb, fw->QNextScb);
    HIM_UEXACT8 cur = first, prev = first;
    bool found = false;
    // t counts from the chip's tail up to qNewHead and wraps as a byte: tail 0xfe and head 0x01
    // allow three SCBs. The step limit covers a tail that never meets the head.
    for (int steps = 0; t != hhcb->hhcbReserve.qNewHead && steps < 256; ++steps) {
        if (cur == hiob->scbNumber) {
            found = true;
            break;
        }
        SCSI_HIOB *h = at(cur);
        if (h == SCSI_EMPTY_HIOB)
            return 0; // a number that names no SCB ends the chain
        ++t;
        prev = cur;
        cur = fw->SCSIhObtainNextScbNum(hhcb, h);
    }
    if (!found)
        return 0;
    hiob->stat = SCSI_HIOBSTAT_ABORTED;
    hiob->haStat = haStatus;
    OSD_OUTEXACT8(hhcb, fw->QNewHead, --hhcb->hhcbReserve.qNewHead);
    HIM_UEXACT8 next = fw->SCSIhObtainNextScbNum(hhcb, at(cur));
    // The first SCB has no predecessor in the chain, so the chip's own start number moves on; any
    // other is bypassed through its predecessor's link.
    if (cur == first)
        OSD_OUTEXACT8(hhcb, fw->QNextScb, next);
    else if (at(prev) != SCSI_EMPTY_HIOB)
        fw->SCSIhUpdateNextScbNum(hhcb, at(prev), next);
    return 1;
}
