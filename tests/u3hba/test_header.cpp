// Entry table, product enumeration and the compiled-in defaults.
#include <gtest/gtest.h>

#include <cstring>

#include "xlm.h"

// Fills the table with 0xAB before the call, so a slot the copy does not reach keeps a pattern
// that matches no expected value. Checking the version at the front and two function slots also
// catches a table whose entries have shifted.
TEST(U3hbaHeader, FunctionTableCopiesWholeTableInSlotOrder)
{
    HIM_FUNC_PTRS t;
    std::memset(&t, 0xAB, sizeof t);
    SCSIGetFunctionPointers(&t, sizeof t);
    EXPECT_EQ(t.versionNumber, 4u);
    EXPECT_EQ(t.HIMGetNextHostDeviceType, &SCSIGetNextHostDeviceType);
    // Every slot holds its SCSI function, or null while that layer is not built.
    EXPECT_EQ(reinterpret_cast<void *>(t.HIMQueueIOB), reinterpret_cast<void *>(&SCSIQueueIOB));
    EXPECT_EQ(reinterpret_cast<void *>(t.HIMSetOSMNodeContext),
              reinterpret_cast<void *>(&SCSISetOSMNodeContext));
}

// Asks for four bytes, which covers versionNumber and nothing else. The caller's length limits the
// copy even when it ends before the first function pointer.
TEST(U3hbaHeader, FunctionTableCopiesOnlyTheAskedLength)
{
    HIM_FUNC_PTRS t;
    std::memset(&t, 0xAB, sizeof t);
    SCSIGetFunctionPointers(&t, 4);
    EXPECT_EQ(t.versionNumber, 4u);
    // A full-size reference filled with the same pattern, so offset 4 means the same place in both
    // buffers and everything from there to the end must be unchanged.
    unsigned char expect[sizeof t];
    std::memset(expect, 0xAB, sizeof expect);
    EXPECT_EQ(std::memcmp(reinterpret_cast<unsigned char *>(&t) + 4, expect + 4, sizeof t - 4), 0);
}

TEST(U3hbaHeader, FunctionTableCopyIsClampedToTheTable)
{
    // A caller asking for more than the table holds gets the table and no more.
    struct {
        HIM_FUNC_PTRS t;
        unsigned char after[64];
    } buffer;
    std::memset(&buffer, 0xCD, sizeof buffer);
    // The length passed is at least 64 bytes more than the table, enough for an unclamped copy to
    // overwrite the guard.
    SCSIGetFunctionPointers(&buffer.t, sizeof buffer);
    for (unsigned char c : buffer.after)
        EXPECT_EQ(c, 0xCD);
}

// Samples the enumeration at its first and last valid index, at some in between and past the end.
// A zero id means there is no entry, and in that case the caller's bus and mask must be left as
// they were.
TEST(U3hbaHeader, HostDeviceEnumeration)
{
    struct Row {
        HIM_UINT16 index;
        HIM_HOST_ID id;
    };
    // Index 15 is the last one with an id and 16 the first without. 0xFFFF is the largest index
    // the type can hold, which checks that the range test covers more than the next slot. The ids
    // listed share the low half 0x9005 and differ in the high half.
    const Row rows[] = {{0, 0x008F9005},  {3, 0x00BF9005}, {4, 0x00809005}, {8, 0x00CF9005},
                        {15, 0x00F09005}, {16, 0},         {17, 0},         {0xFFFF, 0}};
    for (const Row &r : rows) {
        // Start values that no successful call is expected to return, so a write to either output
        // on the zero path is noticed.
        HIM_UINT8 bus = 0x77;
        HIM_HOST_ID mask = 0x12345678;
        EXPECT_EQ(SCSIGetNextHostDeviceType(r.index, &bus, &mask), r.id) << r.index;
        if (r.id != 0) {
            EXPECT_EQ(bus, 0);
            // All bits set, so no part of the id is left out of the match.
            EXPECT_EQ(mask, 0xFFFFFFFFu);
        } else {
            EXPECT_EQ(bus, 0x77) << "outputs untouched";
            EXPECT_EQ(mask, 0x12345678u);
        }
    }
}

