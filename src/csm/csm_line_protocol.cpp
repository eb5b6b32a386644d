#include "csm/csm_line_protocol.h"

#include <algorithm>

namespace rodirazid {

std::vector<std::uint8_t> BuildCsmFrame(std::uint8_t seq, const TChannelEvent& message) {
  const std::uint8_t n = std::min<std::uint8_t>(message.DataLength, kMaxCsmFrameLength - 3);
  std::vector<std::uint8_t> frame;
  frame.reserve(n + 5u);
  frame.push_back(static_cast<std::uint8_t>(n + 3));
  frame.push_back(seq);
  frame.push_back(message.MessageType);
  frame.insert(frame.end(), message.Data.begin(), message.Data.begin() + n);
  frame.push_back(static_cast<std::uint8_t>(0xFF - seq));
  std::uint8_t sum = 0;
  for (std::size_t i = 1; i < frame.size(); ++i) sum = static_cast<std::uint8_t>(sum + frame[i]);
  frame.push_back(static_cast<std::uint8_t>(-sum));
  return frame;
}

void CsmLineProtocol::Begin(CsmOutput& out) {
  out.Clear();
  timerTouched_ = false;
}

// Only the last timer setting of a call matters to the owner; it goes out once, at the end.
void CsmLineProtocol::End(CsmOutput& out) {
  if (!timerTouched_) return;
  CsmAction a{CsmAction::Kind::kTimer};
  a.ms = timerMs_;
  out.actions.push_back(a);
}

void CsmLineProtocol::StartTimer(std::uint32_t ms) {
  timerMs_ = ms;
  timerTouched_ = true;
}

void CsmLineProtocol::Send(CsmOutput& out, std::span<const std::uint8_t> bytes) {
  CsmAction a{CsmAction::Kind::kWrite};
  a.size = static_cast<std::uint8_t>(std::min(bytes.size(), kMaxFrameSize));
  std::copy_n(bytes.begin(), a.size, a.bytes.begin());
  out.actions.push_back(a);
}

void CsmLineProtocol::Notify(CsmOutput& out, CsmNotification code) {
  CsmAction a{CsmAction::Kind::kNotify};
  a.code = code;
  out.actions.push_back(a);
}

void CsmLineProtocol::ClearRx() {
  rxCount_ = 0;
  rxBuffer_.fill(0);
}

void CsmLineProtocol::OnBytes(std::span<const std::uint8_t> bytes, CsmOutput& out) {
  Begin(out);
  std::size_t i = 0;
  while (i < bytes.size()) {
    if (state_ != 2) {
      HandleControl(bytes[i++], out);
      continue;
    }
    if (rxCount_ == 0) {
      const std::uint8_t length = bytes[i];
      // A length that no frame can have: the rest of what is waiting belongs to the same
      // garbage, so it goes too, and the peer starts again with ENQ.
      if (length < kMinCsmFrameLength || length > kMaxCsmFrameLength) {
        RefuseFrame(out);
        break;
      }
    }
    const std::size_t need = rxCount_ == 0 ? static_cast<std::size_t>(bytes[i]) + 2
                                           : static_cast<std::size_t>(rxBuffer_[0]) + 2 - rxCount_;
    const std::size_t available = bytes.size() - i;
    // More bytes than the frame can hold: the frame is not what it claims to be.
    if (available > need) {
      RefuseFrame(out);
      break;
    }
    std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(i), available,
                rxBuffer_.begin() + rxCount_);
    rxCount_ = static_cast<std::uint8_t>(rxCount_ + available);
    i += available;
    if (rxCount_ == rxBuffer_[0] + 2) HandleFrame(out);
  }
  End(out);
}

void CsmLineProtocol::RefuseFrame(CsmOutput& out) {
  StopTimer();
  SendControl(out, kNak);
  state_ = 0;
  ClearRx();
}

void CsmLineProtocol::HandleControl(std::uint8_t b, CsmOutput& out) {
  if (b == kEnq || b == kEot || b == kAck || b == kNak) StopTimer();
  switch (b) {
    case kEnq:
      // Also when our own ENQ crossed the peer's: the peer goes first, our message waits.
      if (state_ == 0 || state_ == 3) {
        SendControl(out, kEot);
        state_ = 2;
        ClearRx();
        StartTimer(kAnswerTimeoutMs);
      }
      break;
    case kEot:
      if (state_ == 3) SendFrame(out);
      break;
    case kAck:
      if (state_ == 1) {
        state_ = 0;
        retryCount_ = 0;
        StartTimer(kSupervisionMs);
        const TChannelEvent sent = outQueue_ != nullptr ? outQueue_->Pop() : TChannelEvent{};
        ++txSeq_;
        if (sent.MessageType == kDropSessionType) ResetLink(out);
        Notify(out, CsmNotification::kTransmitMessage);
      }
      break;
    case kNak:
      if (state_ == 1 || state_ == 3) Offer(out);
      break;
    default:
      break;  // any other byte outside a frame means nothing
  }
}

