/*
 * Turns a launch recipe payload into a running engine and the reply that describes it.
 * handle_launch_recipe checks the payload and clears the activity line at the end; in between,
 * launch_checked_recipe tests what can be tested cheaply, stages the model, picks the runtime,
 * readies the image and then tries host ports one after another. Arguments, environment and
 * workload name are made anew for every attempt, because they depend on the port or must be
 * unique. Only a port conflict leads to another attempt; any other launch error ends the launch.
 * The runtime, the image staging and the port probe are reached through the shared hooks of
 * launch_hooks.
 */
#include "launch/launch.hpp"

#include "launch/args_map.hpp"
#include "base/text/ascii.hpp"
#include "base/clock.hpp"
#include "base/text/quote.hpp"
#include "base/text/utf8.hpp"
#include "config.hpp"
#include "monitor/engine_metrics.hpp"
#include "workloads/engine_inputs.hpp"
#include "workloads/engine_routes.hpp"
#include "launch/failure_classifier.hpp"
#include "workloads/docker_cli.hpp"
#include "workloads/ports.hpp"
#include "cache/layout.hpp"
#include "cache/space.hpp"
#include "workloads/docker_session.hpp"
#include "cache/locks/target_lock.hpp"
#include "module/activity.hpp"
#include "launch/docker_runtime.hpp"
#include "launch/launch_image.hpp"
#include "config.hpp"
#include "fetch/model.hpp"
#include "launch/process_runtime.hpp"
#include "workloads/process/supervision.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <limits>
#include <system_error>

namespace gpuz::launch {

namespace {

namespace fs = std::filesystem;

// Makes CUDA number the GPUs by bus position; its default puts the fastest first, so an id could
// mean another card on a host with mixed GPUs.
constexpr std::string_view kDeviceOrderEntry = "CUDA_DEVICE_ORDER=PCI_BUS_ID";

std::string join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += sep;
    out += items[i];
  }
  return out;
}

