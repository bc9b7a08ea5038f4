/*
 * Carries out the controller's commands for the node's application container: apply, update,
 * prefetch an image and patch the manifest. The handler refuses everything in the process runtime,
 * then reads the manifest afresh for the command and hands the slow docker or file work to a job
 * whose result becomes the answer. Apply and update share one answer path, which may leave a proxy
 * drain running in the session's task group. A successful manifest patch also refreshes the model
 * inventory before it is answered.
 */
#include "modules/appcontainer.hpp"

#include "base/log.hpp"
#include "workloads/image_use.hpp"
#include "node/manifest.hpp"
#include "cache/config.hpp"
#include "cache/inventory.hpp"
#include "workloads/hostapp/proxy.hpp"
#include "cache/events.hpp"
#include "cache/startup_local_state.hpp"
#include "selfupdate/run.hpp"

#include <fmt/format.h>

#include <chrono>
#include <optional>

namespace gpuz::modules {

namespace {

constexpr std::string_view kAppcontainerModuleLog = "gpu_zorvane_worker::appcontainer";
constexpr std::string_view kHostAppProcessRuntimeRefusal = "host application and self-update unavailable in process runtime";
constexpr std::string_view kNoAppContainer = "no app container in manifest (this node runs GPU workloads only)";

// The manifest as a command sees it: one that cannot be read declares no
// application container.
std::optional<Manifest> app_manifest(const std::filesystem::path& path) {
  // A blank image counts the same as a missing manifest, so callers need to test only for an empty
  // optional.
  auto m = read_node_manifest(path);
  if (!m || !is_non_blank(m->image)) return std::nullopt;
  return std::move(m).value();
}

// The answer of an apply or update. A proxy generation it retired drains under
// a watch in the session's group; should the session end first, the next apply
// finishes the drain from the generation's time-stamped name.
ModuleResult apply_answer(Result<workloads::appcontainer::ApplyOutcome, ModuleError> r, const workloads::appcontainer::DockerCli& cli,
                          const ModuleContext& ctx) {
  if (!r) return Err{std::move(r).error()};
  // The drain is spawned, not awaited, so the answer goes out while the old proxy generation may
  // still be finishing its connections. Without a task group no watch is started and the answer is
  // unchanged.
  if (r->draining && ctx.tasks) {
    ctx.tasks->spawn("proxy-drain", workloads::proxycontainer::wait_proxy_drain(cli, *r->draining, r->drain_timeout));
  }
  return Json(std::move(r->result));
}

}  // namespace

// Answers with `pulled` false when the image is already there and true after a pull. Only a
// completed pull touches the use marker; the early return for a present image and a failed pull
// both leave it alone.
Result<Json, std::string> prefetch_release_image(const workloads::appcontainer::DockerCli& cli,
                                                 const std::filesystem::path& runtime_dir, const std::string& image) {
  Json answer = Json::object();
  answer["ok"] = true;
  answer["image"] = image;
  if (workloads::appcontainer::docker_image_present(cli, image)) {
    log::info(kAppcontainerModuleLog, "release image already present", {{"image", image}});
    answer["pulled"] = false;
    return answer;
  }
  const auto started = std::chrono::steady_clock::now();
  if (auto pulled = workloads::appcontainer::docker_cli_pull(cli, image); !pulled) {
    return Err{fmt::format("prefetch of {} failed: {}", image, pulled.error())};
  }
  // Whole seconds, rounded down: a pull of 2.9 s is logged as 2. The steady clock keeps a change
  // of the system time out of the figure.
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
  touch_image_use_marker(runtime_dir, image);
  log::info(kAppcontainerModuleLog, "release image prefetched", {{"image", image}, {"secs", secs.count()}});
  answer["pulled"] = true;
  return answer;
}

// Loads, patches and writes the manifest, then resolves the cache layout from the patched copy and
// saves its primary path in the local worker state. A failure before the write leaves the manifest
// file as it was. A failure after it does not roll the manifest back, which is why the last error
// text says the manifest was persisted.
Result<Json, std::string> persist_manifest_and_models_path(const std::filesystem::path& manifest_path,
                                                          const Json& patch) {
  const std::string path = manifest_path.string();
  // Held until the function returns, so that another holder of this lock cannot change the
  // manifest between the load and the write and have its change overwritten.
  auto lock = lock_node_manifest(manifest_path);
  if (!lock) return Err{fmt::format("cannot lock the manifest at {}: {}", path, lock.error().message())};
  auto loaded = load_node_manifest(manifest_path);
  if (!loaded) {
    // A missing file and an unreadable one get different errors because the operator's next step
    // differs: a local install in one case, an explicit reset in the other. Neither case creates a
    // manifest here.
    if (loaded.error().is_not_found()) {
      return Err{fmt::format("no manifest to patch at {} ({}); it is written locally at install", path,
                             loaded.error().message())};
    }
    return Err{fmt::format(
        "manifest is unreadable at {} ({}); regenerate it explicitly with: gpuz install --reset-manifest", path,
        loaded.error().message())};
  }
  Manifest m = std::move(loaded).value();
  if (auto patched = patch_node_manifest(m, patch); !patched) return Err{std::move(patched).error()};
  if (auto written = persist_node_manifest(m, manifest_path); !written) {
    return Err{fmt::format("cannot persist manifest at {}: {}", path, written.error().message())};
  }
  // A state that cannot be read counts as one without a remembered folder.
  auto remembered = cache::load_worker_state_at(manifest_path);
  std::optional<std::string> local = remembered ? std::move(remembered).value() : std::nullopt;
  // The remembered folder is an input to the layout, and the path that comes out is saved in turn,
  // so the state must be loaded before it is saved.
  const cache::CacheLayout layout = cache::resolve_cache_layout(m, local, true);
  if (auto saved = save_local_models_path(manifest_path, layout.primary.hostPath); !saved) {
    return Err{fmt::format("manifest persisted but local worker state could not save models path: {}",
                           saved.error().message())};
  }
  Json answer = Json::object();
  answer["ok"] = true;
  // The answer carries the public view rather than the manifest itself.
  answer["manifest"] = manifest_public_view(m);
  return answer;
}

awaitable<ModuleResult> AppContainerModule::handle(std::string_view command, Json payload,
                                                   const ModuleContext& ctx) const {
  // Tested before the manifest is read, so in the process runtime even an unknown command gets
  // this refusal.
  if (engine_runtime_name() == "process") co_return Err{ModuleError::unavailable(std::string(kHostAppProcessRuntimeRefusal))};
  const std::filesystem::path manifest_path = ctx.config.paths.manifest_path;
  const std::filesystem::path runtime_dir = ctx.config.paths.runtime_dir;
  auto read = [manifest_path] { return app_manifest(manifest_path); };
  // The file read runs through `blocking`, and its closure owns a copy of the path.
  std::optional<Manifest> manifest = co_await blocking(std::move(read));
  // The jobs below capture their own copy of these options, so they don't depend on this
  // coroutine's frame or on the module object.
  const workloads::appcontainer::ApplyOptions options = options_;

  if (command == kHostApplyCommand) {
    if (!manifest) co_return Err{ModuleError::failed(std::string(kNoAppContainer))};
    auto job = [m = std::move(*manifest), runtime_dir, options] {
      return workloads::appcontainer::apply_app_container_for_command(m, runtime_dir, options);
    };
    co_return apply_answer(co_await run_appcontainer_job<workloads::appcontainer::ApplyOutcome>(std::move(job)), options.cli, ctx);
  }

  if (command == kHostUpdateCommand) {
    if (!manifest) {
      // On a node without an application container this command updates the
      // worker itself.
      co_return co_await gpuz::selfupdate::run_release_self_update(ctx, std::move(payload));
    }
    // A missing key, a null value or a payload that is not an object all keep the snapshot on;
    // only an explicit false turns it off. Another type, such as the string "false", is refused
    // instead of falling back to the default.
    bool snapshot = true;
    if (payload.is_object()) {
      if (auto it = payload.find("snapshotDatabase"); it != payload.end() && !it->is_null()) {
        if (!it->is_boolean()) {
          auto shown = json::dump_compact(*it);
          co_return Err{ModuleError::bad_payload(fmt::format("cmd:host_update snapshotDatabase must be a boolean, not {}",
                                                             shown ? *shown : it->dump()))};
        }
        snapshot = it->get<bool>();
      }
    }
    const auto mode = snapshot ? workloads::appcontainer::ApplyMode::UpdateWithSnapshot : workloads::appcontainer::ApplyMode::UpdateNoSnapshot;
    auto job = [m = std::move(*manifest), runtime_dir, options,
                mode]() -> Result<workloads::appcontainer::ApplyOutcome, std::string> {
      // The release is pulled even when an image of that name is present: the
      // tag may have moved.
      if (auto pulled = workloads::appcontainer::docker_cli_pull(options.cli, m.image); !pulled) return Err{pulled.error()};
      // The probe refers to the job's own copy of the options, so it must not outlive the job; it
      // is used in the call just below.
      workloads::appcontainer::HealthProbe probe = [&options](const Manifest& mf, const std::string& container) {
        return workloads::appcontainer::probe_worker_container_health(options.cli, mf, container, options.health);
      };
      return workloads::appcontainer::apply_app_container(m, runtime_dir, mode, probe, options);
    };
    co_return apply_answer(co_await run_appcontainer_job<workloads::appcontainer::ApplyOutcome>(std::move(job)), options.cli, ctx);
  }

  if (command == kHostPrefetchCommand) {
    if (!manifest) co_return Err{ModuleError::failed(std::string(kNoAppContainer))};
    std::string image;
    if (payload.is_object()) {
      // An image that is missing or not a string leaves the text empty and gets the same error as
      // an empty one.
      if (auto it = payload.find("image"); it != payload.end() && it->is_string()) image = it->get<std::string>();
    }
    if (image.empty()) co_return Err{ModuleError::bad_payload("cmd:host_prefetch requires an image")};
    // The reference becomes an argument of the docker tool: one that begins with
    // "-" would be read as an option of it.
    if (image.starts_with('-')) {
      co_return Err{ModuleError::bad_payload("cmd:host_prefetch image must not begin with '-'")};
    }
    auto job = [cli = options.cli, runtime_dir, image] { return prefetch_release_image(cli, runtime_dir, image); };
    co_return co_await run_appcontainer_job<Json>(std::move(job));
  }

  if (command == kHostManifestCommand) {
    if (!payload.is_object() || !payload.contains("patch")) {
      co_return Err{ModuleError::failed("cmd:host_manifest requires a 'patch' object")};
    }
    auto job = [manifest_path, patch = payload["patch"]] {
      return persist_manifest_and_models_path(manifest_path, patch);
    };
    ModuleResult answer = co_await run_appcontainer_job<Json>(std::move(job));
    // The new cache disks change what the model inventory lists.
    if (answer) {
      const cache::CacheLayout layout = co_await cache::primary_cache_layout(manifest_path);
      co_await cache::refresh_model_inventory(layout);
    }
    co_return answer;
  }

  co_return Err{ModuleError::owns_no_command(name(), command)};
}

// Reads the manifest on the calling thread at each call, so the text follows the file without a
// restart. A node without an application container still reports true, as the update command works
// there too.
ModuleStatus AppContainerModule::status(const ModuleContext& ctx) const {
  if (engine_runtime_name() == "process") {
    return ModuleStatus{name(), false, "host application controls unavailable in process runtime"};
  }
  const bool configured = app_manifest(ctx.config.paths.manifest_path).has_value();
  return ModuleStatus{name(), true, configured ? "app container configured" : "inert (no app container in manifest)"};
}

}  // namespace gpuz::modules
