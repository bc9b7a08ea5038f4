#include "command_routing.hpp"

namespace gpuz {

// The facts of the running daemon. The NVML write state and the manifest view come
// from the GPU backend and the node manifest; until those are part of the build the
// answer says so instead of guessing.
HostStatusSources daemon_host_status_sources() {
  HostStatusSources s;
  s.nvml_write_blocker = [](const ModuleContext&) -> std::optional<std::string> {
    return std::string("NVML is unavailable: this build has no GPU backend");
  };
  s.manifest_view = [](const ModuleContext&) -> std::optional<Json> { return std::nullopt; };
  return s;
}

}  // namespace gpuz
