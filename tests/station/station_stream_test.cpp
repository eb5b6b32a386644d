#include "station/station_stream.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

namespace rodirazid {
namespace {

// Message number n: byte 0 is n, the others 0xA1..0xAB, so that a message cut anywhere else
// shows as a number it was not given.
StationMessage Numbered(int n) {
  StationMessage m;
  m[0] = static_cast<std::uint8_t>(n);
  for (std::size_t i = 1; i < m.size(); ++i) m[i] = static_cast<std::uint8_t>(0xA0 + i);
  return m;
}

// What the stream settled, as text: the numbers of the messages decoded ("1 2"), then "!N"
// for N bytes given up, "!N*" when given up for the memory bound.
std::string Describe(const StationMessageStream::Output& out) {
  std::ostringstream s;
  for (const StationMessage& m : out.messages) {
    const bool numbered = StationMessage(Numbered(m[0])) == m;
    s << (s.tellp() > 0 ? " " : "") << (numbered ? std::to_string(m[0]) : "?");
  }
  if (!out.damaged.empty()) {
    s << (s.tellp() > 0 ? " " : "") << "!" << out.damaged.size() << (out.beyondBound ? "*" : "");
  }
  return s.str();
}

// Plays one line: each step is what the receiver sent in one packet and how the port cut it,
// or Q when the line goes quiet. In a packet, "m" is the next message whole, "hN" the first
// N bytes of the next message, "tN" the last N bytes of the message whose head went before,
// "nN" N noise bytes; the packet ends with "." (the line paused) or "," (bytes kept coming).
class Line {
 public:
  std::string Step(const std::string& step) {
    if (step == "Q") return Describe(stream_.LineQuiet());
    std::vector<std::uint8_t> bytes;
    std::istringstream words(step);
    PacketEnd end = PacketEnd::kCut;
    for (std::string w; words >> w;) {
      if (w == "." || w == ",") {
        end = w == "." ? PacketEnd::kPause : PacketEnd::kCut;
      } else if (w == "m") {
        const StationMessage m = Numbered(++sent_);
        bytes.insert(bytes.end(), m.begin(), m.end());
      } else {
        const auto n = static_cast<std::size_t>(std::stoi(w.substr(1)));
        if (w[0] == 'h') {
          const StationMessage m = Numbered(++sent_);
          bytes.insert(bytes.end(), m.begin(), m.begin() + static_cast<long>(n));
        } else if (w[0] == 't') {
          const StationMessage m = Numbered(sent_);
          bytes.insert(bytes.end(), m.end() - static_cast<long>(n), m.end());
        } else {
          bytes.insert(bytes.end(), n, 0xFF);
        }
      }
    }
    return Describe(stream_.Feed(bytes, end));
  }
  const StationMessageStream& Stream() const { return stream_; }

