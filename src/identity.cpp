#include "identity.hpp"

#include "base/files.hpp"
#include "base/log.hpp"
#include "base/text/hex.hpp"
#include "base/json_record.hpp"
#include "config.hpp"
#include "tls.hpp"

#include <nlohmann/json.hpp>
#include <openssl/rand.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace gpuz {

namespace fs = std::filesystem;

namespace {

fs::path dir_or_dot(const fs::path& dir) { return dir.empty() ? fs::path(".") : dir; }

constexpr std::string_view kIdentityLog = "gpu_zorvane_worker::identity";

// Makes every missing level of `dir` owner-only from the instant it exists: a folder
// made 0777 less the umask and narrowed afterwards could be opened by another
// account in between, and a permission checked at open does not take back its
// descriptor. A level that exists (a link to a folder included) is left as it is.
Result<void, std::error_code> make_private_dirs(const fs::path& dir) {
  if (dir.empty()) return {};
  fs::path at;
  for (const auto& part : dir.lexically_normal()) {
    at /= part;
    if (part.empty() || part == "/" || part == "." || part == "..") continue;
    if (::mkdir(at.c_str(), 0700) == 0 || errno == EEXIST) continue;
    return Err{last_error()};
  }
  return {};
}

// The identity folder opened for a writer, after it was checked to be this
// account's own and private. One of another account, or one other accounts could
// write into (they may have left files of their own in it), is refused: nothing
// secret goes in. One they could only read or enter is made owner-only first: from
// then on a descriptor of the folder opened before reaches nothing inside it, since
// every name looked up through it needs the search right it no longer grants.
Result<UniqueFd, WorkerError> open_identity_folder(const fs::path& dir, bool make_private = true) {
  const fs::path path = dir_or_dot(dir);
  // The folder may be a link an operator placed; it is followed.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return Err{WorkerError::io(last_error())};
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Err{WorkerError::io(last_error())};
  const auto not_private = std::make_error_code(std::errc::permission_denied);
  if (st.st_uid != ::geteuid()) {
    return Err{WorkerError::io(
        not_private, fmt::format("the identity folder {} belongs to another account (uid {}): nothing secret is written "
                            "into it; make it this account's own and private (chown {} {}; chmod 0700 {}) or move it "
                            "aside and enroll the node again",
                            path.string(), st.st_uid, ::geteuid(), path.string(), path.string()))};
  }
  const mode_t mode = st.st_mode & 07777;
  if ((mode & 0022) != 0) {
    return Err{WorkerError::io(
        not_private, fmt::format("the identity folder {} can be written by other accounts (mode {:04o}): files in it may "
                            "be theirs, so nothing secret is written into it; move it aside and enroll the node "
                            "again, or check what it holds and make it private (chmod 0700 {})",
                            path.string(), mode, path.string()))};
  }
  if (mode != 0700 && make_private) {
    if (::fchmod(fd.get(), 0700) != 0) return Err{WorkerError::io(last_error())};
    if ((mode & 0077) != 0) {
      log::warn(kIdentityLog, "the identity folder could be read by other accounts; it is owner-only now",
                {{"path", path.string()}, {"mode", fmt::format("{:04o}", mode)}});
    }
  }
  return fd;
}

// Held while any writer changes files of the identity folder: a flock on a private
// file inside it, which serialises threads of this process (each opens its own
// descriptor) and other processes ("enroll" beside a running daemon) alike. No
// other account can open it: it is made 0600 in the owner-only folder from its
// first instant. Its holder can only be a process of this account, so the wait
// goes on for as long as it holds it, said at once past a few seconds and again
// every minute, naming the file.
class FolderLock {
 public:
  static WorkerError lock_error(const fs::path& lock_path, std::error_code ec) {
    return WorkerError::io(ec, fmt::format("the identity folder's lock {}: {}", lock_path.string(), ec.message()));
  }

