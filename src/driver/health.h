#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "core/driver_view.h"
#include "core/status_figures.h"
#include "platform/clock.h"

namespace rodirazid {

// How long something has lasted, in the two largest units that matter, whole seconds:
// "0 с", "45 с", "2 мин 14 с", "2 мин", "3 ч 5 мин", "2 д 4 ч".
std::string FormatDuration(double seconds);

// A count with the form of its noun that Russian asks for: `one` after 1, 21, 31 …
// ("запись"), `few` after 2–4, 22–24 … ("записи"), `many` otherwise ("записей").
std::string CountWithNoun(std::uint64_t n, const char* one, const char* few, const char* many);

// The words of the health line: "Всё в порядке", or the worst problem with the number of the
// others ("Сервер недоступен 12 с (и ещё 1)").
std::string HealthText(const HealthLine& line);
inline constexpr const char* kHealthOkText = "Всё в порядке";

// A notification for the notification area: a problem that began or ended.
struct HealthNotice {
  std::string title;
  std::string text;
  StatusLevel level = StatusLevel::kWarning;  // warning when a problem begins, info when it ends

  bool operator==(const HealthNotice&) const = default;
};

// Turns the figures into the health line and tells when a problem begins or ends. Pure logic
// on the given time; the driver calls it on its tick. Problems, worst first:
//   the station port lost (its device went away), the server unreachable, the CSM port not
//   opening, the station silent beyond its limit, the CSM session broken, the station port
//   not started.
// Where the figures know since when a problem stands (the server link's change, the last
// station message), that time counts; otherwise the first look that saw it.
class HealthWatch {
 public:
  // A server link down this long gets a notice; a reconnection that succeeds at once does not.
  static constexpr double kServerNoticeSeconds = 10;

  // One look at `figures` at `now`: the health line, and in `notices` what began or ended
  // since the last look.
  HealthLine Look(const StatusFigures& figures, DateTime now, std::vector<HealthNotice>& notices);
  // Whether the last line showed a duration, so that it changes with time alone.
  bool ShowsDuration() const { return showsDuration_; }

 private:
  enum Kind {
    kStationLost,
    kServerDown,
    kCsmFailed,
    kStationSilent,
    kCsmSession,
    kStationClosed,
    kKinds
  };
  struct Track {
    bool present = false;
    DateTime since = 0.0;  // first seen
    bool noticed = false;  // its beginning was notified
  };

  std::array<Track, kKinds> tracks_{};
  bool showsDuration_ = false;
};

}  // namespace rodirazid