std::string last_component(std::string_view path) {
  // A path without a slash comes back whole: rfind gives npos, and adding 1 to that must not
  // decide the cut.
  auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Gibibytes to bytes, rounded: 1.5 gives 1610612736.
std::uint64_t gpu_overhead_bytes(double gb) {
  const double bytes = std::round(gb * 1024.0 * 1024.0 * 1024.0);
  // The bound is 2^64. Converting a double at or above it to an integer is undefined, so such
  // values saturate. Written as a negated "less than", the test catches NaN too.
  if (!(bytes < 18446744073709551616.0)) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(bytes);
}

// The millisecond stamp of a workload name. Two launches of one recipe that reach
// their attempt in the same millisecond (the second one waited on the first one's
// staging lock) would otherwise ask the engine for one container name twice, and
// the second creation would fail; each attempt takes a stamp past the last one.
std::int64_t next_workload_stamp() {
  static std::atomic<std::int64_t> last{0};
  // A failed exchange reloads `seen`, so the next round computes from the newest stamp. With the
  // last stamp at 1000 and the clock at 1000 or earlier, the result is 1001; stamps keep rising
  // even when the clock is set back.
  std::int64_t seen = last.load();
  for (;;) {
    const std::int64_t stamp = std::max<std::int64_t>(static_cast<std::int64_t>(epoch_millis_now()), seen + 1);
    if (last.compare_exchange_weak(seen, stamp)) return stamp;
  }
}

// Ids that do not fit 32 unsigned bits are dropped, not wrapped into the id of another GPU: -1, 0
// and 4294967296 give just 0.
std::vector<std::uint32_t> metrics_gpu_ids(const std::vector<std::int64_t>& ids) {
  std::vector<std::uint32_t> out;
  for (auto g : ids)
    if (g >= 0 && g <= 4294967295LL) out.push_back(static_cast<std::uint32_t>(g));
  return out;
}

// Everything of one launch from the cache check on; the caller clears the
// activity line whatever comes back.
awaitable<ModuleResult> launch_checked_recipe(LaunchRecipePayload recipe, const ModuleContext& ctx,
                                              EngineCreated created) {
  const auto& hooks = launch_hooks();
  if (auto usable = cache::ensure_models_cache_usable(ctx.config.paths.manifest_path); !usable)
    co_return Err{ModuleError::internal(usable.error(), 10)};
  auto entries = parse_args_map(recipe.engine);
  if (!entries) co_return Err{ModuleError::failed(entries.error())};
  // What every attempt maps alike; the port (and the local file) each attempt adds.
  ArgMappingInputs mapping;
  // A span over `entries`; the parameters and the repository name below likewise point into
  // `recipe`. Both live in this coroutine's frame to its end, so the mapping and its copies stay
  // valid across every await. Neither may be moved from while attempts are still possible.
  mapping.entries = *entries;
  mapping.recipe_params = &recipe.recipe_params;
  mapping.hf_repo = recipe.model.hf_repo;
  mapping.gpu_count = recipe.gpu_ids.size();
  mapping.fixed_args = recipe.fixed_args;
  mapping.vram = recipe.vram;
  // An argument or variable the engine would receive otherwise than named is
  // refused before anything is staged or started.
  if (auto problem = recipe_args_problem(mapping)) co_return Err{ModuleError::bad_payload(*problem)};
  // The same split into words later gives the entrypoint, so exactly the words that will be passed
  // on are checked here.
  if (recipe.engine.process_command) {
    for (const auto& word : split_unicode_space(*recipe.engine.process_command)) {
      if (auto problem = workloads::engine_argument_problem("engine.processCommand", word))
        co_return Err{ModuleError::bad_payload(*problem)};
    }
  }

  // A health check text that does not parse or does not read as a config is ignored, and the path
  // falls back to "/health". Only the path is taken from it; the timeout is the same for every
  // engine.
  std::optional<HealthCheckConfig> health;
  if (recipe.engine.health_check) {
    if (auto doc = json::parse(*recipe.engine.health_check)) {
      if (auto h = read_health_check_config(json::Node(*doc))) health = std::move(h).value();
    }
  }

  // The model's staging writes into its repository as the only writer, so it runs
  // under the repository's target lock like every other writer; the engine launch
  // that follows needs no lock.
  fetch::StagedModel staged;
  {
    auto lock = cache::acquire_model_target_lock(
        cache::ModelTarget{recipe.model.hf_repo, cache::ModelTargetKind::Primary});
    if (!lock) co_return Err{ModuleError::internal(lock.error(), 8)};
    // The lock is held until the end of this block, which covers the whole staging. Waiting here
    // can take as long as another writer of the same repository needs.
    auto guard = co_await lock->lock();
    fetch::StageModelRequest req;
    req.node_id = ctx.worker_id;
    req.manifest_path = ctx.config.paths.manifest_path;
    req.outbound = ctx.outbound;
    // Copied, not moved: the model is needed again to find the local file and to report the
    // activity.
    req.model = recipe.model;
    req.hf_token = recipe.hf_token;
    req.plan = recipe.source_plan;
    auto r = co_await fetch::stage_model(std::move(req));
    if (!r) co_return Err{ModuleError::internal(r.error().message, 8)};
    staged = std::move(r).value();
  }

  auto runtime = hooks.runtime(engine_runtime_name());
  if (!runtime) co_return Err{std::move(runtime).error()};
  // Taken from the runtime that was made, not from the name asked for: default_engine_runtime
  // answers every name but "process" with the docker runtime, and the choices below depend on
  // which one it really is.
  const std::string runtime_name(runtime.value()->name());

  // For docker this becomes the reference that staging hands back, which is what the container is
  // created from. The recipe's own image name goes on being used for the label, the metrics
  // dialect and the device-order rules.
  std::string image = recipe.engine.docker_image;
  if (runtime_name == "docker") {
    auto staged_image = co_await hooks.stage_image(ctx, recipe.engine.docker_image, recipe.engine.source);
    if (!staged_image) co_return Err{ModuleError::internal(staged_image.error(), 5)};
    image = *staged_image;
  } else if (auto baked = workloads::check_process_engine_image(recipe.engine.docker_image); !baked) {
    co_return Err{ModuleError::internal(baked.error().display(), 6)};
  }

  fetch::report_staging_activity(ctx.outbound, ctx.worker_id, "launching", "", recipe.model.hf_repo,
                          recipe.engine.docker_image, std::nullopt);

  // One cache directory under two names: where it lies on the host, and where the engine finds it
  // inside a container.
  const std::string& host_root = staged.target_dir;
  const std::string& engine_root = staged.container_path;
  std::optional<std::string> local_file;
  // The file is looked up only when some argument needs it. Looking it up regardless would fail
  // launches of models that have no GGUF file at all.
  const bool wants_local_file = std::any_of(entries->begin(), entries->end(), [](const ArgMappingEntry& e) {
    return e.mapping.source.kind == ArgSource::Kind::ModelLocalFile;
  });
  if (wants_local_file) {
    // The search runs on the host in either case; only the root of the returned path differs,
    // since a process engine sees the host's own directories.
    auto file = resolve_local_gguf_file(host_root, runtime_name == "docker" ? engine_root : host_root, recipe.model);
    if (!file) co_return Err{ModuleError::failed(file.error())};
    local_file = *file;
  }
  const double reserved = recipe.vram ? recipe.vram->reserved_per_gpu_gb : 0;

  std::uint16_t start_port = kFirstEnginePort;
  // Each pass tries one port. `attempt` counts from 0 and is compared with the last one allowed
  // only after a conflict.
  for (int attempt = 0;; ++attempt) {
    auto picked = pick_launch_port(start_port, hooks.probe_port);
    if (!picked) co_return Err{ModuleError::internal("no free host port available", 6)};
    const std::uint16_t port = picked->first;
    // Held for the whole attempt, so a parallel launch cannot pick the port between the probe here
    // and the moment the engine binds it.
    LaunchPortGuard port_hold = std::move(picked->second);

    // A fresh name for each attempt, since Docker refuses a second container with a name in use.
    // Recipe "demo" with stamp 1001 gives "demo-1001".
    const std::string workload_name = fmt::format("{}-{}", recipe.name, next_workload_stamp());
    ArgMappingInputs in = mapping;
    in.local_file = local_file;
    in.host_port = port;
    MappedEngineArgs mapped = map_recipe_args(in);

    LaunchEnvironmentInputs env_in;
    env_in.engine_cache_root = engine_root;
    env_in.mapped_env = mapped.env;
    env_in.actions = &recipe.engine_actions;
    env_in.runtime_name = runtime_name;
    env_in.engine_name = recipe.engine.name;
    env_in.docker_image = recipe.engine.docker_image;
    env_in.reserved_per_gpu_gb = reserved;

    // Docker would otherwise meet the bad mount source itself, with a less telling error. Only
    // success or failure matters here; the mount below is written with host_root.
    if (auto checked = workloads::appcontainer::resolve_host_path(host_root); !checked) {
      const auto& e = checked.error();
      const std::string text = workloads::appcontainer::bind_source_error_text(e);
      const auto* u = std::get_if<workloads::appcontainer::BindSourceUnresolvable>(&e);
      // The cause is kept as text, so "no such file" is recognised by comparing it with the
      // standard message for that code. A directory that is simply absent gives a plain failure;
      // another reason why it cannot be resolved gives an internal error.
      if (u && u->error != std::make_error_code(std::errc::no_such_file_or_directory).message())
        co_return Err{ModuleError::internal(text, 10)};
      co_return Err{ModuleError::failed(text)};
    }

    EngineLaunchSpec spec;
    spec.workload_name = workload_name;
    spec.engine_name = recipe.engine.name.value_or("");
    spec.image_label = recipe.engine.docker_image;
    spec.image = image;
    spec.gpu_ids = recipe.gpu_ids;
    spec.env = launch_environment(env_in);
    spec.command = std::move(mapped.args);
    // Without a process command the entrypoint stays empty, and the container record then leaves
    // the image's own in force.
    if (recipe.engine.process_command) spec.entrypoint = split_unicode_space(*recipe.engine.process_command);
    spec.model_mount = fmt::format("{}:{}", host_root, engine_root);
    spec.health_path = health ? health->path : std::string("/health");
    spec.health_timeout = std::chrono::seconds(600);
    spec.port = port;
    // Copied for every attempt. The docker runtime calls it before the start, so the caller may be
    // told of a container that then fails on its port, and of another one after it.
    spec.created = created;

    auto shared_ctx = clone_module_context(ctx);
    auto outcome = co_await runtime.value()->launch(std::move(spec), std::move(shared_ctx));
    if (!outcome) {
      const EngineLaunchError& e = outcome.error();
      if (e.kind != EngineLaunchError::Kind::PortConflict) co_return Err{e.to_module_error()};
      if (attempt >= kLastLaunchAttempt) co_return Err{ModuleError::internal("host port conflict", 6)};
      // 65535 is the last port; adding 1 would wrap to 0 in 16 bits.
      if (port == 65535) co_return Err{ModuleError::internal("no free host port available", 6)};
      // The next search begins behind the refused port, so a conflict on 8000 goes on from 8001.
      // The probe alone would not do, as it had already found that port free.
      start_port = static_cast<std::uint16_t>(port + 1);
      continue;
    }

    const EngineLaunchResult result = std::move(outcome).value();
    record_engine_route(port, result.workload_id, result.host);
    const std::string engine_name = recipe.engine.name.value_or("");
    // The dialect decides whether metrics can be read from this engine. If there is none, a target
    // registered under the same id is taken away.
    if (auto dialect = engine_metrics_dialect(engine_name, recipe.engine.docker_image)) {
      register_engine_metrics_target(
          EngineMetricsTarget{result.workload_id, result.host, metrics_gpu_ids(recipe.gpu_ids), port, *dialect});
    } else {
      remove_engine_metrics_target(result.workload_id);
    }
    // The engine now answers on its port; the hold is no longer what keeps it.
    port_hold.release();
    // Asked only now, when the engine answers. No name is no failure: the reply then carries null.
    auto served = co_await query_served_model_name(result.host, port);
    Json reply = Json::object();
    reply["workloadId"] = result.workload_id;
    // Both members carry the same id, whichever runtime started the engine.
    reply["dockerContainerId"] = result.workload_id;
    reply["apiPort"] = port;
    reply["servedModelName"] = served ? Json(*served) : Json(nullptr);
    reply["engineHost"] = result.host;
    co_return reply;
  }
}

}  // namespace

