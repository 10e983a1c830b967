// Chip registers and access utilities: the pause discipline, SCB-window and
// scratch accessors, bus-address helpers, the REQ wait, the sequencer-timed
// delay and the Lantern per-target rate routines.
#include "hwm.h"

// The synchronize callback is optional. The range of 0x100 bytes covers every register an 8-bit
// offset can reach.
void OSD_SYNCHRONIZE_IOS(SCSI_HHCB *hhcb)
{
    SCSI_IO_HANDLE *io = hhcb->scsiRegister;
    if (io->OSMSynchronizeRange != nullptr)
        io->OSMSynchronizeRange(io->ioHandle, 0, 0x100);
}

// Writes HCNTRL and waits until the chip reflects the requested pause state. Returns 0 once it
// does and 1 when SCSI_MAX_POLLS reads pass without it.
HIM_UEXACT8 SCSIhWriteHCNTRL(SCSI_HHCB *hhcb, HIM_UEXACT8 value)
{
    OSD_OUTEXACT8(hhcb, HCNTRL, value);
    for (HIM_UINT32 i = 0; i < SCSI_MAX_POLLS; i++) {
        HIM_UEXACT8 h = OSD_INEXACT8(hhcb, HCNTRL);
        // Writing PAUSE is only a request. The sequencer counts as stopped once the bit reads back
        // set, and only then may state it shares with the driver be touched.
        if (value & PAUSE) {
            if (h & PAUSE)
                return 0;
        } else {
            if (!(h & PAUSE))
                return 0;
            // The sequencer may have stopped itself for an interrupt or break.
            if (OSD_INEXACT8(hhcb, INTSTAT) & (SEQINT | SCSIINT | BRKADRINT))
                return 0;
        }
        OSDTimer(hhcb);
    }
    return 1;
}

void SCSIhPauseAndWait(SCSI_HHCB *hhcb)
{
    SCSIhWriteHCNTRL(hhcb, static_cast<HIM_UEXACT8>(OSD_INEXACT8(hhcb, HCNTRL) | PAUSE));
}

void SCSIhUnPause(SCSI_HHCB *hhcb)
{
    SCSIhWriteHCNTRL(hhcb, static_cast<HIM_UEXACT8>(OSD_INEXACT8(hhcb, HCNTRL) & ~PAUSE));
}

// Pauses the sequencer for the life of the object, but only if it was running. Brackets can
// therefore nest: an inner one finds PAUSE set, writes nothing, and leaves the release to the
// outer one.
SCSIhPauseBracket::SCSIhPauseBracket(SCSI_HHCB *h) : hhcb(h), hcntrl(OSD_INEXACT8(h, HCNTRL))
{
    if (!(hcntrl & PAUSE))
        SCSIhPauseAndWait(hhcb);
}

SCSIhPauseBracket::~SCSIhPauseBracket()
{
    // The whole saved register value is written back, not just the pause bit, so a change made to
    // INTEN inside an outermost bracket would not survive it.
    if (!(hcntrl & PAUSE))
        SCSIhWriteHCNTRL(hhcb, hcntrl);
}

int SCSIHHardwareInResetState(SCSI_HHCB *hhcb)
{
    // The result is the raw CHIPRST bit, so callers should test for nonzero rather than for 1.
    return OSD_INEXACT8(hhcb, HCNTRL) & CHIPRST;
}

// Copies bytes of one SCB out of the chip. SCBPTR selects which SCB appears in the window at
// SCBDATA, so it is saved, switched and put back, all before the bracket lets the sequencer run
// with it again.
void SCSIHReadScbRAM(SCSI_HHCB *hhcb, HIM_UEXACT8 *dataBuffer, HIM_UEXACT8 scbNumber,
                     HIM_UEXACT8 scbOffset, HIM_UEXACT8 byteLength)
{
    SCSIhPauseBracket pause(hhcb);
    HIM_UEXACT8 scbptr = OSD_INEXACT8(hhcb, SCBPTR);
    OSD_OUTEXACT8(hhcb, SCBPTR, scbNumber);
    // Reading stops at the end of the SCB. Bytes requested beyond SCB_SIZE leave the matching part
    // of dataBuffer untouched, and the caller is not told of the shorter count.
    for (int i = 0; i < byteLength && scbOffset + i < SCB_SIZE; i++)
        dataBuffer[i] = OSD_INEXACT8(hhcb, static_cast<HIM_UEXACT8>(SCBDATA + scbOffset + i));
    OSD_OUTEXACT8(hhcb, SCBPTR, scbptr);
}

