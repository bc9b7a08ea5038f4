/*
 * Drives the model-folder commands through a module harness: probing a folder, importing it,
 * cancelling, and ending the session. The basic fixture builds a node with one primary cache; the
 * second one extends it, probes a repository with two units and turns that reply into import
 * requests. There a gated engine stands in for the real one, so a run ends only when the test
 * raises a signal or the operation is cancelled. An import command blocks until its run ends, so
 * tests start it on another thread, wait for the run counter, act, and join the thread before
 * reading its outcome.
 */
#include "modules/model_import.hpp"

#include "base/sync.hpp"
#include "import/plan.hpp"
#include "import/records.hpp"
#include "support/co_test.hpp"
#include "support/standins/hub_fixture.hpp"
#include "support/modules/module_harness.hpp"
#include "support/scoped.hpp"

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <thread>

#include <boost/asio/experimental/awaitable_operators.hpp>

using namespace gpuz;
using namespace gpuz::modules;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Forty hex digits, the shape of a Git commit hash. Its length also enters the expected sizes
// below.
const std::string kModRev = "fedcba9876543210fedcba9876543210fedcba98";

Json available() { return Json{{"available", true}, {"reason", nullptr}}; }
// The order link, move, copy matters, since the full probe reply is compared as dumped text.
Json all_available() { return Json{{"link", available()}, {"move", available()}, {"copy", available()}}; }

// A node whose manifest names one primary cache in a temporary folder.
class ModelImportCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    // Resolves symbolic links in the temporary path, because replies carry canonical paths and are
    // compared with this one as text.
    base_ = fs::canonical(dir_.path);
    primary_ = base_ / "cache";
    fs::create_directories(primary_ / "hub");
    test::write_text(base_ / "manifest.json",
                     R"({"schemaVersion":2,"image":"","dataRoot":"/data","cacheDisks":[{"hostPath":")" +
                         primary_.string() + R"("}]})");
    // Keeps the result independent of the environment the tests are started from; a process
    // runtime set there would make the commands unavailable.
    env_.unset("GPUZ_ENGINE_RUNTIME");
    harness_.use_manifest(base_ / "manifest.json");
  }

  // Returns the raw outcome, for the tests that expect a refusal.
  CommandOutcome probe(const std::string& path) {
    return harness_.command("cmd:probe_model_folder", Json{{"path", path}});
  }
  Json reply(const std::string& path) {
    auto r = probe(path);
    // EXPECT and not ASSERT, because a fatal assertion can only be used in a function that returns
    // void.
    EXPECT_TRUE(r.success) << path << ": " << r.error;
    return r.data;
  }

  // Declared first, so the folder is removed last, after the harness that works in it is gone.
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
  // A repository's id is built from its name and revision and not from its place on disk, which is
  // why the flat copy further down yields the same units.
  std::string id = gpuz::import::import_unit_id("repository", "org/name", kModRev, "");
  Json units = Json::array({Json{{"kind", "repository"},
                                 {"id", id},
                                 {"label", "org/name"},
                                 {"size_bytes", 2},
                                 {"modes", all_available()},
                                 {"hf_repo", "org/name"},
                                 {"revision", kModRev}}});
  // The repository counts 42 bytes: the 2 of config.json plus 40, the length of the revision text.
  // The unit above counts only the 2 bytes of its file.
  Json repositories = Json::array({Json{{"hfRepo", "org/name"},
                                        {"revision", kModRev},
                                        {"sizeBytes", 2 + kModRev.size()},
                                        {"sourceRelativePath", "hub/models--org--name"},
                                        {"unitIds", Json::array({id})},
                                        {"rootFullyListed", true},
                                        {"modes", all_available()}}});
  // "totalBytes" follows the repository's 42 bytes, not the unit's 2. A hub cache gets no
  // suggested slug.
  Json expected{{"kind", "hub_cache"},
                {"canonicalPath", folder.string()},
                {"repoCount", 1},
                {"totalBytes", 2 + kModRev.size()},
                {"sourceOwnership", "external"},
                {"suggestedSlug", nullptr},
                {"repositories", repositories},
                {"units", units},
                {"modes", all_available()}};
  // Comparing the dumps checks the order of the keys as well as their values.
  EXPECT_EQ(reply(folder.string()).dump(), expected.dump());

  // The same repositories without the "hub" folder around them.
  fs::path flat = base_ / "flat";
  test::make_hub_repo(flat, "org/name", kModRev, {{"config.json", "{}"}});
  Json flat_reply = reply(flat.string());
  EXPECT_EQ(flat_reply["repositories"][0]["sourceRelativePath"], "models--org--name");
  EXPECT_EQ(flat_reply["units"], units);

  // Pointing at the repository folder itself changes the kind, and the relative path becomes "."
  // since the source is the repository.
  Json single = reply((flat / "models--org--name").string());
  EXPECT_EQ(single["kind"], "hub_repository");
  EXPECT_EQ(single["repositories"][0]["sourceRelativePath"], ".");
}

