// Internal records of the kernel host, shared by its sources only.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "khost.h"

struct kh_dev {
    int instance;
};

namespace kh
{

enum Level { kBase = 0, kCallout = 1, kSoft = 2, kHard = 3 };

struct MutexRec {
    std::mutex m;
    std::string name;
    bool intr_level = false;
    int id = 0;
    int scope = -1;
    std::atomic<bool> owned{false};
    std::atomic<std::thread::id> owner;
    int depth = 0;
    std::atomic<int> waiters{0};
    // Statistics for benchmarks: acquisitions, those that found it taken, and
    // the real time it was held.
    std::atomic<long> enters{0}, contended{0};
    std::atomic<std::uint64_t> hold_ns{0};
    std::chrono::steady_clock::time_point acquired;
};

struct CvRec {
    std::condition_variable cv;
    std::string name;
    int scope = -1;
    std::atomic<std::uint64_t> gen{0};
    std::atomic<int> waiters{0};
};

struct SoftRec {
    kh_intr_handler_t handler = nullptr;
    void *arg = nullptr;
    int scope = -1;
    bool pending = false;
    bool running = false;
    std::thread::id runner;
    std::set<int> takes;  // mutex ids its handler has entered
    bool removed = false; // removed while its handler ran; the soft thread frees it
};

struct TimeoutRec {
    void (*fn)(void *) = nullptr;
    void *arg = nullptr;
    std::uint64_t due_ns = 0;
    kh_clock_t ticks = 0;
    int scope = -1;
    std::string site;
};

struct Mapping { // one bus-contiguous run of a binding
    std::uint64_t bus;
    std::size_t len;
    std::uint8_t *virt;
    std::size_t buf_off; // offset of this run in the bound object
    kh_dmah *owner;
};

struct Window {
    std::size_t off, len;
    std::vector<kh_dma_cookie> cookies;
};

struct NodeRec {
    kh_dev dev{}; // first: a kh_dev_t * is a NodeRec *
    PciFunction *fn = nullptr;
    int instance = 0;
    int bus = 0, devno = 0;
    bool hilevel = false;
    bool cfg_fails = false;
    void *driver_private = nullptr;
    bool attached = false;
    kh_intr_handler_t handler = nullptr;
    void *handler_arg = nullptr;
    bool handler_running = false;
    std::thread::id handler_thread;
    int unclaimed = 0;
    bool masked = false;
    bool orphan_reported = false;
    kh_device_acc_attr last_attr{};
    std::recursive_mutex lock; // the device lock
    std::thread irq_thread;
};

struct Ctx {
    int level = kBase;
    int scope = -1;
    std::vector<MutexRec *> held;
    SoftRec *soft = nullptr; // the soft interrupt running on this thread
    TimeoutRec *callout = nullptr;
    std::uint64_t callout_id = 0;
    bool signal = false;
};
Ctx &ctx();

// Runs code with a level and scope set on this thread.
struct CtxGuard {
    CtxGuard(int level, int scope) : saved_level(ctx().level), saved_scope(ctx().scope)
    {
        ctx().level = level;
        ctx().scope = scope;
    }
    ~CtxGuard()
    {
        ctx().level = saved_level;
        ctx().scope = saved_scope;
    }
    int saved_level, saved_scope;
};

struct Host::State {
    Options opt;
    std::mutex m;                 // guards everything below; never held while driver code runs
    std::condition_variable wake; // threaded mode: new work for a delivery thread
    std::vector<std::unique_ptr<NodeRec>> nodes;
    std::vector<Fault> faults;
    std::vector<ConsoleLine> console;
    std::map<int, Ledger> ledgers;
    struct Alloc {
        std::size_t size;
        std::string site;
        int scope;
    };
    std::map<void *, Alloc> kmem;
    std::map<int, long> injectable; // per scope
    long injectable_any = 0;
    FaultPlan plan;
    std::vector<std::string> injected;

    // Clock.
    std::uint64_t now_ns = 0; // deterministic
    std::chrono::steady_clock::time_point base;

    // Module.
    const kh_module_record *module = nullptr;
    kh_modlinkage *linkage = nullptr;
    std::vector<int> probe_results, attach_results;
    bool sf_ready = false;

    // Mutex order graph.
    int next_mutex_id = 1;
    std::map<int, std::set<int>> order; // a -> b: b entered while holding a

    std::set<SoftRec *> softs;
    std::map<kh_timeout_id_t, TimeoutRec> timeouts;
    kh_timeout_id_t next_timeout = 1;
    kh_timeout_id_t running_timeout = 0;
    std::thread::id timeout_thread;

    // IOMMU.
    std::map<std::uint64_t, Mapping> iommu;                  // by bus start
    std::vector<std::pair<std::uint64_t, std::size_t>> dead; // recently unbound runs
    std::uint64_t next_bus = 0x200000000ull;
    std::set<kh_dmah *> handles;
    std::set<kh_acc *> accs;
    std::map<const void *, std::size_t> dma_mem; // consistent memory

    // Threads.
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    std::atomic<int> signals{0};

    Ledger &led(int scope) { return ledgers[scope]; }
};

// Internal helpers (khost.cpp).
Host::State &S();
void record_fault(const std::string &kind, const std::string &text,
                  const std::source_location &site);
std::string site_str(const std::source_location &site);
bool inject(const std::source_location &site); // counts one injectable call; true: fail it
std::uint64_t host_now_ns();
void devices_follow_time();
bool run_due_once(); // pump one round
NodeRec *node_of(kh_dev_t *dip);
void mutex_note_enter(MutexRec *m);
bool check_may_sleep(const char *what, const std::source_location &site);
// DMA (khdma.cpp).
void dma_reset();
DmaPort *iommu_port();

} // namespace kh
