#include "selfupdate/swap.hpp"

#include "base/files.hpp"
#include "base/log.hpp"
#include "node/build_info.hpp"

#include <fmt/format.h>

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace gpuz::selfupdate {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSwapLog = "gpu_zorvane_worker::modules::selfupdate";

fs::path parent_or_dot(const fs::path& p) {
  auto parent = p.parent_path();
  return parent.empty() ? fs::path(".") : parent;
}

// Copies everything from `in` to `out`, in the kernel where the file system can.
std::error_code copy_contents(int in, int out) {
  bool kernel_copy = true;
  char buf[65536];
  for (;;) {
    if (kernel_copy) {
      ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0);
      if (n > 0) continue;
      if (n == 0) return {};
      if (errno == EINTR) continue;
      if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP) return last_error();
      kernel_copy = false;
      continue;
    }
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    if (n == 0) return {};
    if (auto w = write_all_fd(out, std::string_view(buf, static_cast<std::size_t>(n))); !w) return w.error();
  }
}

// Opens `path` for writing without following a link or waiting on a FIFO there,
// and empties it only once it proves to be a lone regular file: a leftover of a
// swap cut short is reused, anything planted there is refused.
Result<UniqueFd, std::error_code> open_lone_file_for_rewrite(const fs::path& path) {
  auto opened = open_nofollow(path, O_WRONLY | O_CREAT | O_NONBLOCK, 0600);
  if (!opened) return Err{opened.error()};
  UniqueFd fd = std::move(opened).value();
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Err{last_error()};
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1) return Err{std::make_error_code(std::errc::invalid_argument)};
  if (::ftruncate(fd.get(), 0) != 0) return Err{last_error()};
  return fd;
}

// Earlier builds named the backup's temporary after their pid and a counter, so
// every swap killed during the copy left another whole executable behind that no
// later swap would ever reuse: removed before a swap, best effort.
void remove_numbered_backup_temporaries(const fs::path& backup) {
  const std::string prefix = fmt::format(".{}.tmp.", backup.filename().string());
  std::error_code ec;
  fs::directory_iterator it(parent_or_dot(backup), ec);
  // Bounded by the directory itself; an error ends the sweep, never the swap.
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) continue;
    // unlink removes a link itself, never what it points at.
    ::unlink(it->path().c_str());
  }
}

// The backup is written the way the new executable is: into its one temporary
// sibling (".{backup}.tmp", made afresh, so a killed swap's leftover is replaced
// and never written through a link), synced, then renamed over the backup name. A link planted at
// the backup name is replaced, not written through, and a swap cut short leaves
// the earlier backup or the new one whole, never a torn file for the crash-loop
// guard to put back later.
std::error_code make_backup(const fs::path& exe, const fs::path& backup) {
  UniqueFd in(::open(exe.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!in) return last_error();
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return last_error();
  if (!S_ISREG(st.st_mode)) return std::make_error_code(std::errc::invalid_argument);
  remove_numbered_backup_temporaries(backup);
  const auto temp = backup_temporary_path_for(backup);
  // Whatever a killed swap (or anyone) left at the name goes first; a link is
  // removed itself, never followed, and the copy goes into a file made afresh.
  ::unlink(temp.c_str());
  auto opened = open_nofollow(temp, O_WRONLY | O_CREAT | O_EXCL | O_NONBLOCK, 0600);
  if (!opened) return opened.error();
  UniqueFd out = std::move(opened).value();
  auto fail = [&](std::error_code ec) {
    out.reset();
    ::unlink(temp.c_str());
    return ec;
  };
  if (::fchmod(out.get(), st.st_mode & 07777) != 0) return fail(last_error());
  if (auto ec = copy_contents(in.get(), out.get())) return fail(ec);
  if (auto synced = fsync_fd(out.get()); !synced) return fail(synced.error());
  out.reset();
  if (::rename(temp.c_str(), backup.c_str()) != 0) return fail(last_error());
  if (auto synced = fsync_dir(parent_or_dot(backup)); !synced) return synced.error();
  return {};
}

}  // namespace