// Mirror of SCSIHReadScbRAM with the same saving of SCBPTR. Bytes that would land beyond SCB_SIZE
// are dropped instead of spilling into the registers after the window.
void SCSIHWriteScbRAM(SCSI_HHCB *hhcb, HIM_UEXACT8 scbNumber, HIM_UEXACT8 scbOffset,
                      HIM_UEXACT8 byteLength, const HIM_UEXACT8 *dataBuffer)
{
    SCSIhPauseBracket pause(hhcb);
    HIM_UEXACT8 scbptr = OSD_INEXACT8(hhcb, SCBPTR);
    OSD_OUTEXACT8(hhcb, SCBPTR, scbNumber);
    for (int i = 0; i < byteLength && scbOffset + i < SCB_SIZE; i++)
        OSD_OUTEXACT8(hhcb, static_cast<HIM_UEXACT8>(SCBDATA + scbOffset + i), dataBuffer[i]);
    OSD_OUTEXACT8(hhcb, SCBPTR, scbptr);
}

void SCSIHReadScratchRam(SCSI_HHCB *hhcb, HIM_UEXACT8 *dataBuffer, HIM_UEXACT8 offset,
                         HIM_UEXACT8 length)
{
    SCSIhPauseBracket pause(hhcb);
    int first = scratch_register(offset);
    // The bound at 0xff keeps the register number from wrapping to 0 when it is cast to 8 bits, so
    // a request running past the last register is cut short.
    for (int i = 0; i < length && first + i <= 0xff; i++)
        dataBuffer[i] = OSD_INEXACT8(hhcb, static_cast<HIM_UEXACT8>(first + i));
}

// The flag counts only together with the swapping 160M firmware; in other modes addresses are
// handled as 64-bit whatever the flag says.
bool SCSIhIs32BitAddressMode(const SCSI_HHCB *hhcb)
{
    return hhcb->firmwareMode == SCSI_FMODE_SWAPPING160M && hhcb->flags2.SgBusAddress32;
}

// Stores the bus address of a buffer low byte first, so 0x12345678 goes out as 78, 56, 34, 12 and
// four zero bytes. scbAddress is a register number, not an SCB offset, and the caller must already
// have the right SCB in the window.
void SCSIhSetAddressScbBA64(SCSI_HHCB *hhcb, HIM_UEXACT8 scbAddress, void *virtualAddress)
{
    SCSI_BUS_ADDRESS bus = OSDGetBusAddress(hhcb, HIM_MC_LOCKED, virtualAddress);
    for (int i = 0; i < 8; i++)
        OSD_OUTEXACT8(hhcb, static_cast<HIM_UEXACT8>(scbAddress + i),
                      static_cast<HIM_UEXACT8>(bus >> (8 * i)));
}

HIM_UEXACT32 SCSIhGetEntity32FromScb(SCSI_HHCB *hhcb, HIM_UEXACT8 scbAddress)
{
    HIM_UEXACT32 v = 0;
    // Each byte is widened to an unsigned 32-bit value before the shift, so moving the last one up
    // by 24 cannot run into a sign bit.
    for (int i = 0; i < 4; i++)
        v |= HIM_UEXACT32{OSD_INEXACT8(hhcb, static_cast<HIM_UEXACT8>(scbAddress + i))} << (8 * i);
    return v;
}

SCSI_BUS_ADDRESS SCSIhGetAddressScbBA64(SCSI_HHCB *hhcb, HIM_UEXACT8 scbAddress)
{
    // In 32-bit mode only the low four bytes are fetched and the upper half of the result stays 0,
    // whatever the other four bytes hold.
    int bytes = SCSIhIs32BitAddressMode(hhcb) ? 4 : 8;
    SCSI_BUS_ADDRESS v = 0;
    for (int i = 0; i < bytes; i++)
        v |= SCSI_BUS_ADDRESS{OSD_INEXACT8(hhcb, static_cast<HIM_UEXACT8>(scbAddress + i))}
             << (8 * i);
    return v;
}

