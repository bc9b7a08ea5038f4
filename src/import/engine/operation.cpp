#include "import/engine/operation.hpp"

#include "base/log.hpp"

#include <fmt/format.h>

namespace gpuz::import {

void request_import_cancel(ModelImportOperation& op) {
  op.cancelled_.store(true);
  op.cancel_notify_.notify_all();
}

awaitable<void> wait_import_cancelled(ModelImportOperation& op) {
  for (;;) {
    auto ticket = op.cancel_notify_.ticket();
    if (op.cancelled_.load()) co_return;
    co_await op.cancel_notify_.wait(ticket);
  }
}

awaitable<ImportOperationOutcome> wait_import_outcome(ModelImportOperation& op) {
  for (;;) {
    auto ticket = op.done_notify_.ticket();
    {
      auto guard = op.outcome_.lock();
      if (guard->has_value()) co_return **guard;
    }
    co_await op.done_notify_.wait(ticket);
  }
}

bool store_import_outcome(ModelImportOperation& op, ImportOperationOutcome outcome) {
  bool stored = false;
  {
    // A holder that failed while holding the slot cannot have stored anything
    // half-way (an optional is set or not), and every waiter depends on this store:
    // the mark is cleared and the outcome stored all the same.
    auto guard = op.outcome_.lock();
    if (guard.poisoned()) guard.clear_poison();
    if (!guard->has_value()) {
      *guard = std::move(outcome);
      stored = true;
    }
  }
  op.done_notify_.notify_all();
  return stored;
}

void finish_import_operation(ModelImportRegistry& registry, const std::string& id,
                             const std::shared_ptr<ModelImportOperation>& op, ImportOperationOutcome outcome) {
  // The entry goes before the outcome is handed out: a waiter answers the
  // controller as soon as it has the outcome, and the controller's next import must
  // not find this finished one still active.
  {
    auto guard = registry.state.lock();
    if (!guard.poisoned()) {
      auto& operations = guard->operations;
      auto it = operations.find(id);
      if (it != operations.end() && it->second == op) operations.erase(it);
    }
  }
  store_import_outcome(*op, std::move(outcome));
}

void clear_import_on_closed_session(ModelImportRegistry& registry, const std::string& id,
                                    const std::shared_ptr<ModelImportOperation>& op) {
  finish_import_operation(registry, id, op,
                          Err{ModuleError::failed("model import cannot start: the controller session is closing")});
}

void set_import_activity(const ModelImportOperation& op, std::string what) {
  std::lock_guard lock(op.activity_mutex_);
  op.activity_ = std::move(what);
}

std::string import_activity(const ModelImportOperation& op) {
  std::lock_guard lock(op.activity_mutex_);
  return op.activity_;
}

awaitable<ImportOperationOutcome> wait_cancelled_import_outcome(ModelImportOperation& op, Clock::duration remind) {
  Clock::duration waited{};
  for (;;) {
    auto outcome = co_await with_timeout(remind, wait_import_outcome(op));
    if (outcome) co_return std::move(*outcome);
    waited += remind;
    std::string doing = import_activity(op);
    if (doing.empty()) doing = "preparing its first step";
    log::warn("gpu_zorvane_worker::model_import",
              fmt::format("model import {} has not ended {} s after it was asked to stop; it is still {}",
                          op.request().operationId,
                          std::chrono::duration_cast<std::chrono::seconds>(waited).count(), doing));
  }
}

std::vector<std::shared_ptr<ModelImportOperation>> snapshot_operations(ModelImportRegistry& registry) {
  std::vector<std::shared_ptr<ModelImportOperation>> out;
  auto guard = registry.state.lock();
  if (guard.poisoned()) return out;
  for (const auto& [id, op] : guard->operations) out.push_back(op);
  return out;
}

}  // namespace gpuz::import
