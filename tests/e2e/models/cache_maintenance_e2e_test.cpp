// Cache maintenance seen from the test controller: the audit, the deletions and
// "cmd:evict_stale" on a process-runtime node with a running engine process,
// "cmd:evict_stale" on a Docker node against the run's real engine, and a Docker
// node without its engine, where no local deletion may go ahead.
#include "workloads/image_use.hpp"
#include "support/docker/docker_engine.hpp"
#include "support/process/e2e_daemon.hpp"
#include "support/process/process.hpp"
#include "support/controller/test_controller.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>
#include <tuple>

#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

using namespace gpuz;
using JsonV = nlohmann::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The process node's engine digest setting and the image of its launch command both take this
// string, so the two stay equal by construction.
constexpr const char* kDigest = "engine@sha256:e2e";
// Binary gigabyte, 2^30 bytes. The freedGb and totalGb checks rely on it: a blob of this size must
// be reported as exactly 1.0.
constexpr std::uint64_t kGiB = 1073741824;
// Forty characters, the length of a git commit hash in hex. It names the snapshot folder and is
// also the text of refs/main, so the ref leads to the snapshot.
const std::string kRev(40, 'c');

using test::fake_engine_bin;

// Creates missing parent folders first, so a caller can name a file deep inside a repository that
// does not exist yet.
void write_file(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

// A repository of the hub layout: sparse blobs of `bytes` each, linked from the
// snapshot under the given names.
fs::path add_repo(const fs::path& hub, const std::string& dir_name, const std::vector<std::string>& files,
                  std::uint64_t bytes, bool owned, bool with_ref = true) {
  const fs::path repo = hub / dir_name;
  // Left out for models--gpuz--broken alone, which the audit is expected to report as
  // private_identity_invalid even though it has its lock file.
  if (with_ref) write_file(repo / "refs" / "main", kRev);
  for (std::size_t i = 0; i < files.size(); ++i) {
    // The blob's number is the position of its file in `files`. The tests use this to tell which
    // file's data is gone: in the quant repository, "-2" belongs to m-Q8_0.gguf.
    const std::string blob = dir_name + "-" + std::to_string(i);
    write_file(repo / "blobs" / blob, "");
    // resize_file needs an existing file, hence the empty write before it. Growing the file sets
    // its length without writing data, so a gigabyte blob takes next to no disk where the file
    // system supports sparse files.
    fs::resize_file(repo / "blobs" / blob, bytes);
    const fs::path link = repo / "snapshots" / kRev / files[i];
    fs::create_directories(link.parent_path());
    // The target is resolved from the folder of the link, snapshots/<rev>, so two steps up reach
    // the repository. This holds for plain file names; a name with a subfolder would need one more
    // "../" per level.
    fs::create_symlink("../../blobs/" + blob, link);
  }
  // The lock file lies beside the repository folder, not in it: the suffix is appended to the
  // path's text, giving hub/models--org--old.gpuz.lock. A repository without it is what the audit
  // calls "unowned".
  if (owned) write_file(repo.string() + ".gpuz.lock", "{}");
  return repo;
}

using Steps = std::vector<std::tuple<std::string, std::string, JsonV>>;

// After the register and GPU inventory frames, each command waits for its answer.
JsonV session_script(const Steps& steps) {
  // The steps run strictly one after another, so a later command sees the effects of the earlier
  // ones, and an answer to the last id means the earlier waits are over. The ids must differ
  // within a script, because the tests look answers up by them.
  JsonV script = JsonV::array({{{"expect_frames", 2}, {"timeout_s", 60}}});
  for (const auto& [id, type, payload] : steps) {
    script.push_back(JsonV(test::command_step(type, id, payload)));
    script.push_back({{"await_response", id}, {"timeout_s", 60}});
  }
  // Keeps the session open after the last answer, so the daemon is not sent into a reconnect while
  // the test still reads the frames of session 0.
  script.push_back({{"hold", true}});
  return script;
}

// The model cache stays inside the test's folder.
void write_manifest(const std::string& root) {
  test::write_node_manifest(root, test::node_manifest(root, root + "/cache"));
}

// Sets access and modification time, in whole seconds. On a repository folder it must come after
// add_repo, since creating entries in a folder renews its modification time.
void set_mtime(const fs::path& p, std::int64_t secs) {
  struct timeval tv[2] = {{secs, 0}, {secs, 0}};
  ::utimes(p.c_str(), tv);
}

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Lets go of the daemon before deleting the folder its process works in. Being a destructor, it
// also runs when a failed ASSERT leaves the test early.
struct Node {
  std::string root;
  std::unique_ptr<test::Daemon> daemon;
  ~Node() {
    daemon.reset();
    fs::remove_all(root);
  }
};

}  // namespace

