#pragma once

#include <QPlainTextEdit>
#include <QString>

namespace rodirazid {

// The window's status log. It keeps the newest line in view: after every line, after the
// scroll bar appears or the window comes back from the notification area, unless the
// operator has scrolled up to read; then it leaves the view alone until they scroll back to
// the bottom. Long lines wrap, so the view never scrolls sideways. The same text repeated
// back to back becomes one line with a count and the latest time. Main thread only.
class StatusLog final : public QPlainTextEdit {
  Q_OBJECT

 public:
  explicit StatusLog(int maxLines, QWidget* parent = nullptr);

  // Appends "<stamp> <text>", or, when `text` equals the text of the line before, rewrites
  // that line as "<stamp> <text> (×N)".
  void Append(const QString& stamp, const QString& text);

  // Whether the view follows the newest line (false while the operator reads further up).
  bool Following() const { return follow_; }

 protected:
  void showEvent(QShowEvent* e) override;
  void resizeEvent(QResizeEvent* e) override;

 private:
  void ScrollToNewest();

  QString lastText_;
  int repeats_ = 0;
  bool follow_ = true;
  bool adjusting_ = false;
};

}  // namespace rodirazid
