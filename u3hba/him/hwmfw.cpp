// Sequencer firmware interface: the two firmware descriptors, program load
// and verify, break points, the interrupt threshold, the automatic rate
// option and the BIOS signature test of on-chip SCB 2.
#include "hwm.h"

// Holds the firmware-dependent side of the adapter: one const table for each of the two modes,
// giving register addresses, program entry points and routines, so that shared code such as
// SCSIhDeliverScb can run in both. The setup routines in the tables load a program through the
// bare I/O handle and read it back before it may run. The break point, threshold and automatic
// rate functions change single bytes that the sequencer also uses, so each holds a pause bracket
// around its accesses. The threshold registers are the exception to the table scheme, since their
// addresses are passed as constants by per-mode wrappers. The signature test borrows SCBPTR and
// puts it back.
const HIM_UEXACT8 SCSIscontrol[5] = {0x20, 0x22, 0x21, 0, 0};

// In this mode the chip keeps an execution queue: SCSIhStandard160mQHead takes QExeHead (0x36) as
// the head and the byte after it (0x37) as the tail. QNewBase is the first of eight bytes holding
// a bus address, 0x20 to 0x27, so nothing else may be placed there. Entries set to nullptr have no
// routine in this mode, and a caller must not call through them unchecked.
const SCSI_FIRMWARE_DESCRIPTOR SCSIFirmwareStandard160m = {
    .firmwareVersion = 0,
    .ScbSize = 64,
    .QoutfifoSize = 8,
    .reserved = 0,
    .Siostr3Entry = 8,
    .AtnTmrEntry = 16,
    .TargLunMask0 = 255,
    .StartLinkCmdEntry = 4,
    .IdleLoopEntry = 0,
    .IdleLoop0 = 24,
    .ArrayPartition0 = 255,
    .Sio204Entry = 12,
    .Sio215 = 255,
    .ExpanderBreak = 592,
    .BtaTable = 0xdf,
    .RescntBase = 0xb0,
    .PassToDriver = 0x35,
    .ScsiDatlImage = 0x9c,
    .ActiveScb = 0x3d,
    .WaitingScb = 0x3c,
    .XferOption = 0xff,
    .DisconOption = 0xff,
    .QNewBase = 0x20,
    .QNewHead = 0xf4,
    .QNewTail = 0xf6,
    .QNextScb = 0x3a,
    .QDoneBase = 0x28,
    .QDoneHead = 0x38,
    .QDoneElement = 0xff,
    .QDonePass = 0x34,
    .QExeHead = 0x36,
    .QMask = 0xfa,
    .Fast20Low = 0xff,
    .Fast20High = 0xff,
    .MwiCacheMask = 0xff,
    .EntPtBitmap = 0x4d,
    .AutoRateEnable = 0x4a,
    .reserved1 = {0, 0},
    .MaxNonTagScbs = 2,
    .reserved2 = {0, 0, 0},
    .SCSIhSetupSequencer = SCSIhStandard160mSetupSequencer,
    .SCSIhResetSoftware = SCSIhStandard160mResetSoftware,
    .SCSIhDeliverScb = SCSIhDeliverScb,
    .SCSIhPatchXferOpt = SCSIhStandard160mPatchXferOpt,
    .SCSIhEnqueHeadBDR = SCSIhStandard160mQHeadBDR,
    .SCSIhRetrieveScb = SCSIhStandardRetrieveScb,
    .SCSIhQoutcnt = SCSIhStandardQoutcnt,
    .SCSIhTargetClearBusy = SCSIhStandardTargetClearBusy,
    .SCSIhRequestSense = SCSIhStandard160mRequestSense,
    .SCSIhResetBTA = SCSIhStandardResetBTA,
    .SCSIhGetConfig = SCSIhStandardGetConfig,
    .SCSIhConfigureScbRam = SCSIhStandardConfigureScbRam,
    .SCSIhSetupAssignScbBuffer = SCSIhSetupAssignScbBuffer,
    .SCSIhAssignScbBuffer = nullptr,
    .SCSIhChkCondXferAssign = SCSIhChkCondXferAssign,
    .SCSIhXferAssign = SCSIhHostXferOptAssign,
    .SCSIhCommonXferAssign = SCSIhStandard160mCommonXferAssign,
    .SCSIhUpdateXferOptionHostMem = SCSIhStandard160mUpdateXferOptionHostMem,
    .SCSIhGetXfer = SCSIhHostGetOption,
    .SCSIhGetFast20Reg = SCSIhStandardAdvGetFast20Reg,
    .SCSIhClearFast20Reg = nullptr,
    .SCSIhLogFast20Map = nullptr,
    .SCSIhUpdateFast20HostMem = nullptr,
    .SCSIhUpdateFast20HW = nullptr,
    .SCSIhClearAllFast20Reg = nullptr,
    .SCSIhModifyDataPtr = SCSIhStandard160mModifyDataPtr,
    .SCSIhActiveAbort = SCSIhStandard160mActiveAbort,
    .SCSIhAbortHIOB = SCSIhStandard160mAbortHIOB,
    .SCSIhSearchSeqDoneQ = SCSIhStandard160mSearchSeqDoneQ,
    .SCSIhSearchDoneQ = SCSIhStandardSearchDoneQ,
    .SCSIhSearchNewQ = SCSIhStandardSearchNewQ,
    .SCSIhSearchExeQ = SCSIhStandard160mSearchExeQ,
    .SCSIhUpdateAbortBitHostMem = SCSIhStandard160mUpdateAbortBitHostMem,
    .SCSIhObtainNextScbNum = SCSIhStandard160mObtainNextScbNum,
    .SCSIhUpdateNextScbNum = SCSIhStandard160mUpdateNextScbNum,
    .SCSIhObtainNextScbAddress = SCSIhStandard160mObtainNextScbAddress,
    .SCSIhUpdateNextScbAddress = SCSIhStandard160mUpdateNextScbAddress,
    .SCSIhResetCCCtl = SCSIhStandardResetCCCtl,
    .SCSIhInitCCHHAddr = SCSIhStandardInitCCHHAddr,
    .SCSIhRemoveActiveAbort = SCSIhStandardRemoveActiveAbort,
    .SCSIhStackBugFix = nullptr,
    .SCSIhSetupBDR = SCSIhStandard160mSetupBDR,
    .SCSIhResidueCalc = SCSIhStandard160mResidueCalc,
    .SCSIhSetBreakPoint = SCSIhStandard160mSetBreakPoint,
    .SCSIhClearBreakPoint = SCSIhStandard160mClearBreakPoint,
    .SCSIhUpdateSGLength = SCSIhStandard160mUpdateSGLength,
    .SCSIhUpdateSGAddress = SCSIhStandard160mUpdateSGAddress,
    .SCSIhFreezeHWQueue = SCSIhStandard160mFreezeHWQueue,
    .SCSIhSetIntrThreshold = SCSIhStandard160mSetIntrThreshold,
    .SCSIhGetIntrThreshold = SCSIhStandard160mGetIntrThreshold,
    .SCSIhEnableAutoRateOption = SCSIhEnableAutoRateOption,
    .SCSIhDisableAutoRateOption = SCSIhDisableAutoRateOption,
    .SCSIrReset = nullptr,
    .SCSIrGetScb = SCSIrGetScb,
    .SCSIrReturnScb = SCSIrReturnScb,
    .SCSIrHostQueueRemove = SCSIrHostQueueRemove,
    .SCSIrRemoveScbs = SCSIrStandardRemoveScbs,
};

