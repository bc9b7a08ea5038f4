// The `host` command module: lets the controller browse the node's folders and
// create one, to choose a model-cache folder. Every path it shows or creates goes
// through the fixed host path policy: system trees are hidden or refused, the
// top-level browse-deeper folders can be entered but not chosen, and every listed
// folder carries its verdict.
#pragma once

#include "module.hpp"

#include <array>

namespace gpuz {

inline constexpr std::string_view kHostMkdirCommand = "cmd:host_mkdir";
inline constexpr std::string_view kHostBrowseCommand = "cmd:host_browse";

// The browse reply for a payload path (blank browses "/"): a refusal
// {"error", "scope"}, a path not yet on disk, or the listing of its child folders.
// Never fails. Blocks on the file system.
Json host_browse(std::string_view path);
// Creates the folder (and missing parents) when the policy allows it and answers
// {"ok": true, "path": canonical path, "exists": true}. Blocks on the file system.
ModuleResult host_mkdir(std::string_view path);

class HostModule final : public Module {
 public:
  std::string_view name() const override { return "host"; }
  std::span<const std::string_view> commands() const override { return kCommands; }
  awaitable<ModuleResult> handle(std::string_view command, Json payload, const ModuleContext& ctx) const override;
  ModuleStatus status(const ModuleContext& ctx) const override;

 private:
  static constexpr std::array<std::string_view, 2> kCommands = {kHostMkdirCommand, kHostBrowseCommand};
};

}  // namespace gpuz
