#include "handover/abort.hpp"

#include "base/files.hpp"
#include "base/log.hpp"
#include "handover/env.hpp"
#include "handover/prepare.hpp"
#include "handover/record.hpp"

#include <algorithm>
#include <cerrno>

#include <sys/stat.h>
#include <unistd.h>

namespace gpuz::handover {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kAbortLog = "gpu_zorvane_worker::handover";

// Whether the process the record names still runs as that process: a pid that was
// reused, an unreadable or malformed stat file and an ended process not reaped yet
// all count as gone. Reads /proc: blocking.
bool replacement_alive(const ProcessIdentity& p) { return process_identity_matches(p.pid, p.start_ticks); }

awaitable<HandoverResult<void>> wait_replacement_gone(const fs::path& record_path, const std::string& generation,
                                                      const ProcessIdentity& replacement,
                                                      const AbortFinalizeTimings& t) {
  const auto deadline = Clock::now() + t.replacement_exit;
  for (;;) {
    auto probe = [replacement] { return replacement_alive(replacement); };
    if (!co_await blocking(std::move(probe))) co_return HandoverResult<void>{};
    const auto now = Clock::now();
    if (now >= deadline) {
      // The state it waits in tells the operator where the abort stands; read without
      // the lock, as nothing is changed.
      fs::path path = record_path;
      auto record = co_await read_handover_record_async(std::move(path));
      if (!record) co_return HandoverResult<void>{Err{std::move(record).error()}};
      co_return HandoverResult<void>{Err{HandoverError::timeout(
          {"the aborted replacement process to exit", generation, t.replacement_exit, record->state,
           "inspect the replacement process and retry abort finalization after it exits"})}};
    }
    co_await sleep_for(std::min<Clock::duration>(t.poll, deadline - now));
  }
}

HandoverResult<void> remove_aborted_record(const fs::path& dir, const std::string& generation) {
  auto lock = lock_handover_state(dir);
  if (!lock) return Err{std::move(lock).error()};
  const auto path = handover_record_path(dir);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return Err{HandoverError::record_io("inspect aborted handover record", last_error())};
  }
  auto read = read_handover_record(path);
  if (!read) return Err{std::move(read).error()};
  HandoverRecord record = std::move(read).value();
  if (record.generation != generation) {
    return Err{HandoverError::state("refusing to clean a handover record from another generation")};
  }
  if (record.state != HandoverState::Aborted) {
    if (auto moved = transition_handover_state(record, HandoverState::Aborted); !moved) return moved;
    if (auto written = write_handover_record(path, record); !written) return written;
  }
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return Err{HandoverError::record_io("remove aborted handover record", last_error())};
  }
  return {};
}

// Whether the executable at the path is still the build the aborted handover
// installed: only that one is the backup's to replace. Another build put there
// since (by hand, after both generations were killed) is the operator's, and one
// that cannot be read is not replaced blindly; either way the reason is logged.
bool aborted_build_still_installed(const HandoverRecord& record, const AbortRollback& rollback) {
  if (!rollback.installed_executable) return true;
  auto installed = rollback.installed_executable();
  if (!installed) {
    log::warn(kAbortLog, "cannot identify the installed worker executable; the backup from before the aborted "
                         "handover was not restored",
              {{"error", installed.error()}, {"generation", record.generation}});
    return false;
  }
  if (installed->sha256 == record.expectedArtifactSha256) return true;
  log::warn(kAbortLog, "the installed worker executable is not the build the aborted handover installed; left in "
                       "place, the backup was not restored",
            {{"path", installed->path.string()},
             {"installed_sha256", installed->sha256},
             {"expected_sha256", record.expectedArtifactSha256},
             {"generation", record.generation}});
  return false;
}

}  // namespace

HandoverResult<FinalizedRecord> finalize_abort_record(const fs::path& dir, const std::string& generation) {
  auto lock = lock_handover_state(dir);
  if (!lock) return Err{std::move(lock).error()};
  const auto path = handover_record_path(dir);
  auto read = read_handover_record(path);
  if (!read) return Err{std::move(read).error()};
  HandoverRecord record = std::move(read).value();
  if (record.generation != generation || record.oldPid != static_cast<std::uint32_t>(::getpid()) ||
      !process_identity_matches(record.oldPid, record.oldStartTicks)) {
    return Err{HandoverError::state("handover abort does not belong to this old generation")};
  }
  if (auto moved = transition_handover_state(record, HandoverState::AbortFinalized); !moved) {
    return Err{std::move(moved).error()};
  }
  record.token.clear();
  record.expiresAtMs = 0;
  if (auto written = write_handover_record(path, record); !written) return Err{std::move(written).error()};
  // Only once the record says the abort is final: a failed write keeps the claim, so
  // the authorization can never be claimed a second time.
  ::unlink(handover_claim_path(dir).c_str());
  FinalizedRecord out;
  if (record.replacementPid && record.replacementStartTicks) {
    out.replacement = ProcessIdentity{*record.replacementPid, *record.replacementStartTicks};
  }
  out.systemd_barrier_failures = record.systemdBarrierFailures;
  return out;
}

