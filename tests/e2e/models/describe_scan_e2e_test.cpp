// The model file description, the cache scan and the origin probe seen from the
// test controller: a staged model's manifest equal to one built with sha256sum,
// the marker written once and a second answer identical to the first; a cache
// under "HF_HUB_CACHE" found with its repository count; a node without an origin.
#include "modules/cache/hub_fixture.hpp"
#include "support/e2e_daemon.hpp"
#include "support/process.hpp"
#include "support/test_controller.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

using namespace gpuz;
using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(DescribeScanDaemon, DescriptionScanAndProbeFromTheController) {
  const std::string rev = "0123456789abcdef0123456789abcdef01234567";
  const std::string root = test::make_temp_dir();
  const fs::path cache = fs::path(root) / "cache";
  const fs::path repo = cache / "hub" / "models--org--m";
  test::write_text(repo / "refs" / "main", rev);
  test::add_linked_file(repo, rev, "config.json", "{\"model_type\":\"m\"}");
  test::add_linked_file(repo, rev, "weights/model.bin", std::string(2 << 20, 'w'));
  const fs::path other = fs::path(root) / "other";
  test::write_text(other / "hub" / "models--org--x" / "refs" / "main", rev);
  test::add_linked_file(other / "hub" / "models--org--x", rev, "a.bin", "a");
  std::ofstream(root + "/manifest.json") << Json{{"schemaVersion", 2},
                                                 {"image", ""},
                                                 {"dataRoot", root + "/data"},
                                                 {"cacheDisks", Json::array({{{"hostPath", cache.string()}}})}}
                                                .dump();
  auto await = [](const std::string& id) { return Json{{"await_response", id}, {"timeout_s", 60}}; };
  const Json describe = Json{{"hfRepo", "org/m"}, {"revision", rev}};
  Json script = Json::array({{{"expect_frames", 2}, {"timeout_s", 60}},
                             test::command_step("cmd:describe_model_files", "d1", describe), await("d1"),
                             {{"sleep_s", 2}},
                             test::command_step("cmd:describe_model_files", "d2", describe), await("d2"),
                             test::command_step("cmd:scan_model_caches", "scan", nullptr), await("scan"),
                             test::command_step("cmd:probe_origin", "probe", Json{{"measure", true}, {"hfRepo", "org/m"}}),
                             await("probe"),
                             {{"hold", true}}});
  test::TestControllerOptions o;
  o.config["ws_sessions"] = Json::array({script});
  test::TestController ctl(o);
  std::unique_ptr<test::Daemon> daemon;
  test::enroll_and_run_daemon(ctl, root, "describe-e2e", {{"HF_HUB_CACHE", (other / "hub").string()}},
                              {"GPUZ_CACHE_HOST_PATH", "HF_HOME", "GPUZ_MODELS_SHARED_PATH", "GPUZ_ENGINE_RUNTIME",
                               "DOCKER_HOST"},
                              daemon);
  ASSERT_TRUE(daemon);
  const fs::path marker = cache / "hub" / "models--org--m.gpuz.manifest.ok";
  std::optional<fs::file_time_type> marker_time;
  for (int i = 0; i < 900; ++i) {
    auto got = test::command_responses(test::received_frames(ctl, 0));
    if (!marker_time && got.contains("d1") && fs::exists(marker)) marker_time = fs::last_write_time(marker);
    if (got.contains("probe") || daemon->wait(0)) break;
    std::this_thread::sleep_for(100ms);
  }
  auto got = test::command_responses(test::received_frames(ctl, 0));
  ASSERT_TRUE(got.contains("probe")) << daemon->err() << ctl.log();

  // The manifest the test builds: sha256sum of each file in path order, the root
  // hash over "{path}\n{sha}\n{size}\n".
  Json files = Json::array();
  std::string root_text;
  std::uint64_t total = 0;
  for (const std::string rel : {"config.json", "weights/model.bin"}) {
    const fs::path p = repo / "snapshots" / rev / rel;
    test::ProcessOptions po;
    po.own_netns = false;
    auto r = test::run_process({"sha256sum", p.string()}, po);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const std::string sha = r.out.substr(0, 64);
    const auto size = fs::file_size(p);
    files.push_back(Json{{"path", rel}, {"sha256", sha}, {"size", size}});
    root_text += fmt::format("{}\n{}\n{}\n", rel, sha, size);
    total += size;
  }
  const Json want = Json{{"version", 1}, {"files", files}, {"total_size", total}, {"root_sha256", test::sha256_hex(root_text)}};
  EXPECT_EQ(got["d1"]["data"].dump(), want.dump()) << got["d1"].dump();
  EXPECT_EQ(got["d2"]["data"].dump(), want.dump()) << got["d2"].dump();
  ASSERT_TRUE(marker_time) << "no verification marker after the first description";
  EXPECT_EQ(fs::last_write_time(marker), *marker_time) << "the second description rewrote the marker";

  bool found = false;
  for (const auto& c : got["scan"]["data"]["caches"]) {
    if (c["path"] == fs::canonical(other).string()) {
      found = true;
      EXPECT_EQ(c["repoCount"], 1) << c.dump();
    }
  }
  EXPECT_TRUE(found) << got["scan"].dump();
  EXPECT_EQ(got["probe"]["data"].dump(), R"({"configured":false})");

  daemon->signal(SIGTERM);
  daemon->wait(15'000);
  daemon.reset();
  fs::remove_all(root);
}
