/*
 * Reads the JSON of a launch recipe into typed records, from single names up to the whole payload.
 * A record reader pairs a key table with a callback that gets a key's index in that table, so
 * table order and switch cases have to agree. Nested values go through further readers here or in
 * the fetch module, and a failed read is handed up as the error instead of a half-filled record.
 * The name tables work by index too, cast to an enum value and, for failure classes and runtimes,
 * back to the name.
 */
#include "launch/recipe.hpp"

#include <array>

namespace gpuz::launch {

namespace {

using json::Need;
using json::Node;
using json::ReadError;
using json::RecordSpec;
using json::UnknownKeys;
using Status = Result<void, ReadError>;

// The order is the enum's: the reader casts the index, so "boot_timeout" at index 6 becomes the
// FailureClass of value 6. A name inserted in the middle without the same change to the enum would
// shift the classes after it.
const std::vector<std::string_view> kFailureClassNames = {
    "oom",          "engine_arg", "unsupported_quant", "model_load", "image_pull", "driver_mismatch",
    "boot_timeout", "preflight",  "runtime_timeout",   "no_progress", "unknown",
};
// Ordered as ArgSource::Kind, since `read_arg_source` casts the index to it.
const std::vector<std::string_view> kArgSourceNames = {
    "model.hfRepo", "model.localFile", "runtime.port", "gpu.count", "recipe.params", "fixed", "default",
};
const std::vector<std::string_view> kCudaDeviceOrderNames = {"pci_bus_id"};
// Index 0 is "docker" and 1 is "process", used both to read a runtime and to name it.
const std::vector<std::string_view> kEngineRuntimeNames = {"docker", "process"};

// The keys of an engine record in declaration order; `visit_engine_field` and the
// `LaunchEngine` reader both read this one list.
constexpr std::array<std::string_view, kEngineFieldOther> kEngineFieldKeys = {
    "name", "dockerImage", "argsMap", "processCommand", "healthCheck", "failurePatterns", "source",
};

json::ReadResult<std::optional<std::string>> optional_string(const Node& n) {
  return json::read_optional(n, json::read_string);
}

// Inside a policy action a unit name may also be written {"name": {}}.
constexpr bool kInsideAction = true;

}  // namespace

// The view points at a string literal and so stays valid; a value beyond the table makes at()
// throw std::out_of_range.
std::string_view failure_class_name(FailureClass c) { return kFailureClassNames.at(static_cast<std::size_t>(c)); }

std::string_view engine_runtime_kind_name(EngineRuntimeKind k) {
  return kEngineRuntimeNames.at(static_cast<std::size_t>(k));
}

// Compares exactly, case included: "dockerImage" gives 1, while "dockerimage" gives
// kEngineFieldOther, which is also the length of the key list and so not an index into it.
std::size_t visit_engine_field(std::string_view key) {
  for (std::size_t i = 0; i < kEngineFieldKeys.size(); ++i)
    if (kEngineFieldKeys[i] == key) return i;
  return kEngineFieldOther;
}

// ---- unions of names --------------------------------------------------------------

json::ReadResult<FailureClass> read_failure_class(const Node& n) {
  auto i = json::read_unit_variant(n, kFailureClassNames);
  if (!i) return Err{std::move(i).error()};
  return static_cast<FailureClass>(*i);
}

// Does not refuse a name outside its table: the text is kept in `name` and `kind` stays at its
// initial value. "gpu.count" matches index 3 and gets the Kind of value 3.
json::ReadResult<ArgSource> read_arg_source(const Node& n) {
  auto name = json::read_unit_name(n);
  if (!name) return Err{std::move(name).error()};
  ArgSource s;
  s.name = std::move(name).value();
  for (std::size_t i = 0; i < kArgSourceNames.size(); ++i) {
    if (kArgSourceNames[i] == s.name) s.kind = static_cast<ArgSource::Kind>(i);
  }
  return s;
}

json::ReadResult<CudaDeviceOrderValue> read_cuda_device_order_value(const Node& n) {
  auto i = json::read_unit_variant(n, kCudaDeviceOrderNames, kInsideAction);
  if (!i) return Err{std::move(i).error()};
  return static_cast<CudaDeviceOrderValue>(*i);
}

// Takes "process" as well as {"process": {}}, both giving index 1 and so the second runtime kind.
json::ReadResult<EngineRuntimeKind> read_engine_runtime_kind(const Node& n) {
  auto i = json::read_unit_variant(n, kEngineRuntimeNames, kInsideAction);
  if (!i) return Err{std::move(i).error()};
  return static_cast<EngineRuntimeKind>(*i);
}

// ---- records ----------------------------------------------------------------------

json::ReadResult<ArgMapping> read_arg_mapping(const Node& n) {
  // Built once, on the first call, and shared by later ones. Only flag and source are required. A
  // new key needs its own case in the switch, or the default branch would store it in
  // `negative_flag`.
  static const RecordSpec spec{"struct ArgMapping",
                               {{"flag", Need::Required},
                                {"source", Need::Required},
                                {"value", Need::Default},
                                {"negative_flag", Need::Default}},
                               UnknownKeys::Skip};
  ArgMapping m;
  auto r = json::read_record(n, spec, [&](std::size_t field, const Node& v) -> Status {
    switch (field) {
      case 0: return json::into(m.flag, json::read_string(v));
      case 1: return json::into(m.source, read_arg_source(v));
      // Kept as raw JSON, so the mapping does not fix the value's type at this point.
      case 2: return json::into(m.value, json::read_optional(v, json::read_raw));
      default: return json::into(m.negative_flag, optional_string(v));
    }
  });
  if (!r) return Err{std::move(r).error()};
  return m;
}

json::ReadResult<HealthCheckConfig> read_health_check_config(const Node& n) {
  static const RecordSpec spec{"struct HealthCheckConfig",
                               {{"path", Need::Required}, {"port_source", Need::Required}, {"port", Need::Default}},
                               UnknownKeys::Skip};
  HealthCheckConfig h;
  auto r = json::read_record(n, spec, [&](std::size_t field, const Node& v) -> Status {
    switch (field) {
      case 0: return json::into(h.path, json::read_string(v));
      case 1: return json::into(h.port_source, json::read_string(v));
      default: return json::into(h.port, json::read_optional(v, json::read_u16));
    }
  });
  if (!r) return Err{std::move(r).error()};
  return h;
}

json::ReadResult<VramClass> read_vram_class(const Node& n) {
  static const RecordSpec spec{"struct VramClass",
                               {{"physical_per_gpu_gb", Need::Required}, {"reserved_per_gpu_gb", Need::Required}},
                               UnknownKeys::Skip};
  VramClass c;
  auto r = json::read_record(n, spec, [&](std::size_t field, const Node& v) -> Status {
    // With two fields an if does for the switch: index 0 is the physical size, index 1 the
    // reserved one. The reader does not compare them.
    if (field == 0) return json::into(c.physical_per_gpu_gb, json::read_f64(v));
    return json::into(c.reserved_per_gpu_gb, json::read_f64(v));
  });
  if (!r) return Err{std::move(r).error()};
  return c;
}

json::ReadResult<FailurePattern> read_failure_pattern(const Node& n) {
  static const RecordSpec spec{"struct FailurePattern",
                               {{"id", Need::Required}, {"failure_class", Need::Required}, {"pattern", Need::Required}},
                               UnknownKeys::Skip};
  FailurePattern p;
  auto r = json::read_record(n, spec, [&](std::size_t field, const Node& v) -> Status {
    switch (field) {
      case 0: return json::into(p.id, json::read_string(v));
      case 1: return json::into(p.failure_class, read_failure_class(v));
      default: return json::into(p.pattern, json::read_string(v));
    }
  });
  if (!r) return Err{std::move(r).error()};
  return p;
}

json::ReadResult<EnginePolicyAction> read_engine_policy_action(const Node& n) {
  static const json::TaggedSpec tagged{"internally tagged enum EnginePolicyAction", "type", {"cuda_device_order"}};
  // Unknown keys are refused here, while the other records skip them, so a misspelled key in an
  // action is an error instead of going unnoticed.
  static const RecordSpec cuda_device_order{
      "struct variant EnginePolicyAction::CudaDeviceOrder",
      {{"value", Need::Required}, {"engine_families", Need::Required}, {"runtimes", Need::Required}},
      UnknownKeys::Refuse};
  // The tag is read first and used just for its error: with one listed variant, success can only
  // mean cuda_device_order. A second variant would need a branch on the tag before its fields are
  // read.
  auto tag = json::read_tag(n, tagged);
  if (!tag) return Err{std::move(tag).error()};
  CudaDeviceOrderAction a;
  auto r = json::read_variant_fields(n, tagged, cuda_device_order, [&](std::size_t field, const Node& v) -> Status {
    switch (field) {
      case 0: return json::into(a.value, read_cuda_device_order_value(v));
      case 1: return json::into(a.engine_families, json::read_list(v, json::read_string));
      default: return json::into(a.runtimes, json::read_list(v, read_engine_runtime_kind));
    }
  });
  if (!r) return Err{std::move(r).error()};
  return EnginePolicyAction{std::move(a)};
}

json::ReadResult<LaunchEngine> read_launch_engine(const Node& n) {
  // Keys come from the shared list by position, so reordering that list also changes which case
  // below gets which value. Only index 1, dockerImage, is required.
  static const RecordSpec spec{"struct LaunchEngine",
                               {{kEngineFieldKeys[0], Need::Default},
                                {kEngineFieldKeys[1], Need::Required},
                                {kEngineFieldKeys[2], Need::Default},
                                {kEngineFieldKeys[3], Need::Default},
                                {kEngineFieldKeys[4], Need::Default},
                                {kEngineFieldKeys[5], Need::Default},
                                {kEngineFieldKeys[6], Need::Default}},
                               UnknownKeys::Skip};
  LaunchEngine e;
  auto r = json::read_record(n, spec, [&](std::size_t field, const Node& v) -> Status {
    switch (field) {
      case 0: return json::into(e.name, optional_string(v));
      case 1: return json::into(e.docker_image, json::read_string(v));
      // Taken as text, like the process command and health check after it; this reader does not
      // look inside.
      case 2: return json::into(e.args_map, optional_string(v));
      case 3: return json::into(e.process_command, optional_string(v));
      case 4: return json::into(e.health_check, optional_string(v));
      case 5: return json::into(e.failure_patterns, json::read_list(v, read_failure_pattern));
      default: return json::into(e.source, json::read_optional(v, fetch::read_lan_registry_source));
    }
  });
  if (!r) return Err{std::move(r).error()};
  return e;
}

json::ReadResult<LaunchRecipePayload> read_launch_recipe_payload(const Node& n) {
  // Name, GPU ids, engine and model are required; the other six have defaults. Keys are camelCase
  // here and in the engine record, but snake_case in the nested vram and policy action records.
  static const RecordSpec spec{"struct LaunchRecipePayload",
                               {{"name", Need::Required},
                                {"gpuIds", Need::Required},
                                {"engine", Need::Required},
                                {"model", Need::Required},
                                {"recipeParams", Need::Default},
                                {"fixedArgs", Need::Default},
                                {"engineActions", Need::Default},
                                {"vram", Need::Default},
                                {"hfToken", Need::Default},
                                {"sourcePlan", Need::Default}},
                               UnknownKeys::Skip};
  LaunchRecipePayload p;
  auto r = json::read_record(n, spec, [&](std::size_t field, const Node& v) -> Status {
    switch (field) {
      case 0: return json::into(p.name, json::read_string(v));
      case 1: return json::into(p.gpu_ids, json::read_list(v, json::read_i64));
      case 2: return json::into(p.engine, read_launch_engine(v));
      case 3: return json::into(p.model, fetch::read_model_ref(v));
      // Has to be a JSON object as a whole; its keys are not examined here.
      case 4: return json::into(p.recipe_params, json::read_object(v));
      case 5: return json::into(p.fixed_args, optional_string(v));
      case 6: return json::into(p.engine_actions, json::read_list(v, read_engine_policy_action));
      case 7: return json::into(p.vram, json::read_optional(v, read_vram_class));
      case 8: return json::into(p.hf_token, optional_string(v));
      default: return json::into(p.source_plan, fetch::read_optional_model_source_plan(v));
    }
  });
  if (!r) return Err{std::move(r).error()};
  return p;
}

}  // namespace gpuz::launch
