// The engine a benchmark session launched, reached through the runtime that
// runs it: a container through the Docker engine, or, on a node that runs its
// engines as host processes, the process workload through the process runtime's
// own table. Either way a session watches it, reads its recent output, checks
// that it still runs after each run and takes it away at the end.
#pragma once

#include "base/sync.hpp"
#include "benchmark/run/side_tasks.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace gpuz::benchmark {

inline constexpr int kBenchEngineStopGraceSeconds = 30;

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
  // Stops the engine with `stop_grace_seconds` of grace, then removes it. True
  // once it is gone (also when it was gone before); false when the removal
  // failed or could not be asked for.
  virtual awaitable<bool> take_away(std::string id, int stop_grace_seconds) const = 0;
  awaitable<bool> take_away(std::string id) const { return take_away(std::move(id), kBenchEngineStopGraceSeconds); }
  // Takes away every engine a launch named `launch_name` created, found by its
  // name ("{launch_name}-{stamp}"): for a launch given up before it answered with
  // its engine. The ids of those now gone; none where engines are not found by
  // name.
  virtual awaitable<std::vector<std::string>> take_away_launched(std::string launch_name,
                                                                 int stop_grace_seconds) const {
    (void)launch_name;
    (void)stop_grace_seconds;
    co_return std::vector<std::string>{};
  }
};

std::shared_ptr<const BenchEngineAccess> docker_bench_engine(BenchDockerConnect connect);
std::shared_ptr<const BenchEngineAccess> process_bench_engine();

// Every engine container of a benchmark session is named so; none outlives its
// session by design.
inline constexpr std::string_view kBenchEngineNamePrefix = "bench-infer-";

// The launches of this node's sessions whose engine may still run, one a line in
// "{runtime_dir}/bench-engines": the launch name, noted just before the launch,
// then with the container it made as soon as Docker created it, before it starts
// and loads its model ("{launch_name} {id}"; a launch that tried again on another
// port has a line for each container); forgotten once the session's clean-up is
// over. An engine outlives its session only when its process ended without that
// clean-up (killed, or stopped past its bound), and the next process finds it
// here. The file is read as an input (no link, no FIFO, a size cap); one that
// cannot be read is said and then replaced. File work: the blocking pool.
void note_bench_launch(const std::filesystem::path& runtime_dir, const std::string& launch_name);
// Gives the launch's line without a container this one, or adds a line for it;
// nothing when the line is there already.
void note_bench_engine(const std::filesystem::path& runtime_dir, const std::string& launch_name,
                       const std::string& container_id);
// The one line of this launch and container; `container_id` empty: the line of
// the launch that made none.
void forget_bench_launch(const std::filesystem::path& runtime_dir, const std::string& launch_name,
                         const std::string& container_id);

// At the start of a worker, before any session: removes by force the container
// each launch of the ledger made (an engine an earlier process left, with the
// GPUs it claimed), logging each, and forgets the lines settled. Containers of
// other nodes on the same Docker engine are not touched, even one named like a
// launch of the ledger: a launch noted without its container (killed as Docker
// created it, or a line of an earlier version) has its look-alikes named in the
// log and left, and its line kept, so that every start names them again until
// they are gone. A line whose removal was refused is kept for the next start; a
// line whose container no longer exists goes. The number removed; none when
// Docker cannot be reached (the ledger is then kept whole).
awaitable<std::size_t> remove_leftover_bench_engines(std::filesystem::path runtime_dir, BenchDockerConnect connect);

// The last `lines` lines of `text` (a last line without "\n" counts).
std::string last_lines(std::string_view text, std::size_t lines);

}  // namespace gpuz::benchmark
