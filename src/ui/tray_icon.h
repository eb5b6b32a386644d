#pragma once

#include <QObject>
#include <QString>

class QAction;
class QMenu;
class QSystemTrayIcon;

namespace rodirazid {

// The notification-area icon with its menu: "Восстановить", a separator, "Закрыть". It
// only says what the operator asked for; a left click or a double click does nothing.
// Main thread only.
class TrayIcon final : public QObject {
  Q_OBJECT

 public:
  explicit TrayIcon(QObject* parent = nullptr);
  ~TrayIcon() override;

  void Show();
  // The summary of the window's figures as the tooltip, and the warning look (while the
  // server link is down, the station port is not open or the station is silent).
  void SetSummary(const QString& tooltip, bool warning);
  bool Warning() const { return warning_; }

  QMenu* menu() const { return menu_; }
  QAction* restoreAction() const { return restore_; }
  QAction* closeAction() const { return close_; }
  QSystemTrayIcon* icon() const { return icon_; }

 signals:
  void restoreRequested();
  void closeRequested();

 private:
  QMenu* menu_;
  QAction* restore_;
  QAction* close_;
  QSystemTrayIcon* icon_;
  bool warning_ = false;
};

}  // namespace rodirazid