// There is no execution queue here: SCSIhSwapping160mQHead puts an SCB in front by rewriting
// QNextScb and the next_SCB links in the host copies, then stepping QNewTail back. QExeHead and
// QNewBase are therefore 0xff and must not be used as addresses in this mode. More routines are
// nullptr than in the standard table, among them SCSIhSearchExeQ, SCSIhConfigureScbRam and
// SCSIrRemoveScbs.
const SCSI_FIRMWARE_DESCRIPTOR SCSIFirmwareSwapping160m = {
    .firmwareVersion = 0,
    .ScbSize = 64,
    .QoutfifoSize = 8,
    .reserved = 0,
    .Siostr3Entry = 8,
    .AtnTmrEntry = 16,
    .TargLunMask0 = 255,
    .StartLinkCmdEntry = 4,
    .IdleLoopEntry = 0,
    .IdleLoop0 = 24,
    .ArrayPartition0 = 255,
    .Sio204Entry = 12,
    .Sio215 = 255,
    .ExpanderBreak = 612,
    .BtaTable = 0x70,
    .RescntBase = 0xb8,
    .PassToDriver = 0x38,
    .ScsiDatlImage = 0x9c,
    .ActiveScb = 0x3a,
    .WaitingScb = 0x39,
    .XferOption = 0xff,
    .DisconOption = 0xff,
    .QNewBase = 0xff,
    .QNewHead = 0xf4,
    .QNewTail = 0xf6,
    .QNextScb = 0x28,
    .QDoneBase = 0x29,
    .QDoneHead = 0xff,
    .QDoneElement = 0xff,
    .QDonePass = 0x35,
    .QExeHead = 0xff,
    .QMask = 0xfa,
    .Fast20Low = 0xff,
    .Fast20High = 0xff,
    .MwiCacheMask = 0xff,
    .EntPtBitmap = 0x4c,
    .AutoRateEnable = 0x49,
    .reserved1 = {0, 0},
    .MaxNonTagScbs = 1,
    .reserved2 = {0, 0, 0},
    .SCSIhSetupSequencer = SCSIhSwapping160mSetupSequencer,
    .SCSIhResetSoftware = SCSIhSwapping160mResetSoftware,
    .SCSIhDeliverScb = SCSIhDeliverScb,
    .SCSIhPatchXferOpt = SCSIhSwapping160mPatchXferOpt,
    .SCSIhEnqueHeadBDR = SCSIhSwapping160mQHeadBDR,
    .SCSIhRetrieveScb = SCSIhStandardRetrieveScb,
    .SCSIhQoutcnt = SCSIhStandardQoutcnt,
    .SCSIhTargetClearBusy = SCSIhSwappingTargetClearBusy,
    .SCSIhRequestSense = SCSIhSwapping160mRequestSense,
    .SCSIhResetBTA = SCSIhSwappingResetBTA,
    .SCSIhGetConfig = SCSIhNonStandardGetConfig,
    .SCSIhConfigureScbRam = nullptr,
    .SCSIhSetupAssignScbBuffer = SCSIhSetupAssignScbBuffer,
    .SCSIhAssignScbBuffer = nullptr,
    .SCSIhChkCondXferAssign = SCSIhChkCondXferAssign,
    .SCSIhXferAssign = SCSIhHostXferOptAssign,
    .SCSIhCommonXferAssign = SCSIhSwapping160mCommonXferAssign,
    .SCSIhUpdateXferOptionHostMem = SCSIhSwapping160mUpdateXferOptionHostMem,
    .SCSIhGetXfer = SCSIhHostGetOption,
    .SCSIhGetFast20Reg = SCSIhSwappingAdvGetFast20Reg,
    .SCSIhClearFast20Reg = nullptr,
    .SCSIhLogFast20Map = nullptr,
    .SCSIhUpdateFast20HostMem = nullptr,
    .SCSIhUpdateFast20HW = nullptr,
    .SCSIhClearAllFast20Reg = nullptr,
    .SCSIhModifyDataPtr = SCSIhSwapping160mModifyDataPtr,
    .SCSIhActiveAbort = SCSIhSwapping160mActiveAbort,
    .SCSIhAbortHIOB = SCSIhSwapping160mAbortHIOB,
    .SCSIhSearchSeqDoneQ = nullptr,
    .SCSIhSearchDoneQ = SCSIhStandardSearchDoneQ,
    .SCSIhSearchNewQ = SCSIhSwappingSearchNewQ,
    .SCSIhSearchExeQ = nullptr,
    .SCSIhUpdateAbortBitHostMem = SCSIhSwapping160mUpdateAbortBitHostMem,
    .SCSIhObtainNextScbNum = SCSIhSwapping160mObtainNextScbNum,
    .SCSIhUpdateNextScbNum = SCSIhSwapping160mUpdateNextScbNum,
    .SCSIhObtainNextScbAddress = nullptr,
    .SCSIhUpdateNextScbAddress = nullptr,
    .SCSIhResetCCCtl = SCSIhStandardResetCCCtl,
    .SCSIhInitCCHHAddr = SCSIhStandardInitCCHHAddr,
    .SCSIhRemoveActiveAbort = SCSIhSwappingRemoveActiveAbort,
    .SCSIhStackBugFix = nullptr,
    .SCSIhSetupBDR = SCSIhSwapping160mSetupBDR,
    .SCSIhResidueCalc = SCSIhSwapping160mResidueCalc,
    .SCSIhSetBreakPoint = SCSIhSwapping160mSetBreakPoint,
    .SCSIhClearBreakPoint = SCSIhSwapping160mClearBreakPoint,
    .SCSIhUpdateSGLength = SCSIhSwapping160mUpdateSGLength,
    .SCSIhUpdateSGAddress = SCSIhSwapping160mUpdateSGAddress,
    .SCSIhFreezeHWQueue = SCSIhSwapping160mFreezeHWQueue,
    .SCSIhSetIntrThreshold = SCSIhSwapping160mSetIntrThreshold,
    .SCSIhGetIntrThreshold = SCSIhSwapping160mGetIntrThreshold,
    .SCSIhEnableAutoRateOption = SCSIhEnableAutoRateOption,
    .SCSIhDisableAutoRateOption = SCSIhDisableAutoRateOption,
    .SCSIrReset = nullptr,
    .SCSIrGetScb = SCSIrGetScb,
    .SCSIrReturnScb = SCSIrReturnScb,
    .SCSIrHostQueueRemove = SCSIrHostQueueRemove,
    .SCSIrRemoveScbs = nullptr,
};

