// Renders the notification-area icon's picture as PNG files for the menu entry:
// render-icons <dir> writes <dir>/<n>x<n>/apps/rodirazid.png for the usual sizes.
#include <QApplication>
#include <QDir>
#include <QIcon>
#include <QImage>
#include <QPainter>
#include <QSize>
#include <QStyle>
#include <cstdio>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: render-icons <dir>\n", stderr);
    return 2;
  }
  QApplication app(argc, argv);
  // The same picture the tray icon takes from the style.
  const QIcon icon = QApplication::style()->standardIcon(QStyle::SP_ComputerIcon);
  QSize largest(16, 16);
  for (const QSize& s : icon.availableSizes()) largest = largest.expandedTo(s);
  for (int size : {16, 22, 24, 32, 48, 64, 128, 256}) {
    // Drawn from the nearest picture the style has, scaled smoothly (up, for large sizes).
    const QSize from = size <= largest.width() ? QSize(size, size) : largest;
    const QImage picture = icon.pixmap(from).toImage().scaled(
        size, size, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    QImage image(size, size, QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    {
      QPainter painter(&image);
      painter.drawImage((size - picture.width()) / 2, (size - picture.height()) / 2, picture);
    }
    const QString dir = QStringLiteral("%1/%2x%2/apps").arg(QString::fromLocal8Bit(argv[1])).arg(size);
    if (!QDir().mkpath(dir) || !image.save(dir + QStringLiteral("/rodirazid.png"))) {
      std::fprintf(stderr, "render-icons: cannot write %s\n", qPrintable(dir));
      return 1;
    }
  }
  return 0;
}
