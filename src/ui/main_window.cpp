/*
 * Builds the window from two pages in a stacked widget, switched by an exclusive pair of toolbar
 * buttons, then acts as a passive view. The driver calls the setters, which fill labels, glyph
 * pixmaps, the alarm table and the log, and the window emits signals for clicks, port choices,
 * close requests and tray summaries. Closing is a handshake: closeEvent refuses and emits
 * closeRequested until CloseForGood sets closing_. Minimising may hide the window, and Restore or
 * ToggleFromTray bring it back.
 */
#include "ui/main_window.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QButtonGroup>
#include <QCloseEvent>
#include <QComboBox>
#include <QFrame>
#include <QGridLayout>
#include <QGroupBox>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <QScreen>
#include <QSplitter>
#include <QStackedWidget>
#include <QStyle>
#include <QSystemTrayIcon>
#include <QTableWidget>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>
#include <QVBoxLayout>

#include "ui/elided_label.h"
#include "ui/glyph.h"
#include "ui/status_row.h"

namespace rodirazid {

namespace {

// Rows of the table shown at the default size; the log takes whatever else there is.
constexpr int kAlarmRowsShown = 3;
// Lower bound, in text lines, for the status log's height, so the splitter can never squeeze it
// below three readable lines.
constexpr int kStatusLogMinLines = 3;
// Header order must match the order of the cells filled in SetFigures (time, source, object, code,
// state); SetFigures colours column 4, the state, by delivery.
const char* const kAlarmColumns[] = {"Время", "Источник", "Объект", "Код", "Состояние"};

// Glyph labels are fixed at kGlyphSize, so a kGlyphSize image fills the label exactly and the grid
// column stays that narrow.
QLabel* GlyphLabel(QWidget* parent, const char* name) {
  auto* label = new QLabel(parent);
  label->setObjectName(name);
  label->setFixedSize(kGlyphSize, kGlyphSize);
  return label;
}

// A line that deserves attention reads in dark red; its words say why, the colour only
// draws the eye.
void ShowLine(ElidedLabel* label, const QString& text, bool warning) {
  label->SetFullText(text);
  const QString style = warning ? QStringLiteral("color: #b00000;") : QString();
  if (label->styleSheet() != style) label->setStyleSheet(style);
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
  // Hiding the toolbar's toggle action keeps it out of the window's context menu, so the operator
  // cannot hide the page buttons.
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
  // Button ids 0 and 1 are also the page indexes, because the pages are added in the same order
  // below; the idClicked connection relies on that.
  pageButtons_->addButton(statusPageButton_, 0);
  pageButtons_->addButton(setupPageButton_, 1);

  pages_ = new QStackedWidget(this);
  pages_->setObjectName("pages");
  pages_->addWidget(BuildStatusPage());
  pages_->addWidget(BuildSetupPage());
  pages_->setCurrentIndex(0);
  setCentralWidget(pages_);
  connect(pageButtons_, &QButtonGroup::idClicked, pages_, &QStackedWidget::setCurrentIndex);

  // The design's size, centred on the screen; the operator may make it larger.
  setMinimumSize(kDefaultWidth, kDefaultHeight);
  // Resized before centring, because the offset is taken from rect(), which must already hold the
  // final size.
  resize(kDefaultWidth, kDefaultHeight);
  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    move(screen->availableGeometry().center() - rect().center());
  }
}

QWidget* MainWindow::BuildStatusPage() {
  auto* page = new QWidget;
  page->setObjectName("Default");
  auto* grid = new QGridLayout(page);
  grid->setContentsMargins(8, 4, 8, 6);
  grid->setHorizontalSpacing(6);
  grid->setVerticalSpacing(2);

  // The health line: everything fine, or the worst problem in words with its duration. A
  // shape beside it (a tick or a warning sign) says the same as its colour.
  healthBanner_ = new QFrame(page);
  healthBanner_->setObjectName("healthBanner");
  healthBanner_->setAutoFillBackground(true);
  auto* banner = new QHBoxLayout(healthBanner_);
  banner->setContentsMargins(4, 2, 4, 2);
  banner->setSpacing(6);
  healthIcon_ = new QLabel(healthBanner_);
  healthIcon_->setObjectName("healthIcon");
  healthIcon_->setFixedSize(kGlyphSize, kGlyphSize);
  healthLine_ = new QLabel(healthBanner_);
  healthLine_->setObjectName("healthLine");
  healthLine_->setTextFormat(Qt::PlainText);
  // Unlike the other status rows, the health line wraps instead of eliding, so the whole problem
  // text stays readable, even over several lines.
  healthLine_->setWordWrap(true);
  QFont bold = healthLine_->font();
  bold.setBold(true);
  healthLine_->setFont(bold);
  // AlignTop keeps the icon beside the first line of a wrapped message.
  banner->addWidget(healthIcon_, 0, Qt::AlignTop);
  banner->addWidget(healthLine_, 1);
  grid->addWidget(healthBanner_, 0, 0, 1, 3);

  auto caption = [this, page](const QString& text) {
    auto* label = new QLabel(text, page);
    label->setTextFormat(Qt::PlainText);
    captions_ << label;
    return label;
  };
  auto line = [page](const char* name) {
    auto* label = new ElidedLabel(page);
    label->setObjectName(name);
    return label;
  };
  activityGlyph_ = GlyphLabel(page, "activityGlyph");
  stationRow_ = line("stationRow");
  grid->addWidget(activityGlyph_, 1, 0);
  grid->addWidget(caption(QStringLiteral("Контроль связи со станцией")), 1, 1);
  grid->addWidget(stationRow_, 1, 2);
  csmGlyph_ = GlyphLabel(page, "csmGlyph");
  csmRow_ = line("csmRow");
  grid->addWidget(csmGlyph_, 2, 0);
  grid->addWidget(caption(QStringLiteral("Связь с ЦСМ")), 2, 1);
  grid->addWidget(csmRow_, 2, 2);
  serverGlyph_ = GlyphLabel(page, "serverGlyph");
  serverRow_ = line("serverRow");
  grid->addWidget(serverGlyph_, 3, 0);
  grid->addWidget(caption(QStringLiteral("Связь с сервером сообщений")), 3, 1);
  grid->addWidget(serverRow_, 3, 2);

  startTimeLabel_ = line("startTimeLabel");
  grid->addWidget(caption(QStringLiteral("Дата и время запуска")), 4, 1);
  grid->addWidget(startTimeLabel_, 4, 2);
  passwordLabel_ = new QLabel(page);
  passwordLabel_->setObjectName("passwordLabel");
  passwordLabel_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  grid->addWidget(caption(QStringLiteral("Пароль для закрытия")), 5, 1);
  grid->addWidget(passwordLabel_, 5, 2);

  countsRow_ = line("countsRow");
  grid->addWidget(countsRow_, 6, 0, 1, 3);

  // The last alarms above the log; enlarging the window gives the room to the log.
  alarmTable_ = new QTableWidget(0, std::size(kAlarmColumns), page);
  alarmTable_->setObjectName("alarmTable");
  QStringList headers;
  for (const char* h : kAlarmColumns) headers << QString::fromUtf8(h);
  alarmTable_->setHorizontalHeaderLabels(headers);
  alarmTable_->verticalHeader()->hide();
  // A row is one text line plus four pixels; that height also sets the table's minimum and its
  // initial splitter share below.
  alarmTable_->verticalHeader()->setDefaultSectionSize(fontMetrics().height() + 4);
  alarmTable_->horizontalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
  alarmTable_->horizontalHeader()->setStretchLastSection(true);
  alarmTable_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  alarmTable_->setSelectionBehavior(QAbstractItemView::SelectRows);
  alarmTable_->setWordWrap(false);
  alarmTable_->setTextElideMode(Qt::ElideRight);
  const int rowHeight = alarmTable_->verticalHeader()->defaultSectionSize();
  const int headerHeight = alarmTable_->horizontalHeader()->sizeHint().height();
  alarmTable_->setMinimumHeight(headerHeight + rowHeight + 2 * alarmTable_->frameWidth());

  statusLog_ = new StatusLog(kStatusLogLines, page);
  statusLog_->setObjectName("statusLog");
  // The log's floor is three text lines, plus its two frame edges and eight more pixels.
  statusLog_->setMinimumHeight(kStatusLogMinLines * fontMetrics().lineSpacing() +
                               2 * statusLog_->frameWidth() + 8);

  splitter_ = new QSplitter(Qt::Vertical, page);
  splitter_->setObjectName("splitter");
  // With non-collapsible children, dragging the handle stops at each widget's minimum height
  // instead of hiding the table or the log.
  splitter_->setChildrenCollapsible(false);
  splitter_->addWidget(alarmTable_);
  splitter_->addWidget(statusLog_);
  // Stretch 0 for the table and 1 for the log: when the window grows, all the extra height goes to
  // the log.
  splitter_->setStretchFactor(0, 0);
  splitter_->setStretchFactor(1, 1);
  // The table starts with room for its header, three rows and its frame, and the log with ten
  // lines. For example, a 20-pixel header and 18-pixel rows give 20 + 54 + 2 × frame.
  splitter_->setSizes({headerHeight + kAlarmRowsShown * rowHeight + 2 * alarmTable_->frameWidth(),
                       10 * fontMetrics().lineSpacing()});
  grid->addWidget(splitter_, 7, 0, 1, 3);
  // Column 2, the value text, takes all the spare width; glyphs and captions keep their natural
  // width.
  grid->setColumnStretch(2, 1);
  grid->setRowStretch(7, 1);
  return page;
}

QWidget* MainWindow::BuildSetupPage() {
  auto* page = new QWidget;
  page->setObjectName("setup");
  auto* outer = new QVBoxLayout(page);
  outer->setContentsMargins(8, 8, 8, 8);
  auto* group = new QGroupBox(QStringLiteral("Com порт"), page);
  auto* grid = new QGridLayout(group);

  portList_ = new QComboBox(group);
  portList_->setObjectName("PortList");
  portList_->setEnabled(false);
  portList_->setPlaceholderText(QStringLiteral("порт не выбран"));
  // The closed box sizes for about twelve characters rather than for its longest entry; the popup
  // is widened separately in SetPortEntries.
  portList_->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
  portList_->setMinimumContentsLength(12);
  startStopButton_ = new QPushButton(QStringLiteral("Остановить"), group);
  startStopButton_->setObjectName("StartStopButton");
  rescanButton_ = new QPushButton(QStringLiteral("Сканировать заново"), group);
  rescanButton_->setObjectName("RescanButton");
  rescanButton_->setEnabled(false);
  grid->addWidget(portList_, 0, 0, 1, 3);
  grid->addWidget(startStopButton_, 1, 0);
  grid->addWidget(rescanButton_, 1, 1);
  grid->setColumnStretch(2, 1);
  outer->addWidget(group);
  outer->addStretch(1);

  connect(startStopButton_, &QPushButton::clicked, this, &MainWindow::startStopPressed);
  connect(rescanButton_, &QPushButton::clicked, this, &MainWindow::rescanPressed);
  // activated fires only on the operator's choice, not on setCurrentIndex, so SetPortEntries never
  // emits portSelected. The item data holds the bare port name, the item text the name with its
  // device.
  connect(portList_, &QComboBox::activated, this, [this](int index) {
    portText_ = portList_->itemData(index).toString();
    portList_->setToolTip(portList_->itemText(index));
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

void MainWindow::SetPortEntries(const std::vector<PortEntry>& ports, const QString& selected) {
  // Clearing drops the old selection; portText_ is set again below, and only if `selected` is
  // among the new entries.
  portList_->clear();
  int widest = 0;
  int index = -1;
  for (const PortEntry& p : ports) {
    const QString name = QString::fromStdString(p.name);
    const QString text = name + QStringLiteral(" — ") + QString::fromStdString(p.device);
    // count() before addItem is the index the new entry will get; with duplicate names, the last
    // match wins.
    if (name == selected) index = portList_->count();
    portList_->addItem(text, name);
    widest = std::max(widest, portList_->fontMetrics().horizontalAdvance(text));
  }
  // The open list shows each device path whole, however long.
  portList_->view()->setMinimumWidth(widest + 2 * portList_->view()->frameWidth() + 24);
  portList_->setCurrentIndex(index);
  portText_ = index >= 0 ? selected : QString();
  portList_->setToolTip(index >= 0 ? portList_->itemText(index) : QString());
}

void MainWindow::SetPasswordText(const QString& text) { passwordLabel_->setText(text); }

void MainWindow::SetStartTimeText(const QString& text) { startTimeLabel_->SetFullText(text); }

QLabel* MainWindow::startTimeLabel() const { return startTimeLabel_; }

void MainWindow::SetActivityGlyph(const QImage& image) {
  // The image is kept, so the getter returns the image itself rather than reading the label's
  // pixmap back.
  activityImage_ = image;
  activityGlyph_->setPixmap(QPixmap::fromImage(image));
}

void MainWindow::SetCsmGlyph(const QImage& image) {
  csmImage_ = image;
  csmGlyph_->setPixmap(QPixmap::fromImage(image));
}

void MainWindow::SetServerGlyph(const QImage& image) {
  serverImage_ = image;
  serverGlyph_->setPixmap(QPixmap::fromImage(image));
}

void MainWindow::AppendStatusLine(const QString& stamp, const QString& text) {
  statusLog_->Append(stamp, text);
}

QList<QLabel*> MainWindow::StatusTexts() const {
  QList<QLabel*> labels = captions_;
  labels << healthLine_ << stationRow_ << csmRow_ << serverRow_ << startTimeLabel_ << passwordLabel_
         << countsRow_;
  return labels;
}

void MainWindow::SetFigures(const StatusRowTexts& texts) {
  healthLine_->setText(texts.health);
  healthLine_->setToolTip(texts.healthDetails);
  // The null-pixmap test forces styling on the first call: healthOk_ starts false, so a first call
  // with ok false would otherwise leave the banner unstyled and without an icon. Later calls
  // restyle only when ok flips.
  if (healthIcon_->pixmap().isNull() || texts.ok != healthOk_) {
    healthOk_ = texts.ok;
    healthBanner_->setStyleSheet(
        texts.ok ? QStringLiteral("#healthBanner { background: #e4f2e4; color: #1d5c1d; }")
                 : QStringLiteral("#healthBanner { background: #fbe0e0; color: #8c0000; }"));
    healthIcon_->setPixmap(
        style()
            ->standardIcon(texts.ok ? QStyle::SP_DialogApplyButton : QStyle::SP_MessageBoxWarning)
            .pixmap(kGlyphSize, kGlyphSize));
  }
  ShowLine(stationRow_, texts.station, texts.stationWarning);
  // Only the station row carries details, shown in its tooltip whether or not its text is cut.
  stationRow_->SetExtraToolTip(texts.stationDetails);
  ShowLine(csmRow_, texts.csm, texts.csmWarning);
  ShowLine(serverRow_, texts.server, texts.serverWarning);
  ShowLine(countsRow_, texts.counts, texts.countsWarning);

  // setRowCount drops surplus rows and adds empty ones. Items of kept rows are reused, and only
  // their text, tooltip and colour are rewritten.
  alarmTable_->setRowCount(static_cast<int>(texts.alarms.size()));
  for (int row = 0; row < texts.alarms.size(); ++row) {
    const StatusRowTexts::AlarmTexts& a = texts.alarms[row];
    const QString cells[] = {a.time, a.source, a.object, a.code, a.state};
    for (int column = 0; column < static_cast<int>(std::size(cells)); ++column) {
      QTableWidgetItem* item = alarmTable_->item(row, column);
      if (item == nullptr) {
        item = new QTableWidgetItem;
        alarmTable_->setItem(row, column, item);
      }
      item->setText(cells[column]);
      item->setToolTip(cells[column] + QStringLiteral("\n") + a.detail);
      // Only the state column of an undelivered alarm turns dark red; every other cell uses the
      // palette's text colour.
      item->setForeground(a.delivered || column != 4 ? palette().text()
                                                     : QBrush(QColor(0xb0, 0, 0)));
    }
  }
  // The tray is told to look alarmed exactly when the health is not ok.
  emit summaryChanged(texts.tooltip, !texts.ok);
}

void MainWindow::CloseForGood() {
  // Set before close(), so closeEvent accepts instead of asking the driver again.
  closing_ = true;
  close();
}

void MainWindow::Restore() {
  // Clears only the minimised flag, keeping a maximised or full-screen state, and asks for
  // activation.
  setWindowState((windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
  show();
  raise();
  activateWindow();
}

void MainWindow::ToggleFromTray() {
  // A minimised window counts as not shown, so a tray click restores it rather than hiding it.
  if (isVisible() && !isMinimized()) {
    hide();
  } else {
    Restore();
  }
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
      // Checked again, because the window may have been restored before this deferred call ran.
      if (isMinimized()) hide();
    });
  }
}

}  // namespace rodirazid
