// SCB delivery to the sequencer and the done queue coming back.
#include "hwmrun.h"

namespace
{

HIM_UEXACT8 *scbOf(SCSI_HIOB *hiob)
{
    return static_cast<HIM_UEXACT8 *>(hiob->scbDescriptor->scbBuffer.virtualAddress);
}

// The host copy of SCB n, whether or not a HIOB owns it.
HIM_UEXACT8 *hostScb(SCSI_HHCB *hhcb, HIM_UEXACT8 n)
{
    return static_cast<HIM_UEXACT8 *>(hhcb->hhcbReserve.scbBuffer.virtualAddress) + n * SCB_SIZE;
}

SCSI_HIOB *active(SCSI_HHCB *hhcb, unsigned n)
{
    if (n >= hhcb->numberScbs)
        return SCSI_EMPTY_HIOB;
    return hhcb->hhcbReserve.shareControl.activePtrArray[n];
}

bool sameTarget(SCSI_HHCB *hhcb, SCSI_HIOB *h, SCSI_HIOB *hiob)
{
    return h != SCSI_EMPTY_HIOB && h->cmd == SCSI_HCMD_EXECUTE &&
           SCSI_TARGET_UNIT(h)->hhcb == hhcb &&
           SCSI_TARGET_UNIT(h)->scsiID == SCSI_TARGET_UNIT(hiob)->scsiID;
}

HIM_UEXACT8 atnLength(SCSI_HIOB *hiob)
{
    const SCSI_DEVICE *d = SCSI_TARGET_UNIT(hiob)->deviceTable;
    HIM_UEXACT8 pending = (d->xferOptionHost & 0xff) == SCSI_XFER_NEGO_PENDING ? 1 : 0;
    return static_cast<HIM_UEXACT8>((hiob->flags.tagEnable ? 3 : 1) + pending);
}

} // namespace

void SCSIhDeliverScb(SCSI_HHCB *hhcb, SCSI_HIOB *hiob)
{
    const SCSI_FIRMWARE_DESCRIPTOR *fw = hhcb->hhcbReserve.firmwareDescriptor;
    OSDBuildSCB(hiob);
    fw->SCSIhPatchXferOpt(hhcb, hiob);
    // The chip fetches on its own once the count moves: no pause, no read.
    OSD_OUTEXACT8(hhcb, fw->QNewHead, ++hhcb->hhcbReserve.qNewHead);
}

void SCSIhStandard160mPatchXferOpt(SCSI_HHCB *, SCSI_HIOB *hiob)
{
    scbOf(hiob)[scb_std::atn_length] = atnLength(hiob);
}

void SCSIhSwapping160mPatchXferOpt(SCSI_HHCB *, SCSI_HIOB *hiob)
{
    scbOf(hiob)[scb_swp::atn_length] = atnLength(hiob);
}

void SCSIhStandard160mQHead(SCSI_HHCB *hhcb, SCSI_HIOB *hiob)
{
    // The SCB goes out again (sense, abort, reset): a MESSAGE REJECT from now
    // on refers to what it carries, not to an answer of ours sent before.
    hiob->hiobReserve.replySent = 0;
    const SCSI_FIRMWARE_DESCRIPTOR *fw = hhcb->hhcbReserve.firmwareDescriptor;
    const HIM_UEXACT8 exeHead = fw->QExeHead, exeTail = static_cast<HIM_UEXACT8>(fw->QExeHead + 1);
    const HIM_UEXACT8 qNext = SCBDATA + scb_std::q_next;
    HIM_UEXACT8 scbptr = OSD_INEXACT8(hhcb, SCBPTR);
    if ((OSD_INEXACT8(hhcb, SCSISEQ) & ENSELO) && hiob->trgStatus == 0x02) {
        HIM_UEXACT8 w = OSD_INEXACT8(hhcb, fw->WaitingScb);
        if (sameTarget(hhcb, active(hhcb, w), hiob)) {
            // The SCB being selected goes back in front; the link is written into
            // W itself rather than whatever SCBPTR showed.
            HIM_UEXACT8 old = OSD_INEXACT8(hhcb, exeHead);
            OSD_OUTEXACT8(hhcb, SCBPTR, w);
            OSD_OUTEXACT8(hhcb, qNext, old);
            if (old == 0xff)
                OSD_OUTEXACT8(hhcb, exeTail, w);
            OSD_OUTEXACT8(hhcb, exeHead, w);
            OSD_OUTEXACT8(hhcb, SCSISEQ, OSD_INEXACT8(hhcb, SCSISEQ) & 0x33);
            (void)OSD_INEXACT8(hhcb, SCSISEQ);
        }
    }
    OSD_OUTEXACT8(hhcb, SCBPTR, hiob->scbNumber);
    HIM_UEXACT8 old = OSD_INEXACT8(hhcb, exeHead);
    OSD_OUTEXACT8(hhcb, exeHead, hiob->scbNumber);
    OSD_OUTEXACT8(hhcb, qNext, old);
    if (old == 0xff)
        OSD_OUTEXACT8(hhcb, exeTail, hiob->scbNumber);
    OSD_OUTEXACT8(hhcb, SCBPTR, scbptr);
}

