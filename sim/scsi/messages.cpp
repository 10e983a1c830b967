// Target message layer: transfer negotiation and the messages around it, as
// the SCSI Parallel Interface lays them down for a target.
#include <algorithm>

#include "simscsi.h"

namespace simscsi
{

namespace
{
constexpr uint8_t kExtended = 0x01, kReject = 0x07, kNop = 0x08, kParityError = 0x09;
constexpr uint8_t kCodeSdtr = 0x01, kCodeWdtr = 0x03, kCodePpr = 0x04;

// The extended length each code defines; 0: not one we know.
uint8_t definedLength(uint8_t code)
{
    switch (code) {
    case 0x00:
        return 5;
    case kCodeSdtr:
        return 3;
    case kCodeWdtr:
        return 2;
    case kCodePpr:
        return 6;
    default:
        return 0;
    }
}

bool wellFormed(const std::vector<uint8_t> &m)
{
    return m.size() >= 3 && m[0] == kExtended && m[1] == definedLength(m[2]) &&
           m.size() == size_t(m[1]) + 2;
}
} // namespace

size_t MessageEngine::messageLength(const std::vector<uint8_t> &m)
{
    if (m.empty())
        return 1;
    if (m[0] == kExtended)
        return m.size() < 2 ? 2 : 2 + (m[1] ? m[1] : 256);
    if (m[0] >= 0x20 && m[0] <= 0x2f)
        return 2; // two-byte messages
    return 1;
}

bool MessageEngine::refused(uint16_t kind) const
{
    return std::find(rejects.begin(), rejects.end(), kind) != rejects.end();
}

bool MessageEngine::refusesSelectionMessage(uint8_t tagMsg) const
{
    return refused(0x80) || (tagMsg && refused(tagMsg));
}

const MessageRecord *MessageEngine::last(bool fromTarget) const
{
    for (auto it = log.rbegin(); it != log.rend(); ++it)
        if (it->fromTarget == fromTarget)
            return &*it;
    return nullptr;
}

void MessageEngine::beginOut()
{
    phase_ = Phase::Out;
    out_.clear();
    in_.clear();
    inPos_ = inStart_ = 0;
    inCount_ = 0;
    atnSeen_ = false;
}

void MessageEngine::beginIn(std::vector<uint8_t> bytes)
{
    phase_ = Phase::In;
    out_.clear();
    inCount_ = 0;
    atnSeen_ = false;
    awaitingReply_ = 0;
    if (wellFormed(bytes) && bytes[2] != 0x00) {
        awaitingReply_ = uint16_t(0x100 | bytes[2]);
        request_ = bytes;
    }
    log.push_back({true, bytes});
    in_ = std::move(bytes);
    inPos_ = inStart_ = 0;
}

void MessageEngine::answer(std::vector<uint8_t> m)
{
    log.push_back({true, m});
    in_ = std::move(m);
    inPos_ = inStart_ = 0;
}

bool MessageEngine::outByte(uint8_t b, bool atn)
{
    if (phase_ != Phase::Out)
        return false;
    out_.push_back(b);
    // A message under way is taken whole whatever ATN does.
    if (out_.size() < messageLength(out_))
        return false;
    std::vector<uint8_t> m = std::move(out_);
    out_.clear();
    log.push_back({false, m});
    if (hangAfterRequest) {
        phase_ = Phase::Hung;
        return true;
    }
    handleOut(m);
    if (!atn) { // otherwise the initiator has more to say
        phase_ = in_.empty() ? Phase::Done : Phase::In;
        atnSeen_ = false;
    }
    return true;
}

void MessageEngine::handleOut(const std::vector<uint8_t> &m)
{
    if (pending_) {
        // The initiator spoke after our answer: a MESSAGE REJECT takes it back,
        // anything else lets it stand.
        if (m[0] == kReject) {
            if (pending_ == kCodeSdtr)
                agreement.offset = 0, agreement.period = 0, agreement.dt = false;
            else
                agreement = {};
            pending_ = 0;
            return;
        }
        agreement = proposed_;
        pending_ = 0;
    }
    if (m[0] == kReject) {
        if (awaitingReply_ == kWdtr || awaitingReply_ == kPpr)
            agreement = {};
        if (awaitingReply_ == kSdtr)
            agreement.offset = 0, agreement.period = 0, agreement.dt = false;
        awaitingReply_ = 0;
        return;
    }
    if (m[0] == kNop)
        return;
    if (m[0] == kParityError) { // send the last message again
        if (!log.empty()) {
            for (auto it = log.rbegin(); it != log.rend(); ++it)
                if (it->fromTarget) {
                    it->parityError = true;
                    break;
                }
        }
        answer(lastIn_);
        return;
    }
    if (m[0] == 0x05 || m[0] == 0x06 || m[0] == 0x0c || m[0] == 0x0d)
        return; // the task level ends tasks
    if (m[0] != kExtended) {
        answer({kReject});
        return;
    }
    // A kind refused on request is refused as a request, not as the answer
    // to our own.
    if (m.size() < 3 || !wellFormed(m) ||
        (refused(uint16_t(0x100 | m[2])) && awaitingReply_ != (0x100 | m[2]))) {
        answer({kReject});
        return;
    }
    const uint8_t code = m[2];
    for (const auto &[kind, bytes] : answerInstead)
        if (kind == (0x100 | code) && !awaitingReply_) {
            answer(bytes);
            return;
        }
    const uint16_t reply = awaitingReply_;
    awaitingReply_ = 0;
    if (reply == (0x100 | code) &&
        std::find(rejectAnswers.begin(), rejectAnswers.end(), reply) != rejectAnswers.end()) {
        // Refused: what the request was about goes back to the default. SDTR
        // leaves the width alone; WDTR and PPR leave nothing agreed.
        if (reply == kSdtr)
            agreement.offset = agreement.period = 0, agreement.dt = false;
        else
            agreement = {};
        answer({kReject});
        return;
    }
    if (code == kCodeWdtr) {
        bool w = m[3] >= 1 && caps.wide;
        if (reply == kWdtr) {
            agreement = {0, 0, w && m[3] <= request_[3],
                         false}; // a width agreement resets the synchronous one
            return;
        }
        proposed_ = {0, 0, w, false};
        pending_ = kCodeWdtr;
        answer({kExtended, 2, kCodeWdtr, uint8_t(w ? 1 : 0)});
        return;
    }
    if (code == kCodeSdtr) {
        const uint8_t p = m[3], o = m[4];
        const uint8_t floor = std::max<uint8_t>(caps.minPeriod, 10); // factor 9 needs DT
        if (reply == kSdtr) {
            // An answer may only slow down and narrow what we asked for.
            if (o && (p < floor || p < request_[3] || o > request_[4] || o > caps.maxOffset ||
                      !caps.sync)) {
                agreement.offset = agreement.period = 0;
                answer({kReject});
                return;
            }
            agreement.period = o ? p : 0;
            agreement.offset = o;
            agreement.dt = false;
            return;
        }
        const uint8_t off = caps.sync ? std::min(o, caps.maxOffset) : 0;
        const uint8_t per = std::max(p, floor);
        proposed_ = {off ? per : uint8_t(0), off, agreement.wide, false};
        pending_ = kCodeSdtr;
        answer({kExtended, 3, kCodeSdtr, per, off});
        return;
    }
    if (code == kCodePpr) {
        const uint8_t p = m[3], o = m[5], wreq = m[6], opts = m[7];
        const bool w = wreq >= 1 && caps.wide;
        const uint8_t off = caps.sync ? std::min(o, caps.maxOffset) : 0;
        const bool dt = (opts & 0x02) && caps.dt && w && off;
        uint8_t per = std::max(p, caps.minPeriod);
        if (!dt && per < 10)
            per = 10;
        if (reply == kPpr) {
            if (o && (p < request_[3] || o > request_[5] || wreq > request_[6] ||
                      ((opts & 0x02) && !(request_[7] & 0x02)))) {
                agreement = {};
                answer({kReject});
                return;
            }
            agreement = {o ? p : uint8_t(0), o, w, (opts & 0x02) && dt};
            return;
        }
        proposed_ = {off ? per : uint8_t(0), off, w, dt};
        pending_ = kCodePpr;
        answer({kExtended, 6, kCodePpr, per, 0, off, uint8_t(w ? 1 : 0), uint8_t(dt ? 0x02 : 0)});
        return;
    }
    answer({kReject}); // MODIFY DATA POINTER and unknown codes are not initiator messages
}

void MessageEngine::inAck(bool atn)
{
    if (phase_ != Phase::In)
        return;
    atnSeen_ = atnSeen_ || atn;
    if (inParityBad())
        flipParityAt = -1; // once
    ++inCount_;
    if (++inPos_ < in_.size())
        return;
    lastIn_ = in_;
    in_.clear();
    inPos_ = inStart_ = 0;
    if (pending_ && !atnSeen_) { // our answer went through unchallenged
        agreement = proposed_;
        pending_ = 0;
    }
    if (awaitingReply_ && !atnSeen_) {
        // Our own request left unanswered: nothing is agreed for it.
        if (awaitingReply_ == kSdtr)
            agreement.offset = agreement.period = 0, agreement.dt = false;
        else
            agreement = {};
        awaitingReply_ = 0;
    }
    if (atnSeen_)
        beginOut();
    else
        phase_ = Phase::Done;
}

} // namespace simscsi
