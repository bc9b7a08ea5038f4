// The data gateway seen from outside: a process node whose registration is
// acknowledged with a data token and a gateway certificate for the key it sent
// brings its gateway up, relays an authorised request to an engine that
// "cmd:launch_recipe" started, and after a reconnect honours only the token of
// the newer acknowledgement.
#include "support/process/e2e_daemon.hpp"
#include "support/process/process.hpp"
#include "support/controller/test_controller.hpp"
#include "support/build_paths.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <signal.h>

using namespace gpuz;
using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const std::string kRevision = "0123456789abcdef0123456789abcdef01234567";
const std::string kEngineImage = "gpuz-test/vllm:v0.8.5@sha256:gateway";
const std::string kFirstToken = "data-token-first-session";
const std::string kSecondToken = "data-token-second-session";

// Creates missing parent directories first, because opening an ofstream does not. Existing content
// is replaced, and an empty text still creates the file, which is how the test signals the end of
// the first session.
void write_text(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// One answer seen by curl: its status (0 when curl got none) and body.
struct CurlAnswer {
  int status = 0;
  std::string body;
  std::string err;
};

// `curl` with `args` in the controller's (and daemon's) network namespace.
CurlAnswer curl_in(const test::TestController& ctl, const std::vector<std::string>& args) {
  // The namespace prefix has to come first, with curl as the command it runs. For the same reason
  // the process gets no namespace of its own below.
  std::vector<std::string> cmd = ctl.netns_prefix();
  // Curl prints the status on a line of its own after the body, so a body of {} with status 200
  // arrives as "{}", a newline and "200". Its 20 s limit is shorter than the 30 s process limit,
  // so curl normally gives up by itself.
  for (const std::string a : {"curl", "-s", "--max-time", "20", "-w", "\n%{http_code}"}) cmd.push_back(a);
  cmd.insert(cmd.end(), args.begin(), args.end());
  test::ProcessOptions po;
  po.own_netns = false;
  po.timeout_seconds = 30;
  const auto r = test::run_process(cmd, po);
  CurlAnswer a;
  a.err = r.err;
  // Splitting at the last newline keeps any newlines that belong to the body.
  const auto nl = r.out.rfind('\n');
  if (nl == std::string::npos) return a;
  a.body = r.out.substr(0, nl);
  // stoi throws when no number follows the newline, and that counts as no answer. Curl's own "000"
  // for a missing response also becomes 0.
  try {
    a.status = std::stoi(r.out.substr(nl + 1));
  } catch (const std::exception&) {
    a.status = 0;
  }
  return a;
}

TEST(DataGatewayDaemon, AcknowledgedRegistrationBringsTheGatewayUpAndANewerTokenReplacesTheOld) {
  const std::string root = test::make_temp_dir();
  const fs::path cache = fs::path(root) / "cache";
  test::write_node_manifest(root, test::node_manifest(root, cache.string()));
  // A minimal hub cache entry for org/a: refs/main names the revision, and the snapshot directory
  // of that same name links to the blob. The link target is relative to the snapshot directory, so
  // two levels up is the repository root, where blobs/b1 lies.
  const fs::path repo = cache / "hub" / "models--org--a";
  write_text(repo / "refs" / "main", kRevision);
  write_text(repo / "blobs" / "b1", "{}");
  fs::create_directories(repo / "snapshots" / kRevision);
  fs::create_symlink("../../blobs/b1", repo / "snapshots" / kRevision / "config.json");
  // The first session ends once the test has seen the first token at work.
  const std::string first_session_done = root + "/first-session-done";

  const Json engine{{"name", "vllm"},
                    {"dockerImage", kEngineImage},
                    {"argsMap",
                     R"({"model":{"flag":"--model","source":"model.hfRepo"},"port":{"flag":"--port","source":"runtime.port"}})"}};
  const Json launch{{"name", "gateway-e2e"},
                    {"gpuIds", Json::array()},
                    {"engine", engine},
                    {"model", {{"hfRepo", "org/a"}, {"source", "hub"}, {"downloadable", false}}}};
  // The first session's script runs in order: wait for the two opening frames, send the launch,
  // wait for its response, then stay open until the test creates the marker file. Only then does
  // it close, which forces the reconnect.
  Json first = Json::array({{{"expect_frames", 2}, {"timeout_s", 60}}});
  first.push_back(test::command_step("cmd:launch_recipe", "launch", launch));
  first.push_back(Json{{"await_response", "launch"}, {"timeout_s", 120}});
  first.push_back(Json{{"await_file", first_session_done}, {"timeout_s", 300}});
  first.push_back(Json{{"close", 1000}});
  test::TestControllerOptions o;
  o.config["ws_sessions"] = Json::array({first, Json::array({{{"hold", true}}})});
  // One acknowledgement for each of the two sessions, in order, so the token changes only with the
  // reconnect.
  o.config["register_acks"] = Json::array({Json{{"dataToken", kFirstToken}}, Json{{"dataToken", kSecondToken}}});
  test::TestController ctl(o);
  const std::string ca = root + "/controller-ca.pem";
  write_text(ca, ctl.ca_pem());

  std::unique_ptr<test::Daemon> daemon;
  // The fake engine runs as a plain process. Its image digest is the same constant the launch
  // names as its image, and DOCKER_HOST points at a socket path this test never creates.
  const std::map<std::string, std::string> env = {
      {"DOCKER_HOST", "unix://" + root + "/no-engine.sock"},
      {"GPUZ_ENGINE_RUNTIME", "process"},
      {"GPUZ_ENGINE_IMAGE_DIGEST", kEngineImage},
      {"GPUZ_PROCESS_ENGINE_COMMAND", gpuz::test::binary_dir() + "/tests/fakes/engine/fake_engine"},
      // Away from 8001, the first engine port.
      {"GPUZ_WORKER_HEALTH_PORT", "9101"}};
  test::enroll_and_run_daemon(ctl, root, "gateway-e2e", env,
                              {"GPUZ_CACHE_HOST_PATH", "HF_HOME", "GPUZ_MODELS_SHARED_PATH", "GPUZ_ENGINE_BIND_IP",
                               "GPUZ_DATA_GATEWAY", "GPUZ_DATA_PORT"},
                              daemon);
  ASSERT_TRUE(daemon);

  // The registration carries the gateway's certificate request and default port.
  ASSERT_TRUE(test::wait_until(
      [&] { return !test::frames_of_type(test::received_frames(ctl, 0), "worker:register").empty() || daemon->wait(0); },
      60s))
      << daemon->err() << ctl.log();
  // If the wait ended because the daemon exited, at(0) throws and fails the test instead of
  // reading a missing frame.
  Json reg = test::frames_of_type(test::received_frames(ctl, 0), "worker:register").at(0).msg["payload"];
  ASSERT_TRUE(reg.contains("dataGatewayCsr")) << reg.dump();
  EXPECT_EQ(reg["capabilities"]["dataGatewayPort"], 8300) << reg.dump();

  // Reads the controller's record afresh on each call, so it can be polled.
  auto responses = [&] { return test::command_responses(test::received_frames(ctl, 0)); };
  ASSERT_TRUE(test::wait_until([&] { return responses().contains("launch") || daemon->wait(0); }, 180s))
      << daemon->err() << ctl.log();
  const auto launched = responses()["launch"];
  ASSERT_EQ(launched["success"], true) << launched.dump() << daemon->err();
  const int engine_port = launched["data"]["apiPort"].get<int>();
  const std::string workload = launched["data"]["workloadId"].get<std::string>();
  // The gateway picks the engine by the port in the path: an engine on 8001 is reached at
  // /engine/8001/v1/models on port 8300.
  const std::string models_url = "https://127.0.0.1:8300/engine/" + std::to_string(engine_port) + "/v1/models";
  // An empty token sends no Authorization header at all, which gives the unauthenticated case
  // below.
  auto through_gateway = [&](const std::string& token) {
    std::vector<std::string> args = {"--cacert", ca};
    if (!token.empty()) {
      args.push_back("-H");
      args.push_back("Authorization: Bearer " + token);
    }
    args.push_back(models_url);
    return curl_in(ctl, args);
  };

  // What the engine itself answers, for comparison.
  const auto direct = curl_in(ctl, {"http://127.0.0.1:" + std::to_string(engine_port) + "/v1/models"});
  ASSERT_EQ(direct.status, 200) << direct.err;
  // An empty body here would make the later comparison with the relayed body prove little.
  ASSERT_FALSE(direct.body.empty());

  // The acknowledgement's credentials bring the gateway up; curl trusts it through
  // the controller CA alone.
  CurlAnswer relayed;
  // Polled because the gateway may not be listening yet, in which case curl reports status 0. The
  // last answer stays in `relayed` for the checks that follow, and the status is checked again
  // since a daemon exit also ends the wait.
  EXPECT_TRUE(test::wait_until(
      [&] {
        relayed = through_gateway(kFirstToken);
        return relayed.status == 200 || daemon->wait(0);
      },
      60s))
      << relayed.status << " " << relayed.body << relayed.err << daemon->err();
  EXPECT_EQ(relayed.status, 200) << relayed.body << relayed.err;
  EXPECT_EQ(relayed.body, direct.body);
  EXPECT_EQ(through_gateway("").status, 401);
  // The second token is refused before its acknowledgement, so its later success must come from
  // the reconnect.
  EXPECT_EQ(through_gateway(kSecondToken).status, 401);

  // A reconnect: the second session's acknowledgement carries a new token.
  write_text(first_session_done, "");
  ASSERT_TRUE(test::wait_until(
      [&] { return !test::frames_of_type(test::received_frames(ctl, 1), "worker:register").empty() || daemon->wait(0); },
      120s))
      << daemon->err() << ctl.log();
  // The registration frame precedes its acknowledgement, so the new token may take a moment to
  // work.
  EXPECT_TRUE(test::wait_until(
      [&] {
        relayed = through_gateway(kSecondToken);
        return relayed.status == 200 || daemon->wait(0);
      },
      60s))
      << relayed.status << " " << relayed.body << relayed.err << daemon->err();
  EXPECT_EQ(relayed.body, direct.body);
  // Asked only after the new token was tried until it worked. Earlier, the old one could still
  // have been valid.
  const auto old_token = through_gateway(kFirstToken);
  EXPECT_EQ(old_token.status, 401) << old_token.body;

  daemon.reset();
  // The digits after the eight characters of "process-" are used as a process group id:
  // "process-4321" sends SIGKILL to group 4321, which takes the engine and any children still in
  // its group. The daemon is stopped first, and the directory is removed last.
  if (workload.starts_with("process-")) ::kill(-std::stoi(workload.substr(8)), SIGKILL);
  fs::remove_all(root);
}

}  // namespace
