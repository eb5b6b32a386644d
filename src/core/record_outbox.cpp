#include "core/record_outbox.h"

#include <vector>

#include "core/error_log.h"
#include "core/spool.h"

namespace rodirazid {

RecordOutbox::RecordOutbox(const Clock& clock, std::string pathForSoob, std::string errorLogPath)
    : clock_(clock), pathForSoob_(std::move(pathForSoob)), errorLogPath_(std::move(errorLogPath)) {}

void RecordOutbox::SendOrSpool(std::uint32_t typeCode, std::span<const std::uint8_t> record) {
  // The caller's buffer may change with its next input: work on a copy.
  const std::vector<std::uint8_t> copy(record.begin(), record.end());
  if (link_ != nullptr && link_->ServerLinkUp() &&
      link_->QueueFrame(static_cast<std::int32_t>(typeCode), copy)) {
    return;
  }
  Spool(typeCode, copy);
}

bool RecordOutbox::Admit(std::span<const OutRecord> records) {
  bool all = true;
  for (const OutRecord& r : records) {
    if (link_ != nullptr && link_->ServerLinkUp() &&
        link_->QueueFrame(static_cast<std::int32_t>(r.typeCode), r.bytes)) {
      continue;
    }
    if (Spool(r.typeCode, r.bytes).empty()) all = false;
  }
  return all;
}

std::string RecordOutbox::Spool(std::uint32_t typeCode, std::span<const std::uint8_t> record) {
  std::lock_guard lock(spoolMutex_);
  auto name = MakeSpoolName(clock_.Now());
  if (!name) {
    // Failures of the error log itself cannot be reported anywhere better; the spool
    // file below is what matters.
    (void)WriteErrorLog(errorLogPath_, kErrorSpoolName);
    name = std::string();
  }
  std::string path;
  const std::error_code ec = WriteSpoolFile(pathForSoob_, *name, typeCode, record, path);
  if (!ec) {
    if (spoolCounter_ != nullptr) ++*spoolCounter_;
    return path;
  }
  (void)WriteErrorLog(errorLogPath_, kErrorSpoolWrite);
  if (reporter_) {
    reporter_("Запись не сохранена в буфер \"" + pathForSoob_ + *name + ".dd8\": " +
              ec.message());
  }
  return {};
}

}  // namespace rodirazid
