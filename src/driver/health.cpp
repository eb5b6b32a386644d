/*
 * Turns the window's figures into the health line and the notifications of problems that begin or
 * end. HealthWatch keeps one track per problem kind from one Look call to the next: whether the
 * problem stands, since when, and whether its beginning was notified. Each Look marks every kind
 * afresh and lists the standing problems in a fixed order: station port lost, server down, CSM
 * port failing, station silent, CSM session broken, then station port not started. HealthText
 * shows only the first of them, with a count of the rest.
 */
#include "driver/health.h"

#include <cmath>

#include "core/driver_state.h"

namespace rodirazid {
namespace {

// Seconds from `since` to `now`, to the millisecond: a day count cannot hold a whole second
// exactly, and 0.999… seconds must not read as 0.
double SecondsBetween(DateTime since, DateTime now) {
  // Rounding to whole milliseconds first: 1.5 s stored as a day fraction may read as 1499.9999…
  // ms, which rounds to 1500 and gives 1.5.
  return static_cast<double>(std::llround((now - since) * 86400000.0)) / 1000.0;
}

std::string Unit(std::uint64_t n, const char* unit) { return std::to_string(n) + " " + unit; }

// Two units, the second left out when it is 0.
std::string TwoUnits(std::uint64_t big, const char* bigUnit, std::uint64_t small,
                     const char* smallUnit) {
  std::string text = Unit(big, bigUnit);
  if (small != 0) text += " " + Unit(small, smallUnit);
  return text;
}

std::string PortWords(const char* what, const std::string& port) {
  return port.empty() ? std::string(what) : std::string(what) + " " + port;
}

// "ждёт 1 запись", "ждут 83 записи": the verb agrees with the count as the noun does.
std::string WaitingWords(std::uint64_t n) {
  const std::string count = CountWithNoun(n, "запись", "записи", "записей");
  // Only counts whose noun is singular (1, 21, 101) take the singular verb.
  return (count.ends_with(" запись") ? "ждёт " : "ждут ") + count;
}

}  // namespace

std::string FormatDuration(double seconds) {
  // A negative span (a time in the future) reads as 0 s. Only the two largest units are shown:
  // 3725 s gives "1 ч 2 мин", and the 5 s are dropped.
  const auto s = seconds > 0 ? static_cast<std::uint64_t>(std::floor(seconds)) : 0;
  if (s < 60) return Unit(s, "с");
  if (s < 3600) return TwoUnits(s / 60, "мин", s % 60, "с");
  if (s < 86400) return TwoUnits(s / 3600, "ч", s % 3600 / 60, "мин");
  return TwoUnits(s / 86400, "д", s % 86400 / 3600, "ч");
}

std::string CountWithNoun(std::uint64_t n, const char* one, const char* few, const char* many) {
  const std::uint64_t tens = n % 100;
  const std::uint64_t units = n % 10;
  const char* noun = many;
  // Russian plural: 21 takes `one` and 83 takes `few`, but 11 to 14 (and 111 to 114) always take
  // `many`, since tens is checked before units.
  if (tens < 11 || tens > 14) {
    if (units == 1) noun = one;
    if (units >= 2 && units <= 4) noun = few;
  }
  return std::to_string(n) + " " + noun;
}

std::string HealthText(const HealthLine& line) {
  if (line.Ok()) return kHealthOkText;
  std::string text = line.problems.front();
  // Two further problems give " (и ещё 2)".
  if (line.problems.size() > 1) text += " (и ещё " + std::to_string(line.problems.size() - 1) + ")";
  return text;
}

HealthLine HealthWatch::Look(const StatusFigures& f, DateTime now,
                             std::vector<HealthNotice>& notices) {
  // Marks whether `kind` stands now; returns its track. A problem that ends forgets its time.
  const auto track = [&](Kind kind, bool present) -> Track& {
    Track& t = tracks_[kind];
    // A problem that begins again gets a new start time and may be notified again.
    if (present && !t.present) t = {true, now, false};
    if (!present) t.present = false;
    return t;
  };
  // Seconds since `explicitSince` when the figures know it, else since the track began.
  const auto lasted = [&](const Track& t, DateTime explicitSince = 0.0) {
    // A start time in the future or unset (0) falls back to when the track began.
    const DateTime since = explicitSince > 0.0 && explicitSince <= now ? explicitSince : t.since;
    return SecondsBetween(since, now);
  };
  const auto begins = [&](Track& t, std::string title, std::string text) {
    if (t.noticed) return;
    t.noticed = true;
    notices.push_back({std::move(title), std::move(text), StatusLevel::kWarning});
  };
  // A notified problem that ended: told only when what it stopped works again.
  const auto ends = [&](Track& t, bool recovered, std::string title, std::string text) {
    // Runs right after the check of the same kind, so a problem that is still present or was never
    // notified tells nothing.
    if (t.present || !t.noticed) return;
    t.noticed = false;
    if (recovered) notices.push_back({std::move(title), std::move(text), StatusLevel::kInfo});
  };

  HealthLine line;
  const std::string station = PortWords("Порт станции", f.stationPort);
  const std::string csm = PortWords("Порт ЦСМ", f.csmPort);

  Track& lost = track(kStationLost, f.stationState == StationPortState::kRetrying);
  if (lost.present) {
    line.problems.push_back(station + " потерян " + FormatDuration(lasted(lost)) +
                            " — сообщения станции не принимаются");
    begins(lost, station + " потерян",
           "Сообщения станции не принимаются. Порт откроется снова, как только устройство "
           "появится.");
  }
  // A lost port that ends with the operator stopping it (closed, not open) clears the notice
  // silently.
  ends(lost, f.stationState == StationPortState::kOpen, station + " снова открыт",
       "Сообщения станции принимаются.");

  Track& server = track(kServerDown, !f.serverLinkUp);
  if (server.present) {
    const double seconds = lasted(server, f.serverSince);
    std::string text = "Сервер недоступен " + FormatDuration(seconds);
    if (f.waiting > 0) {
      text += " — " + WaitingWords(f.waiting);
      if (f.oldestWaiting > 0.0 && f.oldestWaiting <= now) {
        text += ", старейшая " + FormatDuration(SecondsBetween(f.oldestWaiting, now));
      }
    }
    line.problems.push_back(text);
    // The line shows the outage at once, but the notification waits until it has lasted
    // kServerNoticeSeconds, by the link's own time when the figures give one.
    if (seconds >= kServerNoticeSeconds) {
      const std::string where = f.serverAddress.empty() ? "" : " " + f.serverAddress;
      begins(server, "Сервер недоступен",
             "Нет связи с сервером" + where + " " + FormatDuration(seconds) +
                 ". Записи сохраняются и будут отправлены, когда связь появится.");
    }
  }
  ends(server, f.serverLinkUp, "Связь с сервером восстановлена",
       f.waiting > 0 ? "Отправляются ждущие записи: " + std::to_string(f.waiting) + "."
                     : "Все записи доставлены.");

  Track& csmFailed = track(kCsmFailed, f.csmState == CsmPortState::kFailed);
  if (csmFailed.present) {
    line.problems.push_back(csm + " не открывается " + FormatDuration(lasted(csmFailed)) +
                            " — сообщения ЦСМ не принимаются");
    begins(csmFailed, csm + " не открывается",
           "Сообщения ЦСМ не принимаются. Порт открывается снова каждые несколько секунд.");
  }
  ends(csmFailed, f.csmState == CsmPortState::kOpen, csm + " снова открыт",
       "Сообщения ЦСМ принимаются.");

  Track& silent = track(kStationSilent, f.stationSilent);
  if (silent.present) {
    const double seconds = lasted(silent, f.stationQuietSince);
    line.problems.push_back("Станция молчит " + FormatDuration(seconds));
    begins(silent, "Станция молчит", "Нет сообщений станции " + FormatDuration(seconds) + ".");
  }
  ends(silent, f.stationState == StationPortState::kOpen, "Сообщения станции поступают снова",
       "Станция снова на связи.");

  Track& session =
      track(kCsmSession, f.csmState == CsmPortState::kOpen && f.csmLinkState == kCsmLinkBroken);
  if (session.present) {
    line.problems.push_back("Сеанс с ЦСМ прерван " + FormatDuration(lasted(session)));
  }

  // Taken before the closed-port problem is added, so that problem alone keeps no tick running: it
  // has no duration to update.
  showsDuration_ = !line.problems.empty();
  // The port the operator has not started: no duration, no notice (it is the operator's doing).
  if (track(kStationClosed, f.stationState == StationPortState::kClosed).present) {
    line.problems.push_back(
        (f.stationPort.empty() ? std::string("Порт станции не выбран") : station + " не открыт") +
        " — сообщения станции не принимаются");
  }
  return line;
}

}  // namespace rodirazid
