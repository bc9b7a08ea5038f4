// The `staging` command module: model staging, engine launch and cache
// maintenance. For each controller session its start runs the hub watcher, which
// reports outside changes of the primary cache as models events, and the cache
// status reporter, which keeps the status the heartbeat digests current. It
// lists only the commands whose handlers exist; the router answers the others
// "not implemented".
#pragma once

#include "module.hpp"
#include "cache/status.hpp"
#include "cache/watch.hpp"

#include <span>

namespace gpuz::modules {

class StagingModule final : public Module {
 public:
  StagingModule() = default;
  // Tests shorten the watcher's quiet period and the reporter's period.
  StagingModule(cache::HubWatchOptions watch, cache::ReporterOptions reporter)
      : watch_(std::move(watch)), reporter_(std::move(reporter)) {}

  std::string_view name() const override { return "staging"; }
  std::span<const std::string_view> commands() const override;
  awaitable<ModuleResult> handle(std::string_view command, Json payload, const ModuleContext& ctx) const override;
  // The hub watcher, then the cache status reporter.
  void start(std::shared_ptr<const ModuleContext> ctx) const override;
  // Always available; the detail says whether the primary cache folder is there.
  ModuleStatus status(const ModuleContext& ctx) const override;

 private:
  cache::HubWatchOptions watch_;
  cache::ReporterOptions reporter_;
};

}  // namespace gpuz::modules
