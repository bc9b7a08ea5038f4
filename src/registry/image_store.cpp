/*
 * Finds out in two steps whether the images can be read from containerd: first the engine's own
 * system info, then a real image listing over a containerd connection. The second step runs only
 * when the first names a snapshotter. Each failure becomes a result with ready false and a text.
 */
#include "registry/image_store.hpp"

#include <fmt/format.h>

namespace gpuz {

bool driver_status_names_containerd_snapshotter(const Json& info) {
  if (!info.is_object()) return false;
  auto rows = info.find("DriverStatus");
  if (rows == info.end() || !rows->is_array()) return false;
  for (const auto& row : *rows) {
    // Rows and cells of an unexpected type are skipped, so one odd entry does not hide a match in
    // a later row.
    if (!row.is_array()) continue;
    for (const auto& cell : row) {
      if (cell.is_string() && cell.get_ref<const std::string&>().starts_with("io.containerd.snapshotter.")) return true;
    }
  }
  return false;
}

awaitable<ImageStoreCheck> probe_containerd_image_store_with(std::shared_ptr<const DockerClient> engine,
                                                             std::vector<std::string> containerd_sockets,
                                                             ContainerdLimits limits) {
  const ImageStoreCheck not_containerd{false, std::string(kNotContainerdImageStore)};
  if (!engine) co_return not_containerd;
  auto info = co_await engine->system_info();
  // A failed info call gives the same answer as an engine with another storage driver.
  if (!info || !driver_status_names_containerd_snapshotter(*info)) co_return not_containerd;

  auto channel = co_await connect_containerd_at(std::move(containerd_sockets), limits);
  if (!channel) co_return ImageStoreCheck{false, std::move(channel).error()};
  auto listed = co_await list_images(*channel);
  if (!listed) {
    co_return ImageStoreCheck{false, fmt::format("containerd namespace {}: {}", kContainerdNamespace, listed.error())};
  }
  co_return ImageStoreCheck{true, fmt::format("containerd namespace {} is readable", kContainerdNamespace)};
}

awaitable<ImageStoreCheck> probe_containerd_image_store() {
  std::shared_ptr<const DockerClient> engine;
  // When the client cannot be opened, engine stays null and the probe answers without trying
  // containerd.
  if (auto opened = open_docker_client(docker_socket_path())) engine = std::move(opened).value();
  co_return co_await probe_containerd_image_store_with(std::move(engine), containerd_socket_candidates());
}

}  // namespace gpuz
