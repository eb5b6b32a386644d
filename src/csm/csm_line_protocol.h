#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "csm/channel_event_queue.h"
#include "csm/csm_notifications.h"
#include "csm/csm_types.h"

namespace rodirazid {

// Control bytes of the CSM line.
inline constexpr std::uint8_t kEnq = 0x05;  // asks for permission to send a frame
inline constexpr std::uint8_t kEot = 0x04;  // grants it
inline constexpr std::uint8_t kAck = 0x06;  // accepts the frame just received
inline constexpr std::uint8_t kNak = 0x15;  // refuses it (or refuses an ENQ)

// Frames: L (= data bytes + 3), sequence number, message type, data, FFh - sequence, check
// byte (bytes 1 to L + 1 add up to 0 modulo 256). A frame is L + 2 bytes.
inline constexpr std::size_t kMaxFrameSize = 32;
inline constexpr std::uint8_t kMinCsmFrameLength = 3;
inline constexpr std::uint8_t kMaxCsmFrameLength = 30;
inline constexpr std::uint8_t kSilenceType = 0x00;
inline constexpr std::uint8_t kRestoreType = 0xFF;
inline constexpr std::uint8_t kDropSessionType = 0xE0;  // the session ends once it is acknowledged

// Protocol timer values.
inline constexpr std::uint32_t kAnswerTimeoutMs = 1000;     // waiting for the peer's byte or frame
inline constexpr std::uint32_t kSupervisionMs = 3000;       // after every completed exchange
inline constexpr std::uint32_t kFirstSupervisionMs = 5000;  // after the channel starts
inline constexpr std::uint8_t kMaxRepeats = 3;  // ENQs repeated before a message is dropped

// The frame for a message: at most 27 data bytes go out (more do not fit a frame).
std::vector<std::uint8_t> BuildCsmFrame(std::uint8_t seq, const TChannelEvent& message);

// One thing for the channel to do, in order.
struct CsmAction {
  enum class Kind : std::uint8_t {
    kWrite,   // write `bytes`
    kPurge,   // drop every byte queued on the port in both directions
    kTimer,   // (re)arm the protocol timer for `ms`, or stop it when `ms` is 0
    kNotify,  // post `code` to the client
  };
  Kind kind;
  std::uint8_t size = 0;  // bytes in use, kWrite
  std::array<std::uint8_t, kMaxFrameSize> bytes{};
  std::uint32_t ms = 0;
  CsmNotification code{};
};

// The actions of one call, in order. Kept by the caller and reused, so nothing is allocated
// per byte once its capacity has grown.
struct CsmOutput {
  std::vector<CsmAction> actions;
  void Clear() { actions.clear(); }
};

// The CSM line protocol as a pure state machine: bytes, expiries and idle polls go in; bytes
// to write, port purges, timer settings and notifications come out. It keeps no time and does
// no I/O. Not thread-safe: the owner makes sure that no two calls overlap.
//
// States: 0 idle, 1 awaiting acknowledgement of our frame, 2 receiving the peer's frame,
// 3 awaiting the peer's permission to send. Each arming of the timer fires at most once:
// the owner calls OnTimer once per expiry of the last setting it was given.
class CsmLineProtocol {
 public:
  // Takes an accepted data frame. False refuses it (the queue is full): the frame is then
  // answered with NAK, so the peer keeps it and sends it again.
  using Receiver = std::function<bool(const TChannelEvent&)>;

  // The out queue may be absent (the channel is closed); nothing is then offered.
  void SetOutQueue(CsmOutQueue* queue) { outQueue_ = queue; }
  void SetReceiver(Receiver receiver) { receiver_ = std::move(receiver); }

  // Bytes that were waiting on the port, as one batch.
  void OnBytes(std::span<const std::uint8_t> bytes, CsmOutput& out);
  // One expiry of the protocol timer.
  void OnTimer(CsmOutput& out);
  // The line has been quiet for one wait slice: offer the head of the out queue when idle
  // with the session up.
  void OnIdlePoll(CsmOutput& out);
  // The channel has started: first supervision.
  void OnStarted(CsmOutput& out);
  // A write failed: the session is dropped and the port purged.
  void OnWriteFailed(CsmOutput& out);
  // Drops the session and clears the protocol state; the timer stays as it is.
  void ResetLink(CsmOutput& out);
  // The channel closed: its out queue and any half-received frame are gone, so the exchange
  // in progress ends here. The session and the sequence numbers stay.
  void OnClosed();

  std::uint8_t State() const { return state_; }
  std::uint8_t RetryCount() const { return retryCount_; }
  bool SessionUp() const { return sessionUp_; }
  std::uint8_t RxSeq() const { return rxSeq_; }
  std::uint8_t TxSeq() const { return txSeq_; }
  std::uint8_t RxCount() const { return rxCount_; }

 private:
  void Begin(CsmOutput& out);
  void End(CsmOutput& out);
  void StartTimer(std::uint32_t ms);
  void StopTimer() { StartTimer(0); }
  void Send(CsmOutput& out, std::span<const std::uint8_t> bytes);
  void SendControl(CsmOutput& out, std::uint8_t b) { Send(out, std::span(&b, 1)); }
  void Notify(CsmOutput& out, CsmNotification code);
  void HandleControl(std::uint8_t b, CsmOutput& out);
  void HandleFrame(CsmOutput& out);
  void RefuseFrame(CsmOutput& out);
  void SendFrame(CsmOutput& out);
  void Offer(CsmOutput& out);
  void DropHead(CsmOutput& out);
  void ClearRx();

  std::uint8_t state_ = 0;
  std::uint8_t retryCount_ = 0;
  bool sessionUp_ = false;
  std::uint8_t rxSeq_ = 0;
  std::uint8_t txSeq_ = 0;
  std::uint8_t rxCount_ = 0;
  std::array<std::uint8_t, kMaxFrameSize> rxBuffer_{};
  std::uint32_t timerMs_ = 0;
  bool timerTouched_ = false;  // the timer was set during the current call
  CsmOutQueue* outQueue_ = nullptr;
  Receiver receiver_;
};

}  // namespace rodirazid
