// Where the time of one 4 KiB read goes, layer by layer: the same closed
// loop as bm_drv_io (deterministic mode, one thread, depth 1, 8 and 32),
// with the time between every crossing of a layer boundary charged to the
// layer it was spent in. Boundaries: the transport vector, the interrupt and
// soft-interrupt handlers (into the OS layer); the module's entry table
// (into the module); the OS layer's callback table and post routines (back
// into the OS layer); the kernel host's services, linked wrapped, and its
// event pump (into the host, with the chip model it steps); the completion
// routine (back into the target driver). Counters, per I/O:
//   os-ns       the OS layer's own code
//   module-ns   the interface module
//   host-ns     kernel host services, checks and ledgers, the pump and the chip model
//   driver-ns   disk target driver, framework (packet allocation included) and the loop
//   cpu-ns      all of it: this thread's CPU time per I/O
// The crossings themselves cost a little (two time-stamp reads each); the
// plain loop without them is bm_drv_io's BM_Stack.
#include <benchmark/benchmark.h>
#include <x86intrin.h>

#include <ctime>
#include <functional>
#include <vector>

#include "khost.h"
#include "pcislot.h"
#include "sfdisk.h"
#include "u3hba.h"

namespace
{

enum Layer { kDriver, kOs, kModule, kHost, kLayers };
std::uint64_t g_ticks[kLayers];
Layer g_cur = kDriver;
std::uint64_t g_last = 0;

struct In {
    Layer saved;
    explicit In(Layer l) : saved(g_cur) { switch_to(l); }
    ~In() { switch_to(saved); }
    static void switch_to(Layer l)
    {
        std::uint64_t now = __rdtsc();
        g_ticks[g_cur] += now - g_last;
        g_last = now;
        g_cur = l;
    }
};

// ---- the OS layer's entries, as the framework and the host call them ----
sf_tran g_real_tran;
sf_pkt *init_pkt(sf_address *ap, sf_pkt *pkt, kh_buf *bp, int cmdlen, int statuslen, int tgtlen,
                 int flags, sf_callback_t cb, void *arg)
{
    In in(kOs);
    return g_real_tran.tran_init_pkt(ap, pkt, bp, cmdlen, statuslen, tgtlen, flags, cb, arg);
}
int start(sf_address *ap, sf_pkt *pkt)
{
    In in(kOs);
    return g_real_tran.tran_start(ap, pkt);
}
void destroy_pkt(sf_address *ap, sf_pkt *pkt)
{
    In in(kOs);
    g_real_tran.tran_destroy_pkt(ap, pkt);
}
void dmafree(sf_address *ap, sf_pkt *pkt)
{
    In in(kOs);
    g_real_tran.tran_dmafree(ap, pkt);
}
void sync_pkt(sf_address *ap, sf_pkt *pkt)
{
    In in(kOs);
    g_real_tran.tran_sync_pkt(ap, pkt);
}
unsigned intr(void *arg)
{
    In in(kOs);
    return u3hba_intr(arg);
}
unsigned soft(void *arg)
{
    In in(kOs);
    return u3hba_run_callbacks(arg);
}
void (*g_comp)(sf_pkt *) = nullptr;
void comp(sf_pkt *pkt)
{
    In in(kDriver);
    g_comp(pkt);
}

// ---- the module's hot entries ----
HIM_FUNC_PTRS g_real_him, g_timed_him;
void timed_posts(HIM_IOB *iob);
void queue_iob(HIM_IOB *iob)
{
    timed_posts(iob);
    In in(kModule);
    g_real_him.HIMQueueIOB(iob);
}
HIM_UINT8 front_end(HIM_TASK_SET_HANDLE h)
{
    In in(kModule);
    return g_real_him.HIMFrontEndISR(h);
}
void back_end(HIM_TASK_SET_HANDLE h)
{
    In in(kModule);
    g_real_him.HIMBackEndISR(h);
}
HIM_UINT8 poll_irq(HIM_TASK_SET_HANDLE h)
{
    In in(kModule);
    return g_real_him.HIMPollIRQ(h);
}
void disable_irq(HIM_TASK_SET_HANDLE h)
{
    In in(kModule);
    g_real_him.HIMDisableIRQ(h);
}
void enable_irq(HIM_TASK_SET_HANDLE h)
{
    In in(kModule);
    g_real_him.HIMEnableIRQ(h);
}

// ---- the OS layer's callbacks, as the module calls them ----
// The post routines are set per request; the start puts them in the I/O
// block just before the module's queue entry sees it.
template <auto F> struct InOs;
template <typename R, typename... A, R (*F)(A...)> struct InOs<F> {
    static R call(A... a)
    {
        In in(kOs);
        return F(a...);
    }
};
void timed_posts(HIM_IOB *iob)
{
    if (iob->postRoutine == OSMIobCompleted)
        iob->postRoutine = InOs<OSMIobCompleted>::call;
    else if (iob->postRoutine == u3hba_IobSpecialCompleted)
        iob->postRoutine = InOs<u3hba_IobSpecialCompleted>::call;
}

// The callback table the module copies at bring-up: each entry is charged
// to the OS layer (what it calls of the host goes on to the host's share).
template <auto M> struct Timed;
template <typename R, typename... A, R (*HIM_OSM_FUNC_PTRS::*M)(A...)> struct Timed<M> {
    static inline R (*real)(A...) = nullptr;
    static R call(A... a)
    {
        In in(kOs);
        return real(a...);
    }
    static void install(HIM_OSM_FUNC_PTRS *t)
    {
        real = t->*M;
        if (real)
            t->*M = call;
    }
};

} // namespace

