// Translation layer: the power event, target handle validity and release,
// adapter and target profiles, NVRAM access, and the node and nexus entries
// (not supported). Profiles reach the chip only through the hardware view.
#include "xlmrun.h"

namespace
{

// The cast checks nothing, so the handle must really be an adapter's; a target handle passed here
// would be read with the wrong layout.
SCSI_ADAPTER_TSCB *adapterOf(HIM_TASK_SET_HANDLE h)
{
    return static_cast<SCSI_ADAPTER_TSCB *>(h);
}
SCSI_TARGET_TSCB *targetOf(HIM_TASK_SET_HANDLE h)
{
    return static_cast<SCSI_TARGET_TSCB *>(h);
}

// Result 2 also means "adapter busy" and "no EEPROM segment".
constexpr HIM_UINT8 kBusy = HIM_TARGET_INVALID;

// FIFO threshold codes and the percentages they stand for.
constexpr HIM_UINT8 kFourStep[4] = {13, 50, 75, 100};
constexpr HIM_UINT8 kEightStep[8] = {16, 25, 50, 62, 75, 85, 90, 100};
// Each entry is the highest percentage that still maps to its code. The tables are one shorter
// than the step tables because the last code takes everything above: with four steps, 31 gives
// code 0, 32 gives code 1 and 88 gives code 3.
constexpr HIM_UINT8 kFourStepUpTo[3] = {31, 62, 87};
constexpr HIM_UINT8 kEightStepUpTo[7] = {19, 36, 55, 68, 79, 87, 94};

// The table length comes from the argument, so one body serves both step tables. The field must
// already hold its default, since a code outside the table leaves it alone.
template <std::size_t N>
void percentOf(const HIM_UINT8 (&table)[N], HIM_UEXACT8 code, HIM_UINT8 &field)
{
    if (code < N)
        field = table[code]; // anything else keeps the default
}

// The inverse of percentOf. With the four-step bounds, 60 passes 31 but not 62 and gives code 1,
// which reads back as 50. Each percentage in the step tables maps back to its own code, so a
// threshold that is profiled and written back unchanged keeps its code. Above the last bound the
// result is N, the highest code.
template <std::size_t N> HIM_UEXACT8 codeOf(const HIM_UINT8 (&upTo)[N], HIM_UINT8 percent)
{
    HIM_UEXACT8 code = 0;
    while (code < N && percent > upTo[code])
        ++code;
    return code;
}

// The hardware view lives on the caller's stack between taking and applying.
void takeView(SCSI_HW_INFORMATION &view, SCSI_HHCB *hhcb)
{
    // Cleared first, so that a field the hardware layer does not fill reads as zero and not as
    // leftover stack contents.
    OSMmemset(&view, 0, sizeof view);
    SCSIRGetHWInformation(&view, hhcb);
}

// Finds the fastest maximum speed among the targets: 800 gives 4, 400 gives 3, 200 gives 2, 100
// gives 1, and no match gives 0. The guards keep a slower target from lowering the class, so
// speeds 100, 400, 200 step through 1, 3 and 3. Only 800 can end the search early, as nothing
// ranks above it.
HIM_UINT8 speedClass(const SCSI_HW_INFORMATION &view)
{
    HIM_UINT8 c = 0;
    for (const SCSI_TARGET_INFO &t : view.targetInfo) {
        switch (t.SCSIMaxSpeed) {
        case 800:
            return 4;
        case 400:
            c = 3;
            break;
        case 200:
            if (c != 3)
                c = 2;
            break;
        case 100:
            if (c < 2)
                c = 1;
            break;
        default:
            break;
        }
    }
    return c;
}

} // namespace

HIM_UINT8 SCSIPowerEvent(HIM_TASK_SET_HANDLE adapterTSH, HIM_UINT32 severity)
{
    return static_cast<HIM_UINT8>(SCSIRPowerManagement(&adapterOf(adapterTSH)->hhcb, severity));
}

// ---- target handles ----

// Every handle of a target lives and dies with the scan's record of its LUN 0.
HIM_UINT8 SCSIValidateTargetTSH(HIM_TASK_SET_HANDLE targetTSH)
{
    SCSI_TARGET_TSCB *t = targetOf(targetTSH);
    return SCSIxChkLunExist(t->adapterTSH->lunExist, t->scsiID, 0) ? HIM_SUCCESS
                                                                   : HIM_TARGET_INVALID;
}

