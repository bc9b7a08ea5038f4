// A model-folder import seen from the test controller: the controller echoes the
// probe reply with one GGUF unit selected, the daemon copies it into its primary
// cache with "worker:activity" progress of kind "model", a "worker:models_event"
// (reason "imported") and the cleared activity, and answers "completed"; the same
// import again answers "already_present".
#include "import/probe.hpp"
#include "import/records.hpp"
#include "node/manifest.hpp"
#include "support/e2e_daemon.hpp"
#include "support/hub_fixture.hpp"
#include "support/process.hpp"
#include "support/test_controller.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

using namespace gpuz;
using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(ModelImportDaemon, CopiesAUnitAndFindsItThereAgain) {
  const std::string rev = "0123456789abcdef0123456789abcdef01234567";
  const std::string root = fs::canonical(test::make_temp_dir()).string();
  const fs::path cache = fs::path(root) / "cache";
  fs::create_directories(cache / "hub");
  const fs::path hf = fs::path(root) / "operator-hf";
  const std::string q4_content(70000, '4');
  test::make_hub_repo(hf / "hub", "org/gguf", rev,
                      {{"config.json", "{}"}, {"m-Q4_0.gguf", q4_content}, {"m-Q8_0.gguf", "88888888"}});
  test::write_node_manifest(root, test::node_manifest(root, cache.string()));

  // The reply the daemon's own probe gives for this folder, as the controller
  // would hold it.
  const fs::path manifest_path = fs::path(root) / "manifest.json";
  auto manifest = read_node_manifest(manifest_path);
  ASSERT_TRUE(manifest);
  auto probe = model_import::probe_model_folder(hf.string(), *manifest, manifest_path, model_import::never_cancelled());
  ASSERT_TRUE(probe) << probe.error().display();
  const Json expected = Json::parse(model_import::to_json(probe->response).dump());
  std::string q4;
  for (const auto& u : expected["units"]) {
    if (u["label"] == "Q4_0") q4 = u["id"];
  }
  ASSERT_FALSE(q4.empty());
  auto import_payload = [&](const std::string& id) {
    return Json{{"operationId", id}, {"path", hf.string()}, {"mode", "copy"},
                {"expected", expected}, {"selectedUnitIds", Json::array({q4})}};
  };
  auto await = [](const std::string& id) { return Json{{"await_response", id}, {"timeout_s", 120}}; };
  Json script = Json::array({{{"expect_frames", 2}, {"timeout_s", 60}},
                             test::command_step("cmd:import_model_folder", "first", import_payload("e2e-1")),
                             await("first"),
                             test::command_step("cmd:import_model_folder", "again", import_payload("e2e-2")),
                             await("again"),
                             {{"hold", true}}});
  test::TestControllerOptions o;
  o.config["ws_sessions"] = Json::array({script});
  test::TestController ctl(o);
  std::unique_ptr<test::Daemon> daemon;
  test::enroll_and_run_daemon(ctl, root, "import-e2e", {},
                              {"GPUZ_CACHE_HOST_PATH", "GPUZ_MODELS_SHARED_PATH", "GPUZ_ENGINE_RUNTIME", "HF_HOME"},
                              daemon);
  ASSERT_TRUE(daemon);
  auto got = test::wait_for_responses(ctl, 0, 2, 240s, daemon.get());
  ASSERT_TRUE(got.contains("again")) << daemon->err() << ctl.log();

  ASSERT_EQ(got["first"]["success"], true) << got["first"].dump();
  const Json& first = got["first"]["data"];
  EXPECT_EQ(first["status"], "completed");
  ASSERT_EQ(first["published"].size(), 1u);
  EXPECT_EQ(first["published"][0]["outcome"], "published");
  EXPECT_EQ(first["summary"], "org/gguf@" + rev + " \u2014 published");
  ASSERT_EQ(got["again"]["success"], true) << got["again"].dump();
  EXPECT_EQ(got["again"]["data"]["published"][0]["outcome"], "already_present");

  std::ifstream in(cache / "hub" / "models--org--gguf" / "snapshots" / rev / "m-Q4_0.gguf", std::ios::binary);
  std::stringstream copied;
  copied << in.rdbuf();
  EXPECT_EQ(copied.str(), q4_content);

  const auto frames = test::received_frames(ctl, 0);
  bool model_progress = false, cleared = false, imported = false;
  for (const auto& f : frames) {
    const Json& m = f.msg;
    if (m["type"] == "worker:activity" && m["payload"]["activity"].is_null() && m["payload"]["operationId"] == "e2e-1") {
      cleared = true;
    } else if (m["type"] == "worker:activity" && m["payload"]["activity"].is_object()) {
      model_progress = model_progress || m["payload"]["activity"]["kind"] == "model";
    } else if (m["type"] == "worker:models_event") {
      imported = imported || m["payload"]["reason"] == "imported";
    }
  }
  EXPECT_TRUE(model_progress) << ctl.log();
  EXPECT_TRUE(imported) << ctl.log();
  EXPECT_TRUE(cleared) << ctl.log();

  test::stop_daemon(*daemon);
  daemon.reset();
  fs::remove_all(root);
}
