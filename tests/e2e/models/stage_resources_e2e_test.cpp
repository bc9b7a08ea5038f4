// "cmd:stage_resources" and its control commands seen from the test controller: a
// two-file plan from the stand-in hub staged, its activity lines and the model in
// the inventory; then a throttled staging listed, its limits changed, a second
// staging of the same model waiting behind it and cancelled while it waits, and
// the first cancelled with a purge of what it left.
#include "support/process/e2e_daemon.hpp"
#include "support/standins/file_peer.hpp"
#include "support/process/netns.hpp"
#include "support/process/process.hpp"
#include "support/controller/test_controller.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

using namespace gpuz;
using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Forty hexadecimal digits, the shape of a full git commit hash. Both staged models share it, and
// the test looks for it twice later: in the inventory entry of org/quick and as the folder name
// under snapshots.
const std::string kStagedRev = "0123456789abcdef0123456789abcdef01234567";

// Size and digest are read from the file on disk at the moment of the call, so the file must
// already be written. The path must be the same file the hub serves under "/" + name; otherwise
// the plan would describe bytes other than those behind its URL.
Json plan_file(const test::FilePeer& hub, const std::string& path, const std::string& name) {
  return Json{{"relPath", name},
              {"sizeBytes", fs::file_size(path)},
              {"integrity", {{"algorithm", "sha256"}, {"digest", test::sha256sum_of(path)}}},
              {"sources", Json::array({{{"kind", "upstream"}, {"url", hub.url("/" + name)}}})}};
}

// Keys of extra are merged into the top level last, so they add to the payload or replace what is
// there. With {"maxBytesPerSecond": 1048576} the limit lands beside operationId; with the default
// empty object the payload stays as built.
Json stage(const std::string& op, const std::string& repo, const Json& files, Json extra = Json::object()) {
  Json p{{"model", {{"hfRepo", repo}, {"source", "hf"}, {"downloadable", true}, {"revision", kStagedRev}}},
         {"sourcePlan", {{"files", files}}},
         {"targetStorage", "primary"},
         {"operationId", op}};
  for (auto& [k, v] : extra.items()) p[k] = v;
  return p;
}

}  // namespace

