// Seeding a cached model onto the shared origin: the command against nfs-ganesha
// (directly and through the fault server as a misbehaving proxy), a mounted-path
// origin and the scripted fault server, and the tree upload and
// removal underneath it. The bodies run in a child that joined the ganesha's
// network namespace; the export folder is read and prepared directly on disk.
#include "fetch/seed.hpp"

#include "support/standins/hub_fixture.hpp"
#include "cache/layout.hpp"
#include "cache/origin/nfs/seed.hpp"
#include "modules/staging.hpp"
#include "support/co_test.hpp"
#include "support/log_capture.hpp"
#include "support/modules/module_fixture.hpp"
#include "support/process/process.hpp"
#include "support/standins/nfs_fault_server.hpp"
#include "support/process/process.hpp"
#include "support/scoped.hpp"
#include "support/process/services.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <functional>
#include <thread>

namespace gpuz::modules::staging {
namespace {

namespace fs = std::filesystem;
namespace nfs = cache::nfs;
using namespace std::chrono_literals;

const std::string kRevA = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
const std::string kRevB = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";
const std::string kDir = "models--org--m";

TEST(SeedModel, AgainstGaneshaAPathOriginAndTheFaultServer) {
  GPUZ_REQUIRE_SERVICE(svc, "nfs");
  test::expect_disabled_tests_pass_in_netns(svc.get("NFS_NETNS"), "SeedInside.DISABLED_*");
}

std::string file_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return std::move(out).str();
}

std::string pattern(std::size_t n, char seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + (i * 7 + i / 4096) % 61);
  return s;
}

// A hub repository at `revision`: refs/main, two linked files (one nested).
void make_repo(const fs::path& repo, const std::string& revision, const std::string& big) {
  test::write_text(repo / "refs" / "main", revision);
  test::add_linked_file(repo, revision, "config.json", "{\"model_type\":\"m\"}");
  test::add_linked_file(repo, revision, "weights/model.bin", big);
}

// Every regular file and link below `dir` (relative path → content or "-> target").
std::map<std::string, std::string> tree_of(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    const auto rel = it->path().lexically_relative(dir).string();
    if (it->is_symlink()) {
      out[rel] = "-> " + fs::read_symlink(it->path()).string();
    } else if (it->is_regular_file()) {
      out[rel] = file_text(it->path());
    }
  }
  return out;
}

class SeedInside : public ::testing::Test {
 protected:
  void SetUp() override {
    svc_ = test::test_service("nfs");
    ASSERT_TRUE(svc_.ok()) << svc_.failure;
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    name_ = fmt::format("s{}-{}", ::getpid(), info->name());
    export_dir_ = fs::path(svc_.get("NFS_EXPORT"));
    timings_.mount_attempt = 3s;
    timings_.call = 5s;
    timings_.close = 1s;
    timings_.portmapper_port = 9;  // both ports are given
    options_.timings = timings_;
  }
  void TearDown() override {
    std::error_code ec;
    for (const auto& d : made_) fs::remove_all(d, ec);
  }
  // A folder of its own below the export, reached as the origin's subpath.
  fs::path origin_dir(const std::string& tag) {
    fs::path d = export_dir_ / (name_ + "-" + tag);
    fs::create_directories(d);
    made_.push_back(d);
    return d;
  }
  std::string nfs_origin_json(const std::string& subpath, std::uint16_t port = 2049, std::uint16_t mount = 20048,
                              const std::string& export_path = "") const {
    return fmt::format(R"({{"kind":"nfs","host":"127.0.0.1","export":"{}","subpath":"{}","nfsPort":{},"mountPort":{}}})",
                       export_path.empty() ? svc_.get("NFS_EXPORT") : export_path, subpath, port, mount);
  }
  static std::string path_origin_json(const fs::path& p) {
    return fmt::format(R"({{"kind":"path","hostPath":"{}"}})", p.string());
  }
  // A context whose manifest names the local cache and the origin.
  std::shared_ptr<const ModuleContext> context(test::ContextFixture& f, const std::string& origin_json,
                                               std::uint32_t mibps = 1000) {
    test::write_text(tmp_.path / "manifest.json",
                     fmt::format(R"({{"schemaVersion":2,"image":"","dataRoot":"/data","cacheDisks":[{{"hostPath":"{}"}}],)"
                                 R"("sharedOrigin":{},"peerServe":{{"aggregateMiBps":{}}}}})",
                                 cache_root().string(), origin_json, mibps));
    ModuleContext c = *f.ctx;
    c.config.paths.manifest_path = tmp_.path / "manifest.json";
    return std::make_shared<const ModuleContext>(std::move(c));
  }
  fs::path cache_root() const { return tmp_.path / "cache"; }
  fs::path local_repo() const { return cache_root() / "hub" / kDir; }
  std::string seed(const ModuleContext& ctx, Json payload) {
    auto r = block_on(fetch::seed_model_to_origin(std::move(payload), ctx, options_));
    return r ? r.value().dump() : r.error().display();
  }

