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

// "HF_HOME" when set, valid UTF-8 and not empty, a relative value taken under the
// working directory as for "GPUZ_CACHE_HOST_PATH": the model cache's host folder
// and its path inside an engine container.
std::optional<std::string> hf_home_setting();

// The host address engine ports are published on: "GPUZ_ENGINE_BIND_IP" when it is
// an IPv4 or IPv6 address as written (no name, no blanks), else "127.0.0.1".
std::string engine_bind_ip_setting();

// As the environment is now: "GPUZ_DISCOVERY_PORT" of 0 (taken, but no controller
// answers there), "GPUZ_DATA_GATEWAY" other than "on" or "off" (only "off" turns the
// gateway off), "GPUZ_ENGINE_RUNTIME" other than "docker" or "process", a relative
// "GPUZ_CACHE_HOST_PATH" or "HF_HOME", and a "GPUZ_ENGINE_BIND_IP" that is no address.
std::vector<SettingFallback> switch_setting_fallbacks();

}  // namespace gpuz::config
