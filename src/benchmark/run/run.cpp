#include "benchmark/run/run.hpp"

#include "base/clock.hpp"
#include "base/task.hpp"
#include "benchmark/run/harness_process.hpp"
#include "benchmark/run/output_lines.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <array>
#include <system_error>

namespace gpuz::benchmark {

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kOutputReadChunk = 8192;
// How long the harness's pipes are read once its group was killed: only a
// process that left the group can hold them open longer.
constexpr std::chrono::seconds kOutputDrainLimit{3};
// How often a harness is looked at for its exit when the kernel gives no
// descriptor that says it.
constexpr std::chrono::milliseconds kExitLookPeriod{100};
// How long a failed harness's engine is watched for its end, and how often.
constexpr int kEndLooksAfterFailure = 5;
constexpr std::chrono::milliseconds kEndLookPause{200};

// Stops a side task when the run leaves, however it leaves.
struct AbortOnExit {
  TaskHandle task;
  ~AbortOnExit() {
    if (task.valid()) task.abort();
  }
};

// Removes the run's files when it leaves, however it leaves; failures are ignored.
struct RunFiles {
  std::optional<fs::path> job;
  std::optional<fs::path> harness;
  void remove() {
    std::error_code ec;
    if (harness) fs::remove(*harness, ec);
    if (job) fs::remove(*job, ec);
    harness.reset();
    job.reset();
  }
  ~RunFiles() { remove(); }
};

std::vector<std::uint64_t> aer_gpu_ids(const RunBenchmarkPayload& payload) {
  if (!payload.gpu_ids) return {0};
  std::vector<std::uint64_t> ids;
  for (auto id : *payload.gpu_ids) {
    if (id >= 0) ids.push_back(static_cast<std::uint64_t>(id));
  }
  return ids;
}

awaitable<std::optional<AerSnapshot>> aer_totals(const gpu::SharedGpuBackend& gpu, std::vector<std::uint64_t> ids) {
  if (!gpu) co_return std::nullopt;
  auto snapshot = [gpu, ids = std::move(ids)] { return snapshot_aer_counters(*gpu, ids); };
  co_return co_await blocking(std::move(snapshot));
}

std::shared_ptr<const BenchEngineAccess> engine_access(const BenchRunEnvironment& env) {
  return env.engine ? env.engine : docker_bench_engine(env.docker);
}

// The watcher keeps the engine access alive for as long as it runs.
awaitable<void> watch_engine(std::shared_ptr<const BenchEngineAccess> access, std::string id, Sender<EngineExit> tx,
                             Clock::duration period) {
  co_await access->watch(std::move(id), std::move(tx), period);
}

// A harness whose requests failed because its engine died usually ends before
// the watcher's next look. Then the engine's end is what the run reports, not the
// harness failure it caused: the engine is looked at a few times in a short
// moment, since its runtime may not yet record an end that has just happened.
awaitable<std::optional<EngineExit>> engine_end_after_failure(std::shared_ptr<const BenchEngineAccess> access,
                                                              std::string id) {
  for (int look = 0; look < kEndLooksAfterFailure; ++look) {
    if (look > 0) co_await sleep_for(kEndLookPause);
    if (auto end = co_await access->ended(id)) co_return end;
  }
  co_return std::nullopt;
}

bool harness_failed(const BenchRunObservations& seen) {
  return !seen.harness_exit || !seen.harness_exit->succeeded() || !seen.result;
}

awaitable<void> stderr_task(UniqueFd err, ReplySlot<std::string>::Sender tail) {
  tail.send(co_await collect_bench_stderr(std::move(err)));
}

awaitable<void> never() {
  asio::steady_timer forever(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  co_await forever.async_wait(use_awaitable);
}

awaitable<void> readable(asio::posix::stream_descriptor* fd) {
  if (!fd) co_return co_await never();
  co_await fd->async_wait(asio::posix::stream_descriptor::wait_read, use_awaitable);
}

awaitable<void> engine_message(Receiver<EngineExit>& exits, bool watching, std::optional<EngineExit>& exit,
                               bool& closed) {
  if (!watching) co_return co_await never();
  closed = co_await exits.receive_until(Clock::time_point::max(), exit) == ReceiveWait::Closed;
}

// Follows the harness until it has exited and its output has ended: event lines,
// the session's wakes, the engine watcher and the harness's own exit, whichever
// is ready first. A cancel or the engine's end kills the harness's group at any
// point, also after the output closed. Once the harness has exited its group is
// killed, so that what it left behind can neither outlive the run nor hold the
// output open; the output is then read to its end, or for a short while when a
// process that left the group still holds it.
awaitable<void> follow_harness(BenchHarnessChild& child, Receiver<EngineExit>& exits, BenchSessionControl& control,
                               std::int64_t result_id, const BenchProgressFn& progress, BenchRunObservations& seen) {
  using namespace asio::experimental::awaitable_operators;
  const auto ex = co_await asio::this_coro::executor;
  asio::posix::stream_descriptor out(ex, child.take_stdout().release());
  out.non_blocking(true);
  std::optional<asio::posix::stream_descriptor> exit_watch;
  if (auto fd = child.take_exit_watch()) exit_watch.emplace(ex, fd.release());
  HarnessOutputLines lines;
  std::array<char, kOutputReadChunk> chunk;
  bool output_open = true;
  bool harness_running = true;
  bool watching = true;
  Clock::time_point drain_until{};
  // Filled by the watcher's channel directly, so a message is never lost to a
  // race another source won.
  std::optional<EngineExit> exit;

  auto handle_line = [&](std::string_view line) {
    auto event = parse_harness_event_line(line);
    if (!event) return;
    if (auto* phase = std::get_if<HarnessPhase>(&*event)) {
      if (progress) progress(phase->phase, phase->concurrency);
    } else {
      seen.result = std::move(std::get<HarnessResult>(*event).result);
    }
  };
  // The cancellation, the engine's end and the harness's exit are states, not
  // only wake-ups: a wake whose wait lost a race is still seen here.
  auto look_around = [&] {
    if (!seen.cancelled && control.run_cancelled(result_id)) {
      seen.cancelled = true;
      kill_bench_process_group(child);
    }
    if (watching && !exit) exit = exits.try_receive();
    if (exit && !seen.engine_exit) {
      seen.engine_exit = exit;
      kill_bench_process_group(child);
    }
    if (harness_running && child.exited()) {
      harness_running = false;
      kill_bench_process_group(child);
      drain_until = Clock::now() + kOutputDrainLimit;
    }
  };

  // Done once the harness has exited and its output ended, or the output stayed
  // open past the drain (also while a process outside the group floods it).
  auto done = [&] { return !harness_running && (!output_open || Clock::now() >= drain_until); };

  for (;;) {
    look_around();
    if (done()) co_return;
    if (output_open) {
      boost::system::error_code ec;
      const std::size_t n = out.read_some(asio::buffer(chunk), ec);
      if (!ec) {
        lines.feed(std::string_view(chunk.data(), n), handle_line);
        continue;
      }
      if (ec == asio::error::eof) {
        lines.finish(handle_line);
        output_open = false;
      } else if (ec != asio::error::would_block && ec != asio::error::try_again) {
        // Nobody reads the output any more: a harness blocked writing to it
        // would never end.
        kill_bench_process_group(child);
        output_open = false;
      }
    }
    if (done()) co_return;
    // Only readiness is awaited here: no output is taken by a wait that loses
    // the race.
    bool closed = false;
    auto harness_end = [&]() -> awaitable<void> {
      if (!harness_running) return sleep_for(drain_until - Clock::now());
      if (exit_watch) return readable(&*exit_watch);
      return sleep_for(kExitLookPeriod);
    };
    co_await (readable(output_open ? &out : nullptr) || control.wake.wait() || harness_end() ||
              engine_message(exits, watching, exit, closed));
    if (closed) watching = false;
  }
}

awaitable<BenchOutcome> measure(const BenchRunEnvironment& env, const RunBenchmarkPayload& payload,
                                const BenchHardwareFacts& facts, const BenchEngineEndpoint& engine,
                                const BenchStagedRun& run, const BenchProgressFn& progress) {
  RunFiles files;
  const fs::path job_path = bench_job_path(env.runtime_dir, run.run.result_id, epoch_millis_now());
  auto write_job = [job = bench_job_json(payload, facts, engine, run), job_path] {
    return write_bench_job_file(job_path, job);
  };
  auto written = co_await blocking(std::move(write_job));
  if (!written) co_return bench_failure_user_text(kBenchStorageCategory, kBenchJobFileError, written.error());
  files.job = job_path;

  auto harness = co_await obtain_bench_harness(env.harness);
  if (!harness) co_return bench_artifact_error(harness.error());
  files.harness = *harness;

  const auto gpu_ids = aer_gpu_ids(payload);
  BenchRunObservations seen;
  seen.aer_before = co_await aer_totals(env.gpu, gpu_ids);

  auto child = co_await start_bench_harness(*harness, job_path);
  if (!child) co_return bench_artifact_error(child.error());

  auto [tail_tx, tail_rx] = ReplySlot<std::string>::make();
  AbortOnExit collector{spawn("bench stderr", stderr_task((*child)->take_stderr(), std::move(tail_tx)))};
  auto [exit_tx, exit_rx] = make_channel<EngineExit>(1);
  AbortOnExit watcher{spawn("bench engine watch", watch_engine(engine_access(env), engine.container_id,
                                                                 std::move(exit_tx), env.engine_watch_period))};

  auto control = env.control ? env.control : std::make_shared<BenchSessionControl>();
  co_await follow_harness(**child, exit_rx, *control, run.run.result_id, progress, seen);

  auto exited = co_await (*child)->reap();
  if (exited) seen.harness_exit = *exited;
  co_await abort_and_join(watcher.task);
  if (!seen.engine_exit && !seen.cancelled && harness_failed(seen))
    seen.engine_exit = co_await engine_end_after_failure(engine_access(env), engine.container_id);
  // A process that left the harness's group may still hold its error stream.
  auto tail = co_await tail_rx.receive_until(Clock::now() + kOutputDrainLimit);
  if (tail) seen.stderr_tail = std::move(*tail);
  seen.aer_after = co_await aer_totals(env.gpu, gpu_ids);
  files.remove();
  co_return decide_bench_outcome(std::move(seen));
}

}  // namespace

awaitable<BenchRunReport> run_measured_bench(const BenchRunEnvironment& env, const RunBenchmarkPayload& payload,
                                             const BenchHardwareFacts& facts, const BenchEngineEndpoint& engine,
                                             const BenchStagedRun& run, BenchProgressFn progress) {
  // Built in steps: g++ 12 mishandles a co_await inside a braced initialiser.
  BenchRunReport report;
  report.outcome = co_await measure(env, payload, facts, engine, run, progress);
  const bool failed = std::holds_alternative<BenchOutcome::Failed>(report.outcome.value) ||
                      std::holds_alternative<BenchOutcome::Oom>(report.outcome.value);
  if (failed) {
    const auto access = engine_access(env);
    report.error_logs = co_await access->recent_logs(engine.container_id);
    classify_bench_outcome(report.outcome, report.error_logs, payload.engine.failure_patterns);
  }
  co_return report;
}

}  // namespace gpuz::benchmark
