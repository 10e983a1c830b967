// Message phases the host drives by programmed I/O: sending and receiving
// message bytes, the wide/synchronous/DT negotiation started by either side,
// MESSAGE REJECT, IGNORE WIDE RESIDUE and the rejection of everything else.
#include "hwm.h"
#include <initializer_list>

#include "hwmrun.h"

namespace
{

constexpr HIM_UEXACT8 MSG_EXTENDED = 0x01, MSG_REJECT = 0x07, MSG_NOP = 0x08,
                      MSG_PARITY_ERROR = 0x09, MSG_IGNORE_WIDE_RESIDUE = 0x23;
constexpr HIM_UEXACT8 EXT_MDP = 0x00, EXT_SDTR = 0x01, EXT_WDTR = 0x03, EXT_PPR = 0x04;
constexpr HIM_UEXACT8 ATN = 0x10, PHASE_MSG_IN_ATN = 0xf0;
constexpr HIM_UEXACT8 CLR_ATN = 0x40;
constexpr HIM_UEXACT8 PARITY_ENABLE = 0x20; // SXFRCTL1
// The bytes of a received extended message we keep: workArea[9] holds the
// error message of the parity handler.
constexpr int MAX_STORED = 9;
// A target may send up to 256 bytes of one message; the drain stops after that.
constexpr int MAX_DRAIN = 300;

SCSI_DEVICE &dev(SCSI_HIOB *hiob)
{
    return *SCSI_TARGET_UNIT(hiob)->deviceTable;
}
HIM_UEXACT8 idOf(SCSI_HIOB *hiob)
{
    return SCSI_TARGET_UNIT(hiob)->scsiID;
}
const SCSI_FIRMWARE_DESCRIPTOR *fwOf(SCSI_HHCB *hhcb)
{
    return hhcb->hhcbReserve.firmwareDescriptor;
}

void ack(SCSI_HHCB *hhcb)
{
    (void)OSD_INEXACT8(hhcb, BUSDATA);
}

void restartSiostr3(SCSI_HHCB *hhcb)
{
    SCSIhLoadSeqEntry(hhcb, fwOf(hhcb)->Siostr3Entry);
}

// The length each extended code defines (0: none we take).
HIM_UEXACT8 definedLength(HIM_UEXACT8 code)
{
    switch (code) {
    case EXT_MDP:
        return 5;
    case EXT_SDTR:
        return 3;
    case EXT_WDTR:
        return 2;
    case EXT_PPR:
        return 6;
    default:
        return 0;
    }
}

// Stores an agreement for the target and its active SCBs.
void assign(SCSI_HHCB *hhcb, HIM_UEXACT8 id, HIM_UEXACT16 option)
{
    const SCSI_FIRMWARE_DESCRIPTOR *fw = fwOf(hhcb);
    if (fw->SCSIhEnableAutoRateOption)
        fw->SCSIhEnableAutoRateOption(hhcb);
    fw->SCSIhXferAssign(hhcb, id, option);
    if (fw->SCSIhDisableAutoRateOption)
        fw->SCSIhDisableAutoRateOption(hhcb, option);
}

void asyncNarrow(SCSI_HHCB *hhcb, SCSI_HIOB *hiob)
{
    const SCSI_FIRMWARE_DESCRIPTOR *fw = fwOf(hhcb);
    fw->SCSIhXferAssign(hhcb, idOf(hiob), 0);
    if (fw->SCSIhClearFast20Reg)
        fw->SCSIhClearFast20Reg(hhcb, hiob);
}

// ATN is up; the byte on the bus is taken and the next phase awaited.
// False after BadSeq.
bool atnAckWait(SCSI_HHCB *hhcb)
{
    OSD_OUTEXACT8(hhcb, SCSISIG, PHASE_MSG_IN_ATN);
    ack(hhcb);
    if (SCSIhWait4Req(hhcb) == 0xff) {
        SCSIhBadSeq(hhcb);
        return false;
    }
    OSD_OUTEXACT8(hhcb, SCSISIG, OSD_INEXACT8(hhcb, SCSISIG) & PHASE_MASK);
    return true;
}

// Rejects the incoming message: ATN, then every byte the target still sends
// is taken and dropped until it asks for MESSAGE OUT. False after BadSeq.
bool rejectIncoming(SCSI_HHCB *hhcb)
{
    OSD_OUTEXACT8(hhcb, SCSISIG, PHASE_MSG_IN_ATN);
    HIM_UEXACT8 phase = PHASE_MSG_IN;
    for (int bytes = 0; phase == PHASE_MSG_IN && bytes < MAX_DRAIN; ++bytes) {
        ack(hhcb);
        phase = SCSIhWait4Req(hhcb);
    }
    if (phase != PHASE_MSG_OUT) {
        SCSIhBadSeq(hhcb);
        return false;
    }
    OSD_OUTEXACT8(hhcb, SCSISIG, PHASE_MSG_OUT);
    OSD_OUTEXACT8(hhcb, SSTAT1, CLR_ATN);
    OSD_OUTEXACT8(hhcb, BUSDATA, MSG_REJECT);
    return true;
}

// The target answered our request with MESSAGE REJECT at once: BUSLINES
// shows it, not yet taken.
bool rejectedAtOnce(HIM_UEXACT8 phase, SCSI_HHCB *hhcb)
{
    return phase == PHASE_MSG_IN && OSD_INEXACT8(hhcb, BUSLINES) == MSG_REJECT;
}

// Rejects a too slow answer to our own request: we go on as before it.
void rejectAnswer(SCSI_HHCB *hhcb, SCSI_HIOB *hiob)
{
    if (!rejectIncoming(hhcb))
        return;
    if (SCSIhWait4Req(hhcb) == 0xff) {
        SCSIhBadSeq(hhcb);
        return;
    }
    restartSiostr3(hhcb);
    hiob->hiobReserve.negoState = SCSI_NEGOSTATE_IDLE;
}

void put(SCSI_HIOB *hiob, std::initializer_list<HIM_UEXACT8> bytes)
{
    int i = 0;
    for (HIM_UEXACT8 b : bytes)
        hiob->hiobReserve.workArea[i++] = b;
}

// Width we take for a target's request: 0 or 1.
HIM_UEXACT8 respondWidth(SCSI_HHCB *hhcb, SCSI_DEVICE &d, HIM_UEXACT8 theirs)
{
    if (!d.flags.setForWide) {
        d.scsiOption &= static_cast<HIM_UEXACT8>(~SCSI_OPTION_WIDE);
        return 0;
    }
    if (d.flags2.suppressNego)
        return 0;
    HIM_UEXACT8 w =
        (OSD_INEXACT8(hhcb, SBLKCTL) & SELWIDE) && (d.scsiOption & SCSI_OPTION_WIDE) ? 1 : 0;
    return theirs < w ? theirs : w;
}

// Period and offset we take for a target's request.
void respondRate(SCSI_HHCB *hhcb, SCSI_HIOB *hiob, HIM_UEXACT8 theirPeriod, HIM_UEXACT8 theirOffset,
                 HIM_UEXACT8 &p, HIM_UEXACT8 &f)
{
    SCSI_DEVICE &d = dev(hiob);
    p = SCSIhQVXLanternGetXferPeriod(hhcb, hiob);
    f = 0;
    if (theirOffset) {
        HIM_UEXACT8 mine = SCSIhQVXHarrowGetScsiOffset(hiob);
        f = mine < theirOffset ? mine : theirOffset;
        if (theirPeriod > SCSIhQVXLanternMaxSyncPeriod(hhcb, idOf(hiob)))
            f = 0;
        else if (theirPeriod > p)
            p = theirPeriod;
    }
    if (d.flags2.suppressNego || !(d.scsiOption & SCSI_OPTION_SYNC))
        f = 0;
    if (!d.flags.setForSync) {
        f = 0;
        SCSIhQVXHarrowClearScsiOffset(hiob);
    }
}

void respondDone(SCSI_HHCB *hhcb, SCSI_HIOB *hiob, HIM_UEXACT8 state)
{
    OSD_OUTEXACT8(hhcb, SCSISIG, PHASE_MSG_IN_ATN); // the target then asks for our answer
    hiob->hiobReserve.ackLastMsg = 1;
    hhcb->hhcbReserve.flags.respondToWideOrSynch = 1;
    hiob->hiobReserve.negoState = state;
}

int replyLength(HIM_UEXACT8 state)
{
    switch (state) {
    case SCSI_NEGOSTATE_SDTR_REPLY:
        return 5;
    case SCSI_NEGOSTATE_WDTR_REPLY:
        return 4;
    case SCSI_NEGOSTATE_PPR_REPLY:
        return 8;
    default:
        return 0;
    }
}

// Sends the answer prepared for the target's own request.
void sendReply(SCSI_HHCB *hhcb, SCSI_HIOB *hiob, int length)
{
    SCSI_HIOB_RESERVE &r = hiob->hiobReserve;
    SCSIhSendMessage(hhcb, hiob, length);
    r.negoState = SCSI_NEGOSTATE_IDLE;
    r.replySent = r.workArea[2];
}

// The target refused our answer to its request. It has gone back to the
// defaults for what the request was about: asynchronous (SDTR keeps the
// width), and narrow without DT after WDTR or PPR. The chip is set so at
// once, and the next command negotiates again, as after any failed
// negotiation.
void answerRefused(SCSI_HHCB *hhcb, SCSI_HIOB *hiob)
{
    SCSI_DEVICE &d = dev(hiob);
    const HIM_UEXACT8 id = idOf(hiob);
    const SCSI_FIRMWARE_DESCRIPTOR *fw = fwOf(hhcb);
    const HIM_UEXACT16 now = fw->SCSIhGetXfer(hhcb, id);
    const bool keepWide = hiob->hiobReserve.replySent == EXT_SDTR && now != SCSI_XFER_NEGO_PENDING;
    hiob->hiobReserve.replySent = 0;
    d.flags2.negotiateDtc = 0;
    d.flags.wasSyncXfer = 0;
    if (!keepWide)
        d.flags.wasWideXfer = 0;
    assign(hhcb, id, keepWide ? static_cast<HIM_UEXACT16>(now & SCSI_OPTION_WIDE) : 0);
    if (d.scsiOption & (SCSI_OPTION_WIDE | SCSI_OPTION_SYNC))
        fw->SCSIhXferAssign(hhcb, id, SCSI_XFER_NEGO_PENDING);
}

} // namespace