// Releases one LUN's handle. Both refusals come before any change, so a refused handle stays fully
// valid. Releasing LUN 0 also makes SCSIValidateTargetTSH reject the other handles of the same
// target, because that check looks only at LUN 0.
HIM_UINT8 SCSIClearTargetTSH(HIM_TASK_SET_HANDLE targetTSH)
{
    SCSI_TARGET_TSCB *t = targetOf(targetTSH);
    SCSI_ADAPTER_TSCB *a = t->adapterTSH;
    if (!a->hhcb.flags2.initiatorMode)
        return HIM_FAILURE;
    // The idle check is given the target ID and not the LUN.
    if (!SCSIRCheckDeviceIdle(&a->hhcb, t->scsiID))
        return HIM_DEVICE_BUSY;
    // The record goes from both maps before the unit control is freed, so neither map still lists
    // the LUN once its unit is gone.
    SCSIxClearLunExist(a->lunExist, t->scsiID, t->lunID);
    SCSIxClearLunExist(a->tshExist, t->scsiID, t->lunID);
    SCSIRFreeUnitHandle(&t->unitControl);
    return HIM_SUCCESS;
}

// ---- adapter profile ----

HIM_UINT8 SCSIProfileAdapter(HIM_TASK_SET_HANDLE adapterTSH, HIM_ADAPTER_PROFILE *profile)
{
    SCSI_ADAPTER_TSCB *a = adapterOf(adapterTSH);
    SCSI_HHCB *hhcb = &a->hhcb;
    SCSI_HW_INFORMATION view;
    takeView(view, hhcb);
    // The defaults must be copied before anything else is filled in: percentOf relies on them for
    // unknown codes, the ID copy below takes its length from them, and members not set here keep
    // them.
    OSMmemcpy(profile, &SCSIDefaultAdapterProfile, sizeof *profile);
    HIM_ADAPTER_PROFILE &p = *profile;
    HIM_SCSI_ADAPTER_PROFILE &s = p.himu.TS_SCSI;
    const SCSI_BIOS_INFORMATION &bios = a->biosInformation;
    // The copy is capped at 32 bytes, whatever length the default profile gives.
    OSMmemcpy(p.AP_WorldWideID, view.WWID, p.AP_WWIDLength < 32 ? p.AP_WWIDLength : 32);
    p.AP_BiosActive = bios.biosFlags.biosActive;
    p.AP_ExtendedTrans = bios.biosFlags.extendedTranslation;
    p.AP_MaxTargets = hhcb->maxDevices;
    p.AP_SGBusAddress32 = hhcb->flags2.SgBusAddress32;
    p.AP_InitiatorMode = hhcb->flags2.initiatorMode;
    p.AP_TargetMode = hhcb->flags2.targetMode;
    p.AP_OverrideOSMNVRAMRoutines = hhcb->flags2.OverrideOSMNVRAMRoutines;
    p.AP_FIFOSeparateRWThreshold = view.flags.separateRWThreshold;
    p.AP_FIFOSeparateRWThresholdEnable = view.flags.separateRWThresholdEnable;
    // The same code means different percentages by chip: code 2 is 75 on the older mode and 50 on
    // the others. Only the newer modes can hold separate read and write thresholds, and then the
    // common one keeps its default.
    if (hhcb->hardwareMode == SCSI_HMODE_OLDER) {
        percentOf(kFourStep, view.threshold, p.AP_FIFOThreshold);
    } else if (view.flags.separateRWThresholdEnable) {
        percentOf(kEightStep, view.writeThreshold, p.AP_FIFOWriteThreshold);
        percentOf(kEightStep, view.readThreshold, p.AP_FIFOReadThreshold);
    } else {
        percentOf(kEightStep, view.threshold, p.AP_FIFOThreshold);
    }
    // 0xFFFF reports that there is no BIOS drive to start from.
    p.AP_LowestScanTarget = bios.biosFlags.biosActive ? bios.firstBiosDrive : 0xFFFF;
    p.AP_AllocBusAddressSize = a->allocBusAddressSize;
    p.AP_ResetDelay = hhcb->resetDelay;
    s.AP_SCSIAdapterID = view.hostScsiID;
    s.AP_SCSISpeed = speedClass(view);
    s.AP_SCSIWidth = view.flags.wideSupport ? 16 : 8;
    for (int i = 0; i < 16; ++i)
        s.AP_SCSINumberLuns[i] = a->NumberLuns[i];
    p.AP_CacheLineStreaming = view.flags.cacheThEn;
    s.AP_SCSIExpanderDetection = hhcb->flags.expSupport;
    p.AP_MemoryMapped = a->memoryMapped;
    // The sense is inverted: the hardware view says parity is on, the profile says it is disabled.
    // SCSIAdjustAdapterProfile turns it back.
    s.AP_SCSIDisableParityErrors = view.flags.scsiParity ? 0 : 1;
    // Codes 0 to 3 give 256, 128, 64 and 32.
    s.AP_SCSISelectionTimeout = static_cast<HIM_UINT16>(256u >> view.flags.selTimeout);
    s.AP_SCSITransceiverMode = view.flags.transceiverMode;
    s.AP_SCSIDomainValidationMethod = a->domainValidationMethod;
    if (hhcb->hardwareMode == SCSI_HMODE_LANTERN)
        s.AP_SCSIPPRSupport = 1;
    p.AP_indexWithinGroup = hhcb->indexWithinGroup;
    // A threshold of zero counts as switched off, so support is reported only while a nonzero one
    // is set. SCSIAdjustAdapterProfile writes zero to switch it off.
    p.AP_CmdCompleteIntrThresholdSupport = view.intrThresholdSupport && view.intrThreshold ? 1 : 0;
    p.AP_IntrThreshold = view.intrThreshold;
    if (hhcb->flags2.dontSaveSeqInState) {
        p.AP_SaveRestoreSequencer = 0;
        p.AP_StateSize = 475; // the saved state less its sequencer image
    } else {
        p.AP_SaveRestoreSequencer = 1;
    }
    p.AP_ClusterEnabled = hhcb->flags2.clusterEnable;
    return HIM_SUCCESS;
}