extern "C" void __real__Z24u3hba_FillOutOSMPointersP17HIM_OSM_FUNC_PTRS(HIM_OSM_FUNC_PTRS *t);
extern "C" void __wrap__Z24u3hba_FillOutOSMPointersP17HIM_OSM_FUNC_PTRS(HIM_OSM_FUNC_PTRS *t)
{
    __real__Z24u3hba_FillOutOSMPointersP17HIM_OSM_FUNC_PTRS(t);
    using T = HIM_OSM_FUNC_PTRS;
    Timed<&T::OSMMapIOHandle>::install(t);
    Timed<&T::OSMReleaseIOHandle>::install(t);
    Timed<&T::OSMEvent>::install(t);
    Timed<&T::OSMGetBusAddress>::install(t);
    Timed<&T::OSMAdjustBusAddress>::install(t);
    Timed<&T::OSMGetNVSize>::install(t);
    Timed<&T::OSMPutNVData>::install(t);
    Timed<&T::OSMGetNVData>::install(t);
    Timed<&T::OSMReadUExact8>::install(t);
    Timed<&T::OSMReadUExact16>::install(t);
    Timed<&T::OSMReadUExact32>::install(t);
    Timed<&T::OSMReadStringUExact8>::install(t);
    Timed<&T::OSMReadStringUExact16>::install(t);
    Timed<&T::OSMReadStringUExact32>::install(t);
    Timed<&T::OSMWriteUExact8>::install(t);
    Timed<&T::OSMWriteUExact16>::install(t);
    Timed<&T::OSMWriteUExact32>::install(t);
    Timed<&T::OSMWriteStringUExact8>::install(t);
    Timed<&T::OSMWriteStringUExact16>::install(t);
    Timed<&T::OSMWriteStringUExact32>::install(t);
    Timed<&T::OSMSynchronizeRange>::install(t);
    Timed<&T::OSMWatchdog>::install(t);
    Timed<&T::OSMSaveInterruptState>::install(t);
    Timed<&T::OSMSetInterruptState>::install(t);
    Timed<&T::OSMReadPCIConfigurationDword>::install(t);
    Timed<&T::OSMReadPCIConfigurationWord>::install(t);
    Timed<&T::OSMReadPCIConfigurationByte>::install(t);
    Timed<&T::OSMWritePCIConfigurationDword>::install(t);
    Timed<&T::OSMWritePCIConfigurationWord>::install(t);
    Timed<&T::OSMWritePCIConfigurationByte>::install(t);
    Timed<&T::OSMDelay>::install(t);
}

// ---- the kernel host, linked with --wrap ----
#define KH_WRAP(mangled, ret, params, args)                                                        \
    extern "C" ret __real_##mangled params;                                                        \
    extern "C" ret __wrap_##mangled params                                                         \
    {                                                                                              \
        In in(kHost);                                                                              \
        return __real_##mangled args;                                                              \
    }
using SL = std::source_location;
KH_WRAP(_Z14kh_mutex_enterP10kh_mutex_tSt15source_location, void, (kh_mutex_t * m, SL s), (m, s))
KH_WRAP(_Z13kh_mutex_exitP10kh_mutex_tSt15source_location, void, (kh_mutex_t * m, SL s), (m, s))
KH_WRAP(_Z14kh_kmem_zallocmiSt15source_location, void *, (std::size_t n, int f, SL s), (n, f, s))
KH_WRAP(_Z12kh_kmem_freePvmSt15source_location, void, (void *p, std::size_t n, SL s), (p, n, s))
KH_WRAP(_Z19kh_dma_alloc_handleP6kh_devPK11kh_dma_attrPFiPvES4_PP7kh_dmahSt15source_location, int,
        (kh_dev_t * d, const kh_dma_attr *a, kh_waitfp_t w, void *arg, kh_dma_handle_t *h, SL s),
        (d, a, w, arg, h, s))
