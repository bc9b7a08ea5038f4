/*
 * Turns a JSON payload into a staged model and, when the payload names one, an engine image.
 * stage_resources reads the payload, registers an operation under its id, waits for the lock on
 * the model target and then runs the steps, racing both the wait and the work against
 * cancellation. The steps come in as functions, which real_stage_resources_steps binds to the
 * cache and fetch code. A shared StageOperation carries the pacer, the connection count, the
 * cancel state and, once obtained, the lock. Registration comes before the lock wait, so an
 * operation still queued for its model can already be cancelled.
 */
#include "modules/staging/stage_resources.hpp"

#include "cache/config.hpp"
#include "cache/space.hpp"
#include "module/activity.hpp"
#include "fetch/image/engine_image.hpp"
#include "cache/events.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

namespace gpuz::modules::staging {

namespace {

constexpr std::string_view kStageResourcesLog = "gpu_zorvane_worker::staging::stage_resources";
constexpr std::uint64_t kDefaultConnections = 8;

using StepResult = Result<void, ModuleError>;

ModuleError cancelled_error() { return ModuleError::failed(std::string(cache::kTransferCancelledText)); }

// The context, payload and steps are taken by reference, so the caller must keep them alive until
// this coroutine ends; stage_resources does so by awaiting it from the frame that owns the payload
// and steps.
awaitable<StepResult> run_sequence(const ModuleContext& ctx, const fetch::StageResourcesPayload& p,
                                   std::shared_ptr<fetch::StageOperation> op, const StageResourcesSteps& steps) {
  auto model = co_await steps.model(ctx, p, op);
  if (!model) co_return model;
  // The image follows the model: a failed pull leaves the model staged and listed.
  if (p.engine) co_return co_await steps.engine(ctx, *p.engine, p.operation_id);
  co_return StepResult{};
}

}  // namespace

StageResourcesSteps real_stage_resources_steps(fetch::StageModelTuning tuning) {
  StageResourcesSteps steps;
  // The tuning is captured by value because the returned steps outlive this call.
  steps.model = [tuning](const ModuleContext& ctx, const fetch::StageResourcesPayload& p,
                         std::shared_ptr<fetch::StageOperation> op) -> awaitable<StepResult> {
    const auto manifest_path = ctx.config.paths.manifest_path;
    // A shared target skips this check, so an unusable primary cache does not stop it.
    if (p.target_storage == fetch::StorageTarget::Primary) {
      auto check = [manifest_path] { return cache::ensure_models_cache_usable(manifest_path); };
      auto usable = co_await blocking(std::move(check));
      if (!usable) co_return Err{ModuleError::failed(std::move(usable).error())};
    }
    fetch::StageModelRequest req;
    req.node_id = ctx.worker_id;
    req.manifest_path = manifest_path;
    req.outbound = ctx.outbound;
    req.model = p.model;
    req.hf_token = p.hf_token;
    req.plan = p.source_plan;
    req.direct_download = p.direct_download;
    req.shared_target = p.target_storage == fetch::StorageTarget::Shared;
    req.operation_id = p.operation_id;
    // The request takes over this reference to the operation; stage_resources keeps its own for
    // the cancel race and the idle wait.
    req.operation = std::move(op);
    req.tuning = tuning;
    auto staged = co_await fetch::stage_model(std::move(req));
    if (!staged) co_return Err{fetch::stage_failure(staged.error(), p.model.hf_repo, kStageResourcesLog, "staging failed")};
    auto resolve = [manifest_path] { return cache::primary_cache_dir_for_manifest(manifest_path); };
    const cache::CacheLayout layout = co_await blocking(std::move(resolve));
    // Runs for both storage targets, and only after staging succeeded; a failure above returns
    // before the inventory is touched.
    co_await cache::refresh_model_inventory(layout, tuning.origin_timings);
    co_return StepResult{};
  };
  steps.engine = [](const ModuleContext& ctx, const fetch::StageEngine& engine,
                    const std::string& operation_id) -> awaitable<StepResult> {
    auto pulled = co_await fetch::stage_engine_image(ctx, engine.docker_image, engine.source, operation_id);
    if (!pulled) co_return Err{ModuleError::failed(std::move(pulled).error())};
    co_return StepResult{};
  };
  return steps;
}

awaitable<Result<json::Value, ModuleError>> stage_resources(json::Value payload, const ModuleContext& ctx,
                                                            StageResourcesSteps steps) {
  using namespace asio::experimental::awaitable_operators;
  auto read = fetch::read_stage_resources_payload(json::Node(payload));
  if (!read) co_return Err{ModuleError::bad_payload(std::move(read).error().message)};
  const fetch::StageResourcesPayload p = std::move(read).value();
  const fetch::StageTarget target{p.model.hf_repo, p.target_storage};

  auto lock = cache::acquire_model_target_lock(fetch::model_target_of(target));
  if (!lock) co_return Err{ModuleError::failed(std::move(lock).error())};

  // An absent limit and an explicit 0 both mean the default: none gives 8, 0 gives 8, 3 gives 3.
  const std::uint64_t connections = p.max_connections.value_or(0) == 0 ? kDefaultConnections : *p.max_connections;
  auto op = std::make_shared<fetch::StageOperation>(traffic::new_transfer_pacer(p.max_bytes_per_second, p.operation_id),
                                               connections, target);
  switch (fetch::stage_operations().register_operation(p.operation_id, op)) {
    case fetch::StageOperationRegistry::Registered::Unavailable:
      co_return Err{ModuleError::failed("stage operation registry is unavailable")};
    case fetch::StageOperationRegistry::Registered::AlreadyRunning:
      co_return Err{ModuleError::failed(fmt::format("stage operation {} is already running", p.operation_id))};
    case fetch::StageOperationRegistry::Registered::Inserted: break;
  }
  // Created only after the operation was inserted. A refused duplicate id has returned by now, so
  // it never finishes the operation that is already running under that id.
  StageCommandGuard guard(p.operation_id, op, steps.cleanup);

  // The index tells which side ended first: 0 is the lock, 1 the cancellation. No step has started
  // yet, so the cancelled path has no work to wait for.
  auto locked = co_await (lock->lock() || op->cancelled());
  if (locked.index() == 1) {
    guard.finish();
    clear_operation_activity(ctx.outbound, ctx.worker_id, p.operation_id);
    co_return Err{cancelled_error()};
  }
  // The lock moves into the operation, so it is tied to that shared object and not to this
  // coroutine's frame.
  op->hold_target_lock(std::move(std::get<0>(locked)));

  auto raced = co_await (run_sequence(ctx, p, op, steps) || op->cancelled());
  // The first finisher decides the answer. If the sequence wins and a cancel arrives just after,
  // the result stays, but the check below still waits for the operation to become idle.
  StepResult outcome = raced.index() == 0 ? std::move(std::get<0>(raced)) : StepResult{Err{cancelled_error()}};
  // No answer while blocking work of a cancelled operation still runs.
  if (op->is_cancelled()) co_await op->wait_idle();
  guard.finish();
  clear_operation_activity(ctx.outbound, ctx.worker_id, p.operation_id);
  if (!outcome) co_return Err{std::move(outcome).error()};
  co_return json::Value{{"staged", true}};
}

}  // namespace gpuz::modules::staging
