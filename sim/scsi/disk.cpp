// Logical-unit command set of the simulated disk.
#include "simscsi.h"

#include <algorithm>
#include <cstring>

namespace simscsi
{

// Byte 7 counts the bytes that follow it, 18 - 8 = 10, so it must change together with the buffer
// size.
std::vector<uint8_t> fixedSense(uint8_t key, uint8_t asc, uint8_t ascq)
{
    std::vector<uint8_t> s(18, 0);
    s[0] = 0x70;
    s[2] = key & 0x0f;
    s[7] = 10;
    s[12] = asc;
    s[13] = ascq;
    return s;
}

// A pure function of its three inputs, with arithmetic that wraps at 32 bits, so a test can
// recompute the expected byte without keeping a copy of the disk.
uint8_t InMemoryDisk::pattern(uint32_t seed, uint32_t lba, uint32_t off)
{
    uint32_t x = seed * 0x9e3779b9u + lba * 0x85ebca6bu + off * 0xc2b2ae35u;
    x ^= x >> 15;
    x *= 0x2c1b3c6du;
    x ^= x >> 12;
    return static_cast<uint8_t>(x);
}

InMemoryDisk::InMemoryDisk(uint32_t blocks, uint32_t seed)
    : blocks_(blocks), data_(static_cast<size_t>(blocks) * kBlockSize)
{
    for (uint32_t b = 0; b < blocks; ++b)
        for (uint32_t o = 0; o < kBlockSize; ++o)
            data_[size_t(b) * kBlockSize + o] = pattern(seed, b, o);
}

namespace
{

uint32_t be32(const uint8_t *p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
uint16_t be16(const uint8_t *p)
{
    return uint16_t(p[0] << 8 | p[1]);
}

void putBe32(uint8_t *p, uint32_t v)
{
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

// Block range of a READ or WRITE, or false when the CDB is not one.
bool blockRange(std::span<const uint8_t> cdb, uint32_t &lba, uint32_t &count)
{
    if (cdb.empty())
        return false;
    switch (cdb[0]) {
    case 0x08:
    case 0x0a:
        if (cdb.size() < 6)
            return false;
        // The 6-byte form has a 21-bit address whose top five bits sit in byte 1; bytes 01 02 03
        // give LBA 0x010203.
        lba = uint32_t(cdb[1] & 0x1f) << 16 | uint32_t(cdb[2]) << 8 | cdb[3];
        // A zero count means 256 blocks here, while in the 10-byte form below it stays zero and
        // moves nothing.
        count = cdb[4] ? cdb[4] : 256;
        return true;
    case 0x28:
    case 0x2a:
        if (cdb.size() < 10)
            return false;
        lba = be32(&cdb[2]);
        count = be16(&cdb[7]);
        return true;
    default:
        return false;
    }
}

// Builds the full reply first and cuts it to the allocation length last. A null disk still gets a
// 36-byte reply, with 0x7f in byte 0.
void inquiry(const InMemoryDisk *disk, std::span<const uint8_t> cdb, std::vector<uint8_t> &out)
{
    uint16_t alloc = cdb.size() >= 5 ? be16(&cdb[3]) : 0;
    // The floor of 36 keeps the fixed text written up to byte 35 inside the buffer, however small
    // the configured length.
    uint8_t len = disk ? std::max<uint8_t>(disk->inquiryLength, 36) : 36;
    std::vector<uint8_t> d(len, 0);
    d[0] = disk ? disk->inquiryPeripheral : 0x7f;
    d[1] = disk && disk->removable ? 0x80 : 0;
    d[2] = disk ? disk->inquiryVersion : 0;
    d[3] = 0x02;
    // Counts the bytes after byte 4, so 36 gives 31. It is set before the cut, so a short read
    // still learns the full length.
    d[4] = uint8_t(len - 5);
    d[7] = disk ? disk->inquiryFlags7 : 0;
    // Only a mapped disk can get past 56, because a null one has length 36; that makes the
    // dereference valid.
    if (len > 56)
        d[56] = uint8_t((disk->inquiryClocking & 3) << 2);
    std::memcpy(&d[8], "SIMULATD", 8);
    std::memcpy(&d[16], "IN-MEMORY DISK  ", 16);
    std::memcpy(&d[32], "0001", 4);
    d.resize(std::min<size_t>(d.size(), alloc));
    out = std::move(d);
}

uint32_t be24(const uint8_t *p)
{
    return uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2];
}

uint8_t echoBuffer(InMemoryDisk &disk, std::span<const uint8_t> cdb, std::vector<uint8_t> &dataIn,
                   uint32_t &outWanted, std::vector<uint8_t> &sense)
{
    // A CDB without byte 1 gets 0xff, which the five-bit mask can never yield, so it matches no
    // mode.
    const uint8_t mode = cdb.size() > 1 ? cdb[1] & 0x1f : 0xff;
    if (!disk.echoCapacity || cdb.size() < 10 ||
        (mode != 0x0a && !(cdb[0] == 0x3c && mode == 0x0b))) {
        sense = fixedSense(0x05, 0x24, 0); // invalid field in CDB
        return kCheckCondition;
    }
    const uint32_t length = be24(&cdb[6]);
    if (cdb[0] == 0x3b) {
        if (length > disk.echoCapacity) {
            sense = fixedSense(0x05, 0x24, 0);
            return kCheckCondition;
        }
        // Only the length is settled here; the bytes reach the echo buffer later, through
        // storeDisk().
        outWanted = length;
        return kGood;
    }
    if (mode == 0x0b) {
        // The capacity is split over two bytes, high five bits first: 4096 becomes 0x10, 0x00.
        dataIn = {0x01, 0, uint8_t((disk.echoCapacity >> 8) & 0x1f), uint8_t(disk.echoCapacity)};
    } else {
        // Each failed read uses up one scripted loss while the stored data stays. After a write
        // with echoLost at 2, two reads fail and the third returns the data.
        if (!disk.echoValid || disk.echoLost) {
            if (disk.echoLost)
                --disk.echoLost;
            sense = fixedSense(0x0b, 0x3f, 0x0f); // echo buffer overwritten
            return kCheckCondition;
        }
        dataIn = disk.echo;
    }
    dataIn.resize(std::min<size_t>(dataIn.size(), length));
    return kGood;
}

} // namespace

// The order of the checks matters: INQUIRY must come before the null test so that an unmapped unit
// can answer it, and the echo buffer and START STOP UNIT come before the spin-up test so that they
// work on a stopped disk.
uint8_t executeDisk(InMemoryDisk *disk, std::span<const uint8_t> cdb, std::vector<uint8_t> &dataIn,
                    uint32_t &outWanted, std::vector<uint8_t> &sense)
{
    dataIn.clear();
    outWanted = 0;
    if (cdb.empty()) {
        sense = fixedSense(0x05, 0x20, 0);
        return kCheckCondition;
    }
    if (cdb[0] == 0x12) {
        inquiry(disk, cdb, dataIn);
        return kGood;
    }
    if (!disk) {
        sense = fixedSense(0x05, 0x25, 0); // logical unit not supported
        return kCheckCondition;
    }
    uint32_t lba = 0, count = 0;
    if (cdb[0] == 0x3b || cdb[0] == 0x3c)
        return echoBuffer(*disk, cdb, dataIn, outWanted, sense);
    if (cdb[0] == 0x1b) { // START STOP UNIT
        // A CDB too short to hold byte 4 counts as a stop.
        disk->started = cdb.size() > 4 && (cdb[4] & 0x01);
        return kGood;
    }
    if (disk->needsStart && !disk->started && cdb[0] != 0x25) {
        sense = fixedSense(0x02, 0x04, 0x02); // not ready, initializing command required
        return kCheckCondition;
    }
    switch (cdb[0]) {
    case 0x00: // TEST UNIT READY
        return kGood;
    case 0x25: { // READ CAPACITY (10)
        dataIn.assign(8, 0);
        // The reply carries the last block address, not the count: 2048 blocks report 2047.
        putBe32(&dataIn[0], disk->blocks() - 1);
        putBe32(&dataIn[4], InMemoryDisk::kBlockSize);
        return kGood;
    }
    case 0x08:
    case 0x28:
    case 0x0a:
    case 0x2a: {
        // The opcode is already known to be a read or write, so failure here means the CDB is too
        // short for it.
        if (!blockRange(cdb, lba, count)) {
            sense = fixedSense(0x05, 0x20, 0);
            return kCheckCondition;
        }
        // The sum is taken in 64 bits because LBA 0xffffffff plus 1 would wrap to 0 and pass. A
        // range ending exactly at the last block is accepted.
        if (uint64_t(lba) + count > disk->blocks()) {
            sense = fixedSense(0x05, 0x21, 0); // LBA out of range
            return kCheckCondition;
        }
        size_t off = size_t(lba) * InMemoryDisk::kBlockSize;
        size_t len = size_t(count) * InMemoryDisk::kBlockSize;
        if (cdb[0] == 0x08 || cdb[0] == 0x28)
            dataIn.assign(disk->bytes().begin() + off, disk->bytes().begin() + off + len);
        else
            outWanted = uint32_t(len);
        return kGood;
    }
    default:
        sense = fixedSense(0x05, 0x20, 0); // invalid command operation code
        return kCheckCondition;
    }
}

// Second half of a write, once the data has arrived. It works the range out again from the CDB, as
// executeDisk() keeps nothing between the two calls.
uint8_t storeDisk(InMemoryDisk &disk, std::span<const uint8_t> cdb, std::span<const uint8_t> data)
{
    if (!cdb.empty() && cdb[0] == 0x3b) {
        // The new data replaces the old contents whole, so a later read returns no more than this
        // write brought.
        disk.echo.assign(data.begin(), data.end());
        disk.echoValid = true;
        return kGood;
    }
    uint32_t lba = 0, count = 0;
    if (!blockRange(cdb, lba, count) || uint64_t(lba) + count > disk.blocks())
        return kCheckCondition;
    // Copies the smaller of what arrived and what the CDB asked for: a short transfer leaves the
    // remaining blocks as they were, and surplus bytes are ignored.
    size_t len = std::min<size_t>(data.size(), size_t(count) * InMemoryDisk::kBlockSize);
    std::memcpy(disk.bytes().data() + size_t(lba) * InMemoryDisk::kBlockSize, data.data(), len);
    return kGood;
}

} // namespace simscsi
