// The handover record both generations share, its files in the runtime directory,
// the private-file check, the inter-process state lock and the atomic writes.
#pragma once

#include "base/files.hpp"
#include "base/runtime.hpp"
#include "handover/handover_error.hpp"
#include "handover/state.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace gpuz::handover {

inline constexpr const char* kRecordFileName = "worker-handover.json";
inline constexpr const char* kClaimFileName = "worker-handover.claim";
inline constexpr const char* kStateLockFileName = "worker-handover.state.lock";

// Written with its keys in exactly this order.
struct HandoverRecord {
  std::string generation;              // 32 lowercase hex digits
  std::string token;                   // 64 lowercase hex digits; emptied in complete and abort_finalized
  std::string expectedArtifactSha256;  // the new executable the replacement must be running
  std::uint32_t oldPid = 0;
  std::uint64_t oldStartTicks = 0;
  std::optional<std::uint32_t> replacementPid;
  std::optional<std::uint64_t> replacementStartTicks;
  std::uint16_t gatewayPort = 0;     // the replacement's data gateway
  std::uint16_t oldGatewayPort = 0;  // the old generation's data gateway
  std::uint64_t activeStreams = 0;
  std::uint64_t systemdBarrierFailures = 0;
  std::int64_t createdAtMs = 0;
  std::int64_t expiresAtMs = 0;  // only consulted in prepared
  HandoverState state = HandoverState::Prepared;

  bool operator==(const HandoverRecord&) const = default;
};

std::filesystem::path handover_record_path(const std::filesystem::path& dir);
std::filesystem::path handover_claim_path(const std::filesystem::path& dir);
std::filesystem::path handover_state_lock_path(const std::filesystem::path& dir);

// Creates the directory and its missing ancestors, each owner-only (0700): the
// handover secrets live there.
std::error_code create_private_dirs(const std::filesystem::path& dir);

// Compact JSON with all fourteen keys, absent optionals as null.
HandoverResult<std::string> encode_handover_record(const HandoverRecord& record);
// Keys in any order, unknown keys ignored; a missing or repeated key, a number that
// does not fit or an unknown state fails with the reason.
Result<HandoverRecord, std::string> decode_handover_record(std::string_view text);

// Opens the file without following a link at its last component and checks that
// it is a regular file with one link, mode 0600, owned by root or the effective
// user; closes it again.
HandoverResult<void> open_private_record_file(const std::filesystem::path& path);

// The exclusive flock of "worker-handover.state.lock", held around every
// read-modify-write of the record; closing the descriptor releases it.
class HandoverStateLock {
 public:
  explicit HandoverStateLock(UniqueFd fd) : fd_(std::move(fd)) {}
  HandoverStateLock(HandoverStateLock&&) noexcept = default;
  HandoverStateLock& operator=(HandoverStateLock&&) noexcept = default;
  int fd() const { return fd_.get(); }

 private:
  UniqueFd fd_;
};

// Takes the state lock in `dir`, waiting as long as another holder keeps it.
HandoverResult<HandoverStateLock> lock_handover_state(const std::filesystem::path& dir);

// Replaces the record in one rename (readers see the old or the new file, never a
// partial one); creates the directory owner-only when it is missing.
HandoverResult<void> write_handover_record(const std::filesystem::path& path, const HandoverRecord& record);
HandoverResult<HandoverRecord> read_handover_record(const std::filesystem::path& path);
// The same read on the blocking pool.
awaitable<HandoverResult<HandoverRecord>> read_handover_record_async(std::filesystem::path path);

// Moves the record (in memory) to `target` when the transition table allows it.
HandoverResult<void> transition_handover_state(HandoverRecord& record, HandoverState target);

// The runtime directory's record, or nothing when it is missing, unreadable or
// malformed; for status displays.
std::optional<HandoverRecord> load_handover_record(const std::filesystem::path& runtime_dir);

}  // namespace gpuz::handover
