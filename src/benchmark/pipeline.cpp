#include "benchmark/pipeline.hpp"

#include "base/clock.hpp"
#include "base/log.hpp"
#include "benchmark/corpus.hpp"
#include "benchmark/engine.hpp"
#include "benchmark/events.hpp"
#include "benchmark/harness.hpp"
#include "benchmark/run/outcome.hpp"
#include "benchmark/run/run.hpp"
#include "config.hpp"
#include "gpu/async_gpu_backend.hpp"
#include "gpu/cuda_bw.hpp"
#include "gpu/pcie_probe.hpp"
#include "host/host_facts.hpp"
#include "launch/launch.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <limits>

namespace gpuz::benchmark {

namespace {

constexpr std::string_view kPhaseLaunching = "launching";
constexpr std::string_view kPhaseSettling = "settling";
constexpr std::string_view kPhaseCleanup = "cleanup";
constexpr std::string_view kEndConnectionLost = "the controller connection was lost";
constexpr std::string_view kEndWorkerEnding = "the worker is shutting down";
constexpr std::string_view kPipelineLog = "gpu_zorvane_worker::benchmark";
constexpr std::string_view kEndEngineGone = "the engine container is gone";
constexpr std::string_view kNoEndpoint = "engine launch returned no container id / port";
constexpr std::string_view kDefaultEngineHost = "127.0.0.1";

// Stops the progress task however the pipeline leaves.
struct ProgressTask {
  TaskHandle task;
  ~ProgressTask() {
    if (task.valid()) task.abort();
  }
};

std::vector<std::int64_t> session_gpu_ids(const RunBenchmarkPayload& payload) {
  return payload.gpu_ids.value_or(std::vector<std::int64_t>{0});
}

void send_progress(BenchProgressState& s) {
  s.last_sent = std::chrono::steady_clock::now();
  s.pending = false;
  emit_benchmark_progress(*s.ctx, s.benchmark_id, s.result_id, s.phase, s.concurrency, s.engine);
}

// The pipeline's own phases: few, each sent at once.
void update_progress(const SharedBenchProgress& state, std::string_view phase,
                     std::optional<std::uint64_t> concurrency) {
  auto s = state->lock();
  if (s.poisoned()) return;
  s->phase = std::string(phase);
  s->concurrency = concurrency;
  send_progress(*s);
}

// A phase of the harness: recorded at once, sent at most once per interval. One
// that comes sooner waits for the flush task, which sends the latest state at the
// end of the interval; nothing is sent once the harness has exited.
void harness_progress(const SharedBenchProgress& state, Signal& flush, Clock::duration interval,
                      const std::string& phase, std::optional<std::uint64_t> concurrency) {
  auto s = state->lock();
  if (s.poisoned() || !s->harness_live) return;
  s->phase = phase;
  s->concurrency = concurrency;
  if (s->pending) return;
  if (std::chrono::steady_clock::now() - s->last_sent >= interval) {
    send_progress(*s);
    return;
  }
  s->pending = true;
  flush.raise();
}

awaitable<void> flush_harness_progress(SharedBenchProgress state, std::shared_ptr<Signal> flush,
                                       Clock::duration interval) {
  for (;;) {
    co_await flush->wait();
    std::chrono::steady_clock::time_point due;
    {
      auto s = state->lock();
      if (s.poisoned()) continue;
      due = s->last_sent + interval;
    }
    const auto now = std::chrono::steady_clock::now();
    if (due > now) co_await sleep_for(due - now);
    auto s = state->lock();
    if (s.poisoned() || !s->pending) continue;
    if (s->harness_live) {
      send_progress(*s);
    } else {
      s->pending = false;
    }
  }
}

// A run's harness starts or has exited. Its first phase is sent at once, however
// soon after the pipeline's own last event.
void set_harness_live(const SharedBenchProgress& state, bool live) {
  auto s = state->lock();
  if (s.poisoned()) return;
  s->harness_live = live;
  s->pending = false;
  if (live) s->last_sent = {};
}

awaitable<std::optional<gpu::GpuClockPowerFacts>> first_gpu_facts(const ModuleContext& ctx,
                                                                   const std::vector<std::int64_t>& ids) {
  if (!ctx.gpu || ids.empty()) co_return std::nullopt;
  const std::int64_t first = ids.front();
  if (first < 0 || first > std::numeric_limits<std::uint32_t>::max()) co_return std::nullopt;
  co_return co_await ctx.gpu->clock_power_facts(static_cast<std::uint32_t>(first));
}

bool pcie_probe_wanted(const BenchPipelineOptions& opts) {
  if (opts.pcie_probe) return *opts.pcie_probe;
  return env_value("GPUZ_BENCH_PCIE_PROBE") != std::optional<std::string>("0");
}

// The PCIe facts of the session's GPUs; any reason to skip leaves them absent.
awaitable<void> pcie_precheck(const ModuleContext& ctx, const std::vector<std::int64_t>& ids,
                              BenchHardwareFacts& facts) {
  if (!ctx.gpu) co_return;
  auto details = co_await ctx.gpu->gpu_details();
  if (!details) co_return;
  auto targets = gpu::pcie_probe_select_gpus(*details, ids);
  if (targets.empty()) co_return;
  // A GPU already busy with other work would measure that work, not the link.
  if (!gpu::pcie_probe_busy_gpus(*details, ids).empty()) co_return;
  auto outcome = co_await gpu::measure_pcie_bandwidth(std::move(targets), ctx.gpu->backend());
  if (!outcome) co_return;
  for (const auto& r : *outcome) {
    if (r.link_under_load) {
      const auto gen = r.link_under_load->generation;
      const auto width = r.link_under_load->width;
      facts.pcie_min_gen = facts.pcie_min_gen ? std::min(*facts.pcie_min_gen, gen) : gen;
      facts.pcie_min_width = facts.pcie_min_width ? std::min(*facts.pcie_min_width, width) : width;
    }
    std::optional<double> lower;
    if (r.h2d_gbps && r.d2h_gbps) {
      lower = std::min(*r.h2d_gbps, *r.d2h_gbps);
    } else if (r.h2d_gbps) {
      lower = r.h2d_gbps;
    } else if (r.d2h_gbps) {
      lower = r.d2h_gbps;
    }
    if (lower) facts.pcie_bandwidth_gbps = facts.pcie_bandwidth_gbps ? std::min(*facts.pcie_bandwidth_gbps, *lower) : *lower;
  }
}

std::uint32_t physical_cores() {
  const std::uint32_t logical = logical_cpu_count();
  return read_cpu_description(logical).cores;
}

std::chrono::nanoseconds since(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t);
}

awaitable<void> complete(LiveBenchSession& live, const ModuleContext& ctx, const BenchRun& run,
                         std::chrono::nanoseconds elapsed, const std::optional<gpu::GpuClockPowerFacts>& telemetry,
                         BenchOutcome outcome, std::optional<std::string> logs = std::nullopt) {
  co_await benchmark_complete_payload(ctx, run, elapsed, telemetry, std::move(outcome), std::move(logs));
  live.reported(run.result_id);
}

// Completes when this run is cancelled; a wake meant for another run is passed over.
awaitable<void> run_cancelled_wait(std::shared_ptr<BenchSessionControl> control, std::int64_t result_id) {
  for (;;) {
    if (control->run_cancelled(result_id)) co_return;
    co_await control->wake.wait();
  }
}

Json pattern_json(const launch::FailurePattern& p) {
  Json j = Json::object();
  j["id"] = p.id;
  j["failure_class"] = launch::failure_class_name(p.failure_class);
  j["pattern"] = p.pattern;
  return j;
}

template <class T>
Json optional_json(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}

// Each container a launch creates goes into the ledger before it starts: a real
// engine spends most of its launch loading its model, and a process killed then
// must leave an engine the next start removes by its id, not one it can only
// guess at by name.
awaitable<void> note_created_engine(std::filesystem::path runtime_dir, std::string launch_name, std::string id,
                                    std::shared_ptr<std::vector<std::string>> created) {
  created->push_back(id);
  auto job = [runtime_dir = std::move(runtime_dir), launch_name = std::move(launch_name), id = std::move(id)] {
    note_bench_engine(runtime_dir, launch_name, id);
  };
  co_await blocking(std::move(job));
}

}  // namespace

