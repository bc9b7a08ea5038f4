// The three device programs of the GPU tests, carried as PTX text and compiled by
// the CUDA driver for the GPU at hand when a test session opens, so one executable
// serves every GPU generation the driver supports and no GPU toolkit is needed to
// build the worker.
#pragma once

#include <cstdint>
#include <string_view>

namespace gpuz::reintegration {

// The program, zero-terminated (the driver reads it as a C string).
extern const char kGpuTestKernelsPtx[];
std::string_view gpu_test_kernels_ptx();

// The entry names the session looks up.
inline constexpr const char* kFillKernel = "gpuz_fill";
inline constexpr const char* kCheckKernel = "gpuz_check";
inline constexpr const char* kBurnKernel = "gpuz_burn";

// The word the fill writes and the check expects at global word index `g`.
constexpr std::uint32_t expected_test_word(std::uint64_t g, std::uint32_t pattern, std::uint32_t mode) {
  if (mode == 0) return pattern;
  auto lo = static_cast<std::uint32_t>(g);
  auto hi = static_cast<std::uint32_t>(g >> 32);
  return lo ^ (hi * 0x9E3779B9u) ^ pattern;
}

}  // namespace gpuz::reintegration
