// An adapter brought up through the hardware layer's own routines, as the
// translation layer will do it: adapter block, register path, firmware mode,
// configuration read, memory table and SCSIHInitialize.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "testosm.h"
#include "xlm.h"

namespace testosm
{

struct BringUpOptions {
    int max_scbs = 255;        // SCB count the configuration asks for (4-255, rounded to 2^k - 1)
    long scb_array_bytes = -1; // bytes given for memory entry 1; -1: what was asked
    bool sg_bus_address32 = false;
};

struct StepLog {
    std::string call;
    long result;
};

struct HwAdapter {
    HwAdapter(const adsim::ChipConfig &config, const BringUpOptions &options = {});
    ~HwAdapter();
    HwAdapter(const HwAdapter &) = delete;
    HwAdapter &operator=(const HwAdapter &) = delete;

    // Adapter block and register path only (no chip access).
    void attach();
    // Firmware mode, SCSIHGetConfiguration, memory table and its blocks.
    int configure();
    // SCSIHInitialize; 0 on success.
    int initialize();
    // All of it; 0 on success, else the failing step's result.
    int bring_up();

    adsim::BusMemory bus;
    adsim::Chip chip;
    TestOsm osm;
    BringUpOptions options;
    SCSI_ADAPTER_TSCB *tscb = nullptr;
    SCSI_HHCB *hhcb = nullptr;
    std::vector<StepLog> steps;
    std::uint64_t memory_asked[SCSI_MAX_MEMORY_ENTRIES] = {};
};

} // namespace testosm