// Returns 0 for equal and 1 for different. In 32-bit mode the upper halves are ignored, so
// 0x100001000 and 0x1000 compare as equal.
HIM_UEXACT8 SCSIhCompareBusAddress(SCSI_HHCB *hhcb, SCSI_BUS_ADDRESS busAddress1,
                                   SCSI_BUS_ADDRESS busAddress2)
{
    if (SCSIhIs32BitAddressMode(hhcb))
        return static_cast<HIM_UEXACT32>(busAddress1) == static_cast<HIM_UEXACT32>(busAddress2) ? 0
                                                                                                : 1;
    return busAddress1 == busAddress2 ? 0 : 1;
}

// Needs virtualAddress, numberScbs and the firmware descriptor to be set beforehand. The size is
// one ScbSize block per SCB, so 32 SCBs of 64 bytes would give 2048.
void SCSIhSetupAssignScbBuffer(SCSI_HHCB *hhcb)
{
    SCSI_BUFFER_DESCRIPTOR &b = hhcb->hhcbReserve.scbBuffer;
    b.busAddress = OSDGetBusAddress(hhcb, HIM_MC_LOCKED, b.virtualAddress);
    b.bufferSize = static_cast<HIM_UEXACT32>(hhcb->numberScbs) *
                   static_cast<HIM_UEXACT32>(hhcb->hhcbReserve.firmwareDescriptor->ScbSize);
}

// Waits for the target to request a byte and returns the bus phase. 0xff means that the bus went
// free or was reset, that no request came in time, or that every attempt met a parity error.
HIM_UEXACT8 SCSIhWait4Req(SCSI_HHCB *hhcb)
{
    for (HIM_UINT32 attempt = 0; attempt < SCSI_REQ_ATTEMPTS; attempt++) {
        // The ACK of the previous byte must drop first, because the SCSI handshake starts a new
        // REQ only after that. The wait is bounded and then falls through to the REQ poll.
        for (HIM_UINT32 i = 0; i < SCSI_MAX_POLLS && (OSD_INEXACT8(hhcb, SCSISIG) & ACKI); i++)
            OSDTimer(hhcb);
        HIM_UINT32 polls = 0;
        for (;;) {
            HIM_UEXACT8 s1 = OSD_INEXACT8(hhcb, SSTAT1);
            // REQINIT is tested before the failure bits, so a request seen in the same read as a
            // reset or bus free still counts.
            if (s1 & REQINIT)
                break;
            if (s1 & (SCSIRSTI | BUSFREE))
                return 0xff;
            if (++polls >= SCSI_MAX_POLLS)
                return 0xff;
            OSDTimer(hhcb);
        }
        // Clears a parity error left from earlier bytes, so that the check below speaks for the
        // byte now on the bus.
        OSD_OUTEXACT8(hhcb, SSTAT1, SCSIPERR);
        HIM_UEXACT8 phase = OSD_INEXACT8(hhcb, SCSISIG) & PHASE_MASK;
        // Data-in is excluded, so for that phase the phase is returned without a look at parity
        // here.
        bool status_or_msg_in = (phase & 0x40) && phase != PHASE_DATA_IN;
        if (status_or_msg_in && (OSD_INEXACT8(hhcb, SSTAT1) & SCSIPERR)) {
            // The phase just read is written back before the byte is taken. Reading BUSDATA
            // consumes the byte, and the next attempt then waits for a fresh request, up to
            // SCSI_REQ_ATTEMPTS in total.
            OSD_OUTEXACT8(hhcb, SCSISIG, phase);
            (void)OSD_INEXACT8(hhcb, BUSDATA); // takes and acknowledges the bad byte
            continue;
        }
        return phase;
    }
    return 0xff;
}