// Walks the list the way a caller would, counting up from 0 until an id of zero. A hole in the
// middle would end the walk early and give a count below 16, which the sampled rows of the
// previous test could miss.
TEST(U3hbaHeader, EnumerationStopsAtTheFirstZero)
{
    HIM_UINT8 bus;
    HIM_HOST_ID mask;
    int n = 0;
    while (SCSIGetNextHostDeviceType(static_cast<HIM_UINT16>(n), &bus, &mask) != 0)
        n++;
    EXPECT_EQ(n, 16);
}

// Some of these numbers are tied to other checks: iobReserveSize must equal the size of
// SCSI_IOB_RESERVE (112), and stateSize (4572) is expected again as AP_StateSize in the adapter
// profile. Changing one means changing its partner.
TEST(U3hbaHeader, ConfigurationDefaults)
{
    const HIM_CONFIGURATION &c = SCSIConfiguration;
    // Unsigned 64-bit pairs hold fields of differing widths, including 0xFFFFFFFF, without a sign
    // or range problem.
    const std::pair<unsigned long long, unsigned long long> rows[] = {
        {c.versionNumber, 5},
        {c.maxInternalIOBlocks, 255},
        {c.maxTargets, 16},
        {c.maxSGDescriptors, 0xFFFFFFFF},
        {c.maxTransferSize, 0xFFFFFFFF},
        {c.memoryMapped, 0},
        {c.targetNumIDs, 1},
        {c.targetNumNexusTaskSetHandles, 0},
        {c.targetNumNodeTaskSetHandles, 0},
        {c.initiatorMode, 1},
        {c.targetMode, 0},
        {c.iobReserveSize, 112},
        {c.stateSize, 4572},
        {c.maxIOHandles, 2},
        {c.virtualDataAccess, 1},
        {c.needPhysicalAddr, 1},
        {c.busMaster, 1},
        {c.allocBusAddressSize, 32},
    };
    // A failure prints only the row's position counted from 0, so field 3 is maxSGDescriptors.
    // Inserting a row renumbers those after it.
    for (std::size_t i = 0; i < std::size(rows); i++)
        EXPECT_EQ(rows[i].first, rows[i].second) << "field " << i;
}

namespace
{
// One field of a profile: its default, and whether the adjustable mask marks it.
struct Field {
    const char *name;
    // Both numbers are read from the same field, value from the default profile and mask from the
    // adjustable one.
    unsigned long long value, mask;
    unsigned long long want;
    bool adjustable;
};

// Only whether the mask is zero matters, so a field counts as adjustable with a mask of 1 just as
// with all bits set. The default and the mask are checked separately, and one bad row can report
// both.
void expect_fields(const Field *rows, std::size_t n)
{
    for (std::size_t i = 0; i < n; i++) {
        EXPECT_EQ(rows[i].value, rows[i].want) << rows[i].name;
        EXPECT_EQ(rows[i].mask != 0, rows[i].adjustable)
            << rows[i].name << " in the adjustable mask";
    }
}
} // namespace

// Builds one Field row and names it after the field expression itself, so the printed name cannot
// drift from what was read. It takes the default from d and the mask from m, which means each
// block using it must declare both names first.
#define F(field, want, adj)                                                                        \
    {                                                                                              \
#field, (unsigned long long)(d.field), (unsigned long long)(m.field), want, adj            \
    }

