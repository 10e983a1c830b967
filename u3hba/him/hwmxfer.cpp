// Rate tables and transfer options: period factors and Lantern rate codes,
// storing a target's option, patching atn_length of built SCBs, FIFO
// thresholds and the IGNORE WIDE RESIDUE adjustment.
#include "hwm.h"

namespace
{
// A DT rate code is not enough: negotiateDtc must also still be set. SCSIhQVXLanternGetXferPeriod
// can clear it, and the same stored rate is then treated as non-DT.
bool dt_mode(const SCSI_DEVICE &d)
{
    return (d.harScsiRate & 0x40) && !(d.harScsiRate & 0x10) && d.flags2.negotiateDtc;
}

SCSI_DEVICE &device_of(SCSI_HIOB *hiob)
{
    return *hiob->unitHandle.targetUnit->deviceTable;
}

// Counts the message bytes to send: one for identify, two more for a queue tag, and one extra when
// negotiation is pending. A tagged request with negotiation pending therefore gets 4, an untagged
// one without it gets 1.
HIM_UEXACT8 atn_length(const SCSI_HIOB *hiob, HIM_UEXACT16 value)
{
    HIM_UEXACT8 n = hiob->flags.tagEnable ? 3 : 1;
    if ((value & 0xff) == SCSI_XFER_NEGO_PENDING)
        n++;
    return n;
}

// The HIOB that owns an SCB number, or the empty value.
SCSI_HIOB *hiob_of_scb(SCSI_HHCB *hhcb, HIM_UEXACT32 scb)
{
    // The array pointer is checked as well, so a lookup before the array exists gives the empty
    // value.
    if (scb >= hhcb->numberScbs || hhcb->hhcbReserve.shareControl.activePtrArray == nullptr)
        return SCSI_EMPTY_HIOB;
    return hhcb->hhcbReserve.shareControl.activePtrArray[scb];
}
} // namespace

// Turns a negotiated period factor and offset into an option word, with the offset in the high
// byte. Factor 10 with offset 0x3f gives 0x3f13, or 0x3f43 for a DT target. The width bit 0x80 is
// not set here.
HIM_UEXACT16 SCSIhQVXLanternCalcScsiRate(SCSI_HHCB *hhcb, HIM_UEXACT8 targetID,
                                         HIM_UEXACT8 periodFactor, HIM_UEXACT8 offset)
{
    bool dt = dt_mode(hhcb->deviceTable[targetID & 0x0f]);
    HIM_UEXACT8 sdr, dtc;
    switch (periodFactor) {
    case 9:
        sdr = 0x16;
        dtc = 0x42;
        break;
    case 10:
        sdr = 0x13;
        dtc = 0x43;
        break;
    case 11:
        sdr = 0x14;
        dtc = 0x44;
        break;
    case 12:
        sdr = 0x15;
        dtc = 0x45;
        break;
    default:
        // Each limit is inclusive, so factor 20 falls in the range ending at 25 and gives 0x18 or
        // 0x48. From there on the DT code stays at 0x48, while the non-DT codes go on down to
        // 0x1c.
        if (periodFactor <= 16) {
            sdr = 0x16;
            dtc = 0x46;
        } else if (periodFactor <= 19) {
            sdr = 0x17;
            dtc = 0x47;
        } else if (periodFactor <= 25) {
            sdr = 0x18;
            dtc = 0x48;
        } else if (periodFactor <= 31) {
            sdr = 0x19;
            dtc = 0x48;
        } else if (periodFactor <= 37) {
            sdr = 0x1a;
            dtc = 0x48;
        } else if (periodFactor <= 43) {
            sdr = 0x1b;
            dtc = 0x48;
        } else {
            sdr = 0x1c;
            dtc = 0x48;
        }
    }
    return static_cast<HIM_UEXACT16>((offset << 8) | (dt ? dtc : sdr));
}

