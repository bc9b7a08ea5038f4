/*
 * Stages the files of an import in a hidden directory beside the target and publishes the finished
 * tree with a single rename. The staging directory and the identity file next to it work as a
 * pair: when the identity matches, a later run keeps the staged files, and the copy then resumes
 * each one from its size on disk. Staging therefore has to be prepared before files are copied
 * into it, and their directories made first. Publication flushes the tree, writes the ownership
 * marker, renames, and flushes the parent, in that order. Failures travel as ModelImportError
 * until to_module_error gives them their final kind and code.
 */
#include "import/engine/copy.hpp"

#include "base/digest.hpp"
#include "base/files.hpp"
#include "base/io_error.hpp"
#include "base/text/utf8.hpp"
#include "cache/layout.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace gpuz::import {

namespace fs = std::filesystem;

namespace {

std::string ec_text(const std::error_code& ec) { return ec.message(); }

// Lets a stored identity match even when it carries surrounding whitespace such as a final
// newline.
std::string trim_ws(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// Reads up to `n` bytes, retrying EINTR; the errno of a failure.
Result<std::size_t, int> read_some(int fd, char* buf, std::size_t n) {
  // A result of zero means end of file; both callers treat it as an error, because they ask only
  // for bytes they expect to exist.
  for (;;) {
    ssize_t got = ::read(fd, buf, n);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) return Err{errno};
  }
}

// Without an operation there is nobody to cancel, so null counts as not cancelled.
bool import_cancelled(const ModelImportOperation* op) { return op != nullptr && op->cancelled(); }

// A read-only descriptor is enough for fsync, and the open refuses a link, so nothing outside the
// staged tree is flushed through one.
Result<void, int> sync_one(const fs::path& p, bool directory) {
  auto fd = open_nofollow(p, O_RDONLY | (directory ? O_DIRECTORY : 0));
  if (!fd) return Err{fd.error().value()};
  if (auto s = fsync_fd(fd->get()); !s) return Err{s.error().value()};
  return {};
}

// Flushes depth first: the contents of a directory reach the disk before the directory's own
// entries do. The first failure stops the walk.
ImportStep<void> sync_tree_below(const fs::path& dir, unsigned depth) {
  // A staged tree is a probed repository (16 levels at most) plus its snapshot
  // levels; anything far deeper is not ours to flush.
  if (depth > 64) return Err{ModelImportError::refused("import staging tree is too deep to flush")};
  std::error_code ec;
  // An error while opening, reading or advancing the listing leaves the loop through ec and is
  // reported once after it, so a half-read directory never passes as flushed.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    // The status is that of the entry itself, so links are neither followed nor opened; a link's
    // name is flushed with the directory holding it.
    auto st = it->symlink_status(ec);
    if (ec) break;
    if (fs::is_directory(st)) {
      if (auto r = sync_tree_below(it->path(), depth + 1); !r) return r;
    } else if (fs::is_regular_file(st)) {
      if (auto r = sync_one(it->path(), false); !r) {
        return Err{ModelImportError::io(fmt::format("flush staged file {}: {}", it->path().string(), errno_text(r.error())))};
      }
    }
  }
  if (ec) return Err{ModelImportError::io(fmt::format("flush staged directory {}: {}", dir.string(), ec.message()))};
  if (auto r = sync_one(dir, true); !r) {
    return Err{ModelImportError::io(fmt::format("flush staged directory {}: {}", dir.string(), errno_text(r.error())))};
  }
  return {};
}

}  // namespace

ModelImportError ModelImportError::task_failed(std::string_view step, std::string_view what) {
  return {Kind::TaskFailed, fmt::format("{}: {}", step, what)};
}

ModelImportError ModelImportError::serialize(std::string_view what) {
  return {Kind::Serialize, fmt::format("cannot serialize model import result: {}", what)};
}

// Only an internal error has its code carried along; any other kind keeps just its display text
// and becomes a plain failure again in to_module_error.
ModelImportError ModelImportError::command(const ModuleError& e) {
  std::optional<std::uint8_t> code;
  if (e.kind() == ModuleError::Kind::Internal) code = e.code();
  return {Kind::Command, e.display(), code};
}