TEST_F(ModelImportCommands, ProbesARawFolderWithItsSlug) {
  fs::path folder = base_ / "Qwen2.5-7B-Instruct";
  // Two bytes and three bytes, which give the total of 5 below.
  test::write_raw_folder(folder, {{"config.json", "{}"}, {"model.safetensors", "abc"}});
  Json r = reply(folder.string());
  EXPECT_EQ(r["kind"], "raw_weights");
  // The slug is the folder name in lower case, with its dot and dashes kept.
  EXPECT_EQ(r["suggestedSlug"], "qwen2.5-7b-instruct");
  EXPECT_EQ(r["repoCount"], 1);
  EXPECT_EQ(r["totalBytes"], 5);
  EXPECT_EQ(r["repositories"], Json::array());
  // With no repository name or revision to go by, the id of raw weights is made from the folder's
  // path, so the same files elsewhere would get another id.
  EXPECT_EQ(r["units"][0]["id"], gpuz::import::import_unit_id("raw_weights", folder.string(), "", ""));
}

TEST_F(ModelImportCommands, RefusesFoldersOutsideItsScope) {
  // The folder is really there, so its refusal comes from where it lies and not from its absence.
  fs::create_directories(primary_ / "hub" / "models--a--b");
  // The cache is protected from both sides: the cache itself, a parent that contains it and a
  // repository inside its hub are each refused. The path with ".." gets an error of its own, and
  // one made only of spaces counts as missing.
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
  // The unknown field is reported although "/x" is no usable source either, so the shape of the
  // payload is checked before the path.
  auto extra = harness_.command("cmd:probe_model_folder", Json{{"path", "/x"}, {"recursive", true}});
  EXPECT_EQ(extra.error, "bad payload: unknown field `recursive`, expected `path`");
}

TEST_F(ModelImportCommands, ProbesWithoutAReadableManifest) {
  test::write_text(base_ / "manifest.json", "{ not json");
  // With the manifest unreadable, the primary cache comes from this variable, and the probe must
  // still work.
  env_.set("GPUZ_CACHE_HOST_PATH", primary_.string());
  fs::path folder = base_ / "raw";
  test::write_raw_folder(folder, {{"w.bin", "w"}});
  EXPECT_EQ(reply(folder.string())["units"][0]["label"], "raw");
}

TEST_F(ModelImportCommands, OwnsItsFourCommands) {
  ModelImportModule module;
  // The two iterators come from separate calls, so `commands()` has to return a view of one
  // lasting list.
  const std::vector<std::string_view> commands(module.commands().begin(), module.commands().end());
  EXPECT_EQ(commands, (std::vector<std::string_view>{"cmd:probe_model_folder", "cmd:import_model_folder",
                                                     "cmd:delete_model_folder_units", "cmd:cancel_model_import"}));
  // An empty payload is enough to show that the command reaches this module's own checks; a
  // command it does not own gets a different error.
  for (const char* command : {"cmd:delete_model_folder_units", "cmd:import_model_folder"}) {
    auto r = harness_.command(command, Json::object());
    EXPECT_TRUE(r.error.starts_with("bad payload: ")) << command << ": " << r.error;
  }
}

TEST_F(ModelImportCommands, IsUnavailableWhereEnginesRunAsProcesses) {
  // The capital letter is deliberate input: the value is matched without regard to case.
  env_.set("GPUZ_ENGINE_RUNTIME", "Process");
  // This folder contains the primary cache and would be refused anyway, so the error shows that
  // the runtime is checked before the path.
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
  // Calls the module directly, so the refusal is the module's own and not that of a dispatcher in
  // front of it.
  auto r = block_on(module.handle("cmd:docker_launch", Json::object(), *fixture.ctx));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "capability unavailable: model_import owns no command cmd:docker_launch");
}

