/*
 * Connects the chip model to two firmware instances, one per 160m mode, and serves as the port
 * through which they reach the chip. Chip hooks turn register accesses into firmware calls, and
 * current() picks the instance that matches the loaded program, or null for any other program.
 * Execution starts from the chip's run hook, from poke() or from a write of the new-SCB offset,
 * and all three go through the guarded run(). The chip and bus are held by reference, so both must
 * outlive this object.
 */
#include "fwchip.h"

namespace adsim
{

namespace
{
// Register offsets the hooks watch.
constexpr uint8_t rBUSDATA = 0x06, rSXFRCTL1 = 0x02, rSEQPC0 = 0x62, rSEQPC1 = 0x63, rHCNTRL = 0x87,
                  rINTSTAT = 0x91, rHNEWQOFF = 0xf4, rSCBRAMCTL = 0x84, rSCSISEQ = 0x00,
                  rSCBDMACTL = 0xee, rSCSISIG = 0x03, rSSTAT1 = 0x0c;
} // namespace

ChipFirmware::ChipFirmware(Chip &chip, simscsi::Bus &bus)
    : chip_(chip), bus_(bus), standard_(*this, simadapter::Firmware160m::Mode::Standard),
      swapping_(*this, simadapter::Firmware160m::Mode::Swapping)
{
    chip_.hooks.run = [this](Chip &) { run(); };
    // True means the write is taken over, so those cases that handle the register here store the
    // value themselves. False leaves the write to the chip.
    chip_.hooks.write = [this](Chip &c, uint8_t reg, uint8_t v) {
        switch (reg) {
        case rSEQPC0:
            pc0_ = v;
            return false;
        case rSEQPC1: {
            // The low byte must be written first, since only the high byte completes the address:
            // 0x05 then 0x01 gives 0x105.
            uint16_t pc = static_cast<uint16_t>(pc0_ | (v << 8));
            if (pc != 4 && current())
                current()->pcWritten(pc); // 4 is the timer, run by the chip itself
            return false;
        }
        case rHNEWQOFF:
            c.regs[rHNEWQOFF] = v; // new SCBs: a running sequencer fetches them
            if (c.executing())
                run();
            return true;
        case rSXFRCTL1:
            c.regs[rSXFRCTL1] = v;
            if (current())
                current()->sxfrctl1Written(v);
            return true;
        case rSCSISEQ:
            if (current())
                current()->scsiSeqWritten(v);
            return false;
        case rSCBDMACTL:
            if (current())
                current()->scbDmaCtlWritten(v);
            return false;
        case rSCSISIG:
            return current() && current()->scsiSigWritten(v);
        case rSSTAT1:
            return current() && current()->sstat1Written(v);
        case rBUSDATA:
            c.regs[rBUSDATA] = v;
            if (current())
                current()->busDataWritten(v);
            return true;
        case rHCNTRL:
            // Both instances forget their connections, but unlike a SCSI reset the bus is left
            // alone.
            if (v & 0x01) {
                standard_.reset();
                swapping_.reset();
            }
            return false;
        default:
            return false;
        }
    };
    chip_.hooks.read = [this](Chip &, uint8_t reg, uint8_t &) {
        if (reg == rBUSDATA && current())
            current()->busDataRead();
        return false;
    };
    chip_.hooks.scsi_reset = [this](Chip &, bool on) {
        // Only asserting RST acts; its release changes nothing.
        if (!on)
            return;
        bus_.reset();
        standard_.reset();
        swapping_.reset();
    };
}

ChipFirmware::~ChipFirmware()
{
    // The hooks captured this, so they must not stay callable once the object is gone.
    chip_.hooks.run = nullptr;
    chip_.hooks.write = nullptr;
    chip_.hooks.read = nullptr;
    chip_.hooks.scsi_reset = nullptr;
}

simadapter::Firmware160m *ChipFirmware::current()
{
    Program p = chip_.program();
    // A program change is noticed lazily, at the next call here, and clears state left by an
    // earlier run.
    if (p != last_) {
        standard_.reset();
        swapping_.reset();
        last_ = p;
    }
    if (p == Program::standard160m)
        return &standard_;
    if (p == Program::swapping160m)
        return &swapping_;
    return nullptr;
}

const simadapter::Firmware160m::Stats *ChipFirmware::stats() const
{
    // Goes by the program current() last saw, because a const method cannot do the switch and its
    // resets.
    if (last_ == Program::standard160m)
        return &standard_.stats();
    if (last_ == Program::swapping160m)
        return &swapping_.stats();
    return nullptr;
}

unsigned ChipFirmware::scbRamCount()
{
    // External RAM counts only if fitted and bit 0x08 of SCBRAMCTL is clear.
    bool external = !chip_.external_ram.empty() && !(chip_.regs[rSCBRAMCTL] & 0x08);
    return static_cast<unsigned>(external ? chip_.external_ram.size() : chip_.internal_ram.size());
}

void ChipFirmware::raise(uint8_t bits)
{
    // Command complete does not stop the sequencer; the other causes do.
    if (bits & 0x02)
        chip_.regs[rINTSTAT] |= 0x02;
    // With 0x03, bit 0x02 is set directly above and raise_interrupt gets 0x01.
    if (bits & 0x0d)
        chip_.raise_interrupt(static_cast<uint8_t>(bits & ~0x02));
}

void ChipFirmware::run()
{
    if (running_)
        return; // a hook inside the firmware's own step
    simadapter::Firmware160m *fw = current();
    if (!fw || !chip_.executing())
        return;
    running_ = true;
    fw->run();
    running_ = false;
}

void ChipFirmware::poke()
{
    run();
}

} // namespace adsim
