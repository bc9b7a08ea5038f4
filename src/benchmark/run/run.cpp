#include "benchmark/run/run.hpp"

#include "base/clock.hpp"
#include "base/files.hpp"
#include "base/log.hpp"
#include "base/task.hpp"
#include "base/task_group.hpp"
#include "base/with_task_group.hpp"
#include "benchmark/run/harness_process.hpp"
#include "benchmark/run/output_lines.hpp"
#include "benchmark/run/pipe_reader.hpp"

#include <boost/asio/redirect_error.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <functional>
#include <mutex>
#include <sstream>
#include <system_error>

#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace gpuz::benchmark {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kRunLog = "gpu_zorvane_worker::benchmark";

constexpr std::size_t kOutputReadChunk = 64 * 1024;
// How long the harness's pipes are read once its group was killed: only a
// process that left the group can hold them open longer.
constexpr std::chrono::seconds kOutputDrainLimit{3};
// How often a harness is looked at for its exit when the kernel gives no
// descriptor that says it.
constexpr std::chrono::milliseconds kExitLookPeriod{100};
// How long a failed harness's engine is watched for its end, and how often.
constexpr int kEndLooksAfterFailure = 5;
constexpr std::chrono::milliseconds kEndLookPause{200};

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

awaitable<void> stderr_task(UniqueFd err, ReplySlot<std::string>::Sender tail, BenchOutputPaceEnd::Receiver pace_end) {
  tail.send(co_await collect_bench_stderr(std::move(err), std::move(pace_end)));
}

// The one wait of the follower and what the run's watchers report to it. The
// follower waits for one thing at a time: its output while the output is open
// (a pause between reads while the harness writes, else the output turning
// readable), else a timer that never fires by itself. A watcher records what it
// saw here and then ends that wait on the follower's own strand; the follower
// then looks at what was recorded. So a wait starts nothing, and a report that
// comes while the follower is busy is seen at its next look.
class FollowerWait : public std::enable_shared_from_this<FollowerWait> {
 public:
  FollowerWait(const asio::any_io_executor& strand, UniqueFd out, BenchOutputPaceEnd::Sender pace_end)
      : strand_(strand),
        out_(strand, std::move(out)),
        idle_(strand, asio::steady_timer::time_point::max()),
        pace_end_(std::move(pace_end)) {}

  BenchPipeReader& out() { return out_; }

  // Ends the follower's current wait, or has no effect when it is not waiting: it
  // looks at the recorded state before each wait. Any thread.
  void nudge() {
    asio::post(strand_, [self = shared_from_this()] {
      self->nudged_ = true;
      self->out_.cancel();
      self->idle_.cancel();
    });
  }

  // On the follower's strand: the follower waits for `out` or `idle` after each
  // `arm`; `nudged` then tells a nudge from an abort of the follower's task.
  asio::steady_timer& idle() { return idle_; }
  void arm() { nudged_ = false; }
  bool nudged() const { return nudged_; }

  // The harness has exited: the error-stream collector reads its last output
  // without pausing (the follower stops pausing once it has seen the exit).
  void end_pace() { pace_end_.close(); }

  // Set by the watchers, then a nudge.
  std::atomic<bool> harness_exited{false};
  std::atomic<bool> drain_over{false};  // the harness exited a drain limit ago
  std::atomic<bool> engine_ended{false};
  std::mutex engine_m;
  std::optional<EngineExit> engine_exit;  // under `engine_m`

 private:
  asio::any_io_executor strand_;
  BenchPipeReader out_;
  asio::steady_timer idle_;
  BenchOutputPaceEnd::Sender pace_end_;
  bool nudged_ = false;  // on the strand only
};

// Records the harness's exit and hands it to the follower, which counts what the
// output holds and only then kills the group (what the harness left behind could
// otherwise print into the output between the kill and the count, and have its
// lines taken for the harness's own); then gives the output a short while to end.
awaitable<void> watch_harness_exit(BenchHarnessChild& child, UniqueFd exit_fd,
                                   std::shared_ptr<FollowerWait> follower) {
  if (exit_fd) {
    asio::posix::stream_descriptor exit_watch(co_await asio::this_coro::executor, exit_fd.release());
    co_await exit_watch.async_wait(asio::posix::stream_descriptor::wait_read, use_awaitable);
  } else {
    while (!child.exited()) co_await sleep_for(kExitLookPeriod);
  }
  follower->harness_exited = true;
  log::debug(kRunLog, "benchmark harness exited", {{"pid", child.pid()}});
  follower->nudge();
  follower->end_pace();
  co_await sleep_for(kOutputDrainLimit);
  follower->drain_over = true;
  follower->nudge();
}

