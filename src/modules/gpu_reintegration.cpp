#include "modules/gpu_reintegration.hpp"

#include "base/text/ascii.hpp"
#include "base/runtime.hpp"
#include "gpu/async_gpu_backend.hpp"
#include "reintegration/burn_in.hpp"
#include "reintegration/torture.hpp"

#include <fmt/format.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <vector>

namespace gpuz::modules {

using reintegration::ReintegrationEnv;
using reintegration::TortureGpus;
using reintegration::TortureReservation;

namespace {

constexpr std::string_view kNoGpuBackend = "no GPU backend in this session";

struct TortureJob {
  std::shared_ptr<std::atomic<bool>> cancel;
  JoinableThread thread;
};

struct BurnInJob {
  std::shared_ptr<std::atomic<bool>> cancel;
  std::shared_ptr<std::atomic<bool>> hold;
  JoinableThread thread;
};

}  // namespace

// The registries of one module object. GPUs are keyed by their UUID in lower case:
// the driver matches a device ignoring ASCII case, so two spellings of one UUID
// must find the same test. The texts the controller sent are kept for answers,
// events and claim names.
//
// Holders of these locks only move handles and flags in and out of standard
// containers; nothing can fail half-way, so no lock here is ever left poisoned.
struct GpuReintegrationModule::State {
  GpuReintegrationOptions opts;
  std::shared_ptr<TortureGpus> torture_gpus = std::make_shared<TortureGpus>();

  std::mutex env_mu;
  std::shared_ptr<ReintegrationEnv> env;

  std::mutex torture_mu;
  std::map<std::string, TortureJob> torture_jobs;

  std::mutex burn_in_mu;  // taken before stopping_mu when both are held
  std::map<std::string, BurnInJob> burn_in_jobs;

  std::mutex stopping_mu;
  std::vector<JoinableThread> stopping_burn_ins;

  std::atomic<std::uint64_t> claim_seq{0};

  ~State() {
    // Normally the shutdown has drained everything; a module dropped without one
    // still must not wait forever on threads nobody told to stop.
    for (auto& [key, job] : torture_jobs) job.cancel->store(true);
    for (auto& [key, job] : burn_in_jobs) job.cancel->store(true);
  }

  std::shared_ptr<ReintegrationEnv> env_for(const ModuleContext& ctx) {
    std::lock_guard lock(env_mu);
    if (!env) env = opts.make_env(ctx);
    return env;
  }

