// Drives the stand-in NVIDIA management library (tests/fakes/nvml): where its
// builds are, a state file a test rewrites while the library or a daemon runs, and
// the log of the hardware writes the library received.
#pragma once

#include <nlohmann/json.hpp>

#include <map>
#include <string>
#include <vector>

namespace gpuz::test {

// Folder of one build of the stand-in: "lib" (complete), "partial" (an older
// library without the newer functions and the version-2 memory query) or "noinit"
// (no initialisation function). Each holds a "libnvidia-ml.so.1".
std::string fake_nvml_dir(const std::string& variant = "lib");
std::string fake_nvml_library(const std::string& variant = "lib");

// A healthy GPU description: an 80 GiB card with PCI bus id "00000000:1{index}:00.0"
// and UUID "GPU-fake-{index}"; tests change the keys they care about.
nlohmann::json fake_gpu_json(unsigned index);

// A private state file and write log, named to the stand-in through its
// environment variables for as long as the object lives (also for child processes
// through `env()`).
class FakeNvml {
 public:
  FakeNvml();
  ~FakeNvml();
  FakeNvml(const FakeNvml&) = delete;
  FakeNvml& operator=(const FakeNvml&) = delete;

  // Replaces the state file atomically; the new file always differs from the old
  // one in inode and modification time, so the library re-reads it on its next call.
  void write(const nlohmann::json& state);
  // A state with these GPUs and nothing else.
  void write_gpus(const std::vector<nlohmann::json>& gpus);

  // Every write the library logged so far, one object per call:
  // {"fn", "index", "uuid", "args", "result"}.
  std::vector<nlohmann::json> writes() const;

  const std::string& dir() const { return dir_; }
  const std::string& state_path() const { return state_path_; }
  const std::string& write_log_path() const { return write_log_path_; }
  // The variables that point a child process at this state and log.
  std::map<std::string, std::string> env() const;

 private:
  std::string dir_;
  std::string state_path_;
  std::string write_log_path_;
};

}  // namespace gpuz::test
