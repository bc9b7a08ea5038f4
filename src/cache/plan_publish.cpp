#include "cache/plan_publish.hpp"

#include "base/files.hpp"
#include "base/io_error.hpp"
#include "cache/layout.hpp"
#include "cache/weights/manifest.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <exception>
#include <optional>
#include <set>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace gpuz::cache {

namespace fs = std::filesystem;

namespace {

bool exact_regular(const struct stat& st, std::uint64_t size) {
  return S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) == size;
}

// Opens an existing file or directory read-only, never through a final link, and
// flushes it to stable storage.
Result<void, std::error_code> sync_path(const fs::path& p, bool directory) {
  int flags = O_RDONLY | (directory ? O_DIRECTORY : 0);
  auto fd = open_nofollow(p, flags);
  if (!fd) return Err{fd.error()};
  return fsync_fd(fd->get());
}

// The first directory from the repository down to a destination's parent that
// is not a real directory (a link, a file), relative to the repository; nothing
// when every level that exists is a real directory. A link there would carry the
// renames, and the directories made below it, out of the repository.
std::optional<std::string> ancestor_not_a_directory(const fs::path& repo_dir, const fs::path& rel_parent) {
  fs::path at = repo_dir;
  fs::path rel;
  for (const auto& part : rel_parent) {
    at /= part;
    rel /= part;
    struct stat st {};
    if (::lstat(at.c_str(), &st) != 0) return std::nullopt;  // missing: made below as a real directory
    if (!S_ISDIR(st.st_mode)) return rel.string();
  }
  return std::nullopt;
}

}  // namespace

Result<void, std::error_code> sync_staged_file(const fs::path& path) { return sync_path(path, false); }

Result<std::vector<PublishMove>, std::string> prepare_publication(const fs::path& repo_dir,
                                                                  const std::string& revision,
                                                                  const fs::path& staging_dir,
                                                                  const std::vector<PlannedFile>& files) {
  std::error_code ec;
  if (fs::exists(repo_dir, ec) && !repo_is_owned(repo_dir)) {
    return Err{std::string("refusing to write into a model cache not owned by GPU Zorvane")};
  }
  fs::path snapshot = repo_dir / "snapshots" / revision;
  for (const auto& f : files) {
    if (auto r = cache::weights::validate_relative_path(f.rel_path, kPublishPathLabel); !r) return Err{std::move(r).error()};
    fs::path dest = snapshot / f.rel_path;
    const fs::path rel_parent = (fs::path("snapshots") / revision / f.rel_path).parent_path();
    if (ancestor_not_a_directory(repo_dir, rel_parent)) {
      return Err{fmt::format("publish conflict: destination file {} is not a regular file", f.rel_path)};
    }
    struct stat st;
    if (::lstat(dest.c_str(), &st) == 0) {
      if (S_ISREG(st.st_mode)) {
        if (static_cast<std::uint64_t>(st.st_size) != f.size) {
          return Err{fmt::format("publish conflict: destination file {} is {} bytes, expected {}", f.rel_path,
                                 st.st_size, f.size)};
        }
        continue;
      }
      return Err{fmt::format("publish conflict: destination file {} is not a regular file", f.rel_path)};
    }
    // A missing parent (ENOENT) or a parent that is a file (ENOTDIR) both mean the
    // destination is not there yet.
    if (errno != ENOENT && errno != ENOTDIR) {
      return Err{fmt::format("inspect destination file {} before publication: {}", f.rel_path, errno_text(errno))};
    }
    fs::path src = staging_dir / f.rel_path;
    if (::lstat(src.c_str(), &st) != 0) {
      return Err{fmt::format("inspect publish source {} before publication: {}", f.rel_path, errno_text(errno))};
    }
    if (!exact_regular(st, f.size)) return Err{fmt::format("publish source {} is not an exact regular file", f.rel_path)};
  }
  if (auto refs = ancestor_not_a_directory(repo_dir, "refs")) {
    return Err{fmt::format("publish conflict: {} is not a directory", *refs)};
  }
  fs::create_directories(snapshot, ec);
  if (ec) return Err{fmt::format("create destination snapshot: {}", ec.message())};
  std::vector<PublishMove> moves;
  for (const auto& f : files) {
    fs::path dest = snapshot / f.rel_path;
    struct stat st;
    if (::lstat(dest.c_str(), &st) == 0 && exact_regular(st, f.size)) continue;
    fs::create_directories(dest.parent_path(), ec);
    if (ec) return Err{fmt::format("create snapshot subdirectory: {}", ec.message())};
    // Once more now that the levels exist: nothing may have turned into a link since.
    if (ancestor_not_a_directory(repo_dir, (fs::path("snapshots") / revision / f.rel_path).parent_path())) {
      return Err{fmt::format("publish conflict: destination file {} is not a regular file", f.rel_path)};
    }
    moves.push_back(PublishMove{f.rel_path, staging_dir / f.rel_path, std::move(dest)});
  }
  return moves;
}

