#include "ui/main_window.h"

#include <QButtonGroup>
#include <QCloseEvent>
#include <QComboBox>
#include <QGroupBox>
#include <QGuiApplication>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <QScreen>
#include <QStackedWidget>
#include <QStyle>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>

#include "ui/glyph.h"
#include "ui/status_row.h"

namespace rodirazid {

namespace {

constexpr int kClientWidth = 447;
constexpr int kClientHeight = 331;
constexpr int kFigureRowsTop = 114;
constexpr int kFigureRowStep = 18;
constexpr int kStatusLogTop = 170;
constexpr int kStatusLogHeight = 100;

QLabel* GlyphLabel(QWidget* parent, const char* name) {
  auto* label = new QLabel(parent);
  label->setObjectName(name);
  label->setFixedSize(kGlyphSize, kGlyphSize);
  return label;
}

}  // namespace

MainWindow::MainWindow(QWidget* parent)
    : QMainWindow(parent), hideOnMinimise_(QSystemTrayIcon::isSystemTrayAvailable()) {
  setObjectName("MainWindow");
  setWindowTitle(QStringLiteral("Драйвер Lumtra"));

  // Toolbar: two picture buttons with their captions under them, acting as tabs. The
  // exclusive group keeps exactly one of them down.
  auto* toolbar = new QToolBar(this);
  toolbar->setObjectName("toolbar");
  toolbar->setMovable(false);
  toolbar->setFloatable(false);
  toolbar->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
  toolbar->toggleViewAction()->setVisible(false);
  addToolBar(Qt::TopToolBarArea, toolbar);

  statusPageButton_ = new QToolButton(toolbar);
  statusPageButton_->setObjectName("StatusPageButton");
  statusPageButton_->setText(QStringLiteral("Состояние"));
  statusPageButton_->setIcon(style()->standardIcon(QStyle::SP_ComputerIcon));
  statusPageButton_->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
  statusPageButton_->setCheckable(true);
  statusPageButton_->setChecked(true);
  setupPageButton_ = new QToolButton(toolbar);
  setupPageButton_->setObjectName("SetupPageButton");
  setupPageButton_->setText(QStringLiteral("Настройки"));
  setupPageButton_->setIcon(style()->standardIcon(QStyle::SP_FileDialogDetailedView));
  setupPageButton_->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
  setupPageButton_->setCheckable(true);
  toolbar->addWidget(statusPageButton_);
  toolbar->addWidget(setupPageButton_);
  pageButtons_ = new QButtonGroup(this);
  pageButtons_->setExclusive(true);
  pageButtons_->addButton(statusPageButton_, 0);
  pageButtons_->addButton(setupPageButton_, 1);

  pages_ = new QStackedWidget(this);
  pages_->setObjectName("pages");
  pages_->addWidget(BuildStatusPage());
  pages_->addWidget(BuildSetupPage());
  pages_->setCurrentIndex(0);
  setCentralWidget(pages_);
  connect(pageButtons_, &QButtonGroup::idClicked, pages_, &QStackedWidget::setCurrentIndex);

  // Fixed size, centred on the screen.
  setFixedSize(kClientWidth, kClientHeight);
  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    move(screen->availableGeometry().center() - rect().center());
  }
}

QWidget* MainWindow::BuildStatusPage() {
  auto* page = new QWidget;
  page->setObjectName("Default");

  auto addRow = [page](int y, const QString& text) {
    auto* label = new QLabel(text, page);
    label->setGeometry(32, y, 220, 16);
    return label;
  };
  activityGlyph_ = GlyphLabel(page, "activityGlyph");
  activityGlyph_->move(8, 10);
  addRow(10, QStringLiteral("Контроль связи со станцией"));
  serverGlyph_ = GlyphLabel(page, "serverGlyph");
  serverGlyph_->move(8, 34);
  addRow(34, QStringLiteral("Связь с сервером сообщений"));

  addRow(66, QStringLiteral("Дата и время запуска"))->move(8, 66);
  startTimeLabel_ = new QLabel(page);
  startTimeLabel_->setObjectName("startTimeLabel");
  startTimeLabel_->setGeometry(230, 66, 200, 16);
  addRow(90, QStringLiteral("Пароль для закрытия"))->move(8, 90);
  passwordLabel_ = new QLabel(page);
  passwordLabel_->setObjectName("passwordLabel");
  passwordLabel_->setGeometry(230, 90, 200, 16);
  passwordLabel_->setTextInteractionFlags(Qt::TextSelectableByMouse);

  // The status row: what the operator needs to trust the links, refreshed by the driver.
  auto figureRow = [page](int y, const char* name) {
    auto* label = new QLabel(page);
    label->setObjectName(name);
    label->setGeometry(8, y, 431, 16);
    return label;
  };
  stationRow_ = figureRow(kFigureRowsTop, "stationRow");
  csmRow_ = figureRow(kFigureRowsTop + kFigureRowStep, "csmRow");
  countsRow_ = figureRow(kFigureRowsTop + 2 * kFigureRowStep, "countsRow");

  statusLog_ = new StatusLog(kStatusLogLines, page);
  statusLog_->setObjectName("statusLog");
  statusLog_->setGeometry(7, kStatusLogTop, 432, kStatusLogHeight);
  return page;
}

