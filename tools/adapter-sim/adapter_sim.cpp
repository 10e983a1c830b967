// adapter-sim: brings a simulated adapter up in a chosen firmware mode and
// model configuration and prints what happened, one "key value" per line.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "hwadapter.h"

namespace
{

// Turns the command line into a chip configuration and bring-up options, runs one bring-up on a
// simulated adapter and prints the state it ends in. When the first argument is io, the rest of
// the line goes to adapter_sim_io instead. Options apply from left to right, so a later one can
// change what an earlier one set. The exit status is 0 when bring-up returned 0 and the chip
// recorded no violations, 1 when either failed, and 2 for a bad command line.
void usage()
{
    std::fprintf(stderr,
                 "usage: adapter-sim [--mode standard|swapping] [--ext-scbs N] [--device 0xDDDD]\n"
                 "                   [--subsystem 0xIIIIVVVV] [--hcntrl 0xHH] [--sblkctl 0xHH] "
                 "[--cable 0xHH]\n"
                 "                   [--max-scbs N] [--scb-bytes N] [--readback-fault N] [--sg32] "
                 "[--trace-steps]\n");
}

// Accepts text that is a number from end to end and lies in lo..hi; otherwise *out is left alone.
// Base 0 lets strtol take decimal, 0x hex and octal after a leading zero, so 010 means 8.
bool number(const char *text, long lo, long hi, long *out)
{
    char *end = nullptr;
    // strtol sets errno on overflow but does not clear it on success, so an old error would
    // otherwise look like a new one.
    errno = 0;
    long v = std::strtol(text, &end, 0);
    if (errno != 0 || end == text || *end != '\0' || v < lo || v > hi)
        return false;
    *out = v;
    return true;
}

const char *mode_name(int mode)
{
    return mode == SCSI_FMODE_STANDARD160M   ? "standard160m"
           : mode == SCSI_FMODE_SWAPPING160M ? "swapping160m"
                                             : "none";
}

// Both ends are included: 0x20 to 0x3f prints 32 bytes.
void hexline(const char *key, const adsim::Chip &chip, int from, int to)
{
    std::printf("%s", key);
    for (int r = from; r <= to; r++)
        std::printf(" %02x", chip.regs[static_cast<std::size_t>(r)]);
    std::printf("\n");
}

} // namespace

int adapter_sim_io(int argc, char **argv); // io.cpp

