// "cmd:health_check": polls an HTTP endpoint on the node's loopback address until
// it answers with a success status or the caller's deadline passes, so that the
// controller can wait for a freshly launched engine to come up.
#pragma once

#include "base/result.hpp"
#include "base/runtime.hpp"
#include "module/envelope.hpp"
#include "module.hpp"

#include <chrono>
#include <cstdint>
#include <string>

namespace gpuz::modules::docker {

struct HealthCheckPayload {
  std::uint16_t port = 0;
  std::string path;  // the request target: begins with "/", no blank or control character
  std::uint64_t timeout_ms = 0;
};

// Reads the payload and checks the path: the path is sent as the request target
// to 127.0.0.1, so it must not be able to name another host or break the request
// line.
Result<HealthCheckPayload, std::string> read_health_check_payload(const Json& payload);

// The pace of the polling: each request's limit and the pause between requests.
struct HealthCheckTimings {
  Clock::duration request_limit = std::chrono::seconds(5);
  Clock::duration retry_pause = std::chrono::seconds(5);
};

// The first request is always sent, also with timeoutMs 0, and the pause is not
// shortened to the deadline. A 2xx answers null; any other status (a redirect
// too: none is followed), a refused connection or a request past its limit is
// "not ready". Past the deadline: "health check on port {}{} timed out after {}ms".
awaitable<ModuleResult> run_health_check(Json payload, HealthCheckTimings timings);

}  // namespace gpuz::modules::docker
