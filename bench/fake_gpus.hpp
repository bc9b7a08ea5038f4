// The GPUs the benchmarks measure against: a state file for the stand-in NVML
// library with `count` busy data-centre GPUs, named by GPUZ_FAKE_NVML_STATE.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

namespace gpuz::bench {

// Writes the state file under the temporary folder and points the stand-in at it;
// the path is returned so the benchmark can remove it.
inline std::filesystem::path install_fake_gpus(unsigned count) {
  auto dir = std::filesystem::temp_directory_path() / ("gpuz-bench-nvml-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  nlohmann::json gpus = nlohmann::json::array();
  for (unsigned i = 0; i < count; ++i) {
    gpus.push_back({{"uuid", "GPU-bench-" + std::to_string(i)},
                    {"name", "NVIDIA H100 80GB HBM3"},
                    {"pci_bus_id", "00000000:" + std::to_string(10 + i) + ":00.0"},
                    {"memory", {{"total", 80ull << 30}, {"used", 3ull << 30}}},
                    {"utilization", {{"gpu", 40 + i}, {"memory", 10}}},
                    {"temperature", 50 + i},
                    {"power_usage_mw", 350000 + i},
                    {"power_limit_mw", 700000},
                    {"enforced_power_limit_mw", 700000},
                    {"clocks", {{"sm", 1980}}},
                    {"throttle_reasons", 0},
                    {"ecc", {{"corrected_aggregate", 0}, {"uncorrected_aggregate", 0}}},
                    {"retired_pages", {{"single_bit", 0}, {"double_bit", 0}, {"pending", 0}}},
                    {"pcie_replay_counter", 0}});
  }
  auto path = dir / "state.json";
  std::ofstream(path) << nlohmann::json{{"gpus", gpus}}.dump();
  ::setenv("GPUZ_FAKE_NVML_STATE", path.c_str(), 1);
  return dir;
}

}  // namespace gpuz::bench
