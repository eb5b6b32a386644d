/*
 * Checks how CsmEventTranslator turns object events into fixed-size CSM records. Each test feeds
 * events through the fixture, which wires the translator to an outbox in a temporary directory and
 * to a pulling link, and reads the records back as the frames the link pulls. The expected numbers
 * follow one rule set by the fixture: an object number is FirstNumber times 10000 plus the event's
 * object, so FirstNumber 19 and object 15 give 190015. Channel events are checked through the
 * shared DriverState, the fake view's draw log and the fake client's commands.
 */
#include "csm/csm_event_translator.h"

#include <gtest/gtest.h>

#include "platform/files.h"
#include "support/fakes.h"
#include "support/pulling_link.h"
#include "support/temp_dir.h"

namespace rodirazid {
namespace {

using testing::FakeView;
using testing::PullingLink;
using testing::TempDir;
using testing::WriteText;

// Records every command as an int pair, so a test can compare the list with a plain brace list.
class FakeClient : public CsmCommandSink {
 public:
  std::vector<std::pair<int, int>> commands;
  void SendCommand(std::uint8_t op, std::uint8_t arg) override { commands.emplace_back(op, arg); }
};

class TranslatorTest : public ::testing::Test {
 protected:
  // FirstNumber 19 sets the base 190000 that every expected ObjectNumber below adds to. StartDir
  // points the translator at the temporary directory, where ModifyReplacesObjectsBitByBit writes
  // its ini file.
  TranslatorTest() {
    state.StartDir = dir.path();
    state.FirstNumber = 19;
  }

  // Sends one event with fixed side fields and returns the records it produced. Only frames pulled
  // after the call are unpacked, so records from earlier calls in the same test are not returned
  // again. Each frame must carry the CSM record type and exactly one packed record.
  std::vector<TCsmEventRecord> Translate(std::uint16_t code, std::uint16_t object = 15) {
    TObjectEvent e;
    e.ObjectNumber = object;
    e.CodeHigh = static_cast<std::uint8_t>(code >> 8);
    e.CodeLow = static_cast<std::uint8_t>(code);
    e.LeadByte = 4;
    e.ExtraWord = 0x1234;
    e.LowIndex = 2;
    e.MidIndex = 3;
    e.TailHigh = 7;
    e.TailLow = 5;
    e.EventDate = 45429.0;
    e.EventTimeOfDay = 0.5;
    const std::size_t before = link.Pulled().size();
    translator.OnObjectEvent(e);
    std::vector<TCsmEventRecord> out;
    const auto frames = link.Pulled();
    for (std::size_t i = before; i < frames.size(); ++i) {
      EXPECT_EQ(frames[i].command, static_cast<std::int32_t>(CsmRecordType));
      EXPECT_EQ(frames[i].payload.size(), TCsmEventRecord::kSize);
      out.push_back(TCsmEventRecord::Unpack(
          std::span<const std::uint8_t, TCsmEventRecord::kSize>(frames[i].payload.data(), 29)));
    }
    return out;
  }

