/*
 * Supplies the two lookups behind a host status answer, both taking what they need from the module
 * context passed on each call and keeping no state between calls.
 */
#include "connection/host_status_sources.hpp"
#include "gpu/async_gpu_backend.hpp"
#include "gpu/nvml_write_gate.hpp"
#include "node/manifest.hpp"

namespace gpuz {

HostStatusSources daemon_host_status_sources() {
  HostStatusSources s;
  s.nvml_write_blocker = [](const ModuleContext& ctx) -> awaitable<std::optional<std::string>> {
    if (!ctx.gpu) co_return std::string("NVML is unavailable: no GPU backend in this session");
    co_return co_await gpu::nvml_write_blocker_async(ctx.gpu->backend());
  };
  // Read afresh for every answer, on the blocking pool.
  s.manifest_view = [](const ModuleContext& ctx) -> awaitable<std::optional<Json>> {
    // The job owns a copy of the path, as it runs on another thread; an unreadable manifest gives
    // nothing.
    auto read = [path = ctx.config.paths.manifest_path]() -> std::optional<Json> {
      auto m = read_node_manifest(path);
      if (!m) return std::nullopt;
      return manifest_public_view(*m);
    };
    co_return co_await blocking(std::move(read));
  };
  return s;
}

}  // namespace gpuz
