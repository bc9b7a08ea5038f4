// What every controller session refreshes before it registers, so that what the
// registration announces and what the modules find is true for this session.
#pragma once

#include "base/runtime.hpp"
#include "module.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace gpuz {

namespace modules {
struct DockerModuleState;  // the docker module's per-session state (modules/docker.hpp)
}

// One target the docker module's HTTP forward may reach.
struct ForwardAllowedHost {
  std::string host;  // lower case
  std::optional<std::uint16_t> port;
  bool operator==(const ForwardAllowedHost&) const = default;
};

// One comma-separated item of "GPUZ_HTTP_FORWARD_ALLOWED_HOSTS" (already trimmed):
// "[v6]:port", "[v6]", "host:port" with exactly one ":", else the whole item.
ForwardAllowedHost parse_forward_allowed_host(std::string_view item);
// The allow-list from the variable, in its order; empty when unset.
std::vector<ForwardAllowedHost> forward_allow_list_from_env();

struct SessionPreparation {
  std::vector<ForwardAllowedHost> forward_allowed_hosts;
  bool process_runtime = false;     // the engine runtime is "process"
  bool docker_available = false;    // a Docker client connected and answered the ping
  bool image_store_ready = false;   // the containerd image-store probe succeeded
  // The docker module's client, status line, allow-list and log-stream table.
  std::shared_ptr<const modules::DockerModuleState> docker;
};

// The preparation steps in their order. None of them can end the session: each
// failure is logged or leaves its part empty.
awaitable<SessionPreparation> prepare_session(const ModuleContext& ctx);

}  // namespace gpuz
