#include "selfupdate/swap.hpp"

#include "base/files.hpp"
#include "base/log.hpp"

#include <fmt/format.h>

#include <atomic>
#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace gpuz::modules {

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

// The backup is written the way the new executable is: into a fresh temporary
// sibling (created exclusively, never through a link), synced, then renamed over
// the backup name. A link planted at the backup name is replaced, not written
// through, and a swap cut short leaves the earlier backup or the new one whole,
// never a torn file for the crash-loop guard to put back later.
std::error_code make_backup(const fs::path& exe, const fs::path& backup) {
  static std::atomic<std::uint64_t> counter{0};
  UniqueFd in(::open(exe.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!in) return last_error();
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return last_error();
  if (!S_ISREG(st.st_mode)) return std::make_error_code(std::errc::invalid_argument);
  auto temp = parent_or_dot(backup) /
              fmt::format(".{}.tmp.{}.{}", backup.filename().string(), ::getpid(), counter.fetch_add(1));
  auto opened = open_nofollow(temp, O_WRONLY | O_CREAT | O_EXCL, 0600);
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
  std::error_code ec;
  auto p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return Err{ec};
  std::string s = p.string();
  constexpr std::string_view kDeleted = " (deleted)";
  if (s.size() >= kDeleted.size() && std::string_view(s).substr(s.size() - kDeleted.size()) == kDeleted) {
    s.resize(s.size() - kDeleted.size());
  }
  return fs::path(s);
}

fs::path staging_path_for(const fs::path& exe) { return fs::path(exe).replace_extension("new"); }
fs::path backup_path_for(const fs::path& exe) { return fs::path(exe).replace_extension("bak"); }

Result<void, std::string> swap_worker_binary(const fs::path& exe, std::string_view bytes) {
  auto staging = staging_path_for(exe);
  auto backup = backup_path_for(exe);
  auto drop_staging = [&] { ::unlink(staging.c_str()); };

  // Never write through a link that was left at the staging name.
  // Nor wait on a FIFO there, nor truncate a file that is linked elsewhere as well:
  // the leftover is emptied only once it proves to be a lone regular file.
  auto opened = open_nofollow(staging, O_WRONLY | O_CREAT | O_NONBLOCK, 0600);
  if (!opened) return Err{fmt::format("cannot stage new binary: {}", opened.error().message())};
  UniqueFd fd = std::move(opened).value();
  {
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return Err{fmt::format("cannot stage new binary: {}", last_error().message())};
    if (!S_ISREG(st.st_mode) || st.st_nlink != 1) {
      return Err{fmt::format("cannot stage new binary: {} is not a singly-linked regular file", staging.string())};
    }
    if (::ftruncate(fd.get(), 0) != 0) {
      return Err{fmt::format("cannot stage new binary: {}", last_error().message())};
    }
  }
  if (auto w = write_all_fd(fd.get(), bytes); !w) return Err{fmt::format("cannot stage new binary: {}", w.error().message())};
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

}  // namespace gpuz::modules
