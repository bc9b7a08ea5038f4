#include "connection/session_preparation.hpp"
#include "base/text/ascii.hpp"

#include "config.hpp"
#include "connection/registration.hpp"
#include "workloads/container_census.hpp"
#include "monitor/engine_metrics.hpp"
#include "workloads/managed_containers.hpp"
#include "workloads/engines.hpp"
#include "cache/inventory.hpp"
#include "cache/events.hpp"
#include "registry/image_store.hpp"

#include <cctype>

namespace gpuz {

awaitable<SessionPreparation> prepare_session(const ModuleContext& ctx) {
  SessionPreparation p;
  // The docker module's state: the log-stream table, the allow-list, the runtime
  // flag, then the client with its ping.
  p.forward_allowed_hosts = forward_allow_list_from_env();
  p.process_runtime = engine_runtime_name() == "process";
  p.docker = co_await workloads::prepare_docker_module_state(workloads::default_docker_opener(), p.forward_allowed_hosts,
                                                           p.process_runtime);
  p.docker_available = p.docker->client != nullptr;
  // The image store: whether the engine keeps its images in containerd and containerd
  // answers in the engine's namespace. A failed check leaves it off and says nothing.
  p.image_store_ready = (co_await probe_containerd_image_store()).ready;
  // The census of the managed containers, stopped ones included.
  std::vector<CensusEntry> census;
  if (p.docker->client) census = co_await workloads::reconcile_managed_containers(*p.docker->client);
  // The engines found running now: their routes, then their metrics targets.
  if (auto engines = workloads::connect_docker_socket()) {
    co_await workloads::rebuild_engine_routes(**engines);
    if (engine_runtime_name() == "docker") {
      if (auto targets = co_await workloads::discover_engine_metrics_targets(**engines))
        replace_engine_metrics_targets(std::move(*targets));
    }
  }
  publish_container_census(std::move(census));
  // The model inventory of the cache roots and, when allowed, the shared origin
  // (a listing younger than 60 s is reused). It never fails the session.
  const cache::CacheLayout layout = co_await cache::primary_cache_layout(ctx.config.paths.manifest_path);
  co_await cache::refresh_model_inventory(layout);
  co_return p;
}

}  // namespace gpuz