// Waits count times 500 us by running the sequencer's own timer routine, so a count of 4 takes
// about 2 ms. A count of 0 returns without touching the chip.
void SCSIhDelayCount500us(SCSI_HHCB *hhcb, HIM_UEXACT32 count)
{
    if (count == 0)
        return;
    const SCSI_FIRMWARE_DESCRIPTOR *fw = hhcb->hhcbReserve.firmwareDescriptor;
    SCSIhPauseBracket pause(hhcb);
    HIM_UEXACT8 r = fw->RescntBase;
    // The timer borrows the first two residual count bytes, so their contents are kept for
    // restoring at the end.
    HIM_UEXACT8 saved0 = OSD_INEXACT8(hhcb, r);
    HIM_UEXACT8 saved1 = OSD_INEXACT8(hhcb, static_cast<HIM_UEXACT8>(r + 1));
    for (HIM_UEXACT32 unit = 0; unit < count; unit++) {
        // The counter and the entry point may only be changed while the sequencer is stopped, so
        // each round makes sure of that before loading them.
        SCSIhPauseAndWait(hhcb);
        OSD_OUTEXACT8(hhcb, r, 0xa0); // 4000 counts: 500 us
        OSD_OUTEXACT8(hhcb, static_cast<HIM_UEXACT8>(r + 1), 0x0f);
        SCSIhLoadSeqEntry(hhcb, fw->AtnTmrEntry);
        SCSIhUnPause(hhcb);
        // Bounded: a sequencer that never ends its timer routine must not hang
        // us, and is paused before its state is touched again.
        HIM_UINT32 i = 0;
        for (; i < SCSI_MAX_POLLS; i++) {
            // The routine is finished when the sequencer has both paused and raised an interrupt;
            // a pause alone does not end the wait.
            if ((OSD_INEXACT8(hhcb, HCNTRL) & PAUSE) &&
                (OSD_INEXACT8(hhcb, INTSTAT) & (SEQINT | SCSIINT)))
                break;
            OSDTimer(hhcb);
        }
        if (i == SCSI_MAX_POLLS)
            SCSIhPauseAndWait(hhcb);
        // The interrupt that ended this round is cleared, as a leftover one could end the next
        // round's wait too early.
        OSD_OUTEXACT8(hhcb, SSTAT1, SCSIRSTI);
        OSD_OUTEXACT8(hhcb, CLRINTSTAT, SEQINT | SCSIINT);
    }
    // The saved bytes go back while the chip is still paused, since the bracket is released only
    // after this.
    OSD_OUTEXACT8(hhcb, r, saved0);
    OSD_OUTEXACT8(hhcb, static_cast<HIM_UEXACT8>(r + 1), saved1);
}

// Loads a target's 16-bit option in two halves: index 0x10 plus the ID selects the low byte and
// the plain ID the high byte. For target 3 and 0x0f93, index 0x13 receives 0x93 and index 0x03
// receives 0x0f. targetID must be below 16 or it would disturb the selector bit.
void SCSIhQVXLanternLoadScsiRate(SCSI_HHCB *hhcb, HIM_UEXACT8 targetID, HIM_UEXACT16 value)
{
    OSD_OUTEXACT8(hhcb, TRATEIDX, static_cast<HIM_UEXACT8>(0x10 | targetID));
    OSD_OUTEXACT8(hhcb, TRATEDAT, static_cast<HIM_UEXACT8>(value));
    OSD_OUTEXACT8(hhcb, TRATEIDX, targetID);
    OSD_OUTEXACT8(hhcb, TRATEDAT, static_cast<HIM_UEXACT8>(value >> 8));
}

void SCSIhQVXLanternResetScsiRate(SCSI_HHCB *hhcb)
{
    for (HIM_UEXACT8 i = 0; i < hhcb->maxDevices; i++)
        SCSIhQVXLanternLoadScsiRate(hhcb, i, 0);
}

void SCSIhQVXLanternClearScsiRate(SCSI_HHCB *) {}