Result<void, std::string> commit_published_files(const fs::path& repo_dir_in, const std::string& revision,
                                                 const std::vector<PublishMove>& moves) {
  // Without a trailing separator, so that the walk up from a destination meets it.
  fs::path repo_dir = repo_dir_in.has_filename() ? repo_dir_in : repo_dir_in.parent_path();
  for (const auto& m : moves) {
    if (auto r = sync_staged_file(m.source); !r) {
      return Err{fmt::format("flush staged file {}: {}", m.rel_path, r.error().message())};
    }
  }
  std::set<fs::path> flush;
  for (const auto& m : moves) {
    if (::rename(m.source.c_str(), m.destination.c_str()) != 0) {
      return Err{fmt::format("publish staged file {}: {}", m.rel_path, errno_text(errno))};
    }
    // Every directory from the destination's parent up to the repository.
    for (fs::path d = m.destination.parent_path();; d = d.parent_path()) {
      flush.insert(d);
      if (d == repo_dir || d == d.parent_path() || d.empty()) break;
    }
  }
  fs::path refs = repo_dir / "refs";
  std::error_code ec;
  fs::create_directories(refs, ec);
  if (ec) return Err{fmt::format("create refs directory: {}", ec.message())};
  flush.insert(refs);
  flush.insert(repo_dir);
  for (const auto& d : flush) {
    if (auto r = sync_path(d, true); !r) return Err{fmt::format("flush directory {}: {}", d.string(), r.error().message())};
  }
  fs::path next = refs / kPublishTempRef;
  {
    // Whatever stands at the temporary name (a leftover of an interrupted
    // publication, or a planted link) is replaced, never written through.
    ::unlink(next.c_str());
    auto fd = open_nofollow(next, O_WRONLY | O_CREAT | O_EXCL, 0666);
    if (!fd) return Err{fmt::format("write next refs/main: {}", fd.error().message())};
    if (auto w = write_all_fd(fd->get(), revision); !w) {
      return Err{fmt::format("write next refs/main: {}", w.error().message())};
    }
    if (auto s = fsync_fd(fd->get()); !s) return Err{fmt::format("flush next refs/main: {}", s.error().message())};
  }
  if (::rename(next.c_str(), (refs / "main").c_str()) != 0) {
    return Err{fmt::format("publish refs/main: {}", errno_text(errno))};
  }
  if (auto r = sync_path(refs, true); !r) return Err{fmt::format("flush refs directory: {}", r.error().message())};
  return {};
}

awaitable<Result<void, std::string>> publish_planned_files(fs::path repo_dir, std::string revision,
                                                           fs::path staging_dir, std::vector<PlannedFile> files) {
  // The checks stat every planned file and the commit syncs: both on the blocking pool.
  auto job = [repo_dir, revision, staging_dir, files = std::move(files)]() -> Result<void, std::string> {
    auto moves = prepare_publication(repo_dir, revision, staging_dir, files);
    if (!moves) return Err{std::move(moves).error()};
    return commit_published_files(repo_dir, revision, *moves);
  };
  Result<void, std::string> committed;
  try {
    committed = co_await blocking(std::move(job));
  } catch (const std::exception& e) {
    co_return Err{fmt::format("publish task failed: {}", e.what())};
  }
  if (!committed) co_return committed;
  // Leftovers cost space, never the publication. The staging directory sits two
  // levels below a folder other hosts may write (a shared hub): it is removed only
  // when it and both levels above it are real directories, never through a link.
  auto is_real_dir = [](const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  };
  const fs::path parent = staging_dir.parent_path();
  if (is_real_dir(staging_dir) && is_real_dir(parent) && is_real_dir(parent.parent_path())) {
    std::error_code ec;
    fs::remove_all(staging_dir, ec);
  }
  co_return Result<void, std::string>{};
}

}  // namespace gpuz::cache
