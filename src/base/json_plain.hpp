// Stepping over JSON text in its plain forms without reading it: the scan's own
// fast paths (base/json_scan.hpp), and readers of one large answer of a known
// shape that take its plain forms themselves and hand anything else to the scan.
#pragma once

#include "base/text/hex.hpp"
#include "base/text/utf8.hpp"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace gpuz::json {

// How deep values may nest in any text the worker reads: deeper is refused.
inline constexpr int kNestingLimit = 128;

// Steps over JSON text in its plain forms without reading it: the scan's fast
// paths, and readers that take a text of a known shape themselves. A step accepts
// only what the scan accepts and never refuses anything itself: where it meets
// anything else it says so (0, or the offset it stopped at) and the scan reads
// the text in its own words.
class PlainSteps {
 public:
  explicit PlainSteps(std::string_view text) : s_(text) {}

  // Where the run of plain string bytes from `end` on stops: at the first quote,
  // backslash, control or byte outside ASCII, or at the end of the text.
  std::size_t plain_end(std::size_t end) const {
#if defined(__SSE2__)
    // Sixteen bytes at a time where the processor compares them at once: ids,
    // digests and commands make up most of an engine's answer.
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i space = _mm_set1_epi8(0x20);
    while (s_.size() - end >= 16) {
      const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s_.data() + end));
      // A byte outside ASCII is negative as a signed byte: below a space too.
      const __m128i stop =
          _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(w, quote), _mm_cmpeq_epi8(w, backslash)), _mm_cmplt_epi8(w, space));
      const auto mask = static_cast<unsigned>(_mm_movemask_epi8(stop));
      if (mask != 0) return end + static_cast<std::size_t>(std::countr_zero(mask));
      end += 16;
    }
