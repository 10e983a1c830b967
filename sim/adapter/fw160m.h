// Behavioural firmware of the adapter model for both 160m modes (Standard
// and Swapping). It stands in for the sequencer program: it takes SCBs as
// the host hands them over, selects simulated targets, moves data through
// the scatter-gather list by bus address, leaves residuals and status where
// the host reads them, posts done-queue entries with the pass count and
// raises interrupts. The chip model owns registers, SCB RAM and DMA and
// reaches this code through FirmwarePort. Test-only code; the conventions it
// fixes for what the firmware does are the ones the host code depends on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "simscsi.h"

namespace simadapter
{

class FirmwarePort
{
  public:
    virtual ~FirmwarePort() = default;
    // Raw register storage, no side effects (scratch, window state, offsets).
    virtual uint8_t getReg(uint8_t off) = 0;
    virtual void setReg(uint8_t off, uint8_t v) = 0;
    // On-chip SCB n (64 bytes) of the RAM in use.
    virtual uint8_t *scbRam(uint8_t n) = 0;
    virtual unsigned scbRamCount() = 0;
    // Host memory by bus address; false means the access was refused.
    virtual bool dmaRead(uint64_t bus, void *dst, size_t len) = 0;
    virtual bool dmaWrite(uint64_t bus, const void *src, size_t len) = 0;
    // INTSTAT bits: 0x01 with a code and 0x04 pause the sequencer, 0x02 does not.
    virtual void raise(uint8_t intstatBits) = 0;
    virtual bool paused() = 0;
    virtual simscsi::Bus &scsiBus() = 0;
    // A finding: behaviour the host caused that real firmware would not survive.
    virtual void finding(const std::string &what) = 0;
    // The chip's rate-table entry of a target: rate code (0x80 wide), offset.
    virtual std::pair<uint8_t, uint8_t> rateEntry(uint8_t id) = 0;
};

class Firmware160m
{
  public:
    enum class Mode : uint8_t { Standard, Swapping };
    Firmware160m(FirmwarePort &port, Mode mode);

    Mode mode() const { return mode_; }
    // The sequencer runs: do everything until idle or until the firmware
    // stops itself with an interrupt.
    void run();
    // The host wrote SEQPC while the sequencer was paused.
    void pcWritten(uint16_t instruction);
    // The host read BUSDATA: acknowledges the byte on the bus.
    void busDataRead();
    // The host wrote SXFRCTL1.
    void sxfrctl1Written(uint8_t v);
    // Chip reset or a new program: every connection is forgotten.
    void reset();
    // RST on the SCSI bus: targets drop their tasks, connections end.
    void scsiBusReset();

    // Stall controls: deterministic settings that park SCBs in one of the
    // queues the host searches, until releaseStalls().
    struct Stalls {
        bool noFetch = false;  // new SCBs pile up in the host's new-SCB chain
        bool noSelect = false; // Standard: fetched SCBs stay in the execution queue
        bool holdSelection =
            false;             // the next SCB to run stays the waiting SCB, selection in progress
        bool lazyPost = false; // Standard: completions wait in the sequencer done queue
        bool holdOnChannel = false; // the next fetch stops with its SCB on the command channel
    } stalls;
    void releaseStalls();

    // Injection at a chosen point; each fires once.
    struct Inject {
        int seqintCode = -1;    // this code, raised once the next command connects or reconnects
                                // (0xa0: at the idle loop)
        int busFreeInData = -1; // the target with this ID drops off the bus in its next data phase
        int cdbMessage = -1;    // the next target sends this message byte instead of taking its CDB
        int parityInData = -1;  // a parity or CRC error in the next DATA IN from this target ...
        uint8_t parityKind = 0; // ... with this CRC kind in SSTAT2
    } inject;
    // An extended message the target sends stops the firmware with code 0x40
    // at its first byte, or, when set, with 0x70 after the firmware took the
    // first byte and the length (PassToDriver = length).
    bool extendedVia70 = false;
    // Test hook: called with each sequencer code as the firmware raises it.
    std::function<void(uint8_t)> onSeqint;
    // Test hook: called at each data phase, with the data still to move.
    std::function<void(uint8_t id, const simscsi::Task &)> onDataPhase;
    // The host wrote SCSISIG or SSTAT1 (ATN on, ATN off); true: taken over.
    bool scsiSigWritten(uint8_t v);
    bool sstat1Written(uint8_t v);

    // The host wrote SCSISEQ or SCBDMACTL (it may cancel a selection or stop
    // the command channel).
    void scsiSeqWritten(uint8_t v);
    void scbDmaCtlWritten(uint8_t v);
    // The host wrote BUSDATA: a byte to the target in MESSAGE OUT.
    void busDataWritten(uint8_t v);

    struct Stats {
        uint64_t fetched = 0, selections = 0, selectionTimeouts = 0, completions = 0, seqints = 0,
                 bytesIn = 0, bytesOut = 0, negotiationsIgnored = 0, reselections = 0,
                 negotiations = 0, messageBytesOut = 0, messageBytesIn = 0, agreementChecks = 0;
    };
    const Stats &stats() const { return stats_; }