// Every wake of the session: the follower looks whether the run was cancelled.
awaitable<void> watch_session_wakes(BenchSessionControl& control, std::shared_ptr<FollowerWait> follower) {
  for (;;) {
    co_await control.wake.wait();
    follower->nudge();
  }
}

// The engine watcher's report, handed to the follower.
awaitable<void> watch_engine_end(Receiver<EngineExit> exits, std::shared_ptr<FollowerWait> follower) {
  auto exit = co_await exits.receive();
  if (!exit) co_return;
  {
    std::lock_guard lk(follower->engine_m);
    follower->engine_exit = std::move(exit);
  }
  follower->engine_ended = true;
  follower->nudge();
}

// Follows the harness until it has exited and its output has ended: event lines,
// the session's wakes, the engine watcher and the harness's own exit, whichever
// comes first. A cancel or the engine's end kills the harness's group at any
// point, also after the output closed. Once the harness has exited its group is
// killed, so that what it left behind can neither outlive the run nor hold the
// output open; the output is then read to its end, or for a short while when a
// process that left the group still holds it.
awaitable<void> follow_harness(TaskGroup& watchers, BenchHarnessChild& child, std::shared_ptr<FollowerWait> wait,
                               const std::shared_ptr<const BenchEngineAccess>& access, const std::string& engine_id,
                               Clock::duration watch_period, BenchSessionControl& control, std::int64_t result_id,
                               const BenchProgressFn& progress, BenchRunObservations& seen) {
  auto [exit_tx, exit_rx] = make_channel<EngineExit>(1);
  watchers.spawn("bench engine watch", watch_engine(access, engine_id, std::move(exit_tx), watch_period));
  watchers.spawn("bench engine end", watch_engine_end(std::move(exit_rx), wait));
  watchers.spawn("bench harness exit", watch_harness_exit(child, child.take_exit_watch(), wait));
  watchers.spawn("bench session wakes", watch_session_wakes(control, wait));

  auto& out = wait->out();
  HarnessOutputLines lines;
  std::array<char, kOutputReadChunk> chunk;
  bool output_open = true;
  bool harness_running = true;
  // Once the harness has exited, its output is what the pipe held then; a phase
  // read past that was printed by a process it left behind, for a run that is
  // over, and is not passed on.
  bool forward_phases = true;
  std::optional<std::size_t> output_at_exit;  // bytes of it not yet read

  auto handle_line = [&](std::string_view line) {
    auto event = parse_harness_event_line(line);
    if (!event) return;
    if (auto* phase = std::get_if<HarnessPhase>(&*event)) {
      if (progress && forward_phases) progress(phase->phase, phase->concurrency);
    } else {
      seen.result = std::move(std::get<HarnessResult>(*event).result);
    }
  };
  // The harness was seen to have exited: what its output holds now is counted,
  // and then its group goes. Counted first: a process the group still holds
  // could print between the kill and the count.
  auto note_exit = [&] {
    harness_running = false;
    output_at_exit = out.buffered();
    kill_bench_process_group(child);
  };
  auto feed = [&](std::string_view bytes) {
    if (output_at_exit) {
      const std::size_t own = std::min(bytes.size(), *output_at_exit);
      lines.feed(bytes.substr(0, own), handle_line);
      *output_at_exit -= own;
      bytes.remove_prefix(own);
      if (*output_at_exit == 0) forward_phases = false;
    }
    lines.feed(bytes, handle_line);
  };

  // The cancellation, the engine's end and the harness's exit are states, not
  // only wake-ups: whatever came while the follower was busy is seen here.
  auto look_around = [&] {
    if (!seen.cancelled && control.run_cancelled(result_id)) {
      seen.cancelled = true;
      kill_bench_process_group(child);
    }
    if (!seen.engine_exit && wait->engine_ended.load()) {
      std::lock_guard lk(wait->engine_m);
      seen.engine_exit = wait->engine_exit;
      kill_bench_process_group(child);
    }
    // Also looked at here, not only through the exit watcher: an output that
    // ended usually means the harness has exited, and a readiness the kernel
    // reported before the watcher waited for it is not reported again.
    if (harness_running && (wait->harness_exited.load() || child.exited())) note_exit();
  };

  // Done once the harness has exited and its output ended, or the output stayed
  // open past the drain (also while a process outside the group floods it).
  auto done = [&] { return !harness_running && (!output_open || wait->drain_over.load()); };

  // What a read gave: lines, the output's end, or a failure that ends the reading.
  auto take = [&](std::size_t n, const boost::system::error_code& ec) {
    if (!ec) {
      // An exit is looked for right after this, before anything else is read: the
      // bytes of this read count as the harness's own either way.
      feed(std::string_view(chunk.data(), n));
    } else if (ec == asio::error::eof) {
      lines.finish(handle_line);
      output_open = false;
    } else if (!would_block(ec) && ec != asio::error::operation_aborted) {
      // Nobody reads the output any more: a harness blocked writing to it
      // would never end.
      kill_bench_process_group(child);
      output_open = false;
    }
  };

  for (;;) {
    look_around();
    if (done()) co_return;
    bool pause = false;
    if (output_open) {
      boost::system::error_code ec;
      const std::size_t n = out.read_now(chunk, ec);
      take(n, ec);
      if (!ec || !output_open) continue;
      // Emptied: once the harness has exited, what it wrote last is read at once.
      pause = out.pause_due() && harness_running;
    }
    wait->arm();
    boost::system::error_code ec;
    if (pause) {
      wait->idle().expires_after(kBenchOutputPace);
      co_await wait->idle().async_wait(asio::redirect_error(use_awaitable, ec));
      wait->idle().expires_at(asio::steady_timer::time_point::max());
    } else if (output_open) {
      const std::size_t n = co_await out.read_when_ready(chunk, ec);
      take(n, ec);
    } else {
      co_await wait->idle().async_wait(asio::redirect_error(use_awaitable, ec));
    }
    // An abort of the run's task ends the wait as any other.
    if (ec == asio::error::operation_aborted && !wait->nudged()) throw boost::system::system_error(ec);
  }
}

