/*
 * Tells the worker's own writes in the model hub from outside changes, and reports the latter.
 * Writers take a guard that counts up in a registry under the repository's directory name; when
 * the last guard goes, a short grace period follows. The watcher sets up a recursive watch, feeds
 * its messages to a debouncing loop, and the loop asks the registry about each event. Where the
 * registry cannot answer because its lock is poisoned, changes count as outside ones, so the error
 * is a needless report rather than a missed one.
 */
#include "cache/watch.hpp"

#include "base/log.hpp"
#include "cache/config.hpp"
#include "cache/layout.hpp"
#include "cache/origin/listing.hpp"
#include "cache/events.hpp"

#include <set>

namespace gpuz::cache {

WatchSuppression WatchRegistry::suppress(std::string_view repo_id) {
  std::string name = hub_repo_dir_name(repo_id);
  {
    auto g = state.lock();
    if (!g.poisoned()) {
      ++g->active[name];
      // The live guard now covers the repository; its release will set a new grace period.
      g->grace.erase(name);
    }
  }
  return WatchSuppression(*this, std::move(name));
}

void WatchRegistry::release(const std::string& dir_name, Clock::time_point now) {
  auto g = state.lock();
  if (g.poisoned()) return;
  auto it = g->active.find(dir_name);
  // A guard handed out while the registry was poisoned was not counted, so there may be nothing to
  // release.
  if (it == g->active.end()) return;
  // With two guards, the first release takes the count from 2 to 1 and changes nothing else; the
  // second removes the entry and starts the 2 s of grace.
  if (--it->second == 0) {
    g->active.erase(it);
    g->grace[dir_name] = now + kWatchGrace;
  }
}

bool WatchRegistry::suppressed(const std::string& dir_name, Clock::time_point now) {
  auto g = state.lock();
  if (g.poisoned()) return false;
  // The end itself no longer counts: a grace set at second 10 runs until 12 and is purged at
  // exactly 12.
  std::erase_if(g->grace, [&](const auto& e) { return e.second <= now; });
  return g->active.contains(dir_name) || g->grace.contains(dir_name);
}

WatchRegistry& watch_registry() {
  static WatchRegistry* reg = new WatchRegistry();  // lives for the process
  return *reg;
}

WatchSuppression suppress_repo_watch(std::string_view repo_id) { return watch_registry().suppress(repo_id); }

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kWatchLog = "gpu_zorvane_worker::cache";
constexpr std::string_view kStagingTmp = ".staging-tmp";

// The repository directory a path inside the hub concerns, if it names one.
std::optional<std::string> touched_repository(const fs::path& path, const fs::path& hub) {
  // Works on the text of the paths alone, so it also serves paths that have just been deleted.
  const fs::path rel = path.lexically_relative(hub);
  if (rel.empty() || rel == ".") return std::nullopt;
  auto part = rel.begin();
  std::string name = part->string();
  // The path lies outside the hub.
  if (name == "..") return std::nullopt;
  for (std::string_view suffix : {".gpuz.lock", ".gpuz.manifest.ok", ".gpuz.manifest.ok.tmp"}) {
    if (name.ends_with(suffix)) {
      // For example, "models--a--b.gpuz.lock" becomes "models--a--b", the name the guards are
      // counted under.
      name.resize(name.size() - suffix.size());
      break;
    }
  }
  // The worker's staging directories hold a repository on its way in, written
  // under that repository's guard: <hub>/.staging-tmp/<repository>/...,
  // <repository>.staging-tmp and <repository>.staging-tmp-<revision>.
  if (name == kStagingTmp) {
    // An event on the shared staging directory itself names no repository.
    if (++part == rel.end()) return std::nullopt;
    name = part->string();
  } else if (is_staging_dir_name(name)) {
    // Cuts at the staging mark, so "models--a--b.staging-tmp-main" becomes "models--a--b".
    name.resize(name.find(kStagingTmp));
  }
  if (!name.starts_with("models--")) return std::nullopt;
  return name;
}

bool message_is_relevant(const FsWatchMessage& m, const fs::path& hub) {
  if (const auto* event = std::get_if<FsEvent>(&m)) return hub_event_is_relevant(event->paths, hub);
  return true;  // lost events or an unwatched directory: anything may have changed
}

}  // namespace

