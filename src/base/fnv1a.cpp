/*
 * Computes 64-bit FNV-1a digests through one loop that takes the multiplier as a parameter, so the
 * two variants differ in nothing else.
 */
#include "base/fnv1a.hpp"

#include <fmt/format.h>

namespace gpuz {

namespace {

std::uint64_t fnv1a_with(std::string_view bytes, std::uint64_t multiplier) {
  std::uint64_t h = kFnvOffsetBasis;
  // Unsigned, so that a byte above 0x7F is not sign-extended into the high bits.
  for (unsigned char c : bytes) {
    h ^= c;
    h *= multiplier;
  }
  return h;
}

}  // namespace

std::uint64_t fnv1a(std::string_view bytes) { return fnv1a_with(bytes, kFnvMultiplier); }

std::string fnv1a_hex(std::string_view bytes) { return fmt::format("{:016x}", fnv1a(bytes)); }

std::string fnv1a_standard_hex(std::string_view bytes) {
  return fmt::format("{:016x}", fnv1a_with(bytes, kFnvPrime));
}

}  // namespace gpuz
