// Serial EEPROM: size, read and write through the Lantern command registers
// or, on the other chip generations, the three-wire interface on SEECTL.
#include "hwmrun.h"

namespace
{

// Counted in OSDTimer ticks; a write gets the longer budget because the EEPROM has to program its
// cells.
constexpr HIM_UINT32 kReadBusyTicks = 2000, kWriteBusyTicks = 5000;

// Waits for the EEPROM's busy bit to clear; false when the budget ran out.
bool lanternIdle(SCSI_HHCB *hhcb, HIM_UINT32 ticks)
{
    for (HIM_UINT32 i = 0; i < ticks; ++i) {
        if (!(OSD_INEXACT8(hhcb, EECMD) & EECMD_BUSY))
            return true;
        OSDTimer(hhcb);
    }
    // A last look after the final delay, so a bit that cleared during that tick still counts as
    // success.
    return !(OSD_INEXACT8(hhcb, EECMD) & EECMD_BUSY);
}

// Three-wire waits have no bound of their own; the module's usual one applies.
bool seeWait(SCSI_HHCB *hhcb, HIM_UEXACT8 bit)
{
    // Success means that the bit was seen set once within the budget. Some callers ignore the
    // result and simply go on after the wait.
    for (HIM_UINT32 i = 0; i < SCSI_MAX_POLLS; ++i) {
        if (OSD_INEXACT8(hhcb, SEECTL) & bit)
            return true;
        OSDTimer(hhcb);
    }
    return false;
}

void pace(SCSI_HHCB *hhcb, HIM_UEXACT8 v)
{
    // Holds the lines for three timer periods by waiting for SEERDY and writing the same value
    // again. A timeout is ignored, so a missing ready bit costs time but does not end the
    // transfer.
    for (int i = 0; i < 3; ++i) {
        seeWait(hhcb, SEERDY);
        OSD_OUTEXACT8(hhcb, SEECTL, v);
    }
}

void seeOut(SCSI_HHCB *hhcb, HIM_UEXACT8 v)
{
    OSD_OUTEXACT8(hhcb, SEECTL, v);
    pace(hhcb, v);
}

void sendE2Address(SCSI_HHCB *hhcb, HIM_UINT16 command, int bits)
{
    // These three writes clock in a leading one, the start bit, before the command itself.
    seeOut(hhcb, 0x2A);
    seeOut(hhcb, 0x2E);
    seeOut(hhcb, 0x2A);
    // Highest bit first: each bit is put on the line with the clock low and then held while the
    // clock goes high. 0x85 in eight bits goes out as 1 0 0 0 0 1 0 1.
    for (int b = bits - 1; b >= 0; --b) {
        HIM_UEXACT8 v = (command >> b & 1) ? 0x2A : 0x28;
        seeOut(hhcb, v);
        seeOut(hhcb, v | SEECK);
    }
    seeOut(hhcb, 0x28);
}

int commandBits(HIM_UEXACT8 se2Type)
{
    // Two opcode bits plus eight or six address bits; it must agree with the shifts in opcode.
    return se2Type ? 10 : 8;
}
// Reading word 5 gives 2 << 6 | 5 = 0x85 for type 0 and 2 << 8 | 5 = 0x205 otherwise. Address bits
// beyond the field are cut off.
HIM_UINT16 opcode(HIM_UEXACT8 se2Type, int op, HIM_UINT16 addr)
{
    // op: 2 read, 1 write, 3 erase; the opcode sits above 6 or 8 address bits.
    return static_cast<HIM_UINT16>(se2Type ? (op << 8 | (addr & 0xff)) : (op << 6 | (addr & 0x3f)));
}

HIM_UINT16 readWord(SCSI_HHCB *hhcb, HIM_UINT16 addr, HIM_UEXACT8 se2Type)
{
    sendE2Address(hhcb, opcode(se2Type, 2, addr), commandBits(se2Type));
    HIM_UINT16 w = 0;
    for (int i = 0; i < 16; ++i) {
        seeOut(hhcb, 0x2C);
        OSD_OUTEXACT8(hhcb, SEECTL, 0x28);
        // The bit is sampled right after the clock falls, highest first. OR-ing it in unshifted
        // relies on SEEDI being bit 0.
        w = static_cast<HIM_UINT16>(w << 1 | (OSD_INEXACT8(hhcb, SEECTL) & SEEDI));
        pace(hhcb, 0x28);
    }
    // Drops the select line, which ends the command so that the next one can begin with a new
    // start bit.
    seeOut(hhcb, 0x20);
    return w;
}

void writeWord(SCSI_HHCB *hhcb, HIM_UINT16 addr, HIM_UINT16 value, HIM_UEXACT8 se2Type)
{
    sendE2Address(hhcb, opcode(se2Type, 1, addr), commandBits(se2Type));
    for (int b = 15; b >= 0; --b) {
        HIM_UEXACT8 v = (value >> b & 1) ? 0x2A : 0x28;
        seeOut(hhcb, v);
        seeOut(hhcb, v | SEECK);
    }
    seeOut(hhcb, 0x28);
    // Dropping select starts the programming; with select raised again, the EEPROM shows on SEEDI
    // when it is done.
    seeOut(hhcb, 0x20);
    seeOut(hhcb, 0x28);
    seeWait(hhcb, SEEDI);
    seeOut(hhcb, 0x20);
}

// The select-bit test of the older family: no EEPROM when it does not stick.
bool selectBitHolds(SCSI_HHCB *hhcb)
{
    OSD_OUTEXACT8(hhcb, SEECTL, SEECS);
    return OSD_INEXACT8(hhcb, SEECTL) & SEECS;
}

// The command registers work only with the select bit off; it comes back
// as it was, on every exit.
struct LanternFrame {
    // Members are built in the order declared, so the bracket is in place before SEECTL is read.
    explicit LanternFrame(SCSI_HHCB *h) : hhcb(h), bracket(h), seectl(OSD_INEXACT8(h, SEECTL))
    {
        if (seectl & SEECS)
            OSD_OUTEXACT8(hhcb, SEECTL, seectl & static_cast<HIM_UEXACT8>(~SEECS));
        OSD_OUTEXACT8(hhcb, EEDATA0, 0);
        OSD_OUTEXACT8(hhcb, EEDATA1, 0);
    }
    ~LanternFrame()
    {
        // Runs before the bracket member is destroyed, so the register is restored inside the
        // bracket.
        if (seectl & SEECS)
            OSD_OUTEXACT8(hhcb, SEECTL, seectl);
    }
    // A copy would restore SEECTL a second time, so copying is ruled out.
    LanternFrame(const LanternFrame &) = delete;
    LanternFrame &operator=(const LanternFrame &) = delete;
    SCSI_HHCB *hhcb;
    SCSIhPauseBracket bracket;
    HIM_UEXACT8 seectl;
};

int lanternRead(SCSI_HHCB *hhcb, HIM_UEXACT8 *buf, std::int16_t addr, std::int16_t len)
{
    LanternFrame frame(hhcb);
    int result = 0;
    for (int i = 0; i < len; ++i) {
        OSD_OUTEXACT8(hhcb, EEADDR, static_cast<HIM_UEXACT8>(addr + i));
        OSD_OUTEXACT8(hhcb, EECMD, EECMD_READ);
        // On a timeout the words read so far stay in the buffer and the result is 1.
        if (!lanternIdle(hhcb, kReadBusyTicks)) {
            result = 1;
            break;
        }
        buf[2 * i] = OSD_INEXACT8(hhcb, EEDATA0);
        buf[2 * i + 1] = OSD_INEXACT8(hhcb, EEDATA1);
    }
    return result;
}

int lanternWrite(SCSI_HHCB *hhcb, const HIM_UEXACT8 *buf, std::int16_t addr, std::int16_t len)
{
    LanternFrame frame(hhcb);
    // Starts as failure; only a run through unlocking, all words and locking again turns it into
    // 0.
    int result = 1;
    do {
        // The same command serves both ways: address 0xC0 enables writing, and 0x00 further down
        // disables it.
        OSD_OUTEXACT8(hhcb, EEADDR, 0xC0);
        OSD_OUTEXACT8(hhcb, EECMD, EECMD_WEN_WDS);
        if (!lanternIdle(hhcb, kWriteBusyTicks))
            break;
        bool ok = true;
        for (int i = 0; i < len && ok; ++i) {
            OSD_OUTEXACT8(hhcb, EEDATA0, buf[2 * i]);
            OSD_OUTEXACT8(hhcb, EEDATA1, buf[2 * i + 1]);
            OSD_OUTEXACT8(hhcb, EEADDR, static_cast<HIM_UEXACT8>(addr + i));
            OSD_OUTEXACT8(hhcb, EECMD, EECMD_WRITE);
            ok = lanternIdle(hhcb, kWriteBusyTicks);
        }
        if (!ok)
            break;
        OSD_OUTEXACT8(hhcb, EEADDR, 0x00);
        OSD_OUTEXACT8(hhcb, EECMD, EECMD_WEN_WDS);
        if (!lanternIdle(hhcb, kWriteBusyTicks))
            break;
        result = 0;
    } while (false);
    return result;
}

} // namespace

