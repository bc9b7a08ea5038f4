#include "support/gpu/fake_nvml.hpp"

#include "support/process/process.hpp"
#include "support/build_paths.hpp"

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace gpuz::test {

namespace {

constexpr const char* kNvmlStateEnv = "GPUZ_FAKE_NVML_STATE";
constexpr const char* kWriteLogEnv = "GPUZ_FAKE_NVML_WRITE_LOG";

// Modification times handed out to state files, one second apart, so that two
// writes within one clock tick still look different to the library.
std::atomic<long> g_next_mtime{1'000'000'000};

}  // namespace

std::string fake_nvml_dir(const std::string& variant) {
  return gpuz::test::binary_dir() + "/tests/fakes/nvml/" + variant;
}

std::string fake_nvml_library(const std::string& variant) { return fake_nvml_dir(variant) + "/libnvidia-ml.so.1"; }

// The index is appended as plain decimal digits, so index 3 gives bus id "00000000:13:00.0"; only
// 0 to 9 keep the bus field at two digits.
nlohmann::json fake_gpu_json(unsigned index) {
  // The constant is 64 bits wide because 80 * 2^30 bytes does not fit in 32 bits.
  const unsigned long long gib = 1ull << 30;
  return {
      {"uuid", "GPU-fake-" + std::to_string(index)},
      {"name", "NVIDIA H100 80GB HBM3"},
      {"pci_bus_id", "00000000:1" + std::to_string(index) + ":00.0"},
      {"serial", "1650923" + std::to_string(index)},
      {"memory", {{"total", 80 * gib}, {"used", 2 * gib}, {"reserved", 512ull << 20}}},
      {"utilization", {{"gpu", 37}, {"memory", 12}}},
      {"temperature", 45},
      {"power_usage_mw", 123456},
      {"power_limit_mw", 700000},
      {"enforced_power_limit_mw", 700000},
      {"power_limit_constraints_mw", {200000, 700000}},
      {"clocks", {{"sm", 1980}, {"graphics", 1980}, {"memory", 2619}}},
      {"max_clocks", {{"sm", 1980}, {"graphics", 1980}, {"memory", 2619}}},
      {"compute_capability", {9, 0}},
      {"throttle_reasons", 0},
      {"ecc", {{"corrected_aggregate", 0}, {"uncorrected_aggregate", 0}}},
      {"retired_pages", {{"single_bit", 0}, {"double_bit", 0}, {"pending", 0}}},
      {"pcie_replay_counter", 0},
      {"pcie", {{"gen", 5}, {"gen_max", 5}, {"width", 16}, {"width_max", 16}}},
      {"fan_speed", 30},
      {"processes", nlohmann::json::array()},
  };
}

FakeNvml::FakeNvml() {
  dir_ = make_temp_dir();
  state_path_ = dir_ + "/nvml-state.json";
  write_log_path_ = dir_ + "/nvml-writes.jsonl";
  ::setenv(kNvmlStateEnv, state_path_.c_str(), 1);
  ::setenv(kWriteLogEnv, write_log_path_.c_str(), 1);
  // Puts a valid state with no GPUs in place, so a reader finds a file even before the test writes
  // one. The log is not created here.
  write_gpus({});
}

FakeNvml::~FakeNvml() {
  ::unsetenv(kNvmlStateEnv);
  ::unsetenv(kWriteLogEnv);
  // The error code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

void FakeNvml::write(const nlohmann::json& state) {
  std::string tmp = state_path_ + ".tmp";
  {
    // The inner block closes the stream before the times are set; a flush after that would replace
    // the chosen modification time.
    std::ofstream out(tmp, std::ios::trunc);
    out << state.dump(2);
    if (!out) throw std::runtime_error("cannot write " + tmp);
  }
  ::chmod(tmp.c_str(), 0644);
  // The shared counter gives each write its own second, across objects too: 1000000000, then
  // 1000000001.
  long t = g_next_mtime.fetch_add(1);
  timespec times[2] = {{t, 0}, {t, 0}};
  if (::utimensat(AT_FDCWD, tmp.c_str(), times, 0) != 0) throw std::runtime_error("utimensat failed");
  // The temporary file lies in the same directory, so the rename is a single replacement and a
  // reader sees either the old state or the complete new one.
  if (::rename(tmp.c_str(), state_path_.c_str()) != 0) throw std::runtime_error("rename failed");
}

void FakeNvml::write_gpus(const std::vector<nlohmann::json>& gpus) {
  write({{"driver_version", "550.54.15"}, {"gpus", gpus}});
}

// A log that does not exist yet yields an empty list; a non-empty line that is not valid JSON
// throws.
std::vector<nlohmann::json> FakeNvml::writes() const {
  std::vector<nlohmann::json> out;
  std::ifstream in(write_log_path_);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty()) out.push_back(nlohmann::json::parse(line));
  }
  return out;
}

std::map<std::string, std::string> FakeNvml::env() const {
  return {{kNvmlStateEnv, state_path_}, {kWriteLogEnv, write_log_path_}};
}

}  // namespace gpuz::test
