#pragma once

#include <QString>
#include <QStringList>

#include "core/status_figures.h"
#include "platform/clock.h"

namespace rodirazid {

// The operator's texts for the figures: the health line, one line for each link (beside its
// glyph and caption), one with the counts, the tray icon's tooltip, and the rows of the
// table of the last alarms. `now` decides whether a time needs its date.
struct StatusRowTexts {
  QString health;          // "Всё в порядке", or the worst problem
  QString healthDetails;   // every problem, one per line (the health line's tooltip)
  QString station;         // "COM3: открыт · сообщение 14:30:15"
  QString stationDetails;  // the device the station port stands for
  QString csm;             // "COM4: открыт, сеанс есть · тревога 14:30:16"
  QString server;          // "127.0.0.1:12543: на связи с 14:00:01 · ответ 14:30:17"
  QString counts;  // "Ждут отправки 0 · принято всего 27 (станция 24, ЦСМ 3) · …"
  QString tooltip;
  bool ok = true;               // the health line has nothing to report (the tray's look)
  bool stationWarning = false;  // the station line deserves attention
  bool csmWarning = false;
  bool serverWarning = false;
  bool countsWarning = false;  // records were lost

  struct AlarmTexts {
    QString time, source, object, code, state, detail;
    bool delivered = false;
  };
  QList<AlarmTexts> alarms;  // newest first
};

// "19:20:05" for today, with the date in the system's short format in front otherwise.
QString FormatMoment(DateTime when, DateTime now);

StatusRowTexts FormatStatusRow(const StatusFigures& figures, DateTime now);

}  // namespace rodirazid
