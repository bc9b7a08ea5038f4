// Byte counts that add up sizes from disk and from peers: a sum that would wrap
// stays at the largest value instead, so a huge or hostile size cannot make a total
// look small.
#pragma once

#include <cstdint>
#include <limits>

namespace gpuz {

constexpr std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  return a > kMax - b ? kMax : a + b;
}

}  // namespace gpuz