HIM_UINT8 SCSIReportAdjustableAdapterProfile(HIM_TASK_SET_HANDLE adapterTSH,
                                             HIM_ADAPTER_PROFILE *profileMask)
{
    SCSI_HHCB *hhcb = &adapterOf(adapterTSH)->hhcb;
    // Starts from the general mask and then clears or sets the fields that depend on this chip; a
    // nonzero field can be adjusted.
    OSMmemcpy(profileMask, &SCSIAdjustableAdapterProfile, sizeof *profileMask);
    SCSI_HW_INFORMATION view;
    takeView(view, hhcb);
    // This mode has one common threshold, and SCSIAdjustAdapterProfile ignores the separate read
    // and write values for it.
    if (hhcb->hardwareMode == SCSI_HMODE_OLDER) {
        profileMask->AP_FIFOSeparateRWThresholdEnable = 0;
        profileMask->AP_FIFOWriteThreshold = 0;
        profileMask->AP_FIFOReadThreshold = 0;
    }
    if (hhcb->firmwareMode <= 3 || hhcb->firmwareMode == 8) {
        profileMask->AP_CmdCompleteIntrThresholdSupport = 0;
        profileMask->AP_IntrThreshold = 0;
    }
    // The whole field is filled with ones when adjustable. When it is not,
    // SCSIAdjustAdapterProfile refuses a request to change the setting.
    profileMask->AP_CacheLineStreaming = view.flags.cacheThEnAdjustable ? ~HIM_BOOLEAN{0} : 0;
    return HIM_SUCCESS;
}

