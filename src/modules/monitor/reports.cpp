/*
 * Builds the heartbeat and error-report payloads and moves queued reports into the outbound queue.
 * A drain takes the whole report list, settles the loss count and then sends in order. At the
 * first refusal the unsent reports and a count not yet delivered go back, for a later drain to try
 * again.
 */
#include "modules/monitor/reports.hpp"

#include "base/clock.hpp"

#include <algorithm>
#include <limits>

namespace gpuz::modules::monitor {

Json heartbeat_payload(std::string_view node_id, std::uint64_t seq, std::string containers_digest,
                       std::string cache_digest, const std::optional<std::string>& gpu_error) {
  Json j;
  j["nodeId"] = node_id;
  j["seq"] = seq;
  j["digests"] = Json{{"containers", std::move(containers_digest)}, {"cache", std::move(cache_digest)}};
  j["gpuError"] = gpu_error ? Json(*gpu_error) : Json(nullptr);
  return j;
}

Json error_report_payload(std::string_view node_id, const ErrorReport& r, std::uint32_t dropped) {
  Json j;
  j["nodeId"] = node_id;
  j["tag"] = error_report_kind_name(r.kind);
  j["name"] = r.message;
  j["message"] = r.detail;
  j["frames"] = r.frames;
  if (r.context) j["context"] = *r.context;
  j["occurrences"] = r.occurrences;
  j["dropped"] = dropped;
  return j;
}

void drain_error_reports(ErrorReportQueue& queue, std::string_view node_id, const OutboundSender& out) {
  if (out.closed()) return;
  auto taken = queue.try_take_all();
  // With no report to carry it, the loss count stays in the queue.
  if (!taken || taken->empty()) return;
  auto reports = std::move(*taken);
  std::uint64_t lost = queue.take_lost();
  constexpr std::uint64_t kMax32 = std::numeric_limits<std::uint32_t>::max();
  for (auto& r : reports) {
    if (r.occurrences > kReportCountCap) {
      // A report with 1,000,005 occurrences sends 1,000,000 and adds 5 to the loss count.
      lost = std::min(kMax32, lost + (r.occurrences - kReportCountCap));
      r.occurrences = kReportCountCap;
    }
  }
  auto dropped = static_cast<std::uint32_t>(std::min<std::uint64_t>(lost, kReportCountCap));
  // What one report cannot carry waits for a later drain.
  if (lost > kReportCountCap) queue.add_lost(lost - kReportCountCap);

  for (std::size_t i = 0; i < reports.size(); ++i) {
    WsMessage m = make_event("worker:error_report", error_report_payload(node_id, reports[i], dropped));
    // A true result means refusal. The loss count travels with the first accepted report and is 0
    // afterwards, so it goes back only when that first send fails.
    if (out.try_send(m)) {
      std::vector<ErrorReport> rest(std::make_move_iterator(reports.begin() + static_cast<std::ptrdiff_t>(i)),
                                    std::make_move_iterator(reports.end()));
      queue.requeue(std::move(rest), dropped);
      return;
    }
    dropped = 0;
  }
}

}  // namespace gpuz::modules::monitor
