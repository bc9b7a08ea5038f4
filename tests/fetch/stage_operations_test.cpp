/*
 * Runs the staging commands inside the test process, with the model transfer replaced by a step
 * the test controls. Most cases spawn a staging command as a task, poll the operation listing or a
 * flag until it has reached the wanted point, act on it through a cancel, limits or purge command,
 * then join the task and read its answer. Operations live in a registry shared by the whole
 * process and keyed by id, so the cases use ids of their own. The last part checks the purge of a
 * cached repository directly on a directory tree.
 */
#include "modules/staging/operation_commands.hpp"
#include "modules/staging/purge.hpp"
#include "modules/staging/stage_resources.hpp"

#include "base/sync.hpp"
#include "base/task.hpp"
#include "cache/layout.hpp"
#include "support/co_test.hpp"
#include "support/modules/module_fixture.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <vector>

namespace gpuz::fetch {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

json::Value stage_payload(const std::string& op_id, const std::string& repo, std::string_view storage = "primary") {
  return json::Value{{"model", {{"hfRepo", repo}, {"source", "hf"}, {"downloadable", true}}},
                     {"targetStorage", storage},
                     {"operationId", op_id}};
}

// Passing a repo turns the cancel into a cancel with purge; purge and repoId are set together or
// not at all.
json::Value cancel_payload(const std::string& id, std::optional<std::string> repo = std::nullopt,
                           const std::string& storage = "primary") {
  json::Value p{{"operationId", id}, {"targetStorage", storage}};
  if (repo) {
    p["purge"] = true;
    p["repoId"] = *repo;
  }
  return p;
}

// acknowledged and stopped are true even for an id nobody registered; only found tells the two
// cases apart.
json::Value cancel_answer(bool found, const std::string& cleanup) {
  return json::Value{{"acknowledged", true}, {"stopped", true}, {"found", found}, {"cleanup", cleanup}};
}

// The rate is a JSON value, not a number, so that null can be passed for "no limit".
json::Value limits_payload(const std::string& id, json::Value rate, std::uint64_t connections) {
  return json::Value{{"operationId", id}, {"maxBytesPerSecond", std::move(rate)}, {"maxConnections", connections}};
}

// The expected answer is the request itself plus the updated flag, since the command echoes the
// limits it was given.
json::Value limits_answer(const std::string& id, json::Value rate, std::uint64_t connections, bool updated) {
  json::Value a = limits_payload(id, std::move(rate), connections);
  a["updated"] = updated;
  return a;
}

cache::ModelTarget primary_target(const std::string& repo) {
  return cache::ModelTarget{repo, cache::ModelTargetKind::Primary};
}

json::Value staged_answer() { return json::Value{{"staged", true}}; }

// A staging step the test drives: it tells when it started, may hold a unit of
// registered blocking work, and ends when the test lets it.
struct HandDriven {
  // Atomic because the test reads these flags while the command's task or the blocking job writes
  // them.
  std::atomic<bool> started{false};
  std::atomic<bool> work_running{false};
  std::promise<void> release_work;
  // Has to stay below release_work, whose future it takes while the members are initialized in
  // order. A shared future can be copied into the job.
  std::shared_future<void> work_released{release_work.get_future().share()};
  Signal finish;
  // Read when the model step begins, so it has to be set before the command is spawned.
  bool hold_blocking_work = false;

