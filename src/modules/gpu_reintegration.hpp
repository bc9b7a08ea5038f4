// The `gpu_reintegration` command module: lets the controller exercise a GPU
// before it returns to service. It starts a timed torture test on one GPU, cancels
// it, and sets the group of GPUs that burn in the background. The tests run on
// threads of their own and report through their own events; the module keeps the
// registries of what it started, one set per controller session, and its shutdown
// stops and joins all of it.
#pragma once

#include "base/thread.hpp"
#include "module.hpp"
#include "reintegration/environment.hpp"

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace gpuz::modules {

inline constexpr std::string_view kGpuTortureStartCommand = "cmd:gpu_torture_start";
inline constexpr std::string_view kGpuTortureCancelCommand = "cmd:gpu_torture_cancel";
inline constexpr std::string_view kGpuBurnInCommand = "cmd:gpu_burn_in";

inline constexpr std::size_t kMaxGpuUuidBytes = 128;
inline constexpr std::size_t kMaxBurnInGpus = 64;
// Every refusal because the GPU is busy begins with this.
inline constexpr std::string_view kGpuBusyPrefix = "gpu_busy: ";
// Claims of the GPU tests begin with the test environment's prefix, then
// "{kind}-{uuid}-{n}".
inline constexpr std::string_view kTortureClaimKind = "torture";
inline constexpr std::string_view kBurnInClaimKind = "burn-in";

// Starts one named test thread, or gives the system's reason why not.
using NamedThreadStarter = std::function<Result<JoinableThread, std::string>(std::function<void()>, std::string)>;

struct GpuReintegrationOptions {
  // Builds the test environment from the first command's context that needs it;
  // by default over the session's GPU backend and the process's CUDA driver. Null
  // when the session has no GPU backend.
  std::function<std::shared_ptr<reintegration::ReintegrationEnv>(const ModuleContext&)> make_env;
  // How the "gpu-torture" and "gpu-burn-in" threads are started.
  NamedThreadStarter start_thread;
  // How long a torture start waits for the burn-in of its GPU to close its
  // session, and how often it looks.
  std::chrono::milliseconds burn_in_release_limit{3000};
  std::chrono::milliseconds burn_in_release_poll{50};
};

class GpuReintegrationModule final : public Module {
 public:
  explicit GpuReintegrationModule(GpuReintegrationOptions options = {});
  ~GpuReintegrationModule() override;

  std::string_view name() const override { return "gpu_reintegration"; }
  std::span<const std::string_view> commands() const override { return kCommands; }
  awaitable<ModuleResult> handle(std::string_view command, Json payload, const ModuleContext& ctx) const override;
  // Available while the GPU backend can count its devices. The CUDA driver is not
  // asked here: a node without it shows that when a test opens its session.
  ModuleStatus status(const ModuleContext& ctx) const override;
  // Cancels every test and burn-in and waits, on the blocking pool, until their
  // threads have ended; torture tests still send their result.
  awaitable<void> shutdown() const override;

  struct State;

 private:
  static constexpr std::array<std::string_view, 3> kCommands = {kGpuTortureStartCommand, kGpuTortureCancelCommand,
                                                                kGpuBurnInCommand};
  std::shared_ptr<State> s_;
};

}  // namespace gpuz::modules