// Translates a rate code into a speed. Bit 0x40 without 0x10 selects the DT table, and the low
// nibble is the index: 0x42 gives 800 and 0x13 gives 400. The width bit 0x80 plays no part, so
// 0x93 also gives 400.
HIM_UEXACT16 SCSIhQVXLanternGetSpeed(HIM_UEXACT16 scsiRate, HIM_UEXACT8)
{
    static const HIM_UEXACT16 dt[16] = {100, 100, 800, 400, 267, 200, 160, 133,
                                        100, 100, 100, 100, 100, 100, 100, 100};
    static const HIM_UEXACT16 st[16] = {50,  50, 50, 400, 267, 200, 160, 133,
                                        100, 80, 67, 57,  50,  50,  50,  50};
    bool isDt = (scsiRate & 0x40) && !(scsiRate & 0x10);
    return (isDt ? dt : st)[scsiRate & 0x0f];
}

// Builds the option word: offset in bits 8 to 14, width in bit 7, rate code below. Speed 400,
// offset 15, width 16 without DT gives 0x0f93.
HIM_UEXACT16 SCSIhQVXLanternCalcScsiOption(HIM_UEXACT16 speed, HIM_UEXACT8 offset,
                                           HIM_UEXACT8 width, HIM_UEXACT8 dtcEnable)
{
    struct Row {
        HIM_UEXACT16 from;
        HIM_UEXACT8 dt, st;
    };
    static const Row rows[] = {{800, 0x42, 0x13}, {400, 0x43, 0x13}, {267, 0x44, 0x14},
                               {200, 0x45, 0x15}, {160, 0x46, 0x16}, {133, 0x47, 0x17},
                               {100, 0x48, 0x18}, {80, 0, 0x19},     {67, 0, 0x1a},
                               {57, 0, 0x1b},     {50, 0, 0x1c}};
    HIM_UEXACT8 code = 0;
    // Rows run from fast to slow and the first one not above the requested speed wins, so 300
    // takes the 267 row and yields 0x44 or 0x14. A speed below 50 matches no row and leaves the
    // code at 0.
    for (const Row &r : rows) {
        if (speed >= r.from) {
            code = dtcEnable ? r.dt : r.st;
            break;
        }
    }
    HIM_UEXACT16 option = static_cast<HIM_UEXACT16>(code | ((offset & 0x7f) << 8));
    if (width == 16)
        option |= 0x80;
    return option;
}

// The value read is written straight back, so the register ends up holding exactly what is
// returned.
HIM_UEXACT8 SCSIhQVXHarrowGetQNewTail(SCSI_HHCB *hhcb)
{
    HIM_UEXACT8 reg = hhcb->hhcbReserve.firmwareDescriptor->QNewTail;
    HIM_UEXACT8 v = OSD_INEXACT8(hhcb, reg);
    OSD_OUTEXACT8(hhcb, reg, v);
    return v;
}

namespace
{
bool dt_code(HIM_UEXACT16 rate)
{
    return (rate & 0x40) && !(rate & 0x10);
}
} // namespace

