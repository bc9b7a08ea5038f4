// A benchmark session from its start signal to its end: the session's facts
// (the first GPU's clocks and power, the PCIe pre-check, the CPU cores), the
// prompt corpora of its runs, one engine launch through "cmd:launch_recipe",
// every run measured in order against that engine, and the engine stopped and
// removed at the end. Every run of the payload gets exactly one
// "worker:benchmark_complete".
#pragma once

#include "base/result.hpp"
#include "benchmark/engine.hpp"
#include "benchmark/harness.hpp"
#include "benchmark/live_sessions.hpp"
#include "benchmark/payloads.hpp"
#include "benchmark/run/side_tasks.hpp"
#include "benchmark/session.hpp"
#include "launch/runtime.hpp"
#include "module.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace gpuz::benchmark {

// The engine launch a session makes: "cmd:launch_recipe" with this payload, as
// the staging commands answer it, telling `created` each container it makes as
// soon as Docker created it.
using BenchLaunch =
    std::function<awaitable<ModuleResult>(Json payload, const ModuleContext& ctx, launch::EngineCreated created)>;
// The node's own launch entry point, the one "cmd:launch_recipe" reaches.
BenchLaunch node_bench_launch();

inline constexpr std::chrono::seconds kBenchSettlePause{5};
// The harness's own phases reach the controller at most once per interval (the
// latest of them): a harness may print thousands of lines a second.
inline constexpr std::chrono::milliseconds kBenchHarnessProgressInterval{250};

// What a pipeline reaches outside itself; tests shorten the waits and hand in
// their own launch.
struct BenchPipelineOptions {
  BenchLaunch launch = node_bench_launch();
  BenchDockerConnect docker = local_bench_docker();
  Clock::duration engine_watch_period = kBenchEngineWatchPeriod;
  Clock::duration settle_pause = kBenchSettlePause;
  Clock::duration progress_period = std::chrono::seconds(30);
  // Whether the launch answers with a process workload of this node rather than a
  // container; the node's engine runtime decides by default.
  std::optional<bool> process_runtime;
  // "GPUZ_BENCH_PCIE_PROBE" by default.
  std::optional<bool> pcie_probe;
  // Where the harness comes from; the node's sources and the session's signing
  // key by default.
  std::optional<HarnessRequest> harness;
  // Where prompt corpora lie; the node's roots by default.
  std::optional<std::vector<std::filesystem::path>> corpus_roots;
  Clock::duration harness_progress_interval = kBenchHarnessProgressInterval;
  // Where the session is listed for the end of the process; the process's book by
  // default.
  std::shared_ptr<BenchSessionBook> sessions;
};

// Everything one session owns.
struct BenchSessionInputs {
  RunBenchmarkPayload payload;
  std::optional<std::string> signing_key;
  std::shared_ptr<const ModuleContext> ctx;
  std::shared_ptr<BenchSessionControl> control;
};

// `run_benchmark_pipeline`: its results leave only as events and error reports.
awaitable<void> run_benchmark_pipeline(BenchSessionInputs in, BenchPipelineOptions opts = {});

// The pipeline a session task runs; the bench module hands in its own in tests.
using BenchPipeline = std::function<awaitable<void>(BenchSessionInputs)>;

// `run_benchmark_session`: waits for the start signal (none: ends, the claim
// released), runs `pipeline`, removes its registry entry, sets done and wakes the
// waiters, and releases the GPU claim.
awaitable<void> run_benchmark_session(BenchSessionInputs in, BenchGpuClaim claim,
                                      std::shared_ptr<BenchRunRegistry> registry, std::shared_ptr<BenchSessionDone> done,
                                      BenchStartSignal::Receiver start, std::int64_t session_key,
                                      BenchPipeline pipeline);

// The API port of a launch answer: a number from 1 to 65535; anything else
// (missing, not a whole number, 0, beyond 16 bits) is no port.
std::optional<std::uint16_t> launch_answer_port(const Json& answer);

// The "cmd:launch_recipe" payload of a session.
Json bench_launch_payload(const RunBenchmarkPayload& payload);

}  // namespace gpuz::benchmark
