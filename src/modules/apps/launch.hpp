// Launching one companion application container, and pulling its image first.
#pragma once

#include "base/task.hpp"
#include "module.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace gpuz::modules::apps {

struct LaunchPayload {
  std::string name;
  std::string image;
  std::optional<std::uint16_t> host_port;
  std::optional<std::uint16_t> container_port;
  std::optional<std::string> network;
  std::optional<std::string> network_alias;
  std::string data_subdir;
  std::string container_data_path;
  std::map<std::string, std::string> env;  // sorted by name bytes
  std::vector<std::string> extra_hosts;
  std::string restart_policy;
  std::optional<std::vector<std::string>> command;
};

Result<LaunchPayload, ModuleError> read_launch_payload(const Json& payload);

// Makes the data folder `{data_root}/{data_subdir}` (data root already trimmed)
// one component at a time below the apps root without following links: a
// component that is a link is resolved and must stay inside the apps root, so a
// link an application left in its own folder never makes the worker create or
// change anything outside the apps tree. The folder is then set to 0700 through
// its open descriptor. Gives the folder's resolved path. Blocking.
Result<std::string, ModuleError> prepare_app_data_dir(const std::string& data_root, const std::string& data_subdir);

// The "/containers/create" body of a launch, with the resolved data folder.
Json app_container_spec(const LaunchPayload& p, const std::string& data_dir);
// The "/networks/create" body of a companion network.
Json companion_network_spec(const std::string& name);

// "cmd:app_launch": {"containerId": ...}.
awaitable<ModuleResult> launch_app(Json payload, const ModuleContext& ctx);
// "cmd:app_pull": {"ok": true}.
awaitable<ModuleResult> pull_app_image(Json payload, const ModuleContext& ctx);

}  // namespace gpuz::modules::apps
