/*
 * Turns a raw model folder into a private repository in the cache, with the digest of its own file
 * list as the revision. A walk records each file with its inode identity, hashing fills in the
 * digests and the manifest, and a staging repository is then built by linking, copying or renaming
 * and handed to publication. import_private_model drives these steps under the model's target lock
 * and passes the blocking ones to import_blocking. The manifest root names the snapshot folder, so
 * hashing has to finish before anything is staged. Cancellation is read from the shared operation
 * between steps, but no longer once a move has renamed the source folder.
 */
#include "import/engine/private.hpp"

#include "base/clock.hpp"
#include "base/digest.hpp"
#include "base/files.hpp"
#include "base/io_error.hpp"
#include "base/json_record.hpp"
#include "base/log.hpp"
#include "base/text/utf8.hpp"
#include "cache/layout.hpp"
#include "cache/locks/target_lock.hpp"
#include "cache/watch.hpp"
#include "cache/weights/verify.hpp"
#include "import/engine/destination.hpp"
#include "import/engine/engine.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <limits>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace gpuz::import {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kHashingPhase = "hashing private model files";
// Sent with zero bytes before each file is placed; the byte counts go out under the linking and
// copying texts.
constexpr std::string_view kMaterialisingStep = "materialising private model files";
constexpr std::string_view kLinkingPhase = "linking private model files";
constexpr std::string_view kCopyingPhase = "copying private model files";
constexpr std::string_view kMovingPhase = "moving private model folder";
// 2147483647, itself still accepted; a larger number in a config counts as absent.
constexpr std::uint64_t kLargestArchitectureNumber = (std::uint64_t{1} << 31) - 1;

// Looks at the start of each component, not only the first: "a/.gpuz.x/b" is cut into "a",
// ".gpuz.x" and "b", and the second matches. "a.gpuz.x" does not, since the prefix stands inside
// the name.
bool has_reserved_component(std::string_view relative) {
  std::size_t start = 0;
  while (start <= relative.size()) {
    std::size_t end = relative.find('/', start);
    if (end == std::string_view::npos) end = relative.size();
    if (relative.substr(start, end - start).starts_with(".gpuz.")) return true;
    // After the last component `end` is the size, so `start` becomes size + 1 and the loop ends.
    start = end + 1;
  }
  return false;
}

// True when `inner` is `outer` or lies below it (both canonical).
bool path_within(const fs::path& inner, const fs::path& outer) {
  // A comparison of text alone, which is why both paths must be canonical. Against "/m/a",
  // "/m/a/b" gives "b" and is inside, while "/m/ab" gives "../ab", so a sibling with the same
  // beginning is not taken for a child.
  auto rel = inner.lexically_relative(outer);
  if (rel.empty()) return false;
  if (rel == ".") return true;
  return *rel.begin() != "..";
}

// The directory's entry names in byte order; the errno of a failure.
Result<std::vector<std::string>, int> sorted_entries(const fs::path& dir) {
  // O_NOFOLLOW makes the open fail when the directory's last component has become a link since it
  // was looked at.
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return Err{errno};
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    // errno is saved before close, which may overwrite it. The descriptor is still ours here; once
    // fdopendir succeeds it belongs to the stream, and closedir closes both.
    int e = errno;
    ::close(fd);
    return Err{e};
  }
  std::vector<std::string> names;
  // readdir returns null both at the end and on an error. Only an errno that was zero before the
  // call tells them apart, so it is cleared before each one.
  errno = 0;
  while (dirent* ent = ::readdir(d)) {
    std::string_view name = ent->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
    errno = 0;
  }
  int e = errno;
  ::closedir(d);
  if (e != 0) return Err{e};
  // The file system's own order is arbitrary; sorting makes the walk, and whichever entry it
  // refuses first, the same on each run over the same folder.
  std::sort(names.begin(), names.end());
  return names;
}

// Compares one file at several moments of its hashing. The identity kept from the walk is a
// different type of the same name in the enclosing namespace, which is why the code below spells
// that one out in full.
struct FileIdentity {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  timespec mtime{};
  timespec ctime{};
  bool operator==(const FileIdentity& o) const {
    // The change time is compared as well because a writer can set the modification time back, and
    // doing so moves the change time.
    return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
           mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec && ctime.tv_nsec == o.ctime.tv_nsec;
  }
};

FileIdentity identity_of(const struct stat& st) { return {st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim}; }

// Reports first and reads the flag after, so bytes already handled are counted even when the step
// ends as cancelled. `bytes` is the increment since the last call, not a running sum; a call with
// 0 is a cancellation point that also shows the message.
ImportStep<void> progress_step(const gpuz::ActivityReporter& reporter, std::string_view message, std::uint64_t bytes,
                               std::uint64_t total, const ModelImportOperation& op) {
  gpuz::advance_activity_progress(reporter, message, bytes, total);
  if (op.cancelled()) return Err{ModelImportError::cancelled()};
  return {};
}