// One session drives the whole test, and the order of its steps matters: the launch makes org/busy
// a model in use, the audit must still find the stray repository that the next step deletes, and
// the engine is stopped last so that busy stays in use through the eviction.
TEST(CacheMaintenanceDaemon, AuditDeletionsAndStaleEvictionOnAProcessNode) {
  Node node;
  node.root = test::make_temp_dir();
  const fs::path hub = fs::path(node.root) / "cache" / "hub";
  const fs::path stray = add_repo(hub, "models--org--stray", {"model.safetensors"}, kGiB, false);
  add_repo(hub, "models--gpuz--broken", {"model.safetensors"}, kGiB, true, false);
  const fs::path busy = add_repo(hub, "models--org--busy", {"model.safetensors"}, kGiB, true);
  // Two shards of one split model and a separate single file. Deleting the group of the first two
  // must leave the third alone.
  const fs::path quant = add_repo(hub, "models--org--quant",
                                  {"m-Q4_K_M-00001-of-00002.gguf", "m-Q4_K_M-00002-of-00002.gguf", "m-Q8_0.gguf"},
                                  kGiB, true);
  const fs::path old = add_repo(hub, "models--org--old", {"model.safetensors"}, 2 * kGiB, true);
  const std::int64_t month_ago = std::chrono::duration_cast<std::chrono::seconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count() -
                                 30 * 86400;
  // 30 days is 2,592,000 s, well past the 7 days (604,800 s) the eviction asks for. Busy is aged
  // as well, so its age cannot be what saves it; the running engine must be. Quant keeps its fresh
  // time and is too young.
  struct timeval tv[2] = {{month_ago, 0}, {month_ago, 0}};
  ::utimes(old.c_str(), tv);
  ::utimes(busy.c_str(), tv);

  // MODEL is what ties the running engine to the repository models--org--busy.
  const JsonV launch = {{"image", kDigest}, {"name", "busy"}, {"port", 0}, {"env", {{"MODEL", "org/busy"}}}};
  const Steps steps = {
      {"launch", "cmd:docker_launch", launch},
      {"audit", "cmd:list_unowned_models", JsonV::object()},
      {"delete-stray", "cmd:delete_unowned_model", {{"path", stray.string()}}},
      {"delete-busy", "cmd:delete_cached_model", {{"repoId", "org/busy"}}},
      {"delete-quant", "cmd:delete_cached_model_files", {{"repoId", "org/quant"}, {"groupKey", "m-Q4_K_M-00002-of-00002.gguf"}}},
      {"evict", "cmd:evict_stale", {{"modelsOlderThanDays", 7}, {"imagesOlderThanDays", 7}}},
      {"stop", "cmd:docker_remove", {{"containerId", "{data:launch}"}}},
  };
  test::TestControllerOptions o;
  o.config["ws_sessions"] = JsonV::array({session_script(steps)});
  // The repository is allowed as "ORG/old" while the worker offers "org/old". The eviction is
  // still expected to happen, so the answer has to be matched without regard to case.
  o.config["answers"] = {{"worker:eviction_advice_request", JsonV::array({{{"allowed", {{{"hfRepo", "ORG/old"}}}}}})}};
  test::TestController ctl(o);
  write_manifest(node.root);
  // Nothing creates no-engine.sock, so the launch cannot be served by a Docker engine and has to
  // start the configured engine command.
  test::enroll_and_run_daemon(ctl, node.root, "maintenance-e2e",
                              {{"DOCKER_HOST", "unix://" + node.root + "/no-engine.sock"},
                               {"GPUZ_ENGINE_RUNTIME", "process"},
                               {"GPUZ_ENGINE_IMAGE_DIGEST", kDigest},
                               {"GPUZ_PROCESS_ENGINE_COMMAND", fake_engine_bin() + " --port 0"}},
                              {"GPUZ_CACHE_HOST_PATH", "HF_HOME", "GPUZ_MODELS_SHARED_PATH"}, node.daemon);
  ASSERT_TRUE(node.daemon);
  auto responses = [&] { return test::command_responses(test::received_frames(ctl, 0)); };
  // The wait also ends when the daemon exits, so a crash shows up in the checks below at once
  // instead of after 300 s.
  ASSERT_TRUE(test::wait_until([&] { return responses().contains("stop") || node.daemon->wait(0); }, 300s))
      << node.daemon->err() << ctl.log();
  auto got = responses();
  // A failed command is recorded here with its full answer, but the test goes on, so one run can
  // show several failures.
  auto data = [&](const std::string& id) {
    EXPECT_EQ(got[id]["success"], true) << id << ": " << got[id].dump();
    return got[id]["data"];
  };
  ASSERT_EQ(data("launch").is_null(), false);

  const auto audit = data("audit");
  // Stray and broken, 1 GiB each, make the total of 2.0. The three repositories with both lock and
  // ref must be absent. The checks go by position, so they also fix the order, gpuz/ before org/.
  ASSERT_EQ(audit["models"].size(), 2u) << audit.dump();
  EXPECT_EQ(audit["models"][0]["hfRepo"], "gpuz/broken");
  EXPECT_EQ(audit["models"][0]["reason"], "private_identity_invalid");
  EXPECT_EQ(audit["models"][1]["hfRepo"], "org/stray");
  EXPECT_EQ(audit["models"][1]["reason"], "unowned");
  EXPECT_EQ(audit["totalGb"], 2.0);

  const auto deleted = data("delete-stray");
  // fs::canonical fails on a path that does not exist, and the repository is gone by now. So the
  // hub is resolved, which still exists, and the name is appended.
  EXPECT_EQ(deleted["path"], fs::canonical(hub).string() + "/models--org--stray") << deleted.dump();
  EXPECT_EQ(deleted["freedGb"], 1.0) << deleted.dump();
  EXPECT_FALSE(fs::exists(stray));
  EXPECT_EQ(got["delete-busy"]["success"], false);
  EXPECT_EQ(got["delete-busy"]["error"], "cached_model_in_use: model is referenced by a running workload");
  EXPECT_TRUE(fs::exists(busy / "blobs"));

  // The group key named just the second shard, yet both shards must go: 2 x 1 GiB gives 2.0.
  EXPECT_EQ(data("delete-quant")["freedGb"], 2.0);
  EXPECT_FALSE(fs::exists(quant / "blobs" / "models--org--quant-0"));
  EXPECT_FALSE(fs::exists(quant / "blobs" / "models--org--quant-1"));
  EXPECT_TRUE(fs::exists(quant / "blobs" / "models--org--quant-2"));

  // Only the old owned repository that no engine names is offered, and it goes.
  // The listing measures through the snapshot links: the blob and its link count.
  const auto evicted = data("evict");
  EXPECT_EQ(evicted["removed"], 1) << evicted.dump();
  EXPECT_GE(evicted["freedBytes"].get<std::uint64_t>(), 2 * kGiB) << evicted.dump();
  EXPECT_FALSE(fs::exists(old));
  EXPECT_TRUE(fs::exists(busy));
  const auto advice = test::frames_of_type(test::received_frames(ctl, 0), "worker:eviction_advice_request");
  ASSERT_EQ(advice.size(), 1u);
  ASSERT_EQ(advice[0].msg["payload"]["candidates"].size(), 1u);
  EXPECT_EQ(advice[0].msg["payload"]["candidates"][0]["hfRepo"], "org/old");

  // Looked up by presence, not by count or order: "removed" and "evicted" must both occur,
  // whatever other model events the session brought.
  std::vector<std::string> reasons;
  for (const auto& f : test::frames_of_type(test::received_frames(ctl, 0), "worker:models_event"))
    reasons.push_back(f.msg["payload"]["reason"]);
  EXPECT_NE(std::find(reasons.begin(), reasons.end(), "removed"), reasons.end());
  EXPECT_NE(std::find(reasons.begin(), reasons.end(), "evicted"), reasons.end());
  node.daemon->signal(SIGTERM);
  node.daemon->wait(15'000);
}

// Both repositories would be valid targets: one has no lock file and is deleted by path, the other
// has one and is deleted whole and by file group. The refusal can therefore come from the missing
// engine alone. Sizes do not matter here, as nothing is freed.
TEST(CacheMaintenanceDaemon, WithoutDockerOnADockerNodeNothingIsDeleted) {
  Node node;
  node.root = test::make_temp_dir();
  const fs::path hub = fs::path(node.root) / "cache" / "hub";
  const fs::path stray = add_repo(hub, "models--org--stray", {"model.safetensors"}, 4096, false);
  const fs::path owned = add_repo(hub, "models--org--owned", {"m-Q4.gguf"}, 4096, true);
  const Steps steps = {
      {"unowned", "cmd:delete_unowned_model", {{"path", stray.string()}}},
      {"cached", "cmd:delete_cached_model", {{"repoId", "org/owned"}}},
      {"files", "cmd:delete_cached_model_files", {{"repoId", "org/owned"}, {"groupKey", "m-Q4.gguf"}}},
  };
  test::TestControllerOptions o;
  o.config["ws_sessions"] = JsonV::array({session_script(steps)});
  test::TestController ctl(o);
  write_manifest(node.root);
  test::enroll_and_run_daemon(ctl, node.root, "maintenance-nodocker",
                              {{"DOCKER_HOST", "unix://" + node.root + "/no-engine.sock"}},
                              {"GPUZ_CACHE_HOST_PATH", "HF_HOME", "GPUZ_MODELS_SHARED_PATH", "GPUZ_ENGINE_RUNTIME"},
                              node.daemon);
  ASSERT_TRUE(node.daemon);
  auto responses = [&] { return test::command_responses(test::received_frames(ctl, 0)); };
  ASSERT_TRUE(test::wait_until([&] { return responses().contains("files") || node.daemon->wait(0); }, 120s))
      << node.daemon->err() << ctl.log();
  auto got = responses();
  for (const auto& id : {"unowned", "cached", "files"}) {
    EXPECT_EQ(got[id]["success"], false) << got[id].dump();
    // Just the prefix is compared; what follows it is the detail of the failed connection.
    EXPECT_TRUE(got[id]["error"].get<std::string>().starts_with("capability unavailable: docker socket unavailable: "))
        << got[id].dump();
  }
  EXPECT_TRUE(fs::exists(stray / "blobs"));
  // exists follows the symlink, so this proves that the blob behind it is still there too.
  EXPECT_TRUE(fs::exists(owned / "snapshots" / kRev / "m-Q4.gguf"));
  node.daemon->signal(SIGTERM);
  node.daemon->wait(15'000);
}

// A Docker node against the run's engine: the controller allows the month-old
// repository, the image last used a month ago goes; the image used yesterday and
// the years-old image of a stopped container stay. The engine is asked afterwards.
TEST(CacheMaintenanceDaemon, StaleEvictionOnADockerNodeRemovesTheOldModelAndImage) {
  GPUZ_REQUIRE_ENGINE(engine);
  // Declared before Node and Cleanup, so it is released after both: the containers and images of
  // this test are removed while the lock is still held.
  test::EngineSweepLock only_sweeper(engine);
  Node node;
  node.root = test::make_temp_dir();
  const fs::path hub = fs::path(node.root) / "cache" / "hub";
  const fs::path old = add_repo(hub, "models--org--old", {"model.safetensors"}, 2 * kGiB, true);
  const fs::path recent = add_repo(hub, "models--org--recent", {"model.safetensors"}, kGiB, true);
  const std::int64_t now = unix_now();
  set_mtime(old, now - 30 * 86400);

  // The engine may be shared with other runs, so the process id keeps their tags and container
  // names apart.
  const std::string pid = std::to_string(::getpid());
  const std::string old_use = "gpuz-test/evict-e2e-" + pid + "/old-use:1";
  const std::string fresh_use = "gpuz-test/evict-e2e-" + pid + "/fresh-use:1";
  const std::string stopped = "gpuz-test/evict-e2e-" + pid + "/stopped:1";
  const std::string box = "evict-e2e-stopped-" + pid;
  // The container goes before the image it uses. Plain docker is called instead of docker_ok
  // because a missing image is normal here: the eviction should already have removed the first
  // one.
  struct Cleanup {
    const test::TestEngine& engine;
    std::vector<std::string> refs;
    std::string box;
    ~Cleanup() {
      engine.docker({"rm", "-f", box});
      for (const auto& r : refs) engine.docker({"rmi", "-f", r});
    }
  };
  // Dated today, so the image's creation date cannot make it stale; the use marker set back 30
  // days below has to.
  const std::string old_use_id = engine.load_dated_image("e2e-old-use", now, node.root);
  const std::string fresh_use_id = engine.load_dated_image("e2e-fresh-use", now, node.root);
  // Created 400 days ago and given no use marker, so by age it would go. What must keep it is the
  // container made from it.
  const std::string stopped_id = engine.load_dated_image("e2e-stopped", now - 400 * 86400, node.root);
  Cleanup cleanup{engine, {old_use_id, fresh_use_id, stopped_id}, box};
  engine.docker_ok({"tag", old_use_id, old_use});
  engine.docker_ok({"tag", fresh_use_id, fresh_use});
  engine.docker_ok({"tag", stopped_id, stopped});
  // Created but never started, so the image is held by a container that does not run.
  engine.docker_ok({"create", "--name", box, stopped});
  // Asked now, because the image no longer exists when the freed bytes are checked.
  const std::uint64_t old_image_size =
      std::stoull(engine.docker_ok({"image", "inspect", "--format", "{{.Size}}", old_use_id}));
  ASSERT_GT(old_image_size, 0u);
  const std::string run_dir = node.root + "/run";
  // The marker has to exist before its time can be set back, and touching it afterwards would make
  // it fresh again. Against the limit of 7 days, 30 days is stale and 1 day is not.
  for (const auto& [tag, at] : {std::pair{old_use, now - 30 * 86400}, std::pair{fresh_use, now - 86400}}) {
    touch_image_use_marker(run_dir, tag);
    set_mtime(image_use_marker_path(run_dir, tag), at);
  }

  const Steps steps = {{"evict", "cmd:evict_stale", {{"modelsOlderThanDays", 7}, {"imagesOlderThanDays", 7}}}};
  test::TestControllerOptions o;
  o.config["ws_sessions"] = JsonV::array({session_script(steps)});
  o.config["answers"] = {{"worker:eviction_advice_request", JsonV::array({{{"allowed", {{{"hfRepo", "org/old"}}}}}})}};
  test::TestController ctl(o);
  write_manifest(node.root);
  test::enroll_and_run_daemon(ctl, node.root, "maintenance-docker", {{"DOCKER_HOST", engine.docker_host}},
                              {"GPUZ_CACHE_HOST_PATH", "HF_HOME", "GPUZ_MODELS_SHARED_PATH", "GPUZ_ENGINE_RUNTIME"},
                              node.daemon);
  ASSERT_TRUE(node.daemon);
  auto responses = [&] { return test::command_responses(test::received_frames(ctl, 0)); };
  ASSERT_TRUE(test::wait_until([&] { return responses().contains("evict") || node.daemon->wait(0); }, 120s))
      << node.daemon->err() << ctl.log();
  const auto got = responses().at("evict");
  ASSERT_EQ(got["success"], true) << got.dump();
  // One model and one image.
  EXPECT_EQ(got["data"]["removed"], 2) << got.dump();
  // The image's size and the model's bytes as the listing measures them (the
  // blob, and once more through its snapshot link).
  const auto freed = got["data"]["freedBytes"].get<std::uint64_t>();
  // With the 2 GiB blob counted once the model gives 2 GiB, counted again through its link 4 GiB.
  // The extra 65536 bytes leave room for small files and folders.
  EXPECT_GE(freed, 2 * kGiB + old_image_size) << got.dump();
  EXPECT_LE(freed, 4 * kGiB + old_image_size + 65536) << got.dump();

  auto exists = [&](const std::string& ref) { return engine.docker({"image", "inspect", ref}).exit_code == 0; };
  // Tag and id are both checked, since removing just the tag would leave the image itself in the
  // engine.
  EXPECT_FALSE(exists(old_use));
  EXPECT_FALSE(exists(old_use_id));
  EXPECT_TRUE(exists(fresh_use)) << "used yesterday";
  EXPECT_TRUE(exists(stopped)) << "a stopped container's image";
  EXPECT_FALSE(fs::exists(old));
  EXPECT_TRUE(fs::exists(recent / "blobs"));
  // The marker has to go together with its image, while that of the kept image stays.
  EXPECT_FALSE(fs::exists(image_use_marker_path(run_dir, old_use)));
  EXPECT_TRUE(fs::exists(image_use_marker_path(run_dir, fresh_use)));

  // The controller learns of both: the models event, and the engine's images
  // without the removed one, sent before the answer.
  const auto images_events = test::frames_of_type(test::received_frames(ctl, 0), "worker:images_event");
  ASSERT_FALSE(images_events.empty());
  // Looks at the last images event, which holds the state after the removal. Finding fresh-use in
  // it shows that old-use is missing from a filled list, not from an empty one.
  auto listed = [&](const std::string& tail) {
    for (const auto& i : images_events.back().msg["payload"]["images"])
      if (i["ref"].get<std::string>().ends_with(tail)) return true;
    return false;
  };
  EXPECT_FALSE(listed("/old-use:1")) << images_events.back().msg.dump();
  EXPECT_TRUE(listed("/fresh-use:1")) << images_events.back().msg.dump();
  std::vector<std::string> reasons;
  for (const auto& f : test::frames_of_type(test::received_frames(ctl, 0), "worker:models_event"))
    reasons.push_back(f.msg["payload"]["reason"]);
  EXPECT_NE(std::find(reasons.begin(), reasons.end(), "evicted"), reasons.end());
  node.daemon->signal(SIGTERM);
  node.daemon->wait(15'000);
}