QWidget* MainWindow::BuildSetupPage() {
  auto* page = new QWidget;
  page->setObjectName("setup");
  auto* group = new QGroupBox(QStringLiteral("Com порт"), page);
  group->setGeometry(8, 8, 431, 110);

  portList_ = new QComboBox(group);
  portList_->setObjectName("PortList");
  portList_->setGeometry(16, 28, 140, 24);
  portList_->setEnabled(false);
  startStopButton_ = new QPushButton(QStringLiteral("Остановить"), group);
  startStopButton_->setObjectName("StartStopButton");
  startStopButton_->setGeometry(176, 26, 120, 28);
  rescanButton_ = new QPushButton(QStringLiteral("Сканировать заново"), group);
  rescanButton_->setObjectName("RescanButton");
  rescanButton_->setGeometry(176, 64, 160, 28);
  rescanButton_->setEnabled(false);

  connect(startStopButton_, &QPushButton::clicked, this, &MainWindow::startStopPressed);
  connect(rescanButton_, &QPushButton::clicked, this, &MainWindow::rescanPressed);
  connect(portList_, &QComboBox::activated, this, [this](int index) {
    portText_ = portList_->itemText(index);
    emit portSelected(portText_);
  });
  return page;
}

void MainWindow::SetStartStopCaption(const QString& caption) { startStopButton_->setText(caption); }

QString MainWindow::StartStopCaption() const { return startStopButton_->text(); }

void MainWindow::SetPortControlsEnabled(bool enabled) {
  portList_->setEnabled(enabled);
  rescanButton_->setEnabled(enabled);
}

void MainWindow::SetPortEntries(const QStringList& ports) {
  portList_->clear();
  portList_->addItems(ports);
  if (!ports.isEmpty()) {
    portList_->setCurrentIndex(0);
    portText_ = ports.front();
  }
}

void MainWindow::SetPasswordText(const QString& text) { passwordLabel_->setText(text); }

void MainWindow::SetStartTimeText(const QString& text) { startTimeLabel_->setText(text); }

void MainWindow::SetActivityGlyph(const QImage& image) {
  activityImage_ = image;
  activityGlyph_->setPixmap(QPixmap::fromImage(image));
}

void MainWindow::SetServerGlyph(const QImage& image) {
  serverImage_ = image;
  serverGlyph_->setPixmap(QPixmap::fromImage(image));
}

void MainWindow::AppendStatusLine(const QString& stamp, const QString& text) {
  statusLog_->Append(stamp, text);
}

void MainWindow::SetFigures(const StatusRowTexts& texts) {
  auto show = [](QLabel* row, const QString& text, bool warning) {
    row->setText(text);
    // A port that is not working reads in dark red; the rest in the window's own colour.
    row->setStyleSheet(warning ? QStringLiteral("color: #b00000;") : QString());
  };
  show(stationRow_, texts.station, texts.stationWarning);
  show(csmRow_, texts.csm, texts.csmWarning);
  show(countsRow_, texts.counts, false);
  emit summaryChanged(texts.tooltip, texts.warning);
}

void MainWindow::CloseForGood() {
  closing_ = true;
  close();
}

void MainWindow::Restore() {
  setWindowState((windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
  show();
  raise();
  activateWindow();
}

void MainWindow::closeEvent(QCloseEvent* e) {
  if (closing_) {
    e->accept();
    return;
  }
  // Only the close password ends the program: the driver asks for it.
  e->ignore();
  emit closeRequested();
}

void MainWindow::changeEvent(QEvent* e) {
  QMainWindow::changeEvent(e);
  if (e->type() == QEvent::WindowStateChange && isMinimized() && hideOnMinimise_) {
    // Minimised, the window lives in the notification area only. Hidden after the state
    // change has been handled, not from inside it.
    QTimer::singleShot(0, this, [this] {
      if (isMinimized()) hide();
    });
  }
}

}  // namespace rodirazid
