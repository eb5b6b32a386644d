#pragma once

#include <QLabel>
#include <QString>

namespace rodirazid {

// A one-line label that never clips: the text is shown whole when it fits, otherwise cut
// with "…" at the end, and then the whole text is the tooltip. Its size hints ask for no
// width, so a long text never forces the window wider. Main thread only.
class ElidedLabel final : public QLabel {
  Q_OBJECT

 public:
  explicit ElidedLabel(QWidget* parent = nullptr);

  void SetFullText(const QString& text);
  QString FullText() const { return full_; }
  // A tooltip shown whether or not the text is cut (the full text goes before it when cut).
  void SetExtraToolTip(const QString& tip);
  // Whether the text is cut now.
  bool Elided() const { return text() != full_; }

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void resizeEvent(QResizeEvent* e) override;
  void changeEvent(QEvent* e) override;

 private:
  void Refit();

  QString full_;
  QString extraTip_;
};

}  // namespace rodirazid