// The harness from its start to its end: its output followed while the
// error-stream collector runs beside it, then its group killed and the harness
// reaped, and what the run saw completed.
awaitable<void> observe_harness(TaskGroup& side_tasks, const BenchRunEnvironment& env,
                                const BenchEngineEndpoint& engine, BenchHarnessChild& child,
                                BenchSessionControl& control, std::int64_t result_id, const BenchProgressFn& progress,
                                BenchRunObservations& seen) {
  auto [tail_tx, tail_rx] = ReplySlot<std::string>::make();
  auto [pace_end_tx, pace_end_rx] = BenchOutputPaceEnd::make();
  side_tasks.spawn("bench stderr", stderr_task(child.take_stderr(), std::move(tail_tx), std::move(pace_end_rx)));
  const auto access = engine_access(env);
  {
    auto wait = std::make_shared<FollowerWait>(co_await asio::this_coro::executor, child.take_stdout(),
                                               std::move(pace_end_tx));
    TaskGroup watchers;
    co_await with_task_group(watchers, follow_harness(watchers, child, wait, access, engine.container_id,
                                                      env.engine_watch_period, control, result_id, progress, seen));
  }

  auto exited = co_await child.reap();
  if (exited) seen.harness_exit = *exited;
  if (!seen.engine_exit && !seen.cancelled && harness_failed(seen))
    seen.engine_exit = co_await engine_end_after_failure(access, engine.container_id);
  // A process that left the harness's group may still hold its error stream.
  auto tail = co_await tail_rx.receive_until(Clock::now() + kOutputDrainLimit);
  if (tail) seen.stderr_tail = std::move(*tail);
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

  auto control = env.control ? env.control : std::make_shared<BenchSessionControl>();
  TaskGroup side_tasks;
  co_await with_task_group(side_tasks, observe_harness(side_tasks, env, engine, **child, *control,
                                                       run.run.result_id, progress, seen));
  seen.aer_after = co_await aer_totals(env.gpu, gpu_ids);
  files.remove();
  co_return decide_bench_outcome(std::move(seen));
}

// Names of the files a run leaves while it lasts (see `bench_job_path` and
// `stage_verified_harness`).
constexpr std::string_view kJobPrefix = "bench-job-";
constexpr std::string_view kJobSuffix = ".json";
constexpr std::string_view kVerifiedPrefix = "gpu-zorvane-bench.verified.";
// How much later than a copy's stamp its owner may seem to have started: the
// kernel counts a start in clock ticks, and the two clocks compared may drift.
constexpr std::int64_t kOwnerStartSlackMs = 2000;
constexpr std::uint64_t kStatReadLimit = 64 * 1024;

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<std::uint64_t> number(std::string_view s) {
  std::uint64_t v = 0;
  if (!all_digits(s) || std::from_chars(s.data(), s.data() + s.size(), v).ec != std::errc{}) return std::nullopt;
  return v;
}