void SCSIhSendMessage(SCSI_HHCB *hhcb, SCSI_HIOB *hiob, int count)
{
    hiob->hiobReserve.replySent = 0;
    if (count <= 0 || count > MAX_STORED || SCSIhWait4Req(hhcb) != PHASE_MSG_OUT)
        return;
    const HIM_UEXACT8 c0 = OSD_INEXACT8(hhcb, XFERCNT0), c1 = OSD_INEXACT8(hhcb, XFERCNT1),
                      c2 = OSD_INEXACT8(hhcb, XFERCNT2);
    auto restore = [&] {
        OSD_OUTEXACT8(hhcb, XFERCNT0, c0);
        OSD_OUTEXACT8(hhcb, XFERCNT1, c1);
        OSD_OUTEXACT8(hhcb, XFERCNT2, c2);
    };
    const HIM_UEXACT8 *m = hiob->hiobReserve.workArea;
    for (int i = 0; i < count - 1; ++i) {
        OSD_OUTEXACT8(hhcb, BUSDATA, m[i]);
        HIM_UEXACT8 phase = SCSIhWait4Req(hhcb);
        if (phase == 0xff) {
            SCSIhBadSeq(hhcb);
            return;
        }
        if (phase != PHASE_MSG_OUT) {
            OSD_OUTEXACT8(hhcb, SSTAT1, CLR_ATN);
            restore();
            return;
        }
    }
    OSD_OUTEXACT8(hhcb, SSTAT1, CLR_ATN); // ATN goes before the last byte
    OSD_OUTEXACT8(hhcb, BUSDATA, m[count - 1]);
    for (HIM_UINT32 i = 0; i < SCSI_MAX_POLLS && (OSD_INEXACT8(hhcb, SCSISIG) & ACKI); ++i)
        OSDTimer(hhcb);
    restore();
}

