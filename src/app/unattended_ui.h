#pragma once

#include "driver/driver_ui.h"

namespace rodirazid {

// The operator window for a program that runs with nobody at the screen (a system service):
// everything goes to the real view, except that a message that would wait for OK becomes a
// status line ("Сообщение: ..."), which reaches standard error, and is dismissed at once.
// The close password still guards the window's close and stop; a termination signal ends the
// program without it. Main thread only.
class UnattendedUi final : public DriverUi {
 public:
  explicit UnattendedUi(DriverUi& view) : view_(view) {}

  void ShowMessageText(const std::string& text) override;

  void DrawActivityGlyph(std::uint8_t csmLinkState, std::int32_t step) override {
    view_.DrawActivityGlyph(csmLinkState, step);
  }
  void DrawServerGlyph(bool serverLinkUp, std::int32_t step) override {
    view_.DrawServerGlyph(serverLinkUp, step);
  }
  void ShowStatus(const std::string& text) override { view_.ShowStatus(text); }
  void ShowStatusLine(const std::string& text, StatusLevel level,
                      const std::string& reason) override {
    view_.ShowStatusLine(text, level, reason);
  }
  int AskPassword() override { return view_.AskPassword(); }
  void SetClosePassword(const std::string& password) override { view_.SetClosePassword(password); }
  void SetStartTime(DateTime when) override { view_.SetStartTime(when); }
  void SetStartStopCaption(const std::string& caption) override {
    view_.SetStartStopCaption(caption);
  }
  void SetPortControlsEnabled(bool enabled) override { view_.SetPortControlsEnabled(enabled); }
  void SetPortEntries(const std::vector<PortEntry>& ports, const std::string& selected) override {
    view_.SetPortEntries(ports, selected);
  }
  std::string PortListText() const override { return view_.PortListText(); }
  void DrawCsmGlyph(std::uint8_t csmLinkState, std::int32_t step) override {
    view_.DrawCsmGlyph(csmLinkState, step);
  }
  void ShowFigures(const StatusFigures& figures) override { view_.ShowFigures(figures); }
  void ShowNotification(const std::string& title, const std::string& text,
                        StatusLevel level) override {
    view_.ShowNotification(title, text, level);
  }

 private:
  DriverUi& view_;
};

}  // namespace rodirazid
