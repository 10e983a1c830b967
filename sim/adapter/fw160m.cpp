// Behavioural firmware: SCB fetch, execution queue, selection, data through
// the scatter-gather list, status, done queue, for both 160m modes.
#include "fw160m.h"

#include <algorithm>
#include <cstring>

namespace simadapter
{

namespace
{

// Registers this code drives (offsets of the chip's register window).
constexpr uint8_t rSCSISEQ = 0x00, rSCSISIG = 0x03, rBUSDATA = 0x06, rSSTAT0 = 0x0b, rSSTAT1 = 0x0c,
                  rSSTAT2 = 0x0d, rBUSLINES = 0x12, rHOSTADDR0 = 0x14, rSCBPTR = 0x90,
                  rFIFOSTAT = 0x94, rSCBDMAPTR = 0xf1, rHNEWQOFF = 0xf4, rSNEWQOFF = 0xf6,
                  rSDONEQOFF = 0xf8, rQOFFCTL = 0xfa, rSIMODE1 = 0x11, rDMAHOSTADDR = 0xe0,
                  rSCBDMACTL = 0xee, rSGDMACTL = 0xeb;
// Scratch register holding the head of the sequencer done queue. It is used by Standard mode while
// stalls.lazyPost holds completions back; entries link through byte 5 of each SCB and 0xff ends
// the list.
constexpr uint8_t kStdDoneHead = 0x38;
// kMsgOut and kMsgIn are phase codes in the top three bits of SCSISIG, and kAtn is a bit in the
// same register. kReq and kBusFree belong to SSTAT1, with kBusFree also used as the enable bit in
// SIMODE1.
constexpr uint8_t kMsgOut = 0xa0, kMsgIn = 0xe0, kAtn = 0x10, kReq = 0x01, kBusFree = 0x08;
// The Standard execution queue is a linked list of SCB numbers between kStdExeHead and
// kStdExeTail, chained through byte 5. kSwpBta is the first of a row of registers with one
// busy-target byte per target ID.
constexpr uint8_t kStdQNewBase = 0x20, kStdExeHead = 0x36, kStdExeTail = 0x37, kSwpScbBase = 0x20,
                  kSwpFlags = 0x4d, kSwpBta = 0x70;

// Interrupt codes sit in the high nibble; seqint() ORs in the SEQINT bit, so 0x30 reaches the host
// as 0x31.
constexpr uint8_t kSeqintCheckLength = 0x30, kSeqintCheckCondition = 0x50, kScsiDatlImage = 0x9c;

// Reads n bytes, at most 8, lowest address least significant, starting from the top byte: {0x34,
// 0x12} gives 0x12, then 0x1234.
uint64_t le(const uint8_t *p, int n)
{
    uint64_t v = 0;
    for (int i = n - 1; i >= 0; --i)
        v = v << 8 | p[i];
    return v;
}
// Stores the low n bytes of v and drops the rest. writeResidual() relies on that when it splits a
// 64-bit address into two 4-byte fields.
void putLe(uint8_t *p, uint64_t v, int n)
{
    for (int i = 0; i < n; ++i)
        p[i] = uint8_t(v >> (8 * i));
}
// SCSI statuses that complete through the done queue without stopping for the host: GOOD,
// CONDITION MET, INTERMEDIATE and INTERMEDIATE-CONDITION MET.
bool goodLike(uint8_t s)
{
    return s == 0x00 || s == 0x04 || s == 0x10 || s == 0x14;
}

} // namespace

Firmware160m::Firmware160m(FirmwarePort &port, Mode mode) : port_(port), mode_(mode) {}

// Picks the table that lets one body of code serve both modes. It mixes byte offsets inside a
// 64-byte SCB with scratch register numbers, and the values bind to Layout's members by position,
// so a member added or moved there must be matched in both rows.
const Firmware160m::Layout &Firmware160m::lay() const
{
    static const Layout kStd = {0,  1,  2,  3,  6,    7,    8,    16,   40,   48,   5,
                                16, 21, 22, 12, 0x3a, 0x28, 0x34, 0x35, 0x3c, 0x3d, 0x4d};
    static const Layout kSwp = {38, 12, 13, 36, 14,   15,   16,   24,   0,    8,    11,
                                24, 28, 29, 20, 0x28, 0x29, 0x35, 0x38, 0x39, 0x3a, 0x4c};
    return mode_ == Mode::Standard ? kStd : kSwp;
}

// Assembles a 64-bit value, such as a queue's bus address, from eight consecutive one-byte
// registers, least significant first. setScratch64() is its inverse.
uint64_t Firmware160m::scratch64(uint8_t reg)
{
    uint8_t b[8];
    for (int i = 0; i < 8; ++i)
        b[i] = port_.getReg(uint8_t(reg + i));
    return le(b, 8);
}

void Firmware160m::setScratch64(uint8_t reg, uint64_t v)
{
    for (int i = 0; i < 8; ++i)
        port_.setReg(uint8_t(reg + i), uint8_t(v >> (8 * i)));
}

// Forgets the firmware's own bookkeeping: stop state, parked SCBs, continuation, and the
// disconnected and blocked lists. Registers, SCB RAM, stalls and inject are left as they are.
void Firmware160m::reset()
{
    stopped_ = false;
    atn_ = false;
    iwr_ = {};
    waiting_ = {};
    channel_ = {};
    lazyPending_ = false;
    connected_ = false;
    cont_ = Cont::None;
    pcWritten_ = false;
    disconnected_.clear();
    blocked_.clear();
    overrunSurplus_ = 0;
    conn_ = Conn{};
}

// The bus and the firmware are reset together because conn_ and disconnected_ hold pointers to
// tasks of the targets; reset() drops them so that later steps cannot use them.
void Firmware160m::scsiBusReset()
{
    port_.scsiBus().reset();
    reset();
}

// Records the new program counter and nothing more. run() acts on it when the sequencer is no
// longer paused, so of several writes before that the last one counts.
void Firmware160m::pcWritten(uint16_t instruction)
{
    pcWritten_ = true;
    pc_ = instruction;
}

// ---- busy-target table ----

uint8_t Firmware160m::btaIndex(uint8_t id, uint8_t lun)
{
    // SCB RAM that never aliases (256 SCBs) is the multi-LUN layout.
    if (mode_ == Mode::Standard && port_.scbRamCount() >= 256)
        return uint8_t(id | (lun << 4));
    // The LUN is ignored here, so all LUNs of a target share one entry. In the multi-LUN layout
    // above, target 3 with LUN 2 has its own entry, 0x23.
    return id;
}

// An entry of 0xff means free. An entry holding the asking SCB's own number does not block it:
// with 7 stored, SCB 7 may go and SCB 9 must wait.
bool Firmware160m::btaBusy(uint8_t id, uint8_t lun, uint8_t scb)
{
    uint8_t v = mode_ == Mode::Standard ? port_.scbRam(btaIndex(id, lun))[63]
                                        : port_.getReg(uint8_t(kSwpBta + id));
    return v != 0xff && v != scb;
}

// Callers store the SCB number when an untagged command starts and 0xff when it ends. Tagged
// commands are kept out by the callers, not by a check here.
void Firmware160m::btaSet(uint8_t id, uint8_t lun, uint8_t v)
{
    if (mode_ == Mode::Standard)
        port_.scbRam(btaIndex(id, lun))[63] = v;
    else
        port_.setReg(uint8_t(kSwpBta + id), v);
}

// ---- the sequencer's main loop ----

void Firmware160m::stopAt(uint16_t allowedEntries)
{
    // Bit i of allowedEntries permits a restart at instruction i; 0x000d allows 0, 2 and 3. Zero
    // means the host is expected to resume in place, and then SCBPTR must be unchanged, so callers
    // set SCBPTR before they stop.
    stopped_ = true;
    restartEntries_ = allowedEntries;
    stopScbptr_ = port_.getReg(rSCBPTR);
}

// Compares how the host let the sequencer go with what the last stop asked for. It reports
// findings and nothing else; run() carries on the same way afterwards. pcWritten_ is left set for
// run() to consume.
void Firmware160m::checkResume()
{
    if (!stopped_)
        return;
    stopped_ = false;
    if (pcWritten_) {
        // The idle loop is where every recovery restarts; any other entry must
        // be one the stop allows.
        if (restartEntries_ && pc_ != 0 && !(pc_ < 16 && (restartEntries_ >> pc_) & 1))
            port_.finding("the host restarted the sequencer at instruction " + std::to_string(pc_) +
                          ", which this stop does not allow");
        // A written program counter ends the check, so SCBPTR is not compared after a restart.
        return;
    }
    // A non-zero mask demands a restart, as after the non-good status stop, so resuming without
    // writing the program counter is reported.
    if (restartEntries_)
        port_.finding("the host resumed the sequencer in place where it must restart it");
    else if (port_.getReg(rSCBPTR) != stopScbptr_)
        port_.finding("the host resumed the sequencer in place with SCBPTR " +
                      std::to_string(port_.getReg(rSCBPTR)) + " instead of " +
                      std::to_string(stopScbptr_));
}

// Tells whether a number is still in use before fetchOne() loads a new SCB under it: connected,
// disconnected, blocked behind a busy target, or linked in the Standard execution queue.
bool Firmware160m::holds(uint8_t scb)
{
    if (connected_ && conn_.scb == scb)
        return true;
    if (disconnected_.count(scb))
        return true;
    if (std::find(blocked_.begin(), blocked_.end(), scb) != blocked_.end())
        return true;
    if (mode_ == Mode::Standard) {
        uint8_t cur = port_.getReg(kStdExeHead);
        // The walk stops after 256 links, the number of distinct SCB numbers, so a list that loops
        // back on itself cannot hang it.
        for (int guard = 0; cur != 0xff && guard < 256; ++guard) {
            if (cur == scb)
                return true;
            cur = port_.scbRam(cur)[5];
        }
    }
    return false;
}

// The main loop does one step per round and starts again from the top, so the order of the checks
// is the priority: leftover continuation, delayed completions, injected stops, parked SCBs, the
// connected command, reselection, queued commands, and last a new fetch. It ends when the port
// reports a pause or when no step finds work.
void Firmware160m::run()
{
    // Leaving before checkResume() keeps a recorded program counter and the stop state for the
    // call that comes after the pause.
    if (port_.paused())
        return;
    checkResume();
    if (pcWritten_) {
        pcWritten_ = false;
        if (pc_ == 0) { // idle loop: the host finished whatever was connected
            if (connected_ && conn_.task)
                port_.scsiBus()[conn_.id].finish(conn_.task);
            // cont_ is dropped below, so the cleanup that the AfterSelTimeout case would have
            // done, withdrawing the failed selection, has to be done here for a restart at the
            // idle loop.
            if (cont_ == Cont::AfterSelTimeout) {
                port_.setReg(lay().waitingScb, 0xff);
                port_.setReg(rSCSISEQ, port_.getReg(rSCSISEQ) & ~0x40);
            }
            connected_ = false;
            cont_ = Cont::None;
            port_.setReg(lay().activeScb, 0xff);
        }
    }
    // The limit of 1,048,576 rounds bounds a call in which some step keeps reporting progress.
    for (int guard = 0; guard < 1 << 20 && !port_.paused(); ++guard) {
        // A continuation finishes what the last stop interrupted, before any new work. Where the
        // next step may store its own continuation, cont_ is cleared first, or the new value would
        // be lost.
        switch (cont_) {
        case Cont::None:
            break;
        // connect() leaves WaitingScb and the selection bit set on a timeout, so the host can see
        // during the stop which SCB failed. They are withdrawn once it resumes.
        case Cont::AfterSelTimeout:
            port_.setReg(lay().waitingScb, 0xff);
            port_.setReg(rSCSISEQ, port_.getReg(rSCSISEQ) & ~0x40);
            cont_ = Cont::None;
            continue;
        // pendingUnderrun_ was cleared before the stop, so this second pass through statusPhase()
        // goes on to the status byte.
        case Cont::StatusAfterUnderrun:
            cont_ = Cont::None;
            statusPhase();
            continue;
        // Here cont_ must be cleared late: sxfrctl1Written() does nothing unless it still reads
        // OverrunBucket.
        case Cont::OverrunBucket:
            if (overrunSurplus_)
                sxfrctl1Written(0x80); // the host never drained it: the chip does
            // Takes back the phase-mismatch bit that draining the surplus raised, before the
            // status phase begins.
            port_.setReg(rSSTAT1, port_.getReg(rSSTAT1) & ~0x10);
            cont_ = Cont::None;
            statusPhase();
            continue;
        // busDataRead() needs cont_ unchanged to recognise the acknowledge, so it is cleared after
        // the call. A null task means the host already took the byte. Nothing goes to the done
        // queue here; the stop with code 0x50 told the host about this SCB.
        case Cont::AwaitStatusAck:
            if (conn_.task)
                busDataRead(); // unpaused without an acknowledge
            cont_ = Cont::None;
            endConnection();
            continue;
        case Cont::SpecialMessageOut: {
            cont_ = Cont::None;
            const uint8_t *scb = port_.scbRam(conn_.slot);
            sendAbort(scb[lay().sgPointer + 1]); // special_info
            continue;
        }
        // busDataRead() moves the phase to MESSAGE OUT when ATN is up, so any other phase here
        // means the host did not raise ATN or did not take the byte. The abort goes out either
        // way: 0x0d for a tagged task, 0x06 for an untagged one.
        case Cont::AbortReselected:
            cont_ = Cont::None;
            if ((port_.getReg(rSCSISIG) & 0xe0) != kMsgOut)
                port_.finding("an aborted SCB's reselection went on without MESSAGE OUT");
            sendAbort(conn_.task && conn_.task->req.tagged ? 0x0d : 0x06);
            continue;
        // The command ended with the unexpected bus free. Its task is released and the connection
        // closed without posting a completion.
        case Cont::BusFreeDropped:
            cont_ = Cont::None;
            if (conn_.task)
                port_.scsiBus()[conn_.id].finish(conn_.task);
            conn_.task = nullptr;
            endConnection();
            continue;
        // Clears the DMA bit that injectStop() set. If a command is connected, the following
        // rounds carry it into its data phase.
        case Cont::InjectedStop:
            cont_ = Cont::None;
            port_.setReg(rSGDMACTL, port_.getReg(rSGDMACTL) & ~0x08);
            continue;
        // The command was held in pendingReq_ while the host dealt with the message; its task
        // starts at the target only now.
        case Cont::CdbMessage:
            cont_ = Cont::None;
            beginTask(conn_.scb, conn_.slot, conn_.id, std::move(pendingReq_));
            continue;
        case Cont::Message:
            messageResume();
            continue;
        }
        // Waits for the stall to be lifted: with lazyPost still set, postDone() would put each SCB
        // straight back on the queue being emptied.
        if (lazyPending_ && !stalls.lazyPost) {
            flushLazy();
            continue;
        }
        if (!connected_ &&
            inject.seqintCode == 0xa0) { // the idle-loop break code, nothing connected
            // The injection is used up before the stop, so it fires once.
            inject.seqintCode = -1;
            port_.setReg(lay().activeScb, 0xff);
            cont_ = Cont::InjectedStop;
            ++stats_.seqints;
            stopAt(0);
            // Raised directly instead of through seqint(), which would point SCBPTR at a connected
            // SCB, and none is connected here. 0xa1 is code 0xa0 with the SEQINT bit.
            port_.raise(0xa1);
            break;
        }
        // The bit is not cleared here, so a resume with it still set stops at this point again.
        if (!connected_ && (port_.getReg(lay().entPtBitmap) & 0x01)) { // idle-loop break point
            port_.raise(0x08);
            break;
        }
        // An SCB parked by holdSelection goes ahead of everything below. While the stall holds,
        // the loop ends here, so nothing is reselected, queued or fetched behind it.
        if (waiting_.active) {
            if (stalls.holdSelection)
                break;
            Parked w = waiting_;
            waiting_ = {};
            selectAndRun(w.scb, w.slot);
            continue;
        }
        if (channel_.active) {
            if (stalls.holdOnChannel)
                break;
            finishChannel();
            continue;
        }
        // One command owns the bus until its connection ends. dataDone separates a command whose
        // transfer is over from one that has yet to move its data.
        if (connected_) {
            if (conn_.dataDone)
                statusPhase();
            else
                dataPhase();
            continue;
        }
        // Reselections come before new selections, and queued SCBs before fetching more. Each call
        // returns true if it did something, which sends the loop back to the top.
        if (reselect())
            continue;
        if (executeNext())
            continue;
        if (fetchOne())
            continue;
        break;
    }
}

// Takes the next SCB the host queued. It returns false when there is none or fetching is stalled,
// and true once an entry was taken, even if its DMA failed or its number was rejected.
bool Firmware160m::fetchOne()
{
    if (stalls.noFetch)
        return false;
    uint8_t taken = port_.getReg(rSNEWQOFF);
    if (taken == port_.getReg(rHNEWQOFF))
        return false;
    // The offsets are bytes that wrap, so 0xff advances to 0x00, and equality means the queue is
    // empty. Counting before the transfer means a failed one is not tried again.
    port_.setReg(rSNEWQOFF, uint8_t(taken + 1));
    ++stats_.fetched;
    const Layout &L = lay();
    // The number was announced by the previous SCB in the chain: each one carries the number of
    // its successor.
    uint8_t n = port_.getReg(L.qNextScb);
    uint8_t buf[64];
    if (mode_ == Mode::Standard) {
        uint64_t addr = scratch64(kStdQNewBase);
        if (n >= port_.scbRamCount()) {
            port_.finding("SCB number " + std::to_string(n) + " beyond the on-chip SCB RAM");
            return true;
        }
        if (!port_.dmaRead(addr, buf, 63))
            return true;
        // Has to run before the copy below, which overwrites whatever this number's on-chip SCB
        // still holds.
        if (holds(n))
            port_.finding("fetched SCB " + std::to_string(n) + ", which the firmware still holds");
        uint8_t *s = port_.scbRam(n);
        std::memcpy(s, buf, 63);    // byte 63 is the busy-target entry of this on-chip SCB
        if (stalls.holdOnChannel) { // moved, but not yet taken into the execution queue
            // Standard gives each SCB the on-chip slot of its own number, so scb and slot are
            // equal. The registers set next show the channel as busy with this SCB;
            // finishChannel() does the linking that is skipped here.
            channel_ = {true, n, n};
            port_.setReg(rSCBDMAPTR, n);
            port_.setReg(rSCBDMACTL, 0x5c);
            for (int i = 0; i < 8; ++i)
                port_.setReg(uint8_t(rDMAHOSTADDR + i), uint8_t((addr + 8) >> (8 * i)));
            return true;
        }
        // Byte 5 and bytes 32 to 39 name the next SCB and its bus address. They are saved first
        // because byte 5 is then reused as the execution queue link.
        port_.setReg(L.qNextScb, buf[5]);
        setScratch64(kStdQNewBase, le(buf + 32, 8));
        // 0xff marks this SCB as the end of the execution queue, which it now joins at the tail.
        // If the queue is empty it becomes the head as well.
        s[5] = 0xff;
        uint8_t tail = port_.getReg(kStdExeTail);
        if (port_.getReg(kStdExeHead) == 0xff)
            port_.setReg(kStdExeHead, n);
        else
            port_.scbRam(tail)[5] = n;
        port_.setReg(kStdExeTail, n);
        port_.setReg(rSCBDMAPTR, n);
        return true;
    }
    // Swapping SCBs live in a host array of 64-byte entries, so SCB 5 is at base + 320.
    uint64_t addr = scratch64(kSwpScbBase) + 64ull * n;
    if (!port_.dmaRead(addr, buf, 64))
        return true;
    // An abort-message SCB goes out under the number of the command it ends.
    if (holds(n) && !(buf[L.scontrol] & 0x08))
        port_.finding("fetched SCB " + std::to_string(n) + ", which the firmware still holds");
    // Two on-chip slots are used in turn. The slot therefore says nothing about the SCB number,
    // and both have to be passed along from here on.
    uint8_t slot = nextSlot_;
    nextSlot_ ^= 1;
    std::memcpy(port_.scbRam(slot), buf, 64);
    port_.setReg(rSCBDMAPTR, slot);
    if (stalls.holdOnChannel) {
        // Swapping counts the SCB as taken only once it is in, so that it is
        // still the first of the chain the host walks.
        port_.setReg(rSNEWQOFF, taken);
        // Saves number and slot, so that finishChannel() can count the SCB and start it later
        // without another transfer.
        channel_ = {true, n, slot};
        port_.setReg(rSCBDMACTL, 0x5c);
        for (int i = 0; i < 8; ++i)
            port_.setReg(uint8_t(rDMAHOSTADDR + i), uint8_t((addr + 8) >> (8 * i)));
        return true;
    }
    port_.setReg(L.qNextScb, buf[L.next]);
    const uint8_t *s = port_.scbRam(slot);
    // The mask accepts control bytes 0x20 to 0x23, the range holding the queue tag messages, and
    // rejects any with bit 0x08 or 0x10 set.
    bool tagged = (s[L.scontrol] & 0xfc) == 0x20;
    // An untagged command waits while another untagged one is active on the target. Aborted (0x10)
    // and special (0x08) SCBs pass, since an abort must be able to reach a busy target.
    if (!tagged && !(s[L.scontrol] & 0x18) && btaBusy(s[L.starget] & 15, s[L.slun] & 63, n)) {
        // Keeping the number alone is enough: the slot will be reused, and executeNext() reads the
        // SCB from host memory again.
        blocked_.push_back(n);
        return true;
    }
    startTask(n, slot);
    return true;
}

bool Firmware160m::executeNext()
{
    const Layout &L = lay();
    if (mode_ == Mode::Swapping) {
        // Oldest first, but an entry whose target is still busy is passed over and does not hold
        // up commands for other targets.
        for (size_t i = 0; i < blocked_.size(); ++i) {
            uint8_t n = blocked_[i];
            // The copy in host memory is the current one, so changes the host made while the SCB
            // was blocked are seen.
            uint8_t buf[64];
            if (!port_.dmaRead(scratch64(kSwpScbBase) + 64ull * n, buf, 64))
                continue;
            if (btaBusy(buf[L.starget] & 15, buf[L.slun] & 63, n))
                continue;
            // Erasing shifts the later entries and makes i stale, which is why the function
            // returns after starting one SCB.
            blocked_.erase(blocked_.begin() + long(i));
            uint8_t slot = nextSlot_;
            nextSlot_ ^= 1;
            std::memcpy(port_.scbRam(slot), buf, 64);
            startTask(n, slot);
            return true;
        }
        return false;
    }
    if (stalls.noSelect)
        return false;
    // Walks the linked list for the first SCB that may run; prev stays 0xff while cur is the head.
    uint8_t prev = 0xff, cur = port_.getReg(kStdExeHead);
    for (int guard = 0; cur != 0xff && guard < 256; ++guard) {
        uint8_t *s = port_.scbRam(cur);
        bool tagged = (s[L.scontrol] & 0xfc) == 0x20;
        if (tagged || (s[L.scontrol] & 0x18) || !btaBusy(s[L.starget] & 15, s[L.slun] & 63, cur)) {
            uint8_t next = s[5]; // stays in the SCB: the host's head-queue step relies on it
            if (prev == 0xff)
                port_.setReg(kStdExeHead, next);
            else
                port_.scbRam(prev)[5] = next;
            // Removing the last entry moves the tail back to prev, or to 0xff if the queue is now
            // empty. With 3, 7, 9 queued and 3 blocked, starting 7 links 3 to 9 and leaves head 3
            // and tail 9.
            if (port_.getReg(kStdExeTail) == cur)
                port_.setReg(kStdExeTail, prev);
            startTask(cur, cur);
            return true;
        }
        prev = cur;
        cur = s[5];
    }
    return false;
}

// Looks for a target with a task ready to continue, lowest ID first, and reconnects one per call.
// The SCB is found through the task pointer kept in disconnected_.
bool Firmware160m::reselect()
{
    for (unsigned id = 0; id < 16; ++id) {
        simscsi::Target &t = port_.scsiBus()[id];
        if (!t.hasReady())
            continue;
        simscsi::Task *task = t.takeReady();
        auto it = std::find_if(disconnected_.begin(), disconnected_.end(),
                               [task](const auto &p) { return p.second.task == task; });
        if (it == disconnected_.end()) {
            port_.finding("target " + std::to_string(id) +
                          " reselected with a task nobody waits for");
            // A task without a waiting SCB is released at its target and the scan moves on to the
            // next ID.
            t.finish(task);
            continue;
        }
        // Copied before the erase, which destroys the entry that it refers to.
        conn_ = it->second;
        disconnected_.erase(it);
        // The slot used before the disconnect may hold another SCB by now. Reading it again also
        // brings in an abort mark the host set in its own copy, which is tested below.
        if (mode_ == Mode::Swapping) { // swap the SCB back in
            conn_.slot = nextSlot_;
            nextSlot_ ^= 1;
            port_.dmaRead(scratch64(kSwpScbBase) + 64ull * conn_.scb, port_.scbRam(conn_.slot), 64);
        }
        port_.setReg(lay().activeScb, conn_.scb);
        port_.setReg(rSSTAT0, port_.getReg(rSSTAT0) | 0x40);
        connected_ = true;
        ++stats_.reselections;
        if (port_.scbRam(conn_.slot)[lay().scontrol] & 0x10) {
            // Aborted while disconnected: the host must raise ATN to get MESSAGE OUT.
            port_.setReg(rSCSISIG, kMsgIn);
            // The IDENTIFY byte the target sends on reselection: LUN 2 shows as 0x82.
            port_.setReg(rBUSLINES, uint8_t(0x80 | conn_.task->req.lun));
            port_.setReg(rSSTAT1, port_.getReg(rSSTAT1) | kReq);
            cont_ = Cont::AbortReselected;
            seqint(0x90);
        } else if (inject.seqintCode >= 0 && inject.seqintCode != 0xa0) {
            injectStop();
        }
        return true;
    }
    return false;
}

// Sorts an SCB by its control bits before it touches the bus: completed as aborted, sent as a
// special message, parked for a stalled selection, or run.
void Firmware160m::startTask(uint8_t n, uint8_t slot)
{
    const Layout &L = lay();
    uint8_t *s = port_.scbRam(slot);
    uint8_t ctl = s[L.scontrol];
    // Bit 0x10 alone ends the SCB without a selection. With 0x08 also set it is a message SCB and
    // still has to go out.
    if ((ctl & 0x10) && !(ctl & 0x08)) { // aborted before it ran
        postDone(n);
        return;
    }
    if (ctl & 0x08) {
        specialMessage(n, slot);
        return;
    }
    // Parked to look like a selection in progress, with WaitingScb and the SCSISEQ bit set.
    // scsiSeqWritten() notices if the host withdraws it.
    if (stalls.holdSelection) {
        waiting_ = {true, n, slot};
        port_.setReg(L.waitingScb, n);
        port_.setReg(rSCSISEQ, port_.getReg(rSCSISEQ) | 0x40);
        // Swapping keeps the SCB being selected in the slot SCBPTR does not show.
        if (mode_ == Mode::Swapping)
            port_.setReg(rSCBPTR, uint8_t(slot ^ 1));
        return;
    }
    selectAndRun(n, slot);
}

// Builds the command from the SCB, selects the target and chooses how the command phase goes:
// refused message, negotiation, injected message, or straight on. In the first three the request
// waits in pendingReq_ and conn_ has no task yet.
void Firmware160m::selectAndRun(uint8_t n, uint8_t slot)
{
    const Layout &L = lay();
    uint8_t *s = port_.scbRam(slot);
    uint8_t ctl = s[L.scontrol];
    uint8_t id = s[L.starget] & 0x0f; // sense and BDR SCBs carry the host ID in the high nibble
    uint8_t lun = s[L.slun] & 0x3f;
    uint8_t atn = s[L.atnLength];
    std::vector<uint8_t> cdb(s[L.scdbLength] & 0x3f);
    // Up to 12 CDB bytes sit in the SCB itself. For longer ones the first eight bytes of that
    // field are the CDB's bus address.
    if (cdb.size() <= 12) {
        std::copy_n(s + L.cdb, cdb.size(), cdb.begin());
    } else if (!port_.dmaRead(le(s + L.cdb, 8), cdb.data(), cdb.size())) {
        // An unreadable CDB becomes a single zero byte. cdb[0] is used below, so the vector must
        // not be empty.
        cdb.assign(1, 0);
    }
    if (cdb.empty())
        cdb.assign(1, 0);
    simscsi::Target &tg = port_.scsiBus()[id];
    ++stats_.selections;
    port_.setReg(L.waitingScb, n);
    port_.setReg(rSCSISEQ, port_.getReg(rSCSISEQ) | 0x40);
    // No command is started. The SCB is posted whether or not the target answers the selection, so
    // the host gets its completion either way.
    if (ctl & 0x10) { // marked while its selection ran: the target hears only the abort
        port_.setReg(L.waitingScb, 0xff);
        port_.setReg(rSCSISEQ, port_.getReg(rSCSISEQ) & ~0x40);
        if (tg.select(lun, 0xff))
            tg.message((ctl & 0x20) ? 0x0d : 0x06, nullptr, lun);
        postDone(n);
        return;
    }
    // The old CDB field holds the LUN in the top three bits of byte 1: 0x40 gives LUN 2.
    if (atn == 0)
        lun = cdb.size() > 1 ? cdb[1] >> 5 : 0; // no IDENTIFY: the LUN field of the CDB
    const bool tagged = (ctl & 0xfc) == 0x20;
    // One message byte more than IDENTIFY and tag: the host negotiates.
    const bool negotiate = atn == (tagged ? 4 : 2);
    // On a timeout connect() has already raised the interrupt and stored the continuation, so
    // there is nothing left to do here.
    if (!connect(n, slot, id, lun, cdb[0]))
        return;
    // The firmware's image of the last message byte it sent.
    port_.setReg(kScsiDatlImage, tagged ? ctl : uint8_t(0x80 | (s[L.slun] & 0x40) | lun));
    simscsi::TaskRequest r;
    r.lun = lun;
    r.tagged = (ctl & 0xfc) == 0x20;
    r.tagMsg = r.tagged ? ctl : 0;
    r.tag = n;
    r.mayDisconnect = (s[L.slun] & 0x40) != 0;
    r.cdb = std::move(cdb);
    if (tg.msg.refusesSelectionMessage(r.tagMsg)) {
        // The target answers IDENTIFY or the tag with MESSAGE REJECT before it
        // takes the command; ScsiDatlImage still names what it refused.
        pendingReq_ = std::move(r);
        // Connected without a task: the request is in pendingReq_ until the message exchange is
        // over.
        conn_ = Conn{n, slot, id, nullptr, 0, false};
        connected_ = true;
        tg.msg.beginIn({0x07});
        atn_ = false;
        startMessages(After::Command);
        messageResume();
        return;
    }
    if (negotiate) {
        pendingReq_ = std::move(r);
        conn_ = Conn{n, slot, id, nullptr, 0, false};
        connected_ = true;
        ++stats_.negotiations;
        tg.msg.beginOut();
        atn_ = true;
        startMessages(After::Command);
        seqint(0x00);
        // Must follow seqint(), whose stopAt() has just set the mask to 0. Bit 2 allows a restart
        // at instruction 2.
        restartEntries_ = 0x0004; // the host goes on at Siostr3 whatever it did
        return;
    }
    if (inject.cdbMessage >= 0) {
        // MESSAGE IN where the target should take the command.
        port_.setReg(rBUSLINES, uint8_t(inject.cdbMessage));
        // Cleared at once, so the injected message shows up for one command.
        inject.cdbMessage = -1;
        pendingReq_ = std::move(r);
        conn_ = Conn{n, slot, id, nullptr, 0, false};
        connected_ = true;
        port_.setReg(rSCSISIG, kMsgIn);
        port_.setReg(rSSTAT1, port_.getReg(rSSTAT1) | kReq);
        cont_ = Cont::CdbMessage;
        seqint(0x10);
        return;
    }
    beginTask(n, slot, id, std::move(r));
}

// The target takes the command here, directly after selection or after a message exchange. An
// untagged command claims its busy-target entry first.
void Firmware160m::beginTask(uint8_t n, uint8_t slot, uint8_t id, simscsi::TaskRequest r)
{
    const Layout &L = lay();
    simscsi::Target &tg = port_.scsiBus()[id];
    const uint8_t lun = r.lun;
    if (!r.tagged)
        btaSet(id, lun, n);
    conn_ = Conn{n, slot, id, tg.start(r), 0, false};
    connected_ = true;
    port_.setReg(kScsiDatlImage, 0); // in the command phase: IDENTIFY and tag went through
    if (!conn_.task->held && !tg.msg.initiate.empty()) {
        // The target starts a negotiation (or any message) before its data.
        std::vector<uint8_t> m = tg.msg.initiate;
        // m is a copy, so clearing the target's list does not lose the message about to be sent.
        // Unless it repeats for every command, it is sent once.
        if (!tg.msg.initiateEveryCommand)
            tg.msg.initiate.clear();
        tg.msg.beginIn(std::move(m));
        atn_ = false;
        startMessages(After::Data);
        messageResume();
        return;
    }
    if (inject.seqintCode >= 0 && inject.seqintCode != 0xa0 && !conn_.task->held) {
        injectStop();
        return;
    }
    // The connection is stored under the SCB number and the bus becomes free for other work.
    // reselect() brings it back when the target reports the task ready.
    if (conn_.task->held) { // the target disconnects after the command
        disconnected_[n] = conn_;
        connected_ = false;
        port_.setReg(L.activeScb, 0xff);
        port_.setReg(rSSTAT0, port_.getReg(rSSTAT0) & ~0x40);
    }
}

// Chooses between the two scatter-gather formats: 8 bytes with a 32-bit address, 16 bytes with a
// 64-bit one.
unsigned Firmware160m::elementSize(const uint8_t *s)
{
    return (s[lay().sgCache] & 0x18) == 0x08 ? 8 : 16;
}

// Fetches element k of the data list. Element 0 is held in the SCB; later ones are read at
// SgPointer + k times the element size, so k = 2 with 16-byte elements reads at +32. False means
// the read failed and e is unchanged.
bool Firmware160m::element(const uint8_t *s, uint32_t k, Element &e)
{
    const Layout &L = lay();
    uint8_t c = s[L.sgCache];
    if (k == 0) {
        e.addr = le(s + L.saddress, elementSize(s) == 8 ? 4 : 8);
        e.len = uint32_t(le(s + L.slength, 3));
        e.last = (c & 0x02) != 0;
        return true;
    }
    unsigned es = elementSize(s);
    uint8_t b[16];
    if (!port_.dmaRead(le(s + L.sgPointer, 8) + uint64_t(k) * es, b, es))
        return false;
    e.addr = le(b, es == 8 ? 4 : 8);
    // The length word starts halfway through the element, at byte 4 or byte 8. Its low 24 bits are
    // the length and bit 31 marks the last element: 0x80000200 is a final element of 512 bytes.
    uint32_t w = uint32_t(le(b + es / 2, 4));
    e.len = w & 0xffffff;
    e.last = (w & 0x80000000u) != 0;
    return true;
}

// Records where the transfer stopped, for the host to work out the residual: bytes left in the
// current element, whether it is the last, and the address of the one after it. That address is
// split over two separate 4-byte fields.
void Firmware160m::writeResidual(uint32_t remaining, bool last, uint64_t nextElement)
{
    const Layout &L = lay();
    uint8_t *s = port_.scbRam(conn_.slot);
    putLe(s + L.residue, remaining, 4);
    s[L.sgCacheWork] = last ? 0x02 : 0x00;
    putLe(s + L.sgPointerWork, nextElement, 4);
    putLe(s + L.sgPointerHigh, nextElement >> 32, 4);
}

// Moves the whole transfer in one call and then goes to status, unless a fault, an injected bus
// free, an overrun or a pad byte puts another step in between. The command's scatter-gather list
// is matched against the amount the target wants.
void Firmware160m::dataPhase()
{
    const Layout &L = lay();
    if (onDataPhase)
        onDataPhase(conn_.id, *conn_.task);
    // A command without data also counts as inbound, with a length of zero.
    const bool inbound = conn_.task->outWanted == 0;
    // A fault the target has for this DATA IN at the agreement in force (a
    // corruption is applied to the data before it moves).
    const simscsi::DataFault *fault =
        inbound ? port_.scsiBus()[conn_.id].dataInFault(*conn_.task) : nullptr;
    const bool injected = inject.parityInData == conn_.id && inbound;
    // Stops before any data has moved. after_ = Data makes the transfer start from the beginning
    // once the error message has been exchanged.
    if (injected || (fault && fault->kind == simscsi::DataFault::Kind::Crc)) {
        const uint8_t kind = injected ? inject.parityKind : 0;
        if (injected)
            inject.parityInData = -1;
        port_.setReg(rSSTAT1, port_.getReg(rSSTAT1) | 0x04 | kReq);
        port_.setReg(rSSTAT2, kind);
        port_.setReg(rSCSISIG, 0x40 | kAtn); // DATA IN, ATN raised by the chip itself
        // The target, seeing ATN, goes to MESSAGE OUT once the sequencer runs
        // and takes the error message; then it sends the data again.
        atn_ = true;
        port_.scsiBus()[conn_.id].msg.beginOut();
        cont_ = Cont::Message;
        after_ = After::Data;
        // seqint() is not used on this path, so SCBPTR is set by hand, and before stopAt(), which
        // remembers it for the resume check.
        port_.setReg(rSCBPTR, conn_.slot);
        stopAt(0);
        port_.raise(0x04);
        return;
    }
    // The target lets go of the bus in the middle of the command. The mask 0x0001 given to
    // stopAt() below makes a restart at instruction 0 the expected answer.
    if (inject.busFreeInData == conn_.id) {
        inject.busFreeInData = -1;
        port_.setReg(rSIMODE1, port_.getReg(rSIMODE1) | kBusFree); // armed while connected
        port_.setReg(rSSTAT1, port_.getReg(rSSTAT1) | kBusFree);
        port_.setReg(rSSTAT0, port_.getReg(rSSTAT0) & ~0x40);
        port_.setReg(rSCSISIG, 0x00);
        cont_ = Cont::BusFreeDropped;
        port_.setReg(rSCBPTR, conn_.slot);
        stopAt(0x0001);
        port_.raise(0x04);
        return;
    }
    uint8_t *s = port_.scbRam(conn_.slot);
    simscsi::Task &t = *conn_.task;
    bool in = t.outWanted == 0;
    const simscsi::MessageEngine &me = port_.scsiBus()[conn_.id].msg;
    // A wide target sends whole words: an odd count gets a pad byte, which it
    // disowns with IGNORE WIDE RESIDUE afterwards.
    const bool widePad = in && (t.dataIn.size() & 1) && me.agreement.wide && me.ignoreWideResidue;
    // Five bytes of data become six on the bus. The message sent after the transfer tells the host
    // that one of them is padding.
    if (widePad)
        t.dataIn.push_back(0);
    uint32_t want = in ? uint32_t(t.dataIn.size()) : t.outWanted;
    uint8_t c = s[L.sgCache];
    // The target goes straight to status. If the SCB did offer data, the whole first element is
    // recorded as untransferred, and statusPhase() stops for the host before it delivers the
    // status.
    if (want == 0) {
        if (!(c & 0x01)) { // the host offered data the target never asked for
            Element e{};
            element(s, 0, e);
            s[L.scdbLength] &= uint8_t(~0x1f);
            writeResidual(e.len, e.last, le(s + L.sgPointer, 8) + elementSize(s));
            pendingUnderrun_ = true;
        }
        conn_.dataDone = true;
        statusPhase();
        return;
    }
    // The low five bits of the CDB length are overwritten as a flag, which works because
    // selectAndRun() has already read the length.
    s[L.scdbLength] &= uint8_t(~0x1f); // the residual work fields are valid from here on
    checkAgreement();
    std::vector<uint8_t> out;
    uint32_t moved = 0;
    bool exhausted = (c & 0x01) != 0;
    uint32_t k = 0;
    Element e{};
    uint32_t chunk = 0;
    while (!exhausted) {
        // An unreadable element, or a list beyond 65,536 elements, is treated as the end of the
        // list and so leads to the overrun path.
        if (!element(s, k, e) || k > 0x10000) {
            exhausted = true;
            break;
        }
        // Takes the smaller of the element and what is still wanted. For 5000 bytes over two
        // elements of 4096 the chunks are 4096 and 904, leaving 3192 in the second.
        chunk = std::min(e.len, want - moved);
        if (chunk) {
            if (in) {
                port_.dmaWrite(e.addr, t.dataIn.data() + moved, chunk);
            } else {
                size_t at = out.size();
                out.resize(at + chunk);
                port_.dmaRead(e.addr, out.data() + at, chunk);
            }
            // HOSTADDR shows the low 32 bits of the address just past the last byte moved.
            uint64_t ha = e.addr + chunk;
            for (int i = 0; i < 4; ++i)
                port_.setReg(uint8_t(rHOSTADDR0 + i), uint8_t(ha >> (8 * i)));
        }
        moved += chunk;
        // Tested before e.last, so a transfer that fits the list exactly is not taken for an
        // overrun.
        if (moved == want)
            break;
        if (e.last) {
            exhausted = true;
            break;
        }
        ++k;
    }
    (in ? stats_.bytesIn : stats_.bytesOut) += moved;
    conn_.moved = moved;
    // With 600 bytes wanted and a list of 512, the surplus is 88. outBuf_ is padded with zeros to
    // the full 600 for sxfrctl1Written(). dataDone keeps the data phase from running again after
    // the stop.
    if (moved < want) { // overrun: the list is used up, the target has more
        overrunSurplus_ = want - moved;
        outBuf_ = std::move(out);
        outBuf_.resize(want, 0);
        port_.setReg(rSCSISIG, in ? 0x40 : 0x00);
        connected_ = true;
        cont_ = Cont::OverrunBucket;
        conn_.dataDone = true;
        seqint(kSeqintCheckLength);
        return;
    }
    if (!in)
        port_.scsiBus()[conn_.id].finishOut(t, out);
    // Where the transfer stopped: inside element k, or at its end.
    uint32_t remaining = e.len - chunk;
    // A transfer ending exactly on an element boundary is recorded as stopped at the start of the
    // next element with its full length remaining. If that element cannot be read, the position
    // stays at the end of the current one.
    if (remaining == 0 && !e.last) {
        Element nx{};
        if (element(s, k + 1, nx)) {
            ++k;
            remaining = nx.len;
            e = nx;
        }
    }
    if (widePad) {
        // The residual is written even when all data moved, because the pad byte still has to be
        // taken off. iwr_ keeps the position for the message exchange, so it is set before
        // messageResume().
        writeResidual(remaining, e.last, le(s + L.sgPointer, 8) + uint64_t(k + 1) * elementSize(s));
        if (remaining == 0 && e.last)
            s[L.sgCache] |= 0x01;
        iwr_ = {true, e.last, le(s + L.sgPointer, 8) + uint64_t(k + 1) * elementSize(s)};
        conn_.dataDone = true;
        port_.scsiBus()[conn_.id].msg.beginIn({0x23, 0x01});
        atn_ = false;
        startMessages(After::Status);
        messageResume();
        return;
    }
    if (remaining == 0 && e.last) {
        // Bit 0 of the SG cache byte tells the host that the list was used up completely, in which
        // case no residual is written.
        s[L.sgCache] |= 0x01; // all data moved
    } else {
        pendingUnderrun_ = true;
        writeResidual(remaining, e.last, le(s + L.sgPointer, 8) + uint64_t(k + 1) * elementSize(s));
    }
    conn_.dataDone = true;
    statusPhase();
}

// Ends a command. It can run twice for one SCB: the first pass reports leftover data and stops,
// the second, after the resume, handles the status byte.
void Firmware160m::statusPhase()
{
    const Layout &L = lay();
    simscsi::Task &t = *conn_.task;
    if (pendingUnderrun_) { // the target went to STATUS with data left
        pendingUnderrun_ = false;
        port_.setReg(rSCSISIG, 0xc0);
        port_.setReg(rFIFOSTAT, port_.getReg(rFIFOSTAT) | 0x01);
        cont_ = Cont::StatusAfterUnderrun;
        seqint(kSeqintCheckLength);
        return;
    }
    uint8_t st = t.status;
    if (goodLike(st)) {
        // Uses t before finish() hands the task back; it is not touched after that.
        if (!t.req.tagged)
            btaSet(conn_.id, t.req.lun, 0xff);
        port_.scsiBus()[conn_.id].finish(conn_.task);
        conn_.task = nullptr;
        uint8_t n = conn_.scb;
        endConnection();
        postDone(n);
        return;
    }
    // Any other status goes to the host with COMMAND COMPLETE latched.
    port_.setReg(L.passToDriver, st);
    port_.setReg(rSCSISIG, 0xe0);
    port_.setReg(rBUSLINES, 0x00);
    // The connection stays open until the host reads the byte, which busDataRead() takes as the
    // acknowledge. The busy-target entry is not changed on this path.
    cont_ = Cont::AwaitStatusAck;
    seqint(kSeqintCheckCondition);
}

// The host wrote a byte to the SCSI bus. In a message exchange it goes to the target's message
// engine; otherwise it matters only as the answer to an injected message in the command phase.
void Firmware160m::busDataWritten(uint8_t v)
{
    if (cont_ == Cont::Message) {
        if (engine().phase() != simscsi::MessageEngine::Phase::Out) {
            port_.finding("BUSDATA written outside MESSAGE OUT");
            return;
        }
        ++stats_.messageBytesOut;
        const bool whole = engine().outByte(v, atn_);
        // These four messages act on the command itself. INITIATOR DETECTED ERROR (0x05) is passed
        // to the target and the exchange continues; the abort and reset messages end the
        // connection.
        if (whole && (v == 0x05 || v == 0x06 || v == 0x0c || v == 0x0d)) {
            if (v == 0x05) {
                port_.scsiBus()[conn_.id].message(
                    v, conn_.task, conn_.task ? conn_.task->req.lun : pendingReq_.lun);
            } else {
                // The engine is closed before sendAbort() tears down the connection, and the
                // return skips messageSync(), which belongs to an exchange still going on.
                engine().finish();
                cont_ = Cont::None;
                atn_ = false;
                sendAbort(v);
                return;
            }
        }
        messageSync();
        return;
    }
    if (cont_ != Cont::CdbMessage || (port_.getReg(rSCSISIG) & 0xe0) != kMsgOut)
        return;
    port_.scsiBus()[conn_.id].message(v, nullptr, pendingReq_.lun);
    // Replaces the mask set at the stop: 0x0009 allows instructions 0 and 3.
    restartEntries_ = 0x0009;     // rejected: the firmware goes on at Sio204
    port_.setReg(rSCSISIG, 0x80); // back to COMMAND: the CDB goes again
    port_.setReg(rSSTAT1, port_.getReg(rSSTAT1) | kReq);
}

// Reading the bus data register acknowledges the byte, so the effect depends on what the firmware
// was waiting for. ATN raised before the read is what sends the target to MESSAGE OUT.
void Firmware160m::busDataRead()
{
    if (cont_ == Cont::Message) {
        if (engine().phase() != simscsi::MessageEngine::Phase::In)
            return; // nothing latched
        ++stats_.messageBytesIn;
        // Taking a byte with bad parity asserts ATN: the target is to hear of it.
        if (engine().inParityBad())
            atn_ = true;
        engine().inAck(atn_);
        messageSync();
        return;
    }
    if (cont_ == Cont::CdbMessage) { // the message byte taken: ATN asks for MESSAGE OUT
        const bool atn = port_.getReg(rSCSISIG) & kAtn;
        if (!atn)
            restartEntries_ = 0x0005; // accepted: the command phase starts over at Siostr3
        port_.setReg(rSCSISIG, atn ? uint8_t(kMsgOut | kAtn) : uint8_t(0x80));
        port_.setReg(rSSTAT1, port_.getReg(rSSTAT1) | kReq);
        return;
    }
    if (cont_ ==
        Cont::AbortReselected) { // IDENTIFY taken; with ATN up the target goes to MESSAGE OUT
        if (port_.getReg(rSCSISIG) & kAtn)
            port_.setReg(rSCSISIG, kMsgOut | kAtn);
        return;
    }
    if (cont_ != Cont::AwaitStatusAck || !conn_.task)
        return;
    // cont_ is left as it is, but the null task makes a second read do nothing and lets run() see
    // that the acknowledge has happened.
    port_.scsiBus()[conn_.id].finish(conn_.task);
    conn_.task = nullptr;
    port_.setReg(rSSTAT0, port_.getReg(rSSTAT0) & ~0x40);
    port_.setReg(rSSTAT1, port_.getReg(rSSTAT1) | 0x08); // bus free
    port_.setReg(rSCSISIG, 0x00);
}

// Setting the bit-bucket bit during an overrun discards the surplus. Clearing overrunSurplus_
// makes repeated writes harmless.
void Firmware160m::sxfrctl1Written(uint8_t v)
{
    if (cont_ != Cont::OverrunBucket || !(v & 0x80) || !overrunSurplus_)
        return;
    simscsi::Task &t = *conn_.task;
    if (t.outWanted)
        port_.scsiBus()[conn_.id].finishOut(t, outBuf_); // the surplus was zeros
    outBuf_.clear();
    overrunSurplus_ = 0;
    port_.setReg(rSSTAT1, port_.getReg(rSSTAT1) | 0x10); // phase changed to STATUS
    port_.setReg(rSCSISIG, 0xc0);
}

// Shows the bus as free in the registers. It neither releases the task nor clears conn_, so
// callers finish or detach the task themselves.
void Firmware160m::endConnection()
{
    connected_ = false;
    port_.setReg(lay().activeScb, 0xff);
    port_.setReg(rSSTAT0, port_.getReg(rSSTAT0) & ~0x40);
    port_.setReg(rSCSISIG, 0x00);
}

// Reports an SCB as complete: normally an 8-byte entry in the host's done queue and an interrupt,
// or, with lazyPost in Standard mode, a link in the on-chip list that flushLazy() posts later.
void Firmware160m::postDone(uint8_t n)
{
    const Layout &L = lay();
    if (stalls.lazyPost && mode_ == Mode::Standard) { // into the sequencer done queue, no interrupt
        port_.scbRam(n)[5] = 0xff;
        uint8_t cur = port_.getReg(kStdDoneHead);
        // The first delayed completion starts a new list and ignores whatever the head register
        // held. Later ones are appended by following byte 5 to the end.
        if (!lazyPending_ || cur == 0xff) {
            port_.setReg(kStdDoneHead, n);
        } else {
            for (int guard = 0; port_.scbRam(cur)[5] != 0xff && guard < 256; ++guard)
                cur = port_.scbRam(cur)[5];
            port_.scbRam(cur)[5] = n;
        }
        lazyPending_ = true;
        return;
    }
    unsigned idx = port_.getReg(rSDONEQOFF);
    uint8_t pass = port_.getReg(L.qDonePass);
    uint8_t e[8] = {n, 0, 0, 0, 0, 0, 0, pass};
    port_.dmaWrite(scratch64(L.qDoneBase) + 8ull * idx, e, 8);
    // The low bits of QOFFCTL give the queue size as a power of two: 0 means 4 entries, 6 means
    // 256.
    unsigned size = 1u << ((port_.getReg(rQOFFCTL) & 7) + 2);
    if (++idx >= size) {
        // The pass number changes with each trip round the queue, so an entry left from the
        // previous round carries a different last byte from a new one.
        idx = 0;
        port_.setReg(L.qDonePass, uint8_t(pass + 1));
    }
    port_.setReg(rSDONEQOFF, uint8_t(idx));
    ++stats_.completions;
    // Raised last, when the entry is in host memory and the offset has moved on.
    port_.raise(0x02);
}

// Stops the sequencer with a code for the host. Callers set conn_, cont_ and the bus registers
// first, since the host and run() rely on them after this call.
void Firmware160m::seqint(uint8_t code)
{
    // Must precede stopAt(), which remembers SCBPTR for checking an in-place resume.
    port_.setReg(rSCBPTR, conn_.slot); // the host reads the connected SCB through the window
    ++stats_.seqints;
    if (onSeqint)
        onSeqint(code);
    // After a non-good status the host acknowledges COMMAND COMPLETE itself and
    // restarts at the idle loop; after a message in the command phase at
    // Siostr3 (RESTORE POINTERS) or Sio204 (rejected).
    stopAt(code == kSeqintCheckCondition ? 0x0001 : code == 0x10 ? 0x000d : 0);
    port_.raise(uint8_t(0x01 | code));
}

} // namespace simadapter