int SCSIhReceiveMessage(SCSI_HHCB *hhcb, SCSI_HIOB *hiob, int count)
{
    if (count > MAX_STORED)
        count = MAX_STORED;
    int got = 0;
    while (got < count) {
        HIM_UEXACT8 phase = SCSIhWait4Req(hhcb);
        if (phase == 0xff) {
            SCSIhBadSeq(hhcb);
            return got;
        }
        if (phase != PHASE_MSG_IN) {
            if ((OSD_INEXACT8(hhcb, SCSISIG) & 0xf0) == (PHASE_MSG_OUT | ATN)) {
                // The byte had bad parity: tell the target.
                OSD_OUTEXACT8(hhcb, SSTAT1, CLR_ATN);
                OSD_OUTEXACT8(hhcb, SCSISIG, PHASE_MSG_OUT);
                OSD_OUTEXACT8(hhcb, SXFRCTL1,
                              OSD_INEXACT8(hhcb, SXFRCTL1) &
                                  static_cast<HIM_UEXACT8>(~PARITY_ENABLE));
                OSD_OUTEXACT8(hhcb, SXFRCTL1, OSD_INEXACT8(hhcb, SXFRCTL1) | PARITY_ENABLE);
                OSD_OUTEXACT8(hhcb, CLRINTSTAT, SCSIINT);
                OSD_OUTEXACT8(hhcb, SXFRCTL0, OSD_INEXACT8(hhcb, SXFRCTL0) & 0xf7);
                OSD_OUTEXACT8(hhcb, BUSDATA, MSG_PARITY_ERROR);
                OSD_OUTEXACT8(hhcb, SXFRCTL0, OSD_INEXACT8(hhcb, SXFRCTL0) | 0x08);
            }
            return got;
        }
        hiob->hiobReserve.workArea[got] = OSD_INEXACT8(hhcb, BUSLINES);
        if (++got < count)
            ack(hhcb);
    }
    return got;
}

