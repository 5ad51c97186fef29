// The text rules of the property-file format: reading lines, splitting a
// setting into key and value, escapes, quotes, list items and time values.
// Everything here works on owned strings and never looks past their end, so
// arbitrary bytes in a configuration or list file are only ever data.

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "cproperties_internal.h"

namespace cprop {

namespace {

constexpr std::string_view kKeySeparators = " \r\n\v\f\t:=";
constexpr std::string_view kListSeparators = "\t\v\n\r\f, ";
constexpr std::string_view kDefaultSeparators = ", \t\r\n\f";

bool isIn(std::string_view set, char c) { return set.find(c) != std::string_view::npos; }

unsigned char lower(unsigned char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + 32) : c;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // Only upper-case digits are ever written; hand-written lower-case ones
  // are accepted as well rather than silently turning into text.
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Decodes the backslash sequence at text[i] (text[i] == '\\', i + 1 < size)
// into `out`; returns the number of characters consumed, or 0 when the
// sequence decodes to a NUL byte, which ends the text as it would a C string.
size_t decodeOne(std::string_view text, size_t i, std::string& out) {
  const char d = text[i + 1];
  switch (d) {
    case 'f': out += '\f'; return 2;
    case 'n': out += '\n'; return 2;
    case 'r': out += '\r'; return 2;
    case 't': out += '\t'; return 2;
    case 'v': out += '\v'; return 2;
    case 'x':
      if (i + 3 < text.size() && hexValue(text[i + 2]) >= 0 && hexValue(text[i + 3]) >= 0) {
        const int byte = hexValue(text[i + 2]) * 16 + hexValue(text[i + 3]);
        if (byte == 0) return 0;
        out += static_cast<char>(byte);
        return 4;
      }
      out += d;
      return 2;
    default: out += d; return 2;
  }
}

// Normalising a parsed value: blanks outside quotes are trimmed at the
// start, collapsed to one space, and an unescaped trailing one is dropped.
std::string normaliseValue(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  bool dq = false;
  bool sq = false;
  bool pendingBlank = false;
  size_t i = 0;
  auto flush = [&] {
    if (pendingBlank && !out.empty()) out += ' ';
    pendingBlank = false;
  };
  while (i < v.size()) {
    const char c = v[i];
    if (c == '\\') {
      flush();
      out += c;
      if (i + 1 < v.size()) out += v[i + 1];
      i += 2;
      continue;
    }
    if (!dq && !sq && isBlank(static_cast<unsigned char>(c))) {
      pendingBlank = true;
      ++i;
      continue;
    }
    flush();
    if (c == '"' && !sq) {
      dq = !dq;
    } else if (c == '\'' && !dq) {
      sq = !sq;
    }
    out += c;
    ++i;
  }
  return out;
}

// After normalising, the two-character control escapes become their characters now;
// every other escape is kept for the decoding of the stored value.
std::string convertControlEscapes(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  size_t i = 0;
  while (i < v.size()) {
    if (v[i] == '\\' && i + 1 < v.size()) {
      switch (v[i + 1]) {
        case 'n': out += '\n'; break;
        case 't': out += '\t'; break;
        case 'r': out += '\r'; break;
        case 'v': out += '\v'; break;
        case 'f': out += '\f'; break;
        default:
          out += '\\';
          out += v[i + 1];
          break;
      }
      i += 2;
      continue;
    }
    out += v[i];
    ++i;
  }
  return out;
}

}  // namespace

// ---------------------------------------------------------------- characters

bool isBlank(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

bool isNameChar(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lower(static_cast<unsigned char>(a[i])) != lower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

bool startsWithIgnoreCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && equalsIgnoreCase(text.substr(0, prefix.size()), prefix);
}

// ---------------------------------------------------------------- lines

namespace {

// Builds one physical line from the characters read: up to `room` of them
// are kept, the first dropped one is remembered, everything from a NUL on is
// ignored, and the backslashes at the end are counted (dropped characters
// included) for the continuation test.
class LineBuilder {
 public:
  LineBuilder(PhysicalLine& line, size_t room) : line_(line), room_(room) {}

  void Add(const char* bytes, size_t size) {
    if (nulSeen_ || size == 0) return;
    if (const void* nul = std::memchr(bytes, '\0', size)) {
      size = static_cast<size_t>(static_cast<const char*>(nul) - bytes);
      nulSeen_ = true;
    }
    size_t backslashes = 0;
    while (backslashes < size && bytes[size - 1 - backslashes] == '\\') ++backslashes;
    trailingBackslashes_ = backslashes == size ? trailingBackslashes_ + size : backslashes;
    const size_t kept = std::min(size, room_ - std::min(room_, line_.text.size()));
    line_.text.append(bytes, kept);
    if (kept < size && !line_.truncated) {
      line_.truncated = true;
      line_.firstDropped = bytes[kept];
    }
  }

  void Finish() { line_.oddBackslashes = (trailingBackslashes_ % 2) == 1; }

 private:
  PhysicalLine& line_;
  const size_t room_;
  bool nulSeen_ = false;
  size_t trailingBackslashes_ = 0;
};

// The characters the stream has buffered and not yet handed out. Settings
// are read at every login, several times: taking a line out of the buffer a
// span at a time costs a fraction of taking it a character at a time.
std::string_view Buffered(FILE* stream) {
#if defined(__GLIBC__)
  if (stream->_IO_read_ptr < stream->_IO_read_end)
    return {stream->_IO_read_ptr, static_cast<size_t>(stream->_IO_read_end - stream->_IO_read_ptr)};
#else
  (void)stream;
#endif
  return {};
}

void Consume(FILE* stream, size_t count) {
#if defined(__GLIBC__)
  stream->_IO_read_ptr += count;
#else
  (void)stream;
  (void)count;
#endif
}

// Holds the stream's lock for one line's reads, released however the
// reading ends (a line that cannot grow throws).
class StreamLock {
 public:
  explicit StreamLock(FILE* stream) : stream_(stream) { ::flockfile(stream_); }
  ~StreamLock() { ::funlockfile(stream_); }
  StreamLock(const StreamLock&) = delete;
  StreamLock& operator=(const StreamLock&) = delete;

 private:
  FILE* stream_;
};

}  // namespace

LineStatus readPhysicalLine(FILE* stream, PhysicalLine& line, size_t room) {
  line = PhysicalLine{};
  LineBuilder builder(line, room);
  const StreamLock lock(stream);
  bool any = false;
  for (;;) {
    if (const std::string_view span = Buffered(stream); !span.empty()) {
      any = true;
      const size_t end = span.find('\n');
      builder.Add(span.data(), std::min(end, span.size()));
      Consume(stream, end == std::string_view::npos ? span.size() : end + 1);
      if (end != std::string_view::npos) break;
      continue;
    }
    // Refills the buffer, or ends the line at the end of the file.
    const int ch = getc_unlocked(stream);
    if (ch == EOF) {
      if (ferror_unlocked(stream)) return LineStatus::kError;
      break;
    }
    any = true;
    if (ch == '\n') break;
    const char c = static_cast<char>(ch);
    builder.Add(&c, 1);
  }
  if (!any) return LineStatus::kEof;
  builder.Finish();
  return LineStatus::kLine;
}

LineStatus getLine(FILE* stream, std::string& out, bool skipComments) {
  PhysicalLine phys;
  const LineStatus st = readPhysicalLine(stream, phys, kMaxLine);
  if (st != LineStatus::kLine) return st;
  out = std::move(phys.text);
  if (skipComments && !out.empty() && (out[0] == '#' || out[0] == '!')) {
    out.clear();
    return LineStatus::kLine;
  }
  bool cont = phys.oddBackslashes;
  bool backslashKept = !phys.truncated;
  while (cont) {
    // The joining backslash becomes a blank when it made it into the buffer.
    if (backslashKept && !out.empty() && out.back() == '\\') out.back() = ' ';
    const LineStatus next = readPhysicalLine(stream, phys, kMaxLine - out.size());
    if (next == LineStatus::kEof) break;
    if (next == LineStatus::kError) return next;
    out += phys.text;
    cont = phys.oddBackslashes;
    backslashKept = !phys.truncated;
  }
  return LineStatus::kLine;
}

// ---------------------------------------------------------------- settings

std::optional<Setting> loadSetting(std::string_view line) {
  if (line.empty() || line[0] == '#' || line[0] == '!') return std::nullopt;
  size_t i = 0;
  while (i < line.size() && isBlank(static_cast<unsigned char>(line[i]))) ++i;
  if (i == line.size()) return std::nullopt;

  const size_t keyStart = i;
  while (i < line.size() && !isIn(kKeySeparators, line[i])) {
    i += (line[i] == '\\') ? 2 : 1;
  }
  if (i > line.size()) i = line.size();  // a key ending in a lone backslash
  Setting s;
  s.key = removeQuotes(decodeEscapes(line.substr(keyStart, i - keyStart)));
  if (s.key.empty()) return std::nullopt;
  if (i == line.size()) return s;

  // After a blank, one directly following ':' or '=' is the real separator
  // ("key = v", "key : v", "key := v"); after a ':' a directly following '='
  // belongs to it ("key:= v"). Only adjacent characters count, so
  // "key  = v" (two blanks) keeps "= v" as its value.
  char sep = line[i];
  size_t start = i + 1;
  if (sep != ':' && sep != '=' && start < line.size() &&
      (line[start] == ':' || line[start] == '=')) {
    sep = line[start++];
  }
  if (sep == ':' && start < line.size() && line[start] == '=') ++start;
  s.value = convertControlEscapes(normaliseValue(line.substr(start)));
  return s;
}

std::string decodeEscapes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool dq = false;
  bool sq = false;
  size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '\\') {
      if (i + 1 >= text.size()) {
        out += c;
        break;
      }
      if (dq || sq) {
        out += c;
        out += text[i + 1];
        i += 2;
        continue;
      }
      const size_t used = decodeOne(text, i, out);
      if (used == 0) break;
      i += used;
      continue;
    }
    if (c == '"' && !sq) {
      dq = !dq;
    } else if (c == '\'' && !dq) {
      sq = !sq;
    }
    out += c;
    ++i;
  }
  return out;
}

