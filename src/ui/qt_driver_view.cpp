/*
 * Turns the driver's screen calls into the main window's calls and the dialogs' calls. A status
 * text gets a stamp in the system locale's formats and has its control characters made spaces. It
 * then goes both to the window's status log and to the journal on standard error. The view
 * remembers the station glyph's colour and step and the CSM glyph's state and step, so a change
 * that arrives through one call can redraw a glyph another call drew last. Message texts wait in a
 * queue until AttachDialogs. Once EndDialogs has run, no message is shown and AskPassword returns
 * kCancelled.
 */
#include "ui/qt_driver_view.h"

#include <QDateTime>
#include <QLocale>
#include <cstdio>

#include "ui/glyph.h"
#include "ui/main_window.h"
#include "ui/message_dialog.h"
#include "ui/password_dialog.h"
#include "ui/status_row.h"

namespace rodirazid {

// When DecodeDateTime fails, `at` stays a default-constructed QDateTime and is formatted as it is.
QString FormatStatusStamp(DateTime when) {
  QDateTime at;
  if (auto parts = DecodeDateTime(when)) {
    at = QDateTime(QDate(parts->year, parts->month, parts->day),
                   QTime(parts->hour, parts->minute, parts->second, parts->millisecond));
  }
  const QLocale locale = QLocale::system();
  // Formatted as a local date-time, not as a bare time: a long format that names the time
  // zone then names the local one (a bare time would be labelled UTC).
  return locale.toString(at.date(), QLocale::ShortFormat) + QLatin1Char(' ') +
         locale.toString(at, locale.timeFormat(QLocale::LongFormat));
}

QString CleanStatusText(const QString& text) {
  QString clean = text;
  // Each control character becomes one space, so the length stays the same: "a\nb" becomes "a b".
  for (QChar& c : clean) {
    if (c.category() == QChar::Other_Control) c = QLatin1Char(' ');
  }
  return clean;
}

QString FormatStatusLine(DateTime when, const QString& text) {
  return FormatStatusStamp(when) + QLatin1Char(' ') + CleanStatusText(text);
}

QtDriverView::QtDriverView(MainWindow& window, const Clock& clock)
    : window_(window),
      clock_(clock),
      stationColour_(StationGlyphColor(StationPortState::kClosed, false)) {}

void QtDriverView::DrawActivityGlyph(std::uint8_t csmLinkState, std::int32_t step) {
  // The step is kept so that ShowFigures can redraw this glyph in a new colour without waiting for
  // the next station message.
  stationStep_ = step;
  window_.SetActivityGlyph(DrawGlyph(stationColour_, step));
  // The CSM's state changes come this way too: its own glyph shows them.
  if (csmLinkState != csmLinkState_) DrawCsmGlyph(csmLinkState, csmStep_);
}

void QtDriverView::DrawCsmGlyph(std::uint8_t csmLinkState, std::int32_t step) {
  csmLinkState_ = csmLinkState;
  csmStep_ = step;
  window_.SetCsmGlyph(DrawGlyph(CsmGlyphColor(csmLinkState), step));
}

void QtDriverView::DrawServerGlyph(bool serverLinkUp, std::int32_t step) {
  window_.SetServerGlyph(DrawGlyph(ServerGlyphColor(serverLinkUp), step));
}

void QtDriverView::ShowStatus(const std::string& text) {
  ShowStatusLine(text, StatusLevel::kInfo, {});
}

void QtDriverView::ShowStatusLine(const std::string& text, StatusLevel level,
                                  const std::string& reason) {
  // One clock reading serves both the window and the journal, so the two show the same time for a
  // line.
  const QString stamp = FormatStatusStamp(clock_.Now());
  const QString clean = CleanStatusText(QString::fromStdString(text));
  // The window shows the text alone and folds its repeats; standard error gets the level
  // and the reason too.
  window_.AppendStatusLine(stamp, clean);
  journal_.Write(stamp.toStdString(), clean.toStdString(), level, reason);
}

void QtDriverView::ShowFigures(const StatusFigures& figures) {
  const QColor station = StationGlyphColor(figures.stationState, figures.stationSilent);
  // The glyph is redrawn only on a colour change, with the step from the last DrawActivityGlyph.
  if (station != stationColour_) {
    stationColour_ = station;
    window_.SetActivityGlyph(DrawGlyph(stationColour_, stationStep_));
  }
  // A suspended session is drawn by nobody else.
  if (figures.csmLinkState != csmLinkState_) DrawCsmGlyph(figures.csmLinkState, csmStep_);
  window_.SetFigures(FormatStatusRow(figures, clock_.Now()));
}

void QtDriverView::ShowNotification(const std::string& title, const std::string& text,
                                    StatusLevel level) {
  window_.Notify(QString::fromStdString(title), QString::fromStdString(text),
                 level != StatusLevel::kInfo);
}

void QtDriverView::AttachDialogs(PasswordDialog& password, MessageDialog& message) {
  password_ = &password;
  message_ = &message;
  // A password set before the dialogs existed was kept in closePassword_ and is handed over here.
  password_->SetClosePassword(closePassword_);
  // ShowText is modal, so each queued message waits until the operator closes the one before.
  // ending_ is tested on every turn because EndDialogs can run inside a dialog's event loop.
  while (!ending_ && !pendingMessages_.empty()) {
    const QString text = pendingMessages_.front();
    pendingMessages_.pop_front();
    message_->ShowText(text);
  }
}

void QtDriverView::ShowMessageText(const std::string& text) {
  if (ending_) return;
  const QString qtext = QString::fromStdString(text);
  if (message_ == nullptr) {
    pendingMessages_.push_back(qtext);
    return;
  }
  message_->ShowText(qtext);
}

int QtDriverView::AskPassword() {
  if (ending_) return PasswordDialog::kCancelled;
  // Both the ending case and the missing dialog give kCancelled, so neither ever counts as access
  // granted.
  if (password_ == nullptr) return PasswordDialog::kCancelled;
  return password_->exec();
}

void QtDriverView::EndDialogs() {
  ending_ = true;
  pendingMessages_.clear();
  // reject() ends a running exec(); for the password dialog it yields kCancelled.
  if (message_ != nullptr && message_->isVisible()) message_->reject();
  if (password_ != nullptr && password_->isVisible()) password_->reject();
}

void QtDriverView::SetClosePassword(const std::string& password) {
  closePassword_ = QString::fromStdString(password);
  window_.SetPasswordText(closePassword_);
  if (password_ != nullptr) password_->SetClosePassword(closePassword_);
}

void QtDriverView::SetStartTime(DateTime when) {
  // The status line's own date and time, without a text behind it.
  window_.SetStartTimeText(FormatStatusLine(when, QString()).trimmed());
}

void QtDriverView::SetStartStopCaption(const std::string& caption) {
  window_.SetStartStopCaption(QString::fromStdString(caption));
}

void QtDriverView::SetPortControlsEnabled(bool enabled) { window_.SetPortControlsEnabled(enabled); }

void QtDriverView::SetPortEntries(const std::vector<PortEntry>& ports,
                                  const std::string& selected) {
  window_.SetPortEntries(ports, QString::fromStdString(selected));
}

std::string QtDriverView::PortListText() const { return window_.PortListText().toStdString(); }

}  // namespace rodirazid
