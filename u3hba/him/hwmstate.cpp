// Saving and restoring the chip state around a power change.
#include "hwmrun.h"

namespace
{

// SCSIHSaveState and SCSIHRestoreState both move the sequencer's program counter, so it cannot
// resume where it stood; it starts again at the idle loop.
void restartAtIdle(SCSI_HHCB *hhcb)
{
    SCSIhLoadSeqEntry(hhcb, hhcb->hhcbReserve.firmwareDescriptor->IdleLoopEntry);
}

// OPTIONMODE is reached only while bit 7 of SFUNCT is set. The old SFUNCT value goes back
// afterwards, so that later register accesses see the usual bank.
HIM_UEXACT8 readOptionMode(SCSI_HHCB *hhcb)
{
    HIM_UEXACT8 sfunct = OSD_INEXACT8(hhcb, SFUNCT);
    OSD_OUTEXACT8(hhcb, SFUNCT, sfunct | 0x80);
    HIM_UEXACT8 v = OSD_INEXACT8(hhcb, OPTIONMODE);
    OSD_OUTEXACT8(hhcb, SFUNCT, sfunct);
    return v;
}

void writeOptionMode(SCSI_HHCB *hhcb, HIM_UEXACT8 v)
{
    HIM_UEXACT8 sfunct = OSD_INEXACT8(hhcb, SFUNCT);
    OSD_OUTEXACT8(hhcb, SFUNCT, sfunct | 0x80);
    OSD_OUTEXACT8(hhcb, OPTIONMODE, v);
    OSD_OUTEXACT8(hhcb, SFUNCT, sfunct);
}

} // namespace

// Copies the chip's working state into host memory with the chip paused, and leaves the pause as
// it found it. The contents are laid out for SCSIHRestoreState, which must be given the same
// structure.
void SCSIHSaveState(SCSI_HHCB *hhcb, SCSI_STATE *state)
{
    const SCSI_FIRMWARE_DESCRIPTOR *fw = hhcb->hhcbReserve.firmwareDescriptor;
    // Kept from before the pause, because it later decides whether the chip may run again.
    HIM_UEXACT8 hcntrl = OSD_INEXACT8(hhcb, HCNTRL);
    state->flags.chipPause = (hcntrl & PAUSE) ? 1 : 0;
    if (!(hcntrl & PAUSE))
        SCSIhPauseAndWait(hhcb);
    state->flags.interruptEnable = (hcntrl & INTEN) ? 1 : 0;
    for (int i = 0; i < 64; ++i)
        state->scratch0[i] = OSD_INEXACT8(hhcb, static_cast<HIM_UEXACT8>(SCRATCH_BANK0 + i));
    if (hhcb->hhcbReserve.flags.scratch1Exist)
        for (int i = 0; i < 16; ++i)
            state->scratch1[i] = OSD_INEXACT8(hhcb, static_cast<HIM_UEXACT8>(SCRATCH_BANK1 + i));
    state->qNewHead = OSD_INEXACT8(hhcb, fw->QNewHead);
    state->qNewTail = OSD_INEXACT8(hhcb, fw->QNewTail);
    OSD_OUTEXACT8(hhcb, fw->QNewTail, state->qNewTail);
    state->optionMode = readOptionMode(hhcb);
    state->hostScsiId = OSD_INEXACT8(hhcb, OWNID) & 0x0f;
    HIM_UEXACT8 seqctl = OSD_INEXACT8(hhcb, SEQCTL);
    // Stops the sequencer, then opens its RAM for access. With the program counter at zero,
    // successive reads of SEQPORT return the program from its first byte.
    OSD_OUTEXACT8(hhcb, SEQCTL, SEQCTL_STOP);
    OSD_OUTEXACT8(hhcb, SEQCTL, SEQCTL_LOAD);
    OSD_OUTEXACT8(hhcb, SEQPC0, 0);
    OSD_OUTEXACT8(hhcb, SEQPC1, 0);
    // The flag must have the same value at restore time; otherwise a seqRam that was not filled
    // here would be loaded as the program.
    if (!hhcb->flags2.dontSaveSeqInState)
        for (int i = 0; i < 4096; ++i)
            state->seqRam[i] = OSD_INEXACT8(hhcb, SEQPORT);
    OSD_OUTEXACT8(hhcb, SEQCTL, SEQCTL_STOP);
    OSD_OUTEXACT8(hhcb, SEQCTL, seqctl);
    HIM_UEXACT8 ctrls = OSD_INEXACT8(hhcb, SCBRAMCTL);
    state->flags.scbRamSel = (ctrls & INTSCBSELECT) ? 1 : 0;
    state->flags.scbSize32 = (ctrls & 0x02) ? 1 : 0;
    HIM_UEXACT8 scbptr = OSD_INEXACT8(hhcb, SCBPTR);
    // The table has one byte for each of 256 SCBPTR values and is saved only when both flags are
    // clear. The restore uses the same condition.
    if (!state->flags.scbRamSel && !state->flags.scbSize32) {
        for (int n = 0; n < 256; ++n) {
            OSD_OUTEXACT8(hhcb, SCBPTR, static_cast<HIM_UEXACT8>(n));
            state->Bta[n] = OSD_INEXACT8(hhcb, fw->BtaTable);
        }
        OSD_OUTEXACT8(hhcb, SCBPTR, scbptr);
    }
    // 64 bytes where the chip offers the size bit and it is clear, otherwise 32. SCSIHRestoreState
    // must come to the same size from the saved flag.
    const int size = hhcb->hhcbReserve.flags.scbSize32BitExist && !state->flags.scbSize32 ? 64 : 32;
    OSD_OUTEXACT8(hhcb, SCBRAMCTL, ctrls | INTSCBSELECT);
    // Read again under the new RAM selection and put back before that selection is undone.
    scbptr = OSD_INEXACT8(hhcb, SCBPTR);
    OSD_OUTEXACT8(hhcb, SCBPTR, 2);
    for (int i = 0; i < size; ++i)
        state->scb2[i] = OSD_INEXACT8(hhcb, static_cast<HIM_UEXACT8>(SCBDATA + i));
    OSD_OUTEXACT8(hhcb, SCBPTR, 0);
    for (int i = 0; i < size; ++i)
        state->scb0[i] = OSD_INEXACT8(hhcb, static_cast<HIM_UEXACT8>(SCBDATA + i));
    OSD_OUTEXACT8(hhcb, SCBPTR, scbptr);
    OSD_OUTEXACT8(hhcb, SCBRAMCTL, ctrls);
    restartAtIdle(hhcb);
    // A chip that was paused on entry stays paused; otherwise the original value lets it run
    // again.
    if (!(hcntrl & PAUSE))
        SCSIhWriteHCNTRL(hhcb, hcntrl);
    OSD_SYNCHRONIZE_IOS(hhcb);
}

