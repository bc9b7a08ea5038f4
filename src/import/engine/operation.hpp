// Import operations: the object an import's task, the registry and every command
// waiting for the import share, and the registry that admits one import per node.
// Cancellation is cooperative: a request only sets the flag and wakes waiters; the
// operation's task notices it and ends with its own outcome.
#pragma once

#include "base/clock.hpp"
#include "base/poison.hpp"
#include "base/sync.hpp"
#include "import/records.hpp"
#include "module.hpp"

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace gpuz::import {

// What an import ended with: its result as JSON, or its error.
using ImportOperationOutcome = Result<Json, ModuleError>;

class ModelImportOperation {
 public:
  explicit ModelImportOperation(gpuz::import::ImportModelFolderPayload request) : request_(std::move(request)) {}

  // The payload that created the operation, as validated.
  const gpuz::import::ImportModelFolderPayload& request() const { return request_; }
  bool cancelled() const { return cancelled_.load(); }
  // The outcome slot itself, for checks of how it is locked.
  PoisonMutex<std::optional<ImportOperationOutcome>>& outcome_slot() { return outcome_; }

 private:
  friend void request_import_cancel(ModelImportOperation& op);
  friend awaitable<void> wait_import_cancelled(ModelImportOperation& op);
  friend awaitable<ImportOperationOutcome> wait_import_outcome(ModelImportOperation& op);
  friend bool store_import_outcome(ModelImportOperation& op, ImportOperationOutcome outcome);
  friend void set_import_activity(const ModelImportOperation& op, std::string what);
  friend std::string import_activity(const ModelImportOperation& op);

  gpuz::import::ImportModelFolderPayload request_;
  std::atomic<bool> cancelled_{false};
  Notify cancel_notify_;
  PoisonMutex<std::optional<ImportOperationOutcome>> outcome_;
  Notify done_notify_;
  // What the import's blocking work is doing now, for an operator told it hangs.
  mutable std::mutex activity_mutex_;
  mutable std::string activity_;
};

using ModelImportOperations = std::map<std::string, std::shared_ptr<ModelImportOperation>>;

// What the registry's lock guards: an import and a deletion of the same folder
// then always see each other, and the later one is refused.
struct ModelImportRegistryState {
  // Operation id (as received) to operation; the import command keeps at most one entry.
  ModelImportOperations operations;
  // The folder (canonical path) whose units a deletion is removing now; deletions
  // run one at a time.
  std::optional<std::string> deleting;
};

struct ModelImportRegistry {
  PoisonMutex<ModelImportRegistryState> state;
};

// Sets the flag (once) and wakes every task waiting for it.
void request_import_cancel(ModelImportOperation& op);
// Completes once the operation is cancelled (at once when it already is).
awaitable<void> wait_import_cancelled(ModelImportOperation& op);
// A copy of the outcome once one is stored (at once when it already is).
awaitable<ImportOperationOutcome> wait_import_outcome(ModelImportOperation& op);
// Stores the outcome (the first one only, also into a slot whose earlier holder
// failed) and wakes its waiters; false when one was already stored.
bool store_import_outcome(ModelImportOperation& op, ImportOperationOutcome outcome);
// Stores the outcome, wakes its waiters, then removes the registry entry of the id
// when it is this very operation (an entry that was replaced stays).
void finish_import_operation(ModelImportRegistry& registry, const std::string& id,
                             const std::shared_ptr<ModelImportOperation>& op, ImportOperationOutcome outcome);

// Ends an operation whose task could not start because the session is closing:
// its waiters get that answer and the entry goes.
void clear_import_on_closed_session(ModelImportRegistry& registry, const std::string& id,
                                    const std::shared_ptr<ModelImportOperation>& op);

// Records what the import's blocking work is doing now ("copying {file}"), shown
// when the import does not end as asked. Called from the blocking pool.
void set_import_activity(const ModelImportOperation& op, std::string what);
// That record; empty before any.
std::string import_activity(const ModelImportOperation& op);

// How often a cancelled import that has not ended is named in the log.
inline constexpr Clock::duration kCancelledImportReminder = std::chrono::seconds(5);

// Waits for the outcome of an operation that was asked to stop. Every `remind`
// that passes without one, the log names the import and what it is still doing,
// so that a wait at a cancellation or at shutdown is never silent.
awaitable<ImportOperationOutcome> wait_cancelled_import_outcome(ModelImportOperation& op,
                                                               Clock::duration remind = kCancelledImportReminder);

// Handles to every registered operation; none when the registry is poisoned.
std::vector<std::shared_ptr<ModelImportOperation>> snapshot_operations(ModelImportRegistry& registry);

}  // namespace gpuz::import
