// The two tasks beside a measured run: the collector that keeps a bounded tail
// of the harness's standard error for the failure text, and the watcher that
// reports once when the inference engine's container stops running.
#pragma once

#include "base/files.hpp"
#include "base/result.hpp"
#include "base/sync.hpp"
#include "workloads/docker_client.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace gpuz::benchmark {

inline constexpr std::size_t kBenchStderrReadChunk = 64 * 1024;
inline constexpr std::size_t kBenchStderrTailLimit = 16384;
inline constexpr std::size_t kBenchStderrTailKeep = 8192;

// The tail of the harness's standard error, fed with what the pipe gives.
// Lines end at "\n" (a "\r" before it goes too); each is kept with "\n"
// appended. Past 16384 bytes only the last 8192 are kept, from the first
// character start on. A line that is not UTF-8 ends the collection: what came
// before it stays, everything after it is read and discarded, so the harness is
// never stopped by a full or closed pipe.
class BenchStderrTail {
 public:
  void feed(std::string_view bytes);
  // The stream ended: a last line without "\n" still counts.
  void finish();
  const std::string& text() const { return tail_; }
  bool stopped() const { return stopped_; }

 private:
  void add_line(std::string_view line);
  void shorten_pending();
  std::string tail_;
  std::string pending_;  // the line not yet ended (at most its end, see shorten_pending)
  bool stopped_ = false;
};

// Closed, or dropped, once the harness has exited: from then on the error-stream
// collector reads without pausing, so that what the harness wrote last is read at
// once. Nothing is sent through it.
using BenchOutputPaceEnd = ReplySlot<bool>;

// `collect_bench_stderr`: reads the pipe to its end; the collected tail (what was
// collected before a read error, when one happens). With `pace_end`, it pauses
// between reads while the harness writes (see pipe_reader.hpp) until that closes.
awaitable<std::string> collect_bench_stderr(UniqueFd err,
                                            std::optional<BenchOutputPaceEnd::Receiver> pace_end = std::nullopt);

// The engine watcher's one message.
struct EngineExit {
  std::optional<std::int64_t> exit_code;
  bool oom_killed = false;
  bool operator==(const EngineExit&) const = default;
};

// Opens a Docker client; the local defaults unless a caller hands in another.
using BenchDockerConnect = std::function<Result<std::shared_ptr<const DockerClient>, std::string>()>;
BenchDockerConnect local_bench_docker();

inline constexpr std::chrono::seconds kBenchEngineWatchPeriod{5};

// What an inspection record says about a stopped container; nothing when it
// has no state or its `Running` is true.
std::optional<EngineExit> engine_exit_of_inspection(const Json& inspection);

// `watch_bench_engine`: inspects the container every `period` (the first one
// `period` after the start); failed inspections and records without a state are
// ignored. Once the container is not running (or its state lacks `Running`) it
// sends one `EngineExit` and ends. A client that cannot be opened ends it at once
// with nothing sent, which the receiver sees as the channel closing.
awaitable<void> watch_bench_engine(std::string container_id, Sender<EngineExit> tx,
                                   BenchDockerConnect connect = local_bench_docker(),
                                   Clock::duration period = kBenchEngineWatchPeriod);

}  // namespace gpuz::benchmark
