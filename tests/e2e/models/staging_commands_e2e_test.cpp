// The staging module's commands seen from the test controller: the command it
// handles but does not list, the inference pressure it echoes, a cache status
// refresh whose list and digest the inventory pull and the next heartbeat agree
// with, and its line in the host status while the cache folder is there and after
// it is removed.
#include "support/process/e2e_daemon.hpp"
#include "support/process/process.hpp"
#include "support/controller/test_controller.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <thread>

using namespace gpuz;
using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Keeps the whole frame rather than the payload, because the heartbeat check needs the time of the
// pull answer. Should a request id appear twice, the later frame replaces the earlier one.
std::map<std::string, test::ControllerFrame> frames_by_id(const test::TestController& ctl) {
  std::map<std::string, test::ControllerFrame> out;
  for (auto& f : test::frames_of_type(test::received_frames(ctl, 0), "worker:command_response")) {
    out[f.msg["payload"]["requestId"].get<std::string>()] = f;
  }
  return out;
}

// An empty result means the host status lists no module named "staging", which the caller asserts
// separately from the content of the line.
std::optional<Json> staging_line(const Json& host_status_response) {
  for (const auto& m : host_status_response["data"]["modules"]) {
    if (m["name"] == "staging") return m;
  }
  return std::nullopt;
}

}  // namespace