BenchLaunch node_bench_launch() {
  return [](Json payload, const ModuleContext& ctx, launch::EngineCreated created) {
    return launch::handle_launch_recipe(std::move(payload), ctx, std::move(created));
  };
}

std::optional<std::uint16_t> launch_answer_port(const Json& answer) {
  auto it = answer.find("apiPort");
  if (it == answer.end() || !it->is_number_integer()) return std::nullopt;
  if (!it->is_number_unsigned() && it->get<std::int64_t>() < 0) return std::nullopt;
  const auto port = it->get<std::uint64_t>();
  // A port beyond 16 bits is not shortened into another one: the harness would
  // measure whatever listens there.
  if (port == 0 || port > std::numeric_limits<std::uint16_t>::max()) return std::nullopt;
  return static_cast<std::uint16_t>(port);
}

Json bench_launch_payload(const RunBenchmarkPayload& payload) {
  Json j = Json::object();
  j["name"] = fmt::format("bench-infer-{}-{}", payload.recipe_id, payload.runs.front().benchmark_id);
  Json gpus = Json::array();
  for (auto id : session_gpu_ids(payload)) gpus.push_back(id);
  j["gpuIds"] = std::move(gpus);

  const EnginePayload& e = payload.engine;
  Json engine = Json::object();
  engine["name"] = optional_json(e.name);
  engine["dockerImage"] = e.docker_image;
  engine["argsMap"] = optional_json(e.args_map);
  engine["processCommand"] = optional_json(e.process_command);
  engine["healthCheck"] = optional_json(e.health_check);
  Json patterns = Json::array();
  for (const auto& p : e.failure_patterns) patterns.push_back(pattern_json(p));
  engine["failurePatterns"] = std::move(patterns);
  engine["source"] = e.source ? Json(*e.source) : Json(nullptr);
  j["engine"] = std::move(engine);

  Json model = Json::object();
  model["hfRepo"] = payload.model.hf_repo;
  for (const auto& [key, value] : payload.model.extra.items()) {
    if (key != "hfRepo") model[key] = value;
  }
  j["model"] = std::move(model);
  j["recipeParams"] = payload.recipe_params;
  j["fixedArgs"] = optional_json(payload.fixed_args);

  Json actions = Json::array();
  for (const auto& action : payload.engine_actions) {
    const auto& order = std::get<launch::CudaDeviceOrderAction>(action);
    Json a = Json::object();
    a["type"] = "cuda_device_order";
    a["value"] = "pci_bus_id";
    a["engine_families"] = order.engine_families;
    Json runtimes = Json::array();
    for (auto r : order.runtimes) runtimes.push_back(launch::engine_runtime_kind_name(r));
    a["runtimes"] = std::move(runtimes);
    actions.push_back(std::move(a));
  }
  j["engineActions"] = std::move(actions);
  j["vram"] = payload.vram ? Json(*payload.vram) : Json(nullptr);
  j["hfToken"] = optional_json(payload.hf_token);
  return j;
}

