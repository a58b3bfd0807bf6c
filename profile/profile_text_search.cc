#include "profile/profile_text_search.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "profile/profile_chars.h"

namespace profile {

namespace {

// Returns the start of the line holding the '[' at |bracket| when only
// blanks stand before it on that line, or npos. |first_line| is a line
// start at or before |bracket|.
inline size_t LineStartOfBracket(std::string_view window,
                                 size_t bracket,
                                 size_t first_line) {
  size_t line_begin = bracket;
  while (line_begin > first_line && IsBlank(window[line_begin - 1]))
    --line_begin;
  if (line_begin == first_line || IsLineBreak(window[line_begin - 1]))
    return line_begin;
  return std::string_view::npos;
}

// Whether a header line whose '[' is at |bracket| names a section other
// than |section|, told from the bytes after the '[' without finding the
// line's end. False when it may name |section|, or when the window ends
// before that is known: the whole line is then looked at.
inline bool IsOtherSectionHeader(std::string_view window,
                                 size_t bracket,
                                 std::string_view section) {
  size_t pos = bracket + 1;
  while (pos < window.size() && IsBlank(window[pos]))
    ++pos;
  for (const char expected : section) {
    if (pos == window.size())
      return false;
    if (ToLowerAscii(window[pos]) != ToLowerAscii(expected))
      return true;
    ++pos;
  }
  while (pos < window.size() && IsBlank(window[pos]))
    ++pos;
  // A longer name, unless the name ends here: at its ']', or at the end of
  // a line without one, which is a header too.
  return pos < window.size() && window[pos] != ']' && !IsLineBreak(window[pos]);
}

// Whether the '[' at |bracket| starts a line that may be the header of
// |section|; gives the line's start. The common cases are decided from the
// bytes on either side of the '[': a line break before it, and after it a
// character that is no blank and not |section|'s first letter in either
// case (|first_folded| is that letter with bit 5 set, which folds ASCII
// letters and may only let a few other bytes through to the full check; 0
// when there is no first letter).
inline bool IsCandidateHeader(std::string_view window,
                              size_t bracket,
                              size_t first_line,
                              std::string_view section,
                              unsigned char first_folded,
                              size_t* line_begin) {
  if (first_folded != 0 && bracket > first_line &&
      IsLineBreak(window[bracket - 1]) && bracket + 1 < window.size()) {
    const unsigned char next = static_cast<unsigned char>(window[bracket + 1]);
    if (next > ' ' && (next | 0x20) != first_folded)
      return false;
  }
  *line_begin = LineStartOfBracket(window, bracket, first_line);
  return *line_begin != std::string_view::npos &&
         !IsOtherSectionHeader(window, bracket, section);
}

}  // namespace

// Outside the wanted section nothing else matters, so this looks at the '['
// characters alone and passes over the headers of other sections without
// finding where their lines end. Nearby headers, as in a file of many small
// sections, are found inline 32 bytes at a time; a longer stretch without
// one is left to memchr, which is faster per byte but slower to call.
size_t NextCandidateHeaderLine(std::string_view window,
                               size_t pos,
                               size_t first_line,
                               std::string_view section) {
  constexpr size_t kInlineSpan = 128;
  const char* const data = window.data();
  const size_t size = window.size();
  size_t line_begin = 0;
  // 0 for an empty name, which no byte after the '[' rules out.
  const unsigned char first_folded =
      section.empty() ? 0 : static_cast<unsigned char>(section[0]) | 0x20;
  while (pos < size) {
    // Scans inline until kInlineSpan bytes have gone by without a '['.
    size_t inline_end = std::min(size, pos + kInlineSpan);
#if defined(__SSE2__)
    const __m128i bracket = _mm_set1_epi8('[');
    for (; pos + 32 <= inline_end; pos += 32) {
      const __m128i low =
          _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + pos));
      const __m128i high =
          _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + pos + 16));
      uint32_t mask = static_cast<uint32_t>(
                          _mm_movemask_epi8(_mm_cmpeq_epi8(low, bracket))) |
                      static_cast<uint32_t>(
                          _mm_movemask_epi8(_mm_cmpeq_epi8(high, bracket)))
                          << 16;
      if (mask)
        inline_end = std::min(size, pos + 32 + kInlineSpan);
      while (mask) {
        const size_t found = pos + static_cast<size_t>(__builtin_ctz(mask));
        if (IsCandidateHeader(window, found, first_line, section, first_folded,
                              &line_begin)) {
          return line_begin;
        }
        mask &= mask - 1;
      }
    }
#endif
    // The last bytes of the window, one at a time.
    if (inline_end == size) {
      for (; pos < size; ++pos) {
        if (data[pos] == '[' &&
            IsCandidateHeader(window, pos, first_line, section, first_folded,
                              &line_begin)) {
          return line_begin;
        }
      }
      break;
    }
    const void* found = std::memchr(data + pos, '[', size - pos);
    if (!found)
      break;
    pos = static_cast<size_t>(static_cast<const char*>(found) - data);
  }
  return std::string_view::npos;
}

size_t FindLineBreak(std::string_view text, size_t pos) {
  // This is the pass over every line of the wanted section, so it looks at
  // 16 bytes at a time where the processor allows.
  const char* const data = text.data();
  const size_t size = text.size();
#if defined(__SSE2__)
  const __m128i line_feed = _mm_set1_epi8('\n');
  const __m128i carriage_return = _mm_set1_epi8('\r');
  for (; pos + 16 <= size; pos += 16) {
    const __m128i block =
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + pos));
    const int mask =
        _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(block, line_feed),
                                       _mm_cmpeq_epi8(block, carriage_return)));
    if (mask)
      return pos + static_cast<size_t>(__builtin_ctz(mask));
  }
#endif
  while (pos < size && !IsLineBreak(data[pos]))
    ++pos;
  return pos;
}

}  // namespace profile
