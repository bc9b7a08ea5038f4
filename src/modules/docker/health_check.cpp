#include "modules/docker/health_check.hpp"

#include "base/json_record.hpp"
#include "base/sync.hpp"
#include "net/client/http_client.hpp"

#include <fmt/format.h>

namespace gpuz::modules::docker {

namespace {

using json::Need;
using json::Node;

bool usable_path(std::string_view path) {
  if (!path.starts_with('/')) return false;
  for (unsigned char c : path) {
    if (c <= 0x20 || c == 0x7f) return false;
  }
  return true;
}

}  // namespace

Result<HealthCheckPayload, std::string> read_health_check_payload(const Json& payload) {
  static const json::RecordSpec spec{"struct HealthCheckPayload",
                                     {{"port", Need::Required}, {"path", Need::Required}, {"timeoutMs", Need::Required}},
                                     json::UnknownKeys::Skip};
  HealthCheckPayload p;
  auto r = json::read_record(Node(payload), spec, [&](std::size_t field, const Node& v) -> Result<void, json::ReadError> {
    switch (field) {
      case 0: return json::into(p.port, json::read_u16(v));
      case 1: return json::into(p.path, json::read_string(v));
      default: return json::into(p.timeout_ms, json::read_u64(v));
    }
  });
  if (!r) return Err{std::move(r).error().message};
  if (!usable_path(p.path))
    return Err{std::string("path must begin with \"/\" and contain no blank or control character")};
  // Characters a URL cannot hold (such as "{") are refused here, not retried.
  if (auto u = net::parse_http_url(fmt::format("http://127.0.0.1:{}{}", p.port, p.path)); !u)
    return Err{"path: " + u.error()};
  return p;
}

awaitable<ModuleResult> run_health_check(Json payload, HealthCheckTimings timings) {
  auto p = read_health_check_payload(payload);
  if (!p) co_return Err{ModuleError::bad_payload(std::move(p).error())};
  // A timeout of more than ten thousand years cannot be represented on the clock:
  // it means no deadline (the router's limit still ends the command).
  constexpr std::uint64_t kUnboundedMs = 1ull << 48;
  const auto deadline = p->timeout_ms >= kUnboundedMs
                            ? Clock::time_point::max()
                            : Clock::now() + std::chrono::milliseconds(static_cast<std::int64_t>(p->timeout_ms));
  const auto request_limit = std::chrono::duration_cast<std::chrono::milliseconds>(timings.request_limit);
  net::HttpClientOptions opts;
  opts.connect_timeout = request_limit;
  opts.read_timeout = request_limit;
  opts.max_idle_per_host = 0;
  const net::HttpClient client(std::move(opts));
  const std::string url = fmt::format("http://127.0.0.1:{}{}", p->port, p->path);
  // Bounded by the deadline: every round after the first begins with a full pause.
  for (;;) {
    net::HttpRequest req;
    req.url = url;
    req.deadline = Clock::now() + timings.request_limit;
    // A redirect is an answer like any other: not ready.
    req.max_redirects = 0;
    // Only the status counts; the body is left unread and its connection closed.
    auto r = co_await client.send(std::move(req));
    if (r && r->status() >= 200 && r->status() <= 299) co_return ModuleResult(Json(nullptr));
    if (Clock::now() >= deadline)
      co_return Err{ModuleError::failed(
          fmt::format("health check on port {}{} timed out after {}ms", p->port, p->path, p->timeout_ms))};
    co_await sleep_for(timings.retry_pause);
  }
}

}  // namespace gpuz::modules::docker
