/*
 * Keeps the [CSM] settings file in step with the channel's Enable and ComPort fields, owns the
 * channel, and turns its notifications into events. The channel's notifier only posts a task to
 * the main loop; that task calls Dispatch, which picks the matching event and runs it on the main
 * thread in posting order. Start loads the settings and opens the channel, and Stop saves them and
 * closes it. SendCommand builds a message with BuildCommand and pushes it into the channel's out
 * queue.
 */
#include "csm/csm_client.h"

#include <exception>
#include <system_error>

#include "platform/files.h"
#include "platform/ini.h"

namespace rodirazid {

namespace {

// Writes a whole [CSM] section with CRLF line ends in one durable write. Callers take
// errc::file_exists to mean that another creator got there first.
std::error_code CreateSettingsFile(const std::string& path, bool enable, const std::string& port) {
  const std::string text =
      "[CSM]\r\nEnable=" + std::string(enable ? "1" : "0") + "\r\nComPort=" + port + "\r\n\r\n";
  return WriteFileDurably(
      path, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), false);
}

// Turns a failed step into std::system_error carrying the file name; with no error it does
// nothing.
void Check(std::error_code ec, const std::string& what) {
  if (ec) throw std::system_error(ec, what);
}

}  // namespace

std::string CsmClient::DefaultIniFileName() { return ReplaceExtension(ExecutablePath(), ".ini"); }

CsmClient::CsmClient(MainLoop& loop, const Clock& clock, std::string iniFileName,
                     std::string portsIniPath, CsmChannel::DeviceFactory factory)
    : loop_(loop), clock_(clock), iniFileName_(std::move(iniFileName)) {
  // The notifier captures this, which is sound only because ~CsmClient destroys the channel before
  // it resets alive_.
  channel_ = std::make_unique<CsmChannel>(
      loop, clock, [this](CsmNotification code) { Post(code); }, std::move(portsIniPath),
      std::move(factory));
}

CsmClient::~CsmClient() {
  // The channel goes first, so its thread posts nothing more. Resetting alive_ then makes every
  // task still queued skip Dispatch.
  channel_.reset();
  alive_.reset();
}

void CsmClient::Post(CsmNotification code) {
  // The task holds only a weak reference, so a task that runs after the client is gone finds it
  // expired and does nothing.
  std::weak_ptr<int> alive = alive_;
  loop_.Post([this, alive, code] {
    if (alive.lock()) Dispatch(code);
  });
}

void CsmClient::Dispatch(CsmNotification code) {
  Event* event = nullptr;
  switch (code) {
    case CsmNotification::kOpenChannel:
      event = &OnOpenChannel;
      break;
    case CsmNotification::kNotOpenChannel:
      event = &OnNotOpenChannel;
      break;
    case CsmNotification::kBrokenChannel:
      event = &OnBrokenChannel;
      break;
    case CsmNotification::kRestoreChannel:
      event = &OnRestoreChannel;
      break;
    case CsmNotification::kResumeChannel:
      event = &OnResumeChannel;
      break;
    case CsmNotification::kSilenceCode:
      event = &OnSilenceCode;
      break;
    case CsmNotification::kSuspendChannel:
      event = &OnSuspendChannel;
      break;
    case CsmNotification::kCriticalError:
      event = &OnCriticalError;
      break;
    default:  // the program has no use for the others
      break;
  }
  // A code with no case, or an event with no handler, has nothing to run.
  if (event == nullptr || !*event) return;
  // A handler's exception is caught here, inside the posted task, and handed to the reporter as
  // one line; with no reporter it is dropped.
  try {
    (*event)();
  } catch (const std::exception& e) {
    if (reporter_) reporter_(std::string("Ошибка обработчика канала ЦСМ: ") + e.what());
  } catch (...) {
    if (reporter_) reporter_("Ошибка обработчика канала ЦСМ");
  }
}