TEST(U3hbaHeader, AdapterProfileDefaultsAndMask)
{
    // The names d and m are required by the F macro.
    const HIM_ADAPTER_PROFILE &d = SCSIDefaultAdapterProfile, &m = SCSIAdjustableAdapterProfile;
    // The lun counts are sampled at the edges of the used range: entries 0 and 15 hold 64 and are
    // adjustable, while 16 and 31 are zero and fixed. This fits AP_MaxTargets, which is 16.
    const Field rows[] = {
        F(AP_Version, 10, false),
        F(AP_Transport, 1, false),
        F(AP_WWIDLength, 32, false),
        F(AP_NumBuses, 1, false),
        F(AP_VirtualDataAccess, 1, false),
        F(AP_NeedPhysicalAddr, 1, false),
        F(AP_BusMaster, 1, false),
        F(AP_AlignmentMask, 0x3F, false),
        F(AP_AddressableRange, 64, false),
        F(AP_GroupNum, 0, false),
        F(AP_AutoConfigTimeout, 15, false),
        F(AP_MaxIOHandles, 2, false),
        F(AP_TargetMode, 0, false),
        F(AP_InitiatorMode, 1, false),
        F(AP_CleanSG, 1, false),
        F(AP_Graphing, 0, false),
        F(AP_CannotCross4G, 1, false),
        F(AP_BiosActive, 0, false),
        F(AP_CacheLineStreaming, 0, false),
        F(AP_ExtendedTrans, 1, false),
        F(AP_MemoryMapped, 0, false),
        F(AP_MaxTargets, 16, false),
        F(AP_MaxInternalIOBlocks, 255, false),
        F(AP_MaxSGDescriptors, 0xFFFFFFFF, false),
        F(AP_MaxTransferSize, 0xFFFFFFFF, false),
        F(AP_StateSize, 4572, false),
        F(AP_IOBReserveSize, 112, false),
        F(AP_FIFOSeparateRWThreshold, 1, false),
        F(AP_FIFOSeparateRWThresholdEnable, 0, true),
        F(AP_FIFOWriteThreshold, 100, true),
        F(AP_FIFOReadThreshold, 100, true),
        F(AP_FIFOThreshold, 100, true),
        F(AP_ResetDelay, 2000, true),
        F(AP_HIMVersion, 0, false),
        F(AP_HardwareVersion, 0, false),
        F(AP_HardwareVariant, 0, false),
        F(AP_LowestScanTarget, 0, false),
        F(AP_AllocBusAddressSize, 32, false),
        F(AP_indexWithinGroup, 0, false),
        F(AP_CmdCompleteIntrThresholdSupport, 0, true),
        F(AP_IntrThreshold, 0, true),
        F(AP_SaveRestoreSequencer, 1, true),
        F(AP_ClusterEnabled, 0, false),
        F(AP_TargetNumNexusTaskSetHandles, 0, false),
        F(AP_TargetNumNodeTaskSetHandles, 0, false),
        F(AP_TargetDisconnectAllowed, 1, true),
        F(AP_TargetTagEnable, 1, true),
        F(AP_OutOfOrderTransfers, 0, false),
        F(AP_NexusHandleThreshold, 0, false),
        F(AP_EC_IOBThreshold, 0, false),
        F(AP_TargetAvailableEC_IOBCount, 0, false),
        F(AP_TargetAvailableNexusCount, 0, false),
        F(AP_SCSITargetOptTmFunctions.AP_SCSITargetAbortTask, 1, true),
        F(AP_SCSITargetOptTmFunctions.AP_SCSITargetClearTaskSet, 1, true),
        F(AP_SCSITargetOptTmFunctions.AP_SCSITargetTerminateTask, 0, true),
        F(AP_SCSITargetOptTmFunctions.AP_SCSI3TargetClearACA, 0, true),
        F(AP_SCSITargetOptTmFunctions.AP_SCSI3TargetLogicalUnitReset, 0, true),
        F(AP_TargetNumIDs, 0, false),
        F(AP_TargetInternalEstablishConnectionIOBlocks, 0, true),
        F(AP_OverrideOSMNVRAMRoutines, 0, true),
        F(AP_SGBusAddress32, 0, true),
        F(himu.TS_SCSI.AP_SCSIForceWide, 0, false),
        F(himu.TS_SCSI.AP_SCSIForceNoWide, 0, false),
        F(himu.TS_SCSI.AP_SCSIForceSynch, 0, false),
        F(himu.TS_SCSI.AP_SCSIForceNoSynch, 0, false),
        F(himu.TS_SCSI.AP_SCSIAdapterID, 7, true),
        F(himu.TS_SCSI.AP_SCSISpeed, 0, false),
        F(himu.TS_SCSI.AP_SCSIWidth, 8, false),
        F(himu.TS_SCSI.AP_SCSINumberLuns[0], 64, true),
        F(himu.TS_SCSI.AP_SCSINumberLuns[15], 64, true),
        F(himu.TS_SCSI.AP_SCSINumberLuns[16], 0, false),
        F(himu.TS_SCSI.AP_SCSINumberLuns[31], 0, false),
        F(himu.TS_SCSI.AP_SCSIDisableParityErrors, 0, true),
        F(himu.TS_SCSI.AP_SCSISelectionTimeout, 256, true),
        F(himu.TS_SCSI.AP_SCSITransceiverMode, 0, false),
        F(himu.TS_SCSI.AP_SCSIDomainValidationMethod, 0, true),
        F(himu.TS_SCSI.AP_SCSIPPRSupport, 0, false),
        F(himu.TS_SCSI.AP_SCSIExpanderDetection, 0, false),
        F(himu.TS_SCSI.AP_SCSIHostTargetVersion, 2, true),
        F(himu.TS_SCSI.AP_SCSI2_IdentifyMsgRsv, 1, true),
        F(himu.TS_SCSI.AP_SCSI2_TargetRejectLuntar, 0, true),
        F(himu.TS_SCSI.AP_SCSIGroup6CDBSize, 12, true),
        F(himu.TS_SCSI.AP_SCSIGroup7CDBSize, 12, true),
        F(himu.TS_SCSI.AP_SCSITargetIgnoreWideResidue, 1, true),
        F(himu.TS_SCSI.AP_SCSITargetEnableSCSI1Selection, 0, true),
        F(himu.TS_SCSI.AP_SCSITargetInitNegotiation, 0, false),
        F(himu.TS_SCSI.AP_SCSITargetMaxSpeed, 200, false),
        F(himu.TS_SCSI.AP_SCSITargetDefaultSpeed, 200, false),
        F(himu.TS_SCSI.AP_SCSITargetMaxOffset, 15, false),
        F(himu.TS_SCSI.AP_SCSITargetDefaultOffset, 15, false),
        F(himu.TS_SCSI.AP_SCSITargetMaxWidth, 16, false),
        F(himu.TS_SCSI.AP_SCSITargetDefaultWidth, 16, false),
        F(himu.TS_SCSI.AP_SCSITargetAdapterIDMask, 0, true),
    };
    expect_fields(rows, std::size(rows));
    // The world wide id is an array and is checked byte by byte. Its 32 bytes agree with the
    // AP_WWIDLength expected above.
    for (int i = 0; i < 32; i++)
        EXPECT_EQ(d.AP_WorldWideID[i], 0) << i;
}

