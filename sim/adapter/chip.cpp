/*
 * Simulates a SCSI adapter chip at register level. Each host read or write advances simulated
 * time, runs timer work that is due, offers the access to a hook and then applies the register's
 * side effects. The sequencer's instructions are not interpreted: the loaded bytes are compared
 * with known images, and the run and tick hooks act in its place. Interrupts hold the sequencer
 * until the host clears them. Forbidden register accesses and bad DMA are recorded as violations
 * and do not stop the simulation.
 */
#include "chip.h"

#include <cstdio>
#include <cstring>

#include "chipregs.h"
#include "seqimage.h"

namespace adsim
{

using namespace cr;

namespace
{
std::string hex(unsigned v)
{
    char b[16];
    std::snprintf(b, sizeof b, "0x%02x", v);
    return b;
}

bool watched_reg(std::uint8_t r)
{
    // Writes to these registers are logged in watched even when trace is off.
    return r == HCNTRL || r == SEQCTL || r == SXFRCTL1 || r == SCSISEQ || r == OWNID ||
           r == EECMD || r == SEQPC0 || r == BRDDAT || r == SEECTL || r == SBLKCTL;
}
} // namespace

Chip::Chip(const ChipConfig &c, BusMemory *m) : config(c), memory(m)
{
    // At least one block exists, so the modulo in scb() never divides by zero.
    internal_ram.assign(static_cast<std::size_t>(c.internal_scbs > 0 ? c.internal_scbs : 1), {});
    if (c.external_scbs > 0)
        external_ram.assign(static_cast<std::size_t>(c.external_scbs), {});
    regs[HCNTRL] = c.hcntrl_power_on;
    // Must agree with the PAUSE bit, since reads of HCNTRL and the interrupt clearing consult
    // both.
    pause_requested_ = (c.hcntrl_power_on & PAUSE) != 0;
    regs[SBLKCTL] = c.sblkctl;
    // INTSELECT starts set, so scb_ram() uses the internal blocks until the host clears it.
    regs[SCBRAMCTL] = static_cast<std::uint8_t>(INTSELECT | (c.external_scbs > 0 ? EXTPRESENT : 0));
    regs[BUSRELEASE] = 0x40;
    regs[FIFOTHRESH] = 0x77;
    auto put32 = [&](int off, std::uint32_t v) {
        // Configuration space is little-endian: 0x12345678 is stored as 78 56 34 12.
        for (int i = 0; i < 4; i++)
            pci[static_cast<std::size_t>(off + i)] = static_cast<std::uint8_t>(v >> (8 * i));
    };
    put32(0x00, c.pci_id);
    put32(0x04, c.pci_command);
    // The revision takes the low byte and the class code the upper three: revision 2 gives
    // 0x01000002.
    put32(0x08, c.revision | (0x010000u << 8)); // SCSI storage class
    put32(0x10, c.bar0);
    put32(0x2c, c.subsystem);
    put32(0x40, c.pci_dword40);
    eeprom.fill(0xffff);
    // A negative tick count means that the EEPROM stays busy for good.
    eeprom_stuck_ = c.eeprom_busy_ticks < 0;
}

std::vector<std::array<std::uint8_t, 64>> &Chip::scb_ram()
{
    bool external = !external_ram.empty() && !(regs[SCBRAMCTL] & INTSELECT);
    return external ? external_ram : internal_ram;
}

std::uint8_t *Chip::scb(int number)
{
    auto &ram = scb_ram();
    // Numbers past the end wrap round: with 16 blocks, number 18 selects block 2.
    return ram[static_cast<std::size_t>(number) % ram.size()].data();
}

bool Chip::paused() const
{
    // An uncleared interrupt holds the sequencer even after the host has cleared PAUSE.
    return (regs[HCNTRL] & PAUSE) || (regs[INTSTAT] & (SEQINT | SCSIINT | BRKADRINT));
}

bool Chip::scsi_cause() const
{
    // Any enabled SSTAT1 bit is a cause, but from SSTAT0 only IOERR counts.
    return (regs[SSTAT1] & regs[SIMODE1]) || (regs[SSTAT0] & regs[SIMODE0] & IOERR);
}

bool Chip::executing() const
{
    // Bit 0 of SEQCTL is the load mode, in which SEQPORT reaches the program RAM, so nothing runs
    // while it is set.
    return !paused() && !(regs[HCNTRL] & CHIPRST) && !(regs[SEQCTL] & 0x01) && !halted_ &&
           program_ != Program::none;
}

Program Chip::recognise() const
{
    auto matches = [&](bool swapping) {
        // Only the length of the known image is compared; bytes after it do not matter.
        for (std::size_t i = 0; i < seqimage::size(swapping); i++)
            if (program_ram[i] != seqimage::byte_at(swapping, i))
                return false;
        return true;
    };
    if (matches(false))
        return Program::standard160m;
    if (matches(true))
        return Program::swapping160m;
    return Program::none;
}

void Chip::violation(const std::string &text)
{
    violations.push_back("t=" + std::to_string(now_ / 1000) + "us " + text);
}

void Chip::note(const std::string &text)
{
    notes.push_back("t=" + std::to_string(now_ / 1000) + "us " + text);
}

bool Chip::owned(std::uint8_t r) const
{
    return (r >= 0x20 && r <= 0x5f) || (r >= 0x70 && r <= 0x7f) || (r >= SCBDATA && r <= 0xdf) ||
           r == SCBPTR || r == SEQCTL || r == SEQPORT || r == SEQPC0 || r == SEQPC1 ||
           r == SCBRAMCTL || r == SNEWQOFF || r == SDONEQOFF || r == TRATEIDX || r == TRATEDAT;
}

void Chip::check_owned(std::uint8_t r, bool is_write)
{
    // The access is reported but still carried out.
    if (owned(r) && executing())
        violation(std::string(is_write ? "write " : "read ") + hex(r) +
                  " while the sequencer runs");
}

void Chip::raise_interrupt(std::uint8_t bits)
{
    regs[INTSTAT] = static_cast<std::uint8_t>(regs[INTSTAT] | bits);
    // PAUSE is set as well as the interrupt bit, so clearing the interrupt is not enough to
    // resume: the host must also write HCNTRL without PAUSE. Either order works.
    regs[HCNTRL] = static_cast<std::uint8_t>(regs[HCNTRL] | PAUSE);
    pause_requested_ = true;
}

void Chip::start_running()
{
    // The comparison with the images is repeated only after program RAM has been written.
    if (program_dirty_) {
        program_ = recognise();
        program_dirty_ = false;
    }
    if (regs[HCNTRL] & CHIPRST || regs[SEQCTL] & 0x01 || paused())
        return;
    if (program_ == Program::none) {
        // halted_ keeps the note from repeating; writing the program or the program counter clears
        // it.
        if (!halted_)
            note("the sequencer was released with no known program; it halts");
        halted_ = true;
        return;
    }
    // Only a freshly written program counter of 4 starts the timer; a plain release goes on to the
    // run hook.
    if (pc_written_ && pc_ == 4) {
        // ATN timer: counts the 16-bit value at RescntBase of the selected SCB, 8 counts per
        // microsecond.
        int base = program_ == Program::standard160m ? 0x10 : 0x18;
        std::uint8_t *s = scb(regs[SCBPTR]);
        std::uint32_t count = s[base] | (s[base + 1] << 8);
        timer_active_ = true;
        // Each count lasts 125 ns, so a count of 400 ends 50000 ns, or 50 us, from now.
        timer_end_ = now_ + std::uint64_t{count} * 125;
        pc_written_ = false;
        // Checks expiry at once, so a count of zero fires without waiting for another access.
        step_time();
        return;
    }
    pc_written_ = false;
    if (hooks.run)
        hooks.run(*this);
}

void Chip::step_time()
{
    // A timer that runs out during a pause stays pending and fires at the first time step after
    // the pause ends.
    if (timer_active_ && now_ >= timer_end_ && !paused()) {
        timer_active_ = false;
        pc_ = 0; // the timer routine ends; the next release resumes at the idle loop
        raise_seqint(0xf0);
    }
    if (hooks.tick)
        hooks.tick(*this);
}

void Chip::advance_ns(std::uint64_t ns)
{
    now_ += ns;
    step_time();
}

std::uint8_t Chip::read(std::uint8_t r)
{
    reads++;
    // Time passes before the value is taken, so a host loop that polls a register also moves
    // timers and busy periods towards their end.
    now_ += config.access_ns;
    step_time();
    std::uint8_t v = 0;
    // A hook that returns true supplies the value itself, ahead of the removed-adapter and
    // ownership checks.
    if (hooks.read && hooks.read(*this, r, v)) {
        if (trace)
            trace_log.push_back({now_, r, v, true});
        return v;
    }
    // A removed adapter reads as all ones, as a PCI read that no device answers does.
    if (adapter_gone)
        return 0xff;
    check_owned(r, false);
    switch (r) {
    case HCNTRL:
        // A requested pause takes hold only after the configured number of HCNTRL reads. With a
        // latency of 2, two reads still find the bit unset and the third sets it.
        if (pause_requested_ && !(regs[HCNTRL] & PAUSE)) {
            if (pause_pending_reads_ > 0) {
                pause_pending_reads_--;
            } else {
                regs[HCNTRL] = static_cast<std::uint8_t>(regs[HCNTRL] | PAUSE);
            }
        }
        // The reported bit comes from paused(), so a hold by an interrupt shows as a pause too.
        v = static_cast<std::uint8_t>((regs[HCNTRL] & ~PAUSE) | (paused() ? PAUSE : 0));
        break;
    case SEQPORT:
        v = 0;
        if (regs[SEQCTL] & 0x01) {
            // The address advances with each byte and wraps at 4096.
            std::uint32_t a = seq_addr_++ & 0xfff;
            v = program_ram[a];
            // Flips one bit of a chosen byte, so that a host comparing the program after loading
            // sees a mismatch.
            if (static_cast<int>(a) == config.readback_fault_at)
                v ^= 0x01;
        }
        break;
    case SEQPC0:
        v = static_cast<std::uint8_t>(pc_);
        break;
    case SCSISIG:
        v = scsisig_stuck >= 0 ? static_cast<std::uint8_t>(scsisig_stuck) : regs[SCSISIG];
        break;
    case SEQPC1:
        v = static_cast<std::uint8_t>(pc_ >> 8);
        break;
    case TRATEDAT:
        // Bit 7 of optionmode decides whether TRATEDAT reaches the rate table entry chosen by
        // TRATEIDX or a plain register; writes follow the same rule.
        v = (optionmode & 0x80) ? rate_table[regs[TRATEIDX] & 0x1f] : regs[TRATEDAT];
        break;
    case OPTIONMODE:
        // This register number gives access to optionmode only while bit 7 of SFUNCT is set, and
        // to XFERCNT0 otherwise.
        v = (regs[SFUNCT] & 0x80) ? optionmode : regs[XFERCNT0];
        break;
    case CLKSTAT:
        // With toggling configured, bit 7 changes on each read, so a host waiting for a change
        // sees one.
        if (config.clkstat_toggles)
            regs[CLKSTAT] ^= 0x80;
        v = regs[CLKSTAT];
        break;
    case SEECTL:
        v = regs[SEECTL];
        if (regs[SEECTL] & SEE_REQUEST)
            v |= SEE_GRANT; // board bus granted at once
        break;
    case BRDDAT:
        // Gives the cable sense value only after a BRDDAT write of 0x02 made under SEE_REQUEST.
        v = sense_armed_ ? config.cable_sense : regs[BRDDAT];
        break;
    case EECMD:
        // The busy bit is worked out from the clock at each read, so it clears by itself as time
        // advances.
        v = regs[EECMD] & ~EE_BUSY;
        if (eeprom_stuck_ || now_ < eeprom_busy_until_)
            v |= EE_BUSY;
        break;
    default:
        if (r >= SCBDATA && r <= 0xdf)
            v = scb(regs[SCBPTR])[r - SCBDATA];
        else
            v = regs[r];
    }
    if (trace)
        trace_log.push_back({now_, r, v, true});
    return v;
}

void Chip::write(std::uint8_t r, std::uint8_t v)
{
    writes++;
    now_ += config.access_ns;
    step_time();
    if (trace)
        trace_log.push_back({now_, r, v});
    if (watched_reg(r))
        watched.push_back({now_, r, v});
    // The write has already been logged, so the logs also show writes that a hook swallows.
    if (hooks.write && hooks.write(*this, r, v))
        return;
    if (adapter_gone)
        return;
    // Checked before the write takes effect, so a write that stops the sequencer is judged by the
    // state it found.
    check_owned(r, true);
    switch (r) {
    case HCNTRL: {
        // Sampled before the register changes: only a release from a stopped state calls
        // start_running, so writing the run value again does not restart the program.
        bool was_running = executing();
        regs[HCNTRL] = static_cast<std::uint8_t>(v & ~PAUSE);
        if (v & PAUSE) {
            pause_requested_ = true;
            pause_pending_reads_ = config.pause_latency_reads;
            if (pause_pending_reads_ == 0)
                regs[HCNTRL] |= PAUSE;
        } else {
            pause_requested_ = false;
        }
        if (!(v & PAUSE) && !was_running)
            start_running();
        break;
    }
    case CLRINTSTAT: {
        // True when the host has already released the sequencer and just an interrupt is holding
        // it.
        bool was_held = paused() && !(regs[HCNTRL] & PAUSE) && !pause_requested_;
        std::uint8_t bits = v & 0x0f;
        // Clearing SEQINT also clears the interrupt code stored beside it in INTSTAT.
        if (bits & SEQINT)
            bits |= INTCODE;
        regs[INTSTAT] = static_cast<std::uint8_t>(regs[INTSTAT] & ~bits);
        // SCSIINT is a level: while a masked-in cause stays set it comes back,
        // so a handler that forgets to clear its status bit sees it again.
        if ((bits & SCSIINT) && scsi_cause()) {
            regs[INTSTAT] |= SCSIINT;
            relatches++;
        }
        // Released by the host while an interrupt held it: it goes on once the
        // last such interrupt is cleared.
        if (was_held && !paused())
            start_running();
        break;
    }
    case INTSTAT:
        break; // read-only
    case SSTAT0:
    case SSTAT1:
        // Writing a one clears that status bit; zeros leave bits alone.
        regs[r] = static_cast<std::uint8_t>(regs[r] & ~v);
        if (r == SSTAT1 && (rst_ || now_ < ext_rst_until_))
            regs[SSTAT1] |= RSTI; // stays while RST is on the bus
        break;
    case SCSISEQ: {
        bool rst = v & RSTO;
        // Only changes of RSTO act. The rising edge notes the start time and sets RSTI; the
        // falling edge records the pulse length. Set at 1000000 ns and cleared at 26000000 ns, it
        // logs 25000000 ns.
        if (rst && !rst_) {
            rst_start_ = now_;
            regs[SSTAT1] |= RSTI;
            if (regs[SIMODE1] & RSTI)
                raise_interrupt(SCSIINT); // the chip sees its own reset
            if (hooks.scsi_reset)
                hooks.scsi_reset(*this, true);
        } else if (!rst && rst_) {
            rst_pulses_ns.push_back(now_ - rst_start_);
            if (hooks.scsi_reset)
                hooks.scsi_reset(*this, false);
        }
        rst_ = rst;
        regs[SCSISEQ] = v;
        break;
    }
    case SEQCTL:
        regs[SEQCTL] = v;
        if (v == SEQCTL_RUN)
            seqctl_run_writes++;
        break;
    case SEQPORT:
        if (regs[SEQCTL] & 0x01) {
            program_ram[seq_addr_++ & 0xfff] = v;
            // Makes the next release identify the program again.
            program_dirty_ = true;
            halted_ = false;
        }
        break;
    case SEQPC0:
    case SEQPC1:
        regs[r] = v;
        // The counter has 10 bits and counts four-byte instructions, so 0x010 places the SEQPORT
        // address at byte 0x40. It is recomputed after each half is written.
        pc_ = static_cast<std::uint16_t>((regs[SEQPC0] | (regs[SEQPC1] << 8)) & 0x3ff);
        seq_addr_ = std::uint32_t{pc_} * 4;
        pc_written_ = true;
        halted_ = false;
        break;
    case TRATEIDX:
        regs[TRATEIDX] = v;
        break;
    case TRATEDAT:
        if (optionmode & 0x80)
            rate_table[regs[TRATEIDX] & 0x1f] = v;
        else
            regs[TRATEDAT] = v;
        break;
    case OPTIONMODE:
        if (regs[SFUNCT] & 0x80)
            optionmode = v;
        else
            regs[XFERCNT0] = v;
        break;
    case SCBRAMCTL:
        // The host cannot change EXTPRESENT; it reflects whether external blocks are configured.
        regs[SCBRAMCTL] =
            static_cast<std::uint8_t>((v & ~EXTPRESENT) | (external_ram.empty() ? 0 : EXTPRESENT));
        break;
    case SEECTL:
        regs[SEECTL] = v;
        if (!(v & SEE_REQUEST))
            sense_armed_ = false;
        break;
    case BRDDAT:
        regs[BRDDAT] = v;
        if (regs[SEECTL] & SEE_REQUEST) {
            sense_armed_ = v == 0x02;
            if (v & BRD_STROBE) {
                // The strobe bit latches the remaining bits as the termination setting, provided
                // that SEE_REQUEST is held.
                termination_latch = v & ~BRD_STROBE;
                termination_latches++;
            }
        }
        break;
    case EECMD: {
        regs[EECMD] = v;
        std::uint8_t addr = regs[EEADDR];
        eeprom_commands.emplace_back(v, addr);
        // A stuck EEPROM still logs the command but does not carry it out.
        if (eeprom_stuck_)
            break;
        // One tick is 5000 ns, so 100 ticks keep the device busy for 500 us.
        eeprom_busy_until_ = now_ + std::uint64_t(config.eeprom_busy_ticks) * 5000;
        if (v == EE_READ) {
            regs[EEDATA0] = static_cast<std::uint8_t>(eeprom[addr]);
            regs[EEDATA1] = static_cast<std::uint8_t>(eeprom[addr] >> 8);
        } else if (v == EE_WRITE) {
            // Without an earlier enable command the write is dropped silently, though the busy
            // period still runs.
            if (eeprom_write_enabled_)
                eeprom[addr] = static_cast<std::uint16_t>(regs[EEDATA0] | (regs[EEDATA1] << 8));
        } else if (v == EE_ENABLE) {
            // The address selects the action: with both top bits set, as in 0xc0, writes are
            // enabled; zero disables them; other values change nothing.
            if ((addr & 0xc0) == 0xc0)
                eeprom_write_enabled_ = true;
            if (addr == 0)
                eeprom_write_enabled_ = false;
        }
        break;
    }
    case SIMODE0:
    case SIMODE1:
        regs[r] = v;
        // Enabling a cause that is already pending raises the interrupt at once.
        if (scsi_cause())
            raise_interrupt(SCSIINT);
        break;
    default:
        if (r >= SCBDATA && r <= 0xdf)
            scb(regs[SCBPTR])[r - SCBDATA] = v;
        else
            regs[r] = v;
    }
}

void Chip::inject_target_reset(std::uint64_t us)
{
    // kForever is stored as it is, since adding the current time to it could overflow.
    ext_rst_until_ = us == kForever ? kForever : now_ + us * 1000;
    regs[SSTAT1] |= RSTI;
    if (hooks.scsi_reset)
        hooks.scsi_reset(*this, true);
    if (scsi_cause())
        raise_interrupt(SCSIINT);
}

void Chip::inject_io_error()
{
    regs[SSTAT0] |= IOERR;
    if (scsi_cause())
        raise_interrupt(SCSIINT);
}

std::uint32_t Chip::pci_read32(std::uint8_t off) const
{
    std::uint32_t v = 0;
    // Rounds down to a dword boundary: offset 0x42 reads the dword at 0x40.
    off &= 0xfc;
    for (int i = 0; i < 4; i++)
        v |= std::uint32_t{pci[static_cast<std::size_t>(off + i)]} << (8 * i);
    return v;
}

void Chip::pci_write32(std::uint8_t off, std::uint32_t v)
{
    off &= 0xfc;
    // Logged before the read-only test, so discarded writes are recorded too.
    pci_writes.emplace_back(off, v);
    if (off == 0x00 || off == 0x08 || off == 0x2c)
        return; // read-only identification
    for (int i = 0; i < 4; i++)
        pci[static_cast<std::size_t>(off + i)] = static_cast<std::uint8_t>(v >> (8 * i));
}

bool Chip::dma_read(std::uint64_t bus, void *dst, std::size_t n, const char *what)
{
    // An iommu callback takes precedence over the memory registry. With neither, the pointer is
    // null and the transfer is a violation.
    std::uint8_t *p = iommu    ? iommu(bus, n, false, what)
                      : memory ? memory->virt_of(bus, n)
                               : nullptr;
    if (bus == 0 || p == nullptr) {
        violation(std::string("DMA read of ") + what + " outside registered memory at bus " +
                  std::to_string(bus));
        // Zero fill gives the caller defined data even if it ignores the result.
        std::memset(dst, 0, n);
        return false;
    }
    // Addresses from 4 GiB up need bit 2 of the configuration dword at 0x40. Without it the
    // violation is recorded, yet the copy still takes place.
    if (bus >= 0x100000000ull && !(pci_read32(0x40) & 0x04))
        violation(std::string("DMA read of ") + what + " above 4 GiB without dual-address cycles");
    std::memcpy(dst, p, n);
    return true;
}

bool Chip::dma_write(std::uint64_t bus, const void *src, std::size_t n, const char *what)
{
    std::uint8_t *p = iommu    ? iommu(bus, n, true, what)
                      : memory ? memory->virt_of(bus, n)
                               : nullptr;
    if (bus == 0 || p == nullptr) {
        violation(std::string("DMA write of ") + what + " outside registered memory at bus " +
                  std::to_string(bus));
        // Host memory is left untouched when the range is not valid.
        return false;
    }
    if (bus >= 0x100000000ull && !(pci_read32(0x40) & 0x04))
        violation(std::string("DMA write of ") + what + " above 4 GiB without dual-address cycles");
    std::memcpy(p, src, n);
    return true;
}

} // namespace adsim
