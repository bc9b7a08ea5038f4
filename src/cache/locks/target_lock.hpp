// One write lock per model repository target, shared by every writer of the
// process (model import, staging, cache deletions): two writers never work on the
// same repository at once, writers of different repositories never wait for each
// other. Locks are made on demand and forgotten once nobody holds them.
#pragma once

#include "base/poison.hpp"
#include "base/result.hpp"
#include "base/runtime.hpp"

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace gpuz::cache {

enum class ModelTargetKind : std::uint8_t { Primary = 0, Shared = 1 };

struct ModelTarget {
  std::string name;  // repository id ("org/name") or a private model's handle
  ModelTargetKind kind = ModelTargetKind::Primary;
};

// "primary" or "shared", NUL, the name as given (no normalisation).
std::string model_target_key(const ModelTarget& target);

class TargetLockState;

// Holding the target: releasing it (dropping the guard) hands the lock to the
// next waiter in arrival order. A guard keeps its lock alive and may be stored
// inside another object.
class ModelTargetGuard {
 public:
  ModelTargetGuard() = default;
  explicit ModelTargetGuard(std::shared_ptr<TargetLockState> s) : s_(std::move(s)) {}
  ModelTargetGuard(ModelTargetGuard&&) noexcept = default;
  ModelTargetGuard& operator=(ModelTargetGuard&& o) noexcept;
  ModelTargetGuard(const ModelTargetGuard&) = delete;
  ModelTargetGuard& operator=(const ModelTargetGuard&) = delete;
  ~ModelTargetGuard() { release(); }
  bool held() const { return static_cast<bool>(s_); }
  void release();

 private:
  std::shared_ptr<TargetLockState> s_;
};

// A handle to the one live lock of a target.
class ModelTargetLock {
 public:
  explicit ModelTargetLock(std::shared_ptr<TargetLockState> s) : s_(std::move(s)) {}
  // A lock of its own, in no registry (for a right that is not a repository's):
  // one holder at a time, waiters served in arrival order.
  static ModelTargetLock standalone();
  // Waits without limit, in arrival order. A wait that is given up (its task
  // aborted) leaves the queue; a hand-over it missed goes to the next waiter.
  awaitable<ModelTargetGuard> lock() const;
  // The lock only when it is free and nobody queues for it; never waits.
  std::optional<ModelTargetGuard> try_lock() const;
  bool same_lock_as(const ModelTargetLock& o) const { return s_ == o.s_; }

 private:
  std::shared_ptr<TargetLockState> s_;
};

class ModelTargetLockRegistry {
 public:
  using Entries = std::unordered_map<std::string, std::weak_ptr<TargetLockState>>;

  // The live lock of the target, made when none is alive. Entries of locks nobody
  // holds any more are dropped first, whatever the key. Fails for good with "model
  // target lock registry is unavailable" once a holder of the registry failed
  // while it held it.
  Result<ModelTargetLock, std::string> acquire(const ModelTarget& target);

  // Runs `look` over the entries under the registry's lock (for checks and
  // diagnostics); an exception escaping it leaves the registry unavailable.
  void with_entries(const std::function<void(const Entries&)>& look);

 private:
  PoisonMutex<Entries> entries_;
};

// The process-wide registry, made on first use.
ModelTargetLockRegistry& model_target_locks();

// `acquire` on the process-wide registry.
Result<ModelTargetLock, std::string> acquire_model_target_lock(const ModelTarget& target);

}  // namespace gpuz::cache
