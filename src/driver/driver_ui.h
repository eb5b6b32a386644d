#pragma once

#include <string>
#include <vector>

#include "core/driver_view.h"
#include "core/status_figures.h"
#include "platform/clock.h"

namespace rodirazid {

// Results of the access-password dialog.
inline constexpr int kPasswordAccepted = 1;
inline constexpr int kPasswordCancelled = 2;
inline constexpr int kPasswordWrong = 4;

// Captions of the start/stop button: the window's record of whether the operator has the
// station port running.
inline constexpr const char* kCaptionRunning = "Остановить";  // the next press stops
inline constexpr const char* kCaptionStopped = "Запустить";   // the next press starts

// Everything the driver needs of the operator window: the link glyphs and status lines of
// DriverView, plus the dialogs and the port controls. Main thread only.
class DriverUi : public DriverView {
 public:
  // Shows the text in the message dialog; returns once the operator has closed it. Asked for
  // before the dialogs exist, the message is kept and shown as soon as they do.
  virtual void ShowMessageText(const std::string& text) = 0;
  // Shows the access-password dialog modally: kPasswordAccepted, kPasswordWrong or
  // kPasswordCancelled.
  virtual int AskPassword() = 0;
  // Shows the close password in the window and gives it to the password dialog.
  virtual void SetClosePassword(const std::string& password) = 0;
  virtual void SetStartTime(DateTime when) = 0;

  virtual void SetStartStopCaption(const std::string& caption) = 0;
  virtual std::string StartStopCaption() const = 0;
  // Enables or disables the port list and the scan button together.
  virtual void SetPortControlsEnabled(bool enabled) = 0;
  // Replaces the port list and selects its first entry, which becomes the current text; an
  // empty list leaves the current text as it was.
  virtual void SetPortEntries(const std::vector<std::string>& ports) = 0;
  // The port the list names now ("COM3").
  virtual std::string PortListText() const = 0;

  // The status row and the tray icon's summary: called from the 200 ms tick, and only when
  // a figure has changed since the last call.
  virtual void ShowFigures(const StatusFigures& /*figures*/) {}
};

}  // namespace rodirazid
