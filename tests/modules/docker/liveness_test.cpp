// The docker module's minute, with the minute shortened: the census and sweep
// with a client, the probe and the reconnect without one.
#include "modules/docker/liveness.hpp"

#include "workloads/container_census.hpp"
#include "support/co_test.hpp"
#include "support/docker/fake_docker_client.hpp"
#include "support/log_capture.hpp"
#include "support/standins/scripted_unix_server.hpp"
#include "workloads/workload_gpus.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace gpuz::modules::docker {
namespace {

using test::FakeDockerClient;
using test::listed;

constexpr auto kTick = std::chrono::milliseconds(30);

// An opener that fails `failures` times, then opens `engine`.
workloads::DockerOpener opener_after(int failures, std::shared_ptr<FakeDockerClient> engine, std::shared_ptr<std::atomic<int>> opens) {
  return [=]() -> Result<std::shared_ptr<const DockerClient>, std::string> {
    if (opens->fetch_add(1) < failures) return Err{std::string("Socket not found: /nowhere")};
    return std::shared_ptr<const DockerClient>(engine);
  };
}

TEST(DockerLiveness, WithoutAClientProbesUntilTheEngineAnswersThenAsksToReconnect) {
  test::LogCapture logs;
  auto engine = std::make_shared<FakeDockerClient>();
  auto opens = std::make_shared<std::atomic<int>>(0);
  auto reconnect = std::make_shared<Signal>();
  const bool ended = block_on(with_timeout(std::chrono::seconds(10),
                                           watch_docker_liveness(nullptr, reconnect, opener_after(2, engine, opens),
                                                                 LivenessTimings{kTick, std::chrono::seconds(1)})));
  ASSERT_TRUE(ended) << "the loop did not end after the engine answered";
  EXPECT_TRUE(reconnect->try_take());
  // The first tick does not probe; the next two find nothing; the fourth tick answers.
  EXPECT_EQ(opens->load(), 3);
  EXPECT_EQ(engine->seen(), std::vector<std::string>{"ping"});
  EXPECT_EQ(logs.count({"INFO", "docker recovered — reconnecting to refresh worker capabilities"}), 1u);
}

TEST(DockerLiveness, WhileTheEngineStaysDownNothingIsLoggedOrRaised) {
  test::LogCapture logs;
  auto engine = std::make_shared<FakeDockerClient>();
  engine->ping_error = "500 Internal Server Error";
  auto opens = std::make_shared<std::atomic<int>>(0);
  auto reconnect = std::make_shared<Signal>();
  // Bounded: the loop runs for a few ticks and is then cancelled.
  const bool ended = block_on(with_timeout(std::chrono::milliseconds(200),
                                           watch_docker_liveness(nullptr, reconnect, opener_after(0, engine, opens),
                                                                 LivenessTimings{kTick, std::chrono::seconds(1)})));
  EXPECT_FALSE(ended);
  EXPECT_GE(opens->load(), 2);
  EXPECT_FALSE(reconnect->try_take());
  EXPECT_EQ(logs.count({"docker recovered"}), 0u);
}

TEST(DockerLiveness, AProbeThatHangsCountsAsDownAfterItsLimit) {
  // An engine that accepts and never answers.
  test::ScriptedUnixServer silent([](const std::string&, test::ScriptedConnection&) {});
  const auto path = silent.path();
  workloads::DockerOpener open = [path] { return open_docker_client(path); };
  const auto started = Clock::now();
  EXPECT_FALSE(block_on(probe_docker_engine(open, std::chrono::milliseconds(100))));
  // Generous: only that the probe was cut short, not at the 120 s request limit.
  EXPECT_LT(Clock::now() - started, std::chrono::seconds(30));
}

TEST(DockerLiveness, WithAClientTheFirstTickSweepsAndLaterTicksCountThenSweep) {
  clear_workload_gpus();
  auto engine = std::make_shared<FakeDockerClient>();
  engine->containers = {listed("a1", "/recipe-x", "exited"), listed("b2", "/infer-a")};
  engine->inspections["b2"] = Json::object();
  publish_container_census({});
  auto reconnect = std::make_shared<Signal>();
  // Long enough for three ticks at least.
  const bool ended = block_on(with_timeout(std::chrono::milliseconds(10 * kTick.count()),
                                           watch_docker_liveness(engine, reconnect, opener_after(0, engine, std::make_shared<std::atomic<int>>(0)),
                                                                 LivenessTimings{kTick, std::chrono::seconds(1)})));
  EXPECT_FALSE(ended);
  auto calls = engine->seen();
  ASSERT_GE(calls.size(), 5u);
  EXPECT_EQ(std::vector<std::string>(calls.begin(), calls.begin() + 5),
            (std::vector<std::string>{"list running", "inspect b2", "list all", "list running", "inspect b2"}));
  EXPECT_EQ(snapshot_container_census().entries, (std::vector<CensusEntry>{{"a1", "recipe-x"}, {"b2", "infer-a"}}));
  EXPECT_FALSE(reconnect->try_take());
}

}  // namespace
}  // namespace gpuz::modules::docker
