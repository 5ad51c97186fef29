// Runs of bytes that need no work one by one, found 16 bytes at a time where
// the machine has SSE2: most recorded output is plain ASCII text.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace qmreplay {

namespace byte_scan {

constexpr uint64_t kOnes = 0x0101010101010101;
constexpr uint64_t kHigh = 0x8080808080808080;

// The eight bytes at `p` as a word whose lowest byte is p[0].
inline uint64_t Word(const char* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  return v;
}

}  // namespace byte_scan

// How many bytes at the start of `p` (of `n`) are below 0x80.
inline size_t AsciiPrefix(const char* p, size_t n) {
  size_t i = 0;
#if defined(__SSE2__)
  for (; i + 16 <= n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    if (const int high = _mm_movemask_epi8(v))
      return i + static_cast<size_t>(std::countr_zero(static_cast<unsigned>(high)));
  }
#endif
  // Words of eight for what is left (short text between escapes is common).
  for (; i + 8 <= n; i += 8) {
    if (const uint64_t high = byte_scan::Word(p + i) & byte_scan::kHigh) {
      return i + static_cast<size_t>(std::countr_zero(high) / 8);
    }
  }
  while (i < n && static_cast<unsigned char>(p[i]) < 0x80) ++i;
  return i;
}

// How many bytes at the start of `p` (of `n`) are printable ASCII (0x20 to
// 0x7E).
inline size_t PrintableAsciiPrefix(const char* p, size_t n) {
  size_t i = 0;
#if defined(__SSE2__)
  for (; i + 16 <= n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    // Compared as signed bytes, everything from 0x80 up is below 0x20 too.
    const __m128i other = _mm_or_si128(_mm_cmplt_epi8(v, _mm_set1_epi8(0x20)),
                                       _mm_cmpeq_epi8(v, _mm_set1_epi8(0x7F)));
    if (const int mask = _mm_movemask_epi8(other)) {
      return i + static_cast<size_t>(std::countr_zero(static_cast<unsigned>(mask)));
    }
  }
#endif
  for (; i + 8 <= n; i += 8) {
    using byte_scan::kHigh, byte_scan::kOnes;
    const uint64_t v = byte_scan::Word(p + i);
    // The top bit of each byte below 0x20 or from 0x7F up; a borrow or
    // carry only marks bytes above one that truly is, so the lowest mark is
    // exact.
    if (const uint64_t other = (((v - kOnes * 0x20) & ~v) | ((v + kOnes) | v)) & kHigh) {
      return i + static_cast<size_t>(std::countr_zero(other) / 8);
    }
  }
  while (i < n && static_cast<unsigned char>(p[i]) - 0x20u < 0x5Fu) ++i;
  return i;
}

}  // namespace qmreplay
