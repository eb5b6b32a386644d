/*
 * Turns the outbox's events into operator lines and error-log entries. Most event methods first
 * write their error number to the log through LogError, then build a Russian text, a level and an
 * English reason and pass them to Report. NameFailed and Unwritten only log, while OutageEnded,
 * DirectoryMade and PartFiles only report. Report keeps lines in early_ until SetReporter gives a
 * reporter, which then receives them in the order they were made.
 */
#include "core/outbox/outbox_reports.h"

#include "core/error_log.h"

namespace rodirazid {

OutboxReports::OutboxReports(std::string errorLogPath, std::string pathForSoob, std::string dir)
    : errorLogPath_(std::move(errorLogPath)),
      pathForSoob_(std::move(pathForSoob)),
      dir_(std::move(dir)) {}

void OutboxReports::SetReporter(Reporter reporter) {
  std::vector<Early> early;
  {
    std::lock_guard lock(mutex_);
    reporter_ = reporter;
    // Only a non-empty reporter takes the queue, so setting an empty one leaves the early lines
    // waiting for the next. The queue is replayed after the lock is released, as every other line
    // is.
    if (reporter_) early.swap(early_);
  }
  for (const Early& e : early) reporter(e.text, e.level, e.reason);
}

void OutboxReports::Report(const std::string& text, StatusLevel level, const std::string& reason) {
  Reporter reporter;
  {
    std::lock_guard lock(mutex_);
    // With no reporter yet the line is kept, so nothing said during the start-up scan is lost.
    if (!reporter_) {
      early_.push_back({text, level, reason});
      return;
    }
    // The reporter is copied under the lock and called outside it. A reporter that reports again,
    // or a concurrent SetReporter, therefore never waits on mutex_ held by this call.
    reporter = reporter_;
  }
  reporter(text, level, reason);
}

void OutboxReports::LogError(std::int32_t number) const {
  // A log that cannot be written cannot be reported anywhere better.
  (void)WriteErrorLog(errorLogPath_, number);
}

void OutboxReports::Lost(std::size_t count, std::size_t maxHeld) {
  LogError(kErrorSpoolWrite);
  Report("Буфер в памяти переполнен: " + std::to_string(count) + " записей потеряно.",
         StatusLevel::kError,
         "more than " + std::to_string(maxHeld) + " records wait for the disk");
}

void OutboxReports::Refused(std::size_t count) {
  LogError(kErrorSpoolWrite);
  Report("Отброшено " + std::to_string(count) +
             " записей с неизвестным кодом типа или неверной длиной.",
         StatusLevel::kError, "not a record");
}

void OutboxReports::OutageStarted(const std::error_code& ec, std::size_t maxHeld) {
  LogError(kErrorSpoolWrite);
  Report("Буфер \"" + pathForSoob_ + "\" не принимает записи (" + ec.message() +
             "): записи хранятся в памяти, не более " + std::to_string(maxHeld) + ".",
         StatusLevel::kError, dir_ + ": " + ec.message());
}

void OutboxReports::OutageEnded() {
  Report("Буфер \"" + pathForSoob_ + "\" снова принимает записи: записи из памяти сохранены.",
         StatusLevel::kInfo, dir_);
}

void OutboxReports::DirectoryMade() {
  Report("Каталог буфера \"" + dir_ + "\" не найден и создан заново.", StatusLevel::kWarning, dir_);
}

void OutboxReports::NameFailed() { LogError(kErrorSpoolName); }

void OutboxReports::Unwritten() { LogError(kErrorSpoolWrite); }

void OutboxReports::PartFiles(int recovered, int removed) {
  Report("Незавершённые файлы буфера после прерванной записи: " + std::to_string(recovered) +
             " восстановлено, " + std::to_string(removed) + " удалено.",
         StatusLevel::kWarning, dir_);
}

void OutboxReports::SetAside(const std::string& path, const std::string& why,
                             const std::string& target, const std::error_code& ec) {
  LogError(kErrorSpoolFileSetAside);
  // An empty `ec` means the rename worked, so the line is a warning. Otherwise the file stays
  // under its own name and the line is an error with the errno text as its reason.
  if (!ec) {
    Report("Файл буфера \"" + path + "\" не отправлен (" + why + "): переименован в \"" + target +
               "\".",
           StatusLevel::kWarning, path + ": " + why);
  } else {
    Report("Файл буфера \"" + path + "\" не отправлен (" + why +
               "), переименовать его не удалось: " + ec.message() + ".",
           StatusLevel::kError, path + ": " + ec.message());
  }
}

void OutboxReports::NotDeleted(const std::string& path, const std::error_code& ec) {
  LogError(kErrorSpoolFileNotDeleted);
  Report("Файл буфера \"" + path + "\" доставлен, но не удалён (" + ec.message() +
             "): до перезапуска он и такие же файлы больше не отправляются.",
         StatusLevel::kWarning, path + ": " + ec.message());
}

}  // namespace rodirazid
