#pragma once

#include <QDialog>
#include <QString>

class QLabel;
class QPushButton;

namespace rodirazid {

// The message dialog: one line of text and an OK button, shown modally. Created once and
// reused for every operator message. Main thread only.
class MessageDialog final : public QDialog {
  Q_OBJECT

 public:
  explicit MessageDialog(QWidget* parent = nullptr);

  // Lays the dialog out for `text` and shows it modally; returns when the operator has
  // pressed OK (or closed the dialog).
  void ShowText(const QString& text);
  // Lays the dialog out for `text` without showing it: the width is 10 pixels per character
  // (the font's 12 points less 2), the label as wide from x = 2, the 72-pixel OK button
  // centred in that width. A text too short for the button gets the button's width and a
  // margin instead, so OK can always be pressed; a text that the resolved font draws wider
  // than that gets the width it needs, so it is never clipped.
  void LayOut(const QString& text);

  QLabel* label() const { return label_; }
  QPushButton* okButton() const { return ok_; }

 private:
  QLabel* label_;
  QPushButton* ok_;
};

}  // namespace rodirazid
