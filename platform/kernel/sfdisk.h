// A small disk target driver over the SCSI framework: attaches and probes
// targets, builds READ(10)/WRITE(10)/TEST UNIT READY/INQUIRY or raw CDB
// packets (tagged or polled), moves on to the next window of a large
// transfer, and passes abort, reset, capabilities and quiesce through.
//
// Its completion routine is the framework's trampoline and checks the
// contract of a host adapter: exactly one callback per started interrupt-
// driven packet, none for a polled one, and no kernel mutex held while it
// runs. Breaches are kept in violations().
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "sf.h"

namespace sfdisk
{

enum class Op { read, write, tur, inquiry, raw };

struct Disk {
    sf_device *sd = nullptr;
    int target = 0, lun = 0, probe = -1;
};

struct Request {
    Disk *disk = nullptr;
    Op op = Op::read;
    sf_pkt *pkt = nullptr;
    kh_buf buf{};
    std::uint32_t lba = 0;
    std::size_t moved = 0;  // bytes of earlier bindings, already transferred
    std::size_t mapped = 0; // bytes covered up to the end of the current binding
    long bind_resid = 0;    // the packet's residual right after the last binding
    bool polled = false;
    // Filled on completion (callback or polled return).
    std::mutex m;
    std::condition_variable cv;
    int callbacks = 0;
    bool started = false, done = false;
    std::uint8_t reason = 0, status = 0;
    unsigned state = 0, statistics = 0;
    long resid = 0;
    std::uint8_t sense[20]{};
    void (*on_done)(Request *) = nullptr; // optional, called from the trampoline
    void *user = nullptr;
};

struct Params {
    unsigned flags = SF_FLAG_STAG; // tag flags and/or SF_FLAG_NOINTR
    int time = 30;
    int init_flags = 0; // SF_PKT_CONSISTENT, SF_PKT_DMA_PARTIAL
    sf_callback_t wait = SF_SLEEP_FUNC;
    std::vector<std::uint8_t> cdb; // Op::raw
};

Disk *attach(kh_dev_t *hba, int target, int lun); // null when target init refuses
void detach(Disk *d);

// A packet for `bytes` of `data` at `lba`; null when the driver refuses it.
Request *make(Disk *d, Op op, std::uint32_t lba, void *data, std::size_t bytes,
              const Params &p = {});
// Starts it (resets its completion record); answers the transport's result.
int start(Request *r);
// Waits for the completion: deterministic mode pumps the host, threaded
// mode sleeps. False when `timeout_ns` of host time pass first.
bool wait(Request *r, std::uint64_t timeout_ns);
// The next window or cookies of the same buffer: re-initialises the packet
// and points the CDB at what is left. False when the driver refuses.
bool next(Request *r);
void sync(Request *r);
void destroy(Request *r);

int abort(Disk *d, Request *r); // r null: the adapter picks its last
int reset(Disk *d, int level);
int getcap(Disk *d, const char *cap, int whom);
int setcap(Disk *d, const char *cap, int value, int whom);
int quiesce(kh_dev_t *hba);
int unquiesce(kh_dev_t *hba);

std::vector<std::string> violations();
void clear_violations();
long callbacks_total();

} // namespace sfdisk
