#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <optional>
#include <random>
#include <vector>

#include "csm/csm_line_protocol.h"
#include "csm/csm_wake_policy.h"

// The channel thread waits for work instead of waking every 10 ms. These tests run the line
// protocol against a randomly answering peer twice on a millisecond clock: once with the
// thread waking at every 10 ms slice, as an unstopped 10 ms wait does, and once under the
// channel's own CsmWakePolicy, which decides how long each wait may last, what a wait that
// ended calls for, and when the other thread wakes the channel's. Everything the peer and the
// client observe must be the same; a change of the policy that moves any of it fails here.

namespace rodirazid {
namespace {

struct Seen {
  std::uint32_t at;
  bool write;  // a write to the line, else a notification
  std::vector<std::uint8_t> bytes;
  int code = 0;
  bool operator==(const Seen&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Seen& s) {
  os << s.at << " ms ";
  if (!s.write) return os << "notify " << s.code;
  os << "write";
  for (auto b : s.bytes) os << ' ' << std::hex << int(b) << std::dec;
  return os;
}

struct Plan {
  std::uint32_t seed;
  std::multimap<std::uint32_t, int> pushes;  // ms -> number of messages queued by the client
  std::vector<std::uint32_t> peerEnqs;       // ms at which the peer asks to send
};

// A CSM station that answers at random: the same sequence of what it hears gives the same
// answers at the same times, so any difference in timing shows up in what is seen.
class RandomPeer {
 public:
  explicit RandomPeer(std::uint32_t seed) : random_(seed) {}

  void Hear(std::uint32_t at, const std::vector<std::uint8_t>& bytes) {
    if (bytes.size() > 1) {  // our frame
      const int r = Pick(100);
      if (r < 70)
        Say(at + Delay(), {kAck});
      else if (r < 85)
        Say(at + Delay(), {kNak});
      return;
    }
    switch (bytes[0]) {
      case kEnq: {
        const int r = Pick(100);
        if (r < 70)
          Say(at + Delay(), {kEot});
        else if (r < 80)
          Say(at + Delay(), {kNak});
        else if (r < 85)
          Say(at + Delay(), {kEnq});  // crosses ours
        break;
      }
      case kEot:
        if (Pick(100) < 92) Say(at + Delay(), NextFrame());
        break;
      default:
        break;
    }
  }
  void Ask(std::uint32_t at) { Say(at, {kEnq}); }

  // Bytes that reach the line at `at`.
  std::vector<std::uint8_t> Take(std::uint32_t at) {
    std::vector<std::uint8_t> bytes;
    auto [from, to] = pending_.equal_range(at);
    for (auto it = from; it != to; ++it)
      bytes.insert(bytes.end(), it->second.begin(), it->second.end());
    pending_.erase(from, to);
    return bytes;
  }

 private:
  int Pick(int n) { return static_cast<int>(random_() % static_cast<std::uint32_t>(n)); }
  // Mostly prompt, sometimes late enough to run into the 1000 ms answer timeout.
  std::uint32_t Delay() { return Pick(10) == 0 ? 900 + Pick(300) : 1 + Pick(60); }
  void Say(std::uint32_t at, std::vector<std::uint8_t> bytes) {
    pending_.emplace(at, std::move(bytes));
  }

  std::vector<std::uint8_t> NextFrame() {
    TChannelEvent m;
    const int r = Pick(10);
    m.MessageType = !restored_ || r == 0 ? kRestoreType : r < 5 ? kSilenceType : 1;
    restored_ = true;
    if (m.MessageType == 1) {
      m.DataLength = 4;
      for (int i = 0; i < 4; ++i) m.Data[i] = static_cast<std::uint8_t>(Pick(256));
    }
    auto frame = BuildCsmFrame(seq_++, m);
    if (Pick(20) == 0) frame.back() ^= 0x5A;  // a spoilt sum
    if (Pick(25) == 0) frame.pop_back();      // a frame that never completes
    return frame;
  }

