// Byte scanning shared by the JSON scanner, reader and writer (internal). Strings make up most of
// the bytes of the system's documents, so their common case is checked sixteen bytes at a time.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace quelt::json::internal {

// Length of the valid UTF-8 sequence starting at p[0] (a byte >= 0x80), or 0 when it is not one:
// overlong forms, surrogates and values above U+10FFFF are invalid, as utf8::DecodeRune has them.
// Inlined because every non-ASCII character of every string read or written passes here.
inline size_t SequenceLength(const unsigned char* p, size_t avail) {
  unsigned char c = p[0];
  auto cont = [&](size_t k) { return k < avail && (p[k] & 0xC0) == 0x80; };
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (avail < 3) return 0;
    unsigned char lo = c == 0xE0 ? 0xA0 : 0x80;
    unsigned char hi = c == 0xED ? 0x9F : 0xBF;  // no surrogates
    return p[1] >= lo && p[1] <= hi && cont(2) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (avail < 4) return 0;
    unsigned char lo = c == 0xF0 ? 0x90 : 0x80;
    unsigned char hi = c == 0xF4 ? 0x8F : 0xBF;
    return p[1] >= lo && p[1] <= hi && cont(2) && cont(3) ? 4 : 0;
  }
  return 0;
}

#if defined(__SSE2__)
inline __m128i Load16(const unsigned char* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}
inline __m128i Equal16(__m128i x, char c) { return _mm_cmpeq_epi8(x, _mm_set1_epi8(c)); }
#endif

// The first byte in [p, end) that is a quote, a backslash or a control character (what ends the
// plain run of a string in the scanner), or end.
inline const unsigned char* SkipStringBytes(const unsigned char* p, const unsigned char* end) {
#if defined(__SSE2__)
  while (end - p >= 16) {
    __m128i x = Load16(p);
    __m128i m = _mm_cmpeq_epi8(_mm_min_epu8(x, _mm_set1_epi8(0x1F)), x);  // x <= 0x1F
    m = _mm_or_si128(m, _mm_or_si128(Equal16(x, '"'), Equal16(x, '\\')));
    if (auto mask = static_cast<uint32_t>(_mm_movemask_epi8(m))) return p + std::countr_zero(mask);
    p += 16;
  }
#endif
  while (p < end && *p != '"' && *p != '\\' && *p >= 0x20) ++p;
  return p;
}

// The first byte in [p, end) that is a quote, a backslash or non-ASCII (what ends the plain run
// of a string the reader copies as it is), or end.
inline const unsigned char* SkipPlainText(const unsigned char* p, const unsigned char* end) {
#if defined(__SSE2__)
  while (end - p >= 16) {
    __m128i x = Load16(p);
    __m128i m = _mm_or_si128(Equal16(x, '"'), Equal16(x, '\\'));
    uint32_t mask = static_cast<uint32_t>(_mm_movemask_epi8(m)) |
                    static_cast<uint32_t>(_mm_movemask_epi8(x));  // high bits: non-ASCII
    if (mask) return p + std::countr_zero(mask);
    p += 16;
  }
#endif
  while (p < end && *p != '"' && *p != '\\' && *p < 0x80) ++p;
  return p;
}

// The first byte in [p, end) the writer must look at: a control character, non-ASCII, a quote, a
// backslash, or <, >, & when HTML is escaped; or end.
inline const unsigned char* SkipSafeText(const unsigned char* p, const unsigned char* end,
                                         bool escape_html) {
#if defined(__SSE2__)
  while (end - p >= 16) {
    __m128i x = Load16(p);
    // A signed comparison: bytes from 0x80 on are negative, so they are caught with the controls.
    __m128i m = _mm_cmplt_epi8(x, _mm_set1_epi8(0x20));
    m = _mm_or_si128(m, _mm_or_si128(Equal16(x, '"'), Equal16(x, '\\')));
    if (escape_html) {
      m = _mm_or_si128(
          m, _mm_or_si128(Equal16(x, '<'), _mm_or_si128(Equal16(x, '>'), Equal16(x, '&'))));
    }
    if (auto mask = static_cast<uint32_t>(_mm_movemask_epi8(m))) return p + std::countr_zero(mask);
    p += 16;
  }
#endif
  while (p < end && *p >= 0x20 && *p < 0x80 && *p != '"' && *p != '\\' &&
         !(escape_html && (*p == '<' || *p == '>' || *p == '&'))) {
    ++p;
  }
  return p;
}

}  // namespace quelt::json::internal
