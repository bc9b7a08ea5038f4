#include "health.hpp"
#include "handover/env.hpp"

#include "base/log.hpp"
#include "base/task.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace gpuz;
using namespace std::chrono_literals;

namespace {

using SteadyClock = std::chrono::steady_clock;

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// A loopback port that was free a moment ago.
std::uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  auto a = loopback(0);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Another program holding the port.
class PortHolder {
 public:
  explicit PortHolder(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    auto a = loopback(port);
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 4) == 0;
  }
  ~PortHolder() { ::close(fd_); }
  bool bound() const { return bound_; }

 private:
  int fd_ = -1;
  bool bound_ = false;
};

// Sends `request` and reads until the server closes; nothing when the connection
// is refused or the server did not close within the limit.
std::optional<std::string> exchange(std::uint16_t port, std::string_view request,
                                    std::chrono::milliseconds limit = 3000ms) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  auto a = loopback(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  if (!request.empty()) (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string out;
  auto deadline = SteadyClock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
    if (left <= 0) {
      ::close(fd);
      return std::nullopt;
    }
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

std::string expected_response(std::string_view body) {
  return fmt::format("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
                     body.size(), body);
}

// Captures what the program logs, for the tests that wait for a log line.
class LogCapture {
 public:
  LogCapture() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
    read_ = fds[0];
    write_ = fds[1];
    log::install(log::Config{*log::parse_filter("info"), log::Format::Text, false}, write_);
  }
  ~LogCapture() {
    log::install(log::Config{*log::parse_filter("info"), log::Format::Text, false}, 2);
    ::close(read_);
    ::close(write_);
  }
  std::string text() {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(read_, buf, sizeof buf)) > 0) text_.append(buf, static_cast<std::size_t>(n));
    return text_;
  }
  std::size_t count(std::string_view needle) {
    std::string t = text();
    std::size_t n = 0;
    for (auto pos = t.find(needle); pos != std::string::npos; pos = t.find(needle, pos + 1)) ++n;
    return n;
  }
  // Waits until `needle` has been logged `times` times.
  bool wait_for(std::string_view needle, std::chrono::milliseconds limit, std::size_t times = 1) {
    auto deadline = SteadyClock::now() + limit;
    while (SteadyClock::now() < deadline) {
      if (count(needle) >= times) return true;
      std::this_thread::sleep_for(10ms);
    }
    return count(needle) >= times;
  }

 private:
  int read_ = -1, write_ = -1;
  std::string text_;
};

// Puts the process-wide health state and handover flags back as a fresh process has them.
void reset_health() {
  set_health_mode(false);
  lock_health_state()->reset();
  handover::set_connection_yielded(false);
  handover::set_handover_active(false);
  for (const char* v : {"GPUZ_HANDOVER_GENERATION", "GPUZ_HANDOVER_TOKEN", "GPUZ_HANDOVER_GATEWAY_PORT",
                        "GPUZ_HANDOVER_OLD_PID"})
    ::unsetenv(v);
}

class Endpoint {
 public:
  explicit Endpoint(std::uint16_t port, HealthTimings timings = {})
      : task_(spawn("health-endpoint", run_health_endpoint("127.0.0.1", port, timings))) {}
  ~Endpoint() { block_on(abort_and_join(task_)); }
  bool finished() const { return task_.finished(); }

 private:
  TaskHandle task_;
};

constexpr std::string_view kWorkerBody = R"({"status":"healthy","mode":"worker"})";

}  // namespace

