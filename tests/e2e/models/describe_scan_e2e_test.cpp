// The model file description, the cache scan and the origin probe seen from the
// test controller: a staged model's manifest equal to one built with sha256sum,
// the marker written once and a second answer identical to the first; the scan of
// a daemon whose "/root", "/home" and "/var/lib" are tmpfs holding only the test's
// caches, plus one under "HF_HUB_CACHE"; a node without an origin, and one whose
// origin is the test nfs-ganesha export.
#include "support/standins/hub_fixture.hpp"
#include "support/process/e2e_daemon.hpp"
#include "support/process/process.hpp"
#include "support/process/services.hpp"
#include "support/controller/test_controller.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cctype>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>

#include <unistd.h>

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
  // What the daemon's tmpfs-covered "/root", "/home" and "/var/lib" hold: two
  // complete repositories and an incomplete one in root's cache, a cache of
  // alice's (her own), a home without one, and only an incomplete repository in
  // the default cache folder.
  const fs::path covers = fs::path(root) / "covers";
  const fs::path root_hub = covers / "root" / ".cache" / "huggingface" / "hub";
  test::write_text(root_hub / "models--org--a" / "refs" / "main", rev);
  test::add_linked_file(root_hub / "models--org--a", rev, "model.bin", std::string(20 << 20, 'a'));
  test::write_text(root_hub / "models--org--b" / "refs" / "main", rev);
  test::add_linked_file(root_hub / "models--org--b", rev, "model.bin", "b");
  test::write_text(root_hub / "models--org--c" / "refs" / "main", rev);
  const fs::path alice = covers / "home" / "alice" / ".cache" / "huggingface";
  test::write_text(alice / "hub" / "models--org--d" / "refs" / "main", rev);
  test::add_linked_file(alice / "hub" / "models--org--d", rev, "model.bin", "d");
  ASSERT_EQ(::chown(alice.c_str(), 1000, 1000), 0);
  fs::create_directories(covers / "home" / "bob");
  test::write_text(covers / "var-lib" / "gpu-zorvane" / "hf-cache" / "hub" / "models--org--e" / "refs" / "main", rev);
  test::write_node_manifest(root, test::node_manifest(root, cache.string()));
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
  // "HF_HOME" names root's hub, a place already found as "/root/.cache/huggingface".
  test::enroll_and_run_daemon(ctl, root, "describe-e2e",
                              {{"HF_HUB_CACHE", (other / "hub").string()}, {"HF_HOME", "/root/.cache/huggingface/hub"}},
                              {"GPUZ_CACHE_HOST_PATH", "GPUZ_MODELS_SHARED_PATH", "GPUZ_ENGINE_RUNTIME", "DOCKER_HOST"},
                              daemon,
                              {{"/root", (covers / "root").string()},
                               {"/home", (covers / "home").string()},
                               {"/var/lib", (covers / "var-lib").string()}});
  ASSERT_TRUE(daemon);
  const fs::path marker = cache / "hub" / "models--org--m.gpuz.manifest.ok";
  std::optional<fs::file_time_type> marker_time;
  // At least five minutes: a loaded machine slows the sanitized daemon's scans.
  for (int i = 0; i < 3000; ++i) {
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

  // In the order of the places scanned; the primary cache is the node's own and
  // not listed. 20 MiB of weights make 0.02 GB.
  auto cache_row = [](const std::string& path, int repos, double gb, int uid) {
    return Json{{"path", path}, {"repoCount", repos}, {"totalGb", gb}, {"writable", true}, {"ownerUid", uid}};
  };
  const Json caches = Json::array({cache_row("/root/.cache/huggingface", 2, 0.02, 0),
                                   cache_row("/home/alice/.cache/huggingface", 1, 0.0, 1000),
                                   cache_row(fs::canonical(other).string(), 1, 0.0, 0)});
  EXPECT_EQ(got["scan"]["data"].dump(), Json({{"caches", caches}}).dump());
  EXPECT_EQ(got["probe"]["data"].dump(), R"({"configured":false})");

  daemon->signal(SIGTERM);
  daemon->wait(15'000);
  daemon.reset();
  fs::remove_all(root);
}

// A node whose shared origin is a folder of its own on the ganesha export, holding
// "org/m" with a 9 MiB blob: the probe measures (8 MiB read) and finds the model;
// `measure` sent as text is not a request to measure; a revision of another case
// is not the one held; an absent model is reported absent.
TEST(DescribeScanDaemon, ProbesTheNfsOriginFromTheController) {
  GPUZ_REQUIRE_SERVICE(svc, "nfs");
  const std::string rev = "89abcdef0123456789abcdef0123456789abcdef";
  std::string upper = rev;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string root = test::make_temp_dir();
  const std::string subpath = fmt::format("probe-e2e-{}", ::getpid());
  const fs::path origin = fs::path(svc.get("NFS_EXPORT")) / subpath;
  const fs::path repo = origin / "hub" / "models--org--m";
  test::write_text(repo / "refs" / "main", rev);
  test::add_linked_file(repo, rev, "config.json", "{}");
  test::add_linked_file(repo, rev, "model.bin", std::string(9 << 20, 'm'));
  Json manifest = test::node_manifest(root, root + "/cache");
  manifest["sharedOrigin"] = {{"kind", "nfs"}, {"host", "127.0.0.1"}, {"export", svc.get("NFS_EXPORT")},
                              {"subpath", subpath}, {"nfsPort", 2049}, {"mountPort", 20048}};
  test::write_node_manifest(root, manifest);
  auto await = [](const std::string& id) { return Json{{"await_response", id}, {"timeout_s", 60}}; };
  Json script = Json::array({{{"expect_frames", 1}, {"timeout_s", 60}},
                             test::command_step("cmd:probe_origin", "measured", {{"measure", true}, {"hfRepo", "org/m"}}),
                             await("measured"),
                             test::command_step("cmd:probe_origin", "text",
                                                {{"measure", "true"}, {"hfRepo", "org/m"}, {"revision", upper}}),
                             await("text"),
                             test::command_step("cmd:probe_origin", "absent", {{"hfRepo", "org/absent"}}),
                             await("absent"),
                             {{"hold", true}}});
  test::TestControllerOptions o;
  o.netns = svc.get("NFS_NETNS");
  o.config["ws_sessions"] = Json::array({script});
  test::TestController ctl(o);
  std::unique_ptr<test::Daemon> daemon;
  test::enroll_and_run_daemon(ctl, root, "probe-e2e", {{"HF_HOME", root + "/hf-home"}},
                              {"GPUZ_CACHE_HOST_PATH", "GPUZ_MODELS_SHARED_PATH", "GPUZ_ENGINE_RUNTIME", "DOCKER_HOST"},
                              daemon);
  ASSERT_TRUE(daemon);
  test::wait_until(
      [&] { return test::command_responses(test::received_frames(ctl, 0)).contains("absent") || daemon->wait(0); },
      std::chrono::seconds(120));
  auto got = test::command_responses(test::received_frames(ctl, 0));
  ASSERT_TRUE(got.contains("absent")) << daemon->err() << ctl.log();

  const std::string display = fmt::format("nfs://127.0.0.1/{}/{}", svc.get("NFS_EXPORT").substr(1), subpath);
  auto reply = [&](const Json& rate, const Json& repo_row) {
    return Json{{"configured", true}, {"ok", true},       {"detail", nullptr},
                {"origin", display},  {"readMbps", rate}, {"repo", repo_row}};
  };
  Json measured = got["measured"]["data"];
  ASSERT_TRUE(measured["readMbps"].is_number()) << measured.dump();
  EXPECT_GT(measured["readMbps"].get<double>(), 0.0);
  EXPECT_EQ(measured.dump(), reply(measured["readMbps"], {{"present", true}, {"revision", rev}}).dump());
  EXPECT_EQ(got["text"]["data"].dump(), reply(nullptr, {{"present", false}, {"revision", rev}}).dump());
  EXPECT_EQ(got["absent"]["data"].dump(), reply(nullptr, {{"present", false}, {"revision", nullptr}}).dump());

  daemon->signal(SIGTERM);
  daemon->wait(15'000);
  daemon.reset();
  std::error_code ec;
  fs::remove_all(origin, ec);
  fs::remove_all(root, ec);
}
