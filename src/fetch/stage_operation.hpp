// The shared record of one running stage operation as its transfers see it: whether
// it still admits work (and how many transfers run under it), the operator's
// cancel flag, its pacer, its budget of concurrent HTTP connections and the extra
// sources the controller added while it runs.
#pragma once

#include "base/poison.hpp"
#include "base/result.hpp"
#include "base/sync.hpp"
#include "cache/copy_report.hpp"
#include "cache/locks/target_lock.hpp"
#include "fetch/model_records.hpp"
#include "fetch/payloads.hpp"
#include "traffic/pacer.hpp"

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace gpuz::fetch {

// Concurrent HTTP connections of one operation. A download takes one connection
// (waiting while all are in use), may then take several more at once only when
// they all fit, and gives back what it took when it ends.
class ConnectionBudget {
 public:
  // A capacity of 0 counts as 1.
  explicit ConnectionBudget(std::uint64_t capacity);

  // Waits until one connection is free and takes it.
  awaitable<void> take_one();
  // Takes `n` more connections when in-use plus `n` stays within the capacity,
  // else none; true when taken.
  bool try_take(std::uint64_t n);
  // Gives `n` connections back (in-use never below 0) and wakes the waiters.
  void give_back(std::uint64_t n);
  // Capacity minus in-use, not below 0.
  std::uint64_t free() const;
  std::uint64_t capacity() const;
  std::uint64_t in_use() const;
  // A new capacity (0 counts as 1); waiting downloads look again.
  void set_capacity(std::uint64_t capacity);

 private:
  mutable std::mutex m_;
  std::uint64_t capacity_;
  std::uint64_t in_use_ = 0;
  Notify changed_;
};

class StageOperation;

// Held while one admitted transfer runs: the operation counts it as running.
class TransferAdmission {
 public:
  explicit TransferAdmission(std::shared_ptr<StageOperation> op);
  TransferAdmission(TransferAdmission&&) noexcept = default;
  TransferAdmission& operator=(TransferAdmission&&) noexcept;
  TransferAdmission(const TransferAdmission&) = delete;
  TransferAdmission& operator=(const TransferAdmission&) = delete;
  ~TransferAdmission();

  const std::shared_ptr<StageOperation>& operation() const { return op_; }

 private:
  void release();
  std::shared_ptr<StageOperation> op_;
};

// What an operation writes: one repository in one storage. The same pair keys the
// repository's write lock.
struct StageTarget {
  std::string repo_id;
  StorageTarget storage = StorageTarget::Primary;
  bool operator==(const StageTarget&) const = default;
};

cache::ModelTarget model_target_of(const StageTarget& target);

// Running until the operation ends: finished once its command (or the cleanup of an
// abandoned command) ended it, abandoned when nothing could clean it up.
enum class StageOperationState { Running, Finished, Abandoned };

class StageOperation : public std::enable_shared_from_this<StageOperation> {
 public:
  StageOperation(std::shared_ptr<traffic::TransferPacer> pacer, std::uint64_t max_connections,
                 StageTarget target = {});

  const StageTarget& target() const { return target_; }

  // The registered form of `admit_transfer` for any unit of blocking work.
  Result<TransferAdmission, std::string> begin_work() { return admit_transfer(); }
  // Completes once the operation was cancelled.
  awaitable<void> cancelled();
  // Completes once no admitted work runs any more.
  awaitable<void> wait_idle();
  // Keeps the target's write lock until `finish`.
  void hold_target_lock(cache::ModelTargetGuard guard);
  // Unregisters `operation_id` when it still names this very object, releases the
  // target lock, then marks the operation finished.
  void finish(const std::string& operation_id);
  // Marks the operation abandoned: it stays registered and keeps its lock.
  void abandon();
  StageOperationState state() const;
  // Completes once the state is no longer running, with that state.
  awaitable<StageOperationState> wait_ended();

  // Admits one more transfer while the operation is active; the cancellation text
  // once it was cancelled.
  Result<TransferAdmission, std::string> admit_transfer();
  // Ends admission and raises the cancel flag (once; later calls change nothing).
  void cancel();
  // Read without waiting by every long-running step.
  bool is_cancelled() const { return cancelled_.load(std::memory_order_acquire); }
  // The flag itself, for blocking work that reads it between blocks.
  std::shared_ptr<const std::atomic<bool>> cancel_flag() const {
    return std::shared_ptr<const std::atomic<bool>>(shared_from_this(), &cancelled_);
  }
  bool is_active() const;
  std::uint64_t running_transfers() const;

  const std::shared_ptr<traffic::TransferPacer>& pacer() const { return pacer_; }
  ConnectionBudget& connections() { return *connections_; }
  const std::shared_ptr<ConnectionBudget>& connection_budget() const { return connections_; }

  // Sources the controller added ("cmd:extend_stage_sources"), as JSON records.
  void add_extra_sources(std::vector<nlohmann::ordered_json> sources);
  // Appends each source unless an equal one is already listed (any origin equals
  // any origin, peers compare by base URL, upstreams by URL); the number appended.
  std::size_t add_new_extra_sources(const std::vector<nlohmann::ordered_json>& sources);
  std::vector<nlohmann::ordered_json> extra_sources() const;

 private:
  friend class TransferAdmission;
  struct Admission {
    bool active = true;
    std::uint64_t running = 0;
  };
  mutable PoisonMutex<Admission> admission_;
  std::atomic<bool> cancelled_{false};
  Notify cancel_signal_;
  Notify work_signal_;
  StageTarget target_;
  mutable std::mutex lock_slot_m_;
  cache::ModelTargetGuard lock_slot_;
  mutable std::mutex state_m_;
  StageOperationState state_ = StageOperationState::Running;
  Notify finish_signal_;
  std::shared_ptr<traffic::TransferPacer> pacer_;
  std::shared_ptr<ConnectionBudget> connections_;
  mutable std::mutex sources_m_;
  std::vector<nlohmann::ordered_json> extra_sources_;
};

// The operations registered by their running "cmd:stage_resources", by operation
// id. A holder that failed while holding it leaves it unavailable for good.
class StageOperationRegistry {
 public:
  enum class Registered { Inserted, AlreadyRunning, Unavailable };
  Registered register_operation(const std::string& id, std::shared_ptr<StageOperation> op);
  // Nothing when the id is unknown or the registry is unavailable.
  std::shared_ptr<StageOperation> find(const std::string& id);
  // Removes the entry only when it maps `id` to this very object.
  void unregister(const std::string& id, const StageOperation* op);
  // Every registered operation in ascending byte order of id; none when unavailable.
  std::vector<std::pair<std::string, std::shared_ptr<StageOperation>>> snapshot();
  // Whether a registered operation writes `target`; none when unavailable.
  std::optional<bool> writes_target(const StageTarget& target);
  // Runs `fn` under the registry's lock (tests poison it this way).
  void with_entries(const std::function<void(std::map<std::string, std::shared_ptr<StageOperation>>&)>& fn);

 private:
  PoisonMutex<std::map<std::string, std::shared_ptr<StageOperation>>> entries_;
};

StageOperationRegistry& stage_operations();

}  // namespace gpuz::fetch
