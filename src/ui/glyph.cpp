#include "ui/glyph.h"

#include <QPainter>

#include "core/driver_state.h"

namespace rodirazid {

namespace {
const QColor kGreen(0, 128, 0);
const QColor kSilver(192, 192, 192);
const QColor kGrey(128, 128, 128);
const QColor kRed(255, 0, 0);
}  // namespace

QImage DrawGlyph(QColor colour, std::int32_t step) {
  QImage image(kGlyphSize, kGlyphSize, QImage::Format_RGB32);
  image.fill(Qt::white);
  QPainter painter(&image);

  // The frame is a 2-pixel outline of the rectangle whose pixels are x 0..15, y 3..14 (the
  // right and bottom edge of (0,3)-(16,15) excluded), the pen centred on the outline with
  // its extra pixel above and left of it. Filled pixel by pixel, so no painter rule for
  // wide pens can shift it.
  painter.fillRect(0, 2, 16, 2, colour);   // top: rows 2-3
  painter.fillRect(0, 13, 16, 2, colour);  // bottom: rows 13-14
  painter.fillRect(0, 2, 1, 13, colour);   // left: column 0
  painter.fillRect(14, 2, 2, 13, colour);  // right: columns 14-15

  // Five bars of one pixel, rows 5 to 11 (the line's end point at row 12 is not drawn).
  for (std::int32_t i = 0; i < 5; ++i) {
    std::int64_t x = std::int64_t{step} + i;
    if (x >= 17) x -= 16;
    if (x < 0 || x >= kGlyphSize)
      continue;  // column 16 (and any out-of-range step) is off the image
    painter.fillRect(x, 5, 1, 7, colour);
  }
  return image;
}

QColor CsmGlyphColor(std::uint8_t csmLinkState) {
  switch (csmLinkState) {
    case kCsmLinkRestored:
      return kGreen;
    case kCsmLinkOpened:
      return kGrey;
    case kCsmLinkBroken:
      return kRed;
    default:  // unknown (0), suspended (3), and any value the link never sets
      return kSilver;
  }
}

QColor StationGlyphColor(StationPortState state, bool silent) {
  switch (state) {
    case StationPortState::kOpen:
      return silent ? kRed : kGreen;
    case StationPortState::kRetrying:
      return kRed;
    case StationPortState::kClosed:
      break;
  }
  return kSilver;
}

QColor ServerGlyphColor(bool serverLinkUp) { return serverLinkUp ? kGreen : kRed; }

}  // namespace rodirazid
