/*
 * Runs one module against a fixture context and turns its coroutines into blocking calls for the
 * test. Commands pass through route_command with a registry that holds just this module, and
 * events come from the fixture's outbound queue. A shared context is const, so changing a path
 * copies it and swaps the fixture's pointer; whoever already holds the earlier context, such as a
 * started module, keeps the old path.
 */
#include "support/modules/module_harness.hpp"

namespace gpuz::test {

namespace {

// The host status of a test session: NVML writes blocked, no manifest.
HostStatusSources quiet_sources() {
  HostStatusSources s;
  s.nvml_write_blocker = [](const ModuleContext&) -> awaitable<std::optional<std::string>> {
    co_return std::string("NVML is unavailable: test session");
  };
  s.manifest_view = [](const ModuleContext&) -> awaitable<std::optional<Json>> { co_return std::nullopt; };
  return s;
}

}  // namespace

ModuleHarness::ModuleHarness(std::shared_ptr<const Module> module, std::size_t queue_capacity,
                             gpu::SharedGpuBackend gpu)
    : module_(module),
      registry_(std::make_shared<const ModuleRegistry>(std::vector<std::shared_ptr<const Module>>{module})),
      fixture_(queue_capacity, std::move(gpu)) {}

// The module shuts down while the session's group is still open; closing the group then ends the
// tasks it left running.
ModuleHarness::~ModuleHarness() {
  block_on(module_->shutdown());
  block_on(fixture_.tasks->close());
}

void ModuleHarness::use_manifest(const std::filesystem::path& manifest_path) {
  ModuleContext c = *fixture_.ctx;
  c.config.paths.manifest_path = manifest_path;
  fixture_.ctx = std::make_shared<const ModuleContext>(std::move(c));
}

void ModuleHarness::use_runtime_dir(const std::filesystem::path& runtime_dir) {
  ModuleContext c = *fixture_.ctx;
  c.config.paths.runtime_dir = runtime_dir;
  fixture_.ctx = std::make_shared<const ModuleContext>(std::move(c));
}

void ModuleHarness::start() { module_->start(fixture_.ctx); }

CommandOutcome ModuleHarness::command(std::string_view name, Json payload) {
  return block_on(route_command(std::string(name), std::move(payload), *registry_, *fixture_.ctx, quiet_sources()));
}

// Drains without waiting: an event sent later is not in the result, and next_event is the call
// that waits for one.
std::vector<WsMessage> ModuleHarness::events() {
  std::vector<WsMessage> out;
  while (auto m = fixture_.rx().try_receive()) out.push_back(std::move(*m));
  return out;
}

std::optional<WsMessage> ModuleHarness::next_event(std::chrono::milliseconds limit) {
  std::optional<WsMessage> out;
  block_on(fixture_.rx().receive_for(limit, out));
  return out;
}

}  // namespace gpuz::test