// Steps in a fixed order; a refusal keeps what the steps before it changed
// and does not write the view back.
HIM_UINT8 SCSIAdjustAdapterProfile(HIM_TASK_SET_HANDLE adapterTSH, HIM_ADAPTER_PROFILE *profile)
{
    SCSI_ADAPTER_TSCB *a = adapterOf(adapterTSH);
    SCSI_HHCB *hhcb = &a->hhcb;
    const HIM_ADAPTER_PROFILE &p = *profile;
    const HIM_SCSI_ADAPTER_PROFILE &s = p.himu.TS_SCSI;
    const bool initialized = a->flags.bits.initialized;
    // Only an initialized adapter has to be idle; before that, the profile can be changed without
    // this check.
    if (initialized && !SCSIRCheckHostIdle(hhcb))
        return kBusy;
    SCSI_HW_INFORMATION view;
    takeView(view, hhcb);
    // These settings go straight into the HHCB, so they stay in force even if a later step refuses
    // the profile.
    hhcb->flags2.OverrideOSMNVRAMRoutines = p.AP_OverrideOSMNVRAMRoutines & 1;
    hhcb->flags2.SgBusAddress32 = p.AP_SGBusAddress32 == 1;
    // A delay with its top bit set is cut to 0x7FFFFFFF, so the stored value never has that bit:
    // 0x80000000 becomes 0x7FFFFFFF.
    hhcb->resetDelay = (p.AP_ResetDelay & 0x80000000u) ? 0x7FFFFFFFu : p.AP_ResetDelay;
    // The adapter's own SCSI ID is fixed once it is initialized; the profile must then repeat the
    // current one.
    if (initialized && s.AP_SCSIAdapterID != view.hostScsiID)
        return HIM_ILLEGAL_CHANGE;
    // Both values come from the caller's profile: it may not ask for separate thresholds while
    // saying they are unsupported.
    if (p.AP_FIFOSeparateRWThreshold == 0 && p.AP_FIFOSeparateRWThresholdEnable == 1)
        return HIM_ILLEGAL_CHANGE;
    if (!initialized)
        hhcb->hostScsiID = s.AP_SCSIAdapterID;
    // The LUN maps hold 64 LUNs per target; a larger count would index past them.
    for (int i = 0; i < 16; ++i)
        if (s.AP_SCSINumberLuns[i] > 64)
            return HIM_ILLEGAL_CHANGE;
    // Copied in a second pass, after all 16 counts have passed, so one bad count leaves the whole
    // stored set as it was.
    for (int i = 0; i < 16; ++i)
        a->NumberLuns[i] = s.AP_SCSINumberLuns[i];
    if (hhcb->hardwareMode == SCSI_HMODE_OLDER) {
        view.threshold = codeOf(kFourStepUpTo, p.AP_FIFOThreshold);
    } else {
        // Only the threshold fields of the chosen scheme are replaced in the view; the others keep
        // what takeView read.
        view.flags.separateRWThresholdEnable = p.AP_FIFOSeparateRWThresholdEnable & 1;
        if (p.AP_FIFOSeparateRWThresholdEnable) {
            view.writeThreshold = codeOf(kEightStepUpTo, p.AP_FIFOWriteThreshold);
            view.readThreshold = codeOf(kEightStepUpTo, p.AP_FIFOReadThreshold);
        } else {
            view.threshold = codeOf(kEightStepUpTo, p.AP_FIFOThreshold);
        }
    }
    view.hostScsiID = s.AP_SCSIAdapterID;
    view.flags.scsiParity = s.AP_SCSIDisableParityErrors != 1;
    const HIM_UINT16 sel = s.AP_SCSISelectionTimeout;
    // The limits lie midway between the four timeouts that the chip codes stand for. A request of
    // 100 is above 96, gets code 1 and is reported back as 128; zero gets code 3, reported as 32.
    view.flags.selTimeout = sel > 192 ? 0 : sel > 96 ? 1 : sel > 48 ? 2 : 3;
    // A refusal here drops the view, so the thresholds, parity and timeout set above never reach
    // the hardware, while the LUN counts and HHCB settings remain changed.
    if (s.AP_SCSIDomainValidationMethod > 2)
        return HIM_ILLEGAL_CHANGE;
    a->domainValidationMethod = s.AP_SCSIDomainValidationMethod;
    // The threshold is limited to 127, so 200 is stored as 127, and any support value other than 1
    // stores zero. Without hardware support the field is left alone.
    if (view.intrThresholdSupport)
        view.intrThreshold = p.AP_CmdCompleteIntrThresholdSupport == 1
                                 ? (p.AP_IntrThreshold >= 128 ? 127 : p.AP_IntrThreshold)
                                 : 0;
    hhcb->flags2.dontSaveSeqInState = p.AP_SaveRestoreSequencer != 1;
    // A value above 1 is passed over without an error, and so is one equal to the current setting;
    // only a real change needs the adjustable flag.
    if (p.AP_CacheLineStreaming <= 1 && p.AP_CacheLineStreaming != view.flags.cacheThEn) {
        if (!view.flags.cacheThEnAdjustable)
            return HIM_ILLEGAL_CHANGE;
        view.flags.cacheThEn = p.AP_CacheLineStreaming;
    }
    // The changes collected in the view take effect only through this call, which is why each
    // refusal above returns before it.
    SCSIRPutHWInformation(&view, hhcb);
    return HIM_SUCCESS;
}

