#include "ui/status_log.h"

#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>

namespace rodirazid {

StatusLog::StatusLog(int maxLines, QWidget* parent) : QPlainTextEdit(parent) {
  setReadOnly(true);
  setMaximumBlockCount(maxLines);
  // Wrapped lines never push the text out of view sideways.
  setLineWrapMode(QPlainTextEdit::WidgetWidth);
  setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);

  QScrollBar* bar = verticalScrollBar();
  // The range grows with every line and when rewrapping adds lines (the vertical scroll bar
  // appearing narrows the text); a view that follows goes along to the new end.
  connect(bar, &QScrollBar::rangeChanged, this, [this] {
    if (follow_) ScrollToNewest();
  });
  // Only the operator's own scrolling (wheel, bar, keys) decides whether the view follows:
  // up from the bottom stops it, back down to the bottom resumes it. The slider position is
  // already the new one when the action is reported.
  connect(bar, &QScrollBar::actionTriggered, this, [this, bar](int) {
    if (!adjusting_) follow_ = bar->sliderPosition() >= bar->maximum();
  });
  connect(bar, &QScrollBar::valueChanged, this, [this, bar](int value) {
    if (!adjusting_ && value >= bar->maximum()) follow_ = true;
  });
}

void StatusLog::Append(const QString& stamp, const QString& text) {
  const bool repeat = repeats_ > 0 && text == lastText_ && !document()->isEmpty();
  if (repeat) {
    ++repeats_;
    // Rewrites the last line in place: the count and the latest time.
    QTextCursor cursor(document());
    cursor.movePosition(QTextCursor::End);
    cursor.movePosition(QTextCursor::StartOfBlock, QTextCursor::KeepAnchor);
    cursor.insertText(stamp + QLatin1Char(' ') + text + QStringLiteral(" (×") +
                      QString::number(repeats_) + QLatin1Char(')'));
  } else {
    lastText_ = text;
    repeats_ = 1;
    // appendPlainText follows only when the bar is at its end already, and that test fails
    // in the cases above; the view is moved here instead.
    const bool follow = follow_;
    adjusting_ = true;
    appendPlainText(stamp + QLatin1Char(' ') + text);
    adjusting_ = false;
    follow_ = follow;
  }
  if (follow_) ScrollToNewest();
}

void StatusLog::ScrollToNewest() {
  adjusting_ = true;
  QScrollBar* bar = verticalScrollBar();
  bar->setValue(bar->maximum());
  horizontalScrollBar()->setValue(0);
  adjusting_ = false;
}

void StatusLog::showEvent(QShowEvent* e) {
  QPlainTextEdit::showEvent(e);
  // Lines added while the window was hidden were laid out without a view.
  if (follow_) ScrollToNewest();
}

void StatusLog::resizeEvent(QResizeEvent* e) {
  QPlainTextEdit::resizeEvent(e);
  if (follow_) ScrollToNewest();
}

}  // namespace rodirazid
