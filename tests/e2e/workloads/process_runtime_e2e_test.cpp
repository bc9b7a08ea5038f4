// A process-runtime node seen from the test controller: the docker commands
// drive engine processes (the fake engine), and a worker started after the first
// one was killed ends the engines it left behind.
#include "support/process/e2e_daemon.hpp"
#include "support/process/process.hpp"
#include "support/controller/test_controller.hpp"
#include "support/scoped.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>
#include <tuple>

#include <signal.h>

using namespace gpuz;
using JsonV = nlohmann::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

using gpuz::test::fake_engine_bin;
using gpuz::test::slurp;

namespace {

using Frame = test::ControllerFrame;

// Takes engines on a node without Docker through launch, stop, start, restart and removal, then
// kills the worker and checks that the next one ends what was left running. The controller's
// script awaits each answer before it sends the next command, so the answers can be checked
// afterwards by request id. The second half relies on the worker's state file and on process
// groups, because it concerns processes that outlive the daemon. The fixture holds the folder and
// the current daemon, and kills the recorded groups when the test ends.
constexpr const char* kDigest = "engine@sha256:e2e";



// Signal 0 to a negative number asks about a whole group without disturbing it. ESRCH alone means
// the group is gone; a refusal for lack of rights still proves that it exists. The guard matters
// because 0 would ask about the test's own group.
bool group_exists(int pgid) { return pgid > 0 && (::kill(-pgid, 0) == 0 || errno != ESRCH); }

// Sessions count from 0 in the order of the "ws_sessions" scripts, so 0 holds the first worker's
// answers.
std::map<std::string, nlohmann::ordered_json> responses(const test::TestController& ctl, int session) {
  return test::command_responses(test::received_frames(ctl, session));
}

class ProcessRuntimeDaemon : public ::testing::Test {
 protected:
  void SetUp() override { root_ = test::make_temp_dir(); }
  // The daemon goes first so that it cannot start or record another engine meanwhile, and the
  // folder goes last because the groups are read from a file inside it.
  void TearDown() override {
    daemon_.reset();
    // Whatever the test left running, found through the file that records it.
    for (int pgid : recorded_groups()) ::kill(-pgid, SIGKILL);
    // Reaches a group that the state file no longer lists, as after the next worker has cleared
    // it.
    for (int pgid : seen_groups_) ::kill(-pgid, SIGKILL);
    fs::remove_all(root_);
  }

  fs::path state_file() const { return fs::path(root_) / "run" / "process-workloads.json"; }
  // Text that is not valid JSON, an empty text included, ends the reading without an exception, so
  // TearDown can go on when no state was written.
  std::vector<int> recorded_groups() const {
    std::vector<int> out;
    try {
      // The parsed document must outlive the loop: a range over a member of a temporary
      // reads freed memory.
      const JsonV state = JsonV::parse(slurp(state_file()));
      for (const auto& w : state["workloads"]) out.push_back(w["pgid"].get<int>());
    } catch (const JsonV::exception&) {
    }
    return out;
  }

  // Both workers get this same environment and folder, which is how the second one comes upon the
  // first one's state file.
  std::map<std::string, std::string> node_env() const {
    return {{"DOCKER_HOST", "unix://" + root_ + "/no-engine.sock"},
            {"GPUZ_ENGINE_RUNTIME", "process"},
            {"GPUZ_ENGINE_IMAGE_DIGEST", kDigest},
            {"GPUZ_PROCESS_ENGINE_COMMAND", fake_engine_bin() + " --port 0"}};
  }

