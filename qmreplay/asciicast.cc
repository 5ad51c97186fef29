#include "asciicast.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// "S.UUUUUU" at `o` (at most 27 bytes); returns its end.
char* WriteSeconds(char* o, int64_t us) {
  if (us < 0) us = 0;
  o = std::to_chars(o, o + 20, us / 1'000'000).ptr;
  *o++ = '.';
  int64_t f = us % 1'000'000;
  for (int i = 5; i >= 0; --i, f /= 10) o[i] = static_cast<char>('0' + f % 10);
  return o + 6;
}

// Text is taken in blocks of 64 bytes, with a mask of the bytes in it that
// need escaping; reading up to kReadable bytes from a block's start is safe.
constexpr size_t kBlock = 64;
constexpr size_t kReadable = 96;

// Bit k set when byte k of the block at `p` needs escaping.
inline uint64_t SpecialMask(const char* p) {
#if defined(__SSE2__)
  // Bit k of a part set when byte k of it can stand as it is.
  const auto plain = [p](int k) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
    // One signed comparison rules out the control bytes, DEL and every byte
    // from 0x80 up: one more than each of them is below 0x21 as a signed byte.
    const __m128i printable =
        _mm_cmpgt_epi8(_mm_add_epi8(v, _mm_set1_epi8(1)), _mm_set1_epi8(0x20));
    const __m128i quoting =
        _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\')));
    return static_cast<uint64_t>(
        static_cast<uint16_t>(_mm_movemask_epi8(_mm_andnot_si128(quoting, printable))));
  };
  const uint64_t mask = ~(plain(0) | plain(1) << 16 | plain(2) << 32 | plain(3) << 48);
  return mask;
#else
  // Whether a JSON string cannot hold the byte as it is: a control byte,
  // '"', '\\', DEL or a byte of a multi-byte character.
  const auto needs_escape = [](unsigned char b) {
    return b < 0x20 || b >= 0x7F || b == '"' || b == '\\';
  };
  uint64_t mask = 0;
  for (size_t k = 0; k < kBlock; ++k) {
    mask |= static_cast<uint64_t>(needs_escape(static_cast<unsigned char>(p[k]))) << k;
  }
  return mask;
#endif
}

// Copies `n` bytes (at most 64) from `src` to `o`; returns the end of the
// copy. Up to 32 bytes more are read and written: both sides have that room.
inline char* CopyRun(char* o, const char* src, size_t n) {
  std::memcpy(o, src, 32);
  if (n > 32) std::memcpy(o + 32, src + 32, 32);
  return o + n;
}

// The JSON form of each byte below 0x80 that needs escaping, padded to 8
// bytes so that it is copied in one move, and its length.
struct Escapes {
  std::array<uint64_t, 128> text{};
  std::array<uint8_t, 128> len{};
};
constexpr Escapes kEscapes = [] {
  Escapes t;
  const auto set = [&t](int b, std::string_view s) {
    uint64_t v = 0;
    for (size_t k = 0; k < s.size(); ++k)
      v |= uint64_t{static_cast<unsigned char>(s[k])} << (8 * k);
    t.text[b] = v;
    t.len[b] = static_cast<uint8_t>(s.size());
  };
  constexpr char kHex[] = "0123456789abcdef";
  for (int b = 0; b < 0x20; ++b) {
    const char u[] = {'\\', 'u', '0', '0', kHex[b >> 4], kHex[b & 15]};
    set(b, std::string_view(u, 6));
  }
  set('\b', "\\b");
  set('\t', "\\t");
  set('\n', "\\n");
  set('\f', "\\f");
  set('\r', "\\r");
  set('"', "\\\"");
  set('\\', "\\\\");
  set(0x7F, "\\u007f");
  return t;
}();

// The escape of `b` (below 0x80) at `o`; returns its end. The table's
// words are stored little-endian, as the bytes they stand for.
inline char* PutEscape(char* o, unsigned char b) {
  const uint64_t v = kEscapes.text[b];
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(o, &v, 8);
  } else {
    for (int k = 0; k < 8; ++k) o[k] = static_cast<char>(v >> (8 * k));
  }
  return o + kEscapes.len[b];
}