  test::TestService svc_;
  std::string name_;
  fs::path export_dir_;
  nfs::OriginTimings timings_;
  fetch::SeedOptions options_;
  test::TempDir tmp_;
  std::vector<fs::path> made_;
};

TEST_F(SeedInside, DISABLED_EdgeCases) {
  const std::string big = pattern(300000, 'a');
  make_repo(local_repo(), kRevA, big);
  const std::uint64_t needed = cache::tree_size_bytes(local_repo());

  struct Row {
    std::string what;
    std::function<std::string()> origin;  // prepares the origin, gives its manifest JSON
    Json payload;
    std::string expect;  // a final "*" matches any rest
    std::function<void()> after = [] {};
    std::optional<std::string> local_revision = std::nullopt;  // moves the local repository to it
  };
  std::unique_ptr<test::NfsFaultServer> fault;
  std::unique_ptr<test::LogCapture> logs;
  const std::vector<Row> rows = {
      {"blank hfRepo", [&] { return nfs_origin_json(origin_dir("blank").filename()); }, Json{{"hfRepo", "   "}},
       "bad payload: hfRepo is required"},
      {"wrong type", [&] { return nfs_origin_json(origin_dir("type").filename()); }, Json(5),
       "bad payload: invalid type: integer `5`, expected struct SeedModelPayload"},
      {"array of two", [&] { return nfs_origin_json(origin_dir("arr").filename()); }, Json::array({"org/m", "x"}),
       "bad payload: invalid length 2*"},
      {"already present at another revision, nothing uploaded",
       [&] {
         auto d = origin_dir("present");
         make_repo(d / "hub" / kDir, kRevB, "other");
         return nfs_origin_json(d.filename());
       },
       Json{{"hfRepo", " org/m "}}, R"({"seeded":false,"reason":"already present in the shared origin","hfRepo":"org/m"})",
       [&] { EXPECT_FALSE(fs::exists(export_dir_ / (name_ + "-present") / "hub" / (kDir + ".staging-tmp-" + kRevA))); }},
      {"revision refused without a manifest", [&] { return nfs_origin_json(origin_dir("rev").filename()); },
       Json{{"hfRepo", "org/m"}, {"revision", kRevB}},
       fmt::format("Refusing to publish \"org/m\": this node holds revision {} but {} was requested.", kRevA, kRevB)},
      {"no local copy", [&] { return nfs_origin_json(origin_dir("nolocal").filename()); },
       Json{{"hfRepo", "org/other"}}, "This node does not hold a complete copy of \"org/other\"."},
      {"FSSTAT one byte short",
       [&] {
         fault = std::make_unique<test::NfsFaultServer>(
             std::vector<std::string>{"--abytes", std::to_string(needed - 1)});
         return nfs_origin_json("", fault->port(), fault->port(), "/export");
       },
       Json{{"hfRepo", "org/m"}},
       fmt::format("The shared origin \"nfs://127.0.0.1/export\" has {} bytes free but \"org/m\" needs {}.", needed - 1,
                   needed)},
      {"main names a missing snapshot: three attempts, the wrapped conflict",
       [&] {
         auto d = origin_dir("conflict");
         test::write_text(d / "hub" / kDir / "refs" / "main", kRevB);
         return nfs_origin_json(d.filename());
       },
       Json{{"hfRepo", "org/m"}},
       fmt::format("nfs origin: seed failed after 3 attempts: nfs origin: publish conflict — {} already holds revision {}",
                   kDir, kRevB),
       [&] {
         EXPECT_EQ(logs->count({"nfs origin: seed interrupted; resuming from the remote staging dir", "publish conflict"}),
                   2u)
             << logs->text();
       }},
      {"unwritable path origin",
       [&] {
         test::write_text(tmp_.path / "a-file", "x");
         return path_origin_json(tmp_.path / "a-file" / "origin");
       },
       Json{{"hfRepo", "org/m"}},
       fmt::format("The shared cache origin \"{}\" is not writable by this node.", (tmp_.path / "a-file" / "origin").string())},
      {"an NFS origin that refuses the mount is not writable",
       [&] {
         fault = std::make_unique<test::NfsFaultServer>(std::vector<std::string>{"--refuse-mount"});
         return nfs_origin_json("", fault->port(), fault->port(), "/export");
       },
       Json{{"hfRepo", "org/m"}}, "The shared cache origin \"nfs://127.0.0.1/export\" is not writable by this node."},
      {"a path origin whose hub cannot be created",
       [&] {
         fs::create_directories(tmp_.path / "porigin");
         test::write_text(tmp_.path / "porigin" / "hub", "not a directory");
         return path_origin_json(tmp_.path / "porigin");
       },
       Json{{"hfRepo", "org/m"}}, "create shared origin hub: *"},
      {"a file at the staging name",
       [&] {
         auto d = origin_dir("exist");
         test::write_text(d / "hub" / (kDir + ".staging-tmp-" + kRevA), "a file");
         return nfs_origin_json(d.filename());
       },
       Json{{"hfRepo", "org/m"}},
       fmt::format("nfs origin: seed failed after 3 attempts: nfs origin mkdir {}.staging-tmp-{}: NFS3ERR_EXIST", kDir,
                   kRevA)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    logs.reset();  // one capture at a time
    logs = std::make_unique<test::LogCapture>();
    test::ContextFixture f;
    auto ctx = context(f, row.origin());
    const std::string got = seed(*ctx, row.payload);
    if (row.expect.ends_with("*")) {
      EXPECT_TRUE(got.starts_with(row.expect.substr(0, row.expect.size() - 1))) << got;
    } else {
      EXPECT_EQ(got, row.expect);
    }
    row.after();
    fault.reset();
  }
}

// A path origin is published by the cache copy, with the marker beside it.
TEST_F(SeedInside, DISABLED_APathOriginGetsTheCopyAndTheMarker) {
  make_repo(local_repo(), kRevA, pattern(100000, 'p'));
  test::ContextFixture f;
  const fs::path origin = tmp_.path / "path-origin";
  fs::create_directories(origin);
  auto ctx = context(f, path_origin_json(origin), 0);
  EXPECT_EQ(seed(*ctx, Json{{"hfRepo", "org/m"}}),
            fmt::format(R"({{"seeded":true,"hfRepo":"org/m","revision":"{}","originPath":"{}"}})", kRevA,
                        origin.string()));
  EXPECT_EQ(tree_of(origin / "hub" / kDir), tree_of(local_repo()));
  EXPECT_NE(file_text(origin / "hub" / (kDir + ".gpuz.lock")).find(R"("source":"seed")"), std::string::npos);
}

// Resume by a later command: a staged file its staging directory's list of
// confirmed files names at the local size is kept as it stands (its content is not
// compared); a listed one of another size, and every file the list does not name
// whatever its size (a server may have lost what no COMMIT confirmed), go up again
// from their start. A line cut off at the list's end names nothing. Then the
// RENAME, the marker, and "already present" on the second run.
TEST_F(SeedInside, DISABLED_ResumesIntoItsStagingDirectory) {
  const std::string big = pattern((20 << 20) + 12345, 'b');
  const std::string small = pattern(1000, 's');
  const std::string mid = pattern(5000, 'm');
  const std::string tail = pattern(3000, 't');
  make_repo(local_repo(), kRevA, big);
  test::add_linked_file(local_repo(), kRevA, "small.txt", small);
  test::add_linked_file(local_repo(), kRevA, "mid.txt", mid);
  test::add_linked_file(local_repo(), kRevA, "tail.txt", tail);
  const fs::path origin = origin_dir("resume");
  const fs::path staging = origin / "hub" / (kDir + ".staging-tmp-" + kRevA);
  test::write_text(staging / ".gpuz-staging-revision", kRevA + "\n");
  const std::string big_blob = "blobs/" + test::sha256_hex(big);
  const std::string small_blob = "blobs/" + test::sha256_hex(small);
  const std::string mid_blob = "blobs/" + test::sha256_hex(mid);
  const std::string tail_blob = "blobs/" + test::sha256_hex(tail);
  const std::string kept(small.size(), 'K');
  test::write_text(staging / big_blob, std::string(18 << 20, 'X'));    // short, not listed
  test::write_text(staging / small_blob, kept);                        // whole, listed
  test::write_text(staging / mid_blob, std::string(mid.size(), 'Z'));  // whole, named only by a cut-off line
  test::write_text(staging / tail_blob, tail + "a stale tail");        // longer, listed
  test::write_text(staging / ".gpuz-staging-confirmed",
                   fmt::format("\"{}\"\n\"{}\"\n\"{}", small_blob, tail_blob, mid_blob));

  test::ContextFixture f;
  auto ctx = context(f, nfs_origin_json(origin.filename()));
  const std::string display = fmt::format("nfs://127.0.0.1/{}/{}", svc_.get("NFS_EXPORT").substr(1), origin.filename().string());
  EXPECT_EQ(seed(*ctx, Json{{"hfRepo", "org/m"}}),
            fmt::format(R"({{"seeded":true,"hfRepo":"org/m","revision":"{}","originPath":"{}"}})", kRevA, display));

  const fs::path published = origin / "hub" / kDir;
  EXPECT_FALSE(fs::exists(staging));
  EXPECT_FALSE(fs::exists(published / ".gpuz-staging-revision"));
  EXPECT_FALSE(fs::exists(published / ".gpuz-staging-confirmed"));
  EXPECT_TRUE(file_text(published / big_blob) == big) << "the unconfirmed short file was not written again whole";
  EXPECT_EQ(file_text(published / small_blob), kept) << "a confirmed file was sent again";
  EXPECT_EQ(file_text(published / mid_blob), mid);
  EXPECT_EQ(file_text(published / tail_blob), tail);
  auto local = tree_of(local_repo());
  auto remote = tree_of(published);
  local.erase(small_blob);
  remote.erase(small_blob);
  EXPECT_EQ(remote, local);  // link targets as given, contents equal
  const std::string marker = file_text(origin / "hub" / (kDir + ".gpuz.lock"));
  EXPECT_NE(marker.find(R"("source":"seed")"), std::string::npos) << marker;
  EXPECT_NE(marker.find(kRevA), std::string::npos) << marker;

  EXPECT_EQ(seed(*ctx, Json{{"hfRepo", "org/m"}}),
            R"({"seeded":false,"reason":"already present in the shared origin","hfRepo":"org/m"})");
}

TEST_F(SeedInside, DISABLED_AStagingDirectoryOfAnotherRevisionIsRebuilt) {
  make_repo(local_repo(), kRevA, pattern(5000, 'r'));
  const fs::path origin = origin_dir("rebuild");
  const fs::path staging = origin / "hub" / (kDir + ".staging-tmp-" + kRevA);
  test::write_text(staging / ".gpuz-staging-revision", kRevB);
  test::write_text(staging / "deep" / "leftover", "from another revision");
  fs::create_symlink("nowhere", staging / "dangling");
  test::ContextFixture f;
  auto ctx = context(f, nfs_origin_json(origin.filename()));
  EXPECT_TRUE(seed(*ctx, Json{{"hfRepo", "org/m"}}).starts_with(R"({"seeded":true)"));
  EXPECT_EQ(tree_of(origin / "hub" / kDir), tree_of(local_repo()));
  EXPECT_FALSE(fs::exists(staging));
}

// Another seeder publishes the same revision while ours uploads at 1 MiB/s: our
// RENAME fails, the same revision counts as success, our staging directory goes
// and the marker is written. The rate shows as a lower bound on the time taken.
TEST_F(SeedInside, DISABLED_ASecondSeederOfTheSameRevisionPublishingFirst) {
  const std::string big = pattern(3 << 20, 'c');
  make_repo(local_repo(), kRevA, big);
  const fs::path origin = origin_dir("race");
  const fs::path staging = origin / "hub" / (kDir + ".staging-tmp-" + kRevA);
  test::ContextFixture f;
  auto ctx = context(f, nfs_origin_json(origin.filename()), 0);  // 0 counts as 1 MiB/s

  std::atomic<bool> copied{false};
  std::thread other([&] {
    for (int i = 0; i < 400 && !fs::exists(staging / "blobs"); ++i) std::this_thread::sleep_for(25ms);
    std::error_code ec;
    fs::copy(local_repo(), origin / "hub" / kDir, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
    copied = !ec;
  });
  const auto started = std::chrono::steady_clock::now();
  const std::string got = seed(*ctx, Json{{"hfRepo", "org/m"}});
  const auto elapsed = std::chrono::steady_clock::now() - started;
  other.join();
  ASSERT_TRUE(copied);
  EXPECT_TRUE(got.starts_with(R"({"seeded":true)")) << got;
  EXPECT_FALSE(fs::exists(staging));
  EXPECT_NE(file_text(origin / "hub" / (kDir + ".gpuz.lock")).find(R"("source":"seed")"), std::string::npos);
  // 3 MiB at 1 MiB/s: whatever the first chunk, at least two seconds of pacing.
  EXPECT_GE(elapsed, 2s);
}

// The upload keeps several WRITEs in flight. A proxy in front of ganesha refuses
// (or cuts the connection at) one WRITE of the big file while WRITEs sent after it
// are carried out, then the seed is retried as the command retries it: what is
// published is the local tree byte for byte, or the seed fails and the next one
// completes it. The refusals are ordinary NFSv3 answers: JUKEBOX (try again
// later) and NOSPC (a full export that another writer then frees).
TEST_F(SeedInside, DISABLED_AWriteRefusedOrLostWhileLaterOnesLandLeavesNoHole) {
  constexpr std::uint64_t kMiB = 1 << 20;
  const std::string big = pattern(40 * kMiB, 'h');
  make_repo(local_repo(), kRevA, big);
  const std::string blob = "blobs/" + test::sha256_hex(big);
  auto local = tree_of(local_repo());
  local.erase(blob);
  options_.retry_pause = 10ms;
  struct Row {
    std::string what;
    std::uint64_t offset;  // of the WRITE that goes wrong
    std::vector<std::string> fault;
    std::size_t later;  // WRITEs sent after it that land first (0: not counted)
    std::string text;   // in the first attempt's failure
  };
  const std::string jukebox = "nfs origin write: NFS3ERR_JUKEBOX";
  const std::vector<Row> rows = {
      {"JUKEBOX mid-file", 14 * kMiB, {"--fault-after", "4"}, 4, jukebox},
      {"NOSPC mid-file", 20 * kMiB, {"--fault-after", "3", "--fault-status", "28"}, 3,
       "nfs origin write: NFS3ERR_NOSPC"},
      // The WRITE that brings the file to its size may be among the later ones.
      {"JUKEBOX next to the file's last WRITE", 38 * kMiB, {"--fault-after", "1", "--fault-idle", "0.3"}, 0,
       jukebox},
      {"connection cut mid-file", 14 * kMiB, {"--fault-after", "4", "--fault-drop"}, 4, "nfs origin write"},
      {"connection cut next to the file's last WRITE", 38 * kMiB,
       {"--fault-after", "1", "--fault-idle", "0.3", "--fault-drop"}, 0, "nfs origin write"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    std::vector<std::string> flags{"--proxy-nfs", "2049", "--proxy-mount", "20048", "--log-calls",
                                   "--fault-offset", std::to_string(row.offset)};
    flags.insert(flags.end(), row.fault.begin(), row.fault.end());
    test::NfsFaultServer proxy(flags);
    ASSERT_NE(proxy.port(), 0) << proxy.log();
    const fs::path origin = origin_dir(fmt::format("hole{}", &row - rows.data()));
    test::ContextFixture f;
    auto ctx = context(f, nfs_origin_json(origin.filename(), proxy.port(), proxy.port()));
    test::LogCapture logs;

    std::string got = seed(*ctx, Json{{"hfRepo", "org/m"}});
    // The fault showed, with the later WRITEs carried out before it.
    std::optional<nlohmann::json> fault;
    for (const auto& c : proxy.calls()) {
      if (c["proc"] == "FAULT") fault = c;
    }
    ASSERT_TRUE(fault) << got << "\n" << proxy.log();
    if (row.later > 0) EXPECT_GE((*fault)["later"].get<std::size_t>(), row.later) << proxy.log();
    EXPECT_GE(logs.count({"nfs origin: seed interrupted; resuming from the remote staging dir", row.text}), 1u)
        << logs.text();
    if (!got.starts_with(R"({"seeded":true)")) {
      EXPECT_TRUE(got.starts_with("nfs origin: seed failed after 3 attempts")) << got;
      got = seed(*ctx, Json{{"hfRepo", "org/m"}});
    }
    EXPECT_TRUE(got.starts_with(R"({"seeded":true)")) << got;
    const fs::path published = origin / "hub" / kDir;
    const std::string got_big = file_text(published / blob);
    ASSERT_EQ(got_big.size(), big.size());
    if (got_big != big) {
      std::size_t first = 0;
      while (got_big[first] == big[first]) ++first;
      ADD_FAILURE() << "the published blob differs from the local one from byte " << first << " (MiB "
                    << first / kMiB << ") on";
    }
    auto remote = tree_of(published);
    remote.erase(blob);
    EXPECT_EQ(remote, local);
  }
}

// A node that dies with a file taken UNSTABLE and not committed, and a server that
// then loses what it had not committed (the size kept) and restarts with another
// write verifier: the next seed command, which knows nothing of the first, publishes
// the local tree byte for byte. The proxy in front of ganesha holds the blob's
// COMMIT (or one of its WRITEs while later ones land) and then takes no more
// connections, so the first command ends as a killed node's would, with nothing
// sent after; the test then zeros the staged blob on the server's disk.
TEST_F(SeedInside, DISABLED_ANodeThatDiedBeforeItsCommitLeavesNoZerosToTheNextSeed) {
  constexpr std::uint64_t kMiB = 1 << 20;
  const std::string big = pattern(40 * kMiB, 'z');
  make_repo(local_repo(), kRevA, big);
  const std::string blob = "blobs/" + test::sha256_hex(big);
  options_.retry_pause = 10ms;
  struct Row {
    std::string what;
    std::vector<std::string> fault;
    bool whole;  // the staged blob stands at its full size after the first command
  };
  const std::vector<Row> rows = {
      {"the COMMIT after the blob's last WRITE never answered",
       {"--fault-commit", "--fault-offset", std::to_string(32 * kMiB)}, true},
      {"a WRITE never answered while later ones land: the blob left short",
       {"--fault-offset", std::to_string(24 * kMiB), "--fault-after", "4"}, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const fs::path origin = origin_dir(fmt::format("died{}", &row - rows.data()));
    const fs::path staged = origin / "hub" / (kDir + ".staging-tmp-" + kRevA) / blob;
    {
      std::vector<std::string> flags{"--proxy-nfs", "2049", "--proxy-mount", "20048", "--log-calls", "--fault-drop",
                                     "--fault-down"};
      flags.insert(flags.end(), row.fault.begin(), row.fault.end());
      test::NfsFaultServer proxy(flags);
      ASSERT_NE(proxy.port(), 0) << proxy.log();
      test::ContextFixture f;
      auto ctx = context(f, nfs_origin_json(origin.filename(), proxy.port(), proxy.port()));
      const std::string got = seed(*ctx, Json{{"hfRepo", "org/m"}});
      EXPECT_TRUE(got.starts_with("nfs origin: seed failed after 3 attempts")) << got;
      std::size_t faults = 0;
      for (const auto& c : proxy.calls()) faults += c["proc"] == "FAULT" ? 1 : 0;
      ASSERT_EQ(faults, 1u) << got << "\n" << proxy.log();
    }
    // The server loses what it took without a COMMIT, keeping the size.
    std::error_code ec;
    const auto size = fs::file_size(staged, ec);
    ASSERT_FALSE(ec) << staged << ": " << ec.message();
    if (row.whole) {
      ASSERT_EQ(size, big.size());
    } else {
      ASSERT_GT(size, nfs::kUploadReach);
      ASSERT_LT(size, big.size());
    }
    {
      std::fstream lose(staged, std::ios::in | std::ios::out | std::ios::binary);
      const std::string zeros(size, '\0');
      lose.write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
      ASSERT_TRUE(lose.good());
    }

    // It comes back with another write verifier; the next seed is a new command.
    test::NfsFaultServer restarted({"--proxy-nfs", "2049", "--proxy-mount", "20048", "--verifier-flip"});
    ASSERT_NE(restarted.port(), 0) << restarted.log();
    test::ContextFixture f;
    auto ctx = context(f, nfs_origin_json(origin.filename(), restarted.port(), restarted.port()));
    const std::string got = seed(*ctx, Json{{"hfRepo", "org/m"}});
    ASSERT_TRUE(got.starts_with(R"({"seeded":true)")) << got;
    const fs::path published = origin / "hub" / kDir;
    const std::string got_big = file_text(published / blob);
    ASSERT_EQ(got_big.size(), big.size());
    if (got_big != big) {
      std::size_t first = 0;
      while (got_big[first] == big[first]) ++first;
      ADD_FAILURE() << "the published blob differs from the local one from byte " << first << " (MiB "
                    << first / kMiB << ") on";
    }
    auto local = tree_of(local_repo());
    auto remote = tree_of(published);
    local.erase(blob);
    remote.erase(blob);
    EXPECT_EQ(remote, local);
  }
}

// The tree upload and removal directly on a session.
TEST_F(SeedInside, DISABLED_TreeUploadAndRemoval) {
  const fs::path origin = origin_dir("tree");
  SharedOriginNfs o;
  o.host = "127.0.0.1";
  o.export_ = svc_.get("NFS_EXPORT");
  o.subpath = origin.filename().string();
  o.nfsPort = 2049;
  o.mountPort = 20048;
  auto opened = block_on(nfs::open_origin_session(o, timings_));
  ASSERT_TRUE(opened.ok()) << opened.error();
  nfs::OriginSession s = std::move(opened).value();
  auto upload = [&](const fs::path& local) {
    auto r = block_on(nfs::seed_local_tree(s, local, s.root, nullptr, 0));
    return r ? std::string("ok") : r.error().text;
  };

  // 16 levels below the named directory go up whole; the 17th ends the upload
  // after its parent made that directory on the origin.
  const fs::path deep = tmp_.path / "deep";
  fs::path p = deep;
  for (int i = 1; i <= 16; ++i) p /= fmt::format("d{}", i);
  test::write_text(p / "leaf", "leaf");
  EXPECT_EQ(upload(deep), "ok");
  fs::path remote = origin;
  for (int i = 1; i <= 16; ++i) remote /= fmt::format("d{}", i);
  EXPECT_EQ(file_text(remote / "leaf"), "leaf");
  fs::create_directories(p / "d17");
  EXPECT_EQ(upload(deep), "nfs origin: local tree too deep");
  EXPECT_TRUE(fs::is_directory(remote / "d17"));

  // A name that is not UTF-8 arrives with U+FFFD; a FIFO is skipped unopened; a
  // link replaces the tree standing under its name; a directory meets a file.
  const fs::path odd = tmp_.path / "odd";
  test::write_text(odd / "bad\xffname", "x");
  ASSERT_EQ(::mkfifo((odd / "pipe").c_str(), 0600), 0);
  fs::create_symlink("../../target/with spaces", odd / "link");
  test::write_text(origin / "link" / "sub" / "f", "a tree in the way");
  EXPECT_EQ(upload(odd), "ok");
  EXPECT_EQ(file_text(origin / "bad\xef\xbf\xbdname"), "x");
  EXPECT_FALSE(fs::exists(origin / "pipe"));
  EXPECT_TRUE(fs::is_symlink(origin / "link"));
  EXPECT_EQ(fs::read_symlink(origin / "link").string(), "../../target/with spaces");

  const fs::path clash = tmp_.path / "clash";
  fs::create_directories(clash / "bad\xffname");
  EXPECT_EQ(upload(clash), "nfs origin mkdir bad\xef\xbf\xbdname: NFS3ERR_EXIST");

  // Removal: a missing name, a whole tree, a link whose target stays.
  test::write_text(origin / "keep", "kept");
  fs::create_symlink("keep", origin / "to-keep");
  auto remove = [&](const std::string& name) {
    auto r = block_on(nfs::remove_origin_tree(s, s.root, name));
    return r ? std::string("ok") : r.error();
  };
  EXPECT_EQ(remove("absent"), "ok");
  EXPECT_EQ(remove("d1"), "ok");
  EXPECT_FALSE(fs::exists(origin / "d1"));
  EXPECT_EQ(remove("to-keep"), "ok");
  EXPECT_FALSE(fs::is_symlink(origin / "to-keep"));
  EXPECT_EQ(file_text(origin / "keep"), "kept");
  block_on(nfs::close_origin_session(std::move(s)));
}

// A LOOKUP without attributes is followed by GETATTR, so a longer origin file is
// replaced rather than taken for an empty one and written over at offset 0.
TEST_F(SeedInside, DISABLED_ALookupWithoutAttributesAsksForTheSize) {
  test::NfsFaultServer server({"--lookup-without-attrs", "--log-calls"});
  ASSERT_NE(server.port(), 0) << server.log();
  auto opened = block_on(nfs::open_origin_session(server.origin(), timings_));
  ASSERT_TRUE(opened.ok()) << opened.error();
  nfs::OriginSession s = std::move(opened).value();
  // The server's "file" announces 3000 bytes; the local one holds 10.
  test::write_text(tmp_.path / "up" / "file", "0123456789");
  auto r = block_on(nfs::seed_local_tree(s, tmp_.path / "up", s.root, nullptr, 0));
  block_on(nfs::close_origin_session(std::move(s)));
  ASSERT_TRUE(r.ok()) << r.error().text;
  std::string calls;
  for (const auto& c : server.calls()) {
    if (c["proc"] != "MNT") calls += c["proc"].get<std::string>() + " ";
  }
  EXPECT_EQ(calls, "LOOKUP REMOVE CREATE WRITE COMMIT ");
}

// A mounted-path origin may be written by other hosts: a link planted at the
// ownership marker's place (or the staging identity's) is replaced, and what it
// pointed at is left as it was.
TEST(SeedModel, APlantedLinkAtThePathOriginsMarkerIsNotWrittenThrough) {
  test::TempDir tmp, outside;
  const fs::path cache = tmp.path / "cache";
  const fs::path origin = tmp.path / "origin";
  make_repo(cache / "hub" / kDir, kRevA, pattern(5000, 'p'));
  test::write_text(outside.path / "victim", "keep");
  struct Row {
    const char* what;
    fs::path link;
  };
  const std::vector<Row> rows = {
      {"the ownership marker", origin / "hub" / (kDir + ".gpuz.lock")},
      {"the staging identity", origin / "hub" / (kDir + ".staging-tmp-" + kRevA) / ".gpuz-staging-revision"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    std::error_code ec;
    fs::remove_all(origin, ec);
    fs::create_directories(row.link.parent_path());
    fs::create_symlink(outside.path / "victim", row.link);
    test::write_text(tmp.path / "manifest.json",
                     fmt::format(R"({{"schemaVersion":2,"image":"","dataRoot":"/data","cacheDisks":[{{"hostPath":"{}"}}],)"
                                 R"("sharedOrigin":{{"kind":"path","hostPath":"{}"}},"peerServe":{{"aggregateMiBps":1000}}}})",
                                 cache.string(), origin.string()));
    test::ContextFixture f;
    ModuleContext c = *f.ctx;
    c.config.paths.manifest_path = tmp.path / "manifest.json";
    auto r = block_on(fetch::seed_model_to_origin(Json{{"hfRepo", "org/m"}}, c));
    ASSERT_TRUE(r.ok()) << r.error().display();
    EXPECT_EQ(file_text(outside.path / "victim"), "keep");
    const fs::path marker = origin / "hub" / (kDir + ".gpuz.lock");
    EXPECT_FALSE(fs::is_symlink(marker));
    EXPECT_NE(file_text(marker).find(R"("source":"seed")"), std::string::npos);
  }
}

TEST(SeedPayload, RateAndReading) {
  EXPECT_EQ(fetch::seed_rate_bytes_per_second(std::nullopt), 1048576u);
  Manifest m;
  m.peerServe.aggregateMiBps = 0;
  EXPECT_EQ(fetch::seed_rate_bytes_per_second(m), 1048576u);
  m.peerServe.aggregateMiBps = 100;
  EXPECT_EQ(fetch::seed_rate_bytes_per_second(m), 100u * 1048576u);

  auto doc = json::parse_document(R"({"hfRepo":"a/b","hfRepo":"a/c"})");
  ASSERT_TRUE(doc.ok());
  auto repeated = fetch::read_seed_model_payload(json::Node(doc->root()));
  ASSERT_FALSE(repeated.ok());
  EXPECT_EQ(repeated.error().message, "duplicate field `hfRepo`");
  auto arr = fetch::read_seed_model_payload(json::Node(Json::array({"a/b", "rev", nullptr})));
  ASSERT_TRUE(arr.ok()) << arr.error().message;
  EXPECT_EQ(arr->revision, "rev");
  auto unknown = fetch::read_seed_model_payload(json::Node(Json{{"hfRepo", "a/b"}, {"extra", 1}}));
  EXPECT_TRUE(unknown.ok());
  auto wrong = fetch::read_seed_model_payload(json::Node(Json{{"hfRepo", 3}}));
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().message, "invalid type: integer `3`, expected a string");
}

TEST(SeedPayload, TheStagingModuleListsAndRoutesTheCommand) {
  modules::StagingModule staging;
  const auto cmds = staging.commands();
  EXPECT_NE(std::find(cmds.begin(), cmds.end(), "cmd:seed_model_to_origin"), cmds.end());
  test::ContextFixture f;
  auto r = block_on(staging.handle("cmd:seed_model_to_origin", Json{{"hfRepo", ""}}, *f.ctx));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), "bad payload: hfRepo is required");
}

}  // namespace
}  // namespace gpuz::modules::staging