LaunchHooks& launch_hooks() {
  // Built on first use and shared by the whole process. The reference is mutable, so a hook put in
  // its place applies to every launch that calls it afterwards.
  static LaunchHooks hooks{
      default_engine_runtime,
      [](const ModuleContext& ctx, std::string image,
         std::optional<fetch::LanRegistrySource> source) -> awaitable<Result<std::string, std::string>> {
        // Without a source the image is staged with no LAN origin. The lambda captures nothing and
        // takes the image by value, so its coroutine relies only on its own frame and on the
        // caller's context.
        std::optional<LaunchImageSource> lan;
        if (source) lan = LaunchImageSource{source->host, source->port, source->grant, source->serving_node_id};
        auto r = co_await stage_launch_engine_image(ctx, std::move(image), std::move(lan));
        co_return r;
      },
      probe_free_tcp_port,
  };
  return hooks;
}

Result<std::shared_ptr<const EngineRuntime>, ModuleError> default_engine_runtime(std::string_view runtime_name) {
  if (runtime_name == "process") {
    // An unset command, one that is not UTF-8 and one of nothing but white space are all reported
    // the same way, before any engine is started.
    auto command = env_value("GPUZ_PROCESS_ENGINE_COMMAND");
    if (!command || !is_valid_utf8(*command) || trim_unicode_space(*command).empty())
      return Err{ModuleError::internal(
          "capability unavailable: GPUZ_PROCESS_ENGINE_COMMAND is required for process runtime", 6)};
    return std::shared_ptr<const EngineRuntime>(std::make_shared<ProcessEngineRuntime>(*command));
  }
  // Any name other than "process" ends up here. The socket is connected on each call, so a Docker
  // daemon that is down shows up as an error of this launch.
  auto client = workloads::connect_docker_socket();
  if (!client) return Err{ModuleError::internal(client.error().display(), 6)};
  return std::shared_ptr<const EngineRuntime>(std::make_shared<DockerEngineRuntime>(*client));
}

