// The `appcontainer` command module: the controller's hand on the node's host
// application container. Apply it, update it to a new release (with or without a
// database snapshot), prefetch a release image, and change the node manifest with
// the local models folder that follows from it. It keeps no state: every command
// reads the manifest afresh, and its slow work is one blocking-pool job.
#pragma once

#include "base/runtime.hpp"
#include "module.hpp"
#include "workloads/hostapp/apply.hpp"

#include <fmt/format.h>

#include <array>
#include <exception>
#include <filesystem>
#include <optional>
#include <string_view>

namespace gpuz::modules {

inline constexpr std::string_view kHostApplyCommand = "cmd:host_apply";
inline constexpr std::string_view kHostUpdateCommand = "cmd:host_update";
inline constexpr std::string_view kHostPrefetchCommand = "cmd:host_prefetch";
inline constexpr std::string_view kHostManifestCommand = "cmd:host_manifest";

// Makes the release image present: {"ok":true,"image","pulled"}; a pulled image's
// use is marked under the runtime directory. Blocking.
Result<Json, std::string> prefetch_release_image(const workloads::appcontainer::DockerCli& cli,
                                                 const std::filesystem::path& runtime_dir, const std::string& image);

// Patches the manifest under its lock, writes it, and remembers the primary model
// cache folder of the new layout as the local models folder:
// {"ok":true,"manifest": the public view}. Blocking.
Result<Json, std::string> persist_manifest_and_models_path(const std::filesystem::path& manifest_path,
                                                          const Json& patch);

// The slow part of a command, on the blocking pool: a failure text answers Failed,
// a job that ends abnormally answers "apply task panicked: {}" with its cause.
template <class Value, class F>
awaitable<Result<Value, ModuleError>> run_appcontainer_job(F job) {
  std::optional<Result<Value, std::string>> done;
  try {
    done.emplace(co_await blocking(std::move(job)));
  } catch (const std::exception& e) {
    co_return Err{ModuleError::failed(fmt::format("apply task panicked: {}", e.what()))};
  } catch (...) {
    co_return Err{ModuleError::failed("apply task panicked: unknown cause")};
  }
  if (!*done) co_return Err{ModuleError::failed(std::move(*done).error())};
  co_return Result<Value, ModuleError>(std::move(**done));
}

class AppContainerModule final : public Module {
 public:
  // The docker tool and the limits of the apply; the defaults are the daemon's.
  explicit AppContainerModule(workloads::appcontainer::ApplyOptions options = {}) : options_(std::move(options)) {}
  std::string_view name() const override { return "appcontainer"; }
  std::span<const std::string_view> commands() const override { return kCommands; }
  awaitable<ModuleResult> handle(std::string_view command, Json payload, const ModuleContext& ctx) const override;
  ModuleStatus status(const ModuleContext& ctx) const override;

 private:
  workloads::appcontainer::ApplyOptions options_;
  static constexpr std::array<std::string_view, 4> kCommands = {kHostApplyCommand, kHostUpdateCommand,
                                                                kHostPrefetchCommand, kHostManifestCommand};
};

}  // namespace gpuz::modules
