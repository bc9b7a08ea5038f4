// The bytes a "range" header asks of a file, worked out here from the header's
// text alone, so that a target can hold the listener's answer against the input
// instead of against the listener's own reading of it.
//
// One range only: "bytes=" (exactly), then "{first}-{last}", "{first}-" or the
// suffix "-{count}", every number plain decimal digits; the last byte is cut to the
// file's end, a suffix names the last {count} bytes (the whole file when it is
// longer), and a range that starts past the end, ends before it starts, or counts
// no byte cannot be met.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace gpuz::fuzz {

struct ExpectedRange {
  std::uint64_t first = 0;  // the first byte served
  std::uint64_t count = 0;  // how many, never 0
};

namespace detail {

// Plain decimal digits that fit 64 bits; nothing otherwise.
inline std::optional<std::uint64_t> digits_value(std::string_view s) {
  if (s.empty()) return std::nullopt;
  unsigned __int128 v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
    if (v > UINT64_MAX) return std::nullopt;
  }
  return static_cast<std::uint64_t>(v);
}

}  // namespace detail

// The range `header` names in a file of `size` bytes; nothing when it cannot be met
// or is no range of this form.
inline std::optional<ExpectedRange> expected_range(std::string_view header, std::uint64_t size) {
  constexpr std::string_view kUnit = "bytes=";
  if (!header.starts_with(kUnit)) return std::nullopt;
  const std::string_view spec = header.substr(kUnit.size());
  if (spec.find(',') != std::string_view::npos) return std::nullopt;
  const auto dash = spec.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const auto first = spec.substr(0, dash);
  const auto last = spec.substr(dash + 1);
  if (first.empty()) {
    const auto wanted = detail::digits_value(last);
    if (!wanted || *wanted == 0 || size == 0) return std::nullopt;
    const std::uint64_t count = *wanted < size ? *wanted : size;
    return ExpectedRange{size - count, count};
  }
  const auto from = detail::digits_value(first);
  if (!from || *from >= size) return std::nullopt;
  if (last.empty()) return ExpectedRange{*from, size - *from};
  const auto to = detail::digits_value(last);
  if (!to || *to < *from) return std::nullopt;
  const std::uint64_t end = *to < size - 1 ? *to : size - 1;  // inclusive
  return ExpectedRange{*from, end - *from + 1};
}

}  // namespace gpuz::fuzz
