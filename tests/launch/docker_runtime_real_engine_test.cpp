// The Docker engine runtime against the run's real engine, with the fake engine
// inside the test image as the container's program on the host network. The
// health probes go to 127.0.0.1 of the engine's network namespace, so the cases
// run in a child test process that joined it.
#include "launch/docker_runtime.hpp"
#include "launch/runtime.hpp"

#include "base/runtime.hpp"
#include "launch/failure_classifier.hpp"
#include "support/docker/docker_engine.hpp"
#include "support/process/netns.hpp"
#include "support/process/process.hpp"
#include "support/scoped.hpp"
#include "workloads/docker_client.hpp"
#include "workloads/workload_gpus.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <unistd.h>

namespace gpuz::launch {
namespace {

using namespace std::chrono_literals;

TEST(DockerEngineRuntimeRealEngine, LaunchesAndFailuresOnTheHostNetwork) {
  GPUZ_REQUIRE_SERVICE(svc, "dockerd");
  test::expect_disabled_tests_pass_in_netns(svc.get("DOCKERD_NETNS"), "DockerEngineRuntimeInside.DISABLED_*");
}

struct Case {
  std::string label;
  std::vector<std::string> entrypoint;  // empty: the fake engine with `args`
  std::vector<std::string> args;        // after "--port N"
  std::vector<std::int64_t> gpus;
  Clock::duration timeout = 60s;
  // The outcome: "ok", or the failure as "{kind} [{code}] {text}" where "{port}"
  // stands for the engine's port and the text may end before the log tail.
  std::string outcome;
  std::string tail_holds;  // a line the log tail must hold; empty: no tail at all
};

std::vector<Case> cases() {
  return {
      {"healthy after two 503s", {}, {"--health-script", "503,503,200"}, {}, 60s, "ok", ""},
      {"exit 3 after out of memory",
       {},
       {"--say", "CUDA error: out of memory", "--exit-after-ms", "0", "--exit-code", "3"},
       {},
       60s,
       "failed [0] engine exited (code 3)",
       "CUDA error: out of memory"},
      {"silent exit", {"/bin/sh", "-c", "exit 0"}, {}, {}, 60s, "failed [0] engine exited (code 0)", ""},
      // No GPU on this machine: the engine has no driver for the device request.
      {"GPU refused", {}, {}, {0}, 60s, "internal [6] start_container: ", ""},
      {"health timeout",
       {},
       {"--health-script", "503"},
       {},
       2s,
       "failed [0] engine health check on http://127.0.0.1:{port}/health timed out after 2s",
       "port {port}"},
  };
}

std::string outcome_text(const EngineLaunchOutcome& r) {
  if (r) return "ok";
  const char* kinds[] = {"conflict", "internal", "failed"};
  return fmt::format("{} [{}] {}", kinds[static_cast<int>(r.error().kind)], r.error().code, r.error().message);
}

std::string with_port(std::string text, std::uint16_t port) {
  for (auto at = text.find("{port}"); at != std::string::npos; at = text.find("{port}"))
    text.replace(at, 6, std::to_string(port));
  return text;
}

TEST(DockerEngineRuntimeInside, DISABLED_LaunchOutcomes) {
  GPUZ_REQUIRE_ENGINE(engine);
  const EngineHealthTimings saved = engine_health_timings();
  engine_health_timings().poll_pause = 200ms;
  engine_health_timings().request_limit = 2000ms;
  test::EnvGuard env;
  env.set("BACKEND_DOCKER_NETWORK", "host");
  auto client = test::engine_client(engine);

  const std::string suffix = fmt::format("{}-{}", ::getpid(), ::time(nullptr) % 100000);
  const std::vector<Case> table = cases();
  for (std::size_t i = 0; i < table.size(); ++i) {
    const Case& c = table[i];
    const std::string name = fmt::format("engine-test-rt{}-{}", i, suffix);
    test::ContainerCleanup cleanup{engine, {name}};
    const std::uint16_t port = test::free_port_in_netns(engine.netns);

    EngineLaunchSpec spec;
    spec.workload_name = name;
    spec.engine_name = "vllm";
    spec.image_label = "gpuz-test/vllm:v0.8.5";
    spec.image = engine.image;
    spec.gpu_ids = c.gpus;
    spec.env = {"HF_HUB_OFFLINE=1"};
    spec.entrypoint = c.entrypoint.empty() ? std::vector<std::string>{engine.fake_engine} : c.entrypoint;
    if (c.entrypoint.empty()) {
      spec.command = {"--port", std::to_string(port)};
      spec.command.insert(spec.command.end(), c.args.begin(), c.args.end());
    }
    spec.model_mount = "/tmp:/root/.cache/huggingface";
    spec.health_path = "/health";
    spec.health_timeout = c.timeout;
    spec.port = port;

    auto r = block_on(launch_docker_engine(client, spec));
    const std::string got = outcome_text(r);
    const std::string expected = with_port(c.outcome, port);
    EXPECT_TRUE(got.starts_with(expected)) << c.label << ": " << got;

    const auto status = engine.docker({"inspect", "-f", "{{.State.Status}}", name});
    if (r) {
      EXPECT_EQ(status.out, "running\n") << c.label << ": docker inspect exited " << status.exit_code
                                          << (status.timed_out ? " at its time limit" : "") << ": " << status.err;
      EXPECT_EQ(r->host, "127.0.0.1") << c.label;
      EXPECT_EQ(r->workload_id, engine.docker_ok({"inspect", "-f", "{{.Id}}", name})) << c.label;
      continue;
    }
    // Whatever failed, the container is gone.
    EXPECT_NE(status.exit_code, 0) << c.label << ": a failed launch left " << name << " " << status.out;

    const std::string& text = r.error().message;
    const auto sep = text.find(kEngineLogSeparator);
    if (c.tail_holds.empty()) {
      EXPECT_EQ(sep, std::string::npos) << c.label << ": " << text;
    } else {
      ASSERT_NE(sep, std::string::npos) << c.label << ": " << text;
      const std::string tail = text.substr(sep + kEngineLogSeparator.size());
      EXPECT_NE(tail.find(with_port(c.tail_holds, port)), std::string::npos) << c.label << ": " << text;
      EXPECT_NE(tail.back(), '\n') << c.label << ": the tail is trimmed";
    }
  }

  // The engine's out-of-memory line is what the failure text is classified by.
  EngineLaunchSpec oom;
  oom.workload_name = "engine-test-oom-" + suffix;
  test::ContainerCleanup oom_cleanup{engine, {oom.workload_name}};
  oom.image = engine.image;
  oom.entrypoint = {engine.fake_engine};
  oom.command = {"--say", "torch.OutOfMemoryError: CUDA out of memory", "--exit-after-ms", "0", "--exit-code", "3"};
  oom.model_mount = "/tmp:/root/.cache/huggingface";
  oom.health_path = "/health";
  oom.port = test::free_port_in_netns(engine.netns);
  auto failed = block_on(launch_docker_engine(client, oom));
  ASSERT_FALSE(failed.ok());
  auto cls = classify_failure({}, failed.error().message);
  ASSERT_TRUE(cls.has_value()) << failed.error().message;
  EXPECT_EQ(cls->failure_class, FailureClass::Oom);
  EXPECT_EQ(cls->excerpt, "torch.OutOfMemoryError: CUDA out of memory");

  engine_health_timings() = saved;
  clear_workload_gpus();
}

}  // namespace
}  // namespace gpuz::launch
