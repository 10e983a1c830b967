// Pure tables: the finished-HIOB status rule and the task-status translation.
#include <gtest/gtest.h>

#include <cstring>

#include "xlmrun.h"

namespace
{
// The HIOB handed to the translation is a member of reserve, and reserve.iob leads from there back
// to the request. That pointer aims at the fixture's own iob, so a copied Fixture would still
// point into the one it was copied from.
struct Fixture {
    SCSI_IOB_RESERVE reserve{};
    HIM_IOB iob{};
    Fixture() { reserve.iob = &iob; }
};
} // namespace

TEST(u3hbaStatus, SetStat)
{
    struct Row {
        HIM_UEXACT8 haStat, trgStatus, statBefore, stat, haStatAfter;
    };
    // With stat 0 and haStat 0, target statuses 0x00, 0x04, 0x10 and 0x14 finish as 1, while 0x02
    // and 0x08 finish as 3. A stat of 2 gives way only to target status 0x02 here: {4, 0x02, 2, 3,
    // 0} becomes 3 and loses its haStat, {4, 0x00, 2, 2, 4} keeps both. haStat 0x11 and 0x12 give
    // 3 even when the target status is 0.
    const Row rows[] = {
        {0, 0x00, 0, 1, 0},
        {0, 0x04, 0, 1, 0},
        {0, 0x10, 0, 1, 0},
        {0, 0x14, 0, 1, 0},
        {0, 0x02, 0, 3, 0},
        {0, 0x08, 0, 3, 0},
        {4, 0x00, 2, 2, 4},
        {8, 0x14, 2, 2, 8},
        {4, 0x02, 2, 3, 0},
        {8, 0x02, 2, 3, 0},
        {4, 0x00, 0, 1, 4},
        {0x11, 0x00, 0, 3, 0x11},
        {0x12, 0x00, 0, 3, 0x12},
        // An abort that gave way to a transfer leaves stat 0; a CHECK CONDITION
        // then is reported as the target's status, not as a stale value.
        {4, 0x02, 0, 3, 0},
        {8, 0x28, 0, 3, 0},
    };
    for (const auto &r : rows) {
        SCSI_HIOB h{};
        h.haStat = r.haStat;
        h.trgStatus = r.trgStatus;
        h.stat = r.statBefore;
        SCSIhSetStat(&h);
        EXPECT_EQ(h.stat, r.stat) << int(r.haStat) << "/" << int(r.trgStatus) << "/"
                                  << int(r.statBefore);
        EXPECT_EQ(h.haStat, r.haStatAfter) << int(r.haStat) << "/" << int(r.trgStatus);
    }
}

TEST(u3hbaStatus, Translation)
{
    struct Row {
        HIM_UEXACT8 stat, haStat, trgStatus;
        bool autoSense;
        HIM_UINT16 task;
    };
    // The 0x12 rows show which status wins: with target status 0x00 or 0x04 the result is 36, but
    // 0x02 with sense data gives 2. haStat 0x1b goes the other way and gives 5 in spite of target
    // status 0x02. The last two rows expect 999, meaning taskStatus is not written.
    const Row rows[] = {
        {1, 0x12, 0, false, 1},     {0, 0x25, 0, false, 73},  {2, 4, 0, false, 64},
        {2, 5, 0, false, 66},       {2, 6, 0, false, 65},     {2, 7, 0, false, 67},
        {2, 8, 0, false, 69},       {2, 9, 0, false, 75},     {2, 0x14, 0, false, 80},
        {2, 0x20, 0, false, 80},    {3, 0x11, 0, false, 32},  {3, 0x13, 0, false, 34},
        {3, 0x14, 0, false, 80},    {3, 0x20, 0, false, 80},  {3, 0x1b, 2, true, 5},
        {3, 0x24, 0, false, 72},    {3, 0x26, 0, false, 74},  {3, 0x48, 0, false, 35},
        {3, 0x61, 0, false, 134},   {3, 0, 0x00, false, 1},   {3, 0x12, 0x00, false, 36},
        {3, 0x12, 0x04, false, 36}, {3, 0, 0x02, true, 2},    {3, 0, 0x02, false, 3},
        {3, 0, 0x08, false, 48},    {3, 0, 0x18, false, 50},  {3, 0, 0x28, false, 49},
        {3, 0, 0x22, false, 96},    {3, 0x12, 0x02, true, 2}, {2, 0x55, 0, false, 999},
        {0, 0, 0, false, 999},
    };
    for (const auto &r : rows) {
        Fixture f;
        f.iob.taskStatus = 999; // "unchanged"
        SCSI_HIOB &h = f.reserve.hiob;
        h.stat = r.stat;
        h.haStat = r.haStat;
        h.trgStatus = r.trgStatus;
        h.flags.autoSense = r.autoSense;
        h.residualLength = 1234;
        h.snsResidual = 7;
        f.iob.errorDataLength = 300;
        SCSIxTranslateError(&f.iob, &h);
        EXPECT_EQ(f.iob.taskStatus, r.task)
            << int(r.stat) << "/" << int(r.haStat) << "/" << int(r.trgStatus);
        if (r.task == 36 || ((r.task == 2 || r.task == 3) && r.haStat == 0x12)) {
            EXPECT_EQ(f.iob.residual, 1234u);
        }
        // The 300-byte error buffer is 45 bytes longer than 255, and those 45 count as unfilled on
        // top of the 7 in snsResidual, so 52 is expected.
        if (r.task == 2) {
            EXPECT_EQ(f.iob.residualError, 7u + 45u);
        }
    }
}

TEST(u3hbaStatus, NvramImageValidity)
{
    // Fills 31 words and puts their 16-bit wrapping sum in the last one, so the layout must hold
    // at least 64 bytes. A fill of 0x0010 sums to 0x01f0; with sum false the last word is 0x01f1.
    auto image = [](std::uint16_t fill, bool sum) {
        SCSI_NVM_LAYOUT nv;
        auto *w = reinterpret_cast<std::uint16_t *>(&nv);
        std::uint16_t s = 0;
        for (int i = 0; i < 31; ++i)
            s = static_cast<std::uint16_t>(s + (w[i] = fill));
        w[31] = sum ? s : static_cast<std::uint16_t>(s + 1);
        return nv;
    };
    SCSI_NVM_LAYOUT zero = image(0, true), ones{};
    std::memset(&ones, 0xff, sizeof ones);
    EXPECT_FALSE(SCSIxDetermineValidNVData(&zero));   // all zero, "correct" sum
    EXPECT_FALSE(SCSIxDetermineValidNVData(&ones));   // blank part
    SCSI_NVM_LAYOUT mostlyOnes = image(0xffff, true); // sum 0xffe1 != 0xffff: not all ones
    EXPECT_TRUE(SCSIxDetermineValidNVData(&mostlyOnes));
    SCSI_NVM_LAYOUT off = image(0x0010, false);
    EXPECT_FALSE(SCSIxDetermineValidNVData(&off));
    SCSI_NVM_LAYOUT good = image(0x0010, true);
    EXPECT_TRUE(SCSIxDetermineValidNVData(&good));
}
