// What the companion-application commands share: payload reading, the naming rule
// for companion containers and networks, the rule for data subdirectories, the
// apps root under the node's data root and the containment test of resolved paths.
#pragma once

#include "base/json_record.hpp"
#include "base/task.hpp"
#include "workloads/docker_client.hpp"
#include "module.hpp"

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace gpuz::modules::apps {

// Companion containers and networks carry this prefix; the container event
// watcher knows them by it.
inline constexpr std::string_view kAppNamePrefix = "gpuz-app-";
inline constexpr std::string_view kAppsDirPrefix = "apps/";

// A name (leading "/" stripped) that begins with the prefix and has at least one
// more character; otherwise bad payload. Networks follow the same rule and text.
Result<void, ModuleError> check_app_name(std::string_view name);

// A canonical relative path under "apps/" (and more than "apps/" alone).
Result<void, ModuleError> check_app_data_subdir(std::string_view value);

// A path of the app's data mount (the data folder or its place in the container)
// holds no ":" or ",", which the engine and its tools read as separators.
Result<void, ModuleError> check_mount_path_text(std::string_view value, std::string_view label);

// True when the already resolved path equals one of the roots (each resolved;
// one that cannot be resolved is skipped) or lies under it, component by component.
bool path_within_roots(std::string_view resolved_path, const std::vector<std::filesystem::path>& roots);

// True when the engine knows the network; any error counts as absent.
awaitable<bool> network_exists(const DockerClient& client, const std::string& name);

// The data root as the manifest declares it, surrounding white space removed.
std::string trimmed_data_root(const std::string& data_root);
// The data root joined with "apps".
std::filesystem::path apps_root(std::string_view trimmed_root);

// Reads a command payload into a record: a missing key, a key given twice or a
// value of the wrong type is a bad payload carrying the reader's message.
Result<void, ModuleError> read_payload(const Json& payload, const json::RecordSpec& spec,
                                       const json::FieldReader& read_field);

}  // namespace gpuz::modules::apps
