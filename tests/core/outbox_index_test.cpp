// The outbox's index as a table of steps, without files or threads: the order in which the
// link gets records, the pace of records sent again, what the writer gets and what its
// outcomes do, whole batches, the memory bound, files found or read, and the figures.
#include "core/outbox/outbox_index.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "core/event_record.h"

namespace rodirazid {
namespace {

// Runs one step at a time against an index and tells what it did, in a few words. A record
// is named by its fill byte; a file by its name.
//
//   admit 1 2 | admit-whole 3 4 | admit-bad          -> "taken 2" (" lost n", " refused n",
//                                                       "no room")
//   next                                             -> "send 1", "replay 1", "read A", "-"
//   settle ok | settle fail                          -> "acked 1", " unlink A", " delete A", "-"
//   deleted | not-deleted                            -> "report" (a refusal worth telling)
//   read A <fill> | read A gone | read A bad         -> ""
//   link-up | wait <ms>                              -> ""
//   ready                                            -> milliseconds, or "never"
//   take <n>                                         -> "write 1 2" (a placed one: its name)
//   written ok | written fail | written dir-fail     -> "deleteNow 1.dd8", " failure"
//   due                                              -> "due n" (handlers that came due)
//   scan A B | found C                               -> "" (files, oldest first)
//   figures                                          -> "waiting w held h unsent u spooled s
//                                                        acked a lost l"
class IndexSteps {
 public:
  static constexpr std::size_t kMaxHeld = 4;

