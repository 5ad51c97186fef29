#include "asciicast.h"

#include <array>
#include <bit>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "utf8.h"

namespace qmreplay {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// How many bytes at the end of `s` begin a character that the next chunk
// may complete (0 when `s` ends on a whole character or on garbage).
size_t CutTail(std::string_view s) {
  for (size_t back = 1; back <= 3 && back <= s.size(); ++back) {
    const auto b = static_cast<unsigned char>(s[s.size() - back]);
    if ((b & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    if (b < 0xC0) return 0;
    return DecodeUtf8(s.substr(s.size() - back)).status == Utf8Status::kIncomplete ? back : 0;
  }
  return 0;
}

void AppendSeconds(std::string& out, int64_t us) {
  if (us < 0) us = 0;
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, us / 1'000'000);
  *end++ = '.';
  char frac[6];
  int64_t f = us % 1'000'000;
  for (int i = 5; i >= 0; --i, f /= 10) frac[i] = static_cast<char>('0' + f % 10);
  out.append(buf, static_cast<size_t>(end - buf));
  out.append(frac, sizeof frac);
}

// The top bit of each byte of `v` that a JSON string cannot hold as it is
// (a control byte, '"', '\\', DEL or a byte of a multi-byte character). A
// borrow or carry can only mark bytes above one that truly qualifies, so
// the lowest mark is exact.
uint64_t SpecialBytes(uint64_t v) {
  constexpr uint64_t kOnes = 0x0101010101010101, kHigh = 0x8080808080808080;
  const uint64_t quote = v ^ (kOnes * '"'), backslash = v ^ (kOnes * '\\');
  return (((v - kOnes * 0x20) & ~v) |          // below 0x20
          ((v + kOnes) | v) |                  // 0x7F and above
          ((quote - kOnes) & ~quote) |         // '"'
          ((backslash - kOnes) & ~backslash))  // '\\'
         & kHigh;
}

// The JSON form of each byte below 0x80: empty for the bytes taken as they
// are, else the escape (at most 6 bytes).
struct Escape {
  char text[8] = {};
  uint8_t len = 0;
};
constexpr std::array<Escape, 128> kEscapes = [] {
  std::array<Escape, 128> t{};
  constexpr char kHex[] = "0123456789abcdef";
  for (int b = 0; b < 0x20; ++b) {
    t[b] = {{'\\', 'u', '0', '0', kHex[b >> 4], kHex[b & 15]}, 6};
  }
  t['\b'] = {{'\\', 'b'}, 2};
  t['\t'] = {{'\\', 't'}, 2};
  t['\n'] = {{'\\', 'n'}, 2};
  t['\f'] = {{'\\', 'f'}, 2};
  t['\r'] = {{'\\', 'r'}, 2};
  t['"'] = {{'\\', '"'}, 2};
  t['\\'] = {{'\\', '\\'}, 2};
  t[0x7F] = {{'\\', 'u', '0', '0', '7', 'f'}, 6};
  return t;
}();

}  // namespace

void AppendJsonString(std::string& out, std::string_view text) {
  // Recorded output has a control byte every few dozen bytes (line ends,
  // colours), so the string is put together in a local buffer, eight bytes
  // at a time where they need no escape, and appended in large pieces.
  char buf[8192];
  size_t n = 0;
  const char* p = text.data();
  const size_t size = text.size();
  buf[n++] = '"';
  for (size_t i = 0; i < size;) {
    if (n > sizeof buf - 16) {
      out.append(buf, n);
      n = 0;
    }
    if constexpr (std::endian::native == std::endian::little) {
      if (i + 8 <= size) {
        uint64_t v;
        std::memcpy(&v, p + i, 8);
        std::memcpy(buf + n, &v, 8);  // kept up to the first byte to escape
        const uint64_t special = SpecialBytes(v);
        const size_t plain = special ? static_cast<size_t>(std::countr_zero(special) / 8) : 8;
        n += plain;
        i += plain;
        if (plain == 8) continue;
      }
    }
    const auto b = static_cast<unsigned char>(p[i]);
    if (b < 0x80) {
      const Escape& e = kEscapes[b];
      if (e.len == 0) {
        buf[n++] = static_cast<char>(b);
      } else {
        std::memcpy(buf + n, e.text, 8);
        n += e.len;
      }
      ++i;
      continue;
    }
    const Utf8Char c = DecodeUtf8(text.substr(i));
    if (c.status == Utf8Status::kValid) {
      std::memcpy(buf + n, p + i, c.length);
      n += c.length;
      i += c.length;
    } else {
      std::memcpy(buf + n, kReplacement.data(), kReplacement.size());
      n += kReplacement.size();
      i += c.status == Utf8Status::kIncomplete ? c.length : 1;
    }
  }
  out.append(buf, n);
  out += '"';
}

std::string AsciicastHeaderLine(const AsciicastHeader& header) {
  std::string line = "{\"version\": 2, \"width\": " + std::to_string(header.width) +
                     ", \"height\": " + std::to_string(header.height) +
                     ", \"timestamp\": " + std::to_string(header.start_us / 1'000'000);
  if (!header.title.empty()) {
    line += ", \"title\": ";
    AppendJsonString(line, header.title);
  }
  line += "}\n";
  return line;
}

std::optional<WindowSize> ParseWindowSize(std::string_view data) {
  const size_t space = data.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  WindowSize w;
  const std::string_view c = data.substr(0, space);
  const std::string_view r = data.substr(space + 1);
  const auto a = std::from_chars(c.data(), c.data() + c.size(), w.cols);
  const auto b = std::from_chars(r.data(), r.data() + r.size(), w.rows);
  if (a.ec != std::errc() || a.ptr != c.data() + c.size() || b.ec != std::errc() ||
      b.ptr != r.data() + r.size() || w.cols <= 0 || w.rows <= 0 || w.cols > 65535 ||
      w.rows > 65535) {
    return std::nullopt;
  }
  return w;
}

void AsciicastEvents::Line(int64_t offset_us, char code, std::string_view data, std::string& out) {
  out += '[';
  AppendSeconds(out, offset_us);
  out += ", \"";
  out += code;
  out += "\", ";
  AppendJsonString(out, data);
  out += "]\n";
}

void AsciicastEvents::Add(int64_t offset_us, char code, std::string_view data, std::string& out) {
  last_us_ = offset_us;
  if (code == 'r') {
    const auto size = ParseWindowSize(data);
    if (!size) return;
    Line(offset_us, code, std::to_string(size->cols) + "x" + std::to_string(size->rows), out);
    return;
  }
  std::string& held = held_[code == 'i' ? 1 : 0];
  std::string joined;
  if (!held.empty()) {
    joined = held + std::string(data);
    held.clear();
    data = joined;
  }
  const size_t tail = CutTail(data);
  if (tail > 0) {
    held.assign(data.substr(data.size() - tail));
    data.remove_suffix(tail);
  }
  if (!data.empty()) Line(offset_us, code, data, out);
}

void AsciicastEvents::Finish(std::string& out) {
  for (int k = 0; k < 2; ++k) {
    if (!held_[k].empty()) Line(last_us_, k == 0 ? 'o' : 'i', held_[k], out);
    held_[k].clear();
  }
}

}  // namespace qmreplay

