#pragma once

#include <QColor>
#include <QImage>
#include <cstdint>

#include "core/status_figures.h"

namespace rodirazid {

// Side of the two link glyphs, in pixels.
inline constexpr int kGlyphSize = 16;

// Draws one link glyph: a white 16 x 16 image with a frame in `colour` and a band of five
// vertical bars (rows 5 to 11) at columns step .. step + 4. A column of 17 or more wraps to
// column - 16; column 16 falls outside the image, so the band seems to slide out on the right
// and come back on the left. Frame: rows 2-3 and 13-14 across the image, column 0 and
// columns 14-15 between them.
QImage DrawGlyph(QColor colour, std::int32_t step);

// Colour of the CSM glyph for a CsmLinkState value: green once the channel is restored
// or resumed, grey when opened, red when broken, silver while unknown or suspended.
QColor CsmGlyphColor(std::uint8_t csmLinkState);

// Colour of the station glyph: green while the port is open and the station heard within its
// limit, red while the device is lost or the station silent, silver while the port is not
// open.
QColor StationGlyphColor(StationPortState state, bool silent);

// Colour of the server glyph: green while the server link is up, red while it is down.
QColor ServerGlyphColor(bool serverLinkUp);

}  // namespace rodirazid
