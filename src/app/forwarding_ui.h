/*
 * Hands every DriverUi call on to another DriverUi. Each override passes its arguments through
 * unchanged and returns that object's result, so a subclass overrides only the calls it alters and
 * reaches the wrapped object through next_. The wrapped object is held by reference and is not
 * owned, so it must outlive this one.
 */
#pragma once

#include "driver/driver_ui.h"

namespace rodirazid {

// A DriverUi that passes every call on to another one: the base of the decorators that
// change a part of what the window does. Main thread only.
class ForwardingUi : public DriverUi {
 public:
  explicit ForwardingUi(DriverUi& next) : next_(next) {}

  void ShowMessageText(const std::string& text) override { next_.ShowMessageText(text); }
  void DrawActivityGlyph(std::uint8_t csmLinkState, std::int32_t step) override {
    next_.DrawActivityGlyph(csmLinkState, step);
  }
  void DrawServerGlyph(bool serverLinkUp, std::int32_t step) override {
    next_.DrawServerGlyph(serverLinkUp, step);
  }
  void ShowStatus(const std::string& text) override { next_.ShowStatus(text); }
  void ShowStatusLine(const std::string& text, StatusLevel level,
                      const std::string& reason) override {
    next_.ShowStatusLine(text, level, reason);
  }
  int AskPassword() override { return next_.AskPassword(); }
  void SetClosePassword(const std::string& password) override { next_.SetClosePassword(password); }
  void SetStartTime(DateTime when) override { next_.SetStartTime(when); }
  void SetStartStopCaption(const std::string& caption) override {
    next_.SetStartStopCaption(caption);
  }
  void SetPortControlsEnabled(bool enabled) override { next_.SetPortControlsEnabled(enabled); }
  void SetPortEntries(const std::vector<PortEntry>& ports, const std::string& selected) override {
    next_.SetPortEntries(ports, selected);
  }
  std::string PortListText() const override { return next_.PortListText(); }
  void DrawCsmGlyph(std::uint8_t csmLinkState, std::int32_t step) override {
    next_.DrawCsmGlyph(csmLinkState, step);
  }
  void ShowFigures(const StatusFigures& figures) override { next_.ShowFigures(figures); }
  void ShowNotification(const std::string& title, const std::string& text,
                        StatusLevel level) override {
    next_.ShowNotification(title, text, level);
  }

 protected:
  // Protected so that a subclass can still call the wrapped object after it has changed what a
  // call does; it is bound once in the constructor.
  DriverUi& next_;
};

}  // namespace rodirazid