KH_WRAP(_Z18kh_dma_free_handlePP7kh_dmahSt15source_location, void, (kh_dma_handle_t * h, SL s),
        (h, s))
KH_WRAP(_Z22kh_dma_buf_bind_handleP7kh_dmahP6kh_bufjPFiPvES3_P13kh_dma_cookiePjSt15source_location,
        int,
        (kh_dma_handle_t h, kh_buf *b, unsigned f, kh_waitfp_t w, void *arg, kh_dma_cookie *c,
         unsigned *n, SL s),
        (h, b, f, w, arg, c, n, s))
KH_WRAP(_Z20kh_dma_unbind_handleP7kh_dmahSt15source_location, int, (kh_dma_handle_t h, SL s),
        (h, s))
KH_WRAP(_Z17kh_dma_nextcookieP7kh_dmahP13kh_dma_cookieSt15source_location, void,
        (kh_dma_handle_t h, kh_dma_cookie *c, SL s), (h, c, s))
KH_WRAP(_Z13kh_dma_getwinP7kh_dmahjPlPmP13kh_dma_cookiePjSt15source_location, int,
        (kh_dma_handle_t h, unsigned w, long *o, std::size_t *l, kh_dma_cookie *c, unsigned *n,
         SL s),
        (h, w, o, l, c, n, s))
KH_WRAP(_Z13kh_dma_numwinP7kh_dmahPjSt15source_location, int,
        (kh_dma_handle_t h, unsigned *n, SL s), (h, n, s))
KH_WRAP(_Z11kh_dma_syncP7kh_dmahlmiSt15source_location, int,
        (kh_dma_handle_t h, long o, std::size_t l, int t, SL s), (h, o, l, t, s))
KH_WRAP(_Z19kh_trigger_softintrP10kh_softintSt15source_location, void, (kh_softintr_t id, SL s),
        (id, s))
KH_WRAP(_Z7kh_get8P6kh_accPhSt15source_location, std::uint8_t,
        (kh_acc_handle_t h, std::uint8_t *a, SL s), (h, a, s))
KH_WRAP(_Z7kh_put8P6kh_accPhhSt15source_location, void,
        (kh_acc_handle_t h, std::uint8_t *a, std::uint8_t v, SL s), (h, a, v, s))
KH_WRAP(_Z8kh_lboltv, kh_clock_t, (), ())
KH_WRAP(_Z17kh_get_soft_statePvi, void *, (void *st, int i), (st, i))
KH_WRAP(_Z15kh_cv_broadcastP7kh_cv_t, void, (kh_cv_t * cv), (cv))
KH_WRAP(_Z15kh_dma_mem_freePP6kh_accSt15source_location, void, (kh_acc_handle_t * h, SL s), (h, s))
KH_WRAP(
    _Z16kh_dma_mem_allocP7kh_dmahmPK18kh_device_acc_attrjPFiPvES4_PPcPmPP6kh_accSt15source_location,
    int,
    (kh_dma_handle_t h, std::size_t n, const kh_device_acc_attr *a, unsigned f, kh_waitfp_t w,
     void *arg, kh_caddr_t *p, std::size_t *real, kh_acc_handle_t *acc, SL s),
    (h, n, a, f, w, arg, p, real, acc, s))
KH_WRAP(_Z23kh_dma_addr_bind_handleP7kh_dmahPcmjPFiPvES2_P13kh_dma_cookiePjSt15source_location, int,
        (kh_dma_handle_t h, kh_caddr_t a, std::size_t n, unsigned f, kh_waitfp_t w, void *arg,
         kh_dma_cookie *c, unsigned *k, SL s),
        (h, a, n, f, w, arg, c, k, s))
KH_WRAP(_Z15kh_drv_usecwaitl, void, (long us), (us))
KH_WRAP(_ZN2kh4Host9run_untilERKSt8functionIFbvEEm, bool,
        (kh::Host * self, const std::function<bool()> &done, std::uint64_t deadline),
        (self, done, deadline))

#define SF_WRAP(mangled, ret, params, args)                                                        \
    extern "C" ret __real_##mangled params;                                                        \
    extern "C" ret __wrap_##mangled params                                                         \
    {                                                                                              \
        In in(kDriver);                                                                            \
        return __real_##mangled args;                                                              \
    }
SF_WRAP(_Z16sf_hba_pkt_allocP6kh_devP10sf_addressiiiiPFiPvES3_St15source_location, sf_pkt *,
        (kh_dev_t * d, sf_address *ap, int a, int b, int c, int f, sf_callback_t cb, void *arg,
         SL s),
        (d, ap, a, b, c, f, cb, arg, s))
SF_WRAP(_Z15sf_hba_pkt_freeP10sf_addressP6sf_pktSt15source_location, void,
        (sf_address * ap, sf_pkt *p, SL s), (ap, p, s))