  // Members are built in declaration order: the outbox needs the clock and the directory, the link
  // needs the outbox, and the translator needs the state, view, outbox and client declared above
  // it.
  TempDir dir;
  ManualClock clock;
  DriverState state;
  FakeView view;
  RecordOutbox outbox{clock, dir.path() + "/", dir / "error.txt"};
  PullingLink link{outbox, clock};
  FakeClient client;
  CsmEventTranslator translator{state, view, outbox, client};
};

// Each row gives the text, CodeNumber, CodeDetail and record count the test expects. Codes 0000 to
// 0077 fall into blocks of 20 named by their first code, and CodeNumber is the offset plus one:
// 0027 is 39, in block 20 (0014), so its number is 20. Codes 0080 to 00FF fall into blocks of 16
// and use the offset itself, so 00AF gives 00a0 and 15. Codes 0100 to 02FF keep their top ten bits
// as text and their low six bits as detail. 01xx gives one record per set bit, so 0100 gives none
// and 01FF gives six.
TEST_F(TranslatorTest, CodeRangeTable) {
  struct Case {
    std::uint16_t code;
    const char* text;
    int number;
    int detail;
    std::size_t records;
  };
  const Case cases[] = {
      {0x0000, "0000", 1, 0, 1},  {0x000A, "0000", 11, 0, 1}, {0x0027, "0014", 20, 0, 1},
      {0x003C, "003c", 1, 0, 1},  {0x0077, "0064", 20, 0, 1}, {0x0078, "0078", 0, 0, 1},
      {0x0080, "0080", 0, 0, 1},  {0x00AF, "00a0", 15, 0, 1}, {0x00FF, "00f0", 15, 0, 1},
      {0x0100, "0100", 0, 0, 0},  {0x0101, "0100", 0, 1, 1},  {0x0140, "0140", 0, 0, 1},
      {0x01FF, "01c0", 0, 63, 6}, {0x0200, "0200", 0, 0, 1},  {0x02A5, "0280", 0, 37, 1},
      {0x02FF, "02c0", 0, 63, 1}, {0x037A, "037A", 0, 0, 1},  {0xFFFF, "FFFF", 0, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    const auto records = Translate(c.code);
    ASSERT_EQ(records.size(), c.records);
    for (const auto& r : records) {
      EXPECT_EQ(r.EventCode.Text(), c.text);
      EXPECT_EQ(r.EventCode.length, 4);
      EXPECT_EQ(r.CodeNumber, c.number);
      EXPECT_EQ(r.CodeDetail, c.detail);
      EXPECT_EQ(r.ObjectNumber, 190015);
    }
  }
}

TEST_F(TranslatorTest, RecordLayoutCarriesTheEventFields) {
  const auto records = Translate(0x000A);
  ASSERT_EQ(records.size(), 1u);
  const auto bytes = records[0].Pack();
  // 190015 = 0x0002E63F; then lead, extra word, message object, low index, "0000".
  EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + 18),
            testing::Hex("3F E6 02 00 04 34 12 0F 00 02 04 30 30 30 30 03 05 07"));
  // EventTime is EventDate plus EventTimeOfDay, 45429 + 0.5.
  EXPECT_DOUBLE_EQ(records[0].EventTime, 45429.5);
  EXPECT_EQ(bytes[26], 0);
  // Byte 27 carries 11, the CodeNumber that code 000A gets in the table above.
  EXPECT_EQ(bytes[27], 11);
  EXPECT_EQ(bytes[28], 0);
}

// Keys under [Modify] read object-bit. 15-2=7 makes the record for bit 2 of object 15 name object
// 7 instead, so 0183 (bits 1 and 2) gives 190015 and then 190007. The replaced record carries its
// bit number, 2, as detail, while the other keeps the low six bits, 3.
TEST_F(TranslatorTest, ModifyReplacesObjectsBitByBit) {
  WriteText(dir / "rodirazid.ini", "[Modify]\r\n15-2=7\r\n15-3=abc\r\n16-1=-1\r\n");
  const auto records = Translate(0x0183);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].ObjectNumber, 190015);
  EXPECT_EQ(records[0].CodeDetail, 3);
  EXPECT_EQ(records[1].ObjectNumber, 190007);
  EXPECT_EQ(records[1].CodeDetail, 2);
  for (const auto& r : records) {
    EXPECT_EQ(r.EventCode.Text(), "0180");
    EXPECT_EQ(r.CodeNumber, 0);
    EXPECT_EQ(r.MessageObject, 15);
  }
  // A value that is no number, and -1, replace nothing.
  const auto others = Translate(0x0187, 15);
  // 0187 sets bits 1 to 3. The entry for bit 3 is no number, so that record keeps object 15 and
  // the low-six-bit detail 7.
  ASSERT_EQ(others.size(), 3u);
  EXPECT_EQ(others[2].ObjectNumber, 190015);
  EXPECT_EQ(others[2].CodeDetail, 7);
  EXPECT_EQ(Translate(0x0181, 16).at(0).ObjectNumber, 190016);
}

// The base and a [Modify] replacement add up in 32-bit signed arithmetic that wraps as two's
// complement: no FirstNumber or replacement makes it undefined.
TEST_F(TranslatorTest, ObjectNumbersWrapAtTheLimits) {
  WriteText(dir / "rodirazid.ini", "[Modify]\r\n15-1=2147483647\r\n16-1=-2147483648\r\n");
  struct Case {
    std::int32_t firstNumber;
    std::uint16_t code;
    std::uint16_t object;
    std::int32_t expected;
  } cases[] = {
      {214749, 0x000A, 15, -2147477281},      // 2147490015 wraps
      {214749, 0x000A, 0xFFFF, -2147477296},  // object FFFF counts as 0
      {214749, 0x0101, 0xFFFF, -2147411761},  // per bit, no replacement
      {19, 0x0101, 15, -2147293649},          // 190000 + 2147483647
      {-1, 0x0101, 16, 2147473648},           // -10000 + -2147483648
  };
  for (const auto& c : cases) {
    // Each case resets FirstNumber before translating, and the expected value is the exact sum
    // taken modulo 2^32: 214749 * 10000 + 15 exceeds INT32_MAX, giving -2147477281.
    state.FirstNumber = c.firstNumber;
    const auto records = Translate(c.code, c.object);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].ObjectNumber, c.expected) << c.firstNumber << " " << c.object;
  }
}

