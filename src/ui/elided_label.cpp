/*
 * Keeps the full text apart from what the label shows, and re-elides it to the content width
 * whenever the text, size, font or style changes. Refit also rebuilds the tooltip from the cut
 * state and the extra tip.
 */
#include "ui/elided_label.h"

#include <QEvent>
#include <QFontMetrics>

namespace rodirazid {

ElidedLabel::ElidedLabel(QWidget* parent) : QLabel(parent) {
  setTextFormat(Qt::PlainText);
  setWordWrap(false);
  // An ignored horizontal policy lets layouts give the label any width down to zero, so it elides
  // instead of pushing its neighbours.
  setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
}

void ElidedLabel::SetFullText(const QString& text) {
  if (text == full_) return;
  full_ = text;
  Refit();
}

void ElidedLabel::SetExtraToolTip(const QString& tip) {
  extraTip_ = tip;
  Refit();
}

QSize ElidedLabel::sizeHint() const {
  const QMargins m = contentsMargins();
  return {fontMetrics().horizontalAdvance(full_) + m.left() + m.right() + 2 * margin(),
          fontMetrics().height() + m.top() + m.bottom() + 2 * margin()};
}

QSize ElidedLabel::minimumSizeHint() const { return {0, sizeHint().height()}; }

void ElidedLabel::resizeEvent(QResizeEvent* e) {
  QLabel::resizeEvent(e);
  Refit();
}

void ElidedLabel::changeEvent(QEvent* e) {
  QLabel::changeEvent(e);
  if (e->type() == QEvent::FontChange || e->type() == QEvent::StyleChange) Refit();
}

void ElidedLabel::Refit() {
  const int width = contentsRect().width() - 2 * margin();
  const QString shown = fontMetrics().elidedText(full_, Qt::ElideRight, width);
  if (shown != text()) setText(shown);
  // For example, a cut text with the extra tip "port lost" gets the full text, a line break, then
  // "port lost". An uncut text gets just "port lost", or an empty tooltip when there is no extra
  // tip.
  QString tip = shown != full_ ? full_ : QString();
  if (!extraTip_.isEmpty()) tip += (tip.isEmpty() ? QString() : QStringLiteral("\n")) + extraTip_;
  if (tip != toolTip()) setToolTip(tip);
}

}  // namespace rodirazid
