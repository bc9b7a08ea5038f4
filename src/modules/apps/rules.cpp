/*
 * Holds the tests that stand between a command's payload and the engine or the disk. The text
 * rules judge a value as it was written and answer a bad payload that quotes it; the containment
 * test works on real paths and needs the file system. A caller that deletes or mounts needs both,
 * the text rule first and the containment test on the resolved path.
 */
#include "modules/apps/rules.hpp"

#include "base/text/quote.hpp"
#include "base/text/utf8.hpp"
#include "host/host_path_policy.hpp"
#include "cache/weights/manifest.hpp"

#include <fmt/format.h>

#include <climits>
#include <cstdlib>

namespace gpuz::modules::apps {

Result<void, ModuleError> check_app_name(std::string_view name) {
  // Stripped only for the test: "/gpuz-app-x" passes, "gpuz-app-" alone does not, and the error
  // quotes the name as given.
  std::string_view bare = name;
  while (bare.starts_with('/')) bare.remove_prefix(1);
  if (bare.starts_with(kAppNamePrefix) && bare.size() > kAppNamePrefix.size()) return {};
  return Err{ModuleError::bad_payload(fmt::format("refusing to launch {}: a companion app container must be named {}<slug>",
                                                  quoted_literal(name), kAppNamePrefix))};
}

Result<void, ModuleError> check_app_data_subdir(std::string_view value) {
  if (auto r = cache::weights::validate_relative_path(value, "dataSubdir"); !r) {
    return Err{ModuleError::bad_payload(std::move(r).error())};
  }
  if (!value.starts_with(kAppsDirPrefix) || value.size() <= kAppsDirPrefix.size()) {
    return Err{ModuleError::bad_payload(
        fmt::format("invalid dataSubdir {}: expected a path under {}", quoted_literal(value), kAppsDirPrefix))};
  }
  return {};
}

Result<void, ModuleError> check_mount_path_text(std::string_view value, std::string_view label) {
  if (value.find_first_of(":,") == std::string_view::npos) return {};
  return Err{ModuleError::bad_payload(fmt::format(
      "invalid {} {}: \":\" and \",\" are not allowed in a path the app's data is mounted from or at", label,
      quoted_literal(value)))};
}

bool path_within_roots(std::string_view resolved_path, const std::vector<std::filesystem::path>& roots) {
  for (const auto& root : roots) {
    // The roots are resolved like the path they are compared with: if "/data" links to "/mnt/d",
    // the path reads "/mnt/d/apps/x" and would not match "/data/apps".
    char buf[PATH_MAX];
    if (::realpath(root.c_str(), buf) == nullptr) continue;
    if (canonical_path_starts_with(buf, resolved_path)) return true;
  }
  // No roots, or none that resolves, means not contained.
  return false;
}

awaitable<bool> network_exists(const DockerClient& client, const std::string& name) {
  auto r = co_await client.inspect_network(name);
  co_return static_cast<bool>(r);
}

std::string trimmed_data_root(const std::string& data_root) { return std::string(trim_unicode_space(data_root)); }

std::filesystem::path apps_root(std::string_view trimmed_root) { return std::filesystem::path(trimmed_root) / "apps"; }

Result<void, ModuleError> read_payload(const Json& payload, const json::RecordSpec& spec,
                                       const json::FieldReader& read_field) {
  // The payload came through the reader that keeps a repeated key as a second
  // member, so the record reader refuses it here.
  auto r = json::read_record(json::Node(payload), spec, read_field);
  if (!r) return Err{ModuleError::bad_payload(std::move(r).error().message)};
  return {};
}

}  // namespace gpuz::modules::apps
