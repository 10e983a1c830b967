// Simulated SCSI targets for the adapter model: in-memory disks behind a
// per-ID front end with LUN maps, a task set of bounded depth, held
// (disconnected) tasks and scripted faults. The model's firmware talks to a
// target at task level: it starts a task with the CDB, moves data through
// the replies, and collects the status. Test-only code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace simscsi
{

// SCSI status bytes.
inline constexpr uint8_t kGood = 0x00;
inline constexpr uint8_t kCheckCondition = 0x02;
inline constexpr uint8_t kConditionMet = 0x04;
inline constexpr uint8_t kBusy = 0x08;
inline constexpr uint8_t kReservationConflict = 0x18;
inline constexpr uint8_t kTaskSetFull = 0x28;

// Fixed-format sense data (18 bytes).
std::vector<uint8_t> fixedSense(uint8_t key, uint8_t asc, uint8_t ascq);

// One logical unit: a disk of 512-byte blocks whose initial contents are a
// known pattern, so reads can be checked without writing first.
class InMemoryDisk
{
  public:
    explicit InMemoryDisk(uint32_t blocks = 2048, uint32_t seed = 0);

    static constexpr uint32_t kBlockSize = 512;
    uint32_t blocks() const { return blocks_; }
    std::span<uint8_t> bytes() { return data_; }
    std::span<const uint8_t> bytes() const { return data_; }
    // The byte at offset `off` of block `lba` as the disk was made.
    static uint8_t pattern(uint32_t seed, uint32_t lba, uint32_t off);

    uint8_t inquiryVersion = 5;
    uint8_t inquiryFlags7 = 0x02; // CmdQue
    uint8_t inquiryLength = 36;
    uint8_t inquiryPeripheral = 0x00; // byte 0: qualifier and device type
    bool removable = false;           // byte 1 bit 7 (RMB)
    uint8_t inquiryClocking = 0;      // byte 56 bits 2-3, sent when the length exceeds 56
    // Spin-up: TEST UNIT READY and media access answer NOT READY until a
    // START STOP UNIT with the start bit.
    bool needsStart = false;
    bool started = false;
    // Echo buffer: READ BUFFER mode 0x0b (descriptor) and 0x0a (data), WRITE
    // BUFFER mode 0x0a. Capacity 0: no echo buffer (ILLEGAL REQUEST). Reading
    // before a write answers ABORTED COMMAND, ECHO BUFFER OVERWRITTEN.
    uint16_t echoCapacity = 0;
    std::vector<uint8_t> echo;
    bool echoValid = false;
    uint32_t echoLost =
        0; // the next reads of the buffer find it overwritten (by another initiator)

  private:
    uint32_t blocks_;
    std::vector<uint8_t> data_;
};

// A scripted fault: when a command matches, the target answers as told
// instead of executing (or around executing) it.
struct Fault {
    enum class Kind : uint8_t {
        CheckCondition,      // status 0x02 with `sense` left pending
        Busy,                // status 0x08
        TaskSetFull,         // status 0x28
        ReservationConflict, // status 0x18
        SelectionTimeout,    // the target does not answer selection
        ShortTransfer,       // moves only `count` data bytes, then GOOD
        LongTransfer,        // moves `count` data bytes (more than asked), then GOOD
        CheckAfterData,      // moves all the data, then CHECK CONDITION with `sense`
    };
    Kind kind = Kind::CheckCondition;
    uint32_t onCommand = 0; // 1-based command count at the target; 0 = any
    int16_t opcode = -1;    // CDB byte 0 to match; -1 = any
    int16_t lun = -1;       // LUN to match; -1 = any
    int times = 1;          // matches left; negative = unlimited
    std::vector<uint8_t> sense;
    uint32_t count = 0;

    static Fault make(Kind k, uint32_t onCommand = 0, int16_t opcode = -1, int16_t lun = -1,
                      uint32_t count = 0, int times = 1)
    {
        Fault f;
        f.kind = k;
        f.onCommand = onCommand;
        f.opcode = opcode;
        f.lun = lun;
        f.count = count;
        f.times = times;
        return f;
    }
    static Fault check(std::vector<uint8_t> sense, uint32_t onCommand = 0, int16_t opcode = -1)
    {
        Fault f = make(Kind::CheckCondition, onCommand, opcode);
        f.sense = std::move(sense);
        return f;
    }
};

// What the initiator hands to a target for one task.
struct TaskRequest {
    uint8_t lun = 0;
    bool tagged = false;
    uint8_t tagMsg = 0; // 0x20 simple, 0x21 head, 0x22 ordered
    uint8_t tag = 0;
    bool mayDisconnect = false;
    std::vector<uint8_t> cdb;
};

// One task inside a target. The initiator reads `dataIn` (what the target
// sends) or supplies `outWanted` bytes, then asks for the status.
struct Task {
    TaskRequest req;
    std::vector<uint8_t> dataIn;
    uint32_t outWanted = 0;
    uint8_t status = kGood;      // known once the data phase is over
    bool statusDeferred = false; // a WRITE: status follows the data
    bool held = false;           // disconnected until the target releases it
    bool ready = false;          // released, waiting to reselect
    bool dataFaulted = false;    // a DataFault hit it: the data sent again goes through
};

// A DATA IN that goes wrong on the bus, tied to the agreement in force when
// the data moves: a CRC error the chip sees, or a byte that arrives flipped.
struct DataFault {
    enum class Kind : uint8_t { Crc, Corrupt };
    Kind kind = Kind::Crc;
    int16_t opcode = -1; // CDB byte 0 to match; -1 = any
    int16_t lun = -1;
    bool onlyDt = false;    // only on a DT agreement
    bool onlyWide = false;  // only on a wide agreement
    uint8_t fasterThan = 0; // only at a synchronous period factor below this; 0: at any rate
    uint32_t skip = 0;      // matching phases that pass clean first
    uint16_t byte = 0;      // Corrupt: the byte flipped
    int times = -1;         // faults left; negative = unlimited
};

struct LogEntry {
    uint8_t lun;
    bool tagged;
    uint8_t tagMsg;
    uint8_t tag;
    std::vector<uint8_t> cdb;
    uint8_t status;
};

// The message layer of one target, after the SCSI Parallel Interface rules:
// WIDE DATA TRANSFER REQUEST, SYNCHRONOUS DATA TRANSFER REQUEST and PARALLEL
// PROTOCOL REQUEST answered within the target's capabilities (an offset no
// larger, a period no shorter, DT only on a wide agreement, period factor 9
// only with DT), requests of its own, MESSAGE REJECT of any message kind on
// request, and raw byte strings for hostile messages. The initiator side of
// the bus (the chip) moves one byte at a time: outByte() in MESSAGE OUT,
// inByte()/inAck() in MESSAGE IN, with ATN as the initiator drives it.
struct Capabilities {
    uint8_t minPeriod = 9; // fastest period factor
    uint8_t maxOffset = 63;
    bool wide = true;
    bool dt = true;   // only used on a wide agreement
    bool sync = true; // false: every offset answered 0
};

struct Agreement {
    uint8_t period = 0;
    uint8_t offset = 0; // 0: asynchronous
    bool wide = false;
    bool dt = false;
    bool operator==(const Agreement &) const = default;
};

struct MessageRecord {
    bool fromTarget;
    std::vector<uint8_t> bytes;
    bool parityError = false; // the initiator asked for it again (MESSAGE PARITY ERROR)
};

class MessageEngine
{
  public:
    enum class Phase : uint8_t { Idle, Out, In, Done, Hung };
    // Message kinds a target may refuse: the extended codes (0x100 | code)
    // or a one-byte message code.
    static constexpr uint16_t kWdtr = 0x103, kSdtr = 0x101, kPpr = 0x104, kMdp = 0x100;

    Capabilities caps;
    Agreement agreement;
    // Answered with MESSAGE REJECT. Besides the message kinds, 0x80 refuses
    // IDENTIFY and a tag message code (0x20-0x22) that tag, both when the
    // target is selected.
    std::vector<uint16_t> rejects;
    // The initiator's answers to the target's own requests of these kinds are
    // answered with MESSAGE REJECT; the target then goes back to the defaults
    // for what the request was about.
    std::vector<uint16_t> rejectAnswers;
    // True when the target refuses the message the initiator sent at
    // selection (IDENTIFY, or the tag message when `tagMsg` is nonzero).
    bool refusesSelectionMessage(uint8_t tagMsg) const;
    // Requests of a kind answered with these bytes instead (a wrong answer).
    std::vector<std::pair<uint16_t, std::vector<uint8_t>>> answerInstead;
    std::vector<uint8_t> initiate;     // sent after the next command (then cleared)
    bool initiateEveryCommand = false; // keep `initiate` for later commands
    int flipParityAt = -1;             // index of the MESSAGE IN byte sent with bad parity
    bool hangAfterRequest =
        false; // takes the initiator's next message, then never asserts REQ again
    bool ignoreWideResidue =
        true; // an odd wide DATA IN ends with a pad byte and IGNORE WIDE RESIDUE 1
    std::vector<MessageRecord> log; // every message, both directions

    // The initiator selected with ATN and IDENTIFY: more messages follow.
    void beginOut();
    // The target starts MESSAGE IN with `bytes` (its own request or raw).
    void beginIn(std::vector<uint8_t> bytes);
    Phase phase() const { return phase_; }
    // MESSAGE OUT: one byte, with ATN as it is while the byte is taken; true
    // when it completed a message.
    bool outByte(uint8_t b, bool atn);
    // MESSAGE IN: the byte on the bus, whether its parity is bad, and its
    // acknowledge (with ATN as it is when ACK is released).
    uint8_t inByte() const { return inPos_ < in_.size() ? in_[inPos_] : 0; }
    bool inParityBad() const { return int(inCount_) == flipParityAt; }
    bool inMidMessage() const { return inPos_ > inStart_; }
    void inAck(bool atn);
    // Back to the information phases: the exchange ended.
    void finish() { phase_ = Phase::Idle; }
    void reset()
    {
        agreement = {};
        phase_ = Phase::Idle;
        awaitingReply_ = 0;
    }
    // What the initiator last sent or the target last sent, for tests.
    const MessageRecord *last(bool fromTarget) const;

  private:
    void handleOut(const std::vector<uint8_t> &m);
    void answer(std::vector<uint8_t> m);
    bool refused(uint16_t kind) const;
    static size_t messageLength(const std::vector<uint8_t> &m);
    Phase phase_ = Phase::Idle;
    std::vector<uint8_t> out_; // the message coming in from the initiator
    std::vector<uint8_t> in_;  // bytes the target sends
    size_t inPos_ = 0, inStart_ = 0;
    uint32_t inCount_ = 0; // MESSAGE IN bytes sent in this exchange
    uint8_t pending_ = 0;  // agreement awaiting the end of the exchange: code of the answer sent
    Agreement proposed_;
    uint16_t awaitingReply_ = 0;   // the kind of our own request the initiator must answer
    std::vector<uint8_t> lastIn_;  // the last whole message the target sent
    std::vector<uint8_t> request_; // our own request, which an answer may only lower
    bool atnSeen_ = false;
};

class Target
{
  public:
    Target() = default;
    // LUN `lun` gets `disk`; unmapped LUNs answer INQUIRY with 0x7f.
    void mapLun(uint8_t lun, std::shared_ptr<InMemoryDisk> disk);
    InMemoryDisk *lunDisk(uint8_t lun) const;

    // Selection: false means no answer (absent target or scripted time-out).
    bool select(uint8_t lunHint, uint8_t opcodeHint);

    // Starts a task after a successful selection. The task stays owned by the
    // target until finish(); a held one disconnects after its command.
    Task *start(const TaskRequest &req);
    // A write's data arrives; the status is decided here.
    void finishOut(Task &t, std::span<const uint8_t> data);
    // The initiator took the status: the task leaves the task set.
    void finish(Task *t);

    // Hold: accepted tasks that may disconnect are kept until release.
    void setHold(bool on);
    // Releases the k-th held task only (targets release out of order); false
    // when fewer are held.
    bool releaseAt(size_t k);
    // A released task ready to reselect, in arrival order; null when none.
    Task *takeReady();
    bool hasReady() const { return !ready_.empty(); }
    size_t taskCount() const { return tasks_.size(); }
    size_t heldCount() const;

    void busReset();
    // A message byte from the initiator once the task is identified (`task`
    // may be null, `lun` names the nexus): logged, and ABORT TAG (0x0d) ends
    // the task, ABORT (0x06) every task of the LUN, BUS DEVICE RESET (0x0c)
    // every task of the target. Returns the tasks it ended (gone by then:
    // their addresses and what they were).
    struct Ended {
        const Task *task;
        uint8_t lun;
        bool tagged;
    };
    std::vector<Ended> message(uint8_t byte, Task *task, uint8_t lun);
    void addFault(Fault f) { faults_.push_back(std::move(f)); }
    // The bus calls this at each DATA IN of `t`, with the data still to move:
    // the fault that hits it (a Corrupt one already applied), or null. A task
    // is hit once: after the error message the target's retry goes through.
    const DataFault *dataInFault(Task &t);
    std::vector<DataFault> dataFaults;
    uint32_t dataFaultsHit = 0;
    const std::vector<uint8_t> &pendingSense(uint8_t lun) const { return sense_[lun & 63]; }

    bool present = false;
    uint16_t queueDepth = 0; // tasks the task set holds; 0 = unlimited
    // After RST or BUS DEVICE RESET, the first command to each LUN (other than
    // INQUIRY and REQUEST SENSE) ends with CHECK CONDITION, UNIT ATTENTION 29/00.
    bool unitAttentionAfterReset = false;
    // Called for a selection nobody answers (absent or scripted), where a
    // timed bus lets the selection time-out pass.
    std::function<void()> onNoAnswer;

    MessageEngine msg;

    // What the target saw.
    std::vector<LogEntry> log;
    uint32_t selections = 0;
    uint32_t resets = 0;           // RST on the bus
    uint32_t deviceResets = 0;     // BUS DEVICE RESET messages
    std::vector<uint8_t> messages; // every message byte the initiator sent after IDENTIFY
    size_t maxConcurrent = 0;

  private:
    void execute(Task &t);
    void armUnitAttention();
    bool unitAttention_[64] = {};
    Fault *match(uint8_t lun, uint8_t opcode, bool selection, uint32_t number);
    uint32_t commands_ = 0;
    std::shared_ptr<InMemoryDisk> luns_[64];
    std::vector<uint8_t> sense_[64]; // left by a CHECK CONDITION, taken by REQUEST SENSE
    std::vector<Fault> faults_;
    bool hold_ = false;
    std::vector<std::unique_ptr<Task>> tasks_;
    std::deque<Task *> ready_;
};

// The 16 IDs of one bus.
struct Bus {
    Target targets[16];
    Target &operator[](unsigned id) { return targets[id & 15]; }
    void reset()
    {
        for (auto &t : targets)
            t.busReset();
    }
};

// Executes `cdb` against a logical unit (null: not mapped) the way a disk
// would: fills `dataIn` for reads, sets `outWanted` for writes, returns the
// status (for writes the status of accepting the command) and fills `sense`
// with a CHECK CONDITION.
uint8_t executeDisk(InMemoryDisk *disk, std::span<const uint8_t> cdb, std::vector<uint8_t> &dataIn,
                    uint32_t &outWanted, std::vector<uint8_t> &sense);
// Stores a write's data; returns the status.
uint8_t storeDisk(InMemoryDisk &disk, std::span<const uint8_t> cdb, std::span<const uint8_t> data);

} // namespace simscsi
