// Drives the stand-in CUDA driver library (tests/fakes/cuda): where its builds are,
// a state file read again whenever it changes, and the log of every call it
// received (both formats are described at the top of the stand-in's source).
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <map>
#include <string>
#include <vector>

namespace gpuz::test {

// Folder of one build: "lib" (complete), "nodtoh" (no device-to-host copy),
// "nouuidv2" (only the older UUID entry point), "noerrstr" (no error strings) or
// "nolaunch" (no kernel launch). Each holds a "libcuda.so.1".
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
  // the call's own details ("bytes" for allocations, frees and copies, ...).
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

// A copy rate the stand-in was configured with, as measured through it. The stand-in
// sleeps each copy's share of the rate, so a loaded machine can only make a copy
// slower, never faster: the figure must not exceed the rate, and may fall below it
// by the scheduler's delays. Tests configure rates far enough apart that a figure
// taken from the wrong GPU or direction falls outside these bounds.
::testing::AssertionResult measured_at_rate(double measured_gbps, double configured_gbps);

}  // namespace gpuz::test