  std::mt19937 random_;
  std::multimap<std::uint32_t, std::vector<std::uint8_t>> pending_;
  std::uint8_t seq_ = 0;
  bool restored_ = false;
};

struct Outcome {
  std::vector<Seen> seen;
  int wakeUps = 0;  // times the channel thread woke
};

// Runs the protocol for `durationMs`. With `sliced`, the thread wakes at every slice end as
// an unstopped 10 ms wait does; otherwise as CsmWakePolicy says. Around the policy this
// stands for poll(): a wait ends with the bytes that reach the line, with a wake-up from the
// other thread, or at its limit.
Outcome Simulate(const Plan& plan, bool sliced, std::uint32_t durationMs) {
  Outcome result;
  CsmLineProtocol protocol;
  CsmOutQueue queue;
  protocol.SetOutQueue(&queue);
  protocol.SetReceiver([](const TChannelEvent&) { return true; });
  RandomPeer peer(plan.seed);
  for (auto at : plan.peerEnqs) peer.Ask(at);
  std::deque<std::uint8_t> line;  // bytes waiting at the port
  std::optional<std::uint32_t> timerAt;
  CsmOutput out;
  std::uint32_t now = 0;

  auto apply = [&] {
    for (const auto& a : out.actions) {
      switch (a.kind) {
        case CsmAction::Kind::kWrite: {
          std::vector<std::uint8_t> bytes(a.bytes.begin(), a.bytes.begin() + a.size);
          result.seen.push_back({now, true, bytes});
          peer.Hear(now, bytes);
          break;
        }
        case CsmAction::Kind::kPurge:
          line.clear();
          break;
        case CsmAction::Kind::kTimer:
          timerAt = a.ms == 0 ? std::nullopt : std::optional(now + a.ms);
          break;
        case CsmAction::Kind::kNotify:
          result.seen.push_back({now, false, {}, static_cast<int>(a.code)});
          break;
      }
    }
    out.Clear();
  };
  auto offerPossible = [&] { return CsmWakePolicy::OfferPossible(protocol, &queue); };

  // The sliced thread: a wait from `sliceStart` for at most 10 ms.
  constexpr std::uint32_t kSliceMs = 10;
  std::uint32_t sliceStart = 0;
  // The event-driven thread: its policy and the moment its wait reaches its limit, if any.
  CsmWakePolicy policy;
  policy.Restart(0);
  constexpr std::uint32_t kNever = 0xFFFFFFFFu;
  std::uint32_t wakeAt = kNever;
  auto rearm = [&] {  // the thread waits again
    const int limit = policy.WaitLimit(now, offerPossible());
    wakeAt = limit < 0 ? kNever : now + static_cast<std::uint32_t>(limit);
  };
  // A wait ended: the thread serves what the policy makes of it, then waits again.
  auto serve = [&](bool bytesWaiting, bool limitReached) {
    const CsmWakePolicy::Step step = CsmWakePolicy::AfterWait(bytesWaiting, limitReached);
    if (step == CsmWakePolicy::Step::kInput) {
      std::vector<std::uint8_t> bytes(line.begin(), line.end());
      line.clear();
      protocol.OnBytes(bytes, out);
      apply();
    } else if (step == CsmWakePolicy::Step::kIdlePoll) {
      protocol.OnIdlePoll(out);
      apply();
    }
    policy.Served(step, now);
    rearm();
  };

  protocol.OnStarted(out);
  apply();
  rearm();
  for (now = 1; now <= durationMs; ++now) {
    // Main thread: the client queues commands, then the protocol timer expires.
    bool woken = false;
    auto [from, to] = plan.pushes.equal_range(now);
    for (auto it = from; it != to; ++it) {
      for (int k = 0; k < it->second; ++k) queue.Push(TChannelEvent{0xE2, 0, {}});
      woken = true;  // OutQueueChanged
    }
    if (timerAt && *timerAt == now) {
      timerAt.reset();
      protocol.OnTimer(out);
      apply();
      if (offerPossible()) woken = true;
    }
    // The line.
    for (auto b : peer.Take(now)) line.push_back(b);

    // The channel thread.
    if (sliced) {
      if (!line.empty()) {
        ++result.wakeUps;
        std::vector<std::uint8_t> bytes(line.begin(), line.end());
        line.clear();
        protocol.OnBytes(bytes, out);
        apply();
        sliceStart = now;
      } else if (now - sliceStart == kSliceMs) {
        ++result.wakeUps;
        protocol.OnIdlePoll(out);
        apply();
        sliceStart = now;
      }
      continue;
    }
    // Bytes on the line end a wait at once; a wake-up too; else its limit, if it has one.
    if (woken) {
      ++result.wakeUps;
      serve(false, false);
    }
    if (!line.empty()) {
      if (!woken) ++result.wakeUps;
      serve(true, false);
    } else if (wakeAt == now) {
      if (!woken) ++result.wakeUps;
      serve(false, true);
    }
  }
  return result;
}

TEST(CsmWakePolicyTest, SliceEndsFallEveryTenMillisecondsFromTheStart) {
  CsmWakePolicy policy;
  const std::uint32_t start = 0xFFFFFFF8u;  // across the wrap of the tick
  policy.Restart(start);
  const std::pair<std::uint32_t, std::uint32_t> cases[] = {
      {0, 10}, {1, 9}, {9, 1}, {10, 0}, {11, 9}, {20, 0}, {25, 5}, {1003, 7},
  };
  for (auto [after, until] : cases) {
    EXPECT_EQ(policy.UntilSliceEnd(start + after), until) << after;
  }
}

// The table: random peers, random commands from the client, random requests from the peer.
// What goes on the line and what the client hears, and when, are the same; the event-driven
// thread wakes far less often.
TEST(CsmChannelTimingTest, WaitingForWorkKeepsEveryTimingOfTenMillisecondSlices) {
  std::mt19937 random(20261212);
  constexpr std::uint32_t kDuration = 30000;
  std::size_t totalSeen = 0, offers = 0;
  int slicedWakes = 0, drivenWakes = 0;
  for (int round = 0; round < 60; ++round) {
    SCOPED_TRACE(round);
    Plan plan;
    plan.seed = static_cast<std::uint32_t>(random());
    for (int i = static_cast<int>(random() % 10); i > 0; --i) {
      plan.pushes.emplace(1 + random() % kDuration, 1 + static_cast<int>(random() % 3));
    }
    plan.peerEnqs.push_back(1 + random() % 4000);  // the peer restores the session
    for (int i = static_cast<int>(random() % 25); i > 0; --i) {
      plan.peerEnqs.push_back(1 + random() % kDuration);
    }

    const Outcome sliced = Simulate(plan, true, kDuration);
    const Outcome driven = Simulate(plan, false, kDuration);
    ASSERT_EQ(driven.seen, sliced.seen);
    totalSeen += sliced.seen.size();
    for (const auto& s : sliced.seen)
      offers += s.write && s.bytes == std::vector<std::uint8_t>{kEnq};
    slicedWakes += sliced.wakeUps;
    drivenWakes += driven.wakeUps;
  }
  // The rounds did exercise the exchanges, and the slices were not needed for them.
  EXPECT_GT(totalSeen, 2000u);
  EXPECT_GT(offers, 100u);
  EXPECT_LT(drivenWakes * 20, slicedWakes);
}

}  // namespace
}  // namespace rodirazid
