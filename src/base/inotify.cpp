/*
 * Follows a directory tree through inotify and hands out its events, with full paths, one message
 * at a time. The reading task drains the descriptor, parse turns the raw records into queued
 * messages, and directories that have just appeared go back through add_tree on the blocking pool.
 * The map from watch descriptor to path gives a record its directory, so it must follow renames
 * and removed watches. One mutex guards that map, the queue and the closed flag.
 */
#include "base/inotify.hpp"

#include "base/io_error.hpp"

#include <fmt/format.h>

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace gpuz {

namespace fs = std::filesystem;

namespace {

// Both halves of a move are asked for, because parse pairs them by cookie to tell a rename inside
// the tree from an arrival.
constexpr std::uint32_t kEvents = IN_CREATE | IN_DELETE | IN_MODIFY | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF |
                                  IN_MOVE_SELF | IN_EXCL_UNLINK;
constexpr std::size_t kReadBuffer = 64 * 1024;

}  // namespace

Result<std::unique_ptr<InotifyWatcher>, std::string> InotifyWatcher::create() {
  int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return Err{errno_text(errno)};
  return std::unique_ptr<InotifyWatcher>(new InotifyWatcher(fd));
}

// Both members refer to one descriptor: the reads go straight to the number, while the stream
// descriptor waits for readiness and closes it.
InotifyWatcher::InotifyWatcher(int fd)
    : fd_(fd), readable_(std::make_unique<asio::posix::stream_descriptor>(scheduler(), fd)) {}

// The stream descriptor owns the file descriptor and closes it.
InotifyWatcher::~InotifyWatcher() = default;

std::size_t InotifyWatcher::watched() const {
  std::lock_guard lk(m_);
  return dirs_.size();
}

std::optional<std::string> InotifyWatcher::add_tree(const fs::path& top) {
  auto add = [this](const fs::path& dir) -> std::optional<std::string> {
    // The kernel returns the same watch descriptor for a directory already watched, so adding a
    // tree twice only rewrites its paths in the map.
    int wd = ::inotify_add_watch(fd_, dir.c_str(), kEvents | IN_ONLYDIR | IN_DONT_FOLLOW);
    if (wd < 0) return errno_text(errno);
    std::lock_guard lk(m_);
    dirs_[wd] = dir;
    return std::nullopt;
  };
  if (auto failed = add(top)) return failed;
  std::optional<std::string> first_failure;
  std::size_t failures = 0;
  std::error_code ec;
  fs::recursive_directory_iterator it(top, fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code tec;
    // The directory test follows links, so links are excluded separately.
    if (!it->is_directory(tec) || it->is_symlink(tec)) continue;
    if (auto failed = add(it->path())) {
      if (!first_failure) first_failure = fmt::format("cannot watch {}: {}", it->path().string(), *failed);
      ++failures;
    }
  }
  if (first_failure) {
    // With three failures the text names the first and ends in "(and 2 more directories)".
    if (failures > 1) *first_failure += fmt::format(" (and {} more directories)", failures - 1);
    std::lock_guard lk(m_);
    pending_.emplace_back(std::move(*first_failure));
  }
  return std::nullopt;
}

awaitable<Result<void, std::string>> InotifyWatcher::watch_recursive(fs::path root) {
  auto job = [this, root] { return add_tree(root); };
  auto failed = co_await blocking(std::move(job));
  if (failed) co_return Err{std::move(*failed)};
  co_return Result<void, std::string>{};
}

// Directories to add are returned instead of added here, since add_tree takes the mutex that this
// method holds.
std::vector<fs::path> InotifyWatcher::parse(const char* buf, std::size_t len) {
  std::vector<fs::path> new_dirs;
  std::map<std::uint32_t, fs::path> moved_out;  // cookie -> old path of a directory
  std::lock_guard lk(m_);
  for (std::size_t at = 0; at + sizeof(inotify_event) <= len;) {
    inotify_event ev;
    // Copied out because the char buffer promises no alignment for the struct.
    std::memcpy(&ev, buf + at, sizeof ev);
    const char* name = buf + at + sizeof(inotify_event);
    at += sizeof(inotify_event) + ev.len;
    if (ev.mask & IN_Q_OVERFLOW) {
      pending_.emplace_back(std::string("inotify event queue overflowed: events were lost"));
      continue;
    }
    auto dir = dirs_.find(ev.wd);
    // The kernel has dropped this watch, so its entry goes too and no longer counts as watched.
    if (ev.mask & IN_IGNORED) {
      if (dir != dirs_.end()) dirs_.erase(dir);
      continue;
    }
    if (dir == dirs_.end()) continue;
    fs::path path = dir->second;
    // The length covers padding zeros after the name; strnlen cuts them off.
    if (ev.len > 0) path /= std::string(name, ::strnlen(name, ev.len));
    if (ev.mask & IN_ISDIR) {
      // Pairs are matched within one read only. If the first half came in an earlier read, the
      // directory is treated as new, and adding it again rewrites its paths.
      if (ev.mask & IN_MOVED_FROM) moved_out[ev.cookie] = path;
      if (ev.mask & IN_CREATE) new_dirs.push_back(path);
      if (ev.mask & IN_MOVED_TO) {
        auto from = moved_out.find(ev.cookie);
        if (from == moved_out.end()) {
          new_dirs.push_back(path);  // moved in from elsewhere
        } else {
          // A rename inside the tree: the directories below keep their watches
          // under their new names.
          const std::string old_prefix = from->second.string();
          for (auto& [wd, p] : dirs_) {
            const std::string s = p.string();
            // The slash test keeps a rename of /a/foo from touching /a/foobar, while /a/foo/x does
            // get its new prefix.
            if (s == old_prefix || (s.size() > old_prefix.size() && s.starts_with(old_prefix) &&
                                    s[old_prefix.size()] == '/')) {
              p = path.string() + s.substr(old_prefix.size());
            }
          }
          moved_out.erase(from);
        }
      }
    }
    pending_.emplace_back(FsEvent{{std::move(path)}, ev.mask});
  }
  return new_dirs;
}

awaitable<ReceiveWait> InotifyWatcher::next_until(Clock::time_point deadline, std::optional<FsWatchMessage>& out) {
  std::vector<char> buf(kReadBuffer);
  for (;;) {
    {
      // The scope ends the lock before the read and the waits below, so the mutex is not held
      // while the coroutine is suspended.
      std::lock_guard lk(m_);
      if (!pending_.empty()) {
        out.emplace(std::move(pending_.front()));
        pending_.pop_front();
        co_return ReceiveWait::Message;
      }
      // Looked at only when the queue is empty, so the text of a read failure is handed out before
      // Closed.
      if (closed_) co_return ReceiveWait::Closed;
    }
    ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n > 0) {
      auto new_dirs = parse(buf.data(), static_cast<std::size_t>(n));
      for (auto& d : new_dirs) {
        auto job = [this, d] {
          auto failed = add_tree(d);
          // A directory gone again before it could be watched needs no watch.
          std::error_code ec;
          if (failed && fs::exists(d, ec)) {
            std::lock_guard lk(m_);
            pending_.emplace_back(fmt::format("cannot watch {}: {}", d.string(), *failed));
          }
        };
        co_await blocking(std::move(job));
      }
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      const auto now = Clock::now();
      // Checked only once a read has found nothing, so events already waiting are delivered even
      // after the deadline has passed.
      if (now >= deadline) co_return ReceiveWait::Deadline;
      // Waiting takes nothing: a wait cut short by the deadline or an abort loses
      // no event, which stays in the descriptor.
      auto readable = readable_->async_wait(asio::posix::stream_descriptor::wait_read, use_awaitable);
      // The maximum time point stands for no deadline, and the wait then runs without a timer.
      if (deadline == Clock::time_point::max()) {
        co_await std::move(readable);
      } else if (!co_await with_timeout(deadline - now, std::move(readable))) {
        co_return ReceiveWait::Deadline;
      }
      continue;
    }
    std::lock_guard lk(m_);
    pending_.emplace_back(fmt::format("inotify read failed: {}", n == 0 ? "end of file" : errno_text(errno)));
    // The next round returns the queued error, and Closed follows when the queue is empty.
    closed_ = true;
  }
}

}  // namespace gpuz
