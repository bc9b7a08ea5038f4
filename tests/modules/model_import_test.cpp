#include "modules/model_import.hpp"

#include "base/sync.hpp"
#include "import/plan.hpp"
#include "import/records.hpp"
#include "support/co_test.hpp"
#include "support/hub_fixture.hpp"
#include "support/module_harness.hpp"
#include "support/scoped.hpp"

#include <gtest/gtest.h>

#include <array>
#include <filesystem>

using namespace gpuz;
using namespace gpuz::modules;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace mi = gpuz::model_import;
namespace imp = gpuz::modules::model_import;

namespace {

const std::string kModRev = "fedcba9876543210fedcba9876543210fedcba98";

Json available() { return Json{{"available", true}, {"reason", nullptr}}; }
Json all_available() { return Json{{"link", available()}, {"move", available()}, {"copy", available()}}; }

// A node whose manifest names one primary cache in a temporary folder.
class ModelImportCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = fs::canonical(dir_.path);
    primary_ = base_ / "cache";
    fs::create_directories(primary_ / "hub");
    test::write_text(base_ / "manifest.json",
                     R"({"schemaVersion":2,"image":"","dataRoot":"/data","cacheDisks":[{"hostPath":")" +
                         primary_.string() + R"("}]})");
    env_.unset("GPUZ_ENGINE_RUNTIME");
    harness_.use_manifest(base_ / "manifest.json");
  }

  CommandOutcome probe(const std::string& path) {
    return harness_.command("cmd:probe_model_folder", Json{{"path", path}});
  }
  Json reply(const std::string& path) {
    auto r = probe(path);
    EXPECT_TRUE(r.success) << path << ": " << r.error;
    return r.data;
  }

  test::TempDir dir_;
  test::EnvGuard env_;
  fs::path base_;
  fs::path primary_;
  test::ModuleHarness harness_{std::make_shared<ModelImportModule>()};
};

}  // namespace

TEST_F(ModelImportCommands, ProbesAHubCacheWithTheExactReply) {
  fs::path folder = base_ / "hf";
  test::make_hub_repo(folder / "hub", "org/name", kModRev, {{"config.json", "{}"}});
  std::string id = mi::import_unit_id("repository", "org/name", kModRev, "");
  Json units = Json::array({Json{{"kind", "repository"},
                                 {"id", id},
                                 {"label", "org/name"},
                                 {"size_bytes", 2},
                                 {"modes", all_available()},
                                 {"hf_repo", "org/name"},
                                 {"revision", kModRev}}});
  Json repositories = Json::array({Json{{"hfRepo", "org/name"},
                                        {"revision", kModRev},
                                        {"sizeBytes", 2 + kModRev.size()},
                                        {"sourceRelativePath", "hub/models--org--name"},
                                        {"unitIds", Json::array({id})},
                                        {"rootFullyListed", true},
                                        {"modes", all_available()}}});
  Json expected{{"kind", "hub_cache"},
                {"canonicalPath", folder.string()},
                {"repoCount", 1},
                {"totalBytes", 2 + kModRev.size()},
                {"sourceOwnership", "external"},
                {"suggestedSlug", nullptr},
                {"repositories", repositories},
                {"units", units},
                {"modes", all_available()}};
  EXPECT_EQ(reply(folder.string()).dump(), expected.dump());

  // The same repositories without the "hub" folder around them.
  fs::path flat = base_ / "flat";
  test::make_hub_repo(flat, "org/name", kModRev, {{"config.json", "{}"}});
  Json flat_reply = reply(flat.string());
  EXPECT_EQ(flat_reply["repositories"][0]["sourceRelativePath"], "models--org--name");
  EXPECT_EQ(flat_reply["units"], units);

  Json single = reply((flat / "models--org--name").string());
  EXPECT_EQ(single["kind"], "hub_repository");
  EXPECT_EQ(single["repositories"][0]["sourceRelativePath"], ".");
}

TEST_F(ModelImportCommands, ProbesARawFolderWithItsSlug) {
  fs::path folder = base_ / "Qwen2.5-7B-Instruct";
  test::write_raw_folder(folder, {{"config.json", "{}"}, {"model.safetensors", "abc"}});
  Json r = reply(folder.string());
  EXPECT_EQ(r["kind"], "raw_weights");
  EXPECT_EQ(r["suggestedSlug"], "qwen2.5-7b-instruct");
  EXPECT_EQ(r["repoCount"], 1);
  EXPECT_EQ(r["totalBytes"], 5);
  EXPECT_EQ(r["repositories"], Json::array());
  EXPECT_EQ(r["units"][0]["id"], mi::import_unit_id("raw_weights", folder.string(), "", ""));
}