// Writes the saved state back with the chip paused throughout. Interrupt enable and pause are set
// only at the very end, so the sequencer cannot run on half-restored registers.
void SCSIHRestoreState(SCSI_HHCB *hhcb, SCSI_STATE *state)
{
    const SCSI_FIRMWARE_DESCRIPTOR *fw = hhcb->hhcbReserve.firmwareDescriptor;
    HIM_UEXACT8 hcntrl = OSD_INEXACT8(hhcb, HCNTRL);
    SCSIhPauseAndWait(hhcb);
    // Brings the chip out of power-down before its registers are written. The mask clears bits 0
    // and 6, and PAUSE is set again so that the sequencer stays stopped.
    if (hcntrl & POWRDN)
        SCSIhWriteHCNTRL(hhcb, static_cast<HIM_UEXACT8>((hcntrl & 0xbe) | PAUSE));
    // Replaces saved transfer settings by current ones: x = 0x1234 puts 0x34 in scratch0 and 0x12
    // in scratch1. A pending low byte leaves the saved pair alone, except on OEMHardware 1, where
    // a saved pending entry is filled from TRATEDAT.
    if (state->flags.optMode) {
        // Stops at 16, the number of scratch1 entries.
        for (int i = 0; i < hhcb->maxDevices && i < 16; ++i) {
            HIM_UEXACT16 x = fw->SCSIhGetXfer(hhcb, static_cast<HIM_UEXACT8>(i));
            if ((x & 0xff) != SCSI_XFER_NEGO_PENDING)
                state->scratch0[i] = static_cast<HIM_UEXACT8>(x);
            if (state->scratch0[i] == SCSI_XFER_NEGO_PENDING && hhcb->OEMHardware == 1) {
                OSD_OUTEXACT8(hhcb, TRATEIDX, static_cast<HIM_UEXACT8>(i | 0x10));
                state->scratch0[i] = OSD_INEXACT8(hhcb, TRATEDAT);
                OSD_OUTEXACT8(hhcb, TRATEIDX, static_cast<HIM_UEXACT8>(i));
                state->scratch1[i] = OSD_INEXACT8(hhcb, TRATEDAT);
            } else if ((x & 0xff) != SCSI_XFER_NEGO_PENDING) {
                state->scratch1[i] = static_cast<HIM_UEXACT8>(
                    fw->SCSIhGetXfer(hhcb, static_cast<HIM_UEXACT8>(i)) >> 8);
            }
        }
    }
    for (int i = 0; i < 64; ++i)
        OSD_OUTEXACT8(hhcb, static_cast<HIM_UEXACT8>(SCRATCH_BANK0 + i), state->scratch0[i]);
    if (hhcb->hhcbReserve.flags.scratch1Exist)
        for (int i = 0; i < 16; ++i)
            OSD_OUTEXACT8(hhcb, static_cast<HIM_UEXACT8>(SCRATCH_BANK1 + i), state->scratch1[i]);
    // Written after the scratch banks, so these saved values stand even if the registers lie
    // within them.
    OSD_OUTEXACT8(hhcb, fw->QNewHead, state->qNewHead);
    OSD_OUTEXACT8(hhcb, fw->QNewTail, state->qNewTail);
    writeOptionMode(hhcb, state->optionMode);
    OSD_OUTEXACT8(hhcb, OWNID, state->hostScsiId);
    if (hhcb->flags2.dontSaveSeqInState)
        fw->SCSIhSetupSequencer(hhcb);
    else
        SCSIhLoadSequencer(hhcb->scsiRegister, state->seqRam,
                           4096); // the verify result is not looked at
    HIM_UEXACT8 ctrls = OSD_INEXACT8(hhcb, SCBRAMCTL);
    int size;
    if (state->flags.scbSize32) {
        ctrls |= 0x02;
        size = 32;
    } else {
        ctrls &= static_cast<HIM_UEXACT8>(~0x02);
        size = hhcb->hhcbReserve.flags.scbSize32BitExist ? 64 : 32;
    }
    OSD_OUTEXACT8(hhcb, SCBRAMCTL, ctrls | INTSCBSELECT);
    HIM_UEXACT8 scbptr = OSD_INEXACT8(hhcb, SCBPTR);
    OSD_OUTEXACT8(hhcb, SCBPTR, 2);
    for (int i = 0; i < size; ++i)
        OSD_OUTEXACT8(hhcb, static_cast<HIM_UEXACT8>(SCBDATA + i), state->scb2[i]);
    OSD_OUTEXACT8(hhcb, SCBPTR, 0);
    for (int i = 0; i < size; ++i)
        OSD_OUTEXACT8(hhcb, static_cast<HIM_UEXACT8>(SCBDATA + i), state->scb0[i]);
    OSD_OUTEXACT8(hhcb, SCBPTR, scbptr);
    // The selection now follows the saved flag, whatever the register held on entry.
    OSD_OUTEXACT8(hhcb, SCBRAMCTL,
                  state->flags.scbRamSel ? (ctrls | INTSCBSELECT) : (ctrls & ~INTSCBSELECT));
    // Needs the final SCBRAMCTL value in place, since the table was saved under that same
    // selection.
    if (!state->flags.scbRamSel && !state->flags.scbSize32) {
        for (int n = 0; n < 256; ++n) {
            OSD_OUTEXACT8(hhcb, SCBPTR, static_cast<HIM_UEXACT8>(n));
            OSD_OUTEXACT8(hhcb, fw->BtaTable, state->Bta[n]);
        }
        OSD_OUTEXACT8(hhcb, SCBPTR, scbptr);
    }
    restartAtIdle(hhcb);
    // INTEN and PAUSE come from the saved flags and CHIPRST is forced off; the other bits are
    // those read on entry. This write may start the chip, so everything else must be in place by
    // now.
    HIM_UEXACT8 v = static_cast<HIM_UEXACT8>(hcntrl & ~(INTEN | PAUSE | CHIPRST));
    if (state->flags.interruptEnable)
        v |= INTEN;
    if (state->flags.chipPause)
        v |= PAUSE;
    SCSIhWriteHCNTRL(hhcb, v);
    OSD_SYNCHRONIZE_IOS(hhcb);
}