  std::string claim_name(std::string_view kind, std::string_view gpu_uuid) {
    return fmt::format("{}{}-{}-{}", reintegration::kReintegrationClaimPrefix, kind, gpu_uuid, claim_seq.fetch_add(1));
  }
};

namespace {

using State = GpuReintegrationModule::State;

Result<void, ModuleError> check_payload_object(const Json& payload, std::initializer_list<std::string_view> keys) {
  if (!payload.is_object()) return Err{ModuleError::bad_payload("payload must be an object")};
  for (auto it = payload.begin(); it != payload.end(); ++it) {
    if (std::find(keys.begin(), keys.end(), it.key()) == keys.end()) {
      return Err{ModuleError::bad_payload(fmt::format("unexpected field {}", it.key()))};
    }
  }
  return {};
}

// The UUID unchanged: no trimming, no case change.
Result<std::string, ModuleError> parse_gpu_uuid_field(const Json* value, std::string_view field) {
  if (value && value->is_string()) {
    const auto& s = value->get_ref<const std::string&>();
    if (!s.empty() && s.size() <= kMaxGpuUuidBytes) return s;
  }
  return Err{
      ModuleError::bad_payload(fmt::format("{} must be a GPU UUID of 1..={} characters", field, kMaxGpuUuidBytes))};
}

const Json* member(const Json& payload, const char* key) {
  auto it = payload.find(key);
  return it == payload.end() ? nullptr : &*it;
}

ModuleError gpu_busy_error(std::string_view detail) {
  return ModuleError::failed(fmt::format("{}{}", kGpuBusyPrefix, detail));
}

std::optional<std::uint64_t> duration_seconds(const Json* value) {
  if (!value || !value->is_number_integer()) return std::nullopt;
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  auto v = value->get<std::int64_t>();
  if (v < 0) return std::nullopt;
  return static_cast<std::uint64_t>(v);
}

// The hold flag of the GPU's burn-in, when one runs.
std::shared_ptr<const std::atomic<bool>> burn_in_hold(State& s, const std::string& key) {
  std::lock_guard lock(s.burn_in_mu);
  auto it = s.burn_in_jobs.find(key);
  if (it == s.burn_in_jobs.end()) return nullptr;
  return it->second.hold;
}

awaitable<void> join_on_blocking_pool(std::shared_ptr<std::vector<JoinableThread>> threads) {
  if (threads->empty()) co_return;
  auto join = [threads] {
    for (auto& t : *threads) t.join();
  };
  co_await blocking(std::move(join));
}

awaitable<ModuleResult> torture_start(std::shared_ptr<State> s, Json payload, const ModuleContext& ctx) {
  if (auto ok = check_payload_object(payload, {"gpuUuid", "durationSec"}); !ok) co_return Err{ok.error()};
  auto uuid = parse_gpu_uuid_field(member(payload, "gpuUuid"), "gpuUuid");
  if (!uuid) co_return Err{uuid.error()};
  auto duration = duration_seconds(member(payload, "durationSec"));
  if (!duration || *duration < reintegration::kMinTortureSeconds || *duration > reintegration::kMaxTortureSeconds) {
    co_return Err{ModuleError::bad_payload(fmt::format("durationSec must be an integer in {}..={}",
                                                       reintegration::kMinTortureSeconds,
                                                       reintegration::kMaxTortureSeconds))};
  }
  std::shared_ptr<ReintegrationEnv> env = s->env_for(ctx);
  if (!env) co_return Err{ModuleError::internal(std::string(kNoGpuBackend))};
  const std::string gpu_uuid = *uuid;
  const std::string key = ascii_lower(gpu_uuid);

  // From here until the test has ended, a second start on this GPU is refused and
  // its burn-in stays off it. Every refusal below drops the reservation again.
  auto reservation = TortureReservation::take(s->torture_gpus, gpu_uuid);
  if (!reservation) co_return Err{gpu_busy_error("a torture test already runs on this GPU")};

  // The burn-in sees the reservation within one slice and closes its session.
  if (auto hold = burn_in_hold(*s, key)) {
    const auto deadline = Clock::now() + s->opts.burn_in_release_limit;
    while (hold->load()) {
      if (Clock::now() >= deadline) co_return Err{gpu_busy_error("the burn-in did not release the GPU in time")};
      co_await sleep_for(s->opts.burn_in_release_poll);
    }
  }

  auto claimed_job = [&env, &gpu_uuid] { return env->claimed_by_workload(gpu_uuid); };
  bool claimed = co_await blocking(claimed_job);
  if (claimed) co_return Err{gpu_busy_error("a GPU Zorvane workload holds this GPU")};

  auto pids_job = [&env, &gpu_uuid] {
    auto pids = env->compute_pids(gpu_uuid);
    return std::make_pair(std::move(pids), env->own_pid());
  };
  auto [pids, own] = co_await blocking(pids_job);
  if (!pids) {
    co_return Err{
        ModuleError::failed(fmt::format("cannot list the compute processes of {}: {}", gpu_uuid, pids.error()))};
  }
  std::vector<std::uint32_t> others;
  for (auto pid : *pids) {
    if (pid != own) others.push_back(pid);
  }
  if (!others.empty()) {
    co_return Err{gpu_busy_error(fmt::format("compute process(es) PID {} on this GPU", fmt::join(others, ", ")))};
  }

  auto cancel = std::make_shared<std::atomic<bool>>(false);
  auto inputs = std::make_shared<reintegration::TortureInputs>(reintegration::TortureInputs{
      .gpu_uuid = gpu_uuid,
      .duration_sec = *duration,
      .env = env,
      .claim_name = s->claim_name(kTortureClaimKind, gpu_uuid),
      .cancel = cancel,
      .reservation = std::move(*reservation),
      .send_event = reintegration::offer_to(ctx.outbound),
  });
  auto started = s->opts.start_thread([inputs] { reintegration::run_torture_test(std::move(*inputs)); }, "gpu-torture");
  // The thread owns the inputs now; after a failed start this drops the reservation.
  inputs.reset();
  if (!started) co_return Err{ModuleError::failed(fmt::format("cannot spawn the test: {}", started.error()))};

  // A finished test of the same GPU leaves its entry behind; it has dropped its
  // reservation, so at most its result is left to send. Its thread is joined off
  // the scheduler.
  auto replaced = std::make_shared<std::vector<JoinableThread>>();
  {
    std::lock_guard lock(s->torture_mu);
    TortureJob& job = s->torture_jobs[key];
    if (job.thread.joinable()) replaced->push_back(std::move(job.thread));
    job.cancel = cancel;
    job.thread = std::move(*started);
  }
  co_await join_on_blocking_pool(replaced);
  Json data = Json::object();
  data["started"] = true;
  co_return data;
}

ModuleResult torture_cancel(State& s, const Json& payload) {
  if (auto ok = check_payload_object(payload, {"gpuUuid"}); !ok) return Err{ok.error()};
  auto uuid = parse_gpu_uuid_field(member(payload, "gpuUuid"), "gpuUuid");
  if (!uuid) return Err{uuid.error()};
  bool cancelled = false;
  {
    std::lock_guard lock(s.torture_mu);
    auto it = s.torture_jobs.find(ascii_lower(*uuid));
    if (it != s.torture_jobs.end() && it->second.thread.running()) {
      // The test sees it at its next checkpoint and still sends its result.
      it->second.cancel->store(true);
      cancelled = true;
    }
  }
  Json data = Json::object();
  data["cancelled"] = cancelled;
  return data;
}

awaitable<ModuleResult> burn_in_set(std::shared_ptr<State> s, Json payload, const ModuleContext& ctx) {
  if (auto ok = check_payload_object(payload, {"gpuUuids"}); !ok) co_return Err{ok.error()};
  const Json* list = member(payload, "gpuUuids");
  if (!list || !list->is_array()) co_return Err{ModuleError::bad_payload("gpuUuids must be an array")};
  if (list->size() > kMaxBurnInGpus) {
    co_return Err{ModuleError::bad_payload(fmt::format("gpuUuids holds at most {} entries", kMaxBurnInGpus))};
  }
  // The requested set in request order; a second spelling of a GPU already listed
  // (in any letter case) is dropped.
  std::vector<std::string> requested;
  std::set<std::string> requested_keys;
  for (const auto& element : *list) {
    auto uuid = parse_gpu_uuid_field(&element, "gpuUuids[]");
    if (!uuid) co_return Err{uuid.error()};
    if (requested_keys.insert(ascii_lower(*uuid)).second) requested.push_back(std::move(*uuid));
  }
  std::shared_ptr<ReintegrationEnv> env = s->env_for(ctx);
  if (!env) co_return Err{ModuleError::internal(std::string(kNoGpuBackend))};

  auto ended = std::make_shared<std::vector<JoinableThread>>();
  std::optional<std::string> spawn_error;
  {
    std::lock_guard lock(s->burn_in_mu);
    // Stop what is no longer asked for, and what has ended on its own (it is
    // started afresh below when still asked for).
    for (auto it = s->burn_in_jobs.begin(); it != s->burn_in_jobs.end();) {
      if (requested_keys.contains(it->first) && it->second.thread.running()) {
        ++it;
        continue;
      }
      it->second.cancel->store(true);
      {
        std::lock_guard stopping(s->stopping_mu);
        auto& list = s->stopping_burn_ins;
        for (auto t = list.begin(); t != list.end();) {
          if (t->running()) {
            ++t;
          } else {
            ended->push_back(std::move(*t));
            t = list.erase(t);
          }
        }
        list.push_back(std::move(it->second.thread));
      }
      it = s->burn_in_jobs.erase(it);
    }
    for (const auto& gpu_uuid : requested) {
      std::string key = ascii_lower(gpu_uuid);
      if (s->burn_in_jobs.contains(key)) continue;
      auto cancel = std::make_shared<std::atomic<bool>>(false);
      auto hold = std::make_shared<std::atomic<bool>>(false);
      auto inputs = std::make_shared<reintegration::BurnInInputs>(reintegration::BurnInInputs{
          .gpu_uuid = gpu_uuid,
          .claim_name = s->claim_name(kBurnInClaimKind, gpu_uuid),
          .env = env,
          .torture_gpus = s->torture_gpus,
          .cancel = cancel,
          .hold = hold,
      });
      auto started = s->opts.start_thread([inputs] { reintegration::run_burn_in(std::move(*inputs)); }, "gpu-burn-in");
      if (!started) {
        spawn_error = started.error();
        break;
      }
      s->burn_in_jobs.emplace(std::move(key), BurnInJob{cancel, hold, std::move(*started)});
    }
  }
  // Threads that had ended are joined off the scheduler.
  co_await join_on_blocking_pool(ended);
  if (spawn_error) co_return Err{ModuleError::failed(fmt::format("cannot spawn the burn-in: {}", *spawn_error))};
  Json data = Json::object();
  data["gpuUuids"] = requested;
  co_return data;
}

std::shared_ptr<ReintegrationEnv> default_env(const ModuleContext& ctx) {
  if (!ctx.gpu) return nullptr;
  return std::make_shared<reintegration::GpuReintegrationEnv>(ctx.gpu->backend());
}

}  // namespace

GpuReintegrationModule::GpuReintegrationModule(GpuReintegrationOptions options) : s_(std::make_shared<State>()) {
  if (!options.make_env) options.make_env = default_env;
  if (!options.start_thread) {
    options.start_thread = [](std::function<void()> body, std::string name) {
      return JoinableThread::start(std::move(body), std::move(name));
    };
  }
  s_->opts = std::move(options);
}

GpuReintegrationModule::~GpuReintegrationModule() = default;

awaitable<ModuleResult> GpuReintegrationModule::handle(std::string_view command, Json payload,
                                                       const ModuleContext& ctx) const {
  // Arguments named beforehand: temporaries inside a co_await expression are not
  // reliable with this compiler.
  std::shared_ptr<State> s = s_;
  if (command == kGpuTortureStartCommand) {
    ModuleResult r = co_await torture_start(s, std::move(payload), ctx);
    co_return r;
  }
  if (command == kGpuTortureCancelCommand) co_return torture_cancel(*s, payload);
  if (command == kGpuBurnInCommand) {
    ModuleResult r = co_await burn_in_set(s, std::move(payload), ctx);
    co_return r;
  }
  co_return Err{ModuleError::owns_no_command(name(), command)};
}

ModuleStatus GpuReintegrationModule::status(const ModuleContext& ctx) const {
  if (!ctx.gpu) return ModuleStatus{name(), false, std::string(kNoGpuBackend)};
  auto count = ctx.gpu->backend()->device_count();
  if (!count) return ModuleStatus{name(), false, count.error()};
  return ModuleStatus{name(), true, "CUDA torture test and burn-in"};
}

awaitable<void> GpuReintegrationModule::shutdown() const {
  auto threads = std::make_shared<std::vector<JoinableThread>>();
  {
    std::lock_guard lock(s_->torture_mu);
    for (auto& [key, job] : s_->torture_jobs) {
      job.cancel->store(true);
      threads->push_back(std::move(job.thread));
    }
    s_->torture_jobs.clear();
  }
  {
    std::lock_guard lock(s_->burn_in_mu);
    for (auto& [key, job] : s_->burn_in_jobs) {
      job.cancel->store(true);
      threads->push_back(std::move(job.thread));
    }
    s_->burn_in_jobs.clear();
  }
  {
    std::lock_guard lock(s_->stopping_mu);
    for (auto& t : s_->stopping_burn_ins) threads->push_back(std::move(t));
    s_->stopping_burn_ins.clear();
  }
  std::erase_if(*threads, [](const JoinableThread& t) { return !t.joinable(); });
  co_await join_on_blocking_pool(threads);
}

}  // namespace gpuz::modules
