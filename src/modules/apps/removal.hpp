// What an uninstall leaves to the worker besides the container: the companion
// network and the application's data folder under the apps root.
#pragma once

#include "base/task.hpp"
#include "module.hpp"

#include <string>

namespace gpuz::modules::apps {

// "cmd:app_network_remove": {"removed": b}; the engine's refusals are answers.
awaitable<ModuleResult> remove_app_network(Json payload, const ModuleContext& ctx);

// Deletes `{data_root}/{data_subdir}` (data root trimmed) when it resolves strictly
// inside the apps root, links inside it removed as links. Blocking.
ModuleResult purge_app_data(const std::string& data_root, const std::string& data_subdir);

// "cmd:app_purge_data": {"ok": true, "removed": b}.
awaitable<ModuleResult> purge_app_data_command(Json payload, const ModuleContext& ctx);

}  // namespace gpuz::modules::apps
