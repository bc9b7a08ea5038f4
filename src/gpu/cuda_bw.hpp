// Host-to-device and device-to-host copy bandwidth of each GPU, measured inside the
// worker through the CUDA driver, with the PCIe link the GPU reports while copying.
// A slow link (a card in the wrong slot, a riser running at a lower generation)
// shows up here long before it shows up in inference throughput.
#pragma once

#include "base/runtime.hpp"
#include "gpu/gpu_backend.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace gpuz::gpu {

// One GPU to measure: its index and its PCI bus id as the GPU backend reports it.
struct BandwidthTarget {
  std::uint64_t index = 0;
  std::string pci_bus_id;
  bool operator==(const BandwidthTarget&) const = default;
};

// The outcome for one target: both figures when the whole test succeeded, else the
// error; the link pair holds the highest generation and the highest width read
// during the warm-up copies, each taken separately.
struct GpuBandwidthResult {
  std::uint64_t index = 0;
  std::optional<double> h2d_gbps;
  std::optional<double> d2h_gbps;
  std::optional<std::string> error_text;
  std::optional<PcieLink> link_under_load;
};

using BandwidthOutcome = Result<std::vector<GpuBandwidthResult>, std::string>;

// Each copy moves one buffer of this size; neither buffer is initialised.
inline constexpr std::size_t kBandwidthBufferBytes = 268435456;
inline constexpr int kWarmupCopies = 3;
inline constexpr int kTimedCopies = 20;

// The bus id in the form used to match NVML's id with CUDA's: trimmed, lower case,
// a four-digit domain ("00000000:3B:00.0" and "0000:3b:00.0" agree).
std::string cuda_pci_bus_id(std::string_view bus_id);

// The figure of the timed copies: decimal GB/s over `seconds`, to one decimal
// (halves away from zero).
double timed_copies_gbps(double seconds);

// Folds one reading of the GPU's current link into the record.
void sample_link_under_load(const GpuBackend& backend, std::uint64_t index, std::optional<PcieLink>& record);

// The blocking body: opens the driver library, measures every target in order and
// closes the library. Whole-run failures (no library, a missing entry point, the
// driver's initialisation or device count failing) give one text and no results.
BandwidthOutcome run_cuda_bandwidth_test(const std::vector<BandwidthTarget>& targets, const GpuBackend& backend);
// The same with the driver library taken from the named file.
BandwidthOutcome run_cuda_bandwidth_test_from(const std::string& library_file,
                                              const std::vector<BandwidthTarget>& targets,
                                              const GpuBackend& backend);

// Runs the test as one job on the blocking pool and waits for it.
awaitable<BandwidthOutcome> measure_pcie_bandwidth(std::vector<BandwidthTarget> targets, SharedGpuBackend backend);

}  // namespace gpuz::gpu
