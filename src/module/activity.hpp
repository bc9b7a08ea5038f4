// Progress of long staging work as "worker:activity" events: one snapshot of the
// work (or null, which clears the controller's progress line) per event, offered to
// the session's outbound queue without waiting. A reporter counts bytes from any
// thread and sends at most one snapshot per second, with a rate over a window of at
// least a quarter second.
#pragma once

#include "base/json_record.hpp"
#include "base/poison.hpp"
#include "base/sync.hpp"
#include "module/outbound.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace gpuz {

struct ActivitySourceProgress {
  std::string source;
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
};

struct ActivityFileProgress {
  std::string path;
  std::uint64_t sizeBytes = 0;
  std::uint64_t receivedBytes = 0;
  std::optional<std::string> source;
  std::string state;
};

struct StagingActivity {
  std::string kind;  // "model" or "image"
  std::string name;
  std::optional<std::string> detail;
  std::optional<std::string> rootSha256;
  std::optional<std::vector<ActivitySourceProgress>> sources;
  std::optional<std::uint64_t> totalBytes;
  std::optional<std::uint64_t> transferredBytes;
  std::optional<std::uint64_t> bytesPerSecond;
  std::optional<std::vector<ActivityFileProgress>> files;
  std::int64_t updatedAt = 0;
};

struct ActivityEventPayload {
  std::string nodeId;
  std::optional<std::string> operationId;
  std::optional<StagingActivity> activity;  // none: clear the line
};

inline constexpr std::string_view kActivityEvent = "worker:activity";

// The message, keys in wire order, absent optional keys left out; none only when
// the text cannot be encoded.
std::optional<WsMessage> activity_event_to_json(const ActivityEventPayload& payload);

// Offers one event; a full queue drops it with the warning
// "outbound WS channel full — dropping worker:activity event", a closed one silently.
void send_activity_event(const OutboundSender& out, const std::string& node_id,
                         const std::optional<std::string>& operation_id, StagingActivity activity);

// The reporter's monotonic clock; tests hand in a manual one.
using MonotonicNow = std::function<Clock::time_point()>;

struct ActivityProgressState {
  std::uint64_t window_bytes = 0;
  std::uint64_t transferred_bytes = 0;
  Clock::time_point last_emission;
  Clock::time_point window_start;
};

// One per operation and subject. Copies share the progress state, so a copy handed
// to a blocking task counts into the same snapshot.
struct ActivityReporter {
  std::string node_id;
  OutboundSender outbound;
  std::string operation_id;
  std::string kind;
  std::string name;
  MonotonicNow now;
  std::shared_ptr<PoisonMutex<ActivityProgressState>> progress;
};

// Both counters 0, both instants the creation time. `now` defaults to the steady clock.
ActivityReporter new_activity_progress(std::string node_id, OutboundSender outbound, std::string operation_id,
                                       std::string kind, std::string name, MonotonicNow now = {});
ActivityReporter new_model_activity(std::string node_id, OutboundSender outbound, std::string operation_id,
                                    std::string name);

// Counts bytes; at most one snapshot per second (transferred capped at the total,
// the rate once the window is at least 0.25 s long). 0 bytes does nothing.
void advance_activity_progress(const ActivityReporter& r, std::string_view detail, std::uint64_t delta,
                               std::uint64_t total);
// A snapshot with the new detail and no byte keys; counts and window kept.
void begin_activity_phase(const ActivityReporter& r, std::string_view detail);
// A new phase from zero: counters cleared, window restarted, a snapshot sent.
void restart_activity_phase(const ActivityReporter& r, std::string_view detail);
// A detail-only snapshot when at least a second passed since the last one.
void note_activity_phase(const ActivityReporter& r, std::string_view detail);
// Sends {kind, name, detail, optional (total, done), optional rate, updatedAt now}.
void emit_activity(const ActivityReporter& r, std::string_view detail,
                   std::optional<std::pair<std::uint64_t, std::uint64_t>> progress,
                   std::optional<std::uint64_t> rate);

// A snapshot a file-transfer tracker built, with its own node and optional operation.
void send_transfer_activity(const OutboundSender& out, const std::string& node_id,
                            const std::optional<std::string>& operation_id, StagingActivity activity);

// {nodeId, operationId, activity: null}: the operation's line is cleared.
void clear_operation_activity(const OutboundSender& out, const std::string& node_id, const std::string& operation_id);
// {nodeId, activity: null}: the node's line without operation is cleared.
void end_activity(const OutboundSender& out, const std::string& node_id);

}  // namespace gpuz
