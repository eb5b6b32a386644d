#include "app/unattended_ui.h"

namespace rodirazid {

void UnattendedUi::ShowMessageText(const std::string& text) {
  // Such messages tell of something the operator should have seen ("Порт уже занят!").
  next_.ShowStatusLine("Сообщение: " + text, StatusLevel::kWarning, {});
}

}  // namespace rodirazid