void SCSIhInitiatePPR(SCSI_HHCB *hhcb, SCSI_HIOB *hiob)
{
    SCSI_DEVICE &d = dev(hiob);
    hiob->hiobReserve.negoState = SCSI_NEGOSTATE_PPR_SENT;
    HIM_UEXACT8 period = SCSIhQVXLanternGetXferPeriod(hhcb, hiob);
    HIM_UEXACT8 offset = 0;
    if (d.scsiOption & SCSI_OPTION_SYNC) {
        if (d.flags.setForSync)
            offset = SCSIhQVXHarrowGetScsiOffset(hiob);
        else
            SCSIhQVXHarrowClearScsiOffset(hiob);
    }
    HIM_UEXACT8 width = 0;
    if (d.scsiOption & SCSI_OPTION_WIDE) {
        if (d.flags.setForWide)
            width = 1;
        else
            d.scsiOption &= static_cast<HIM_UEXACT8>(~SCSI_OPTION_WIDE);
    }
    HIM_UEXACT8 options = 0;
    if (offset && width && d.flags2.negotiateDtc)
        options = 0x02; // DT_REQ
    else if (period < 10)
        period = 10; // factor 9 is a DT period
    put(hiob, {MSG_EXTENDED, 6, EXT_PPR, period, 0, offset, width, options});
    SCSIhSendMessage(hhcb, hiob, 8);
}

void SCSIhInitiateWide(SCSI_HHCB *hhcb, SCSI_HIOB *hiob)
{
    SCSI_DEVICE &d = dev(hiob);
    hiob->hiobReserve.negoState = SCSI_NEGOSTATE_WDTR_SENT;
    HIM_UEXACT8 width = 1;
    if (!d.flags.setForWide) {
        width = 0;
        d.scsiOption &= static_cast<HIM_UEXACT8>(~SCSI_OPTION_WIDE);
    }
    put(hiob, {MSG_EXTENDED, 2, EXT_WDTR, width});
    SCSIhSendMessage(hhcb, hiob, 4);
}

void SCSIhInitiateSync(SCSI_HHCB *hhcb, SCSI_HIOB *hiob, HIM_UEXACT8 offset)
{
    SCSI_DEVICE &d = dev(hiob);
    hiob->hiobReserve.negoState = SCSI_NEGOSTATE_SDTR_SENT;
    HIM_UEXACT8 period = SCSIhQVXLanternGetXferPeriod(hhcb, hiob);
    if (!d.flags.setForSync) {
        offset = 0;
        SCSIhQVXHarrowClearScsiOffset(hiob);
    }
    put(hiob, {MSG_EXTENDED, 3, EXT_SDTR, period, offset});
    SCSIhSendMessage(hhcb, hiob, 5);
    HIM_UEXACT8 phase = SCSIhWait4Req(hhcb);
    if (phase == 0xff) {
        SCSIhBadSeq(hhcb);
        return;
    }
    if (!rejectedAtOnce(phase, hhcb))
        return;
    // The target stays asynchronous. Nothing more is negotiated in this HIOB,
    // so an SDTR the target sends later is its own request and gets answered.
    OSD_OUTEXACT8(hhcb, SCSISIG, PHASE_MSG_IN);
    ack(hhcb);
    if (SCSIhWait4Req(hhcb) == 0xff) {
        SCSIhBadSeq(hhcb);
        return;
    }
    OSD_OUTEXACT8(hhcb, SCSISIG, OSD_INEXACT8(hhcb, SCSISIG) & PHASE_MASK);
    hiob->hiobReserve.negoState = SCSI_NEGOSTATE_IDLE;
}

