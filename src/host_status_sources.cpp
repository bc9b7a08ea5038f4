#include "command_routing.hpp"
#include "gpu/nvml_write_gate.hpp"

namespace gpuz {

HostStatusSources daemon_host_status_sources() {
  HostStatusSources s;
  s.nvml_write_blocker = [](const ModuleContext& ctx) -> awaitable<std::optional<std::string>> {
    if (!ctx.gpu) co_return std::string("NVML is unavailable: no GPU backend in this session");
    co_return co_await gpu::nvml_write_blocker_async(ctx.gpu);
  };
  // The manifest view comes with the node manifest; until then it cannot be read.
  s.manifest_view = [](const ModuleContext&) -> awaitable<std::optional<Json>> { co_return std::nullopt; };
  return s;
}

}  // namespace gpuz
