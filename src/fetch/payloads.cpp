/*
 * Turns parsed JSON nodes into the typed payloads of the staging commands. The record readers work
 * alike: a static table names the keys and says how far each is needed, the record layer calls
 * back with a position in that table, and the callback reads the value into a local struct. That
 * struct is returned only when the whole record was read, so a caller gets a complete payload or
 * an error, not a half-filled one. Nested records go through the same readers, as a stage request
 * does for its engine and the engine for its registry source. Repository ids are the exception to
 * form-only reading: they are checked once their record is complete.
 */
#include "fetch/payloads.hpp"

#include "cache/repo_id.hpp"

#include <fmt/format.h>

namespace gpuz::fetch {

using json::Need;
using json::Node;
using json::ReadError;
using json::RecordSpec;
using json::UnknownKeys;

namespace {

using FieldResult = Result<void, ReadError>;

json::ReadResult<std::optional<std::uint64_t>> read_optional_u64(const Node& v) {
  return json::read_optional(v, json::read_u64);
}

json::ReadResult<std::optional<std::string>> read_optional_string(const Node& v) {
  return json::read_optional(v, json::read_string);
}

}  // namespace

// Two-way test: a third enumerator would print as "Shared" until this line knows it.
std::string_view storage_target_name(StorageTarget t) { return t == StorageTarget::Primary ? "Primary" : "Shared"; }

json::ReadResult<StorageTarget> read_storage_target(const Node& n) {
  // The result is an index into this list, so {"shared": null} gives 1 and thus Shared; reordering
  // the names alone would swap the two storages.
  auto i = json::read_unit_variant(n, {"primary", "shared"});
  if (!i) return Err{std::move(i).error()};
  return *i == 0 ? StorageTarget::Primary : StorageTarget::Shared;
}

json::ReadResult<LanRegistrySource> read_lan_registry_source(const Node& n) {
  // Built on the first call and reused. The position of a key here is the number the switch below
  // tests, so "grant", third in the list, arrives as field 2. Table and switch must change
  // together: a fifth key without its own case would land in default and overwrite
  // serving_node_id.
  static const RecordSpec spec{"struct LanRegistrySource",
                               {{"host", Need::Required},
                                {"port", Need::Required},
                                {"grant", Need::Required},
                                {"servingNodeId", Need::Required}}};
  LanRegistrySource s;
  auto r = json::read_record(n, spec, [&](std::size_t field, const Node& v) -> FieldResult {
    switch (field) {
      case 0: return json::into(s.host, json::read_string(v));
      case 1: return json::into(s.port, json::read_u16(v));
      case 2: return json::into(s.grant, json::read_string(v));
      default: return json::into(s.serving_node_id, json::read_string(v));
    }
  });
  if (!r) return Err{std::move(r).error()};
  return s;
}

json::ReadResult<StageEngine> read_stage_engine(const Node& n) {
  static const RecordSpec spec{"struct StageEngine", {{"dockerImage", Need::Required}, {"source", Need::Default}}};
  StageEngine e;
  auto r = json::read_record(n, spec, [&](std::size_t field, const Node& v) -> FieldResult {
    if (field == 0) return json::into(e.docker_image, json::read_string(v));
    // The registry reader is passed as a function, so that null leaves the source empty and any
    // other value must be a full registry record.
    return json::into(e.source, json::read_optional(v, read_lan_registry_source));
  });
  if (!r) return Err{std::move(r).error()};
  return e;
}

json::ReadResult<StageResourcesPayload> read_stage_resources_payload(const Node& n) {
  // Keys marked Default carry no value here; what a missing one means is set by the struct, such
  // as false for directDownload and an empty optional for engine. targetStorage is Required, so
  // the struct's initial Primary is no fallback for a sender that leaves the key out.
  static const RecordSpec spec{"struct StageResourcesPayload",
                               {{"model", Need::Required},
                                {"engine", Need::Default},
                                {"hfToken", Need::Default},
                                {"sourcePlan", Need::Default},
                                {"directDownload", Need::Default},
                                {"targetStorage", Need::Required},
                                {"operationId", Need::Required},
                                {"maxBytesPerSecond", Need::Default},
                                {"maxConnections", Need::Default}}};
  StageResourcesPayload p;
  auto r = json::read_record(n, spec, [&](std::size_t field, const Node& v) -> FieldResult {
    switch (field) {
      case 0: return json::into(p.model, read_model_ref(v));
      case 1: return json::into(p.engine, json::read_optional(v, read_stage_engine));
      case 2: return json::into(p.hf_token, read_optional_string(v));
      case 3: return json::into(p.source_plan, read_optional_model_source_plan(v));
      case 4: return json::into(p.direct_download, json::read_bool(v));
      case 5: return json::into(p.target_storage, read_storage_target(v));
      case 6: return json::into(p.operation_id, json::read_string(v));
      case 7: return json::into(p.max_bytes_per_second, read_optional_u64(v));
      default: return json::into(p.max_connections, json::read_optional(v, json::read_usize));
    }
  });
  if (!r) return Err{std::move(r).error()};
  return p;
}

json::ReadResult<ExtendStageSourcesPayload> read_extend_stage_sources_payload(const Node& n) {
  static const RecordSpec spec{"struct ExtendStageSourcesPayload",
                               {{"operationId", Need::Required}, {"sources", Need::Required}}};
  ExtendStageSourcesPayload p;
  auto r = json::read_record(n, spec, [&](std::size_t field, const Node& v) -> FieldResult {
    if (field == 0) return json::into(p.operation_id, json::read_string(v));
    return json::into(p.sources, read_model_source_refs(v));
  });
  if (!r) return Err{std::move(r).error()};
  return p;
}

json::ReadResult<StageControlCommand> read_stage_control_command(const Node& n) {
  static const RecordSpec spec{"struct StageControlCommand",
                               {{"operationId", Need::Required},
                                {"targetStorage", Need::Required},
                                {"purge", Need::Default},
                                {"repoId", Need::Default}}};
  // With "purge" left out this stays false, so a plain cancel needs only the id and the storage.
  StageControlCommand c;
  auto r = json::read_record(n, spec, [&](std::size_t field, const Node& v) -> FieldResult {
    switch (field) {
      case 0: return json::into(c.operation_id, json::read_string(v));
      case 1: return json::into(c.target_storage, read_storage_target(v));
      case 2: return json::into(c.purge, json::read_bool(v));
      default: return json::into(c.repo_id, read_optional_string(v));
    }
  });
  if (!r) return Err{std::move(r).error()};
  // A blank id is answered by the purge itself; NUL and control characters never
  // reach the file system.
  if (c.repo_id) {
    // Runs for each id given, whatever purge says, and only after the record itself was read, so
    // errors of form are reported first.
    if (auto problem = cache::repo_id_problem(*c.repo_id, true)) {
      return Err{n.error_at_end(fmt::format("invalid value: repoId: {}", *problem))};
    }
  }
  return c;
}

json::ReadResult<StageOperationLimits> read_stage_operation_limits(const Node& n) {
  // The rate limit may be null but has no default: the array form must hold it.
  static const RecordSpec spec{"struct StageOperationLimits",
                               {{"operationId", Need::Required},
                                {"maxBytesPerSecond", Need::Optional},
                                {"maxConnections", Need::Required}}};
  StageOperationLimits l;
  auto r = json::read_record(n, spec, [&](std::size_t field, const Node& v) -> FieldResult {
    switch (field) {
      case 0: return json::into(l.operation_id, json::read_string(v));
      case 1: return json::into(l.max_bytes_per_second, read_optional_u64(v));
      // Unlike in the stage request, this limit goes through the plain number reader, not the
      // optional one: an update has to state a number of connections.
      default: return json::into(l.max_connections, json::read_usize(v));
    }
  });
  if (!r) return Err{std::move(r).error()};
  return l;
}

json::ReadResult<InferencePressure> read_inference_pressure(const Node& n) {
  static const RecordSpec spec{"struct InferencePressure",
                               {{"active", Need::Required},
                                {"mode", Need::Default},
                                {"floorBytesPerSecond", Need::Default}}};
  InferencePressure p;
  auto r = json::read_record(n, spec, [&](std::size_t field, const Node& v) -> FieldResult {
    switch (field) {
      case 0: return json::into(p.active, json::read_bool(v));
      // Any string is taken as it stands, and "strict" from the struct remains when the key is
      // missing.
      case 1: return json::into(p.mode, json::read_string(v));
      default: return json::into(p.floor_bytes_per_second, read_optional_u64(v));
    }
  });
  if (!r) return Err{std::move(r).error()};
  return p;
}

json::ReadResult<DescribeModelFilesPayload> read_describe_model_files_payload(const Node& n) {
  static const RecordSpec spec{"struct DescribeModelFilesPayload",
                               {{"hfRepo", Need::Required}, {"revision", Need::Required}},
                               UnknownKeys::Refuse};
  DescribeModelFilesPayload d;
  // The pointers must follow the order of the keys in the table. Both targets are strings, so
  // swapping them would still compile and would put the revision into hf_repo.
  auto r = json::read_string_fields(n, spec, {&d.hf_repo, &d.revision});
  if (!r) return Err{std::move(r).error()};
  // Called without the flag that read_stage_control_command passes to let a blank id through to
  // the purge.
  if (auto problem = cache::repo_id_problem(d.hf_repo)) {
    return Err{n.error_at_end(fmt::format("invalid value: hfRepo: {}", *problem))};
  }
  return d;
}

// The returned pointers refer to elements of `status`, so the caller must keep that vector alive
// and unchanged while using them.
std::vector<const json::Value*> critical_cache_entries(const std::vector<json::Value>& status) {
  std::vector<const json::Value*> out;
  for (const auto& entry : status) {
    if (!entry.is_object()) continue;
    auto it = entry.find("critical");
    // The type is tested before the value is taken, so an entry with "critical": "true" or
    // "critical": 1 is skipped, not converted. Of {"critical": true}, {"critical": 1} and {}, only
    // the first is returned.
    if (it != entry.end() && it->is_boolean() && it->get<bool>()) out.push_back(&entry);
  }
  return out;
}

}  // namespace gpuz::fetch
