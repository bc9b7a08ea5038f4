// A connected daemon seeds a model of its primary cache onto nfs-ganesha when the
// test controller asks, and answers "already present" the second time. The daemon
// and the controller run in the network namespace of the origin they talk to.
#include "modules/cache/hub_fixture.hpp"
#include "support/e2e_daemon.hpp"
#include "support/process.hpp"
#include "support/services.hpp"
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

namespace {

// Forty hexadecimal digits like a git commit hash. It is written to refs/main, and the seed answer
// must report it back as the revision.
const std::string kRev = "e2e0e2e0e2e0e2e0e2e0e2e0e2e0e2e0e2e0e2e0";

// Maps each request id to its payload, so the size of the map is the number of distinct commands
// answered. The wait loop below relies on that.
std::map<std::string, Json> responses(const test::TestController& ctl) {
  std::map<std::string, Json> out;
  for (const auto& f : test::frames_of_type(test::received_frames(ctl), "worker:command_response")) {
    out[f.msg["payload"]["requestId"].get<std::string>()] = f.msg["payload"];
  }
  return out;
}

TEST(SeedOriginDaemon, SeedsAModelOntoTheNfsOriginAndFindsItThereTheSecondTime) {
  GPUZ_REQUIRE_SERVICE(svc, "nfs");
  const std::string root = test::make_temp_dir();
  const fs::path repo = fs::path(root) / "cache" / "hub" / "models--org--m";
  // The seed command names only the repository, so this ref is what ties the model to a revision.
  test::write_text(repo / "refs" / "main", kRev);
  test::add_linked_file(repo, kRev, "config.json", "{\"model_type\":\"m\"}");
  // 3 << 20 is 3145728 bytes, a blob far larger than the small config beside it.
  test::add_linked_file(repo, kRev, "model.bin", std::string(3 << 20, 'w'));
  // The process id keeps runs that share the export apart, and lets the cleanup remove this run's
  // folder alone.
  const std::string subpath = fmt::format("seed-e2e-{}", ::getpid());
  // The test reaches the origin through the exported folder on the local disk, while the daemon is
  // given the NFS address in the manifest. The comparison at the end therefore looks at what
  // really arrived on the server's side.
  const fs::path origin = fs::path(svc.get("NFS_EXPORT")) / subpath;
  fs::create_directories(origin);

  const Json manifest = {
      {"schemaVersion", 2},
      {"image", ""},
      {"dataRoot", root + "/data"},
      {"cacheDisks", Json::array({{{"hostPath", root + "/cache"}}})},
      {"sharedOrigin",
       {{"kind", "nfs"}, {"host", "127.0.0.1"}, {"export", svc.get("NFS_EXPORT")}, {"subpath", subpath},
        {"nfsPort", 2049}, {"mountPort", 20048}}},
      {"peerServe", {{"aggregateMiBps", 1000}}}};
  std::ofstream(root + "/manifest.json") << manifest.dump();

  test::TestControllerOptions o;
  o.netns = svc.get("NFS_NETNS");
  // The second request goes out only once the first is answered, so it finds a finished copy and
  // not one in progress.
  o.config["ws_sessions"] = Json::array({Json::array({
      {{"expect_frames", 1}},
      test::command_step("cmd:seed_model_to_origin", "first", {{"hfRepo", "org/m"}}),
      {{"await_response", "first"}, {"timeout_s", 120}},
      test::command_step("cmd:seed_model_to_origin", "again", {{"hfRepo", "org/m"}}),
      {{"await_response", "again"}, {"timeout_s", 60}},
      {{"hold", true}},
  })});
  test::TestController ctl(o);
  std::unique_ptr<test::Daemon> daemon;
  test::enroll_and_run_daemon(ctl, root, "seed-e2e", {{"HF_HOME", root + "/hf-home"}}, {"GPUZ_CACHE_HOST_PATH"},
                              daemon);
  ASSERT_TRUE(daemon);
  // 180 seconds is the sum of the script's two response limits, 120 and 60. An exited daemon ends
  // the loop early.
  const auto until = std::chrono::steady_clock::now() + 180s;
  while (std::chrono::steady_clock::now() < until && responses(ctl).size() < 2 && !daemon->wait(0)) {
    std::this_thread::sleep_for(200ms);
  }
  auto r = responses(ctl);
  ASSERT_EQ(r.size(), 2u) << daemon->err() << ctl.log();
  const std::string display = fmt::format("nfs://127.0.0.1/{}/{}", svc.get("NFS_EXPORT").substr(1), subpath);
  EXPECT_EQ(r["first"]["data"].dump(),
            Json({{"seeded", true}, {"hfRepo", "org/m"}, {"revision", kRev}, {"originPath", display}}).dump())
      << r["first"].dump();
  EXPECT_EQ(r["again"]["data"].dump(),
            Json({{"seeded", false}, {"reason", "already present in the shared origin"}, {"hfRepo", "org/m"}}).dump())
      << r["again"].dump();

  // The same link targets, and blobs equal by cmp.
  const fs::path published = origin / "hub" / "models--org--m";
  // The walk goes over the source, so it proves that everything in the cache was published;
  // additional files in the origin would go unnoticed.
  for (auto it = fs::recursive_directory_iterator(repo); it != fs::recursive_directory_iterator(); ++it) {
    const fs::path there = published / it->path().lexically_relative(repo);
    // symlink_status looks at the link itself. A plain status would follow it and report a regular
    // file, and the link targets would never be compared.
    const auto status = fs::symlink_status(it->path());
    if (fs::is_symlink(status)) {
      // With an error code, a link missing from the origin becomes a test failure naming the path
      // instead of an exception.
      std::error_code ec;
      const auto target = fs::read_symlink(there, ec);
      EXPECT_FALSE(ec) << there << ": " << ec.message();
      EXPECT_EQ(target, fs::read_symlink(it->path())) << there;
    } else if (fs::is_regular_file(status)) {
      test::ProcessOptions po;
      po.own_netns = false;
      // cmp exits with 0 only for identical files, so a missing copy fails here as well.
      EXPECT_EQ(test::run_process({"cmp", it->path().string(), there.string()}, po).exit_code, 0) << there;
    }
  }
  // The lock file lies beside the model folder, outside the tree walked above. If it is missing,
  // the record stays empty and the search fails.
  std::ifstream lock(origin / "hub" / "models--org--m.gpuz.lock");
  const std::string record((std::istreambuf_iterator<char>(lock)), {});
  EXPECT_NE(record.find(R"("source":"seed")"), std::string::npos) << record;

  // The daemon goes first, as it may still use both folders. The removals take an error code so
  // that a failed cleanup does not throw.
  daemon.reset();
  std::error_code ec;
  fs::remove_all(origin, ec);
  fs::remove_all(root, ec);
}

}  // namespace
