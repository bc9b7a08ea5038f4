// The typed payloads of the staging commands, read before a command looks at any
// value. The readers test form and JSON types only (the commands test values), and
// refuse with the record layer's fixed texts, which the controller sees after
// "bad payload: ".
#pragma once

#include "base/json_record.hpp"
#include "fetch/model_records.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace gpuz::fetch {

// The storage a stage operation writes to: the node's primary model cache or the
// shared model origin.
enum class StorageTarget { Primary, Shared };

// "Primary" or "Shared", as the staging events print it.
std::string_view storage_target_name(StorageTarget t);

// "primary" or "shared", or a one-key object {"primary": null} / {"shared": null}.
json::ReadResult<StorageTarget> read_storage_target(const json::Node& n);

// Another node's LAN image registry, tried before the image's own registry.
struct LanRegistrySource {
  std::string host;
  std::uint16_t port = 0;
  std::string grant;            // the transfer grant presented to that registry
  std::string serving_node_id;  // the node that serves it
};
json::ReadResult<LanRegistrySource> read_lan_registry_source(const json::Node& n);

// The engine image a stage operation brings onto the node with the model.
struct StageEngine {
  std::string docker_image;
  std::optional<LanRegistrySource> source;
};
json::ReadResult<StageEngine> read_stage_engine(const json::Node& n);

// "cmd:stage_resources": the model to stage (with the controller's plan), where,
// under which operation id and initial limits, and optionally an engine image.
struct StageResourcesPayload {
  ModelRef model;
  std::optional<StageEngine> engine;
  std::optional<std::string> hf_token;
  std::optional<ModelSourcePlan> source_plan;
  bool direct_download = false;
  StorageTarget target_storage = StorageTarget::Primary;
  std::string operation_id;
  std::optional<std::uint64_t> max_bytes_per_second;
  std::optional<std::uint64_t> max_connections;
};
json::ReadResult<StageResourcesPayload> read_stage_resources_payload(const json::Node& n);

// "cmd:extend_stage_sources": more sources for a running operation's files.
struct ExtendStageSourcesPayload {
  std::string operation_id;
  std::vector<ModelSourceRef> sources;
};
json::ReadResult<ExtendStageSourcesPayload> read_extend_stage_sources_payload(const json::Node& n);

// "cmd:cancel_stage_resources".
struct StageControlCommand {
  std::string operation_id;
  StorageTarget target_storage = StorageTarget::Primary;
  bool purge = false;
  std::optional<std::string> repo_id;
};
json::ReadResult<StageControlCommand> read_stage_control_command(const json::Node& n);

// "cmd:update_stage_limits". A rate limit that is not given means none.
struct StageOperationLimits {
  std::string operation_id;
  std::optional<std::uint64_t> max_bytes_per_second;
  std::uint64_t max_connections = 0;
};
json::ReadResult<StageOperationLimits> read_stage_operation_limits(const json::Node& n);

// "cmd:update_inference_pressure".
struct InferencePressure {
  bool active = false;
  std::string mode = "strict";
  std::optional<std::uint64_t> floor_bytes_per_second;
};
json::ReadResult<InferencePressure> read_inference_pressure(const json::Node& n);

// "cmd:describe_model_files"; the only stage payload that refuses keys it does not know.
struct DescribeModelFilesPayload {
  std::string hf_repo;
  std::string revision;
};
json::ReadResult<DescribeModelFilesPayload> read_describe_model_files_payload(const json::Node& n);

// The cache disk status entries whose "critical" member is true, in order.
std::vector<const json::Value*> critical_cache_entries(const std::vector<json::Value>& status);

}  // namespace gpuz::fetch