namespace qmreplay {

namespace {

void AppendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

void SkipSpace(std::string_view& s) {
  while (!s.empty() && (s[0] == ' ' || s[0] == '\t' || s[0] == '\n' || s[0] == '\r'))
    s.remove_prefix(1);
}

std::optional<unsigned> Hex4(std::string_view& s) {
  if (s.size() < 4) return std::nullopt;
  unsigned v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + 4, v, 16);
  if (ec != std::errc() || end != s.data() + 4) return std::nullopt;
  s.remove_prefix(4);
  return v;
}

std::optional<std::string> JsonString(std::string_view& s) {
  if (s.empty() || s[0] != '"') return std::nullopt;
  s.remove_prefix(1);
  std::string out;
  while (!s.empty()) {
    const char c = s[0];
    s.remove_prefix(1);
    if (c == '"') return out;
    if (static_cast<unsigned char>(c) < 0x20) return std::nullopt;
    if (c != '\\') {
      out += c;
      continue;
    }
    if (s.empty()) return std::nullopt;
    const char e = s[0];
    s.remove_prefix(1);
    switch (e) {
      case '"':
      case '\\':
      case '/': out += e; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'u': {
        auto hi = Hex4(s);
        if (!hi) return std::nullopt;
        char32_t code = *hi;
        if (code >= 0xD800 && code <= 0xDBFF && s.size() >= 6 && s[0] == '\\' && s[1] == 'u') {
          std::string_view t = s.substr(2);
          auto lo = Hex4(t);
          if (lo && *lo >= 0xDC00 && *lo <= 0xDFFF) {
            code = 0x10000 + ((code - 0xD800) << 10) + (*lo - 0xDC00);
            s = t;
          }
        }
        if (code >= 0xD800 && code <= 0xDFFF) code = 0xFFFD;  // a lone surrogate
        AppendUtf8(out, code);
        break;
      }
      default: return std::nullopt;
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::vector<std::string>> ParseJsonStringArray(std::string_view json) {
  std::vector<std::string> out;
  SkipSpace(json);
  if (json.empty() || json[0] != '[') return std::nullopt;
  json.remove_prefix(1);
  SkipSpace(json);
  if (!json.empty() && json[0] == ']') {
    json.remove_prefix(1);
  } else {
    while (true) {
      SkipSpace(json);
      auto s = JsonString(json);
      if (!s) return std::nullopt;
      out.push_back(std::move(*s));
      SkipSpace(json);
      if (json.empty()) return std::nullopt;
      const char c = json[0];
      json.remove_prefix(1);
      if (c == ']') break;
      if (c != ',') return std::nullopt;
    }
  }
  SkipSpace(json);
  if (!json.empty()) return std::nullopt;
  return out;
}

}  // namespace qmreplay
