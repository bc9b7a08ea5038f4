/*
 * Handles the two clean-up commands of an uninstall: one removes a network through the engine, the
 * other deletes a data folder from disk. Each reads a single text field and holds it to the shared
 * naming rules before it touches anything. A purge then reads the data root from the node manifest
 * and judges the folder a second time by its resolved path, because the text check cannot see
 * symbolic links.
 */
#include "modules/apps/removal.hpp"

#include "node/manifest.hpp"
#include "modules/apps/rules.hpp"
#include "workloads/docker_session.hpp"

#include <fmt/format.h>

#include <climits>
#include <cstdlib>
#include <filesystem>

namespace gpuz::modules::apps {

namespace fs = std::filesystem;
using json::Need;
using json::Node;
using Status = Result<void, json::ReadError>;

namespace {

Result<std::string, ModuleError> read_one_text(const Json& payload, const char* record, std::string_view key) {
  const json::RecordSpec spec{record, {{key, Need::Required}}};
  std::string value;
  auto r = read_payload(payload, spec, [&](std::size_t, const Node& v) -> Status {
    return json::into(value, json::read_string(v));
  });
  if (!r) return Err{std::move(r).error()};
  return value;
}

Json purge_answer(bool removed) {
  Json j = Json::object();
  j["ok"] = true;
  j["removed"] = removed;
  return j;
}

}  // namespace

awaitable<ModuleResult> remove_app_network(Json payload, const ModuleContext&) {
  auto network = read_one_text(payload, "struct NetworkPayload", "network");
  if (!network) co_return Err{std::move(network).error()};
  if (auto r = check_app_name(*network); !r) co_return Err{std::move(r).error()};
  auto client = workloads::connect_docker_socket();
  if (!client) co_return Err{std::move(client).error()};
  // Any error of the call becomes "removed": false, while a failure to connect above is returned
  // as an error.
  auto removed = co_await (*client)->remove_network(*network);
  Json answer = Json::object();
  answer["removed"] = static_cast<bool>(removed);
  co_return answer;
}

ModuleResult purge_app_data(const std::string& data_root, const std::string& data_subdir) {
  const fs::path apps = apps_root(data_root);
  const fs::path target = fs::path(data_root) / data_subdir;
  char buf[PATH_MAX];
  // Most often the folder is simply not there: nothing to delete.
  if (::realpath(target.c_str(), buf) == nullptr) return purge_answer(false);
  // A copy, because the second realpath below writes into the same buffer.
  const std::string resolved(buf);
  // With data root "/data", a link "/data/apps/x" that points to "/etc" resolves to "/etc" and is
  // refused here. An apps root that cannot be resolved matches nothing, so that is refused too.
  if (!path_within_roots(resolved, {apps})) {
    return Err{ModuleError::failed(fmt::format("refusing to purge {}: it resolves outside {}", resolved, apps.string()))};
  }
  // The containment test also accepts the root itself, which a link inside the apps folder can
  // resolve to.
  if (::realpath(apps.c_str(), buf) != nullptr && resolved == buf) {
    return Err{ModuleError::failed("refusing to purge the whole apps data root")};
  }
  // remove_all removes a link met inside the tree as a link; its target stays.
  std::error_code ec;
  fs::remove_all(resolved, ec);
  if (ec) return Err{ModuleError::failed(fmt::format("cannot purge {}: {}", resolved, ec.message()))};
  return purge_answer(true);
}

awaitable<ModuleResult> purge_app_data_command(Json payload, const ModuleContext& ctx) {
  auto subdir = read_one_text(payload, "struct PurgePayload", "dataSubdir");
  if (!subdir) co_return Err{std::move(subdir).error()};
  if (auto r = check_app_data_subdir(*subdir); !r) co_return Err{std::move(r).error()};
  auto job = [path = ctx.config.paths.manifest_path, sub = *subdir]() -> ModuleResult {
    auto m = read_node_manifest(path);
    if (!m) return Err{ModuleError::failed(std::move(m).error())};
    const std::string root = trimmed_data_root(m->dataRoot);
    // An empty root would make the target a relative path such as "apps/x", looked up from the
    // worker's current directory.
    if (root.empty()) return Err{ModuleError::failed("the node manifest declares no dataRoot — nothing to purge")};
    return purge_app_data(root, sub);
  };
  co_return co_await blocking(std::move(job));
}

}  // namespace gpuz::modules::apps
