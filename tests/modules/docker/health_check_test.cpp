// The local health check against canned HTTP servers on loopback: a success at
// once, a retry after a refusal, nothing listening, no redirect followed, and
// the paths it refuses to send.
#include "modules/docker/health_check.hpp"

#include "support/standins/canned_http.hpp"
#include "support/co_test.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

namespace gpuz::modules::docker {
namespace {

using namespace std::chrono_literals;

// These limits apply to a single request and to the pause between two attempts. How long the whole
// check may take comes from `timeoutMs` in the payload.
const HealthCheckTimings kQuick{.request_limit = 2s, .retry_pause = 50ms};

// `extra` is placed directly before the Connection header, so it has to be complete header lines,
// each with its own "\r\n". The length of 0 and the close tell the client that the reply ends with
// its head.
std::string reply(int status, const char* reason, const std::string& extra = "") {
  return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\nContent-Length: 0\r\n" + extra +
         "Connection: close\r\n\r\n";
}

// The unsigned types admit only values that fit the payload's fields; the test of faulty payloads
// builds its own Json for that reason.
Json payload(std::uint16_t port, const std::string& path, std::uint64_t timeout_ms) {
  return Json{{"port", port}, {"path", path}, {"timeoutMs", timeout_ms}};
}

// A loopback port where nothing listens: bound, then closed again.
std::uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed address leaves the port at 0, which makes bind choose a free one; getsockname then
  // reads back which it was. Nothing reserves the number after the close, so it should be used
  // soon.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  (void)::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  // The kernel fills in the port in network byte order.
  return ntohs(a.sin_port);
}

// The limit of 60 seconds is far longer than one answer takes, so the single recorded request
// shows that the first 2xx ends the check. The query has to arrive as part of the target.
TEST(HealthCheck, A2xxAnswersNullAtOnceAndTheTargetIsThePath) {
  test::CannedHttpServer server({reply(204, "No Content")});
  auto r = block_on(run_health_check(payload(server.port(), "/health?deep=1", 60000), kQuick));
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_TRUE(r->is_null());
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0].starts_with("GET /health?deep=1 HTTP/1.1\r\n")) << seen[0];
  EXPECT_NE(seen[0].find("127.0.0.1"), std::string::npos) << "the request goes to the loopback address";
}

TEST(HealthCheck, NotReadyAnswersAreRetriedAfterThePause) {
  test::CannedHttpServer server({reply(503, "Service Unavailable"), reply(500, "Internal Server Error"),
                                 reply(200, "OK")});
  auto r = block_on(run_health_check(payload(server.port(), "/v1/models", 60000), kQuick));
  ASSERT_TRUE(r.ok()) << r.error().display();
  // Two refusals and one success make three requests. A 500 is retried just like a 503, and the
  // check stops at the 200.
  EXPECT_EQ(server.requests().size(), 3u);
}

TEST(HealthCheck, ARedirectIsNotReadyAndIsNotFollowed) {
  // The redirect points to a server of its own that would answer 200. If it were followed, the
  // check would succeed and this server would have recorded a request.
  test::CannedHttpServer target({reply(200, "OK")});
  test::CannedHttpServer server(
      {reply(302, "Found", "Location: http://127.0.0.1:" + std::to_string(target.port()) + "/\r\n")});
  // Long enough for a retry after the pause even on a loaded machine.
  auto r = block_on(run_health_check(payload(server.port(), "/health", 1500), kQuick));
  ASSERT_FALSE(r.ok());
  // The port and the path are joined with nothing between them: port 8080 with "/health" reads
  // "port 8080/health".
  EXPECT_EQ(r.error().display(), "health check on port " + std::to_string(server.port()) +
                                     "/health timed out after 1500ms");
  EXPECT_GE(server.requests().size(), 2u);
  EXPECT_TRUE(target.requests().empty());
}

// The time limit is looked at only after an attempt, so even a limit of 0 allows one request, and
// no retry follows it.
TEST(HealthCheck, NothingListeningWithTimeout0StillSendsOneRequest) {
  const auto port = free_port();
  auto r = block_on(run_health_check(payload(port, "/health", 0), kQuick));
  ASSERT_FALSE(r.ok());
  // An endpoint that never becomes ready is a failure of the action, not a fault in the payload.
  EXPECT_EQ(r.error().kind(), ModuleError::Kind::Failed);
  EXPECT_EQ(r.error().display(), "health check on port " + std::to_string(port) + "/health timed out after 0ms");
  // A server that is not ready sees exactly that one request.
  test::CannedHttpServer busy({reply(503, "Service Unavailable")});
  auto again = block_on(run_health_check(payload(busy.port(), "/", 0), kQuick));
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(busy.requests().size(), 1u);
}

TEST(HealthCheck, PathsThatCouldLeaveTheLoopbackTargetAreRefused) {
  test::CannedHttpServer server({reply(200, "OK")});
  const std::string refusal =
      "bad payload: path must begin with \"/\" and contain no blank or control character";
  for (std::string path : {std::string("@other-host/"), std::string(""), std::string("health"),
                           std::string("/a b"), std::string("/a\r\nHost: evil"), std::string("/a\tb"),
                           std::string("/\x7f"), std::string(".example.org/"), std::string(":80@evil/")}) {
    auto r = block_on(run_health_check(payload(server.port(), path, 0), kQuick));
    ASSERT_FALSE(r.ok()) << path;
    EXPECT_EQ(r.error().display(), refusal) << path;
  }
  // Braces pass the first rule but not the URL parser, hence the different text, of which only the
  // beginning is compared.
  auto braces = block_on(run_health_check(payload(server.port(), "/a{b}", 0), kQuick));
  ASSERT_FALSE(braces.ok());
  EXPECT_TRUE(braces.error().display().starts_with("bad payload: path: invalid URL")) << braces.error().display();
  // All refusals come before anything is sent, so the server has seen no request, not even for the
  // path with braces.
  EXPECT_TRUE(server.requests().empty());
}

TEST(HealthCheck, PayloadFaultsNameTheKey) {
  // 70000 is above 65535, the largest u16, and -1 does not fit an unsigned number. No server is
  // needed, because the payload is rejected before any request.
  const std::vector<std::pair<Json, std::string>> table = {
      {Json{{"port", 70000}, {"path", "/"}, {"timeoutMs", 1}}, "bad payload: invalid value: integer `70000`, expected u16"},
      {Json{{"port", 80}, {"timeoutMs", 1}}, "bad payload: missing field `path`"},
      {Json{{"port", 80}, {"path", "/"}, {"timeoutMs", -1}}, "bad payload: invalid value: integer `-1`, expected u64"},
  };
  for (const auto& [p, error] : table) {
    auto r = block_on(run_health_check(p, kQuick));
    ASSERT_FALSE(r.ok()) << p.dump();
    EXPECT_EQ(r.error().display(), error) << p.dump();
  }
}

}  // namespace
}  // namespace gpuz::modules::docker
