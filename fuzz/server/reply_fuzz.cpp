// Whatever the server sends: reading one transmission and checking it as a reply must never
// crash, read out of bounds or allocate without limit.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "server/frames.h"

namespace {

// A connection that hands out the fuzzer's bytes and then runs dry.
class BytesConnection final : public rodirazid::Connection {
 public:
  explicit BytesConnection(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  rodirazid::TcpResult Connect(const std::string&, std::int32_t) override {
    return rodirazid::TcpResult::kOk;
  }
  rodirazid::TcpResult Write(std::span<const std::uint8_t>) override {
    return rodirazid::TcpResult::kOk;
  }
  rodirazid::TcpResult Read(std::span<std::uint8_t> out, std::size_t& got) override {
    got = std::min(out.size(), bytes_.size());
    std::copy_n(bytes_.begin(), got, out.begin());
    bytes_ = bytes_.subspan(got);
    if (got == out.size()) return rodirazid::TcpResult::kOk;
    clock_.Advance(1000);
    return rodirazid::TcpResult::kTimeout;
  }
  bool Close() override { return false; }
  bool IsOpen() const override { return true; }
  std::string LastError() const override { return "read: the input ran dry"; }
  rodirazid::ManualClock clock_;

 private:
  std::span<const std::uint8_t> bytes_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  BytesConnection connection(input);
  std::vector<std::uint8_t> frame;
  if (rodirazid::ReceiveReply(connection, connection.clock_, frame) ==
      rodirazid::ReadOutcome::kOk) {
    (void)rodirazid::ParseReply(frame);
  }
  (void)rodirazid::ParseReply(input);
  (void)rodirazid::ParseVersionText(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
