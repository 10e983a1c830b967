// Hardware initialisation and termination: bring a configured adapter to the
// running state with its sequencer program loaded and verified.
#include "hwm.h"

namespace
{
HIM_UEXACT8 board_request(SCSI_HHCB *hhcb)
{
    return hhcb->hardwareMode == SCSI_HMODE_LANTERN ? BRDREQ_LANTERN : BRDREQ_OTHER;
}
} // namespace

int SCSIHInitialize(SCSI_HHCB *hhcb)
{
    const SCSI_FIRMWARE_DESCRIPTOR *fw = hhcb->hhcbReserve.firmwareDescriptor;
    SCSIhWriteHCNTRL(hhcb, PAUSE);
    if (fw->SCSIhConfigureScbRam != nullptr)
        fw->SCSIhConfigureScbRam(hhcb);
    if (hhcb->hardwareMode == SCSI_HMODE_LANTERN) {
        HIM_UEXACT8 sfunct = OSD_INEXACT8(hhcb, SFUNCT);
        OSD_OUTEXACT8(hhcb, SFUNCT, static_cast<HIM_UEXACT8>(sfunct | 0x80));
        OSD_OUTEXACT8(hhcb, OPTIONMODE,
                      static_cast<HIM_UEXACT8>(OSD_INEXACT8(hhcb, OPTIONMODE) | 0xdc));
        OSD_OUTEXACT8(hhcb, SFUNCT, sfunct);
    }
    if (fw->SCSIhSetupSequencer(hhcb) != 0)
        return -1;
    SCSIhResetChannelHardware(hhcb);
    fw->SCSIhResetSoftware(hhcb);
    SCSIhInitializeHardware(hhcb);
    if (hhcb->flags.resetSCSI) {
        if (SCSIhResetScsi(hhcb) != 0)
            return -1;
        SCSIhDelayCount500us(hhcb, hhcb->resetDelay * 2);
    } else {
        SCSIhQVXHarrowWaitForBusStable(hhcb);
    }
    SCSIhStartToRunSequencer(hhcb);
    OSD_SYNCHRONIZE_IOS(hhcb);
    return 0;
}

void SCSIhInitializeHardware(SCSI_HHCB *hhcb)
{
    OSD_OUTEXACT8(hhcb, OWNID, hhcb->hostScsiID);
    HIM_UEXACT8 sblkctl = OSD_INEXACT8(hhcb, SBLKCTL) & 0x3f;
    if (hhcb->hardwareMode == SCSI_HMODE_HARROW && hhcb->flags2.autoFlushHWProblem)
        sblkctl |= AUTOFLUSHDIS;
    OSD_OUTEXACT8(hhcb, SBLKCTL, sblkctl);
    SCSIhQVXHarrowUpdateDataFifoThrsh(hhcb);
    OSD_OUTEXACT8(hhcb, SXFRCTL0, 0x80);
    SCSIhQVXLanternUpdateCacheThEn(hhcb);
    if (hhcb->flags2.updateTermLevel) {
        HIM_UEXACT32 v = OSDReadPciConfiguration(hhcb, 0x40);
        v = hhcb->flags2.terminationLevel ? (v | 0x02) : (v & ~HIM_UEXACT32{0x02});
        OSDWritePciConfiguration(hhcb, 0x40, v);
    }
    SCSIhQVXHarrowProcessAutoTerm(hhcb);
    if (hhcb->flags2.chipReset)
        OSD_OUTEXACT8(hhcb, SXFRCTL1, STPWEN);
    HIM_UEXACT8 sx1 = static_cast<HIM_UEXACT8>(ENSTIMER | ACTNEGEN | (hhcb->flags.selTimeout << 3));
    if (hhcb->flags.scsiParity)
        sx1 |= ENSPCHK;
    if (hhcb->flags.terminationLow)
        sx1 |= STPWEN;
    OSD_OUTEXACT8(hhcb, SXFRCTL1, sx1);
    SCSIhQVXHarrowUpdateExtTerm(hhcb);
    const SCSI_FIRMWARE_DESCRIPTOR *fw = hhcb->hhcbReserve.firmwareDescriptor;
    if (fw->SCSIhClearAllFast20Reg != nullptr)
        fw->SCSIhClearAllFast20Reg(hhcb);
}