// ---- target profile ----

HIM_UINT8 SCSIProfileTarget(HIM_TASK_SET_HANDLE targetTSH, HIM_TARGET_PROFILE *profile)
{
    SCSI_TARGET_TSCB *tt = targetOf(targetTSH);
    SCSI_ADAPTER_TSCB *a = tt->adapterTSH;
    SCSI_HHCB *hhcb = &a->hhcb;
    if (!hhcb->flags2.initiatorMode)
        return HIM_FAILURE;
    // The mask keeps the index within the 16 entries used for targets.
    const HIM_UINT8 id = tt->scsiID & 15;
    SCSI_HW_INFORMATION view;
    takeView(view, hhcb);
    OSMmemcpy(profile, &SCSIDefaultTargetProfile, sizeof *profile);
    HIM_TARGET_PROFILE &p = *profile;
    HIM_SCSI_TARGET_PROFILE &s = p.himu.TS_SCSI;
    const SCSI_DEVICE &d = hhcb->deviceTable[id];
    const SCSI_TARGET_INFO &t = view.targetInfo[id];
    const SCSI_BIOS_INFORMATION &bios = a->biosInformation;
    s.TP_SCSIScamSupport = 255;
    p.TP_ScanOrder = 0xFFFF;
    // A BIOS drive is ordered by its place in the BIOS list: index 2 with a first drive of 128
    // gives 130. At most eight entries are looked at, and if a target appears twice the later
    // entry wins. Other targets keep 0xFFFF.
    if (bios.biosFlags.biosActive)
        for (int i = 0; i < bios.numberDrives && i < 8; ++i)
            if (bios.biosDrive[i].targetID == id)
                p.TP_ScanOrder = static_cast<HIM_UINT16>(bios.firstBiosDrive + i);
    p.TP_MaxActiveCommands = t.maxTagScbs;
    // The shift binds tighter than the mask, so this picks the target's own bit: a map of 0x0008
    // gives 1 for ID 3 and 0 for the rest.
    p.TP_TaggedQueuing = a->tagEnable >> id & 1;
    s.TP_SCSI_ID = id;
    p.TP_HostManaged = d.flags2.hostManaged;
    s.TP_SCSILun = tt->lunID;
    s.TP_SCSIMaxSpeed = t.SCSIMaxSpeed;
    s.TP_SCSIDefaultSpeed = t.SCSIDefaultSpeed;
    s.TP_SCSICurrentSpeed = t.SCSICurrentSpeed;
    s.TP_SCSIMaxOffset = t.SCSIMaxOffset;
    s.TP_SCSIDefaultOffset = t.SCSIDefaultOffset;
    s.TP_SCSICurrentOffset = t.SCSICurrentOffset;
    s.TP_SCSIMaxWidth = t.SCSIMaxWidth;
    s.TP_SCSIDefaultWidth = t.SCSIDefaultWidth;
    s.TP_SCSICurrentWidth = t.SCSICurrentWidth;
    s.TP_SCSIDefaultProtocolOption = t.SCSIDefaultProtocolOption;
    // Yields 2 when both kinds of clocking are supported, 1 for dtcSupport alone, and 0 whenever
    // dtcSupport is clear, even if stcSupport is set.
    s.TP_SCSITransitionClocking = d.flags.dtcSupport ? (d.flags.stcSupport ? 2 : 1) : 0;
    // While negotiation is pending no current agreement can be reported, so the current speed,
    // offset and width are filled with all ones in place of the values in the view.
    if (t.xferOption == SCSI_XFER_NEGO_PENDING) {
        s.TP_SCSICurrentSpeed = 0xFFFF;
        s.TP_SCSICurrentOffset = 255;
        s.TP_SCSICurrentWidth = 255;
        s.TP_SCSICurrentProtocolOption = 0;
    } else {
        s.TP_SCSICurrentProtocolOption = t.SCSICurrentProtocolOption;
    }
    s.TP_SCSIDisconnectAllowed = d.flags.disconnectEnable;
    s.TP_SCSIDomainValidationFallBack = a->dvFlags[id].bits.dvFallBack;
    s.TP_SCSIDomainValidationMethod = a->dvFlags[id].bits.dvLevel;
    // The per-device flag counts only when expander support is on for the adapter.
    s.TP_SCSIConnectedViaExpander = hhcb->flags.expSupport ? d.flags.behindExp : 0;
    return HIM_SUCCESS;
}

