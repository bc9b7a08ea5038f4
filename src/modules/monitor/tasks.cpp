/*
 * Runs the monitor's periodic loops: sampling, live statistics, heartbeat and error-report drain.
 * Each loop does its work at once and then waits for the next planned time. The sampler passes
 * backend readings through the state kept in SamplerState, sends the resulting events directly and
 * lets samples pile up until a timeline is due. Only the live sender looks for a closed queue and
 * returns; the other loops have no exit of their own.
 */
#include "modules/monitor/tasks.hpp"

#include "base/clock.hpp"
#include "workloads/container_census.hpp"
#include "cache/events.hpp"
#include "error/error_reports.hpp"
#include "modules/monitor/reports.hpp"
#include "workloads/workload_gpus.hpp"

#include <mutex>

namespace gpuz::modules::monitor {

namespace {

// Waits until `next`; a cycle that fell behind runs at once, so missed cycles
// follow back to back.
awaitable<void> wait_until(Clock::time_point next) {
  auto d = next - Clock::now();
  if (d > Clock::duration::zero()) co_await sleep_for(d);
}

std::vector<std::uint32_t> indices_of(const std::vector<gpu::GpuStats>& stats) {
  std::vector<std::uint32_t> out;
  out.reserve(stats.size());
  for (const auto& s : stats) out.push_back(s.index);
  return out;
}

void send_event(const MonitorLink& link, const GpuEvent& e) {
  link.out.offer(make_event("worker:gpu_event", gpu_event_payload(link.node_id, e, epoch_millis_now())));
}

}  // namespace

awaitable<void> run_sampler_cycle(SamplerState& st, const MonitorLink& link, const EngineMetricsFetch& fetch) {
  // Counted before anything else, so the first cycle is 1 and the first timeline falls in cycle
  // 12, not at the start.
  ++st.cycle;
  const std::uint64_t now = epoch_millis_now();

  // The count itself is not used; the call serves as a probe whose error text is compared with the
  // last one.
  auto count = co_await link.gpu->device_count();
  std::optional<std::string> error;
  if (!count) error = count.error();
  if (auto e = note_backend_state(st, std::move(error))) send_event(link, *e);

  auto stats_r = co_await link.gpu->gpu_stats();
  std::vector<gpu::GpuStats> stats;
  if (stats_r) stats = std::move(stats_r).value();
  // Without readings the throttle flags and bands stay as they were, so a failed read neither
  // starts nor ends anything. The engine pass below runs all the same.
  if (!stats.empty()) {
    auto owned = collect_owned_gpus();
    auto throttle_r = co_await link.gpu->throttle_samples(indices_of(stats));
    std::vector<gpu::GpuThrottleSample> throttle;
    if (throttle_r) throttle = std::move(throttle_r).value();
    for (const auto& e : note_gpu_readings(st, now, stats, throttle, owned)) send_event(link, e);
  }

  auto engine = co_await run_engine_metrics_pass(now, fetch);
  st.pending_engine.insert(st.pending_engine.end(), std::make_move_iterator(engine.begin()),
                           std::make_move_iterator(engine.end()));

  // The batch has already left the state here, so samples of a timeline the queue drops are not
  // sent again.
  if (auto batch = take_timeline_batch(st)) {
    auto memory = co_await blocking([] { return read_host_memory(); });
    auto health_r = co_await link.gpu->health_samples(batch->indices);
    std::vector<gpu::GpuHealthSample> health;
    if (health_r) health = std::move(health_r).value();
    link.out.offer(make_event("worker:gpu_timeline",
                              gpu_timeline_payload(link.node_id, *batch, health, memory, epoch_millis_now())));
  }
}

awaitable<void> run_gpu_sampler(MonitorLink link, EngineMetricsFetch fetch, Clock::duration period) {
  SamplerState st;
  auto next = Clock::now();
  for (;;) {
    co_await run_sampler_cycle(st, link, fetch);
    // Counted from the planned time, not from now, so the cycles do not drift. If the first of 5 s
    // cycles takes 12 s, those planned for 5 s and 10 s follow at once and the next waits for 15
    // s.
    next += period;
    co_await wait_until(next);
  }
}

awaitable<Json> live_stats_payload(const MonitorLink& link) {
  auto stats_r = co_await link.gpu->gpu_stats();
  std::vector<gpu::GpuStats> stats;
  // Failed statistics still give a payload, with an empty "gpus" list.
  if (stats_r) stats = std::move(stats_r).value();
  auto owned = collect_owned_gpus();
  for (auto& s : stats) s.ours = owned.contains(s.index);
  auto throttle = co_await link.gpu->throttle_samples(indices_of(stats));
  if (throttle) apply_throttle_samples(stats, throttle.value(), false);
  Json j;
  j["nodeId"] = link.node_id;
  serialize_gpu_stats(j, stats);
  // Reads the latest engine samples without running a pass; the sampler cycle does that.
  serialize_engine_samples(j, latest_engine_samples());
  co_return j;
}

awaitable<void> run_gpu_stats_sender(MonitorLink link, Clock::duration period) {
  auto next = Clock::now();
  for (;;) {
    if (link.out.closed()) co_return;
    auto payload = co_await live_stats_payload(link);
    link.out.offer(make_event("worker:gpu_stats", std::move(payload)));
    next += period;
    co_await wait_until(next);
  }
}

awaitable<void> run_heartbeat_sender(MonitorLink link, Clock::duration period) {
  std::uint64_t seq = 0;
  auto next = Clock::now();
  for (;;) {
    auto count = co_await link.gpu->device_count();
      std::optional<std::string> gpu_error;
    // A failing GPU library does not hold back the heartbeat; its error text travels in
    // "gpuError".
    if (!count) gpu_error = count.error();
    auto census = snapshot_container_census();
    // Every built heartbeat consumes its number, also one the full queue then drops.
    auto payload = heartbeat_payload(link.node_id, seq++, std::move(census.digest), cache::snapshot_cache_status().digest, gpu_error);
    link.out.offer(make_event("worker:heartbeat", std::move(payload)));
    next += period;
    co_await wait_until(next);
  }
}

awaitable<void> run_error_report_sender(MonitorLink link, Clock::duration period) {
  auto next = Clock::now();
  for (;;) {
    drain_error_reports(error_report_queue(), link.node_id, link.out);
    next += period;
    co_await wait_until(next);
  }
}

}  // namespace gpuz::modules::monitor
