// Entry table, product enumeration and the compiled-in defaults.
#include <gtest/gtest.h>

#include <cstring>

#include "xlm.h"

TEST(U3hbaHeader, FunctionTableCopiesWholeTableInSlotOrder) {
  HIM_FUNC_PTRS t;
  std::memset(&t, 0xAB, sizeof t);
  SCSIGetFunctionPointers(&t, sizeof t);
  EXPECT_EQ(t.versionNumber, 4u);
  EXPECT_EQ(t.HIMGetNextHostDeviceType, &SCSIGetNextHostDeviceType);
  // Every slot holds its SCSI function, or null while that layer is not built.
  EXPECT_EQ(reinterpret_cast<void *>(t.HIMQueueIOB), reinterpret_cast<void *>(&SCSIQueueIOB));
  EXPECT_EQ(reinterpret_cast<void *>(t.HIMSetOSMNodeContext), reinterpret_cast<void *>(&SCSISetOSMNodeContext));
}

TEST(U3hbaHeader, FunctionTableCopiesOnlyTheAskedLength) {
  HIM_FUNC_PTRS t;
  std::memset(&t, 0xAB, sizeof t);
  SCSIGetFunctionPointers(&t, 4);
  EXPECT_EQ(t.versionNumber, 4u);
  unsigned char expect[sizeof t];
  std::memset(expect, 0xAB, sizeof expect);
  EXPECT_EQ(std::memcmp(reinterpret_cast<unsigned char *>(&t) + 4, expect + 4, sizeof t - 4), 0);
}

TEST(U3hbaHeader, FunctionTableCopyIsClampedToTheTable) {
  // A caller asking for more than the table holds gets the table and no more.
  struct {
    HIM_FUNC_PTRS t;
    unsigned char after[64];
  } buffer;
  std::memset(&buffer, 0xCD, sizeof buffer);
  SCSIGetFunctionPointers(&buffer.t, sizeof buffer);
  for (unsigned char c : buffer.after) EXPECT_EQ(c, 0xCD);
}

TEST(U3hbaHeader, HostDeviceEnumeration) {
  struct Row {
    HIM_UINT16 index;
    HIM_HOST_ID id;
  };
  const Row rows[] = {{0, 0x008F9005}, {3, 0x00BF9005}, {4, 0x00809005}, {8, 0x00CF9005},
                      {15, 0x00F09005}, {16, 0},         {17, 0},         {0xFFFF, 0}};
  for (const Row &r : rows) {
    HIM_UINT8 bus = 0x77;
    HIM_HOST_ID mask = 0x12345678;
    EXPECT_EQ(SCSIGetNextHostDeviceType(r.index, &bus, &mask), r.id) << r.index;
    if (r.id != 0) {
      EXPECT_EQ(bus, 0);
      EXPECT_EQ(mask, 0xFFFFFFFFu);
    } else {
      EXPECT_EQ(bus, 0x77) << "outputs untouched";
      EXPECT_EQ(mask, 0x12345678u);
    }
  }
}

TEST(U3hbaHeader, EnumerationStopsAtTheFirstZero) {
  HIM_UINT8 bus;
  HIM_HOST_ID mask;
  int n = 0;
  while (SCSIGetNextHostDeviceType(static_cast<HIM_UINT16>(n), &bus, &mask) != 0) n++;
  EXPECT_EQ(n, 16);
}

TEST(U3hbaHeader, ConfigurationDefaults) {
  const HIM_CONFIGURATION &c = SCSIConfiguration;
  EXPECT_EQ(c.versionNumber, 5u);
  EXPECT_EQ(c.maxInternalIOBlocks, 255u);
  EXPECT_EQ(c.maxTargets, 16u);
  EXPECT_EQ(c.maxSGDescriptors, 0xFFFFFFFFu);
  EXPECT_EQ(c.iobReserveSize, 112u);
  EXPECT_EQ(c.stateSize, 4572u);
  EXPECT_EQ(c.allocBusAddressSize, 32);
  EXPECT_EQ(c.initiatorMode, HIM_TRUE);
  EXPECT_EQ(c.targetMode, HIM_FALSE);
}