Result<fs::path, std::error_code> current_exe_path() {
  auto exe = running_executable();
  if (!exe) return Err{exe.error()};
  return std::move(exe->path);
}

fs::path staging_path_for(const fs::path& exe) { return fs::path(exe).replace_extension("new"); }
fs::path backup_path_for(const fs::path& exe) { return fs::path(exe).replace_extension("bak"); }
fs::path backup_temporary_path_for(const fs::path& backup) {
  return parent_or_dot(backup) / fmt::format(".{}.tmp", backup.filename().string());
}

Result<void, std::string> swap_worker_binary(const fs::path& exe, std::string_view bytes,
                                             const std::function<Result<void, std::string>()>& before_rename) {
  auto staging = staging_path_for(exe);
  auto backup = backup_path_for(exe);
  auto drop_staging = [&] { ::unlink(staging.c_str()); };

  // Never write through a link that was left at the staging name.
  // Nor wait on a FIFO there, nor truncate a file that is linked elsewhere as well:
  // the leftover is emptied only once it proves to be a lone regular file.
  auto opened = open_lone_file_for_rewrite(staging);
  if (!opened) {
    if (opened.error() == std::errc::invalid_argument) {
      return Err{fmt::format("cannot stage new binary: {} is not a singly-linked regular file", staging.string())};
    }
    return Err{fmt::format("cannot stage new binary: {}", opened.error().message())};
  }
  UniqueFd fd = std::move(opened).value();
  if (auto w = write_all_fd(fd.get(), bytes); !w) {
    // A full disk is the usual cause: the part written would keep the executable's
    // file system (often the root one, with the journal and the state) full.
    fd.reset();
    drop_staging();
    return Err{fmt::format("cannot stage new binary: {}", w.error().message())};
  }
  if (::fchmod(fd.get(), 0755) != 0) {
    auto ec = last_error();
    drop_staging();
    return Err{fmt::format("cannot chmod new binary: {}", ec.message())};
  }
  if (auto synced = fsync_fd(fd.get()); !synced) {
    drop_staging();
    return Err{fmt::format("cannot flush new binary: {}", synced.error().message())};
  }
  fd.reset();
  if (auto ec = make_backup(exe, backup)) {
    drop_staging();
    return Err{fmt::format("cannot create rollback backup {}: {}", backup.string(), ec.message())};
  }
  if (before_rename) {
    if (auto ready = before_rename(); !ready) {
      drop_staging();
      return Err{std::move(ready).error()};
    }
  }
  if (::rename(staging.c_str(), exe.c_str()) != 0) {
    auto ec = last_error();
    drop_staging();
    return Err{fmt::format("cannot swap binary: {}", ec.message())};
  }
  if (auto synced = fsync_dir(parent_or_dot(exe)); !synced) {
    (void)restore_rollback_backup(exe);
    return Err{fmt::format("cannot flush the swapped binary's directory: {}", synced.error().message())};
  }
  return {};
}

Result<void, std::string> restore_rollback_backup(const fs::path& exe) {
  auto backup = backup_path_for(exe);
  struct stat st {};
  if (::lstat(backup.c_str(), &st) != 0) return Err{fmt::format("rollback backup {} is missing", backup.string())};
  // Only a file of our own making goes over the executable, never a link to
  // somewhere else.
  if (!S_ISREG(st.st_mode)) return Err{fmt::format("rollback backup {} is not a regular file", backup.string())};
  if (::rename(backup.c_str(), exe.c_str()) != 0) {
    return Err{fmt::format("restore rollback backup: {}", last_error().message())};
  }
  if (auto synced = fsync_dir(parent_or_dot(exe)); !synced) {
    log::warn(kSwapLog, "restored rollback backup, but cannot flush its directory",
              {{"error", synced.error().message()}});
  }
  return {};
}

}  // namespace gpuz::selfupdate
