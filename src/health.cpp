/*
 * Answers connections on the health port with one JSON object built from a process-wide state
 * record, and gives the port up while a handover is under way. The setters change that record; the
 * body is made from it when a connection is answered, not when it is accepted. The endpoint owns a
 * task group, and its listener loop spawns one task per accepted connection. That loop has two
 * levels: the outer one binds, the inner one accepts until a handover claims the port, then waits
 * for the handover to end and falls back to binding.
 */
#include "health.hpp"

#include "base/json_record.hpp"
#include "base/log.hpp"
#include "base/with_task_group.hpp"
#include "handover/env.hpp"

#include <algorithm>

namespace gpuz {

namespace {

constexpr std::string_view kHealthLog = "gpu_zorvane_worker::health";
constexpr std::size_t kRequestReadLimit = 1024;

std::string backoff_text(Clock::duration d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return fmt::format("{}ms", ms);
}

// The next connection, or nothing when the handover flags changed first.
awaitable<std::optional<Result<net::HttpConnection, std::error_code>>> accept_or_flag_change(
    net::HttpListener& listener, Notify& changed, Notify::Ticket ticket) {
  using namespace asio::experimental::awaitable_operators;
  // The closure is a named local because the coroutine it starts reaches the listener through it
  // while suspended. It lifts the accept result into an optional, the type this function returns.
  auto accept = [&]() -> awaitable<std::optional<Result<net::HttpConnection, std::error_code>>> {
    co_return co_await listener.accept();
  };
  // The operator finishes with the first side to succeed and cancels the other. A failed accept
  // arrives as a value, not an exception, so it too counts as a result at index 0; index 1 means
  // the flags changed.
  auto r = co_await (accept() || changed.wait(ticket));
  if (r.index() == 0) co_return std::move(std::get<0>(r));
  co_return std::nullopt;
}

}  // namespace

HealthState& health_state() {
  // Allocated once and not freed, so tasks still running while static objects are destroyed can go
  // on using it.
  static auto* s = new HealthState();
  return *s;
}

void set_health_mode(bool awaiting_enrollment) {
  auto& s = health_state();
  if (awaiting_enrollment) {
    s.store_mode(HealthMode::AwaitingEnrollment);
    auto guard = s.protocol_mismatch.lock();
    guard->reset();
  } else {
    s.store_mode(HealthMode::Worker);
    s.controller_count.store(0, std::memory_order_relaxed);
  }
}

void set_health_explicit_token_required() {
  auto& s = health_state();
  s.store_mode(HealthMode::ExplicitTokenRequired);
  s.controller_count.store(0, std::memory_order_relaxed);
  auto guard = s.protocol_mismatch.lock();
  guard->reset();
}

// Each answer takes the same lock in health_body, so hold the guard briefly and do not call
// health_body or a setter that clears the record while holding it.
PoisonMutex<std::optional<ProtocolMismatchRecord>>::Guard lock_health_state() {
  return health_state().protocol_mismatch.lock();
}

std::string health_body() {
  auto& s = health_state();
  HealthMode mode = s.load_mode();
  std::uint64_t count = s.controller_count.load(std::memory_order_relaxed);
  auto guard = s.protocol_mismatch.lock();
  if (*guard) {
    json::Value body = json::Value::object();
    body["status"] = "degraded";
    body["mode"] = "protocol_mismatch";
    body["expected_revision"] = (*guard)->expected_revision;
    body["received_revision"] = (*guard)->received_revision;
    // Compact output; bytes that are not UTF-8 in a received revision are replaced, where the
    // default handler would throw.
    return body.dump(-1, ' ', false, json::Value::error_handler_t::replace);
  }
  switch (mode) {
    case HealthMode::AwaitingEnrollment:
      // A count of 0 or 1 gives the plain body; from 2 on the detail and the number are added.
      if (count >= 2) {
        return fmt::format(
            R"({{"status":"healthy","mode":"awaiting_enrollment","detail":"ambiguous_controllers","controller_count":{}}})",
            count);
      }
      return R"({"status":"healthy","mode":"awaiting_enrollment"})";
    // Shares its "mode" text with AwaitingEnrollment; only the detail tells the two apart.
    case HealthMode::ExplicitTokenRequired:
      return R"({"status":"healthy","mode":"awaiting_enrollment","detail":"explicit_token_required"})";
    default:
      return R"({"status":"healthy","mode":"worker"})";
  }
}

// Takes the connection by value because the spawned task outlives the loop iteration that accepted
// it.
awaitable<void> serve_health_request(net::HttpConnection connection, HealthTimings timings) {
  // What the client sent is not looked at; the read only lets a well-behaved
  // client finish its request before the answer and the close.
  (void)co_await connection.read_once(kRequestReadLimit, timings.request);
  net::HttpResponse response;
  response.headers.emplace_back("Content-Type", "application/json");
  response.body = health_body();
  (void)co_await connection.respond(response, timings.request, timings.drain);
}

namespace {

awaitable<void> listen_for_health_requests(const std::string& bind, std::uint16_t port, const HealthTimings& timings,
                                           TaskGroup& connections) {
  // A replacement process finds the port still held by the generation it replaces.
  const bool replacement = handover::read_handover_env().has_value();
  Notify& changed = handover::handover_notifier();
  // Set once this process has yielded the port. From then on a failed bind is retried, since the
  // replacement may still hold the port; without it the first failure would end the endpoint.
  bool rebinding = false;
  for (;;) {
    auto listener = co_await net::HttpListener::bind(bind, port);
    if (!listener) {
      if (replacement || rebinding) {
        log::warn(kHealthLog, "health port unavailable during handover, retrying",
                  {{"bind", bind}, {"port", port}, {"error", listener.error()}});
        co_await sleep_for(timings.handover_retry);
        continue;
      }
      log::warn(kHealthLog, "health port unavailable, endpoint disabled",
                {{"bind", bind}, {"port", port}, {"error", listener.error()}});
      co_return;
    }
    // The port bound: with port 0 the kernel picks it, and only this line tells which.
    log::info(kHealthLog, "health endpoint listening", {{"bind", bind}, {"port", listener->port()}});
    Clock::duration backoff = timings.first_backoff;
    for (;;) {
      // Taken before the flags are read, so a change made between the check and the wait still
      // counts against this ticket.
      auto ticket = changed.ticket();
      // The port is given up only while a handover is under way: once it is
      // abandoned (active cleared) a yield left standing is not acted on again.
      if (handover::connection_yielded() && handover::handover_active()) {
        log::info(kHealthLog, "health endpoint yielded to handover replacement", {{"bind", bind}, {"port", port}});
        // Closed before the wait: the replacement can bind only once this listener has let go of
        // the port.
        listener->close();
        co_await handover::wait_handover_inactive();
        rebinding = true;
        break;
      }
      auto accepted = co_await accept_or_flag_change(*listener, changed, ticket);
      // The outer optional is empty on a flag change, which leads back to the check with a new
      // ticket; the inner result carries an accept error.
      if (!accepted) continue;
      if (!*accepted) {
        log::warn(kHealthLog, "health accept error, backing off",
                  {{"backoff", backoff_text(backoff)}, {"error", accepted->error().message()}});
        co_await sleep_for(backoff);
        // With the default timings the pauses run 50, 100, 200, 400, 800, 1600, 3200 and then 5000
        // ms, as 6400 is capped.
        backoff = std::min<Clock::duration>(backoff * 2, timings.max_backoff);
        continue;
      }
      backoff = timings.first_backoff;
      connections.spawn("health-request", serve_health_request(std::move(accepted->value()), timings));
    }
  }
}

}  // namespace

awaitable<void> run_health_endpoint(std::string bind, std::uint16_t port, HealthTimings timings) {
  // Every connection's task ends with the endpoint, however the endpoint ends.
  TaskGroup connections;
  // The listener loop holds references to bind, timings and the group, all of which live in this
  // coroutine's frame until the await is over.
  co_await with_task_group(connections, listen_for_health_requests(bind, port, timings, connections));
}

}  // namespace gpuz
