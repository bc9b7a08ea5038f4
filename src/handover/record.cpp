#include "handover/record.hpp"

#include "base/json_record.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace gpuz::handover {

namespace fs = std::filesystem;

namespace {

constexpr const char* kNotPrivate =
    "handover record must be a private, singly-linked regular file owned by root or the effective user";

using json::Need;
using json::Node;
using Status = Result<void, json::ReadError>;

json::ReadResult<HandoverRecord> read_record_value(const Node& n) {
  static const json::RecordSpec spec{"struct HandoverRecord",
                                     {{"generation", Need::Required},
                                      {"token", Need::Required},
                                      {"expectedArtifactSha256", Need::Required},
                                      {"oldPid", Need::Required},
                                      {"oldStartTicks", Need::Required},
                                      {"replacementPid", Need::Optional},
                                      {"replacementStartTicks", Need::Optional},
                                      {"gatewayPort", Need::Required},
                                      {"oldGatewayPort", Need::Required},
                                      {"activeStreams", Need::Required},
                                      {"systemdBarrierFailures", Need::Required},
                                      {"createdAtMs", Need::Required},
                                      {"expiresAtMs", Need::Required},
                                      {"state", Need::Required}},
                                     json::UnknownKeys::Skip,
                                     /*array_form=*/false};
  // Both generations act on this file: a repeated key anywhere would let them read
  // two different records from one text.
  if (auto unique = json::refuse_repeated_keys(n); !unique) return Err{std::move(unique).error()};
  HandoverRecord r;
  auto read = json::read_record(n, spec, [&](std::size_t field, const Node& v) -> Status {
    switch (field) {
      case 0: return json::into(r.generation, json::read_string(v));
      case 1: return json::into(r.token, json::read_string(v));
      case 2: return json::into(r.expectedArtifactSha256, json::read_string(v));
      case 3: return json::into(r.oldPid, json::read_u32(v));
      case 4: return json::into(r.oldStartTicks, json::read_u64(v));
      case 5: return json::into(r.replacementPid, json::read_optional(v, json::read_u32));
      case 6: return json::into(r.replacementStartTicks, json::read_optional(v, json::read_u64));
      case 7: return json::into(r.gatewayPort, json::read_u16(v));
      case 8: return json::into(r.oldGatewayPort, json::read_u16(v));
      case 9: return json::into(r.activeStreams, json::read_u64(v));
      case 10: return json::into(r.systemdBarrierFailures, json::read_u64(v));
      case 11: return json::into(r.createdAtMs, json::read_i64(v));
      case 12: return json::into(r.expiresAtMs, json::read_i64(v));
      default: {
        auto name = json::read_string(v);
        if (!name) return Err{std::move(name).error()};
        auto state = parse_handover_state(*name);
        if (!state) return Err{v.error_at_start(fmt::format("unknown handover state {}", *name))};
        r.state = *state;
        return {};
      }
    }
  });
  if (!read) return Err{std::move(read).error()};
  return r;
}

// A file we opened or created, made private on the descriptor: the creation mode
// goes through the umask, so a strict umask (0277, say) would leave it 0400 and
// failing the private-file check for good. A file that is not a singly-linked
// regular file of ours, or one open to others, is refused and left as it is.
HandoverResult<void> own_private_file(int fd, bool rewritten_whole = false) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Err{HandoverError::record_io("stat handover record", last_error())};
  auto problem = check_private_inode(st, 0600);
  const bool ours = st.st_uid == 0 || st.st_uid == ::geteuid();
  // Only bits the umask took away are given back to a lock; a lock loosened for
  // others may have been held by them and stays refused. A staged record is
  // emptied and written whole, so any mode of ours is made private.
  const bool only_stricter = (st.st_mode & 07777 & ~mode_t{0600}) == 0;
  if (problem == InodeProblem::Mode && ours && (only_stricter || rewritten_whole)) {
    if (::fchmod(fd, 0600) != 0) return Err{HandoverError::record_io("secure handover record", last_error())};
    if (::fstat(fd, &st) != 0) return Err{HandoverError::record_io("stat handover record", last_error())};
    problem = check_private_inode(st, 0600);
  }
  if (problem != InodeProblem::None) return Err{HandoverError::storage(kNotPrivate)};
  return {};
}

