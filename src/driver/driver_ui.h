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

// Captions of the start/stop button. They follow the driver's own record of whether the
// operator has the station port running (Driver::StationRunning).
inline constexpr const char* kCaptionRunning = "Остановить";  // the next press stops
inline constexpr const char* kCaptionStopped = "Запустить";   // the next press starts

// A port the scan found: its name as the list shows it and the device it stands for.
struct PortEntry {
  std::string name;    // "COM3"
  std::string device;  // "/dev/ttyUSB0"

  bool operator==(const PortEntry&) const = default;
};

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
  // Enables or disables the port list and the scan button together.
  virtual void SetPortControlsEnabled(bool enabled) = 0;
  // Replaces the port list. The entry named `selected` is selected when it is listed;
  // otherwise nothing is, and the list names no port until the operator picks one.
  virtual void SetPortEntries(const std::vector<PortEntry>& ports, const std::string& selected) = 0;
  // The port the list names now ("COM3"); empty when none is selected.
  virtual std::string PortListText() const = 0;

  // The CSM session's own glyph: colour from the CSM link state, bars at `step` (one step
  // per keep-alive of the CSM).
  virtual void DrawCsmGlyph(std::uint8_t csmLinkState, std::int32_t step) = 0;
  // The health line, the status lines of the links, the counts and the table of the last
  // alarms, and the tray icon's summary: called from the 200 ms tick, and only when a figure
  // has changed since the last call.
  virtual void ShowFigures(const StatusFigures& figures) = 0;
  // A notification in the notification area: a problem began (warning) or ended (info).
  virtual void ShowNotification(const std::string& title, const std::string& text,
                                StatusLevel level) = 0;
};

}  // namespace rodirazid
