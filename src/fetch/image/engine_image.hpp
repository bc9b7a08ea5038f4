// Engine image staging: makes an inference engine's image present in the node's
// Docker engine before the engine runs as a container. An image already there is
// used as it is, then one an earlier LAN pull left under a recorded alias; else it
// is pulled from a peer's LAN registry (the read-only registry of that node's data
// gateway, over mutual TLS with this node's identity, authorised by a transfer
// grant refreshed once when refused) and, after any LAN failure or without a LAN
// source, from the image's own upstream registry.
#pragma once

#include "base/json_record.hpp"
#include "base/result.hpp"
#include "base/task.hpp"
#include "module/outbound.hpp"
#include "workloads/docker_client.hpp"
#include "module/activity.hpp"
#include "fetch/payloads.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace gpuz {
struct ModuleContext;
}

namespace gpuz::fetch {

// "{host}:{port}", or "[{host}]:{port}" for an IPv6 host not already bracketed.
std::string lan_registry_address(std::string_view host, std::uint16_t port);

// "gpuz/" and the normalised repository's bytes in lower-case hex; none when
// longer than the 255 characters a registry repository may have.
inline constexpr std::size_t kLanRepositoryLimit = 255;
std::optional<std::string> lan_repository(std::string_view normalized_repository);

// The name the image gets after a LAN pull: the normalised repository and the tag
// asked for; for a digest, the tag written before "@", else "gpuz-digest".
struct CanonicalTag {
  std::string repository;
  std::string tag;
};
CanonicalTag canonical_tag(std::string_view image);

// The status, layer id and progress text of a pull item, those present and not
// empty, joined by " · "; "pulling image layers" when none is.
std::string pull_progress_text(const DockerPullItem& item);

// The text as a "worker:activity" update without byte counters, when a whole
// second passed since the reporter's last update.
void report_pull_progress(const ActivityReporter& reporter, std::string_view text);

// What a staging works with; the module's context gives the real ones.
struct EngineImageStaging {
  std::shared_ptr<const DockerClient> docker;
  std::string node_id;
  OutboundSender outbound;
  std::filesystem::path runtime_dir;   // image aliases and use markers
  std::filesystem::path identity_dir;  // the node identity presented to LAN registries
  std::filesystem::path certs_base;    // the engine's per-registry certificate folders
  std::chrono::milliseconds grant_refresh_timeout{15'000};
};

// The reference to run: the image as asked when it was present or came from
// upstream, else the engine's immutable image id. Failures: "docker socket
// unavailable: {}", "All engine image sources failed for {}: {}".
awaitable<Result<std::string, std::string>> stage_engine_image(const ModuleContext& ctx, std::string image,
                                                              std::optional<LanRegistrySource> source,
                                                              std::optional<std::string> operation_id);
awaitable<Result<std::string, std::string>> stage_engine_image_with(EngineImageStaging env, std::string image,
                                                                   std::optional<LanRegistrySource> source,
                                                                   std::optional<std::string> operation_id);

}  // namespace gpuz::fetch