// Uses the same codes as the native kinds below, 10 for I/O and 8 for a content mismatch, so a
// caller sees one code whichever layer noticed the problem. Other kinds get no code.
ModelImportError ModelImportError::weights(const cache::weights::WeightsError& e) {
  std::optional<std::uint8_t> code;
  if (e.kind() == cache::weights::WeightsError::Kind::Io) code = 10;
  if (e.kind() == cache::weights::WeightsError::Kind::Mismatch) code = 8;
  return {Kind::Weights, e.text(), code};
}

// Command and Weights errors bring their own code if they have one: a weights mismatch stored with
// code 8 leaves as an internal error with code 8, while one without a code leaves as a plain
// failure. A refusal or a cancellation never gets a code.
ModuleError ModelImportError::to_module_error() const {
  switch (kind_) {
    case Kind::Io: return ModuleError::internal(text_, 10);
    case Kind::Integrity: return ModuleError::internal(text_, 8);
    case Kind::TaskFailed:
    case Kind::Unavailable: return ModuleError::internal(text_, 0);
    case Kind::Command:
    case Kind::Weights:
      if (code_) return ModuleError::internal(text_, *code_);
      return ModuleError::failed(text_);
    case Kind::Refused:
    case Kind::Cancelled:
    case Kind::Serialize: return ModuleError::failed(text_);
  }
  // Reached only if kind_ holds none of the values listed above.
  return ModuleError::failed(text_);
}

// The staging directory shares the target's parent, so publishing is a rename within one
// directory. With the suffix x, /hub/models--a--b is staged at /hub/.models--a--b.gpuz-import-x.
ImportStep<fs::path> import_staging_path(const fs::path& target, std::string_view suffix) {
  // A path ending in a slash has an empty file name; its parent_path is the same path without the
  // slash, so /hub/m/ is treated like /hub/m.
  fs::path t = target.has_filename() ? target : target.parent_path();
  std::string name = t.filename().string();
  if (name.empty() || !is_valid_utf8(name)) return Err{ModelImportError::refused("model target name is not valid UTF-8")};
  return t.parent_path() / fmt::format(".{}.gpuz-import-{}", name, suffix);
}

// The identity lies beside the staging directory and not in it, so the publishing rename does not
// carry it into the repository.
ImportStep<fs::path> staging_identity_path(const fs::path& staging) {
  std::string name = staging.filename().string();
  if (name.empty() || !is_valid_utf8(name)) return Err{ModelImportError::refused("import staging name is not valid UTF-8")};
  return staging.parent_path() / (name + ".identity");
}

// Removes whatever stands at the path, and a missing entry is success. A symbolic link is unlinked
// itself, also when it points to a directory, so its target stays untouched.
ImportStep<void> remove_stale_entry(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return Err{ModelImportError::io(fmt::format("inspect stale import entry: {}", errno_text(errno)))};
  }
  std::error_code ec;
  if (S_ISDIR(st.st_mode)) {
    fs::remove_all(path, ec);
    if (ec) return Err{ModelImportError::io(fmt::format("remove stale directory: {}", ec_text(ec)))};
    return {};
  }
  // The entry may vanish between the lstat and this call, which is the wanted outcome and no
  // error.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return Err{ModelImportError::io(fmt::format("remove stale file: {}", errno_text(errno)))};
  }
  return {};
}

// Removes the staged files before the identity. If the run ends between the two steps, the
// identity left behind does no harm, because prepare_import_staging also requires the directory to
// exist.
ImportStep<void> reset_import_staging(const fs::path& staging) {
  if (auto r = remove_stale_entry(staging); !r) {
    return Err{ModelImportError::io(fmt::format("reset import staging: {}", r.error().text()))};
  }
  auto identity = staging_identity_path(staging);
  if (!identity) return Err{std::move(identity).error()};
  if (auto r = remove_stale_entry(*identity); !r) {
    return Err{ModelImportError::io(fmt::format("reset import staging identity: {}", r.error().text()))};
  }
  return {};
}

// Hands the refusal back unchanged once the staging is gone. If the cleanup fails too, the result
// is an I/O error naming both causes, so the original kind is lost but its text is kept.
ModelImportError drop_unused_staging(const fs::path& staging, ModelImportError refusal) {
  if (auto r = reset_import_staging(staging); !r) {
    return ModelImportError::io(fmt::format("{}; the unused import staging {} stays: {}", refusal.text(),
                                            staging.string(), r.error().text()));
  }
  return refusal;
}

