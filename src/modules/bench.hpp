// The `bench` command module: the controller starts inference benchmarks with
// "cmd:run_benchmark" and stops them with "cmd:cancel_benchmark" (one run) and
// "cmd:cancel_benchmark_session" (every session of a benchmark, waiting for their
// end). The command only checks the payload, claims the GPUs, registers the
// session and starts its task; the measuring is the benchmark pipeline's.
#pragma once

#include "benchmark/pipeline.hpp"
#include "benchmark/session.hpp"
#include "module.hpp"

#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace gpuz::modules {

inline constexpr std::string_view kBenchModuleName = "bench";
inline constexpr std::string_view kRunBenchmarkCommand = "cmd:run_benchmark";
inline constexpr std::string_view kCancelBenchmarkCommand = "cmd:cancel_benchmark";
inline constexpr std::string_view kCancelBenchmarkSessionCommand = "cmd:cancel_benchmark_session";

inline constexpr std::chrono::seconds kBenchShutdownDeadline{35};

// What a module's sessions run; tests hand in their own pipeline and deadline.
struct BenchModuleOptions {
  benchmark::BenchPipeline pipeline;  // none: the node's pipeline
  Clock::duration shutdown_deadline = kBenchShutdownDeadline;
};

class BenchModule final : public Module {
 public:
  // `signing_key` is the build's minisign key; without it the module is unavailable.
  explicit BenchModule(std::optional<std::string> signing_key, BenchModuleOptions options = {});

  std::string_view name() const override { return kBenchModuleName; }
  std::span<const std::string_view> commands() const override { return kCommands; }
  awaitable<ModuleResult> handle(std::string_view command, Json payload, const ModuleContext& ctx) const override;
  ModuleStatus status(const ModuleContext& ctx) const override;
  // Cancels every registered session and waits for their tasks, all of them
  // within one deadline; tasks still running then are left to end by themselves.
  awaitable<void> shutdown() const override;

 private:
  static constexpr std::array<std::string_view, 3> kCommands = {kRunBenchmarkCommand, kCancelBenchmarkCommand,
                                                                kCancelBenchmarkSessionCommand};

  std::optional<std::string> signing_key_;
  std::shared_ptr<benchmark::BenchRunRegistry> registry_ = std::make_shared<benchmark::BenchRunRegistry>();
  BenchModuleOptions options_;
};

}  // namespace gpuz::modules
