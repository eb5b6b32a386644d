#pragma once

#include <QDialog>
#include <QTimer>
#include <functional>

namespace rodirazid::testing {

// Runs `dialog` modally, as the program does, with `actions` played inside its event loop
// once it shows. A dialog that the actions leave open is rejected after 10 s, so a fault
// fails the test instead of hanging it.
inline int ExecWith(QDialog& dialog, const std::function<void()>& actions) {
  QTimer::singleShot(0, &dialog, actions);
  QTimer guard;
  guard.setSingleShot(true);
  QObject::connect(&guard, &QTimer::timeout, &dialog, [&dialog] { dialog.reject(); });
  guard.start(10000);
  return dialog.exec();
}

}  // namespace rodirazid::testing
