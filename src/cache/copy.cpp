/*
 * Brings a repository into a hub directory either by a resumable byte copy or by hard links, and
 * in both cases builds it in a sibling staging directory that is renamed into place once it is
 * synced. stage_repo_copy drives the copy: it checks the destination, keeps or resets the staging
 * directory by its identity marker, counts what is already there, runs copy_tree and then
 * publishes. link_into_place_blocking rebuilds its staging directory on each call and replaces an
 * owned destination. Cancellation is polled between blocks and leaves the staging directory
 * behind, which the copy can resume from.
 */
#include "cache/copy.hpp"

#include "base/files.hpp"
#include "base/io_error.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"
#include "base/saturating.hpp"
#include "cache/layout.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <fstream>
#include <limits>
#include <sstream>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace gpuz::cache {

namespace fs = std::filesystem;
using K = CopyError::Kind;

namespace {

constexpr std::string_view kCopyLog = "gpu_zorvane_worker::cache::copy";
constexpr std::string_view kNotOwned = "refusing to write into a model cache not owned by GPU Zorvane";
constexpr std::string_view kLinkDetail = "linking from referenced cache";

CopyError io(std::string text) { return CopyError{K::CopyIo, std::move(text)}; }
CopyError io_errno(const fs::path& p, int e) { return io(fmt::format("{}: {}", p.string(), errno_text(e))); }
CopyError step(std::string_view s, std::string text) {
  CopyError e{K::Step, std::move(text)};
  e.step = std::string(s);
  return e;
}
CopyError message(std::string_view m) { return CopyError{K::CopyMessage, std::string(m)}; }
CopyError not_owned() { return CopyError{K::Plain, std::string(kNotOwned)}; }
CopyError cancelled() { return CopyError{K::Cancelled, {}}; }

// Directory entries by name, in listing order.
Result<std::vector<std::string>, CopyError> list_names(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  if (ec) return Err{io(fmt::format("{}: {}", dir.string(), ec.message()))};
  // When increment fails the iterator becomes the end iterator and the loop stops, so the check
  // after the loop is the one that catches a listing cut short.
  for (; it != end; it.increment(ec)) {
    if (ec) return Err{io(fmt::format("{}: {}", dir.string(), ec.message()))};
    names.push_back(it->path().filename().string());
  }
  if (ec) return Err{io(fmt::format("{}: {}", dir.string(), ec.message()))};
  return names;
}

std::uint64_t staged_size(const fs::path& p) {
  struct stat st {};
  // A missing file counts as 0 bytes, which looks the same as an empty one; callers that must tell
  // them apart also ask exists_any.
  if (::stat(p.c_str(), &st) != 0) return 0;
  return static_cast<std::uint64_t>(st.st_size);
}

bool exists_any(const fs::path& p) {
  struct stat st {};
  // lstat makes a dangling link count as existing, because the name is taken even though its
  // target is not there.
  return ::lstat(p.c_str(), &st) == 0;
}

void warn_skipped(const fs::path& p) {
  log::warn(kCopyLog, "skipping an entry that is neither a directory, a link nor a regular file",
            {{"path", p.string()}});
}

// A null flag means the work cannot be cancelled.
bool is_cancelled(const std::shared_ptr<const std::atomic<bool>>& c) {
  return c && c->load(std::memory_order_acquire);
}

}  // namespace

