/*
 * Lets a replacement process take over a prepared handover once, then move the shared record on as
 * it progresses. The claim checks the record against the environment and the live old process,
 * creates an exclusive claim file, and hands over to the update function for the write. Both steps
 * work on the same directory under one state lock, which the claim takes itself and the update
 * expects its caller to hold.
 */
#include "handover/claim.hpp"

#include "base/clock.hpp"

#include <fmt/format.h>

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

namespace gpuz::handover {

namespace fs = std::filesystem;

HandoverResult<void> update_record_as_replacement(const fs::path& dir, const HandoverEnv& env,
                                                  HandoverState target) {
  auto path = handover_record_path(dir);
  auto read = read_handover_record(path);
  if (!read) return Err{std::move(read).error()};
  HandoverRecord record = std::move(read).value();
  if (record.generation != env.generation || record.token != env.token) {
    return Err{HandoverError::state("handover record no longer belongs to this replacement")};
  }
  // This changes only the copy in memory, so a refused transition or a failed identity lookup
  // leaves the file as it was.
  if (auto t = transition_handover_state(record, target); !t) return Err{std::move(t).error()};
  auto ticks = current_process_identity();
  if (!ticks) return Err{std::move(ticks).error()};
  record.replacementPid = static_cast<std::uint32_t>(::getpid());
  record.replacementStartTicks = *ticks;
  const bool settles = target == HandoverState::Complete || target == HandoverState::AbortFinalized ||
                       target == HandoverState::Aborted;
  if (settles) {
    // An environment from read_handover_env never has an empty token, so after this write the
    // ownership check above refuses further updates from this replacement.
    record.token.clear();
    record.expiresAtMs = 0;
  }
  if (auto w = write_handover_record(path, record); !w) return w;
  // Only once the record says the handover is settled: a failed write leaves the
  // claim standing, so nobody can claim the same authorization a second time.
  if (settles) ::unlink(handover_claim_path(dir).c_str());
  return {};
}

HandoverResult<void> claim_handover(const fs::path& dir, const HandoverEnv& env,
                                    const std::string& own_artifact_sha256) {
  auto lock = lock_handover_state(dir);
  if (!lock) return Err{std::move(lock).error()};
  auto record_path = handover_record_path(dir);
  if (auto c = open_private_record_file(record_path); !c) return Err{std::move(c).error()};
  auto read = read_handover_record(record_path);
  if (!read) return Err{std::move(read).error()};
  const HandoverRecord& record = *read;

  // Read after the lock is obtained, so time spent waiting for it counts against the expiry. The
  // bound is inclusive: with expiresAtMs 5000, a claim at 5000 passes and one at 5001 fails.
  auto now = static_cast<std::int64_t>(epoch_millis_now());
  bool authorized = record.state == HandoverState::Prepared && record.expiresAtMs >= now &&
                    record.generation == env.generation && record.token == env.token &&
                    record.oldPid == env.oldPid && record.gatewayPort == env.gatewayPort &&
                    record.expectedArtifactSha256 == own_artifact_sha256 &&
                    process_identity_matches(record.oldPid, record.oldStartTicks);
  if (!authorized) {
    return Err{HandoverError::state("handover authorization does not match the live lock holder and replacement")};
  }

  // O_EXCL makes creation the one-time test: an existing claim file fails the open, even if the
  // record still says prepared.
  auto claim = open_nofollow(handover_claim_path(dir), O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (!claim) return Err{HandoverError::state("handover authorization was already claimed")};
  if (auto w = write_all_fd(claim->get(), fmt::format("{}\n", ::getpid())); !w) {
    return Err{HandoverError::record_io("persist handover claim", w.error())};
  }
  // The pid is flushed before the record moves to claimed.
  if (auto synced = fsync_fd(claim->get()); !synced) {
    return Err{HandoverError::record_io("persist handover claim", synced.error())};
  }
  // The claim file and the state lock close on every return path.
  return update_record_as_replacement(dir, env, HandoverState::Claimed);
}

}  // namespace gpuz::handover
