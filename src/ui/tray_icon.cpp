/*
 * Builds the notification-area icon and its two-entry menu once, in the constructor, and turns the
 * menu's actions and a left click on the icon into this class's signals. Show only makes the icon
 * visible. SetSummary replaces the tooltip on every call but reloads the icon only when the
 * warning state flips. Notify keeps a copy of the message for LastNotification and then shows it
 * as a balloon. This object deletes the menu itself, while the tray icon is a Qt child of this
 * object.
 */
#include "ui/tray_icon.h"

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QStyle>
#include <QSystemTrayIcon>

namespace rodirazid {

TrayIcon::TrayIcon(QObject* parent) : QObject(parent) {
  // A menu has no QObject parent of the widget kind; it is deleted in the destructor.
  menu_ = new QMenu;
  menu_->setObjectName("TrayMenu");
  restore_ = menu_->addAction(QStringLiteral("Восстановить"));
  menu_->addSeparator();
  close_ = menu_->addAction(QStringLiteral("Закрыть"));
  connect(restore_, &QAction::triggered, this, &TrayIcon::restoreRequested);
  connect(close_, &QAction::triggered, this, &TrayIcon::closeRequested);

  // Parented to this object, so Qt deletes the icon after the destructor body has run.
  icon_ = new QSystemTrayIcon(this);
  icon_->setIcon(QApplication::style()->standardIcon(QStyle::SP_ComputerIcon));
  icon_->setToolTip(QStringLiteral("Драйвер Lumtra"));
  icon_->setContextMenu(menu_);
  connect(icon_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason why) {
    // Only a single click (Trigger) toggles; double clicks and context-menu clicks emit nothing
    // here.
    if (why == QSystemTrayIcon::Trigger) emit toggleRequested();
  });
}

TrayIcon::~TrayIcon() {
  // The icon is hidden before its context menu is deleted.
  icon_->hide();
  delete menu_;
}

void TrayIcon::Show() { icon_->show(); }

void TrayIcon::Notify(const QString& title, const QString& text, bool warning) {
  // Stored before showing, as "title\ntext", so LastNotification reflects this call even if the
  // balloon never appears.
  lastNotification_ = title + QLatin1Char('\n') + text;
  icon_->showMessage(title, text, warning ? QSystemTrayIcon::Warning : QSystemTrayIcon::Information,
                     kNotificationMs);
}

void TrayIcon::SetSummary(const QString& tooltip, bool warning) {
  icon_->setToolTip(tooltip);
  // warning_ starts false, matching the computer icon set in the constructor, so a first call with
  // false leaves the icon alone.
  if (warning == warning_) return;
  warning_ = warning;
  icon_->setIcon(QApplication::style()->standardIcon(warning ? QStyle::SP_MessageBoxWarning
                                                             : QStyle::SP_ComputerIcon));
}

}  // namespace rodirazid
