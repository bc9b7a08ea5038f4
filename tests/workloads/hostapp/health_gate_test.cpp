/*
 * Checks how a container's health is judged: which port is asked, how one HTTP reply is read, and
 * how repeated passes combine docker's state with that reply. Canned HTTP servers on loopback play
 * the app, and a fake docker runs a small shell handler that prints the inspect JSON. The gate
 * tests shorten the deadline and the pause between passes, so a case that waits for its deadline
 * ends within seconds.
 */
#include "workloads/hostapp/health_gate.hpp"

#include "support/standins/canned_http.hpp"
#include "support/docker/fake_docker.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace gpuz::workloads::appcontainer {
namespace {

using test::CannedHttpServer;
using test::FakeDocker;

// The remaining timing fields keep their defaults. With a 100 ms pause, a two-second deadline
// leaves room for several passes, which the cases that change state between passes need.
HealthGateTiming quick(int deadline_secs) {
  HealthGateTiming t;
  t.deadline = std::chrono::seconds(deadline_secs);
  t.pass_pause = std::chrono::milliseconds(100);
  return t;
}

Manifest controller_on_port(std::uint16_t port) {
  Manifest m;
  m.mode = "controller";
  m.networkMode = "host";
  m.env["GPUZ_PORT"] = std::to_string(port);
  return m;
}

// Answers "docker inspect" with the given JSON.
std::string inspect_handler(const std::string& json) { return fmt::format("echo '{}'", json); }

TEST(HealthPort, KeysAndDefaults) {
  struct Case {
    std::string mode;
    std::map<std::string, std::string> env;
    std::uint16_t port;
  };
  // Worker mode reads only its own key here: "abc" falls back to 8001, and GPUZ_PORT is ignored.
  // Otherwise GPUZ_PORT comes first, then PORT, then 8080. A value that is no valid port is passed
  // over: " 7000" has a leading blank, so 7100 is used, and 70000 is above 65535. The mode is
  // case-sensitive, so "Worker" follows the second path.
  const Case cases[] = {
      {"worker", {}, 8001},
      {"worker", {{"GPUZ_WORKER_HEALTH_PORT", "abc"}}, 8001},
      {"worker", {{"GPUZ_WORKER_HEALTH_PORT", "9001"}, {"GPUZ_PORT", "7000"}}, 9001},
      {"worker", {{"GPUZ_PORT", "7000"}}, 8001},
      {"controller", {}, 8080},
      {"controller", {{"GPUZ_PORT", " 7000"}, {"PORT", "7100"}}, 7100},
      {"controller", {{"GPUZ_PORT", "70000"}, {"PORT", "x"}}, 8080},
      {"controller", {{"GPUZ_PORT", "7000"}, {"PORT", "7100"}}, 7000},
      {"Worker", {{"PORT", "7100"}}, 7100},
  };
  for (const auto& c : cases) {
    Manifest m;
    m.mode = c.mode;
    m.env = c.env;
    EXPECT_EQ(health_port(m), c.port) << c.mode << " " << c.env.size();
  }
}

TEST(HealthHttpProbe, StatusLines) {
  struct Case {
    std::string reply;
    bool failed;
    std::string text;  // "{}" stands for the port
  };
  // Only the 200 reply passes. Any number that parses is reported as it came, so 2000 appears in
  // the text, whereas 99999 is rejected as unparsable, like a missing code or an empty reply.
  const Case cases[] = {
      {"HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok", false, "HTTP 200 on 127.0.0.1:{}/health"},
      {"HTTP/1.1 503 Service Unavailable\r\n\r\n", true, "HTTP 503 on 127.0.0.1:{}/health"},
      {"HTTP/1.0\r\n\r\n", true, "could not parse HTTP status line"},
      {"HTTP/1.0 2000 big\r\n", true, "HTTP 2000 on 127.0.0.1:{}/health"},
      {"HTTP/1.0 99999 too big\r\n", true, "could not parse HTTP status line"},
      {"", true, "could not parse HTTP status line"},
  };
  for (const auto& c : cases) {
    // A new server per case gives each reply its own port and request log, so exactly one request
    // must be found.
    CannedHttpServer server({c.reply});
    const auto v = probe_http_health("127.0.0.1", server.port(), HealthGateTiming{});
    EXPECT_EQ(v.failed, c.failed) << c.reply;
    // Expected texts without a placeholder go through the same call, since fmt ignores an unused
    // argument.
    EXPECT_EQ(v.text, fmt::format(fmt::runtime(c.text), server.port()));
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0], "GET /health HTTP/1.0\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  }
  // The first address fails on its syntax. The second relies on nothing listening on port 1, as do
  // the silent cases of the gate tests below.
  EXPECT_EQ(probe_http_health("not-an-ip", 80, {}).text, "bad address not-an-ip:80: invalid socket address syntax");
  EXPECT_EQ(probe_http_health("127.0.0.1", 1, {}).text, "connect 127.0.0.1:1: Connection refused");
}

TEST(HealthGate, Verdicts) {
  // The replies are handed out in order, so the case that expects its 200 in the second pass must
  // be the first to use this server. A case placed before it could consume the 503.
  CannedHttpServer serving({"HTTP/1.0 503 busy\r\n\r\n", "HTTP/1.0 200 OK\r\n\r\n"});
  CannedHttpServer busy({"HTTP/1.0 503 busy\r\n\r\n"});
  const std::uint16_t p200 = serving.port(), p503 = busy.port();
  struct Case {
    const char* name;
    // Shell text the fake docker runs for a call; its output is what the gate reads as the inspect
    // result.
    std::string handler;
    std::uint16_t port;
    bool failed;
    std::string text;
  };
  // Restarting in the first pass, then running and silent.
  const std::string restarting_then_running = fmt::format(
      "n=$(cat \"$d/n\" 2>/dev/null || echo 0); echo $((n+1)) > \"$d/n\"; "
      "if [ $n = 0 ]; then echo '{}'; else echo '{}'; fi",
      test::inspect_json("restarting", true), test::inspect_json("running", true));
  // Running at every pass, restarted by the engine between the first two: the
  // count its restart left tells what no pass saw.
  const std::string restarted_between_passes = fmt::format(
      "n=$(cat \"$d/n\" 2>/dev/null || echo 0); echo $((n+1)) > \"$d/n\"; "
      "if [ $n = 0 ]; then echo '{}'; else echo '{}'; fi",
      R"([{"State":{"Status":"running","Running":true},"RestartCount":2,"Config":{"Image":"i"}}])",
      R"([{"State":{"Status":"running","Running":true},"RestartCount":3,"Config":{"Image":"i"}}])");
  // The count is already 3 at the first pass and never rises, so the restart happened before the
  // watch began. The script above goes from 2 to 3 and therefore shows a restart during it.
  const std::string running_restarted_before = inspect_handler(
      R"([{"State":{"Status":"running","Running":true},"RestartCount":3,"Config":{"Image":"i"}}])");
  // A container that runs without a restart during the watch is accepted even if HTTP never
  // succeeds, and the text carries the last probe detail. A restart during the watch, or a
  // container never found, turns the same silence into a timeout. The exited, dead and unhealthy
  // rows point at the server that can answer 200, so their failure must come from docker's report
  // and not from a refused connection.
  const Case cases[] = {
      {"200 in the second pass", inspect_handler(test::inspect_json("running", true)), p200, false,
       fmt::format("HTTP 200 on 127.0.0.1:{}/health", p200)},
      {"503 while running", inspect_handler(test::inspect_json("running", true)), p503, false,
       fmt::format("running but health probe inconclusive (HTTP 503 on 127.0.0.1:{}/health); accepted as up", p503)},
      {"restarting, then silent", restarting_then_running, 1, true,
       "timed out after 2s (connect 127.0.0.1:1: Connection refused)"},
      {"restarted between two passes, then silent", restarted_between_passes, 1, true,
       "timed out after 2s (connect 127.0.0.1:1: Connection refused)"},
      {"restarted before the watch, silent", running_restarted_before, 1, false,
       "running but health probe inconclusive (connect 127.0.0.1:1: Connection refused); accepted as up"},
      {"never found", "exit 1", 1, true, "timed out after 2s (connect 127.0.0.1:1: Connection refused)"},
      {"exited", inspect_handler(test::inspect_json("exited", false)), p200, true, "container exited (status: exited)"},
      {"dead", inspect_handler(test::inspect_json("dead", false)), p200, true, "container exited (status: dead)"},
      {"docker says unhealthy", inspect_handler(test::inspect_json("running", true, "i", "unhealthy")), p200, true,
       "docker healthcheck reports unhealthy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDocker docker(c.handler);
    const auto v = probe_worker_container_health(docker.cli(), controller_on_port(c.port), "app", quick(2));
    EXPECT_EQ(v.failed, c.failed);
    EXPECT_EQ(v.text, c.text);
    // Only the first call is compared, because the number of passes depends on timing.
    EXPECT_EQ(docker.calls()[0], (std::vector<std::string>{"inspect", "app"}));
  }
}

// The server would answer 500, so a pass together with an empty request log shows that docker's
// own healthy verdict settles the matter before any HTTP request.
TEST(HealthGate, DockerHealthyNeedsNoRequest) {
  CannedHttpServer server({"HTTP/1.0 500 no\r\n\r\n"});
  FakeDocker docker(inspect_handler(test::inspect_json("running", true, "i", "healthy")));
  const auto v = probe_worker_container_health(docker.cli(), controller_on_port(server.port()), "app", quick(2));
  EXPECT_FALSE(v.failed);
  EXPECT_EQ(v.text, "docker healthcheck: healthy");
  EXPECT_TRUE(server.requests().empty());
}

TEST(HealthGate, BridgeNetworkProbesTheContainerAddress) {
  CannedHttpServer server({"HTTP/1.0 200 OK\r\n\r\n"});
  Manifest m = controller_on_port(server.port());
  // Outside host networking the address comes from the networks listed in the inspect JSON instead
  // of being assumed.
  m.networkMode = "bridge";
  // 127.0.0.1 stands in for the container's bridge address.
  FakeDocker docker(inspect_handler(
      R"([{"State":{"Status":"running","Running":true},"NetworkSettings":{"Networks":{"b":{"IPAddress":"127.0.0.1"}}}}])"));
  EXPECT_EQ(probe_worker_container_health(docker.cli(), m, "app", quick(2)).text,
            fmt::format("HTTP 200 on 127.0.0.1:{}/health", server.port()));
  // Without any address there is nothing to ask: the detail stays empty.
  FakeDocker no_address(inspect_handler(test::inspect_json("running", true)));
  EXPECT_EQ(probe_worker_container_health(no_address.cli(), m, "app", quick(1)).text,
            "running but health probe inconclusive (); accepted as up");
}

}  // namespace
}  // namespace gpuz::workloads::appcontainer
