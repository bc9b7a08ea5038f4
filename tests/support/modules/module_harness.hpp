// Drives one command module the way a session does: its commands go through the
// real routing, so a test sees exactly the outcome and error text the controller
// would receive; the events it sends are captured from the session's queue; its
// session tasks run in the session's group, which the harness closes (aborting and
// joining them) when it goes, after the module's shutdown.
#pragma once

#include "connection/command_routing.hpp"
#include "support/modules/module_fixture.hpp"

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace gpuz::test {

class ModuleHarness {
 public:
  explicit ModuleHarness(std::shared_ptr<const Module> module, std::size_t queue_capacity = kOutboundQueueCapacity,
                         gpu::SharedGpuBackend gpu = nullptr);
  ~ModuleHarness();
  ModuleHarness(const ModuleHarness&) = delete;
  ModuleHarness& operator=(const ModuleHarness&) = delete;

  // The session reads the node manifest at this path from now on; call it before start.
  void use_manifest(const std::filesystem::path& manifest_path);
  // The session's runtime directory (where handover records and staged files lie).
  void use_runtime_dir(const std::filesystem::path& runtime_dir);
  // Starts the module's session tasks, as a session does after registration.
  void start();
  // One command, routed as the session routes it.
  CommandOutcome command(std::string_view name, Json payload = Json::object());
  // The events sent so far, in order, taken from the queue.
  std::vector<WsMessage> events();
  // The next event, waiting at most `limit` for it.
  std::optional<WsMessage> next_event(std::chrono::milliseconds limit = std::chrono::seconds(10));

  const ModuleContext& context() const { return *fixture_.ctx; }
  const std::shared_ptr<const ModuleContext>& shared_context() const { return fixture_.ctx; }

 private:
  std::shared_ptr<const Module> module_;
  std::shared_ptr<const ModuleRegistry> registry_;
  ContextFixture fixture_;
};

}  // namespace gpuz::test