  std::string root_;
  std::unique_ptr<test::Daemon> daemon_;
  std::vector<int> seen_groups_;
};

TEST_F(ProcessRuntimeDaemon, DockerCommandsDriveEngineProcessesAndTheNextWorkerReapsThem) {
  const std::string grandchild_file = root_ + "/kept-grandchild.pid";
  // The controller replaces the placeholder with the data of the "launch" answer, which here is
  // the bare id string.
  const JsonV ref = {{"containerId", "{data:launch}"}};
  const JsonV launch = {{"image", kDigest}, {"name", "e2e"}, {"port", 0}, {"env", {{"MODEL", "m"}}}};
  JsonV exiter = launch;
  exiter["name"] = "exiter";
  // This engine ends by itself with code 3, in contrast to the one ended by a stop command.
  exiter["command"] = "--exit-after-ms 300 --exit-code 3";
  JsonV kept = launch;
  kept["name"] = "kept";
  // The engine starts a child and leaves its pid in the file, so the test can see whether the
  // child belongs to the engine's group.
  kept["command"] = "--grandchild " + grandchild_file;
  JsonV mismatch = launch;
  // Differs from the digest the node was given, so this launch has to be refused.
  mismatch["image"] = "other@sha256:1";
  JsonV wait_short = ref;
  // A zero timeout has to be answered at once, while the engine is still running.
  wait_short["timeoutMs"] = 0;
  JsonV wait_long = ref;
  wait_long["timeoutMs"] = 10000;
  const JsonV exit_wait = {{"containerId", "{data:launch-exit}"}, {"timeoutMs", 10000}};
  // Each step waits for its answer; the fake engine ends on SIGTERM at once.
  const std::vector<std::tuple<std::string, std::string, JsonV>> steps = {
      {"hs", "cmd:host_status", nullptr},
      {"launch-mismatch", "cmd:docker_launch", mismatch},
      {"launch", "cmd:docker_launch", launch},
      {"inspect-running", "cmd:docker_inspect", ref},
      {"logs", "cmd:docker_logs", ref},
      {"wait-running", "cmd:docker_wait_exit", wait_short},
      {"stop", "cmd:docker_stop", ref},
      {"inspect-stopped", "cmd:docker_inspect", ref},
      {"wait-stopped", "cmd:docker_wait_exit", wait_long},
      {"start", "cmd:docker_start", ref},
      {"inspect-started", "cmd:docker_inspect", ref},
      {"restart", "cmd:docker_restart", ref},
      {"inspect-restarted", "cmd:docker_inspect", ref},
      {"remove", "cmd:docker_remove", ref},
      {"start-removed", "cmd:docker_start", ref},
      {"inspect-removed", "cmd:docker_inspect", ref},
      {"logs-removed", "cmd:docker_logs", ref},
      {"remove-again", "cmd:docker_remove", ref},
      {"launch-exit", "cmd:docker_launch", exiter},
      {"wait-exit", "cmd:docker_wait_exit", exit_wait},
      {"launch-kept", "cmd:docker_launch", kept},
  };
  // No engine socket: the register and GPU inventory messages open the session.
  JsonV script = JsonV::array({{{"expect_frames", 2}, {"timeout_s", 60}}});
  // Each step becomes a command and a wait for its answer, so the 21 steps add 42 entries to the
  // script and no two commands overlap.
  for (const auto& [id, type, payload] : steps) {
    script.push_back(JsonV(test::command_step(type, id, payload)));
    script.push_back({{"await_response", id}, {"timeout_s", 60}});
  }
  script.push_back({{"hold", true}});
  // The script for the worker that follows: it sends no command, so what that worker cleans up is
  // its own doing.
  const JsonV later = JsonV::array({{{"expect_frames", 2}, {"timeout_s", 60}}, {{"hold", true}}});
  test::TestControllerOptions o;
  o.config["ws_sessions"] = JsonV::array({script, later});
  test::TestController ctl(o);
  // The model cache stays inside the test's folder.
  test::write_node_manifest(root_, test::node_manifest(root_, root_ + "/cache"));
  test::enroll_and_run_daemon(ctl, root_, "process-e2e", node_env(), {}, daemon_);
  ASSERT_TRUE(daemon_);

  // The last step is sent after the others were awaited, so its answer stands for the whole
  // script.
  ASSERT_TRUE(test::wait_until([&] { return responses(ctl, 0).contains("launch-kept") || daemon_->wait(0); }, 300s))
      << daemon_->err() << ctl.log();
  auto got = responses(ctl, 0);
  ASSERT_TRUE(got.contains("launch-kept")) << daemon_->err() << ctl.log();
  // Records a failure and goes on, so one wrong answer does not hide the rest. An id without an
  // answer turns into null and fails the same check.
  auto data = [&](const std::string& id) {
    EXPECT_EQ(got[id]["success"], true) << id << ": " << got[id].dump();
    return got[id]["data"];
  };
  // A missing error text becomes an empty string, which fails the caller's comparison instead of
  // throwing.
  auto error = [&](const std::string& id) {
    EXPECT_EQ(got[id]["success"], false) << id << ": " << got[id].dump();
    return got[id]["error"].is_string() ? got[id]["error"].get<std::string>() : std::string();
  };

  // Without this flag a status that lists no docker module would pass the loop unchecked.
  bool docker_seen = false;
  const auto status = data("hs");
  for (const auto& m : status["modules"]) {
    if (m["name"] != "docker") continue;
    docker_seen = true;
    EXPECT_EQ(m["available"], true);
    EXPECT_EQ(m["detail"], "process runtime compatibility commands available");
  }
  EXPECT_EQ(status["manifest"]["dataRoot"], root_ + "/data") << status.dump();
  EXPECT_TRUE(docker_seen) << got["hs"].dump();
  EXPECT_EQ(error("launch-mismatch"),
            "capability unavailable: engine mismatch: baked=engine@sha256:e2e, requested=other@sha256:1");

  const auto id_json = data("launch");
  ASSERT_TRUE(id_json.is_string()) << id_json;
  const std::string id = id_json.get<std::string>();
  // The id is built from "process-", the launch name and the process group. rfind at position 0
  // returning 0 means "starts with".
  EXPECT_EQ(id.rfind("process-e2e-", 0), 0u) << id;
  EXPECT_EQ(data("inspect-running").dump(), nlohmann::ordered_json({{"id", id}, {"state", {{"running", true}}}}).dump());
  const auto logs = data("logs");
  ASSERT_TRUE(logs.is_string());
  EXPECT_EQ(logs.get<std::string>().rfind("port ", 0), 0u) << logs;
  EXPECT_EQ(error("wait-running"), "process wait timed out");
  EXPECT_TRUE(data("stop").is_null());
  // A stopped engine keeps its entry, so it can be inspected, waited for and started again under
  // the same id.
  EXPECT_EQ(data("inspect-stopped")["state"]["running"], false);
  // Ended by the stop's SIGTERM: a signal, so no code.
  EXPECT_EQ(data("wait-stopped").dump(), R"({"statusCode":null})");
  EXPECT_TRUE(data("start").is_null());
  EXPECT_EQ(data("inspect-started")["state"]["running"], true);
  EXPECT_TRUE(data("restart").is_null());
  EXPECT_EQ(data("inspect-restarted")["state"]["running"], true);
  EXPECT_TRUE(data("remove").is_null());
  // Once removed, only the start is an error. The inspect answers "not running", the logs are
  // empty and a second remove succeeds.
  EXPECT_EQ(error("start-removed"), "process workload not found");
  EXPECT_EQ(data("inspect-removed")["state"]["running"], false);
  EXPECT_EQ(data("logs-removed"), "");
  EXPECT_TRUE(data("remove-again").is_null());

  const auto exit_id = data("launch-exit");
  EXPECT_EQ(data("wait-exit").dump(), R"({"statusCode":3})");
  // Only the engine that ended by itself is reported as died.
  ASSERT_TRUE(test::wait_until(
      [&] {
        // The event is not tied to a command's answer and may come later, so it is waited for.
        return !test::frames_of_type(test::received_frames(ctl, 0), "worker:container_event").empty();
      },
      180s))
      << daemon_->err();
  const auto events = test::frames_of_type(test::received_frames(ctl, 0), "worker:container_event");
  // Exactly one, so the engine ended by stop, restart and remove has sent none.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].msg["payload"]["event"], "died");
  EXPECT_EQ(events[0].msg["payload"]["containerId"], exit_id);
  EXPECT_EQ(events[0].msg["payload"]["containerName"], "exiter");

  // The file records the one engine still running, with its process group.
  const auto kept_id = data("launch-kept");
  ASSERT_TRUE(kept_id.is_string());
  const JsonV recorded = JsonV::parse(slurp(state_file()));
  EXPECT_EQ(recorded["supervisor_pid"], daemon_->pid());
  // The removed engine and the one that exited by itself have both left the list.
  ASSERT_EQ(recorded["workloads"].size(), 1u) << recorded.dump();
  EXPECT_EQ(recorded["workloads"][0]["workload_id"], kept_id);
  const int pgid = recorded["workloads"][0]["pgid"].get<int>();
  // Noted now, because the next worker empties the file while TearDown still has to find this
  // group if it survives.
  seen_groups_.push_back(pgid);
  EXPECT_EQ(kept_id.get<std::string>(), "process-kept-" + std::to_string(pgid));
  // The child's pid may be written after the launch was answered.
  ASSERT_TRUE(test::wait_until([&] { return !slurp(grandchild_file).empty(); }, 180s));
  const int grandchild = std::stoi(slurp(grandchild_file));

  // The worker dies without a word; its engines do not.
  daemon_->signal(SIGKILL);
  ASSERT_TRUE(daemon_->wait(60'000).has_value());
  // Tells the old file from the new one: another supervisor pid in it means the next worker has
  // written it.
  const int first_pid = daemon_->pid();
  // The engine has a process group of its own, and the SIGKILL went to the worker alone.
  EXPECT_TRUE(group_exists(pgid));
  // The child shares the engine's group, so ending the group ends the child as well.
  EXPECT_EQ(::getpgid(grandchild), pgid);

  // The next worker on the node ends them before anything else and clears the file.
  test::run_enrolled_daemon(ctl, root_, "process-e2e", node_env(), {}, daemon_);
  // Also returns when the worker exits; the check that follows decides whether the group is really
  // gone.
  ASSERT_TRUE(test::wait_until([&] { return !group_exists(pgid) || daemon_->wait(0); }, 180s)) << daemon_->err();
  EXPECT_FALSE(group_exists(pgid)) << daemon_->err();
  ASSERT_TRUE(test::wait_until(
      [&] {
        try {
          // The file may be read in the middle of a change; text that does not parse counts as
          // "not yet".
          return JsonV::parse(slurp(state_file()))["supervisor_pid"] != first_pid;
        } catch (const JsonV::exception&) {
          return false;
        }
      },
      180s))
      << daemon_->err();
  const JsonV cleared = JsonV::parse(slurp(state_file()));
  EXPECT_EQ(cleared["supervisor_pid"], daemon_->pid());
  EXPECT_EQ(cleared["workloads"], JsonV::array());
  // The token starts with the worker's pid and a colon, "4242:" for pid 4242, so it has to agree
  // with supervisor_pid.
  EXPECT_EQ(cleared["supervisor_instance_token"].get<std::string>().rfind(std::to_string(daemon_->pid()) + ":", 0), 0u)
      << cleared.dump();
  // Clearing up must not end the new worker; an empty result means it is still running.
  EXPECT_FALSE(daemon_->wait(0).has_value()) << daemon_->err();
}

}  // namespace