awaitable<ModuleResult> handle_launch_recipe(Json payload, const ModuleContext& ctx, EngineCreated created) {
  auto recipe = read_launch_recipe_payload(json::Node(payload));
  if (!recipe) co_return Err{ModuleError::bad_payload(std::move(recipe).error().message)};
  // The rules are applied only to an engine that has failed, where a bad one is skipped silently.
  // Checking them now tells the sender while the recipe can still be corrected.
  if (auto problem = validate_failure_patterns(recipe->engine.failure_patterns))
    co_return Err{ModuleError::bad_payload(*problem)};
  if (recipe->model.revision) {
    // A revision of nothing but white space counts as none given, here as in
    // resolve_local_gguf_file.
    const std::string revision = strip_unicode_space(*recipe->model.revision);
    if (!revision.empty() && !cache::is_revision_or_ref_name(revision)) {
      co_return Err{ModuleError::bad_payload(fmt::format(
          "model.revision {} must be a 40- or 64-hex commit id or a ref name", quoted_literal(revision)))};
    }
  }
  // The result is kept and returned only after the activity line is cleared, so errors clear it
  // just as success does. The refusals above come before any activity has been reported.
  auto result = co_await launch_checked_recipe(std::move(recipe).value(), ctx, std::move(created));
  end_activity(ctx.outbound, ctx.worker_id);
  co_return result;
}

