#pragma once

#include <cstdint>
#include <string>

namespace rodirazid {

// How much a status line matters to whoever watches the program from outside: the values are
// the syslog priorities the journal reads.
enum class StatusLevel : std::uint8_t { kError = 3, kWarning = 4, kInfo = 6 };

// How the subsystems reach the screen. Main thread only. The window implements it; tests
// use a recording fake, so everything runs without a display.
class DriverView {
 public:
  virtual ~DriverView() = default;
  // Redraws the activity glyph: colour from the CSM link state, bars at `step`.
  virtual void DrawActivityGlyph(std::uint8_t csmLinkState, std::int32_t step) = 0;
  // Redraws the server glyph: green while the link is up, red while down, bars at `step`.
  virtual void DrawServerGlyph(bool serverLinkUp, std::int32_t step) = 0;
  // Appends one status line (UTF-8); the view puts the date and time in front.
  virtual void ShowStatus(const std::string& text) = 0;
  // The same line with its level and the reason behind it (an address, a device, an errno
  // text), for a log read from outside; the window shows `text` alone. By default, just the
  // line.
  virtual void ShowStatusLine(const std::string& text, StatusLevel /*level*/,
                              const std::string& /*reason*/) {
    ShowStatus(text);
  }
};

}  // namespace rodirazid
