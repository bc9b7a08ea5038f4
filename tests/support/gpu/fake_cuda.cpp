#include "support/gpu/fake_cuda.hpp"

#include "support/process/process.hpp"
#include "support/build_paths.hpp"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace gpuz::test {

namespace {
constexpr const char* kCudaStateEnv = "GPUZ_FAKE_CUDA_STATE";
constexpr const char* kLogEnv = "GPUZ_FAKE_CUDA_LOG";
}  // namespace

std::string fake_cuda_dir(const std::string& variant) {
  return gpuz::test::binary_dir() + "/tests/fakes/cuda/" + variant;
}

std::string fake_cuda_library(const std::string& variant) { return fake_cuda_dir(variant) + "/libcuda.so.1"; }

FakeCuda::FakeCuda() {
  dir_ = make_temp_dir();
  state_path_ = dir_ + "/cuda-state.json";
  log_path_ = dir_ + "/cuda-calls.jsonl";
  ::setenv(kCudaStateEnv, state_path_.c_str(), 1);
  ::setenv(kLogEnv, log_path_.c_str(), 1);
  // Starts from an empty object, so the state file exists before the driver first looks for it.
  write(nlohmann::json::object());
}

FakeCuda::~FakeCuda() {
  ::unsetenv(kCudaStateEnv);
  ::unsetenv(kLogEnv);
  // The error code overload keeps a failed cleanup from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

void FakeCuda::write(const nlohmann::json& state) {
  // The inner scope closes the stream before the rename, which swaps the file in one step, so a
  // reader does not catch it mid-write.
  std::string tmp = state_path_ + ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << state.dump(2);
    if (!out) throw std::runtime_error("cannot write " + tmp);
  }
  std::filesystem::rename(tmp, state_path_);
}

std::vector<nlohmann::json> FakeCuda::calls() const {
  std::vector<nlohmann::json> out;
  // A log not yet created fails to open, the loop reads nothing and the result is empty.
  std::ifstream in(log_path_);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty()) out.push_back(nlohmann::json::parse(line));
  }
  return out;
}

std::vector<nlohmann::json> FakeCuda::calls_of(const std::vector<std::string>& fns) const {
  std::vector<nlohmann::json> out;
  for (auto& c : calls()) {
    if (std::find(fns.begin(), fns.end(), c["fn"].get<std::string>()) != fns.end()) out.push_back(c);
  }
  return out;
}

std::map<std::string, std::string> FakeCuda::env() const { return {{kCudaStateEnv, state_path_}, {kLogEnv, log_path_}}; }

::testing::AssertionResult measured_at_rate(double measured_gbps, double configured_gbps) {
  // For a configured 10 GB/s, figures from 6 to 10.2 pass; the 2% above absorbs timing error.
  if (measured_gbps <= configured_gbps * 1.02 && measured_gbps >= configured_gbps * 0.6) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "measured " << measured_gbps << " GB/s for a copy configured at "
                                       << configured_gbps << " GB/s (expected within 60-102% of it)";
}

}  // namespace gpuz::test
