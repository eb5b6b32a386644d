#include "ui/message_dialog.h"

#include <QFontMetrics>
#include <QGuiApplication>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <algorithm>

namespace rodirazid {

namespace {
constexpr int kFontPoints = 12;
constexpr int kHeight = 73;
constexpr int kButtonWidth = 72;
constexpr int kMinWidth = kButtonWidth + 4;
constexpr int kTextMargin = 2;  // the label's offset from the dialog's left edge
}  // namespace

MessageDialog::MessageDialog(QWidget* parent) : QDialog(parent) {
  setObjectName("MessageDialog");
  setWindowTitle(QStringLiteral("advsm"));
  setModal(true);

  label_ = new QLabel(this);
  label_->setObjectName("label1");
  QFont font(QStringLiteral("Times New Roman"));
  font.setPointSize(kFontPoints);
  font.setBold(true);
  label_->setFont(font);
  label_->setAlignment(Qt::AlignCenter);

  ok_ = new QPushButton(QStringLiteral("ОК"), this);
  ok_->setObjectName("okButton");
  ok_->setDefault(true);
  connect(ok_, &QPushButton::clicked, this, [this] { done(QDialog::Accepted); });
  LayOut(QString());
}

void MessageDialog::LayOut(const QString& text) {
  // Characters, not UTF-16 units: a character outside the basic plane counts once.
  const int length = static_cast<int>(text.toUcs4().size());
  const int textWidth = length * (kFontPoints - 2);
  // Ten pixels per character fits the serif face the dialog asks for; a wider face found in
  // its place (or a wide text) widens the dialog rather than clipping the message.
  const int drawnWidth = QFontMetrics(label_->font()).horizontalAdvance(text) + 2 * kTextMargin;
  const int width = std::max({textWidth, kMinWidth, drawnWidth});
  label_->setText(text);
  label_->setGeometry(2, 16, width, 20);
  ok_->setGeometry((width - kButtonWidth) / 2, 41, kButtonWidth, 25);
  setFixedSize(width, kHeight);
  label_->update();
}

void MessageDialog::ShowText(const QString& text) {
  LayOut(text);
  // Centred on the screen each time it is shown.
  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    QRect area = screen->availableGeometry();
    move(area.center() - rect().center());
  }
  exec();
}

}  // namespace rodirazid