// Goes the other way, from the stored rate to the period factor to offer, with 25 for a code
// outside the tables. It can also change the device entry, so it is more than a lookup.
HIM_UEXACT8 SCSIhQVXLanternGetXferPeriod(SCSI_HHCB *hhcb, SCSI_HIOB *hiob)
{
    SCSI_DEVICE &d = device_of(hiob);
    bool dt = dt_mode(d);
    HIM_UEXACT8 r = d.harScsiRate;
    HIM_UEXACT8 factor = 25;
    if (dt) {
        static const HIM_UEXACT8 f[6] = {9, 10, 11, 12, 16, 19};
        HIM_UEXACT8 code = r & 0x7f;
        if (code >= 0x42 && code <= 0x47)
            factor = f[code - 0x42];
    } else {
        // A DT code is mapped to the non-DT code of the same index: 0x45 becomes 0x15 and yields
        // factor 12. Codes below 0x13 have no entry and are raised to it, so 0x42 ends up as
        // factor 10.
        HIM_UEXACT8 c = static_cast<HIM_UEXACT8>((r & ~0x40) | 0x10);
        if ((c & 0x3f) < 0x13)
            c = 0x13;
        static const HIM_UEXACT8 f[10] = {10, 11, 12, 16, 19, 25, 31, 37, 43, 50};
        HIM_UEXACT8 code = c & 0x7f;
        if (code >= 0x13 && code <= 0x1c)
            factor = f[code - 0x13];
    }
    // When either status bit is set, factors 9 to 11 are held at 12. A DT target also loses
    // negotiateDtc, so a later rate calculation for factor 12 picks 0x15 rather than 0x45.
    bool slow_bus = (OSD_INEXACT8(hhcb, SSTAT2) & 0x10) || (OSD_INEXACT8(hhcb, SBLKCTL) & 0x04);
    if (slow_bus && factor < 12) {
        factor = 12;
        if (dt)
            d.flags2.negotiateDtc = 0;
    }
    return factor;
}

HIM_UEXACT16 SCSIhQVXLanternMaxSyncPeriod(SCSI_HHCB *hhcb, HIM_UEXACT8 targetID)
{
    return dt_mode(hhcb->deviceTable[targetID & 0x0f]) ? 100 : 50;
}

// Marks each target that may use wide (0x80) or synchronous (0x01) transfers as pending, and
// assigns 0 to the rest.
void SCSIhCheckSyncNego(SCSI_HHCB *hhcb)
{
    const SCSI_FIRMWARE_DESCRIPTOR *fw = hhcb->hhcbReserve.firmwareDescriptor;
    for (HIM_UEXACT8 i = 0; i < hhcb->maxDevices; i++)
        fw->SCSIhXferAssign(hhcb, i,
                            (hhcb->deviceTable[i].scsiOption & 0x81) ? SCSI_XFER_NEGO_PENDING : 0);
}

namespace
{
// The option is recorded in every case, but the rate registers are loaded only with a real rate.
// The pending marker is not one, so until negotiation ends the chip keeps the previous rate.
void common_assign(SCSI_HHCB *hhcb, HIM_UEXACT8 targetID, HIM_UEXACT16 value)
{
    hhcb->deviceTable[targetID & 0x0f].xferOptionHost = value;
    if ((value & 0xff) != SCSI_XFER_NEGO_PENDING)
        SCSIhQVXLanternLoadScsiRate(hhcb, targetID, value);
}

bool same_target(SCSI_HIOB *hiob, HIM_UEXACT8 targetID)
{
    // Both the empty value and null are ruled out before the target unit is dereferenced.
    return hiob != SCSI_EMPTY_HIOB && hiob != nullptr &&
           hiob->unitHandle.targetUnit->scsiID == targetID;
}
} // namespace

void SCSIhStandard160mCommonXferAssign(SCSI_HHCB *hhcb, HIM_UEXACT8 targetID, HIM_UEXACT16 value)
{
    common_assign(hhcb, targetID, value);
}

void SCSIhSwapping160mCommonXferAssign(SCSI_HHCB *hhcb, HIM_UEXACT8 targetID, HIM_UEXACT16 value)
{
    common_assign(hhcb, targetID, value);
}

