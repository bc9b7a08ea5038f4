// The three messages that open every controller session: who this node is
// ("worker:register"), its GPUs ("worker:gpu_inventory") and its local images
// ("worker:images_event").
#pragma once

#include "node/build_info.hpp"
#include "module/envelope.hpp"
#include "workloads/docker_client.hpp"
#include "host/host_facts.hpp"
#include "module.hpp"
#include "connection/session_preparation.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace gpuz {

struct WorkerCapabilities {
  bool docker = false;
  std::optional<std::string> engine_runtime;
  std::optional<std::string> fat_image_digest;
  std::optional<std::string> engine_image_digest;
  std::uint32_t gpu_count = 0;
  // Present only with a data-gateway certificate request; then dataGateway is true.
  std::optional<std::uint16_t> data_gateway_port;
  std::uint16_t model_transfer_port = 8301;
  bool containerd_image_store = false;  // sent only when true
};

struct HandoverFacts {
  std::optional<std::string> generation;
  std::optional<std::uint16_t> previous_gateway_port;
  std::optional<std::uint64_t> started_at_ms;
  std::optional<std::string> abort_generation;
  std::optional<std::uint16_t> replacement_gateway_port;
};

struct RegisterFacts {
  std::string node_id;
  std::string installation_id;
  ServerInfo server;
  std::optional<std::string> display_name;  // from the configuration
  BuildInfo build;
  WorkerCapabilities capabilities;
  std::map<std::string, std::string> labels;  // as configured; filtered when built
  std::optional<std::string> controller_host;
  std::optional<std::uint16_t> controller_port;
  std::optional<std::string> data_host;
  std::optional<std::string> data_gateway_csr;
  HandoverFacts handover;
};

// The handover facts of this process: the generation while this replacement has
// not finished taking over; from the shared record, when it belongs to this
// replacement, the old gateway port and the start; or, in an old generation that
// resumed after an abort, the aborted generation and the replacement's port. The
// shared record is the one in `runtime_dir`.
HandoverFacts collect_handover_facts(const std::filesystem::path& runtime_dir);

// The certificate request for the data gateway's key, the key made (RSA 2048,
// PKCS#8, owner-only) when the identity directory holds none. Nothing, with an
// error logged, when the key cannot be made, kept or used; the session goes on.
awaitable<std::optional<std::string>> data_gateway_certificate_request(std::filesystem::path identity_dir);

// The "worker:register" payload, keys in their fixed order, optional keys left out.
Json build_register_payload(const RegisterFacts& f);

// The engineRuntime capability: "process" on a process-runtime node with an engine
// command, "docker" on a container node whose Docker answered, else nothing.
std::optional<std::string> engine_runtime_capability(bool docker_available);

// One local image as the Docker engine lists it.
using LocalImage = DockerImage;
// The "worker:images_event" payload: one entry per tag (untagged images skipped), at
// most 256, with truncated set when more were there.
Json images_event_payload(const std::string& node_id, const std::vector<LocalImage>& images);

// How long the opening messages wait for the engine's image list: an engine that
// has not answered by then is one that cannot be reached for this registration
// (no images message), so a hung engine never holds the session's commands.
// Changeable for tests.
Clock::duration& registration_images_limit();

// Gathers and queues the three opening messages of a session, in order, before the
// writer exists. An unreadable installation id or build identity ends the session
// (nothing is queued then); everything else falls back and is still sent.
awaitable<WorkerResult<void>> queue_registration(const ModuleContext& ctx, const SessionPreparation& prep,
                                                 std::string session_url);

}  // namespace gpuz