  // The model step keeps a pointer to this object, which therefore has to outlive the command that
  // runs the step.
  modules::staging::StageResourcesSteps steps() {
    modules::staging::StageResourcesSteps s;
    s.model = [this](const ModuleContext&, const StageResourcesPayload&,
                     std::shared_ptr<StageOperation> op) -> awaitable<Result<void, ModuleError>> {
      started = true;
      if (hold_blocking_work) {
        // Registers the blocking work with the operation. The returned admission marks the work as
        // running for as long as it is held, and a refusal ends the step with an error.
        auto work = op->begin_work();
        if (!work) co_return Err{ModuleError::failed(work.error())};
        work_running = true;
        // The shared_ptr keeps the closure copyable whatever the admission itself allows. The job
        // does not look at cancellation: only release_work lets it go on.
        auto job = [released = work_released, w = std::make_shared<TransferAdmission>(std::move(*work)), this]() mutable {
          released.wait();
          // The flag drops before the admission is given back, so whoever waited for the admission
          // finds work_running already false. The other order would make the check after a cancel
          // racy.
          work_running = false;
          w.reset();
        };
        co_await blocking(std::move(job));
      }
      // Reached only once any blocking work is over. A cancel ends the command here without finish
      // being raised.
      co_await finish.wait();
      co_return Result<void, ModuleError>{};
    };
    // The payloads here name no engine, so a staging that succeeds also shows that this step was
    // not needed.
    s.engine = [](const ModuleContext&, const StageEngine&, const std::string&) -> awaitable<Result<void, ModuleError>> {
      co_return Err{ModuleError::failed("no engine in these tests")};
    };
    return s;
  }
};

// The answer of a command run as its own task.
struct Answer {
  // Empty until the command has answered. A command dropped before that leaves value empty and
  // done false.
  std::optional<Result<json::Value, ModuleError>> value;
  std::atomic<bool> done{false};
};

// Holds the answer by shared_ptr, so it stays valid for the task even if the test returns early.
// done is set after value, so a reader that sees done may read value.
awaitable<void> run_into(awaitable<Result<json::Value, ModuleError>> body, std::shared_ptr<Answer> out) {
  out->value.emplace(co_await std::move(body));
  out->done = true;
}

// Bounded polling for a state another task reaches.
awaitable<bool> eventually(const std::function<bool()>& cond) {
  // At most 500 waits of 10 ms, about 5 seconds, then one last check after the final sleep.
  for (int i = 0; i < 500; ++i) {
    if (cond()) co_return true;
    co_await sleep_for(10ms);
  }
  co_return cond();
}

// An empty result means the id is not in the listing, which is how the tests see that an operation
// has been unregistered.
std::optional<std::string> listed_state(const std::string& id) {
  const json::Value all = modules::staging::list_stage_operations();
  for (const auto& e : all["operations"]) {
    if (e["operationId"] == id) return e["state"].get<std::string>();
  }
  return std::nullopt;
}

// Gives the whole entry, or JSON null when the id is not listed.
json::Value listed(const std::string& id) {
  const json::Value all = modules::staging::list_stage_operations();
  for (const auto& e : all["operations"]) {
    if (e["operationId"] == id) return e;
  }
  return nullptr;
}

CO_TEST(StageOperations, ACancelWhileWaitingForAHeldLockNeverTakesIt) {
  test::ContextFixture fx;
  // The test takes the target's lock first, so the command has to wait for it before its model
  // step can start.
  auto lock = cache::acquire_model_target_lock(primary_target("org/held"));
  CO_ASSERT_TRUE(lock.ok());
  auto held = lock->try_lock();
  CO_ASSERT_TRUE(held.has_value());

  HandDriven drive;
  auto stage = std::make_shared<Answer>();
  auto t = spawn("stage", run_into(stage_resources(stage_payload("op-held", "org/held"), *fx.ctx, drive.steps()), stage));
  // The operation is listed while it still waits for the lock, which is what lets a cancel find it
  // this early.
  CO_ASSERT_TRUE(co_await eventually([] { return listed_state("op-held").has_value(); }));
  EXPECT_EQ(listed("op-held")["maxConnections"], 8);  // absent: 8
  EXPECT_TRUE(listed("op-held")["maxBytesPerSecond"].is_null());

  auto cancel = co_await modules::staging::cancel_stage_resources(cancel_payload("op-held"), *fx.ctx);
  CO_ASSERT_TRUE(cancel.ok());
  EXPECT_EQ(*cancel, cancel_answer(true, "not_requested"));
  co_await t.join();
  CO_ASSERT_TRUE(stage->value.has_value() && !stage->value->ok());
  EXPECT_EQ(stage->value->error().text(), "Model transfer cancelled by the operator");
  EXPECT_FALSE(drive.started.load());
  EXPECT_FALSE(listed_state("op-held").has_value());
  EXPECT_TRUE(held->held());  // still ours: the cancelled command never queued in front of us
  held->release();
  // A waiter left behind by the cancelled command could take the lock on release; getting it at
  // once shows there is none.
  EXPECT_TRUE(lock->try_lock().has_value());
}

CO_TEST(StageOperations, ACancelAnswersOnlyAfterRegisteredBlockingWorkHasEnded) {
  test::ContextFixture fx;
  HandDriven drive;
  drive.hold_blocking_work = true;
  auto stage = std::make_shared<Answer>();
  auto t = spawn("stage", run_into(stage_resources(stage_payload("op-work", "org/work"), *fx.ctx, drive.steps()), stage));
  CO_ASSERT_TRUE(co_await eventually([&] { return drive.work_running.load(); }));

  auto cancel = std::make_shared<Answer>();
  auto c = spawn("cancel", run_into(modules::staging::cancel_stage_resources(cancel_payload("op-work"), *fx.ctx), cancel));
  // That something does not happen cannot be polled for, so the cancel gets 200 ms in which a
  // premature answer would show.
  co_await sleep_for(200ms);
  EXPECT_FALSE(cancel->done.load());
  EXPECT_FALSE(stage->done.load());
  EXPECT_EQ(listed_state("op-work"), "running");

  // Lets only the blocking job end. finish stays unraised, so it is the cancel that ends the
  // command, as the error text below confirms.
  drive.release_work.set_value();
  co_await c.join();
  co_await t.join();
  CO_ASSERT_TRUE(cancel->value.has_value() && cancel->value->ok());
  EXPECT_EQ((**cancel->value)["found"], true);
  EXPECT_FALSE(drive.work_running.load());
  CO_ASSERT_TRUE(stage->value.has_value() && !stage->value->ok());
  EXPECT_EQ(stage->value->error().text(), "Model transfer cancelled by the operator");
  EXPECT_FALSE(listed_state("op-work").has_value());
}

CO_TEST(StageOperations, ADroppedCommandWithoutARuntimeIsAbandonedAndKeepsItsTarget) {
  test::ContextFixture fx;
  HandDriven drive;
  auto steps = drive.steps();
  // Stands in for a runtime that is gone: the cleanup coroutine is dropped unrun, and the returned
  // text is the reason it could not be started.
  steps.cleanup = [](std::string, awaitable<void>) -> std::optional<std::string> { return "runtime stopped"; };
  auto stage = std::make_shared<Answer>();
  auto t = spawn("stage", run_into(stage_resources(stage_payload("op-lost", "org/lost"), *fx.ctx, steps), stage));
  CO_ASSERT_TRUE(co_await eventually([&] { return drive.started.load(); }));
  // Drops the command in the middle of its model step, so run_into does not get as far as storing
  // an answer.
  co_await abort_and_join(t);
  EXPECT_FALSE(stage->done.load());

  EXPECT_EQ(listed_state("op-lost"), "abandoned");
  // With no cleanup run, nothing proves that the transfer has stopped, so the cancel reports an
  // error instead of claiming success.
  auto cancel = co_await modules::staging::cancel_stage_resources(cancel_payload("op-lost"), *fx.ctx);
  CO_ASSERT_TRUE(!cancel.ok());
  EXPECT_EQ(cancel.error().text(), "Staging stop not confirmed for op-lost; the target remains retained");
  // A purge under another id still meets the abandoned operation, because the target decides. It
  // answers normally, with cleanup "blocked".
  auto purge = co_await modules::staging::cancel_stage_resources(cancel_payload("other", "org/lost"), *fx.ctx);
  CO_ASSERT_TRUE(purge.ok());
  EXPECT_EQ((*purge)["cleanup"], "blocked");
  // The abandoned operation keeps the model lock too, so nobody else can write to a target whose
  // last writer may still be active. The entry stays registered after this test; no other case may
  // reuse its id or repository.
  auto lock = cache::acquire_model_target_lock(primary_target("org/lost"));
  EXPECT_FALSE(lock->try_lock().has_value());
}

CO_TEST(StageOperations, ADroppedCommandWithARuntimeIsFinishedByItsCleanup) {
  test::ContextFixture fx;
  HandDriven drive;
  auto stage = std::make_shared<Answer>();
  auto t = spawn("stage", run_into(stage_resources(stage_payload("op-drop", "org/drop"), *fx.ctx, drive.steps()), stage));
  CO_ASSERT_TRUE(co_await eventually([&] { return drive.started.load(); }));
  co_await abort_and_join(t);
  // Here the default cleanup is used. It may still be running when abort_and_join returns, so the
  // test waits for the entry to go before it tries the lock.
  CO_ASSERT_TRUE(co_await eventually([] { return !listed_state("op-drop").has_value(); }));
  auto lock = cache::acquire_model_target_lock(primary_target("org/drop"));
  EXPECT_TRUE(lock->try_lock().has_value());
}

CO_TEST(StageOperations, ASecondCommandWithARunningIdIsRefusedAndTheFirstGoesOn) {
  test::ContextFixture fx;
  HandDriven drive;
  auto first = std::make_shared<Answer>();
  auto t = spawn("stage", run_into(stage_resources(stage_payload("op-dup", "org/dup"), *fx.ctx, drive.steps()), first));
  CO_ASSERT_TRUE(co_await eventually([&] { return drive.started.load(); }));
  HandDriven other;
  // Names another repository on purpose: the id alone causes the refusal, whatever the target.
  auto second = co_await modules::staging::stage_resources(stage_payload("op-dup", "org/elsewhere"), *fx.ctx, other.steps());
  CO_ASSERT_TRUE(!second.ok());
  EXPECT_EQ(second.error().text(), "stage operation op-dup is already running");
  drive.finish.raise();
  co_await t.join();
  CO_ASSERT_TRUE(first->value.has_value() && first->value->ok());
  EXPECT_EQ(**first->value, staged_answer());
  // The same id once the first has answered: a new operation.
  HandDriven again;
  // Raised before the command starts, which works because the signal stays raised and a later wait
  // returns at once.
  again.finish.raise();
  auto third = co_await modules::staging::stage_resources(stage_payload("op-dup", "org/dup"), *fx.ctx, again.steps());
  EXPECT_TRUE(third.ok());
}

TEST(StageOperations, FinishNeverUnregistersANewerOperationOfTheSameId) {
  auto older = std::make_shared<StageOperation>(nullptr, 1, StageTarget{"org/a", StorageTarget::Primary});
  auto newer = std::make_shared<StageOperation>(nullptr, 1, StageTarget{"org/a", StorageTarget::Primary});
  ASSERT_EQ(stage_operations().register_operation("op-same", older), StageOperationRegistry::Registered::Inserted);
  // Frees the id while the older operation is still unfinished, so that a newer one can take its
  // place before the older one finishes.
  stage_operations().unregister("op-same", older.get());
  ASSERT_EQ(stage_operations().register_operation("op-same", newer), StageOperationRegistry::Registered::Inserted);
  // finish gets only the id, so it has to check that the registered entry is this very operation;
  // removing by id alone would drop the newer one. The older one still becomes Finished.
  older->finish("op-same");
  EXPECT_EQ(stage_operations().find("op-same"), newer);
  EXPECT_EQ(older->state(), StageOperationState::Finished);
  newer->finish("op-same");
  EXPECT_EQ(stage_operations().find("op-same"), nullptr);
}

CO_TEST(StageOperations, LimitsAreCheckedStoredEchoedAndListed) {
  test::ContextFixture fx;
  HandDriven drive;
  auto payload = stage_payload("op-limits", "org/limits");
  payload["maxBytesPerSecond"] = 1000;
  // Zero connections in a staging request counts as absent and gives the default of 8, while a
  // limits update refuses zero.
  payload["maxConnections"] = 0;
  auto stage = std::make_shared<Answer>();
  auto t = spawn("stage", run_into(stage_resources(payload, *fx.ctx, drive.steps()), stage));
  CO_ASSERT_TRUE(co_await eventually([&] { return drive.started.load(); }));
  EXPECT_EQ(listed("op-limits")["maxConnections"], 8);
  EXPECT_EQ(listed("op-limits")["maxBytesPerSecond"], 1000);

  const std::string refused =
      "maxBytesPerSecond must be a positive integer or null, and maxConnections must be positive";
  // One valid value each time, so each of the two checks is exercised alone: rate 0 with 2
  // connections, then rate 5 with 0 connections.
  const std::vector<json::Value> refusals = {limits_payload("op-limits", 0, 2), limits_payload("op-limits", 5, 0)};
  for (const auto& bad : refusals) {
    auto r = co_await modules::staging::update_stage_limits(bad);
    CO_ASSERT_TRUE(!r.ok());
    EXPECT_EQ(r.error().kind(), ModuleError::Kind::BadPayload);
    EXPECT_EQ(r.error().text(), refused);
  }
  // The second refusal carried a valid rate of 5; still seeing 1000 shows that a refused update is
  // not applied in part.
  EXPECT_EQ(listed("op-limits")["maxBytesPerSecond"], 1000);

  // A null rate lifts the limit of 1000 set at the start, rather than leaving it as it was.
  const json::Value unlimited = limits_payload("op-limits", nullptr, 3);
  auto up = co_await modules::staging::update_stage_limits(unlimited);
  CO_ASSERT_TRUE(up.ok());
  EXPECT_EQ(*up, limits_answer("op-limits", nullptr, 3, true));
  EXPECT_EQ(listed("op-limits")["maxConnections"], 3);
  EXPECT_TRUE(listed("op-limits")["maxBytesPerSecond"].is_null());

  // An unknown id is not an error: the limits come back as sent, with updated false.
  const json::Value nobody = limits_payload("op-nobody", 7, 2);
  auto unknown = co_await modules::staging::update_stage_limits(nobody);
  CO_ASSERT_TRUE(unknown.ok());
  EXPECT_EQ(*unknown, limits_answer("op-nobody", 7, 2, false));
  drive.finish.raise();
  co_await t.join();
}

TEST(StageOperations, ExtendAppendsOnlySourcesNotAlreadyListed) {
  auto op = std::make_shared<StageOperation>(nullptr, 1, StageTarget{"org/ext", StorageTarget::Primary});
  ASSERT_EQ(stage_operations().register_operation("op-ext", op), StageOperationRegistry::Registered::Inserted);
  auto peer = [](std::string url, std::string grant) {
    return json::Value{{"kind", "peer"}, {"baseUrl", std::move(url)}, {"grant", std::move(grant)}};
  };
  struct Case {
    json::Value sources;
    std::size_t added;
  };
  const Case cases[] = {
      {json::Value::array({peer("http://a", "g1"), peer("http://a", "g2")}), 1},  // grants not compared
      {json::Value::array({peer("http://a", "g3"), peer("http://b", "g1")}), 1},
      {json::Value::array({json::Value{{"kind", "origin"}}, json::Value{{"kind", "origin"}}}), 1},
      {json::Value::array({json::Value{{"kind", "upstream"}, {"url", "https://u/1"}},
                           json::Value{{"kind", "upstream"}, {"url", "https://u/2"}}}),
       2},
  };
  for (const auto& c : cases) {
    auto r = modules::staging::extend_stage_sources(json::Value{{"operationId", "op-ext"}, {"sources", c.sources}});
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ((*r)["added"], c.added) << c.sources.dump();
  }
  // The sum of the cases: 1 + 1 + 1 + 2.
  EXPECT_EQ(op->extra_sources().size(), 5u);
  auto none = modules::staging::extend_stage_sources(json::Value{{"operationId", "op-unknown"}, {"sources", cases[0].sources}});
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, (json::Value{{"operationId", "op-unknown"}, {"added", 0}}));
  // Takes the operation out of the shared registry, which would otherwise keep it after this test.
  op->finish("op-ext");
}

