/*
 * Connects the staging module to the rest of the worker: it names the commands it owns, routes
 * each one to a handler, starts its background tasks and reports on the primary cache directory.
 * handle tries the names one after another, and the first match ends the coroutine with that
 * handler's result. start gives the hub watcher and the cache status reporter to the context's
 * task set and returns without waiting for them. status looks at the disk anew on each call
 * instead of asking those tasks.
 */
#include "modules/staging.hpp"

#include "cache/config.hpp"
#include "modules/staging/inventory/cache_scan.hpp"
#include "modules/staging/inventory/describe_files.hpp"
#include "modules/staging/maintenance/deletions.hpp"
#include "modules/staging/maintenance/eviction.hpp"
#include "modules/staging/inventory/inventory_commands.hpp"
#include "launch/launch.hpp"
#include "modules/staging/inventory/origin_probe.hpp"
#include "modules/staging/operation_commands.hpp"
#include "fetch/payloads.hpp"
#include "modules/staging/pressure.hpp"
#include "workloads/process/supervision.hpp"
#include "fetch/seed.hpp"
#include "modules/staging/stage_resources.hpp"
#include "modules/staging/maintenance/unowned_audit.hpp"
#include "traffic/gate.hpp"

#include <fmt/format.h>

#include <array>
#include <filesystem>