void SCSIhSwapping160mQHead(SCSI_HHCB *hhcb, SCSI_HIOB *hiob)
{
    // The SCB goes out again (sense, abort, reset): a MESSAGE REJECT from now
    // on refers to what it carries, not to an answer of ours sent before.
    hiob->hiobReserve.replySent = 0;
    const SCSI_FIRMWARE_DESCRIPTOR *fw = hhcb->hhcbReserve.firmwareDescriptor;
    const HIM_UEXACT8 n = hiob->scbNumber;
    HIM_UEXACT8 q = OSD_INEXACT8(hhcb, fw->QNextScb);
    auto decTail = [&] {
        OSD_OUTEXACT8(hhcb, fw->QNewTail,
                      static_cast<HIM_UEXACT8>(OSD_INEXACT8(hhcb, fw->QNewTail) - 1));
    };
    if ((OSD_INEXACT8(hhcb, SCSISEQ) & ENSELO) && hiob->trgStatus == 0x02) {
        HIM_UEXACT8 w = OSD_INEXACT8(hhcb, fw->WaitingScb);
        if (sameTarget(hhcb, active(hhcb, w), hiob)) {
            decTail();
            hostScb(hhcb, w)[scb_swp::next_SCB] = q;
            q = w;
            OSD_OUTEXACT8(hhcb, SCSISEQ, OSD_INEXACT8(hhcb, SCSISEQ) & 0x33);
            (void)OSD_INEXACT8(hhcb, SCSISEQ);
        }
    }
    if ((OSD_INEXACT8(hhcb, SCBDMACTL) & 0x14) == 0x14) { // an SCB is moving into the chip
        for (HIM_UINT32 i = 0; i < SCSI_MAX_POLLS && !(OSD_INEXACT8(hhcb, SCBDMACTL) & 0x40); ++i)
            OSDTimer(hhcb);
        HIM_UEXACT8 moving = OSD_INEXACT8(hhcb, SCBDMAPTR);
        HIM_UEXACT8 scbptr = OSD_INEXACT8(hhcb, SCBPTR);
        if (moving != scbptr && q < hhcb->numberScbs) { // q comes from the chip
            HIM_UEXACT8 old = hostScb(hhcb, q)[scb_swp::next_SCB];
            hostScb(hhcb, q)[scb_swp::next_SCB] = n;
            OSD_OUTEXACT8(hhcb, SCBPTR, moving);
            OSD_OUTEXACT8(hhcb, SCBDATA + scb_swp::next_SCB, n);
            OSD_OUTEXACT8(hhcb, SCBPTR, scbptr);
            if (old != n) {
                hostScb(hhcb, n)[scb_swp::next_SCB] = old;
                decTail();
            }
            return;
        }
    }
    if (n == q)
        return;
    hostScb(hhcb, n)[scb_swp::next_SCB] = q;
    OSD_OUTEXACT8(hhcb, fw->QNextScb, n);
    decTail();
}