// Stores the option and then walks all SCB slots, because requests already built for this target
// carry a message length computed from the earlier option.
void SCSIhHostXferOptAssign(SCSI_HHCB *hhcb, HIM_UEXACT8 targetID, HIM_UEXACT16 value)
{
    const SCSI_FIRMWARE_DESCRIPTOR *fw = hhcb->hhcbReserve.firmwareDescriptor;
    fw->SCSIhCommonXferAssign(hhcb, targetID, value);
    for (HIM_UEXACT32 i = 0; i < hhcb->numberScbs; i++) {
        SCSI_HIOB *h = hiob_of_scb(hhcb, i);
        if (same_target(h, targetID))
            fw->SCSIhUpdateXferOptionHostMem(hhcb, h, value);
    }
}

// Does the same job as SCSIhHostXferOptAssign but follows the chain of queued SCBs from QNextScb,
// leaving requests outside that chain alone.
void SCSIhChkCondXferAssign(SCSI_HHCB *hhcb, HIM_UEXACT8 targetID, HIM_UEXACT16 value)
{
    const SCSI_FIRMWARE_DESCRIPTOR *fw = hhcb->hhcbReserve.firmwareDescriptor;
    fw->SCSIhCommonXferAssign(hhcb, targetID, value);
    // The 8-bit tail counts forward and wraps from 255 to 0, which is why it is compared for
    // inequality. With a tail of 254 and qNewHead at 1, three SCBs are visited.
    HIM_UEXACT8 t = SCSIhQVXHarrowGetQNewTail(hhcb);
    SCSI_HIOB *h = hiob_of_scb(hhcb, OSD_INEXACT8(hhcb, fw->QNextScb));
    // Bounded: the chain holds at most 256 SCBs, whatever the chip reports.
    for (int steps = 0;
         t != hhcb->hhcbReserve.qNewHead && h != SCSI_EMPTY_HIOB && h != nullptr && steps < 256;
         steps++) {
        if (same_target(h, targetID))
            fw->SCSIhUpdateXferOptionHostMem(hhcb, h, value);
        // The link is taken from the host-side descriptor. A missing descriptor, a null link or
        // SCSI_EMPTY_SCBDESC ends the walk through the empty value.
        SCSI_SCB_DESCRIPTOR *next =
            h->scbDescriptor != nullptr ? h->scbDescriptor->queueNext : nullptr;
        h = next != nullptr && next != SCSI_EMPTY_SCBDESC ? hiob_of_scb(hhcb, next->scbNumber)
                                                          : SCSI_EMPTY_HIOB;
        t++;
    }
}

namespace
{
// Rewrites one byte of the SCB image in host memory, not in the chip. A request without a
// descriptor or buffer has no image yet and is skipped.
void patch_atn_length(SCSI_HIOB *hiob, int offset, HIM_UEXACT16 value)
{
    if (hiob->scbDescriptor == nullptr || hiob->scbDescriptor->scbBuffer.virtualAddress == nullptr)
        return;
    static_cast<HIM_UEXACT8 *>(hiob->scbDescriptor->scbBuffer.virtualAddress)[offset] =
        atn_length(hiob, value);
}
} // namespace

void SCSIhStandard160mUpdateXferOptionHostMem(SCSI_HHCB *, SCSI_HIOB *hiob, HIM_UEXACT16 value)
{
    patch_atn_length(hiob, scb_std::atn_length, value);
}

void SCSIhSwapping160mUpdateXferOptionHostMem(SCSI_HHCB *, SCSI_HIOB *hiob, HIM_UEXACT16 value)
{
    patch_atn_length(hiob, scb_swp::atn_length, value);
}

// Returns what common_assign last stored, so the result can be the pending marker instead of a
// rate.
HIM_UEXACT16 SCSIhHostGetOption(SCSI_HHCB *hhcb, HIM_UEXACT8 targetID)
{
    return hhcb->deviceTable[targetID & 0x0f].xferOptionHost;
}

HIM_UEXACT8 SCSIhStandardAdvGetFast20Reg(SCSI_HHCB *, HIM_UEXACT8)
{
    return 0;
}
HIM_UEXACT8 SCSIhSwappingAdvGetFast20Reg(SCSI_HHCB *, HIM_UEXACT8)
{
    return 0;
}

HIM_UEXACT8 SCSIhQVXHarrowGetScsiOffset(SCSI_HIOB *hiob)
{
    return device_of(hiob).harScsiOffset;
}

