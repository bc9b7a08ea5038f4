#include "handover/takeover.hpp"

#include "base/log.hpp"
#include "base/sync.hpp"
#include "handover/abort.hpp"
#include "handover/claim.hpp"
#include "handover/prepare.hpp"
#include "handover/systemd.hpp"
#include "node_lock/pending_pid.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>

#include <unistd.h>

namespace gpuz::handover {

namespace {

constexpr std::string_view kTakeoverLog = "gpu_zorvane_worker::handover";
constexpr int kTakeoverFailedExit = 70;

// Ends the replacement as a failed takeover: the reason logged as the process's
// last line (its start-up goes on beside the takeover and may still be logging),
// the node lock let go when this process took it, so that the next start can take
// it, then the plain process exit, whatever the log filter let through: nothing
// else is shut down first; standard streams are flushed.
[[noreturn]] void end_failed_takeover(NodeLock& taken, std::string_view message, log::Fields fields = {}) {
  log::final_event(log::Level::Error, kTakeoverLog, message, fields);
  taken = NodeLock{};
  std::fflush(nullptr);
  std::_Exit(kTakeoverFailedExit);
}

// How the takeover ended once the node lock was this process's.
enum class TakeoverEnd {
  Completed,     // the record is complete: the node is this process's
  NotCompleted,  // the node is this process's, but its record could not be completed (logged)
  AbortSettled,  // an abort whose old generation is gone was carried out: the node goes to a new start
};

// Under the state lock: the record must still be this replacement's and able to
// complete; then systemd learns the new main process and the record is completed.
// An abort that the old generation, now gone, never finished is carried out here
// instead (nobody else is left to). An error: the takeover may not go on (nothing
// was sent).
HandoverResult<TakeoverEnd> finish_takeover(const AbortRollback& rollback) {
  auto env = read_handover_env();
  if (!env) return Err{HandoverError::state("this worker is not a handover replacement")};
  const auto dir = handover_runtime_dir();
  auto state_lock = lock_handover_state(dir);
  if (!state_lock) return Err{std::move(state_lock).error()};
  auto record = read_handover_record(handover_record_path(dir));
  if (!record) return Err{std::move(record).error()};
  // A finalized abort has emptied the token: the generation names the handover.
  if (record->generation == env->generation && is_abort_state(record->state) &&
      !process_identity_matches(record->oldPid, record->oldStartTicks)) {
    auto settled = settle_abort_of_ended_old_generation(dir, *record, rollback);
    if (!settled) return Err{std::move(settled).error()};
    return TakeoverEnd::AbortSettled;
  }
  if (record->generation != env->generation || record->token != env->token) {
    return Err{HandoverError::state("handover record no longer belongs to this replacement")};
  }
  if (!handover_transition_allowed(record->state, HandoverState::Complete)) {
    return Err{HandoverError::state(
        fmt::format("handover state {} cannot be taken over", handover_state_wire_name(record->state)))};
  }

  auto main_pid = transfer_systemd_main_pid(static_cast<std::uint32_t>(::getpid()));
  if (!main_pid) {
    log::error(kTakeoverLog, "replacement acquired the node lock but could not refresh systemd MainPID",
               {{"error", handover_error_text(main_pid.error())}});
  }
  auto completed = update_record_as_replacement(dir, *env, HandoverState::Complete);
  if (!completed) {
    log::error(kTakeoverLog, "replacement owns the node lock but could not complete its handover record",
               {{"error", handover_error_text(completed.error())}});
    return TakeoverEnd::NotCompleted;
  }
  return TakeoverEnd::Completed;
}

// What ends this replacement's wait for the node lock without the old generation
// ending: it gave the handover up and keeps the node (it removed the record), or
// the record is another generation's. Then the lock never comes free, and this
// process would serve on for ever beside the old generation as a second worker.
// Anything else, an unreadable record included, is asked again on the next round.
// While an abort waits for its finalization the record stays, so this never cuts
// the aborted replacement's own way out.
std::optional<std::string> handover_left_to_old_generation() {
  auto env = read_handover_env();
  if (!env) return std::nullopt;
  const auto dir = handover_runtime_dir();
  auto state_lock = lock_handover_state(dir);
  if (!state_lock) return std::nullopt;
  auto record = read_handover_record(handover_record_path(dir));
  if (!record) {
    const HandoverError& e = record.error();
    if (e.kind() == HandoverError::Kind::RecordIo && e.os_error() == std::errc::no_such_file_or_directory) {
      return "the old generation gave the handover up and removed its record";
    }
    return std::nullopt;
  }
  if (record->generation != env->generation) return "handover record was replaced by another generation";
  return std::nullopt;
}

}  // namespace

awaitable<void> run_handover_takeover(std::string lock_path, std::shared_ptr<NodeLockHolder> holder,
                                      AbortRollback rollback) {
  NodeLock taken;
  for (;;) {
    // Taking the lock writes and syncs the pid into the lock file: file work.
    auto lock = co_await blocking([&lock_path] { return acquire_node_lock(lock_path); });
    if (lock) {
      taken = std::move(lock).value();
      break;
    }
    if (lock.error().kind() != WorkerError::Kind::NodeLockBusy) {
      end_failed_takeover(taken, "replacement could not acquire the node lock after old generation exit",
                          {{"error", lock.error().message()}});
    }
    if (auto left = co_await blocking([] { return handover_left_to_old_generation(); })) {
      // Nothing was sent to systemd: the old generation is its main process.
      end_failed_takeover(taken, "old generation keeps the node; replacement ends as a failed takeover",
                          {{"reason", *left}});
    }
    co_await sleep_for(kTakeoverPollInterval);
  }

  // The lock came free because the old generation ended, but that proves nothing
  // about the handover: an aborted one, or one another generation took over, is not
  // this process's to finish. The record is checked, the main process moved and the
  // record completed under one hold of the state lock, so an abort written meanwhile
  // cannot slip between the check and the completion.
  auto finished = co_await blocking([&rollback] { return finish_takeover(rollback); });
  if (finished && *finished == TakeoverEnd::AbortSettled) {
    // The aborted build must not serve: the service manager's next start runs the
    // restored executable. Nothing was sent to systemd.
    end_failed_takeover(taken, "replacement carried out the handover abort of the ended old generation; leaving "
                               "the node to a new start");
  }
  if (!finished) {
    // The old generation is gone and the executable is (or will be) the restored
    // one: leave the node free and end as a failed takeover, so that the service
    // manager starts that executable instead of keeping this one as a worker
    // nobody will connect.
    end_failed_takeover(taken, "replacement may not take over the node; leaving it to a new start",
                        {{"error", handover_error_text(finished.error())}});
  }

  std::optional<UniqueFd> fd;
  bool pid_pending = false;
  {
    std::lock_guard g(taken.holder->m);
    fd = std::move(taken.holder->fd);
    taken.holder->fd.reset();
    pid_pending = taken.holder->pid_pending;
  }
  {
    std::lock_guard g(holder->m);
    // Any descriptor it held before closes here; the lock now lives as long as the holder.
    holder->fd = std::move(fd);
    holder->pid_pending = pid_pending;
  }
  if (*finished == TakeoverEnd::Completed) set_handover_finished();
  // The lock folder was full as the lock was taken: the pid follows once there is room.
  if (pid_pending) co_await write_node_lock_pid_once_room(lock_path, holder);
}

}  // namespace gpuz::handover
