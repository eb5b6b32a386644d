/*
 * Gathers what the program knows about itself into one HealthFigures and renders it in three
 * forms: Prometheus exposition text, a JSON object and a one-line service status.
 * HealthBoard::Collect copies the main thread's published StatusFigures under the mutex, then
 * reads each atomic counter without a lock and turns stored timestamps into ages against a single
 * `now`. The three formatters are free functions that take a finished HealthFigures, so one
 * Collect per request can feed whichever output is asked for. Escaped keeps port names and the
 * version from breaking label or string syntax in either text format.
 */
#include "service/health.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "core/error_log.h"

namespace rodirazid {
namespace {

// DateTime differences are in days, so multiplying by this gives seconds.
constexpr double kSecondsPerDay = 86400.0;

// Seconds from `then` to `now`; from the start when `then` is 0 (nothing since start).
double AgeSeconds(DateTime now, DateTime then, double uptimeSeconds) {
  // A zero timestamp means the event has not happened since start, so the age is the uptime. For
  // example, a server that never replied during 90 s of running shows 90.
  if (then == 0.0) return uptimeSeconds;
  // Clamped at zero, so a timestamp later than `now` gives an age of 0 instead of a negative
  // number.
  return std::max(0.0, (now - then) * kSecondsPerDay);
}

std::string Number(double value) {
  char buffer[32];
  // Fixed three decimals, so 1.5 becomes "1.500". snprintf truncates to the 32-byte buffer instead
  // of writing past it.
  std::snprintf(buffer, sizeof buffer, "%.3f", value);
  return buffer;
}

// kClosed, and any value outside the enum, fall out of the switch to "closed".
const char* StationStateName(StationPortState s) {
  switch (s) {
    case StationPortState::kOpen:
      return "open";
    case StationPortState::kRetrying:
      return "retrying";
    case StationPortState::kClosed:
      break;
  }
  return "closed";
}

// kOff, and any value outside the enum, fall out of the switch to "off".
const char* CsmStateName(CsmPortState s) {
  switch (s) {
    case CsmPortState::kOpen:
      return "open";
    case CsmPortState::kFailed:
      return "failed";
    case CsmPortState::kOff:
      break;
  }
  return "off";
}

// A label value or a JSON string body: backslash, double quote and line breaks escaped, other
// control bytes dropped. Both formats escape these the same way.
std::string Escaped(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\n':
        out += "\\n";
        break;
      default:
        // Keeps printable ASCII and every byte from 0x80 up, so UTF-8 sequences pass whole. Tabs,
        // carriage returns, other control bytes and DEL are dropped.
        if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7F) out += c;
    }
  }
  return out;
}

// Builds the exposition text one metric family at a time.
class Exposition {
 public:
  // Writes the HELP and TYPE lines and remembers the name. Every Sample after this belongs to this
  // family until the next Family call.
  void Family(const char* name, const char* type, const char* help) {
    name_ = name;
    text_ += "# HELP ";
    text_ += name;
    text_ += ' ';
    text_ += help;
    text_ += "\n# TYPE ";
    text_ += name;
    text_ += ' ';
    text_ += type;
    text_ += '\n';
  }
  void Sample(const std::string& labels, const std::string& value) {
    text_ += name_;
    // Empty labels give a bare "name value" line; otherwise the line is "name{labels} value".
    if (!labels.empty()) text_ += "{" + labels + "}";
    text_ += ' ';
    text_ += value;
    text_ += '\n';
  }
  // Counters print as integers, doubles with three decimals through Number, and flags as 1 or 0.
  void Sample(const std::string& labels, std::uint64_t value) {
    Sample(labels, std::to_string(value));
  }
  void Sample(const std::string& labels, double value) { Sample(labels, Number(value)); }
  void Sample(const std::string& labels, bool value) {
    Sample(labels, std::string(value ? "1" : "0"));
  }
  // Moves the text out, leaving the builder's string unspecified, so Take must be the last call.
  std::string Take() { return std::move(text_); }

 private:
  std::string text_;
  std::string name_;
};

}  // namespace

// startTick_ is taken here, so uptime counts from the board's construction.
HealthBoard::HealthBoard(const DriverCounters& counters, const Clock& clock, std::string version)
    : counters_(counters),
      clock_(clock),
      version_(std::move(version)),
      startTick_(clock.TickMs()) {}

void HealthBoard::Publish(const StatusFigures& figures) {
  std::lock_guard lock(mutex_);
  figures_ = figures;
}

