#include "base/fnv1a.hpp"

#include <fmt/format.h>

namespace gpuz {

std::uint64_t fnv1a(std::string_view bytes) {
  std::uint64_t h = kFnvOffsetBasis;
  for (unsigned char c : bytes) {
    h ^= c;
    h *= kFnvMultiplier;
  }
  return h;
}

std::string fnv1a_hex(std::string_view bytes) { return fmt::format("{:016x}", fnv1a(bytes)); }

}  // namespace gpuz
