// Behavioural model of the adapter chip: register file with the pause rules,
// sequencer program RAM, SCB RAM (internal and external, aliasing), scratch
// RAM, queue offsets, interrupt status, PCI configuration space, the serial
// EEPROM and board control, and a simulated clock. Deterministic and
// single-threaded; host memory is reached only through BusMemory.
//
// The core runs one sequencer routine itself, the ATN timer at instruction 4
// (used for delays and the bus reset pulse). Everything else the firmware
// does is left to Hooks, which a behavioural firmware and simulated targets
// fill in.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "busmem.h"

namespace adsim
{

struct ChipConfig {
    std::uint32_t pci_id = 0x008F9005;    // device << 16 | vendor
    std::uint32_t subsystem = 0x00000000; // subsystem ID << 16 | subsystem vendor
    std::uint8_t revision = 1;
    std::uint32_t bar0 = 0x0000E001;
    std::uint16_t pci_command = 0x0007;  // I/O, memory, bus master
    std::uint32_t pci_dword40 = 0;       // bit 2 DAC enable, bit 1 termination level
    std::uint8_t hcntrl_power_on = 0x01; // 0x01 cold, 0x41 power down, 0x00 BIOS ran
    std::uint8_t sblkctl = 0x0a;         // wide bus, transceiver bit
    int internal_scbs = 16;
    int external_scbs = 32;          // 0: none (Swapping firmware)
    std::uint8_t cable_sense = 0x18; // board's answer to a cable sense
    bool clkstat_toggles = true;     // CLKSTAT bit 7 changes on every read
    int pause_latency_reads = 0;     // HCNTRL reads before a pause takes effect
    int eeprom_busy_ticks = 0;       // 5-us ticks an EEPROM command stays busy; <0 stuck
    int readback_fault_at = -1;      // program byte that reads back with bit 0 flipped
    std::uint32_t access_ns = 50;    // simulated time per register access
};

struct RegWrite {
    std::uint64_t ns;
    std::uint8_t reg;
    std::uint8_t value;
    bool read = false; // in trace_log: a read and the value it returned
};

struct Chip;

struct Hooks {
    // The sequencer starts or resumes at a program counter other than the
    // ATN timer (idle loop, restart entries), or new work arrived while it runs.
    std::function<void(Chip &)> run;
    // Seen before the core handles an access; return true to take it over.
    std::function<bool(Chip &, std::uint8_t reg, std::uint8_t value)> write;
    std::function<bool(Chip &, std::uint8_t reg, std::uint8_t &value)> read;
    // Simulated time moved on.
    std::function<void(Chip &)> tick;
    // RST asserted (true) or released (false) on the SCSI bus.
    std::function<void(Chip &, bool)> scsi_reset;
};

enum class Program { none, standard160m, swapping160m };

struct Chip {
    Chip(const ChipConfig &config, BusMemory *memory);

    // ---- host side ----
    std::uint8_t read(std::uint8_t reg);
    void write(std::uint8_t reg, std::uint8_t value);
    std::uint32_t pci_read32(std::uint8_t offset) const;
    void pci_write32(std::uint8_t offset, std::uint32_t value);
    void advance_ns(std::uint64_t ns);
    void advance_us(std::uint32_t us) { advance_ns(std::uint64_t{us} * 1000); }
    std::uint64_t now_ns() const { return now_; }

    // ---- injection ----
    // A target drives RST for `us` microseconds (kForever: it never lets go).
    static constexpr std::uint64_t kForever = ~std::uint64_t{0};
    void inject_target_reset(std::uint64_t us);
    // The bus changed its transceiver mode.
    void inject_io_error();
    int scsisig_stuck = -1; // >= 0: every SCSISIG read returns this value

    // ---- firmware side (hooks and tests) ----
    bool executing() const;                          // the sequencer runs a recognised program
    bool paused() const;                             // HCNTRL would read the pause bit
    bool scsi_cause() const;                         // SSTATx & SIMODEx: the SCSI interrupt's level
    void raise_interrupt(std::uint8_t intstat_bits); // sets bits and pauses the sequencer
    void raise_seqint(std::uint8_t code)
    {
        raise_interrupt(static_cast<std::uint8_t>((code & 0xf0) | 0x01));
    }
    std::uint8_t *scb(int number); // on-chip SCB in the RAM currently selected
    std::uint8_t &reg(std::uint8_t r) { return regs[r]; } // raw storage (scratch, queue offsets)
    Program program() const { return program_; }
    std::uint16_t pc() const { return pc_; }
    bool dma_read(std::uint64_t bus, void *dst, std::size_t n, const char *what);
    bool dma_write(std::uint64_t bus, const void *src, std::size_t n, const char *what);
    void violation(const std::string &text);
    void note(const std::string &text);

    ChipConfig config;
    BusMemory *memory;
    Hooks hooks;
    // When set, host memory is reached through it (a host's IOMMU) instead of `memory`.
    std::function<std::uint8_t *(std::uint64_t bus, std::size_t n, bool write, const char *what)>
        iommu;

    std::array<std::uint8_t, 256> regs{};
    std::array<std::uint8_t, 256> pci{};
    std::array<std::uint8_t, 4096> program_ram{};
    std::vector<std::array<std::uint8_t, 64>> internal_ram;
    std::vector<std::array<std::uint8_t, 64>> external_ram;
    std::array<std::uint8_t, 32> rate_table{};
    std::array<std::uint16_t, 256> eeprom{};
    std::uint8_t optionmode = 0;
    std::uint8_t termination_latch = 0;
    int termination_latches = 0; // strobes seen

    // Observations.
    std::vector<std::string> violations; // accesses the rules forbid
    std::vector<std::string> notes;      // things worth reporting that are allowed
    std::vector<RegWrite> watched; // writes to HCNTRL, SEQCTL, SEQPC0, SXFRCTL1, SCSISEQ, OWNID,
                                   // EECMD, BRDDAT, SEECTL, SBLKCTL
    std::vector<std::uint64_t> rst_pulses_ns;                           // length of each RST pulse
    std::vector<std::pair<std::uint8_t, std::uint8_t>> eeprom_commands; // (EECMD, EEADDR)
    std::vector<std::pair<std::uint8_t, std::uint32_t>> pci_writes;
    std::uint64_t reads = 0, writes = 0;
    std::uint64_t seqctl_run_writes = 0;
    std::uint64_t relatches = 0;     // SCSIINT raised again by a cause left set
    bool adapter_gone = false;       // every read returns 0xff
    bool trace = false;              // record every access in trace_log
    std::vector<RegWrite> trace_log; // every access, reads marked

  private:
    bool owned(std::uint8_t reg) const;
    void check_owned(std::uint8_t reg, bool is_write);
    void start_running();
    void step_time();
    Program recognise() const;
    std::vector<std::array<std::uint8_t, 64>> &scb_ram();

    std::uint64_t now_ = 0;
    std::uint16_t pc_ = 0;
    std::uint32_t seq_addr_ = 0;
    bool pc_written_ = false;
    bool halted_ = false;
    bool program_dirty_ = true;
    Program program_ = Program::none;
    bool timer_active_ = false;
    std::uint64_t timer_end_ = 0;
    bool rst_ = false;
    std::uint64_t ext_rst_until_ = 0; // RST driven by a target until this time
    std::uint64_t rst_start_ = 0;
    int pause_pending_reads_ = 0;
    bool pause_requested_ = false;
    bool sense_armed_ = false;
    std::uint64_t eeprom_busy_until_ = 0;
    bool eeprom_stuck_ = false;
    bool eeprom_write_enabled_ = false;
};

} // namespace adsim
