// The monitor's background tasks. Each takes what it needs from the session and
// its periods as parameters, so tests run them with short periods.
#pragma once

#include "base/runtime.hpp"
#include "base/sync.hpp"
#include "monitor/engine_metrics.hpp"
#include "gpu/async_gpu_backend.hpp"
#include "modules/monitor/telemetry.hpp"
#include "module/outbound.hpp"

#include <chrono>
#include <memory>
#include <string>

namespace gpuz::modules::monitor {

using namespace std::chrono_literals;

// What every monitor task works with: the node id of its events, the GPU backend
// and the session's outbound queue.
struct MonitorLink {
  std::string node_id;
  std::shared_ptr<const gpu::AsyncGpuBackend> gpu;
  OutboundSender out;
};

inline constexpr Clock::duration kSamplerPeriod = 5s;
inline constexpr Clock::duration kLivePeriod = 2s;
inline constexpr Clock::duration kHeartbeatPeriod = 10s;
inline constexpr Clock::duration kDrainPeriod = 30s;

// One sampler cycle: backend state, GPU readings and their events, the engine pass
// and, every twelfth cycle, the timeline.
awaitable<void> run_sampler_cycle(SamplerState& st, const MonitorLink& link, const EngineMetricsFetch& fetch);

awaitable<void> run_gpu_sampler(MonitorLink link, EngineMetricsFetch fetch, Clock::duration period = kSamplerPeriod);
// Ends at its first tick after the outbound queue closed, without sending.
awaitable<void> run_gpu_stats_sender(MonitorLink link, Clock::duration period = kLivePeriod);
awaitable<void> run_heartbeat_sender(MonitorLink link, Clock::duration period = kHeartbeatPeriod);
awaitable<void> run_error_report_sender(MonitorLink link, Clock::duration period = kDrainPeriod);

void remember_device_count(const gpu::GpuResult<std::uint32_t>& count);

// The "worker:gpu_stats" payload of one live tick.
awaitable<Json> live_stats_payload(const MonitorLink& link);

}  // namespace gpuz::modules::monitor
