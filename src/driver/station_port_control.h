#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/driver_state.h"
#include "core/record_link.h"
#include "driver/driver_ui.h"
#include "platform/device_retry.h"
#include "platform/main_loop.h"
#include "station/packet_port.h"

namespace rodirazid {

// "\\.\" in front of a COM port's name, as the station port is given it.
inline constexpr std::string_view kDevicePrefix = "\\\\.\\";

// Operator texts of the port controls.
inline constexpr const char* kPortBusyText = "Порт уже занят!";
inline constexpr const char* kStopRefusedText = "Неправильный пароль. В доступе отказано";
// A start pressed while the port list names no port (a scan never picks one by itself).
inline constexpr const char* kNoPortChosenText = "Выберите порт в списке.";

// The operator's control of the station port: whether it runs (the start/stop button's
// caption and the port controls follow), the start and the password-guarded stop, the scan
// of the machine's ports, the choice of a port (saved as [main] ComPort), the unattended
// start with the saved port, and one cmdPortState report to the server for each of these.
// An unattended start whose device is not there yet waits for it under the DeviceRetry rule.
// Operator actions are status lines. Main thread only.
class StationPortControl {
 public:
  // `portOpened` runs whenever the port has just opened: the silence watch starts afresh.
  StationPortControl(DriverState& state, MainLoop& loop, DriverUi& ui, PacketSerialPort& port,
                     RecordLink& serverLink, std::string errorLogPath,
                     std::function<void()> portOpened);
  StationPortControl(const StationPortControl&) = delete;
  StationPortControl& operator=(const StationPortControl&) = delete;

  // The start/stop button: starts the port the list names, or stops the running port once
  // the operator gave the password.
  void StartOrStop();
  // Lists the ports that open now, with their devices, and keeps the chosen port selected
  // when it is listed. It never chooses a port: [main] ComPort and the port reported to the
  // server change only when the operator picks one.
  void ScanPorts();
  // The operator picked a port in the list (only while the port is stopped).
  void ChoosePort();
  // Start-up's unattended start, when [main] AutoStart asks: the port saved in `ini` opens,
  // or is waited for.
  void AutoStart(const std::string& ini);
  // The end: the tries stop, and the port is closed after what waits on the line is read.
  void End();

  // Whether the operator has the station port running: the next press of the start/stop
  // button stops it. True after a normal start even though no port is open.
  bool Running() const { return running_; }
  // The run state, with the caption and the port controls that follow it.
  void SetRunning(bool running);

 private:
  std::string SettingsPath() const;
  // Name, Connect, DTR, a fresh silence watch; true when open.
  bool Open(const std::string& port,
            PacketSerialPort::Waiting waiting = PacketSerialPort::Waiting::kPurge);
  void Close();  // decodes what already waits on the line, then closes it
  // "COM3 (/dev/ttyUSB0)": a port with the device it stands for now.
  std::string PortAndDevice(const std::string& port) const;
  void ReportPort();

  DriverState& state_;
  DriverUi& ui_;
  PacketSerialPort& port_;
  RecordLink& serverLink_;
  const std::string errorLogPath_;
  const std::function<void()> portOpened_;
  bool running_ = false;
  // An unattended start waits for its port: each try opens it without a purge.
  DeviceRetry autoStartRetry_;
};

}  // namespace rodirazid
