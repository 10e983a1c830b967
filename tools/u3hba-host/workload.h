// Workloads of u3hba-host over the disk target driver: a scripted tour of
// the I/O path and its recovery, and a threaded read-back stress.
#pragma once

#include <atomic>
#include <functional>
#include <string>

#include "khost.h"
#include "pcislot.h"

namespace u3hbahost
{

struct WorkloadEnv {
    kh::Host &host;
    adsim::PciSlot &slot;
    int instance;
    std::function<void(const std::string &)> emit;
    const std::atomic<long> &interrupts; // front-end calls of the module
};

// Both answer whether every request met its expectation.
bool run_workload(WorkloadEnv &env);
bool run_stress(WorkloadEnv &env, int threads, long requests, unsigned seed);

} // namespace u3hbahost