 private:
  StationMessageStream stream_;
  int sent_ = 0;
};

// What each kind of line costs: which messages are decoded at which step, which bytes are
// given up, and that no message is ever decoded from a cut that is not its own.
TEST(StationMessageStream, DecodesOnlyWhereTheCountIsConfirmed) {
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, const char*>> steps;  // step, what it settles
  } cases[] = {
      {"a lone message goes at its pause", {{"m .", "1"}, {"Q", ""}}},
      {"a burst cut anywhere goes at the pause that ends it",
       {{"m m h5 ,", ""}, {"t7 m h1 ,", ""}, {"t11 .", "1 2 3 4 5"}, {"Q", ""}}},
      {"a burst that ends in a cut goes when the line goes quiet",
       {{"m m h3 ,", ""}, {"t9 ,", ""}, {"Q", "1 2 3"}}},
      {"a pause where the count is whole goes at once; the rest waits",
       {{"m .", "1"}, {"m h4 ,", ""}, {"t8 .", "2 3"}}},
      {"noise before a message", {{"n1 m .", ""}, {"Q", "!13"}}},
      {"seven noise bytes before a message", {{"n7 m .", ""}, {"Q", "!19"}}},
      {"noise between the messages of a burst", {{"m n1 m .", ""}, {"Q", "!25"}}},
      {"noise after a pause", {{"m .", "1"}, {"n1 .", ""}, {"Q", "!1"}}},
      {"noise glued to the end of a message", {{"m n2 .", ""}, {"Q", "!14"}}},
      {"a message broken off after a pause", {{"m m .", "1 2"}, {"h7 .", ""}, {"Q", "!7"}}},
      {"a message broken off inside a burst", {{"m m h7 .", ""}, {"Q", "!31"}}},
      // The sender stopped inside message 2 long enough for a pause: the count is right, but
      // a pause proves nothing for this run any more; the quiet line on a whole run does.
      {"a stop inside a message, shorter than the quiet line",
       {{"m h5 .", ""}, {"t7 m .", ""}, {"m ,", ""}, {"Q", "1 2 3 4"}}},
      // ... and the run that comes out whole at a later pause is still not decoded there.
      {"a stop inside a message, then pauses between messages",
       {{"m h5 .", ""}, {"t7 .", ""}, {"m .", ""}, {"Q", "1 2 3"}}},
      // The sender stopped inside message 2 until the line went quiet: the next run starts
      // with its tail, and no message of it is ever decoded, however long it runs on.
      {"a stop inside a message until the line goes quiet",
       {{"m h5 ,", ""},
        {"Q", "!17"},
        {"t7 m m ,", ""},
        {"m m m ,", ""},
        {"m m ,", ""},
        {"m h3 ,", ""},
        {"Q", "!106"}}},
      // ... not even where a second stop inside a message makes it end whole, once a pause
      // fell where a message ends if the run began with a tail.
      {"two stops inside messages, then a whole end",
       {{"m h5 ,", ""}, {"Q", "!17"}, {"t7 m m .", ""}, {"m h5 ,", ""}, {"Q", "!48"}}},
      {"after noise alone, the next message goes at its pause",
       {{"n3 .", ""}, {"Q", "!3"}, {"m .", "1"}, {"m m .", "2 3"}}},
      {"after noise alone, a burst goes when the line goes quiet",
       {{"n3 ,", ""}, {"Q", "!3"}, {"m m ,", ""}, {"Q", "1 2"}}},
      // Which a stop inside a message right after noise cannot tell from the case above.
      {"after noise alone, a stop inside a message",
       {{"n3 .", ""}, {"Q", "!3"}, {"m h5 .", ""}, {"t7 ,", ""}, {"Q", "!24"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Line line;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      EXPECT_EQ(line.Step(c.steps[i].first), c.steps[i].second)
          << "step " << i << ": " << c.steps[i].first;
    }
  }
}

// Nothing is decoded for having waited: the stream has no clock. Only the memory bound
// moves an unbroken run on: the oldest messages of a run whose count is known are decoded as
// counted, those of any other run given up and reported.
TEST(StationMessageStream, TheMemoryBoundDecodesOnlyARunWhoseCountIsKnown) {
  constexpr int kBacklog = 700;  // messages: 8400 bytes, twice the bound
  std::vector<std::uint8_t> backlog;
  for (int i = 0; i < kBacklog; ++i) {
    const StationMessage m = Numbered(i % 256);
    backlog.insert(backlog.end(), m.begin(), m.end());
  }
  struct Fed {
    std::size_t decoded = 0, givenUp = 0;
  };
  // Feeds `bytes` as 256-byte packets cut while the bytes keep coming, as after a hold-up.
  auto feed = [](StationMessageStream& stream, std::span<const std::uint8_t> bytes) {
    Fed fed;
    for (std::size_t at = 0; at < bytes.size(); at += 256) {
      const auto out = stream.Feed(bytes.subspan(at, std::min<std::size_t>(256, bytes.size() - at)),
                                   PacketEnd::kCut);
      for (const StationMessage& m : out.messages) {
        EXPECT_EQ(m, Numbered(static_cast<int>(fed.decoded++ % 256))) << "in order, as counted";
      }
      fed.givenUp += out.damaged.size();
      if (!out.damaged.empty()) {
        EXPECT_TRUE(out.beyondBound);
        EXPECT_EQ(out.damaged.size() % kStationMessageSize, 0u) << "cut on the count";
      }
      EXPECT_LE(stream.Held(), StationMessageStream::kMostHeldBytes);
    }
    return fed;
  };
  const std::uint8_t stray = 0xFF;

  {
    SCOPED_TRACE("the run began after a quiet line that closed a whole run");
    StationMessageStream stream;
    const Fed fed = feed(stream, backlog);
    EXPECT_GE(fed.decoded * kStationMessageSize,
              backlog.size() - StationMessageStream::kMostHeldBytes);
    EXPECT_EQ(fed.givenUp, 0u);
    // A stray byte at the end: the run is damaged, and the report tells how many messages
    // of it went on before at the bound.
    EXPECT_TRUE(stream.Feed({&stray, 1}, PacketEnd::kCut).messages.empty());
    const auto rest = stream.LineQuiet();
    EXPECT_TRUE(rest.messages.empty());
    EXPECT_FALSE(rest.beyondBound);
    EXPECT_EQ(fed.decoded * kStationMessageSize + rest.damaged.size(), backlog.size() + 1);
    EXPECT_EQ(rest.decodedInDoubt, fed.decoded);
  }
  {
    SCOPED_TRACE("the run began right after a damaged run");
    StationMessageStream stream;
    (void)stream.Feed({&stray, 1}, PacketEnd::kPause);
    EXPECT_EQ(stream.LineQuiet().damaged.size(), 1u);
    EXPECT_EQ(stream.RunCount(), StationMessageStream::Count::kUnproven);
    const Fed fed = feed(stream, backlog);
    EXPECT_EQ(fed.decoded, 0u);
    EXPECT_GE(fed.givenUp, backlog.size() - StationMessageStream::kMostHeldBytes);
    // The run comes out whole at its end: what is left of it goes on.
    const auto rest = stream.LineQuiet();
    EXPECT_TRUE(rest.damaged.empty());
    EXPECT_EQ(fed.givenUp + rest.messages.size() * kStationMessageSize, backlog.size());
  }
  {
    SCOPED_TRACE("a pause of the run fell off the count");
    StationMessageStream stream;
    const StationMessage first = Numbered(0);
    EXPECT_EQ(Describe(stream.Feed(std::span(first).first(5), PacketEnd::kPause)), "");
    EXPECT_EQ(stream.RunCount(), StationMessageStream::Count::kInDoubt);
    const Fed fed = feed(stream, std::span(backlog).subspan(5));
    EXPECT_EQ(fed.decoded, 0u);
    EXPECT_GE(fed.givenUp, backlog.size() - StationMessageStream::kMostHeldBytes);
    const auto rest = stream.LineQuiet();
    EXPECT_TRUE(rest.damaged.empty());
    EXPECT_EQ(fed.givenUp + rest.messages.size() * kStationMessageSize, backlog.size());
  }
}

}  // namespace
}  // namespace rodirazid