// Indexed by firmwareMode, with descriptors at 6 and 7 alone. A user has to check the index
// against SCSI_FIRMWARE_ENTRIES first and then the entry for null, as SCSIhSetupEnvironment and
// SCSIHGetMemoryTable do between them and their callers.
const SCSI_FIRMWARE_DESCRIPTOR *const SCSIFirmware[SCSI_FIRMWARE_ENTRIES] = {
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    &SCSIFirmwareStandard160m,
    &SCSIFirmwareSwapping160m,
    nullptr};

namespace
{
// Goes through the function pointers of the I/O handle, because SCSIhLoadSequencer is given no
// SCSI_HHCB for the OSD_ macros to work on.
HIM_UEXACT8 rd(SCSI_IO_HANDLE *io, HIM_UEXACT8 reg)
{
    return io->OSMReadUExact8(io->ioHandle, reg);
}
void wr(SCSI_IO_HANDLE *io, HIM_UEXACT8 reg, HIM_UEXACT8 v)
{
    io->OSMWriteUExact8(io->ioHandle, reg, v);
}
} // namespace

// Writes seqSize bytes of program from address 0, reads them back and compares. It returns 0 on a
// full match and -1 at the first differing byte. It does not pause the sequencer itself.
int SCSIhLoadSequencer(SCSI_IO_HANDLE *scsiRegister, const HIM_UEXACT8 *seqCode, int seqSize)
{
    // Kept so that the control bits in force before the load return at the end; this happens on
    // the success path alone.
    HIM_UEXACT8 seqctl = rd(scsiRegister, SEQCTL);
    wr(scsiRegister, SEQCTL, SEQCTL_LOAD);
    wr(scsiRegister, SEQPC0, 0);
    wr(scsiRegister, SEQPC1, 0);
    // Every byte goes to the same port, which moves on through the program memory by itself, so
    // the address is set once and seqSize counts bytes, not instructions.
    for (int i = 0; i < seqSize; i++)
        wr(scsiRegister, SEQPORT, seqCode[i]);
    // Load mode is left and entered again with the address back at 0. Without the second address
    // setup the readback would go on from behind the last byte written instead of comparing from
    // the start.
    wr(scsiRegister, SEQCTL, SEQCTL_STOP);
    wr(scsiRegister, SEQCTL, SEQCTL_LOAD);
    wr(scsiRegister, SEQPC0, 0);
    wr(scsiRegister, SEQPC1, 0);
    for (int i = 0; i < seqSize; i++)
        if (rd(scsiRegister, SEQPORT) != seqCode[i])
            return -1; // SEQCTL stays in load mode
    wr(scsiRegister, SEQCTL, SEQCTL_STOP);
    wr(scsiRegister, SEQCTL, seqctl);
    return 0;
}