#endif
    // Eight bytes at a time while none is a quote, a backslash, a control or
    // outside ASCII.
    constexpr std::uint64_t kOnes = 0x0101010101010101ull;
    constexpr std::uint64_t kHigh = 0x8080808080808080ull;
    while (s_.size() - end >= 8) {
      std::uint64_t w;
      std::memcpy(&w, s_.data() + end, sizeof w);
      const std::uint64_t quote = w ^ (kOnes * '"');
      const std::uint64_t backslash = w ^ (kOnes * '\\');
      const std::uint64_t stop = (((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash) |
                                  ((w - kOnes * 0x20) & ~w) | w) &
                                 kHigh;
      if (stop != 0) {
        // The lowest flagged byte is the first one that stops the run (the borrows
        // of the tests only ever flag bytes above it); the bytes before it need no
        // second look. Elsewhere than little-endian the loop below finds it.
        if constexpr (std::endian::native == std::endian::little)
          end += static_cast<std::size_t>(std::countr_zero(stop)) / 8;
        break;
      }
      end += 8;
    }
    while (end < s_.size()) {
      const unsigned char d = static_cast<unsigned char>(s_[end]);
      if (d == '"' || d == '\\' || d < 0x20 || d >= 0x80) break;
      ++end;
    }
    return end;
  }

  std::size_t after_ws(std::size_t p) const {
    while (p < s_.size() && is_ws(s_[p])) ++p;
    return p;
  }

  // Past the closing quote of a string whose opening quote is at `p`, written
  // without a control or a byte that is not UTF-8, its escapes well formed; 0 at
  // anything else.
  std::size_t skip_plain_string(std::size_t p) const { return string_end(p, true); }

  // Past the closing quote of a string whose opening quote is at `p` and that
  // holds no escape, so that the bytes between its quotes are its text; 0 at
  // anything else.
  std::size_t unescaped_string_end(std::size_t p) const { return string_end(p, false); }

  // Past a number with no exponent and at most this many digits before its point
  // (no such number can leave a double's range); 0 at anything else.
  static constexpr std::size_t kPlainIntegerDigits = 300;
  std::size_t skip_plain_number(std::size_t p) const {
    auto digits = [this](std::size_t q) {
      while (q < s_.size() && s_[q] >= '0' && s_[q] <= '9') ++q;
      return q;
    };
    if (s_[p] == '-') ++p;
    if (p >= s_.size() || s_[p] < '0' || s_[p] > '9') return 0;
    const std::size_t int_end = s_[p] == '0' ? p + 1 : digits(p);
    if (int_end - p > kPlainIntegerDigits) return 0;
    p = int_end;
    if (p < s_.size() && s_[p] == '.') {
      const std::size_t frac_end = digits(p + 1);
      if (frac_end == p + 1) return 0;
      p = frac_end;
    }
    // A digit right after a leading zero, or an exponent: the scan decides.
    if (p < s_.size() && ((s_[p] >= '0' && s_[p] <= '9') || s_[p] == 'e' || s_[p] == 'E')) return 0;
    return p;
  }

  // Past the colon after a member's key, from the blanks before the key; 0 when
  // the key is not a plain string followed by a colon.
  std::size_t skip_plain_key(std::size_t p) const {
    p = after_ws(p);
    if (p >= s_.size() || s_[p] != '"') return 0;
    p = skip_plain_string(p);
    if (p == 0) return 0;
    p = after_ws(p);
    if (p >= s_.size() || s_[p] != ':') return 0;
    return p + 1;
  }

  // Past one value from `p` on (blanks before it included) in its plain forms; 0
  // where it meets anything else.
  std::size_t skip_plain(std::size_t p, int depth) const {
    // The closing bracket of each container open inside the value.
    char closes[kNestingLimit + 1];
    int open = 0;
    // Bounded by the text: every round moves on by at least one byte.
    for (;;) {
      // A value.
      p = after_ws(p);
      if (p >= s_.size()) return 0;
      const char c = s_[p];
      if (c == '"') {
        p = skip_plain_string(p);
        if (p == 0) return 0;
      } else if (c == '[' || c == '{') {
        if (depth + open + 1 > kNestingLimit) return 0;
        const char close = c == '[' ? ']' : '}';
        p = after_ws(p + 1);
        if (p >= s_.size()) return 0;
        if (s_[p] == close) {
          ++p;
        } else {
          closes[open++] = close;
          if (close == '}') {
            p = skip_plain_key(p);
            if (p == 0) return 0;
          }
          continue;
        }
      } else if (c == 't' || c == 'f' || c == 'n') {
        const std::string_view word = c == 't' ? "true" : c == 'f' ? "false" : "null";
        if (s_.substr(p, word.size()) != word) return 0;
        p += word.size();
      } else if (c == '-' || (c >= '0' && c <= '9')) {
        p = skip_plain_number(p);
        if (p == 0) return 0;
      } else {
        return 0;
      }
      // What follows a value: the end of the skipped value, a comma before the
      // next element or member, or the closing bracket of its container.
      for (;;) {
        if (open == 0) return p;
        p = after_ws(p);
        if (p >= s_.size()) return 0;
        const char close = closes[open - 1];
        if (s_[p] == ',') {
          ++p;
          if (close == '}') {
            p = skip_plain_key(p);
            if (p == 0) return 0;
          }
          break;
        }
        if (s_[p] != close) return 0;
        ++p;
        --open;
      }
    }
  }

  // The value of the four hex digits at `p`; -1 when they are not four hex digits.
  long hex4_at(std::size_t p) const {
    if (s_.size() - std::min(p, s_.size()) < 4) return -1;
    long v = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const int h = hex_digit_value(s_[p + k]);
      if (h < 0) return -1;
      v = v * 16 + h;
    }
    return v;
  }

 private:
  // Where a string ends; with `escapes` false, an escape is not plain either.
  std::size_t string_end(std::size_t p, bool escapes) const {
    ++p;
    // Bounded by the text: every round moves on by at least one byte.
    for (;;) {
      p = plain_end(p);
      if (p >= s_.size()) return 0;
      const unsigned char c = static_cast<unsigned char>(s_[p]);
      if (c == '"') return p + 1;
      if (c == '\\') {
        if (!escapes || p + 1 >= s_.size()) return 0;
        switch (s_[p + 1]) {
          case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't': p += 2; continue;
          case 'u': {
            // A code point by number, as the engine writes '&', '<' and '>': a
            // surrogate only as the leading half of a pair.
            const long first = hex4_at(p + 2);
            if (first < 0 || (first >= 0xDC00 && first <= 0xDFFF)) return 0;
            p += 6;
            if (first >= 0xD800 && first <= 0xDBFF) {
              if (p + 1 >= s_.size() || s_[p] != '\\' || s_[p + 1] != 'u') return 0;
              const long second = hex4_at(p + 2);
              if (second < 0xDC00 || second > 0xDFFF) return 0;
              p += 6;
            }
            continue;
          }
          default: return 0;
        }
      }
      if (c < 0x80) return 0;
      std::uint32_t cp = 0;
      const std::size_t len = utf8_sequence(s_, p, cp);
      if (len == 0) return 0;
      p += len;
    }
  }

  static bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

  std::string_view s_;
};

}  // namespace gpuz::json
