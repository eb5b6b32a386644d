#include "ui/password_dialog.h"

#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QScreen>

namespace rodirazid {

namespace {
constexpr int kDigits = 5;
}  // namespace

PasswordDialog::PasswordDialog(QWidget* parent) : QDialog(parent) {
  setObjectName("PasswordDialog");
  setWindowTitle(QStringLiteral("Закрытый доступ"));
  setFixedSize(281, 93);
  setModal(true);

  label_ = new QLabel(QStringLiteral("Введите пароль для доступа"), this);
  QFont font(QStringLiteral("Times New Roman"));
  font.setPointSize(12);
  font.setBold(true);
  label_->setFont(font);
  label_->setGeometry(8, 8, 265, 20);
  label_->setAlignment(Qt::AlignCenter);

  // Up to five digits and nothing else, one "*" per digit. No input mask: a mask would
  // paint all five positions and strip the blanks from the text.
  field_ = new QLineEdit(this);
  field_->setObjectName("passwordField");
  field_->setValidator(
      new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]{0,5}")), field_));
  field_->setMaxLength(kDigits);
  field_->setEchoMode(QLineEdit::Password);
  field_->setStyleSheet(QStringLiteral("QLineEdit { lineedit-password-character: 42; }"));
  field_->setGeometry(88, 34, 105, 22);

  ok_ = new QPushButton(QStringLiteral("ОК"), this);
  ok_->setObjectName("okButton");
  ok_->setGeometry(56, 62, 75, 25);
  ok_->setDefault(true);
  cancel_ = new QPushButton(QStringLiteral("Отмена"), this);
  cancel_->setObjectName("cancelButton");
  cancel_->setGeometry(150, 62, 75, 25);

  connect(ok_, &QPushButton::clicked, this, &PasswordDialog::CheckEntry);
  connect(cancel_, &QPushButton::clicked, this, [this] { done(kCancelled); });
}

void PasswordDialog::reject() { done(kCancelled); }

void PasswordDialog::setVisible(bool visible) {
  if (visible) {
    // Placed before it shows, so the toolkit does not centre it over a hidden main window.
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
      move(screen->availableGeometry().center() - rect().center());
    }
  }
  QDialog::setVisible(visible);
}

void PasswordDialog::showEvent(QShowEvent* e) {
  QDialog::showEvent(e);
  field_->clear();
  field_->setFocus(Qt::OtherFocusReason);
  field_->update();
}

void PasswordDialog::CheckEntry() {
  if (password_.isEmpty()) {
    done(kAccepted);
    return;
  }
  // The field has five positions; the unfilled ones count as blanks, so a partial entry
  // never equals a five-digit password.
  const QString entry = field_->text().leftJustified(kDigits, QLatin1Char(' '));
  done(entry == password_ ? kAccepted : kWrongPassword);
}

}  // namespace rodirazid
