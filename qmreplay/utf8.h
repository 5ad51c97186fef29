// UTF-8 validation shared by everything that turns recorded bytes into text
// for another program (JSON, a reviewer's terminal): a recording may hold any
// bytes, and a character may be cut across two recorded events.
#pragma once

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

}  // namespace qmreplay
