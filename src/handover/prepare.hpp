// The old generation's preparation of a handover, the tests that decide whether a
// stored record still blocks a new one, and the replacement's record updates.
#pragma once

#include "handover/env.hpp"
#include "handover/handover_error.hpp"
#include "handover/record.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

namespace gpuz::handover {

inline constexpr const char* kHandoverDataPortEnv = "GPUZ_HANDOVER_DATA_PORT";
inline constexpr std::uint16_t kDefaultHandoverDataPort = 8302;
// How long a prepared record waits for its replacement's claim.
inline constexpr std::int64_t kPreparedLifetimeMs = 600'000;

// The record as the old generation wrote it, with the paths beside it.
struct PreparedHandover {
  HandoverRecord record;
  std::filesystem::path record_path;
  std::filesystem::path claim_path;
};

// "GPUZ_RUNTIME_DIR" when set and not empty, else "/run/gpu-zorvane"; read at every call.
std::filesystem::path handover_runtime_dir();

// "GPUZ_HANDOVER_DATA_PORT" when it is a decimal port other than 0, else 8302.
std::uint16_t handover_data_port();

// Creates the record of a new handover in prepared (generation and token fresh
// from the random source) and sets the handover-active flag. `old_gateway_port` is
// the port this process's data gateway serves; the replacement gets the other of
// the two data ports. Only the node lock's holder may prepare, and a stored record
// that is still live is never replaced.
HandoverResult<PreparedHandover> prepare_handover(const std::string& expected_artifact_sha256,
                                                  std::uint16_t old_gateway_port);

// Whether this process holds the node lock: the lock file names this pid and its
// flock is held by another descriptor. Unproved: the lock is held, but the file
// names no process (its holder found no room for its pid in a full lock folder and
// writes it once there is some).
enum class KernelLockOwnership { Owned, NotOwned, Unproved };
KernelLockOwnership kernel_lock_ownership();
KernelLockOwnership kernel_lock_ownership_at(const std::string& lock_path);
bool owns_kernel_lock();
bool owns_kernel_lock_at(const std::string& lock_path);

// What says that this worker's ownership of the node lock is unproved, and what to do.
std::string kernel_lock_unproved();

// `bytes` bytes of the TLS layer's random source as lowercase hex.
HandoverResult<std::string> random_hex_secret(std::size_t bytes);

// Whether a stored record still blocks a new handover at `now_ms`.
bool handover_record_is_live(const HandoverRecord& record, std::int64_t now_ms);
// The runtime directory's record, read without the lock: live, or false on any error.
bool handover_record_active();

// Abandons a failed handover: deletes the record and the claim when they are still
// this generation's; never reports. Always clears the connection-yielded and
// handover-active flags.
void remove_aborted_handover_record(const PreparedHandover& prepared);

// The replacement's record updates, each under the state lock of the runtime
// directory; the first reads the handover environment.
HandoverResult<void> advance_replacement_handover(HandoverState target);
HandoverResult<void> advance_replacement_handover_locked(const HandoverEnv& env, HandoverState target);

}  // namespace gpuz::handover