// The handle is not used: the same mask is given for every target.
HIM_UINT8 SCSIReportAdjustableTargetProfile(HIM_TASK_SET_HANDLE, HIM_TARGET_PROFILE *profileMask)
{
    OSMmemcpy(profileMask, &SCSIAdjustableTargetProfile, sizeof *profileMask);
    return HIM_SUCCESS;
}

HIM_UINT8 SCSIAdjustTargetProfile(HIM_TASK_SET_HANDLE targetTSH, HIM_TARGET_PROFILE *profile)
{
    SCSI_TARGET_TSCB *tt = targetOf(targetTSH);
    SCSI_ADAPTER_TSCB *a = tt->adapterTSH;
    SCSI_HHCB *hhcb = &a->hhcb;
    if (!hhcb->flags2.initiatorMode)
        return HIM_FAILURE;
    const HIM_UINT8 id = tt->scsiID & 15;
    // Checked before anything is written, because the device table flags below are changed
    // directly and not through the view.
    if (!SCSIRCheckDeviceIdle(hhcb, id))
        return HIM_DEVICE_BUSY;
    SCSI_HW_INFORMATION view;
    takeView(view, hhcb);
    const HIM_TARGET_PROFILE &p = *profile;
    const HIM_SCSI_TARGET_PROFILE &s = p.himu.TS_SCSI;
    SCSI_DEVICE &d = hhcb->deviceTable[id];
    SCSI_TARGET_INFO &t = view.targetInfo[id];
    // The three values start from the recorded defaults and are replaced only where the request
    // applies, so a device that is neither wide nor synchronous keeps them all.
    HIM_UEXACT16 speed = t.SCSIDefaultSpeed;
    HIM_UEXACT8 offset = t.SCSIDefaultOffset, width = t.SCSIDefaultWidth;
    bool changed = false;
    // For a device that is not wide, the requested width is ignored and does not count as a
    // change.
    if (d.flags.wideDevice) {
        if (s.TP_SCSIDefaultWidth != width)
            changed = true;
        if (s.TP_SCSIDefaultWidth >= 16) {
            d.flags.setForWide = 1;
            width = 16;
        } else {
            // A target running wide keeps 16 as its recorded default.
            d.flags.setForWide = 0;
            // With the 0x80 bit set, a request for 8 clears setForWide and still records 16.
            width = (t.xferOption & 0x80) ? 16 : 8;
        }
    }
    if (d.flags.syncDevice) {
        if (s.TP_SCSIDefaultSpeed != speed || s.TP_SCSIDefaultOffset != offset) {
            changed = true;
            speed = s.TP_SCSIDefaultSpeed;
        }
        // Synchronous transfer needs both a nonzero offset and a speed no lower than the view's
        // minimum. If either fails, setForSync is cleared and the current offset is recorded in
        // place of the requested one, so a request with offset 0 does not store 0 unless that is
        // the current offset.
        if (s.TP_SCSIDefaultOffset && speed >= view.minimumSyncSpeed) {
            d.flags.setForSync = 1;
            offset = s.TP_SCSIDefaultOffset;
        } else {
            d.flags.setForSync = 0;
            offset = t.SCSICurrentOffset;
        }
    }
    // A request equal to the recorded defaults leaves the view's entry unmarked. The setForWide
    // and setForSync flags above are updated in either case.
    if (changed) {
        t.flags.scsiOptChanged = 1;
        t.SCSIDefaultSpeed = speed;
        t.SCSIDefaultOffset = offset;
        t.SCSIDefaultWidth = width;
    }
    // Must be settled before the next statement, which allows tagging only when the profile asks
    // for it, the adapter's bit for this target is set and disconnection is allowed.
    d.flags.disconnectEnable = s.TP_SCSIDisconnectAllowed == 1;
    tt->targetAttributes.tagEnable =
        p.TP_TaggedQueuing == 1 && (a->tagEnable >> id & 1) && d.flags.disconnectEnable;
    t.maxTagScbs = static_cast<HIM_UEXACT16>(p.TP_MaxActiveCommands & 0xFF);
    // Carries the new defaults and command limit to the hardware layer; until here they exist only
    // in the view on the stack.
    SCSIRPutHWInformation(&view, hhcb);
    return HIM_SUCCESS;
}

