// Drives the stand-in CUDA driver library (tests/fakes/cuda): where its builds are,
// a state file read at every cuInit, and the log of the context, allocation and
// copy calls it received.
#pragma once

#include <nlohmann/json.hpp>

#include <map>
#include <string>
#include <vector>

namespace gpuz::test {

// Folder of one build: "lib" (complete) or "nodtoh" (no device-to-host copy). Each
// holds a "libcuda.so.1".
std::string fake_cuda_dir(const std::string& variant = "lib");
std::string fake_cuda_library(const std::string& variant = "lib");

// A private state file and call log, named to the stand-in through its environment
// variables for as long as the object lives (also for child processes through
// `env()`).
class FakeCuda {
 public:
  FakeCuda();
  ~FakeCuda();
  FakeCuda(const FakeCuda&) = delete;
  FakeCuda& operator=(const FakeCuda&) = delete;

  void write(const nlohmann::json& state);
  // Every logged call so far, one object per call: {"fn", "device", "result"} and
  // "bytes" for allocations and copies.
  std::vector<nlohmann::json> calls() const;
  // The logged calls of these entry points only, in order.
  std::vector<nlohmann::json> calls_of(const std::vector<std::string>& fns) const;

  const std::string& dir() const { return dir_; }
  std::map<std::string, std::string> env() const;

 private:
  std::string dir_;
  std::string state_path_;
  std::string log_path_;
};

}  // namespace gpuz::test