void CsmLineProtocol::SendFrame(CsmOutput& out) {
  if (outQueue_ == nullptr || outQueue_->Count() == 0) {
    // Nothing left to send (the channel was closed and opened again meanwhile).
    state_ = 0;
    retryCount_ = 0;
    return;
  }
  const auto frame = BuildCsmFrame(txSeq_, outQueue_->Peek());
  Send(out, frame);
  state_ = 1;
  StartTimer(kAnswerTimeoutMs);
}

// Asks again for permission to send the head, or drops it once it was offered four times.
void CsmLineProtocol::Offer(CsmOutput& out) {
  if (retryCount_ >= kMaxRepeats) {
    DropHead(out);
    return;
  }
  SendControl(out, kEnq);
  StartTimer(kAnswerTimeoutMs);
  state_ = 3;
  ++retryCount_;
}

void CsmLineProtocol::DropHead(CsmOutput& out) {
  retryCount_ = 0;
  state_ = 0;
  if (outQueue_ != nullptr) outQueue_->Pop();
  Notify(out, CsmNotification::kNotTransmitMessage);
}

void CsmLineProtocol::HandleFrame(CsmOutput& out) {
  StopTimer();
  const std::uint8_t length = rxBuffer_[0];
  rxCount_ = 0;  // the bytes stay until the next frame overwrites them
  std::uint8_t sum = 0;
  for (int i = 1; i <= length + 1; ++i) sum = static_cast<std::uint8_t>(sum + rxBuffer_[i]);
  state_ = 0;
  if (sum != 0) {
    SendControl(out, kNak);
    rxBuffer_[0] = 0;
    return;
  }
  const std::uint8_t seqBefore = rxSeq_;
  if (rxBuffer_[1] != rxSeq_) {
    rxSeq_ = rxBuffer_[1];
    Notify(out, CsmNotification::kErrorStaffNumber);
  }
  ++rxSeq_;
  const std::uint8_t type = rxBuffer_[2];
  rxBuffer_[0] = 0;
  if (type == kRestoreType) {
    SendControl(out, kAck);
    StartTimer(kSupervisionMs);
    sessionUp_ = true;
    Notify(out, CsmNotification::kRestoreChannel);
    return;
  }
  if (!sessionUp_) {
    SendControl(out, kNak);
    return;
  }
  if (type == kSilenceType) {
    SendControl(out, kAck);
    StartTimer(kSupervisionMs);
    Notify(out, CsmNotification::kSilenceCode);
    return;
  }
  TChannelEvent record;
  record.MessageType = type;
  record.DataLength = static_cast<std::uint8_t>(length - 3);
  std::copy_n(rxBuffer_.begin() + 3, record.DataLength, record.Data.begin());
  // Object numbers on the line are one less than the numbers the system uses.
  const std::size_t objectAt = type == 11 ? 4 : (type == 1 || type == 5) ? 1 : 0;
  if (objectAt != 0) {
    const auto object =
        static_cast<std::uint16_t>(record.Data[objectAt] | (record.Data[objectAt + 1] << 8)) + 1;
    record.Data[objectAt] = static_cast<std::uint8_t>(object);
    record.Data[objectAt + 1] = static_cast<std::uint8_t>(object >> 8);
  }
  if (receiver_ && !receiver_(record)) {
    // The queue is full: the peer keeps the frame and sends it again with the same number.
    rxSeq_ = seqBefore;
    SendControl(out, kNak);
    return;
  }
  SendControl(out, kAck);
  StartTimer(kSupervisionMs);
  Notify(out, CsmNotification::kReceiveMessage);
}

void CsmLineProtocol::OnTimer(CsmOutput& out) {
  Begin(out);
  StopTimer();
  switch (state_) {
    case 0:
      if (sessionUp_) {
        ResetLink(out);
        Notify(out, CsmNotification::kBrokenChannel);
      } else {
        Notify(out, CsmNotification::kNotStartSession);
      }
      break;
    case 1:
    case 3:
      Offer(out);
      break;
    default:
      SendControl(out, kNak);
      state_ = 0;
      ClearRx();
      break;
  }
  End(out);
}

void CsmLineProtocol::OnIdlePoll(CsmOutput& out) {
  Begin(out);
  if (sessionUp_ && state_ == 0 && outQueue_ != nullptr && outQueue_->Count() > 0) {
    SendControl(out, kEnq);
    state_ = 3;
    retryCount_ = 0;
    StartTimer(kAnswerTimeoutMs);
  }
  End(out);
}

void CsmLineProtocol::OnStarted(CsmOutput& out) {
  Begin(out);
  StartTimer(kFirstSupervisionMs);
  End(out);
}

void CsmLineProtocol::OnWriteFailed(CsmOutput& out) {
  Begin(out);
  ResetLink(out);
  End(out);
}

void CsmLineProtocol::ResetLink(CsmOutput& out) {
  state_ = 0;
  retryCount_ = 0;
  sessionUp_ = false;
  rxSeq_ = 0;
  txSeq_ = 0;
  ClearRx();
  out.actions.push_back(CsmAction{CsmAction::Kind::kPurge});
}

void CsmLineProtocol::OnClosed() {
  state_ = 0;
  retryCount_ = 0;
  ClearRx();
  timerMs_ = 0;
}

}  // namespace rodirazid