bool isWhollyQuoted(std::string_view text) {
  if (text.size() < 2) return false;
  const char q = text[0];
  if (q != '"' && q != '\'') return false;
  size_t i = 1;
  while (i < text.size()) {
    if (text[i] == '\\') {
      i += 2;
      continue;
    }
    if (text[i] == q) return i == text.size() - 1;
    ++i;
  }
  return false;
}

std::string removeQuotes(std::string_view text) {
  if (!isWhollyQuoted(text)) return std::string(text);
  std::string out;
  out.reserve(text.size());
  bool dq = false;
  bool sq = false;
  size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '\\') {
      if (i + 1 >= text.size()) {
        out += c;
        break;
      }
      if (dq) {
        const size_t used = decodeOne(text, i, out);
        if (used == 0) break;
        i += used;
      } else {
        out += c;
        out += text[i + 1];
        i += 2;
      }
      continue;
    }
    if (c == '"' && !sq) {
      dq = !dq;
    } else if (c == '\'' && !dq) {
      sq = !sq;
    } else {
      out += c;
    }
    ++i;
  }
  return out;
}

std::string valueFromIntervalue(std::string_view intervalue) {
  return removeQuotes(decodeEscapes(intervalue));
}

// ---------------------------------------------------------------- lists

std::vector<std::string> splitListText(std::string_view text) {
  std::vector<std::string> items;
  size_t i = 0;
  const size_t n = text.size();
  while (i < n) {
    while (i < n && isIn(kListSeparators, text[i])) ++i;
    if (i >= n) break;
    const size_t start = i;
    bool dq = false;
    bool sq = false;
    // One pass: a separator ends the item unless it is escaped or inside an
    // open quote, which is what extending the item across it amounts to.
    while (i < n) {
      const char c = text[i];
      if (c == '\\') {
        i += 2;
        continue;
      }
      if (c == '"' && !sq) {
        dq = !dq;
      } else if (c == '\'' && !dq) {
        sq = !sq;
      } else if (!dq && !sq && isIn(kListSeparators, c)) {
        break;
      }
      ++i;
    }
    if (i > n) i = n;
    items.push_back(removeQuotes(decodeEscapes(text.substr(start, i - start))));
  }
  return items;
}