HealthFigures HealthBoard::Collect() const {
  StatusFigures picture;
  {
    // Only the copy happens under the lock. The counters below are separate atomic loads, so they
    // are close in time but not one consistent instant.
    std::lock_guard lock(mutex_);
    picture = figures_;
  }
  // A single `now` serves every age, so all ages in this picture are measured from the same
  // moment.
  const DateTime now = clock_.Now();
  HealthFigures f;
  f.version = version_;
  // Uptime comes from the millisecond tick counter rather than Now(); for example, 90500 ticks
  // since start gives 90.5 s.
  f.uptimeSeconds = static_cast<double>(clock_.TickMs() - startTick_) / 1000.0;

  f.serverLinkUp = picture.serverLinkUp;
  f.connections = counters_.connections.load();
  f.lastReplyAgeSeconds = AgeSeconds(now, counters_.lastValidReply.load(), f.uptimeSeconds);

  f.stationPort = picture.stationPort;
  f.stationState = picture.stationState;
  f.stationSilent = picture.stationSilent;
  f.stationAgeSeconds = AgeSeconds(now, counters_.lastStationMessage.load(), f.uptimeSeconds);
  f.csmPort = picture.csmPort;
  f.csmState = picture.csmState;
  f.csmAgeSeconds = AgeSeconds(now, counters_.lastCsmMessage.load(), f.uptimeSeconds);

  f.stationRecords = counters_.stationRecords.load();
  f.csmRecords = counters_.csmRecords.load();
  f.delivered = counters_.acknowledged.load();
  f.spooled = counters_.spooled.load();
  f.waiting = counters_.waiting.load();
  const DateTime oldest = counters_.oldestWaiting.load();
  f.oldestWaitingAgeSeconds =
      f.waiting == 0 || oldest == 0.0 ? 0.0 : AgeSeconds(now, oldest, f.uptimeSeconds);
  f.lost = counters_.lost.load();
  f.csmAcked = counters_.csmAcked.load();
  f.csmNaked = counters_.csmNaked.load();
  f.errorLogLines = ErrorLogCounts();
  return f;
}

// Each metric is one Family call followed by its samples. Label values that come from the version
// or port names pass through Escaped.
std::string PrometheusText(const HealthFigures& f) {
  Exposition out;
  out.Family("rodirazid_build_info", "gauge", "The running program's version.");
  // The std::string wrapper picks the string overload; a bare "1" would convert to bool instead,
  // since pointer-to-bool beats building a std::string.
  out.Sample("version=\"" + Escaped(f.version) + "\"", std::string("1"));
  out.Family("rodirazid_uptime_seconds", "gauge", "Seconds since the program started.");
  out.Sample("", f.uptimeSeconds);

  out.Family("rodirazid_records_received_total", "counter",
             "Records taken in since start, by source.");
  out.Sample("source=\"station\"", f.stationRecords);
  out.Sample("source=\"csm\"", f.csmRecords);
  out.Family("rodirazid_records_delivered_total", "counter",
             "Records the message server acknowledged since start.");
  out.Sample("", f.delivered);
  out.Family("rodirazid_records_spooled_total", "counter",
             "Records written to spool files since start.");
  out.Sample("", f.spooled);
  out.Family("rodirazid_records_waiting", "gauge",
             "Records in custody that the message server has not acknowledged yet.");
  out.Sample("", f.waiting);
  out.Family("rodirazid_oldest_waiting_record_age_seconds", "gauge",
             "Age of the oldest record not yet acknowledged; 0 when none waits.");
  out.Sample("", f.oldestWaitingAgeSeconds);
  out.Family("rodirazid_records_lost_total", "counter",
             "Records dropped because too many waited in memory for the disk; must stay 0.");
  out.Sample("", f.lost);

  out.Family("rodirazid_server_link_up", "gauge", "1 while the link to the message server is up.");
  out.Sample("", f.serverLinkUp);
  out.Family("rodirazid_server_connections_total", "counter",
             "Connections to the message server made since start.");
  out.Sample("", f.connections);
  out.Family("rodirazid_server_last_reply_age_seconds", "gauge",
             "Seconds since the last valid reply of the message server (since start when none).");
  out.Sample("", f.lastReplyAgeSeconds);

  out.Family("rodirazid_port_info", "gauge", "The port name of each serial line.");
  out.Sample("line=\"station\",name=\"" + Escaped(f.stationPort) + "\"", std::string("1"));
  out.Sample("line=\"csm\",name=\"" + Escaped(f.csmPort) + "\"", std::string("1"));
  out.Family("rodirazid_port_state", "gauge",
             "State of each serial line: 1 for the state it is in, 0 for the others.");
  // All three states are emitted for the line, and exactly one is 1, so a query can filter on the
  // state label. For example, a retrying station port gives closed 0, open 0, retrying 1.
  for (auto s : {StationPortState::kClosed, StationPortState::kOpen, StationPortState::kRetrying}) {
    out.Sample(std::string("line=\"station\",state=\"") + StationStateName(s) + "\"",
               f.stationState == s);
  }
  for (auto s : {CsmPortState::kOff, CsmPortState::kOpen, CsmPortState::kFailed}) {
    out.Sample(std::string("line=\"csm\",state=\"") + CsmStateName(s) + "\"", f.csmState == s);
  }
  out.Family("rodirazid_station_silent", "gauge",
             "1 while the station port is open and silent beyond [main] StationTimeout.");
  out.Sample("", f.stationSilent);
  out.Family("rodirazid_last_message_age_seconds", "gauge",
             "Seconds since the last message on each line (since start when none).");
  out.Sample("line=\"station\"", f.stationAgeSeconds);
  out.Sample("line=\"csm\"", f.csmAgeSeconds);
  out.Family("rodirazid_csm_frames_total", "counter",
             "CSM data frames answered since start, by answer.");
  out.Sample("answer=\"ack\"", f.csmAcked);
  out.Sample("answer=\"nak\"", f.csmNaked);

  out.Family("rodirazid_error_log_lines_total", "counter",
             "Lines reported to the error log since start, by number.");
  // One sample per pair in errorLogLines, in the order ErrorLogCounts returned them.
  for (const auto& [number, lines] : f.errorLogLines) {
    out.Sample("number=\"" + std::to_string(number) + "\"", lines);
  }
  out.Family("rodirazid_status_connections_refused_total", "counter",
             "Connections to this endpoint closed unanswered because too many were waiting.");
  out.Sample("", f.statusRefused);
  return out.Take();
}

