// Settings of the daemon that are taken, but otherwise than an operator may mean: a
// switch written another way than its two words, a relative path, a port nobody
// answers on. Each is named once at start-up beside the fallbacks of the
// configuration (`worker_setting_fallbacks`).
#pragma once

#include "config.hpp"

#include <optional>
#include <string>
#include <vector>

namespace gpuz::config {

// "GPUZ_CACHE_HOST_PATH" when set, valid UTF-8 and not empty; a relative value is
// taken under the working directory and given as that absolute path, so that the
// folder the node creates and the one an engine container bind-mounts are the same
// (Docker reads a relative source as the name of a volume).
std::optional<std::string> cache_host_path_setting();

// As the environment is now: "GPUZ_DISCOVERY_PORT" of 0 (taken, but no controller
// answers there), "GPUZ_DATA_GATEWAY" other than "on" or "off" (only "off" turns the
// gateway off), "GPUZ_ENGINE_RUNTIME" other than "docker" or "process", and a
// relative "GPUZ_CACHE_HOST_PATH".
std::vector<SettingFallback> switch_setting_fallbacks();

}  // namespace gpuz::config
