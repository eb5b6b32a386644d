#pragma once

#include <QColor>
#include <QString>
#include <deque>
#include <string>

#include "driver/driver_ui.h"
#include "platform/clock.h"
#include "service/journal_lines.h"

namespace rodirazid {

class MainWindow;
class MessageDialog;
class PasswordDialog;

// Formats a status line: the date in the system's short format, a space, the time in its
// long format, a space and the text. Line breaks and other control characters in the text
// become spaces, so one status is always one line.
QString FormatStatusLine(DateTime when, const QString& text);
// The date and time in front of a status line, without the space after them.
QString FormatStatusStamp(DateTime when);
// A status text as one line: line breaks and other control characters become spaces.
QString CleanStatusText(const QString& text);

// The driver's view of the screen, over the main window. Main thread only. Every status line
// is appended to the window's status log and written to standard error in UTF-8, one per
// line, so a program run without a screen can be followed (see JournalLines). The station
// glyph takes its colour from the station port (as the figures last told it) and its bars from
// station messages; the CSM glyph shows the CSM session.
class QtDriverView final : public DriverUi {
 public:
  QtDriverView(MainWindow& window, const Clock& clock);

  void DrawActivityGlyph(std::uint8_t csmLinkState, std::int32_t step) override;
  void DrawCsmGlyph(std::uint8_t csmLinkState, std::int32_t step) override;
  void DrawServerGlyph(bool serverLinkUp, std::int32_t step) override;
  void ShowStatus(const std::string& text) override;
  void ShowStatusLine(const std::string& text, StatusLevel level,
                      const std::string& reason) override;
  void ShowFigures(const StatusFigures& figures) override;
  void ShowNotification(const std::string& title, const std::string& text,
                        StatusLevel level) override;

  // The dialogs are created after the main window. Messages asked for before then are
  // kept and shown here, one after the other, in the order they were asked for.
  void AttachDialogs(PasswordDialog& password, MessageDialog& message);
  // Shows `text` in the message dialog and returns when the operator has closed it; before
  // the dialogs are attached, keeps it for AttachDialogs and returns at once.
  void ShowMessageText(const std::string& text) override;
  // Shows the password dialog modally and returns its result (PasswordDialog::Result).
  // Without the dialog it returns PasswordDialog::kCancelled: nothing is granted unasked.
  int AskPassword() override;
  // The program is ending (a termination signal): closes a dialog that is open, drops the
  // messages still waiting, and from now on shows none and grants nothing.
  void EndDialogs();

  void SetClosePassword(const std::string& password) override;
  void SetStartTime(DateTime when) override;
  void SetStartStopCaption(const std::string& caption) override;
  void SetPortControlsEnabled(bool enabled) override;
  void SetPortEntries(const std::vector<PortEntry>& ports, const std::string& selected) override;
  std::string PortListText() const override;

  // Standard error's lines, for the program's own lines that the window does not show.
  JournalLines& journal() { return journal_; }

 private:
  MainWindow& window_;
  const Clock& clock_;
  PasswordDialog* password_ = nullptr;
  MessageDialog* message_ = nullptr;
  std::deque<QString> pendingMessages_;
  QString closePassword_;
  bool ending_ = false;
  JournalLines journal_;
  QColor stationColour_;
  std::int32_t stationStep_ = 0;
  std::uint8_t csmLinkState_ = 0;
  std::int32_t csmStep_ = 0;
};

}  // namespace rodirazid
