/*
 * Joins the relay to the module framework and turns its errors into module errors. The task that
 * `start` spawns and the commands passed to `handle` share one relay object; a command gets its
 * answer from that task's report, so without the task running it ends in an error.
 */
#include "modules/discovery_relay.hpp"

namespace gpuz::modules {

namespace {

// Takes relay and command by value, so the coroutine owns both across the wait.
awaitable<ModuleResult> handle_relay_command(std::shared_ptr<modules::discovery_relay::DiscoveryRelay> relay, std::string command,
                                             Json payload) {
  auto r = co_await relay->handle(command, std::move(payload));
  if (r) co_return ModuleResult(std::move(r).value());
  const modules::discovery_relay::RelayCommandError& e = r.error();
  if (e.kind == modules::discovery_relay::RelayCommandError::Kind::BadPayload) co_return Err{ModuleError::bad_payload(e.text)};
  co_return Err{ModuleError::failed(e.text)};
}

}  // namespace

awaitable<ModuleResult> DiscoveryRelayModule::handle(std::string_view command, Json payload,
                                                     const ModuleContext&) const {
  return handle_relay_command(relay_, std::string(command), std::move(payload));
}

void DiscoveryRelayModule::start(std::shared_ptr<const ModuleContext> ctx) const {
  ctx->tasks->spawn("discovery-relay", relay_->task());
}

ModuleStatus DiscoveryRelayModule::status(const ModuleContext&) const {
  return ModuleStatus{name(), true, "host-network UDP responder controlled by the controller"};
}

}  // namespace gpuz::modules
