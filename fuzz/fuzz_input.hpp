// What every fuzz target shares: the input as text, a split of it into parts for
// parsers that take several inputs at once, and the check of an oracle.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace gpuz::fuzz {

// An oracle that failed: the parser gave a wrong result. Aborts, so that libFuzzer
// keeps the input and the corpus replay fails on it.
[[noreturn]] inline void oracle_failed(const char* check, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: oracle failed: %s\n", file, line, check);
  std::abort();
}

#define GPUZ_FUZZ_CHECK(cond) \
  do {                        \
    if (!(cond)) ::gpuz::fuzz::oracle_failed(#cond, __FILE__, __LINE__); \
  } while (0)

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return std::string_view(reinterpret_cast<const char*>(data), size);
}

// The parts between NUL bytes; always exactly `count` of them (missing ones are
// empty, and the last takes the rest).
inline std::vector<std::string_view> split_parts(std::string_view text, std::size_t count) {
  std::vector<std::string_view> parts;
  for (std::size_t i = 0; i + 1 < count; ++i) {
    auto nul = text.find('\0');
    if (nul == std::string_view::npos) {
      parts.push_back(text);
      text = {};
    } else {
      parts.push_back(text.substr(0, nul));
      text.remove_prefix(nul + 1);
    }
  }
  parts.push_back(text);
  return parts;
}

// "name: value" lines (CRLF or LF) as headers in order, at most 64; a line
// without a colon is a name with an empty value.
inline std::vector<std::pair<std::string, std::string>> header_lines(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!text.empty() && out.size() < 64) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const auto colon = line.find(':');
    std::string_view value = colon == std::string_view::npos ? std::string_view{} : line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    out.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  return out;
}

}  // namespace gpuz::fuzz
