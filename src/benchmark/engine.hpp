// The engine a benchmark session launched, reached through the runtime that
// runs it: a container through the Docker engine, or, on a node that runs its
// engines as host processes, the process workload through the process runtime's
// own table. Either way a session watches it, reads its recent output, checks
// that it still runs after each run and takes it away at the end.
#pragma once

#include "base/sync.hpp"
#include "benchmark/run/side_tasks.hpp"

#include <memory>
#include <optional>
#include <string>

namespace gpuz::benchmark {

class BenchEngineAccess {
 public:
  virtual ~BenchEngineAccess() = default;
  // Sends one `EngineExit` once the engine no longer runs, looking every `period`
  // (the first look one period after the start); never sends while it runs.
  virtual awaitable<void> watch(std::string id, Sender<EngineExit> tx, Clock::duration period) const = 0;
  // The engine's recent output (the last 200 lines, as their `log_tail`);
  // nothing when it cannot be read or is empty.
  virtual awaitable<std::optional<std::string>> recent_logs(std::string id) const = 0;
  // True when the engine is known to be gone or stopped; false while it runs and
  // when its runtime cannot be asked at all.
  virtual awaitable<bool> gone(std::string id) const = 0;
  // How the engine ended, as the watcher would report it; nothing while it runs,
  // when it cannot be asked, or when the answer says nothing of its state.
  virtual awaitable<std::optional<EngineExit>> ended(std::string id) const = 0;
  // Stops the engine with a 30 s grace, then removes it; failures are ignored.
  virtual awaitable<void> take_away(std::string id) const = 0;
};

std::shared_ptr<const BenchEngineAccess> docker_bench_engine(BenchDockerConnect connect);
std::shared_ptr<const BenchEngineAccess> process_bench_engine();

// The last `lines` lines of `text` (a last line without "\n" counts).
std::string last_lines(std::string_view text, std::size_t lines);

}  // namespace gpuz::benchmark
