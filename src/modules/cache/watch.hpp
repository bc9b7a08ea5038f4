// Watch suppression: the worker's own writes to a hub repository must not look like
// outside changes to the hub watcher. Every writer holds a guard for the repository
// while it works; the repository stays ignored while any guard lives and for a
// grace period after the last one ends.
#pragma once

#include "base/poison.hpp"
#include "base/sync.hpp"

#include <chrono>
#include <map>
#include <string>
#include <string_view>

namespace gpuz::cache {

inline constexpr auto kWatchGrace = std::chrono::seconds(2);

struct WatchState {
  std::map<std::string, unsigned> active;            // live guards per repository directory name
  std::map<std::string, Clock::time_point> grace;  // ignored until, after the last guard
};

class WatchSuppression;

class WatchRegistry {
 public:
  // Counts one more guard for the repository and drops its grace. A registry whose
  // lock was poisoned records nothing but still hands out the guard.
  WatchSuppression suppress(std::string_view repo_id);
  // One guard fewer; the last one starts the grace period at `now`.
  void release(const std::string& dir_name, Clock::time_point now);
  // Whether a change to the repository directory is the worker's own at `now`;
  // expired grace entries are purged on the way.
  bool suppressed(const std::string& dir_name, Clock::time_point now);

  PoisonMutex<WatchState> state;
};

// The process-wide registry.
WatchRegistry& watch_registry();

// Releases its repository when it ends, on every path out of its holder.
class WatchSuppression {
 public:
  WatchSuppression(WatchRegistry& reg, std::string dir_name) : reg_(&reg), dir_name_(std::move(dir_name)) {}
  WatchSuppression(WatchSuppression&& o) noexcept : reg_(o.reg_), dir_name_(std::move(o.dir_name_)) {
    o.reg_ = nullptr;
  }
  WatchSuppression& operator=(WatchSuppression&&) = delete;
  WatchSuppression(const WatchSuppression&) = delete;
  ~WatchSuppression() {
    if (reg_) reg_->release(dir_name_, Clock::now());
  }
  const std::string& dir_name() const { return dir_name_; }

 private:
  WatchRegistry* reg_;
  std::string dir_name_;
};

WatchSuppression suppress_repo_watch(std::string_view repo_id);

}  // namespace gpuz::cache