void SCSIhQVXLanternUpdateCacheThEn(SCSI_HHCB *hhcb)
{
    SCSIhPauseBracket pause(hhcb);
    hhcb->flags.cacheThEn = 1;
    hhcb->flags2.cacheThEnAdjustable = 1;
    OSD_OUTEXACT8(hhcb, SCBRAMCTL,
                  static_cast<HIM_UEXACT8>(OSD_INEXACT8(hhcb, SCBRAMCTL) | CACHETHEN));
}

void SCSIhQVXHarrowProcessAutoTerm(SCSI_HHCB *hhcb)
{
    if (hhcb->flags.autoTermination) {
        HIM_UEXACT8 r = SCSIhCableSense(hhcb);
        hhcb->flags.terminationLow = (r >> 3) & 1;
        hhcb->flags.terminationHigh = (r >> 4) & 1;
        if (hhcb->flags.secondaryAutoTerm) {
            hhcb->flags.secondaryTermLow = (r >> 5) & 1;
            hhcb->flags.secondaryTermHigh = (r >> 6) & 1;
        }
    } else if (hhcb->flags.secondaryAutoTerm) {
        HIM_UEXACT8 r = SCSIhCableSense(hhcb);
        hhcb->flags.secondaryTermLow = (r >> 5) & 1;
        hhcb->flags.secondaryTermHigh = (r >> 6) & 1;
    }
}

HIM_UEXACT8 SCSIhCableSense(SCSI_HHCB *hhcb)
{
    HIM_UEXACT8 request = board_request(hhcb);
    HIM_UEXACT8 seectl = OSD_INEXACT8(hhcb, SEECTL);
    OSD_OUTEXACT8(hhcb, SEECTL, request);
    SCSIhQVXHarrowCheckExtArbAckEnBit(hhcb);
    HIM_UEXACT8 result = 0;
    switch (hhcb->hhcbReserve.flags.autoTerminationMode) {
    case 2:
        OSD_OUTEXACT8(hhcb, SEECTL, request);
        OSD_OUTEXACT8(hhcb, BRDDAT, 0x02);
        result = OSD_INEXACT8(hhcb, BRDDAT);
        OSD_OUTEXACT8(hhcb, BRDDAT, 0);
        OSD_OUTEXACT8(hhcb, SEECTL, 0);
        break;
    case 3:
        result = 0;
        break;
    case 1: {
        HIM_UEXACT8 c = OSD_INEXACT8(hhcb, CABLECTL);
        OSD_OUTEXACT8(hhcb, CABLECTL, static_cast<HIM_UEXACT8>((c & ~0x20) | 0x10));
        OSD_OUTEXACT8(hhcb, BRDDAT, static_cast<HIM_UEXACT8>(OSD_INEXACT8(hhcb, BRDDAT) | 0x0c));
        HIM_UEXACT8 s = OSD_INEXACT8(hhcb, SEECTL);
        OSD_OUTEXACT8(hhcb, SEECTL, static_cast<HIM_UEXACT8>(s | 0x20));
        OSD_OUTEXACT8(hhcb, SEECTL, static_cast<HIM_UEXACT8>(s & ~0x20));
        HIM_UEXACT8 b = OSD_INEXACT8(hhcb, BRDDAT);
        if (!(b & 0x20))
            result |= 0x01;
        if (!(b & 0x40))
            result |= 0x04;
        break;
    }
    default: {
        HIM_UEXACT8 c = 8;
        if ((hhcb->deviceID & 0xfff0) == 0x7890 &&
            OSDGetHostAddress(hhcb).pciAddress.functionNumber == 0)
            c = 0;
        OSD_OUTEXACT8(hhcb, SEECTL, 0x28);
        const HIM_UEXACT8 low[4] = {static_cast<HIM_UEXACT8>(c | 0x10), c, 0,
                                    static_cast<HIM_UEXACT8>(c | 0x04)};
        for (HIM_UEXACT8 v : low)
            OSD_OUTEXACT8(hhcb, BRDDAT, v);
        HIM_UEXACT8 l = OSD_INEXACT8(hhcb, BRDDAT);
        const HIM_UEXACT8 high[5] = {0, static_cast<HIM_UEXACT8>(c | 0x30),
                                     static_cast<HIM_UEXACT8>(c | 0x20), 0x20,
                                     static_cast<HIM_UEXACT8>(c | 0x04)};
        for (HIM_UEXACT8 v : high)
            OSD_OUTEXACT8(hhcb, BRDDAT, v);
        HIM_UEXACT8 h = OSD_INEXACT8(hhcb, BRDDAT);
        OSD_OUTEXACT8(hhcb, BRDDAT, 0);
        OSD_OUTEXACT8(hhcb, SEECTL, 0);
        if (OSD_INEXACT8(hhcb, SBLKCTL) & SELWIDE) {
            if (!(l & 0x80))
                result |= 0x02;
            if (!(l & 0x40) && hhcb->deviceID != 0x7887)
                result |= 0x01;
            if (!(h & 0x40))
                result |= 0x04;
        } else {
            if (!(l & 0x80))
                result |= 0x04;
            if (!(l & 0x40))
                result |= 0x01;
        }
        break;
    }
    }
    OSD_OUTEXACT8(hhcb, SEECTL, seectl);
    return result;
}