namespace simadapter
{

// Performs the selection and updates the registers. On failure it sets the timeout bit, leaves
// WaitingScb naming the SCB and interrupts the host; it does not call stopAt(), so the resume is
// not checked.
bool Firmware160m::connect(uint8_t n, uint8_t slot, uint8_t id, uint8_t lun, uint8_t opcodeHint)
{
    const Layout &L = lay();
    if (!port_.scsiBus()[id].select(lun, opcodeHint)) {
        ++stats_.selectionTimeouts;
        port_.setReg(rSSTAT1, port_.getReg(rSSTAT1) | 0x80);
        port_.setReg(rSCBPTR, slot);
        cont_ = Cont::AfterSelTimeout;
        port_.raise(0x04);
        return false;
    }
    port_.setReg(L.waitingScb, 0xff);
    port_.setReg(rSCSISEQ, port_.getReg(rSCSISEQ) & ~0x40);
    port_.setReg(L.activeScb, n);
    port_.setReg(rSSTAT0, port_.getReg(rSSTAT0) | 0x40);
    return true;
}

void Firmware160m::injectStop()
{
    // Stopped in the data phase of the connected command, data moving.
    uint8_t code = uint8_t(inject.seqintCode);
    // Used up here, so the next command runs normally. The transfer itself starts after the host
    // resumes.
    inject.seqintCode = -1;
    port_.setReg(rSCSISIG, conn_.task->outWanted ? 0x00 : 0x40);
    port_.setReg(rSSTAT1, port_.getReg(rSSTAT1) | kReq);
    port_.setReg(rSGDMACTL, port_.getReg(rSGDMACTL) | 0x08);
    cont_ = Cont::InjectedStop;
    seqint(code);
}

// Runs an SCB that carries a message instead of a command. It stops with code 0x80 once the target
// asks for the message; the byte is sent by sendAbort() after the resume.
void Firmware160m::specialMessage(uint8_t n, uint8_t slot)
{
    const Layout &L = lay();
    const uint8_t *s = port_.scbRam(slot);
    uint8_t id = s[L.starget] & 0x0f, lun = s[L.slun] & 0x3f;
    ++stats_.selections;
    port_.setReg(L.waitingScb, n);
    port_.setReg(rSCSISEQ, port_.getReg(rSCSISEQ) | 0x40);
    // Selected with ATN: after IDENTIFY (and the tag of the command it ends)
    // the target asks for the message, and the firmware stops for the host.
    if (!connect(n, slot, id, lun, 0xff))
        return;
    Conn c{n, slot, id, nullptr, 0, false};
    // A message SCB uses the number of the command it ends, so the lookup finds that command's
    // task. If it is not disconnected, the task stays null.
    auto it = disconnected_.find(n);
    if (it != disconnected_.end())
        c.task = it->second.task;
    conn_ = c;
    connected_ = true;
    port_.setReg(rSCSISIG, kMsgOut | kAtn);
    port_.setReg(rSSTAT1, port_.getReg(rSSTAT1) | kReq);
    cont_ = Cont::SpecialMessageOut;
    seqint(0x80);
}

// Delivers an abort or reset message and cleans up after every task the target says it ended,
// which may be more than the connected one. Only the connected SCB is posted as done.
void Firmware160m::sendAbort(uint8_t msg)
{
    simscsi::Target &tg = port_.scsiBus()[conn_.id];
    uint8_t lun = port_.scbRam(conn_.slot)[lay().slun] & 0x3f;
    // The task's LUN is preferred because, without an IDENTIFY, it came from the CDB and may
    // differ from the one in the SCB.
    if (conn_.task)
        lun = conn_.task->req.lun;
    for (const auto &e : tg.message(msg, conn_.task, lun)) {
        // erase() returns the next valid iterator, so entries can be removed during the walk.
        for (auto d = disconnected_.begin(); d != disconnected_.end();)
            d = d->second.task == e.task ? disconnected_.erase(d) : std::next(d);
        if (!e.tagged)
            btaSet(conn_.id, e.lun, 0xff);
    }
    conn_.task = nullptr;
    uint8_t n = conn_.scb;
    port_.setReg(rSSTAT1, port_.getReg(rSSTAT1) & ~kReq);
    endConnection();
    postDone(n);
}

// Does the part of fetchOne() that was put off while the SCB sat on the channel. Standard links it
// into the execution queue; Swapping counts it as taken and starts it.
void Firmware160m::finishChannel()
{
    Parked c = channel_;
    channel_ = {};
    port_.setReg(rSCBDMACTL, 0);
    const Layout &L = lay();
    uint8_t *s = port_.scbRam(c.slot);
    if (mode_ == Mode::Standard) {
        // Both link fields are read before byte 5 is overwritten with the end marker.
        port_.setReg(L.qNextScb, s[5]);
        setScratch64(kStdQNewBase, le(s + 32, 8));
        s[5] = 0xff;
        uint8_t tail = port_.getReg(kStdExeTail);
        if (port_.getReg(kStdExeHead) == 0xff)
            port_.setReg(kStdExeHead, c.scb);
        else
            port_.scbRam(tail)[5] = c.scb;
        port_.setReg(kStdExeTail, c.scb);
        return;
    }
    port_.setReg(L.qNextScb, s[L.next]);
    port_.setReg(rSNEWQOFF, uint8_t(port_.getReg(rSNEWQOFF) + 1));
    startTask(c.scb, c.slot);
}

// Posts the delayed completions in the order in which they were queued. lazyPost must be off,
// which run() checks before calling.
void Firmware160m::flushLazy()
{
    lazyPending_ = false;
    for (int guard = 0; guard < 256; ++guard) {
        uint8_t n = port_.getReg(kStdDoneHead);
        if (n == 0xff)
            break;
        // The link is read before postDone(), so the list has already moved on when the SCB is
        // reported.
        port_.setReg(kStdDoneHead, port_.scbRam(n)[5]);
        postDone(n);
    }
    port_.setReg(kStdDoneHead, 0xff);
}

// Clears the flags and nothing else; parked SCBs and delayed completions move on at the next
// run().
void Firmware160m::releaseStalls()
{
    stalls = {};
}

void Firmware160m::scsiSeqWritten(uint8_t v)
{
    // Dropping the parked SCB means it is neither run nor posted as done.
    if (waiting_.active && !(v & 0x40)) { // the host took the selection back
        waiting_ = {};
        port_.setReg(lay().waitingScb, 0xff);
    }
}

void Firmware160m::scbDmaCtlWritten(uint8_t v)
{
    // All three bits of 0x1c must stay set for the transfer to go on. A dropped SCB was already
    // counted in SNEWQOFF in Standard mode but not in Swapping.
    if (channel_.active && (v & 0x1c) != 0x1c)
        channel_ = {}; // the host stopped the channel
}

} // namespace simadapter