  static Result<FolderLock, WorkerError> take(const fs::path& dir) {
    auto folder = open_identity_folder(dir);
    if (!folder) return Err{std::move(folder).error()};
    const fs::path lock_path = dir_or_dot(dir) / kIdentityLockFile;
    const auto start = Clock::now();
    auto next_warning = start + identity_lock_waits().first_warning;
    auto pause = std::chrono::milliseconds(1);
    for (int replaced = 0;;) {
      auto fd = open_lock_file(folder->get(), lock_path);
      if (!fd) return Err{std::move(fd).error()};
      for (;;) {
        if (::flock(fd->get(), LOCK_EX | LOCK_NB) == 0) break;
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) return Err{lock_error(lock_path, last_error())};
        const auto now = Clock::now();
        if (now >= next_warning) {
          log::warn(kIdentityLog,
                    "waiting for the identity folder's lock, which another process of this account holds",
                    {{"lock", lock_path.string()},
                     {"waited_secs", std::chrono::duration_cast<std::chrono::seconds>(now - start).count()}});
          next_warning = now + identity_lock_waits().repeat;
        }
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::milliseconds(50));
      }
      // Held; but a writer that replaced an unfit file meanwhile may have put
      // another in its place: the lock counts only on the file at the name.
      struct stat held_st {}, named {};
      if (::fstat(fd->get(), &held_st) == 0 &&
          ::fstatat(folder->get(), kIdentityLockFile, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
          held_st.st_dev == named.st_dev && held_st.st_ino == named.st_ino) {
        return FolderLock(std::move(fd).value());
      }
      if (++replaced > 100) {
        return Err{lock_error(lock_path, std::make_error_code(std::errc::resource_deadlock_would_occur))};
      }
    }
  }

