// The GPU sampler's state and the records the monitor sends: change events of the
// GPU library, throttling and temperature bands, timeline samples, and the JSON
// forms of statistics and health samples. Everything here is free of I/O so that
// the sequences can be driven cycle by cycle.
#pragma once

#include "monitor/engine_metrics.hpp"
#include "module/envelope.hpp"
#include "gpu/gpu_backend.hpp"
#include "host/host_facts.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace gpuz::modules::monitor {

enum class TemperatureBand { Normal, Hot, Critical };
std::string_view temperature_band_name(TemperatureBand b);
// Entered at 80 and 90, left below 77 and 87; a temperature that is not a number
// changes nothing.
TemperatureBand next_temperature_band(TemperatureBand current, double t);

struct GpuTimelineSample {
  std::uint64_t ts = 0;
  std::uint32_t gpu_index = 0;
  double util = 0;
  double util_mem = 0;
  std::uint64_t vram_used = 0;
  bool ours = false;
  double temp = 0;
  double power = 0;
  double power_limit = 0;
  std::optional<std::uint32_t> clock_sm;
  std::uint64_t throttle_bits = 0;
};
Json gpu_timeline_sample_to_json(const GpuTimelineSample& s);

struct GpuEvent {
  std::optional<std::uint32_t> gpu_index;
  std::string kind;
  std::optional<std::vector<std::string>> reasons;
  std::optional<std::string> band;
  std::optional<double> temp;
  std::optional<std::string> error;
};
// The "worker:gpu_event" payload; optional keys are left out when they hold nothing.
Json gpu_event_payload(std::string_view node_id, const GpuEvent& e, std::uint64_t at);

struct SamplerState {
  std::optional<std::string> last_backend_error;
  std::map<std::uint32_t, bool> throttled;
  std::map<std::uint32_t, TemperatureBand> bands;
  std::vector<GpuTimelineSample> pending;
  std::vector<EngineSample> pending_engine;
  std::uint32_t cycle = 0;
};

// Inline cycles between two timelines: one minute at a five-second period.
inline constexpr std::uint32_t kTimelineEveryCycles = 12;

// Records the GPU library's current error; an event when it differs from the last.
std::optional<GpuEvent> note_backend_state(SamplerState& st, std::optional<std::string> current_error);

// One cycle's readings: the throttle and band events in order (per GPU its throttle
// event before its band event) and a timeline sample per GPU appended to the state.
std::vector<GpuEvent> note_gpu_readings(SamplerState& st, std::uint64_t cycle_ms, const std::vector<gpu::GpuStats>& stats,
                                        const std::vector<gpu::GpuThrottleSample>& throttle,
                                        const std::set<std::uint32_t>& owned);

struct TimelineBatch {
  std::vector<GpuTimelineSample> samples;
  std::vector<EngineSample> engine;
  std::vector<std::uint32_t> indices;  // distinct GPU indices of the samples, ascending
};
// On every twelfth cycle with something pending: the pending lists, taken out of
// the state.
std::optional<TimelineBatch> take_timeline_batch(SamplerState& st);

Json gpu_timeline_payload(std::string_view node_id, const TimelineBatch& batch,
                          const std::vector<gpu::GpuHealthSample>& health, const HostMemory& memory,
                          std::uint64_t resources_sampled_at);

// Adds "health" with one object per sample, in the order given.
void serialize_gpu_health_sample(Json& obj, const std::vector<gpu::GpuHealthSample>& samples);
// Adds "gpus" with one object per entry, in list order.
void serialize_gpu_stats(Json& obj, const std::vector<gpu::GpuStats>& stats);

// Completes statistics with their throttle samples (a later sample of one index
// replaces an earlier one): reasons, the SM clock when the sample has one, and the
// sample time; `zero_time_too` also writes a sample time of 0.
void apply_throttle_samples(std::vector<gpu::GpuStats>& stats, const std::vector<gpu::GpuThrottleSample>& samples,
                            bool zero_time_too);

}  // namespace gpuz::modules::monitor
