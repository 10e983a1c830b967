// Every entry of the module's table, wrapped so that the callbacks one
// outermost entry call makes can be counted: the module's waits are all
// bounded, so an entry call that keeps calling back is a wait that is not.
#include <type_traits>

#include "testosm.h"

namespace testosm
{

// Entry calls now on the stack; above 1 when an entry is called from within another.
int entryDepth = 0;
// Goes up by one for each outermost entry call, which lets TestOsm::count tell one call from the
// next.
std::uint64_t entryEpoch = 0;
void (*violationSink)(const std::string &) = nullptr;

namespace
{

// An entry nested in another raises the depth to 2 but keeps the epoch, so its callbacks count
// towards the outer call. Copying is deleted because a copy would lower the depth twice.
struct EntryScope {
    EntryScope()
    {
        if (entryDepth++ == 0)
            ++entryEpoch;
    }
    ~EntryScope() { --entryDepth; }
    EntryScope(const EntryScope &) = delete;
    EntryScope &operator=(const EntryScope &) = delete;
};

template <auto Field, typename F> struct Guard;
// Keyed on the field as well as the signature, so that two slots of the same type keep separate
// next pointers. These are static: every table that is wrapped shares them.
template <auto Field, typename R, typename... A> struct Guard<Field, R (*)(A...)> {
    static inline R (*next)(A...) = nullptr;
    static R call(A... a)
    {
        EntryScope s;
        return next(a...);
    }
};

template <auto Field> void wrap(HIM_FUNC_PTRS &t)
{
    using F = std::remove_reference_t<decltype(t.*Field)>;
    // Empty slots stay empty. Wrapping a slot twice would make next point to call itself and
    // recurse without end.
    if (!(t.*Field) || t.*Field == &Guard<Field, F>::call)
        return;
    Guard<Field, F>::next = t.*Field;
    t.*Field = &Guard<Field, F>::call;
}

template <auto... Fields> void wrapAll(HIM_FUNC_PTRS &t)
{
    (wrap<Fields>(t), ...);
}

} // namespace

// The table must be filled before this runs, since an entry stored later would replace its
// wrapper.
void guardEntries(HIM_FUNC_PTRS &t)
{
    using T = HIM_FUNC_PTRS;
    wrapAll<&T::HIMGetNextHostDeviceType, &T::HIMCreateInitializationTSCB, &T::HIMGetConfiguration,
            &T::HIMSetConfiguration, &T::HIMSizeAdapterTSCB, &T::HIMCreateAdapterTSCB,
            &T::HIMSetupAdapterTSCB, &T::HIMCheckMemoryNeeded, &T::HIMSetMemoryPointer,
            &T::HIMVerifyAdapter, &T::HIMInitialize, &T::HIMSizeTargetTSCB,
            &T::HIMCheckTargetTSCBNeeded, &T::HIMCreateTargetTSCB, &T::HIMDisableIRQ,
            &T::HIMEnableIRQ, &T::HIMPollIRQ, &T::HIMFrontEndISR, &T::HIMBackEndISR,
            &T::HIMQueueIOB, &T::HIMPowerEvent, &T::HIMValidateTargetTSH, &T::HIMClearTargetTSH,
            &T::HIMSaveState, &T::HIMRestoreState, &T::HIMProfileAdapter,
            &T::HIMReportAdjustableAdapterProfile, &T::HIMAdjustAdapterProfile,
            &T::HIMProfileTarget, &T::HIMReportAdjustableTargetProfile, &T::HIMAdjustTargetProfile,
            &T::HIMGetNVSize, &T::HIMGetNVOSMSegment, &T::HIMPutNVData, &T::HIMGetNVData,
            &T::HIMProfileNexus, &T::HIMClearNexusTSH, &T::HIMProfileNode,
            &T::HIMReportAdjustableNodeProfile, &T::HIMAdjustNodeProfile, &T::HIMSetOSMNodeContext>(
        t);
}

// Without a sink the violations stay in the chip; with one they are cleared once passed on, so
// none is reported twice.
void reportViolations(adsim::Chip &chip, const char *who)
{
    if (!violationSink)
        return;
    for (const std::string &v : chip.violations)
        violationSink(std::string(who) + ": " + v);
    chip.violations.clear();
}

void TestOsm::count()
{
    ++callbacks;
    if (entryDepth == 0)
        return;
    // The first callback of a new outermost call restarts the count.
    if (epoch_ != entryEpoch) {
        epoch_ = entryEpoch;
        inEntry_ = 0;
    }
    // Equality, not greater-or-equal, gives one violation per outermost call however long it goes
    // on.
    if (++inEntry_ == entryCallbackBound)
        chip->violation("one entry call made " + std::to_string(entryCallbackBound) +
                        " callbacks: a wait without a bound");
}

} // namespace testosm