void CsmClient::LoadSettings() {
  if (CheckIniFile(iniFileName_).error) {
    // Not a regular file, or not understood in whole: it is left as it is (the driver tells
    // the operator), and what cannot be read takes its default.
    channel_->Enable = ReadIniInteger(iniFileName_, "CSM", "Enable", 0) != 0;
    channel_->ComPort = ReadIniText(iniFileName_, "CSM", "ComPort", "COM1");
    return;
  }
  // A missing file gets a fresh [CSM] section holding the defaults. A file that appeared meanwhile
  // (file_exists) is taken as it is.
  if (!FileExists(iniFileName_)) {
    const std::error_code ec = CreateSettingsFile(iniFileName_, false, "COM1");
    if (ec && ec != std::errc::file_exists) Check(ec, iniFileName_);
  }
  // A file without [CSM] gets both keys written with their defaults before they are read back.
  if (!IniHasSection(iniFileName_, "CSM")) {
    Check(WriteIniText(iniFileName_, "CSM", "Enable", "0"), iniFileName_);
    Check(WriteIniText(iniFileName_, "CSM", "ComPort", "COM1"), iniFileName_);
  }
  channel_->Enable = ReadIniInteger(iniFileName_, "CSM", "Enable", 0) != 0;
  channel_->ComPort = ReadIniText(iniFileName_, "CSM", "ComPort", "COM1");
}

void CsmClient::SaveSettings() {
  // A missing file is created holding the current values, and that ends the save. The keys are
  // written into an existing file only when another creator came first (file_exists).
  if (!FileExists(iniFileName_)) {
    const std::error_code ec =
        CreateSettingsFile(iniFileName_, channel_->Enable, channel_->ComPort);
    if (ec != std::errc::file_exists) {
      Check(ec, iniFileName_);
      return;
    }
  }
  Check(WriteIniText(iniFileName_, "CSM", "Enable", channel_->Enable ? "1" : "0"), iniFileName_);
  Check(WriteIniText(iniFileName_, "CSM", "ComPort", channel_->ComPort), iniFileName_);
}

void CsmClient::Start() {
  LoadSettings();
  channel_->Open();
}

void CsmClient::Stop() {
  // A save failure is held back until the channel is closed, so a failing settings file never
  // leaves the port open.
  std::exception_ptr failure;
  try {
    SaveSettings();
  } catch (...) {
    failure = std::current_exception();
  }
  channel_->Close();
  if (failure) std::rethrow_exception(failure);
}

std::optional<TChannelEvent> CsmClient::BuildCommand(std::uint8_t op, std::uint8_t arg,
                                                     DateTime now) {
  struct Command {
    std::uint8_t type;
    std::int16_t data;  // -1: no data byte
  };
  // Indexed by op. A data value of -1 means no data byte, unless op 1 or op 5 fills the data
  // below.
  static constexpr Command kCommands[18] = {
      {0xE0, -1},   {0xE9, -1},   {0xE2, -1},   {0x90, -1},   {0x91, -1},   {0xE4, -1},
      {0xE4, 0x02}, {0xE4, 0x08}, {0xE4, 0x0C}, {0xE5, 0x03}, {0xE5, 0x02}, {0xE5, 0x08},
      {0xE5, 0x0C}, {0xE6, 0x08}, {0xE6, 0x0C}, {0xE3, 0x01}, {0xE3, 0x00}, {0xE3, 0x08},
  };
  // Ops 18 and up have no command.
  if (op >= 18) return std::nullopt;
  TChannelEvent m;
  m.MessageType = kCommands[op].type;
  if (op == 1) {
    // The time sync command: second, minute, hour, day, month, year - 2000.
    const DateTimeParts p = DecodeDateTime(now).value_or(DateTimeParts{});
    const int parts[6] = {p.second, p.minute, p.hour, p.day, p.month, p.year - 2000};
    for (int i = 0; i < 6; ++i) m.Data[i] = static_cast<std::uint8_t>(parts[i]);
    m.DataLength = 6;
  } else if (op == 5) {
    // Op 5 puts arg in the high nibble and 3 in the low one: arg 2 gives 2 * 16 + 3 = 35 (0x23).
    m.Data[0] = static_cast<std::uint8_t>(arg * 16 + 3);
    m.DataLength = 1;
  } else if (kCommands[op].data >= 0) {
    m.Data[0] = static_cast<std::uint8_t>(kCommands[op].data);
    m.DataLength = 1;
  }
  return m;
}

void CsmClient::SendCommand(std::uint8_t op, std::uint8_t arg) {
  CsmOutQueue* queue = channel_->OutQueue();
  // While the port is closed the out queue is null, so the command is dropped rather than queued.
  if (!channel_->Opened() || queue == nullptr) return;
  if (auto m = BuildCommand(op, arg, clock_.Now())) {
    queue->Push(*m);
    // Wakes the sleeping channel thread so that it offers the message.
    channel_->OutQueueChanged();
  }
}

}  // namespace rodirazid
