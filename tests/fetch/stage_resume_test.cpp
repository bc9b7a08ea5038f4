// A model staging run by the built driver, killed with SIGKILL in the middle of a
// transfer and run again: the rerun reports what the killed run left as resumed
// before anything else, and the staged snapshot equals the source files by
// sha256sum. The kill lands once the driver reported bytes of the transfer,
// never after a fixed sleep.
#include "node/manifest.hpp"
#include "cache/layout.hpp"
#include "cache/origin/listing.hpp"
#include "support/standins/hub_fixture.hpp"
#include "support/standins/file_peer.hpp"
#include "support/process/process.hpp"
#include "support/scoped.hpp"
#include "support/process/services.hpp"
#include "support/build_paths.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <fstream>
#include <sstream>
#include <thread>

namespace gpuz::fetch {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

constexpr std::uint64_t MiB = 1048576;
const std::string kRev = "89abcdef0123456789abcdef0123456789abcdef";

std::string driver_bin() { return gpuz::test::binary_dir() + "/tests/support/stage_driver/stage_driver"; }

// The activity records a driver run printed, in order.
std::vector<Json> activities(const std::string& out) {
  std::vector<Json> found;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("activity ", 0) != 0) continue;
    auto j = Json::parse(line.substr(9), nullptr, false);
    if (j.is_object()) found.push_back(std::move(j));
  }
  return found;
}

std::optional<std::uint64_t> source_bytes(const Json& activity, const std::string& label) {
  const auto& a = activity["activity"];
  if (!a.is_object() || !a.contains("sources")) return std::nullopt;
  for (const auto& row : a["sources"]) {
    if (row.value("source", "") == label) return row.value("bytes", std::uint64_t{0});
  }
  return std::nullopt;
}

// The "resumed" bytes of the first record that lists sources: the first progress
// report of the run.
std::optional<std::uint64_t> first_reported_resumed(const std::string& out) {
  for (const auto& a : activities(out)) {
    if (a["activity"].is_object() && a["activity"].contains("sources")) return source_bytes(a, "resumed").value_or(0);
  }
  return std::nullopt;
}

// A node whose primary cache is <dir>/cache (created empty), with the given
// shared origin.
fs::path write_manifest(const fs::path& dir, const std::optional<SharedOrigin>& origin) {
  fs::create_directories(dir / "cache");
  Manifest m;
  m.dataRoot = (dir / "data").string();
  CacheDisk disk;
  disk.hostPath = (dir / "cache").string();
  m.cacheDisks.push_back(disk);
  m.sharedOrigin = origin;
  const fs::path path = dir / "manifest.json";
  auto r = persist_node_manifest(m, path);
  if (!r) throw std::runtime_error("cannot write the node manifest");
  return path;
}

fs::path write_description(const fs::path& dir, const Json& desc) {
  const fs::path path = dir / "stage.json";
  std::ofstream(path) << desc.dump();
  return path;
}

test::ProcessOptions driver_options(int timeout_seconds = 120) {
  test::ProcessOptions o;
  o.own_netns = false;
  o.timeout_seconds = timeout_seconds;
  return o;
}

// Starts the driver and kills it with SIGKILL as soon as it reported transferred
// bytes short of the total; true when the kill landed that way.
::testing::AssertionResult kill_mid_transfer(const std::vector<std::string>& args) {
  test::Daemon run(args, driver_options());
  // A sanitized driver on a loaded machine may take a minute to start moving
  // bytes; only a hung one takes this long.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(110);
  while (std::chrono::steady_clock::now() < deadline) {
    for (const auto& a : activities(run.out())) {
      const auto& act = a["activity"];
      if (!act.is_object()) continue;
      const auto done = act.value("transferredBytes", std::uint64_t{0});
      const auto total = act.value("totalBytes", std::uint64_t{0});
      if (done > source_bytes(a, "resumed").value_or(0) && done < total) {
        run.signal(SIGKILL);
        if (auto st = run.wait(60'000); st && *st == 128 + SIGKILL) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "the driver was not ended by the kill:\n" << run.out() << run.err();
      }
    }
    if (run.wait(0)) return ::testing::AssertionFailure() << "the driver ended before the kill:\n" << run.out() << run.err();
    std::this_thread::sleep_for(10ms);
  }
  return ::testing::AssertionFailure() << "no progress within 110 s:\n" << run.out() << run.err();
}

// Bytes of the regular files below `dir`, the staging identity file left out.
std::uint64_t staged_bytes(const fs::path& dir) {
  std::uint64_t sum = 0;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file() && !e.is_symlink() && e.path().filename() != ".gpuz-staging-revision") sum += e.file_size();
  }
  return sum;
}

