/*
 * Drives CsmLineProtocol byte by byte through a scripted harness and compares each step's output
 * with an expected log. The harness feeds received bytes, polls, start and write failures into the
 * protocol. It turns the actions the protocol emits into a text log and into timers on a manual
 * loop, and routes each expiry back into OnTimer, so waiting moves virtual time. The table test
 * checks both the log and State() after every step; the other tests check frame bytes, sequence
 * counters and what the receiver gets.
 */
#include "csm/csm_line_protocol.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>

#include "csm/channel_message.h"
#include "platform/manual_loop.h"
#include "support/temp_dir.h"

namespace rodirazid {
namespace {

using testing::Hex;

using testing::Message;

// Runs the protocol against a manual loop the way the channel does: its timer settings
// become one-shot loop timers, so "wait" steps move virtual time and fire expiries.
class Harness {
 public:
  Harness() {
    protocol.SetOutQueue(&outQueue);
    // The receiver plays the inbound queue. While full is set it refuses, and the protocol answers
    // the frame with NAK.
    protocol.SetReceiver([this](const TChannelEvent& e) {
      if (full) return false;
      received.push_back(e);
      return true;
    });
  }
  ~Harness() { loop.Stop(); }

  // One step: "rx <hex bytes>", "wait <ms>", "poll", "start" or "write-failed".
  // Returns what the protocol did, e.g. "[04] T1000" or "[06] N11043 T3000".
  std::string Step(const std::string& step) {
    // Only this step's actions are logged. The trailing space left by the last entry is trimmed at
    // the end.
    log_.str("");
    std::istringstream in(step);
    std::string verb;
    in >> verb;
    if (verb == "rx") {
      std::string rest;
      std::getline(in, rest);
      const auto bytes = Hex(rest);
      protocol.OnBytes(bytes, out_);
      Apply();
    } else if (verb == "wait") {
      std::uint32_t ms = 0;
      in >> ms;
      // Advancing the loop may fire the armed timer, whose handler logs "expiry" and then the
      // actions OnTimer returns.
      loop.Advance(ms);
    } else if (verb == "poll") {
      protocol.OnIdlePoll(out_);
      Apply();
    } else if (verb == "start") {
      protocol.OnStarted(out_);
      Apply();
    } else if (verb == "write-failed") {
      protocol.OnWriteFailed(out_);
      Apply();
    } else {
      ADD_FAILURE() << "unknown step " << step;
    }
    std::string s = log_.str();
    if (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
  }

  // Brings the session up with the peer's restore frame.
  void Restore() {
    // The peer's ENQ is answered, then a frame with sequence 0 and type FF brings the session up.
    Step("rx 05");
    Step("rx 03 00 FF FF 02");
    ASSERT_TRUE(protocol.SessionUp());
  }

  CsmLineProtocol protocol;
  // Messages pushed here are what the protocol offers with ENQ on a poll.
  CsmOutQueue outQueue;
  std::vector<TChannelEvent> received;
  bool full = false;
  ManualClock clock;
  ManualLoop loop{clock};

 private:
  // Logs each action in the order emitted: writes as bracketed hex bytes, purges as "purge",
  // notifications as N and their code, timer settings as T and milliseconds. The actions are
  // cleared afterwards so the next call does not log them again.
  void Apply() {
    for (const auto& a : out_.actions) {
      switch (a.kind) {
        case CsmAction::Kind::kWrite: {
          log_ << "[";
          for (int i = 0; i < a.size; ++i) {
            char hex[4];
            std::snprintf(hex, sizeof hex, i ? " %02X" : "%02X", a.bytes[i]);
            log_ << hex;
          }
          log_ << "] ";
          break;
        }
        case CsmAction::Kind::kPurge:
          log_ << "purge ";
          break;
        case CsmAction::Kind::kNotify:
          log_ << "N" << static_cast<int>(a.code) << " ";
          break;
        case CsmAction::Kind::kTimer:
          // A timer setting replaces any running timer; T0 only stops it.
          if (timer_ != 0) loop.KillTimer(timer_);
          timer_ = 0;
          log_ << "T" << a.ms << " ";
          if (a.ms != 0) {
            // The handler kills its own timer before calling OnTimer, so each expiry fires once
            // and any timer that OnTimer sets starts afresh.
            timer_ = loop.StartTimer(a.ms, [this] {
              loop.KillTimer(timer_);
              timer_ = 0;
              log_ << "expiry ";
              protocol.OnTimer(out_);
              Apply();
            });
          }
          break;
      }
    }
    out_.Clear();
  }

  CsmOutput out_;
  // Zero means no timer is running.
  MainLoop::TimerId timer_ = 0;
  std::ostringstream log_;
};

// One step, the log it must produce, and the protocol state after it.
struct Row {
  const char* step;
  const char* does;
  int state;
};

struct Scenario {
  const char* name;
  std::vector<TChannelEvent> queued;  // in the out queue before the first row
  bool restoreFirst;
  std::vector<Row> rows;
};

// The transition table, one scenario a line of exchanges. Timer settings show as T<ms>
// (T0 stops it), an expiry as "expiry", notifications by their codes.
TEST(CsmLineProtocol, TransitionTable) {
  // States as the rows show them: 0 is idle; 3 follows our ENQ while we wait for the peer's 04; 1
  // follows our frame while we wait for 06; 2 follows our answer to the peer's ENQ while its frame
  // arrives. A completed exchange arms 3000 ms, an ENQ or an answer arms 1000 ms, and a start
  // without a session arms 5000 ms.
  const Scenario scenarios[] = {
      {"restore frame brings the session up",
       {},
       false,
       {{"rx 05", "[04] T1000", 2}, {"rx 03 00 FF FF 02", "[06] N11043 T3000", 0}}},
      {"silence with and without a session",
       {},
       false,
       {{"rx 05", "[04] T1000", 2},
        {"rx 03 01 00 FE 01", "N11040 [15] T0", 0},
        {"rx 05", "[04] T1000", 2},
        {"rx 03 00 FF FF 02", "N11040 [06] N11043 T3000", 0},
        {"rx 05", "[04] T1000", 2},
        {"rx 03 01 00 FE 01", "[06] N11045 T3000", 0}}},
      {"no answer: four ENQs, the message is dropped and the next one offered",
       {Message(0xE2), Message(0x90)},
       true,
       {{"poll", "[05] T1000", 3},
        {"wait 999", "", 3},
        {"wait 1", "expiry [05] T1000", 3},
        {"rx 15", "[05] T1000", 3},
        {"wait 1000", "expiry [05] T1000", 3},
        {"wait 1000", "expiry N11041 T0", 0},
        {"poll", "[05] T1000", 3},
        {"rx 04", "[03 00 90 FF 71] T1000", 1},
        {"rx 06", "N11047 T3000", 0}}},
      {"crossing ENQs: the peer goes first, our message is offered afresh",
       {Message(0xE2)},
       true,
       {{"poll", "[05] T1000", 3},
        {"wait 1000", "expiry [05] T1000", 3},
        {"rx 05", "[04] T1000", 2},
        {"rx 03 01 00 FE 01", "[06] N11045 T3000", 0},
        {"poll", "[05] T1000", 3},
        {"rx 04", "[03 00 E2 FF 1F] T1000", 1},
        {"rx 06", "N11047 T3000", 0}}},
      {"stray control bytes stop the timer and change nothing",
       {Message(0xE2)},
       true,
       {{"rx 06", "T0", 0},
        {"rx 15 04", "T0", 0},
        {"wait 10000", "", 0},
        {"poll", "[05] T1000", 3},
        {"rx 06", "T0", 3},
        {"rx 05", "[04] T1000", 2},
        {"rx 03 01 00 FE 01", "[06] N11045 T3000", 0},
        {"poll", "[05] T1000", 3},
        {"rx 04", "[03 00 E2 FF 1F] T1000", 1},
        {"rx 05 04", "T0", 1},
        {"rx 06", "N11047 T3000", 0}}},
      {"a quiet line breaks the session once",
       {},
       true,
       {{"wait 2999", "", 0},
        {"wait 1", "expiry purge N11038 T0", 0},
        {"wait 10000", "", 0},
        {"rx 05", "[04] T1000", 2},
        {"rx 03 00 00 FF 01", "[15] T0", 0}}},
      {"no session at start",
       {},
       false,
       {{"start", "T5000", 0}, {"wait 5000", "expiry N11039 T0", 0}, {"wait 10000", "", 0}}},
      {"a silent peer loses every message and no supervision follows",
       {Message(0xE2), Message(0x90)},
       true,
       {{"poll", "[05] T1000", 3},
        {"wait 3000", "expiry [05] T1000 expiry [05] T1000 expiry [05] T1000", 3},
        {"wait 1000", "expiry N11041 T0", 0},
        {"poll", "[05] T1000", 3},
        {"wait 4000", "expiry [05] T1000 expiry [05] T1000 expiry [05] T1000 expiry N11041 T0", 0},
        {"poll", "", 0},
        {"wait 60000", "", 0}}},
      {"NAK after our frame asks again",
       {Message(0xE2)},
       true,
       {{"poll", "[05] T1000", 3},
        {"rx 04", "[03 00 E2 FF 1F] T1000", 1},
        {"rx 15", "[05] T1000", 3},
        {"rx 04", "[03 00 E2 FF 1F] T1000", 1},
        {"wait 1000", "expiry [05] T1000", 3},
        {"rx 04", "[03 00 E2 FF 1F] T1000", 1},
        {"rx 15", "[05] T1000", 3},
        {"rx 15", "N11041 T0", 0}}},
      {"a frame that does not complete is refused",
       {},
       true,
       {{"rx 05", "[04] T1000", 2},
        {"rx 03 01", "", 2},
        {"wait 1000", "expiry [15] T0", 0},
        {"rx 05", "[04] T1000", 2},
        {"rx 03 01 00", "", 2},
        {"rx FE 01", "[06] N11045 T3000", 0}}},
      {"bad sum and impossible lengths are refused",
       {},
       true,
       {{"rx 05", "[04] T1000", 2},
        {"rx 03 01 00 FE 02", "[15] T0", 0},
        {"rx 05", "[04] T1000", 2},
        {"rx 1F 01 02 03 04 05", "[15] T0", 0},
        {"rx 05", "[04] T1000", 2},
        {"rx 02 01 00 FE", "[15] T0", 0},
        {"rx 05", "[04] T1000", 2},
        {"rx 03 01 00 FE 01 05 05", "[15] T0", 0},
        {"rx 05", "[04] T1000", 2},
        {"rx 03 01 00 FE 01", "[06] N11045 T3000", 0}}},
      {"a write failure drops the session", {}, true, {{"write-failed", "purge", 0}}},
  };
  // Each scenario gets a fresh harness, so timers and sequence numbers never carry over. In the
  // rows, a message gets four ENQs in all (on the poll, then on each expiry or NAK) before it is
  // dropped and the next one is offered. A frame that stays incomplete for 1000 ms, has a bad sum
  // or has an impossible length gets NAK. A session whose line stays quiet for 3000 ms is purged
  // once, with no further timer.
  for (const auto& s : scenarios) {
    SCOPED_TRACE(s.name);
    Harness h;
    for (const auto& m : s.queued) h.outQueue.Push(m);
    if (s.restoreFirst) h.Restore();
    for (const auto& row : s.rows) {
      SCOPED_TRACE(row.step);
      EXPECT_EQ(h.Step(row.step), row.does);
      EXPECT_EQ(h.protocol.State(), row.state);
    }
  }
}

// A frame is a length byte counting the sequence, type, data and complemented sequence (FF minus
// seq), then a checksum that makes the bytes after the length sum to zero modulo 256. For 03 05 E0
// FA 21: 05 + E0 + FA = 1DF, and its low byte DF needs 21 to reach 100.
TEST(CsmLineProtocol, ByteExactFrames) {
  EXPECT_EQ(BuildCsmFrame(0, Message(0xFF)), Hex("03 00 FF FF 02"));
  EXPECT_EQ(BuildCsmFrame(1, Message(0x00)), Hex("03 01 00 FE 01"));
  EXPECT_EQ(BuildCsmFrame(0, Message(0xE9, "1E 2D 0D 11 05 18")),
            Hex("09 00 E9 1E 2D 0D 11 05 18 FF 92"));
  EXPECT_EQ(BuildCsmFrame(5, Message(0xE0)), Hex("03 05 E0 FA 21"));
}

// Five exchanges move TxSeq to 5. Sending type E0 then ends the session on its ACK: a purge is
// logged, both counters return to 0, and the next expiry gives the same notification as a start
// without a session.
TEST(CsmLineProtocol, DropSessionCommandEndsTheSessionOnceAcknowledged) {
  Harness h;
  h.Restore();
  for (int i = 0; i < 5; ++i) {
    h.outQueue.Push(Message(0xE2));
    h.Step("poll");
    h.Step("rx 04");
    h.Step("rx 06");
  }
  ASSERT_EQ(h.protocol.TxSeq(), 5);
  h.outQueue.Push(Message(0xE0));
  h.Step("poll");
  EXPECT_EQ(h.Step("rx 04"), "[03 05 E0 FA 21] T1000");
  EXPECT_EQ(h.Step("rx 06"), "purge N11047 T3000");
  EXPECT_FALSE(h.protocol.SessionUp());
  EXPECT_EQ(h.protocol.TxSeq(), 0);
  EXPECT_EQ(h.protocol.RxSeq(), 0);
  EXPECT_EQ(h.Step("wait 3000"), "expiry N11039 T0");
}

// Each data frame needs the peer's ENQ first. For type 1, Data[1..2] hold an object number that is
// queued plus one, so 000E becomes 000F. For type 11, Data[4..5] are treated the same way, so FFFF
// wraps to 0000.
TEST(CsmLineProtocol, DataFramesAreQueuedWithTheObjectNumberPlusOne) {
  Harness h;
  h.Restore();
  const auto frame = [](std::uint8_t seq, const TChannelEvent& m) {
    std::string s = "rx";
    for (auto b : BuildCsmFrame(seq, m)) {
      char hex[4];
      std::snprintf(hex, sizeof hex, " %02X", b);
      s += hex;
    }
    return s;
  };
  const TChannelEvent type1 = Message(1, "00 0E 00 83 4A 1E 0D 11 05 18");
  const TChannelEvent type11 =
      Message(11, "00 05 34 12 FF FF 03 A5 02 00 04 E5 00 1E 2D 0D 11 05 18");
  const TChannelEvent type2 = Message(2, "0E 00");
  h.Step("rx 05");
  EXPECT_EQ(h.Step(frame(1, type1)), "[06] N11042 T3000");
  h.Step("rx 05");
  EXPECT_EQ(h.Step(frame(2, type11)), "[06] N11042 T3000");
  h.Step("rx 05");
  EXPECT_EQ(h.Step(frame(3, type2)), "[06] N11042 T3000");
  h.Step("rx 05");
  EXPECT_EQ(h.Step(frame(3, type2)), "N11040 [06] N11042 T3000") << "a repeat is queued again";
  ASSERT_EQ(h.received.size(), 4u);
  EXPECT_EQ(h.received[0].Data[1], 0x0F);
  EXPECT_EQ(h.received[0].Data[2], 0x00);
  EXPECT_EQ(h.received[0].DataLength, 10);
  EXPECT_EQ(h.received[1].Data[4], 0x00);
  EXPECT_EQ(h.received[1].Data[5], 0x00);
  EXPECT_EQ(h.received[2].Data[0], 0x0E) << "other types are queued as they came";
  EXPECT_EQ(h.received[3], h.received[2]);

  // A full queue refuses the frame without counting it; the peer's repeat is not a mismatch.
  h.full = true;
  h.Step("rx 05");
  EXPECT_EQ(h.Step(frame(4, type2)), "[15] T0");
  h.full = false;
  h.Step("rx 05");
  EXPECT_EQ(h.Step(frame(4, type2)), "[06] N11042 T3000");
}

// Without a restore frame first, a data frame gets NAK and nothing reaches the receiver.
TEST(CsmLineProtocol, DataWithoutSessionIsRefused) {
  Harness h;
  h.Step("rx 05");
  EXPECT_EQ(h.Step("rx 05 00 02 0E 00 FF F3"), "[15] T0");
  EXPECT_TRUE(h.received.empty());
}

}  // namespace
}  // namespace rodirazid