namespace gpuz::modules {

namespace {

// In the order the controller's command table gives them.
constexpr std::array<std::string_view, 18> kStagingCommands = {
    "cmd:stage_resources",
    "cmd:cancel_stage_resources",
    "cmd:list_stage_operations",
    "cmd:update_stage_limits",
    "cmd:update_inference_pressure",
    "cmd:launch_recipe",
    "cmd:refresh_cache_status",
    "cmd:describe_model_files",
    "cmd:probe_origin",
    "cmd:scan_model_caches",
    "cmd:list_unowned_models",
    "cmd:delete_unowned_model",
    "cmd:delete_cached_model",
    "cmd:delete_cached_model_files",
    "cmd:delete_origin_model",
    "cmd:evict_stale",
    "cmd:seed_model_to_origin",
    "cmd:pull_inventory",
};

// A payload refused by its reader ends the command before anything of it runs.
template <class T>
Result<T, ModuleError> read_payload(const Json& payload, json::ReadResult<T> (*read)(const json::Node&)) {
  // T follows from the reader passed in, so the caller gets the type which that reader produces.
  auto r = read(json::Node(payload));
  if (!r) return Err{ModuleError::bad_payload(std::move(r).error().message)};
  return std::move(r).value();
}

}  // namespace

// The span points into a constant array that lives as long as the program. A name listed there
// without a branch in handle would end in owns_no_command.
std::span<const std::string_view> StagingModule::commands() const { return kStagingCommands; }

// The payload belongs to this coroutine, so it stays alive while a handler that was given it
// without a move is suspended. `ctx` is a reference: the caller has to keep it alive until the
// result is there.
awaitable<ModuleResult> StagingModule::handle(std::string_view command, Json payload, const ModuleContext& ctx) const {
  // Names are compared byte for byte: case, blanks and prefixes count.
  if (command == "cmd:stage_resources") {
    // A named value: a temporary standing in the co_await would be destroyed twice.
    auto steps = modules::staging::real_stage_resources_steps();
    co_return co_await modules::staging::stage_resources(std::move(payload), ctx, std::move(steps));
  }
  if (command == "cmd:cancel_stage_resources") co_return co_await modules::staging::cancel_stage_resources(payload, ctx);
  // Handlers called without co_await return their result directly, so these commands do not
  // suspend here.
  if (command == "cmd:list_stage_operations") co_return modules::staging::list_stage_operations();
  if (command == "cmd:update_stage_limits") co_return co_await modules::staging::update_stage_limits(payload);
  // Reached only by a direct call: the controller's table does not route it here.
  if (command == "cmd:extend_stage_sources") co_return modules::staging::extend_stage_sources(payload);
  if (command == "cmd:update_inference_pressure") {
    auto pressure = read_payload(payload, fetch::read_inference_pressure);
    // A refused payload returns before update_inference_pressure is called, so the gate keeps its
    // present setting.
    if (!pressure) co_return Err{std::move(pressure).error()};
    co_return modules::staging::update_inference_pressure(traffic::inference_traffic_gate(), *pressure);
  }
  if (command == "cmd:launch_recipe") co_return co_await launch::handle_launch_recipe(std::move(payload), ctx);
  if (command == "cmd:refresh_cache_status") co_return co_await modules::staging::refresh_cache_status(ctx);
  if (command == "cmd:describe_model_files") co_return co_await modules::staging::describe_model_files(payload, ctx);
  if (command == "cmd:probe_origin") co_return co_await modules::staging::probe_origin_command(payload, ctx);
  if (command == "cmd:scan_model_caches") co_return co_await modules::staging::scan_model_caches(ctx);
  if (command == "cmd:list_unowned_models") co_return co_await modules::staging::list_unowned_models(ctx);
  if (command == "cmd:delete_unowned_model") co_return co_await modules::staging::delete_unowned_model(std::move(payload), ctx);
  if (command == "cmd:delete_cached_model") co_return co_await modules::staging::delete_cached_model(std::move(payload), ctx);
  if (command == "cmd:delete_cached_model_files")
    co_return co_await modules::staging::delete_cached_model_files(std::move(payload), ctx);
  if (command == "cmd:delete_origin_model") co_return co_await modules::staging::delete_origin_model(std::move(payload), ctx);
  if (command == "cmd:evict_stale") co_return co_await modules::staging::evict_stale(std::move(payload), ctx);
  if (command == "cmd:seed_model_to_origin") co_return co_await fetch::seed_model_to_origin(std::move(payload), ctx);
  if (command == "cmd:pull_inventory") co_return modules::staging::pull_inventory(payload);
  // Reached when no name matched; the error carries the module's name and the command as it was
  // received.
  co_return Err{ModuleError::owns_no_command(name(), command)};
}

void StagingModule::start(std::shared_ptr<const ModuleContext> ctx) const {
  // Works on a copy because start is const and the default hook below is meant for this run only.
  // A hook already set in `watch_` is kept.
  auto watch = watch_;
  // On a process-runtime node the watcher first kills the engines a previous
  // worker process left running.
  if (!watch.reap_stale_workloads) {
    // The captured path lives in the closure, not in the coroutine's own frame, so the closure has
    // to stay alive until the awaited call ends. It travels inside `watch` for that.
    watch.reap_stale_workloads = [runtime_dir = ctx->config.paths.runtime_dir]() -> awaitable<Result<void, std::string>> {
      auto r = co_await workloads::reap_stale_process_workloads(runtime_dir);
      // Reduces the error to its message, since the hook's result type carries a plain string.
      if (!r) co_return Err{r.error().message};
      co_return Result<void, std::string>{};
    };
  }
  // The hook has to be in place before this line, because `watch` is moved into the watcher here.
  ctx->tasks->spawn("staging-hub-watcher", cache::run_hub_watcher(ctx, std::move(watch)));
  ctx->tasks->spawn("staging-cache-status",
                    cache::run_cache_status_reporter(ctx->config.paths.manifest_path, reporter_));
}

ModuleStatus StagingModule::status(const ModuleContext& ctx) const {
  // The directory is derived from the manifest path on each call, so the status follows what that
  // lookup gives at the moment.
  const std::string primary = cache::primary_cache_dir_for_manifest(ctx.config.paths.manifest_path).primary.hostPath;
  std::error_code ec;
  std::string detail;
  // The error-code overloads keep a failing disk from throwing out of a status call. exists also
  // gives false when the lookup itself fails, so a directory behind an unreachable parent is
  // reported as missing.
  if (!std::filesystem::exists(primary, ec)) {
    detail = fmt::format("primary cache dir missing: {}", primary);
  } else if (std::filesystem::directory_iterator(primary, ec); ec) {
    // Creating the iterator opens the directory, and that is the whole test: a path that exists
    // but is a plain file, or may not be listed, sets `ec` and ends here.
    detail = fmt::format("primary cache dir not readable: {}", primary);
  } else {
    detail = fmt::format("cache ready: {}", primary);
  }
  // The flag is true in all three cases; the condition of the cache shows only in the detail text.
  return ModuleStatus{name(), true, std::move(detail)};
}

}  // namespace gpuz::modules