void SCSIhQVXHarrowUpdateExtTerm(SCSI_HHCB *hhcb)
{
    HIM_UEXACT8 b = 0;
    if (hhcb->maxDevices == 16 && hhcb->flags.terminationHigh)
        b |= BRDTERM_HIGH;
    if (hhcb->flags.secondaryTermLow)
        b |= BRDTERM_SEC_LOW;
    if (hhcb->flags.secondaryTermHigh)
        b |= BRDTERM_SEC_HIGH;
    HIM_UEXACT8 request = board_request(hhcb);
    OSD_OUTEXACT8(hhcb, SEECTL, request);
    for (HIM_UINT32 i = 0; i <= SCSI_MAX_POLLS && !(OSD_INEXACT8(hhcb, SEECTL) & SEERDY); i++)
        OSDTimer(hhcb);
    OSD_OUTEXACT8(hhcb, SEECTL, request);
    OSD_OUTEXACT8(hhcb, BRDDAT, b);
    OSD_OUTEXACT8(hhcb, BRDDAT, static_cast<HIM_UEXACT8>(b | BRDSTB));
    OSD_OUTEXACT8(hhcb, BRDDAT, 0);
    OSD_OUTEXACT8(hhcb, SEECTL, 0);
}

void SCSIhQVXHarrowCheckExtArbAckEnBit(SCSI_HHCB *hhcb)
{
    for (HIM_UINT32 i = 0; i < SCSI_MAX_POLLS && !(OSD_INEXACT8(hhcb, SEECTL) & SEERDY); i++)
        OSDTimer(hhcb);
}

void SCSIhQVXHarrowWaitForBusStable(SCSI_HHCB *hhcb)
{
    HIM_UEXACT8 last = OSD_INEXACT8(hhcb, CLKSTAT) & 0x80;
    HIM_UINT32 transitions = 0;
    // Bounded: a clock that never toggles must not hang initialisation.
    for (HIM_UINT32 polls = 0; polls < SCSI_MAX_POLLS; polls++) {
        if (OSD_INEXACT8(hhcb, SBLKCTL) & XCVR_MASK)
            return;
        HIM_UEXACT8 now = OSD_INEXACT8(hhcb, CLKSTAT) & 0x80;
        if (now != last) {
            last = now;
            if (++transitions >= 8000)
                return;
        }
        OSDTimer(hhcb);
    }
}

void SCSIhStartToRunSequencer(SCSI_HHCB *hhcb)
{
    OSD_OUTEXACT8(hhcb, SEQCTL, SEQCTL_RUN);
    SCSIhLoadSeqEntry(hhcb, hhcb->hhcbReserve.firmwareDescriptor->IdleLoopEntry);
    OSD_OUTEXACT8(hhcb, BRKCTL, 0x80);
    SCSIhWriteHCNTRL(hhcb, 0);
    hhcb->flags2.chipReset = 0;
}

void SCSIhQVXHarrowResetDFifo(SCSI_HHCB *hhcb)
{
    OSD_OUTEXACT8(hhcb, SXFRCTL0, static_cast<HIM_UEXACT8>(OSD_INEXACT8(hhcb, SXFRCTL0) | 0x12));
}

void SCSIhQVXHarrowEnableIOErr(SCSI_HHCB *hhcb)
{
    OSD_OUTEXACT8(hhcb, SIMODE0, static_cast<HIM_UEXACT8>(OSD_INEXACT8(hhcb, SIMODE0) | 0x08));
}

void SCSIhStandardResetCCCtl(SCSI_HHCB *hhcb)
{
    OSD_OUTEXACT8(hhcb, SCBDMACTL, 0);
    OSD_OUTEXACT8(hhcb, SGDMACTL, 0);
}

void SCSIhStandardInitCCHHAddr(SCSI_HHCB *hhcb)
{
    for (HIM_UEXACT8 r = 0xe4; r <= 0xe7; r++)
        OSD_OUTEXACT8(hhcb, r, 0);
}
