// Whether the engine keeps its images in containerd, where the LAN registry reads
// them: the engine's storage must be a containerd snapshotter, and containerd must
// list the images of the engine's namespace. The controller link asks at every
// session (the registration's `containerdImageStore`); the controller's switch asks
// before it turns the LAN registry on.
#pragma once

#include "base/runtime.hpp"
#include "registry/containerd.hpp"
#include "workloads/docker_client.hpp"

#include <memory>
#include <string>
#include <vector>

namespace gpuz {

inline constexpr std::string_view kNotContainerdImageStore = "Docker is not using the containerd image store";

// Ready with "containerd namespace moby is readable", or not ready with the reason.
struct ImageStoreCheck {
  bool ready = false;
  std::string text;
};

// True when some text of some row of the engine's "DriverStatus" names a containerd
// snapshotter ("io.containerd.snapshotter.v1" and longer).
bool driver_status_names_containerd_snapshotter(const Json& info);

// The check against the local engine ("DOCKER_HOST", else "/var/run/docker.sock")
// and the usual containerd sockets. Never fails; every wait in it is bounded.
awaitable<ImageStoreCheck> probe_containerd_image_store();

// The same against a given engine client (none: the engine cannot be reached) and
// the given containerd sockets.
awaitable<ImageStoreCheck> probe_containerd_image_store_with(std::shared_ptr<const DockerClient> engine,
                                                             std::vector<std::string> containerd_sockets,
                                                             ContainerdLimits limits = {});

}  // namespace gpuz