// Every file of the source snapshot has its equal (by sha256sum) in the staged one.
void expect_same_files(const fs::path& source_snapshot, const fs::path& staged_snapshot) {
  std::size_t compared = 0;
  for (const auto& e : fs::recursive_directory_iterator(source_snapshot)) {
    if (!fs::is_regular_file(e.path())) continue;
    const auto rel = fs::relative(e.path(), source_snapshot);
    EXPECT_EQ(test::sha256sum_of((staged_snapshot / rel).string()), test::sha256sum_of(e.path().string())) << rel;
    ++compared;
  }
  EXPECT_GT(compared, 0u);
}

// An origin repository at kRev: a small config and one file of `big` bytes.
fs::path make_origin_repo(const fs::path& root, const std::string& repo_id, std::uint64_t big) {
  const fs::path repo = root / "hub" / cache::hub_repo_dir_name(repo_id);
  test::write_text(repo / "refs" / "main", kRev);
  fs::create_directories(repo / "snapshots" / kRev);
  test::add_linked_file(repo, kRev, "config.json", "{\"arch\":\"x\"}");
  const fs::path blob = repo / "blobs" / "weights";
  test::write_pattern_file(blob.string(), big, 5);
  fs::create_directories(repo / "snapshots" / kRev / "w");
  fs::create_symlink("../../../blobs/weights", repo / "snapshots" / kRev / "w" / "model.bin");
  return repo;
}

// Kill, measure what is left, rerun: the rerun's first report names exactly that
// as resumed, and the snapshot is complete.
void kill_and_resume(const std::vector<std::string>& args, const std::function<std::uint64_t()>& left_on_disk,
                     const fs::path& source_snapshot, const fs::path& staged_snapshot) {
  ASSERT_TRUE(kill_mid_transfer(args));
  const std::uint64_t left = left_on_disk();
  ASSERT_GT(left, 0u);
  auto rerun = test::run_process(args, driver_options());
  ASSERT_EQ(rerun.exit_code, 0) << rerun.out << rerun.err;
  EXPECT_NE(rerun.out.find("\nstaged "), std::string::npos) << rerun.out;
  EXPECT_EQ(first_reported_resumed(rerun.out), std::optional<std::uint64_t>(left)) << rerun.out;
  expect_same_files(source_snapshot, staged_snapshot);
}

TEST(StageResume, MountedPathCopyKilledMidFile) {
  test::TempDir dir;
  const fs::path origin = dir.path / "origin";
  make_origin_repo(origin, "org/copied", 12 * MiB);
  const auto manifest = write_manifest(dir.path, SharedOrigin(SharedOriginPath{origin.string()}));
  const Json desc = {{"manifest", manifest.string()},
                     {"model", {{"hfRepo", "org/copied"}, {"source", "hf"}, {"downloadable", true}}},
                     {"rateBytesPerSec", 4 * MiB}};
  const auto args = std::vector<std::string>{driver_bin(), write_description(dir.path, desc).string()};
  const fs::path repo = dir.path / "cache" / "hub" / cache::hub_repo_dir_name("org/copied");
  kill_and_resume(
      args, [&] { return staged_bytes(cache::path_with_suffix(repo, ".staging-tmp-" + kRev)); },
      origin / "hub" / cache::hub_repo_dir_name("org/copied") / "snapshots" / kRev, repo / "snapshots" / kRev);
}

TEST(StageResume, PlanFetchFromPacedPeerKilledMidFile) {
  test::ServedFiles peer;
  fs::create_directories(fs::path(peer.served) / "w");
  const auto a = peer.add_file("w/part-1.bin", 6 * MiB, 1);
  const auto b = peer.add_file("w/part-2.bin", 6 * MiB, 2);
  peer.peer->set_faults({{"*", {{"rate", 4 * MiB}}}});
  test::TempDir dir;
  const auto manifest = write_manifest(dir.path, std::nullopt);
  Json files = Json::array();
  for (const auto& [rel, path] : {std::pair{"w/part-1.bin", a}, std::pair{"w/part-2.bin", b}}) {
    files.push_back({{"relPath", rel},
                     {"sizeBytes", 6 * MiB},
                     {"integrity", {{"algorithm", "sha256"}, {"digest", test::sha256sum_of(path)}}},
                     {"sources", {{{"kind", "peer"}, {"baseUrl", peer.peer->url("")}, {"grant", "g"}, {"source", "node-b"}}}}});
  }
  // One connection: each file comes as one stream, so what is on disk is its length.
  const Json desc = {{"manifest", manifest.string()},
                     {"model", {{"hfRepo", "org/planned"}, {"source", "hf"}, {"downloadable", true}, {"revision", kRev}}},
                     {"sourcePlan", {{"files", files}}},
                     {"maxConnections", 1}};
  const auto args = std::vector<std::string>{driver_bin(), write_description(dir.path, desc).string()};
  const fs::path hub = dir.path / "cache" / "hub";
  const fs::path staging = hub / ".staging-tmp" / cache::hub_repo_dir_name("org/planned") / kRev;
  ASSERT_TRUE(kill_mid_transfer(args));
  const std::uint64_t left = staged_bytes(staging);
  ASSERT_GT(left, 0u);
  ASSERT_LT(left, 12 * MiB);
  peer.peer->set_faults(Json::object());
  auto rerun = test::run_process(args, driver_options());
  ASSERT_EQ(rerun.exit_code, 0) << rerun.out << rerun.err;
  EXPECT_EQ(first_reported_resumed(rerun.out), std::optional<std::uint64_t>(left)) << rerun.out;
  expect_same_files(peer.served, hub / cache::hub_repo_dir_name("org/planned") / "snapshots" / kRev);
}