// Hands on the 0 or -1 of SCSIhLoadSequencer, so a failed readback reaches the caller.
int SCSIhStandard160mSetupSequencer(SCSI_HHCB *hhcb)
{
    return SCSIhLoadSequencer(hhcb->scsiRegister, Seqs160m, SCSI_SEQS160M_SIZE);
}

int SCSIhSwapping160mSetupSequencer(SCSI_HHCB *hhcb)
{
    return SCSIhLoadSequencer(hhcb->scsiRegister, Seqw160m, SCSI_SEQW160M_SIZE);
}

namespace
{
// Sets or clears one break point bit per call, with bit 0 taking precedence: an entryBitMap of
// 0x03 changes 0x01 and leaves 0x02 alone. A map with neither bit, such as 0x04, returns before
// the chip is paused.
void change_break_point(SCSI_HHCB *hhcb, HIM_UEXACT8 entryBitMap, bool set)
{
    HIM_UEXACT8 bit = (entryBitMap & 0x01) ? 0x01 : (entryBitMap & 0x02) ? 0x02 : 0;
    if (bit == 0)
        return;
    HIM_UEXACT8 reg = hhcb->hhcbReserve.firmwareDescriptor->EntPtBitmap;
    // The register is read, changed and written back, so the sequencer must stand still until the
    // function ends, or a change it made in between would be lost.
    SCSIhPauseBracket pause(hhcb);
    HIM_UEXACT8 v = OSD_INEXACT8(hhcb, reg);
    // The other bits survive: with v = 0x03, clearing bit 0x01 writes 0x02.
    OSD_OUTEXACT8(hhcb, reg, static_cast<HIM_UEXACT8>(set ? (v | bit) : (v & ~bit)));
}

// The threshold fills two neighbouring bytes, both written under one pause so that the sequencer
// never sees one new and one old value.
void set_threshold(SCSI_HHCB *hhcb, HIM_UEXACT8 first, HIM_UEXACT8 threshold)
{
    SCSIhPauseBracket pause(hhcb);
    OSD_OUTEXACT8(hhcb, first, threshold);
    OSD_OUTEXACT8(hhcb, static_cast<HIM_UEXACT8>(first + 1), threshold);
}

// Reads the first byte of the pair and drops bit 7, so a stored 0x85 comes back as 0x05. A value
// set with bit 7 on is thus not returned unchanged.
HIM_UEXACT8 get_threshold(SCSI_HHCB *hhcb, HIM_UEXACT8 first)
{
    SCSIhPauseBracket pause(hhcb);
    return OSD_INEXACT8(hhcb, first) & 0x7f;
}

// Called with the sequencer paused.
void set_auto_rate(SCSI_HHCB *hhcb, bool on)
{
    // OPTIONMODE is accessed with SFUNCT bit 7 raised. The old SFUNCT value is saved here and
    // written back straight after, since later register accesses expect the normal setting.
    HIM_UEXACT8 sfunct = OSD_INEXACT8(hhcb, SFUNCT);
    OSD_OUTEXACT8(hhcb, SFUNCT, static_cast<HIM_UEXACT8>(sfunct | 0x80));
    HIM_UEXACT8 om = OSD_INEXACT8(hhcb, OPTIONMODE);
    OSD_OUTEXACT8(hhcb, OPTIONMODE, static_cast<HIM_UEXACT8>(on ? (om | 0x80) : (om & ~0x80)));
    OSD_OUTEXACT8(hhcb, SFUNCT, sfunct);
    // The firmware has its own flag for the option, at an address that depends on the mode. It
    // must agree with bit 7 of OPTIONMODE, so both change in the same pause.
    OSD_OUTEXACT8(hhcb, hhcb->hhcbReserve.firmwareDescriptor->AutoRateEnable, on ? 1 : 0);
}
} // namespace

