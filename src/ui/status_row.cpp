/*
 * Builds the operator's Russian texts from StatusFigures: the health line, a line each for the
 * station, the CSM and the server, the counts, the alarm rows and the tray tooltip. Every time
 * goes through FormatMoment, which drops the date when it falls on the same day as `now`. Each
 * link's warning flag is derived in the same place as its text, from the same states.
 */
#include "ui/status_row.h"

#include <QDate>
#include <QLocale>
#include <QTime>

#include "core/driver_state.h"
#include "driver/health.h"

namespace rodirazid {
namespace {

const QString kDot = QStringLiteral(" · ");

QString Last(const char* what, const char* none, DateTime when, DateTime now) {
  // A time of zero or below means the event never happened, so the `none` words stand alone, for
  // example "сообщений не было".
  if (when <= 0.0) return QString::fromUtf8(none);
  return QString::fromUtf8(what) + QLatin1Char(' ') + FormatMoment(when, now);
}

// "COM3: " in front of a state; nothing when no port is named.
QString Named(const std::string& port) {
  return port.empty() ? QString() : QString::fromStdString(port) + QStringLiteral(": ");
}

QString SessionWords(std::uint8_t csmLinkState) {
  // Any value other than the four named link states reads as an unknown session.
  switch (csmLinkState) {
    case kCsmLinkRestored:
      return QStringLiteral("сеанс есть");
    case kCsmLinkOpened:
      return QStringLiteral("сеанса ещё нет");
    case kCsmLinkBroken:
      return QStringLiteral("сеанс прерван");
    case kCsmLinkSuspended:
      return QStringLiteral("сеанс приостановлен");
    default:
      return QStringLiteral("сеанс неизвестен");
  }
}

}  // namespace

QString FormatMoment(DateTime when, DateTime now) {
  const auto at = DecodeDateTime(when);
  // An undecodable time prints as "?". Milliseconds are dropped.
  if (!at) return QStringLiteral("?");
  const QTime time(at->hour, at->minute, at->second);
  QString text = time.toString(QStringLiteral("HH:mm:ss"));
  const auto today = DecodeDateTime(now);
  // The date is added when the day differs from `now`'s, and also when `now` itself cannot be
  // decoded.
  if (!today || today->year != at->year || today->month != at->month || today->day != at->day) {
    text = QLocale::system().toString(QDate(at->year, at->month, at->day), QLocale::ShortFormat) +
           QLatin1Char(' ') + text;
  }
  return text;
}

StatusRowTexts FormatStatusRow(const StatusFigures& f, DateTime now) {
  StatusRowTexts t;
  t.ok = f.health.Ok();
  t.health = QString::fromStdString(HealthText(f.health));
  for (const std::string& p : f.health.problems) {
    // Problems are joined with "\n" between them, with no leading or trailing newline.
    t.healthDetails +=
        (t.healthDetails.isEmpty() ? QString() : QStringLiteral("\n")) + QString::fromStdString(p);
  }

  QString station;
  switch (f.stationState) {
    case StationPortState::kOpen:
      station = f.stationSilent ? QStringLiteral("открыт, молчит") : QStringLiteral("открыт");
      break;
    case StationPortState::kClosed:
      // A closed port with no name says "порт не выбран"; Named adds no prefix then either.
      station =
          f.stationPort.empty() ? QStringLiteral("порт не выбран") : QStringLiteral("не открыт");
      break;
    case StationPortState::kRetrying:
      station = QStringLiteral("потерян, открывается снова");
      break;
  }
  t.station = Named(f.stationPort) + station + kDot +
              Last("сообщение", "сообщений не было", f.lastStationMessage, now);
  if (!f.stationDevice.empty()) {
    t.stationDetails = QStringLiteral("Устройство: ") + QString::fromStdString(f.stationDevice);
  }
  // Any state other than open warns, and so does an open port that is silent.
  t.stationWarning = f.stationState != StationPortState::kOpen || f.stationSilent;

  switch (f.csmState) {
    case CsmPortState::kOff:
      t.csm = QStringLiteral("выключен");
      break;
    case CsmPortState::kOpen:
      t.csm = Named(f.csmPort) + QStringLiteral("открыт, ") + SessionWords(f.csmLinkState);
      break;
    case CsmPortState::kFailed:
      t.csm = Named(f.csmPort) + QStringLiteral("не открывается, попытки идут");
      break;
  }
  // The last-alarm part is shown while the CSM port is not off, or when an alarm was recorded even
  // though the port is now off.
  if (f.csmState != CsmPortState::kOff || f.lastCsmAlarm > 0.0) {
    t.csm += kDot + Last("тревога", "тревог не было", f.lastCsmAlarm, now);
  }
  // Only a failing port, or an open port whose session is broken, warns; a suspended or not yet
  // opened session does not.
  t.csmWarning = f.csmState == CsmPortState::kFailed ||
                 (f.csmState == CsmPortState::kOpen && f.csmLinkState == kCsmLinkBroken);

  t.server = Named(f.serverAddress) +
             (f.serverLinkUp ? QStringLiteral("на связи") : QStringLiteral("нет связи"));
  // The server's "since" time and the last reply are added only when they are positive.
  if (f.serverSince > 0.0) t.server += QStringLiteral(" с ") + FormatMoment(f.serverSince, now);
  if (f.lastValidReply > 0.0) {
    t.server += kDot + QStringLiteral("ответ ") + FormatMoment(f.lastValidReply, now);
  }
  t.serverWarning = !f.serverLinkUp;

  // What waits now comes first; the totals since start after it.
  t.counts = QStringLiteral(
                 "Ждут отправки %1 · принято всего %2 (станция %3, ЦСМ %4) · "
                 "доставлено %5 · ждали в буфере %6")
                 .arg(f.waiting)
                 .arg(f.stationRecords + f.csmRecords)
                 .arg(f.stationRecords)
                 .arg(f.csmRecords)
                 .arg(f.acknowledged)
                 .arg(f.spooled);
  // The total received is station plus CSM records, so 24 and 3 give 27. The lost count appears
  // only when it is above zero, and the same test sets countsWarning.
  if (f.lost > 0) t.counts += QStringLiteral(" · потеряно %1").arg(f.lost);
  t.countsWarning = f.lost > 0;

  // The rows keep the order of f.alarms.
  for (const AlarmRow& row : f.alarms) {
    StatusRowTexts::AlarmTexts a;
    a.time = FormatMoment(row.time, now);
    a.source = row.fromCsm ? QStringLiteral("ЦСМ") : QStringLiteral("Станция");
    a.object = QString::number(row.object);
    a.code = QString::fromStdString(row.code);
    a.state = row.delivered ? QStringLiteral("доставлена") : QStringLiteral("ждёт отправки");
    a.detail = QString::fromStdString(row.detail);
    a.delivered = row.delivered;
    t.alarms.push_back(a);
  }

  // The tooltip reuses the finished line texts, so it has to be built after all of them.
  t.tooltip = QStringLiteral("Драйвер Lumtra\n") + t.health + QLatin1Char('\n') +
              QStringLiteral("Станция: ") + t.station + QLatin1Char('\n') +
              QStringLiteral("ЦСМ: ") + t.csm + QLatin1Char('\n') + QStringLiteral("Сервер: ") +
              t.server + QLatin1Char('\n') + t.counts;
  return t;
}

}  // namespace rodirazid