// The two blocks give d and m separate scopes, so the same macro can read the target profile first
// and the node profile after it.
TEST(U3hbaHeader, TargetAndNodeProfileDefaults)
{
    {
        const HIM_TARGET_PROFILE &d = SCSIDefaultTargetProfile, &m = SCSIAdjustableTargetProfile;
        // The maximum for speed, offset and width is fixed while the matching default is
        // adjustable. Width starts at 8 although the maximum is 16, whereas speed and offset start
        // at their maximum.
        const Field rows[] = {
            F(TP_Version, 6, false),
            F(TP_Transport, 1, false),
            F(TP_Protocol, 1, false),
            F(TP_WWIDLength, 32, false),
            F(TP_ScanOrder, 0, false),
            F(TP_BusNumber, 0, false),
            F(TP_SortMethod, 0, false),
            F(TP_MaxActiveCommands, 2, true),
            F(TP_MaxActiveShared, 1, false),
            F(TP_TaggedQueuing, 0, true),
            F(TP_HostManaged, 1, false),
            F(himu.TS_SCSI.TP_SCSI_ID, 0, false),
            F(himu.TS_SCSI.TP_SCSILun, 0, false),
            F(himu.TS_SCSI.TP_SCSIScamSupport, 0, false),
            F(himu.TS_SCSI.TP_SCSIMaxSpeed, 200, false),
            F(himu.TS_SCSI.TP_SCSIDefaultSpeed, 200, true),
            F(himu.TS_SCSI.TP_SCSICurrentSpeed, 0, false),
            F(himu.TS_SCSI.TP_SCSIMaxOffset, 15, false),
            F(himu.TS_SCSI.TP_SCSIDefaultOffset, 15, true),
            F(himu.TS_SCSI.TP_SCSICurrentOffset, 0, false),
            F(himu.TS_SCSI.TP_SCSIMaxWidth, 16, false),
            F(himu.TS_SCSI.TP_SCSIDefaultWidth, 8, true),
            F(himu.TS_SCSI.TP_SCSICurrentWidth, 8, false),
            F(himu.TS_SCSI.TP_SCSIDisconnectAllowed, 1, true),
            F(himu.TS_SCSI.TP_SCSIDomainValidationMethod, 0, false),
            F(himu.TS_SCSI.TP_SCSIDomainValidationFallBack, 0, false),
            F(himu.TS_SCSI.TP_SCSITransitionClocking, 0, false),
            F(himu.TS_SCSI.TP_SCSIDefaultProtocolOption, 1, false),
            F(himu.TS_SCSI.TP_SCSICurrentProtocolOption, 0, false),
            F(himu.TS_SCSI.TP_SCSIConnectedViaExpander, 0, false),
        };
        expect_fields(rows, std::size(rows));
    }
    {
        const HIM_NODE_PROFILE &d = SCSIDefaultNodeProfile, &m = SCSIAdjustableNodeProfile;
        // No row here expects an adjustable field, so a nonzero mask in any of them is a failure.
        // The speed, offset and width defaults are the same numbers as in the target profile.
        const Field rows[] = {
            F(NP_Version, 1, false),
            F(NP_Transport, 1, false),
            F(NP_Protocol, 1, false),
            F(NP_BusNumber, 0, false),
            F(himu.TS_SCSI.NP_SCSI_ID, 0, false),
            F(himu.TS_SCSI.NP_SCSIMaxSpeed, 200, false),
            F(himu.TS_SCSI.NP_SCSIDefaultSpeed, 200, false),
            F(himu.TS_SCSI.NP_SCSICurrentSpeed, 0, false),
            F(himu.TS_SCSI.NP_SCSIMaxOffset, 15, false),
            F(himu.TS_SCSI.NP_SCSIDefaultOffset, 15, false),
            F(himu.TS_SCSI.NP_SCSICurrentOffset, 0, false),
            F(himu.TS_SCSI.NP_SCSIMaxWidth, 16, false),
            F(himu.TS_SCSI.NP_SCSIDefaultWidth, 8, false),
            F(himu.TS_SCSI.NP_SCSICurrentWidth, 8, false),
        };
        expect_fields(rows, std::size(rows));
    }
}