 private:
  // The lock file at its name, opened without following a link: the one that
  // stands when it is a private file of this account that never had another mode
  // (a file that did may be open in another account's hands, and its flock with
  // it), else a fresh one, made 0600 from its first instant in place of whatever
  // stood there.
  static Result<UniqueFd, WorkerError> open_lock_file(int folder, const fs::path& lock_path) {
    for (int tries = 0; tries < 100; ++tries) {
      int raw = ::openat(folder, kIdentityLockFile, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
      if (raw >= 0) {
        UniqueFd fd(raw);
        struct stat st {};
        if (::fstat(fd.get(), &st) != 0) return Err{lock_error(lock_path, last_error())};
        if (check_private_inode(st, 0600) == InodeProblem::None) return fd;
      } else if (errno == EINTR) {
        continue;
      } else if (errno != ENOENT && errno != ELOOP && errno != EISDIR) {
        return Err{lock_error(lock_path, last_error())};
      }
      if (raw >= 0 || errno != ENOENT) {
        if (::unlinkat(folder, kIdentityLockFile, 0) != 0 && errno != ENOENT) {
          if (errno != EISDIR) return Err{lock_error(lock_path, last_error())};
          if (::unlinkat(folder, kIdentityLockFile, AT_REMOVEDIR) != 0 && errno != ENOENT) {
            return Err{lock_error(lock_path, last_error())};
          }
        }
      }
      raw = ::openat(folder, kIdentityLockFile, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (raw < 0 && (errno == EEXIST || errno == EINTR)) continue;  // another writer made it first
      if (raw < 0) return Err{lock_error(lock_path, last_error())};
      UniqueFd fd(raw);
      // Its own from its first instant: the umask can only have taken bits away.
      if (::fchmod(fd.get(), 0600) != 0) return Err{lock_error(lock_path, last_error())};
      return fd;
    }
    return Err{lock_error(lock_path, std::make_error_code(std::errc::resource_deadlock_would_occur))};
  }

  explicit FolderLock(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

struct Staged {
  fs::path target;
  fs::path temp;
};

// Writes a synced temporary sibling ".{name}.{uuid}.tmp". With a mode the file
// gets exactly that mode; without one it keeps what the umask leaves of 0666.
Result<Staged, std::error_code> stage(const fs::path& dir, const std::string& name, const std::string& uuid,
                                      std::string_view bytes, std::optional<mode_t> mode) {
  Staged s{dir.empty() ? fs::path(name) : dir / name,
           dir_or_dot(dir) / fmt::format(".{}.{}.tmp", name, uuid)};
  auto fd = open_nofollow(s.temp, O_WRONLY | O_CREAT | O_EXCL, mode ? *mode : 0666);
  if (!fd) return Err{fd.error()};
  auto fail = [&](std::error_code ec) -> Result<Staged, std::error_code> {
    fd->reset();
    ::unlink(s.temp.c_str());
    return Err{ec};
  };
  if (mode && ::fchmod(fd->get(), *mode) != 0) return fail(last_error());
  if (auto w = write_all_fd(fd->get(), bytes); !w) return fail(w.error());
  if (auto synced = fsync_fd(fd->get()); !synced) return fail(synced.error());
  return s;
}

void discard(const std::vector<Staged>& staged, std::size_t from = 0) {
  for (std::size_t i = from; i < staged.size(); ++i) ::unlink(staged[i].temp.c_str());
}

// Renames every staged file in order; on a failure the rest are removed and the
// files renamed so far stay.
Result<void, std::error_code> commit_all(const fs::path& dir, const std::vector<Staged>& staged) {
  for (std::size_t i = 0; i < staged.size(); ++i) {
    if (::rename(staged[i].temp.c_str(), staged[i].target.c_str()) != 0) {
      auto ec = last_error();
      discard(staged, i);
      return Err{ec};
    }
  }
  (void)fsync_dir(dir_or_dot(dir));
  return {};
}

struct PlannedFile {
  std::string name;
  std::string_view bytes;
  std::optional<mode_t> mode;
};

// Stages every file first (each synced), then renames them in order, all under
// the directory lock. With `set_aside`, that file (when it stands) is first renamed
// out of the way, so that until the last rename the directory lacks it; it is
// restored when no file has been replaced yet, and removed once all are.
WorkerResult<void> replace_files(const fs::path& dir, const std::vector<PlannedFile>& files,
                                 std::optional<std::string> set_aside = std::nullopt,
                                 const IdentityStepHook& after_step = {}) {
  std::vector<std::string> uuids;
  for (std::size_t i = 0; i < files.size(); ++i) {
    auto u = random_uuid_v4();
    if (!u) return Err{std::move(u).error()};
    uuids.push_back(std::move(u).value());
  }
  auto lock = FolderLock::take(dir);
  if (!lock) return Err{std::move(lock).error()};
  std::vector<Staged> staged;
  for (std::size_t i = 0; i < files.size(); ++i) {
    auto s = stage(dir, files[i].name, uuids[i], files[i].bytes, files[i].mode);
    if (!s) {
      discard(staged);
      return Err{WorkerError::io(s.error())};
    }
    staged.push_back(std::move(s).value());
  }
  std::optional<fs::path> aside_from, aside_to;
  if (set_aside) {
    fs::path from = dir.empty() ? fs::path(*set_aside) : dir / *set_aside;
    fs::path to = dir_or_dot(dir) / fmt::format(".{}.replaced", *set_aside);
    if (::rename(from.c_str(), to.c_str()) == 0) {
      aside_from = std::move(from);
      aside_to = std::move(to);
      // Durable before any file is replaced: the renames below must never be seen
      // without this one.
      (void)fsync_dir(dir_or_dot(dir));
      if (after_step) after_step(*set_aside);
    } else if (errno != ENOENT) {
      auto ec = last_error();
      discard(staged);
      return Err{WorkerError::io(ec)};
    }
  }
  for (std::size_t i = 0; i < staged.size(); ++i) {
    if (::rename(staged[i].temp.c_str(), staged[i].target.c_str()) != 0) {
      auto ec = last_error();
      discard(staged, i);
      if (i == 0 && aside_from) (void)::rename(aside_to->c_str(), aside_from->c_str());
      return Err{WorkerError::io(ec)};
    }
    if (after_step) after_step(files[i].name);
  }
  (void)fsync_dir(dir_or_dot(dir));
  if (aside_to) ::unlink(aside_to->c_str());
  return {};
}

// Why a file of the identity folder was not taken in: the system's error (text
// that is no UTF-8 counts as one, as it always has), or the reader's refusal of
// what is no regular file or far too large. A system error that comes and goes
// (descriptors or memory short, a failed device read) says nothing of the file.
struct IdentityReadError {
  bool refused = false;
  std::string text;
  std::error_code transient;  // set when the error comes and goes
};

Result<std::string, IdentityReadError> read_identity_file(const fs::path& p) {
  auto r = read_input_file(p, kIdentityFileReadLimit);
  if (!r) {
    const InputFileError& e = r.error();
    // A folder where the file belongs reads as the system says it, as it always has.
    if (e.kind == InputFileError::Kind::NotRegular && e.file_type == S_IFDIR) {
      return Err{IdentityReadError{false, std::make_error_code(std::errc::is_a_directory).message(), {}}};
    }
    return Err{IdentityReadError{e.kind != InputFileError::Kind::Os, e.message(),
                                 e.is_transient() ? e.os : std::error_code{}}};
  }
  if (!is_valid_utf8(*r)) return Err{IdentityReadError{false, "stream did not contain valid UTF-8", {}}};
  return std::move(r).value();
}

// A file of the identity that could not be read for a while: an Io error naming
// it, which the controller link and the renewal try again; every other failure is
// the identity store's, which ends the daemon.
WorkerError identity_read_for_now(std::string_view name, const IdentityReadError& e) {
  return WorkerError::io(e.transient, fmt::format("{}: {}", name, e.text));
}

}  // namespace

Result<std::string, std::string> read_identity_text(const fs::path& p) {
  auto r = read_identity_file(p);
  if (!r) return Err{std::move(r).error().text};
  return std::move(r).value();
}

WorkerResult<std::string> write_identity_meta(const IdentityMeta& m) {
  nlohmann::ordered_json j;
  j["worker_id"] = m.worker_id;
  j["org_id"] = m.org_id;
  j["role"] = m.role;
  j["not_after"] = m.not_after;
  j["spki_pin"] = m.spki_pin;
  j["controller_url"] = m.controller_url;
  try {
    return j.dump(2);
  } catch (const nlohmann::json::exception& e) {
    return Err{WorkerError::json(e.what())};
  }
}

Result<IdentityMeta, std::string> decode_identity_meta(std::string_view text) {
  auto meta = json::read_text_unplaced(text, [](const json::Node& n) -> json::ReadResult<IdentityMeta> {
    static const json::RecordSpec spec{"struct IdentityMeta",
                                       {{"worker_id", json::Need::Required},
                                        {"org_id", json::Need::Required},
                                        {"role", json::Need::Required},
                                        {"not_after", json::Need::Required},
                                        {"spki_pin", json::Need::Required},
                                        {"controller_url", json::Need::Required}}};
    IdentityMeta m;
    auto read = json::read_string_fields(
        n, spec, {&m.worker_id, &m.org_id, &m.role, &m.not_after, &m.spki_pin, &m.controller_url});
    if (!read) return Err{std::move(read).error()};
    return m;
  });
  if (!meta) return Err{std::move(meta).error().message};
  return std::move(meta).value();
}

WorkerResult<WorkerIdentity> load_worker_identity(const fs::path& dir) {
  const auto meta_path = dir / kIdentityMetaFile;
  if (!path_exists(meta_path)) return Err{WorkerError::not_enrolled()};
  auto text = read_identity_file(meta_path);
  if (!text) {
    // The system's error alone, as it always was; a file the reader refuses is named.
    const IdentityReadError& e = text.error();
    if (e.transient) return Err{identity_read_for_now(kIdentityMetaFile, e)};
    return Err{WorkerError::identity_store(e.refused ? fmt::format("{}: {}", kIdentityMetaFile, e.text) : e.text)};
  }
  auto meta = decode_identity_meta(*text);
  if (!meta) return Err{WorkerError::identity_store(fmt::format("identity.json: {}", meta.error()))};
  WorkerIdentity id;
  id.meta = std::move(meta).value();
  struct Part {
    const char* name;
    std::string* into;
  };
  for (auto [name, into] : {Part{kKeyFile, &id.key_pem}, Part{kCertFile, &id.cert_pem}, Part{kCaFile, &id.ca_pem}}) {
    auto t = read_identity_file(dir / name);
    if (!t && t.error().transient) return Err{identity_read_for_now(name, t.error())};
    if (!t) return Err{WorkerError::identity_store(fmt::format("{}: {}", name, t.error().text))};
    *into = std::move(t).value();
  }
  // A traditional RSA key is the same key: the rest of the node handles PKCS#8 only.
  if (auto pkcs8 = pkcs8_pem_of_traditional_rsa_key(id.key_pem)) id.key_pem = std::move(*pkcs8);
  return id;
}

WorkerResult<void> check_worker_identity(const WorkerIdentity& id) {
  auto unusable = [](const char* file, const std::string& why) {
    return WorkerError::identity_store(fmt::format("{}: {}", file, why));
  };
  if (auto why = private_key_fault(id.key_pem)) return Err{unusable(kKeyFile, *why)};
  if (auto why = certificates_fault(id.cert_pem)) return Err{unusable(kCertFile, *why)};
  if (!certificate_matches_key(id.cert_pem, id.key_pem)) {
    return Err{unusable(kCertFile, fmt::format("the certificate is not for the key in {}", kKeyFile))};
  }
  if (auto why = certificates_fault(id.ca_pem)) return Err{unusable(kCaFile, *why)};
  return {};
}

WorkerResult<WorkerIdentity> load_usable_worker_identity(const fs::path& dir) {
  auto id = load_worker_identity(dir);
  if (!id) return id;
  if (auto usable = check_worker_identity(*id); !usable) return Err{std::move(usable).error()};
  return id;
}

WorkerResult<void> persist_identity(const fs::path& dir, std::string_view host, std::uint16_t port,
                                    std::string_view key_pem, const EnrollResponse& response,
                                    const IdentityStepHook& after_step) {
  IdentityMeta meta{response.worker_id, response.org_id,   response.role,
                    response.not_after, response.spki_pin, fmt::format("wss://{}:{}/ws/worker", host, port)};
  auto meta_json = write_identity_meta(meta);
  if (!meta_json) return Err{std::move(meta_json).error()};
  if (auto c = make_private_dirs(dir); !c) return Err{WorkerError::io(c.error())};
  // "identity.json" goes last: its presence marks a complete enrollment. When an
  // earlier enrollment stands, its "identity.json" is moved aside before the first
  // rename: a crash part-way then leaves the node not enrolled (it enrolls again),
  // never the old metadata beside a new key, which would fail every TLS attempt.
  auto replaced = replace_files(dir,
                       {
                           {kKeyFile, key_pem, 0600},
                           {kCertFile, response.certificate, 0600},
                           {kCaFile, response.ca, std::nullopt},
                           {kIdentityMetaFile, *meta_json, 0600},
                       },
                       std::string(kIdentityMetaFile), after_step);
  if (replaced) identity_replaced().notify_all();
  return replaced;
}

WorkerResult<void> check_identity_folder(const fs::path& dir) {
  if (!path_exists(dir_or_dot(dir))) return {};
  auto folder = open_identity_folder(dir, false);
  if (!folder) return Err{std::move(folder).error()};
  return {};
}

IdentityLockWaits& identity_lock_waits() {
  static IdentityLockWaits waits;
  return waits;
}

Notify& identity_replaced() {
  static Notify n;
  return n;
}

WorkerResult<void> write_secret_file(const fs::path& path, std::string_view bytes) {
  std::string name = path.filename().string();
  if (name.empty() || !is_valid_utf8(name)) name = "secret";
  fs::path dir = path.parent_path();
  auto uuid = random_uuid_v4();
  if (!uuid) return Err{std::move(uuid).error()};
  auto lock = FolderLock::take(dir);
  if (!lock) return Err{std::move(lock).error()};
  auto s = stage(dir, name, *uuid, bytes, 0600);
  if (!s) return Err{WorkerError::io(s.error())};
  s->target = path;
  if (auto c = commit_all(dir, {*s}); !c) return Err{WorkerError::io(c.error())};
  return {};
}

WorkerResult<void> write_identity_files(const fs::path& dir, const std::vector<IdentityFile>& files) {
  if (auto c = make_private_dirs(dir); !c) return Err{WorkerError::io(c.error())};
  std::vector<PlannedFile> planned;
  for (const auto& f : files) planned.push_back({f.name, f.bytes, 0600});
  return replace_files(dir, planned);
}

WorkerResult<std::string> random_uuid_v4() {
  std::array<unsigned char, 16> b{};
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) {
    return Err{WorkerError::cert_gen("could not generate installation UUID")};
  }
  return uuid_v4_text(b);
}

WorkerResult<std::string> validate_machine_id(const fs::path& path) {
  auto text = read_identity_file(path);
  if (!text && text.error().transient) return Err{identity_read_for_now(path.string(), text.error())};
  if (!text) return Err{WorkerError::identity_store(fmt::format("{}: {}", path.string(), text.error().text))};
  std::string id(trim(*text));
  for (auto& c : id)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  bool ok = id.size() == 36;
  for (std::size_t i = 0; ok && i < id.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      ok = id[i] == '-';
    } else {
      ok = is_lower_hex(std::string_view(&id[i], 1));
    }
  }
  ok = ok && id[14] == '4' && std::string_view("89ab").find(id[19]) != std::string_view::npos;
  if (!ok) return Err{WorkerError::identity_store(fmt::format("{} does not contain a valid UUIDv4", path.string()))};
  return id;
}

WorkerResult<std::string> load_or_create_machine_id(const fs::path& path) {
  if (path_exists(path)) return validate_machine_id(path);
  auto cannot_write = [&path](std::error_code ec) {
    return WorkerError::io(ec, fmt::format("cannot write the installation id {}: {}", path.string(), ec.message()));
  };
  const fs::path parent = path.parent_path();
  if (auto c = make_private_dirs(parent); !c) return Err{cannot_write(c.error())};
  auto id = random_uuid_v4();
  if (!id) return Err{std::move(id).error()};
  auto tmp_uuid = random_uuid_v4();
  if (!tmp_uuid) return Err{std::move(tmp_uuid).error()};
  std::string name = path.filename().string();
  if (name.empty()) name = "machine-id";
  const fs::path tmp = dir_or_dot(parent) / fmt::format(".{}.{}.tmp", name, *tmp_uuid);

  auto attempt = [&]() -> Result<void, std::error_code> {
    auto fd = open_nofollow(tmp, O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (!fd) return Err{fd.error()};
    if (::fchmod(fd->get(), 0600) != 0) return Err{last_error()};
    if (auto w = write_all_fd(fd->get(), *id + "\n"); !w) return Err{w.error()};
    if (auto synced = fsync_fd(fd->get()); !synced) return Err{synced.error()};
    // A hard link never replaces an existing file: of two first starts, the
    // second adopts the id of the first.
    if (::link(tmp.c_str(), path.c_str()) != 0) return Err{last_error()};
    return {};
  };
  auto r = attempt();
  ::unlink(tmp.c_str());
  if (!r) {
    if (path_exists(path)) return validate_machine_id(path);
    return Err{cannot_write(r.error())};
  }
  (void)fsync_dir(dir_or_dot(parent));
  return std::move(id).value();
}

}  // namespace gpuz
