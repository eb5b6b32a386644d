#pragma once

#include <QObject>
#include <QString>

class QAction;
class QMenu;
class QSystemTrayIcon;

namespace rodirazid {

// The notification-area icon with its menu: "Восстановить", a separator, "Закрыть". A left
// click asks to show or hide the window. It only says what the operator asked for, and shows
// the window's summary and notifications. Main thread only.
class TrayIcon final : public QObject {
  Q_OBJECT

 public:
  explicit TrayIcon(QObject* parent = nullptr);
  ~TrayIcon() override;

  void Show();
  // How long a notification stays.
  static constexpr int kNotificationMs = 10000;

  // The summary of the window's figures as the tooltip, and the warning look (while the
  // health line reports a problem).
  void SetSummary(const QString& tooltip, bool warning);
  bool Warning() const { return warning_; }
  // A notification beside the icon: a problem began (warning) or ended.
  void Notify(const QString& title, const QString& text, bool warning);
  // The last notification, "title\ntext"; empty before the first.
  QString LastNotification() const { return lastNotification_; }

  QMenu* menu() const { return menu_; }
  QAction* restoreAction() const { return restore_; }
  QAction* closeAction() const { return close_; }
  QSystemTrayIcon* icon() const { return icon_; }

 signals:
  void restoreRequested();
  void closeRequested();
  // A left click on the icon.
  void toggleRequested();

 private:
  QMenu* menu_;
  QAction* restore_;
  QAction* close_;
  QSystemTrayIcon* icon_;
  bool warning_ = false;
  QString lastNotification_;
};

}  // namespace rodirazid