TEST(HealthBody, FollowsTheStateAndTheMismatchRecordWins) {
  reset_health();
  auto& s = health_state();
  struct Case {
    std::string name;
    std::function<void()> set;
    std::string body;
  };
  std::vector<Case> cases = {
      {"worker", [] { set_health_mode(false); }, std::string(kWorkerBody)},
      {"awaiting, one controller",
       [&] {
         set_health_mode(true);
         s.controller_count = 1;
       },
       R"({"status":"healthy","mode":"awaiting_enrollment"})"},
      {"awaiting, ambiguous",
       [&] {
         set_health_mode(true);
         s.controller_count = 2;
       },
       R"({"status":"healthy","mode":"awaiting_enrollment","detail":"ambiguous_controllers","controller_count":2})"},
      {"explicit token", [] { set_health_explicit_token_required(); },
       R"({"status":"healthy","mode":"awaiting_enrollment","detail":"explicit_token_required"})"},
      {"mismatch over explicit token",
       [] {
         set_health_explicit_token_required();
         *lock_health_state() = ProtocolMismatchRecord{"abc", "d\"ef"};
       },
       R"({"status":"degraded","mode":"protocol_mismatch","expected_revision":"abc","received_revision":"d\"ef"})"},
      {"worker mode keeps the mismatch", [] { set_health_mode(false); },
       R"({"status":"degraded","mode":"protocol_mismatch","expected_revision":"abc","received_revision":"d\"ef"})"},
      {"awaiting clears the mismatch and keeps the count",
       [&] {
         s.controller_count = 3;
         set_health_mode(true);
       },
       R"({"status":"healthy","mode":"awaiting_enrollment","detail":"ambiguous_controllers","controller_count":3})"},
      {"back to worker", [] { set_health_mode(false); }, std::string(kWorkerBody)},
  };
  for (const auto& c : cases) {
    c.set();
    EXPECT_EQ(health_body(), c.body) << c.name;
  }
  EXPECT_EQ(kWorkerBody.size(), 36u);
  set_health_mode(true);
  s.controller_count = 0;
  EXPECT_EQ(health_body().size(), 49u);
  set_health_explicit_token_required();
  EXPECT_EQ(health_body().size(), 84u);
  reset_health();
}

TEST(HealthEndpoint, AnswersEveryRequestWithTheSameCompleteResponse) {
  reset_health();
  LogCapture logs;
  auto port = free_port();
  Endpoint endpoint(port);
  ASSERT_TRUE(logs.wait_for("health endpoint listening", 5000ms)) << logs.text();
  for (std::string_view request : {std::string_view("GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n"),
                                   std::string_view("POST /anything?x=1 HTTP/1.0\r\nX-A: b\r\n\r\nbody"),
                                   std::string_view("\x01\x02 not http at all")}) {
    EXPECT_EQ(exchange(port, request), expected_response(kWorkerBody)) << request;
  }
  set_health_mode(true);
  EXPECT_EQ(exchange(port, "GET / HTTP/1.1\r\n\r\n"),
            expected_response(R"({"status":"healthy","mode":"awaiting_enrollment"})"));
  reset_health();
}

// The endpoint's waits are shortened here; the first test above keeps the
// service's own.
constexpr HealthTimings kQuick{.request = 400ms, .drain = 200ms, .handover_retry = 100ms};

TEST(HealthEndpoint, ASilentClientIsAnsweredAfterTheReadLimitWithoutHoldingOthers) {
  reset_health();
  LogCapture logs;
  auto port = free_port();
  Endpoint endpoint(port, kQuick);
  ASSERT_TRUE(logs.wait_for("health endpoint listening", 5000ms));
  auto start = SteadyClock::now();
  std::optional<std::string> silent;
  std::thread t([&] { silent = exchange(port, "", 10000ms); });
  std::this_thread::sleep_for(100ms);
  // Others are served meanwhile.
  EXPECT_EQ(exchange(port, "GET / HTTP/1.1\r\n\r\n"), expected_response(kWorkerBody));
  t.join();
  auto waited = SteadyClock::now() - start;
  EXPECT_EQ(silent, expected_response(kWorkerBody));
  // The read limit given, not the service's five seconds.
  EXPECT_GE(waited, 400ms);
  EXPECT_LT(waited, 4000ms);
}

