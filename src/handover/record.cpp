#include "handover/record.hpp"

#include "base/json_strict.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <limits>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace gpuz::handover {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace {

constexpr const char* kNotPrivate =
    "handover record must be a private, singly-linked regular file owned by root or the effective user";

// Field readers of the decoder: each gives the value, or the reason it is unusable.
struct Fields {
  const json& obj;
  std::string error;

  const json* find(const char* key) {
    auto it = obj.find(key);
    if (it == obj.end()) {
      if (error.empty()) error = fmt::format("missing field `{}`", key);
      return nullptr;
    }
    return &*it;
  }
  void invalid(const char* key, const char* expected) {
    if (error.empty()) error = fmt::format("invalid value for `{}`: expected {}", key, expected);
  }
  std::string text(const char* key) {
    const json* v = find(key);
    if (!v) return {};
    if (!v->is_string()) {
      invalid(key, "a string");
      return {};
    }
    return v->get<std::string>();
  }
  template <class U>
  U unsigned_from(const json& v, const char* key) {
    if (!v.is_number_unsigned() || v.get<std::uint64_t>() > std::numeric_limits<U>::max()) {
      invalid(key, "an unsigned integer in range");
      return 0;
    }
    return static_cast<U>(v.get<std::uint64_t>());
  }
  template <class U>
  U unsigned_field(const char* key) {
    const json* v = find(key);
    return v ? unsigned_from<U>(*v, key) : 0;
  }
  template <class U>
  std::optional<U> optional_unsigned(const char* key) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return std::nullopt;
    return unsigned_from<U>(*it, key);
  }
  std::int64_t signed_field(const char* key) {
    const json* v = find(key);
    if (!v) return 0;
    if (v->is_number_unsigned()) {
      if (v->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        invalid(key, "a signed 64-bit integer");
        return 0;
      }
      return static_cast<std::int64_t>(v->get<std::uint64_t>());
    }
    if (!v->is_number_integer()) {
      invalid(key, "a signed 64-bit integer");
      return 0;
    }
    return v->get<std::int64_t>();
  }
};

HandoverResult<std::string> read_nofollow(const fs::path& path) {
  // O_NONBLOCK: a FIFO planted at the path must not stall the reader.
  auto fd = open_nofollow(path, O_RDONLY | O_NONBLOCK);
  if (!fd) return Err{HandoverError::record_io("read handover record", fd.error())};
  auto bytes = read_fd(fd->get());
  if (!bytes) return Err{HandoverError::record_io("read handover record", bytes.error())};
  return std::move(bytes).value();
}

}  // namespace

fs::path handover_runtime_dir() {
  const char* v = std::getenv(kRuntimeDirEnv);
  if (v && *v) return fs::path(v);
  return fs::path(kDefaultRuntimeDir);
}

fs::path handover_record_path(const fs::path& dir) { return dir / kRecordFileName; }
fs::path handover_claim_path(const fs::path& dir) { return dir / kClaimFileName; }
fs::path handover_state_lock_path(const fs::path& dir) { return dir / kStateLockFileName; }

std::error_code create_private_dirs(const fs::path& dir) {
  if (dir.empty()) return {};
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    return S_ISDIR(st.st_mode) ? std::error_code{} : std::make_error_code(std::errc::not_a_directory);
  }
  if (errno != ENOENT) return last_error();
  auto parent = dir.parent_path();
  if (!parent.empty() && parent != dir) {
    if (auto ec = create_private_dirs(parent)) return ec;
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return last_error();
  return {};
}

HandoverResult<std::string> encode_handover_record(const HandoverRecord& r) {
  json j;
  j["generation"] = r.generation;
  j["token"] = r.token;
  j["expectedArtifactSha256"] = r.expectedArtifactSha256;
  j["oldPid"] = r.oldPid;
  j["oldStartTicks"] = r.oldStartTicks;
  j["replacementPid"] = r.replacementPid ? json(*r.replacementPid) : json(nullptr);
  j["replacementStartTicks"] = r.replacementStartTicks ? json(*r.replacementStartTicks) : json(nullptr);
  j["gatewayPort"] = r.gatewayPort;
  j["oldGatewayPort"] = r.oldGatewayPort;
  j["activeStreams"] = r.activeStreams;
  j["systemdBarrierFailures"] = r.systemdBarrierFailures;
  j["createdAtMs"] = r.createdAtMs;
  j["expiresAtMs"] = r.expiresAtMs;
  j["state"] = std::string(handover_state_wire_name(r.state));
  try {
    return j.dump();
  } catch (const json::exception& e) {
    return Err{HandoverError::record_encoding("encode handover record", e.what())};
  }
}