// The register address comes from the descriptor, which is why both modes can share one helper for
// setting and clearing.
void SCSIhStandard160mSetBreakPoint(SCSI_HHCB *hhcb, HIM_UEXACT8 entryBitMap)
{
    change_break_point(hhcb, entryBitMap, true);
}
void SCSIhSwapping160mSetBreakPoint(SCSI_HHCB *hhcb, HIM_UEXACT8 entryBitMap)
{
    change_break_point(hhcb, entryBitMap, true);
}
void SCSIhStandard160mClearBreakPoint(SCSI_HHCB *hhcb, HIM_UEXACT8 entryBitMap)
{
    change_break_point(hhcb, entryBitMap, false);
}
void SCSIhSwapping160mClearBreakPoint(SCSI_HHCB *hhcb, HIM_UEXACT8 entryBitMap)
{
    change_break_point(hhcb, entryBitMap, false);
}

// The pair is 0x4b and 0x4c here, between AutoRateEnable at 0x4a and EntPtBitmap at 0x4d.
void SCSIhStandard160mSetIntrThreshold(SCSI_HHCB *hhcb, HIM_UEXACT8 threshold)
{
    set_threshold(hhcb, 0x4b, threshold);
}
// The whole group lies one byte lower than in standard mode, so the pair is 0x4a and 0x4b. Using
// the standard base 0x4b here would also write 0x4c, which is this mode's EntPtBitmap.
void SCSIhSwapping160mSetIntrThreshold(SCSI_HHCB *hhcb, HIM_UEXACT8 threshold)
{
    set_threshold(hhcb, 0x4a, threshold);
}
HIM_UEXACT8 SCSIhStandard160mGetIntrThreshold(SCSI_HHCB *hhcb)
{
    return get_threshold(hhcb, 0x4b);
}
HIM_UEXACT8 SCSIhSwapping160mGetIntrThreshold(SCSI_HHCB *hhcb)
{
    return get_threshold(hhcb, 0x4a);
}

