/*
 * Carries out both ends of an aborted handover. The abort checks the generation against this
 * process's handover environment, moves the record and then raises a flag. The finalization
 * settles the record once, remembers the result in state shared across the process and leaves the
 * rest to a background task. File work runs on the blocking pool, and the mutex around the shared
 * state is held only for short reads and writes between awaits.
 */
#include "modules/selfupdate/handover_abort.hpp"

#include "handover/prepare.hpp"
#include "selfupdate/run.hpp"

namespace gpuz::modules::selfupdate {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> generation_of(const Json& payload) {
  if (!payload.is_object()) return std::nullopt;
  auto it = payload.find("generation");
  if (it == payload.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

ModuleError generation_required() { return ModuleError::bad_payload("handover command requires generation"); }

}  // namespace

// Function statics give the whole process one mutex and one state. The lock is released when the
// returned guard is destroyed, so callers keep it in a narrow scope.
SelfUpdateStateGuard lock_selfupdate_state() {
  static std::mutex m;
  static SelfUpdateState state;
  return SelfUpdateStateGuard(m, state);
}

awaitable<ModuleResult> handover_abort(Json payload, ReplacementAbortFlags flags) {
  auto generation = generation_of(payload);
  if (!generation) co_return Err{generation_required()};
  // Once this process took the node over there is no old generation left to resume.
  if (flags.handover_finished()) co_return Err{ModuleError::failed("handover already committed and cannot be aborted")};
  auto env = handover::read_handover_env();
  if (!env) co_return Err{ModuleError::failed("this worker is not a handover replacement")};
  if (env->generation != *generation) co_return Err{ModuleError::failed("handover generation mismatch")};
  // The job owns a copy of the environment, so it does not depend on this frame's variables while
  // it runs on another thread.
  auto request = [env = *env] {
    return handover::advance_replacement_handover_locked(env, handover::HandoverState::AbortRequested);
  };
  if (auto moved = co_await blocking(std::move(request)); !moved) co_return Err{gpuz::selfupdate::handover_error_reply(moved.error())};
  // Raised only after the record has moved: if that step fails, the command returns above and this
  // process carries on with no abort requested.
  flags.set_abort_requested();
  Json reply = Json::object();
  reply["ok"] = true;
  reply["generation"] = *generation;
  reply["oldResuming"] = true;
  co_return reply;
}

awaitable<ModuleResult> handover_abort_finalize(Json payload, const ModuleContext& ctx,
                                                handover::AbortFinalizeTimings timings) {
  auto generation = generation_of(payload);
  if (!generation) co_return Err{generation_required()};
  std::optional<FinalizedAbort> remembered;
  {
    auto state = lock_selfupdate_state();
    // Only the latest generation is kept. After finalizing "a" and then "b", a repeat of "b" is
    // answered from memory, but a repeat of "a" goes to the record again.
    if (state->finalized_abort && state->finalized_abort->generation == *generation) remembered = state->finalized_abort;
  }
  std::optional<handover::ProcessIdentity> replacement;
  std::uint64_t barrier_failures = 0;
  if (remembered) {
    // The record was settled by the first finalization and may be gone already: a
    // repeated command goes by what that one found.
    replacement = remembered->replacement;
  } else {
    auto finalize = [g = *generation] { return handover::finalize_abort_record(handover::handover_runtime_dir(), g); };
    auto finalized = co_await blocking(std::move(finalize));
    // Nothing is remembered on failure, so the next attempt works on the record again.
    if (!finalized) co_return Err{gpuz::selfupdate::handover_error_reply(finalized.error())};
    replacement = finalized->replacement;
    barrier_failures = finalized->systemd_barrier_failures;
    auto state = lock_selfupdate_state();
    state->finalized_abort = FinalizedAbort{*generation, replacement};
  }
  // The task outlives this command and its session: it may wait minutes for the
  // replacement to end.
  const auto& group = ctx.lingering ? ctx.lingering : ctx.tasks;
  // The reply below does not wait for this task, so "ok" means the finalization was started, not
  // that the replacement has ended.
  group->spawn("handover-abort-finalize", handover::finalize_handover_abort(ctx.worker_id, ctx.outbound, *generation,
                                                                             replacement, barrier_failures, timings));
  Json reply = Json::object();
  reply["ok"] = true;
  reply["generation"] = *generation;
  co_return reply;
}

}  // namespace gpuz::modules::selfupdate