TEST(StageResourcesDaemon, StagesListsLimitsCancelsAndPurgesFromTheController) {
  const std::string root = test::make_temp_dir();
  const fs::path cache = fs::path(root) / "cache";
  const fs::path www = fs::path(root) / "www";
  fs::create_directories(www);
  test::write_node_manifest(root, test::node_manifest(root, cache.string()));
  // These files have to exist before the plans below are built, because plan_file measures and
  // hashes them.
  for (const auto& [name, size] : std::map<std::string, std::uint64_t>{
           {"config.json", 4096}, {"weights.bin", 300'000}, {"slow-1.bin", 4 << 20}, {"slow-2.bin", 4 << 20}}) {
    test::write_pattern_file((www / name).string(), size, static_cast<std::uint32_t>(size));
  }

  // The hub serves inside the namespace the controller and the daemon share.
  test::TestNetns ns("stage");
  test::FilePeerOptions hub_opts;
  hub_opts.prefix = ns.exec_prefix();
  // Declared after ns, so it is destroyed first and the namespace outlives the server running in
  // it. The controller and the daemon come later still and go before both.
  test::FilePeer hub(www.string(), hub_opts);
  // The slow files trickle at 256 KiB/s per response, whatever the worker's own limit.
  hub.set_faults(Json{{"/slow-1.bin", {{"rate", 262144}}}, {"/slow-2.bin", {{"rate", 262144}}}});
  const Json quick = Json::array({plan_file(hub, (www / "config.json").string(), "config.json"),
                                  plan_file(hub, (www / "weights.bin").string(), "weights.bin")});
  // Each slow file has 4 << 20 = 4194304 bytes, which at 262144 bytes per second takes 16 seconds.
  // The script sleeps only 2 + 1 seconds between starting op-slow and cancelling it, so with
  // prompt answers the operation is still running at every step in between.
  const Json slow = Json::array({plan_file(hub, (www / "slow-1.bin").string(), "slow-1.bin"),
                                 plan_file(hub, (www / "slow-2.bin").string(), "slow-2.bin")});

  // The lambdas below only append steps to this array. Nothing is sent until the finished script
  // is handed to the controller, so the order of the calls is the order of the session.
  Json script = Json::array({{{"expect_frames", 2}, {"timeout_s", 60}}});
  auto send = [&](const std::string& type, const std::string& id, Json payload) {
    script.push_back(test::command_step(type, id, std::move(payload)));
  };
  auto await = [&](const std::string& id) { script.push_back(Json{{"await_response", id}, {"timeout_s", 120}}); };
  auto sleep = [&](double s) { script.push_back(Json{{"sleep_s", s}}); };
  send("cmd:stage_resources", "stage-quick", stage("op-quick", "org/quick", quick));
  await("stage-quick");
  send("cmd:pull_inventory", "inventory", Json{{"kinds", Json::array({"models"})}});
  await("inventory");
  // Not awaited here: a stage command is answered when its operation ends, and this one has to
  // stay open while it is listed, limited and cancelled. Its answer is awaited after cancel-slow.
  send("cmd:stage_resources", "stage-slow", stage("op-slow", "org/slow", slow, Json{{"maxBytesPerSecond", 1048576}}));
  // Gives the worker time to take up the operation, since list-1 expects it in state "running".
  sleep(2);
  send("cmd:list_stage_operations", "list-1", nullptr);
  await("list-1");
  send("cmd:update_stage_limits", "limits",
       Json{{"operationId", "op-slow"}, {"maxBytesPerSecond", 524288}, {"maxConnections", 2}});
  await("limits");
  send("cmd:list_stage_operations", "list-2", nullptr);
  await("list-2");
  // Same repository as op-slow under another operation id, which is what makes it wait. It carries
  // no limit of its own.
  send("cmd:stage_resources", "stage-wait", stage("op-wait", "org/slow", slow));
  sleep(1);
  send("cmd:list_stage_operations", "list-3", nullptr);
  await("list-3");
  // The waiting operation is cancelled first, while op-slow still holds the model; the other way
  // round, op-wait could start its own transfer. No purge is asked for, hence the cleanup
  // "not_requested" expected below.
  send("cmd:cancel_stage_resources", "cancel-wait", Json{{"operationId", "op-wait"}, {"targetStorage", "primary"}});
  await("cancel-wait");
  await("stage-wait");
  // Purge is asked for together with repoId, the model whose leftovers are to go. The checks on
  // the cache folder at the end rest on this step.
  send("cmd:cancel_stage_resources", "cancel-slow",
       Json{{"operationId", "op-slow"}, {"targetStorage", "primary"}, {"purge", true}, {"repoId", "org/slow"}});
  await("cancel-slow");
  await("stage-slow");
  send("cmd:list_stage_operations", "list-4", nullptr);
  await("list-4");
  // Keeps the session open after the last answer while the test reads the frames.
  script.push_back(Json{{"hold", true}});

  test::TestControllerOptions o;
  o.netns = ns.name();
  o.config["ws_sessions"] = Json::array({script});
  test::TestController ctl(o);
  std::unique_ptr<test::Daemon> daemon;
  test::enroll_and_run_daemon(ctl, root, "stage-e2e", {},
                              {"GPUZ_CACHE_HOST_PATH", "HF_HOME", "GPUZ_MODELS_SHARED_PATH", "GPUZ_ENGINE_RUNTIME",
                               "DOCKER_HOST"},
                              daemon);
  ASSERT_TRUE(daemon);
  auto responses = [&] { return test::command_responses(test::received_frames(ctl, 0)); };
  // list-4 is the last command of the script, so its answer ends the wait. The bound is 3000
  // rounds of 100 ms, about 300 seconds plus the time spent reading frames. A daemon that has
  // exited ends the loop at once, and the assertion below then prints its error output.
  for (int i = 0; i < 3000 && !responses().contains("list-4"); ++i) {
    if (daemon->wait(0)) break;
    std::this_thread::sleep_for(100ms);
  }
  auto got = responses();
  ASSERT_TRUE(got.contains("list-4")) << daemon->err() << ctl.log();
  // Returns a copy, not a reference into got.
  auto data = [&](const std::string& id) { return got[id]["data"]; };

  EXPECT_EQ(got["stage-quick"]["success"], true) << got["stage-quick"].dump();
  EXPECT_EQ(data("stage-quick"), (Json{{"staged", true}}));
  // The operation's activity lines, the last one clearing it.
  std::vector<Json> activity;
  // Lines of other operations share this message type, so they are filtered by operation id. The
  // default "" lets a payload without that key pass by as no match.
  for (const auto& f : test::frames_of_type(test::received_frames(ctl, 0), "worker:activity")) {
    if (f.msg["payload"].value("operationId", "") == "op-quick") activity.push_back(f.msg["payload"]);
  }
  // One line to report the operation and one to clear it is the least that shows both. The
  // assertion also guards the back() calls, which need a non-empty vector.
  ASSERT_GE(activity.size(), 2u);
  EXPECT_TRUE(activity.back().contains("nodeId")) << activity.back().dump();
  EXPECT_TRUE(activity.back()["activity"].is_null()) << activity.back().dump();
  bool listed = false;
  // Held in a named value because data() returns a temporary: looping straight over a member of
  // that temporary would leave the loop with a dangling reference.
  const Json inventory = data("inventory");
  for (const auto& m : inventory["models"]["models"]) {
    // Searching the dumped text makes the check independent of the entry's layout, yet repository
    // and revision must still appear in the same entry.
    if (m.dump().find("org/quick") != std::string::npos) listed = m.dump().find(kStagedRev) != std::string::npos;
  }
  EXPECT_TRUE(listed) << data("inventory").dump();

  auto ops = [&](const std::string& id) { return data(id)["operations"]; };
  // The whole array is compared, so op-quick must already have left the list. The command never
  // set maxConnections; 8 is what the worker fills in.
  EXPECT_EQ(ops("list-1"), Json::array({{{"operationId", "op-slow"},
                                         {"maxBytesPerSecond", 1048576},
                                         {"maxConnections", 8},
                                         {"state", "running"}}}));
  EXPECT_EQ(data("limits"), (Json{{"operationId", "op-slow"},
                                  {"maxBytesPerSecond", 524288},
                                  {"maxConnections", 2},
                                  {"updated", true}}));
  EXPECT_EQ(ops("list-2")[0]["maxBytesPerSecond"], 524288);
  EXPECT_EQ(ops("list-2")[0]["maxConnections"], 2);
  // Fatal on purpose, since the next two lines index both entries. The running operation is listed
  // before the one waiting behind it.
  ASSERT_EQ(ops("list-3").size(), 2u) << ops("list-3").dump();
  EXPECT_EQ(ops("list-3")[0]["operationId"], "op-slow");
  EXPECT_EQ(ops("list-3")[1]["operationId"], "op-wait");
  EXPECT_EQ(data("cancel-wait"),
            (Json{{"acknowledged", true}, {"stopped", true}, {"found", true}, {"cleanup", "not_requested"}}));
  // Cancelling answers two requests: the cancel command succeeds, and the stage command it stopped
  // fails with the operator's message.
  EXPECT_EQ(got["stage-wait"]["success"], false);
  EXPECT_EQ(got["stage-wait"]["error"], "Model transfer cancelled by the operator");
  EXPECT_EQ(data("cancel-slow"), (Json{{"acknowledged", true}, {"stopped", true}, {"found", true}, {"cleanup", "purged"}}));
  EXPECT_EQ(got["stage-slow"]["success"], false);
  EXPECT_EQ(got["stage-slow"]["error"], "Model transfer cancelled by the operator");
  EXPECT_EQ(ops("list-4"), Json::array());
  const fs::path hub_dir = cache / "hub";
  EXPECT_FALSE(fs::exists(hub_dir / ".staging-tmp" / "models--org--slow"));
  // Matches on a part of the name, so the model folder and anything named after it, such as a file
  // with a suffix, both count as leftovers.
  for (const auto& e : fs::directory_iterator(hub_dir)) {
    EXPECT_EQ(e.path().filename().string().find("models--org--slow"), std::string::npos) << e.path();
  }
  // The purge of org/slow must not reach the other model in the same cache.
  EXPECT_TRUE(fs::exists(hub_dir / "models--org--quick" / "snapshots" / kStagedRev / "weights.bin"));

  // The daemon is asked to stop, given a bounded time and released before its root folder is
  // deleted, so it does not lose its files while running.
  daemon->signal(SIGTERM);
  daemon->wait(15'000);
  daemon.reset();
  fs::remove_all(root);
}
