// The old generation's side of a handover: it waits until the controller
// authorizes the drain, drains its data gateway of inference streams while the
// replacement serves, then makes the replacement systemd's main process and exits.
// It gives the handover up (the old executable back) when the replacement dies,
// the record shows something unexpected, or the operator aborts.
#pragma once

#include "base/process.hpp"
#include "base/result.hpp"
#include "base/runtime.hpp"
#include "base/sync.hpp"
#include "handover/handover_error.hpp"
#include "handover/prepare.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>

namespace gpuz::handover {

// The periods of the driver; tests shorten them.
struct DriverTimings {
  // A record watch gives up (and is rearmed after its warning) this long after it started.
  Clock::duration watch_timeout = std::chrono::seconds(300);
  Clock::duration watch_poll = std::chrono::milliseconds(250);
  Clock::duration drain_poll = std::chrono::milliseconds(100);
  Clock::duration handoff_pause = std::chrono::seconds(1);
  // Failed main-process hand-offs after which the handover is given up and this
  // generation keeps the node (each attempt waits up to 5 s for systemd).
  std::uint32_t handoff_attempts = 60;
  // How often the replacement process is asked whether it ended.
  Clock::duration child_poll = std::chrono::milliseconds(50);
  // How long a replacement that ended under the hand-off is waited for to be
  // reaped, only to name its exit in the rollback reason.
  Clock::duration teardown_wait = std::chrono::seconds(10);
};

// The replacement process the old generation started. It is never killed: the
// driver only learns when it ends, and reaps it so that an ended replacement does
// not linger as a zombie whose stat file would keep its identity alive.
class ReplacementChild : public ReapedChild {
 public:
  using ReapedChild::ReapedChild;
  // Completes once it ended (or the question failed), asking every `poll`.
  awaitable<Result<ProcessExitStatus, std::error_code>> wait_exit(Clock::duration poll);
};

// What the driver does to the rest of the process, so that the driver itself
// holds only the handover's logic. `old_generation_effects` (in the update run)
// gives the real ones.
struct OldGenerationEffects {
  // The gateway's intake of new inference streams, and the streams still open.
  std::function<void()> stop_intake;
  std::function<void()> resume_intake;
  std::function<std::uint64_t()> active_streams;
  // Puts the old executable back over the new one; blocking.
  std::function<Result<void, std::string>(const std::filesystem::path& exe)> restore_backup;
  // Records in the probation marker that the update was rolled back; blocking.
  std::function<void(const std::filesystem::path& marker, const std::string& reason)> mark_rolled_back;
  // Makes `pid` systemd's main process, acknowledged; blocking (up to about 5 s).
  // Also used to take the main process back for this process when the hand-off
  // is given up.
  std::function<HandoverResult<void>(std::uint32_t pid)> transfer_main_pid;
  // Ends the process with status 0 once the hand-off succeeded; does not return in
  // the daemon (a test's may).
  std::function<void()> exit_process;
};

struct OldGenerationHandover {
  PreparedHandover prepared;
  std::shared_ptr<ReplacementChild> replacement;
  std::uint32_t replacement_pid = 0;
  std::filesystem::path exe_path;
  std::filesystem::path marker_path;
};

// How the driver ended when it did not end the process.
enum class DriverOutcome {
  Abandoned,  // the replacement failed or the record went wrong: old executable back, record removed
  Resumed,    // the operator aborted: old executable back, record waits in old_resumed
  Exited,     // the hand-off succeeded and `exit_process` returned (tests only)
};

// Drives the handover through its three phases. Once it gave the handover up it
// goes on waiting for a still running replacement to end, so that the ended
// process is reaped, and only then returns.
awaitable<DriverOutcome> drive_old_generation_handover(OldGenerationHandover handover, OldGenerationEffects effects,
                                                       DriverTimings timings = {});

// Moves the record of this generation to `target` with `active_streams`, under the
// state lock: refused (`OperatorAborted`) once the replacement wrote an abort
// request, unless the target is old_resumed. Blocking.
HandoverResult<void> advance_old_generation_handover(const PreparedHandover& prepared, HandoverState target,
                                                     std::uint64_t active_streams);

// Counts one failed main-process hand-off in the record, when the record is still
// this generation's (its generation and this process as oldPid); saturating. Blocking.
HandoverResult<void> count_systemd_barrier_failure(const PreparedHandover& prepared);

}  // namespace gpuz::handover