// The NFS fetch runs inside the server's network namespace (`ip netns exec` runs
// the driver itself, so the kill reaches it).
TEST(StageResume, NfsWholeRepositoryFetchKilledMidFile) {
  GPUZ_REQUIRE_SERVICE(svc, "nfs");
  const std::string sub = fmt::format("stage-resume-{}", ::getpid());
  const fs::path exported = fs::path(svc.get("NFS_EXPORT")) / sub;
  struct Cleanup {
    fs::path p;
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(p, ec);
    }
  } cleanup{exported};
  make_origin_repo(exported, "org/fetched", 12 * MiB);
  test::TempDir dir;
  const auto manifest = write_manifest(dir.path, SharedOrigin(test::nfs_service_origin(svc, sub)));
  const Json desc = {{"manifest", manifest.string()},
                     {"model", {{"hfRepo", "org/fetched"}, {"source", "hf"}, {"downloadable", true}}},
                     {"rateBytesPerSec", 4 * MiB}};
  const auto args = std::vector<std::string>{"ip", "netns", "exec", svc.get("NFS_NETNS"), driver_bin(),
                                             write_description(dir.path, desc).string()};
  const fs::path repo = dir.path / "cache" / "hub" / cache::hub_repo_dir_name("org/fetched");
  kill_and_resume(
      args, [&] { return staged_bytes(cache::path_with_suffix(repo, ".staging-tmp")); },
      exported / "hub" / cache::hub_repo_dir_name("org/fetched") / "snapshots" / kRev, repo / "snapshots" / kRev);
}

// A staging from a plan that spreads its files over two peers: the snapshot holds
// every file equal by sha256sum, refs/main names the revision and the ownership
// marker says the content came from peers.
TEST(StageDriver, TwoPeerPlanStagesSnapshotRefsAndMarker) {
  test::ServedFiles near, far;
  fs::create_directories(fs::path(near.served) / "w");
  fs::create_directories(fs::path(far.served) / "w");
  std::vector<std::pair<std::string, std::string>> planned;  // relPath, served copy
  planned.emplace_back("config.json", near.add_file("config.json", 700, 11));
  planned.emplace_back("w/model-1.bin", near.add_file("w/model-1.bin", 3 * MiB + 5, 12));
  planned.emplace_back("w/model-2.bin", far.add_file("w/model-2.bin", 2 * MiB, 13));
  planned.emplace_back("tokenizer.json", far.add_file("tokenizer.json", 4096, 14));
  test::TempDir dir;
  const auto manifest = write_manifest(dir.path, std::nullopt);
  Json files = Json::array();
  for (const auto& [rel, path] : planned) {
    const bool on_near = path.rfind(near.served, 0) == 0;
    const auto& peer = on_near ? near : far;
    files.push_back({{"relPath", rel},
                     {"sizeBytes", fs::file_size(path)},
                     {"integrity", {{"algorithm", "sha256"}, {"digest", test::sha256sum_of(path)}}},
                     {"sources",
                      {{{"kind", "peer"},
                        {"baseUrl", peer.peer->url("")},
                        {"grant", on_near ? "grant-near" : "grant-far"},
                        {"source", on_near ? "node-near" : "node-far"}}}}});
  }
  const Json desc = {{"manifest", manifest.string()},
                     {"model", {{"hfRepo", "org/two-peers"}, {"source", "hf"}, {"downloadable", true}, {"revision", kRev}}},
                     {"sourcePlan", {{"files", files}}}};
  auto run = test::run_process({driver_bin(), write_description(dir.path, desc).string()}, driver_options());
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
  const fs::path repo = dir.path / "cache" / "hub" / cache::hub_repo_dir_name("org/two-peers");
  EXPECT_EQ(test::slurp(repo / "refs" / "main"), kRev);
  for (const auto& [rel, path] : planned) {
    EXPECT_EQ(test::sha256sum_of((repo / "snapshots" / kRev / rel).string()), test::sha256sum_of(path)) << rel;
  }
  const auto marker = Json::parse(test::slurp(cache::repo_lock_path(repo)), nullptr, false);
  ASSERT_TRUE(marker.is_object()) << test::slurp(cache::repo_lock_path(repo));
  EXPECT_EQ(marker.value("source", ""), "peer");
  EXPECT_EQ(marker.value("repo", ""), "org/two-peers");
  EXPECT_EQ(marker.value("revision", ""), kRev);
  EXPECT_FALSE(near.peer->requests().empty());
  EXPECT_FALSE(far.peer->requests().empty());
}

}  // namespace
}  // namespace gpuz::fetch
