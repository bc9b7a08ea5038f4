// The monitor's two small senders: the heartbeat with its digests, and the drain
// that carries the process's queued error reports to the controller.
#pragma once

#include "error/error_reports.hpp"
#include "module/envelope.hpp"
#include "module/outbound.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace gpuz::modules::monitor {

inline constexpr std::uint32_t kReportCountCap = 1'000'000;

Json heartbeat_payload(std::string_view node_id, std::uint64_t seq, std::string containers_digest,
                       std::string cache_digest, const std::optional<std::string>& gpu_error);

Json error_report_payload(std::string_view node_id, const ErrorReport& r, std::uint32_t dropped);

// One drain of `queue` into the session's outbound queue: skipped when the outbound
// queue is closed or the report queue busy; what the outbound queue refuses goes
// back into the report queue. Never logs and never waits.
void drain_error_reports(ErrorReportQueue& queue, std::string_view node_id, const OutboundSender& out);

}  // namespace gpuz::modules::monitor