std::string engine_image_path(std::string_view image) {
  // The digest goes first, then the tag. A colon starts a tag only behind the last slash; before
  // it, it belongs to a registry port. "Host:5000/Org/Engine:1.2@sha256:ab" gives
  // "host:5000/org/engine", and "host:5000/engine" stays whole.
  std::string_view path = image.substr(0, image.find('@'));
  const auto colon = path.rfind(':');
  const auto slash = path.rfind('/');
  if (colon != std::string_view::npos && (slash == std::string_view::npos || colon > slash)) path = path.substr(0, colon);
  return ascii_lower(path);
}

bool device_order_action_applies(const CudaDeviceOrderAction& action, std::string_view runtime_name,
                                 const std::optional<std::string>& engine_name, std::string_view docker_image) {
  // Every name but "process" counts as docker, in line with default_engine_runtime.
  const EngineRuntimeKind kind = runtime_name == "process" ? EngineRuntimeKind::Process : EngineRuntimeKind::Docker;
  if (std::find(action.runtimes.begin(), action.runtimes.end(), kind) == action.runtimes.end()) return false;
  const std::string path = engine_image_path(docker_image);
  for (const auto& family : action.engine_families) {
    if (family == "*") return true;
    const std::string f = ascii_lower(family);
    if (engine_name && ascii_lower(*engine_name) == f) return true;
    // A family may name the whole path or, in the loop below, exactly one of its parts. For
    // "host:5000/org/engine", both "engine" and "org" match, but "org/engine" and "eng" do not.
    if (path == f) return true;
    std::string_view rest = path;
    while (true) {
      auto slash = rest.find('/');
      // On the last part `slash` is npos, so substr takes all the rest; the comparison has to come
      // before the break or the image's own name would never be tested.
      if (rest.substr(0, slash) == f) return true;
      if (slash == std::string_view::npos) break;
      rest.remove_prefix(slash + 1);
    }
  }
  return false;
}