// Returns the hex digest only if the file stayed the same from the walk to the last read. The
// chain is walk to lstat, lstat to open descriptor, and descriptor before reading to descriptor
// after. `buffer` is the caller's, reused from file to file.
ImportStep<std::string> hash_one_file(const PrivateSourceFile& f, std::uint64_t total, const ModelImportOperation& op,
                                      const gpuz::ActivityReporter& reporter, const BeforePrivateHash& before_hash,
                                      std::vector<char>& buffer) {
  const std::string src = f.source_path.string();
  if (auto r = progress_step(reporter, kHashingPhase, 0, total, op); !r) return Err{std::move(r).error()};
  // The first look does not follow a link: the walk recorded this very inode.
  struct stat before {};
  if (::lstat(f.source_path.c_str(), &before) != 0) {
    return Err{ModelImportError::io(fmt::format("inspect {} before hashing: {}", src, errno_text(errno)))};
  }
  // An identity that was never recorded skips the comparison with the walk; the demand for a
  // regular file holds either way. Links in the folder pass it because the walk stored their
  // resolved target as the source path.
  if (!S_ISREG(before.st_mode) || (f.identity.recorded() && !f.identity.matches(before))) {
    return Err{ModelImportError::integrity(fmt::format("{}: replaced since the folder was walked; probe the folder again", src))};
  }
  // The total and the record limits were worked out from the walk's size, so a file that has since
  // grown or shrunk would make them wrong.
  if (static_cast<std::uint64_t>(before.st_size) != f.size) {
    return Err{ModelImportError::integrity(fmt::format("{} changed size before hashing; probe the folder again", src))};
  }
  set_import_activity(op, fmt::format("hashing {}", src));
  // Runs between the first look and the open, so a change made by the hook falls under the checks
  // that follow.
  if (before_hash) before_hash(f.source_path);
  // Opened without following a link at any level and without blocking: what is
  // read is the inode looked at above, never a link's target, a FIFO or a device
  // swapped in since.
  auto opened = gpuz::import::open_checked_regular_file(src, f.size, gpuz::import::FileIdentity::of(before));
  if (!opened) {
    // A system error is reported as input/output trouble; any other refusal means the path no
    // longer holds the file looked at, which is an integrity error.
    if (opened.error().kind == gpuz::import::HeldFileRefusal::Kind::Os) {
      return Err{ModelImportError::io(fmt::format("open {} for hashing: {}", src, gpuz::import::held_file_refusal_text(opened.error())))};
    }
    return Err{ModelImportError::integrity(fmt::format("{}: changed while it was being hashed; probe the folder again", src))};
  }
  UniqueFd fd = std::move(opened).value();
  struct stat at_open {};
  if (::fstat(fd.get(), &at_open) != 0) {
    return Err{ModelImportError::io(fmt::format("inspect {} before hashing: {}", src, errno_text(errno)))};
  }
  // Taken from the descriptor, so it speaks of the inode that will be read, whatever the path
  // names by now.
  if (!(identity_of(before) == identity_of(at_open))) {
    return Err{ModelImportError::integrity(fmt::format("{}: changed while it was being hashed; probe the folder again", src))};
  }
  Digest digest(Digest::Algorithm::Sha256);
  for (;;) {
    // A short read is fine, since only `got` bytes are digested, and an interrupted one is
    // repeated. The buffer must not be empty: a read of zero bytes returns 0, which would pass for
    // the end of the file.
    ssize_t got = ::read(fd.get(), buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return Err{ModelImportError::io(fmt::format("read {} for hashing: {}", src, errno_text(errno)))};
    }
    if (got == 0) break;
    digest.update(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
    if (auto r = progress_step(reporter, kHashingPhase, static_cast<std::uint64_t>(got), total, op); !r) {
      return Err{std::move(r).error()};
    }
  }
  struct stat after {};
  if (::fstat(fd.get(), &after) != 0) {
    return Err{ModelImportError::io(fmt::format("inspect {} after hashing: {}", src, errno_text(errno)))};
  }
  // The same size alone would not catch a file rewritten in place: its inode, both
  // times and size must all be what they were before the first byte was read.
  if (!(identity_of(before) == identity_of(after))) {
    return Err{ModelImportError::integrity(fmt::format("{}: changed while it was being hashed; probe the folder again", src))};
  }
  return digest.finish_hex();
}

// Takes a non-negative integer or a string of decimal digits with white space around it: " 32 "
// gives 32, while "32.0", "-1", a fraction or a boolean gives nothing.
std::optional<std::uint64_t> architecture_number(const json::Value& v) {
  std::uint64_t n = 0;
  // Unsigned comes first so that a value above the signed 64-bit range is not read through
  // int64_t.
  if (v.is_number_unsigned()) {
    n = v.get<std::uint64_t>();
  } else if (v.is_number_integer()) {
    auto i = v.get<std::int64_t>();
    if (i < 0) return std::nullopt;
    n = static_cast<std::uint64_t>(i);
  } else if (v.is_string()) {
    std::string_view s = v.get_ref<const std::string&>();
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
    while (!s.empty() && space(s.front())) s.remove_prefix(1);
    while (!s.empty() && space(s.back())) s.remove_suffix(1);
    if (s.empty()) return std::nullopt;
    for (char c : s) {
      if (c < '0' || c > '9') return std::nullopt;
      std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
      // Asks whether n * 10 + digit would overflow before computing it. With n =
      // 1844674407370955161, digit 5 gives exactly the 64-bit maximum and passes; digit 6 lowers
      // the bound to 1844674407370955160 and is refused.
      if (n > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
      n = n * 10 + digit;
    }
  } else {
    return std::nullopt;
  }
  // Zero is no usable count, so it is treated as absent and the caller goes on to its next key.
  if (n < 1 || n > kLargestArchitectureNumber) return std::nullopt;
  return n;
}

// Tries all keys in the nested object before any in the top one, and an unusable value does not
// end the search. With a nested "n_head" of 0 and a top-level "num_attention_heads" of 12 the
// answer is 12.
template <std::size_t N>
std::optional<std::uint64_t> find_architecture_number(const json::Value* nested, const json::Value& top,
                                                      const std::array<std::string_view, N>& keys) {
  for (const json::Value* obj : {nested, &top}) {
    if (obj == nullptr) continue;
    for (auto key : keys) {
      auto it = obj->find(std::string(key));
      if (it == obj->end()) continue;
      if (auto n = architecture_number(*it)) return n;
    }
  }
  return std::nullopt;
}

// Flushes one file or directory through a descriptor of its own and gives the errno on failure.
// With `directory` set, the open fails if the path is anything else.
Result<void, int> sync_path(const fs::path& p, bool directory) {
  auto fd = open_nofollow(p, O_RDONLY | (directory ? O_DIRECTORY : 0));
  if (!fd) return Err{fd.error().value()};
  if (auto s = fsync_fd(fd->get()); !s) return Err{s.error().value()};
  return {};
}

// The bytes an earlier copy of the same revision already left in the snapshot.
ImportStep<std::uint64_t> bytes_already_staged(const std::vector<PrivateSourceFile>& files, const fs::path& snapshot) {
  std::uint64_t staged = 0;
  for (const auto& f : files) {
    // Capped at the planned size, so an oversized leftover cannot hide bytes missing elsewhere.
    // With files of 100 and 50 bytes and leftovers of 40 and 80, this counts 40 + 50 = 90, and the
    // caller reserves 150 - 90 = 60. A file without a leftover counts as 0.
    std::uint64_t have = std::min(f.size, is_file_inside_root(snapshot, f.relative_path).value_or(0));
    if (have > std::numeric_limits<std::uint64_t>::max() - staged) {
      return Err{ModelImportError::refused("private copy progress overflow")};
    }
    staged += have;
  }
  return staged;
}

// The reservation goes into the caller's optional, so it is held until the caller's scope ends and
// not just for this call.
ImportStep<void> reservation_of(const fs::path& staging, std::uint64_t bytes,
                                std::optional<gpuz::cache::DiskReservation>& out) {
  auto r = gpuz::cache::reserve_disk_space(staging, bytes);
  if (!r) return Err{ModelImportError::io(r.error().message())};
  out.emplace(std::move(r).value());
  return {};
}

// Everything a mode does up to the publication.
ImportStep<void> build_private_staging(const PrivateMaterialisation& m, const fs::path& snapshot) {
  const ModelImportOperation& op = *m.op;
  // Whatever is neither Link nor Copy is handled as a move, here and at the end of this function.
  const std::string_view phase = m.mode == gpuz::import::ImportMode::Link   ? kLinkingPhase
                                 : m.mode == gpuz::import::ImportMode::Copy ? kCopyingPhase
                                                                  : kMovingPhase;
  gpuz::restart_activity_phase(m.reporter, phase);
  // A rename takes the links along as they are, and an absolute one that names the old place would
  // then point at nothing. Link and Copy work from the resolved files and are not affected. The
  // refusal comes before the staging is touched.
  if (m.mode == gpuz::import::ImportMode::Move && m.holds_absolute_symlink) {
    return Err{ModelImportError::refused(
        "raw model contains an absolute symlink and cannot be moved safely; choose Link or Copy")};
  }
  std::optional<gpuz::cache::DiskReservation> reservation;
  if (m.mode == gpuz::import::ImportMode::Copy) {
    auto prepared = prepare_import_staging(m.staging, m.revision);
    if (!prepared) return Err{std::move(prepared).error()};
    // Refused before a byte is copied (no room for the copy, a disk too full for
    // the repository's records): a staging this attempt made goes with it; one an
    // earlier attempt left keeps its bytes for the next.
    auto refused = [&, resumed = *prepared](ModelImportError e) -> ImportStep<void> {
      if (resumed) return Err{std::move(e)};
      return Err{drop_unused_staging(m.staging, std::move(e))};
    };
    if (auto r = create_private_repository(m.staging, m.metadata); !r) return refused(std::move(r).error());
    auto staged = bytes_already_staged(m.files, snapshot);
    if (!staged) return refused(std::move(staged).error());
    // The comparison keeps the unsigned subtraction from wrapping. The result serves both as the
    // space to reserve and as the progress total, so a resumed copy counts only what is still to
    // come.
    const std::uint64_t missing = m.total_size > *staged ? m.total_size - *staged : 0;
    if (auto r = reservation_of(m.staging, missing, reservation); !r) return refused(std::move(r).error());
    // From here a failure does not go through `refused`: the staging stays with the bytes copied
    // so far, and bytes_already_staged counts them at the next attempt for the same revision.
    if (auto r = materialise_private_files(m.files, snapshot, gpuz::import::ImportMode::Copy, op, m.reporter, missing, &*reservation,
                                           m.before_source_open);
        !r) {
      return r;
    }
    // Removed only after every file is in place, so a copy that failed midway has not lost it. One
    // that is already gone is no error.
    auto identity = staging_identity_path(m.staging);
    if (!identity) return Err{std::move(identity).error()};
    if (::unlink(identity->c_str()) != 0 && errno != ENOENT) {
      return Err{ModelImportError::io(fmt::format("remove import staging identity: {}", errno_text(errno)))};
    }
    return {};
  }
  // Link and Move resume nothing and start from a reset staging.
  if (auto r = reset_import_staging(m.staging); !r) return r;
  // Zero bytes, because neither linking nor renaming writes the model's contents a second time.
  if (auto r = reservation_of(m.staging, 0, reservation); !r) return r;
  if (auto r = create_private_repository(m.staging, m.metadata); !r) return r;
  if (m.mode == gpuz::import::ImportMode::Link) {
    return materialise_private_files(m.files, snapshot, gpuz::import::ImportMode::Link, op, m.reporter, m.total_size, nullptr,
                                     m.before_source_open);
  }
  // The last point at which a move can be cancelled; nothing has left the source folder yet.
  if (auto r = progress_step(m.reporter, kMovingPhase, 0, m.total_size, op); !r) return r;
  // Needs the "snapshots" folder made by create_private_repository, and a source on the same file
  // system as the staging, since rename does not cross file systems.
  if (::rename(m.source_root.c_str(), snapshot.c_str()) != 0) {
    return Err{ModelImportError::io(fmt::format("move private model folder: {}", errno_text(errno)))};
  }
  // The folder has left its place: from here the import goes to its end.
  gpuz::advance_activity_progress(m.reporter, kMovingPhase, m.total_size, m.total_size);
  return {};
}

// What a failed move leaves: the folder put back and the staging gone, or, when the
// folder cannot go back, the staging that holds it kept and named.
ImportStep<void> clean_up_failed_move(const PrivateMaterialisation& m, const fs::path& snapshot) {
  struct stat st {};
  // False when the move failed before its rename: the folder is still in its place and only the
  // staging has to go.
  const bool snapshot_there = ::lstat(snapshot.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  // Only a clear "does not exist" counts as free. Any other lstat error is treated as occupied, so
  // the folder is never renamed onto a place that could not be inspected.
  const bool source_taken = ::lstat(m.source_root.c_str(), &st) == 0 || errno != ENOENT;
  if (snapshot_there) {
    if (source_taken) {
      // The staging snapshot is the operator's only copy of the model now: it stays
      // where it is, and the operator learns both places.
      return Err{ModelImportError::io(fmt::format(
          "restore private source after failed publication: {} is occupied again; the model's files are kept in {}",
          m.source_root.string(), snapshot.string()))};
    }
    if (::rename(snapshot.c_str(), m.source_root.c_str()) != 0) {
      return Err{ModelImportError::io(fmt::format("restore private source after failed publication: {}; the model's files are kept in {}",
                                                  errno_text(errno), snapshot.string()))};
    }
    // The rename changed an entry of the parent folder, which needs its own flush to survive a
    // crash. The folder is already back, so a failure here is only logged.
    if (auto d = fsync_dir(m.source_root.parent_path()); !d) {
      log::warn("gpu_zorvane_worker::model_import",
                fmt::format("cannot flush restored private source folder {}: {}", m.source_root.parent_path().string(),
                            d.error().message()));
    }
  }
  // Reached only when the snapshot folder is absent or has been renamed back. The returns above
  // keep this removal away from a staging that still holds the model.
  if (::lstat(m.staging.c_str(), &st) == 0) {
    std::error_code ec;
    fs::remove_all(m.staging, ec);
    if (ec) return Err{ModelImportError::io(fmt::format("remove failed private import staging: {}", ec.message()))};
  }
  return {};
}

}  // namespace

// Goes depth first and appends to `files`, calling itself with the same `root` so that paths stay
// relative to the top. The top folder has depth 0, and folders down to and including
// kPrivateWalkMaxDepth are listed. After an error `files` holds whatever was found until then, so
// the caller must discard it.
ImportStep<void> walk_private_source(const fs::path& root, const fs::path& dir, unsigned depth,
                                     const ModelImportOperation& op, std::vector<PrivateSourceFile>& files,
                                     bool& holds_absolute_symlink, PrivateRecordLimits* limits) {
  if (depth > kPrivateWalkMaxDepth) {
    return Err{ModelImportError::refused(fmt::format("source tree exceeds the maximum depth of {}", kPrivateWalkMaxDepth))};
  }
  auto names = sorted_entries(dir);
  if (!names) return Err{ModelImportError::io(fmt::format("read private model folder: {}", errno_text(names.error())))};
  std::error_code ec;
  // Link targets are resolved to canonical paths below, so the root they are compared with must be
  // canonical too.
  const fs::path canonical_root = fs::canonical(root, ec);
  if (ec) return Err{ModelImportError::io(fmt::format("read private model folder: {}", ec.message()))};
  for (const auto& name : *names) {
    if (op.cancelled()) return Err{ModelImportError::cancelled()};
    const fs::path entry = dir / name;
    const fs::path rel = entry.lexically_relative(root);
    if (rel.empty() || *rel.begin() == "..") return Err{ModelImportError::integrity("private model path escaped its source")};
    const std::string relative = rel.generic_string();
    // Comes before the path is put into a message or recorded, so neither carries broken text.
    if (!is_valid_utf8(relative)) return Err{ModelImportError::refused("private model path is not valid UTF-8")};
    if (auto v = cache::weights::validate_relative_path(relative, "private model file path"); !v) {
      return Err{ModelImportError::refused(v.error())};
    }
    if (has_reserved_component(relative)) {
      return Err{ModelImportError::refused(fmt::format("private model source contains reserved GPU Zorvane entry {}", relative))};
    }
    // lstat, so a link to a folder is not entered: it falls into the link branch and is refused
    // there as no regular file. The walk therefore cannot run in circles through links.
    struct stat st {};
    if (::lstat(entry.c_str(), &st) != 0) {
      return Err{ModelImportError::io(fmt::format("inspect private model entry: {}", errno_text(errno)))};
    }
    // Folders are not recorded themselves, so an empty one leaves no trace in the manifest.
    if (S_ISDIR(st.st_mode)) {
      if (auto r = walk_private_source(root, entry, depth + 1, op, files, holds_absolute_symlink, limits); !r) return r;
      continue;
    }
    if (S_ISREG(st.st_mode)) {
      files.push_back(PrivateSourceFile{relative, entry, {}, static_cast<std::uint64_t>(st.st_size), gpuz::import::FileIdentity::of(st)});
    } else if (S_ISLNK(st.st_mode)) {
      std::error_code lec;
      fs::path target = fs::read_symlink(entry, lec);
      // A link whose text cannot be read counts as absolute. The flag's only effect is to refuse a
      // move, so this errs on the careful side.
      if (lec || target.is_absolute()) holds_absolute_symlink = true;
      // Follows the whole chain of links and fails on one that dangles or loops.
      fs::path resolved = fs::canonical(entry, lec);
      if (lec) return Err{ModelImportError::io(fmt::format("resolve private model symlink: {}", lec.message()))};
      // What counts is where the link ends, not how it is written: "../x" leading out of the
      // folder is refused, while an absolute link back into it passes here and only rules out a
      // move.
      if (!path_within(resolved, canonical_root)) {
        return Err{ModelImportError::integrity(fmt::format("private model symlink {} escapes its source", relative))};
      }
      struct stat target_st {};
      if (::stat(resolved.c_str(), &target_st) != 0) {
        return Err{ModelImportError::io(fmt::format("inspect private model symlink target: {}", errno_text(errno)))};
      }
      if (!S_ISREG(target_st.st_mode)) {
        return Err{ModelImportError::refused(fmt::format("private model symlink {} does not target a regular file", relative))};
      }
      // Keeps the link's own relative path but the target's location, size and identity. Later
      // steps see a regular file, and a target that several links name is listed once for each of
      // them.
      files.push_back(PrivateSourceFile{relative, resolved, {}, static_cast<std::uint64_t>(target_st.st_size),
                                        gpuz::import::FileIdentity::of(target_st)});
    } else {
      return Err{ModelImportError::refused(fmt::format("unsupported private model entry {}", relative))};
    }
    if (limits != nullptr) {
      // A folder has already gone on to the next name, so files.back() is the entry pushed just
      // now.
      if (auto r = limits->add(relative, files.back().size); !r) {
        return Err{ModelImportError::refused(fmt::format("private model folder refused: {}", r.error()))};
      }
    }
  }
  return {};
}

// Fills in what it can and never fails the import: a config.json that is missing, beyond the size
// limit, unparsable or not an object gives a record with no numbers.
gpuz::cache::PrivateModelArchitecture read_private_architecture(const fs::path& source_root) {
  gpuz::cache::PrivateModelArchitecture a;
  auto text = read_input_file(source_root / "config.json", kPrivateConfigMaxBytes);
  if (!text) return a;
  auto parsed = json::parse(*text);
  if (!parsed || !parsed->is_object()) return a;
  const json::Value& config = *parsed;
  const json::Value* nested = nullptr;
  // The first of these keys that holds an object is taken and the others are not looked at. A key
  // with some other value is passed over.
  for (const char* key : {"text_config", "llm_config", "language_config"}) {
    auto it = config.find(key);
    if (it != config.end() && it->is_object()) {
      nested = &*it;
      break;
    }
  }
  using Keys3 = std::array<std::string_view, 3>;
  a.numAttentionHeads = find_architecture_number(nested, config, Keys3{"num_attention_heads", "n_head", "num_heads"});
  a.numKeyValueHeads = find_architecture_number(nested, config, Keys3{"num_key_value_heads", "num_kv_heads", "n_head_kv"});
  a.maxPositionEmbeddings = find_architecture_number(
      nested, config,
      std::array<std::string_view, 5>{"max_position_embeddings", "n_positions", "max_sequence_length", "seq_length",
                                      "n_ctx"});
  a.hiddenSize = find_architecture_number(nested, config, Keys3{"hidden_size", "n_embd", "d_model"});
  a.numHiddenLayers = find_architecture_number(nested, config, Keys3{"num_hidden_layers", "n_layer", "num_layers"});
  // A config that names no key-value head count gets the attention head count: "n_head" of 12
  // alone gives 12 for both. If neither is found, both stay empty.
  if (!a.numKeyValueHeads) a.numKeyValueHeads = a.numAttentionHeads;
  return a;
}

// Walks, sorts, checks the limits and sums the sizes before the first byte is hashed, so a folder
// that its listing alone rules out costs no reading. The manifest is filled in file by file after
// that.
ImportStep<PrivateModelContent> hash_private_model_files(const fs::path& source_root, const ModelImportOperation& op,
                                                         const gpuz::ActivityReporter& reporter,
                                                         const BeforePrivateHash& before_hash) {
  gpuz::restart_activity_phase(reporter, kHashingPhase);
  PrivateModelContent content;
  // The folder itself, never a link naming it: a move renames what is walked here.
  std::error_code ec;
  content.source_root = fs::canonical(source_root, ec);
  if (ec) return Err{ModelImportError::io(fmt::format("read private model folder: {}", ec.message()))};
  // The records the cache keeps for the model list every file and are read back
  // only within fixed limits: a folder past one is refused as the walk passes it,
  // before a byte is hashed and before the rest of the folder is listed.
  const auto& slug = op.request().slug;
  std::optional<PrivateRecordLimits> limits;
  if (slug) {
    auto begun = PrivateRecordLimits::begin(fmt::format("gpuz/{}", *slug), reporter.node_id);
    if (!begun) return Err{ModelImportError::refused(std::move(begun).error())};
    limits.emplace(std::move(begun).value());
  }
  if (auto r = walk_private_source(content.source_root, content.source_root, 0, op, content.files,
                                   content.holds_absolute_symlink, limits ? &*limits : nullptr);
      !r) {
    return Err{std::move(r).error()};
  }
  // Sorting names folder by folder is not the same as sorting whole paths. The walk enters "a"
  // before it reaches "a.txt" and yields "a/x" first, but '.' sorts before '/', so here "a.txt"
  // comes first. The manifest lists the files in this order.
  std::stable_sort(content.files.begin(), content.files.end(),
                   [](const PrivateSourceFile& a, const PrivateSourceFile& b) { return a.relative_path < b.relative_path; });
  if (content.files.empty()) return Err{ModelImportError::refused("raw model folder contains no files to import")};
  if (!slug) return Err{ModelImportError::refused("private import lost its slug")};
  content.handle = fmt::format("gpuz/{}", *slug);
  if (content.files.size() > cache::weights::kManifestMaxFiles) {
    return Err{ModelImportError::refused(fmt::format("private model folder refused: {}{}",
                                                     cache::weights::manifest_file_limit_text(content.files.size()),
                                                     kSplitFolderAdvice))};
  }
  std::uint64_t total = 0;
  for (const auto& f : content.files) {
    // The first test keeps the sum in the second from overflowing. A total equal to the limit is
    // already refused.
    if (f.size > std::numeric_limits<std::uint64_t>::max() - total || total + f.size >= kPrivateSizeLimit) {
      return Err{ModelImportError::refused("private model size exceeds the protocol limit")};
    }
    total += f.size;
  }
  std::vector<char> buffer(kImportCopyBuffer, 0);
  content.manifest.version = 1;
  for (auto& f : content.files) {
    // `total` covers the whole folder, so progress runs once from start to end across all files.
    auto digest = hash_one_file(f, total, op, reporter, before_hash, buffer);
    if (!digest) return Err{std::move(digest).error()};
    f.sha256 = std::move(digest).value();
    content.manifest.files.push_back(cache::weights::ManifestFile{f.relative_path, f.sha256, f.size});
  }
  content.manifest.total_size = total;
  // Computed from the file list alone: the handle, the version and the architecture do not enter
  // the revision.
  content.manifest.root_sha256 = cache::weights::manifest_root_sha256(content.manifest.files);
  content.architecture = read_private_architecture(content.source_root);
  return content;
}

// Used by all three modes, and also on a staging that a copy resumes, so it has to cope with
// folders and records that already exist.
ImportStep<void> create_private_repository(const fs::path& staging, const gpuz::cache::PrivateModelMetadata& metadata) {
  // Parents stand before their children in the list, since each is made in turn.
  for (const fs::path& dir : {staging, staging / "refs", staging / "snapshots"}) {
    if (auto r = ensure_import_directory(dir); !r) return r;
  }
  std::error_code ec;
  fs::create_directories(staging, ec);
  if (ec) return Err{ModelImportError::io(fmt::format("create private repository staging: {}", ec.message()))};
  if (auto w = gpuz::cache::write_private_model_metadata(staging, metadata); !w) return Err{ModelImportError::io(w.error())};
  const fs::path refs_main = staging / "refs" / "main";
  // Truncates, so a revision left by an earlier attempt is replaced and not merely overwritten at
  // its start.
  auto fd = open_nofollow(refs_main, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (!fd) return Err{ModelImportError::io(fmt::format("write private model revision: {}", fd.error().message()))};
  // The root with no line end after it; import_private_model uses the same string as the name of
  // the snapshot folder.
  if (auto w = write_all_fd(fd->get(), metadata.manifest.root_sha256); !w) {
    return Err{ModelImportError::io(fmt::format("write private model revision: {}", w.error().message()))};
  }
  // The record and the revision are what make a private repository whole: both
  // reach the disk, and the folders that name them, before anything can publish it.
  for (auto [path, directory] : {std::pair{staging / gpuz::cache::kPrivateMetadataFile, false}, std::pair{refs_main, false},
                                 std::pair{staging / "refs", true}, std::pair{staging, true}}) {
    if (auto s = sync_path(path, directory); !s) {
      return Err{ModelImportError::io(fmt::format("flush private repository {}: {}", path.string(), errno_text(s.error())))};
    }
  }
  return {};
}

// Places each file under its relative path in the snapshot. `progress_total` is the missing bytes
// for a copy and the full size for links, and `reservation` may be null only for links. The first
// failure ends the loop and leaves the files placed before it.
ImportStep<void> materialise_private_files(const std::vector<PrivateSourceFile>& files, const fs::path& snapshot,
                                           gpuz::import::ImportMode mode, const ModelImportOperation& op,
                                           const gpuz::ActivityReporter& reporter, std::uint64_t progress_total,
                                           gpuz::cache::DiskReservation* reservation, const BeforeSourceOpen& before_open) {
  if (auto r = ensure_import_directory(snapshot); !r) return r;
  for (const auto& f : files) {
    if (auto r = progress_step(reporter, kMaterialisingStep, 0, progress_total, op); !r) return r;
    const fs::path at = snapshot / f.relative_path;
    if (auto r = ensure_import_directory_chain(snapshot, f.relative_path); !r) return r;
    if (mode == gpuz::import::ImportMode::Copy) {
      if (reservation == nullptr) return Err{ModelImportError::refused("copy has no disk reservation")};
      ImportCopyRequest req;
      req.source = f.source_path;
      // The identity from the walk and, below, the digest from the hashing go with the request, so
      // the copy is tied to the very contents the manifest describes.
      req.source_identity = f.identity;
      req.before_open = before_open;
      req.destination = at;
      req.planned_size = f.size;
      req.op = &op;
      req.reporter = &reporter;
      req.message = std::string(kCopyingPhase);
      req.progress_total = progress_total;
      req.reservation = reservation;
      req.expected_sha256 = f.sha256;
      if (auto r = copy_import_file(req); !r) return r;
      continue;
    }
    // Clears the name before anything is linked there.
    if (auto r = remove_stale_entry(at); !r) return r;
    set_import_activity(op, fmt::format("linking {}", f.source_path.string()));
    if (auto r = link_checked_source(f.source_path, f.size, f.identity, at, before_open); !r) return r;
    // A link is made in one go, so the file's whole size is counted at once.
    if (auto r = progress_step(reporter, kLinkingPhase, f.size, progress_total, op); !r) return r;
  }
  return {};
}

// Builds the staging, writes the marker and publishes, in that order. A failure in any of them
// removes the marker, and for a move also tries to put the source folder back.
ImportStep<void> materialise_private_model(const PrivateMaterialisation& m) {
  const fs::path snapshot = m.staging / "snapshots" / m.revision;
  // Wrapped in a lambda so that each early return ends up at the one clean-up below.
  auto built = [&]() -> ImportStep<void> {
    if (auto r = build_private_staging(m, snapshot); !r) return r;
    // The marker stands beside the destination and describes the files as they are
    // now in the snapshot; the publication keeps their sizes and times.
    if (auto w = cache::weights::write_verification_marker(m.destination, m.metadata.manifest, snapshot, m.node_id); !w) {
      return Err{ModelImportError::weights(w.error())};
    }
    if (m.before_publication) m.before_publication();
    // After a move the folder has already left its place: no cancellation stops it.
    const bool check_cancel = m.mode != gpuz::import::ImportMode::Move;
    if (auto r = publish_import_into_cache(m.staging, m.destination, m.repo_id, m.revision, m.node_id, *m.op, check_cancel);
        !r) {
      return r;
    }
    if (m.mode == gpuz::import::ImportMode::Move) {
      // Flushes the folder the source was renamed out of. The model is published by now, so a
      // failure is logged and does not turn the import into a failed one.
      if (auto d = fsync_dir(m.source_root.parent_path()); !d) {
        log::warn("gpu_zorvane_worker::model_import",
                  fmt::format("cannot flush moved private source folder {}: {}", m.source_root.parent_path().string(),
                              d.error().message()));
      }
    }
    return {};
  }();
  if (built) return built;
  cache::weights::remove_verification_marker(m.destination);
  // Link and Copy left the source folder in its place, so there is nothing to restore, and their
  // staging stays as the failed step left it.
  if (m.mode != gpuz::import::ImportMode::Move) return built;
  auto cleaned = clean_up_failed_move(m, snapshot);
  if (cleaned) return built;
  // Both texts are kept: the first says why the import failed, the second what could not be undone
  // and, where the folder could not go back, where the files are now.
  return Err{ModelImportError::io(fmt::format("{}; {}", built.error().text(), cleaned.error().text()))};
}

// An error is returned when the import cannot reach a verdict on the model, such as a cancellation
// or a failed hash. A conflict at the destination or a failed materialisation goes into the result
// as a failed model instead. Both shared pointers are taken by value and so live through every
// suspension.
awaitable<ImportStep<gpuz::import::ModelImportResult>> import_private_model(std::shared_ptr<const ModuleContext> ctx,
                                                                  std::shared_ptr<ModelImportOperation> op,
                                                                  fs::path primary) {
  using namespace asio::experimental::awaitable_operators;
  // A reference into the operation, which this coroutine's own `op` keeps alive.
  const auto& req = op->request();
  if (!req.slug) co_return Err{ModelImportError::refused("raw model import has no slug")};
  const std::string handle = fmt::format("gpuz/{}", *req.slug);
  const fs::path destination = cache::hub_dir(primary) / cache::hub_repo_dir_name(handle);

  set_import_activity(*op, fmt::format("waiting for the cache lock of {}", handle));
  auto lock = gpuz::cache::acquire_model_target_lock(gpuz::cache::ModelTarget{handle, gpuz::cache::ModelTargetKind::Primary});
  if (!lock) co_return Err{ModelImportError::unavailable(std::move(lock).error())};
  // The first side to finish wins and the other is cancelled: index 0 carries the lock, index 1
  // means cancelled. A cancelled import thus need not wait for another holder to finish.
  auto locked = co_await (lock->lock() || wait_import_cancelled(*op));
  if (locked.index() == 1) co_return Err{ModelImportError::cancelled()};
  // Released last, after the suppression and the reporter (declaration order).
  gpuz::cache::ModelTargetGuard guard = std::move(std::get<0>(locked));
  cache::WatchSuppression suppression = cache::suppress_repo_watch(handle);
  std::optional<gpuz::ActivityReporter> reporter =
      gpuz::new_model_activity(ctx->worker_id, ctx->outbound, req.operationId, handle);

  // Captures copies, so the job keeps the operation and the reporter alive itself.
  auto hash_job = [source = fs::path(req.path), op, reporter = *reporter] {
    return hash_private_model_files(source, *op, reporter);
  };
  auto content = co_await import_blocking("private model hash task failed", std::move(hash_job));
  if (!content) co_return Err{std::move(content).error()};
  const std::string root = content->manifest.root_sha256;

  {
    // The proof below is sent directly and not through the reporter, so the time of this emission
    // is noted by hand. If the progress is poisoned the note is skipped and the proof still goes
    // out.
    auto g = reporter->progress->lock();
    if (!g.poisoned()) g->last_emission = reporter->now ? reporter->now() : Clock::now();
  }
  gpuz::StagingActivity proof;
  proof.kind = reporter->kind;
  proof.name = reporter->name;
  proof.detail = std::string(kPrivateProofReady);
  proof.rootSha256 = root;
  proof.updatedAt = static_cast<std::int64_t>(epoch_millis_now());
  // Sent before the comparison with the expected root, so the root that was found is reported even
  // when the import is then refused.
  gpuz::send_activity_event(ctx->outbound, ctx->worker_id, req.operationId, std::move(proof));

  if (req.expectedRootSha256 && *req.expectedRootSha256 != root) {
    co_return Err{ModelImportError::integrity(
        fmt::format("private model content root is {}, expected persisted proof {}", root, *req.expectedRootSha256))};
  }

  // The revision is the root just computed, while size, units and modes are those the request
  // carried.
  gpuz::import::ProbeRepository planned;
  planned.hfRepo = handle;
  planned.revision = root;
  planned.sizeBytes = req.expected.totalBytes;
  planned.sourceRelativePath = ".";
  planned.unitIds = req.selectedUnitIds;
  planned.modes = req.expected.modes;
  auto check_job = [destination, planned] { return check_import_destination(destination, planned, true); };
  auto state = co_await import_blocking("private model import task failed", std::move(check_job));
  if (!state) co_return Err{std::move(state).error()};

  std::vector<gpuz::import::PublishedModel> published;
  std::vector<gpuz::import::FailedModel> failed;
  // There are three answers: a conflict fails the model, a revision already there needs no
  // staging, and anything else is materialised.
  if (auto* conflict = std::get_if<DestinationConflict>(&*state)) {
    failed.push_back({handle, conflict->text});
  } else if (std::holds_alternative<DestinationAlreadyPresent>(*state)) {
    // A move leaves no source behind, so when the cache already holds the model the source is
    // removed here. If that fails, the import ends with the error and not as already present.
    if (req.mode == gpuz::import::ImportMode::Move) {
      auto remove_job = [source = fs::path(req.path), op] { return remove_source_after_idempotent_move(source, *op); };
      auto removed = co_await import_blocking("private model import task failed", std::move(remove_job));
      if (!removed) co_return Err{std::move(removed).error()};
    }
    published.push_back({handle, root, content->manifest.total_size, gpuz::import::ImportOutcome::AlreadyPresent});
  } else {
    cache::remove_repo_lock(destination);
    // A marker still standing there would describe earlier files; materialise_private_model writes
    // the new one just before publication.
    cache::weights::remove_verification_marker(destination);
    auto staging_dir = import_staging_path(destination, root);
    if (!staging_dir) co_return Err{std::move(staging_dir).error()};
    PrivateMaterialisation m;
    m.staging = *staging_dir;
    m.destination = destination;
    m.repo_id = handle;
    m.revision = root;
    m.node_id = ctx->worker_id;
    m.mode = req.mode;
    m.metadata = gpuz::cache::PrivateModelMetadata{1, handle, content->manifest, content->architecture};
    // The canonical path that was walked, not the one in the request: a move then renames the
    // folder itself and not a link to it.
    m.source_root = content->source_root;
    m.files = content->files;
    m.total_size = content->manifest.total_size;
    m.holds_absolute_symlink = content->holds_absolute_symlink;
    m.reporter = *reporter;
    m.op = op;
    // The job owns the whole description of the work, so it does not depend on this coroutine's
    // locals.
    auto materialise_job = [m = std::move(m)] { return materialise_private_model(m); };
    auto done = co_await import_blocking("private model import task failed", std::move(materialise_job));
    if (done) {
      published.push_back({handle, root, content->manifest.total_size, gpuz::import::ImportOutcome::Published});
    } else {
      // The text is all that is kept of the error, because the import itself still ends with a
      // result.
      failed.push_back({handle, done.error().text()});
    }
  }
  auto result = build_import_result(req.operationId, std::move(published), std::move(failed));
  // Released by hand in the order that destruction follows on the early returns: reporter,
  // suppression, then lock. Whoever gets the lock next finds this import's activity and watch
  // suppression already ended.
  reporter.reset();
  { auto released = std::move(suppression); }
  guard.release();
  co_return result;
}

}  // namespace gpuz::import