// A single record counts object FFFF as 0 (190000) but keeps FFFF as MessageObject. A per-bit
// record adds 65535 in full: 190000 + 65535 = 255535.
TEST_F(TranslatorTest, ObjectFFFF) {
  const auto single = Translate(0x000A, 0xFFFF);
  ASSERT_EQ(single.size(), 1u);
  EXPECT_EQ(single[0].ObjectNumber, 190000);
  EXPECT_EQ(single[0].MessageObject, 0xFFFF);
  const auto perBit = Translate(0x0101, 0xFFFF);
  ASSERT_EQ(perBit.size(), 1u);
  EXPECT_EQ(perBit[0].ObjectNumber, 255535);
}

// With the link down, nothing is pulled, so the six per-bit records of 01FF go to disk; the test
// expects six .dd8 files, one per record.
TEST_F(TranslatorTest, PerBitRecordsSpoolToFilesOfTheirOwn) {
  link.SetUp(false);
  EXPECT_EQ(Translate(0x01FF).size(), 0u);
  ASSERT_TRUE(outbox.WaitUntilWritten(10000));
  EXPECT_EQ(ListFiles(dir.path() + "/", ".dd8").size(), 6u);
}

// Resume comes before open here. Resume, open, restore and broken produce four draws in all, and
// by the restore the client has received exactly one command, (1, 0).
TEST_F(TranslatorTest, ChannelEventsKeepTheLinkStateAndGlyph) {
  translator.OnResumeChannel();
  translator.OnOpenChannel();
  EXPECT_EQ(state.CsmLinkState, kCsmLinkOpened);
  translator.OnRestoreChannel();
  EXPECT_EQ(state.CsmLinkState, kCsmLinkRestored);
  EXPECT_EQ(client.commands, (std::vector<std::pair<int, int>>{{1, 0}}));
  translator.OnBrokenChannel();
  EXPECT_EQ(state.CsmLinkState, kCsmLinkBroken);
  const std::size_t draws = view.calls.size();
  translator.OnSuspendChannel();
  EXPECT_EQ(state.CsmLinkState, kCsmLinkSuspended);
  EXPECT_EQ(view.calls.size(), draws) << "no redraw on suspend";
  EXPECT_EQ(view.calls, (std::vector<std::string>{"activity 255 0", "activity 1 0",
                                                  "activity 255 0", "activity 2 0"}));
}

// A delivery batch reaches the outbox as one whole batch. A refused batch is forgotten here
// and not counted, because its messages stay queued and are translated again; a taken one
// is counted once, and its handler goes with it.
TEST_F(TranslatorTest, ABatchGoesToTheOutboxWholeAndIsCountedOnceTaken) {
  std::vector<std::size_t> admits;
  bool take = false;
  int handlers = 0;
  // The admitter stands in for the outbox. It records each batch size and accepts only while take
  // is set, and it counts a handler only for an accepted batch.
  translator.SetAdmitter([&](std::span<const OutRecord> records, RecordOutbox::DurableHandler h) {
    admits.push_back(records.size());
    for (const auto& r : records) {
      EXPECT_EQ(r.typeCode, CsmRecordType);
      EXPECT_EQ(r.bytes.size(), TCsmEventRecord::kSize);
    }
    if (take && h) ++handlers;
    return take;
  });
  TObjectEvent single, perBit;
  single.ObjectNumber = perBit.ObjectNumber = 15;
  single.CodeLow = 0x0A;
  perBit.CodeHigh = 0x01;
  perBit.CodeLow = 0xFF;  // six bits: six records
  translator.CollectObjectEvent(single);
  translator.CollectObjectEvent(perBit);
  // Collecting only buffers: nothing reaches the admitter until Flush.
  EXPECT_TRUE(admits.empty());
  // The refused batch holds 1 + 6 = 7 records and leaves the record counter at zero.
  EXPECT_FALSE(translator.Flush([] {}));
  EXPECT_EQ(admits, (std::vector<std::size_t>{7}));
  EXPECT_EQ(state.counters.csmRecords.load(), 0u);
  take = true;
  EXPECT_TRUE(translator.Flush([] {})) << "a batch without records still hands on its handler";
  EXPECT_EQ(admits, (std::vector<std::size_t>{7, 0})) << "nothing kept after a refusal";
  // OnObjectEvent translates and admits at once. The handler count staying at 1 shows that it
  // passes no handler, while the counter rises by its one record.
  EXPECT_TRUE(translator.OnObjectEvent(single));
  EXPECT_EQ(admits, (std::vector<std::size_t>{7, 0, 1}));
  EXPECT_EQ(state.counters.csmRecords.load(), 1u);
  EXPECT_EQ(handlers, 1);
}

}  // namespace
}  // namespace rodirazid
