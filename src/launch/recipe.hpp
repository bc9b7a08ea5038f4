// The launch recipe of "cmd:launch_recipe": the workload's name and GPUs, the engine
// to run (its image or host command, argument map, health probe, failure rules and
// the LAN registry that holds its image), the model, the recipe's parameters and
// fixed arguments, policy actions, the per-GPU memory class, a hub token and a
// source plan; and the rule records inside them. The benchmark pipeline builds the
// same payload for its engines.
//
// Every reader follows the payload reading rules of the record layer; what they
// leave open is settled here: i64 and f64 fields, the parameter object kept in
// payload order, unions of names ({"oom": null} or "oom"), and the one policy
// action, a union tagged by `type` that, unlike every other record here, refuses
// keys it does not list.
#pragma once

#include "base/json_record.hpp"
#include "fetch/model_records.hpp"
#include "fetch/payloads.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace gpuz::launch {

// ---- unions of names --------------------------------------------------------------

// In this order; the names are those of the wire.
enum class FailureClass {
  Oom,
  EngineArg,
  UnsupportedQuant,
  ModelLoad,
  ImagePull,
  DriverMismatch,
  BootTimeout,
  Preflight,
  RuntimeTimeout,
  NoProgress,
  Unknown,
};
std::string_view failure_class_name(FailureClass c);

// Where an argument mapping takes its value. A name outside the seven is kept as
// an unrecognised source (such a mapping emits nothing), never refused.
struct ArgSource {
  enum class Kind { ModelHfRepo, ModelLocalFile, RuntimePort, GpuCount, RecipeParams, Fixed, Default, Unrecognised };
  Kind kind = Kind::Unrecognised;
  std::string name;  // as given
};

enum class CudaDeviceOrderValue { PciBusId };
enum class EngineRuntimeKind { Docker, Process };
std::string_view engine_runtime_kind_name(EngineRuntimeKind k);

// ---- records ----------------------------------------------------------------------

// One member of an engine's argument map: which flag a recipe parameter or a
// runtime fact becomes.
struct ArgMapping {
  std::string flag;
  ArgSource source;
  std::optional<json::Value> value;  // the mapping's own value; JSON null reads as none
  std::optional<std::string> negative_flag;
};

struct HealthCheckConfig {
  std::string path;
  std::string port_source;  // required, not used by the launch
  std::optional<std::uint16_t> port;
};

// Memory of one GPU of the recipe's class, in GB of 2^30 bytes.
struct VramClass {
  double physical_per_gpu_gb = 0;
  double reserved_per_gpu_gb = 0;
};

struct FailurePattern {
  std::string id;
  FailureClass failure_class = FailureClass::Unknown;
  std::string pattern;
};

// Sets the CUDA device order for engines of the listed families on a listed runtime.
struct CudaDeviceOrderAction {
  CudaDeviceOrderValue value = CudaDeviceOrderValue::PciBusId;
  std::vector<std::string> engine_families;
  std::vector<EngineRuntimeKind> runtimes;
};
using EnginePolicyAction = std::variant<CudaDeviceOrderAction>;

struct LaunchEngine {
  std::optional<std::string> name;
  std::string docker_image;
  std::optional<std::string> args_map;         // JSON text of {parameter: ArgMapping}
  std::optional<std::string> process_command;  // split into words for the process runtime
  std::optional<std::string> health_check;     // JSON text of one HealthCheckConfig
  std::vector<FailurePattern> failure_patterns;
  std::optional<fetch::LanRegistrySource> source;
};

struct LaunchRecipePayload {
  std::string name;
  std::vector<std::int64_t> gpu_ids;
  LaunchEngine engine;
  fetch::ModelRef model;
  json::Value recipe_params = json::Value::object();  // members in payload order
  std::optional<std::string> fixed_args;
  std::vector<EnginePolicyAction> engine_actions;
  std::optional<VramClass> vram;
  std::optional<std::string> hf_token;
  std::optional<fetch::ModelSourcePlan> source_plan;
};

// The position of an engine record's key, shared by `LaunchEngine` and the
// benchmark's engine record: `name` 0, `dockerImage` 1, `argsMap` 2,
// `processCommand` 3, `healthCheck` 4, `failurePatterns` 5, `source` 6, any other
// key 7 (skipped). Exact comparison, case included.
inline constexpr std::size_t kEngineFieldOther = 7;
std::size_t visit_engine_field(std::string_view key);

// ---- readers ----------------------------------------------------------------------

json::ReadResult<FailureClass> read_failure_class(const json::Node& n);
json::ReadResult<ArgSource> read_arg_source(const json::Node& n);
json::ReadResult<CudaDeviceOrderValue> read_cuda_device_order_value(const json::Node& n);
json::ReadResult<EngineRuntimeKind> read_engine_runtime_kind(const json::Node& n);

json::ReadResult<ArgMapping> read_arg_mapping(const json::Node& n);
json::ReadResult<HealthCheckConfig> read_health_check_config(const json::Node& n);
json::ReadResult<VramClass> read_vram_class(const json::Node& n);
json::ReadResult<FailurePattern> read_failure_pattern(const json::Node& n);
json::ReadResult<EnginePolicyAction> read_engine_policy_action(const json::Node& n);
json::ReadResult<LaunchEngine> read_launch_engine(const json::Node& n);
json::ReadResult<LaunchRecipePayload> read_launch_recipe_payload(const json::Node& n);

}  // namespace gpuz::launch