// Fills the per-target part of the information block. Current values come from the option word the
// firmware descriptor reports, defaults from the device table.
void SCSIhQVXLanternGetProfileParameters(SCSI_HW_INFORMATION *hwInfo, SCSI_HHCB *hhcb)
{
    const SCSI_FIRMWARE_DESCRIPTOR *fw = hhcb->hhcbReserve.firmwareDescriptor;
    HIM_UEXACT8 sblkctl = OSD_INEXACT8(hhcb, SBLKCTL);
    for (HIM_UEXACT8 i = 0; i < 16; i++) {
        SCSI_DEVICE &d = hhcb->deviceTable[i];
        SCSI_TARGET_INFO &t = hwInfo->targetInfo[i];
        HIM_UEXACT16 current = fw->SCSIhGetXfer(hhcb, i);
        if (dt_code(d.harScsiRate)) {
            t.flags.dtcEnable = 1;
            hwInfo->minimumSyncSpeed = 100;
            t.SCSIDefaultProtocolOption = 3;
        } else {
            t.flags.dtcEnable = 0;
            hwInfo->minimumSyncSpeed = 50;
            t.SCSIDefaultProtocolOption = 2;
        }
        t.SCSICurrentProtocolOption = dt_code(current & 0xff) ? 3 : 2;
        HIM_UEXACT8 index = d.harScsiRate & 0x0f;
        // The maximum is a class derived from the rate index: 0 to 2 give 800, 3 and 4 give 400, 5
        // to 7 give 200 and the rest 100. A rate of 0x45 has index 5 and so reports 200.
        t.SCSIMaxSpeed = index <= 2 ? 800 : index <= 4 ? 400 : index <= 7 ? 200 : 100;
        t.SCSIDefaultSpeed = SCSIhQVXLanternGetSpeed(d.harScsiRate, 0);
        t.SCSICurrentSpeed = SCSIhQVXLanternGetSpeed(current & 0xff, 0);
        t.SCSICurrentOffset = (current >> 8) & 0x7f;
        t.SCSIMaxOffset = 0x7f;
        t.SCSIDefaultOffset = d.harScsiOffset;
        t.SCSIMaxWidth = (OSD_INEXACT8(hhcb, SBLKCTL) & SELWIDE) ? 16 : 8;
        t.SCSIDefaultWidth = (d.scsiOption & SCSI_OPTION_WIDE) ? 16 : 8;
        t.SCSICurrentWidth = (current & 0x80) ? 16 : 8;
        // Starts out clear so that handing the block back unedited changes no target. The caller
        // sets it for each target it wants SCSIhQVXLanternPutProfileParameters to apply.
        t.flags.scsiOptChanged = 0;
    }
    HIM_UEXACT8 mode = 0;
    // Exactly one of bits 0x04 and 0x08 must be set for a nonzero mode: 0x04 gives 2, 0x08 gives 1
    // and 0x05 gives 3, while both or neither give 0.
    bool b04 = sblkctl & 0x04, b08 = sblkctl & 0x08;
    if (sblkctl & 0x01)
        mode = (b04 && !b08) ? 3 : 0;
    else
        mode = (b08 && !b04) ? 1 : (b04 && !b08) ? 2 : 0;
    hwInfo->flags.transceiverMode = mode & 3;
}

// Stores new defaults for the targets marked as changed and, where the target is idle, has them
// negotiated. Others keep their settings.
void SCSIhQVXLanternPutProfileParameters(SCSI_HW_INFORMATION *hwInfo, SCSI_HHCB *hhcb)
{
    const SCSI_FIRMWARE_DESCRIPTOR *fw = hhcb->hhcbReserve.firmwareDescriptor;
    for (HIM_UEXACT8 i = 0; i < 16; i++) {
        SCSI_TARGET_INFO &t = hwInfo->targetInfo[i];
        if (!t.flags.scsiOptChanged)
            continue;
        SCSI_DEVICE &d = hhcb->deviceTable[i];
        // DT follows from the speed alone and replaces whatever the caller put in the flag, so a
        // speed of 400 is encoded with the non-DT code 0x13.
        t.flags.dtcEnable = t.SCSIDefaultSpeed >= 800 ? 1 : 0;
        HIM_UEXACT16 option = SCSIhQVXLanternCalcScsiOption(t.SCSIDefaultSpeed, t.SCSIDefaultOffset,
                                                            t.SCSIDefaultWidth, t.flags.dtcEnable);
        // The option word is split into its bytes. Speed 800, offset 0x7f and width 16 give
        // 0x7fc2, so the rate becomes 0xc2, the offset 0x7f and scsiOption 0x81: bit 7 for wide
        // and bit 0 for a nonzero offset.
        d.harScsiRate = d.harDefaultRate = static_cast<HIM_UEXACT8>(option);
        d.harScsiOffset = d.harDefaultOffset = static_cast<HIM_UEXACT8>(option >> 8);
        d.scsiOption = static_cast<HIM_UEXACT8>((option & 0x80) | (d.harScsiOffset != 0 ? 1 : 0));
        // A busy target keeps its option until it next negotiates.
        if (SCSIHCheckDeviceIdle(hhcb, i))
            fw->SCSIhXferAssign(hhcb, i,
                                (d.scsiOption & (SCSI_OPTION_WIDE | SCSI_OPTION_SYNC))
                                    ? SCSI_XFER_NEGO_PENDING
                                    : 0);
    }
}
