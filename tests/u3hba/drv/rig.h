// Test rig of the OS layer: simulated adapters in PCI slots of the kernel
// host, and the interface module's entry table wrapped at link time. The
// wrapper checks that every call into the module holds ab_mutex once the
// adapter is up (the global mutex before) with one thread inside, records the
// calls, lets a test override slot results and raise events inside the back
// end, and marks the model's LUNs found when a rescan is queued.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "khost.h"
#include "pcislot.h"
#include "u3hba.h"

namespace drvtest
{

struct MemAnswer {
    int index, category;
    std::uint32_t size, minimum, granularity, mask;
};
struct MemGiven {
    int index, category;
    void *block;
    std::uint32_t size;
};

struct Rig {
    static Rig &get();
    // Host afresh in the given mode, no adapters, no overrides.
    void reset(const kh::Options &options = {});
    // A slot with the chip of `pci_id`; Standard mode gets external SCB RAM.
    adsim::PciSlot &add_adapter(std::uint32_t pci_id = 0x008F9005, bool standard = true);
    int load();
    int unload();
    u3hba_config_t *cfp(int instance);
    adsim::PciSlot &slot(int instance) { return *slots.at(static_cast<std::size_t>(instance)); }
    bool has_console(const std::string &text) const;
    std::string console_text() const;

    std::vector<std::unique_ptr<adsim::PciSlot>> slots;

    // Overrides.
    std::map<std::string, int> result;         // slot name -> forced result
    std::vector<std::uint16_t> backend_events; // raised inside the next back end, once each
    bool scan_never_completes = false;
    bool mark_luns = true;
    // Sees every I/O block queued; answering true keeps it from the module
    // (a test then posts it itself, standing in for what the module cannot do).
    std::function<bool(HIM_IOB *)> on_queue;
    std::map<int, std::uint32_t> minimum; // handshake index -> minimumBytes answered
    std::map<int, long> fail_allocs; // handshake index -> injectable calls to fail after its answer

    // Records (guarded by m).
    std::mutex m;
    std::vector<std::string> calls; // names, consecutive repeats folded
    std::map<std::string, long> counts;
    std::vector<std::string> violations;
    std::vector<MemAnswer> answers;
    std::vector<MemGiven> given;
    long nested_backends = 0;
    HIM_FUNC_PTRS real{};
    void record(const char *name);
};

} // namespace drvtest
