/*
 * Answers the controller's two questions about the plain model-transfer listener. The status reply
 * is put together at once from shared counters and the stored listener state, with nothing
 * awaited. The probe turns the payload into a request, awaits one exchange with the other node and
 * renders its outcome, so an unreachable peer is a normal reply, while a malformed payload or an
 * unknown command is an error.
 */
#include "modules/model_transfer.hpp"

#include "gateway/settings.hpp"
#include "gateway/listener_state.hpp"
#include "gateway/serve.hpp"
#include "modules/model_transfer/probe.hpp"

#include <fmt/format.h>

namespace gpuz::modules {

Json model_transfer_status_reply() {
  const auto& counters = gateway::model_transfer_counters();
  auto state = gateway::read_model_transfer_listener_state();
  // The reply keeps its shape when the state cannot be read: the starting state stands in, with
  // the configured port and limit, and the detail says why.
  if (!state) {
    state.emplace();
    state->state = std::string(gateway::kListenerStarting);
    state->configured_port = gateway::configured_model_transfer_port();
    state->detail = "listener state lock is unavailable";
    state->max_connections = gateway::model_transfer_max_connections();
  }
  Json j = Json::object();
  j["state"] = state->state;
  j["configuredPort"] = state->configured_port;
  j["boundPort"] = state->bound_port ? Json(*state->bound_port) : Json(nullptr);
  j["detail"] = state->detail ? Json(*state->detail) : Json(nullptr);
  // Each count is loaded on its own, after the listener state was read, so the numbers in one
  // reply can be moments apart.
  j["activeConnections"] = counters->active_connections.load();
  j["rejectedConnections"] = counters->rejected_connections.load();
  j["maxConnections"] = state->max_connections;
  // The data gateway's admission, counted the same way: its permits are taken
  // before any credential is shown, so a flood shows here first.
  const auto& gateway_counters = gateway::data_gateway_counters();
  Json gw = Json::object();
  gw["activeConnections"] = gateway_counters->active_connections.load();
  gw["rejectedConnections"] = gateway_counters->rejected_connections.load();
  gw["maxConnections"] = gateway::data_gateway_max_connections();
  j["dataGateway"] = std::move(gw);
  return j;
}

awaitable<ModuleResult> model_transfer_command(std::string command, Json payload) {
  if (command == kModelTransferStatusCommand) co_return ModuleResult(model_transfer_status_reply());
  if (command == kProbeModelTransferCommand) {
    auto request = model_transfer::read_probe_request(payload);
    if (!request) co_return Err{ModuleError::bad_payload(std::move(request).error())};
    auto outcome = co_await model_transfer::probe_model_transfer(*request);
    co_return ModuleResult(model_transfer::probe_outcome_json(outcome));
  }
  co_return Err{ModuleError::bad_payload(fmt::format("unsupported command: {}", command))};
}

awaitable<ModuleResult> ModelTransferModule::handle(std::string_view command, Json payload,
                                                    const ModuleContext& ctx) const {
  // The name is copied into the coroutine, which may still run after the caller's view has gone.
  return model_transfer_command(std::string(command), std::move(payload));
}

ModuleStatus ModelTransferModule::status(const ModuleContext& ctx) const {
  return ModuleStatus{name(), true, "plain-LAN listener status and peer reachability diagnostics"};
}

}  // namespace gpuz::modules
