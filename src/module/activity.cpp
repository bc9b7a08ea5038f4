/*
 * Reports the progress of long operations to the controller as activity events, limited so that a
 * fast transfer does not flood the outbound queue. A reporter holds the identity of one operation
 * and a shared, locked progress state. Byte counts and phase changes update that state, and when
 * an event is due the values are copied out, the lock is dropped and emit_activity builds and
 * sends the event. Clearing uses the same event with a null activity. Sending does not wait: an
 * event that finds the queue full is dropped, and later ones carry the running totals.
 */
#include "module/activity.hpp"

#include "base/clock.hpp"
#include "base/log.hpp"

#include <cmath>
#include <limits>

namespace gpuz {

namespace {

constexpr std::string_view kActivityLog = "gpu_zorvane_worker::staging";
constexpr auto kEmitEvery = std::chrono::seconds(1);
constexpr double kMinRateWindowSecs = 0.25;

// Byte counters stick at the 64-bit maximum instead of wrapping, since a wrapped total would look
// like progress starting again near zero.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out;
  return __builtin_add_overflow(a, b, &out) ? std::numeric_limits<std::uint64_t>::max() : out;
}

Clock::time_point read_now(const ActivityReporter& r) { return r.now ? r.now() : Clock::now(); }

// Absent optionals are left out of the object, not written as null, so a reader can tell an
// unknown value from a zero.
json::Value activity_value(const StagingActivity& a) {
  json::Value v = json::Value::object();
  v["kind"] = a.kind;
  v["name"] = a.name;
  if (a.detail) v["detail"] = *a.detail;
  if (a.rootSha256) v["rootSha256"] = *a.rootSha256;
  if (a.sources) {
    json::Value list = json::Value::array();
    for (const auto& s : *a.sources) {
      json::Value e = json::Value::object();
      e["source"] = s.source;
      e["files"] = s.files;
      e["bytes"] = s.bytes;
      list.push_back(std::move(e));
    }
    v["sources"] = std::move(list);
  }
  if (a.totalBytes) v["totalBytes"] = *a.totalBytes;
  if (a.transferredBytes) v["transferredBytes"] = *a.transferredBytes;
  if (a.bytesPerSecond) v["bytesPerSecond"] = *a.bytesPerSecond;
  if (a.files) {
    json::Value list = json::Value::array();
    for (const auto& f : *a.files) {
      json::Value e = json::Value::object();
      e["path"] = f.path;
      e["sizeBytes"] = f.sizeBytes;
      e["receivedBytes"] = f.receivedBytes;
      if (f.source) e["source"] = *f.source;
      e["state"] = f.state;
      list.push_back(std::move(e));
    }
    v["files"] = std::move(list);
  }
  v["updatedAt"] = a.updatedAt;
  return v;
}

ActivityEventPayload payload_of(const std::string& node_id, const std::optional<std::string>& operation_id,
                                std::optional<StagingActivity> activity) {
  return ActivityEventPayload{node_id, operation_id, std::move(activity)};
}

// The clears go through the ordinary offer, whose warning names the event type.
void offer_clear(const OutboundSender& out, const ActivityEventPayload& p) {
  auto m = activity_event_to_json(p);
  if (m) out.offer(std::move(*m));
}

// Rate in bytes per second, truncated; none while the window is too short to say.
std::optional<std::uint64_t> window_rate(std::uint64_t bytes, double secs) {
  // 500 bytes in 0.2 s give no rate, because so short a window would swing wildly; 1000 bytes in 2
  // s give 500.
  if (secs < kMinRateWindowSecs) return std::nullopt;
  double rate = static_cast<double>(bytes) / secs;
  if (!(rate > 0)) return 0;  // negative or not a number
  // The bound is 2^64, the first double too large for the result type. Converting such a value
  // would be undefined behaviour, so it is capped before the cast.
  if (rate >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(rate);
}

}  // namespace

std::optional<WsMessage> activity_event_to_json(const ActivityEventPayload& p) {
  json::Value v = json::Value::object();
  v["nodeId"] = p.nodeId;
  if (p.operationId) v["operationId"] = *p.operationId;
  // This member is written even without an activity: the explicit null is what makes the event a
  // clear.
  v["activity"] = p.activity ? activity_value(*p.activity) : json::Value(nullptr);
  // Text that is not UTF-8 cannot go on the wire: the event is dropped.
  if (!json::dump_compact(v)) return std::nullopt;
  return WsMessage{std::string(kActivityEvent), std::nullopt, std::move(v), epoch_millis_now()};
}

void send_activity_event(const OutboundSender& out, const std::string& node_id,
                         const std::optional<std::string>& operation_id, StagingActivity activity) {
  auto m = activity_event_to_json(payload_of(node_id, operation_id, std::move(activity)));
  if (!m) return;
  // Just a full queue is logged; any other send error passes silently, as does an event that could
  // not be serialised.
  if (out.try_send(*m) == SendError::Full) {
    log::warn(kActivityLog, "outbound WS channel full \u2014 dropping worker:activity event");
  }
}

ActivityReporter new_activity_progress(std::string node_id, OutboundSender outbound, std::string operation_id,
                                       std::string kind, std::string name, MonotonicNow now) {
  ActivityReporter r{std::move(node_id), std::move(outbound), std::move(operation_id), std::move(kind),
                     std::move(name),    std::move(now),      nullptr};
  // The progress state is made after the reporter because its start time must come from the
  // reporter's own clock. Both time points start equal, so the first progress event is due a full
  // second after creation.
  Clock::time_point t = read_now(r);
  r.progress = std::make_shared<PoisonMutex<ActivityProgressState>>(ActivityProgressState{0, 0, t, t});
  return r;
}

ActivityReporter new_model_activity(std::string node_id, OutboundSender outbound, std::string operation_id,
                                    std::string name) {
  return new_activity_progress(std::move(node_id), std::move(outbound), std::move(operation_id), "model",
                               std::move(name));
}

// Counts delta new bytes and emits at most about once a second. With a total of 1000, 400 bytes at
// 0.5 s are only counted; 400 more at 1.0 s emit 800 of 1000 at 800 bytes per second. Bytes that
// arrive after the last due moment stay counted but cause no event by themselves.
void advance_activity_progress(const ActivityReporter& r, std::string_view detail, std::uint64_t delta,
                               std::uint64_t total) {
  if (delta == 0) return;
  std::uint64_t done = 0;
  std::optional<std::uint64_t> rate;
  {
    auto g = r.progress->lock();
    if (g.poisoned()) return;
    // Two counters run side by side: transferred_bytes grows until a restart, while window_bytes
    // covers the time since the last reported rate.
    g->transferred_bytes = saturating_add(g->transferred_bytes, delta);
    g->window_bytes = saturating_add(g->window_bytes, delta);
    Clock::time_point now = read_now(r);
    // A clock that reads earlier than the last emission counts as no time passed.
    auto since = now > g->last_emission ? now - g->last_emission : Clock::duration::zero();
    // Returning here loses nothing, as the bytes are already in both counters and show up in the
    // next event that is due.
    if (since < kEmitEvery) return;
    double window = now > g->window_start ? std::chrono::duration<double>(now - g->window_start).count() : 0.0;
    rate = window_rate(g->window_bytes, window);
    g->last_emission = now;
    // The window is closed only once it has given a rate. Otherwise its bytes and start time stay,
    // and the next measurement covers the longer span.
    if (rate) {
      g->window_start = read_now(r);
      g->window_bytes = 0;
    }
    // More bytes can be counted than the total given, so the shown amount is capped: 120 counted
    // of 100 is sent as 100.
    done = std::min(g->transferred_bytes, total);
  }
  emit_activity(r, detail, std::pair{total, done}, rate);
}

// Announces a phase at once, whatever the time since the last event, and delays the next progress
// event by a second. The byte counters and rate window carry on, so idle time in the phase lowers
// the next rate. A poisoned state does not stop the announcement.
void begin_activity_phase(const ActivityReporter& r, std::string_view detail) {
  {
    auto g = r.progress->lock();
    if (!g.poisoned()) g->last_emission = read_now(r);
  }
  emit_activity(r, detail, std::nullopt, std::nullopt);
}

// Announces a phase whose bytes are counted from zero again. Totals, window and both time points
// are reset together; keeping the old window start would spread the new bytes over time that came
// before them.
void restart_activity_phase(const ActivityReporter& r, std::string_view detail) {
  {
    auto g = r.progress->lock();
    if (!g.poisoned()) {
      Clock::time_point now = read_now(r);
      *g = ActivityProgressState{0, 0, now, now};
    }
  }
  emit_activity(r, detail, std::nullopt, std::nullopt);
}

// Announces a phase only if a second has passed since the last event. It shares last_emission with
// the byte progress, so the two together keep to one limit, and a text skipped here is not sent
// later.
void note_activity_phase(const ActivityReporter& r, std::string_view detail) {
  {
    auto g = r.progress->lock();
    if (g.poisoned()) return;
    Clock::time_point now = read_now(r);
    auto since = now > g->last_emission ? now - g->last_emission : Clock::duration::zero();
    if (since < kEmitEvery) return;
    g->last_emission = now;
  }
  emit_activity(r, detail, std::nullopt, std::nullopt);
}

// The progress pair is total first, transferred second; swapping them would still compile. It
// takes no lock, so callers copy what they need out of the progress state first.
void emit_activity(const ActivityReporter& r, std::string_view detail,
                   std::optional<std::pair<std::uint64_t, std::uint64_t>> progress,
                   std::optional<std::uint64_t> rate) {
  StagingActivity a;
  a.kind = r.kind;
  a.name = r.name;
  a.detail = std::string(detail);
  if (progress) {
    a.totalBytes = progress->first;
    a.transferredBytes = progress->second;
  }
  a.bytesPerSecond = rate;
  a.updatedAt = static_cast<std::int64_t>(epoch_millis_now());
  send_activity_event(r.outbound, r.node_id, r.operation_id, std::move(a));
}

void send_transfer_activity(const OutboundSender& out, const std::string& node_id,
                            const std::optional<std::string>& operation_id, StagingActivity activity) {
  send_activity_event(out, node_id, operation_id, std::move(activity));
}

// The operation id limits the clear to one operation's activity, whereas end_activity sends the
// null activity with the node id alone.
void clear_operation_activity(const OutboundSender& out, const std::string& node_id,
                              const std::string& operation_id) {
  offer_clear(out, payload_of(node_id, operation_id, std::nullopt));
}

void end_activity(const OutboundSender& out, const std::string& node_id) {
  offer_clear(out, payload_of(node_id, std::nullopt, std::nullopt));
}

}  // namespace gpuz