TEST(StagingCommandsDaemon, PressureCacheStatusAndInventoryFromTheController) {
  const std::string root = test::make_temp_dir();
  const fs::path cache = fs::path(root) / "cache";
  test::write_node_manifest(root, test::node_manifest(root, cache.string()));
  auto send = [](const std::string& type, const std::string& id, Json payload) {
    return test::command_step(type, id, std::move(payload));
  };
  auto await = [](const std::string& id) { return Json{{"await_response", id}, {"timeout_s", 60}}; };
  // Each command is awaited before the next is sent. That matters for the refresh and the pull,
  // whose lists are compared, and for hs-ready, whose answer must be in before the test deletes
  // the cache folder.
  Json script = Json::array({{{"expect_frames", 2}, {"timeout_s", 60}},
                             send("cmd:extend_stage_sources", "ext", Json{{"operationId", "op"}, {"sources", Json::array()}}),
                             await("ext"),
                             send("cmd:update_inference_pressure", "strict", Json{{"active", true}}),
                             await("strict"),
                             send("cmd:update_inference_pressure", "throttled",
                                  Json{{"active", true}, {"mode", "throttled"}, {"floorBytesPerSecond", 1048576}}),
                             await("throttled"),
                             send("cmd:refresh_cache_status", "refresh", nullptr),
                             await("refresh"),
                             send("cmd:pull_inventory", "pull", Json{{"kinds", Json::array({"cache"})}}),
                             await("pull"),
                             send("cmd:host_status", "hs-ready", nullptr),
                             await("hs-ready"),
                             // The test removes the cache folder meanwhile.
                             {{"sleep_s", 5}},
                             send("cmd:host_status", "hs-missing", nullptr),
                             await("hs-missing"),
                             {{"hold", true}}});
  test::TestControllerOptions o;
  o.config["ws_sessions"] = Json::array({script});
  test::TestController ctl(o);
  std::unique_ptr<test::Daemon> daemon;
  test::enroll_and_run_daemon(ctl, root, "staging-e2e", {},
                              {"GPUZ_CACHE_HOST_PATH", "HF_HOME", "GPUZ_MODELS_SHARED_PATH", "GPUZ_ENGINE_RUNTIME",
                               "DOCKER_HOST"},
                              daemon);
  ASSERT_TRUE(daemon);
  // The wait also ends when the daemon exits, so its outcome alone proves nothing. The frames are
  // read once more to tell an answer from an early exit.
  auto wait_for = [&](const std::string& id) {
    // A sanitized daemon on a loaded machine is slow; only a hung one takes this long.
    test::wait_until([&] { return frames_by_id(ctl).contains(id) || daemon->wait(0); }, std::chrono::seconds(300));
    return frames_by_id(ctl).contains(id);
  };
  ASSERT_TRUE(wait_for("hs-ready")) << daemon->err() << ctl.log();
  // Must come after the hs-ready answer and within the script's five-second pause. Earlier,
  // hs-ready would find no folder; later, hs-missing would still find one.
  fs::remove_all(cache);
  // A snapshot taken before hs-missing is answered, which is why that answer is read from fresh
  // frames further down.
  auto got = frames_by_id(ctl);

  EXPECT_EQ(got["ext"].msg["payload"]["success"], false);
  EXPECT_EQ(got["ext"].msg["payload"]["error"], "not implemented: cmd:extend_stage_sources");
  // Comparing the dumped text checks the order of the keys too. The request gave only "active", so
  // this also pins what is filled in: mode "strict" and a null floor.
  EXPECT_EQ(got["strict"].msg["payload"]["data"].dump(),
            R"({"active":true,"mode":"strict","floorBytesPerSecond":null})");
  EXPECT_EQ(got["throttled"].msg["payload"]["data"].dump(),
            R"({"active":true,"mode":"throttled","floorBytesPerSecond":1048576})");

  // A reference into got, as is pulled below; both stay valid because got lives to the end of the
  // test.
  const Json& status = got["refresh"].msg["payload"]["data"];
  ASSERT_TRUE(status.is_array()) << status.dump();
  // Fatal because the next line reads the first entry.
  ASSERT_FALSE(status.empty());
  EXPECT_EQ(status[0]["path"], cache.string());
  const Json& pulled = got["pull"].msg["payload"]["data"]["cache"];
  // Nothing changes the cache between the refresh and the pull, so the two lists must be equal in
  // full.
  EXPECT_EQ(pulled["cacheStatus"], status);
  const std::string digest = pulled["digest"].get<std::string>();
  EXPECT_EQ(digest.size(), 16u);

  // The first heartbeat after the pull carries the same digest.
  std::optional<std::string> heartbeat_digest;
  // Heartbeats sent up to the pull answer are skipped, as they may carry the digest of an older
  // list. The predicate also turns true when the daemon exits, so the optional, not the end of the
  // wait, shows whether a heartbeat was found.
  test::wait_until(
      [&] {
        for (const auto& hb : test::frames_of_type(test::received_frames(ctl, 0), "worker:heartbeat")) {
          if (hb.t > got["pull"].t) {
            heartbeat_digest = hb.msg["payload"]["digests"]["cache"].get<std::string>();
            return true;
          }
        }
        return daemon->wait(0).has_value();
      },
      std::chrono::seconds(120));
  ASSERT_TRUE(heartbeat_digest) << "no heartbeat after the pull";
  EXPECT_EQ(*heartbeat_digest, digest);

  auto ready = staging_line(got["hs-ready"].msg["payload"]);
  ASSERT_TRUE(ready) << got["hs-ready"].msg.dump();
  EXPECT_EQ((*ready)["available"], true);
  EXPECT_EQ((*ready)["detail"], "cache ready: " + cache.string());
  ASSERT_TRUE(wait_for("hs-missing")) << daemon->err();
  auto missing = staging_line(frames_by_id(ctl)["hs-missing"].msg["payload"]);
  ASSERT_TRUE(missing);
  // A missing folder does not make the module unavailable; only the detail text changes between
  // the two status answers.
  EXPECT_EQ((*missing)["available"], true);
  EXPECT_EQ((*missing)["detail"], "primary cache dir missing: " + cache.string());

  // Stop, bounded wait and release come before the deletion, so the daemon is gone when its root
  // folder is.
  daemon->signal(SIGTERM);
  daemon->wait(15'000);
  daemon.reset();
  fs::remove_all(root);
}