// Ends once its operation is cancelled, as an import's task does, noting whether
// the other operation was already cancelled by then.
awaitable<void> stand_in_import(gpuz::import::ModelImportRegistry& registry, std::shared_ptr<gpuz::import::ModelImportOperation> op,
                                std::shared_ptr<gpuz::import::ModelImportOperation> other, std::array<bool, 2>& other_cancelled,
                                std::size_t slot) {
  co_await gpuz::import::wait_import_cancelled(*op);
  // The other import's cancellation may run on another thread just now; a shutdown
  // that waited for this one before cancelling the other would never cancel it.
  for (int i = 0; i < 500 && !other->cancelled(); ++i) co_await sleep_for(10ms);
  // The loop above gives up after about five seconds, so a shutdown that cancels one import at a
  // time leaves false here and does not hang the test.
  other_cancelled[slot] = other->cancelled();
  // Stores the outcome and takes the operation out of the registry; the shutdown waits for this,
  // and the test checks both effects.
  gpuz::import::finish_import_operation(registry, op->request().operationId, op,
                               Err{ModuleError::failed("model import cancelled")});
}

// The session's end cancels every registered import before it waits for any.
TEST(ModelImportModuleShutdown, CancelsEveryImportThenWaitsForEach) {
  auto module = std::make_shared<ModelImportModule>();
  // With nothing registered the shutdown has to end at once. The module is then shut down a second
  // time below, with imports present.
  auto idle = spawn("shutdown", module->shutdown());
  EXPECT_TRUE(test::finishes(idle));

  auto& registry = *module->operations();
  std::vector<std::shared_ptr<gpuz::import::ModelImportOperation>> ops;
  for (const char* id : {"op-a", "op-b"}) {
    gpuz::import::ImportModelFolderPayload request;
    request.operationId = id;
    ops.push_back(std::make_shared<gpuz::import::ModelImportOperation>(request));
    registry.state.lock()->operations.emplace(id, ops.back());
  }
  // Each task writes only its own element, and the array is read after both have ended, so no lock
  // is needed. The tasks hold it by reference, so it must outlive them.
  std::array<bool, 2> other_cancelled{false, false};
  std::vector<TaskHandle> tasks;
  for (std::size_t i = 0; i < 2; ++i) {
    // `1 - i` pairs the two imports crosswise: 0 watches 1 and 1 watches 0.
    tasks.push_back(spawn("import", stand_in_import(registry, ops[i], ops[1 - i], other_cancelled, i)));
  }
  auto shutdown = spawn("shutdown", module->shutdown());
  ASSERT_TRUE(test::finishes(shutdown));
  for (auto& t : tasks) EXPECT_TRUE(test::finishes(t));
  EXPECT_EQ(other_cancelled, (std::array<bool, 2>{true, true}));
  EXPECT_TRUE(registry.state.lock()->operations.empty());
  for (auto& op : ops) {
    // The outcome can still be read through the operation after the registry has dropped it.
    auto outcome = block_on(gpuz::import::wait_import_outcome(*op));
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().display(), "model import cancelled");
  }
}

namespace {

// An import engine that runs until the test lets it go or the operation is
// cancelled, counting its runs and the inventory steps after them.
struct ImportGate {
  // Atomic, because the engine counts on its own threads while the test thread polls.
  std::atomic<int> runs{0};
  std::atomic<int> inventories{0};
  Signal release;
};

// The shared pointers are taken by value, so the coroutine's frame keeps the gate and the
// operation alive while it is suspended.
awaitable<gpuz::import::EngineOutcome> gated_engine_run(std::shared_ptr<ImportGate> gate,
                                               std::shared_ptr<gpuz::import::ModelImportOperation> op) {
  using namespace asio::experimental::awaitable_operators;
  // Counted before the wait, so a test that sees the count rise knows the run has been entered and
  // is not yet over.
  ++gate->runs;
  // Waits for whichever comes first and cancels the other wait. The result's index is 0 for the
  // release and 1 for the cancellation.
  auto ended = co_await (gate->release.wait() || gpuz::import::wait_import_cancelled(*op));
  if (ended.index() == 1) co_return Err{gpuz::import::ModelImportError::cancelled()};
  co_return gpuz::import::build_import_result(op->request().operationId,
                                     {{"org/name", kModRev, 2, gpuz::import::ImportOutcome::Published}}, {});
}

awaitable<void> gated_inventory(std::shared_ptr<ImportGate> gate) {
  ++gate->inventories;
  co_return;
}

// The first callable runs the import, the second does the inventory step after it. The lambdas are
// not coroutines themselves: they pass copies to the functions above, so a suspended run does not
// depend on the lambda still existing.
gpuz::import::ImportEngine gated_engine(std::shared_ptr<ImportGate> gate) {
  return {[gate](std::shared_ptr<gpuz::import::ModelImportOperation> op, std::shared_ptr<const ModuleContext>) {
            return gated_engine_run(gate, std::move(op));
          },
          [gate](std::shared_ptr<const ModuleContext>) { return gated_inventory(gate); }};
}

// The module with a gated engine, and a probed hub repository with two units to
// build valid requests from.
class ModelImportOperations : public ModelImportCommands {
 protected:
  void SetUp() override {
    // Must run first, because it sets `base_` and the manifest that the probe below relies on.
    ModelImportCommands::SetUp();
    // Each of the two GGUF files becomes a unit of its own; config.json adds none.
    fs::path repo = test::make_hub_repo(base_ / "hf", "org/name", kModRev,
                                        {{"a-Q4_K_M.gguf", "q4"}, {"a-Q8_0.gguf", "q8"}, {"config.json", "{}"}});
    expected_ = reply(repo.string());
    ASSERT_EQ(expected_["units"].size(), 2u);
  }