Result<HandoverRecord, std::string> decode_handover_record(std::string_view text) {
  auto parsed = parse_json_unique_keys(text);
  if (!parsed) return Err{std::move(parsed).error()};
  const json& obj = *parsed;
  if (!obj.is_object()) return Err{std::string("expected a JSON object")};
  Fields f{obj, {}};
  HandoverRecord r;
  r.generation = f.text("generation");
  r.token = f.text("token");
  r.expectedArtifactSha256 = f.text("expectedArtifactSha256");
  r.oldPid = f.unsigned_field<std::uint32_t>("oldPid");
  r.oldStartTicks = f.unsigned_field<std::uint64_t>("oldStartTicks");
  r.replacementPid = f.optional_unsigned<std::uint32_t>("replacementPid");
  r.replacementStartTicks = f.optional_unsigned<std::uint64_t>("replacementStartTicks");
  r.gatewayPort = f.unsigned_field<std::uint16_t>("gatewayPort");
  r.oldGatewayPort = f.unsigned_field<std::uint16_t>("oldGatewayPort");
  r.activeStreams = f.unsigned_field<std::uint64_t>("activeStreams");
  r.systemdBarrierFailures = f.unsigned_field<std::uint64_t>("systemdBarrierFailures");
  r.createdAtMs = f.signed_field("createdAtMs");
  r.expiresAtMs = f.signed_field("expiresAtMs");
  std::string state = f.text("state");
  if (!f.error.empty()) return Err{std::move(f.error)};
  auto s = parse_handover_state(state);
  if (!s) return Err{fmt::format("unknown handover state {}", state)};
  r.state = *s;
  return r;
}

HandoverResult<void> open_private_record_file(const fs::path& path) {
  // Never follow a link here: the check must judge the file itself, and O_NONBLOCK
  // keeps a FIFO planted at the path from stalling the open.
  auto fd = open_nofollow(path, O_RDONLY | O_NONBLOCK);
  if (!fd) return Err{HandoverError::record_io("open handover record", fd.error())};
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return Err{HandoverError::record_io("stat handover record", last_error())};
  if (check_private_inode(st, 0600) != InodeProblem::None) return Err{HandoverError::storage(kNotPrivate)};
  return {};
}

HandoverResult<HandoverStateLock> lock_handover_state(const fs::path& dir) {
  auto lock_path = handover_state_lock_path(dir);
  auto fd = open_nofollow(lock_path, O_RDWR | O_CREAT, 0600);
  if (!fd) return Err{HandoverError::record_io("open handover state lock", fd.error())};
  // Judge the inode we hold, not whatever the path names a moment later.
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return Err{HandoverError::record_io("stat handover record", last_error())};
  if (check_private_inode(st, 0600) != InodeProblem::None) return Err{HandoverError::storage(kNotPrivate)};
  for (;;) {
    if (::flock(fd->get(), LOCK_EX) == 0) break;
    if (errno == EINTR) continue;
    return Err{HandoverError::record_io("lock handover state", last_error())};
  }
  return HandoverStateLock(std::move(fd).value());
}

HandoverResult<void> write_handover_record(const fs::path& path, const HandoverRecord& record) {
  auto dir = path.parent_path();
  if (dir.empty()) return Err{HandoverError::state("handover record has no parent")};
  if (auto ec = create_private_dirs(dir)) return Err{HandoverError::record_io("create handover directory", ec)};
  auto temp = dir / fmt::format(".{}.{}.tmp", path.filename().string(), ::getpid());
  auto bytes = encode_handover_record(record);
  if (!bytes) return Err{std::move(bytes).error()};
  auto fd = open_nofollow(temp, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (!fd) return Err{HandoverError::record_io("stage handover record", fd.error())};
  if (auto w = write_all_fd(fd->get(), *bytes); !w) {
    return Err{HandoverError::record_io("persist handover record", w.error())};
  }
  for (;;) {
    if (::fsync(fd->get()) == 0) break;
    if (errno == EINTR) continue;
    return Err{HandoverError::record_io("persist handover record", last_error())};
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    return Err{HandoverError::record_io("publish handover record", last_error())};
  }
  // The renamed inode is the one we hold open; set its mode through the descriptor.
  if (::fchmod(fd->get(), 0600) != 0) return Err{HandoverError::record_io("secure handover record", last_error())};
  return {};
}

HandoverResult<HandoverRecord> read_handover_record(const fs::path& path) {
  auto bytes = read_nofollow(path);
  if (!bytes) return Err{std::move(bytes).error()};
  auto record = decode_handover_record(*bytes);
  if (!record) return Err{HandoverError::record_encoding("parse handover record", record.error())};
  return std::move(record).value();
}

awaitable<HandoverResult<HandoverRecord>> read_handover_record_async(fs::path path) {
  auto job = [p = std::move(path)] { return read_handover_record(p); };
  co_return co_await blocking(std::move(job));
}

HandoverResult<void> transition_handover_state(HandoverRecord& record, HandoverState target) {
  if (!handover_transition_allowed(record.state, target)) {
    return Err{HandoverError::state(fmt::format("handover state {} cannot transition to {}",
                                                handover_state_wire_name(record.state),
                                                handover_state_wire_name(target)))};
  }
  record.state = target;
  return {};
}

std::optional<HandoverRecord> load_handover_record() {
  auto r = read_handover_record(handover_record_path(handover_runtime_dir()));
  if (!r) return std::nullopt;
  return std::move(r).value();
}

}  // namespace gpuz::handover
