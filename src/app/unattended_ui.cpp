#include "app/unattended_ui.h"

namespace rodirazid {

void UnattendedUi::ShowMessageText(const std::string& text) {
  view_.ShowStatus("Сообщение: " + text);
}

}  // namespace rodirazid
