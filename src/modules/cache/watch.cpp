/*
 * Keeps a count of live guards per repository directory and, once the last is released, a time
 * until which its changes stay ignored. A directory is in one of the two maps at most: a new guard
 * erases the grace entry, and the last release moves the name back there.
 */
#include "modules/cache/watch.hpp"

#include "modules/cache/layout.hpp"

namespace gpuz::cache {

WatchSuppression WatchRegistry::suppress(std::string_view repo_id) {
  std::string name = hub_repo_dir_name(repo_id);
  {
    auto g = state.lock();
    if (!g.poisoned()) {
      ++g->active[name];
      g->grace.erase(name);
    }
  }
  return WatchSuppression(*this, std::move(name));
}

void WatchRegistry::release(const std::string& dir_name, Clock::time_point now) {
  auto g = state.lock();
  if (g.poisoned()) return;
  auto it = g->active.find(dir_name);
  if (it == g->active.end()) return;
  if (--it->second == 0) {
    g->active.erase(it);
    g->grace[dir_name] = now + kWatchGrace;
  }
}

bool WatchRegistry::suppressed(const std::string& dir_name, Clock::time_point now) {
  auto g = state.lock();
  if (g.poisoned()) return false;
  // An end time equal to `now` has expired: grace begun at 10 s no longer covers a change at 12 s.
  std::erase_if(g->grace, [&](const auto& e) { return e.second <= now; });
  return g->active.contains(dir_name) || g->grace.contains(dir_name);
}

WatchRegistry& watch_registry() {
  static WatchRegistry* reg = new WatchRegistry();  // lives for the process
  return *reg;
}

WatchSuppression suppress_repo_watch(std::string_view repo_id) { return watch_registry().suppress(repo_id); }

}  // namespace gpuz::cache
