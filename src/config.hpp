// The daemon's configuration from the environment, read once at start-up.
#pragma once

#include "base/text/utf8.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace gpuz {

// Where this node keeps its files. Resolved once from the environment at start-up
// and handed down to whatever reads or writes them; tests hand in folders of their
// own instead of changing the environment.
struct NodePaths {
  // "GPUZ_IDENTITY_DIR" when set, valid UTF-8 and not empty (an empty value is no
  // setting: the node's key never lands in the working directory), else
  // "/etc/gpu-zorvane/identity".
  std::filesystem::path identity_dir;
  // "GPUZ_MACHINE_ID_FILE" when set and not empty, else "/etc/gpu-zorvane/machine-id".
  std::filesystem::path machine_id_file;
  // "GPUZ_MANIFEST_PATH" when set and not empty, else "/etc/gpu-zorvane/manifest.json";
  // a relative value under the working directory (`absolute_in_working_dir`).
  std::filesystem::path manifest_path;
  // The handover runtime directory: "GPUZ_RUNTIME_DIR" when set and not empty, else
  // "/run/gpu-zorvane"; a relative value under the working directory. A replacement
  // process, the application container's bind mount and the process runtime's state
  // file all need the absolute path.
  std::filesystem::path runtime_dir;
};

NodePaths read_node_paths();

// `path` as given when it is absolute; a relative one taken under the working
// directory, as an absolute path (as given when the working directory cannot be
// read). Every later reader then finds the same place whatever folder it runs in.
std::string absolute_in_working_dir(const std::string& path);

// The runtime's own settings, as set (absent when unset): "GPUZ_WORKER_THREADS",
// "GPUZ_LOG" and "GPUZ_LOG_FORMAT". Read once by the process entry, before the
// scheduler and the log pipeline start.
struct RuntimeSettings {
  std::optional<std::string> worker_threads;
  std::optional<std::string> log_filter;
  std::optional<std::string> log_format;
};
RuntimeSettings read_runtime_settings();

struct WorkerConfig {
  std::vector<std::string> controller_urls;
  std::map<std::string, std::string> labels;
  bool discovery_enabled = true;
  std::string cluster = "default";
  std::uint16_t discovery_port = 48700;
  std::optional<std::string> display_name;
  std::uint16_t health_port = 8001;
  std::string health_bind = "127.0.0.1";
  // "GPUZ_SELF_ENROLL_FILE"; a relative value under the working directory.
  std::optional<std::filesystem::path> self_enroll_file;
  std::string node_id;
  NodePaths paths;
};

// Never fails: unparsable values fall back to their defaults.
WorkerConfig read_worker_config();

// A setting whose value cannot be used as given, and what is used instead. Each one
// is named once at start-up, so that a typo in a unit file does not silently change
// what the daemon does.
struct SettingFallback {
  std::string setting;   // the variable's name
  std::string value;     // its value as set
  std::string expected;  // what the setting accepts
  std::string used;      // what the daemon uses instead
};

// The runtime's own settings ("GPUZ_WORKER_THREADS", "GPUZ_LOG", "GPUZ_LOG_FORMAT")
// that fall back. `cpu_threads` is the scheduler's count without a setting.
std::vector<SettingFallback> runtime_setting_fallbacks(const RuntimeSettings& settings, unsigned cpu_threads);
// The daemon's settings read by `read_worker_config` and the data port that fall
// back: "NODE_LABELS", "DISCOVERY_ENABLED", "GPUZ_DISCOVERY_PORT",
// "GPUZ_WORKER_HEALTH_PORT", "GPUZ_DATA_PORT", a blank "GPUZ_CLUSTER", a
// "GPUZ_CONTROLLER_URLS" without any address, a "NODE_ID" that is blank or too long,
// and a relative "GPUZ_RUNTIME_DIR", "GPUZ_MANIFEST_PATH", "GPUZ_IDENTITY_DIR",
// "GPUZ_MACHINE_ID_FILE" or "GPUZ_SELF_ENROLL_FILE". Read from the environment as it
// is now.
std::vector<SettingFallback> worker_setting_fallbacks();
// A port setting as the daemon uses it: its port, or `fallback` when it is unset,
// empty, no port, or 0 where 0 is not allowed; with the fallback named for the
// start-up warning when a value was set but not used.
struct PortSetting {
  std::uint16_t port = 0;
  std::optional<SettingFallback> fallback;
};
PortSetting read_port_setting(const char* name, std::uint16_t fallback, bool zero_allowed);
// The fallback of `read_port_setting`, alone.
std::optional<SettingFallback> port_setting_fallback(const char* name, std::uint16_t fallback, bool zero_allowed);
inline constexpr std::uint16_t kDefaultDiscoveryPort = 48700;
inline constexpr std::uint16_t kDefaultHealthPort = 8001;

// The variable's value as set, or nothing when it is unset. Every read of the
// process environment goes through this file.
std::optional<std::string> env_value(const char* name);
// Every "NAME=value" entry of the process environment, as it is now.
std::vector<std::string> env_entries();
// The value when the variable is set, valid UTF-8 and not empty (not trimmed).
std::optional<std::string> env_non_empty(const char* name);
// A decimal u16 ("+" allowed once in front, no blanks), else the default.
std::uint16_t env_u16_or(const char* name, std::uint16_t fallback);
// Decimals: "+" allowed once in front, at most ten digits, no blanks.
std::optional<std::uint16_t> parse_u16(std::string_view s);
std::optional<std::uint32_t> parse_u32(std::string_view s);
// Comma-separated items, each trimmed, empty ones skipped.
std::vector<std::string> split_list(std::string_view s);
// Labels from a JSON object of strings; anything else gives no labels.
std::map<std::string, std::string> parse_labels(std::string_view s);
// The text without white space (in Unicode's sense) at either end.
std::string_view trim(std::string_view s);

// "{HOME}/.gpu-zorvane-node-id", or "/tmp/.gpu-zorvane-node-id" without a home.
std::filesystem::path node_id_file_path();
// The node id from "NODE_ID" (unchanged; one of only blanks or of more than 253
// characters counts as unset), else from the node-id file, else a new one kept there.
std::string resolve_node_id();
// The same with an explicit node-id file path.
std::string resolve_node_id_at(const std::filesystem::path& path);
// A random version-4 UUID text (36 characters).
std::string generate_node_id();

// "process" when "GPUZ_ENGINE_RUNTIME" says so (ASCII case ignored, no trimming),
// else "docker".
std::string engine_runtime_name();

// "GPUZ_CONTAINERD_SOCKET" when set, valid UTF-8 and not blank after trimming white
// space; the value as set (untrimmed). Read anew at every call.
std::optional<std::string> containerd_socket_setting();

// The data gateway's switch: off only when "GPUZ_DATA_GATEWAY" is "off" in any ASCII
// case. Read anew at every call; the self-update reads it too, to know whether a
// gateway must be handed over.
bool data_gateway_enabled();
inline constexpr std::uint16_t kDefaultDataPort = 8300;
// "GPUZ_DATA_PORT" as a decimal port ("+" allowed in front, no blanks, 0 refused),
// else 8300. Read anew at every call.
std::uint16_t configured_data_port();

}  // namespace gpuz
