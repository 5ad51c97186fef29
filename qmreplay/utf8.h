// UTF-8 validation shared by everything that turns recorded bytes into text
// for another program (JSON, a reviewer's terminal): a recording may hold any
// bytes, and a character may be cut across two recorded events.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qmreplay {

enum class Utf8Status {
  kValid,       // a whole valid sequence of `length` bytes
  kInvalid,     // the first byte starts no valid sequence (length 1)
  kIncomplete,  // a valid beginning, cut off by the end of the input
};

struct Utf8Char {
  Utf8Status status = Utf8Status::kInvalid;
  size_t length = 1;
  char32_t code = 0;  // the code point when kValid
};

// Classifies the sequence at the start of `s` (non-empty). Overlong forms,
// surrogates and code points above U+10FFFF are invalid.
Utf8Char DecodeUtf8(std::string_view s);

// Appends code point `c` (at most U+10FFFF, not a surrogate) as UTF-8.
void AppendUtf8(std::string& out, char32_t c);

// The length of the whole valid multi-byte sequence at `s` (of `avail`
// bytes, starting with a byte of 0x80 or above), or 0 when DecodeUtf8 would
// not find one there: the quick test of text that is mostly valid.
inline size_t ValidUtf8Length(const char* s, size_t avail) {
  const auto b = [s](size_t i) { return static_cast<unsigned char>(s[i]); };
  const auto cont = [&b](size_t i) { return (b(i) & 0xC0) == 0x80; };
  const unsigned char b0 = b(0);
  if (b0 >= 0xC2 && b0 <= 0xDF) return avail >= 2 && cont(1) ? 2 : 0;
  // The second byte's range rules out overlong forms, surrogates and code
  // points above U+10FFFF.
  const unsigned char lo = b0 == 0xE0 ? 0xA0 : b0 == 0xF0 ? 0x90 : 0x80;
  const unsigned char hi = b0 == 0xED ? 0x9F : b0 == 0xF4 ? 0x8F : 0xBF;
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    return avail >= 3 && b(1) >= lo && b(1) <= hi && cont(2) ? 3 : 0;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    return avail >= 4 && b(1) >= lo && b(1) <= hi && cont(2) && cont(3) ? 4 : 0;
  }
  return 0;
}

}  // namespace qmreplay
