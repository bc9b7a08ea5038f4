#include "handover/prepare.hpp"

#include "base/clock.hpp"
#include "handover/claim.hpp"
#include "config.hpp"
#include "node_lock.hpp"

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/rand.h>

#include <cerrno>
#include <cstdio>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace gpuz::handover {

namespace fs = std::filesystem;

namespace {

// A lock file holds a pid and a newline.
constexpr std::uint64_t kLockFileReadLimit = 4096;

// Publishes a staged record under `target` only if nothing is there: a record
// that appeared meanwhile is never replaced.
std::error_code publish_without_replacing(const fs::path& temp, const fs::path& target) {
  if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return {};
  if (errno != EINVAL && errno != ENOSYS) return last_error();
  // A filesystem without the exclusive rename: a hard link fails the same way when
  // the name is taken, and the staged name goes once the link stands.
  if (::link(temp.c_str(), target.c_str()) != 0) return last_error();
  ::unlink(temp.c_str());
  return {};
}

}  // namespace

fs::path handover_runtime_dir() { return read_node_paths().runtime_dir; }

std::uint16_t handover_data_port() {
  return read_port_setting(kHandoverDataPortEnv, kDefaultHandoverDataPort, false).port;
}

KernelLockOwnership kernel_lock_ownership() { return kernel_lock_ownership_at(node_lock_path()); }

KernelLockOwnership kernel_lock_ownership_at(const std::string& lock_path) {
  // Non-blocking, as every open of a shared path: a FIFO there must not stall us.
  int raw;
  do {
    raw = ::open(lock_path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) return KernelLockOwnership::NotOwned;
  UniqueFd fd(raw);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return KernelLockOwnership::NotOwned;
  if (::geteuid() != 0 && st.st_uid != ::geteuid()) return KernelLockOwnership::NotOwned;
  auto text = read_input_stream(fd.get(), kLockFileReadLimit);
  if (!text) return KernelLockOwnership::NotOwned;
  // An empty file names no one: its holder, if it has one, is not known.
  std::optional<std::uint32_t> pid;
  if (!text->empty()) {
    pid = parse_u32(trim(*text));
    if (!pid || *pid != static_cast<std::uint32_t>(::getpid())) return KernelLockOwnership::NotOwned;
  }
  // flock belongs to the open file description: our own holder's descriptor
  // refuses this one exactly as another process's would.
  for (;;) {
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) {
      ::flock(fd.get(), LOCK_UN);
      return KernelLockOwnership::NotOwned;
    }
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return KernelLockOwnership::NotOwned;
    return pid ? KernelLockOwnership::Owned : KernelLockOwnership::Unproved;
  }
}

bool owns_kernel_lock() { return owns_kernel_lock_at(node_lock_path()); }

bool owns_kernel_lock_at(const std::string& lock_path) {
  return kernel_lock_ownership_at(lock_path) == KernelLockOwnership::Owned;
}

std::string kernel_lock_unproved() {
  return "this worker's ownership of the kernel singleton lock cannot be proved: the lock file names no process yet "
         "(its folder is full; the worker writes its id there once there is room); free space in the lock folder "
         "and try again";
}

