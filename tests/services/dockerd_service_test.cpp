// The shared engine is what the Docker tests stand on: it must answer on its
// socket, hold the test image, and run the fake engine inside it with host
// networking, reachable only in the engine's own network namespace.
#include "support/docker/docker_engine.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

namespace gpuz::test {
namespace {

TEST(DockerEngineService, AnswersPingAndNamesItsApiVersion) {
  GPUZ_REQUIRE_ENGINE(engine);
  EXPECT_EQ(engine.docker_host, "unix://" + engine.socket);
  EXPECT_FALSE(engine.netns.empty());
  auto a = raw_engine_get(engine.socket, "/_ping");
  EXPECT_EQ(a.status, 200) << a.head;
  EXPECT_NE(a.head.find("Api-Version: 1."), std::string::npos) << a.head;
  // Chunked or not, the body carries "OK".
  EXPECT_NE(a.body.find("OK"), std::string::npos) << a.body;
}

TEST(DockerEngineService, RunsTheFakeEngineFromTheTestImageInItsNamespace) {
  GPUZ_REQUIRE_ENGINE(engine);
  const std::string name = "engine-test-svc-" + std::to_string(::getpid());
  engine.docker({"rm", "-f", name});
  // Port 0: the fake engine picks one and prints it first.
  engine.docker_ok({"run", "-d", "--name", name, "--network", "host", engine.image, engine.fake_engine, "--port",
                    "0", "--metrics", "/tmp/none"});
  std::string port;
  for (int i = 0; i < 100 && port.empty(); ++i) {
    auto logs = engine.docker({"logs", name}).out;
    if (logs.rfind("port ", 0) == 0) port = logs.substr(5, logs.find('\n') - 5);
    if (port.empty()) ::usleep(100 * 1000);
  }
  ASSERT_FALSE(port.empty()) << "the fake engine printed no port";
  std::vector<std::string> probe = engine.netns_prefix();
  for (const char* a : {"/bin/busybox", "wget", "-S", "-O", "/dev/null"}) probe.push_back(a);
  probe.push_back("http://127.0.0.1:" + port + "/health");
  ProcessOptions outside;
  outside.own_netns = false;
  auto inside = run_process(probe, outside);
  EXPECT_EQ(inside.exit_code, 0) << inside.err;
  EXPECT_NE(inside.err.find("200 OK"), std::string::npos) << inside.err;
  engine.docker_ok({"rm", "-f", name});
}

}  // namespace
}  // namespace gpuz::test
