#include "platform/ini.h"

#include <cctype>
#include <vector>

#include "platform/cp1251.h"
#include "platform/files.h"

namespace rodirazid {
namespace {

// Settings files are small; anything larger is not one.
constexpr std::size_t kMaxIniBytes = 4 * 1024 * 1024;

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// One line of a settings file, as offsets into the file's bytes. The line end (LF, or CR LF)
// is not part of [begin, end).
struct Line {
  // kUnknown: none of the other kinds, kept as it is. kForeign: holds a byte that has no
  // place in a settings text.
  enum class Kind { kBlank, kComment, kSection, kKey, kUnknown, kForeign } kind = Kind::kUnknown;
  std::size_t begin = 0, end = 0;
  std::size_t nameBegin = 0, nameEnd = 0;    // section or key name, trimmed
  std::size_t valueBegin = 0, valueEnd = 0;  // the value, trimmed (kKey)
  // "[" comes first: a section header, even one not understood ("[main" without its bracket),
  // which ends the section before it; the keys after it belong to no section that is read.
  bool header = false;
  bool hasEol = false;
};

// A settings file split into lines. Every byte of the file belongs to exactly one line, so a
// write can change one value and keep every other byte as it was.
struct Document {
  std::string bytes;
  std::vector<Line> lines;
  int firstForeignLine = 0;  // 1-based; 0 when there is none
  int firstUnknownLine = 0;  // 1-based; 0 when there is none

