// Kernel host core: records, clock, delivery (pump and threads), module
// loader, device nodes, properties, PCI configuration, register windows,
// interrupts, soft interrupts, timeouts, kernel memory and soft state.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "khimpl.h"

namespace kh
{

namespace
{
// Null until the first call of Host::get(); S() goes through that call, so code here reaches the
// host without a separate set-up step.
Host *g_host = nullptr;
// One record per thread. A new delivery thread therefore starts at base level with scope -1,
// holding no mutexes, and changes level only inside a CtxGuard.
thread_local Ctx t_ctx;
constexpr std::uint64_t kTickNs = 10'000'000; // one clock tick: 10 ms
} // namespace

Ctx &ctx()
{
    return t_ctx;
}
// The reference is good only until the next Host::reset(), which replaces the whole State, so it
// must not be kept across a reset.
Host::State &S()
{
    return Host::get().state();
}

std::string site_str(const std::source_location &site)
{
    const char *f = site.file_name();
    const char *slash = std::strrchr(f, '/');
    return std::string(slash ? slash + 1 : f) + ":" + std::to_string(site.line());
}

// Takes the state mutex itself, and that mutex is not recursive. Code that already holds it must
// push to the fault list directly, as deliver_intr and kh_kmem_free do.
void record_fault(const std::string &kind, const std::string &text,
                  const std::source_location &site)
{
    std::lock_guard<std::mutex> g(S().m);
    S().faults.push_back({kind, text, site_str(site)});
}

// Counts the call per scope and in total before looking at the plan, so a run with nth at 0 fails
// nothing yet still yields the counts that injectable_calls() returns.
bool inject(const std::source_location &site)
{
    auto &s = S();
    std::lock_guard<std::mutex> g(s.m);
    int scope = ctx().scope;
    long n = ++s.injectable[scope];
    long any = ++s.injectable_any;
    if (s.plan.nth == 0)
        return false;
    // Scope -2 in the plan counts calls from all scopes; otherwise only calls made in the plan's
    // own scope count, and a call from another scope gets 0, which cannot reach a positive nth.
    // With nth 3 and count 2, the third and fourth matching calls fail and the fifth succeeds
    // again.
    long k = s.plan.scope == -2 ? any : s.plan.scope == scope ? n : 0;
    bool fail = k >= s.plan.nth && k < s.plan.nth + s.plan.count;
    if (fail)
        s.injected.push_back(site_str(site));
    return fail;
}

// Deterministic time is a stored counter that moves only when run_until or kh_drv_usecwait adds to
// it. Threaded time is the real time since reset multiplied by the scale: with a scale of 10, 2 ms
// of real time reads as 20 ms. It takes no lock, so it can be called with the state mutex held, as
// kh_timeout does.
std::uint64_t host_now_ns()
{
    auto &s = S();
    if (s.opt.mode == Mode::deterministic)
        return s.now_ns;
    auto real = std::chrono::steady_clock::now() - s.base;
    return static_cast<std::uint64_t>(
               std::chrono::duration_cast<std::chrono::nanoseconds>(real).count()) *
           static_cast<std::uint64_t>(s.opt.scale);
}

void devices_follow_time()
{
    // The clock is read once, so all devices are brought to the same instant even if real time
    // moves on during the loop.
    std::uint64_t now = host_now_ns();
    for (auto &n : S().nodes) {
        std::lock_guard<std::recursive_mutex> g(n->lock);
        n->fn->advance_to_ns(now);
    }
}

// The cast holds because dev is the first member of NodeRec. It is valid only for pointers that
// add_node() or node() handed out.
NodeRec *node_of(kh_dev_t *dip)
{
    return reinterpret_cast<NodeRec *>(dip);
}

// Tests the number of blocks and not kmem_bytes: a live allocation of size 0 adds no bytes but
// still makes the ledger nonzero.
bool Ledger::zero() const
{
    return kmem == 0 && dma_handles == 0 && dma_mem == 0 && bindings == 0 && maps == 0 &&
           pci == 0 && intr == 0 && softintr == 0 && timeouts == 0 && mutexes == 0 && cvs == 0 &&
           soft_state == 0 && props == 0;
}

std::string Ledger::line() const
{
    return "kmem=" + std::to_string(kmem) + " dma-handles=" + std::to_string(dma_handles) +
           " dma-mem=" + std::to_string(dma_mem) + " bindings=" + std::to_string(bindings) +
           " maps=" + std::to_string(maps) + " pci=" + std::to_string(pci) +
           " intr=" + std::to_string(intr) + " softintr=" + std::to_string(softintr) +
           " timeouts=" + std::to_string(timeouts) + " mutexes=" + std::to_string(mutexes) +
           " cvs=" + std::to_string(cvs);
}

// ---------------------------------------------------------------- host

Host::Host() : s_(std::make_unique<State>()) {}

Host &Host::get()
{
    if (!g_host)
        g_host = new Host(); // lives for the process: driver globals refer to it
    return *g_host;
}

Host::State &Host::state()
{
    return *s_;
}
const Options &Host::options() const
{
    return s_->opt;
}

// Stops the loops at their next look at the flag; a thread inside a driver handler finishes that
// handler first. The flag is cleared at the end so that start_threads() can be used again.
void Host::stop_threads()
{
    s_->stop = true;
    {
        // The lock is let go before the joins, because a loop thread has to take it again when its
        // wait ends and could otherwise never exit.
        std::lock_guard<std::mutex> g(s_->m);
        s_->wake.notify_all();
    }
    for (auto &t : s_->threads)
        t.join();
    s_->threads.clear();
    s_->stop = false;
}

namespace
{
void start_threads();
}

// The order matters. Threads stop first, since their loops use the State that is about to go. The
// remaining driver allocations are freed while their table still exists, and the new State is in
// place before start_threads() reads it through S(). Nodes, ledgers and faults go with the old
// State, so kh_dev_t pointers from before the reset are no longer valid.
void Host::reset(const Options &options)
{
    stop_threads();
    for (auto &[p, a] : s_->kmem)
        std::free(p);
    dma_reset();
    auto fresh = std::make_unique<State>();
    fresh->opt = options;
    fresh->base = std::chrono::steady_clock::now();
    s_ = std::move(fresh);
    // Resets the calling thread's context only; the delivery threads have been joined and new ones
    // begin with a fresh context.
    t_ctx = Ctx{};
    if (options.mode == Mode::threaded)
        start_threads();
}

// The instance number is the node's index in the vector, which is how node() and the per-instance
// setters find it. Each NodeRec is held by unique_ptr, so its address survives growth of the
// vector; the returned pointer, the device's lock pointer and the interrupt thread all depend on
// that.
kh_dev_t *Host::add_node(PciFunction *fn, int bus, int dev)
{
    auto n = std::make_unique<NodeRec>();
    n->fn = fn;
    n->instance = static_cast<int>(s_->nodes.size());
    n->dev.instance = n->instance;
    n->bus = bus;
    n->devno = dev;
    fn->lock = &n->lock;
    fn->set_dma(iommu_port());
    kh_dev_t *d = &n->dev;
    s_->nodes.push_back(std::move(n));
    // Safe to repeat: a second call starts only the interrupt threads that nodes still lack.
    if (s_->opt.mode == Mode::threaded)
        start_threads();
    return d;
}

// Returns null for an instance out of range, whereas the setters that index with at() throw
// std::out_of_range.
kh_dev_t *Host::node(int instance)
{
    if (instance < 0 || instance >= static_cast<int>(s_->nodes.size()))
        return nullptr;
    return &s_->nodes[static_cast<std::size_t>(instance)]->dev;
}
int Host::nodes() const
{
    return static_cast<int>(s_->nodes.size());
}
void Host::set_fragment(Fragment fragment, std::vector<std::size_t> script, bool ignore_sgllen)
{
    std::lock_guard<std::mutex> g(s_->m);
    s_->opt.fragment = fragment;
    s_->opt.script = std::move(script);
    s_->opt.ignore_sgllen = ignore_sgllen;
}

void Host::set_hilevel(int instance, bool high)
{
    s_->nodes.at(static_cast<std::size_t>(instance))->hilevel = high;
}
void Host::set_config_fails(int instance, bool fails)
{
    s_->nodes.at(static_cast<std::size_t>(instance))->cfg_fails = fails;
}

// Runs the module's init outside a node scope, then probes and attaches each node in instance
// order under that node's scope. A node that fails to probe or attach does not fail the load: the
// return value reflects only the module record and init, and the outcomes per node are in the two
// result vectors.
int Host::load(const kh_module_record *module)
{
    if (!module || module->magic != KH_MODULE_MAGIC)
        return KH_EINVAL;
    s_->module = module;
    s_->probe_results.clear();
    s_->attach_results.clear();
    int r;
    {
        CtxGuard g(kBase, -1);
        r = module->init();
    }
    if (r != 0) {
        s_->module = nullptr;
        return r;
    }
    for (auto &n : s_->nodes) {
        CtxGuard g(kBase, n->instance);
        // The table exists only once kh_mod_install has stored a linkage. If init returned 0
        // without installing, o is null and each node is recorded as a probe failure.
        const kh_dev_ops *o = ops();
        int p = o && o->devo_probe ? o->devo_probe(&n->dev) : KH_PROBE_FAILURE;
        s_->probe_results.push_back(p);
        if (on_probe)
            on_probe(n->instance, p);
        // The failure value stands for nodes that did not probe. It is recorded too, so index i in
        // both vectors is instance i, but on_attach is called only for a real attach.
        int a = KH_FAILURE;
        if (p == KH_PROBE_SUCCESS) {
            // No null test of o is needed here: a successful probe can only have come from its own
            // devo_probe.
            a = o->devo_attach(&n->dev, KH_ATTACH);
            if (on_attach)
                on_attach(n->instance, a);
        }
        n->attached = a == KH_SUCCESS;
        s_->attach_results.push_back(a);
    }
    return 0;
}

// A nonzero result from fini leaves the module loaded, and the caller can try again. Timeouts
// still armed after a successful fini are reported but stay in the table.
int Host::unload()
{
    if (!s_->module)
        return KH_EINVAL;
    int r;
    {
        CtxGuard g(kBase, -1);
        r = s_->module->fini();
    }
    if (r != 0)
        return r;
    // The records are copied out under the lock because record_fault takes the same mutex.
    std::vector<TimeoutRec> left;
    {
        std::lock_guard<std::mutex> g(s_->m);
        for (auto &[id, t] : s_->timeouts)
            left.push_back(t);
    }
    for (auto &t : left)
        record_fault("timeout-at-unload",
                     "a timeout is pending at unload (armed at " + t.site + ")",
                     std::source_location::current());
    s_->module = nullptr;
    return 0;
}

bool Host::loaded() const
{
    return s_->module != nullptr;
}
const std::vector<int> &Host::probe_results() const
{
    return s_->probe_results;
}
const std::vector<int> &Host::attach_results() const
{
    return s_->attach_results;
}
// Null before kh_mod_install and again after a successful kh_mod_remove, so callers test the
// result.
const kh_dev_ops *Host::ops() const
{
    return s_->linkage && s_->linkage->ml_linkage ? s_->linkage->ml_linkage->drv_dev_ops : nullptr;
}

// Detaches one node without unloading. The attached flag falls only on success, so a later
// kh_mod_remove skips this node but tries again one that refused.
int Host::detach(int instance)
{
    kh_dev_t *d = node(instance);
    const kh_dev_ops *o = ops();
    if (!d || !o)
        return KH_FAILURE;
    CtxGuard g(kBase, instance);
    int r = o->devo_detach(d, KH_DETACH);
    if (r == KH_SUCCESS)
        node_of(d)->attached = false;
    return r;
}

std::uint64_t Host::now_ns() const
{
    return host_now_ns();
}

void Host::advance_ns(std::uint64_t ns)
{
    if (s_->opt.mode == Mode::deterministic) {
        std::uint64_t end = s_->now_ns + ns;
        // The predicate is never true, so run_until comes back only at the end time, having
        // delivered whatever fell due on the way.
        run_until([] { return false; }, end);
        return;
    }
    // The target is in host time, so with a scale of 10 an advance of 50 ms takes about 5 ms of
    // real time.
    std::uint64_t end = host_now_ns() + ns;
    while (host_now_ns() < end)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
}

// Deterministic mode sets a flag in the calling thread's own context. Threaded mode raises a
// shared counter instead, before the wake-up, so that a woken thread can already see it.
void Host::post_signal()
{
    if (s_->opt.mode == Mode::deterministic) {
        t_ctx.signal = true;
        return;
    }
    s_->signals++;
    std::lock_guard<std::mutex> g(s_->m);
    s_->wake.notify_all();
}

const std::vector<Fault> &Host::faults() const
{
    return s_->faults;
}
// Copying out and emptying happen under one hold of the lock, so a fault recorded meanwhile lands
// either in this batch or in the next, not in both.
std::vector<Fault> Host::take_faults()
{
    std::lock_guard<std::mutex> g(s_->m);
    return std::exchange(s_->faults, {});
}
bool Host::has_fault(const std::string &kind) const
{
    std::lock_guard<std::mutex> g(s_->m);
    for (auto &f : s_->faults)
        if (f.kind == kind)
            return true;
    return false;
}
std::vector<ConsoleLine> Host::console() const
{
    std::lock_guard<std::mutex> g(s_->m);
    return s_->console;
}
void Host::clear_console()
{
    std::lock_guard<std::mutex> g(s_->m);
    s_->console.clear();
}

Ledger Host::ledger(int scope) const
{
    std::lock_guard<std::mutex> g(s_->m);
    // Uses find and not led(), which would insert an entry for an unknown scope. A scope that has
    // had no activity reads as all zeros.
    auto it = s_->ledgers.find(scope);
    return it == s_->ledgers.end() ? Ledger{} : it->second;
}

// Sums field by field, so a counter added to Ledger has to be added here, and in zero(), to be
// seen.
Ledger Host::total() const
{
    std::lock_guard<std::mutex> g(s_->m);
    Ledger t;
    for (auto &[k, l] : s_->ledgers) {
        t.kmem += l.kmem;
        t.kmem_bytes += l.kmem_bytes;
        t.dma_handles += l.dma_handles;
        t.dma_mem += l.dma_mem;
        t.bindings += l.bindings;
        t.maps += l.maps;
        t.pci += l.pci;
        t.intr += l.intr;
        t.softintr += l.softintr;
        t.timeouts += l.timeouts;
        t.mutexes += l.mutexes;
        t.cvs += l.cvs;
        t.soft_state += l.soft_state;
        t.props += l.props;
    }
    return t;
}

std::vector<std::string> Host::leaks() const
{
    std::lock_guard<std::mutex> g(s_->m);
    std::vector<std::string> out;
    for (auto &[p, a] : s_->kmem)
        out.push_back(std::to_string(a.size) + " bytes from " + a.site);
    return out;
}

// Restarts the call counts, so nth is counted from this point on. The list of calls already failed
// is kept and goes on growing.
void Host::plan(const FaultPlan &p)
{
    std::lock_guard<std::mutex> g(s_->m);
    s_->plan = p;
    s_->injectable.clear();
    s_->injectable_any = 0;
}

std::vector<std::string> Host::injected() const
{
    std::lock_guard<std::mutex> g(s_->m);
    return s_->injected;
}

// Scope -2 asks for the total, the same meaning it has in a plan. After a run with nth at 0, the
// result is the highest nth that can hit a call if the run is repeated.
long Host::injectable_calls(int scope) const
{
    std::lock_guard<std::mutex> g(s_->m);
    if (scope == -2)
        return s_->injectable_any;
    auto it = s_->injectable.find(scope);
    return it == s_->injectable.end() ? 0 : it->second;
}

kh_device_acc_attr Host::last_map_attr(int instance) const
{
    return s_->nodes.at(static_cast<std::size_t>(instance))->last_attr;
}

// Gives the tick counts as passed to kh_timeout, not the time that is left, in the order the
// timeouts were armed, since ids only grow.
std::vector<kh_clock_t> Host::pending_timeouts() const
{
    std::lock_guard<std::mutex> g(s_->m);
    std::vector<kh_clock_t> out;
    for (auto &[id, t] : s_->timeouts)
        out.push_back(t.ticks);
    return out;
}

int current_scope()
{
    return t_ctx.scope;
}
bool thread_holds_any_mutex()
{
    return !t_ctx.held.empty();
}
// True for hard interrupts alone; soft interrupts and callouts answer false.
bool in_interrupt()
{
    return t_ctx.level == kHard;
}

// ---------------------------------------------------------------- delivery

namespace
{

// One delivery of a node's line; true when the handler ran.
bool deliver_intr(NodeRec &n)
{
    // Works in three steps: sample the line under the device lock, decide and mark the handler as
    // running under the state mutex, then call the handler with neither lock held. The handler
    // needs both locks itself when it touches registers or triggers a soft interrupt, and the
    // state mutex is not recursive.
    kh_intr_handler_t h;
    void *arg;
    bool asserted;
    {
        std::lock_guard<std::recursive_mutex> dl(n.lock);
        asserted = n.fn->line();
    }
    {
        std::lock_guard<std::mutex> g(S().m);
        // A quiet line ends the run of unclaimed deliveries and lets a later orphaned assertion be
        // reported again. It does not lift a mask; kh_add_intr does that.
        if (!asserted) {
            n.unclaimed = 0;
            n.orphan_reported = false;
            return false;
        }
        if (n.masked)
            return false;
        if (!n.handler) {
            // Reported once per assertion, because the line is polled over and over while it stays
            // up and would otherwise flood the fault list.
            if (!n.orphan_reported) {
                n.orphan_reported = true;
                S().faults.push_back({"line-unclaimed",
                                      "instance " + std::to_string(n.instance) +
                                          ": line asserted with no handler registered",
                                      "host"});
            }
            return false;
        }
        h = n.handler;
        arg = n.handler_arg;
        // Set under the same lock that read the handler. kh_remove_intr therefore either clears
        // the handler before this point, and nothing runs, or sees this flag and waits for the
        // handler to return.
        n.handler_running = true;
        n.handler_thread = std::this_thread::get_id();
    }
    unsigned claimed;
    {
        CtxGuard g(kHard, n.instance);
        claimed = h(arg);
    }
    // The line is sampled again after the handler, since a handler that quieted its device without
    // claiming is not treated as stuck.
    bool still;
    {
        std::lock_guard<std::recursive_mutex> dl(n.lock);
        still = n.fn->line();
    }
    std::lock_guard<std::mutex> g(S().m);
    n.handler_running = false;
    S().wake.notify_all();
    // Only an unclaimed return with the line still up counts. With a stuck_limit of 3, the third
    // such return in a row masks the line, which also ends the repeated deliveries that would keep
    // pump() busy.
    if (claimed == KH_INTR_CLAIMED || !still) {
        n.unclaimed = 0;
    } else if (++n.unclaimed >= S().opt.stuck_limit) {
        n.masked = true;
        S().faults.push_back({"line-unclaimed",
                              "instance " + std::to_string(n.instance) +
                                  ": stuck interrupt, line left asserted and unclaimed; masked",
                              "host"});
    }
    return true;
}

// Runs at most one soft interrupt per call and reports whether it did. One that is already running
// is passed over, so a handler does not overlap itself.
bool deliver_softs()
{
    SoftRec *run = nullptr;
    {
        std::lock_guard<std::mutex> g(S().m);
        for (SoftRec *s : S().softs)
            if (s->pending && !s->running) {
                run = s;
                break;
            }
        if (!run)
            return false;
        // Cleared before the handler runs, so a trigger that arrives during the run sets it again
        // and leads to another run instead of being lost.
        run->pending = false;
        run->running = true;
        run->runner = std::this_thread::get_id();
    }
    {
        CtxGuard g(kSoft, run->scope);
        // While this pointer is set, mutex_note_enter adds each mutex entered on this thread to
        // the handler's takes set. The old value is put back in case this delivery happens inside
        // another soft interrupt.
        SoftRec *saved = t_ctx.soft;
        t_ctx.soft = run;
        run->handler(run->arg);
        t_ctx.soft = saved;
    }
    std::lock_guard<std::mutex> g(S().m);
    run->running = false;
    if (run->removed)
        delete run;
    S().wake.notify_all();
    return true;
}

// Fires one timeout per call, the one due earliest. The comparison is strict and the map is
// ordered by id, so on a tie the one armed first wins: if ids 4 and 5 are due at 20 ms and id 7 at
// 10 ms, they fire as 7, 4, 5.
bool deliver_timeouts()
{
    TimeoutRec t;
    kh_timeout_id_t id = 0;
    {
        std::lock_guard<std::mutex> g(S().m);
        std::uint64_t now = host_now_ns();
        for (auto &[k, v] : S().timeouts)
            if (v.due_ns <= now && (id == 0 || v.due_ns < t.due_ns)) {
                id = k;
                t = v;
            }
        if (!id)
            return false;
        // Leaving the table and becoming the running timeout happen under one lock, so
        // kh_untimeout finds the id either pending or running, with no gap between.
        S().timeouts.erase(id);
        S().led(t.scope).timeouts--;
        S().running_timeout = id;
        S().timeout_thread = std::this_thread::get_id();
    }
    // Optional delay between leaving the table and the callback. It widens the span in which
    // kh_untimeout finds the id gone and has to wait for it.
    if (S().opt.mode == Mode::threaded && S().opt.callout_delay_us)
        std::this_thread::sleep_for(std::chrono::microseconds(S().opt.callout_delay_us));
    {
        CtxGuard g(kCallout, t.scope);
        auto saved = t_ctx.callout_id;
        t_ctx.callout_id = id;
        t.fn(t.arg);
        t_ctx.callout_id = saved;
    }
    std::lock_guard<std::mutex> g(S().m);
    // Clearing the id and waking the waiters releases a kh_untimeout call that is waiting for this
    // callback.
    S().running_timeout = 0;
    S().wake.notify_all();
    return true;
}

void irq_loop(NodeRec *n)
{
    while (!S().stop) {
        if (!deliver_intr(*n)) {
            std::unique_lock<std::mutex> g(S().m);
            // The bounded wait is what makes this a poll: a device can raise its line without a
            // notification, and one sent just before the wait begins is missed. Either costs at
            // most about 100 microseconds of extra delay. After a handler has run, the loop looks
            // again at once.
            S().wake.wait_for(g, std::chrono::microseconds(100));
        }
    }
}

void soft_loop()
{
    while (!S().stop) {
        if (!deliver_softs()) {
            std::unique_lock<std::mutex> g(S().m);
            S().wake.wait_for(g, std::chrono::microseconds(200));
        }
    }
}

// One thread serves all timeouts, so their callbacks run one after another and a slow one holds
// back the rest.
void callout_loop()
{
    while (!S().stop) {
        if (!deliver_timeouts()) {
            std::unique_lock<std::mutex> g(S().m);
            S().wake.wait_for(g, std::chrono::microseconds(200));
        }
    }
}

void start_threads()
{
    auto &s = S();
    if (s.threads.empty()) {
        s.threads.emplace_back(soft_loop);
        s.threads.emplace_back(callout_loop);
    }
    // One interrupt thread per line; nodes added later get theirs here.
    std::size_t have = s.threads.size() - 2;
    // Threads 0 and 1 are the soft and callout loops, and thread 2 + i serves node i. With two
    // nodes served there are four threads, so a third node makes this loop start at i = 2 and add
    // one thread. The raw node pointer stays good because reset() joins the threads before it
    // drops the nodes.
    for (std::size_t i = have; i < s.nodes.size(); ++i)
        s.threads.emplace_back(irq_loop, s.nodes[i].get());
}

} // namespace

// Sets the priority: soft interrupts wait for a round in which no hard handler ran, and timeouts
// wait until no soft interrupt is ready either.
bool run_due_once()
{
    bool did = false;
    // The compound assignment does not short-circuit, so each line gets its turn in the round even
    // after an earlier handler has run.
    for (auto &n : S().nodes)
        did |= deliver_intr(*n);
    if (did)
        return true;
    if (deliver_softs())
        return true;
    return deliver_timeouts();
}

// Delivers until nothing is due and tells whether something ran. In threaded mode the delivery
// threads do this work, so it returns at once.
bool Host::pump()
{
    if (s_->opt.mode == Mode::threaded)
        return false;
    bool any = false;
    // The limit keeps a driver and device that always make new work for each other from holding
    // the caller forever.
    for (int rounds = 0; rounds < 1'000'000; ++rounds) {
        if (run_due_once()) {
            any = true;
            continue;
        }
        // Nothing due: give the devices a look for work (reconnections).
        bool line = false;
        for (auto &n : s_->nodes) {
            std::lock_guard<std::recursive_mutex> dl(n->lock);
            n->fn->idle();
            // Only a line that deliver_intr would act on justifies another round. One without a
            // handler, or masked, would keep the loop turning with nothing delivered.
            line |= n->fn->line() && n->handler && !n->masked;
        }
        if (!line)
            break;
    }
    return any;
}

// The deadline is an absolute host time. Deterministic mode delivers what is due, tests the
// predicate and only then moves the clock, so a condition met exactly at the deadline still counts
// as success. Threaded mode only polls, as other threads do the work.
bool Host::run_until(const std::function<bool()> &done, std::uint64_t deadline_ns)
{
    if (s_->opt.mode == Mode::threaded) {
        while (!done()) {
            if (host_now_ns() >= deadline_ns)
                return false;
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
        return true;
    }
    for (;;) {
        pump();
        if (done())
            return true;
        if (s_->now_ns >= deadline_ns)
            return false;
        std::uint64_t next = deadline_ns;
        {
            std::lock_guard<std::mutex> g(s_->m);
            // Aims for the earliest timeout, counting an overdue one as due now. From 5 ms with a
            // timeout due at 7.5 ms, the 1 ms cap below gives stops at 6, 7 and 7.5 ms, so the
            // callback is not run late.
            for (auto &[id, t] : s_->timeouts)
                next = std::min(next, std::max(t.due_ns, s_->now_ns));
        }
        // Step at most 1 ms at a time so that devices with their own timers move on.
        next = std::min(next, s_->now_ns + 1'000'000);
        // An overdue timeout would give a step of zero. Forcing at least 1 ns guarantees that the
        // loop gets to the deadline.
        if (next <= s_->now_ns)
            next = s_->now_ns + 1;
        // The clock moves first because the devices read it when they catch up; interrupts they
        // raise are delivered by the pump() at the top of the next turn.
        s_->now_ns = next;
        devices_follow_time();
    }
}

// ---------------------------------------------------------------- console

} // namespace kh

using namespace kh;

// Text beyond 1023 characters is cut off. The time stamp is host time in microseconds.
void kh_cmn_err(int level, const char *format, ...)
{
    char buf[1024];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    ConsoleLine line{host_now_ns() / 1000, level, buf};
    {
        std::lock_guard<std::mutex> g(S().m);
        S().console.push_back(line);
    }
    // Called after the lock is released, so the callback can itself use console() or
    // clear_console(), which take the same mutex.
    if (Host::get().on_console)
        Host::get().on_console(line);
    // The line is recorded and shown to the callback before the process aborts, so the panic text
    // is not lost.
    if (level == KH_CE_PANIC) {
        std::fprintf(stderr, "panic: %s\n", buf);
        std::abort();
    }
}

// ---------------------------------------------------------------- modules

int kh_mod_install(kh_modlinkage *linkage, std::source_location site)
{
    // The wrong order is recorded as a fault only; the install still goes through, so the load can
    // continue.
    if (!S().sf_ready)
        record_fault("dependency", "module installed before the SCSI framework was initialised",
                     site);
    S().linkage = linkage;
    return 0;
}

// Detaches the attached nodes in instance order. If one refuses, the call stops with KH_EBUSY and
// the linkage stays, but nodes detached before it remain detached; a second call skips those. A
// linkage other than the installed one gives KH_EINVAL.
int kh_mod_remove(kh_modlinkage *linkage, std::source_location site)
{
    (void)site;
    auto &s = S();
    if (s.linkage != linkage)
        return KH_EINVAL;
    for (auto &n : s.nodes) {
        if (!n->attached)
            continue;
        CtxGuard g(kBase, n->instance);
        if (linkage->ml_linkage->drv_dev_ops->devo_detach(&n->dev, KH_DETACH) != KH_SUCCESS)
            return KH_EBUSY;
        n->attached = false;
    }
    s.linkage = nullptr;
    return 0;
}

int kh_mod_info(kh_modlinkage *linkage, kh_modinfo *info)
{
    std::snprintf(info->description, sizeof info->description, "%s",
                  linkage->ml_linkage->drv_linkinfo);
    return 1;
}

// ---------------------------------------------------------------- soft state

namespace
{
// The object behind the driver's opaque anchor pointer. The item size is fixed at init, and each
// item remembers the scope that allocated it, so its release is credited to that scope even when
// freed from another.
struct SoftStateAnchor {
    std::size_t size;
    std::map<int, std::pair<void *, int>> items; // instance -> (item, scope)
};
} // namespace

int kh_soft_state_init(void **anchor, std::size_t size, std::size_t, std::source_location)
{
    if (size == 0)
        return KH_EINVAL;
    *anchor = new SoftStateAnchor{size, {}};
    return 0;
}

// Fails without touching the existing item if the instance already has one. A null anchor is
// recorded as a fault, unlike in kh_get_soft_state, which just returns null.
int kh_soft_state_zalloc(void *anchor, int instance, std::source_location site)
{
    auto *a = static_cast<SoftStateAnchor *>(anchor);
    if (!a) {
        record_fault("soft-state", "zalloc on an uninitialised anchor", site);
        return KH_FAILURE;
    }
    std::lock_guard<std::mutex> g(S().m);
    if (a->items.count(instance))
        return KH_FAILURE;
    a->items[instance] = {std::calloc(1, a->size), ctx().scope};
    S().led(ctx().scope).soft_state++;
    return 0;
}

void *kh_get_soft_state(void *anchor, int instance)
{
    auto *a = static_cast<SoftStateAnchor *>(anchor);
    if (!a)
        return nullptr;
    std::lock_guard<std::mutex> g(S().m);
    auto it = a->items.find(instance);
    return it == a->items.end() ? nullptr : it->second.first;
}

void kh_soft_state_free(void *anchor, int instance, std::source_location site)
{
    auto *a = static_cast<SoftStateAnchor *>(anchor);
    std::lock_guard<std::mutex> g(S().m);
    // A null anchor gets an empty iterator, which is never compared: the test below stops at the
    // null check.
    auto it = a ? a->items.find(instance) : decltype(a->items)::iterator{};
    if (!a || it == a->items.end()) {
        S().faults.push_back(
            {"soft-state", "free of an item that is not allocated", site_str(site)});
        return;
    }
    std::free(it->second.first);
    S().led(it->second.second).soft_state--;
    a->items.erase(it);
}

// Items still present are reported as one leak fault, then freed and credited to their scopes, so
// they do not also show in the ledger afterwards. The anchor is set to null, which makes a
// repeated call harmless.
void kh_soft_state_fini(void **anchor, std::source_location site)
{
    auto *a = static_cast<SoftStateAnchor *>(*anchor);
    if (!a)
        return;
    if (!a->items.empty()) {
        // Must come before the lock below, as record_fault takes the same mutex.
        record_fault("leak", std::to_string(a->items.size()) + " soft-state items live at fini",
                     site);
        std::lock_guard<std::mutex> g(S().m);
        for (auto &[i, it] : a->items) {
            std::free(it.first);
            S().led(it.second).soft_state--;
        }
    }
    delete a;
    *anchor = nullptr;
}

// ---------------------------------------------------------------- nodes and properties

int kh_get_instance(kh_dev_t *dip)
{
    return dip->instance;
}

// Builds the "reg" property, the only name it knows, with five integers per entry: an address
// word, three zeros and a size. Configuration space comes first, then each BAR with a nonzero
// size. For bus 1, device 3, BAR 2 the address word is 0x10000 | 0x1800 | 0x18 = 0x11818. The
// count is in integers, so a device with two BARs gives 15.
int kh_prop_lookup_int_array(kh_dev_t *dip, const char *name, int **data, unsigned *count,
                             std::source_location)
{
    NodeRec *n = node_of(dip);
    if (std::strcmp(name, "reg") != 0)
        return KH_FAILURE;
    std::vector<int> cells;
    auto entry = [&](int reg, std::uint32_t size) {
        cells.push_back(n->bus << 16 | n->devno << 11 | reg);
        cells.push_back(0);
        cells.push_back(0);
        cells.push_back(0);
        cells.push_back(static_cast<int>(size));
    };
    entry(0, 0);
    for (int bar = 0; bar < 6; ++bar) {
        std::size_t sz;
        {
            std::lock_guard<std::recursive_mutex> dl(n->lock);
            sz = n->fn->bar_size(bar);
        }
        if (sz)
            entry(0x10 + 4 * bar, static_cast<std::uint32_t>(sz));
    }
    // The caller owns this copy and gives it back through kh_prop_free.
    int *out = static_cast<int *>(std::malloc(cells.size() * sizeof(int)));
    std::memcpy(out, cells.data(), cells.size() * sizeof(int));
    *data = out;
    *count = static_cast<unsigned>(cells.size());
    std::lock_guard<std::mutex> g(S().m);
    S().led(ctx().scope).props++;
    return 0;
}

void kh_prop_free(void *data, std::source_location)
{
    std::free(data);
    std::lock_guard<std::mutex> g(S().m);
    // Credits the scope that is current now, not the one that did the lookup, so the two calls
    // have to run in the same scope for the ledger to balance.
    S().led(ctx().scope).props--;
}

int kh_dev_nregs(kh_dev_t *dip, int *count)
{
    NodeRec *n = node_of(dip);
    // Starts at 1 because register set 0 is configuration space. kh_regs_map_setup uses the result
    // as the exclusive upper bound for its register number.
    int c = 1;
    std::lock_guard<std::recursive_mutex> dl(n->lock);
    for (int bar = 0; bar < 6; ++bar)
        c += n->fn->bar_size(bar) != 0;
    *count = c;
    return 0;
}

void kh_prop_remove_all(kh_dev_t *) {}

void kh_report_dev(kh_dev_t *dip)
{
    kh_cmn_err(KH_CE_CONT, "?scsi%d at pci bus %d device %d\n", dip->instance, node_of(dip)->bus,
               node_of(dip)->devno);
}

void *kh_get_driver_private(kh_dev_t *dip)
{
    return node_of(dip)->driver_private;
}
void kh_set_driver_private(kh_dev_t *dip, void *data)
{
    node_of(dip)->driver_private = data;
}

// ---------------------------------------------------------------- access handles

struct kh_acc {
    // Tells which fields apply: a configuration handle needs only the node, while a register
    // handle also uses bar, base, len and attr. live_acc compares it, so a handle of one kind is
    // refused by the calls of another.
    enum Kind { pci, regs, dmamem } kind;
    NodeRec *node = nullptr;
    int bar = -1;
    std::uintptr_t base = 0;
    std::size_t len = 0;
    kh_device_acc_attr attr{};
    int scope = -1;
    void *mem = nullptr; // dmamem
};

namespace
{
// Next address to hand out. It only moves forward, so an address kept from a freed window of up to
// 0x100000 bytes does not fall into a newer one.
std::uintptr_t g_next_window = 0x7e0000000000ull;

bool live_acc(kh_acc *h, kh_acc::Kind kind, const std::source_location &site)
{
    bool ok;
    {
        std::lock_guard<std::mutex> g(S().m);
        // The pointer is looked up in the set before its kind is read, so a handle already freed
        // is turned down without being dereferenced.
        ok = h && S().accs.count(h) && h->kind == kind;
    }
    if (!ok)
        record_fault("bad-handle", "access through a handle that is not mapped", site);
    return ok;
}
} // namespace

int kh_pci_config_setup(kh_dev_t *dip, kh_acc_handle_t *handle, std::source_location site)
{
    // An injected failure and one set by set_config_fails look the same to the driver. The handle
    // is not written in either case.
    if (inject(site) || node_of(dip)->cfg_fails)
        return KH_FAILURE;
    auto *h = new kh_acc{kh_acc::pci};
    h->node = node_of(dip);
    h->scope = ctx().scope;
    std::lock_guard<std::mutex> g(S().m);
    S().accs.insert(h);
    S().led(h->scope).pci++;
    *handle = h;
    return 0;
}

void kh_pci_config_teardown(kh_acc_handle_t *handle, std::source_location site)
{
    if (!live_acc(*handle, kh_acc::pci, site))
        return;
    std::lock_guard<std::mutex> g(S().m);
    S().accs.erase(*handle);
    // Credits the scope stored at setup, so teardown balances even from another scope; it has to
    // be read before the delete.
    S().led((*handle)->scope).pci--;
    delete *handle;
    *handle = nullptr;
}

namespace
{
// Reads the aligned 32-bit word that holds the offset and leaves it to the caller to shift out the
// wanted part. The mask also keeps the address within 256 bytes.
std::uint32_t cfg32(kh_acc *h, std::uint32_t off)
{
    std::lock_guard<std::recursive_mutex> dl(h->node->lock);
    return h->node->fn->cfg_read32(static_cast<std::uint8_t>(off & 0xfc));
}
// Narrow writes become a read, merge and write of the whole word under one hold of the device
// lock, so no other access comes between. A 2-byte write at 0x06 uses word 0x04, a shift of 16 and
// mask 0xffff0000; the other two bytes are written back as read.
void cfg_put(kh_acc *h, std::uint32_t off, std::uint32_t v, int width)
{
    std::lock_guard<std::recursive_mutex> dl(h->node->lock);
    std::uint8_t a = static_cast<std::uint8_t>(off & 0xfc);
    std::uint32_t d = h->node->fn->cfg_read32(a);
    int shift = 8 * static_cast<int>(off & 3);
    // Width 4 is a case of its own because shifting a 32-bit value by 32 is undefined.
    std::uint32_t mask = width == 4 ? 0xffffffffu : ((1u << (8 * width)) - 1) << shift;
    d = (d & ~mask) | ((v << shift) & mask);
    h->node->fn->cfg_write32(a, d);
}
} // namespace

// Selects the byte within its word: offset 0x3d reads word 0x3c and shifts by 8. A bad handle
// reads as all ones, the value a PCI read gives when no device answers.
std::uint8_t kh_pci_config_get8(kh_acc_handle_t h, std::uint32_t o, std::source_location site)
{
    if (!live_acc(h, kh_acc::pci, site))
        return 0xff;
    return static_cast<std::uint8_t>(cfg32(h, o) >> (8 * (o & 3)));
}
std::uint16_t kh_pci_config_get16(kh_acc_handle_t h, std::uint32_t o, std::source_location site)
{
    if (!live_acc(h, kh_acc::pci, site))
        return 0xffff;
    // Bit 0 of the offset is ignored, so an odd offset reads the halfword that contains it,
    // matching the rounding in kh_pci_config_put16.
    return static_cast<std::uint16_t>(cfg32(h, o) >> (8 * (o & 2)));
}
std::uint32_t kh_pci_config_get32(kh_acc_handle_t h, std::uint32_t o, std::source_location site)
{
    if (!live_acc(h, kh_acc::pci, site))
        return 0xffffffffu;
    return cfg32(h, o);
}
void kh_pci_config_put8(kh_acc_handle_t h, std::uint32_t o, std::uint8_t v,
                        std::source_location site)
{
    if (live_acc(h, kh_acc::pci, site))
        cfg_put(h, o, v, 1);
}
void kh_pci_config_put16(kh_acc_handle_t h, std::uint32_t o, std::uint16_t v,
                         std::source_location site)
{
    if (live_acc(h, kh_acc::pci, site))
        cfg_put(h, o & ~1u, v, 2);
}
void kh_pci_config_put32(kh_acc_handle_t h, std::uint32_t o, std::uint32_t v,
                         std::source_location site)
{
    if (live_acc(h, kh_acc::pci, site))
        cfg_put(h, o & ~3u, v, 4);
}

int kh_regs_map_setup(kh_dev_t *dip, unsigned rnumber, kh_caddr_t *base, std::size_t offset,
                      std::size_t length, const kh_device_acc_attr *attr, kh_acc_handle_t *handle,
                      std::source_location site)
{
    NodeRec *n = node_of(dip);
    // Stored ahead of the failure checks, so last_map_attr() also reports the attributes of an
    // attempt that failed.
    n->last_attr = *attr;
    if (inject(site))
        return KH_FAILURE;
    int nregs = 0;
    kh_dev_nregs(dip, &nregs);
    if (rnumber == 0 || static_cast<int>(rnumber) >= nregs)
        return KH_FAILURE; // 0 is configuration space
    int bar = -1, seen = 0;
    {
        std::lock_guard<std::recursive_mutex> dl(n->lock);
        // Register numbers count only the BARs that have a size. If BARs 0 and 2 exist, number 1
        // is BAR 0 and number 2 is BAR 2.
        for (int b = 0; b < 6 && bar < 0; ++b)
            if (n->fn->bar_size(b) && ++seen == static_cast<int>(rnumber))
                bar = b;
    }
    std::size_t size;
    {
        std::lock_guard<std::recursive_mutex> dl(n->lock);
        size = n->fn->bar_size(bar);
    }
    // Length 0 asks for everything from the offset to the end of the BAR.
    if (length == 0)
        length = size - offset;
    // The offset is tested first, so the subtraction in the second test cannot wrap. It also
    // rejects a length that wrapped in the line above when the offset lies past the end.
    if (offset > size || length > size - offset)
        return KH_FAILURE;
    auto *h = new kh_acc{kh_acc::regs};
    h->node = n;
    h->bar = bar;
    h->len = length;
    h->attr = *attr;
    h->scope = ctx().scope;
    std::lock_guard<std::mutex> g(S().m);
    // Each window gets its own range of addresses that are never memory, so
    // that a driver touching them directly faults at once.
    h->base = g_next_window + offset;
    g_next_window += 0x100000;
    S().accs.insert(h);
    S().led(h->scope).maps++;
    *base = reinterpret_cast<kh_caddr_t>(h->base);
    *handle = h;
    h->bar = bar;
    h->len = length;
    // For register handles this pointer field carries a number, which reg_range adds back. With
    // offset 0x80, an access at the returned base plus 4 reaches BAR offset 0x84.
    h->mem = reinterpret_cast<void *>(offset); // window offset inside the BAR
    return 0;
}

void kh_regs_map_free(kh_acc_handle_t *handle, std::source_location site)
{
    if (!live_acc(*handle, kh_acc::regs, site))
        return;
    std::lock_guard<std::mutex> g(S().m);
    S().accs.erase(*handle);
    S().led((*handle)->scope).maps--;
    delete *handle;
    *handle = nullptr;
}

namespace
{
// Turns an address within the window into an offset in the BAR. On false, off is left unset and
// must not be used.
bool reg_range(kh_acc *h, const void *addr, std::size_t width, std::size_t &off,
               const std::source_location &site)
{
    if (!live_acc(h, kh_acc::regs, site))
        return false;
    auto a = reinterpret_cast<std::uintptr_t>(addr);
    // The last byte has to fit as well: in a window of 0x100 bytes, a 4-byte access at base + 0xfe
    // ends at 0x102 and is a fault.
    if (a < h->base || a + width > h->base + h->len) {
        record_fault("register-outside-map", "register access outside its mapping", site);
        return false;
    }
    off = a - h->base + reinterpret_cast<std::uintptr_t>(h->mem);
    return true;
}

// Assembles the value byte by byte under one hold of the device lock. Device bytes 12 34 56 78
// (hex) read as 0x78563412 normally, and as 0x12345678 when the mapping asked for big-endian
// access.
std::uint32_t reg_read(kh_acc *h, std::size_t off, int width)
{
    std::lock_guard<std::recursive_mutex> dl(h->node->lock);
    std::uint32_t v = 0;
    bool be = h->attr.devacc_attr_endian_flags == KH_STRUCTURE_BE_ACC;
    for (int i = 0; i < width; ++i) {
        std::uint32_t b = h->node->fn->bar_read8(h->bar, off + static_cast<std::size_t>(i));
        v |= b << (8 * (be ? width - 1 - i : i));
    }
    return v;
}

void reg_write(kh_acc *h, std::size_t off, std::uint32_t v, int width)
{
    std::lock_guard<std::recursive_mutex> dl(h->node->lock);
    bool be = h->attr.devacc_attr_endian_flags == KH_STRUCTURE_BE_ACC;
    for (int i = 0; i < width; ++i)
        h->node->fn->bar_write8(h->bar, off + static_cast<std::size_t>(i),
                                static_cast<std::uint8_t>(v >> (8 * (be ? width - 1 - i : i))));
    // A register write may raise the line or make work, so the delivery threads are woken instead
    // of sleeping out their poll interval.
    S().wake.notify_all();
}
} // namespace

// An access that reg_range refuses is recorded as a fault and reads as all ones; the put functions
// below drop the write.
std::uint8_t kh_get8(kh_acc_handle_t h, std::uint8_t *addr, std::source_location site)
{
    std::size_t off;
    return reg_range(h, addr, 1, off, site) ? static_cast<std::uint8_t>(reg_read(h, off, 1)) : 0xff;
}
std::uint16_t kh_get16(kh_acc_handle_t h, std::uint16_t *addr, std::source_location site)
{
    std::size_t off;
    return reg_range(h, addr, 2, off, site) ? static_cast<std::uint16_t>(reg_read(h, off, 2))
                                            : 0xffff;
}
std::uint32_t kh_get32(kh_acc_handle_t h, std::uint32_t *addr, std::source_location site)
{
    std::size_t off;
    return reg_range(h, addr, 4, off, site) ? reg_read(h, off, 4) : 0xffffffffu;
}
void kh_put8(kh_acc_handle_t h, std::uint8_t *addr, std::uint8_t v, std::source_location site)
{
    std::size_t off;
    if (reg_range(h, addr, 1, off, site))
        reg_write(h, off, v, 1);
}
void kh_put16(kh_acc_handle_t h, std::uint16_t *addr, std::uint16_t v, std::source_location site)
{
    std::size_t off;
    if (reg_range(h, addr, 2, off, site))
        reg_write(h, off, v, 2);
}
void kh_put32(kh_acc_handle_t h, std::uint32_t *addr, std::uint32_t v, std::source_location site)
{
    std::size_t off;
    if (reg_range(h, addr, 4, off, site))
        reg_write(h, off, v, 4);
}

// ---------------------------------------------------------------- interrupts

struct kh_iblock {
    int level;
};
namespace
{
// One object for the whole host: each cookie given out here is its address, so cookies of
// different devices are equal.
kh_iblock g_intr_level{5};
}

int kh_intr_hilevel(kh_dev_t *dip, unsigned)
{
    return node_of(dip)->hilevel ? 1 : 0;
}

int kh_get_iblock_cookie(kh_dev_t *, unsigned inumber, kh_iblock_cookie_t *cookie,
                         std::source_location)
{
    if (inumber != 0)
        return KH_FAILURE;
    *cookie = &g_intr_level;
    return 0;
}

// Refuses a second handler for the same node. A new handler starts unmasked with no unclaimed
// count, even if the last one was masked as stuck. In threaded mode it can run before this call
// returns, so what it uses must be ready beforehand.
int kh_add_intr(kh_dev_t *dip, unsigned inumber, kh_iblock_cookie_t *cookie,
                kh_intr_handler_t handler, void *arg, std::source_location site)
{
    NodeRec *n = node_of(dip);
    // The number is tested first, so a call with a bad one is not counted as injectable.
    if (inumber != 0 || inject(site))
        return KH_FAILURE;
    std::lock_guard<std::mutex> g(S().m);
    if (n->handler)
        return KH_FAILURE;
    n->handler = handler;
    n->handler_arg = arg;
    n->masked = false;
    n->unclaimed = 0;
    if (cookie)
        *cookie = &g_intr_level;
    S().led(ctx().scope).intr++;
    S().wake.notify_all();
    return 0;
}

void kh_remove_intr(kh_dev_t *dip, unsigned, kh_iblock_cookie_t, std::source_location site)
{
    NodeRec *n = node_of(dip);
    std::unique_lock<std::mutex> g(S().m);
    if (!n->handler) {
        S().faults.push_back({"intr", "remove of an interrupt that is not added", site_str(site)});
        return;
    }
    // Cleared before the wait so that no new delivery can start; once the wait ends, the driver
    // can free what the handler used. The caller must not hold a mutex the handler needs, or the
    // wait does not end.
    n->handler = nullptr;
    // A running handler finishes first (unless it is this thread).
    while (n->handler_running && n->handler_thread != std::this_thread::get_id())
        S().wake.wait(g);
    S().led(ctx().scope).intr--;
}

struct kh_softint : SoftRec {
};

int kh_add_softintr(kh_dev_t *, int, kh_softintr_t *id, kh_iblock_cookie_t *cookie,
                    kh_intr_handler_t handler, void *arg, std::source_location site)
{
    if (inject(site))
        return KH_FAILURE;
    auto *s = new kh_softint{};
    s->handler = handler;
    s->arg = arg;
    s->scope = ctx().scope;
    if (cookie)
        *cookie = &g_intr_level;
    std::lock_guard<std::mutex> g(S().m);
    // Inserted only when fully filled in, since the soft thread may scan the set as soon as the
    // lock is free.
    S().softs.insert(s);
    S().led(s->scope).softintr++;
    *id = s;
    return 0;
}

void kh_trigger_softintr(kh_softintr_t id, std::source_location site)
{
    std::lock_guard<std::mutex> g(S().m);
    if (!S().softs.count(id)) {
        S().faults.push_back({"softint-unregistered",
                              "trigger of a soft interrupt that is not registered",
                              site_str(site)});
        return;
    }
    // A flag and not a count: three triggers before the handler runs give a single run.
    id->pending = true; // deferred: runs from the pump or the soft-interrupt thread
    S().wake.notify_all();
}

void kh_remove_softintr(kh_softintr_t id, std::source_location site)
{
    std::unique_lock<std::mutex> g(S().m);
    if (!S().softs.count(id)) {
        S().faults.push_back({"softint-unregistered",
                              "remove of a soft interrupt that is not registered", site_str(site)});
        return;
    }
    bool deadlock = false;
    // Compares the mutexes held here with those the handler was seen to enter in earlier runs. A
    // match means that waiting could hang for good, so a fault is recorded and the wait is
    // skipped, even if the handler is not running at this moment.
    for (MutexRec *m : ctx().held)
        if (id->takes.count(m->id))
            deadlock = true;
    if (deadlock)
        S().faults.push_back({"softint-remove-under-mutex",
                              "soft interrupt removed while holding a mutex its handler takes",
                              site_str(site)});
    else
        while (id->running && id->runner != std::this_thread::get_id())
            S().wake.wait(g);
    // The lock is held from the end of the wait to here, so the handler cannot start again in
    // between, and a trigger still pending is dropped.
    S().softs.erase(id);
    S().led(id->scope).softintr--;
    // A handler that removes itself, or one still running after the fault
    // above, is freed by the thread that runs it once it returns.
    if (id->running)
        id->removed = true;
    else
        delete id;
}

void kh::mutex_note_enter(MutexRec *m)
{
    if (t_ctx.soft) {
        std::lock_guard<std::mutex> g(S().m);
        t_ctx.soft->takes.insert(m->id);
    }
}

// ---------------------------------------------------------------- time

kh_timeout_id_t kh_timeout(void (*fn)(void *), void *arg, kh_clock_t ticks,
                           std::source_location site)
{
    std::lock_guard<std::mutex> g(S().m);
    // Ids start at 1, which leaves 0 free to mean that no timeout was found or is running.
    kh_timeout_id_t id = S().next_timeout++;
    TimeoutRec t;
    t.fn = fn;
    t.arg = arg;
    t.ticks = ticks;
    // Fewer than one tick counts as one. Armed at 25 ms for 3 ticks, a timeout is due at 55 ms.
    t.due_ns = host_now_ns() + static_cast<std::uint64_t>(ticks < 1 ? 1 : ticks) * kTickNs;
    t.scope = ctx().scope;
    t.site = site_str(site);
    S().timeouts[id] = t;
    S().led(t.scope).timeouts++;
    S().wake.notify_all();
    return id;
}

// Cancels a pending timeout and returns the whole ticks left, rounded down: 25 ms left gives 2,
// and less than 10 ms or overdue gives 0. If the id is no longer pending it returns -1, after
// waiting for its callback to finish. The caller must not hold a mutex that the callback takes.
kh_clock_t kh_untimeout(kh_timeout_id_t id, std::source_location)
{
    std::unique_lock<std::mutex> g(S().m);
    auto it = S().timeouts.find(id);
    if (it == S().timeouts.end()) {
        // Already fired or running: wait for a running callback, unless it is ours.
        while (S().running_timeout == id && S().timeout_thread != std::this_thread::get_id())
            S().wake.wait(g);
        return -1;
    }
    std::uint64_t now = host_now_ns();
    kh_clock_t left =
        it->second.due_ns > now ? static_cast<kh_clock_t>((it->second.due_ns - now) / kTickNs) : 0;
    S().led(it->second.scope).timeouts--;
    S().timeouts.erase(it);
    return left;
}

// Rounds up to whole 10 ms ticks: 1 and 10000 give 1, 10001 gives 2. Zero stays 0, which
// kh_timeout then treats as one tick.
kh_clock_t kh_drv_usectohz(long us)
{
    return static_cast<kh_clock_t>((us + 9999) / 10000);
}

void kh_drv_usecwait(long us)
{
    if (us <= 0)
        return;
    auto &s = S();
    if (s.opt.mode == Mode::deterministic) {
        // A spinning CPU: time and devices move on, nothing is delivered.
        s.now_ns += static_cast<std::uint64_t>(us) * 1000;
        // Devices may raise lines here, but handlers and timeouts that fell due wait for the next
        // pump, as they would behind a busy CPU.
        devices_follow_time();
        return;
    }
    std::uint64_t end = host_now_ns() + static_cast<std::uint64_t>(us) * 1000;
    while (host_now_ns() < end)
        std::this_thread::yield();
    devices_follow_time();
}

kh_clock_t kh_lbolt()
{
    return static_cast<kh_clock_t>(host_now_ns() / kTickNs);
}

// ---------------------------------------------------------------- kernel memory

namespace
{
// Checks the thread's level first, then looks for a held interrupt-level mutex. It only records
// the fault and answers; whether to go on is up to the caller.
bool may_sleep(const char *what, const std::source_location &site)
{
    Ctx &c = t_ctx;
    const char *level = c.level == kHard      ? "hard-interrupt"
                        : c.level == kSoft    ? "soft-interrupt"
                        : c.level == kCallout ? "callout"
                                              : nullptr;
    if (level) {
        record_fault("sleep-at-interrupt", std::string(what) + " at " + level + " level", site);
        return false;
    }
    for (MutexRec *m : c.held)
        if (m->intr_level) {
            record_fault("sleep-at-interrupt",
                         std::string(what) + " while holding interrupt-level mutex \"" + m->name +
                             "\"",
                         site);
            return false;
        }
    return true;
}
} // namespace

// A sleeping call is checked for context but is not counted or failed by the plan, and it goes
// ahead even after a fault. Other calls can be made to return null.
void *kh_kmem_alloc(std::size_t size, int flag, std::source_location site)
{
    if (flag == KH_SLEEP)
        may_sleep("sleeping allocation", site);
    else if (inject(site))
        return nullptr;
    // Size 0 still takes one byte, so each allocation has an address of its own to serve as its
    // key in the table.
    void *p = std::malloc(size ? size : 1);
    std::lock_guard<std::mutex> g(S().m);
    S().kmem[p] = {size, site_str(site), t_ctx.scope};
    S().led(t_ctx.scope).kmem++;
    S().led(t_ctx.scope).kmem_bytes += static_cast<long>(size);
    return p;
}

void *kh_kmem_zalloc(std::size_t size, int flag, std::source_location site)
{
    // Passes the caller's site on, so leak reports name the driver's line and not this one.
    void *p = kh_kmem_alloc(size, flag, site);
    if (p)
        std::memset(p, 0, size);
    return p;
}

void kh_kmem_free(void *p, std::size_t size, std::source_location site)
{
    if (!p)
        return;
    std::unique_lock<std::mutex> g(S().m);
    auto it = S().kmem.find(p);
    if (it == S().kmem.end()) {
        S().faults.push_back({"kmem", "free of memory that is not allocated", site_str(site)});
        return;
    }
    // A wrong size is reported but the block is freed all the same. The ledger uses the recorded
    // size and scope, so it balances whatever the caller passed.
    if (it->second.size != size)
        S().faults.push_back({"kmem-size",
                              "free with size " + std::to_string(size) + " of a block of " +
                                  std::to_string(it->second.size) + " from " + it->second.site,
                              site_str(site)});
    S().led(it->second.scope).kmem--;
    S().led(it->second.scope).kmem_bytes -= static_cast<long>(it->second.size);
    S().kmem.erase(it);
    // The record is erased before the memory is released. In the other order, another thread could
    // be given the same address while the old entry still stood.
    g.unlock();
    std::free(p);
}

// may_sleep is shared with the waits in khsync.cpp.
namespace kh
{
bool check_may_sleep(const char *what, const std::source_location &site)
{
    return may_sleep(what, site);
}
} // namespace kh
