#pragma once

#include <QDialog>
#include <QString>

class QLabel;
class QLineEdit;
class QPushButton;

namespace rodirazid {

// The access-password dialog that guards closing the program and stopping the station port.
// Created once and reused. The field is emptied every time the dialog is shown: an entry
// kept from the last use would let the close button and Enter pass the guard. The dialog
// opens centred on the screen, also while the main window is hidden.
//
// exec() returns kAccepted when the entry equals the password (or no password is set),
// kWrongPassword when it differs, and kCancelled for "Отмена", Escape or the title bar's
// close button. Main thread only.
class PasswordDialog final : public QDialog {
  Q_OBJECT

 public:
  enum Result { kAccepted = 1, kCancelled = 2, kWrongPassword = 4 };

  explicit PasswordDialog(QWidget* parent = nullptr);

  void SetClosePassword(const QString& password) { password_ = password; }

  QLineEdit* field() const { return field_; }
  QPushButton* okButton() const { return ok_; }
  QPushButton* cancelButton() const { return cancel_; }

  void reject() override;
  void setVisible(bool visible) override;

 protected:
  void showEvent(QShowEvent* e) override;

 private:
  void CheckEntry();

  QString password_;
  QLabel* label_;
  QLineEdit* field_;
  QPushButton* ok_;
  QPushButton* cancel_;
};

}  // namespace rodirazid
