// The end of an aborted handover on the old generation's side: the record the
// replacement asked to abort is made this generation's finalization, and once the
// aborted replacement process is gone, the record is marked aborted and removed and
// the controller is told the handover is over.
#pragma once

#include "base/runtime.hpp"
#include "handover/handover_error.hpp"
#include "module/outbound.hpp"

#include "base/result.hpp"
#include "handover/record.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace gpuz::handover {

// A process as the record names it: a pid is reused, its start ticks tell the
// processes apart.
struct ProcessIdentity {
  std::uint32_t pid = 0;
  std::uint64_t start_ticks = 0;

  bool operator==(const ProcessIdentity&) const = default;
};

// What finalizing the abort took from the record.
struct FinalizedRecord {
  // The replacement, when the record names both its pid and its start ticks.
  std::optional<ProcessIdentity> replacement;
  std::uint64_t systemd_barrier_failures = 0;
};

// Under the state lock of `dir`: the record must be of `generation` and written by
// this very process as its old generation; it moves to abort_finalized with its
// token and expiry emptied, and the claim file goes. Blocking.
HandoverResult<FinalizedRecord> finalize_abort_record(const std::filesystem::path& dir,
                                                      const std::string& generation);

// The periods of the finalization; tests shorten them.
struct AbortFinalizeTimings {
  // How long the aborted replacement may take to end.
  Clock::duration replacement_exit = std::chrono::seconds(300);
  Clock::duration poll = std::chrono::milliseconds(250);
};

// Waits until `replacement` (when given) is gone, then, under the state lock of
// `dir`, marks the record of `generation` aborted and deletes it. A record that is
// already gone is success: a repeated finalization finds nothing left to clean.
awaitable<HandoverResult<void>> clean_aborted_handover(std::filesystem::path dir, std::string generation,
                                                       std::optional<ProcessIdentity> replacement,
                                                       AbortFinalizeTimings timings = {});

// The finalization task of one "cmd:handover_abort_finalize": `clean_aborted_handover`
// in the runtime directory, then "worker:handover_complete" (aborted) offered on
// `out`, or the error logged and no event.
awaitable<void> finalize_handover_abort(std::string node_id, OutboundSender out, std::string generation,
                                        std::optional<ProcessIdentity> replacement,
                                        std::uint64_t systemd_barrier_failures, AbortFinalizeTimings timings = {});

// The executable at the worker's path, identified by its bytes.
struct InstalledExecutable {
  std::filesystem::path path;
  std::string sha256;  // lower-case hexadecimal
};

// What carrying out an abort in place of an old generation that is gone does to the
// installed build; both blocking. Either may be left empty (nothing done).
struct AbortRollback {
  // The installed executable as it stands now: its path and the SHA-256 of its
  // bytes, or why it cannot be read.
  std::function<Result<InstalledExecutable, std::string>()> installed_executable;
  // Puts the executable from before the update back over the installed one.
  std::function<Result<void, std::string>()> restore_backup;
  // Records in the probation marker that the update was rolled back for `reason`.
  std::function<void(const std::string& reason)> mark_rolled_back;
};

// The states a handover is in once an abort was asked for.
bool is_abort_state(HandoverState s);

// An abort whose old generation ended before it was finished (killed, say): nobody
// is left to carry it out, and the node would go on with the build the operator
// aborted. The caller holds the state lock of `dir`; `record` is the stored record,
// in an abort state, its old generation gone. When that generation had not yet
// resumed (abort_requested), its first steps are carried out here: the update is
// marked rolled back as an operator abort, and the executable is restored, but only
// while it is still the build the record names: one installed since (by hand, say)
// is left in place and the reason logged with its path. Then the record is marked
// aborted and removed with its claim. Gives whether the executable was restored.
// Blocking.
HandoverResult<bool> settle_abort_of_ended_old_generation(const std::filesystem::path& dir, HandoverRecord record,
                                                          const AbortRollback& rollback);

// What a start that owns the node (no replacement) found in `dir`: nothing (no
// record, or not such an abort) or whether the settled abort restored the executable.
// The record is read and settled under the state lock. Blocking.
HandoverResult<std::optional<bool>> settle_abort_left_by_ended_generations(const std::filesystem::path& dir,
                                                                           const AbortRollback& rollback);

}  // namespace gpuz::handover