#undef F

// Padding added by the compiler or a reordered member would change these sizes and offsets without
// any build error. The 64-byte SCBs and the 8-byte queue entry have to agree with ScbSize and
// QoutfifoSize in the firmware descriptors.
TEST(U3hbaHeader, ByteExactLayouts)
{
    EXPECT_EQ(sizeof(SCSI_SCB_STANDARD_160M), 64u);
    EXPECT_EQ(sizeof(SCSI_SCB_SWAPPING_160M), 64u);
    EXPECT_EQ(sizeof(SCSI_QOUTFIFO_NEW), 8u);
    EXPECT_EQ(sizeof(SCSI_NVM_LAYOUT), 64u);
    EXPECT_EQ(sizeof(SCSI_IOB_RESERVE), 112u);
    EXPECT_EQ(sizeof(SCSI_HIOB), 72u);
    EXPECT_EQ(sizeof(HIM_SG_ELEMENT), 16u);
    EXPECT_EQ(offsetof(SCSI_SCB_SWAPPING_160M, scontrol), 38u);
    // Offset 63 is the last byte of a 64-byte SCB, so busy_target is one byte wide and nothing can
    // follow it.
    EXPECT_EQ(offsetof(SCSI_SCB_STANDARD_160M, busy_target), 63u);
}

// These are the SCSI queue tag messages: 0x20 simple, 0x22 ordered and 0x21 head of queue. The
// table is not in numeric order, so a code cannot be computed as 0x20 plus the index: index 1
// gives 0x22, not 0x21. Entries 3 and 4 carry no tag code and stay zero.
TEST(U3hbaHeader, TagMessageCodes)
{
    EXPECT_EQ(SCSIscontrol[0], 0x20);
    EXPECT_EQ(SCSIscontrol[1], 0x22);
    EXPECT_EQ(SCSIscontrol[2], 0x21);
    EXPECT_EQ(SCSIscontrol[3], 0);
    EXPECT_EQ(SCSIscontrol[4], 0);
}
