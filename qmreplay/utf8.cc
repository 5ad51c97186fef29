/*
 * Decodes one UTF-8 sequence from the front of a byte string and encodes a code point back into
 * bytes. DecodeUtf8 says whether the leading bytes form a valid sequence, an invalid one or one
 * cut off by the end of the input, and AppendUtf8 writes one to four bytes.
 */
#include "utf8.h"

namespace qmreplay {

Utf8Char DecodeUtf8(std::string_view s) {
  // `s` must be non-empty, since its first byte is read unchecked.
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {Utf8Status::kValid, 1, b0};
  size_t len = 0;
  char32_t code = 0;
  char32_t min = 0;
  // Lead bytes C0 and C1 are excluded because they only start overlong two-byte forms; lead bytes
  // above F4 would exceed U+10FFFF.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, code = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, code = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, code = b0 & 0x07, min = 0x10000;
  } else {
    // A default Utf8Char is kInvalid with length 1.
    return {};
  }
  for (size_t i = 1; i < len; ++i) {
    // The length reported is the number of bytes seen so far, all of which were valid.
    if (i >= s.size()) return {Utf8Status::kIncomplete, i, 0};
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return {};
    code = (code << 6) | (b & 0x3F);
    // Reject overlong and out-of-range forms as soon as the second byte
    // shows them, so an incomplete answer is never given for them.
    if (i == 1) {
      if ((b0 == 0xE0 && b < 0xA0) || (b0 == 0xED && b > 0x9F) || (b0 == 0xF0 && b < 0x90) ||
          (b0 == 0xF4 && b > 0x8F)) {
        return {};
      }
    }
  }
  if (code < min) return {};
  return {Utf8Status::kValid, len, code};
}

void AppendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    // U+00E9 gives 0xC0 | 3 = 0xC3 and then 0x80 | 0x29 = 0xA9.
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

}  // namespace qmreplay
