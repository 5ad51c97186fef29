// libFuzzer target: arbitrary recorded output, cut into events at arbitrary
// places, through everything that renders it for a reviewer.
//   - The terminal-safety filter gives the same bytes whole and cut, and
//     what it lets through, scanned again, is drawing only: dropping a
//     sequence must never join its neighbours into one that acts.
//   - The text renderer gives the same lines whole and cut.
//   - Asciicast events are valid JSON strings of valid UTF-8 whatever the
//     bytes, and for output that is UTF-8 they decode to exactly it.
// Input: a byte n (the number of cuts, mod 8), n bytes placing the cuts,
// then the recorded bytes.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "asciicast.h"
#include "out_buffer.h"
#include "term_filter.h"
#include "text_render.h"
#include "utf8.h"
#include "vt_scan.h"

namespace {

using qmreplay::Token;

struct DrawingOnly : qmreplay::TokenSink {
  void OnToken(const Token& token) override {
    if (!qmreplay::IsDrawingToken(token)) std::abort();
  }
};

// Length of the UTF-8 character at the front of `s` (RFC 3629: no
// overlongs, no surrogates, nothing past U+10FFFF), or 0 when it is not one.
size_t Utf8Char(std::string_view s) {
  const auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const auto cont = [&](size_t i) { return i < s.size() && (b(i) & 0xC0) == 0x80; };
  if (s.empty()) return 0;
  const unsigned char c = b(0);
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    if (c == 0xE0 && b(1) < 0xA0) return 0;
    if (c == 0xED && b(1) >= 0xA0) return 0;
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if (c == 0xF0 && b(1) < 0x90) return 0;
    if (c == 0xF4 && b(1) >= 0x90) return 0;
    return 4;
  }
  return 0;
}

bool IsUtf8(std::string_view s) {
  while (!s.empty()) {
    const size_t n = Utf8Char(s);
    if (n == 0) return false;
    s.remove_prefix(n);
  }
  return true;
}

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes the JSON string at the front of `s` (from its opening quote),
// appending its text to `out` and returning what follows it; aborts on
// anything JSON or UTF-8 does not allow.
std::string_view DecodeJsonString(std::string_view s, std::string& out) {
  if (s.empty() || s[0] != '"') std::abort();
  s.remove_prefix(1);
  while (true) {
    if (s.empty()) std::abort();
    const unsigned char c = static_cast<unsigned char>(s[0]);
    if (c == '"') return s.substr(1);
    if (c < 0x20) std::abort();
    if (c != '\\') {
      const size_t n = Utf8Char(s);
      if (n == 0) std::abort();
      out.append(s.substr(0, n));
      s.remove_prefix(n);
      continue;
    }
    if (s.size() < 2) std::abort();
    const char e = s[1];
    s.remove_prefix(2);
    switch (e) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case '/': out += '/'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        const auto unit = [&]() -> uint32_t {
          if (s.size() < 4) std::abort();
          uint32_t v = 0;
          for (int i = 0; i < 4; ++i) {
            const int h = Hex(s[i]);
            if (h < 0) std::abort();
            v = v * 16 + static_cast<uint32_t>(h);
          }
          s.remove_prefix(4);
          return v;
        };
        uint32_t v = unit();
        if (v >= 0xDC00 && v <= 0xDFFF) std::abort();  // a lone low surrogate
        if (v >= 0xD800 && v <= 0xDBFF) {
          if (s.size() < 2 || s[0] != '\\' || s[1] != 'u') std::abort();
          s.remove_prefix(2);
          const uint32_t low = unit();
          if (low < 0xDC00 || low > 0xDFFF) std::abort();
          v = 0x10000 + ((v - 0xD800) << 10) + (low - 0xDC00);
        }
        qmreplay::AppendUtf8(out, v);
        break;
      }
      default: std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t cuts = std::min<size_t>(data[0] % 8, size - 1);
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1 + cuts, size - 1 - cuts);
  std::vector<size_t> at;
  for (size_t i = 0; i < cuts; ++i)
    at.push_back(bytes.empty() ? 0 : data[1 + i] * bytes.size() / 256);
  at.push_back(bytes.size());
  std::sort(at.begin(), at.end());
  std::vector<std::string_view> events;
  for (size_t i = 0, from = 0; i < at.size(); from = at[i++])
    events.push_back(bytes.substr(from, at[i] - from));

  // The filter, whole and cut.
  std::string whole;
  qmreplay::TerminalFilter one;
  one.Feed(bytes, whole);
  one.Finish(whole);
  std::string cut;
  qmreplay::TerminalFilter many;
  for (std::string_view e : events) many.Feed(e, cut);
  many.Finish(cut);
  if (whole != cut || one.removed() != many.removed()) std::abort();
  qmreplay::VtScanner again;
  DrawingOnly sink;
  again.Feed(whole, sink);
  again.Finish(sink);

  // The text renderer, whole and cut.
  std::vector<std::string> lines[2];
  for (int k = 0; k < 2; ++k) {
    qmreplay::LineRenderer r([&](std::string_view line) { lines[k].emplace_back(line); });
    if (k == 0) {
      r.Feed(bytes);
    } else {
      for (std::string_view e : events) r.Feed(e);
    }
    r.Finish();
  }
  if (lines[0] != lines[1]) std::abort();

  // Asciicast: one output event per piece.
  qmreplay::OutBuffer out;
  qmreplay::AsciicastEvents cast;
  int64_t t = 0;
  for (std::string_view e : events) cast.Add(t += 1000, 'o', e, out);
  cast.Finish(out);
  std::string decoded;
  std::string_view rest = out.view();
  while (!rest.empty()) {
    const size_t open = rest.find(", \"o\", ");
    if (rest[0] != '[' || open == std::string_view::npos) std::abort();
    rest = DecodeJsonString(rest.substr(open + 7), decoded);
    if (rest.substr(0, 2) != "]\n") std::abort();
    rest.remove_prefix(2);
  }
  if (IsUtf8(bytes) && decoded != bytes) std::abort();
  return 0;
}
