// Target front end: selection, task set, hold and release, scripted faults.
#include <algorithm>

#include "simscsi.h"

namespace simscsi
{

void Target::mapLun(uint8_t lun, std::shared_ptr<InMemoryDisk> disk)
{
    // Only the low six bits choose the slot, here and in every other lookup, so LUN 65 shares slot
    // 1.
    luns_[lun & 63] = std::move(disk);
    present = true;
}

InMemoryDisk *Target::lunDisk(uint8_t lun) const
{
    return luns_[lun & 63].get();
}

// Returns the first fault in list order whose filters all pass, and charges it here, so call this
// once per attempt. A positive times counts down, 0 means spent and a negative value never runs
// out. An onCommand of 0 and a negative opcode or lun match anything. The result points into
// faults_.
Fault *Target::match(uint8_t lun, uint8_t opcode, bool selection, uint32_t number)
{
    for (auto &f : faults_) {
        if (f.times == 0)
            continue;
        if ((f.kind == Fault::Kind::SelectionTimeout) != selection)
            continue;
        if (f.onCommand && f.onCommand != number)
            continue;
        if (f.opcode >= 0 && f.opcode != opcode)
            continue;
        if (f.lun >= 0 && f.lun != lun)
            continue;
        if (f.times > 0)
            --f.times;
        return &f;
    }
    return nullptr;
}

bool Target::select(uint8_t lunHint, uint8_t opcodeHint)
{
    ++selections;
    bool answered = present;
    // start() has not counted this command yet, so the number it would get is commands_ + 1. With
    // four commands behind it, a selection fault set for command 5 fires here.
    if (answered && match(lunHint, opcodeHint, true, commands_ + 1)) {
        ++commands_; // the failed attempt uses up its command number
        answered = false;
        msg.reset(); // off the bus: it comes back with no agreement
    }
    if (!answered && onNoAnswer)
        onNoAnswer();
    return answered;
}

size_t Target::heldCount() const
{
    return size_t(
        std::count_if(tasks_.begin(), tasks_.end(), [](const auto &t) { return t->held; }));
}

// Checks run in a fixed order: queue depth, unit attention, scripted fault, then the command
// itself. A return from the first two comes before match(), so a waiting fault keeps its count.
void Target::execute(Task &t)
{
    const auto &cdb = t.req.cdb;
    uint8_t lun = t.req.lun & 63;
    uint8_t op = cdb.empty() ? 0xff : cdb[0];
    // start() has already added this task to tasks_, hence the strict comparison: with a depth of
    // 4 the fourth task runs and the fifth is refused. A depth of 0 turns the limit off, and
    // untagged tasks are exempt.
    if (t.req.tagged && queueDepth && tasks_.size() > queueDepth) {
        t.status = kTaskSetFull;
        return;
    }
    // The condition is reported once per LUN. The flag drops and the sense stays in sense_ for a
    // later REQUEST SENSE.
    if (unitAttention_[lun] && op != 0x12 && op != 0x03) { // INQUIRY and REQUEST SENSE pass
        unitAttention_[lun] = false;
        sense_[lun] = fixedSense(0x06, 0x29, 0x00); // POWER ON, RESET, OR BUS DEVICE RESET OCCURRED
        t.status = kCheckCondition;
        return;
    }
    Fault *f = match(lun, op, false, commands_);
    if (f) {
        switch (f->kind) {
        case Fault::Kind::CheckCondition:
            sense_[lun] = f->sense.empty() ? fixedSense(0x0b, 0, 0) : f->sense;
            t.status = kCheckCondition;
            return;
        case Fault::Kind::Busy:
            t.status = kBusy;
            return;
        case Fault::Kind::TaskSetFull:
            t.status = kTaskSetFull;
            return;
        case Fault::Kind::ReservationConflict:
            t.status = kReservationConflict;
            return;
        // The remaining kinds change a result that must exist first, so the command runs normally
        // and they are applied further down.
        default:
            break;
        }
    }
    if (op == 0x03) { // REQUEST SENSE: the sense left pending, or NO SENSE
        t.dataIn = sense_[lun].empty() ? fixedSense(0, 0, 0) : sense_[lun];
        // Pending sense is handed out once. It is cleared even when the allocation length in CDB
        // byte 4 cuts the reply short or to nothing.
        sense_[lun].clear();
        t.dataIn.resize(std::min<size_t>(t.dataIn.size(), cdb.size() > 4 ? cdb[4] : 0));
        t.status = kGood;
    } else if (op == 0xa0) { // REPORT LUNS
        std::vector<uint8_t> d(8, 0);
        for (unsigned l = 0; l < 64; ++l) {
            if (!luns_[l])
                continue;
            d.insert(d.end(), {0, uint8_t(l), 0, 0, 0, 0, 0, 0});
        }
        // The length leaves out the 8-byte header: two mapped LUNs make 24 bytes and a list length
        // of 16. It is stored before the cut to the allocation length, so a short reply still
        // tells the initiator how much there is.
        uint32_t listLen = uint32_t(d.size() - 8);
        d[0] = uint8_t(listLen >> 24);
        d[1] = uint8_t(listLen >> 16);
        d[2] = uint8_t(listLen >> 8);
        d[3] = uint8_t(listLen);
        uint32_t alloc =
            cdb.size() >= 10 ? uint32_t(cdb[6]) << 24 | cdb[7] << 16 | cdb[8] << 8 | cdb[9] : 0;
        d.resize(std::min<size_t>(d.size(), alloc));
        t.dataIn = std::move(d);
        t.status = kGood;
    } else {
        std::vector<uint8_t> sense;
        t.status = executeDisk(luns_[lun].get(), cdb, t.dataIn, t.outWanted, sense);
        // An absent LUN answers with the target's own version, as devices do.
        if (op == 0x12 && !luns_[lun] && luns_[0] && t.dataIn.size() > 2)
            t.dataIn[2] = luns_[0]->inquiryVersion;
        if (t.status == kCheckCondition)
            sense_[lun] = std::move(sense);
    }
    // Only a command that succeeded is turned into a check. Its data stays in dataIn, so the
    // initiator sees the transfer and then the bad status.
    if (f && f->kind == Fault::Kind::CheckAfterData && t.status == kGood) {
        sense_[lun] = f->sense.empty() ? fixedSense(0x0b, 0, 0) : f->sense;
        t.status = kCheckCondition;
    }
    // A good status for a command that expects data is provisional until finishOut() has stored
    // that data. This comes after the check above, so a status already turned bad is not deferred.
    if (t.status == kGood && t.outWanted)
        t.statusDeferred = true;
    if (f && f->kind == Fault::Kind::ShortTransfer) {
        if (t.outWanted)
            t.outWanted = std::min(t.outWanted, f->count);
        else
            t.dataIn.resize(std::min<size_t>(t.dataIn.size(), f->count));
    } else if (f && f->kind == Fault::Kind::LongTransfer) {
        if (t.outWanted) {
            t.outWanted = std::max(t.outWanted, f->count);
        } else {
            size_t had = t.dataIn.size();
            t.dataIn.resize(std::max<size_t>(had, f->count));
            // The filler depends on the byte's index, so surplus bytes can be told from a run of
            // zeros: index 512 gives 0xa5 and 513 gives 0xa4.
            for (size_t i = had; i < t.dataIn.size(); ++i)
                t.dataIn[i] = uint8_t(0xa5 ^ i);
        }
    }
}

// The returned task belongs to tasks_ and lives until finish(), message() or busReset() drops it.
// Later starts do not move it, because the vector holds pointers.
Task *Target::start(const TaskRequest &req)
{
    // Counted before execute(), so faults see command numbers that begin at 1.
    ++commands_;
    tasks_.push_back(std::make_unique<Task>());
    Task *t = tasks_.back().get();
    t->req = req;
    maxConcurrent = std::max(maxConcurrent, tasks_.size());
    execute(*t);
    log.push_back({req.lun, req.tagged, req.tagMsg, req.tag, req.cdb, t->status});
    // Refusals (BUSY, TASK SET FULL) come at once; anything else may disconnect first.
    if (hold_ && req.mayDisconnect && t->status != kBusy && t->status != kTaskSetFull)
        t->held = true;
    return t;
}

void Target::finishOut(Task &t, std::span<const uint8_t> data)
{
    InMemoryDisk *d = luns_[t.req.lun & 63].get();
    t.status = d ? storeDisk(*d, t.req.cdb, data) : kCheckCondition;
    t.statusDeferred = false;
    if (!log.empty()) {
        // Tags can repeat over time, so the search runs from the newest entry and corrects only
        // the first one with the same tag and CDB.
        for (auto it = log.rbegin(); it != log.rend(); ++it)
            if (it->tag == t.req.tag && it->cdb == t.req.cdb) {
                it->status = t.status;
                break;
            }
    }
}

// ready_ holds raw pointers to tasks owned by tasks_, so a task has to leave both. The pointer is
// dead after this call.
void Target::finish(Task *t)
{
    std::erase_if(ready_, [t](Task *r) { return r == t; });
    std::erase_if(tasks_, [t](const auto &p) { return p.get() == t; });
}

void Target::setHold(bool on)
{
    hold_ = on;
    if (on)
        return;
    for (auto &t : tasks_)
        if (t->held) {
            t->held = false;
            t->ready = true;
            ready_.push_back(t.get());
        }
}

// k counts held tasks only, from 0 in arrival order. With A held, B not held and C held, k = 1
// releases C.
bool Target::releaseAt(size_t k)
{
    for (auto &t : tasks_) {
        if (!t->held)
            continue;
        if (k--)
            continue;
        t->held = false;
        t->ready = true;
        ready_.push_back(t.get());
        return true;
    }
    return false;
}

// The task leaves the queue but stays in tasks_, still counting towards the queue depth, until
// finish().
Task *Target::takeReady()
{
    if (ready_.empty())
        return nullptr;
    Task *t = ready_.front();
    ready_.pop_front();
    t->ready = false;
    return t;
}

// ABORT TAG (0x0d) ends one task, ABORT (0x06) the tasks of one LUN, and BUS DEVICE RESET (0x0c)
// all of them. The task pointers in the result refer to destroyed tasks, so they serve for
// comparison only.
std::vector<Target::Ended> Target::message(uint8_t byte, Task *task, uint8_t lun)
{
    messages.push_back(byte);
    std::vector<Ended> ended;
    for (auto &t : tasks_) {
        bool hit = (byte == 0x0d && t.get() == task) || (byte == 0x06 && t->req.lun == lun) ||
                   byte == 0x0c;
        if (hit)
            ended.push_back({t.get(), t->req.lun, t->req.tagged});
    }
    // Done in a second pass because finish() erases from tasks_, which the loop above is still
    // walking.
    for (const Ended &e : ended)
        finish(const_cast<Task *>(e.task));
    if (byte == 0x0c) {
        ++deviceResets;
        msg.reset();
        for (auto &s : sense_)
            s.clear();
        armUnitAttention();
    }
    return ended;
}

const DataFault *Target::dataInFault(Task &t)
{
    // A task takes at most one data fault, so a repeated call for it returns null.
    if (t.dataFaulted)
        return nullptr;
    const Agreement &a = msg.agreement;
    const uint8_t op = t.req.cdb.empty() ? 0xff : t.req.cdb[0];
    for (auto &f : dataFaults) {
        if (f.times == 0)
            continue;
        if (f.opcode >= 0 && f.opcode != op)
            continue;
        if (f.lun >= 0 && f.lun != t.req.lun)
            continue;
        if (f.onlyDt && !a.dt)
            continue;
        if (f.onlyWide && !a.wide)
            continue;
        // A smaller period is a faster transfer, and an offset of 0 never counts as fast.
        if (f.fasterThan && !(a.offset && a.period < f.fasterThan))
            continue;
        // Used up only by transfers that passed every filter above: a skip of 2 lets two matches
        // through and hits the third.
        if (f.skip) {
            --f.skip;
            continue;
        }
        if (f.times > 0)
            --f.times;
        if (f.kind == DataFault::Kind::Corrupt && f.byte < t.dataIn.size())
            t.dataIn[f.byte] ^= 0xff;
        ++dataFaultsHit;
        t.dataFaulted = true;
        return &f;
    }
    return nullptr;
}

void Target::armUnitAttention()
{
    // Every flag is rewritten, so unmapped LUNs, or all LUNs when the option is off, lose an old
    // one.
    for (unsigned l = 0; l < 64; ++l)
        unitAttention_[l] = unitAttentionAfterReset && luns_[l];
}

// Tasks vanish without a list of what ended, unlike message(), so callers must drop any Task
// pointers they hold.
void Target::busReset()
{
    ++resets;
    msg.reset();
    tasks_.clear();
    ready_.clear();
    for (auto &s : sense_)
        s.clear();
    armUnitAttention();
}

} // namespace simscsi
