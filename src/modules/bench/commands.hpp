// The three bench commands over the connection's run registry.
#pragma once

#include "benchmark/pipeline.hpp"
#include "benchmark/session.hpp"
#include "module.hpp"

#include <memory>
#include <optional>
#include <string>

namespace gpuz::modules::bench {

inline constexpr std::string_view kBenchLogTarget = "gpu_zorvane_worker::modules::bench";

// Checks the payload, claims its GPUs, starts the session task in the link's
// group (the session's when there is none) and registers it.
ModuleResult run_benchmark(std::string_view command, Json payload, const ModuleContext& ctx,
                           const std::optional<std::string>& signing_key,
                           const std::shared_ptr<benchmark::BenchRunRegistry>& registry,
                           const benchmark::BenchPipeline& pipeline);

// Marks the run cancelled in every session that holds it; does not wait.
ModuleResult cancel_benchmark(std::string_view command, const Json& payload, benchmark::BenchRunRegistry& registry);

// Cancels every session measuring the benchmark and waits for each to end.
awaitable<ModuleResult> cancel_benchmark_session(std::string_view command, Json payload,
                                                 std::shared_ptr<benchmark::BenchRunRegistry> registry);

// Empties the registry, cancels every session it held and waits for their tasks
// until `deadline`.
awaitable<void> shut_down_sessions(benchmark::BenchRunRegistry& registry, Clock::duration deadline);

}  // namespace gpuz::modules::bench