int SCSIHSizeSEEPROM(SCSI_HHCB *hhcb)
{
    const HIM_UEXACT8 t = hhcb->hhcbReserve.se2Type;
    SCSIhPauseBracket bracket(hhcb);
    if (hhcb->hardwareMode != SCSI_HMODE_OLDER) {
        if (t == 0)
            return 64;
        // Type 1 covers two sizes, told apart by the subsystem's seepromType: 3 means 256 words,
        // anything else 128.
        if (t == 1)
            return hhcb->SubSystemIDValues.seepromType == 3 ? 256 : 128;
        return 0;
    }
    if (!selectBitHolds(hhcb))
        return 0;
    return t == 0 ? 64 : t == 1 ? 128 : 0;
}

int SCSIHReadSEEPROM(SCSI_HHCB *hhcb, HIM_UEXACT8 *dataBuffer, std::int16_t wordAddress,
                     std::int16_t wordLength)
{
    // Nothing to read counts as success and leaves the chip untouched.
    if (wordLength <= 0)
        return 0;
    // Taken before the bracket below, since LanternFrame brings its own.
    if (hhcb->hardwareMode == SCSI_HMODE_LANTERN)
        return lanternRead(hhcb, dataBuffer, wordAddress, wordLength);
    SCSIhPauseBracket bracket(hhcb);
    if (hhcb->hardwareMode == SCSI_HMODE_OLDER && !selectBitHolds(hhcb))
        return 1;
    // The EEPROM port has to be requested and SEERDY seen before any word is moved; without it the
    // loop is skipped and the result is 1.
    OSD_OUTEXACT8(hhcb, SEECTL, SEEMS);
    bool granted = seeWait(hhcb, SEERDY);
    for (int i = 0; i < wordLength && granted; ++i) {
        HIM_UINT16 w =
            readWord(hhcb, static_cast<HIM_UINT16>(wordAddress + i), hhcb->hhcbReserve.se2Type);
        dataBuffer[2 * i] = static_cast<HIM_UEXACT8>(w);
        dataBuffer[2 * i + 1] = static_cast<HIM_UEXACT8>(w >> 8);
    }
    // Gives the port back in both cases, granted or not.
    OSD_OUTEXACT8(hhcb, SEECTL, 0);
    return granted ? 0 : 1;
}