awaitable<HandoverResult<void>> clean_aborted_handover(fs::path dir, std::string generation,
                                                       std::optional<ProcessIdentity> replacement,
                                                       AbortFinalizeTimings timings) {
  if (replacement) {
    const fs::path record_path = handover_record_path(dir);
    auto gone = co_await wait_replacement_gone(record_path, generation, *replacement, timings);
    if (!gone) co_return gone;
  }
  auto clean = [dir = std::move(dir), generation = std::move(generation)] {
    return remove_aborted_record(dir, generation);
  };
  co_return co_await blocking(std::move(clean));
}

awaitable<void> finalize_handover_abort(std::string node_id, OutboundSender out, std::string generation,
                                        std::optional<ProcessIdentity> replacement,
                                        std::uint64_t systemd_barrier_failures, AbortFinalizeTimings timings) {
  fs::path dir = handover_runtime_dir();
  std::string cleaned_generation = generation;
  auto cleaned = co_await clean_aborted_handover(std::move(dir), std::move(cleaned_generation), replacement, timings);
  if (!cleaned) {
    log::error(kAbortLog, "could not clean the finalized worker handover abort",
               {{"error", handover_error_text(cleaned.error())}, {"generation", generation}});
    co_return;
  }
  emit_handover_complete_event(out, HandoverCompletion{std::move(node_id), std::move(generation), true,
                                                       systemd_barrier_failures});
}

bool is_abort_state(HandoverState s) {
  return s == HandoverState::AbortRequested || s == HandoverState::OldResumed || s == HandoverState::AbortFinalized ||
         s == HandoverState::Aborted;
}

HandoverResult<bool> settle_abort_of_ended_old_generation(const fs::path& dir, HandoverRecord record,
                                                          const AbortRollback& rollback) {
  bool restored = false;
  if (record.state == HandoverState::AbortRequested) {
    // The old generation never resumed, so nothing put the previous build back.
    // (Killed halfway through its resumption, it may have: the path then holds the
    // previous build already, no longer the one the record names, and stays.)
    const std::string reason = handover_error_text(HandoverError::operator_aborted());
    if (rollback.restore_backup && aborted_build_still_installed(record, rollback)) {
      if (auto r = rollback.restore_backup(); !r) {
        log::error(kAbortLog, "cannot restore worker backup after handover abort",
                   {{"error", r.error()}, {"generation", record.generation}});
      } else {
        restored = true;
      }
    }
    if (rollback.mark_rolled_back) rollback.mark_rolled_back(reason);
  }
  const auto path = handover_record_path(dir);
  // Written aborted first, as a finalization does: a removal that fails leaves a
  // settled record, which blocks nothing.
  if (record.state != HandoverState::Aborted) {
    record.state = HandoverState::Aborted;
    record.token.clear();
    record.expiresAtMs = 0;
    if (auto written = write_handover_record(path, record); !written) return Err{std::move(written).error()};
  }
  ::unlink(handover_claim_path(dir).c_str());
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return Err{HandoverError::record_io("remove aborted handover record", last_error())};
  }
  log::warn(kAbortLog, "old generation ended before the handover abort was finished; carried it out in its place",
            {{"generation", record.generation}, {"executable_restored", restored ? "true" : "false"}});
  return restored;
}

HandoverResult<std::optional<bool>> settle_abort_left_by_ended_generations(const fs::path& dir,
                                                                           const AbortRollback& rollback) {
  const auto path = handover_record_path(dir);
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) return std::optional<bool>{};
  auto lock = lock_handover_state(dir);
  if (!lock) return Err{std::move(lock).error()};
  auto read = read_handover_record(path);
  if (!read) {
    if (read.error().kind() == HandoverError::Kind::RecordIo &&
        read.error().os_error() == std::errc::no_such_file_or_directory) {
      return std::optional<bool>{};
    }
    return Err{std::move(read).error()};
  }
  HandoverRecord record = std::move(read).value();
  if (!is_abort_state(record.state) || process_identity_matches(record.oldPid, record.oldStartTicks)) {
    return std::optional<bool>{};
  }
  auto settled = settle_abort_of_ended_old_generation(dir, std::move(record), rollback);
  if (!settled) return Err{std::move(settled).error()};
  return std::optional<bool>{*settled};
}

}  // namespace gpuz::handover
