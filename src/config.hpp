// The daemon's configuration from the environment, read once at start-up.
#pragma once

#include "base/utf8.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace gpuz {

struct WorkerConfig {
  std::vector<std::string> controller_urls;
  std::map<std::string, std::string> labels;
  bool discovery_enabled = true;
  std::string cluster = "default";
  std::uint16_t discovery_port = 48700;
  std::optional<std::string> display_name;
  std::uint16_t health_port = 8001;
  std::string health_bind = "127.0.0.1";
  std::optional<std::filesystem::path> self_enroll_file;
  std::string node_id;
};

// Never fails: unparsable values fall back to their defaults.
WorkerConfig read_worker_config();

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
// The node id from "NODE_ID", else from the node-id file, else a new one kept there.
std::string resolve_node_id();
// The same with an explicit node-id file path.
std::string resolve_node_id_at(const std::filesystem::path& path);
// A random version-4 UUID text (36 characters).
std::string generate_node_id();

}  // namespace gpuz
