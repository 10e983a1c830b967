// The kernel host as tests and tools see it: device nodes over simulated PCI
// functions, the module loader, the two delivery modes, the clock, the
// console, the fault record, the resource ledgers and the fault plan.
//
// Contract the host checks (each breach is a Fault with the driver's call
// site): no sleeping allocation or wait at hard-interrupt, soft-interrupt or
// callout level or while holding an interrupt-level mutex; mutexes are not
// entered twice, released only by their owner, adaptive ones never entered
// at interrupt level, acquired in one global order and never destroyed while
// held or waited on; a cv is waited on only with its mutex held; device DMA
// stays inside the cookies bound for it, in their direction and inside the
// active window, and never reaches memory after unbind; a bound DMA handle is
// not freed; an asserted line is claimed; a soft interrupt is registered
// when triggered and not removed under a mutex its handler takes; no timeout
// is pending at unload; register accesses stay inside their mapping.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <source_location>
#include <string>
#include <vector>

#include "kh.h"

namespace kh
{

enum class Mode { deterministic, threaded };

// Where the device's DMA lands: the host's IOMMU.
struct DmaPort {
    virtual ~DmaPort() = default;
    // Host bytes behind [bus, bus+len) for a device read (write = false) or
    // write; null (and a recorded fault) when the access is not allowed.
    virtual std::uint8_t *dma(std::uint64_t bus, std::size_t len, bool write, const char *what) = 0;
};

// A simulated PCI function. All calls come with the host's device lock held
// by the caller (PciFunction::lock); implementations need no locking of their own.
struct PciFunction {
    virtual ~PciFunction() = default;
    virtual std::uint32_t cfg_read32(std::uint8_t offset) = 0;
    virtual void cfg_write32(std::uint8_t offset, std::uint32_t value) = 0;
    virtual std::size_t bar_size(int bar) = 0; // 0: no such BAR
    virtual std::uint8_t bar_read8(int bar, std::size_t offset) = 0;
    virtual void bar_write8(int bar, std::size_t offset, std::uint8_t value) = 0;
    virtual bool line() = 0;                     // level-triggered interrupt line
    virtual void advance_to_ns(std::uint64_t) {} // device time follows host time
    virtual void idle() {} // the host has nothing due: let the device look for work
    virtual void set_dma(DmaPort *) {}
    virtual std::vector<std::string> violations() { return {}; }
    std::recursive_mutex *lock = nullptr; // set by the host
};

struct Fault {
    std::string kind; // short name, e.g. "sleep-at-interrupt"
    std::string text;
    std::string site; // file:line of the driver's call
};

struct ConsoleLine {
    std::uint64_t t_us;
    int level;
    std::string text;
};

// Live resources; kmem counts allocations, the rest count objects.
struct Ledger {
    long kmem = 0, kmem_bytes = 0, dma_handles = 0, dma_mem = 0, bindings = 0, maps = 0, pci = 0,
         intr = 0, softintr = 0, timeouts = 0, mutexes = 0, cvs = 0, soft_state = 0, props = 0;
    bool zero() const;
    std::string line() const; // "kmem=0 dma-handles=0 ..."
};

// Fails the Nth injectable call (1-based) made in the plan's scope.
struct FaultPlan {
    int scope = -2;                      // node instance; -1 module context (load, unload); -2 any
    long nth = 0;                        // 0: off
    long count = 1;                      // calls failed from the Nth on
    int dma_result = KH_DMA_NORESOURCES; // what a failed DMA call answers
};

// How data buffers are laid out in bus space when bound.
enum class Fragment { contiguous, pages, scripted };

struct Options {
    Mode mode = Mode::deterministic;
    int scale = 100;            // threaded mode: host time runs this much faster than real time
    bool strict_windows = true; // only the active window is reachable
    bool ignore_sgllen = false; // a single window may hold more cookies than sgllen
    Fragment fragment = Fragment::contiguous;
    std::vector<std::size_t> script; // Fragment::scripted: segment lengths, repeated
    int stuck_limit = 64;            // unclaimed deliveries in a row of an asserted line
    int callout_delay_us =
        0; // threaded mode: real time a callout waits before it runs (widens races)
};

struct Node;

class Host
{
  public:
    static Host &get();
    // Starts afresh: no nodes, no module, empty ledgers, clock at 0.
    void reset(const Options &options = {});
    const Options &options() const;

    // A device node over a PCI function at bus/dev; instances number from 0.
    kh_dev_t *add_node(PciFunction *fn, int bus, int dev);
    kh_dev_t *node(int instance);
    int nodes() const;
    void set_hilevel(int instance, bool high);
    // The fragmentation policy of later buffer bindings.
    void set_fragment(Fragment fragment, std::vector<std::size_t> script = {},
                      bool ignore_sgllen = false);
    void set_config_fails(int instance, bool fails); // PCI configuration setup fails

    // Module life: load runs init, then probe and attach(0) for every node;
    // results per node in probe_results/attach_results. unload runs fini and
    // checks for pending timeouts.
    int load(const kh_module_record *module);
    int unload();
    bool loaded() const;
    const std::vector<int> &probe_results() const;
    const std::vector<int> &attach_results() const;
    int detach(int instance); // detach(0) through the installed ops
    const kh_dev_ops *ops() const;

    // Delivery. pump() runs due work until nothing is due and answers whether
    // it ran anything; run_until() also advances time, up to deadline_ns.
    bool pump();
    bool run_until(const std::function<bool()> &done, std::uint64_t deadline_ns);
    void advance_ns(std::uint64_t ns);
    std::uint64_t now_ns() const;
    // Posts a "signal" to the next interruptible wait of the calling thread
    // (deterministic) or of any thread (threaded).
    void post_signal();
    // Threaded mode: stops the delivery threads (also done by reset).
    void stop_threads();

    // Records.
    const std::vector<Fault> &faults() const;
    std::vector<Fault> take_faults();
    bool has_fault(const std::string &kind) const;
    std::vector<ConsoleLine> console() const;
    void clear_console();
    std::function<void(const ConsoleLine &)> on_console;               // called as lines arrive
    std::function<void(int instance, int result)> on_probe, on_attach; // during load
    Ledger ledger(int scope) const; // node instance, or -1 for the module
    Ledger total() const;
    std::vector<std::string> leaks() const; // one line per live kmem allocation

    // Fault plan and injectable-call counting (per scope).
    void plan(const FaultPlan &plan);
    // Call sites (file:line) of the calls the plan failed, in order.
    std::vector<std::string> injected() const;
    long injectable_calls(int scope) const;

    // Recorded access attributes of the last register mapping of a node.
    kh_device_acc_attr last_map_attr(int instance) const;
    // Number of armed timeouts and their ticks.
    std::vector<kh_clock_t> pending_timeouts() const;

    // Internal: used by the host's own sources.
    struct State;
    State &state();

  private:
    Host();
    std::unique_ptr<State> s_;
};

// A mutex's acquisitions, how many found it held, and its total hold time.
struct MutexStats {
    long enters = 0, contended = 0;
    std::uint64_t hold_ns = 0;
};
MutexStats mutex_stats(kh_mutex_t *m);

// The node instance the calling thread works for (-1: the module).
int current_scope();
// True when the calling thread holds any kernel-host mutex.
bool thread_holds_any_mutex();
// True inside a hard-interrupt handler on this thread.
bool in_interrupt();

} // namespace kh
