// Runs of bytes that need no work one by one, found 16 bytes at a time where
// the machine has SSE2: most recorded output is plain ASCII text.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace qmreplay {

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
  while (i < n && static_cast<unsigned char>(p[i]) - 0x20u < 0x5Fu) ++i;
  return i;
}

}  // namespace qmreplay
