// The two commands that take an aborted handover to its end: "cmd:handover_abort"
// in the replacement, which hands the node back to the old generation, and
// "cmd:handover_abort_finalize" in the old generation once it resumed, which
// settles the record and removes it after the replacement ended.
#pragma once

#include "base/runtime.hpp"
#include "handover/abort.hpp"
#include "handover/env.hpp"
#include "module.hpp"

#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace gpuz::modules::selfupdate {

// The last abort this process finalized: a repeated finalization of the same
// generation goes by it instead of the record, which is gone by then.
struct FinalizedAbort {
  std::string generation;
  std::optional<handover::ProcessIdentity> replacement;

  bool operator==(const FinalizedAbort&) const = default;
};

// The module's memory for the life of the process.
struct SelfUpdateState {
  std::optional<FinalizedAbort> finalized_abort;
};

// The state under its mutex, for as long as the guard lives. Never held across a
// file operation or an await.
class SelfUpdateStateGuard {
 public:
  SelfUpdateStateGuard(std::mutex& m, SelfUpdateState& s) : lock_(m), state_(s) {}
  SelfUpdateState* operator->() { return &state_; }
  SelfUpdateState& operator*() { return state_; }

 private:
  std::unique_lock<std::mutex> lock_;
  SelfUpdateState& state_;
};

SelfUpdateStateGuard lock_selfupdate_state();

// The process-wide flags the replacement's abort reads and sets; the real ones by default.
struct ReplacementAbortFlags {
  std::function<bool()> handover_finished = handover::handover_finished;
  std::function<void()> set_abort_requested = handover::set_handover_abort_requested;
};

// "cmd:handover_abort", in the replacement: refused once the handover was committed;
// otherwise the record moves to abort_requested (the old generation then resumes)
// and the controller link stops this process's side of the handover when its
// session ends. Repeatable while the record waits in abort_requested.
awaitable<ModuleResult> handover_abort(Json payload, ReplacementAbortFlags flags = {});

// "cmd:handover_abort_finalize", in the old generation: makes the record's abort
// final and starts the finalization task in the link's group (the session's when
// there is no link). A repeated command for the generation finalized last starts
// another task without touching the record.
awaitable<ModuleResult> handover_abort_finalize(Json payload, const ModuleContext& ctx,
                                                handover::AbortFinalizeTimings timings = {});

}  // namespace gpuz::modules::selfupdate