// ---- NVRAM ----

HIM_UINT32 SCSIGetNVSize(HIM_TASK_SET_HANDLE adapterTSH)
{
    SCSI_ADAPTER_TSCB *a = adapterOf(adapterTSH);
    SCSI_HHCB *hhcb = &a->hhcb;
    // A nonzero size from the OS wins unless the override is set; zero falls through to the
    // EEPROM.
    if (!hhcb->flags2.OverrideOSMNVRAMRoutines)
        if (HIM_UINT32 n = a->osmFuncPtrs.OSMGetNVSize(a->osmAdapterContext))
            return n;
    // The EEPROM size is counted in words, so it is doubled to bytes and multiplied by the number
    // of channels, which is stored less one. 64 words with scsiChannels at 1 give 64 * 2 * 2 =
    // 256.
    return static_cast<HIM_UINT32>(SCSIHSizeSEEPROM(hhcb)) * 2u *
           (hhcb->SubSystemIDValues.scsiChannels + 1u);
}

HIM_UINT8 SCSIGetNVOSMSegment(HIM_TASK_SET_HANDLE adapterTSH, HIM_UINT32 *osmOffset,
                              HIM_UINT32 *osmCount)
{
    SCSI_ADAPTER_TSCB *a = adapterOf(adapterTSH);
    SCSI_HHCB *hhcb = &a->hhcb;
    const SCSI_SUBSYSTEM_ID_VALUES &sub = hhcb->SubSystemIDValues;
    const HIM_UINT8 dev = a->hostAddress.pciAddress.deviceNumber,
                    fn = a->hostAddress.pciAddress.functionNumber;
    HIM_UEXACT16 base = 0;
    // Selects the word offset of this channel's 32-word block. With two channels, the PCI function
    // tells them apart on a multifunction device and the device number does otherwise.
    switch (sub.scsiChannels) {
    case 1:
        base = sub.multifunction ? (fn ? 32 : 0) : (dev != 4 ? 32 : 0);
        break;
    case 2:
        base = (dev == 2 || dev == 8) ? 32 : (dev == 3 || dev == 12) ? 64 : 0;
        break;
    case 3:
        // Devices 4 to 7 give offsets 0, 32, 64 and 96.
        base = static_cast<HIM_UEXACT16>((dev - 4) * 32);
        break;
    default:
        break;
    }
    // The words are not used: the read only proves the EEPROM answers.
    SCSI_NVM_LAYOUT probe;
    // A failed read returns before either output is written, so the caller must not use the offset
    // or count after it.
    if (SCSIHReadSEEPROM(hhcb, reinterpret_cast<HIM_UEXACT8 *>(&probe),
                         static_cast<std::int16_t>(base), 32))
        return kBusy;
    // Only the values 0 and 2 have a segment for the OS layer; the others report a zero offset and
    // count along with the refusal.
    switch (sub.scsiChannels) {
    case 0:
        *osmOffset = 64;
        *osmCount = static_cast<HIM_UINT32>(SCSIHSizeSEEPROM(hhcb));
        return HIM_SUCCESS;
    // Three channels share the area in adjoining pieces of 21: 192 to 212, 213 to 233 and 234 to
    // 254. The device number picks the piece.
    case 2:
        *osmCount = 21;
        if (dev == 1 || dev == 4) {
            *osmOffset = 192;
        } else if (dev == 2 || dev == 8) {
            *osmOffset = 213;
        } else if (dev == 3 || dev == 12) {
            *osmOffset = 234;
        } else {
            *osmOffset = *osmCount = 0;
            // An unknown device number gets an empty segment, so that it cannot overlap a piece
            // belonging to another channel.
            return kBusy;
        }
        return HIM_SUCCESS;
    default:
        *osmOffset = *osmCount = 0;
        return kBusy;
    }
}