int SCSIHWriteSEEPROM(SCSI_HHCB *hhcb, std::int16_t wordAddress, std::int16_t wordLength,
                      const HIM_UEXACT8 *dataBuffer)
{
    if (wordLength <= 0)
        return 0;
    if (hhcb->hardwareMode == SCSI_HMODE_LANTERN)
        return lanternWrite(hhcb, dataBuffer, wordAddress, wordLength);
    SCSIhPauseBracket bracket(hhcb);
    if (hhcb->hardwareMode == SCSI_HMODE_OLDER && !selectBitHolds(hhcb))
        return 1;
    const HIM_UEXACT8 t = hhcb->hhcbReserve.se2Type;
    OSD_OUTEXACT8(hhcb, SEECTL, SEEMS);
    if (!seeWait(hhcb, SEERDY)) {
        OSD_OUTEXACT8(hhcb, SEECTL, 0);
        return 1;
    }
    // Write enable: opcode 00 with the top two address bits set, which is 0xC0 with eight address
    // bits and 0x30 with six.
    sendE2Address(hhcb, t ? 0xC0 : 0x30, commandBits(t));
    OSD_OUTEXACT8(hhcb, SEECTL, 0x20);
    for (int i = 0; i < wordLength; ++i) {
        HIM_UINT16 a = static_cast<HIM_UINT16>(wordAddress + i);
        // Each word is erased first, and the wait on SEEDI lets the erase finish before the same
        // address is written.
        sendE2Address(hhcb, opcode(t, 3, a), commandBits(t));
        seeOut(hhcb, 0x20);
        seeOut(hhcb, 0x28);
        seeWait(hhcb, SEEDI);
        seeOut(hhcb, 0x20);
        // Joins the bytes low first, as the read splits them: 34 12 is written as 0x1234.
        writeWord(hhcb, a, static_cast<HIM_UINT16>(dataBuffer[2 * i] | dataBuffer[2 * i + 1] << 8),
                  t);
    }
    // All zero bits form the write-disable command, which locks the EEPROM again before the port
    // is released.
    sendE2Address(hhcb, 0x00, commandBits(t));
    OSD_OUTEXACT8(hhcb, SEECTL, 0);
    return 0;
}
