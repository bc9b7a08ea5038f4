// The records a benchmark session shares between the `bench` command handlers
// and the session task: the connection's registry of running sessions, the
// cancellation handles through which the cancel commands and the shutdown reach a
// running pipeline, the completion a cancelling command waits on, the one-shot
// start signal, and the process-wide set of GPUs that benchmarks hold.
#pragma once

#include "base/poison.hpp"
#include "base/sync.hpp"
#include "base/task.hpp"

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace gpuz::benchmark {

inline constexpr std::string_view kBenchRegistryUnavailable = "benchmark run registry is unavailable";

// How the cancel commands and the shutdown reach a running pipeline.
struct BenchSessionControl {
  // One stored permit: a wake while the pipeline is busy is seen at its next wait,
  // and several wakes before it count as one.
  Signal wake;
  // Runs to cancel by `resultId`; the set only grows.
  PoisonMutex<std::set<std::int64_t>> cancelled_results;
  // Every run of the session is to be cancelled; never cleared.
  std::atomic<bool> cancel_all{false};

  // Adds `result_id` to the cancelled runs (nothing when the set's lock is
  // poisoned) and wakes the pipeline once.
  void cancel_result(std::int64_t result_id);
  // Whether the run is to be cancelled: the cancel-all flag, or its id in the set
  // (a poisoned set counts as not cancelled).
  bool run_cancelled(std::int64_t result_id);
};

// Cancels every run of the session: sets the cancel-all flag and wakes the
// pipeline once.
void cancel_bench_run(BenchSessionControl& control);

// The end of a session task, for a command that waits for it.
struct BenchSessionDone {
  Notify wake;  // wakes every current waiter
  std::atomic<bool> done{false};

  // Sets the flag, then wakes every waiter.
  void finish();
  // Returns once the flag is set. The ticket is taken before the flag is read, so
  // a finish between the read and the wait is not missed.
  awaitable<void> wait();
};

// The one-shot start of a session task: the command keeps the sender, the task
// the receiver. It carries no value.
struct BenchStartSignal {
  class Sender {
   public:
    explicit Sender(gpuz::Sender<std::monostate> tx) : tx_(std::move(tx)) {}
    // False when the task has already let go of its receiver.
    bool send();

   private:
    gpuz::Sender<std::monostate> tx_;
  };
  class Receiver {
   public:
    explicit Receiver(gpuz::Receiver<std::monostate> rx) : rx_(std::move(rx)) {}
    // True when started; false when the sender went without a signal.
    awaitable<bool> wait();

   private:
    gpuz::Receiver<std::monostate> rx_;
  };
  static std::pair<Sender, Receiver> make();
};

// The GPU ids claimed by running benchmark sessions, for the whole process.
using BenchGpuSet = PoisonMutex<std::set<std::int64_t>>;
BenchGpuSet& bench_gpu_set();

// The GPUs one session claimed. Released once, when its owner lets it go (the
// session task ends, or never starts).
class BenchGpuClaim {
 public:
  BenchGpuClaim() = default;
  BenchGpuClaim(BenchGpuClaim&& o) noexcept : ids_(std::move(o.ids_)), held_(std::exchange(o.held_, false)) {}
  BenchGpuClaim& operator=(BenchGpuClaim&& o) noexcept;
  BenchGpuClaim(const BenchGpuClaim&) = delete;
  BenchGpuClaim& operator=(const BenchGpuClaim&) = delete;
  ~BenchGpuClaim() { release(); }

  const std::vector<std::int64_t>& gpu_ids() const { return ids_; }
  // Removes the ids from the set (nothing when its lock is poisoned); only the
  // first call does anything.
  void release();

  // Claims every id, or none: nothing when one of them is already claimed or the
  // set's lock is poisoned (the session is then answered "gpu_busy"). An empty
  // list claims nothing and always succeeds.
  static std::optional<BenchGpuClaim> claim(std::vector<std::int64_t> ids);

 private:
  explicit BenchGpuClaim(std::vector<std::int64_t> ids) : ids_(std::move(ids)), held_(true) {}
  std::vector<std::int64_t> ids_;
  bool held_ = false;
};

// One registered session.
struct BenchRunEntry {
  std::vector<std::pair<std::int64_t, std::int64_t>> runs;  // (benchmarkId, resultId), payload order
  std::shared_ptr<BenchSessionControl> control;
  std::shared_ptr<BenchSessionDone> done;
  TaskHandle task;  // only to wait for its end; dropping it does not stop the task
};

// The sessions of one controller connection, by session key (the first run's
// `resultId`).
using BenchRunRegistry = PoisonMutex<std::map<std::int64_t, BenchRunEntry>>;

// The session task's contract around its pipeline: wait for the start signal
// (none: end at once, the claim released); run `pipeline`; remove the session's
// entry (unless the registry's lock is poisoned), set done and wake every waiter;
// the claim is released as the task ends.
awaitable<void> run_bench_session_task(BenchStartSignal::Receiver start, BenchGpuClaim claim,
                                       std::shared_ptr<BenchRunRegistry> registry, std::int64_t session_key,
                                       std::shared_ptr<BenchSessionDone> done,
                                       std::function<awaitable<void>()> pipeline);

}  // namespace gpuz::benchmark