// Returns true when staged files of an earlier run with the same identity were kept, and false
// when the staging starts empty.
ImportStep<bool> prepare_import_staging(const fs::path& staging, std::string_view identity) {
  auto id_path = staging_identity_path(staging);
  if (!id_path) return Err{std::move(id_path).error()};
  bool matches = false;
  bool exact = false;
  struct stat st {};
  // Only a regular file is read as identity; a link or directory at that name counts as no match
  // and leads to a reset.
  if (::lstat(id_path->c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    auto text = read_file(*id_path);
    matches = text && is_valid_utf8(*text) && trim_ws(*text) == identity;
    // Matching decides whether the files are kept, exactness whether the identity is rewritten.
    // For the identity abc, a stored abc followed by a newline matches but is not exact: the files
    // stay and the identity is written again without the newline.
    exact = matches && *text == identity;
  }
  const bool kept = matches && ::lstat(staging.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  if (!kept) {
    if (auto r = reset_import_staging(staging); !r) return Err{std::move(r).error()};
    // The reset deleted the identity file as well, so it must be written again even if its text
    // was exact.
    exact = false;
  }
  // What this call made goes again when it cannot be finished (a disk already full).
  auto unmade = [&](ModelImportError e) -> ImportStep<bool> {
    // Files kept from an earlier run survive a failure here, so that a later attempt can still
    // resume them.
    if (kept) return Err{std::move(e)};
    return Err{drop_unused_staging(staging, std::move(e))};
  };
  std::error_code ec;
  fs::create_directories(staging, ec);
  if (ec) return unmade(ModelImportError::io(fmt::format("create import staging: {}", ec_text(ec))));
  // The identity holds the text and nothing else. It is replaced whole through a
  // rename (which never follows a link standing at its name), so a run killed while
  // writing it leaves the old identity and the staged files stay resumable.
  if (!exact) {
    if (auto w = write_file_atomic(*id_path, identity, 0644); !w) {
      return unmade(ModelImportError::io(fmt::format("write import staging identity: {}", ec_text(w.error()))));
    }
  }
  return kept;
}

// Makes sure a real directory stands at the path. Anything else there, including a link to a
// directory, is removed and replaced, so later writes below it cannot land somewhere else.
ImportStep<void> ensure_import_directory(const fs::path& path) {
  struct stat st {};
  std::error_code ec;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) return Err{ModelImportError::io(fmt::format("inspect import directory: {}", errno_text(errno)))};
    fs::create_directories(path, ec);
    if (ec) return Err{ModelImportError::io(fmt::format("create safe import directory: {}", ec_text(ec)))};
    return {};
  }
  if (S_ISDIR(st.st_mode)) return {};
  if (auto r = remove_stale_entry(path); !r) return r;
  fs::create_directories(path, ec);
  if (ec) return Err{ModelImportError::io(fmt::format("create safe import directory: {}", ec_text(ec)))};
  return {};
}

// Creates the directories above the file, not the file's own entry: for snapshots/r1/a.json it
// makes snapshots and snapshots/r1 below the root. Each level is checked separately, since
// creating the whole chain at once would follow a link standing in the middle.
ImportStep<void> ensure_import_directory_chain(const fs::path& root, std::string_view relative_file) {
  if (auto r = ensure_import_directory(root); !r) return r;
  fs::path at = root;
  for (const auto& part : fs::path(relative_file).parent_path()) {
    std::string name = part.string();
    // An absolute path yields a slash as its first part and is refused here, as is a step to a
    // parent directory, which would leave the root.
    if (name.empty() || name == "." || name == ".." || name == "/") {
      return Err{ModelImportError::refused("private import path is no longer canonical")};
    }
    at /= part;
    if (auto r = ensure_import_directory(at); !r) return r;
  }
  return {};
}