HandoverResult<std::string> read_nofollow(const fs::path& path) {
  // O_NONBLOCK: a FIFO planted at the path must not stall the reader.
  auto fd = open_nofollow(path, O_RDONLY | O_NONBLOCK);
  if (!fd) return Err{HandoverError::record_io("read handover record", fd.error())};
  // A record is a few hundred bytes: a file far larger is no record, and is not
  // buffered.
  auto bytes = read_input_stream(fd->get(), 1024 * 1024);
  if (!bytes) {
    const InputFileError& e = bytes.error();
    auto ec = e.kind == InputFileError::Kind::Os ? e.os : std::make_error_code(std::errc::file_too_large);
    return Err{HandoverError::record_io("read handover record", ec)};
  }
  return std::move(bytes).value();
}

}  // namespace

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
  json::Value j = json::Value::object();
  j["generation"] = r.generation;
  j["token"] = r.token;
  j["expectedArtifactSha256"] = r.expectedArtifactSha256;
  j["oldPid"] = r.oldPid;
  j["oldStartTicks"] = r.oldStartTicks;
  j["replacementPid"] = json::optional_value(r.replacementPid);
  j["replacementStartTicks"] = json::optional_value(r.replacementStartTicks);
  j["gatewayPort"] = r.gatewayPort;
  j["oldGatewayPort"] = r.oldGatewayPort;
  j["activeStreams"] = r.activeStreams;
  j["systemdBarrierFailures"] = r.systemdBarrierFailures;
  j["createdAtMs"] = r.createdAtMs;
  j["expiresAtMs"] = r.expiresAtMs;
  j["state"] = std::string(handover_state_wire_name(r.state));
  auto text = json::dump_compact(j);
  if (!text) return Err{HandoverError::record_encoding("encode handover record", text.error())};
  return std::move(text).value();
}

Result<HandoverRecord, std::string> decode_handover_record(std::string_view text) {
  auto r = json::read_text(text, read_record_value);
  if (!r) return Err{std::move(r).error().message};
  return std::move(r).value();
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
  auto fd = open_nofollow(lock_path, O_RDWR | O_CREAT | O_NONBLOCK, 0600);
  if (!fd) return Err{HandoverError::record_io("open handover state lock", fd.error())};
  // Judge the inode we hold, not whatever the path names a moment later.
  auto checked = own_private_file(fd->get());
  if (!checked) return Err{std::move(checked).error()};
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
  // The leftover of an earlier failed write is reused, but only once it proves to
  // be our own private file: truncated after the check, never before.
  auto fd = open_nofollow(temp, O_WRONLY | O_CREAT | O_NONBLOCK, 0600);
  if (!fd) return Err{HandoverError::record_io("stage handover record", fd.error())};
  if (auto checked = own_private_file(fd->get(), true); !checked) return Err{std::move(checked).error()};
  if (::ftruncate(fd->get(), 0) != 0) return Err{HandoverError::record_io("stage handover record", last_error())};
  if (auto w = write_all_fd(fd->get(), *bytes); !w) {
    return Err{HandoverError::record_io("persist handover record", w.error())};
  }
  if (auto synced = fsync_fd(fd->get()); !synced) {
    return Err{HandoverError::record_io("persist handover record", synced.error())};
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

std::optional<HandoverRecord> load_handover_record(const fs::path& runtime_dir) {
  auto r = read_handover_record(handover_record_path(runtime_dir));
  if (!r) return std::nullopt;
  return std::move(r).value();
}

}  // namespace gpuz::handover