TEST(HealthEndpoint, APortHeldByAnotherProgramDisablesTheEndpointWithoutRetrying) {
  reset_health();
  LogCapture logs;
  auto port = free_port();
  PortHolder holder(port);
  ASSERT_TRUE(holder.bound());
  Endpoint endpoint(port, kQuick);
  ASSERT_TRUE(logs.wait_for("health port unavailable, endpoint disabled", 5000ms)) << logs.text();
  // Five retry periods: a retry would have been logged by now.
  std::this_thread::sleep_for(5 * kQuick.handover_retry);
  EXPECT_TRUE(endpoint.finished());
  EXPECT_EQ(logs.count("health port unavailable"), 1u) << logs.text();
}

TEST(HealthEndpoint, YieldsItsPortDuringAHandoverAndTakesItBackWhenAbandoned) {
  reset_health();
  LogCapture logs;
  auto port = free_port();
  Endpoint endpoint(port, kQuick);
  ASSERT_TRUE(logs.wait_for("health endpoint listening", 5000ms));
  // A yield request outside a handover is not acted on.
  handover::set_connection_yielded(true);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(exchange(port, "GET / HTTP/1.1\r\n\r\n"), expected_response(kWorkerBody));

  handover::set_handover_active(true);
  ASSERT_TRUE(logs.wait_for("health endpoint yielded to handover replacement", 3000ms)) << logs.text();
  // The replacement takes the port.
  std::optional<PortHolder> replacement;
  for (int i = 0; i < 50 && !(replacement && replacement->bound()); ++i) {
    replacement.emplace(port);
    if (!replacement->bound()) std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(replacement && replacement->bound());

  // The handover is abandoned while the replacement still holds the port: the
  // endpoint retries at its retry period until the port is free again.
  auto abandoned = SteadyClock::now();
  handover::set_handover_active(false);
  ASSERT_TRUE(logs.wait_for("health port unavailable during handover, retrying", 5000ms, 3)) << logs.text();
  EXPECT_GE(SteadyClock::now() - abandoned, 2 * kQuick.handover_retry);
  EXPECT_EQ(logs.count("endpoint disabled"), 0u);
  replacement.reset();
  ASSERT_TRUE(logs.wait_for("health endpoint listening", 5000ms, 2)) << logs.text();
  EXPECT_EQ(exchange(port, "GET / HTTP/1.1\r\n\r\n"), expected_response(kWorkerBody));
  EXPECT_FALSE(endpoint.finished());
  reset_health();
}

TEST(HealthEndpoint, AReplacementRetriesItsPortUntilTheOldProcessLetsGo) {
  reset_health();
  // Started as a replacement: the handover environment is complete.
  ::setenv("GPUZ_HANDOVER_GENERATION", "g1", 1);
  ::setenv("GPUZ_HANDOVER_TOKEN", "t1", 1);
  ::setenv("GPUZ_HANDOVER_GATEWAY_PORT", "8302", 1);
  ::setenv("GPUZ_HANDOVER_OLD_PID", "1", 1);
  LogCapture logs;
  auto port = free_port();
  std::optional<PortHolder> old_process(std::in_place, port);
  ASSERT_TRUE(old_process->bound());
  Endpoint endpoint(port, kQuick);
  ASSERT_TRUE(logs.wait_for("health port unavailable during handover, retrying", 5000ms, 2)) << logs.text();
  old_process.reset();
  ASSERT_TRUE(logs.wait_for("health endpoint listening", 5000ms)) << logs.text();
  EXPECT_EQ(exchange(port, "x"), expected_response(kWorkerBody));
  reset_health();
}

// A request far larger than what the endpoint reads (a 1 MB header): the answer
// still reaches the client whole. Closing with the rest unread would make the
// kernel reset the connection, and the client would lose the answer.
TEST(HealthEndpoint, AnOversizedRequestStillGetsTheWholeAnswer) {
  reset_health();
  LogCapture logs;
  auto port = free_port();
  Endpoint endpoint(port);
  ASSERT_TRUE(logs.wait_for("health endpoint listening", 5000ms)) << logs.text();
  const std::string request = "GET /healthz HTTP/1.1\r\nX-Big: " + std::string(1 << 20, 'b') + "\r\n\r\n";
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(exchange(port, request, 10000ms), expected_response(kWorkerBody));
  }
  reset_health();
}