void SCSIhNegotiateWideOrSync(SCSI_HHCB *hhcb, SCSI_HIOB *hiob)
{
    SCSI_DEVICE &d = dev(hiob);
    if (d.scsiOption & SCSI_OPTION_WIDE) {
        SCSIhInitiateWide(hhcb, hiob);
        HIM_UEXACT8 phase = SCSIhWait4Req(hhcb);
        if (phase == 0xff) {
            SCSIhBadSeq(hhcb);
            return;
        }
        if (!rejectedAtOnce(phase, hhcb))
            return;
        if (!(d.scsiOption & SCSI_OPTION_SYNC)) {
            ack(hhcb);
            hiob->hiobReserve.negoState = SCSI_NEGOSTATE_IDLE;
            return;
        }
        if (!atnAckWait(hhcb))
            return;
    }
    SCSIhInitiateSync(hhcb, hiob, SCSIhQVXHarrowGetScsiOffset(hiob));
}

void SCSIhNegotiate(SCSI_HHCB *hhcb, SCSI_HIOB *hiob)
{
    SCSI_DEVICE &d = dev(hiob);
    restartSiostr3(hhcb);
    if ((OSD_INEXACT8(hhcb, SCSISIG) & PHASE_MASK) != PHASE_MSG_OUT) {
        asyncNarrow(hhcb, hiob);
        return;
    }
    if (int n = replyLength(hiob->hiobReserve.negoState)) {
        sendReply(hhcb, hiob, n);
        return;
    }
    asyncNarrow(hhcb, hiob); // until agreed
    d.flags2.negotiateDtc = 0;
    bool ppr = hhcb->hardwareMode == SCSI_HMODE_LANTERN && (d.harScsiRate & 0x40) &&
               !(d.harScsiRate & 0x10) && d.flags.dtcSupport;
    if (ppr && hhcb->OEMHardware == 1)
        ppr = !(OSD_INEXACT8(hhcb, SSTAT2) & 0x10) && !(OSD_INEXACT8(hhcb, SBLKCTL) & 0x04) &&
              d.flags.setForSync && d.flags.setForWide;
    if (ppr) {
        d.flags2.negotiateDtc = 1;
        SCSIhInitiatePPR(hhcb, hiob);
        HIM_UEXACT8 phase = SCSIhWait4Req(hhcb);
        if (phase == 0xff) {
            SCSIhBadSeq(hhcb);
            return;
        }
        if (!rejectedAtOnce(phase, hhcb))
            return; // the answer comes with the next message interrupt
        if (!(d.scsiOption & (SCSI_OPTION_WIDE | SCSI_OPTION_SYNC))) {
            ack(hhcb);
            hiob->hiobReserve.negoState = SCSI_NEGOSTATE_IDLE;
            return;
        }
        if (!atnAckWait(hhcb))
            return;
        d.flags2.negotiateDtc = 0;
    }
    SCSIhNegotiateWideOrSync(hhcb, hiob);
}

void SCSIhVerifyPPRResponse(SCSI_HHCB *hhcb, SCSI_HIOB *hiob)
{
    SCSI_DEVICE &d = dev(hiob);
    const HIM_UEXACT8 id = idOf(hiob);
    const HIM_UEXACT8 *m =
        hiob->hiobReserve.workArea; // code, period, reserved, offset, width, options
    HIM_UEXACT16 o = fwOf(hhcb)->SCSIhGetXfer(hhcb, id);
    d.flags2.negotiateDtc = (m[5] & 0x0f) == 0x02 ? 1 : 0;
    if (m[4]) {
        o |= SCSI_OPTION_WIDE;
    } else {
        o &= static_cast<HIM_UEXACT16>(~SCSI_OPTION_WIDE);
        d.flags2.negotiateDtc = 0;
    }
    if (m[3] && m[1] > SCSIhQVXLanternMaxSyncPeriod(hhcb, id)) {
        rejectAnswer(hhcb, hiob);
        return;
    }
    o = static_cast<HIM_UEXACT16>((o & SCSI_OPTION_WIDE) |
                                  SCSIhQVXLanternCalcScsiRate(hhcb, id, m[1], m[3]));
    assign(hhcb, id, o);
    hiob->hiobReserve.ackLastMsg = 1;
    hiob->hiobReserve.negoState = SCSI_NEGOSTATE_IDLE;
}

