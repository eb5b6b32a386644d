#pragma once

#include <QImage>
#include <QMainWindow>
#include <QString>
#include <QStringList>

#include "ui/status_log.h"

class QButtonGroup;
class QComboBox;
class QLabel;
class QPushButton;
class QStackedWidget;
class QToolButton;

namespace rodirazid {

struct StatusRowTexts;

// The operator's main window: two toolbar buttons acting as tabs over the pages "Default"
// (link glyphs, start time, close password, status log) and "setup" (the station port list,
// the start/stop and rescan buttons). It holds no logic of the driver: it emits what the
// operator asks for and shows what it is told. Main thread only.
class MainWindow final : public QMainWindow {
  Q_OBJECT

 public:
  // The status log keeps this many lines, the newest; older ones are dropped so that a
  // program that runs for months does not grow without bound. Every line also goes to
  // standard error.
  static constexpr int kStatusLogLines = 10000;

  explicit MainWindow(QWidget* parent = nullptr);

  // Setters for the driver.
  void SetStartStopCaption(const QString& caption);
  QString StartStopCaption() const;
  // Enables or disables the port list and the rescan button together.
  void SetPortControlsEnabled(bool enabled);
  // Replaces the entries of the port list and selects the first. An empty list keeps the
  // list's current text as it was.
  void SetPortEntries(const QStringList& ports);
  // The text of the port last selected, by the operator or by SetPortEntries.
  QString PortListText() const { return portText_; }
  void SetPasswordText(const QString& text);
  void SetStartTimeText(const QString& text);
  void SetActivityGlyph(const QImage& image);
  void SetServerGlyph(const QImage& image);
  // Appends "<stamp> <text>" to the status log; a text equal to the line before folds into
  // it with a count (see StatusLog).
  void AppendStatusLine(const QString& stamp, const QString& text);
  // Shows the figures in the status row and passes the summary on to the tray icon.
  void SetFigures(const StatusRowTexts& texts);

  // Closes the window for good: the close request has been granted.
  void CloseForGood();
  // Shows the window again after it was hidden on minimise.
  void Restore();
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
  QLabel* stationRow() const { return stationRow_; }
  QLabel* csmRow() const { return csmRow_; }
  QLabel* countsRow() const { return countsRow_; }
  QLabel* passwordLabel() const { return passwordLabel_; }
  QLabel* startTimeLabel() const { return startTimeLabel_; }
  QImage activityGlyph() const { return activityImage_; }
  QImage serverGlyph() const { return serverImage_; }

 signals:
  void startStopPressed();
  void rescanPressed();
  // The operator picked an entry of the port list; `port` is its text ("COM3").
  void portSelected(const QString& port);
  // The window's close button: the driver decides (close password) and calls CloseForGood.
  void closeRequested();
  // The figures changed: the tray icon's tooltip and whether it should look alarmed.
  void summaryChanged(const QString& tooltip, bool warning);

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
  QLabel* activityGlyph_;
  QLabel* serverGlyph_;
  QLabel* startTimeLabel_;
  QLabel* passwordLabel_;
  QLabel* stationRow_;
  QLabel* csmRow_;
  QLabel* countsRow_;
  StatusLog* statusLog_;
  QComboBox* portList_;
  QPushButton* startStopButton_;
  QPushButton* rescanButton_;

  QImage activityImage_;
  QImage serverImage_;
  QString portText_;
  bool closing_ = false;
  bool hideOnMinimise_;
};

}  // namespace rodirazid
