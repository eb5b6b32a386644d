#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace rodirazid::testing {

// A fresh directory under the system's temporary directory, removed with everything in it
// when the object goes. Tests write their files here and nowhere else.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + name
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::vector<std::uint8_t> ReadBytes(const std::string& path);
std::string ReadText(const std::string& path);
void WriteText(const std::string& path, const std::string& text);
std::vector<std::uint8_t> Hex(const std::string& hex);  // "20 00 00 03" -> bytes

// Changes the current directory for the lifetime of the object.
class ScopedCurrentDir {
 public:
  explicit ScopedCurrentDir(const std::string& dir);
  ~ScopedCurrentDir();

 private:
  std::string previous_;
};

}  // namespace rodirazid::testing
