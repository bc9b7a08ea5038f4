// The CUDA state of one GPU test on one GPU: the GPU's primary context made
// current on the opening thread, the test kernels compiled for it, and the device
// buffers of the test. Used and dropped on that one thread.
#pragma once

#include "base/result.hpp"
#include "gpu/cuda_api.hpp"
#include "gpu/cuda_driver.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace gpuz::reintegration {

class GpuTestSession {
 public:
  virtual ~GpuTestSession() = default;

  // The bytes under test: the sum of the VRAM chunks (0 in burn-in mode).
  virtual std::uint64_t tested_bytes() const = 0;
  // Fills every chunk, then checks every chunk, the word index running on
  // across chunks; the number of wrong words, or the first failure's text.
  virtual Result<std::uint64_t, std::string> run_memory_pass(std::uint32_t mode, std::uint32_t pattern) = 0;
  // Launches the burn kernel until `duration` has passed (at least once for a
  // positive duration), adapting its iteration count towards 50 ms a launch.
  virtual Result<void, std::string> run_burn_kernel(std::chrono::nanoseconds duration) = 0;
};

inline constexpr std::uint64_t kMiB = 1ull << 20;
inline constexpr std::uint64_t kTestReserveBytes = 512 * kMiB;  // left free for the driver
inline constexpr std::uint64_t kMinTestBudgetBytes = 64 * kMiB;
inline constexpr std::uint64_t kMaxChunkBytes = 1024 * kMiB;
inline constexpr std::uint64_t kBurnGridLimit = 262144;  // burn output of 256 MiB
inline constexpr std::uint32_t kBurnBlocksPerSm = 8;
inline constexpr std::uint32_t kMemoryBlocksPerSm = 16;
inline constexpr std::uint32_t kThreadsPerBlock = 256;
inline constexpr std::uint32_t kInitialBurnIterations = 256;
inline constexpr std::uint32_t kMaxBurnIterations = 4194304;

// "GPU-xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx" in lower case.
std::string format_cuda_uuid(const gpu::cuda::CUuuid& uuid);

// The burn iteration count after a launch of `seconds`: scaled towards 50 ms a
// launch by at most 4 either way, at least 1, at most 4,194,304.
std::uint32_t next_burn_iterations(std::uint32_t current, double seconds);

// Opens a session on the device whose UUID equals `gpu_uuid` ignoring ASCII case.
// Burn-in sessions hold only the burn buffers; the others also take the free VRAM
// less 512 MiB in chunks of at most 1 GiB.
Result<std::unique_ptr<GpuTestSession>, std::string> open_cuda_test_session(const gpu::CudaDriverOutcome& driver,
                                                                            std::string_view gpu_uuid, bool burn_in);

}  // namespace gpuz::reintegration