// "bench-job-{resultId}-{millis}.json".
bool is_job_file_name(std::string_view name) {
  if (!name.starts_with(kJobPrefix) || !name.ends_with(kJobSuffix)) return false;
  name.remove_prefix(kJobPrefix.size());
  name.remove_suffix(kJobSuffix.size());
  const auto dash = name.rfind('-');
  if (dash == std::string_view::npos || !all_digits(name.substr(dash + 1))) return false;
  const auto id = name.substr(0, dash);
  return all_digits(id.starts_with('-') ? id.substr(1) : id);
}

struct CopyStamp {
  std::uint64_t millis = 0;
  std::uint64_t pid = 0;
};

// "gpu-zorvane-bench.verified.{millis}-{pid}-{n}": when and by which process.
std::optional<CopyStamp> verified_copy_stamp(std::string_view name) {
  if (!name.starts_with(kVerifiedPrefix)) return std::nullopt;
  name.remove_prefix(kVerifiedPrefix.size());
  const auto first = name.find('-');
  const auto last = name.rfind('-');
  if (first == std::string_view::npos || first == last || !all_digits(name.substr(last + 1))) return std::nullopt;
  auto millis = number(name.substr(0, first));
  auto pid = number(name.substr(first + 1, last - first - 1));
  if (!millis || !pid || *pid == 0) return std::nullopt;
  return CopyStamp{*millis, *pid};
}

std::int64_t clock_millis(clockid_t clock) {
  timespec ts{};
  ::clock_gettime(clock, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1'000'000;
}

// Whether a copy so stamped still has its owner: the process under that id runs
// and started no later than the stamp (one that started later took over the id of
// the owner, which ended). A process table that cannot be read keeps the copy.
bool owner_lives(const CopyStamp& stamp) {
  auto stat = read_input_file(fmt::format("/proc/{}/stat", stamp.pid), kStatReadLimit);
  if (!stat) return !stat.error().is_not_found();
  const auto close = stat->rfind(") ");
  if (close == std::string::npos) return true;
  std::istringstream rest(stat->substr(close + 2));
  std::string item;
  rest >> item;  // the state
  if (item == "Z" || item == "X") return false;
  // The start time, in clock ticks since boot, is the 19th item after the state.
  for (int i = 0; i < 19 && rest >> item; ++i) {
  }
  const auto ticks = number(item);
  const long hz = ::sysconf(_SC_CLK_TCK);
  if (!ticks || hz <= 0) return true;
  const auto started_since_boot_ms = static_cast<std::int64_t>(*ticks * 1000 / static_cast<std::uint64_t>(hz));
  const std::int64_t started_ms = clock_millis(CLOCK_REALTIME) - (clock_millis(CLOCK_BOOTTIME) - started_since_boot_ms);
  return started_ms <= static_cast<std::int64_t>(stamp.millis) + kOwnerStartSlackMs;
}

bool is_regular_file_here(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Removes the entries of `dir` that `leftover` picks; a missing folder holds none.
void remove_picked(const fs::path& dir, const std::function<bool(const std::string&)>& leftover,
                   std::string_view what, std::vector<fs::path>& removed) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path path = it->path();
    if (!leftover(path.filename().string()) || !is_regular_file_here(path)) continue;
    std::error_code rm;
    if (fs::remove(path, rm)) {
      log::info(kRunLog, "removed a file an earlier worker's benchmark run left", {{"file", what}, {"path", path.string()}});
      removed.push_back(path);
    } else if (rm) {
      log::warn(kRunLog, "could not remove a file an earlier worker's benchmark run left",
                {{"file", what}, {"path", path.string()}, {"error", rm.message()}});
    }
  }
}

}  // namespace

std::vector<fs::path> remove_leftover_bench_run_files(const fs::path& runtime_dir,
                                                      const std::vector<fs::path>& stage_dirs) {
  std::vector<fs::path> removed;
  remove_picked(runtime_dir, [](const std::string& name) { return is_job_file_name(name); }, "job file", removed);
  for (const auto& dir : stage_dirs) {
    remove_picked(
        dir,
        [](const std::string& name) {
          const auto stamp = verified_copy_stamp(name);
          return stamp && !owner_lives(*stamp);
        },
        "verified harness copy", removed);
  }
  return removed;
}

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
