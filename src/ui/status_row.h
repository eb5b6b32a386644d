#pragma once

#include <QString>

#include "core/status_figures.h"
#include "platform/clock.h"

namespace rodirazid {

// The operator's texts for the figures: one line for the station port, one for the CSM port,
// one with the counts, and the tray icon's tooltip, which says the same with the server link
// first. `now` decides whether a time needs its date.
struct StatusRowTexts {
  QString station;
  QString csm;
  QString counts;
  QString tooltip;
  bool stationWarning = false;  // the station row deserves attention
  bool csmWarning = false;      // the CSM row does
  // The tray icon's warning look: the server link is down, the station port is not open, or
  // the station has been silent beyond its limit.
  bool warning = false;
};

StatusRowTexts FormatStatusRow(const StatusFigures& figures, DateTime now);

}  // namespace rodirazid
