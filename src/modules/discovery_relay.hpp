// The `discovery_relay` command module: "cmd:lan_discovery_config" switches this
// node's LAN discovery relay on, off or to new settings for the controller. The
// relay lives as long as the session; a new session starts with it switched off.
#pragma once

#include "module.hpp"
#include "modules/discovery_relay/core.hpp"

#include <array>
#include <memory>

namespace gpuz::modules {

class DiscoveryRelayModule final : public Module {
 public:
  DiscoveryRelayModule() : relay_(std::make_shared<modules::discovery_relay::DiscoveryRelay>()) {}

  std::string_view name() const override { return "discovery_relay"; }
  std::span<const std::string_view> commands() const override { return kCommands; }
  awaitable<ModuleResult> handle(std::string_view command, Json payload, const ModuleContext& ctx) const override;
  // Spawns the relay task into the session's group; it ends with the session.
  void start(std::shared_ptr<const ModuleContext> ctx) const override;
  ModuleStatus status(const ModuleContext& ctx) const override;

 private:
  static constexpr std::array<std::string_view, 1> kCommands = {modules::discovery_relay::kLanDiscoveryConfigCommand};
  std::shared_ptr<modules::discovery_relay::DiscoveryRelay> relay_;
};

}  // namespace gpuz::modules