// Built by concatenation in a fixed key order. Strings go through Escaped and doubles through
// Number, so an age of 12.3456 prints as 12.346.
std::string StatusJson(const HealthFigures& f) {
  auto text = [](const std::string& s) { return "\"" + Escaped(s) + "\""; };
  auto flag = [](bool b) { return std::string(b ? "true" : "false"); };
  std::string errors;
  for (const auto& [number, lines] : f.errorLogLines) {
    // A comma goes only between pairs, so an empty list gives "error_log":{}.
    if (!errors.empty()) errors += ",";
    // JSON object keys must be strings, so the error number is quoted, e.g. "3":2.
    errors += "\"" + std::to_string(number) + "\":" + std::to_string(lines);
  }
  return "{\"version\":" + text(f.version) + ",\"uptime_seconds\":" + Number(f.uptimeSeconds) +
         ",\"server\":{\"link_up\":" + flag(f.serverLinkUp) +
         ",\"connections\":" + std::to_string(f.connections) +
         ",\"last_reply_age_seconds\":" + Number(f.lastReplyAgeSeconds) +
         "},\"station\":{\"port\":" + text(f.stationPort) +
         ",\"state\":" + text(StationStateName(f.stationState)) +
         ",\"silent\":" + flag(f.stationSilent) +
         ",\"records\":" + std::to_string(f.stationRecords) +
         ",\"last_message_age_seconds\":" + Number(f.stationAgeSeconds) +
         "},\"csm\":{\"port\":" + text(f.csmPort) + ",\"state\":" + text(CsmStateName(f.csmState)) +
         ",\"records\":" + std::to_string(f.csmRecords) +
         ",\"last_message_age_seconds\":" + Number(f.csmAgeSeconds) +
         ",\"frames_acked\":" + std::to_string(f.csmAcked) +
         ",\"frames_naked\":" + std::to_string(f.csmNaked) +
         "},\"records\":{\"delivered\":" + std::to_string(f.delivered) +
         ",\"spooled\":" + std::to_string(f.spooled) + ",\"waiting\":" + std::to_string(f.waiting) +
         ",\"oldest_waiting_age_seconds\":" + Number(f.oldestWaitingAgeSeconds) +
         ",\"lost\":" + std::to_string(f.lost) + "},\"error_log\":{" + errors + "}}\n";
}

// Names the link state, the station port and its state, and the CSM port only when that line is
// not off. Then it adds the waiting count, and the lost count only when it is above zero.
std::string StatusSummary(const HealthFigures& f) {
  std::string line = f.serverLinkUp ? "сервер: связь есть" : "сервер: связи нет";
  line += "; станция";
  if (!f.stationPort.empty()) line += " " + f.stationPort;
  switch (f.stationState) {
    case StationPortState::kOpen:
      // An open station port that has gone quiet past its timeout is shown as silent instead of
      // open.
      line += f.stationSilent ? ": молчит" : ": открыт";
      break;
    case StationPortState::kRetrying:
      line += ": потерян, попытки открыть";
      break;
    case StationPortState::kClosed:
      line += ": закрыт";
      break;
  }
  line += "; ЦСМ";
  if (f.csmState != CsmPortState::kOff && !f.csmPort.empty()) line += " " + f.csmPort;
  switch (f.csmState) {
    case CsmPortState::kOpen:
      line += ": открыт";
      break;
    case CsmPortState::kFailed:
      line += ": не открыт";
      break;
    case CsmPortState::kOff:
      line += ": выключен";
      break;
  }
  line += "; ждут отправки: " + std::to_string(f.waiting);
  if (f.waiting > 0) {
    // The oldest age is rounded to whole seconds, so 12.6 gives 13. It appears only when something
    // waits, because the age is 0 otherwise.
    line += ", старейшая " + std::to_string(std::llround(f.oldestWaitingAgeSeconds)) + " с";
  }
  if (f.lost > 0) line += "; потеряно: " + std::to_string(f.lost);
  // One line: the service manager's notification ends a field at a line break.
  for (char& c : line) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
  }
  return line;
}

}  // namespace rodirazid
