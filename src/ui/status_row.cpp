#include "ui/status_row.h"

#include <QDate>
#include <QLocale>
#include <QTime>

namespace rodirazid {
namespace {

// "19:20:05" for today, with the date in front for an older day.
QString Moment(DateTime when, DateTime now) {
  const auto at = DecodeDateTime(when);
  if (!at) return QStringLiteral("?");
  const QTime time(at->hour, at->minute, at->second);
  QString text = time.toString(QStringLiteral("HH:mm:ss"));
  const auto today = DecodeDateTime(now);
  if (!today || today->year != at->year || today->month != at->month || today->day != at->day) {
    text = QLocale::system().toString(QDate(at->year, at->month, at->day), QLocale::ShortFormat) +
           QLatin1Char(' ') + text;
  }
  return text;
}

QString LastMessage(DateTime when, DateTime now) {
  if (when <= 0.0) return QStringLiteral("сообщений не было");
  return QStringLiteral("последнее сообщение ") + Moment(when, now);
}

QString PortName(const std::string& name) {
  return name.empty() ? QString() : QLatin1Char(' ') + QString::fromStdString(name);
}

}  // namespace

StatusRowTexts FormatStatusRow(const StatusFigures& f, DateTime now) {
  StatusRowTexts t;
  const QString dot = QStringLiteral(" · ");

  QString stationState;
  switch (f.stationState) {
    case StationPortState::kOpen:
      stationState = f.stationSilent ? QStringLiteral("открыт, молчит") : QStringLiteral("открыт");
      break;
    case StationPortState::kClosed:
      stationState =
          f.stationPort.empty() ? QStringLiteral("порт не выбран") : QStringLiteral("закрыт");
      break;
    case StationPortState::kRetrying:
      stationState = QStringLiteral("потерян, открывается снова");
      break;
  }
  t.station = QStringLiteral("Станция") + PortName(f.stationPort) + QStringLiteral(": ") +
              stationState + dot + LastMessage(f.lastStationMessage, now);
  t.stationWarning = f.stationState != StationPortState::kOpen || f.stationSilent;

  switch (f.csmState) {
    case CsmPortState::kOff:
      t.csm = QStringLiteral("ЦСМ: выключен");
      break;
    case CsmPortState::kOpen:
      t.csm = QStringLiteral("ЦСМ") + PortName(f.csmPort) + QStringLiteral(": открыт");
      break;
    case CsmPortState::kFailed:
      t.csm = QStringLiteral("ЦСМ") + PortName(f.csmPort) +
              QStringLiteral(": не открывается, попытки идут");
      break;
  }
  if (f.csmState != CsmPortState::kOff || f.lastCsmMessage > 0.0) {
    t.csm += dot + LastMessage(f.lastCsmMessage, now);
  }
  t.csmWarning = f.csmState == CsmPortState::kFailed;

  t.counts = QStringLiteral("Записи: станция %1 · ЦСМ %2 · принято %3 · в буфер %4 · ждут %5")
                 .arg(f.stationRecords)
                 .arg(f.csmRecords)
                 .arg(f.acknowledged)
                 .arg(f.spooled)
                 .arg(static_cast<qulonglong>(f.spoolDepth));

  t.warning = !f.serverLinkUp || t.stationWarning;
  t.tooltip = QStringLiteral("Драйвер Lumtra\n") +
              (f.serverLinkUp ? QStringLiteral("Сервер: связь есть")
                              : QStringLiteral("Сервер: нет связи")) +
              QLatin1Char('\n') + t.station + QLatin1Char('\n') + t.csm + QLatin1Char('\n') +
              t.counts;
  return t;
}

}  // namespace rodirazid
