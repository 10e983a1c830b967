// Behavioural firmware: the message phases the host drives byte by byte
// (negotiation, messages the firmware leaves to the host) and the check that
// every data phase runs at the rate the target agreed to.
#include "fw160m.h"

namespace simadapter
{

namespace
{
constexpr uint8_t rSCSISIG = 0x03, rSSTAT1 = 0x0c, rBUSLINES = 0x12;
constexpr uint8_t kAtn = 0x10, kReq = 0x01, kParity = 0x04;
using Phase = simscsi::MessageEngine::Phase;

// Rate code of the chip for an agreed period factor (own copy of the chip's
// encoding: single-transition codes 0x13-0x1c, DT codes 0x42-0x48).
uint8_t rateCode(uint8_t period, bool dt)
{
    if (dt) {
        if (period <= 12)
            return uint8_t(0x42 + (period < 9 ? 4 : period - 9));
        return period <= 16 ? 0x46 : period <= 19 ? 0x47 : 0x48;
    }
    if (period >= 10 && period <= 12)
        return uint8_t(0x13 + period - 10);
    if (period <= 16)
        return 0x16;
    if (period <= 19)
        return 0x17;
    if (period <= 25)
        return 0x18;
    if (period <= 31)
        return 0x19;
    if (period <= 37)
        return 0x1a;
    if (period <= 43)
        return 0x1b;
    return 0x1c;
}
} // namespace

simscsi::MessageEngine &Firmware160m::engine()
{
    return port_.scsiBus()[conn_.id].msg;
}

bool Firmware160m::scsiSigWritten(uint8_t v)
{
    if (cont_ != Cont::Message)
        return false;
    // Writing a phase declares what the host expects; only the ATN bit acts.
    if (v & kAtn)
        atn_ = true;
    port_.setReg(rSCSISIG, uint8_t((port_.getReg(rSCSISIG) & ~kAtn) | (atn_ ? kAtn : 0)));
    return true;
}

bool Firmware160m::sstat1Written(uint8_t v)
{
    if (cont_ != Cont::Message)
        return false;
    uint8_t s1 = uint8_t(port_.getReg(rSSTAT1) & ~v);
    // A byte with bad parity still on the bus keeps the error standing.
    if (engine().phase() == Phase::In && engine().inParityBad())
        s1 |= kParity;
    port_.setReg(rSSTAT1, s1);
    if (v & 0x40) {
        atn_ = false;
        port_.setReg(rSCSISIG, uint8_t(port_.getReg(rSCSISIG) & ~kAtn));
    }
    return true;
}

void Firmware160m::startMessages(After after)
{
    after_ = after;
    cont_ = Cont::Message;
    messageSync();
}

// The bus as the target's engine leaves it: phase, ATN, the byte on the
// lines and REQ.
void Firmware160m::messageSync()
{
    simscsi::MessageEngine &e = engine();
    const uint8_t atn = atn_ ? kAtn : 0;
    uint8_t phase;
    switch (e.phase()) {
    case Phase::Out:
        phase = 0xa0;
        break;
    case Phase::In:
        phase = 0xe0;
        port_.setReg(rBUSLINES, e.inByte());
        port_.setReg(rSSTAT1,
                     uint8_t((port_.getReg(rSSTAT1) & ~kParity) | (e.inParityBad() ? kParity : 0)));
        break;
    case Phase::Hung: // the target holds the bus without REQ
        port_.setReg(rSCSISIG, uint8_t(0xa0 | atn));
        port_.setReg(rSSTAT1, uint8_t(port_.getReg(rSSTAT1) & ~kReq));
        return;
    default:
        if (after_ == After::Command)
            phase = 0x80;
        else if (after_ == After::Status || conn_.dataDone || !conn_.task)
            phase = 0xc0;
        else
            phase = conn_.task->outWanted ? 0x00 : 0x40;
        break;
    }
    port_.setReg(rSCSISIG, uint8_t(phase | atn));
    port_.setReg(rSSTAT1, port_.getReg(rSSTAT1) | kReq);
}

// The sequencer runs again with the message phases under way: it hands the
// next message to the host, or goes on once the target leaves them.
void Firmware160m::messageResume()
{
    simscsi::MessageEngine &e = engine();
    // A byte the host took but left unacknowledged (the last one of a message
    // it handled): the firmware acknowledges it.
    for (int guard = 0; e.phase() == Phase::In && e.inMidMessage() && guard < 512; ++guard) {
        ++stats_.messageBytesIn;
        e.inAck(atn_);
    }
    messageSync();
    if (e.phase() == Phase::In) {
        if (e.inByte() == 0x01 && extendedVia70) {
            e.inAck(atn_); // EXTENDED MESSAGE
            const uint8_t length = e.inByte();
            e.inAck(atn_); // the length
            stats_.messageBytesIn += 2;
            port_.setReg(lay().passToDriver, length);
            messageSync();
            seqint(0x70);
        } else {
            seqint(0x40);
        }
        return;
    }
    if (e.phase() == Phase::Out) {
        seqint(0x20);
        return;
    }
    e.finish();
    cont_ = Cont::None;
    atn_ = false;
    port_.setReg(rSCSISIG, uint8_t(port_.getReg(rSCSISIG) & ~kAtn));
    if (after_ == After::Command)
        beginTask(conn_.scb, conn_.slot, conn_.id, std::move(pendingReq_));
    if (iwr_.pending) {
        // The host's IGNORE WIDE RESIDUE adjustment left the current element's
        // count in slength: what is left of it is data not moved.
        iwr_.pending = false;
        uint8_t *s = port_.scbRam(conn_.slot);
        const uint8_t *l = s + lay().slength;
        const uint32_t left = uint32_t(l[0] | l[1] << 8 | l[2] << 16);
        if (left) {
            s[lay().sgCache] &= uint8_t(~0x01);
            writeResidual(left, iwr_.last, iwr_.next);
            pendingUnderrun_ = true;
        }
    }
    // Data and status go on from the main loop.
}

void Firmware160m::checkAgreement()
{
    ++stats_.agreementChecks;
    const simscsi::Agreement &a = port_.scsiBus()[conn_.id].msg.agreement;
    auto [rate, offset] = port_.rateEntry(conn_.id);
    bool ok = ((rate & 0x80) != 0) == a.wide && offset == a.offset;
    if (ok && a.offset)
        ok = (rate & 0x7f) == rateCode(a.period, a.dt);
    if (!ok)
        port_.finding("data phase with target " + std::to_string(conn_.id) + " at rate " +
                      std::to_string(rate) + " offset " + std::to_string(offset) +
                      ", agreed period " + std::to_string(a.period) + " offset " +
                      std::to_string(a.offset) + (a.wide ? " wide" : " narrow") +
                      (a.dt ? " DT" : ""));
}

} // namespace simadapter