  private:
    struct Conn {
        uint8_t scb = 0xff; // SCB number (the tag)
        uint8_t slot = 0;   // on-chip SCB holding it
        uint8_t id = 0;
        simscsi::Task *task = nullptr;
        uint32_t moved = 0; // data bytes moved so far
        bool dataDone = false;
    };
    enum class Cont : uint8_t {
        None,
        AfterSelTimeout,
        StatusAfterUnderrun,
        OverrunBucket,
        AwaitStatusAck,
        SpecialMessageOut, // a special-message SCB at MESSAGE OUT: send special_info
        AbortReselected,   // an aborted SCB reselected: ABORT or ABORT TAG once ATN brings MESSAGE
                           // OUT
        BusFreeDropped,    // the target left the bus; only a restart ends the connection
        InjectedStop,      // an injected code: go on with the data phase
        CdbMessage, // a message instead of the CDB: the command goes on after Siostr3 or Sio204
        Message,    // host-driven message phases; the target's engine says what comes next
    };
    enum class After : uint8_t { Command, Data, Status };
    struct Parked {
        bool active = false;
        uint8_t scb = 0xff, slot = 0;
    };

    // Layout of the mode.
    struct Layout {
        int scontrol, starget, slun, atnLength, scdbLength, sgCache, sgPointer, cdb, saddress,
            slength, next;
        int residue, sgCacheWork, sgPointerWork, sgPointerHigh;
        uint8_t qNextScb, qDoneBase, qDonePass, passToDriver, waitingScb, activeScb, entPtBitmap;
    };
    const Layout &lay() const;

    uint8_t scratch(uint8_t reg) { return port_.getReg(reg); }
    uint64_t scratch64(uint8_t reg);
    void setScratch64(uint8_t reg, uint64_t v);

    bool fetchOne();
    bool executeNext();
    bool reselect();
    void startTask(uint8_t scb, uint8_t slot);
    void selectAndRun(uint8_t scb, uint8_t slot);
    void beginTask(uint8_t scb, uint8_t slot, uint8_t id, simscsi::TaskRequest r);
    void specialMessage(uint8_t scb, uint8_t slot);
    // Selects target `id`: false after a selection time-out (raised).
    bool connect(uint8_t scb, uint8_t slot, uint8_t id, uint8_t lun, uint8_t opcodeHint);
    void sendAbort(uint8_t msg);
    void injectStop();
    void finishChannel();
    void flushLazy();
    uint8_t abortMessage(const uint8_t *scb) const;
    void dataPhase();
    void statusPhase();
    void postDone(uint8_t scb);
    void endConnection();
    void seqint(uint8_t code);
    // Message phases the host drives byte by byte (fwmsg.cpp).
    simscsi::MessageEngine &engine();
    void startMessages(After after);
    void messageSync();
    void messageResume();
    void checkAgreement();
    bool btaBusy(uint8_t id, uint8_t lun, uint8_t scb);
    void btaSet(uint8_t id, uint8_t lun, uint8_t v);
    uint8_t btaIndex(uint8_t id, uint8_t lun);
    void writeResidual(uint32_t remaining, bool last, uint64_t nextElement);

    // Scatter-gather walk of the connected SCB.
    struct Element {
        uint64_t addr;
        uint32_t len;
        bool last;
    };
    bool element(const uint8_t *scb, uint32_t k, Element &e);
    unsigned elementSize(const uint8_t *scb);

    // Where the host must let the sequencer go on after a stop: a stop that
    // names restart entries is a finding when resumed in place; one resumed in
    // place must find SCBPTR as the firmware left it.
    void stopAt(uint16_t allowedEntries);
    void checkResume();
    bool holds(uint8_t scb);

    FirmwarePort &port_;
    Mode mode_;
    bool stopped_ = false;
    uint16_t restartEntries_ = 0; // bit k: instruction k is a prescribed restart
    uint8_t stopScbptr_ = 0;
    Conn conn_;
    bool connected_ = false;
    Cont cont_ = Cont::None;
    bool pcWritten_ = false;
    uint16_t pc_ = 0;
    uint8_t nextSlot_ = 0;
    std::map<uint8_t, Conn> disconnected_; // by SCB number
    std::vector<uint8_t> blocked_;         // Swapping: untagged SCBs waiting for their target
    uint32_t overrunSurplus_ = 0;
    std::vector<uint8_t> outBuf_; // a DATA OUT overrun: what the target gets
    bool pendingUnderrun_ = false;
    Parked waiting_; // a held selection
    bool lazyPending_ = false;
    simscsi::TaskRequest pendingReq_; // the command held back by a message in its command phase
    Parked channel_;                  // an SCB held on the command channel
    bool atn_ = false;                // ATN as the host drives it during message phases
    struct WideResidue {
        bool pending = false;
        bool last = false;
        uint64_t next = 0;
    } iwr_; // a pad byte went to the host: the element reloads from slength after
    After after_ = After::Command;
    Stats stats_;
};

} // namespace simadapter
