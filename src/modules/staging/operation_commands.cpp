/*
 * Carries out the controller's commands on running stage operations, which are looked up by id in
 * the shared registry of `fetch::stage_operations()`. Cancelling goes in a fixed order: the
 * operation is told to stop, its end is awaited, and only then may a purge take the target's lock
 * and delete files. The guard covers the staging command itself: `finish` ends the operation
 * normally, while its destructor cancels and leaves the rest to a cleanup task.
 */
#include "modules/staging/operation_commands.hpp"

#include "base/log.hpp"
#include "base/task.hpp"
#include "cache/config.hpp"
#include "cache/events.hpp"
#include "fetch/payloads.hpp"
#include "modules/staging/purge.hpp"

#include <fmt/format.h>

#include <exception>

namespace gpuz::modules::staging {

namespace {

constexpr std::string_view kOperationCommandsLog = "gpu_zorvane_worker::staging::operations";

// Turns a reader's failure into a bad-payload error that keeps the reader's message, so the
// commands below can pass it straight on.
template <class T>
Result<T, ModuleError> read_as(const json::Value& payload, json::ReadResult<T> (*read)(const json::Node&)) {
  auto r = read(json::Node(payload));
  if (!r) return Err{ModuleError::bad_payload(std::move(r).error().message)};
  return std::move(r).value();
}

// Takes the id and the operation by value because it outlives the guard that started it. The
// operation is finished only after its work has gone idle, so its target is not given up while
// something may still write there.
awaitable<void> run_stage_cleanup(std::string id, std::shared_ptr<fetch::StageOperation> op) {
  co_await op->wait_idle();
  op->finish(id);
}

// "stopped" is constant, so this may be answered only once the operation has ended or when none
// was found. `cleanup` is "not_requested" or the outcome of the purge.
json::Value cancel_reply(bool found, std::string_view cleanup) {
  return json::Value{{"acknowledged", true}, {"stopped", true}, {"found", found}, {"cleanup", cleanup}};
}

// The root the purge works in: the primary cache, or a mounted-path shared origin.
std::optional<std::filesystem::path> purge_root(const cache::CacheLayout& layout, fetch::StorageTarget storage) {
  if (storage == fetch::StorageTarget::Primary) return std::filesystem::path(layout.primary.hostPath);
  // Without a shared origin, or with one that is not a mounted path, there is no local directory
  // to purge, and the caller reports a failure.
  if (!layout.shared_origin) return std::nullopt;
  const auto* path = std::get_if<SharedOriginPath>(&*layout.shared_origin);
  if (!path) return std::nullopt;
  return std::filesystem::path(path->hostPath);
}

// Steps of the purge once the operation (if any) has stopped: "blocked", "absent"
// or "purged", or the failure.
awaitable<Result<std::string, ModuleError>> purge_target(const fetch::StageTarget& target, const ModuleContext& ctx) {
  auto lock = cache::acquire_model_target_lock(fetch::model_target_of(target));
  if (!lock) co_return Err{ModuleError::failed(std::move(lock).error())};
  // Does not wait for the lock: a target held elsewhere is answered as "blocked", which is a
  // normal outcome and not an error.
  auto held = lock->try_lock();
  if (!held) co_return std::string("blocked");
  // Asked while the lock is held. An empty answer means the registry could not be read, which must
  // not pass for "nobody writes", so the purge stops there.
  const auto busy = fetch::stage_operations().writes_target(target);
  if (!busy) co_return Err{ModuleError::failed("stage operation registry is unavailable")};
  if (*busy) co_return std::string("blocked");

  const auto manifest_path = ctx.config.paths.manifest_path;
  auto resolve = [manifest_path] { return cache::primary_cache_dir_for_manifest(manifest_path); };
  const cache::CacheLayout layout = co_await blocking(std::move(resolve));
  const auto root = purge_root(layout, target.storage);
  if (!root) {
    co_return Err{ModuleError::failed("shared purge requires a writable mounted-path origin on this node")};
  }
  // Captures copies, so the job on the blocking pool does not depend on references into this
  // coroutine.
  auto purge = [root = *root, repo = target.repo_id] { return purge_cached_repository(root, repo); };
  std::optional<Result<RepositoryPurgeResult, std::string>> purged;
  // Exceptions from the blocking job become an ordinary failure here; errors that the purge itself
  // returns are handled after the lock is released.
  try {
    purged.emplace(co_await blocking(std::move(purge)));
  } catch (const std::exception& e) {
    co_return Err{ModuleError::failed(fmt::format("purge task panicked: {}", e.what()))};
  }
  // The files are settled by now, so the lock is given back before the inventory refresh and does
  // not stay held during it.
  held->release();
  if (!*purged) co_return Err{ModuleError::failed(std::move(*purged).error())};
  // Nothing on disk changed, so the inventory refresh is skipped.
  if (!(*purged)->removed_anything()) co_return std::string("absent");
  log::info(kOperationCommandsLog, "purged cached repository",
            {{"repo_id", target.repo_id},
             {"target_storage", storage_target_name(target.storage)},
             {"freed_gb", fmt::format("{:.2f}", (*purged)->freed_gb)}});
  co_await cache::refresh_model_inventory(layout);
  co_return std::string("purged");
}

}  // namespace

CleanupSpawner process_cleanup_spawner() {
  return [](std::string name, awaitable<void> body) -> std::optional<std::string> {
    if (scheduler().stopped()) return std::string("the task scheduler has stopped");
    spawn(std::move(name), std::move(body));
    return std::nullopt;
  };
}

StageCommandGuard::StageCommandGuard(std::string operation_id, std::shared_ptr<fetch::StageOperation> op,
                                     CleanupSpawner spawner)
    : id_(std::move(operation_id)), op_(std::move(op)), spawner_(std::move(spawner)) {}

// Disarms last: if ending the operation threw, the destructor would still cancel and clean up. A
// second call does nothing.
void StageCommandGuard::finish() {
  if (disarmed_) return;
  op_->finish(id_);
  disarmed_ = true;
}

// A destructor cannot await, so it only requests the stop and hands the waiting to a spawned task.
// Cancelling comes first so that the task waits for work that has been told to end.
StageCommandGuard::~StageCommandGuard() {
  if (disarmed_) return;
  op_->cancel();
  std::optional<std::string> unreachable;
  try {
    unreachable = spawner_(fmt::format("stage-cleanup-{}", id_), run_stage_cleanup(id_, op_));
  } catch (const std::exception& e) {
    unreachable = e.what();
  }
  if (!unreachable) return;
  op_->abandon();
  log::error(kOperationCommandsLog, "stage command dropped without a cleanup runtime; target retained",
             {{"operation_id", id_},
              {"repo_id", op_->target().repo_id},
              {"target_storage", storage_target_name(op_->target().storage)},
              {"error", *unreachable}});
}

json::Value list_stage_operations() {
  json::Value list = json::Value::array();
  for (const auto& [id, op] : fetch::stage_operations().snapshot()) {
    // A rate of 0 stands for no limit inside the pacer and is shown as null, as is an operation
    // without a pacer.
    const std::uint64_t rate = op->pacer() ? op->pacer()->limit() : 0;
    list.push_back({{"operationId", id},
                    {"maxBytesPerSecond", rate == 0 ? json::Value(nullptr) : json::Value(rate)},
                    {"maxConnections", op->connections().capacity()},
                    {"state", op->state() == fetch::StageOperationState::Abandoned ? "abandoned" : "running"}});
  }
  return json::Value{{"operations", std::move(list)}};
}

awaitable<Result<json::Value, ModuleError>> update_stage_limits(const json::Value& payload) {
  auto read = read_as(payload, gpuz::fetch::read_stage_operation_limits);
  if (!read) co_return Err{std::move(read).error()};
  const fetch::StageOperationLimits limits = std::move(read).value();
  // Null lifts the rate limit, but an explicit 0 is refused because 0 is the pacer's own value for
  // "no limit".
  if ((limits.max_bytes_per_second && *limits.max_bytes_per_second == 0) || limits.max_connections == 0) {
    co_return Err{ModuleError::bad_payload(
        "maxBytesPerSecond must be a positive integer or null, and maxConnections must be positive")};
  }
  bool updated = false;
  if (auto op = fetch::stage_operations().find(limits.operation_id)) {
    if (const auto& pacer = op->pacer()) {
      pacer->set_limit(limits.max_bytes_per_second.value_or(0));
      co_await pacer->reset_next_slot();
    }
    op->connections().set_capacity(limits.max_connections);
    // Says that the operation was found. An unknown id is no error and is answered with false.
    updated = true;
  }
  co_return json::Value{{"operationId", limits.operation_id},
                        {"maxBytesPerSecond", limits.max_bytes_per_second ? json::Value(*limits.max_bytes_per_second)
                                                                           : json::Value(nullptr)},
                        {"maxConnections", limits.max_connections},
                        {"updated", updated}};
}

Result<json::Value, ModuleError> extend_stage_sources(const json::Value& payload) {
  auto read = read_as(payload, gpuz::fetch::read_extend_stage_sources_payload);
  if (!read) return Err{std::move(read).error()};
  std::size_t added = 0;
  if (auto op = fetch::stage_operations().find(read->operation_id)) {
    std::vector<json::Value> given;
    // Passes on the raw JSON entries of the payload; the typed read above serves to validate it
    // and to get the operation id.
    if (const auto it = payload.find("sources"); it != payload.end() && it->is_array()) {
      given.assign(it->begin(), it->end());
    }
    added = op->add_new_extra_sources(given);
  }
  return json::Value{{"operationId", read->operation_id}, {"added", added}};
}

awaitable<Result<json::Value, ModuleError>> cancel_stage_resources(const json::Value& payload,
                                                                   const ModuleContext& ctx) {
  auto read = read_as(payload, gpuz::fetch::read_stage_control_command);
  if (!read) co_return Err{std::move(read).error()};
  const fetch::StageControlCommand cmd = std::move(read).value();
  bool found = false;
  // An unknown id is not an error: a purge can still follow, for instance for leftovers of a
  // staging that has already ended.
  if (auto op = fetch::stage_operations().find(cmd.operation_id)) {
    op->cancel();
    const auto state = co_await op->wait_ended();
    // An abandoned operation keeps its target, so the command fails here and never reaches the
    // purge.
    if (state == fetch::StageOperationState::Abandoned) {
      co_return Err{ModuleError::failed(
          fmt::format("Staging stop not confirmed for {}; the target remains retained", cmd.operation_id))};
    }
    found = true;
  }
  if (!cmd.purge) co_return cancel_reply(found, "not_requested");
  // Checked after the cancel, so a purge request without a repository still stops the operation
  // before it is rejected.
  if (!cmd.repo_id) co_return Err{ModuleError::bad_payload("repoId is required when purge is true")};
  fetch::StageTarget target;
  target.repo_id = *cmd.repo_id;
  target.storage = cmd.target_storage;
  auto cleanup = co_await purge_target(target, ctx);
  if (!cleanup) co_return Err{std::move(cleanup).error()};
  co_return cancel_reply(found, *cleanup);
}

}  // namespace gpuz::modules::staging
