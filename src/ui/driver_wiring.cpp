/*
 * Routes the window's and the tray icon's requests to the driver, and the window's summaries and
 * notifications to the tray. One close handler serves both close signals and runs `end` only when
 * the driver grants the close. With a null tray, only the window is wired.
 */
#include "ui/driver_wiring.h"

#include "driver/driver.h"
#include "ui/main_window.h"
#include "ui/tray_icon.h"

namespace rodirazid {

void ConnectDriver(MainWindow& window, TrayIcon* tray, Driver& driver, std::function<void()> end) {
  // The driver is captured by reference, so it must outlive the window. `end` is moved into this
  // handler, which is then copied into each connection that uses it.
  auto requestClose = [&driver, end = std::move(end)] {
    if (driver.RequestClose()) end();
  };
  QObject::connect(&window, &MainWindow::closeRequested, &window, requestClose);
  QObject::connect(&window, &MainWindow::startStopPressed, &window,
                   [&driver] { driver.StartOrStopStation(); });
  QObject::connect(&window, &MainWindow::rescanPressed, &window, [&driver] { driver.ScanPorts(); });
  QObject::connect(&window, &MainWindow::portSelected, &window,
                   [&driver](const QString&) { driver.ChoosePort(); });
  if (tray != nullptr) {
    QObject::connect(tray, &TrayIcon::closeRequested, &window, requestClose);
    QObject::connect(tray, &TrayIcon::restoreRequested, &window, &MainWindow::Restore);
    QObject::connect(tray, &TrayIcon::toggleRequested, &window, &MainWindow::ToggleFromTray);
    QObject::connect(&window, &MainWindow::summaryChanged, tray, &TrayIcon::SetSummary);
    QObject::connect(&window, &MainWindow::notificationRequested, tray, &TrayIcon::Notify);
  }
}

}  // namespace rodirazid
