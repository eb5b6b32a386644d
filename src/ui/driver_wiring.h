#pragma once

#include <functional>

namespace rodirazid {

class Driver;
class MainWindow;
class TrayIcon;

// Connects the window's and the tray icon's controls to the driver's handlers. A close
// request (window or tray) asks the driver; when it grants it, `end` runs.
void ConnectDriver(MainWindow& window, TrayIcon* tray, Driver& driver,
                   std::function<void()> end);

}  // namespace rodirazid