// Gives the size of a regular file that really lies below the root, and nothing for every other
// case, errors included. The lstat rules out a link as the last component; comparing canonical
// paths rules out links in the directories above it.
std::optional<std::uint64_t> is_file_inside_root(const fs::path& root, std::string_view relative) {
  std::error_code ec;
  fs::path canon_root = fs::canonical(root, ec);
  if (ec) return std::nullopt;
  fs::path file = root / fs::path(relative);
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  fs::path canon = fs::canonical(file, ec);
  if (ec) return std::nullopt;
  auto rel = canon.lexically_relative(canon_root);
  // For the root /c/s, a file resolving to /c/t/f gives the relative path ../t/f, whose first part
  // shows that it lies outside.
  if (rel.empty() || rel == "." || *rel.begin() == "..") return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

ImportStep<void> sync_import_tree(const fs::path& root) { return sync_tree_below(root, 0); }

// The failure label only opens the error text, so that each caller can name its own step.
ImportStep<void> write_ownership_marker(const fs::path& destination, std::string_view repo_id, std::string_view revision,
                                        std::string_view node_id, std::string_view source,
                                        std::string_view failure_label) {
  std::string record = cache::build_repo_lock_record(repo_id, std::string(revision), node_id, source);
  if (auto w = write_file_atomic(cache::repo_lock_path(destination), record, 0644); !w) {
    return Err{ModelImportError::io(fmt::format("{}: {}", failure_label, ec_text(w.error())))};
  }
  return {};
}

ImportStep<void> publish_import_into_cache(const fs::path& staged, const fs::path& destination, std::string_view repo_id,
                                           std::string_view revision, std::string_view node_id,
                                           const ModelImportOperation& op, bool check_cancel_first) {
  // The only cancellation check in the publication; once past it, the steps run to their end or to
  // a failure.
  if (check_cancel_first && op.cancelled()) return Err{ModelImportError::cancelled()};
  std::error_code ec;
  if (path_exists(destination)) {
    // A complete repository is never overwritten. If it already holds the same revision, the
    // import counts as done and the staged copy is dropped, with a failure of that removal
    // ignored; any other or unreadable revision is a conflict.
    if (cache::repo_snapshot_present(destination)) {
      auto found = cache::resolve_repo_revision(destination);
      if (found && *found == revision) {
        fs::remove_all(staged, ec);
        return {};
      }
      return Err{ModelImportError::refused(
          fmt::format("publish conflict: destination already holds revision {}", found.value_or("unknown")))};
    }
    // An incomplete repository the worker does not own may be another tool's
    // download still in progress in a shared cache: never ours to delete.
    if (!cache::repo_is_owned(destination)) {
      return Err{ModelImportError::refused("refusing to write into a model cache not owned by GPU Zorvane")};
    }
    // What remains is an owned repository without a snapshot. It has to go first, because rename
    // cannot replace a directory that is not empty.
    fs::remove_all(destination, ec);
    if (ec) return Err{ModelImportError::io(fmt::format("remove incomplete import destination: {}", ec_text(ec)))};
  }
  // What was staged reaches the disk before the rename makes it the repository, so
  // a power loss cannot leave a published, owned repository with short files.
  if (auto s = sync_import_tree(staged); !s) return s;
  // The marker comes before the rename, so the repository never appears under its name without an
  // owner; otherwise a run killed in between would leave one that later looks foreign.
  if (auto m = write_ownership_marker(destination, repo_id, revision, node_id, "import", "write import ownership marker");
      !m) {
    return m;
  }
  if (::rename(staged.c_str(), destination.c_str()) != 0) {
    // Saved first, because removing the marker can overwrite errno. The marker goes because no
    // repository of ours stands behind it.
    int e = errno;
    cache::remove_repo_lock(destination);
    return Err{ModelImportError::io(fmt::format("publish imported repository: {}", errno_text(e)))};
  }
  // The rename itself is durable only once the parent directory is flushed. A failure is reported
  // although the repository already stands at its destination.
  if (auto d = fsync_dir(destination.parent_path()); !d) {
    return Err{ModelImportError::io(fmt::format("flush model hub after publication: {}", ec_text(d.error())))};
  }
  return {};
}

// Copies one planned file, resuming from the length of a partial copy at the destination. On an
// error or cancellation the partial file stays for the next attempt; only a hash mismatch removes
// it.
ImportStep<void> copy_import_file(const ImportCopyRequest& req) {
  const fs::path& dest = req.destination;
  // Where an earlier attempt stopped.
  std::uint64_t offset = 0;
  bool kept = false;
  struct stat st {};
  if (::lstat(dest.c_str(), &st) != 0) {
    if (errno != ENOENT) return Err{ModelImportError::io(fmt::format("inspect copy destination: {}", errno_text(errno)))};
  } else if (S_ISREG(st.st_mode)) {
    auto size = static_cast<std::uint64_t>(st.st_size);
    // With 100 bytes planned, an existing file of 120 cannot be a partial copy and is removed, one
    // of 40 resumes at offset 40, and one of 100 needs no copying and goes straight to the hash
    // check, if there is one.
    if (size > req.planned_size) {
      if (auto r = remove_stale_entry(dest); !r) return r;
    } else {
      offset = size;
      kept = true;
    }
  } else {
    if (auto r = remove_stale_entry(dest); !r) return r;
  }

  std::vector<char> buffer(kImportCopyBuffer, 0);
  // The kept prefix counts towards the hash only when one is to be verified.
  std::optional<Digest> digest;
  if (req.expected_sha256) {
    digest.emplace(Digest::Algorithm::Sha256);
    // The hash covers the whole file, so the bytes already staged are read back and hashed before
    // new ones are added.
    if (offset > 0) {
      auto in = open_nofollow(dest, O_RDONLY);
      if (!in) return Err{ModelImportError::io(fmt::format("open resumed copy {}: {}", dest.string(), ec_text(in.error())))};
      std::uint64_t done = 0;
      while (done < offset) {
        if (import_cancelled(req.op)) return Err{ModelImportError::cancelled()};
        std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(offset - done, buffer.size()));
        auto got = read_some(in->get(), buffer.data(), want);
        if (!got) return Err{ModelImportError::io(fmt::format("read resumed copy {}: {}", dest.string(), errno_text(got.error())))};
        // The file shrank after its size was taken, so going on from the old offset would leave a
        // hole.
        if (*got == 0) return Err{ModelImportError::io(fmt::format("resumed copy {} ended before its recorded size", dest.string()))};
        digest->update(std::string_view(buffer.data(), *got));
        done += *got;
      }
    }
  }

  // The rest of the file, chunk by chunk. A file with nothing left to copy but no
  // staged entry yet (an empty one) is still opened and checked like any other and
  // created: a snapshot lacking it would be refused at its publication.
  if (offset < req.planned_size || !kept) {
    if (req.op) set_import_activity(*req.op, fmt::format("copying {} to {}", req.source.string(), dest.string()));
    if (req.before_open) req.before_open(req.source);
    // The folder's owner may have swapped the entry since the walk: what is read is
    // the file that was walked, never a link's target, a FIFO or a device.
    std::optional<std::uint64_t> size;
    // Without a recorded identity no size is demanded at the open; a source that turns out too
    // short is then caught by the copy loop.
    if (req.source_identity.recorded()) size = req.planned_size;
    auto opened = gpuz::import::open_checked_regular_file(req.source.string(), size, req.source_identity);
    if (!opened) {
      return Err{ModelImportError::io(
          fmt::format("open copy source {}: {}", req.source.string(), gpuz::import::held_file_refusal_text(opened.error())))};
    }
    UniqueFd src = std::move(opened).value();
    // Created in the cache, so never through a link someone put there.
    auto out = open_nofollow(dest, O_WRONLY | O_CREAT | (offset == 0 ? O_TRUNC : 0), 0666);
    if (!out) return Err{ModelImportError::io(fmt::format("open copy destination {}: {}", dest.string(), ec_text(out.error())))};
    // The staged copy is synced before its publication.
    WriteBehind behind(true, offset);
    // Between chunks: the operator's cancellation and the disk's room.
    auto may_go_on = [&]() -> ImportStep<void> {
      if (import_cancelled(req.op)) return Err{ModelImportError::cancelled()};
      if (req.reservation) {
        // Asked again before each chunk, because other writers can use up the disk during a long
        // copy.
        if (auto space = gpuz::cache::check_reserved_space(*req.reservation); !space) {
          return Err{ModelImportError::io(space.error().message())};
        }
      }
      return {};
    };
    // What a written chunk counts for.
    auto wrote = [&](std::size_t n) {
      // Both copy loops account for their chunks here, and the offset moves only after the bytes
      // are written. That lets the second loop take over exactly where the first one ended.
      behind.wrote(out->get(), n);
      if (req.reservation) req.reservation->consume(n);
      if (req.reporter) gpuz::advance_activity_progress(*req.reporter, req.message, n, req.progress_total);
      offset += n;
    };
    // Without a hash to compute the bytes need not pass through this process: the
    // kernel copies them page cache to page cache.
    bool by_kernel = !digest;
    while (by_kernel && offset < req.planned_size) {
      if (auto go = may_go_on(); !go) return go;
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(req.planned_size - offset, kImportKernelCopyChunk));
      // Explicit positions are passed, so the call leaves the file offsets of both descriptors
      // alone; this is why the code below has to seek before it reads and writes. A result shorter
      // than asked is fine, as the loop goes on from the new offset.
      loff_t in_at = static_cast<loff_t>(offset), out_at = static_cast<loff_t>(offset);
      const ssize_t n = ::copy_file_range(src.get(), &in_at, out->get(), &out_at, want, 0);
      if (n < 0 && errno == EINTR) continue;
      // Whatever stops the kernel's copy (a file system that cannot copy between
      // these files, a short source, a failed read or write) is left to the reading
      // and writing below: it goes on where this stopped or names the failing side.
      if (n <= 0) {
        by_kernel = false;
        break;
      }
      if (import_cancelled(req.op)) return Err{ModelImportError::cancelled()};
      wrote(static_cast<std::size_t>(n));
    }
    // Entered by every copy that needs a hash, and by a kernel copy that stopped early; a finished
    // kernel copy skips both the seeks and the loop.
    if (offset < req.planned_size) {
      if (::lseek(src.get(), static_cast<off_t>(offset), SEEK_SET) < 0) {
        return Err{ModelImportError::io(fmt::format("seek copy source {}: {}", req.source.string(), errno_text(errno)))};
      }
      if (::lseek(out->get(), static_cast<off_t>(offset), SEEK_SET) < 0) {
        return Err{ModelImportError::io(fmt::format("seek copy destination {}: {}", dest.string(), errno_text(errno)))};
      }
    }
    while (offset < req.planned_size) {
      if (auto go = may_go_on(); !go) return go;
      // Never asks for more than the plan still needs, so a source that has grown contributes only
      // its planned bytes.
      std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(req.planned_size - offset, buffer.size()));
      auto got = read_some(src.get(), buffer.data(), want);
      if (!got) return Err{ModelImportError::io(fmt::format("read copy source {}: {}", req.source.string(), errno_text(got.error())))};
      if (*got == 0) {
        return Err{ModelImportError::io(fmt::format("copy source {} ended before its planned size", req.source.string()))};
      }
      // A cancellation that arrived during a slow read drops the chunk before it is written.
      if (import_cancelled(req.op)) return Err{ModelImportError::cancelled()};
      if (auto w = write_all_fd(out->get(), std::string_view(buffer.data(), *got)); !w) {
        return Err{ModelImportError::io(fmt::format("write copy destination: {}", ec_text(w.error())))};
      }
      if (digest) digest->update(std::string_view(buffer.data(), *got));
      wrote(*got);
      // Checked once more after the write, so that a cancellation during the last chunk is still
      // reported as such and not as a finished copy.
      if (import_cancelled(req.op)) return Err{ModelImportError::cancelled()};
    }
  }

  // The whole content against its planned hash.
  if (digest) {
    std::string hex = digest->finish_hex();
    // The bad file must go: at its full planned size it would otherwise be taken as complete by
    // the next attempt, hashed again and refused every time. This check also covers a file that
    // needed no copying.
    if (hex != *req.expected_sha256) {
      ::unlink(dest.c_str());
      return Err{ModelImportError::integrity(fmt::format("copied file {} does not match its planned sha256", dest.string()))};
    }
  }
  return {};
}

// Opens and checks the source first and then links the file held by that descriptor, so an entry
// swapped in at the path afterwards cannot be linked instead. A failed link is an error and never
// turns into a copy.
ImportStep<void> link_checked_source(const fs::path& source, std::uint64_t size, const gpuz::import::FileIdentity& identity,
                                     const fs::path& destination, const BeforeSourceOpen& before_open) {
  if (before_open) before_open(source);
  std::optional<std::uint64_t> planned;
  if (identity.recorded()) planned = size;
  auto opened = gpuz::import::open_checked_regular_file(source.string(), planned, identity);
  if (!opened) {
    return Err{ModelImportError::io(
        fmt::format("hardlink {} without fallback: {}", source.string(), gpuz::import::held_file_refusal_text(opened.error())))};
  }
  if (auto l = gpuz::import::link_held_file(opened->get(), destination.string()); !l) {
    return Err{ModelImportError::io(fmt::format("hardlink {} without fallback: {}", source.string(), errno_text(l.error())))};
  }
  return {};
}

}  // namespace gpuz::import