int main(int argc, char **argv)
{
    // Skips the program name and the word io, so the callee's argv[0] is already its first option.
    if (argc > 1 && std::strcmp(argv[1], "io") == 0)
        return adapter_sim_io(argc - 2, argv + 2);
    adsim::ChipConfig config;
    testosm::BringUpOptions options;
    bool trace_steps = false;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        long v = 0;
        // Reads the argument after the current option and steps i past it. A missing or bad value
        // ends the program with status 2, so callers need no check of their own.
        auto value = [&](long lo, long hi) {
            if (i + 1 >= argc || !number(argv[i + 1], lo, hi, &v)) {
                std::fprintf(stderr, "adapter-sim: bad or missing value for %s\n", a.c_str());
                std::exit(2);
            }
            i++;
            return v;
        };
        if (a == "--mode") {
            if (i + 1 >= argc) {
                usage();
                return 2;
            }
            std::string m = argv[++i];
            if (m == "standard") {
                // Fills in 32 only when the count is 0, so --ext-scbs 64 --mode standard keeps 64.
                if (config.external_scbs == 0)
                    config.external_scbs = 32;
            } else if (m == "swapping") {
                config.external_scbs = 0;
            } else {
                usage();
                return 2;
            }
        } else if (a == "--ext-scbs") {
            config.external_scbs = static_cast<int>(value(0, 256));
        } else if (a == "--device") {
            // The device number goes in the upper half, above the fixed 0x9005: 0x0080 gives
            // 0x00809005.
            config.pci_id = static_cast<std::uint32_t>(value(0, 0xffff) << 16) | 0x9005;
        } else if (a == "--subsystem") {
            config.subsystem = static_cast<std::uint32_t>(value(0, 0xffffffffL));
        } else if (a == "--hcntrl") {
            config.hcntrl_power_on = static_cast<std::uint8_t>(value(0, 0xff));
        } else if (a == "--sblkctl") {
            config.sblkctl = static_cast<std::uint8_t>(value(0, 0xff));
        } else if (a == "--cable") {
            config.cable_sense = static_cast<std::uint8_t>(value(0, 0xff));
        } else if (a == "--max-scbs") {
            options.max_scbs = static_cast<int>(value(4, 255));
        } else if (a == "--scb-bytes") {
            options.scb_array_bytes = value(0, 65535);
        } else if (a == "--readback-fault") {
            config.readback_fault_at = static_cast<int>(value(0, 4095));
        } else if (a == "--sg32") {
            options.sg_bus_address32 = true;
        } else if (a == "--trace-steps") {
            trace_steps = true;
        } else {
            usage();
            return 2;
        }
    }

    testosm::HwAdapter ad(config, options);
    // The result is not tested until the end, so the report is printed for a failed bring-up too.
    int result = ad.bring_up();
    const adsim::Chip &chip = ad.chip;
    SCSI_HHCB *h = ad.hhcb;

    std::printf("adapter-sim 1\n");
    std::printf("chip device=0x%04x subsystem=0x%08x hcntrl-power-on=0x%02x external-scbs=%d "
                "sblkctl=0x%02x\n",
                config.pci_id >> 16, config.subsystem, config.hcntrl_power_on, config.external_scbs,
                config.sblkctl);
    for (const testosm::StepLog &s : ad.steps)
        std::printf("call %s %ld\n", s.call.c_str(), s.result);
    std::printf("mode firmware=%d %s hardware=%d\n", h->firmwareMode, mode_name(h->firmwareMode),
                h->hardwareMode);
    // Sets the size asked for beside the memory table's entry of the same index.
    for (int i = 0; i < SCSI_MEMORY_SCBDESC; i++)
        std::printf("memory %d asked=%llu given=%u category=%u alignment=0x%02x\n", i,
                    static_cast<unsigned long long>(ad.memory_asked[i]),
                    ad.tscb->memoryTable.memory[i].memorySize,
                    ad.tscb->memoryTable.memory[i].memoryCategory,
                    ad.tscb->memoryTable.memory[i].memoryAlignment);
    std::printf("config numberScbs=%u hostScsiID=%u maxDevices=%u resetSCSI=%u initNeeded=%u\n",
                h->numberScbs, h->hostScsiID, h->maxDevices, h->flags.resetSCSI,
                h->hhcbReserve.flags.initNeeded);
    std::printf("termination low=%u high=%u board-latch=0x%02x strobes=%d\n",
                h->flags.terminationLow, h->flags.terminationHigh, chip.termination_latch,
                chip.termination_latches);
    std::printf("result %d\n", result);
    std::printf("reg HCNTRL=0x%02x SEQCTL=0x%02x SEQPC=%u BRKCTL=0x%02x OWNID=0x%02x "
                "SXFRCTL1=0x%02x SBLKCTL=0x%02x\n",
                chip.regs[HCNTRL], chip.regs[SEQCTL], chip.pc(), chip.regs[BRKCTL],
                chip.regs[OWNID], chip.regs[SXFRCTL1], chip.regs[SBLKCTL]);
    std::printf("reg QOFFCTL=0x%02x HNEWQOFF=%u SNEWQOFF=%u SDONEQOFF=%u SCBRAMCTL=0x%02x "
                "OPTIONMODE=0x%02x\n",
                chip.regs[QOFFCTL], chip.regs[HNEWQOFF], chip.regs[SNEWQOFF], chip.regs[SDONEQOFF],
                chip.regs[SCBRAMCTL], chip.optionmode);
    hexline("scratch 20-3f", chip, 0x20, 0x3f);
    hexline("scratch 40-5f", chip, 0x40, 0x5f);
    hexline("scratch 70-7f", chip, 0x70, 0x7f);
    const char *program = chip.program() == adsim::Program::standard160m   ? "standard160m"
                          : chip.program() == adsim::Program::swapping160m ? "swapping160m"
                                                                           : "none";
    std::printf("program %s\n", program);
    std::printf("rst-pulses %zu", chip.rst_pulses_ns.size());
    for (std::uint64_t ns : chip.rst_pulses_ns)
        std::printf(" %lluns", static_cast<unsigned long long>(ns));
    std::printf("\n");
    // Simulated nanoseconds are cut to whole microseconds, so 1999 ns prints as 1.
    std::printf("time-us %llu\n", static_cast<unsigned long long>(chip.now_ns() / 1000));
    std::printf("register-accesses reads=%llu writes=%llu delays=%llu\n",
                static_cast<unsigned long long>(chip.reads),
                static_cast<unsigned long long>(chip.writes),
                static_cast<unsigned long long>(ad.osm.delay_calls));
    // These lines come after the report, from the log the chip kept, and not while the writes
    // happen.
    if (trace_steps)
        for (const adsim::RegWrite &w : chip.watched)
            std::printf("write t=%lluus reg=0x%02x value=0x%02x\n",
                        static_cast<unsigned long long>(w.ns / 1000), w.reg, w.value);
    for (const std::string &n : chip.notes)
        std::printf("note %s\n", n.c_str());
    for (const std::string &v : chip.violations)
        std::printf("violation %s\n", v.c_str());
    // Printed even when it is 0, so the output always ends with a count.
    std::printf("violations %zu\n", chip.violations.size());
    return result == 0 && chip.violations.empty() ? 0 : 1;
}
