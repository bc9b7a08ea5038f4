// Engine processes on a process-runtime node: how one is started (its
// environment, its own process group, its captured output) and the three forms of
// its GPU selection.
#pragma once

#include "base/process.hpp"
#include "base/result.hpp"
#include "base/runtime.hpp"

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace gpuz::workloads {

// Everything needed to start, and later start again, one engine process.
struct ProcessSpawnRequest {
  std::string program;
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env;
  std::string gpus;  // the GPU list text; becomes CUDA_VISIBLE_DEVICES
};

inline constexpr std::size_t kOutputRingCapacity = 262144;
inline constexpr std::size_t kOutputReadChunk = 4096;

// The last 256 KiB an engine wrote to either stream, oldest first. A chunk is
// appended whole under the lock, so readers never see half of one.
class OutputRing {
 public:
  void append(std::string_view chunk);
  std::string bytes() const;
  // Called by each stream's reader when that stream reaches its end.
  void stream_ended();
  std::size_t ended_streams() const;

 private:
  mutable std::mutex m_;
  std::deque<char> data_;
  std::size_t ended_ = 0;
};

// The ring as text, invalid UTF-8 replaced by U+FFFD.
std::string read_output_ring(const OutputRing& ring);

// Waits, at most `limit`, until the readers of both streams have taken everything an
// ended engine wrote: its exit can be seen before the last lines are read from the pipes.
awaitable<void> wait_for_output_end(const OutputRing& ring, std::chrono::milliseconds limit);

// The running engine process. Dropping it neither kills nor signals the process.
class EngineChild : public ReapedChild {
 public:
  using ReapedChild::ReapedChild;
};

struct SpawnedEngine {
  std::shared_ptr<EngineChild> child;
  std::shared_ptr<OutputRing> output;
};

// The errors of the process runtime's own steps.
struct ProcessRuntimeError {
  enum class Kind { Io, Encoding, Spawn };
  Kind kind = Kind::Io;
  std::string message;  // the whole text shown to the operator
  // The error-kind code the launch paths report with it.
  std::uint8_t kind_code() const { return kind == Kind::Io ? 10 : kind == Kind::Encoding ? 0 : 6; }
};

// The engine's environment built from the worker's own (`worker_env`, every
// "NAME=value" entry) and the request; pure so the rules can be checked alone.
std::map<std::string, std::string> engine_environment(const std::vector<std::string>& worker_env,
                                                      const ProcessSpawnRequest& req);

// Starts the engine in a process group of its own, with the environment above and
// both output streams copied into one ring by two reader tasks.
Result<SpawnedEngine, ProcessRuntimeError> spawn_process_engine(const ProcessSpawnRequest& req);

std::string gpu_list_text(const std::vector<std::int64_t>& gpu_ids);
std::vector<std::uint32_t> parse_gpu_list(std::string_view text);
// Records the GPUs of a process workload as held; an empty list records nothing.
void claim_process_gpus(std::string_view workload_id, std::string_view gpus);

}  // namespace gpuz::workloads
