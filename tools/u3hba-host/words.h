// The workload words of u3hba-host that name single requests and the task
// management around them: write, read (verified), tur, inquiry, hold,
// release, abort, reset, quiesce, unquiesce, mixed. A request record is
// printed when its request completes, so a record follows the console
// messages that came before its completion.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "khost.h"
#include "pcislot.h"
#include "sfdisk.h"

namespace u3hbahost
{

// The `request` record: adapter= id= lun= op= reason= state= statistics=
// status= resid= cookies= windows= verify=.
std::string request_record(int adapter, int id, int lun, const char *op, const sfdisk::Request &r,
                           long cookies, long windows, const char *verify);
const char *op_name(sfdisk::Op op);
// A whole decimal or 0x-hex number within [lo, hi].
bool number(const std::string &s, long lo, long hi, long &out);
// Whether `w` names a workload word (of the session or of the program).
bool known_word(const std::string &w);

class Session
{
  public:
    using Emit = std::function<void(const std::string &)>;
    Session(kh::Host &host, std::vector<adsim::PciSlot *> slots, Emit emit);
    ~Session();
    // Runs one word split at ':'; answers 2 for a word it does not know or a
    // malformed one (with a message on stderr), 0 otherwise.
    int run(const std::vector<std::string> &word);
    // Waits for what is outstanding on adapter `a` (all when -1) and lets its
    // targets go; answers false when something never completed.
    bool finish(int a = -1);
    long requests() const { return requests_; }
    long failures() const { return failures_; }

  private:
    struct Pending;
    struct Key {
        int a, id, lun;
        auto operator<=>(const Key &) const = default;
    };
    sfdisk::Disk *disk(int a, int id, int lun);
    int io(int a, int id, int lun, sfdisk::Op op, std::uint32_t lba, long blocks, long cookies,
           int time, bool polled);
    static void completed(sfdisk::Request *r);
    void report(Pending &p);
    bool settle(Pending &p);

    kh::Host &host_;
    std::vector<adsim::PciSlot *> slots_;
    Emit emit_;
    std::map<Key, sfdisk::Disk *> disks_;
    std::vector<std::unique_ptr<Pending>> pending_;
    std::map<std::tuple<int, int, int, std::uint32_t>, std::vector<std::uint8_t>>
        written_; // block contents
    std::atomic<long> requests_{0}, failures_{0};
    unsigned serial_ = 0;
};

} // namespace u3hbahost