  std::string Step(const std::string& step) {
    std::istringstream in(step);
    std::string verb;
    in >> verb;
    std::ostringstream out;
    if (verb == "admit" || verb == "admit-whole" || verb == "admit-bad") {
      std::vector<OutRecord> records;
      if (verb == "admit-bad") records.push_back({0x02FFFFFD, Record(9)});  // a command code
      for (int fill; in >> fill;) records.push_back({StationRecordType, Record(fill)});
      const bool whole = verb == "admit-whole";
      const auto a = index.Admit(records, now, kMaxHeld, linkDown, whole, [this] { ++called; });
      if (!a.room) return "no room";
      out << "taken " << a.taken;
      if (a.lost > 0) out << " lost " << a.lost;
      if (a.refused > 0) out << " refused " << a.refused;
    } else if (verb == "next") {
      const auto next = index.NextToSend(tick);
      if (next.frame) {
        last = next.frame->id;
        out << (next.frame->replay ? "replay " : "send ") << int(next.frame->bytes[0]);
      } else if (!next.readPath.empty()) {
        reads[next.readPath] = next.readId;
        out << "read " << next.readPath;
      } else {
        out << "-";
      }
    } else if (verb == "settle") {
      std::string how;
      in >> how;
      const auto s = index.Settle(last, how == "ok");
      if (!s.acknowledged) return "-";
      out << "acked " << int(s.bytes[0]);
      if (!s.unlinkPath.empty()) out << " unlink " << s.unlinkPath;
      if (!s.deletePath.empty()) out << " delete " << (deleting = s.deletePath);
    } else if (verb == "deleted" || verb == "not-deleted") {
      if (index.FileDeleted(last, deleting, verb == "deleted")) out << "report";
    } else if (verb == "read") {
      std::string path, what;
      in >> path >> what;
      if (what == "gone" || what == "bad") {
        index.FileRead(
            reads[path], path,
            what == "gone" ? OutboxIndex::FileState::kGone : OutboxIndex::FileState::kBad);
      } else {
        const auto r = Record(std::stoi(what));
        index.FileRead(reads[path], path, OutboxIndex::FileState::kRecord, StationRecordType, r);
      }
    } else if (verb == "link-up") {
      index.OnLinkUp();
    } else if (verb == "wait") {
      std::uint32_t ms = 0;
      in >> ms;
      tick += ms;
    } else if (verb == "ready") {
      const std::uint32_t ms = index.MsUntilReady(tick);
      if (ms == UINT32_MAX) return "never";
      out << ms;
    } else if (verb == "take") {
      std::size_t n = 0;
      in >> n;
      taken = index.TakeWrites(n);
      out << "write";
      for (const auto& job : taken) {
        out << " " << (job.path.empty() ? std::to_string(job.record[0]) : job.path);
      }
    } else if (verb == "written") {
      std::string how;
      in >> how;
      std::vector<OutboxIndex::Written> written;
      for (const auto& job : taken) {
        const std::string path =
            job.path.empty() ? std::to_string(job.record[0]) + ".dd8" : job.path;
        const bool fail = how == "fail";
        written.push_back({job.id, path, !fail,
                           fail ? std::make_error_code(std::errc::io_error) : std::error_code{}});
      }
      const auto applied =
          index.ApplyWrites(written, how == "dir-fail" ? std::make_error_code(std::errc::io_error)
                                                       : std::error_code{});
      for (const auto& p : applied.deleteNow) out << "deleteNow " << p << " ";
      if (applied.failure) out << "failure";
    } else if (verb == "due") {
      called = 0;
      for (auto& h : index.TakeDue()) h();
      out << "due " << called;
    } else if (verb == "scan" || verb == "found") {
      std::vector<FoundFile> files;
      for (std::string name; in >> name;) files.push_back({name, now - 1.0});
      if (verb == "scan") {
        index.AddScanned(files);
      } else {
        for (const auto& f : files) index.AddFound(f);
      }
    } else if (verb == "figures") {
      const OutboxFigures f = index.Figures();
      out << "waiting " << f.waiting << " held " << index.Held() << " unsent " << index.Unsent()
          << " spooled " << f.spooled << " acked " << f.acknowledged << " lost " << f.lost;
    } else {
      ADD_FAILURE() << "unknown step " << step;
    }
    std::string s = out.str();
    if (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
  }

  static std::vector<std::uint8_t> Record(int fill) {
    return std::vector<std::uint8_t>(20, static_cast<std::uint8_t>(fill));
  }

  OutboxIndex index;
  DateTime now = EncodeDateTime({2024, 5, 5, 14, 30, 15, 250});
  std::uint32_t tick = 1000;
  bool linkDown = false;
  int called = 0;  // durable handlers run

 private:
  std::uint64_t last = 0;  // the record handed out last
  std::string deleting;
  std::map<std::string, std::uint64_t> reads;
  std::vector<OutboxIndex::WriteJob> taken;
};

struct Case {
  const char* step;
  const char* expect;
};

void RunSteps(IndexSteps& steps, std::initializer_list<Case> cases) {
  int n = 0;
  for (const Case& c : cases) {
    EXPECT_EQ(steps.Step(c.step), c.expect) << "step " << n << ": " << c.step;
    ++n;
  }
}

TEST(OutboxIndex, LiveRecordsFirstThenTheBacklogOldestFirstWithItsResendPace) {
  IndexSteps s;
  RunSteps(s, {
                  {"scan A B", ""},  // files of the last run, oldest first
                  {"admit 7 8", "taken 2"},
                  {"take 8", "write 7 8"},
                  {"written ok", ""},
                  {"next", "send 7"},  // live first, delivered by its own exchange
                  {"next", "-"},       // one exchange at a time
                  {"settle ok", "acked 7 delete 7.dd8"},
                  {"deleted", ""},
                  {"next", "send 8"},
                  {"settle fail", "-"},  // not delivered: it joins the backlog behind A and B
                  {"next", "read A"},    // a file found on disk is read before it is sent
                  {"read A 1", ""},
                  {"next", "replay 1"},
                  {"settle fail", "-"},
                  {"ready", "3000"},  // it waits 3 s; the files behind it wait too
                  {"wait 2999", ""},
                  {"next", "-"},
                  {"wait 1", ""},
                  {"next", "replay 1"},
                  {"settle ok", "acked 1 delete A"},
                  {"deleted", ""},
                  {"next", "read B"},  // the next goes at once
                  {"read B 2", ""},
                  {"next", "replay 2"},
                  {"settle ok", "acked 2 delete B"},
                  {"deleted", ""},
                  {"next", "replay 8"},  // the live record that failed is a replay now
                  {"settle ok", "acked 8 delete 8.dd8"},
                  {"deleted", ""},
                  {"next", "-"},
                  {"ready", "never"},
                  {"figures", "waiting 0 held 0 unsent 0 spooled 2 acked 4 lost 0"},  // 8 and A
              });
}

TEST(OutboxIndex, ANewConnectionSendsTheWaitingRecordAtOnceAndAsksForItsAcknowledgement) {
  IndexSteps s;
  s.linkDown = true;
  RunSteps(s, {
                  {"admit 1", "taken 1"},
                  {"figures", "waiting 1 held 1 unsent 1 spooled 1 acked 0 lost 0"},
                  {"link-up", ""},  // what waited for the link needs an acknowledgement
                  {"next", "replay 1"},
                  {"settle fail", "-"},
                  {"ready", "3000"},
                  {"link-up", ""},  // a new connection: at once, not 3 s later
                  {"ready", "0"},
                  {"next", "replay 1"},
                  {"settle ok", "acked 1"},  // acknowledged while held: nothing to delete
                  {"figures", "waiting 0 held 0 unsent 0 spooled 1 acked 1 lost 0"},
              });
}

// The writer's outcomes: a failed write goes back to the front; a directory sync that fails
// keeps the file's name, so the record is never written twice; a record acknowledged while
// the writer had it is deleted once written, or dropped unwritten before.
TEST(OutboxIndex, WhatTheWriterGetsAndWhatItsOutcomesDo) {
  IndexSteps s;
  RunSteps(s, {
                  {"admit 1 2 3", "taken 3"},
                  {"take 2", "write 1 2"},
                  {"written fail", "failure"},
                  {"take 8", "write 1 2 3"},  // back at the front, in order
                  {"written dir-fail", "failure"},
                  {"next", "send 1"},
                  {"settle ok", "acked 1 unlink 1.dd8"},  // placed, not durable: deleted at once
                  {"take 8", "write 2.dd8 3.dd8"},        // placed: only the directory sync again
                  {"next", "send 2"},
                  {"settle ok", "acked 2"},  // the writer has it: its file goes once written
                  {"written ok", "deleteNow 2.dd8"},
                  {"figures", "waiting 1 held 0 unsent 1 spooled 0 acked 2 lost 0"},
                  {"admit 4", "taken 1"},
                  {"next", "send 3"},
                  {"settle ok", "acked 3 delete 3.dd8"},
                  {"deleted", ""},
                  {"next", "send 4"},
                  {"settle ok", "acked 4"},  // never written: dropped from memory
                  {"take 8", "write"},
                  {"figures", "waiting 0 held 0 unsent 0 spooled 0 acked 4 lost 0"},
              });
}

// A whole batch is taken entirely or not at all, and its handler comes due once every record
// of it is safe (written, or acknowledged); a station batch beyond the bound loses what does
// not fit.
TEST(OutboxIndex, WholeBatchesAndTheMemoryBound) {
  IndexSteps s;
  RunSteps(s, {
                  {"admit-whole", "taken 0"},  // no records: safe at once
                  {"due", "due 1"},
                  {"admit-whole 1 2", "taken 2"},
                  {"take 1", "write 1"},
                  {"written ok", ""},
                  {"due", "due 0"},
                  {"next", "send 1"},
                  {"settle fail", "-"},
                  {"next", "send 2"},
                  {"settle ok", "acked 2"},  // the second is safe by its acknowledgement
                  {"due", "due 1"},
                  {"admit 3 4 5", "taken 3"},  // held: 2 and 1 is written
                  {"admit-whole 6 7", "no room"},
                  {"admit 6 7", "taken 1 lost 1"},
                  {"admit-bad 8", "taken 0 lost 1 refused 1"},
                  {"figures", "waiting 5 held 4 unsent 4 spooled 1 acked 1 lost 2"},
              });
}

// A file that vanished is forgotten quietly; one that is no record is forgotten for this run,
// so that the watch does not take it in again if it cannot be set aside; a delivered file
// that cannot be deleted is reported once until a deletion succeeds again.
TEST(OutboxIndex, FilesReadGoneBadOrNotDeletable) {
  IndexSteps s;
  RunSteps(s, {
                  {"scan A B C D", ""},
                  {"figures", "waiting 4 held 0 unsent 0 spooled 0 acked 0 lost 0"},
                  {"next", "read A"},
                  {"read A gone", ""},
                  {"next", "read B"},
                  {"read B bad", ""},
                  {"found A B", ""},  // A may come back from outside; B stays forgotten
                  {"next", "read C"},
                  {"read C 3", ""},
                  {"next", "replay 3"},
                  {"settle ok", "acked 3 delete C"},
                  {"not-deleted", "report"},
                  {"next", "read D"},
                  {"read D 4", ""},
                  {"next", "replay 4"},
                  {"settle ok", "acked 4 delete D"},
                  {"not-deleted", ""},  // told once
                  {"next", "read A"},
                  {"figures", "waiting 1 held 0 unsent 0 spooled 0 acked 2 lost 0"},
              });
}

TEST(OutboxIndex, TheOldestWaitingIsTheFirstRecordNotAcknowledged) {
  IndexSteps s;
  s.Step("scan A");
  s.now += 1.0;
  s.Step("admit 1");
  EXPECT_EQ(s.index.Figures().oldestWaiting, s.now - 2.0) << "the file, by its time";
  s.Step("next");  // the live record first
  s.Step("settle ok");
  s.Step("next");
  s.Step("read A 5");
  s.Step("next");
  s.Step("settle ok");
  s.Step("deleted");
  EXPECT_EQ(s.index.Figures().oldestWaiting, 0.0);
  EXPECT_EQ(s.index.Unwritten(), 0u);
}

}  // namespace
}  // namespace rodirazid