CO_TEST(StageOperations, CancelOfAnUnknownIdAndPurgeWithoutRepo) {
  test::ContextFixture fx;
  auto plain = co_await modules::staging::cancel_stage_resources(cancel_payload("op-never"), *fx.ctx);
  CO_ASSERT_TRUE(plain.ok());
  EXPECT_EQ(*plain, cancel_answer(false, "not_requested"));
  json::Value purge_without_repo = cancel_payload("op-never");
  // Set by hand because cancel_payload adds purge only together with a repoId. The payload is
  // refused although the id is unknown as well.
  purge_without_repo["purge"] = true;
  auto no_repo = co_await modules::staging::cancel_stage_resources(purge_without_repo, *fx.ctx);
  CO_ASSERT_TRUE(!no_repo.ok());
  EXPECT_EQ(no_repo.error().kind(), ModuleError::Kind::BadPayload);
  EXPECT_EQ(no_repo.error().text(), "repoId is required when purge is true");
}

CO_TEST(StageOperations, APurgeIsBlockedByAnOperationOnTheSameTargetOnly) {
  test::ContextFixture fx;
  HandDriven drive;
  auto stage = std::make_shared<Answer>();
  auto t = spawn("stage", run_into(stage_resources(stage_payload("op-busy", "org/busy"), *fx.ctx, drive.steps()), stage));
  CO_ASSERT_TRUE(co_await eventually([&] { return drive.started.load(); }));
  // No operation has the id "x", so the block comes from the repository and storage being in use.
  auto same = co_await modules::staging::cancel_stage_resources(cancel_payload("x", "org/busy", "primary"), *fx.ctx);
  CO_ASSERT_TRUE(same.ok());
  EXPECT_EQ((*same)["cleanup"], "blocked");
  // The other storage is another target: the purge goes on, and on this node
  // (no shared origin) it stops at the origin check.
  auto other = co_await modules::staging::cancel_stage_resources(cancel_payload("x", "org/busy", "shared"), *fx.ctx);
  CO_ASSERT_TRUE(!other.ok());
  EXPECT_EQ(other.error().text(), "shared purge requires a writable mounted-path origin on this node");
  drive.finish.raise();
  co_await t.join();
  CO_ASSERT_TRUE(stage->value.has_value());
  // Neither purge attempt may disturb the running operation, which still ends with success.
  EXPECT_TRUE(stage->value->ok());
}

