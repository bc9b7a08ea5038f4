#include "modules/docker/logs.hpp"

#include "base/json_record.hpp"
#include "base/text/utf8.hpp"
#include "modules/docker.hpp"
#include "modules/docker/lifecycle.hpp"

#include <fmt/format.h>

namespace gpuz::modules::docker {

namespace {

using json::Need;
using json::Node;
using json::ReadError;
using json::RecordSpec;
using json::UnknownKeys;

constexpr std::int64_t kMaxLogTail = 10000;

// The time point `ms` after `from`, or the end of time when it cannot be written.
Clock::time_point deadline_after(Clock::time_point from, std::uint64_t ms) {
  const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - from).count();
  if (room < 0 || ms >= static_cast<std::uint64_t>(room)) return Clock::time_point::max();
  return from + std::chrono::milliseconds(ms);
}

}  // namespace

Result<LogsPayload, ModuleError> read_logs_payload(const Json& payload) {
  static const RecordSpec spec{
      "struct LogsPayload", {{"containerId", Need::Required}, {"tail", Need::Required}}, UnknownKeys::Skip};
  LogsPayload p;
  auto r = json::read_record(Node(payload), spec, [&](std::size_t field, const Node& v) -> Result<void, ReadError> {
    if (field == 0) return json::into(p.container_id, json::read_string(v));
    return json::into(p.tail, json::read_i64(v));
  });
  if (!r) return Err{ModuleError::bad_payload(r.error().message)};
  return p;
}

Result<WaitExitPayload, ModuleError> read_wait_exit_payload(const Json& payload) {
  static const RecordSpec spec{
      "struct WaitExitPayload", {{"containerId", Need::Required}, {"timeoutMs", Need::Required}}, UnknownKeys::Skip};
  WaitExitPayload p;
  auto r = json::read_record(Node(payload), spec, [&](std::size_t field, const Node& v) -> Result<void, ReadError> {
    if (field == 0) return json::into(p.container_id, json::read_string(v));
    return json::into(p.timeout_ms, json::read_u64(v));
  });
  if (!r) return Err{ModuleError::bad_payload(r.error().message)};
  return p;
}

awaitable<Result<std::string, std::string>> read_capped_logs(DockerLogStream& stream, std::size_t cap) {
  std::string kept;
  bool truncated = false;
  // Bounded by the stream: every round takes one piece of it.
  for (;;) {
    auto item = co_await stream.next();
    if (!item) break;
    if (!*item) co_return Err{std::move(*item).error()};
    const std::string& piece = **item;
    const std::size_t room = cap - kept.size();
    if (piece.size() > room) {
      kept.append(piece, 0, room);
      truncated = true;
      break;
    }
    kept += piece;
  }
  std::string text = utf8_lossy(kept);
  if (truncated) text += kLogTruncationNote;
  co_return Result<std::string, std::string>(std::move(text));
}

awaitable<ModuleResult> docker_logs_command(const DockerModule& module, const Json& payload) {
  auto p = read_logs_payload(payload);
  if (!p) co_return Err{std::move(p).error()};
  auto client = module.docker_client();
  if (!client) co_return Err{std::move(client).error()};
  if (p->tail < 1 || p->tail > kMaxLogTail)
    co_return Err{ModuleError::bad_payload("tail must be between 1 and 10000")};
  auto stream = co_await (*client)->container_logs(p->container_id, false, std::to_string(p->tail));
  if (!stream) co_return Err{ModuleError::failed("logs: " + stream.error())};
  auto text = co_await read_capped_logs(**stream);
  if (!text) co_return Err{ModuleError::failed("logs: " + text.error())};
  co_return ModuleResult(Json(std::move(*text)));
}

awaitable<ModuleResult> wait_container_exit(const DockerClient& client, const std::string& container_id,
                                            std::uint64_t timeout_ms, const WaitExitTimings& timings) {
  const auto deadline = deadline_after(timings.now(), timeout_ms);
  // Bounded by the deadline: every round past it ends the wait.
  for (;;) {
    auto inspection = co_await client.inspect_container(container_id);
    if (!inspection) co_return Err{ModuleError::failed("inspect_container: " + inspection.error())};
    // Not running: false, absent, or no state at all; the code defaults to 0.
    const Json state = inspect_state_reply(*inspection);
    if (!state["running"].get<bool>()) {
      Json reply = Json::object();
      reply["exitCode"] = state["exitCode"];
      co_return ModuleResult(std::move(reply));
    }
    if (timings.now() >= deadline)
      co_return Err{
          ModuleError::failed(fmt::format("container {} did not exit within {}ms", container_id, timeout_ms))};
    co_await sleep_for(timings.interval);
  }
}

awaitable<ModuleResult> docker_wait_exit_command(const DockerModule& module, const Json& payload,
                                                 WaitExitTimings timings) {
  auto p = read_wait_exit_payload(payload);
  if (!p) co_return Err{std::move(p).error()};
  auto client = module.docker_client();
  if (!client) co_return Err{std::move(client).error()};
  co_return co_await wait_container_exit(**client, p->container_id, p->timeout_ms, timings);
}

}  // namespace gpuz::modules::docker
