/*
 * Routes the self-update and handover commands and reports whether the module can be used. An
 * update request is checked here and then passed to the release run, while the handover commands
 * go to their own handlers, with the drain authorization handled in place. Status weighs the
 * runtime, the embedded key and the marker in that order. At session start a process with a
 * handover context also spawns a task that reports the handover's metrics.
 */
#include "modules/selfupdate.hpp"

#include "config.hpp"
#include "handover/env.hpp"
#include "handover/prepare.hpp"
#include "modules/selfupdate/handover_abort.hpp"
#include "modules/selfupdate/handover_view.hpp"
#include "modules/selfupdate/progress.hpp"
#include "node/build_info.hpp"
#include "selfupdate/release.hpp"

#include <fmt/format.h>

namespace gpuz::modules {

namespace {

constexpr std::string_view kProcessRuntimeRefusal = "self-update unavailable in immutable process runtime";

// The controller's authorization, sent to the replacement, for the old generation
// to drain: the replacement moves the shared record on.
awaitable<ModuleResult> handover_drain(Json payload) {
  std::optional<std::string> generation;
  if (payload.is_object()) {
    if (auto it = payload.find("generation"); it != payload.end() && it->is_string()) {
      generation = it->get<std::string>();
    }
  }
  if (!generation) co_return Err{ModuleError::bad_payload("handover command requires generation")};
  auto env = handover::read_handover_env();
  if (!env) co_return Err{ModuleError::failed("this worker is not a handover replacement")};
  // The command must name the generation this process was started for, so an authorization meant
  // for another handover cannot move the record.
  if (env->generation != *generation) co_return Err{ModuleError::failed("handover generation mismatch")};
  auto advance = [] { return handover::advance_replacement_handover(handover::HandoverState::DrainAuthorized); };
  // The record is moved on the blocking pool, and the reply is built only after that succeeded; a
  // failure is returned as the error.
  if (auto moved = co_await blocking(std::move(advance)); !moved) co_return Err{gpuz::selfupdate::handover_error_reply(moved.error())};
  Json reply = Json::object();
  reply["ok"] = true;
  reply["generation"] = *generation;
  co_return reply;
}

}  // namespace

void SelfUpdateModule::start(std::shared_ptr<const ModuleContext> ctx) const {
  auto env = handover::handover_context();
  if (!env) return;
  // The task group and the directory are copied out first because `ctx` is moved into the task
  // below. Arguments of one call have no fixed order, so reading `ctx->config` there could meet an
  // emptied pointer.
  auto tasks = ctx->tasks;
  const auto runtime_dir = ctx->config.paths.runtime_dir;
  tasks->spawn("handover-metrics", modules::selfupdate::report_handover_metrics(env->generation, std::move(ctx), runtime_dir));
}

// The first matching case wins, and only the first two make the module unavailable. A marker that
// failed to load, or one in any other state, falls through to the plain "signing key present".
ModuleStatus selfupdate_status_of(bool process_runtime, bool has_key,
                                  const Result<gpuz::selfupdate::UpdateMarker, std::string>& marker) {
  if (process_runtime) return ModuleStatus{kSelfUpdateModuleName, false, std::string(kProcessRuntimeRefusal)};
  if (!has_key) return ModuleStatus{kSelfUpdateModuleName, false, "not configured (no GPUZ_UPDATE_PUBKEY embedded)"};
  // A rollback leaves the module available. With the reason "exit 1" the detail reads "rolled back
  // after crash loop: exit 1"; without a reason the text ends after the colon.
  if (marker && marker->state == "rolled_back") {
    return ModuleStatus{kSelfUpdateModuleName, true,
                        fmt::format("rolled back after crash loop: {}", marker->rollback_reason.value_or(""))};
  }
  if (marker && marker->state == "fresh") {
    return ModuleStatus{kSelfUpdateModuleName, true, "signing key present; update pending confirmation"};
  }
  return ModuleStatus{kSelfUpdateModuleName, true, "signing key present"};
}

ModuleStatus SelfUpdateModule::status(const ModuleContext&) const {
  const bool process_runtime = engine_runtime_name() == "process";
  const bool has_key = gpuz::selfupdate::update_public_key().has_value();
  // The marker matters only once the two gates above pass.
  if (process_runtime || !has_key) return selfupdate_status_of(process_runtime, has_key, Err{std::string()});
  // The marker is loaded again on each call, so the status follows changes made to it while the
  // process runs.
  return selfupdate_status_of(false, true, gpuz::selfupdate::load_update_marker(gpuz::selfupdate::update_marker_path(state_dir_)));
}

awaitable<ModuleResult> SelfUpdateModule::handle(std::string_view command, Json payload,
                                                 const ModuleContext& ctx) const {
  if (command == kWorkerSelfUpdateCommand) co_return co_await worker_self_update(std::move(payload), ctx);
  if (command == kHandoverDrainCommand) co_return co_await handover_drain(std::move(payload));
  if (command == kHandoverStatusCommand) {
    std::filesystem::path runtime_dir = ctx.config.paths.runtime_dir;
    co_return co_await modules::selfupdate::read_handover_status(std::move(runtime_dir));
  }
  if (command == kHandoverAbortCommand) {
    // Default-constructed, so the abort works on the process-wide handover flags.
    modules::selfupdate::ReplacementAbortFlags flags;
    co_return co_await modules::selfupdate::handover_abort(std::move(payload), std::move(flags));
  }
  if (command == kHandoverAbortFinalizeCommand) {
    const handover::AbortFinalizeTimings timings;
    co_return co_await modules::selfupdate::handover_abort_finalize(std::move(payload), ctx, timings);
  }
  co_return Err{ModuleError::owns_no_command(name(), command)};
}

awaitable<ModuleResult> SelfUpdateModule::worker_self_update(Json payload, const ModuleContext& ctx) const {
  // Checked here as well as in the status, because dispatch does not consult the status before it
  // runs a command.
  if (engine_runtime_name() == "process") co_return Err{ModuleError::unavailable(std::string(kProcessRuntimeRefusal))};
  std::string version;
  if (payload.is_object()) {
    if (auto it = payload.find("version"); it != payload.end() && it->is_string()) version = it->get<std::string>();
  }
  if (version.empty()) co_return Err{ModuleError::bad_payload("cmd:worker_self_update requires version")};
  // A request for the build already running succeeds without starting an update, which makes
  // repeating the command after an update harmless. The comparison is exact text, so any
  // difference in spelling goes on to the update run.
  if (version == build::kBuildId) {
    Json reply = Json::object();
    reply["ok"] = true;
    reply["alreadyCurrent"] = true;
    reply["version"] = version;
    co_return reply;
  }
  // An empty function, the constructor's default, selects the overload that takes no settings.
  // Either way the whole payload is passed on, not just the version checked above.
  if (settings_) {
    gpuz::selfupdate::SelfUpdateSettings settings = settings_(ctx);
    co_return co_await gpuz::selfupdate::run_release_self_update(ctx, std::move(payload), std::move(settings));
  }
  co_return co_await gpuz::selfupdate::run_release_self_update(ctx, std::move(payload));
}

}  // namespace gpuz::modules