// A cache root the purge works in, removed with the test.
struct PurgeRoot {
  // Process id and test name keep parallel runs apart. Roots made within one test share this path,
  // so one has to be destroyed before the next is built.
  fs::path root = fs::temp_directory_path() / ("gpuz-purge-" + std::to_string(::getpid()) + "-" +
                                               ::testing::UnitTest::GetInstance()->current_test_info()->name());
  fs::path hub = root / "hub";
  PurgeRoot() { fs::create_directories(hub); }
  ~PurgeRoot() { fs::remove_all(root); }
  void write(const fs::path& p, std::string_view text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
  }
  // Lays out a cached repository. The blob is there in any case; refs/main and a snapshot of that
  // revision make it complete, and the file at repo_lock_path marks it as the worker's own.
  void repo(std::string_view dir, bool complete, bool owned) {
    const auto d = hub / dir;
    const std::string rev(40, 'a');
    write(d / "blobs" / "x", "partial bytes");
    if (complete) {
      write(d / "refs" / "main", rev);
      write(d / "snapshots" / rev / "config.json", "{}");
    }
    if (owned) write(cache::repo_lock_path(d), "{}");
  }
};

TEST(RepositoryPurge, RemovesLeftoversAndOnlyTheWorkersOwnIncompleteRepository) {
  struct Case {
    const char* name;
    bool leftovers, repo, complete, owned;
    bool staging_removed, repo_removed, repo_remains;
  };
  // The first four flags build the tree, the last three are the expected result. Removal needs a
  // repository that is both owned and incomplete: true, true, false, true gives true, true, false,
  // while a complete or an unowned one remains.
  const Case cases[] = {
      {"nothing there", false, false, false, false, false, false, false},
      {"leftovers of a plan and a copy", true, false, false, false, true, false, false},
      {"complete repository kept", false, true, true, true, false, false, true},
      {"owned incomplete repository removed", true, true, false, true, true, true, false},
      {"unowned incomplete repository kept", false, true, false, false, false, false, true},
  };
  for (const auto& c : cases) {
    PurgeRoot r;
    const std::string dir = cache::hub_repo_dir_name("org/m");
    if (c.leftovers) {
      // Two places can hold leftovers: a directory per repository below the common .staging-tmp,
      // and a sibling of the repository whose name carries a suffix.
      r.write(r.hub / ".staging-tmp" / dir / "a.bin", std::string(4096, 'x'));
      r.write(r.hub / (dir + ".staging-tmp-123") / "b.bin", "y");
    }
    // org/mm extends org/m by one letter, so matching on the bare name as a prefix would wrongly
    // take this directory too.
    r.write(r.hub / (cache::hub_repo_dir_name("org/mm") + ".staging-tmp") / "keep", "z");  // another repository's
    if (c.repo) r.repo(dir, c.complete, c.owned);
    auto result = modules::staging::purge_cached_repository(r.root, "org/m");
    ASSERT_TRUE(result.ok()) << c.name << ": " << result.error();
    EXPECT_EQ(result->staging_removed, c.staging_removed) << c.name;
    EXPECT_EQ(result->repository_removed, c.repo_removed) << c.name;
    EXPECT_EQ(fs::exists(r.hub / dir), c.repo_remains) << c.name;
    // Checked in every case: the leftovers must be gone whether or not the repository itself is
    // kept.
    EXPECT_FALSE(fs::exists(r.hub / ".staging-tmp" / dir)) << c.name;
    EXPECT_FALSE(fs::exists(r.hub / (dir + ".staging-tmp-123"))) << c.name;
    EXPECT_TRUE(fs::exists(r.hub / (cache::hub_repo_dir_name("org/mm") + ".staging-tmp"))) << c.name;
  }
  // An id of blanks counts as missing, and that is the error reported although the root does not
  // exist either.
  EXPECT_EQ(modules::staging::purge_cached_repository("/nonexistent", "   ").error(), "purge_repo_required: a repo id is required");
}

}  // namespace
}  // namespace gpuz::fetch
