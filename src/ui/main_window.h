#pragma once

#include <QImage>
#include <QList>
#include <QMainWindow>
#include <QString>
#include <vector>

#include "driver/driver_ui.h"
#include "ui/status_log.h"

class QButtonGroup;
class QComboBox;
class QFrame;
class QLabel;
class QPushButton;
class QSplitter;
class QStackedWidget;
class QTableWidget;
class QToolButton;

namespace rodirazid {

class ElidedLabel;
struct StatusRowTexts;

// The operator's main window: two toolbar buttons acting as tabs over the pages "Default"
// and "setup". "Default" has, top to bottom: the health line; the station, CSM and server
// lines, each beside its glyph and caption; the start time and the close password; the
// counts; then the table of the last alarms and the status log, which takes the room when
// the window is enlarged. "setup" has the station port list (each port with its device), the
// start/stop and rescan buttons. Every status text shows whole or cut with "…" and the
// whole text as its tooltip, at any size from the design's 447 × 331 up. It holds no logic
// of the driver: it emits what the operator asks for and shows what it is told. Main thread
// only.
class MainWindow final : public QMainWindow {
  Q_OBJECT

 public:
  // The status log keeps this many lines, the newest; older ones are dropped so that a
  // program that runs for months does not grow without bound. Every line also goes to
  // standard error.
  static constexpr int kStatusLogLines = 10000;
  // The window's size at start, and the smallest it can be made.
  static constexpr int kDefaultWidth = 447;
  static constexpr int kDefaultHeight = 331;

  explicit MainWindow(QWidget* parent = nullptr);

  // Setters for the driver.
  void SetStartStopCaption(const QString& caption);
  QString StartStopCaption() const;
  // Enables or disables the port list and the rescan button together.
  void SetPortControlsEnabled(bool enabled);
  // Replaces the entries of the port list ("COM3 — /dev/ttyUSB0") and selects the one named
  // `selected`; when it is not listed, nothing is selected.
  void SetPortEntries(const std::vector<PortEntry>& ports, const QString& selected);
  // The name of the port selected, by the operator or by SetPortEntries; empty when none.
  QString PortListText() const { return portText_; }
  void SetPasswordText(const QString& text);
  void SetStartTimeText(const QString& text);
  void SetActivityGlyph(const QImage& image);
  void SetCsmGlyph(const QImage& image);
  void SetServerGlyph(const QImage& image);
  // Appends "<stamp> <text>" to the status log; a text equal to the line before folds into
  // it with a count (see StatusLog).
  void AppendStatusLine(const QString& stamp, const QString& text);
  // Shows the figures and passes the summary on to the tray icon.
  void SetFigures(const StatusRowTexts& texts);
  // Passes a notification on to the tray icon.
  void Notify(const QString& title, const QString& text, bool warning) {
    emit notificationRequested(title, text, warning);
  }

  // Closes the window for good: the close request has been granted.
  void CloseForGood();
  // Shows the window again after it was hidden on minimise.
  void Restore();
  // A click on the tray icon: hides a window that is shown, shows one that is not.
  void ToggleFromTray();
  // Whether minimising hides the window into the notification area. Without a notification
  // area there would be no way back, so it starts as "only when one is available".
  void SetHideOnMinimise(bool hide) { hideOnMinimise_ = hide; }

  // Controls, for tests and for the driver's wiring.
  QToolButton* statusPageButton() const { return statusPageButton_; }
  QToolButton* setupPageButton() const { return setupPageButton_; }
  QStackedWidget* pages() const { return pages_; }
  QComboBox* portList() const { return portList_; }
  QPushButton* startStopButton() const { return startStopButton_; }
  QPushButton* rescanButton() const { return rescanButton_; }
  StatusLog* statusLog() const { return statusLog_; }
  QLabel* healthLine() const { return healthLine_; }
  ElidedLabel* stationRow() const { return stationRow_; }
  ElidedLabel* csmRow() const { return csmRow_; }
  ElidedLabel* serverRow() const { return serverRow_; }
  ElidedLabel* countsRow() const { return countsRow_; }
  QTableWidget* alarmTable() const { return alarmTable_; }
  QLabel* passwordLabel() const { return passwordLabel_; }
  QLabel* startTimeLabel() const;
  // Every label of the status page that shows a text, captions included.
  QList<QLabel*> StatusTexts() const;
  QImage activityGlyph() const { return activityImage_; }
  QImage csmGlyph() const { return csmImage_; }
  QImage serverGlyph() const { return serverImage_; }

 signals:
  void startStopPressed();
  void rescanPressed();
  // The operator picked an entry of the port list; `port` is its name ("COM3").
  void portSelected(const QString& port);
  // The window's close button: the driver decides (close password) and calls CloseForGood.
  void closeRequested();
  // The figures changed: the tray icon's tooltip and whether it should look alarmed.
  void summaryChanged(const QString& tooltip, bool warning);
  // A problem began (warning) or ended: the tray icon shows it as a notification.
  void notificationRequested(const QString& title, const QString& text, bool warning);

 protected:
  void closeEvent(QCloseEvent* e) override;
  void changeEvent(QEvent* e) override;

 private:
  QWidget* BuildStatusPage();
  QWidget* BuildSetupPage();

  QToolButton* statusPageButton_;
  QToolButton* setupPageButton_;
  QButtonGroup* pageButtons_;
  QStackedWidget* pages_;
  QFrame* healthBanner_;
  QLabel* healthIcon_;
  QLabel* healthLine_;
  QLabel* activityGlyph_;
  QLabel* csmGlyph_;
  QLabel* serverGlyph_;
  QList<QLabel*> captions_;
  ElidedLabel* startTimeLabel_;
  QLabel* passwordLabel_;
  ElidedLabel* stationRow_;
  ElidedLabel* csmRow_;
  ElidedLabel* serverRow_;
  ElidedLabel* countsRow_;
  QSplitter* splitter_;
  QTableWidget* alarmTable_;
  StatusLog* statusLog_;
  QComboBox* portList_;
  QPushButton* startStopButton_;
  QPushButton* rescanButton_;

  QImage activityImage_;
  QImage csmImage_;
  QImage serverImage_;
  QString portText_;
  bool healthOk_ = false;
  bool closing_ = false;
  bool hideOnMinimise_;
};

}  // namespace rodirazid