// With the override clear the OS routine comes first and the EEPROM is the
// fallback (for a write only when the OS answers 3); with it set, the
// EEPROM comes first. Byte offsets and lengths are halved: an odd trailing
// byte is not transferred.
HIM_UINT8 SCSIPutNVData(HIM_TASK_SET_HANDLE adapterTSH, HIM_UINT32 destinationOffset, void *source,
                        HIM_UINT32 length)
{
    SCSI_ADAPTER_TSCB *a = adapterOf(adapterTSH);
    SCSI_HHCB *hhcb = &a->hhcb;
    const bool override = hhcb->flags2.OverrideOSMNVRAMRoutines;
    if (!override) {
        HIM_UINT8 r =
            a->osmFuncPtrs.OSMPutNVData(a->osmAdapterContext, destinationOffset, source, length);
        // Any answer but 3, success or failure, is final and goes back to the caller unchanged.
        if (r != 3)
            return r;
    }
    // An offset of 10 and a length of 7 become word 5 and 3 words, so 6 bytes are written.
    if (SCSIHWriteSEEPROM(hhcb, static_cast<std::int16_t>(destinationOffset / 2),
                          static_cast<std::int16_t>(length / 2),
                          static_cast<const HIM_UEXACT8 *>(source)) == 0)
        return HIM_SUCCESS;
    // With the override clear the OS has already been asked, so there is nothing left to try. With
    // it set, the OS is the last resort and its answer is returned as it is.
    if (!override)
        return HIM_FAILURE;
    return a->osmFuncPtrs.OSMPutNVData(a->osmAdapterContext, destinationOffset, source, length);
}

HIM_UINT8 SCSIGetNVData(HIM_TASK_SET_HANDLE adapterTSH, void *destination, HIM_UINT32 sourceOffset,
                        HIM_UINT32 length)
{
    SCSI_ADAPTER_TSCB *a = adapterOf(adapterTSH);
    SCSI_HHCB *hhcb = &a->hhcb;
    const bool override = hhcb->flags2.OverrideOSMNVRAMRoutines;
    // Looser than the write path: any nonzero answer from the OS, not just 3, moves on to the
    // EEPROM.
    if (!override &&
        a->osmFuncPtrs.OSMGetNVData(a->osmAdapterContext, destination, sourceOffset, length) == 0)
        return HIM_SUCCESS;
    // Fills the destination from its start, so nothing depends on what a failed OS read may have
    // left there.
    if (SCSIHReadSEEPROM(hhcb, static_cast<HIM_UEXACT8 *>(destination),
                         static_cast<std::int16_t>(sourceOffset / 2),
                         static_cast<std::int16_t>(length / 2)) == 0)
        return HIM_SUCCESS;
    if (!override)
        return HIM_FAILURE;
    return a->osmFuncPtrs.OSMGetNVData(a->osmAdapterContext, destination, sourceOffset, length);
}

// ---- node and nexus: not supported ----

HIM_UINT8 SCSIProfileNexus(HIM_TASK_SET_HANDLE, HIM_NEXUS_PROFILE *)
{
    // The profile is not touched, so the caller must check the result before reading it.
    return HIM_FAILURE;
}
HIM_UINT8 SCSIClearNexusTSH(HIM_TASK_SET_HANDLE)
{
    return HIM_FAILURE;
}
HIM_UINT8 SCSIProfileNode(HIM_TASK_SET_HANDLE, HIM_NODE_PROFILE *)
{
    return HIM_FAILURE;
}
HIM_UINT8 SCSIReportAdjustableNodeProfile(HIM_TASK_SET_HANDLE, HIM_NODE_PROFILE *)
{
    // No mask is written either; the caller's buffer keeps its earlier contents.
    return HIM_FAILURE;
}
HIM_UINT8 SCSIAdjustNodeProfile(HIM_TASK_SET_HANDLE, HIM_NODE_PROFILE *)
{
    return HIM_FAILURE;
}
HIM_UINT8 SCSISetOSMNodeContext(HIM_TASK_SET_HANDLE, void *)
{
    // The context pointer is not stored, so it cannot be retrieved later through this layer.
    return HIM_FAILURE;
}