awaitable<void> run_benchmark_pipeline(BenchSessionInputs in, BenchPipelineOptions opts) {
  if (!in.ctx || in.payload.runs.empty()) co_return;
  const ModuleContext& ctx = *in.ctx;
  const RunBenchmarkPayload& payload = in.payload;
  auto control = in.control ? in.control : std::make_shared<BenchSessionControl>();
  const auto gpu_ids = session_gpu_ids(payload);

  // Listed for the end of the process, which cancels the session and waits for it.
  LiveBenchSession live(opts.sessions, control, payload.runs);

  auto progress = std::make_shared<PoisonMutex<BenchProgressState>>();
  {
    auto s = progress->lock();
    s->benchmark_id = payload.runs.front().benchmark_id;
    s->result_id = payload.runs.front().result_id;
    s->phase = std::string(kPhaseLaunching);
    s->ctx = in.ctx;
  }
  ProgressTask progress_task{spawn("bench progress", bench_progress_task(progress, opts.progress_period))};
  auto progress_flush = std::make_shared<Signal>();
  ProgressTask flush_task{
      spawn("bench progress flush", flush_harness_progress(progress, progress_flush, opts.harness_progress_interval))};
  update_progress(progress, kPhaseLaunching, std::nullopt);

  const auto telemetry = co_await first_gpu_facts(ctx, gpu_ids);
  BenchHardwareFacts facts;
  if (telemetry) facts.locked_clock_mhz = telemetry->sm_clock_locked_mhz;
  if (pcie_probe_wanted(opts)) co_await pcie_precheck(ctx, gpu_ids, facts);
  facts.cpu_physical_cores = co_await blocking([] { return physical_cores(); });

  HarnessRequest harness;
  if (opts.harness) {
    harness = *opts.harness;
  } else {
    harness = harness_request_for(ctx);
    harness.signing_key = in.signing_key;
  }

  const auto corpus_roots = opts.corpus_roots ? *opts.corpus_roots : corpus_roots_from_env(ctx.config.paths.runtime_dir);
  auto corpus_request = [&](const BenchRun& run) {
    return CorpusRequest{run.load_profile, *run.corpus, corpus_roots, harness.release_base, harness.fetcher};
  };
  // Stages the corpus of `run`, given up once the run is cancelled. Nothing comes
  // back when the run was completed instead: cancelled (taking the time since
  // `started` when `cancel_counts_time`, none otherwise), or failed as a staging
  // (taking the time since `started`).
  auto stage_run_corpus = [&](const BenchRun& run, const CorpusRequest& request, Clock::time_point started,
                              bool cancel_counts_time) -> awaitable<std::optional<std::filesystem::path>> {
    CorpusCancelled cancelled = [control, id = run.result_id] { return run_cancelled_wait(control, id); };
    auto corpus = co_await stage_corpus(request, std::move(cancelled));
    if (!corpus || control->run_cancelled(run.result_id)) {
      const auto elapsed = cancel_counts_time ? since(started) : std::chrono::nanoseconds(0);
      co_await complete(live, ctx, run, elapsed, telemetry, bench_cancelled_outcome());
      co_return std::nullopt;
    }
    if (!*corpus) {
      auto outcome = bench_failure_user_text(kBenchStagingCategory, kBenchCorpusError,
                                             fmt::format("corpus staging: {}", corpus->error()));
      co_await complete(live, ctx, run, since(started), telemetry, std::move(outcome));
      co_return std::nullopt;
    }
    co_return corpus->value();
  };

  std::vector<BenchStagedRun> staged;
  for (const BenchRun& run : payload.runs) {
    const auto staging_started = Clock::now();
    if (control->run_cancelled(run.result_id)) {
      co_await complete(live, ctx, run, since(staging_started), telemetry, bench_cancelled_outcome());
      continue;
    }
    if (!run.corpus) {
      staged.push_back(BenchStagedRun{run, std::nullopt});
      continue;
    }
    const CorpusRequest request = corpus_request(run);
    auto corpus_dir = co_await stage_run_corpus(run, request, staging_started, true);
    if (!corpus_dir) continue;
    staged.push_back(BenchStagedRun{run, std::move(*corpus_dir)});
  }
  if (staged.empty()) co_return;

  const bool process_runtime = opts.process_runtime.value_or(engine_runtime_name() == "process");
  auto engine_access = process_runtime ? process_bench_engine() : docker_bench_engine(opts.docker);

  const auto launch_started = Clock::now();
  Json launch_payload = bench_launch_payload(payload);
  const std::string launch_name = launch_payload["name"].get<std::string>();
  // Noted before the launch and forgotten after the clean-up, so that an engine
  // this process could not take away is found by the next one.
  const auto runtime_dir = ctx.config.paths.runtime_dir;
  // Each job named first: g++ 12 destroys a lambda made inside a co_await
  // expression twice.
  auto note_launch = [runtime_dir, launch_name] { note_bench_launch(runtime_dir, launch_name); };
  co_await blocking(std::move(note_launch));
  auto forget_launch = [runtime_dir, launch_name](std::string container) -> awaitable<void> {
    auto job = [runtime_dir, launch_name, container] { forget_bench_launch(runtime_dir, launch_name, container); };
    co_await blocking(std::move(job));
  };
  // The containers the launch created, in order, as Docker created them.
  auto created = std::make_shared<std::vector<std::string>>();
  launch::EngineCreated engine_created = [runtime_dir, launch_name, created](std::string id) {
    return note_created_engine(runtime_dir, launch_name, std::move(id), created);
  };
  // The containers the launch created other than `engine`, the one it answered
  // with: a launch removes what it gives up (a failed attempt, a failed launch),
  // so each is normally gone already, and `gone` names those already seen gone.
  // One still there is removed now, with the short grace of an engine nobody
  // uses; one that cannot be stays in the ledger, named, for the next start.
  auto settle_created = [&](std::vector<std::string> gone, std::string engine) -> awaitable<void> {
    for (const std::string& id : *created) {
      if (id == engine) continue;
      bool removed = std::find(gone.begin(), gone.end(), id) != gone.end();
      if (!removed) removed = co_await engine_access->take_away(id, kBenchShutdownStopGraceSeconds);
      if (!removed) {
        log::warn(kPipelineLog, "benchmark engine not taken away; the next start of the worker removes it",
                  {{"container", id}, {"launch", launch_name}, {"benchmarkId", payload.runs.front().benchmark_id}});
        continue;
      }
      co_await forget_launch(id);
    }
  };
  // A cancel waits for the launch, but the end of the process does not: the launch
  // is given up, and whatever engine it had created goes, found by its name and
  // by the ids it noted.
  std::optional<ModuleResult> answered;
  {
    using namespace asio::experimental::awaitable_operators;
    auto raced = co_await (opts.launch(std::move(launch_payload), ctx, std::move(engine_created)) || live.wait_ending());
    if (raced.index() == 0) answered = std::move(std::get<0>(raced));
  }
  if (!answered) {
    for (const auto& s : staged)
      co_await complete(live, ctx, s.run, since(launch_started), telemetry, bench_cancelled_outcome());
    update_progress(progress, kPhaseCleanup, std::nullopt);
    auto gone = co_await engine_access->take_away_launched(launch_name, kBenchShutdownStopGraceSeconds);
    co_await settle_created(std::move(gone), {});
    co_await forget_launch({});
    co_return;
  }
  auto& launched = *answered;
  if (!launched) {
    co_await settle_created({}, {});
    co_await forget_launch({});
    for (const auto& s : staged) {
      auto outcome = bench_launch_error_outcome(launched.error(), payload.engine.failure_patterns);
      co_await complete(live, ctx, s.run, since(launch_started), telemetry, std::move(outcome));
    }
    co_return;
  }
  const Json& answer = *launched;
  std::string container_id;
  if (auto it = answer.find("dockerContainerId"); it != answer.end() && it->is_string())
    container_id = it->get<std::string>();
  const auto port = answer.is_object() ? launch_answer_port(answer) : std::nullopt;
  std::string host(kDefaultEngineHost);
  if (auto it = answer.find("engineHost"); it != answer.end() && it->is_string() && !it->get<std::string>().empty())
    host = it->get<std::string>();

  // The container this launch made is what the next start removes, and only it,
  // should this process end without taking it away (noted already as Docker
  // created it; an engine of the process runtime is noted here).
  if (!container_id.empty()) {
    auto note_engine = [runtime_dir, launch_name, container_id] {
      note_bench_engine(runtime_dir, launch_name, container_id);
    };
    co_await blocking(std::move(note_engine));
    live.engine_launched(container_id, launch_name);
  }
  // The attempts on other ports, each removed by the launch as it went on.
  co_await settle_created({}, container_id);

  // The end of the process gives an engine only a short grace before its removal,
  // also one whose clean-up began with the long grace: that one is cut short as
  // the end begins (the removal beside it ends the engine, and with it the wait
  // for its stop). An engine that could not be taken away is named, and stays in
  // the ledger for the next start.
  auto take_engine_away = [&](std::string id) -> awaitable<bool> {
    bool gone = false;
    if (!live.ending()) {
      auto cut_short = [&]() -> awaitable<bool> {
        co_await live.wait_ending();
        co_return co_await engine_access->take_away(id, kBenchShutdownStopGraceSeconds);
      };
      using namespace asio::experimental::awaitable_operators;
      auto raced = co_await (engine_access->take_away(id, kBenchEngineStopGraceSeconds) || cut_short());
      gone = raced.index() == 0 ? std::get<0>(raced) : std::get<1>(raced);
    } else {
      gone = co_await engine_access->take_away(id, kBenchShutdownStopGraceSeconds);
    }
    // Two removals at once may leave one of them refused while the other succeeds.
    if (!gone && live.ending()) gone = co_await engine_access->gone(id);
    if (!gone) {
      log::warn(kPipelineLog, "benchmark engine not taken away; the next start of the worker removes it",
                {{"container", id}, {"launch", launch_name}, {"benchmarkId", payload.runs.front().benchmark_id}});
      co_return false;
    }
    live.engine_taken_away();
    co_return true;
  };

  if (container_id.empty() || !port) {
    for (const auto& s : staged) co_await complete(live, ctx, s.run, since(launch_started), telemetry, bench_engine_no_endpoint());
    // An engine that answered with an id but no usable port still runs on the
    // GPUs this session is about to free: it goes as the clean-up takes it.
    if (!container_id.empty()) {
      update_progress(progress, kPhaseCleanup, std::nullopt);
      if (!co_await take_engine_away(container_id)) co_return;
    }
    co_await forget_launch(container_id);
    co_return;
  }

  {
    auto s = progress->lock();
    if (!s.poisoned()) s->engine = BenchEngineInfo{container_id, *port};
  }
  update_progress(progress, kPhaseLaunching, std::nullopt);

  BenchRunEnvironment env;
  env.runtime_dir = ctx.config.paths.runtime_dir;
  env.harness = harness;
  env.gpu = ctx.gpu ? ctx.gpu->backend() : nullptr;
  env.control = control;
  env.docker = opts.docker;
  env.engine_watch_period = opts.engine_watch_period;
  env.engine = engine_access;
  const BenchEngineEndpoint endpoint{host, *port, container_id};

  std::optional<std::string> end_reason;
  // A session cancelled as a whole ends either with the process or with the link.
  auto cancel_all_reason = [&live] { return std::string(live.ending() ? kEndWorkerEnding : kEndConnectionLost); };
  for (std::size_t position = 0; position < staged.size(); ++position) {
    const BenchStagedRun& s = staged[position];
    if (end_reason) {
      co_await send_benchmark_not_run(ctx, s.run, *end_reason);
      live.reported(s.run.result_id);
      continue;
    }
    if (control->run_cancelled(s.run.result_id)) {
      co_await complete(live, ctx, s.run, std::chrono::nanoseconds(0), telemetry, bench_cancelled_outcome());
      continue;
    }
    if (position > 0) {
      update_progress(progress, kPhaseSettling, std::nullopt);
      // Only the end of the process cuts the pause short; the run is then cancelled.
      (void)co_await with_timeout(opts.settle_pause, live.wait_ending());
      if (control->run_cancelled(s.run.result_id)) {
        co_await complete(live, ctx, s.run, std::chrono::nanoseconds(0), telemetry, bench_cancelled_outcome());
        if (control->cancel_all.load()) end_reason = cancel_all_reason();
        continue;
      }
    }
    // The corpus is measured on only as it was staged: a copy changed since (on
    // disk, by anyone) is staged again, or the run fails as a staging would.
    BenchStagedRun current = s;
    if (s.run.corpus && s.corpus_dir) {
      CorpusRequest request = corpus_request(s.run);
      const auto dir = *s.corpus_dir;
      auto check = [request, dir] { return corpus_copy_intact(request, dir); };
      const bool intact = co_await blocking(std::move(check));
      if (!intact) {
        log::warn(kPipelineLog, "prompt corpus changed after it was staged; staging it again",
                  {{"benchmarkId", s.run.benchmark_id}, {"resultId", s.run.result_id}, {"dir", dir.string()}});
        auto again = co_await stage_run_corpus(s.run, request, Clock::now(), false);
        if (!again) continue;
        current.corpus_dir = std::move(*again);
      }
    }
    {
      auto p = progress->lock();
      if (!p.poisoned()) {
        p->benchmark_id = s.run.benchmark_id;
        p->result_id = s.run.result_id;
        p->phase = std::string(kPhaseLaunching);
        p->concurrency.reset();
      }
    }
    const auto run_clock = position == 0 ? launch_started : Clock::now();
    BenchProgressFn on_phase = [progress, progress_flush, interval = opts.harness_progress_interval](
                                   const std::string& phase, std::optional<std::uint64_t> concurrency) {
      harness_progress(progress, *progress_flush, interval, phase, concurrency);
    };
    set_harness_live(progress, true);
    auto report = co_await run_measured_bench(env, payload, facts, endpoint, current, std::move(on_phase));
    set_harness_live(progress, false);
    co_await complete(live, ctx, s.run, since(run_clock), telemetry, std::move(report.outcome),
                      std::move(report.error_logs));

    if (control->cancel_all.load()) {
      end_reason = cancel_all_reason();
    } else if (co_await engine_access->gone(container_id)) {
      end_reason = std::string(kEndEngineGone);
    }
  }

  update_progress(progress, kPhaseCleanup, std::nullopt);
  if (co_await take_engine_away(container_id)) co_await forget_launch(container_id);
}

awaitable<void> run_benchmark_session(BenchSessionInputs in, BenchGpuClaim claim,
                                      std::shared_ptr<BenchRunRegistry> registry, std::shared_ptr<BenchSessionDone> done,
                                      BenchStartSignal::Receiver start, std::int64_t session_key,
                                      BenchPipeline pipeline) {
  auto body = [&in, &pipeline]() -> awaitable<void> { co_await pipeline(std::move(in)); };
  co_await run_bench_session_task(std::move(start), std::move(claim), std::move(registry), session_key,
                                  std::move(done), body);
}

}  // namespace gpuz::benchmark