void SCSIhVerifyWideResponse(SCSI_HHCB *hhcb, SCSI_HIOB *hiob)
{
    SCSI_DEVICE &d = dev(hiob);
    const HIM_UEXACT8 id = idOf(hiob);
    restartSiostr3(hhcb);
    HIM_UEXACT16 o = fwOf(hhcb)->SCSIhGetXfer(hhcb, id);
    if (hiob->hiobReserve.workArea[1])
        o |= SCSI_OPTION_WIDE;
    else
        o &= static_cast<HIM_UEXACT16>(~SCSI_OPTION_WIDE);
    const HIM_UEXACT8 offset = SCSIhQVXHarrowGetScsiOffset(hiob); // for the SDTR that follows
    assign(hhcb, id, o);
    if (d.scsiOption & SCSI_OPTION_SYNC) {
        if (!atnAckWait(hhcb))
            return;
        SCSIhInitiateSync(hhcb, hiob, offset);
    } else {
        ack(hhcb);
        hiob->hiobReserve.negoState = SCSI_NEGOSTATE_IDLE;
    }
}

void SCSIhVerifySyncResponse(SCSI_HHCB *hhcb, SCSI_HIOB *hiob)
{
    const HIM_UEXACT8 id = idOf(hiob);
    const HIM_UEXACT8 *m = hiob->hiobReserve.workArea; // code, period, offset
    if (m[2] && m[1] > SCSIhQVXLanternMaxSyncPeriod(hhcb, id)) {
        rejectAnswer(hhcb, hiob);
        return;
    }
    const SCSI_FIRMWARE_DESCRIPTOR *fw = fwOf(hhcb);
    HIM_UEXACT16 o = fw->SCSIhGetXfer(hhcb, id);
    o |= SCSIhQVXLanternCalcScsiRate(hhcb, id, m[1], m[2]);
    assign(hhcb, id, o);
    if (fw->SCSIhLogFast20Map)
        fw->SCSIhLogFast20Map(hhcb, id, m[1]);
    hiob->hiobReserve.ackLastMsg = 1;
    hiob->hiobReserve.negoState = SCSI_NEGOSTATE_IDLE;
}

void SCSIhRespondToWide(SCSI_HHCB *hhcb, SCSI_HIOB *hiob)
{
    SCSI_DEVICE &d = dev(hiob);
    const HIM_UEXACT8 w = respondWidth(hhcb, d, hiob->hiobReserve.workArea[1]);
    HIM_UEXACT16 o = 0;
    if (w) {
        o = SCSI_OPTION_WIDE;
        d.scsiOption |= SCSI_OPTION_WIDE;
    }
    assign(hhcb, idOf(hiob), o); // a width agreement leaves the target asynchronous
    put(hiob, {MSG_EXTENDED, 2, EXT_WDTR, w});
    d.flags.wasWideXfer = w ? 1 : 0;
    respondDone(hhcb, hiob, SCSI_NEGOSTATE_WDTR_REPLY);
}

void SCSIhRespondToSync(SCSI_HHCB *hhcb, SCSI_HIOB *hiob)
{
    SCSI_DEVICE &d = dev(hiob);
    const SCSI_FIRMWARE_DESCRIPTOR *fw = fwOf(hhcb);
    const HIM_UEXACT8 id = idOf(hiob);
    const HIM_UEXACT16 now = fw->SCSIhGetXfer(hhcb, id);
    HIM_UEXACT16 o = now == SCSI_XFER_NEGO_PENDING ? 0 : (now & SCSI_OPTION_WIDE);
    // An SDTR agreement is single-transition: a DT rate left from an earlier
    // PPR would clock data the target does not expect.
    d.flags2.negotiateDtc = 0;
    HIM_UEXACT8 p, f;
    respondRate(hhcb, hiob, hiob->hiobReserve.workArea[1], hiob->hiobReserve.workArea[2], p, f);
    o |= SCSIhQVXLanternCalcScsiRate(hhcb, id, p, f);
    assign(hhcb, id, o);
    if (fw->SCSIhLogFast20Map)
        fw->SCSIhLogFast20Map(hhcb, id, p);
    put(hiob, {MSG_EXTENDED, 3, EXT_SDTR, p, f});
    d.flags.wasSyncXfer = (f & 0x7f) ? 1 : 0;
    respondDone(hhcb, hiob, SCSI_NEGOSTATE_SDTR_REPLY);
}

