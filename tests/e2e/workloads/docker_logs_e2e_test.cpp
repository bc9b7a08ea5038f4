// A connected daemon's container output, seen from the test controller: a live
// log stream of a busybox container (host networking) as "worker:log_chunk"
// events until the container exits, the exit wait's code and the logs answer.
#include "support/docker/docker_engine.hpp"
#include "support/process/e2e_daemon.hpp"
#include "support/process/process.hpp"
#include "support/controller/test_controller.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

using namespace gpuz;
using JsonV = nlohmann::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Runs one scripted controller session against a daemon and a container already printing, then
// checks the recorded traffic. The helpers parse the controller's text frames and pick out command
// answers by request id and log chunks by type. The test polls through them until the "logs"
// answer and an "eof" chunk are both there, then compares the joined stream and the logs answer
// with the same expected text. Ordered JSON keeps the keys as they arrived, so answers can be
// compared as text.
std::vector<nlohmann::ordered_json> frames(const test::TestController& ctl) {
  std::vector<nlohmann::ordered_json> out;
  for (const auto& e : ctl.ws_events())
    if (e["event"] == "frame" && e["kind"] == "text")
      out.push_back(nlohmann::ordered_json::parse(e["data"].get<std::string>()));
  return out;
}

// The first frame with the id wins; nullopt means "not answered yet", which keeps the polling loop
// going.
std::optional<nlohmann::ordered_json> response(const std::vector<nlohmann::ordered_json>& fs, const std::string& id) {
  for (const auto& f : fs)
    if (f["type"] == "worker:command_response" && f["payload"]["requestId"] == id) return f["payload"];
  return std::nullopt;
}

std::vector<nlohmann::ordered_json> chunks(const std::vector<nlohmann::ordered_json>& fs) {
  std::vector<nlohmann::ordered_json> out;
  for (const auto& f : fs)
    if (f["type"] == "worker:log_chunk") out.push_back(f["payload"]);
  return out;
}

TEST(DockerLogsDaemon, StreamsAContainersOutputUntilItExitsAndAnswersItsCodeAndLogs) {
  GPUZ_REQUIRE_ENGINE(engine);
  const std::string root = test::make_temp_dir();
  const std::string name = "logs-e2e-" + std::to_string(::getpid());
  // Set up before the container starts and before the daemon exists, so it also runs when an
  // ASSERT returns early, and the folder goes only after the daemon that uses it.
  struct Cleanup {
    const test::TestEngine& engine;
    std::string name, root;
    ~Cleanup() {
      engine.docker({"rm", "-f", name});
      fs::remove_all(root);
    }
  } cleanup{engine, name, root};
  // Twenty lines over about six seconds, then exit code 5.
  engine.docker_ok({"run", "-d", "--network", "host", "--name", name, engine.image, "sh", "-c",
                    "i=0; while [ $i -lt 20 ]; do echo line-$i; i=$((i+1)); sleep 0.3; done; exit 5"});
  std::string expected;
  for (int i = 0; i < 20; ++i) expected += "line-" + std::to_string(i) + "\n";

  test::TestControllerOptions o;
  o.netns = engine.netns;
  // The stream is open before the wait begins, and the logs are asked for only after the exit is
  // answered, so they cover the twenty lines. The container runs before the daemon enrols, so a
  // tail of -1 has to bring the earlier lines too.
  o.config["ws_sessions"] = JsonV::array({JsonV::array({
      {{"expect_frames", 3}},
      test::command_step("cmd:log_stream_start", "start", {{"containerId", name}, {"streamId", "e2e-stream"}, {"tail", -1}}),
      {{"await_response", "start"}},
      test::command_step("cmd:docker_wait_exit", "wait", {{"containerId", name}, {"timeoutMs", 120000}}),
      {{"await_response", "wait"}, {"timeout_s", 150}},
      test::command_step("cmd:docker_logs", "logs", {{"containerId", name}, {"tail", 10000}}),
      {{"await_response", "logs"}},
      {{"hold", true}},
  })});
  test::TestController ctl(o);
  std::unique_ptr<test::Daemon> daemon;
  test::enroll_and_run_daemon(ctl, root, "docker-logs-e2e",
                              {{"DOCKER_HOST", engine.docker_host}, {"BACKEND_DOCKER_NETWORK", "host"}},
                              {"DOCKER_HOST", "GPUZ_ENGINE_RUNTIME"}, daemon);

  // Bounded: at least five minutes for the stream's end and the two answers,
  // which only a hang takes on a loaded machine.
  std::vector<nlohmann::ordered_json> fs;
  for (int i = 0; i < 3000; ++i) {
    fs = frames(ctl);
    auto cs = chunks(fs);
    // The last chunk and the logs answer travel independently, so both are required in whichever
    // order they come.
    if (response(fs, "logs") && !cs.empty() && cs.back().contains("eof")) break;
    // A daemon that has ended sends nothing more; the assertions below then print its stderr.
    if (daemon->wait(0)) break;
    std::this_thread::sleep_for(100ms);
  }
  auto started = response(fs, "start");
  ASSERT_TRUE(started) << daemon->err() << ctl.log();
  EXPECT_EQ(started->dump(), R"({"requestId":"start","success":true,"data":{"started":true}})");

  auto cs = chunks(fs);
  ASSERT_FALSE(cs.empty()) << daemon->err();
  std::string streamed;
  for (std::size_t i = 0; i < cs.size(); ++i) {
    // Numbers start at 0 and rise by one, so a lost, repeated or swapped chunk fails here.
    EXPECT_EQ(cs[i]["seq"], i);
    EXPECT_EQ(cs[i]["streamId"], "e2e-stream");
    EXPECT_EQ(cs[i]["nodeId"], fs.front()["payload"]["nodeId"]);
    EXPECT_FALSE(cs[i].contains("error")) << cs[i].dump();
    // With three chunks only index 2 may have the key, as 2 + 1 == 3. That chunk needs a "data"
    // string as well, if only an empty one, because get throws on null.
    EXPECT_EQ(cs[i].contains("eof"), i + 1 == cs.size()) << cs[i].dump();
    streamed += cs[i]["data"].get<std::string>();
  }
  EXPECT_EQ(cs.back()["eof"], true);
  EXPECT_EQ(streamed, expected);

  auto waited = response(fs, "wait");
  ASSERT_TRUE(waited) << daemon->err();
  EXPECT_EQ(waited->dump(), R"({"requestId":"wait","success":true,"data":{"exitCode":5}})");
  auto logs = response(fs, "logs");
  ASSERT_TRUE(logs) << daemon->err();
  EXPECT_EQ((*logs)["success"], true) << logs->dump();
  EXPECT_EQ((*logs)["data"], expected);
}

}  // namespace
