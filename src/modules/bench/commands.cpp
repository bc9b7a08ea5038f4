/*
 * Starts, cancels and shuts down benchmark sessions around one locked registry. A start checks the
 * payload, claims the GPUs, spawns a task that waits for a start signal, registers it and only
 * then sends the signal. Cancels search the entries by their pairs of benchmark id and result id
 * and act through the control object shared with the session. Code that has to wait copies or
 * moves what it needs out of the registry and releases the lock before it suspends.
 */
#include "modules/bench/commands.hpp"

#include "base/log.hpp"
#include "launch/failure_classifier.hpp"

#include <fmt/format.h>

#include <set>
#include <utility>
#include <vector>

namespace gpuz::modules::bench {

namespace {

using namespace gpuz::benchmark;

constexpr std::string_view kRejectedCancel = "rejected benchmark cancellation";
constexpr std::string_view kRejectedSessionCancel = "rejected benchmark session cancellation";

// Busy GPUs are a normal answer with a reason, not an error.
Json started_reply(bool started) {
  Json j = Json::object();
  j["started"] = started;
  if (!started) j["reason"] = "gpu_busy";
  return j;
}

Json cancelled_reply(bool cancelled) {
  Json j = Json::object();
  j["cancelled"] = cancelled;
  return j;
}

}  // namespace

ModuleResult run_benchmark(std::string_view command, Json payload, const ModuleContext& ctx,
                           const std::optional<std::string>& signing_key,
                           const std::shared_ptr<BenchRunRegistry>& registry, const BenchPipeline& pipeline) {
  auto read = read_run_benchmark_payload(json::Node(payload));
  if (!read) return Err{ModuleError::bad_payload(std::move(read).error().message)};
  RunBenchmarkPayload parsed = std::move(read).value();
  if (auto problem = validate_failure_patterns(parsed.engine.failure_patterns))
    return Err{ModuleError::bad_payload(*problem)};
  if (parsed.runs.empty()) return Err{ModuleError::bad_payload(fmt::format("{} carries no run to measure", command))};

  // Copied out as (benchmark id, result id) because the payload moves into the session's inputs
  // before the entry is built.
  std::vector<std::pair<std::int64_t, std::int64_t>> runs;
  runs.reserve(parsed.runs.size());
  // A result id names one measurement: two runs under it would both be measured
  // and reported under the same id, and the controller could keep only one.
  std::set<std::int64_t> named;
  for (const auto& r : parsed.runs) {
    if (!named.insert(r.result_id).second)
      return Err{ModuleError::bad_payload(fmt::format("result {} is named by more than one run", r.result_id))};
    runs.emplace_back(r.benchmark_id, r.result_id);
  }
  // The first run's result id names the session: runs (7, 41) and (7, 42) give key 41.
  const std::int64_t session_key = runs.front().second;

  // A payload without a GPU list claims GPU 0. Everything that can make the payload bad is checked
  // before this, so a refused payload never takes a GPU.
  auto claim = BenchGpuClaim::claim(parsed.gpu_ids.value_or(std::vector<std::int64_t>{0}));
  if (!claim) return started_reply(false);

  auto control = std::make_shared<BenchSessionControl>();
  auto done = std::make_shared<BenchSessionDone>();
  auto [start_tx, start_rx] = BenchStartSignal::make();

  BenchSessionInputs inputs{std::move(parsed), signing_key, clone_module_context(ctx), control};
  // A session outlives the connection that started it: it goes to the link's
  // group, so a reconnect neither cuts a measurement short nor leaks its engine.
  TaskGroup& group = ctx.lingering ? *ctx.lingering : *ctx.tasks;
  // Spawned before it is registered because the entry stores the task's handle; the start signal
  // keeps the session from running ahead of its entry.
  TaskHandle task = group.spawn(fmt::format("bench session {}", session_key),
                                run_benchmark_session(std::move(inputs), std::move(*claim), registry, done,
                                                      std::move(start_rx), session_key, pipeline));

  // Held from the duplicate check through the start signal: a second command
  // with the same result id cannot register in between. Leaving without the
  // signal drops the sender, which ends the task unstarted and frees its GPUs.
  auto entries = registry->lock();
  if (entries.poisoned()) return Err{ModuleError::failed(std::string(kBenchRegistryUnavailable))};
  // Collects the result ids of whole sessions, not just their keys: if session 41 also measures
  // 42, a new command that begins with 42 has a free key but must still be refused.
  std::set<std::int64_t> running;
  for (const auto& [key, entry] : *entries) {
    for (const auto& run : entry.runs) running.insert(run.second);
  }
  for (const auto& run : runs) {
    if (running.contains(run.second))
      return Err{ModuleError::failed(fmt::format("result {} is already running", run.second))};
  }
  // The check above has ruled out an entry under this key, so nothing is overwritten. The entry
  // shares control and done with the session, which is how a cancel reaches it and learns of its
  // end.
  entries->insert_or_assign(session_key, BenchRunEntry{std::move(runs), control, done, task});
  if (!start_tx.send()) {
    // Taken out under the same lock, so no other command sees the entry and the result id is not
    // left marked as running.
    entries->erase(session_key);
    return Err{ModuleError::failed(fmt::format("result {} task stopped before launch", session_key))};
  }
  return started_reply(true);
}

ModuleResult cancel_benchmark(std::string_view command, const Json& payload, BenchRunRegistry& registry) {
  auto read = read_cancel_benchmark_payload(json::Node(payload));
  if (!read) {
    const std::string error = std::move(read).error().message;
    log::warn(kBenchLogTarget, kRejectedCancel,
              {{"command", command}, {"error", ModuleError::bad_payload(error).display()}});
    return Err{ModuleError::bad_payload(error)};
  }
  const auto [benchmark_id, result_id] = *read;
  // Benchmark id 0 is accepted here but not by the session cancel, so runs that carry it can only
  // be cancelled one at a time.
  if (benchmark_id < 0 || result_id <= 0) {
    log::warn(kBenchLogTarget, kRejectedCancel,
              {{"command", command}, {"benchmark_id", benchmark_id}, {"result_id", result_id}});
    return Err{ModuleError::bad_payload("benchmarkId must be non-negative and resultId must be positive")};
  }
  auto entries = registry.lock();
  if (entries.poisoned()) return Err{ModuleError::failed(std::string(kBenchRegistryUnavailable))};
  bool found = false;
  for (auto& [key, entry] : *entries) {
    // Both ids must match: a cancel for (8, 41) leaves a run (7, 41) alone and answers false.
    const bool holds = std::find(entry.runs.begin(), entry.runs.end(), std::pair{benchmark_id, result_id}) !=
                       entry.runs.end();
    if (!holds) continue;
    entry.control->cancel_result(result_id);
    found = true;
  }
  return cancelled_reply(found);
}

awaitable<ModuleResult> cancel_benchmark_session(std::string_view command, Json payload,
                                                 std::shared_ptr<BenchRunRegistry> registry) {
  auto read = read_cancel_benchmark_session_payload(json::Node(payload));
  if (!read) {
    const std::string error = std::move(read).error().message;
    log::warn(kBenchLogTarget, kRejectedSessionCancel,
              {{"command", command}, {"error", ModuleError::bad_payload(error).display()}});
    co_return Err{ModuleError::bad_payload(error)};
  }
  const std::int64_t benchmark_id = read->benchmark_id;
  if (benchmark_id <= 0) {
    log::warn(kBenchLogTarget, kRejectedSessionCancel, {{"command", command}, {"benchmark_id", benchmark_id}});
    co_return Err{ModuleError::bad_payload("benchmarkId must identify a managed benchmark session")};
  }
  // Shared pointers, so control and done stay valid if an entry leaves the registry while this
  // command waits.
  std::vector<std::pair<std::shared_ptr<BenchSessionControl>, std::shared_ptr<BenchSessionDone>>> sessions;
  {
    // The lock ends with this block; held across the waits below, it would shut out every other
    // user of the registry until the last session had ended.
    auto entries = registry->lock();
    if (entries.poisoned()) co_return Err{ModuleError::failed(std::string(kBenchRegistryUnavailable))};
    for (const auto& [key, entry] : *entries) {
      const bool measures = std::any_of(entry.runs.begin(), entry.runs.end(),
                                        [&](const auto& run) { return run.first == benchmark_id; });
      if (measures) sessions.emplace_back(entry.control, entry.done);
    }
  }
  if (sessions.empty()) co_return cancelled_reply(false);
  // All are cancelled before the first wait, so the sessions wind down side by side instead of one
  // after another.
  for (auto& [control, done] : sessions) cancel_bench_run(*control);
  // No limit: the controller is told only once every session has reported its runs.
  for (auto& [control, done] : sessions) co_await done->wait();
  co_return cancelled_reply(true);
}

awaitable<void> shut_down_sessions(BenchRunRegistry& registry, Clock::duration deadline) {
  std::vector<BenchRunEntry> removed;
  {
    auto entries = registry.lock();
    if (entries.poisoned()) co_return;
    // Moving the entries out and clearing the map means later commands no longer find these
    // sessions, and the lock is free before the waiting starts.
    for (auto& [key, entry] : *entries) removed.push_back(std::move(entry));
    entries->clear();
  }
  if (removed.empty()) co_return;
  for (auto& entry : removed) cancel_bench_run(*entry.control);
  // One end time for all: with a deadline of 35 seconds, a first task that takes 30 leaves 5 for
  // the rest.
  const auto until = Clock::now() + deadline;
  for (auto& entry : removed) {
    const auto now = Clock::now();
    if (now >= until) break;
    // Running out of time ends the wait for the remaining tasks as well; they have all been told
    // to cancel already.
    if (!co_await with_timeout(until - now, entry.task.join())) break;
  }
}

}  // namespace gpuz::modules::bench
