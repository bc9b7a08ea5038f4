/*
 * Answers the monitor's commands and starts its periodic tasks. A command goes, with a link copied
 * from the session context, to one coroutine that picks the branch by name. Live start and stop
 * share one locked slot holding at most one task handle, while a crash diagnostic gathers
 * statistics, throttling, health and recent journal entries into one object. Payload parsing is
 * kept in plain functions without I/O. The periodic tasks run apart from the commands and report
 * through the session's outbound queue.
 */
#include "modules/monitor.hpp"

#include "base/clock.hpp"
#include "gpu/async_gpu_backend.hpp"
#include "modules/monitor/tasks.hpp"
#include "modules/monitor/telemetry.hpp"
#include "monitor/xid_journal.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <map>

namespace gpuz::modules {

namespace {

constexpr std::size_t kMaxJournalUuids = 64;
constexpr std::size_t kMaxUuidBytes = 128;

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

modules::monitor::MonitorLink link_of(const ModuleContext& ctx) {
  return modules::monitor::MonitorLink{ctx.worker_id, ctx.gpu, ctx.outbound};
}

using LiveSlot = PoisonMutex<std::optional<TaskHandle>>;

// Nothing when the slot's lock was poisoned.
std::optional<Json> live_start(LiveSlot& slot, modules::monitor::MonitorLink link, Clock::duration period) {
  auto g = slot.lock();
  if (g.poisoned()) return std::nullopt;
  // A second start replaces the running task. The lock is held from the abort to the spawn, so two
  // starts at once cannot leave two tasks behind.
  if (*g) {
    (*g)->abort();
    g->reset();
  }
  *g = spawn("gpu-live-stats", modules::monitor::run_gpu_stats_sender(std::move(link), period));
  return Json{{"started", true}};
}

Json live_stop(LiveSlot& slot) {
  auto g = slot.lock();
  if (g.poisoned()) return Json{{"stopped", false}};
  std::optional<TaskHandle> h = std::move(*g);
  // A moved-from optional still holds a value, so without this reset the next stop would find a
  // handle and answer true again.
  g->reset();
  if (!h) return Json{{"stopped", false}};
  h->abort();
  return Json{{"stopped", true}};
}

// Only failed statistics fail the command. Throttling, inventory, health, driver version and boot
// id are extras: when one cannot be read, the answer goes out without it.
awaitable<ModuleResult> crash_diagnostic(modules::monitor::MonitorLink link, Json payload) {
  const auto selection = crash_diagnostic_selection(payload);
  auto stats_r = co_await link.gpu->gpu_stats();
  if (!stats_r) co_return Err{ModuleError::failed(stats_r.error())};
  std::vector<gpu::GpuStats> stats = std::move(stats_r).value();
  // An empty selection keeps all GPUs. A selected index the backend does not report is passed over
  // without an error.
  if (!selection.empty()) {
    std::erase_if(stats, [&](const gpu::GpuStats& s) {
      return std::find(selection.begin(), selection.end(), s.index) == selection.end();
    });
  }
  std::vector<std::uint32_t> indices;
  for (const auto& s : stats) indices.push_back(s.index);

  auto throttle = co_await link.gpu->throttle_samples(indices);
  if (throttle) modules::monitor::apply_throttle_samples(stats, throttle.value(), true);

  // MIG instances are journaled under their physical GPU.
  std::vector<std::string> uuids;
  auto inventory = co_await link.gpu->gpu_inventory();
  if (inventory) {
    for (const auto& e : inventory.value()) {
      // The inventory covers all GPUs, so it is narrowed to the indices that survived the
      // selection.
      if (std::find(indices.begin(), indices.end(), e.index) == indices.end()) continue;
      const auto& uuid = e.gpu_uuid_kind == gpu::GpuUuidKind::Mig ? e.parent_gpu_uuid : e.gpu_uuid;
      if (uuid) uuids.push_back(*uuid);
    }
  }
  const std::uint64_t now = epoch_millis_now();
  auto health_r = co_await link.gpu->health_samples(indices);
  std::vector<gpu::GpuHealthSample> health;
  if (health_r) health = std::move(health_r).value();
  // The journal is asked for the last five minutes, as 300,000 ms are taken off the sample time:
  // 1,000,000 gives 700,000. The cast comes first so that the subtraction is signed.
  auto journal = query_xid_journal(uuids, static_cast<std::int64_t>(now) - 300'000);
  auto driver = co_await link.gpu->driver_version();
  // Run on the blocking pool so that the read does not hold up the thread driving this coroutine.
  auto boot = co_await blocking([] { return read_boot_id(); });

  Json j;
  j["sampledAt"] = now;
  modules::monitor::serialize_gpu_stats(j, stats);
  modules::monitor::serialize_gpu_health_sample(j, health);
  j["xidJournal"] = serialize_xid_journal_report(journal);
  if (driver) j["driverVersion"] = *driver;
  if (boot) j["bootId"] = *boot;
  co_return ModuleResult(std::move(j));
}

// Takes its arguments by value because a coroutine may be resumed after the caller's references
// are gone. The shared slot pointer also keeps the slot alive if the module is dropped meanwhile.
awaitable<ModuleResult> handle_monitor_command(std::shared_ptr<LiveSlot> live, MonitorModule::Periods periods,
                                               std::string command, Json payload, modules::monitor::MonitorLink link) {
  if (command == kGpuLiveStartCommand) {
    auto started = live_start(*live, std::move(link), periods.live);
    if (!started) co_return Err{ModuleError::failed("live lock poisoned")};
    co_return ModuleResult(std::move(*started));
  }
  if (command == kGpuLiveStopCommand) co_return ModuleResult(live_stop(*live));
  if (command == kGpuCrashDiagnosticCommand) co_return co_await crash_diagnostic(std::move(link), std::move(payload));
  if (command == kGpuXidJournalCommand) {
    auto q = parse_xid_journal_query(payload);
    if (!q) co_return Err{ModuleError::bad_payload(q.error())};
    co_return ModuleResult(serialize_xid_journal_report(query_xid_journal(q->uuids, q->since)));
  }
  co_return Err{ModuleError::owns_no_command("monitor", command)};
}

}  // namespace

std::vector<std::uint32_t> crash_diagnostic_selection(const Json& payload) {
  std::vector<std::uint32_t> out;
  if (!payload.is_object()) return out;
  auto it = payload.find("gpuIds");
  if (it == payload.end() || !it->is_array()) return out;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint32_t>::max();
  for (const auto& e : *it) {
    // Elements that do not fit are skipped, not refused: [0, -1, 2.0, "3", 4294967296, 5] gives 0
    // and 5. Duplicates stay in the list, which does no harm because it is only searched.
    if (e.is_number_unsigned()) {
      if (e.get<std::uint64_t>() <= kMax) out.push_back(static_cast<std::uint32_t>(e.get<std::uint64_t>()));
    } else if (e.is_number_integer()) {
      auto v = e.get<std::int64_t>();
      if (v >= 0 && static_cast<std::uint64_t>(v) <= kMax) out.push_back(static_cast<std::uint32_t>(v));
    }
  }
  return out;
}

Result<XidJournalQuery, std::string> parse_xid_journal_query(const Json& payload) {
  using R = Result<XidJournalQuery, std::string>;
  XidJournalQuery q;
  const Json* uuids = nullptr;
  if (payload.is_object()) {
    auto it = payload.find("gpuUuids");
    if (it != payload.end()) uuids = &*it;
  }
  if (!uuids || !uuids->is_array()) return Err{std::string("gpuUuids must be an array")};
  for (const auto& e : *uuids) {
    if (!e.is_string()) return Err{std::string("gpuUuids holds an invalid UUID")};
    std::string_view t = e.get_ref<const std::string&>();
    while (!t.empty() && is_blank(t.front())) t.remove_prefix(1);
    while (!t.empty() && is_blank(t.back())) t.remove_suffix(1);
    // The length is checked after trimming, in bytes, so surrounding blanks do not count towards
    // the 128.
    if (t.empty() || t.size() > kMaxUuidBytes) return Err{std::string("gpuUuids holds an invalid UUID")};
    q.uuids.emplace_back(t);
  }
  // Checked after the loop, so an invalid element is reported before a wrong count. Duplicates
  // count towards the 64.
  if (q.uuids.empty() || q.uuids.size() > kMaxJournalUuids) {
    return Err{fmt::format("gpuUuids must hold 1..={} entries", kMaxJournalUuids)};
  }
  // The payload is known to be an object here, since anything else left `uuids` null and returned
  // above.
  auto since = payload.find("since");
  const std::string bad_since = "since must be a non-negative epoch-ms";
  if (since == payload.end()) return Err{bad_since};
  // The unsigned test has to come first because is_number_integer() is also true for unsigned
  // values. Those above 2^63 - 1 are refused, as the cast to a signed number would turn them
  // negative. Floats such as 5.0 end in the last branch.
  if (since->is_number_unsigned()) {
    auto v = since->get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return Err{bad_since};
    q.since = static_cast<std::int64_t>(v);
  } else if (since->is_number_integer()) {
    q.since = since->get<std::int64_t>();
    if (q.since < 0) return Err{bad_since};
  } else {
    return Err{bad_since};
  }
  return R(std::move(q));
}

awaitable<ModuleResult> MonitorModule::handle(std::string_view command, Json payload, const ModuleContext& ctx) const {
  // Not a coroutine itself: the command text and the link are copied before it returns, so the
  // awaitable does not depend on `command` or `ctx` staying alive.
  return handle_monitor_command(live_, periods_, std::string(command), std::move(payload), link_of(ctx));
}

void MonitorModule::start(std::shared_ptr<const ModuleContext> ctx) const {
  // Without a GPU backend none of the three tasks starts, so such a session gets no heartbeat from
  // this module either.
  if (!ctx->gpu) return;
  ctx->tasks->spawn("monitor-heartbeat", modules::monitor::run_heartbeat_sender(link_of(*ctx), periods_.heartbeat));
  ctx->tasks->spawn("monitor-error-reports", modules::monitor::run_error_report_sender(link_of(*ctx), periods_.drain));
  ctx->tasks->spawn("monitor-gpu-sampler", modules::monitor::run_gpu_sampler(link_of(*ctx), fetch_, periods_.sampler));
}

// Statuses are read on the blocking pool, so the library may be asked directly.
ModuleStatus MonitorModule::status(const ModuleContext& ctx) const {
  if (!ctx.gpu) return ModuleStatus{name(), false, "no GPU backend in this session"};
  auto n = ctx.gpu->backend()->device_count();
  // Only a failed count makes the status negative; a count of zero still reports true with "0
  // GPU(s)".
  if (!n) return ModuleStatus{name(), false, n.error()};
  return ModuleStatus{name(), true, fmt::format("{} GPU(s)", *n)};
}

}  // namespace gpuz::modules