// The "file:" marker of a list value; backslashes inside it are ignored.
std::optional<std::string_view> listFilePath(std::string_view text) {
  constexpr std::string_view kPrefix = "file:";
  size_t matched = 0;
  for (const char c : text) {
    if (matched == kPrefix.size()) break;
    if (c == '\\') continue;
    if (c != kPrefix[matched]) return std::nullopt;
    ++matched;
  }
  if (matched != kPrefix.size()) return std::nullopt;
  return text.substr(text.find(':') + 1);
}

bool defaultTextContains(std::string_view text, std::string_view str) {
  size_t i = 0;
  const size_t n = text.size();
  std::string token;
  while (i < n) {
    while (i < n && isIn(kDefaultSeparators, text[i])) ++i;
    if (i >= n) break;
    token.clear();
    while (i < n && !isIn(kDefaultSeparators, text[i])) {
      if (text[i] == '\\' && i + 1 < n) {
        const size_t used = decodeOne(text, i, token);
        i += (used == 0) ? 4 : used;
        continue;
      }
      token += text[i];
      ++i;
    }
    if (token == str) return true;
  }
  return false;
}

LineStatus readListFile(FILE* stream, std::vector<std::string>& items) {
  PhysicalLine phys;
  for (;;) {
    const LineStatus st = readPhysicalLine(stream, phys, kMaxLine);
    if (st != LineStatus::kLine) return st;
    std::string_view line = phys.text;
    // A piece cut by the line limit would be a different, shorter name.
    const bool cutPiece = phys.truncated && !line.empty() &&
                          !isBlank(static_cast<unsigned char>(line.back())) && line.back() != ',' &&
                          !isBlank(static_cast<unsigned char>(phys.firstDropped)) &&
                          phys.firstDropped != ',';
    while (!line.empty() && isBlank(static_cast<unsigned char>(line.front())))
      line.remove_prefix(1);
    while (!line.empty() && isBlank(static_cast<unsigned char>(line.back()))) line.remove_suffix(1);
    if (line.empty() || line[0] == '!' || line[0] == '#') continue;
    if (isWhollyQuoted(line)) line = line.substr(1, line.size() - 2);
    std::vector<std::string> pieces;
    size_t i = 0;
    while (i < line.size()) {
      while (i < line.size() && (line[i] == ',' || isBlank(static_cast<unsigned char>(line[i]))))
        ++i;
      const size_t start = i;
      while (i < line.size() && line[i] != ',' && !isBlank(static_cast<unsigned char>(line[i])))
        ++i;
      if (i > start) pieces.emplace_back(line.substr(start, i - start));
    }
    if (cutPiece && !pieces.empty()) pieces.pop_back();
    for (auto& p : pieces) items.push_back(std::move(p));
  }
}