  // Sends the probe's reply back as the expected plan. Reversing the ids keeps the same selection
  // in another order, which is enough to count as a different plan.
  Json request(const std::string& id, bool reversed = false) {
    Json ids = Json::array();
    for (const auto& u : expected_["units"]) ids.push_back(u["id"]);
    if (reversed) std::reverse(ids.begin(), ids.end());
    return Json{{"operationId", id}, {"path", expected_["canonicalPath"]}, {"mode", "copy"},
                {"expected", expected_},  {"selectedUnitIds", ids}};
  }

  // Runs an import command on a thread of its own; its outcome lands in `out`.
  std::thread start(const Json& req, CommandOutcome& out) {
    // `req` is copied because callers pass a temporary that is gone before the thread runs. `out`
    // is a reference, so it must outlive the thread and may be read only after the join.
    return std::thread([this, req, &out] { out = gated_.command("cmd:import_model_folder", req); });
  }

  void wait_for_runs(int n) {
    for (int i = 0; i < 1000 && gate_->runs.load() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Equality also catches a surplus run. A fatal assertion here leaves only this helper and not
    // the test that called it.
    ASSERT_EQ(gate_->runs.load(), n);
  }

  // Returns a shared pointer taken under the lock, or null once the import is no longer
  // registered.
  std::shared_ptr<gpuz::import::ModelImportOperation> running(const std::string& id) {
    auto guard = module_->operations()->state.lock();
    auto it = guard->operations.find(id);
    return it == guard->operations.end() ? nullptr : it->second;
  }

  Json expected_;
  std::shared_ptr<ImportGate> gate_ = std::make_shared<ImportGate>();
  // Built from `gate_` and handed on to `gated_`, so these three members must keep their order.
  std::shared_ptr<ModelImportModule> module_ = std::make_shared<ModelImportModule>(gated_engine(gate_));
  test::ModuleHarness gated_{module_};
};

}  // namespace

// An equal request joins the running import; a different plan under its id or
// another id while it runs is refused; once it ended a new one is accepted.
TEST_F(ModelImportOperations, JoinsOrRefusesWhileAnImportRuns) {
  // `gated_` is a second harness; the base fixture gave the manifest only to its own.
  gated_.use_manifest(base_ / "manifest.json");
  CommandOutcome first, joined;
  std::thread a = start(request("op-1"), first);
  wait_for_runs(1);
  auto op = running("op-1");
  ASSERT_TRUE(op);
  // Taken once the run has begun, and it includes the reference held by `op`, so a later rise
  // comes from the command that joins.
  const long before = op.use_count();
  std::thread b = start(request("op-1"), joined);
  // The joined command holds the operation while it waits.
  for (int i = 0; i < 1000 && op.use_count() <= before; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_GT(op.use_count(), before);

  // Same id and same units, but in reverse order, so it is refused and does not join.
  auto different = gated_.command("cmd:import_model_folder", request("op-1", true));
  EXPECT_EQ(different.error, "model import operation op-1 is already running with a different plan");
  // The error names the import that is running, not the one asked for.
  auto other = gated_.command("cmd:import_model_folder", request("op-2"));
  EXPECT_EQ(other.error, "model import operation op-1 is already active on this node");

  // One raise is enough, as both commands wait for the same run.
  gate_->release.raise();
  a.join();
  b.join();
  ASSERT_TRUE(first.success) << first.error;
  EXPECT_EQ(first.data, joined.data);
  EXPECT_EQ(first.data["operationId"], "op-1");
  EXPECT_EQ(gate_->runs.load(), 1);
  EXPECT_EQ(gate_->inventories.load(), 1);
  EXPECT_EQ(running("op-1"), nullptr);

  // Raised ahead of the command, which blocks this thread until its run ends; nobody else could
  // release it.
  gate_->release.raise();
  auto next = gated_.command("cmd:import_model_folder", request("op-2"));
  EXPECT_TRUE(next.success) << next.error;
  EXPECT_EQ(gate_->runs.load(), 2);
}

// A cancel answers once the import has ended, with the import's own outcome; an
// unknown id stops nothing.
TEST_F(ModelImportOperations, CancelsARunningImportAndNoOther) {
  gated_.use_manifest(base_ / "manifest.json");
  auto unknown = gated_.command("cmd:cancel_model_import", Json{{"operationId", "nobody"}});
  ASSERT_TRUE(unknown.success) << unknown.error;
  // An id that is not running is a valid request with nothing to stop, whereas the blank id below
  // is refused.
  EXPECT_EQ(unknown.data, (Json{{"operationId", "nobody"}, {"stopped", false}}));
  auto blank = gated_.command("cmd:cancel_model_import", Json{{"operationId", "   "}});
  EXPECT_FALSE(blank.success);

  CommandOutcome outcome;
  std::thread a = start(request("op-c"), outcome);
  wait_for_runs(1);
  // Runs on this thread while the import blocks the other, and returns only when the import has
  // ended.
  auto cancel = gated_.command("cmd:cancel_model_import", Json{{"operationId", "op-c"}});
  a.join();
  ASSERT_TRUE(cancel.success) << cancel.error;
  EXPECT_EQ(cancel.data, (Json{{"operationId", "op-c"}, {"stopped", true}}));
  EXPECT_FALSE(outcome.success);
  EXPECT_EQ(outcome.error, "Model folder import cancelled by the operator");
  // The inventory step ran after the cancelled end too.
  EXPECT_EQ(gate_->inventories.load(), 1);
  // Looks for an activity event with a null activity under this id, the one that takes the import
  // off the display again.
  bool cleared = false;
  for (const auto& m : gated_.events()) {
    cleared = cleared || (m.type == "worker:activity" && m.payload["operationId"] == "op-c" && m.payload["activity"].is_null());
  }
  EXPECT_TRUE(cleared);
}

// The session's end cancels a running import and waits for it.
TEST_F(ModelImportOperations, ShutdownEndsARunningImport) {
  gated_.use_manifest(base_ / "manifest.json");
  CommandOutcome outcome;
  std::thread a = start(request("op-s"), outcome);
  wait_for_runs(1);
  block_on(module_->shutdown());
  // Checked before the join, so it is the shutdown alone that guarantees the import has left the
  // registry.
  EXPECT_EQ(running("op-s"), nullptr);
  a.join();
  EXPECT_EQ(outcome.error, "Model folder import cancelled by the operator");
}

// Nothing is registered or run for a request that fails its checks.
TEST_F(ModelImportOperations, ChecksTheRequestBeforeRegistering) {
  Json bad_id = request("");
  EXPECT_EQ(gated_.command("cmd:import_model_folder", bad_id).error,
            "bad payload: operationId must contain 1 to 128 characters");
  Json moved_path = request("op-p");
  // The slash names the same folder, but the path is compared as text with the probe's canonical
  // path, so it is refused.
  moved_path["path"] = expected_["canonicalPath"].get<std::string>() + "/";
  EXPECT_EQ(gated_.command("cmd:import_model_folder", moved_path).error,
            "bad payload: path must equal the canonical path returned by the preflight");
  Json extra = request("op-e");
  extra["unknown"] = 1;
  EXPECT_TRUE(gated_.command("cmd:import_model_folder", extra).error.starts_with("bad payload: "));
  // Covers the three refusals together: none of them reached the engine or left an entry that
  // would block a later import.
  EXPECT_EQ(gate_->runs.load(), 0);
  EXPECT_TRUE(module_->operations()->state.lock()->operations.empty());
}