HandoverResult<std::string> random_hex_secret(std::size_t bytes) {
  std::vector<unsigned char> raw(bytes);
  if (bytes > 0 && RAND_bytes(raw.data(), static_cast<int>(bytes)) != 1) {
    char buf[256];
    ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
    return Err{HandoverError::state(fmt::format("generate handover secret: {}", buf))};
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(bytes * 2);
  for (unsigned char b : raw) {
    hex.push_back(kDigits[b >> 4]);
    hex.push_back(kDigits[b & 0x0f]);
  }
  return hex;
}

bool handover_record_is_live(const HandoverRecord& record, std::int64_t now_ms) {
  if (record.state == HandoverState::Complete || record.state == HandoverState::Aborted) return false;
  if (record.state == HandoverState::Prepared && record.expiresAtMs < now_ms) return false;
  if (process_identity_matches(record.oldPid, record.oldStartTicks)) return true;
  return record.replacementPid && record.replacementStartTicks &&
         process_identity_matches(*record.replacementPid, *record.replacementStartTicks);
}

bool handover_record_active() {
  auto record = read_handover_record(handover_record_path(handover_runtime_dir()));
  if (!record) return false;
  return handover_record_is_live(*record, static_cast<std::int64_t>(epoch_millis_now()));
}

HandoverResult<PreparedHandover> prepare_handover(const std::string& expected_artifact_sha256,
                                                  std::uint16_t old_gateway_port) {
  const KernelLockOwnership ownership = kernel_lock_ownership();
  if (ownership == KernelLockOwnership::Unproved) {
    return Err{HandoverError::state("self-update handover cannot be prepared: " + kernel_lock_unproved())};
  }
  if (ownership != KernelLockOwnership::Owned) {
    return Err{HandoverError::state("self-update handover must be prepared by the kernel lock owner")};
  }
  const fs::path dir = handover_runtime_dir();
  if (auto ec = create_private_dirs(dir)) {
    return Err{HandoverError::record_io(fmt::format("create handover directory {}", dir.string()), ec)};
  }
  const std::uint16_t data_port = configured_data_port();
  const std::uint16_t handover_port = handover_data_port();
  if (data_port == handover_port) {
    return Err{HandoverError::state("GPUZ_HANDOVER_DATA_PORT must differ from GPUZ_DATA_PORT")};
  }
  // Successive generations alternate between the two ports.
  const std::uint16_t replacement_port = old_gateway_port == data_port ? handover_port : data_port;
  auto generation = random_hex_secret(16);
  if (!generation) return Err{std::move(generation).error()};
  auto token = random_hex_secret(32);
  if (!token) return Err{std::move(token).error()};
  const auto now = static_cast<std::int64_t>(epoch_millis_now());
  auto ticks = current_process_identity();
  if (!ticks) return Err{std::move(ticks).error()};

  PreparedHandover prepared;
  HandoverRecord& r = prepared.record;
  r.generation = std::move(generation).value();
  r.token = std::move(token).value();
  r.expectedArtifactSha256 = expected_artifact_sha256;
  r.oldPid = static_cast<std::uint32_t>(::getpid());
  r.oldStartTicks = *ticks;
  r.gatewayPort = replacement_port;
  r.oldGatewayPort = old_gateway_port;
  r.createdAtMs = now;
  r.expiresAtMs = now + kPreparedLifetimeMs;
  r.state = HandoverState::Prepared;
  prepared.record_path = handover_record_path(dir);
  prepared.claim_path = handover_claim_path(dir);

  {
    auto lock = lock_handover_state(dir);
    if (!lock) return Err{std::move(lock).error()};
    struct stat st {};
    const bool stored = ::lstat(prepared.record_path.c_str(), &st) == 0 || errno != ENOENT;
    if (stored) {
      if (auto c = open_private_record_file(prepared.record_path); !c) return Err{std::move(c).error()};
      auto old = read_handover_record(prepared.record_path);
      if (!old) return Err{std::move(old).error()};
      if (handover_record_is_live(*old, now)) {
        return Err{HandoverError::state(fmt::format("worker handover generation {} is still {}", old->generation,
                                                    handover_state_wire_name(old->state)))};
      }
      if (::unlink(prepared.record_path.c_str()) != 0) {
        return Err{HandoverError::record_io("remove stale handover record", last_error())};
      }
      ::unlink(prepared.claim_path.c_str());
    }
    auto bytes = encode_handover_record(r);
    if (!bytes) return Err{std::move(bytes).error()};
    // Written whole and synced under a private temporary name, then published by a
    // rename that never replaces: a full disk or a crash leaves no torn record
    // behind for every later preparation to trip over.
    auto staged = stage_file(prepared.record_path, *bytes, 0600);
    if (!staged) return Err{HandoverError::record_io("persist handover record", staged.error())};
    if (auto ec = publish_without_replacing(staged->temp, prepared.record_path)) {
      discard_staged(*staged);
      return Err{HandoverError::record_io("create handover record", ec)};
    }
    // /run is usually memory; where it is not, the directory entry is made durable
    // too. The record already stands, so a failure here changes nothing it says.
    (void)fsync_dir(dir);
  }
  set_handover_active(true);
  return prepared;
}

void remove_aborted_handover_record(const PreparedHandover& prepared) {
  [&] {
    const fs::path dir = prepared.record_path.parent_path();
    if (dir.empty()) return;
    auto lock = lock_handover_state(dir);
    if (!lock) return;
    auto record = read_handover_record(prepared.record_path);
    if (!record) return;
    // Another generation's record (or one the replacement settled, its token
    // emptied) is not ours to delete.
    if (record->generation != prepared.record.generation || record->token != prepared.record.token ||
        record->oldPid != static_cast<std::uint32_t>(::getpid())) {
      return;
    }
    ::unlink(prepared.claim_path.c_str());
    ::unlink(prepared.record_path.c_str());
  }();
  set_connection_yielded(false);
  set_handover_active(false);
}

HandoverResult<void> advance_replacement_handover(HandoverState target) {
  auto env = read_handover_env();
  if (!env) return Err{HandoverError::state("this worker is not a handover replacement")};
  return advance_replacement_handover_locked(*env, target);
}

HandoverResult<void> advance_replacement_handover_locked(const HandoverEnv& env, HandoverState target) {
  const fs::path dir = handover_runtime_dir();
  auto lock = lock_handover_state(dir);
  if (!lock) return Err{std::move(lock).error()};
  return update_record_as_replacement(dir, env, target);
}

}  // namespace gpuz::handover
