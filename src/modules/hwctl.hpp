// The `hwctl` command module: the full details of every GPU, and the GPU hardware
// writes (clock lock or release, power limit, persistence mode) the controller
// orders for benchmarks and throttling. All GPU access goes through the shared GPU
// backend; the module keeps no state. The write gate it relies on lives in
// gpu/nvml_write_gate.hpp.
#pragma once

#include "gpu/async_gpu_backend.hpp"
#include "module.hpp"

#include <array>
#include <optional>
#include <utility>

namespace gpuz {

inline constexpr std::string_view kHostNvidiaCommand = "cmd:host_nvidia";
inline constexpr std::string_view kApplyThrottlesCommand = "cmd:apply_throttles";
inline constexpr std::string_view kGpuDetailsCommand = "cmd:gpu_details";

// The clock every family of the "bench" target is locked at.
inline constexpr std::uint32_t kBenchClockMhz = 1200;

// What one command asks of one GPU.
struct ApplyRequest {
  std::optional<std::pair<std::uint32_t, std::uint32_t>> lock;  // (min, max) MHz
  std::optional<std::uint32_t> power_w;
  bool reset = false;
  bool operator==(const ApplyRequest&) const = default;
};

// True when the lower-cased name holds one of the families locked by "bench".
bool gpu_name_has_bench_family(std::string_view name);

// A number rounded half away from zero and clamped to 0..4294967295.
std::uint32_t round_clamp_u32(double value);

// The power limit to request for `watts` on a GPU with these details: none unless
// it is a finite number above 0; otherwise rounded and kept within the GPU's limits
// (the minimum applied last, so it wins over the maximum).
std::optional<std::uint32_t> clamp_power_request(const gpu::GpuDetails* details, double watts);

// Carries out the request step by step: reset, persistence and clock lock, power
// limit. The first failing step ends it with "could not {step}: {error}" followed by
// " — " and the write-gate reason when writes cannot work on this node.
awaitable<Result<void, std::string>> apply_request(const gpu::AsyncGpuBackend& gpu, std::uint32_t index,
                                                   ApplyRequest request);

// The status line: available with the GPU count and whether writes work, or
// unavailable without GPUs. Blocks on the GPU library.
ModuleStatus hwctl_status(const gpu::GpuBackend& backend);

// The command bodies; `process_runtime` refuses the two write commands.
awaitable<ModuleResult> handle_host_nvidia(const gpu::AsyncGpuBackend& gpu, Json payload, bool process_runtime);
awaitable<ModuleResult> handle_apply_throttles(const gpu::AsyncGpuBackend& gpu, Json payload, bool process_runtime);
awaitable<ModuleResult> handle_gpu_details(const gpu::AsyncGpuBackend& gpu);

class HwctlModule final : public Module {
 public:
  std::string_view name() const override { return "hwctl"; }
  std::span<const std::string_view> commands() const override { return kCommands; }
  awaitable<ModuleResult> handle(std::string_view command, Json payload, const ModuleContext& ctx) const override;
  ModuleStatus status(const ModuleContext& ctx) const override;

 private:
  static constexpr std::array<std::string_view, 3> kCommands = {kHostNvidiaCommand, kApplyThrottlesCommand,
                                                                kGpuDetailsCommand};
};

}  // namespace gpuz
