/*
 * Puts a checking layer between the driver and the interface module. The link-time wrapper at the
 * end keeps the genuine entry table in Rig::real and hands the driver a copy that points to the t_
 * functions. Each of these builds a Guard, which records the call and checks locks and threads,
 * and then normally forwards to the genuine entry; some alter the answer from the rig's override
 * maps. All of them share one Rig that outlives the tests, so reset() has to run before each new
 * set-up.
 */
#include "rig.h"

#include <atomic>
#include <cstring>
#include <thread>

#include "xlm.h"
#include "xlmrun.h"

// With the linker's wrap option, calls to the plain symbol land in the __wrap_ function below, and
// this __real_ name reaches the module's own definition.
extern "C" void __real__Z23SCSIGetFunctionPointersP13HIM_FUNC_PTRSj(HIM_FUNC_PTRS *t,
                                                                    HIM_UINT32 length);

namespace drvtest
{

namespace
{

Rig *g_rig = nullptr;
// Depth of guarded calls on this thread, so that a callback which enters the module again is not
// taken for a second thread.
thread_local int t_depth = 0;
thread_local int t_backend = 0;
// Thread now inside the module for each adapter; a default id means nobody. The mutex covers only
// the lookup, because map nodes keep their address when others are inserted.
std::map<u3hba_config_t *, std::atomic<std::thread::id>> g_inside;
std::mutex g_inside_m;

u3hba_config_t *cfp_of_adapter(HIM_TASK_SET_HANDLE h)
{
    auto *a = static_cast<SCSI_ADAPTER_TSCB *>(h);
    return a ? static_cast<u3hba_config_t *>(a->osmAdapterContext) : nullptr;
}
u3hba_config_t *cfp_of_target(HIM_TASK_SET_HANDLE h)
{
    auto *t = static_cast<SCSI_TARGET_TSCB *>(h);
    return t ? cfp_of_adapter(t->adapterTSH) : nullptr;
}
u3hba_config_t *cfp_of_handle(HIM_TASK_SET_HANDLE h)
{
    if (!h)
        return nullptr;
    // Relies on the handle's first byte being its type; whatever is not a target is read as an
    // adapter.
    auto type = *static_cast<HIM_UINT8 *>(h);
    return type == SCSI_TSCB_TYPE_TARGET ? cfp_of_target(h) : cfp_of_adapter(h);
}

// Checks the calling context of one module call.
struct Guard {
    Guard(const char *name, u3hba_config_t *cfp) : cfp_(cfp)
    {
        Rig &r = *g_rig;
        r.record(name);
        // Once ab_intr_added is set, only ab_mutex will do. Before that the global mutex is
        // enough, or ab_mutex as soon as ab_sync_ready is set. Calls made with a null cfp, such as
        // HIMSizeAdapterTSCB, have no adapter lock to look at and need the global mutex.
        if (cfp && cfp->ab_intr_added) {
            if (!kh_mutex_owned(&cfp->ab_mutex))
                bad(std::string(name) + " without ab_mutex");
        } else if (!kh_mutex_owned(&u3hba_global_mutex) &&
                   !(cfp && cfp->ab_sync_ready && kh_mutex_owned(&cfp->ab_mutex))) {
            bad(std::string(name) + " during bring-up without the global mutex");
        }
        // Only the outermost call claims the adapter. A null cfp neither counts nor claims, and
        // the destructor repeats that test to keep t_depth balanced.
        if (cfp && t_depth++ == 0) {
            std::atomic<std::thread::id> *slot;
            {
                std::lock_guard<std::mutex> g(g_inside_m);
                slot = &g_inside[cfp];
            }
            std::thread::id none{};
            // The exchange succeeds only from the empty id, so failure means that another thread's
            // id is already there.
            if (!slot->compare_exchange_strong(none, std::this_thread::get_id()))
                bad(std::string(name) + ": a second thread inside the module");
            slot_ = slot;
        }
    }
    ~Guard()
    {
        if (cfp_ && --t_depth == 0 && slot_)
            slot_->store(std::thread::id{});
    }
    void bad(const std::string &what)
    {
        // Takes m, which a thread cannot lock twice, so callers must not hold it; record() has
        // released it by the time the constructor gets here.
        std::lock_guard<std::mutex> g(g_rig->m);
        g_rig->violations.push_back(what);
    }
    u3hba_config_t *cfp_;
    std::atomic<std::thread::id> *slot_ = nullptr;
};

// The return value tells whether an override exists, separately from its value, because 0 is also
// a result a test may force.
bool forced(const char *name, int &value)
{
    auto it = g_rig->result.find(name);
    if (it == g_rig->result.end())
        return false;
    value = it->second;
    return true;
}

#define R (g_rig->real)
// Returns from the enclosing function and evaluates `call` only without an override. A forced
// HIMSetConfiguration or HIMValidateTargetTSH therefore never reaches the module, while wrappers
// that pass an already computed r let the module do its work and change just the answer.
#define RESULT_OR(name, type, call)                                                                \
    do {                                                                                           \
        int v;                                                                                     \
        if (forced(#name, v))                                                                      \
            return static_cast<type>(v);                                                           \
        return call;                                                                               \
    } while (0)

HIM_HOST_ID t_GetNext(HIM_UINT16 i, HIM_UINT8 *b, HIM_HOST_ID *m)
{
    Guard g("HIMGetNextHostDeviceType", nullptr);
    return R.HIMGetNextHostDeviceType(i, b, m);
}
HIM_TASK_SET_HANDLE t_CreateInit(void *buf)
{
    Guard g("HIMCreateInitializationTSCB", nullptr);
    return R.HIMCreateInitializationTSCB(buf);
}
void t_GetConfig(HIM_TASK_SET_HANDLE h, HIM_CONFIGURATION *c, HIM_HOST_ID p)
{
    Guard g("HIMGetConfiguration", nullptr);
    R.HIMGetConfiguration(h, c, p);
}
HIM_UINT8 t_SetConfig(HIM_TASK_SET_HANDLE h, HIM_CONFIGURATION *c, HIM_HOST_ID p)
{
    Guard g("HIMSetConfiguration", nullptr);
    RESULT_OR(HIMSetConfiguration, HIM_UINT8, R.HIMSetConfiguration(h, c, p));
}
HIM_UINT32 t_SizeAdapter(HIM_TASK_SET_HANDLE h, HIM_HOST_ID p)
{
    Guard g("HIMSizeAdapterTSCB", nullptr);
    return R.HIMSizeAdapterTSCB(h, p);
}
HIM_TASK_SET_HANDLE t_CreateAdapter(HIM_TASK_SET_HANDLE h, void *mem, void *ctx, HIM_HOST_ADDRESS a,
                                    HIM_HOST_ID p)
{
    Guard g("HIMCreateAdapterTSCB", nullptr);
    return R.HIMCreateAdapterTSCB(h, mem, ctx, a, p);
}
HIM_UINT8 t_Setup(HIM_TASK_SET_HANDLE h, HIM_OSM_FUNC_PTRS *o, HIM_UINT16 l)
{
    Guard g("HIMSetupAdapterTSCB", cfp_of_adapter(h));
    // Runs even when the result is forced: with an override of 1 the module is set up for real and
    // the driver is still told 1.
    HIM_UINT8 r = R.HIMSetupAdapterTSCB(h, o, l);
    RESULT_OR(HIMSetupAdapterTSCB, HIM_UINT8, r);
}
HIM_UINT32 t_CheckMem(HIM_TASK_SET_HANDLE i, HIM_TASK_SET_HANDLE h, HIM_HOST_ID p, HIM_UINT16 index,
                      HIM_UINT8 *cat, HIM_UINT32 *min, HIM_UINT32 *gran, HIM_UEXACT32 *mask)
{
    Guard g("HIMCheckMemoryNeeded", cfp_of_adapter(h));
    HIM_UINT32 size = R.HIMCheckMemoryNeeded(i, h, p, index, cat, min, gran, mask);
    // Replaced before the answer is recorded, so `answers` holds what the driver saw, not what the
    // module said.
    if (auto it = g_rig->minimum.find(index); it != g_rig->minimum.end())
        *min = it->second;
    // Armed between the answer and the driver's allocation for it, so that the failures hit this
    // block: fail_allocs[6] = 2 fails the next two injectable calls after index 6 is answered.
    if (auto it = g_rig->fail_allocs.find(index); it != g_rig->fail_allocs.end())
        kh::Host::get().plan({-2, 1, it->second}); // counting starts afresh here
    std::lock_guard<std::mutex> lg(g_rig->m);
    g_rig->answers.push_back({index, *cat, size, *min, *gran, *mask});
    return size;
}
HIM_UINT8 t_SetMem(HIM_TASK_SET_HANDLE h, HIM_UINT16 index, HIM_UINT8 cat, void *mem,
                   HIM_UINT32 size)
{
    // The block is noted before the module judges it, so a refused block appears in `given` too.
    // The inner scope frees m before the module runs, since a nested entry would lock it again in
    // record().
    Guard g("HIMSetMemoryPointer", cfp_of_adapter(h));
    {
        std::lock_guard<std::mutex> lg(g_rig->m);
        g_rig->given.push_back({index, cat, mem, size});
    }
    HIM_UINT8 r = R.HIMSetMemoryPointer(h, index, cat, mem, size);
    RESULT_OR(HIMSetMemoryPointer, HIM_UINT8, r);
}
HIM_UINT8 t_Verify(HIM_TASK_SET_HANDLE h)
{
    Guard g("HIMVerifyAdapter", cfp_of_adapter(h));
    HIM_UINT8 r = R.HIMVerifyAdapter(h);
    RESULT_OR(HIMVerifyAdapter, HIM_UINT8, r);
}
HIM_UINT8 t_Init(HIM_TASK_SET_HANDLE h)
{
    Guard g("HIMInitialize", cfp_of_adapter(h));
    HIM_UINT8 r = R.HIMInitialize(h);
    RESULT_OR(HIMInitialize, HIM_UINT8, r);
}
HIM_UINT32 t_SizeTarget(HIM_TASK_SET_HANDLE h)
{
    Guard g("HIMSizeTargetTSCB", cfp_of_adapter(h));
    return R.HIMSizeTargetTSCB(h);
}
HIM_UINT8 t_Needed(HIM_TASK_SET_HANDLE h, HIM_UINT16 i)
{
    Guard g("HIMCheckTargetTSCBNeeded", cfp_of_adapter(h));
    return R.HIMCheckTargetTSCBNeeded(h, i);
}
HIM_TASK_SET_HANDLE t_CreateTarget(HIM_TASK_SET_HANDLE h, HIM_UINT16 i, void *mem)
{
    Guard g("HIMCreateTargetTSCB", cfp_of_adapter(h));
    return R.HIMCreateTargetTSCB(h, i, mem);
}
void t_Disable(HIM_TASK_SET_HANDLE h)
{
    Guard g("HIMDisableIRQ", cfp_of_adapter(h));
    R.HIMDisableIRQ(h);
}
void t_Enable(HIM_TASK_SET_HANDLE h)
{
    Guard g("HIMEnableIRQ", cfp_of_adapter(h));
    R.HIMEnableIRQ(h);
}
HIM_UINT8 t_Poll(HIM_TASK_SET_HANDLE h)
{
    Guard g("HIMPollIRQ", cfp_of_adapter(h));
    return R.HIMPollIRQ(h);
}
HIM_UINT8 t_Front(HIM_TASK_SET_HANDLE h)
{
    Guard g("HIMFrontEndISR", cfp_of_adapter(h));
    HIM_UINT8 r = R.HIMFrontEndISR(h);
    RESULT_OR(HIMFrontEndISR, HIM_UINT8, r);
}
void t_Back(HIM_TASK_SET_HANDLE h)
{
    Guard g("HIMBackEndISR", cfp_of_adapter(h));
    // Above zero means this thread is already in a back end. That is counted for tests to inspect
    // and is not a violation.
    if (t_backend++ > 0) {
        std::lock_guard<std::mutex> lg(g_rig->m);
        g_rig->nested_backends++;
    }
    R.HIMBackEndISR(h);
    std::vector<std::uint16_t> events;
    {
        std::lock_guard<std::mutex> lg(g_rig->m);
        // Swapping the list out under the lock delivers each event once, even if handling one
        // leads to another back end, and leaves m free during the callbacks.
        events.swap(g_rig->backend_events);
    }
    auto *a = static_cast<SCSI_ADAPTER_TSCB *>(h);
    // Raised while the guard and t_backend are still held, so the driver sees these events as
    // coming from inside the back end.
    for (std::uint16_t e : events)
        a->osmFuncPtrs.OSMEvent(a->osmAdapterContext, e, nullptr);
    t_backend--;
}
void t_Queue(HIM_IOB *iob)
{
    u3hba_config_t *cfp = cfp_of_handle(iob->taskSetHandle);
    Guard g("HIMQueueIOB", cfp);
    // A dropped scan reaches neither on_queue nor the module and is never posted, which leaves the
    // driver's own timeout to end it.
    if (iob->function == HIM_FN_PROTOCOL_AUTO_CONFIG && cfp) {
        if (g_rig->scan_never_completes)
            return;
    }
    if (g_rig->on_queue && g_rig->on_queue(iob))
        return;
    R.HIMQueueIOB(iob);
}
HIM_UINT8 t_Validate(HIM_TASK_SET_HANDLE h)
{
    Guard g("HIMValidateTargetTSH", cfp_of_target(h));
    RESULT_OR(HIMValidateTargetTSH, HIM_UINT8, R.HIMValidateTargetTSH(h));
}
HIM_UINT8 t_Clear(HIM_TASK_SET_HANDLE h)
{
    Guard g("HIMClearTargetTSH", cfp_of_target(h));
    return R.HIMClearTargetTSH(h);
}
HIM_UINT8 t_ProfileAdapter(HIM_TASK_SET_HANDLE h, HIM_ADAPTER_PROFILE *p)
{
    Guard g("HIMProfileAdapter", cfp_of_adapter(h));
    HIM_UINT8 r = R.HIMProfileAdapter(h, p);
    int v;
    // This override is keyed by a profile field, not by an entry name, and is applied after the
    // module has filled the profile, which would otherwise overwrite it.
    if (forced("AP_AutoConfigTimeout", v))
        p->AP_AutoConfigTimeout = static_cast<HIM_UINT16>(v);
    return r;
}
HIM_UINT8 t_ProfileTarget(HIM_TASK_SET_HANDLE h, HIM_TARGET_PROFILE *p)
{
    Guard g("HIMProfileTarget", cfp_of_target(h));
    return R.HIMProfileTarget(h, p);
}
HIM_UINT8 t_AdjustTarget(HIM_TASK_SET_HANDLE h, HIM_TARGET_PROFILE *p)
{
    Guard g("HIMAdjustTargetProfile", cfp_of_target(h));
    return R.HIMAdjustTargetProfile(h, p);
}

} // namespace

void Rig::record(const char *name)
{
    std::lock_guard<std::mutex> g(m);
    // The calls A, A, B, A are kept as A, B, A, while counts gives 3 for A.
    if (calls.empty() || calls.back() != name)
        calls.push_back(name);
    counts[name]++;
}

Rig &Rig::get()
{
    if (!g_rig)
        g_rig = new Rig;
    return *g_rig;
}

// Clears the records without taking m, so no module call may be in progress. `real` is left alone
// because the link-time wrapper fills it again at each fetch.
void Rig::reset(const kh::Options &options)
{
    // Goes before slots.clear(), because add_adapter() gave the host raw pointers to those slots.
    kh::Host::get().reset(options);
    slots.clear();
    result.clear();
    backend_events.clear();
    scan_never_completes = false;
    mark_luns = true;
    on_queue = nullptr;
    minimum.clear();
    fail_allocs.clear();
    calls.clear();
    counts.clear();
    violations.clear();
    answers.clear();
    given.clear();
    nested_backends = 0;
    std::lock_guard<std::mutex> g(g_inside_m);
    g_inside.clear();
}

adsim::PciSlot &Rig::add_adapter(std::uint32_t pci_id, bool standard)
{
    adsim::ChipConfig c;
    c.pci_id = pci_id;
    c.external_scbs = standard ? 32 : 0;
    slots.push_back(std::make_unique<adsim::PciSlot>(c));
    // The slot sits behind a unique_ptr, so this pointer survives growth of the vector. The size
    // is taken after the push, giving 4 for the first adapter and 5 for the second.
    kh::Host::get().add_node(slots.back().get(), 0, static_cast<int>(slots.size()) + 3);
    return *slots.back();
}

int Rig::load()
{
    return kh::Host::get().load(&kh_module);
}
int Rig::unload()
{
    return kh::Host::get().unload();
}

// Answers null for an instance without soft state.
u3hba_config_t *Rig::cfp(int instance)
{
    auto *sp = static_cast<u3hba_soft_state_t *>(kh_get_soft_state(u3hba_state, instance));
    return sp ? sp->cfp : nullptr;
}

bool Rig::has_console(const std::string &text) const
{
    // The whole text must match, including trailing blanks and newlines, so expected messages have
    // to carry them too.
    for (auto &l : kh::Host::get().console())
        if (l.text == text)
            return true;
    return false;
}

std::string Rig::console_text() const
{
    std::string s;
    // The brackets make trailing blanks visible in failure output.
    for (auto &l : kh::Host::get().console())
        s += "[" + l.text + "]\n";
    return s;
}

} // namespace drvtest

using namespace drvtest;

extern "C" void __wrap__Z23SCSIGetFunctionPointersP13HIM_FUNC_PTRSj(HIM_FUNC_PTRS *t,
                                                                    HIM_UINT32 length)
{
    Rig &r = Rig::get();
    __real__Z23SCSIGetFunctionPointersP13HIM_FUNC_PTRSj(&r.real, sizeof r.real);
    // Starting from the full table lets entries without a replacement below go straight to the
    // module.
    HIM_FUNC_PTRS w = r.real;
    w.HIMGetNextHostDeviceType = t_GetNext;
    w.HIMCreateInitializationTSCB = t_CreateInit;
    w.HIMGetConfiguration = t_GetConfig;
    w.HIMSetConfiguration = t_SetConfig;
    w.HIMSizeAdapterTSCB = t_SizeAdapter;
    w.HIMCreateAdapterTSCB = t_CreateAdapter;
    w.HIMSetupAdapterTSCB = t_Setup;
    w.HIMCheckMemoryNeeded = t_CheckMem;
    w.HIMSetMemoryPointer = t_SetMem;
    w.HIMVerifyAdapter = t_Verify;
    w.HIMInitialize = t_Init;
    w.HIMSizeTargetTSCB = t_SizeTarget;
    w.HIMCheckTargetTSCBNeeded = t_Needed;
    w.HIMCreateTargetTSCB = t_CreateTarget;
    w.HIMDisableIRQ = t_Disable;
    w.HIMEnableIRQ = t_Enable;
    w.HIMPollIRQ = t_Poll;
    w.HIMFrontEndISR = t_Front;
    w.HIMBackEndISR = t_Back;
    w.HIMQueueIOB = t_Queue;
    w.HIMValidateTargetTSH = t_Validate;
    w.HIMClearTargetTSH = t_Clear;
    w.HIMProfileAdapter = t_ProfileAdapter;
    w.HIMProfileTarget = t_ProfileTarget;
    w.HIMAdjustTargetProfile = t_AdjustTarget;
    // Copies no more than the caller has room for; a shorter table receives just the leading
    // entries.
    std::memcpy(t, &w, length < sizeof w ? length : sizeof w);
}