// A byte of 0x80 or above at `s` (`avail` bytes from there to the end of
// the text): a whole valid character is copied to `o`, anything else
// written as U+FFFD. Kept out of line: recorded output is mostly ASCII, and
// the escaping loop keeps its registers without it.
struct NonAscii {
  size_t taken;    // bytes of the text it stands for
  size_t written;  // bytes written to `o`
};
[[gnu::noinline]] NonAscii PutNonAscii(const char* s, size_t avail, char* o) {
  if (const size_t n = ValidUtf8Length(s, avail)) {
    std::memcpy(o, s, 4);
    return {n, n};
  }
  std::memcpy(o, kReplacement.data(), kReplacement.size());
  const Utf8Char c = DecodeUtf8(std::string_view(s, avail));
  return {c.status == Utf8Status::kIncomplete ? c.length : 1, kReplacement.size()};
}

// Escapes the first `len` bytes of the block at `src` (`avail` bytes from
// there to the end of the text) to *out; returns how many bytes it took
// (more than `len` when a character runs past the block). The write
// pointer lives in a local here: kept behind a pointer, every byte stored
// would make the compiler load it again.
[[gnu::always_inline]] inline size_t EscapeBlock(const char* src, size_t len, size_t avail,
                                                 char** out) {
  char* o = *out;
  uint64_t m = SpecialMask(src);
  if (len < kBlock) m &= (uint64_t{1} << len) - 1;
  size_t pos = 0;
  while (m != 0) {
    const auto at = static_cast<size_t>(std::countr_zero(m));
    o = CopyRun(o, src + pos, at - pos);
    const auto b = static_cast<unsigned char>(src[at]);
    if (b < 0x80) [[likely]] {
      o = PutEscape(o, b);
      pos = at + 1;
      m &= m - 1;
      continue;
    }
    const NonAscii n = PutNonAscii(src + at, avail - at, o);
    o += n.written;
    pos = at + n.taken;
    m = pos >= kBlock ? 0 : m & (~uint64_t{0} << pos);
  }
  if (pos < len) {
    o = CopyRun(o, src + pos, len - pos);
    pos = len;
  }
  *out = o;
  return pos;
}

size_t JsonStringRoom(size_t size) {
  // Six bytes for each byte escaped as \u00XX, the quotes, and what a block
  // copy may write past the end.
  return 6 * size + 2 + 64;
}

char* WriteJsonString(std::string_view text, char* o) {
  // Recorded output has a byte to escape every few dozen bytes (line ends,
  // colours): the text goes a block at a time, copying the runs between
  // those bytes.
  const char* p = text.data();
  const size_t size = text.size();
  *o++ = '"';
  size_t i = 0;
  while (i + kReadable <= size) i += EscapeBlock(p + i, kBlock, size - i, &o);
  // The rest is copied where the block can be read past its end.
  const size_t rest = size - i;
  char tail[kBlock + kReadable];
  std::memcpy(tail, p + i, rest);
  std::memset(tail + rest, ' ', sizeof tail - rest);
  for (size_t t = 0; t < rest;) {
    t += EscapeBlock(tail + t, std::min(kBlock, rest - t), rest - t, &o);
  }
  *o++ = '"';
  return o;
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view text) {
  const size_t old = out.size();
  out.resize(old + JsonStringRoom(text.size()));
  out.resize(static_cast<size_t>(WriteJsonString(text, out.data() + old) - out.data()));
}

void AppendJsonString(OutBuffer& out, std::string_view text) {
  out.Grow(WriteJsonString(text, out.Room(JsonStringRoom(text.size()))));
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

void AsciicastEvents::Line(int64_t offset_us, char code, std::string_view data, OutBuffer& out) {
  char* o = out.Room(32 + JsonStringRoom(data.size()));
  *o++ = '[';
  o = WriteSeconds(o, offset_us);
  std::memcpy(o, ", \"", 3);
  o[3] = code;
  std::memcpy(o + 4, "\", ", 3);
  o = WriteJsonString(data, o + 7);
  std::memcpy(o, "]\n", 2);
  out.Grow(o + 2);
}

void AsciicastEvents::Add(int64_t offset_us, char code, std::string_view data, OutBuffer& out) {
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

void AsciicastEvents::Finish(OutBuffer& out) {
  for (int k = 0; k < 2; ++k) {
    if (!held_[k].empty()) Line(last_us_, k == 0 ? 'o' : 'i', held_[k], out);
    held_[k].clear();
  }
}

}  // namespace qmreplay

namespace qmreplay {

namespace {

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
