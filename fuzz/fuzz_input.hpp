// What every fuzz target shares: the input as text, and a split of it into parts
// for parsers that take several inputs at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace gpuz::fuzz {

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

}  // namespace gpuz::fuzz
