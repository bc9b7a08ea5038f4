// The benchmark sessions alive in the process, whatever connection started them,
// for the end of the process: a termination signal cancels them all and gives
// each a bounded time to report its runs and take its engine away (an engine left
// running keeps its GPUs with nobody to stop it), then names every run whose
// completion was never sent.
#pragma once

#include "base/clock.hpp"
#include "base/sync.hpp"
#include "benchmark/payloads.hpp"
#include "benchmark/session.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace gpuz::benchmark {

// How long the end of the process waits for its benchmark sessions: long enough to
// kill a harness, send the completions and remove an engine, well below the 35 s a
// connection's end may give them.
inline constexpr std::chrono::seconds kBenchShutdownLimit{15};
// The stop grace of an engine taken away while the process ends: it is removed
// by force right after, so a longer grace only delays the end.
inline constexpr int kBenchShutdownStopGraceSeconds = 2;

class BenchSessionBook {
 public:
  struct Entry {
    std::shared_ptr<BenchSessionControl> control;
    std::mutex m;
    std::vector<std::pair<std::int64_t, std::int64_t>> unreported;  // (benchmarkId, resultId), under `m`
    // The engine the session launched and has not taken away yet, and its
    // launch's name; empty when none. Under `m`.
    std::string engine;
    std::string engine_launch;
  };

  // Lists a session; cancels it at once when the process is already ending.
  std::shared_ptr<Entry> enter(std::shared_ptr<BenchSessionControl> control, const std::vector<BenchRun>& runs);
  void leave(const std::shared_ptr<Entry>& entry);

  // Whether `stop_all` has begun; never cleared.
  bool ending() const { return ending_.load(); }
  // Completes once `stop_all` has begun (at once when it has).
  awaitable<void> wait_ending();

  // Cancels every listed session and waits up to `limit` for all of them to leave;
  // then logs each run of a session still running, whose completion was not sent,
  // and the engine such a session had not taken away.
  // The number of sessions still running.
  awaitable<std::size_t> stop_all(Clock::duration limit);

  std::size_t live() const;

 private:
  mutable std::mutex m_;
  std::vector<std::shared_ptr<Entry>> live_;  // under `m_`
  std::atomic<bool> ending_{false};
  Notify changed_;  // a session left, or the end began
};

// The process's book, where every session of the node is listed.
std::shared_ptr<BenchSessionBook> process_bench_sessions();

// One session's place in a book, for as long as it lives.
class LiveBenchSession {
 public:
  LiveBenchSession(std::shared_ptr<BenchSessionBook> book, std::shared_ptr<BenchSessionControl> control,
                   const std::vector<BenchRun>& runs);
  ~LiveBenchSession();
  LiveBenchSession(const LiveBenchSession&) = delete;
  LiveBenchSession& operator=(const LiveBenchSession&) = delete;

  // The completion of this run was handed on (or given up with its own warning).
  void reported(std::int64_t result_id);
  // The session's engine runs, launched as `launch`; until it is taken away, an
  // end of the process that cannot wait for it names it.
  void engine_launched(std::string id, std::string launch);
  void engine_taken_away();
  bool ending() const { return book_->ending(); }
  awaitable<void> wait_ending() const { return book_->wait_ending(); }

 private:
  std::shared_ptr<BenchSessionBook> book_;
  std::shared_ptr<BenchSessionBook::Entry> entry_;
};

// Stops every benchmark session of the process for its end (see `stop_all`).
awaitable<void> stop_bench_sessions_for_exit(Clock::duration limit = kBenchShutdownLimit);

}  // namespace gpuz::benchmark
