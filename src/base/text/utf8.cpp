#include "base/text/utf8.hpp"

#include <algorithm>

namespace gpuz {

std::size_t utf8_sequence(std::string_view s, std::size_t i, std::uint32_t& cp) {
  auto c = static_cast<unsigned char>(s[i]);
  std::size_t n;
  std::uint32_t min;
  if (c < 0x80) {
    cp = c;
    return 1;
  } else if ((c & 0xE0) == 0xC0) {
    n = 2;
    cp = c & 0x1F;
    min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3;
    cp = c & 0x0F;
    min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4;
    cp = c & 0x07;
    min = 0x10000;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    auto cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (cc & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

bool is_valid_utf8(std::string_view s) {
  std::uint32_t cp = 0;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = utf8_sequence(s, i, cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string utf8_error(std::string_view s) {
  std::uint32_t cp = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t n = utf8_sequence(s, i, cp);
    if (n == 0) break;
    i += n;
  }
  return "invalid utf-8 sequence at byte " + std::to_string(i);
}

bool is_unicode_space(std::uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

std::string_view trim_unicode_space(std::string_view s) {
  std::uint32_t cp = 0;
  while (!s.empty()) {
    std::size_t n = utf8_sequence(s, 0, cp);
    if (n == 0 || !is_unicode_space(cp)) break;
    s.remove_prefix(n);
  }
  while (!s.empty()) {
    // The start of the last sequence: at most three continuation bytes back.
    std::size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    std::size_t n = utf8_sequence(s, start, cp);
    if (n != s.size() - start || !is_unicode_space(cp)) break;
    s.remove_suffix(n);
  }
  return s;
}

std::string strip_unicode_space(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::uint32_t cp = 0;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = utf8_sequence(s, i, cp);
    if (n == 0) {
      out.push_back(s[i]);
      ++i;
      continue;
    }
    if (!is_unicode_space(cp)) out.append(s.substr(i, n));
    i += n;
  }
  return out;
}

std::vector<std::string> split_unicode_space(std::string_view s) {
  std::vector<std::string> words;
  std::string word;
  std::uint32_t cp = 0;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = utf8_sequence(s, i, cp);
    if (n != 0 && is_unicode_space(cp)) {
      if (!word.empty()) words.push_back(std::move(word));
      word.clear();
    } else {
      word.append(s.substr(i, n == 0 ? 1 : n));
    }
    i += n == 0 ? 1 : n;
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

namespace {

// Whether `prefix` (1 to 3 bytes) is the start of a well-formed sequence that
// some further continuation bytes would complete.
bool completable_prefix(std::string_view prefix) {
  std::string candidate(prefix);
  for (std::size_t len = prefix.size() + 1; len <= 4; ++len) {
    candidate.push_back('\x80');
    std::uint32_t cp = 0;
    if (utf8_sequence(candidate, 0, cp) == len) return true;
  }
  return false;
}

// How many bytes from `i` start a well-formed sequence that breaks off (at least
// one): the longest prefix that some continuation bytes would complete.
std::size_t maximal_subpart(std::string_view s, std::size_t i) {
  for (std::size_t k = std::min<std::size_t>(3, s.size() - i); k >= 2; --k) {
    if (completable_prefix(s.substr(i, k))) return k;
  }
  return 1;
}

}  // namespace

std::string utf8_lossy(std::string_view s) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    // A run of ASCII is copied whole: most bodies are mostly ASCII.
    std::size_t j = i;
    while (j < s.size() && static_cast<unsigned char>(s[j]) < 0x80) ++j;
    if (j > i) {
      out.append(s.substr(i, j - i));
      i = j;
      continue;
    }
    std::uint32_t cp = 0;
    if (std::size_t n = utf8_sequence(s, i, cp)) {
      out.append(s.substr(i, n));
      i += n;
      continue;
    }
    out += kReplacement;
    i += maximal_subpart(s, i);
  }
  return out;
}

std::size_t utf8_incomplete_tail(std::string_view s) {
  for (std::size_t k = 1; k <= 3 && k <= s.size(); ++k) {
    const auto lead = static_cast<unsigned char>(s[s.size() - k]);
    if ((lead & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    return lead >= 0xC0 && completable_prefix(s.substr(s.size() - k)) ? k : 0;
  }
  return 0;
}

}  // namespace gpuz
