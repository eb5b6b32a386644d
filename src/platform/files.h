#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <system_error>
#include <vector>

namespace rodirazid {

// File helpers. Every call opens, uses and closes; no handle is kept between calls.
// Failures come back as error codes (errno values), never as exceptions.

std::string CurrentDirectory();
// The running program's own path, from /proc/self/exe.
std::string ExecutablePath();
// `path` with its extension (the part after the last "." of the last component) replaced,
// or `extension` appended when it has none. `extension` includes the dot.
std::string ReplaceExtension(const std::string& path, const std::string& extension);
// Joins a directory and a name with one "/".
std::string JoinPath(const std::string& dir, const std::string& name);

bool FileExists(const std::string& path);
bool IsDirectory(const std::string& path);
// True when both names lead to the same existing file.
bool SameFile(const std::string& a, const std::string& b);

// Appends the bytes at the end of the file, creating it when missing (mode 0644).
std::error_code AppendToFile(const std::string& path, std::span<const std::uint8_t> bytes);

// Reads a whole file. A file larger than maxBytes fails with EFBIG and reads nothing. A path
// that is not a regular file fails without being opened for reading: EISDIR for a directory,
// EINVAL for anything else (a FIFO, a device, a socket).
std::error_code ReadWholeFile(const std::string& path, std::vector<std::uint8_t>& out,
                              std::size_t maxBytes);

// Writes a file so that it is never seen half-written: the bytes go to `path` + ".part",
// are flushed to disk, and the file is then renamed into place and the directory flushed.
// With `replace` false an existing `path` is never overwritten: the call fails with EEXIST
// and leaves both files as they were.
std::error_code WriteFileDurably(const std::string& path, std::span<const std::uint8_t> bytes,
                                 bool replace);

std::error_code RemoveFile(const std::string& path);

// The files in the directory named by `prefix` whose full path begins with `prefix` and ends
// with `suffix`, as full paths ("dir/a" with prefix "dir/" and suffix ".dd8" finds
// "dir/a.dd8"). An empty directory part means the current directory. Regular files only.
std::vector<std::string> ListFiles(const std::string& prefix, const std::string& suffix);

}  // namespace rodirazid