std::vector<std::string> launch_environment(const LaunchEnvironmentInputs& in) {
  std::vector<std::string> env;
  // The model is staged before the engine starts, so the engine is pointed at that cache and told
  // to stay offline; a missing file then fails at once without a download attempt.
  env.push_back("HF_HOME=" + in.engine_cache_root);
  env.emplace_back("HF_HUB_OFFLINE=1");
  env.emplace_back("TRANSFORMERS_OFFLINE=1");
  for (const auto& [k, v] : in.mapped_env) env.push_back(k + "=" + v);
  if (in.actions) {
    for (const auto& action : *in.actions) {
      const auto* order = std::get_if<CudaDeviceOrderAction>(&action);
      if (!order || !device_order_action_applies(*order, in.runtime_name, in.engine_name, in.docker_image)) continue;
      // Removes any earlier entry, including one from the argument map, so the variable appears
      // once even when several actions apply.
      std::erase_if(env, [](const std::string& e) { return e.starts_with("CUDA_DEVICE_ORDER="); });
      env.emplace_back(kDeviceOrderEntry);
    }
  }
  // Name and image are searched as one text; the space between them prevents a match that begins
  // in one and ends in the other. A reserve of 2 gives OLLAMA_GPU_OVERHEAD=2147483648, and without
  // a reserve nothing is added.
  if (in.reserved_per_gpu_gb > 0 &&
      ascii_lower(fmt::format("{} {}", in.engine_name.value_or(""), in.docker_image)).find("ollama") != std::string::npos)
    env.push_back(fmt::format("OLLAMA_GPU_OVERHEAD={}", gpu_overhead_bytes(in.reserved_per_gpu_gb)));
  return env;
}