// The bracket supplies the pause that set_auto_rate relies on. No rate is loaded here, unlike when
// the option is turned off.
void SCSIhEnableAutoRateOption(SCSI_HHCB *hhcb)
{
    SCSIhPauseBracket pause(hhcb);
    set_auto_rate(hhcb, true);
}

void SCSIhDisableAutoRateOption(SCSI_HHCB *hhcb, HIM_UEXACT16 xferOption)
{
    // One pause for the whole change: the sequencer must not run between the
    // option going off and the current rate being loaded.
    SCSIhPauseBracket pause(hhcb);
    set_auto_rate(hhcb, false);
    // The low byte selects the entry and the high byte is its data, so the index has to go first:
    // 0x1342 writes 0x42 to TRATEIDX and then 0x13 to TRATEDAT.
    OSD_OUTEXACT8(hhcb, TRATEIDX, static_cast<HIM_UEXACT8>(xferOption));
    OSD_OUTEXACT8(hhcb, TRATEDAT, static_cast<HIM_UEXACT8>(xferOption >> 8));
}

// Returns 1 when SCB 2 starts with the four signature bytes, and then fills dataBuffer, which must
// have room for 64 bytes. On 0 the buffer is left untouched.
HIM_UEXACT8 SCSIHCheckSigSCB2(SCSI_HHCB *hhcb, HIM_UEXACT8 *dataBuffer)
{
    static const char signature[4] = {'Q', 'R', 'V', 'X'};
    SCSIhPauseAndWait(hhcb);
    // SCBDATA shows whichever SCB is selected in SCBPTR, so the old selection is saved and
    // restored on both outcomes before the sequencer runs again.
    HIM_UEXACT8 scbptr = OSD_INEXACT8(hhcb, SCBPTR);
    OSD_OUTEXACT8(hhcb, SCBPTR, 2);
    HIM_UEXACT8 found = 1;
    for (int i = 0; i < 4; i++) {
        if (OSD_INEXACT8(hhcb, static_cast<HIM_UEXACT8>(SCBDATA + i)) !=
            static_cast<HIM_UEXACT8>(signature[i])) {
            found = 0;
            break;
        }
    }
    if (found) {
        for (int i = 0; i < 64; i++)
            dataBuffer[i] = OSD_INEXACT8(hhcb, static_cast<HIM_UEXACT8>(SCRATCH_BANK0 + i));
        // Byte 28 of the copy is replaced by the SCB 2 byte that follows the signature. It must
        // come after the loop, which would overwrite it, and before SCBPTR is restored, while SCB
        // 2 is still selected.
        dataBuffer[28] = OSD_INEXACT8(hhcb, SCBDATA + 4);
    }
    OSD_OUTEXACT8(hhcb, SCBPTR, scbptr);
    SCSIhUnPause(hhcb);
    return found;
}
