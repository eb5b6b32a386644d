#pragma once

#include <deque>
#include <string>
#include <vector>

#include "driver/driver_ui.h"
#include "support/fakes.h"

namespace rodirazid::testing {

// The operator window as the driver sees it, with scripted password answers.
class FakeUi : public DriverUi {
 public:
  std::vector<std::string> calls;
  std::vector<std::string> messages;
  std::vector<std::string> statusLines;
  std::deque<int> passwordAnswers;  // answers of AskPassword, in order; cancelled when empty
  int passwordAsked = 0;
  std::string closePassword;
  std::string caption = kCaptionRunning;
  bool portControlsEnabled = false;
  std::vector<std::string> ports;
  std::string portText;
  DateTime startTime = 0;
  std::vector<StatusFigures> figures;  // every figures update, in order

  void DrawActivityGlyph(std::uint8_t state, std::int32_t step) override {
    calls.push_back("activity " + std::to_string(state) + " " + std::to_string(step));
  }
  void DrawServerGlyph(bool up, std::int32_t step) override {
    calls.push_back(std::string("server ") + (up ? "up " : "down ") + std::to_string(step));
  }
  void ShowStatus(const std::string& text) override { statusLines.push_back(text); }
  // Lines given with a level and a reason; their texts go to statusLines as well.
  struct LeveledLine {
    StatusLevel level;
    std::string text, reason;
  };
  std::vector<LeveledLine> leveledLines;
  void ShowStatusLine(const std::string& text, StatusLevel level,
                      const std::string& reason) override {
    leveledLines.push_back({level, text, reason});
    ShowStatus(text);
  }
  void ShowMessageText(const std::string& text) override { messages.push_back(text); }
  int AskPassword() override {
    ++passwordAsked;
    if (passwordAnswers.empty()) return kPasswordCancelled;
    const int answer = passwordAnswers.front();
    passwordAnswers.pop_front();
    return answer;
  }
  void SetClosePassword(const std::string& p) override { closePassword = p; }
  void SetStartTime(DateTime when) override { startTime = when; }
  void SetStartStopCaption(const std::string& c) override { caption = c; }
  std::string StartStopCaption() const override { return caption; }
  void SetPortControlsEnabled(bool enabled) override { portControlsEnabled = enabled; }
  void SetPortEntries(const std::vector<std::string>& p) override {
    ports = p;
    if (!p.empty()) portText = p.front();
  }
  std::string PortListText() const override { return portText; }
  void ShowFigures(const StatusFigures& f) override { figures.push_back(f); }
};

}  // namespace rodirazid::testing