// ---------------------------------------------------------------- time

int timeUnitFactor(char unit) {
  switch (unit) {
    case 's': return 1;
    case 'm': return 60;
    case 'h': return 3600;
    case 'd': return 86400;
    case 'w': return 604800;
    case 'M': return 2628000;
    case 'y': return 31536000;
    default: return 0;
  }
}

namespace {

// count × factor in 32 bits, saturated instead of wrapping into a negative
// or unrelated span.
int product(int count, int factor) {
  const int64_t p = static_cast<int64_t>(count) * factor;
  if (p > INT_MAX) return INT_MAX;
  if (p < INT_MIN) return INT_MIN;
  return static_cast<int>(p);
}

}  // namespace

TimeResult computeTime(const std::optional<std::string>& value, char unit, int def) {
  TimeResult r;
  int factor = timeUnitFactor(unit);
  if (factor == 0) factor = 1;
  // The default is a count in the caller's unit like any bare count, so it
  // is scaled too, even -1 (a caller asking for minutes gets -60).
  const int fallback = product(def, factor);
  if (!value || value->empty()) {
    r.seconds = fallback;
    return r;
  }
  // "%d%c": optional blanks, a sign, digits, then exactly one character.
  const std::string& v = *value;
  size_t i = 0;
  while (i < v.size() && isBlank(static_cast<unsigned char>(v[i]))) ++i;
  bool negative = false;
  if (i < v.size() && (v[i] == '+' || v[i] == '-')) {
    negative = v[i] == '-';
    ++i;
  }
  const size_t digitsStart = i;
  int64_t count = 0;
  while (i < v.size() && v[i] >= '0' && v[i] <= '9') {
    if (count <= INT_MAX) count = count * 10 + (v[i] - '0');
    ++i;
  }
  if (i == digitsStart) {
    // Text that is no count at all keeps an unscaled -1 default: the one
    // place where -1 is passed through as "no limit".
    r.seconds = (def == -1) ? -1 : fallback;
    return r;
  }
  if (negative) count = -count;
  if (count > INT_MAX) count = INT_MAX;
  if (count < INT_MIN) count = INT_MIN;
  const int n = static_cast<int>(count);
  const bool hasChar = i < v.size();

  if (n == -1) {
    r.seconds = -1;
    return r;
  }
  if (n < 0) {
    r.seconds = fallback;
    r.code = -22;
    r.note = TimeResult::Note::kNegative;
    return r;
  }
  if (!hasChar) {
    r.seconds = product(n, factor);
    return r;
  }
  const int f = timeUnitFactor(v[i]);
  if (f == 0) {
    r.seconds = fallback;
    r.note = TimeResult::Note::kBadUnit;
    r.badUnit = v[i];
    return r;
  }
  r.seconds = product(n, f);
  return r;
}

}  // namespace cprop