void SCSIhRespondToPPR(SCSI_HHCB *hhcb, SCSI_HIOB *hiob)
{
    SCSI_DEVICE &d = dev(hiob);
    const HIM_UEXACT8 id = idOf(hiob);
    const HIM_UEXACT8 *m =
        hiob->hiobReserve.workArea; // code, period, reserved, offset, width, options
    HIM_UEXACT8 dt = 0;
    d.flags2.negotiateDtc = 0;
    if ((m[5] & 0x0f) == 0x02 && hhcb->hardwareMode == SCSI_HMODE_LANTERN) {
        dt = 0x02;
        d.flags2.negotiateDtc = 1;
    }
    const HIM_UEXACT8 w = respondWidth(hhcb, d, m[4]);
    if (!w) {
        dt = 0;
        d.flags2.negotiateDtc = 0;
    }
    HIM_UEXACT8 p, f;
    respondRate(hhcb, hiob, m[1], m[3], p, f);
    if (!f)
        dt = 0;
    if (w)
        d.scsiOption |= SCSI_OPTION_WIDE;
    const HIM_UEXACT16 o = static_cast<HIM_UEXACT16>((w ? SCSI_OPTION_WIDE : 0) |
                                                     SCSIhQVXLanternCalcScsiRate(hhcb, id, p, f));
    assign(hhcb, id, o);
    put(hiob, {MSG_EXTENDED, 6, EXT_PPR, p, 0, f, w, dt});
    d.flags.wasWideXfer = w ? 1 : 0;
    d.flags.wasSyncXfer = (f & 0x7f) ? 1 : 0;
    respondDone(hhcb, hiob, SCSI_NEGOSTATE_PPR_REPLY);
}

void SCSIhExtMsgi(SCSI_HHCB *hhcb, SCSI_HIOB *hiob)
{
    const SCSI_FIRMWARE_DESCRIPTOR *fw = fwOf(hhcb);
    SCSI_HIOB_RESERVE &r = hiob->hiobReserve;
    r.replySent = 0; // the target went on with a message of its own
    const int n = OSD_INEXACT8(hhcb, fw->PassToDriver);
    // The length comes from the target: only the lengths the codes define
    // are stored; anything else is rejected and its bytes are dropped.
    if (n == 0 || n > MAX_STORED) {
        r.ackLastMsg = 0;
        rejectIncoming(hhcb);
        return;
    }
    if (SCSIhReceiveMessage(hhcb, hiob, n) < n) {
        // Cut short by a phase change: every byte received was taken already.
        r.ackLastMsg = 0;
        return;
    }
    const HIM_UEXACT8 code = r.workArea[0];
    if (definedLength(code) != n) {
        r.ackLastMsg = 0;
        rejectIncoming(hhcb);
        return;
    }
    if (code == EXT_MDP) {
        fw->SCSIhModifyDataPtr(hhcb, hiob);
        return;
    }
    switch (r.negoState) {
    case SCSI_NEGOSTATE_SDTR_SENT:
        if (code == EXT_SDTR)
            SCSIhVerifySyncResponse(hhcb, hiob);
        return;
    case SCSI_NEGOSTATE_WDTR_SENT:
        if (code == EXT_WDTR)
            SCSIhVerifyWideResponse(hhcb, hiob);
        return;
    case SCSI_NEGOSTATE_PPR_SENT:
        if (code == EXT_PPR)
            SCSIhVerifyPPRResponse(hhcb, hiob);
        return;
    default:
        break;
    }
    if (code == EXT_WDTR)
        SCSIhRespondToWide(hhcb, hiob);
    else if (code == EXT_SDTR)
        SCSIhRespondToSync(hhcb, hiob);
    else if (code == EXT_PPR)
        SCSIhRespondToPPR(hhcb, hiob);
}