namespace
{

constexpr std::uint64_t kSec = 1'000'000'000ull;

void BM_Layers(benchmark::State &state)
{
    int depth = static_cast<int>(state.range(0));
    kh::Host &h = kh::Host::get();
    h.reset({});
    adsim::ChipConfig c;
    c.pci_id = 0x008F9005;
    c.external_scbs = 32;
    adsim::PciSlot slot(c);
    slot.add_disk(3);
    h.add_node(&slot, 0, 4);
    if (h.load(&kh_module) != 0 || h.attach_results().at(0) != 0) {
        state.SkipWithError("bring-up failed");
        return;
    }
    // Timed entries: the transport vector, both handlers and the module's table.
    auto *sp = static_cast<u3hba_soft_state_t *>(kh_get_soft_state(u3hba_state, 0));
    u3hba_config_t *cfp = sp->cfp;
    sf_tran *t = sp->a_tran;
    g_real_tran = *t;
    t->tran_init_pkt = init_pkt;
    t->tran_start = start;
    t->tran_destroy_pkt = destroy_pkt;
    t->tran_dmafree = dmafree;
    t->tran_sync_pkt = sync_pkt;
    g_real_him = *cfp->ha_himFuncPtr;
    g_timed_him = g_real_him;
    g_timed_him.HIMQueueIOB = queue_iob;
    g_timed_him.HIMFrontEndISR = front_end;
    g_timed_him.HIMBackEndISR = back_end;
    g_timed_him.HIMPollIRQ = poll_irq;
    g_timed_him.HIMDisableIRQ = disable_irq;
    g_timed_him.HIMEnableIRQ = enable_irq;
    kh_dev_t *dip = h.node(0);
    kh_remove_intr(dip, 0, cfp->ab_iblock);
    kh_add_intr(dip, 0, &cfp->ab_iblock, intr, sp);
    kh_remove_softintr(cfp->ab_softid);
    kh_add_softintr(dip, KH_SOFTINT_MED, &cfp->ab_softid, nullptr, soft, cfp);
    cfp->ha_himFuncPtr = &g_timed_him;
    sfdisk::Disk *d = sfdisk::attach(dip, 3, 0);
    std::vector<std::vector<std::uint8_t>> bufs(static_cast<std::size_t>(depth),
                                                std::vector<std::uint8_t>(4096));
    for (auto &x : g_ticks)
        x = 0;
    timespec cpu0{}, cpu1{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu0);
    g_cur = kDriver;
    g_last = __rdtsc();
    bool ok = d != nullptr;
    for (auto _ : state) {
        if (!ok)
            break;
        std::vector<sfdisk::Request *> rs;
        for (int i = 0; i < depth && ok; ++i) {
            auto *r = sfdisk::make(d, sfdisk::Op::read, static_cast<std::uint32_t>(i * 8),
                                   bufs[static_cast<std::size_t>(i)].data(), 4096);
            if (!r) {
                ok = false;
                break;
            }
            if (!g_comp)
                g_comp = r->pkt->pkt_comp;
            r->pkt->pkt_comp = comp;
            ok = sfdisk::start(r) == 1;
            rs.push_back(r);
        }
        for (auto *r : rs) {
            ok = ok && sfdisk::wait(r, 60 * kSec) && r->reason == SF_CMD_CMPLT;
            sfdisk::destroy(r);
        }
    }
    In::switch_to(kDriver);
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu1);
    if (!ok)
        state.SkipWithError("I/O failed");
    double ios = static_cast<double>(state.iterations() * depth);
    state.SetItemsProcessed(static_cast<std::int64_t>(ios));
    // The time stamps count wall time, preemption on a loaded machine
    // included; each layer's share of them is applied to this thread's CPU
    // time, which does not.
    double cpu_ns = static_cast<double>(cpu1.tv_sec - cpu0.tv_sec) * 1e9 +
                    static_cast<double>(cpu1.tv_nsec - cpu0.tv_nsec);
    double all = 0;
    for (auto x : g_ticks)
        all += static_cast<double>(x);
    const char *names[kLayers] = {"driver-ns", "os-ns", "module-ns", "host-ns"};
    for (int l = 0; l < kLayers; ++l)
        state.counters[names[l]] =
            all > 0 ? static_cast<double>(g_ticks[l]) / all * cpu_ns / ios : 0.0;
    state.counters["cpu-ns"] = cpu_ns / ios;
    cfp->ha_himFuncPtr = u3hba_ThisHimFuncPtr;
    sfdisk::detach(d);
    h.unload();
    h.stop_threads();
}
BENCHMARK(BM_Layers)->Arg(1)->Arg(8)->Arg(32)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