TEST_F(ModelImportCommands, RefusesFoldersOutsideItsScope) {
  fs::create_directories(primary_ / "hub" / "models--a--b");
  const std::vector<std::pair<std::string, std::string>> rows = {
      {primary_.string(), "source folder cannot be the primary cache or contain it"},
      {base_.string(), "source folder cannot be the primary cache or contain it"},
      {(primary_ / "hub" / "models--a--b").string(), "source folder is already inside the managed primary hub"},
      {"/home", "source folder is outside the fixed browse scope and cache roots"},
      {"/usr/lib", "source folder is outside the fixed browse scope and cache roots"},
      {"/data/../etc", "path traversal ('..') is not allowed"},
      {"   ", "bad payload: path is required"},
  };
  for (const auto& [path, error] : rows) {
    auto r = probe(path);
    EXPECT_FALSE(r.success) << path;
    EXPECT_EQ(r.error, error) << path;
  }
  auto extra = harness_.command("cmd:probe_model_folder", Json{{"path", "/x"}, {"recursive", true}});
  EXPECT_EQ(extra.error, "bad payload: unknown field `recursive`, expected `path`");
}

TEST_F(ModelImportCommands, ProbesWithoutAReadableManifest) {
  test::write_text(base_ / "manifest.json", "{ not json");
  env_.set("GPUZ_CACHE_HOST_PATH", primary_.string());
  fs::path folder = base_ / "raw";
  test::write_raw_folder(folder, {{"w.bin", "w"}});
  EXPECT_EQ(reply(folder.string())["units"][0]["label"], "raw");
}

TEST_F(ModelImportCommands, AnswersOnlyTheProbeForNow) {
  auto r = harness_.command("cmd:import_model_folder", Json::object());
  EXPECT_EQ(r.error, "not implemented: cmd:import_model_folder");
}

TEST_F(ModelImportCommands, IsUnavailableWhereEnginesRunAsProcesses) {
  env_.set("GPUZ_ENGINE_RUNTIME", "Process");
  auto r = probe(base_.string());
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.error, "capability unavailable: model_import — local model import unavailable in process runtime");
  ModelImportModule module;
  EXPECT_FALSE(module.status(harness_.context()).available);
  env_.set("GPUZ_ENGINE_RUNTIME", "docker");
  ModuleStatus status = module.status(harness_.context());
  EXPECT_TRUE(status.available);
  EXPECT_EQ(status.detail, "local model-folder import available");
}

TEST(ModelImportModuleHandle, ForeignCommandsAreNotItsOwn) {
  ModelImportModule module;
  test::ContextFixture fixture;
  auto r = block_on(module.handle("cmd:docker_launch", Json::object(), *fixture.ctx));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "capability unavailable: model_import owns no command cmd:docker_launch");
}

// Ends once its operation is cancelled, as an import's task does, noting whether
// the other operation was already cancelled by then.
awaitable<void> stand_in_import(imp::ModelImportRegistry& registry, std::shared_ptr<imp::ModelImportOperation> op,
                                std::shared_ptr<imp::ModelImportOperation> other, std::array<bool, 2>& other_cancelled,
                                std::size_t slot) {
  co_await imp::wait_import_cancelled(*op);
  // The other import's cancellation may run on another thread just now; a shutdown
  // that waited for this one before cancelling the other would never cancel it.
  for (int i = 0; i < 500 && !other->cancelled(); ++i) co_await sleep_for(10ms);
  other_cancelled[slot] = other->cancelled();
  imp::finish_import_operation(registry, op->request().operationId, op,
                               Err{ModuleError::failed("model import cancelled")});
}

// The session's end cancels every registered import before it waits for any.
TEST(ModelImportModuleShutdown, CancelsEveryImportThenWaitsForEach) {
  auto module = std::make_shared<ModelImportModule>();
  auto idle = spawn("shutdown", module->shutdown());
  EXPECT_TRUE(test::finishes(idle));

  auto& registry = *module->operations();
  std::vector<std::shared_ptr<imp::ModelImportOperation>> ops;
  for (const char* id : {"op-a", "op-b"}) {
    mi::ImportModelFolderPayload request;
    request.operationId = id;
    ops.push_back(std::make_shared<imp::ModelImportOperation>(request));
    registry.operations.lock()->emplace(id, ops.back());
  }
  std::array<bool, 2> other_cancelled{false, false};
  std::vector<TaskHandle> tasks;
  for (std::size_t i = 0; i < 2; ++i) {
    tasks.push_back(spawn("import", stand_in_import(registry, ops[i], ops[1 - i], other_cancelled, i)));
  }
  auto shutdown = spawn("shutdown", module->shutdown());
  ASSERT_TRUE(test::finishes(shutdown));
  for (auto& t : tasks) EXPECT_TRUE(test::finishes(t));
  EXPECT_EQ(other_cancelled, (std::array<bool, 2>{true, true}));
  EXPECT_TRUE(registry.operations.lock()->empty());
  for (auto& op : ops) {
    auto outcome = block_on(imp::wait_import_outcome(*op));
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().display(), "model import cancelled");
  }
}
