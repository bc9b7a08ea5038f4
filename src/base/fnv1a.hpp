// The short digest the system uses for marker names and fingerprints: 64-bit FNV-1a
// from the offset basis 0xcbf29ce484222325 with the multiplier 0x1000000001b3
// (2^44 + 0x1b3). That is not the published FNV prime, and markers on disk and
// published digests depend on it, so it stays.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace gpuz {

inline constexpr std::uint64_t kFnvOffsetBasis = 0xcbf29ce484222325ull;
inline constexpr std::uint64_t kFnvMultiplier = 0x1000000001b3ull;

std::uint64_t fnv1a(std::string_view bytes);
// Exactly 16 lower-case hexadecimal digits.
std::string fnv1a_hex(std::string_view bytes);

// The digests the controller compares across nodes (cache status, container
// census) use standard FNV-1a 64: the same offset basis with the published prime
// 0x100000001b3. Exactly 16 lower-case hexadecimal digits.
inline constexpr std::uint64_t kFnvPrime = 0x100000001b3ull;
std::string fnv1a_standard_hex(std::string_view bytes);

}  // namespace gpuz
