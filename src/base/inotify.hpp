// A recursive file-system watcher over Linux inotify, read on the scheduler: the
// descriptor is waited on through Asio by the task that reads the messages, so
// the watcher has no thread of its own. Events come with the paths they concern;
// lost events and directories that could not be watched come as error messages.
#pragma once

#include "base/result.hpp"
#include "base/sync.hpp"

#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace gpuz {

struct FsEvent {
  std::vector<std::filesystem::path> paths;
  std::uint32_t mask = 0;  // the inotify bits
};

// An event, or an error text (events were lost, a directory could not be watched).
using FsWatchMessage = std::variant<FsEvent, std::string>;

class InotifyWatcher {
 public:
  // Opens the descriptor; the system's text when it cannot.
  static Result<std::unique_ptr<InotifyWatcher>, std::string> create();
  ~InotifyWatcher();
  InotifyWatcher(const InotifyWatcher&) = delete;
  InotifyWatcher& operator=(const InotifyWatcher&) = delete;

  // Watches `root` and every directory below it (links are not followed), on the
  // blocking pool. Fails with the system's text when `root` itself cannot be
  // watched; a directory below it that cannot be is reported as an error message.
  // Directories that appear later, created or moved in, are watched as they come.
  awaitable<Result<void, std::string>> watch_recursive(std::filesystem::path root);

  // The next message in arrival order, waiting until the deadline at most. Closed
  // once the descriptor has failed; a message taken is never lost to a deadline or
  // a cancelled wait.
  awaitable<ReceiveWait> next_until(Clock::time_point deadline, std::optional<FsWatchMessage>& out);

  // Directories watched now.
  std::size_t watched() const;

 private:
  explicit InotifyWatcher(int fd);
  // Adds the directory and those below it; the first failure below the top is
  // queued as an error message. Gives the failure of the top directory.
  std::optional<std::string> add_tree(const std::filesystem::path& top);
  // Turns what one read gave into messages; the directories to add come back.
  std::vector<std::filesystem::path> parse(const char* buf, std::size_t len);

  int fd_;
  std::unique_ptr<asio::posix::stream_descriptor> readable_;
  mutable std::mutex m_;
  std::map<int, std::filesystem::path> dirs_;  // watch descriptor -> directory
  std::deque<FsWatchMessage> pending_;
  bool closed_ = false;
};

}  // namespace gpuz
