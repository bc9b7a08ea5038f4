// Which GPUs a PCIe bandwidth measurement may take: the requested ones that
// exist, and among them those already busy with other work.
#pragma once

#include "gpu/cuda_bw.hpp"
#include "gpu/gpu_records.hpp"

#include <cstdint>
#include <set>
#include <vector>

namespace gpuz::gpu {

// One target per requested index that names a GPU (repeats kept).
std::vector<BandwidthTarget> pcie_probe_select_gpus(const std::vector<GpuDetails>& details,
                                                    const std::vector<std::int64_t>& indices);
// The requested GPUs with more than 1024 MiB of memory in use.
std::set<std::uint64_t> pcie_probe_busy_gpus(const std::vector<GpuDetails>& details,
                                             const std::vector<std::int64_t>& indices);

}  // namespace gpuz::gpu