void SCSIhHandleMsgIn(SCSI_HHCB *hhcb, SCSI_HIOB *hiob)
{
    const SCSI_FIRMWARE_DESCRIPTOR *fw = fwOf(hhcb);
    SCSI_HIOB_RESERVE &r = hiob->hiobReserve;
    if (OSD_INEXACT8(hhcb, SCSISIG) & ATN) {
        ack(hhcb);
        return;
    }
    const HIM_UEXACT8 message = OSD_INEXACT8(hhcb, BUSLINES);
    // A MESSAGE REJECT refers to the last message we sent: once the target
    // says anything else, our answer stood.
    if (message != MSG_REJECT)
        r.replySent = 0;
    switch (message) {
    case MSG_REJECT:
        if (r.replySent) {
            answerRefused(hhcb, hiob);
            ack(hhcb);
        } else if (OSD_INEXACT8(hhcb, fw->ScsiDatlImage) & 0xa0) { // IDENTIFY or the tag refused
            OSD_OUTEXACT8(hhcb, SCSISIG, PHASE_MSG_IN_ATN);
            ack(hhcb);
            SCSIhAbortTarget(hhcb, hiob);
        } else {
            ack(hhcb);
        }
        return;
    case MSG_EXTENDED: {
        ack(hhcb);
        if (SCSIhReceiveMessage(hhcb, hiob, 1) != 1)
            return;
        const HIM_UEXACT8 length = r.workArea[0];
        ack(hhcb);
        OSD_OUTEXACT8(hhcb, fw->PassToDriver, length);
        r.ackLastMsg = 0;
        SCSIhExtMsgi(hhcb, hiob);
        if (r.ackLastMsg == 1)
            ack(hhcb);
        return;
    }
    case MSG_IGNORE_WIDE_RESIDUE: {
        ack(hhcb);
        if (SCSIhWait4Req(hhcb) == 0xff) {
            SCSIhBadSeq(hhcb);
            return;
        }
        const HIM_UEXACT8 count = OSD_INEXACT8(hhcb, BUSLINES);
        if (count)
            SCSIhQVXHarrowIgnoreWideResCalc(hhcb, hiob, count);
        ack(hhcb);
        return;
    }
    default:
        rejectIncoming(hhcb);
        return;
    }
}

void SCSIhHandleMsgOut(SCSI_HHCB *hhcb, SCSI_HIOB *hiob)
{
    SCSI_HIOB_RESERVE &r = hiob->hiobReserve;
    OSD_OUTEXACT8(hhcb, SCSISIG, PHASE_MSG_OUT);
    r.replySent = 0;
    if (!(OSD_INEXACT8(hhcb, SCSISIG) & ATN)) {
        OSD_OUTEXACT8(hhcb, BUSDATA, MSG_NOP);
    } else if (int n = replyLength(r.negoState)) {
        sendReply(hhcb, hiob, n);
    } else {
        // The error message the parity handler chose; parity checking back on.
        OSD_OUTEXACT8(hhcb, SXFRCTL1,
                      OSD_INEXACT8(hhcb, SXFRCTL1) & static_cast<HIM_UEXACT8>(~PARITY_ENABLE));
        OSD_OUTEXACT8(hhcb, SXFRCTL1, OSD_INEXACT8(hhcb, SXFRCTL1) | PARITY_ENABLE);
        OSD_OUTEXACT8(hhcb, SSTAT1, 0x44);
        OSD_OUTEXACT8(hhcb, CLRINTSTAT, SCSIINT);
        OSD_OUTEXACT8(hhcb, BUSDATA, r.workArea[9]);
    }
    for (HIM_UINT32 i = 0; i < 0x800000 && (OSD_INEXACT8(hhcb, SCSISIG) & ACKI); ++i) {
    }
}

static void modifyDataPtr(SCSI_HHCB *hhcb)
{
    if (!rejectIncoming(hhcb))
        return;
    if (SCSIhWait4Req(hhcb) == 0xff) {
        SCSIhBadSeq(hhcb);
        return;
    }
    OSD_OUTEXACT8(hhcb, SEQPC0, 2); // the instruction of Siostr3
    OSD_OUTEXACT8(hhcb, SEQPC1, 0);
}

void SCSIhStandard160mModifyDataPtr(SCSI_HHCB *hhcb, SCSI_HIOB *)
{
    modifyDataPtr(hhcb);
}
void SCSIhSwapping160mModifyDataPtr(SCSI_HHCB *hhcb, SCSI_HIOB *)
{
    modifyDataPtr(hhcb);
}
