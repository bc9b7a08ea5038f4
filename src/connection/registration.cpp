/*
 * Gathers what a worker tells the controller at the start of a session and queues it as up to
 * three events. queue_registration fills one RegisterFacts from the GPU backend, the host, the
 * handover record, the identity files and the environment, and build_register_payload turns it
 * into JSON. The registration is offered first, then the GPU inventory, then the local images if
 * the engine lists them in time. File reads and key generation run on the blocking pool. An
 * unreadable GPU, handover record or image list only makes the messages smaller, while a missing
 * machine id or build identity ends the call.
 */
#include "connection/registration.hpp"
#include "base/log.hpp"
#include "base/sync.hpp"
#include "base/text/ascii.hpp"

#include "config.hpp"
#include "gateway/settings.hpp"
#include "gateway/gateway_credentials.hpp"
#include "enroll.hpp"
#include "discovery/controller_endpoint.hpp"
#include "workloads/docker_client.hpp"
#include "gpu/async_gpu_backend.hpp"
#include "identity.hpp"
#include "registry/image_inventory.hpp"
#include "handover/env.hpp"
#include "handover/record.hpp"
#include "cache/events.hpp"

#include <cstdlib>

#include <unistd.h>

namespace gpuz {

namespace {
// Applied to the payload's top-level hostname and displayName; serverInfo carries the hostname
// uncut.
constexpr std::size_t kRegisterTextLimit = 253;

Json server_info_value(const ServerInfo& s) {
  Json j = Json::object();
  j["hostname"] = s.hostname;
  j["os"] = s.os;
  j["arch"] = s.arch;
  j["cpu_model"] = s.cpu_model;
  j["cpu_cores_physical"] = s.cpu_cores_physical;
  j["cpu_cores_logical"] = s.cpu_cores_logical;
  j["ram_total_gb"] = s.ram.total_gb;
  j["ram_used_gb"] = s.ram.used_gb;
  j["ram_free_gb"] = s.ram.free_gb;
  if (s.gpu_vendor) j["gpu_vendor"] = *s.gpu_vendor;
  if (s.gpu_driver) j["gpu_driver"] = *s.gpu_driver;
  return j;
}

Json capabilities_value(const WorkerCapabilities& c) {
  Json j = Json::object();
  j["docker"] = c.docker;
  if (c.engine_runtime) j["engineRuntime"] = *c.engine_runtime;
  if (c.fat_image_digest) j["fatImageDigest"] = *c.fat_image_digest;
  if (c.engine_image_digest) j["engineImageDigest"] = *c.engine_image_digest;
  j["gpuCount"] = c.gpu_count;
  // The flag and the port are written together or not at all, so a reader never sees a gateway
  // without its port.
  if (c.data_gateway_port) {
    j["dataGateway"] = true;
    j["dataGatewayPort"] = *c.data_gateway_port;
  }
  j["modelTransferPort"] = c.model_transfer_port;
  // Written only when true, so an absent key means false; docker is written either way.
  if (c.containerd_image_store) j["containerdImageStore"] = true;
  return j;
}

}  // namespace

// Returns a signing request for the gateway's key, making and storing a key first when none is
// read. The key is on disk before the request is built, so no request goes out for a key that a
// restart would lose. Each failure is logged here and gives nothing, so the caller needs no error
// handling of its own.
awaitable<std::optional<std::string>> data_gateway_certificate_request(std::filesystem::path identity_dir) {
  constexpr std::string_view target = "gpu_zorvane_worker::connection";
  auto key = co_await blocking([&] { return gateway::read_data_gateway_key(identity_dir); });
  if (!key) {
    auto made = co_await blocking([] { return generate_key_and_csr(); });
    if (!made) {
      std::string_view cause = made.error().detail();
      // Drops the nine characters of the prefix, since the message built below already says
      // "keypair:" before the cause.
      if (cause.starts_with("keypair: ")) cause.remove_prefix(9);
      log::error(target, "data-gateway keygen failed",
                 {{"error", WorkerError::cert_gen(fmt::format("data-gateway keypair: {}", cause)).message()}});
      co_return std::nullopt;
    }
    // The identity folder is the enrolled worker's own: a key is kept only beside
    // that identity, never in a folder made up here.
    const std::filesystem::path key_path = identity_dir / kDataGatewayKeyFile;
    auto written = co_await blocking([&] { return write_secret_file(key_path, made->key_pem); });
    if (!written) {
      log::error(target, "data-gateway key persist failed",
                 {{"path", key_path.string()}, {"error", written.error().message()}});
      co_return std::nullopt;
    }
    // Only the key of the generated pair is used. The request is built below in the same way for a
    // new and a stored key.
    key = made->key_pem;
  }
  auto csr = co_await blocking([&] { return csr_from_key_pem(*key); });
  if (!csr) {
    log::error(target, "data-gateway CSR build failed", {{"error", csr.error().message()}});
    co_return std::nullopt;
  }
  co_return std::move(csr).value();
}

Json build_register_payload(const RegisterFacts& f) {
  Json j = Json::object();
  j["nodeId"] = f.node_id;
  j["installationId"] = f.installation_id;
  j["hostname"] = truncate_utf16(f.server.hostname, kRegisterTextLimit);
  // An empty display name counts as none and falls back to the hostname.
  const std::string& display =
      (f.display_name && !f.display_name->empty()) ? *f.display_name : f.server.hostname;
  j["displayName"] = truncate_utf16(display, kRegisterTextLimit);
  j["version"] = f.build.buildId;
  j["buildInfo"] = build_info_to_value(f.build);
  j["capabilities"] = capabilities_value(f.capabilities);
  j["serverInfo"] = server_info_value(f.server);
  Json labels = Json::object();
  for (const auto& [k, v] : register_labels(f.labels)) labels[k] = v;  // std::map: keys ascending
  j["labels"] = std::move(labels);
  // Optional facts from here on are left out when unknown, not written as null.
  if (f.controller_host) j["controllerHost"] = *f.controller_host;
  if (f.controller_port) j["controllerPort"] = *f.controller_port;
  if (f.data_host) j["dataHost"] = *f.data_host;
  if (f.data_gateway_csr) j["dataGatewayCsr"] = *f.data_gateway_csr;
  const auto& h = f.handover;
  if (h.generation) j["handoverGeneration"] = *h.generation;
  if (h.previous_gateway_port) j["handoverPreviousGatewayPort"] = *h.previous_gateway_port;
  if (h.started_at_ms) j["handoverStartedAtMs"] = *h.started_at_ms;
  if (h.abort_generation) j["handoverAbortGeneration"] = *h.abort_generation;
  if (h.replacement_gateway_port) j["handoverReplacementGatewayPort"] = *h.replacement_gateway_port;
  return j;
}

// Tells two roles apart. A replacement, known by its handover environment, reports the old
// gateway's port; an old generation that resumed after an abort reports the aborted generation and
// the replacement's port. In any other case only the generation of the current handover context is
// set, if there is one.
HandoverFacts collect_handover_facts(const std::filesystem::path& runtime_dir) {
  using namespace handover;
  HandoverFacts f;
  if (auto ctx = handover_context()) f.generation = ctx->generation;
  const auto path = handover_record_path(runtime_dir);
  // An unreadable record counts as none, so registration goes ahead without these facts.
  auto record = [&]() -> std::optional<HandoverRecord> {
    auto r = read_handover_record(path);
    if (!r) return std::nullopt;
    return std::move(r).value();
  };
  // A negative time becomes 0; cast directly, -1 would turn into 18446744073709551615.
  auto started = [](std::int64_t ms) { return static_cast<std::uint64_t>(ms < 0 ? 0 : ms); };
  if (auto env = read_handover_env()) {
    // Generation and token must both match, so a replacement does not report the port of a
    // handover other than its own. On a mismatch the branch for the old generation is not tried
    // either.
    if (auto rec = record(); rec && rec->generation == env->generation && rec->token == env->token) {
      f.previous_gateway_port = rec->oldGatewayPort;
      f.started_at_ms = started(rec->createdAtMs);
    }
  } else if (auto rec = record()) {
    // Process ids are reused, so the start ticks are compared too before this process takes itself
    // for the recorded old one.
    if (rec->oldPid == static_cast<std::uint32_t>(::getpid()) &&
        process_identity_matches(rec->oldPid, rec->oldStartTicks) && rec->state == HandoverState::OldResumed) {
      f.abort_generation = rec->generation;
      f.replacement_gateway_port = rec->gatewayPort;
      f.started_at_ms = started(rec->createdAtMs);
    }
  }
  return f;
}

std::optional<std::string> engine_runtime_capability(bool docker_available) {
  // With the process runtime, a missing command means no engine is reported, even if Docker is
  // available; docker_available counts only for other runtime names.
  if (engine_runtime_name() == "process") {
    if (env_trimmed_nonblank("GPUZ_PROCESS_ENGINE_COMMAND")) return "process";
    return std::nullopt;
  }
  if (docker_available) return "docker";
  return std::nullopt;
}

awaitable<WorkerResult<void>> queue_registration(const ModuleContext& ctx, const SessionPreparation& prep,
                                                 std::string session_url) {
  // GPU facts; every library call runs on the blocking pool.
  std::uint32_t gpu_count = 0;
  std::optional<std::string> driver, vendor;
  const auto& backend = ctx.gpu;
  if (backend) {
    auto count = co_await backend->device_count();
    if (count) gpu_count = *count;
    driver = co_await backend->driver_version();
    // With no GPUs counted, or a count that could not be read, no vendor is named, though the
    // driver version may still be reported.
    if (gpu_count != 0) vendor = std::string(backend->vendor());
  }
  // Host facts.
  auto facts_job = [vendor, driver] { return collect_host_facts(vendor, driver); };
  RegisterFacts f;
  f.server = co_await blocking(std::move(facts_job));
  // The controller as this session reached it.
  if (auto ep = parse_controller_endpoint(session_url)) {
    f.controller_host = ep->host;
    f.controller_port = ep->port;
  }
  // Handover facts.
  auto handover_job = [dir = ctx.config.paths.runtime_dir] { return collect_handover_facts(dir); };
  f.handover = co_await blocking(std::move(handover_job));
  // Node and installation ids.
  f.node_id = ctx.worker_id;
  auto machine_job = [path = ctx.config.paths.machine_id_file] { return load_or_create_machine_id(path); };
  auto machine = co_await blocking(std::move(machine_job));
  // This and the build identity are the only facts whose error is returned. Both checks come
  // before the first offer, so a failed call leaves nothing half queued.
  if (!machine) co_return Err{std::move(machine).error()};
  f.installation_id = std::move(machine).value();
  // Display name, build identity.
  f.display_name = ctx.config.display_name;
  auto build_job = [] { return collect_build_info(); };
  auto build = co_await blocking(std::move(build_job));
  if (!build) co_return Err{std::move(build).error()};
  f.build = std::move(build).value();
  // Capabilities, data host, labels.
  f.capabilities.docker = prep.docker_available;
  f.capabilities.engine_runtime = engine_runtime_capability(prep.docker_available);
  f.capabilities.fat_image_digest = env_trimmed_nonblank("GPUZ_FAT_IMAGE_DIGEST");
  f.capabilities.engine_image_digest = env_trimmed_nonblank("GPUZ_ENGINE_IMAGE_DIGEST");
  f.capabilities.gpu_count = gpu_count;
  f.capabilities.model_transfer_port = gateway::configured_model_transfer_port();
  f.capabilities.containerd_image_store = prep.image_store_ready;
  f.data_host = env_trimmed_nonblank("GPUZ_DATA_HOST");
  // The port is announced only beside a signing request. If the key or the request fails, the
  // worker still registers, but as one without a data gateway.
  if (data_gateway_enabled()) {
    if (auto csr = co_await data_gateway_certificate_request(ctx.config.paths.identity_dir)) {
      f.data_gateway_csr = std::move(*csr);
      f.capabilities.data_gateway_port = gateway::announced_gateway_port();
    }
  }
  f.labels = ctx.config.labels;
  // The registration itself.
  ctx.outbound.offer(make_event("worker:register", build_register_payload(f)));
  // The GPU inventory (an empty list when it cannot be read).
  Json gpus = Json::array();
  // Read after the registration was offered, so a slow inventory does not hold that message back.
  if (backend) {
    auto inv = co_await backend->gpu_inventory();
    if (inv) gpus = gpu::gpu_inventory_to_json(*inv);
  }
  Json inventory = Json::object();
  inventory["nodeId"] = ctx.worker_id;
  inventory["gpus"] = std::move(gpus);
  ctx.outbound.offer(make_event("worker:gpu_inventory", std::move(inventory)));
  // The local images, from a client of their own; no client or a failed list
  // means no image message in this session.
  if (auto client = open_docker_client(docker_socket_path())) {
    const auto limit = registration_images_limit();
    // Two results are nested here: the outer one is empty when the time ran out, the inner one
    // holds the engine's own answer or failure. Only the timeout is logged at this point.
    auto listed = co_await with_timeout(limit, (*client)->list_images());
    if (!listed) {
      log::warn("gpu_zorvane_worker::connection", "the engine did not list its images in time; registering without them",
                {{"limit_secs", std::chrono::duration_cast<std::chrono::seconds>(limit).count()}});
    } else if (*listed) {
      ctx.outbound.offer(make_event("worker:images_event", images_event_payload(ctx.worker_id, **listed)));
    }
  }
  // Success means the messages were offered to the outbound queue, not that the controller
  // received them.
  co_return WorkerResult<void>{};
}

// Hands out a reference to one static value, ten seconds at first, so assigning through it changes
// the limit for every later registration in the process.
Clock::duration& registration_images_limit() {
  static Clock::duration limit = std::chrono::seconds(10);
  return limit;
}

Json images_event_payload(const std::string& node_id, const std::vector<LocalImage>& images) {
  // The same walk as every later inventory, in the opening message's own layout:
  // "manifestDigest" null when none matched, "truncated" always written.
  Json p = images_event_to_json(collect_image_inventory(node_id, images));
  // Both keys are added only where absent, so a matched digest and a truncated flag that is
  // already set stay as they are.
  for (auto& e : p["images"]) {
    if (!e.contains("manifestDigest")) e["manifestDigest"] = nullptr;
  }
  if (!p.contains("truncated")) p["truncated"] = false;
  return p;
}

}  // namespace gpuz