std::optional<std::string> read_staging_identity(const fs::path& staging) {
  std::ifstream in(staging / kStagingIdentityFile, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  // An empty or whitespace-only marker yields an empty string, not nullopt; nullopt means the file
  // could not be opened or read.
  if (in.bad()) return std::nullopt;
  std::string s = ss.str();
  const auto b = s.find_first_not_of(" \t\r\n");
  const auto e = s.find_last_not_of(" \t\r\n");
  return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

Result<void, std::string> write_staging_identity(const fs::path& staging, const std::string& revision) {
  // Beside files another host may have left (a staging folder on a shared origin):
  // a link at the marker's name is replaced, never written through.
  if (auto w = write_file_atomic(staging / kStagingIdentityFile, revision, 0644); !w) return Err{w.error().message()};
  return {};
}

namespace {

// Copies one regular file from `present` onward, one block at a time.
struct FileCopy {
  fs::path src, dst;
  std::uint64_t size = 0;
  std::uint64_t present = 0;
};

// Opened without following links, and with O_DIRECTORY for a directory, so an entry that changed
// its type since it was listed gives an error instead of flushing something else.
Result<void, std::string> sync_one(const fs::path& p, bool directory) {
  auto fd = open_nofollow(p, O_RDONLY | (directory ? O_DIRECTORY : 0));
  if (!fd) return Err{fmt::format("{}: {}", p.string(), fd.error().message())};
  if (auto r = fsync_fd(fd->get()); !r) return Err{fmt::format("{}: {}", p.string(), r.error().message())};
  return {};
}

// Doubles as the cancellation poll: callers pass 0 when they have no new bytes to report. Both
// flags are looked at before the reporter, so a cancelled link reports nothing further.
Result<void, CopyError> report_link_progress(const LinkContext& ctx, std::uint64_t n) {
  if (is_cancelled(ctx.cancel) || is_cancelled(ctx.abandoned)) return Err{cancelled()};
  if (ctx.reporter) gpuz::advance_activity_progress(*ctx.reporter, kLinkDetail, n, ctx.total);
  return {};
}

// A fresh copy at `dst`: whatever was there is unlinked first and the new file is
// made exclusively, so the copy never writes through an existing name (a hard link
// left there would be the read-only source itself).
Result<void, CopyError> copy_for_link(const fs::path& src, const fs::path& dst, const LinkContext& ctx) {
  const int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (in < 0) return Err{io_errno(src, errno)};
  struct stat st {};
  if (::fstat(in, &st) != 0) {
    // errno is saved first because close may overwrite it.
    const int e = errno;
    ::close(in);
    return Err{io_errno(src, e)};
  }
  // A name that does not exist yet is fine; any other unlink failure stops here, since the
  // exclusive create below would fail on the name that is still taken.
  if (::unlink(dst.c_str()) != 0 && errno != ENOENT) {
    const int e = errno;
    ::close(in);
    return Err{io_errno(dst, e)};
  }
  const int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (out < 0) {
    const int e = errno;
    ::close(in);
    return Err{io_errno(dst, e)};
  }
  std::vector<char> buf(kCopyBlock);
  Result<void, CopyError> result;
  for (;;) {
    // Polled before each read, so a cancellation takes effect within one block. An interrupted
    // read comes back through here as well.
    if (auto r = report_link_progress(ctx, 0); !r) {
      result = std::move(r);
      break;
    }
    const ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      result = Err{io_errno(src, errno)};
      break;
    }
    if (n == 0) break;
    if (auto w = write_all_fd(out, std::string_view(buf.data(), static_cast<std::size_t>(n))); !w) {
      result = Err{io(fmt::format("{}: {}", dst.string(), w.error().message()))};
      break;
    }
    if (auto r = report_link_progress(ctx, static_cast<std::uint64_t>(n)); !r) {
      result = std::move(r);
      break;
    }
  }
  // The create mode is cut down by the umask, so the source's permission bits are set explicitly.
  // Doing it after the writes is harmless even for a read-only mode such as 0444, because the
  // descriptor is already open.
  if (result && ::fchmod(out, st.st_mode & 07777) != 0) result = Err{io_errno(dst, errno)};
  ::close(in);
  ::close(out);
  return result;
}

}  // namespace

Result<std::uint64_t, CopyError> scan_copy_tree(const fs::path& source, const fs::path& staging, unsigned depth) {
  // The root is depth 0, so directories down to depth 16 are accepted and one at depth 17 is
  // refused. copy_tree applies the same limit.
  if (depth > kMaxCopyDepth) return Err{message("source tree too deep")};
  auto names = list_names(source);
  if (!names) return Err{std::move(names).error()};
  std::uint64_t total = 0;
  for (const auto& name : *names) {
    const fs::path s = source / name;
    struct stat st {};
    if (::lstat(s.c_str(), &st) != 0) return Err{io_errno(s, errno)};
    const fs::path t = staging / name;
    if (S_ISDIR(st.st_mode)) {
      struct stat tt {};
      // A directory with no staged counterpart contributes nothing, so its subtree is not walked.
      if (::stat(t.c_str(), &tt) == 0 && S_ISDIR(tt.st_mode)) {
        auto sub = scan_copy_tree(s, t, depth + 1);
        if (!sub) return sub;
        total = saturating_add(total, *sub);
      }
    } else if (S_ISREG(st.st_mode)) {
      // Capped at the source size to match what copy_file_resuming later discards: a 100-byte
      // source with 150 staged bytes counts 100 here, and the copy then reports 100 discarded,
      // which brings the progress back to zero for that file.
      total = saturating_add(total, std::min<std::uint64_t>(static_cast<std::uint64_t>(st.st_size), staged_size(t)));
    }
  }
  return total;
}

awaitable<Result<void, CopyError>> copy_file_resuming(fs::path s, fs::path t, std::uint64_t size,
                                                      std::shared_ptr<traffic::TransferPacer> pacer,
                                                      CopyProgressSink sink,
                                                      std::shared_ptr<const std::atomic<bool>> cancel) {
  using R = Result<void, CopyError>;
        std::uint64_t present = staged_size(t);
    // A staged file longer than the source cannot be a prefix of it, so the file starts again from
    // nothing. The discarded count is the source size, the same amount the scan credited.
    if (present > size) {
      if (::unlink(t.c_str()) != 0) co_return R(Err{io_errno(t, errno)});
      if (sink) sink(TransferEvent::Discarded, size);
      present = 0;
    }
    // Length decides that a file is complete; the contents are not compared, so the staging
    // directory must hold the same revision. The existence test matters for empty files: a missing
    // one also has length 0 and still has to be created.
    if (present == size && exists_any(t)) co_return R();

    const int in = ::open(s.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) co_return R(Err{io_errno(s, errno)});
    // Truncates when starting from nothing and otherwise keeps the staged prefix. O_NOFOLLOW
    // refuses a link at the staged name, so the bytes cannot land in a link's target.
    const int out = ::open(t.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | (present == 0 ? O_TRUNC : 0), 0666);
    if (out < 0) {
      const int e = errno;
      ::close(in);
      co_return R(Err{io_errno(t, e)});
    }
    // Shared with the blocking calls below, each of which holds its own reference to the buffer
    // while it runs.
    auto buf = std::make_shared<std::vector<char>>(kCopyBlock);
    std::uint64_t offset = present;
    R result;
    // Runs until the source reports end of file. With 2500000 bytes and 1048576 already staged, it
    // reads 1048576 and then 402848 bytes; those received counts and the resumed 1048576 add up to
    // the full size.
    for (;;) {
      if (is_cancelled(cancel)) {
        result = Err{cancelled()};
        break;
      }
      auto read_block = [in, buf, offset]() -> ssize_t {
        for (;;) {
          const ssize_t n = ::pread(in, buf->data(), buf->size(), static_cast<off_t>(offset));
          if (n < 0 && errno == EINTR) continue;
          // The error travels in the return value as a negative number, because errno is kept per
          // thread and may change before the awaiting code looks at it.
          return n < 0 ? -errno : n;
        }
      };
      const ssize_t n = co_await blocking(std::move(read_block));
      if (n < 0) {
        result = Err{io_errno(s, static_cast<int>(-n))};
        break;
      }
      if (n == 0) break;
      // Paced by the bytes actually read, before they are written, so a short last block is
      // charged at its own size.
      if (pacer) co_await traffic::pace_transfer(*pacer, static_cast<std::uint64_t>(n));
      auto write_block = [out, buf, offset, n]() -> int {
        std::size_t done = 0;
        // pwrite may take fewer bytes than asked, so the rest is written at the advanced offset
        // until the block is complete.
        while (done < static_cast<std::size_t>(n)) {
          const ssize_t w = ::pwrite(out, buf->data() + done, static_cast<std::size_t>(n) - done,
                                     static_cast<off_t>(offset + done));
          if (w < 0) {
            if (errno == EINTR) continue;
            return errno;
          }
          done += static_cast<std::size_t>(w);
        }
        return 0;
      };
      if (const int e = co_await blocking(std::move(write_block)); e != 0) {
        result = Err{io_errno(t, e)};
        break;
      }
      // The offset moves and progress is reported once the whole block is written, so a failed
      // block is not counted as received.
      offset += static_cast<std::uint64_t>(n);
      if (sink) sink(TransferEvent::Received, static_cast<std::uint64_t>(n));
    }
    ::close(in);
    // A close failure can be the first sign of a failed write, so it fails the copy, but it does
    // not hide an earlier error.
    if (::close(out) != 0 && result) result = Err{io_errno(t, errno)};
    co_return result;
}

awaitable<Result<void, CopyError>> copy_tree(fs::path source, fs::path staging,
                                             std::shared_ptr<traffic::TransferPacer> pacer, CopyProgressSink sink,
                                             std::shared_ptr<const std::atomic<bool>> cancel, unsigned depth) {
  using R = Result<void, CopyError>;
  if (depth > kMaxCopyDepth) co_return R(Err{message("source tree too deep")});
  std::error_code ec;
  fs::create_directories(staging, ec);
  if (ec) co_return R(Err{io(fmt::format("{}: {}", staging.string(), ec.message()))});
  auto names = list_names(source);
  if (!names) co_return R(Err{std::move(names).error()});
  for (const auto& name : *names) {
    const fs::path s = source / name;
    const fs::path t = staging / name;
    struct stat st {};
    // lstat keeps links from being followed, so a link to a parent directory cannot send the
    // recursion round in a circle.
    if (::lstat(s.c_str(), &st) != 0) co_return R(Err{io_errno(s, errno)});
    if (S_ISDIR(st.st_mode)) {
      auto sub = co_await copy_tree(s, t, pacer, sink, cancel, depth + 1);
      if (!sub) co_return sub;
      continue;
    }
    if (S_ISLNK(st.st_mode)) {
      std::error_code lec;
      const fs::path target = fs::read_symlink(s, lec);
      if (lec) co_return R(Err{io(fmt::format("{}: {}", s.string(), lec.message()))});
      std::error_code ignore;
      // create_symlink fails on an existing name, so a link left by an earlier run is removed
      // first. If the removal fails, the creation reports it. The target text is kept as it is, so
      // a relative link resolves within the copied tree.
      fs::remove(t, ignore);
      fs::create_symlink(target, t, lec);
      if (lec) co_return R(Err{io(fmt::format("{}: {}", t.string(), lec.message()))});
      continue;
    }
    if (!S_ISREG(st.st_mode)) {
      warn_skipped(s);
      continue;
    }
    auto copied = co_await copy_file_resuming(s, t, static_cast<std::uint64_t>(st.st_size), pacer, sink, cancel);
    if (!copied) co_return copied;
  }
  co_return R();
}

Result<void, std::string> sync_tree(const fs::path& dir) {
  std::error_code ec;
  fs::recursive_directory_iterator it(dir, fs::directory_options::none, ec), end;
  if (ec) return Err{fmt::format("{}: {}", dir.string(), ec.message())};
  for (; it != end; it.increment(ec)) {
    if (ec) return Err{fmt::format("{}: {}", dir.string(), ec.message())};
    const auto status = it->symlink_status(ec);
    if (ec) return Err{fmt::format("{}: {}", it->path().string(), ec.message())};
    // Links are left out because they cannot be opened without following them; flushing the
    // directory that holds them covers their names.
    if (fs::is_regular_file(status) || fs::is_directory(status)) {
      if (auto r = sync_one(it->path(), fs::is_directory(status)); !r) return r;
    }
  }
  if (ec) return Err{fmt::format("{}: {}", dir.string(), ec.message())};
  // The iterator does not visit the starting directory itself, so it is flushed here, after its
  // contents.
  return sync_one(dir, true);
}

awaitable<Result<void, CopyError>> stage_repo_copy(fs::path source, fs::path destination, CopyProgressSink sink,
                                                   std::shared_ptr<traffic::TransferPacer> pacer,
                                                   std::shared_ptr<const std::atomic<bool>> cancel) {
  using R = Result<void, CopyError>;
  {
    // When both names resolve to one directory there is nothing to copy, and going on would stage
    // a repository over itself. A destination that does not exist fails to resolve and continues.
    std::error_code e1, e2;
    const auto a = fs::canonical(source, e1);
    const auto b = fs::canonical(destination, e2);
    if (!e1 && !e2 && a == b) co_return R();
  }
  const auto revision = resolve_repo_revision(source);
  if (!revision) co_return R(Err{message("source repo has no valid revision")});
  // Checked before anything is staged: a directory someone else put there is theirs.
  if (exists_any(destination) && !repo_snapshot_present(destination) && !repo_is_owned(destination)) {
    co_return R(Err{not_owned()});
  }
  const fs::path staging_dir = path_with_suffix(destination, ".staging-tmp-" + *revision);

  const auto identity = read_staging_identity(staging_dir);
  // Staged bytes are kept when the marker names this revision. A staging directory without a
  // readable marker is treated as stale, since nothing says what its files belong to.
  const bool keep = (identity && *identity == *revision) || !exists_any(staging_dir);
  if (!keep) {
    std::error_code ec;
    fs::remove_all(staging_dir, ec);
    if (ec) co_return R(Err{step("reset stale staging dir failed", ec.message())});
    if (sink) sink(TransferEvent::Reset, 0);
  }
  {
    std::error_code ec;
    fs::create_directories(staging_dir, ec);
    if (ec) co_return R(Err{step("create staging dir failed", ec.message())});
  }
  if (auto w = write_staging_identity(staging_dir, *revision); !w) co_return R(Err{step("write staging identity failed", w.error())});

  auto scan = [source, staging_dir] { return scan_copy_tree(source, staging_dir, 0); };
  auto scanned = co_await blocking(std::move(scan));
  if (!scanned) co_return R(Err{std::move(scanned).error()});
  // Sent before the copy starts, so the received counts that follow add to what was already
  // staged.
  if (sink) sink(TransferEvent::Resumed, *scanned);

  if (auto c = co_await copy_tree(source, staging_dir, pacer, sink, cancel, 0); !c) co_return c;

  {
    std::error_code ec;
    // The marker must not end up in the published repository. A run that stops between here and
    // the rename leaves an unmarked directory, which the next run resets instead of resuming.
    fs::remove(staging_dir / kStagingIdentityFile, ec);
    if (ec) co_return R(Err{step("remove staging identity failed", ec.message())});
  }
  // What counts as present after the rename must be on stable storage before it.
  auto sync = [staging_dir] { return sync_tree(staging_dir); };
  if (auto s = co_await blocking(std::move(sync)); !s) co_return R(Err{io(s.error())});

  // Looked at again because the copy may have taken long enough for another run to publish here.
  // The same revision counts as success and the staged copy is dropped; a different one is
  // reported with the revision found.
  if (exists_any(destination)) {
    if (repo_snapshot_present(destination)) {
      const auto dest_rev = resolve_repo_revision(destination);
      if (dest_rev && *dest_rev == *revision) {
        std::error_code ignore;
        fs::remove_all(staging_dir, ignore);
        co_return R();
      }
      co_return R(Err{CopyError{K::PublishConflict, dest_rev.value_or("unknown")}});
    }
    // What remains is a destination without a snapshot. It is removed if it is owned, because
    // rename cannot replace a directory that is not empty.
    if (!repo_is_owned(destination)) co_return R(Err{not_owned()});
    std::error_code ec;
    fs::remove_all(destination, ec);
    if (ec) co_return R(Err{step("remove incomplete destination failed", ec.message())});
  }
  if (::rename(staging_dir.c_str(), destination.c_str()) != 0) {
    // The destination may have been filled after the checks above. If it now holds the wanted
    // revision, the outcome is the same as having published it; otherwise the saved rename error
    // is returned.
    const int e = errno;
    const auto dest_rev = resolve_repo_revision(destination);
    if (repo_snapshot_present(destination) && dest_rev && *dest_rev == *revision) {
      std::error_code ignore;
      fs::remove_all(staging_dir, ignore);
      co_return R();
    }
    co_return R(Err{step("rename staged dir failed", errno_text(e))});
  }
  (void)fsync_dir(destination.parent_path());
  co_return R();
}

Result<void, CopyError> link_tree_blocking(const fs::path& source, const fs::path& destination,
                                           const LinkContext& ctx) {
  if (auto r = report_link_progress(ctx, 0); !r) return r;
  std::error_code ec;
  fs::create_directories(destination, ec);
  if (ec) return Err{io(fmt::format("{}: {}", destination.string(), ec.message()))};
  auto names = list_names(source);
  if (!names) return Err{std::move(names).error()};
  for (const auto& name : *names) {
    if (auto r = report_link_progress(ctx, 0); !r) return r;
    const fs::path s = source / name;
    const fs::path d = destination / name;
    struct stat st {};
    if (::lstat(s.c_str(), &st) != 0) return Err{io_errno(s, errno)};
    if (S_ISDIR(st.st_mode)) {
      if (auto r = link_tree_blocking(s, d, ctx); !r) return r;
    } else if (S_ISLNK(st.st_mode)) {
      std::error_code lec;
      const fs::path target = fs::read_symlink(s, lec);
      if (lec) return Err{io(fmt::format("{}: {}", s.string(), lec.message()))};
      std::error_code ignore;
      fs::remove(d, ignore);
      fs::create_symlink(target, d, lec);
      if (lec) return Err{io(fmt::format("{}: {}", d.string(), lec.message()))};
    } else if (S_ISREG(st.st_mode)) {
      // Any failure to link falls back to a copy, for instance when the two paths are on different
      // filesystems or the name already exists. A linked file counts its full size at once, while
      // a copy reports block by block.
      if (::linkat(AT_FDCWD, s.c_str(), AT_FDCWD, d.c_str(), 0) == 0) {
        if (auto r = report_link_progress(ctx, static_cast<std::uint64_t>(st.st_size)); !r) return r;
      } else if (auto r = copy_for_link(s, d, ctx); !r) {
        return r;
      }
    } else {
      warn_skipped(s);
    }
  }
  return {};
}

Result<void, CopyError> link_into_place_blocking(const fs::path& source, const fs::path& destination,
                                                 const LinkContext& ctx) {
  {
    std::error_code e1, e2;
    const auto a = fs::canonical(source, e1);
    const auto b = fs::canonical(destination, e2);
    if (!e1 && !e2 && a == b) return {};
  }
  // Unlike the staged copy, this refuses an unmarked destination even when it holds a complete
  // snapshot, because an existing destination is removed further down.
  if (exists_any(destination) && !repo_is_owned(destination)) return Err{not_owned()};
  const fs::path staging_dir = path_with_suffix(destination, ".staging-tmp");
  std::error_code ignore;
  // There is no resuming here: leftovers of an earlier run are cleared, since their names would
  // make the hard links fail and turn into copies.
  fs::remove_all(staging_dir, ignore);
  if (auto r = link_tree_blocking(source, staging_dir, ctx); !r) return r;
  // The last point where a cancellation is honoured; after it the tree is synced and swapped in
  // without further polls.
  if (auto r = report_link_progress(ctx, 0); !r) return r;
  if (auto s = sync_tree(staging_dir); !s) return Err{io(s.error())};
  // The old repository goes away only after the new tree is complete and synced. A failed removal
  // is not reported here; if it leaves a non-empty directory, the rename below fails and returns
  // the error.
  fs::remove_all(destination, ignore);
  if (::rename(staging_dir.c_str(), destination.c_str()) != 0) {
    return Err{step("rename staged dir failed", errno_text(errno))};
  }
  (void)fsync_dir(destination.parent_path());
  return {};
}

}  // namespace gpuz::cache