// Settles the revision, gathers the snapshot's GGUF files into groups of shards, picks one group
// and returns the path of its first file as the engine will see it. Every failure comes back as
// text that names the repository.
Result<std::string, std::string> resolve_local_gguf_file(const std::string& host_root, const std::string& file_root,
                                                         const fetch::ModelRef& model) {
  const std::string& repo_id = model.hf_repo;
  const fs::path repo = cache::hub_dir(host_root) / cache::hub_repo_dir_name(repo_id);
  // The revision comes from the payload: it names a commit or a ref of this
  // repository, never a path, and its snapshot must lie inside the repository.
  std::string revision;
  const std::string given = model.revision ? strip_unicode_space(*model.revision) : std::string();
  if (!given.empty() && !cache::is_revision_or_ref_name(given)) {
    return Err{fmt::format("model {}: revision {} is neither a 40- or 64-hex commit id nor a ref name", repo_id,
                           quoted_literal(given))};
  }
  // A blank revision is turned into a failed lookup, so that it takes the same way as one that
  // cannot be resolved: on to the repository's own revision.
  auto asked = given.empty() ? Result<std::string, std::string>(Err{std::string()})
                             : cache::resolve_payload_revision(repo, given);
  if (asked && cache::snapshot_inside(repo, *asked)) {
    revision = std::move(asked).value();
  } else if (auto r = cache::resolve_repo_revision(repo)) {
    revision = *r;
  } else {
    return Err{fmt::format("model {} is not staged (no revision ref)", repo_id)};
  }
  // Checked for both ways: the fallback revision has not been tested yet, and it may point to a
  // snapshot that is not there.
  const auto inside = cache::snapshot_inside(repo, revision);
  if (!inside) return Err{fmt::format("model {} snapshot {} is missing from the cache", repo_id, revision)};
  const fs::path& snapshot = *inside;

  std::vector<std::string> files;
  cache::collect_gguf_weight_files(snapshot, std::nullopt, files);
  // Sorted, so that with zero-padded shard numbers the first file met for a group is its first
  // shard, and the order of names in error texts does not depend on the directory listing.
  std::sort(files.begin(), files.end());
  struct Group {
    std::string name;
    std::string first;
  };
  std::vector<Group> groups;
  // Files with one base name become one group, so a model split into three shards counts as a
  // single choice, not three.
  for (const auto& f : files) {
    std::string base = cache::gguf_shard_base_name(f);
    if (std::none_of(groups.begin(), groups.end(), [&](const Group& g) { return g.name == base; }))
      groups.push_back(Group{std::move(base), f});
  }
  std::vector<std::string> names;
  for (const auto& g : groups) names.push_back(g.name);

  // Points into `groups`, which must not grow from here on.
  const Group* chosen = nullptr;
  const std::string pin = model.gguf_file ? strip_unicode_space(*model.gguf_file) : std::string();
  if (!pin.empty()) {
    const std::string pin_base = cache::gguf_shard_base_name(pin);
    for (const auto& g : groups) {
      const std::string last = last_component(g.first);
      // The pin may be a path in the snapshot, a bare file name or any name with the same base
      // name. A pin on a later shard thus selects the whole set, and the path returned is still
      // that of its first file. If two folders hold the same file name, the first in sorted order
      // is taken.
      if (g.name == pin_base || g.first == pin || last == pin || cache::gguf_shard_base_name(last) == pin_base) {
        chosen = &g;
        break;
      }
    }
    if (!chosen)
      return Err{fmt::format("model {} does not stage the pinned GGUF file \"{}\"; staged: {}", repo_id, pin,
                             names.empty() ? std::string("none") : join(names, ", "))};
  } else if (groups.empty()) {
    return Err{fmt::format("model {} has no .gguf file in its staged snapshot — this engine loads a local GGUF file",
                           repo_id)};
  } else if (groups.size() > 1) {
    // Several groups and no pin is an error, because picking one would silently decide which
    // quantisation runs.
    return Err{fmt::format("model {} stages {} GGUF quantisations side by side ({}); pin the file to launch on the "
                           "recipe (gguf_file) or keep a single quantisation",
                           repo_id, groups.size(), join(names, ", "))};
  } else {
    chosen = &groups.front();
  }
  // Trailing slashes go, so "/cache/" gives "/cache/hub/..." and not a double slash.
  std::string root = file_root;
  while (!root.empty() && root.back() == '/') root.pop_back();
  return fmt::format("{}/hub/{}/snapshots/{}/{}", root, cache::hub_repo_dir_name(repo_id), revision, chosen->first);
}

std::optional<std::pair<std::uint16_t, LaunchPortGuard>> pick_launch_port(
    std::uint16_t start, const std::function<Result<void, std::string>(std::uint16_t)>& probe) {
  // Computed in 32 bits and capped at 65536: the range can include port 65535, and the counter can
  // step past it. A 16-bit counter would wrap to 0 and never end the loop.
  const std::uint32_t end = std::min<std::uint32_t>(static_cast<std::uint32_t>(start) + kPortsPerAttempt, 65536);
  for (std::uint32_t p = start; p < end; ++p) {
    const auto port = static_cast<std::uint16_t>(p);
    // Held first, so that a port another launch is starting an engine on is
    // never probed (and never handed out twice).
    auto hold = reserve_launch_port(port);
    if (!hold) continue;
    // A port that fails the probe is passed over, and its hold ends with this pass.
    if (!probe(port)) continue;
    // The hold travels with the port, so there is no gap in which another launch could reserve it.
    return std::make_pair(port, std::move(*hold));
  }
  return std::nullopt;
}

}  // namespace gpuz::launch