bool hub_event_is_relevant(const std::vector<fs::path>& paths, const fs::path& hub, Clock::time_point now,
                           WatchRegistry& registry) {
  std::set<std::string> touched;
  for (const auto& p : paths) {
    if (auto repo = touched_repository(p, hub)) touched.insert(std::move(*repo));
  }
  // Only an event without a single named repository gets here; an unnamed path beside a guarded
  // one does not make the event relevant.
  if (touched.empty()) return true;
  auto g = registry.state.lock();
  if (g.poisoned()) return true;
  std::erase_if(g->grace, [&](const auto& e) { return e.second <= now; });
  // One repository without a guard or grace is enough. All are checked under the same lock, so
  // they are judged against one state.
  for (const auto& repo : touched) {
    if (!g->active.contains(repo) && !g->grace.contains(repo)) return true;
  }
  return false;
}

awaitable<void> debounce_hub_messages(HubMessageSource next, fs::path hub, Clock::duration debounce,
                                      std::function<awaitable<void>()> on_relevant) {
  for (;;) {
    std::optional<FsWatchMessage> first;
    if (co_await next(Clock::time_point::max(), first) != ReceiveWait::Message) co_return;
    // Judged on arrival, not after the quiet wait: by then the grace could have run out and the
    // worker's own write would look like an outside change.
    bool relevant = message_is_relevant(*first, hub);
    auto quiet_until = Clock::now() + debounce;
    for (;;) {
      std::optional<FsWatchMessage> more;
      const auto got = co_await next(quiet_until, more);
      // A source that closes in the middle of a batch ends the loop without reporting that batch.
      if (got == ReceiveWait::Closed) co_return;
      if (got == ReceiveWait::Deadline) break;
      relevant = message_is_relevant(*more, hub) || relevant;
      quiet_until = Clock::now() + debounce;
    }
    if (relevant) co_await on_relevant();
  }
}

awaitable<void> run_hub_watcher(std::shared_ptr<const ModuleContext> ctx, HubWatchOptions opts) {
  if (engine_runtime_name() == "process" && opts.reap_stale_workloads) {
    auto reaped = co_await opts.reap_stale_workloads();
    if (!reaped) {
      log::warn(kWatchLog, "could not reap process-runtime workloads from a previous worker",
                {{"error", reaped.error()}});
    }
  }
  const fs::path manifest = ctx->config.paths.manifest_path;
  auto resolve = [manifest] { return primary_cache_dir_for_manifest(manifest); };
  const CacheLayout layout = co_await blocking(std::move(resolve));
  co_await cache::refresh_model_inventory(layout, opts.origin);

  const fs::path hub = hub_dir(layout.primary.hostPath);
  auto make_hub = [hub]() -> std::optional<std::string> {
    std::error_code ec;
    fs::create_directories(hub, ec);
    if (ec) return ec.message();
    if (!fs::is_directory(hub, ec)) return std::string("not a directory");
    return std::nullopt;
  };
  if (auto failed = co_await blocking(std::move(make_hub))) {
    log::warn(kWatchLog, "cannot create primary hub for model watch", {{"path", hub.string()}, {"error", *failed}});
    co_return;
  }
  auto watcher = InotifyWatcher::create();
  if (!watcher) {
    log::warn(kWatchLog, "cannot create primary model watcher", {{"path", hub.string()}, {"error", watcher.error()}});
    co_return;
  }
  std::shared_ptr<InotifyWatcher> w = std::move(watcher).value();
  if (auto watched = co_await w->watch_recursive(hub); !watched) {
    log::warn(kWatchLog, "cannot watch primary model hub", {{"path", hub.string()}, {"error", watched.error()}});
    co_return;
  }
  log::info(kWatchLog, "watching primary model hub", {{"path", hub.string()}});

  // The lambda shares ownership of the watcher, which keeps the watch open as long as the loop can
  // ask for messages.
  HubMessageSource next = [w](Clock::time_point deadline, std::optional<FsWatchMessage>& out) {
    return w->next_until(deadline, out);
  };
  auto origin = opts.origin;
  // A coroutine lambda keeps its captures in the lambda object, not in the coroutine frame. The
  // loop holds this function until each awaited call has finished, so the captures stay valid.
  std::function<awaitable<void>()> report = [ctx, origin]() -> awaitable<void> {
    co_await cache::emit_models_event("external", *ctx, origin);
  };
  co_await debounce_hub_messages(std::move(next), hub, opts.debounce, std::move(report));
}

}  // namespace gpuz::cache
