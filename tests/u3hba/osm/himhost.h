// HimHost drives the interface module as an OS layer does: every call goes
// through the entry table, bring-up follows the module's calling order, and
// interrupts are serviced by looping front end and back end while the
// model's interrupt line is up. It owns the chip model with the behavioural
// firmware, the simulated SCSI bus and I/O blocks whose memory the model
// reaches by bus address only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fwchip.h"
#include "simscsi.h"
#include "testosm.h"
#include "xlm.h"

namespace testosm
{

// Words 0-31 of an NVRAM image, checksum filled in.
std::vector<std::uint16_t> nvramImage(std::uint16_t targetControl, std::uint16_t generalControl,
                                      std::uint16_t hostId = 7, std::uint16_t targets = 16);
// Disconnect only, no negotiation (the request path runs without it).
std::vector<std::uint16_t> imageAsync();
// Ultra160: DT rate bits, synchronous, disconnect and wide for every target.
std::vector<std::uint16_t> imageU160();

struct HostOptions {
    int max_scbs = 255;        // HIMSetConfiguration when below 255
    long scb_array_bytes = -1; // bytes given for memory index 1; -1: what was asked
    int short_index = -1;      // a handshake block given short_bytes instead of what was asked
    long short_bytes = 0;
    bool sg_bus_address32 = false; // Swapping: 8-byte list elements, buffers below 4 GiB
    std::vector<std::uint16_t> eeprom = imageAsync(); // loaded at word 0 before bring-up
    // Unanswered selections take the time-out the chip is programmed with
    // (SXFRCTL1 bits 3-4: 256, 128, 64 or 32 ms) of simulated time.
    bool timed_selection = false;
};

struct StepResult {
    std::string call;
    long result;
};

// One I/O block with its own exact-size allocations: the reserve area, the
// scatter-gather list, the data buffers and the sense buffer.
struct HimHost;
struct Io {
    Io() = default;
    ~Io();
    Io(const Io &) = delete;
    Io &operator=(const Io &) = delete;
    HIM_IOB iob{};
    HimHost *host = nullptr;
    std::unique_ptr<std::uint8_t[]> reserve;
    std::vector<std::uint8_t> sg; // the list as the module reads it
    std::vector<std::unique_ptr<std::uint8_t[]>> buffers;
    std::vector<std::uint32_t> sizes;
    std::unique_ptr<std::uint8_t[]> sense;
    std::vector<std::uint8_t> cdb;
    int posts = 0;
    std::uint16_t status = 0;
    std::uint32_t residual = 0, residualError = 0;
    std::uint64_t id = 0;
    // Gathers the data buffers into one byte string.
    std::vector<std::uint8_t> data() const;
    void fill(const std::vector<std::uint8_t> &bytes);
};

struct IoSpec {
    HIM_TASK_SET_HANDLE target = nullptr;
    std::vector<std::uint8_t> cdb = {};
    std::vector<std::uint32_t> sg = {}; // element sizes; empty: no data
    bool out = false;                   // data to the target
    std::uint16_t senseLength = 0;      // 0: no automatic sense
    std::uint8_t taskAttribute = HIM_TASK_SIMPLE;
    std::uint8_t function = HIM_FN_INITIATE_TASK;
    HIM_IOB *related = nullptr;
    std::uint8_t priority = 0;
};

struct Completion {
    std::uint64_t id;
    std::uint16_t status;
    std::uint32_t residual;
};

struct HimHost {
    explicit HimHost(const adsim::ChipConfig &config, const HostOptions &options = {});
    ~HimHost();
    HimHost(const HimHost &) = delete;
    HimHost &operator=(const HimHost &) = delete;

    // Entry-table bring-up; 0 on success, else the failing call's result.
    int bringUp();
    // Scans the bus (function 6) and creates target blocks for what it found;
    // returns how many were created (0 when the scan failed).
    int createTargets();
    // Function 6 alone; returns its task status (0xffff: never posted).
    int scan();
    // Target blocks for every LUN the maps mark as needing one.
    int createHandles();
    // Marks the LUNs the simulated bus holds without a scan, for tests that
    // need the chip's queues as bring-up left them; then createHandles.
    int adoptBus();
    HIM_TASK_SET_HANDLE target(int id, int lun) const;

    std::unique_ptr<Io> make(const IoSpec &spec);
    void queue(Io &io);
    // Level-triggered interrupt service; returns the front-end calls made.
    int service();
    // Queues, services until posted; returns the task status.
    std::uint16_t run(Io &io);
    // Lets released targets reconnect, then services.
    int kick();

    std::vector<std::uint8_t> diskBytes(int id, int lun, std::uint32_t lba, std::uint32_t blocks);

    adsim::BusMemory bus;
    adsim::Chip chip;
    simscsi::Bus scsi;
    adsim::ChipFirmware firmware;
    TestOsm osm;
    HostOptions options;
    HIM_FUNC_PTRS him{};
    HIM_OSM_FUNC_PTRS osmTable{};
    HIM_TASK_SET_HANDLE adapter = nullptr;
    SCSI_ADAPTER_TSCB *tscb = nullptr;
    std::vector<StepResult> steps;
    std::vector<Completion> completions; // every post, in order
    std::function<void(Io &)> onPost;    // called from the post routine
    std::uint64_t nextId = 1;
    int serviceLimit = 100000;
    int scanRounds = 1 << 20; // kicks a scan may take
    int scanStatus = 0;
    bool runaway = false;

  private:
    std::unique_ptr<std::uint8_t[]> initBlock_;
    struct TargetBlock {
        int id, lun;
        HIM_TASK_SET_HANDLE handle;
    };
    std::vector<TargetBlock> targets_;
    static HIM_UINT32 postRoutine(HIM_IOB *iob);
};

} // namespace testosm
