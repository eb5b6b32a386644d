#pragma once

// What the fuzz targets share: a scratch directory for targets that read files, and a check
// that stops the run (a finding) when a property does not hold.
#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

namespace rodirazid::fuzz {

// Stops the run with a message: libFuzzer saves the input as a finding.
inline void Require(bool holds, const char* what) {
  if (holds) return;
  std::fprintf(stderr, "property failed: %s\n", what);
  std::abort();
}

// A directory of this process's own, in memory when /dev/shm is there (the targets write and
// flush files at every input).
inline const std::string& ScratchDir() {
  static const std::string dir = [] {
    std::string base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    std::string pattern = base + "/rodirazid-fuzz-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    return pattern;
  }();
  return dir;
}

// Removes every file in the scratch directory.
inline void ClearScratch() {
  DIR* d = opendir(ScratchDir().c_str());
  if (d == nullptr) return;
  while (dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") unlink((ScratchDir() + "/" + name).c_str());
  }
  closedir(d);
}

inline void WriteBytes(const std::string& path, std::span<const std::uint8_t> bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) std::abort();
  if (!bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
}

inline std::string ReadBytes(const std::string& path) {
  std::string out;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return out;
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) out.append(buffer, n);
  std::fclose(f);
  return out;
}

}  // namespace rodirazid::fuzz