HIM_UEXACT8 SCSIhStandardRetrieveScb(SCSI_HHCB *hhcb)
{
    SCSI_HHCB_RESERVE &r = hhcb->hhcbReserve;
    const HIM_UEXACT8 *e = r.qoutPtrArray + r.qDoneElement * sizeof(SCSI_QOUTFIFO_NEW);
    if (e[qout::quePassCnt] != r.qDonePass)
        return 0xff;
    HIM_UEXACT8 n = e[qout::scbNumber];
    if (r.qDoneElement + 1 >= hhcb->numberScbs + 1) {
        r.qDoneElement = 0;
        r.qDonePass++;
    } else {
        r.qDoneElement++;
    }
    return n;
}

HIM_UEXACT8 SCSIhStandardQoutcnt(SCSI_HHCB *hhcb)
{
    const SCSI_HHCB_RESERVE &r = hhcb->hhcbReserve;
    const int entries = hhcb->numberScbs + 1;
    int at = r.qDoneElement, count = 0;
    HIM_UEXACT8 pass = r.qDonePass;
    while (count < entries &&
           r.qoutPtrArray[at * sizeof(SCSI_QOUTFIFO_NEW) + qout::quePassCnt] == pass) {
        ++count;
        if (++at == entries) {
            at = 0;
            ++pass;
        }
    }
    return static_cast<HIM_UEXACT8>(count);
}

// A prepared bus-device-reset SCB goes to the head: first it is taken out of
// the new-SCB chain wherever it sits there.
void SCSIhStandard160mQHeadBDR(SCSI_HHCB *hhcb, SCSI_HIOB *hiob)
{
    const SCSI_FIRMWARE_DESCRIPTOR *fw = hhcb->hhcbReserve.firmwareDescriptor;
    const HIM_UEXACT8 b = hiob->scbNumber;
    const SCSI_SCB_DESCRIPTOR *s = hiob->scbDescriptor->queueNext;
    HIM_UEXACT8 n = OSD_INEXACT8(hhcb, fw->QNextScb);
    if (n == b) {
        OSD_OUTEXACT8(hhcb, fw->QNextScb, s->scbNumber);
        for (int i = 0; i < 8; ++i)
            OSD_OUTEXACT8(hhcb, static_cast<HIM_UEXACT8>(fw->QNewBase + i),
                          static_cast<HIM_UEXACT8>(s->scbBuffer.busAddress >> (8 * i)));
    } else {
        for (int steps = 0; steps < 256; ++steps) {
            SCSI_HIOB *h = active(hhcb, n);
            if (h == SCSI_EMPTY_HIOB)
                break;
            HIM_UEXACT8 *scb = hostScb(hhcb, n);
            if (scb[scb_std::array_site_next] == b) {
                scb[scb_std::array_site_next] = s->scbNumber;
                for (int i = 0; i < 8; ++i)
                    scb[scb_std::next_SCB_addr0 + i] =
                        static_cast<HIM_UEXACT8>(s->scbBuffer.busAddress >> (8 * i));
                break;
            }
            n = scb[scb_std::array_site_next];
        }
    }
    SCSIhStandard160mQHead(hhcb, hiob);
}

void SCSIhSwapping160mQHeadBDR(SCSI_HHCB *hhcb, SCSI_HIOB *hiob)
{
    const SCSI_FIRMWARE_DESCRIPTOR *fw = hhcb->hhcbReserve.firmwareDescriptor;
    const HIM_UEXACT8 b = hiob->scbNumber;
    HIM_UEXACT8 t = SCSIhQVXHarrowGetQNewTail(hhcb);
    HIM_UEXACT8 n = OSD_INEXACT8(hhcb, fw->QNextScb);
    if (n == b) { // B is simply the next SCB handed over
        OSD_OUTEXACT8(hhcb, fw->QNewHead, ++hhcb->hhcbReserve.qNewHead);
        return;
    }
    for (int steps = 0; t != hhcb->hhcbReserve.qNewHead && steps < 256 && n < hhcb->numberScbs;
         ++steps, ++t) {
        HIM_UEXACT8 *scb = hostScb(hhcb, n);
        if (scb[scb_swp::next_SCB] == b) {
            scb[scb_swp::next_SCB] = hiob->scbDescriptor->queueNext->scbNumber;
            break;
        }
        n = scb[scb_swp::next_SCB];
    }
    SCSIhSwapping160mQHead(hhcb, hiob);
}