TEST(U3hbaHeader, AdapterProfileDefaultsAndMask) {
  const HIM_ADAPTER_PROFILE &p = SCSIDefaultAdapterProfile;
  EXPECT_EQ(p.AP_Version, 10u);
  EXPECT_EQ(p.AP_AlignmentMask, 0x3Fu);
  EXPECT_EQ(p.AP_ResetDelay, 2000u);
  EXPECT_EQ(p.AP_StateSize, 4572u);
  EXPECT_EQ(p.AP_SCSITargetOptTmFunctions.AP_SCSITargetAbortTask, 1u);
  EXPECT_EQ(p.AP_SCSITargetOptTmFunctions.AP_SCSITargetTerminateTask, 0u);
  EXPECT_EQ(p.himu.TS_SCSI.AP_SCSIAdapterID, 7);
  EXPECT_EQ(p.himu.TS_SCSI.AP_SCSINumberLuns[15], 64);
  EXPECT_EQ(p.himu.TS_SCSI.AP_SCSINumberLuns[16], 0);
  EXPECT_EQ(p.himu.TS_SCSI.AP_SCSISelectionTimeout, 256);
  const HIM_ADAPTER_PROFILE &m = SCSIAdjustableAdapterProfile;
  EXPECT_NE(m.AP_ResetDelay, 0u);
  EXPECT_NE(m.himu.TS_SCSI.AP_SCSIAdapterID, 0);
  EXPECT_NE(m.himu.TS_SCSI.AP_SCSINumberLuns[15], 0);
  EXPECT_EQ(m.himu.TS_SCSI.AP_SCSINumberLuns[16], 0);
  EXPECT_EQ(m.AP_MaxTargets, 0u) << "not adjustable";
  EXPECT_EQ(m.himu.TS_SCSI.AP_SCSIWidth, 0);
}

TEST(U3hbaHeader, TargetAndNodeProfileDefaults) {
  const HIM_TARGET_PROFILE &t = SCSIDefaultTargetProfile;
  EXPECT_EQ(t.TP_Version, 6u);
  EXPECT_EQ(t.TP_MaxActiveCommands, 2);
  EXPECT_EQ(t.himu.TS_SCSI.TP_SCSIDefaultWidth, 8);
  EXPECT_EQ(t.himu.TS_SCSI.TP_SCSIMaxWidth, 16);
  EXPECT_EQ(t.himu.TS_SCSI.TP_SCSIDefaultProtocolOption, 1);
  const HIM_TARGET_PROFILE &m = SCSIAdjustableTargetProfile;
  EXPECT_NE(m.TP_TaggedQueuing, 0u);
  EXPECT_EQ(m.TP_HostManaged, 0u);
  EXPECT_EQ(SCSIDefaultNodeProfile.NP_Version, 1u);
  EXPECT_EQ(SCSIDefaultNodeProfile.himu.TS_SCSI.NP_SCSIMaxSpeed, 200);
}

TEST(U3hbaHeader, ByteExactLayouts) {
  EXPECT_EQ(sizeof(SCSI_SCB_STANDARD_160M), 64u);
  EXPECT_EQ(sizeof(SCSI_SCB_SWAPPING_160M), 64u);
  EXPECT_EQ(sizeof(SCSI_QOUTFIFO_NEW), 8u);
  EXPECT_EQ(sizeof(SCSI_NVM_LAYOUT), 64u);
  EXPECT_EQ(sizeof(SCSI_IOB_RESERVE), 112u);
  EXPECT_EQ(sizeof(SCSI_HIOB), 72u);
  EXPECT_EQ(sizeof(HIM_SG_ELEMENT), 16u);
  EXPECT_EQ(offsetof(SCSI_SCB_SWAPPING_160M, scontrol), 38u);
  EXPECT_EQ(offsetof(SCSI_SCB_STANDARD_160M, busy_target), 63u);
}

TEST(U3hbaHeader, TagMessageCodes) {
  EXPECT_EQ(SCSIscontrol[0], 0x20);
  EXPECT_EQ(SCSIscontrol[1], 0x22);
  EXPECT_EQ(SCSIscontrol[2], 0x21);
  EXPECT_EQ(SCSIscontrol[3], 0);
  EXPECT_EQ(SCSIscontrol[4], 0);
}
