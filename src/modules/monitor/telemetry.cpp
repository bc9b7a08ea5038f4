/*
 * Turns raw GPU readings into change events, timeline samples and JSON. SamplerState carries the
 * memory between cycles: each new reading is compared with the stored error, throttle flag or
 * temperature band, and an event arises only from a difference. Samples are appended in every
 * cycle and handed over in one batch when the cycle counter reaches a multiple of twelve. The
 * caller advances that counter and sends what is returned; nothing here waits or sends.
 */
#include "modules/monitor/telemetry.hpp"

#include <cmath>

namespace gpuz::modules::monitor {

namespace {

// Non-finite floats travel as null.
Json number(double v) { return std::isfinite(v) ? Json(v) : Json(nullptr); }

// The map points into `s`, which must outlive it and must not be resized meanwhile.
std::map<std::uint32_t, const gpu::GpuThrottleSample*> index_samples(const std::vector<gpu::GpuThrottleSample>& s) {
  std::map<std::uint32_t, const gpu::GpuThrottleSample*> by_index;
  for (const auto& x : s) by_index[x.gpu_index] = &x;
  return by_index;
}

}  // namespace

std::string_view temperature_band_name(TemperatureBand b) {
  switch (b) {
    case TemperatureBand::Hot:
      return "hot";
    case TemperatureBand::Critical:
      return "critical";
    case TemperatureBand::Normal:
      break;
  }
  return "normal";
}

// The gap between entering and leaving a band keeps a temperature near a limit from causing an
// event each cycle. From Normal, the readings 81, 78, 76 give Hot, Hot, Normal; from Critical, 88
// stays, 86 gives Hot and 76 goes straight to Normal.
TemperatureBand next_temperature_band(TemperatureBand current, double t) {
  // Every comparison with NaN is false, so without this check a missing reading would drop
  // Critical to Normal.
  if (std::isnan(t)) return current;
  switch (current) {
    case TemperatureBand::Normal:
      if (t >= 90) return TemperatureBand::Critical;
      if (t >= 80) return TemperatureBand::Hot;
      return TemperatureBand::Normal;
    case TemperatureBand::Hot:
      if (t >= 90) return TemperatureBand::Critical;
      if (t < 77) return TemperatureBand::Normal;
      return TemperatureBand::Hot;
    case TemperatureBand::Critical:
      if (t >= 87) return TemperatureBand::Critical;
      if (t >= 77) return TemperatureBand::Hot;
      return TemperatureBand::Normal;
  }
  return current;
}

Json gpu_timeline_sample_to_json(const GpuTimelineSample& s) {
  Json j;
  j["ts"] = s.ts;
  j["gpuIndex"] = s.gpu_index;
  j["util"] = number(s.util);
  j["utilMem"] = number(s.util_mem);
  j["vramUsed"] = s.vram_used;
  j["ours"] = s.ours;
  j["temp"] = number(s.temp);
  j["power"] = number(s.power);
  j["powerLimit"] = number(s.power_limit);
  j["clockSm"] = s.clock_sm ? Json(*s.clock_sm) : Json(nullptr);
  j["throttleBits"] = s.throttle_bits;
  return j;
}

Json gpu_event_payload(std::string_view node_id, const GpuEvent& e, std::uint64_t at) {
  Json j;
  j["nodeId"] = node_id;
  // Always present: null marks an event of the GPU library as a whole, not of one GPU.
  j["gpuIndex"] = e.gpu_index ? Json(*e.gpu_index) : Json(nullptr);
  j["kind"] = e.kind;
  if (e.reasons) j["reasons"] = *e.reasons;
  if (e.band) j["band"] = *e.band;
  if (e.temp) j["temp"] = number(*e.temp);
  if (e.error) j["error"] = *e.error;
  j["at"] = at;
  return j;
}

std::optional<GpuEvent> note_backend_state(SamplerState& st, std::optional<std::string> current_error) {
  // The state starts without an error, so a healthy first cycle is silent. A changed error text
  // counts as a new error, with no cleared event in between.
  if (current_error == st.last_backend_error) return std::nullopt;
  GpuEvent e;
  if (current_error) {
    e.kind = "gpu_error";
    e.error = *current_error;
  } else {
    e.kind = "gpu_error_cleared";
  }
  // Moved only after the event has copied the text.
  st.last_backend_error = std::move(current_error);
  return e;
}

std::vector<GpuEvent> note_gpu_readings(SamplerState& st, std::uint64_t cycle_ms, const std::vector<gpu::GpuStats>& stats,
                                        const std::vector<gpu::GpuThrottleSample>& throttle,
                                        const std::set<std::uint32_t>& owned) {
  std::vector<GpuEvent> events;
  auto by_index = index_samples(throttle);
  static const std::vector<std::string> kNoReasons;
  for (const auto& g : stats) {
    auto it = by_index.find(g.index);
    const gpu::GpuThrottleSample* sample = it == by_index.end() ? nullptr : it->second;
    if (sample) by_index.erase(it);  // each sample serves one entry
    // Both branches are lvalues of one type, so this binds without a copy. A GPU without a sample
    // has no reasons and counts as not throttled.
    const std::vector<std::string>& reasons = sample ? sample->reasons : kNoReasons;

    // Only the switch between throttled and not throttled is news; a change of
    // reasons while throttled is not.
    bool throttled = !reasons.empty();
    auto flag = st.throttled.find(g.index);
    // A GPU with no flag yet counts as not throttled: it gives an event if first seen throttled
    // and otherwise none.
    if ((flag != st.throttled.end() && flag->second != throttled) || (flag == st.throttled.end() && throttled)) {
      GpuEvent e;
      e.gpu_index = g.index;
      e.kind = throttled ? "throttle_start" : "throttle_end";
      // For "throttle_end" this is an empty list, which still appears in the payload as "reasons":
      // [].
      e.reasons = reasons;
      events.push_back(std::move(e));
      st.throttled[g.index] = throttled;
    }

    auto band_it = st.bands.find(g.index);
    // An unseen GPU starts from Normal, so a first reading of 91 gives a single "critical" event.
    TemperatureBand previous = band_it == st.bands.end() ? TemperatureBand::Normal : band_it->second;
    TemperatureBand band = next_temperature_band(previous, g.temperature);
    if (band != previous) {
      GpuEvent e;
      e.gpu_index = g.index;
      e.kind = "temp_band";
      e.band = std::string(temperature_band_name(band));
      e.temp = g.temperature;
      events.push_back(std::move(e));
      st.bands[g.index] = band;
    }

    GpuTimelineSample s;
    s.ts = cycle_ms;
    s.gpu_index = g.index;
    s.util = g.utilization;
    s.util_mem = g.utilization_memory;
    s.vram_used = g.vram_used;
    s.ours = owned.contains(g.index);
    s.temp = g.temperature;
    s.power = g.power_draw;
    s.power_limit = g.power_limit;
    // The clock read with the throttle sample is preferred; the one from the statistics is the
    // fallback.
    s.clock_sm = sample && sample->sm_clock_mhz ? sample->sm_clock_mhz : g.clock_sm_mhz;
    s.throttle_bits = gpu::throttle_reason_bits(reasons);
    st.pending.push_back(s);
  }
  return events;
}

std::optional<TimelineBatch> take_timeline_batch(SamplerState& st) {
  // Samples keep gathering in between: two GPUs read in all twelve cycles give 24 samples and the
  // indices 0 and 1.
  if (st.cycle % kTimelineEveryCycles != 0) return std::nullopt;
  if (st.pending.empty() && st.pending_engine.empty()) return std::nullopt;
  TimelineBatch b;
  std::set<std::uint32_t> indices;
  for (const auto& s : st.pending) indices.insert(s.gpu_index);
  b.indices.assign(indices.begin(), indices.end());
  b.samples = std::move(st.pending);
  b.engine = std::move(st.pending_engine);
  // A moved-from vector has no guaranteed content, so clearing makes sure the next minute starts
  // empty.
  st.pending.clear();
  st.pending_engine.clear();
  return b;
}

Json gpu_timeline_payload(std::string_view node_id, const TimelineBatch& batch,
                          const std::vector<gpu::GpuHealthSample>& health, const HostMemory& memory,
                          std::uint64_t resources_sampled_at) {
  Json j;
  j["nodeId"] = node_id;
  auto samples = Json::array();
  for (const auto& s : batch.samples) samples.push_back(gpu_timeline_sample_to_json(s));
  j["samples"] = std::move(samples);
  serialize_engine_samples(j, batch.engine);
  // The key is left out when there is no health sample, whereas a crash diagnostic calls the
  // serializer regardless and may carry an empty list.
  if (!health.empty()) serialize_gpu_health_sample(j, health);
  j["ramUsedGb"] = number(memory.used_gb);
  j["ramFreeGb"] = number(memory.free_gb);
  j["resourcesSampledAt"] = resources_sampled_at;
  return j;
}

void serialize_gpu_health_sample(Json& obj, const std::vector<gpu::GpuHealthSample>& samples) {
  auto arr = Json::array();
  for (const auto& s : samples) arr.push_back(gpu::gpu_health_sample_to_json(s));
  obj["health"] = std::move(arr);
}

void serialize_gpu_stats(Json& obj, const std::vector<gpu::GpuStats>& stats) {
  auto arr = Json::array();
  for (const auto& s : stats) {
    auto j = gpu::gpu_stats_to_json(s);
    for (const char* k : {"utilization", "utilization_memory", "temperature", "power_draw", "power_limit"}) {
      // Integers and nulls pass untouched; only a float that is NaN or infinite is replaced.
      if (j[k].is_number_float() && !std::isfinite(j[k].get<double>())) j[k] = nullptr;
    }
    arr.push_back(std::move(j));
  }
  obj["gpus"] = std::move(arr);
}

void apply_throttle_samples(std::vector<gpu::GpuStats>& stats, const std::vector<gpu::GpuThrottleSample>& samples,
                            bool zero_time_too) {
  auto by_index = index_samples(samples);
  for (auto& g : stats) {
    auto it = by_index.find(g.index);
    // An entry without a sample keeps the values it came with.
    if (it == by_index.end()) continue;
    const auto& s = *it->second;
    g.throttle_reasons = s.reasons;
    if (s.sm_clock_mhz) g.clock_sm_mhz = s.sm_clock_mhz;
    // With `zero_time_too` off, a sample time of 0 leaves the entry's own `throttle_at` in place,
    // while the reasons above are replaced either way.
    if (zero_time_too || s.sampled_at > 0) g.throttle_at = s.sampled_at;
  }
}

}  // namespace gpuz::modules::monitor
