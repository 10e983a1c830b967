// Puts the behavioural firmware and a simulated SCSI bus behind a chip model:
// the firmware runs when the sequencer does, sees the host's SEQPC, BUSDATA
// and SXFRCTL1 accesses, and reaches registers, SCB RAM and host memory as
// the sequencer would.
#pragma once

#include <memory>

#include "chip.h"
#include "fw160m.h"
#include "simscsi.h"

namespace adsim
{

class ChipFirmware : public simadapter::FirmwarePort
{
  public:
    ChipFirmware(Chip &chip, simscsi::Bus &bus);
    ~ChipFirmware() override;
    ChipFirmware(const ChipFirmware &) = delete;
    ChipFirmware &operator=(const ChipFirmware &) = delete;

    // Lets the firmware look for work (released targets) when the sequencer runs.
    void poke();
    const simadapter::Firmware160m::Stats *stats() const;
    // The firmware of the program the chip runs (its stall and injection
    // controls); null before a known program is loaded.
    simadapter::Firmware160m *running() { return current(); }
    simscsi::Bus &bus() { return bus_; }

    // FirmwarePort.
    uint8_t getReg(uint8_t off) override { return chip_.regs[off]; }
    void setReg(uint8_t off, uint8_t v) override { chip_.regs[off] = v; }
    uint8_t *scbRam(uint8_t n) override { return chip_.scb(n); }
    unsigned scbRamCount() override;
    bool dmaRead(uint64_t bus, void *dst, size_t len) override
    {
        return chip_.dma_read(bus, dst, len, "firmware");
    }
    bool dmaWrite(uint64_t bus, const void *src, size_t len) override
    {
        return chip_.dma_write(bus, src, len, "firmware");
    }
    void raise(uint8_t intstatBits) override;
    bool paused() override { return chip_.paused(); }
    simscsi::Bus &scsiBus() override { return bus_; }
    void finding(const std::string &what) override { chip_.violation("firmware: " + what); }
    std::pair<uint8_t, uint8_t> rateEntry(uint8_t id) override
    {
        return {chip_.rate_table[0x10 | (id & 15)], chip_.rate_table[id & 15]};
    }

  private:
    simadapter::Firmware160m *current();
    void run();

    Chip &chip_;
    simscsi::Bus &bus_;
    simadapter::Firmware160m standard_;
    simadapter::Firmware160m swapping_;
    Program last_ = Program::none;
    uint8_t pc0_ = 0;
    bool running_ = false;
};

} // namespace adsim