// Makes the target asynchronous without losing its width: scsiOption 0x81 becomes 0x80, and of the
// offset only bit 7 is kept.
void SCSIhQVXHarrowClearScsiOffset(SCSI_HIOB *hiob)
{
    SCSI_DEVICE &d = device_of(hiob);
    d.scsiOption &= 0xf0;
    d.harScsiOffset &= 0x80;
}

HIM_UEXACT8 SCSIhQVXHarrowWasSyncXfer(HIM_UEXACT8 offset)
{
    // Bit 7 is not part of the offset, so 0x80 counts as asynchronous and 0x8f as synchronous.
    return (offset & 0x7f) ? 1 : 0;
}
HIM_UEXACT8 SCSIhQVXHarrowSetDataFifoThrshDefault(SCSI_HHCB *)
{
    return SCSI_DEFAULT_FIFO_THRESHOLD;
}
HIM_UEXACT8 SCSIhQVXHarrowReadDataFifoThrsh(SCSI_HHCB *hhcb)
{
    return OSD_INEXACT8(hhcb, FIFOTHRESH);
}
// The value comes from the HHCB, so callers set hhcb->threshold first.
void SCSIhQVXHarrowUpdateDataFifoThrsh(SCSI_HHCB *hhcb)
{
    OSD_OUTEXACT8(hhcb, FIFOTHRESH, hhcb->threshold);
}

// Takes back count bytes that the target declared invalid: the remaining length grows and the host
// address moves back by the same amount. With a count of 1, length 0x1ff becomes 0x200 and address
// 0x1001 becomes 0x1000.
void SCSIhQVXHarrowIgnoreWideResCalc(SCSI_HHCB *hhcb, SCSI_HIOB *hiob, HIM_UEXACT8 count)
{
    const SCSI_FIRMWARE_DESCRIPTOR *fw = hhcb->hhcbReserve.firmwareDescriptor;
    HIM_UEXACT8 r = fw->RescntBase;
    HIM_UEXACT32 c = 0;
    // The residual count is three bytes wide, low byte first, matching the three bytes the length
    // hooks write.
    for (int i = 0; i < 3; i++)
        c |= HIM_UEXACT32{OSD_INEXACT8(hhcb, static_cast<HIM_UEXACT8>(r + i))} << (8 * i);
    c += count;
    fw->SCSIhUpdateSGLength(hhcb, c);
    // The adjusted residual is recomputed by the length check whenever it is
    // reported, so the count kept here is left as it was.
    (void)hiob;
    HIM_UEXACT32 a = 0;
    for (int i = 0; i < 4; i++)
        a |= HIM_UEXACT32{OSD_INEXACT8(hhcb, static_cast<HIM_UEXACT8>(HOSTADDR0 + i))} << (8 * i);
    a -= count;
    fw->SCSIhUpdateSGAddress(hhcb, a);
}

namespace
{
// Writes the low n bytes of value, lowest first, into the SCB that SCBPTR currently selects; the
// caller must have chosen it. With n of 3, 0x012345 goes out as 45, 23, 01, and bits above 23 are
// dropped.
void put_bytes(SCSI_HHCB *hhcb, int scbOffset, HIM_UEXACT32 value, int n)
{
    for (int i = 0; i < n; i++)
        OSD_OUTEXACT8(hhcb, static_cast<HIM_UEXACT8>(SCBDATA + scbOffset + i),
                      static_cast<HIM_UEXACT8>(value >> (8 * i)));
}
} // namespace

void SCSIhStandard160mUpdateSGLength(SCSI_HHCB *hhcb, HIM_UEXACT32 value)
{
    put_bytes(hhcb, scb_std::slength0, value, 3);
}
void SCSIhSwapping160mUpdateSGLength(SCSI_HHCB *hhcb, HIM_UEXACT32 value)
{
    put_bytes(hhcb, scb_swp::slength0, value, 3);
}
void SCSIhStandard160mUpdateSGAddress(SCSI_HHCB *hhcb, HIM_UEXACT32 value)
{
    put_bytes(hhcb, scb_std::saddress0, value, 4);
}
void SCSIhSwapping160mUpdateSGAddress(SCSI_HHCB *hhcb, HIM_UEXACT32 value)
{
    put_bytes(hhcb, scb_swp::saddress0, value, 4);
}
