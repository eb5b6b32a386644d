#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/driver_state.h"
#include "core/record_outbox.h"
#include "csm/csm_pipeline.h"
#include "driver/driver.h"
#include "driver/driver_ui.h"
#include "platform/clock.h"
#include "platform/main_loop.h"
#include "server/server_link.h"
#include "station/packet_port.h"
#include "station/station_pipeline.h"

namespace rodirazid {

// Where the program keeps its files.
struct ProgramPaths {
  std::string startDir;    // current directory at start: rodirazid.ini, error log, capture log
  std::string csmIniFile;  // the program's own name with ".ini": the [CSM] section
  std::string queueFile;   // the program's own name with ".que": undelivered CSM messages

  // The running process's: the current directory, and the CSM files named like the program,
  // beside it. An installed program (in a system directory such as /usr/bin, or in one this
  // user cannot write) keeps its CSM files in the current directory instead.
  static ProgramPaths ForThisProcess();

  // Whether the CSM files may sit beside a program in `dir`: not in a system program
  // directory (/usr and below, /bin, /sbin), and only when `writable`.
  static bool ProgramDirHoldsCsmFiles(const std::string& dir, bool writable);
  // The same paths with the CSM settings and queue files moved into `dir`, names kept.
  ProgramPaths WithCsmFilesIn(const std::string& dir) const;
};

// The whole driver, wired: the outbox, the CSM path, the station path, the server link and
// the driver, created in the order the start needs and ended in the order that loses
// nothing. Main thread only.
class Program {
 public:
  Program(const Clock& clock, MainLoop& loop, DriverUi& ui, ProgramPaths paths);
  ~Program();
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  // The start-up steps (reads the settings, starts the CSM link and the server link).
  void Start();
  // The orderly end: station port closed, server link stopped (records stay on disk with
  // the outbox), CSM link closed, then the CSM queue written to its file (CsmPipeline::
  // Shutdown). Safe to call twice.
  void Shutdown();

  Driver& driver() { return *driver_; }
  DriverState& state() { return state_; }
  PacketSerialPort& stationPort() { return station_->Port(); }
  ServerLink& serverLink() { return *serverLink_; }

 private:
  const Clock& clock_;
  MainLoop& loop_;
  DriverUi& ui_;
  const ProgramPaths paths_;
  DriverState state_;
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);  // for tasks posted to the loop

  // Declared in creation order; destroyed in reverse.
  std::unique_ptr<RecordOutbox> outbox_;
  std::unique_ptr<CsmPipeline> csm_;
  std::unique_ptr<StationPipeline> station_;
  std::unique_ptr<ServerLink> serverLink_;
  std::unique_ptr<Driver> driver_;
  bool shutDown_ = false;
};

}  // namespace rodirazid
