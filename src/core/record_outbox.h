#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "platform/clock.h"

namespace rodirazid {

// What the record path needs of the server link.
class RecordLink {
 public:
  virtual ~RecordLink() = default;
  // The link counts as connected. Any thread.
  virtual bool ServerLinkUp() const = 0;
  // Turns a type code and a record into one frame and appends it to the send queue.
  // False when the queue was full and the frame was discarded. Any thread.
  virtual bool QueueFrame(std::int32_t command, std::span<const std::uint8_t> payload) = 0;
};

// One record with the type code it travels with.
struct OutRecord {
  std::uint32_t typeCode = 0;
  std::vector<std::uint8_t> bytes;
};

// The one way from a decoder to the message server: hand the record to the link while it
// is up, otherwise write it to a spool file of its own, which the replay sends later.
class RecordOutbox {
 public:
  // Receives one operator-readable line (UTF-8) when a record could not be spooled. Called
  // on the thread that spooled; must be safe to call from any thread.
  using FailureReporter = std::function<void(const std::string&)>;

  RecordOutbox(const Clock& clock, std::string pathForSoob, std::string errorLogPath);

  // The link is set once, before the first record; without one every record is spooled.
  void SetLink(RecordLink* link) { link_ = link; }
  void SetFailureReporter(FailureReporter reporter) { reporter_ = std::move(reporter); }
  // Counts every record written to a spool file (for the window's figures); set once, before
  // the first record. May be null.
  void SetSpoolCounter(std::atomic<std::uint64_t>* counter) { spoolCounter_ = counter; }

  // Main thread. Never fails towards the caller: a record the link cannot take (link down,
  // or its send queue full) is spooled, and a record that cannot be spooled either is
  // reported to the error log (number 12) and to the operator.
  void SendOrSpool(std::uint32_t typeCode, std::span<const std::uint8_t> record);

  // Takes custody of a batch of records (the records of one packet or one CSM message), in
  // order. True when every record has been handed to the link or written to its spool file;
  // false when any could not be (each such failure has been reported).
  bool Admit(std::span<const OutRecord> records);

  // Writes the record to a new spool file now. Any thread (the link spools the records of
  // frames that may not have reached the server). Returns the file's path, empty on failure
  // (which has been reported).
  std::string Spool(std::uint32_t typeCode, std::span<const std::uint8_t> record);

  const std::string& PathForSoob() const { return pathForSoob_; }

 private:
  const Clock& clock_;
  const std::string pathForSoob_;
  const std::string errorLogPath_;
  RecordLink* link_ = nullptr;
  FailureReporter reporter_;
  std::atomic<std::uint64_t>* spoolCounter_ = nullptr;
  std::mutex spoolMutex_;  // one writer at a time picks a new name
};

}  // namespace rodirazid
