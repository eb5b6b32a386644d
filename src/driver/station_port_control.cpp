#include "driver/station_port_control.h"

#include <exception>
#include <vector>

#include "core/error_log.h"
#include "core/settings.h"
#include "platform/files.h"
#include "platform/ini.h"
#include "platform/serial_device.h"
#include "server/frames.h"

namespace rodirazid {
namespace {

constexpr int kScannedPorts = 32;

// Why a port did not open, in the operator's words.
std::string OpenFailureWords(std::error_code why) {
  if (why == std::errc::no_such_file_or_directory) return "устройства нет";
  if (why == std::errc::device_or_resource_busy) return "занят другой программой";
  return why.message();
}

}  // namespace

StationPortControl::StationPortControl(DriverState& state, MainLoop& loop, DriverUi& ui,
                                       PacketSerialPort& port, RecordLink& serverLink,
                                       std::string errorLogPath, std::function<void()> portOpened)
    : state_(state),
      ui_(ui),
      port_(port),
      serverLink_(serverLink),
      errorLogPath_(std::move(errorLogPath)),
      portOpened_(std::move(portOpened)),
      // No purge: what the receiver sent since the device came up is kept.
      autoStartRetry_(
          loop, [this] { return Open(state_.ChosenPort, PacketSerialPort::Waiting::kKeep); },
          [this] {
            ui_.ShowStatusLine(
                "Автозапуск: порт станции " + PortAndDevice(state_.ChosenPort) + " открыт.",
                StatusLevel::kInfo, "");
            ReportPort();
          }) {}

std::string StationPortControl::SettingsPath() const {
  return JoinPath(state_.StartDir, kSettingsFileName);
}

void StationPortControl::AutoStart(const std::string& ini) {
  const std::string port = ReadIniText(ini, "main", "ComPort", "");
  state_.ChosenPort = port;
  state_.portReport.SetChosenPort(port);
  if (port.empty()) {
    // Nothing to wait for: the operator has to choose.
    SetRunning(false);
    ui_.ShowStatusLine("Автозапуск: порт станции не выбран ([main] ComPort пуст).",
                       StatusLevel::kWarning, ini);
    return;
  }
  SetRunning(true);
  // The setup page shows the port that runs, with its device.
  const std::string device = ResolveDeviceName(port, ini);
  ui_.SetPortEntries({{port, device}}, port);
  if (Open(port)) {
    ui_.ShowStatusLine("Автозапуск: порт станции " + PortAndDevice(port) + " открыт.",
                       StatusLevel::kInfo, device);
  } else if (autoStartRetry_.Begin()) {
    // Nobody may be at the machine (a reboot after a power cut, a USB adapter that comes up
    // late): keep the setting as it is and wait for the device, as for one that vanished.
    // The operator can still stop, scan and choose another port.
    const std::error_code why = port_.LastConnectError();
    ui_.ShowStatusLine("Порт " + port + " не открыт: " + OpenFailureWords(why) +
                           ". Попытка открыть его снова каждые " +
                           std::to_string(autoStartRetry_.Interval() / 1000) + " с.",
                       StatusLevel::kWarning, device + ": " + why.message());
  }
  ReportPort();
}

bool StationPortControl::Open(const std::string& port, PacketSerialPort::Waiting waiting) {
  port_.SetPortName(std::string(kDevicePrefix) + port);
  bool ok = false;
  try {
    ok = port_.Connect(waiting);
  } catch (const std::exception&) {
    ok = false;
  }
  if (ok) {
    port_.SetDtr(true);
    if (portOpened_) portOpened_();
  }
  state_.portReport.SetStationPortOpen(port_.IsConnected());
  return ok;
}

void StationPortControl::Close() {
  if (!port_.IsConnected()) return;
  port_.Drain();
  port_.Disconnect();
}

void StationPortControl::End() {
  autoStartRetry_.Stop();
  Close();
  state_.portReport.SetStationPortOpen(false);
}

void StationPortControl::SetRunning(bool running) {
  running_ = running;
  ui_.SetStartStopCaption(running ? kCaptionRunning : kCaptionStopped);
  ui_.SetPortControlsEnabled(!running);
}

std::string StationPortControl::PortAndDevice(const std::string& port) const {
  return port + " (" + ResolveDeviceName(port, SettingsPath()) + ")";
}

void StationPortControl::StartOrStop() {
  if (!running_) {
    const std::string port = ui_.PortListText();
    if (port.empty()) {
      ui_.ShowStatusLine("Порт станции не запущен: порт не выбран.", StatusLevel::kWarning, "");
      ui_.ShowMessageText(kNoPortChosenText);
    } else if (Open(port)) {
      SetRunning(true);
      ui_.ShowStatusLine("Порт станции " + PortAndDevice(port) + " запущен оператором.",
                         StatusLevel::kInfo, "");
    } else {
      const std::error_code why = port_.LastConnectError();
      ui_.ShowStatusLine(
          "Порт станции " + PortAndDevice(port) + " не открыт: " + OpenFailureWords(why) + ".",
          StatusLevel::kWarning, why.message());
      ui_.ShowMessageText(kPortBusyText);
      ScanPorts();
    }
  } else {
    const int answer = ui_.AskPassword();
    if (answer == kPasswordAccepted) {
      End();
      SetRunning(false);
      ui_.ShowStatusLine((state_.ChosenPort.empty() ? std::string("Порт станции")
                                                    : "Порт станции " + state_.ChosenPort) +
                             " остановлен оператором.",
                         StatusLevel::kInfo, "");
    } else if (answer == kPasswordWrong) {
      ui_.ShowStatusLine("Неправильный пароль: порт станции не остановлен.", StatusLevel::kWarning,
                         "");
      ui_.ShowMessageText(kStopRefusedText);
    }
    // Cancelled: the operator changed their mind, and nothing is said.
  }
  ReportPort();
}

void StationPortControl::ScanPorts() {
  const std::string ini = SettingsPath();
  std::vector<PortEntry> found;
  std::string listed;
  for (int n = 1; n <= kScannedPorts; ++n) {
    const std::string name = "COM" + std::to_string(n);
    port_.SetPortName(std::string(kDevicePrefix) + name);
    bool open = false;
    try {
      open = port_.Connect();
    } catch (const std::exception&) {
      open = false;
    }
    if (open) {
      port_.Disconnect();
      found.push_back({name, ResolveDeviceName(name, ini)});
      listed += (listed.empty() ? "" : ", ") + name + " — " + found.back().device;
    }
  }
  // The chosen port stays selected when it is there; otherwise the list waits for the
  // operator's pick.
  ui_.SetPortEntries(found, state_.ChosenPort);
  ui_.ShowStatusLine(found.empty() ? "Поиск портов: свободных портов нет."
                                   : "Поиск портов: найдены " + listed + ".",
                     StatusLevel::kInfo, "");
}

void StationPortControl::ChoosePort() {
  if (running_) return;
  // The operator's choice holds for this run and reaches the server whatever the settings
  // file does; a choice that cannot be saved is told, since the next start finds the old one.
  const std::string port = ui_.PortListText();
  state_.ChosenPort = port;
  state_.portReport.SetChosenPort(port);
  const std::string ini = SettingsPath();
  if (const std::error_code ec = WriteIniText(ini, "main", "ComPort", port)) {
    (void)WriteErrorLog(errorLogPath_, kErrorPortSelection);
    const std::string why = ec == std::errc::illegal_byte_sequence
                                ? "в файле есть байты, которых не бывает в тексте настроек"
                                : ec.message();
    ui_.ShowStatusLine("Порт " + port + " выбран, но не сохранён в файле настроек \"" + ini +
                           "\": при следующем запуске будет прежний.",
                       StatusLevel::kWarning, ini + ": " + why);
  }
  ReportPort();
}

void StationPortControl::ReportPort() {
  const bool open = port_.IsConnected();
  state_.portReport.SetStationPortOpen(open);
  state_.counters.Changed();  // the port's name or state, and whether the silence watch runs
  // Queued whether or not the link is up. While it is down the frame is superseded: the next
  // connection's handshake reports the port as it is then, and the link drops this frame.
  serverLink_.QueueFrame(cmdPortState, PortStatePayload(state_.ChosenPort, open));
}

}  // namespace rodirazid
