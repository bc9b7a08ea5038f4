// The `model_transfer` command module: the controller's two diagnostics of the
// plain model-transfer listener through which nodes fetch cached model files from
// each other. "cmd:model_transfer_status" reports this node's listener;
// "cmd:probe_model_transfer" checks whether this node reaches another node's.
#pragma once

#include "module.hpp"

#include <array>

namespace gpuz::modules {

inline constexpr std::string_view kModelTransferStatusCommand = "cmd:model_transfer_status";
inline constexpr std::string_view kProbeModelTransferCommand = "cmd:probe_model_transfer";

// The status reply: the listener's state, ports, detail and limit, with the live
// connection counts.
Json model_transfer_status_reply();

// Dispatches by exact name; any other name is a bad payload.
awaitable<ModuleResult> model_transfer_command(std::string command, Json payload);

class ModelTransferModule final : public Module {
 public:
  std::string_view name() const override { return "model_transfer"; }
  std::span<const std::string_view> commands() const override { return kCommands; }
  awaitable<ModuleResult> handle(std::string_view command, Json payload, const ModuleContext& ctx) const override;
  ModuleStatus status(const ModuleContext& ctx) const override;

 private:
  static constexpr std::array<std::string_view, 2> kCommands = {kModelTransferStatusCommand,
                                                                 kProbeModelTransferCommand};
};

}  // namespace gpuz::modules
