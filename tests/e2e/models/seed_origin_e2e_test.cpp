// A connected daemon seeds a model of its primary cache onto nfs-ganesha when the
// test controller asks, and answers "already present" the second time; a daemon
// killed in the middle of the upload leaves its staging directory, and the next
// one finishes from there, trusting only the files a COMMIT confirmed. The daemons and the controller run in the network
// namespace of the origin they talk to.
#include "support/standins/hub_fixture.hpp"
#include "support/process/e2e_daemon.hpp"
#include "support/process/process.hpp"
#include "support/process/services.hpp"
#include "support/controller/test_controller.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

using namespace gpuz;
using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const std::string kSeedRev = "e2e0e2e0e2e0e2e0e2e0e2e0e2e0e2e0e2e0e2e0";
constexpr std::uint64_t kMiB = 1 << 20;

std::map<std::string, Json> responses(const test::TestController& ctl) {
  return test::command_responses(test::received_frames(ctl));
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// A node root with "org/m" in its primary cache and a manifest whose shared origin
// is a folder of its own on the ganesha export, seeded at `mibps`. With an
// `account`, the folder belongs to that user and group, and the manifest names
// them as the origin's uid and gid (the way to an export owned by a service
// account, or one that squashes root); without, the node calls as root.
struct SeedNode {
  std::string root;
  fs::path repo;
  std::string subpath;
  fs::path origin;  // the origin folder as the server's file system holds it
  std::string display;

  SeedNode(const test::TestService& svc, const std::string& name, std::uint64_t mibps,
           std::optional<std::uint32_t> account = std::nullopt) {
    root = test::make_temp_dir();
    repo = fs::path(root) / "cache" / "hub" / "models--org--m";
    test::write_text(repo / "refs" / "main", kSeedRev);
    subpath = fmt::format("{}-{}", name, ::getpid());
    origin = fs::path(svc.get("NFS_EXPORT")) / subpath;
    fs::create_directories(origin);
    if (account && ::chown(origin.c_str(), *account, *account) != 0) {
      ADD_FAILURE() << "chown " << origin << ": " << std::strerror(errno);
    }
    display = fmt::format("nfs://127.0.0.1/{}/{}", svc.get("NFS_EXPORT").substr(1), subpath);
    Json manifest = test::node_manifest(root, root + "/cache");
    manifest["sharedOrigin"] = {{"kind", "nfs"}, {"host", "127.0.0.1"}, {"export", svc.get("NFS_EXPORT")},
                                {"subpath", subpath}, {"nfsPort", 2049}, {"mountPort", 20048}};
    if (account) {
      manifest["sharedOrigin"]["uid"] = *account;
      manifest["sharedOrigin"]["gid"] = *account;
    }
    manifest["peerServe"] = {{"aggregateMiBps", mibps}};
    test::write_node_manifest(root, manifest);
  }
  ~SeedNode() {
    std::error_code ec;
    fs::remove_all(origin, ec);
    fs::remove_all(root, ec);
  }

  std::map<std::string, std::string> env() const { return {{"HF_HOME", root + "/hf-home"}}; }
  fs::path hub() const { return origin / "hub"; }
};

Json seeded_answer(const SeedNode& node) {
  return {{"seeded", true}, {"hfRepo", "org/m"}, {"revision", kSeedRev}, {"originPath", node.display}};
}

// The published repository holds the local tree: the same link targets, and files
// equal by cmp.
void expect_published_equals_local(const SeedNode& node) {
  const fs::path published = node.hub() / "models--org--m";
  int files = 0;
  for (auto it = fs::recursive_directory_iterator(node.repo); it != fs::recursive_directory_iterator(); ++it) {
    const fs::path there = published / it->path().lexically_relative(node.repo);
    const auto status = fs::symlink_status(it->path());
    if (fs::is_symlink(status)) {
      std::error_code ec;
      const auto target = fs::read_symlink(there, ec);
      EXPECT_FALSE(ec) << there << ": " << ec.message();
      EXPECT_EQ(target, fs::read_symlink(it->path())) << there;
    } else if (fs::is_regular_file(status)) {
      test::ProcessOptions po;
      po.own_netns = false;
      EXPECT_EQ(test::run_process({"cmp", it->path().string(), there.string()}, po).exit_code, 0) << there;
      ++files;
    }
  }
  EXPECT_GT(files, 0);
  const std::string record = read_file(node.hub() / "models--org--m.gpuz.lock");
  EXPECT_NE(record.find(R"("source":"seed")"), std::string::npos) << record;
}

// Every folder and file the seed made on the origin, the hub included, is of
// `owner` and readable to every account that reads the origin: folders 0755,
// files 0644 (links are what they point to).
void expect_published_readable_to_all(const SeedNode& node, std::uint32_t owner) {
  std::vector<fs::path> made = {node.hub()};
  for (auto it = fs::recursive_directory_iterator(node.hub()); it != fs::recursive_directory_iterator(); ++it) {
    made.push_back(it->path());
  }
  int folders = 0, files = 0;
  for (const auto& p : made) {
    struct stat st {};
    ASSERT_EQ(::lstat(p.c_str(), &st), 0) << p;
    if (S_ISLNK(st.st_mode)) continue;
    const bool folder = S_ISDIR(st.st_mode);
    (folder ? folders : files) += 1;
    EXPECT_EQ(fmt::format("{:o}", st.st_mode & 07777), folder ? "755" : "644") << p;
    EXPECT_EQ(st.st_uid, owner) << p;
    EXPECT_EQ(st.st_gid, owner) << p;
  }
  EXPECT_GT(folders, 3);  // the hub, the repository, blobs, snapshots, ...
  EXPECT_GT(files, 2);    // the blobs, refs/main, the ownership marker
}

// As root, and as a service account that owns the origin's folder (an origin
// reached as root only through its uid and gid): the seed publishes a tree every
// reader of the origin can read.
TEST(SeedOriginDaemon, SeedsAModelOntoTheNfsOriginAndFindsItThereTheSecondTime) {
  GPUZ_REQUIRE_SERVICE(svc, "nfs");
  struct Row {
    const char* who;
    std::optional<std::uint32_t> account;
  };
  for (const Row& row : {Row{"root", std::nullopt}, Row{"service account", 1000}}) {
    SCOPED_TRACE(row.who);
    SeedNode node(svc, row.account ? "seed-e2e-account" : "seed-e2e", 1000, row.account);
    test::add_linked_file(node.repo, kSeedRev, "config.json", "{\"model_type\":\"m\"}");
    test::add_linked_file(node.repo, kSeedRev, "model.bin", std::string(3 << 20, 'w'));

    test::TestControllerOptions o;
    o.netns = svc.get("NFS_NETNS");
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
    test::enroll_and_run_daemon(ctl, node.root, "seed-e2e", node.env(), {"GPUZ_CACHE_HOST_PATH"}, daemon);
    ASSERT_TRUE(daemon);
    const auto until = std::chrono::steady_clock::now() + 180s;
    while (std::chrono::steady_clock::now() < until && responses(ctl).size() < 2 && !daemon->wait(0)) {
      std::this_thread::sleep_for(200ms);
    }
    auto r = responses(ctl);
    ASSERT_EQ(r.size(), 2u) << daemon->err() << ctl.log();
    EXPECT_EQ(r["first"]["data"].dump(), seeded_answer(node).dump()) << r["first"].dump();
    EXPECT_EQ(r["again"]["data"].dump(),
              Json({{"seeded", false}, {"reason", "already present in the shared origin"}, {"hfRepo", "org/m"}}).dump())
        << r["again"].dump();
    expect_published_equals_local(node);
    expect_published_readable_to_all(node, row.account.value_or(0));
    daemon.reset();
  }
}

// One staged file as the server's file system shows it.
struct StagedFile {
  std::uint64_t size = 0;
  ino_t inode = 0;
  std::int64_t mtime_ns = 0;
};

std::optional<StagedFile> staged_file(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  return StagedFile{static_cast<std::uint64_t>(st.st_size), st.st_ino,
                    static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

// The file offsets at which the process `pid` holds `file` open, read from
// /proc: a resumed upload reads the local file from where the origin's copy ends.
std::vector<std::uint64_t> open_offsets(int pid, const fs::path& file) {
  std::vector<std::uint64_t> out;
  const fs::path fds = fmt::format("/proc/{}/fd", pid);
  std::error_code ec;
  for (auto it = fs::directory_iterator(fds, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code link_ec;
    if (fs::read_symlink(it->path(), link_ec) != file) continue;
    std::ifstream info(fmt::format("/proc/{}/fdinfo/{}", pid, it->path().filename().string()));
    std::string key;
    std::uint64_t pos = 0;
    if (info >> key >> pos && key == "pos:") out.push_back(pos);
  }
  return out;
}

TEST(SeedOriginDaemon, ADaemonKilledMidUploadLeavesItsStagingDirAndTheNextOneFinishesFromThere) {
  GPUZ_REQUIRE_SERVICE(svc, "nfs");
  // 2 MiB/s: every chunk of the upload (at most 1 MiB) waits for its slot, so the
  // staging directory passes through partly written states the test can see.
  SeedNode node(svc, "seed-kill-e2e", 2);
  test::add_linked_file(node.repo, kSeedRev, "config.json", "{\"model_type\":\"m\"}");
  test::add_linked_file(node.repo, kSeedRev, "model-00001.bin", std::string(8 * kMiB, 'a'));
  test::add_linked_file(node.repo, kSeedRev, "model-00002.bin", std::string(8 * kMiB, 'b'));
  std::map<std::string, std::uint64_t> blobs;  // local blob name → size
  for (const auto& e : fs::directory_iterator(node.repo / "blobs")) blobs[e.path().filename()] = e.file_size();

  test::TestControllerOptions o;
  o.netns = svc.get("NFS_NETNS");
  o.config["ws_sessions"] = Json::array({
      Json::array({
          {{"expect_frames", 1}},
          test::command_step("cmd:seed_model_to_origin", "killed", {{"hfRepo", "org/m"}}),
          {{"hold", true}},
      }),
      Json::array({
          {{"expect_frames", 1}},
          test::command_step("cmd:seed_model_to_origin", "resumed", {{"hfRepo", "org/m"}}),
          {{"await_response", "resumed"}, {"timeout_s", 120}},
          {{"hold", true}},
      }),
  });
  test::TestController ctl(o);
  std::unique_ptr<test::Daemon> daemon;
  test::enroll_and_run_daemon(ctl, node.root, "seed-kill-e2e", node.env(), {"GPUZ_CACHE_HOST_PATH"}, daemon);
  ASSERT_TRUE(daemon);

  // Killed once one file stands whole in the staging directory, named by its list
  // of the files a COMMIT confirmed, and another is partly written, at least two
  // chunks in and at least three short of its end: the next daemon then has a file
  // to skip and one to send.
  const std::string staging_name = "models--org--m.staging-tmp-" + kSeedRev;
  const fs::path staged_blobs = node.hub() / staging_name / "blobs";
  std::map<std::string, StagedFile> at_kill;
  std::set<std::string> confirmed;
  std::string partial;
  const auto kill_until = std::chrono::steady_clock::now() + 120s;
  while (std::chrono::steady_clock::now() < kill_until && !daemon->wait(0)) {
    at_kill.clear();
    confirmed.clear();
    partial.clear();
    const std::string list = read_file(node.hub() / staging_name / ".gpuz-staging-confirmed");
    for (const auto& [name, size] : blobs) {
      const auto f = staged_file(staged_blobs / name);
      if (!f) continue;
      at_kill[name] = *f;
      const bool listed = list.find("\"blobs/" + name + "\"\n") != std::string::npos;
      if (listed && f->size == size) confirmed.insert(name);
      if (f->size >= 2 * kMiB && f->size + 3 * kMiB <= size) partial = name;
    }
    if (!confirmed.empty() && !partial.empty()) break;
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(!confirmed.empty() && !partial.empty()) << "the staging directory never held a partly uploaded tree\n"
                                                      << daemon->err() << ctl.log();
  daemon->signal(SIGKILL);
  ASSERT_TRUE(daemon->wait(10000).has_value());
  EXPECT_TRUE(responses(ctl).empty()) << "the killed daemon answered";

  // What the killed daemon leaves: its staging directory naming the revision, and
  // nothing published.
  EXPECT_EQ(read_file(node.hub() / staging_name / ".gpuz-staging-revision"), kSeedRev);
  EXPECT_FALSE(fs::exists(node.hub() / "models--org--m"));

  daemon.reset();
  test::run_enrolled_daemon(ctl, node.root, "seed-kill-e2e", node.env(), {"GPUZ_CACHE_HOST_PATH"}, daemon);
  ASSERT_TRUE(daemon);
  const fs::path partial_local = fs::canonical(node.repo / "blobs" / partial);
  std::vector<std::uint64_t> offsets;  // each time the new daemon was seen holding the partial file open
  const auto until = std::chrono::steady_clock::now() + 180s;
  // The file offsets are looked at often, the controller's record (a growing log)
  // every 20th time.
  for (int i = 0; std::chrono::steady_clock::now() < until && !daemon->wait(0); ++i) {
    if (i % 20 == 0 && !responses(ctl).empty()) break;
    for (auto pos : open_offsets(daemon->pid(), partial_local)) offsets.push_back(pos);
    std::this_thread::sleep_for(5ms);
  }
  auto r = responses(ctl);
  ASSERT_EQ(r.size(), 1u) << daemon->err() << ctl.log();
  EXPECT_EQ(r["resumed"]["data"].dump(), seeded_answer(node).dump()) << r["resumed"].dump();

  // Files a COMMIT had confirmed were not written again; the partly written one
  // was (nothing confirmed what the server kept of it), and the new daemon did
  // read its local file.
  const fs::path published_blobs = node.hub() / "models--org--m" / "blobs";
  for (const auto& [name, before] : at_kill) {
    const auto after = staged_file(published_blobs / name);
    ASSERT_TRUE(after) << name;
    if (confirmed.contains(name)) {
      EXPECT_EQ(after->inode, before.inode) << name << " was made anew";
      EXPECT_EQ(after->mtime_ns, before.mtime_ns) << name << " was written again";
    }
  }
  EXPECT_NE(staged_file(published_blobs / partial)->mtime_ns, at_kill[partial].mtime_ns)
      << partial << " was not written again";
  ASSERT_FALSE(offsets.empty()) << "the new daemon was never seen reading " << partial_local;

  expect_published_equals_local(node);
  for (const auto& e : fs::directory_iterator(node.hub())) {
    EXPECT_EQ(e.path().filename().string().find(".staging-tmp-"), std::string::npos) << e.path() << " was left";
  }
  daemon.reset();
}

}  // namespace
