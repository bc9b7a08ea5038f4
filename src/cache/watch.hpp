// Watch suppression: the worker's own writes to a hub repository must not look like
// outside changes to the hub watcher. Every writer holds a guard for the repository
// while it works; the repository stays ignored while any guard lives and for a
// grace period after the last one ends.
#pragma once

#include "base/inotify.hpp"
#include "base/poison.hpp"
#include "base/result.hpp"
#include "base/sync.hpp"
#include "module.hpp"
#include "cache/origin/nfs/session.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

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

// The hub watcher: outside changes of the primary hub (an operator copies a
// repository in, another tool deletes one) become a models event with the reason
// "external" after 2 s of quiet; the worker's own writes, under their guards, do
// not.

// Whether one event may concern a repository that nobody in the worker is writing:
// each path inside the hub names the repository of its first component (marker
// suffixes removed; a staging directory names the repository it stages). An event
// that names none, or any repository without a guard or grace, is relevant; so is
// any event while the registry is unusable.
bool hub_event_is_relevant(const std::vector<std::filesystem::path>& paths, const std::filesystem::path& hub,
                           Clock::time_point now = Clock::now(), WatchRegistry& registry = watch_registry());

// Where the watcher's messages come from: the next one until a deadline.
using HubMessageSource = std::function<awaitable<ReceiveWait>(Clock::time_point, std::optional<FsWatchMessage>&)>;

// Batches messages until `debounce` passes without one (every message restarts the
// wait) and awaits `on_relevant` after a batch that held a relevant event or any
// error message. Ends when the source closes.
awaitable<void> debounce_hub_messages(HubMessageSource next, std::filesystem::path hub, Clock::duration debounce,
                                      std::function<awaitable<void>()> on_relevant);

struct HubWatchOptions {
  Clock::duration debounce = std::chrono::seconds(2);
  nfs::OriginTimings origin;
  // Ends the process workloads a previous worker left behind on a process-runtime
  // node; its failure is logged and the watcher goes on. Absent: nothing to reap.
  std::function<awaitable<Result<void, std::string>>()> reap_stale_workloads;
};

// The task body, for one controller session: refreshes the inventory once, makes
// sure the primary hub exists, watches it and everything below it, and reports
// outside changes through the session's queue. Ends by itself only when the hub
// cannot be created or watched (after a warning) or the watch closes.
awaitable<void> run_hub_watcher(std::shared_ptr<const ModuleContext> ctx, HubWatchOptions opts = {});

}  // namespace gpuz::cache