  std::string_view Name(const Line& l) const {
    return std::string_view(bytes).substr(l.nameBegin, l.nameEnd - l.nameBegin);
  }
  std::string_view Value(const Line& l) const {
    return std::string_view(bytes).substr(l.valueBegin, l.valueEnd - l.valueBegin);
  }
};

// A byte that has no place in a Windows-1251 text line: control characters other than tab
// (a NUL among them) and 98h, the one code Windows-1251 leaves undefined.
bool IsForeignByte(unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7F || c == 0x98; }

Line ParseLine(const std::string& bytes, std::size_t begin, std::size_t end) {
  Line l;
  l.begin = begin;
  l.end = end;
  const std::string_view all(bytes);
  const std::string_view text = Trim(all.substr(begin, end - begin));
  l.header = !text.empty() && text.front() == '[';
  for (std::size_t i = begin; i < end; ++i) {
    if (IsForeignByte(static_cast<unsigned char>(bytes[i]))) {
      l.kind = Line::Kind::kForeign;
      return l;
    }
  }
  const std::size_t at = static_cast<std::size_t>(text.data() - bytes.data());
  if (text.empty()) {
    l.kind = Line::Kind::kBlank;
  } else if (text.front() == ';' || text.front() == '#') {
    l.kind = Line::Kind::kComment;
  } else if (text.front() == '[') {
    if (text.back() != ']' || text.size() < 3) return l;
    const std::string_view name = Trim(text.substr(1, text.size() - 2));
    if (name.empty()) return l;
    l.kind = Line::Kind::kSection;
    l.nameBegin = static_cast<std::size_t>(name.data() - bytes.data());
    l.nameEnd = l.nameBegin + name.size();
  } else {
    const std::size_t eq = text.find('=');
    if (eq == std::string_view::npos) return l;
    const std::string_view name = Trim(text.substr(0, eq));
    if (name.empty()) return l;
    const std::string_view rest = text.substr(eq + 1);
    const std::string_view value = Trim(rest);
    l.kind = Line::Kind::kKey;
    l.nameBegin = static_cast<std::size_t>(name.data() - bytes.data());
    l.nameEnd = l.nameBegin + name.size();
    // An empty value sits right after the "=".
    l.valueBegin =
        value.empty() ? at + eq + 1 : static_cast<std::size_t>(value.data() - bytes.data());
    l.valueEnd = l.valueBegin + value.size();
  }
  return l;
}

Document Parse(std::string bytes) {
  Document doc;
  doc.bytes = std::move(bytes);
  const std::string& b = doc.bytes;
  std::size_t pos = 0;
  int number = 0;
  while (pos < b.size()) {
    ++number;
    const std::size_t lf = b.find('\n', pos);
    const std::size_t next = lf == std::string::npos ? b.size() : lf + 1;
    std::size_t end = lf == std::string::npos ? b.size() : lf;
    if (end > pos && b[end - 1] == '\r' && lf != std::string::npos) --end;
    Line line = ParseLine(b, pos, end);
    line.hasEol = lf != std::string::npos;
    if (line.kind == Line::Kind::kForeign && doc.firstForeignLine == 0) {
      doc.firstForeignLine = number;
    }
    if (line.kind == Line::Kind::kUnknown && doc.firstUnknownLine == 0) {
      doc.firstUnknownLine = number;
    }
    doc.lines.push_back(line);
    pos = next;
  }
  return doc;
}

std::error_code Load(const std::string& path, Document& doc) {
  std::vector<std::uint8_t> raw;
  if (const std::error_code ec = ReadWholeFile(path, raw, kMaxIniBytes)) return ec;
  doc = Parse(std::string(raw.begin(), raw.end()));
  return {};
}

// The first line holding `key` in a section named `section` (the first of duplicates
// wins, as with the operating system's own profile functions); -1 when there is none.
// `sectionLine` gets the header of the first such section, or -1.
int FindKey(const Document& doc, std::string_view section, std::string_view key,
            int* sectionLine = nullptr) {
  bool inside = false;
  if (sectionLine) *sectionLine = -1;
  for (std::size_t i = 0; i < doc.lines.size(); ++i) {
    const Line& l = doc.lines[i];
    if (l.header) {
      inside = l.kind == Line::Kind::kSection && SameName(doc.Name(l), section);
      if (inside && sectionLine && *sectionLine < 0) *sectionLine = static_cast<int>(i);
    } else if (inside && l.kind == Line::Kind::kKey && SameName(doc.Name(l), key)) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

std::optional<std::string> Lookup(const std::string& path, std::string_view section,
                                  std::string_view key) {
  Document doc;
  if (Load(path, doc)) return std::nullopt;
  const int at = FindKey(doc, Utf8ToCp1251(section), Utf8ToCp1251(key));
  if (at < 0) return std::nullopt;
  return std::string(doc.Value(doc.lines[static_cast<std::size_t>(at)]));
}

}  // namespace

IniFileCheck CheckIniFile(const std::string& path) {
  IniFileCheck check;
  if (!FileExists(path)) return check;
  Document doc;
  if ((check.error = Load(path, doc))) return check;
  if (doc.firstForeignLine != 0) {
    check.error = std::make_error_code(std::errc::illegal_byte_sequence);
    check.line = doc.firstForeignLine;
  }
  check.unknownLine = doc.firstUnknownLine;
  return check;
}

std::optional<std::int32_t> ParseIniInteger(std::string_view text) {
  std::string_view s = Trim(text);
  bool negative = false;
  if (!s.empty() && (s.front() == '-' || s.front() == '+')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  bool hex = false;
  if (s.front() == '$') {
    hex = true;
    s.remove_prefix(1);
  } else if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    hex = true;
    s.remove_prefix(2);
  }
  if (s.empty()) return std::nullopt;
  std::uint64_t value = 0;
  if (hex) {
    if (s.size() > 8) return std::nullopt;
    for (char c : s) {
      if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
      const int digit = std::isdigit(static_cast<unsigned char>(c))
                            ? c - '0'
                            : std::tolower(static_cast<unsigned char>(c)) - 'a' + 10;
      value = value * 16 + static_cast<unsigned>(digit);
    }
    auto pattern = static_cast<std::uint32_t>(value);
    if (negative) pattern = 0u - pattern;
    return static_cast<std::int32_t>(pattern);
  }
  for (char c : s) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > 2147483648ull) return std::nullopt;
  }
  if (!negative && value > 2147483647ull) return std::nullopt;
  return negative ? static_cast<std::int32_t>(-static_cast<std::int64_t>(value))
                  : static_cast<std::int32_t>(value);
}

std::int32_t ReadIniInteger(const std::string& path, std::string_view section, std::string_view key,
                            std::int32_t defaultValue) {
  const auto value = Lookup(path, section, key);
  if (!value) return defaultValue;
  return ParseIniInteger(*value).value_or(defaultValue);
}

std::string ReadIniText(const std::string& path, std::string_view section, std::string_view key,
                        const std::string& defaultValue) {
  const auto value = Lookup(path, section, key);
  if (!value) return defaultValue;
  return Cp1251ToUtf8(*value);
}

bool IniHasSection(const std::string& path, std::string_view section) {
  Document doc;
  if (Load(path, doc)) return false;
  int header = -1;
  FindKey(doc, Utf8ToCp1251(section), {}, &header);
  return header >= 0;
}

std::error_code WriteIniText(const std::string& path, std::string_view section,
                             std::string_view key, std::string_view value) {
  const std::string sectionBytes = Utf8ToCp1251(section);
  const std::string keyBytes = Utf8ToCp1251(key);
  const std::string valueBytes = Utf8ToCp1251(value);
  // Names and values that would not read back as written (or would add lines) are refused.
  const Line probe =
      ParseLine(keyBytes + "=" + valueBytes, 0, keyBytes.size() + 1 + valueBytes.size());
  if (probe.kind != Line::Kind::kKey || probe.nameEnd - probe.nameBegin != keyBytes.size() ||
      probe.valueEnd - probe.valueBegin != valueBytes.size() ||
      sectionBytes.find_first_of("[]") != std::string::npos ||
      ParseLine("[" + sectionBytes + "]", 0, sectionBytes.size() + 2).kind !=
          Line::Kind::kSection) {
    return std::make_error_code(std::errc::invalid_argument);
  }
  Document doc;
  if (FileExists(path)) {
    // A file that cannot be read, or that holds bytes no settings text has, is never
    // replaced: it may be something else than it seems (a file cut by a crash, a binary put
    // in its place), and whoever looks into it later should find it as it was. Unknown
    // lines are only skipped: they are copied with every other byte.
    if (const std::error_code ec = Load(path, doc)) return ec;
    if (doc.firstForeignLine != 0) return std::make_error_code(std::errc::illegal_byte_sequence);
  }
  const std::string eol =
      doc.bytes.find("\r\n") != std::string::npos || doc.bytes.empty() ? "\r\n" : "\n";
  std::string out;
  int header = -1;
  const int at = FindKey(doc, sectionBytes, keyBytes, &header);
  if (at >= 0) {
    const Line& l = doc.lines[static_cast<std::size_t>(at)];
    out = doc.bytes.substr(0, l.valueBegin) + valueBytes + doc.bytes.substr(l.valueEnd);
  } else {
    std::size_t insertAt = doc.bytes.size();
    bool needEol = !doc.bytes.empty() && doc.bytes.back() != '\n';
    std::string add;
    if (header >= 0) {
      // After the last key of the section, or after its header when it has none.
      std::size_t last = static_cast<std::size_t>(header);
      for (std::size_t i = last + 1; i < doc.lines.size(); ++i) {
        if (doc.lines[i].header) break;
        if (doc.lines[i].kind == Line::Kind::kKey) last = i;
      }
      const Line& l = doc.lines[last];
      needEol = !l.hasEol;
      insertAt = needEol ? l.end : (l.end + (doc.bytes[l.end] == '\r' ? 2 : 1));
    } else {
      add = "[" + sectionBytes + "]" + eol;
    }
    add += keyBytes + "=" + valueBytes + eol;
    if (needEol) add = eol + add;
    out = doc.bytes.substr(0, insertAt) + add + doc.bytes.substr(insertAt);
  }
  return WriteFileDurably(path,
                          std::span(reinterpret_cast<const std::uint8_t*>(out.data()), out.size()),
                          /*replace=*/true);
}

}  // namespace rodirazid
