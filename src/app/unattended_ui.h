#pragma once

#include "app/forwarding_ui.h"

namespace rodirazid {

// The operator window for a program that runs with nobody at the screen (a system service):
// everything goes to the real view, except that a message that would wait for OK becomes a
// warning status line ("Сообщение: ..."), which reaches standard error, and is dismissed at
// once. The close password still guards the window's close and stop; a termination signal
// ends the program without it. Main thread only.
class UnattendedUi final : public ForwardingUi {
 public:
  explicit UnattendedUi(DriverUi& view) : ForwardingUi(view) {}

  void ShowMessageText(const std::string& text) override;
};

}  // namespace rodirazid
