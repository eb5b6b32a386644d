/*
 * A test double for the driver's operator window that records each call as data instead of
 * drawing, so tests can check what the driver showed and in what order. Glyph draws become text
 * entries in calls. ShowStatus and ShowStatusLine both append to statusLines and statusLevels side
 * by side, with ShowStatus always at kInfo. AskPassword consumes scripted answers from
 * passwordAnswers. SetPortEntries and Pick both write portText, which PortListText reports as the
 * operator's current choice.
 */
#pragma once

#include <algorithm>
#include <deque>
#include <string>
#include <vector>

#include "driver/driver_ui.h"
#include "support/fakes.h"

namespace rodirazid::testing {

// The operator window as the driver sees it, with scripted password answers.
class FakeUi : public DriverUi {
 public:
  // One entry per glyph draw; the uint8_t state is promoted to int by std::to_string, so state 2
  // at step 5 reads "activity 2 5".
  std::vector<std::string> calls;
  std::vector<std::string> messages;
  std::vector<std::string> statusLines;
  std::vector<StatusLevel> statusLevels;   // the level of each status line
  std::vector<std::string> notifications;  // "title: text"
  std::deque<int> passwordAnswers;         // answers of AskPassword, in order; cancelled when empty
  // Counts every call, including those answered as cancelled.
  int passwordAsked = 0;
  std::string closePassword;
  std::string caption;
  bool portControlsEnabled = false;
  std::vector<PortEntry> ports;
  std::string portText;
  DateTime startTime = 0;
  std::vector<StatusFigures> figures;  // every figures update, in order

  void DrawActivityGlyph(std::uint8_t state, std::int32_t step) override {
    calls.push_back("activity " + std::to_string(state) + " " + std::to_string(step));
  }
  void DrawServerGlyph(bool up, std::int32_t step) override {
    calls.push_back(std::string("server ") + (up ? "up " : "down ") + std::to_string(step));
  }
  void DrawCsmGlyph(std::uint8_t state, std::int32_t step) override {
    calls.push_back("csm " + std::to_string(state) + " " + std::to_string(step));
  }
  void ShowStatus(const std::string& text) override {
    statusLines.push_back(text);
    statusLevels.push_back(StatusLevel::kInfo);
  }
  // Lines given with a level and a reason; their texts and levels go to statusLines and
  // statusLevels as well.
  struct LeveledLine {
    StatusLevel level;
    std::string text, reason;
  };
  std::vector<LeveledLine> leveledLines;
  // Also feeds statusLines and statusLevels, so a test that reads only those sees both kinds of
  // line in call order.
  void ShowStatusLine(const std::string& text, StatusLevel level,
                      const std::string& reason) override {
    leveledLines.push_back({level, text, reason});
    statusLines.push_back(text);
    statusLevels.push_back(level);
  }
  void ShowMessageText(const std::string& text) override { messages.push_back(text); }
  int AskPassword() override {
    ++passwordAsked;
    // An empty queue stands for the operator cancelling the prompt.
    if (passwordAnswers.empty()) return kPasswordCancelled;
    const int answer = passwordAnswers.front();
    passwordAnswers.pop_front();
    return answer;
  }
  void SetClosePassword(const std::string& p) override { closePassword = p; }
  void SetStartTime(DateTime when) override { startTime = when; }
  void SetStartStopCaption(const std::string& c) override { caption = c; }
  void SetPortControlsEnabled(bool enabled) override { portControlsEnabled = enabled; }
  void SetPortEntries(const std::vector<PortEntry>& p, const std::string& selected) override {
    ports = p;
    // The selection is kept only if it names a listed entry: selecting "COM5" with COM3 and COM4
    // listed leaves portText empty.
    const bool listed =
        std::any_of(p.begin(), p.end(), [&](const PortEntry& e) { return e.name == selected; });
    portText = listed ? selected : "";
  }
  std::string PortListText() const override { return portText; }
  void ShowFigures(const StatusFigures& f) override { figures.push_back(f); }
  // The level is dropped; only "title: text" is kept.
  void ShowNotification(const std::string& title, const std::string& text, StatusLevel) override {
    notifications.push_back(title + ": " + text);
  }

  // Clears both vectors together so their indices stay paired; leveledLines is left as it is.
  void ClearStatus() {
    statusLines.clear();
    statusLevels.clear();
  }
  // The operator picks a listed port.
  void Pick(const std::string& name) { portText = name; }
  std::vector<std::string> PortNames() const {
    std::vector<std::string> names;
    for (const PortEntry& e : ports) names.push_back(e.name);
    return names;
  }
};

}  // namespace rodirazid::testing
