// Test OS layer: the 31 OS callbacks over the chip model, a bus-address
// registry that differs from virtual addresses, a delay that advances the
// model's clock instead of sleeping, and exact-size memory blocks.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "busmem.h"
#include "chip.h"
#include "him.h"

namespace testosm
{

// Entry calls in progress (any host of the process), and a count that moves
// on with each outermost one (entryguard.cpp).
extern int entryDepth;
extern std::uint64_t entryEpoch;
// Wraps every entry of the table so that its callbacks are counted per call.
void guardEntries(HIM_FUNC_PTRS &table);
// Where findings go when a test bed is torn down; a test binary installs one
// that fails the running test. Hands each of the chip's violations to it
// and clears them.
extern void (*violationSink)(const std::string &);
void reportViolations(adsim::Chip &chip, const char *who);

struct OsmEvent {
    HIM_UINT16 event;
    void *context;
};

struct TestOsm {
    TestOsm(adsim::Chip *chip, adsim::BusMemory *bus);
    ~TestOsm();
    TestOsm(const TestOsm &) = delete;
    TestOsm &operator=(const TestOsm &) = delete;

    // The callback table, context = this.
    HIM_OSM_FUNC_PTRS table() const;

    // A zero-filled block of exactly `size` bytes whose start has the address
    // bits of `alignmentMask` clear; locked blocks get a bus address.
    void *allocate(std::size_t size, std::size_t alignmentMask, bool locked,
                   const std::string &what);
    // A bus address for a buffer the caller owns (data and sense buffers).
    std::uint64_t register_buffer(void *virt, std::size_t size, const std::string &what);

    adsim::Chip *chip;
    adsim::BusMemory *bus;

    // Behaviour switches.
    bool fail_map = false;
    HIM_UINT32 nv_size = 0; // the OS has no NVRAM of its own
    HIM_UINT8 nv_put_result = 3;
    HIM_UINT8 nv_get_result = 1;
    // The OS's own NVRAM: a get answering 0 reads from it, a put answering 0
    // writes into it (growing it as needed).
    std::vector<std::uint8_t> nv_image;
    int nv_puts = 0, nv_gets = 0;

    // What the module did.
    std::vector<OsmEvent> events;
    std::uint64_t delay_calls = 0;
    std::uint64_t delay_us = 0;
    std::uint64_t sync_calls = 0;
    std::uint64_t callbacks = 0; // every callback, for runaway detection
    // Callbacks one outermost entry call may make before it counts as a wait
    // without a bound (a finding on the chip).
    std::uint64_t entryCallbackBound = 10'000'000;
    void count();
    HIM_UINT32 interrupt_state = 0;
    std::vector<std::uint64_t> sense_buses; // registered sense buffers

  private:
    struct Block {
        void *ptr;
        std::size_t align;
    };
    std::vector<Block> blocks_;
    std::uint64_t epoch_ = 0, inEntry_ = 0;
};

} // namespace testosm
