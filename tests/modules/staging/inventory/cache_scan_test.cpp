// The cache scan over the host's well-known places. The bodies run in a child
// with a private mount namespace and an empty tmpfs over "/root", "/home" and
// "/var/lib", so the fixed places are the test's own.
#include "modules/staging/inventory/cache_scan.hpp"

#include "support/standins/hub_fixture.hpp"
#include "support/co_test.hpp"
#include "support/modules/module_fixture.hpp"
#include "support/process/process.hpp"
#include "support/scoped.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <unistd.h>

#include <fstream>

namespace gpuz::modules::staging {
namespace {

namespace fs = std::filesystem;

const std::string kRev = "0123456789abcdef0123456789abcdef01234567";

TEST(CacheScan, FindsTheHostsCachesInAPrivateMountNamespace) {
  test::expect_disabled_tests_pass_over_tmpfs({"/root", "/home", "/var/lib"}, "CacheScanInside.DISABLED_*");
}

// A complete repository (refs/main, a snapshot with one file) in `root`'s hub.
void complete_repo(const fs::path& root, const std::string& name, const std::string& content = "weights") {
  test::write_text(root / "hub" / ("models--org--" + name) / "refs" / "main", kRev);
  test::add_linked_file(root / "hub" / ("models--org--" + name), kRev, "model.bin", content);
}

// A repository whose ref names a snapshot that is not there.
void incomplete_repo(const fs::path& root, const std::string& name) {
  test::write_text(root / "hub" / ("models--org--" + name) / "refs" / "main", kRev);
}

class CacheScanInside : public ::testing::Test {
 protected:
  void SetUp() override {
    // Only the tmpfs-covered places may be seen: a run outside the namespace would
    // scan the machine's own folders.
    for (const char* dir : {"/root", "/home", "/var/lib"}) {
      ASSERT_TRUE(tmpfs_mounted_at(dir)) << dir << ": not inside the test's mount namespace";
    }
    env_.unset("HF_HOME");
    env_.unset("HF_HUB_CACHE");
  }
  // Each case starts from empty places (they are the namespace's own tmpfs).
  void TearDown() override {
    for (const char* dir : {"/root", "/home", "/var/lib"}) {
      if (!tmpfs_mounted_at(dir)) continue;
      for (const auto& e : fs::directory_iterator(dir)) fs::remove_all(e.path());
    }
  }
  static bool tmpfs_mounted_at(const std::string& dir) {
    std::ifstream mounts("/proc/self/mounts");
    std::string device, point, type, rest;
    bool found = false;
    while (mounts >> device >> point >> type && std::getline(mounts, rest)) {
      if (point == dir) found = type == "tmpfs";  // the last mount there counts
    }
    return found;
  }
  // With the node's primary cache configured away from every place scanned
  // (without a manifest, "HF_HOME" would be the primary).
  Json scan() { return scan(write_manifest(tmp_.path / "primary")); }
  Json scan(const fs::path& manifest_path) {
    return scan_caches(cache_scan_candidates(), known_cache_roots(manifest_path));
  }
  fs::path write_manifest(const fs::path& primary, const std::string& origin = "") {
    const fs::path p = tmp_.path / "manifest.json";
    const std::string shared = origin.empty() ? "" : fmt::format(R"(,"sharedOrigin":{{"kind":"path","hostPath":"{}"}})", origin);
    test::write_text(p, fmt::format(R"({{"schemaVersion":2,"image":"","dataRoot":"/data","cacheDisks":[{{"hostPath":"{}"}}]{}}})",
                                    primary.string(), shared));
    return p;
  }
  test::TempDir tmp_;
  test::EnvGuard env_;
};

TEST_F(CacheScanInside, DISABLED_NothingFoundGivesAnEmptyList) {
  EXPECT_EQ(scan().dump(), R"({"caches":[]})");
  // "/home" unreadable as well: still nothing, no failure.
  EXPECT_TRUE(home_hub_candidates("/nonexistent-home").empty());
}

TEST_F(CacheScanInside, DISABLED_ConfiguredRootsAreNotReportedUnderAnotherName) {
  // The primary root is the default place; "/root/.cache/huggingface" links to it,
  // and a mounted-path origin is reached through "HF_HOME" under a link.
  const fs::path primary = "/var/lib/gpu-zorvane/hf-cache";
  complete_repo(primary, "a");
  fs::create_directories("/root/.cache");
  fs::create_symlink(primary, "/root/.cache/huggingface");
  const fs::path origin = tmp_.path / "origin";
  complete_repo(origin, "b");
  fs::create_symlink(origin, tmp_.path / "origin-link");
  env_.set("HF_HOME", (tmp_.path / "origin-link").string());
  EXPECT_EQ(scan(write_manifest(primary, origin.string())).dump(), R"({"caches":[]})");
  // Configured elsewhere, both are foreign caches, each reported once.
  const Json found = scan();
  ASSERT_EQ(found["caches"].size(), 2u) << found.dump();
  EXPECT_EQ(found["caches"][0]["path"], primary.string());
  EXPECT_EQ(found["caches"][1]["path"], fs::canonical(origin).string());
}

TEST_F(CacheScanInside, DISABLED_AHubNamedByHfHubCacheReportsItsParent) {
  const fs::path root = tmp_.path / "elsewhere";
  complete_repo(root, "a", std::string(3000, 'x'));
  complete_repo(root, "b");
  incomplete_repo(root, "c");
  ::chown(root.c_str(), 1234, 1234);
  env_.set("HF_HUB_CACHE", (root / "hub").string());
  const Json found = scan();
  ASSERT_EQ(found["caches"].size(), 1u) << found.dump();
  const Json& entry = found["caches"][0];
  EXPECT_EQ(entry.dump(),
            fmt::format(R"({{"path":"{}","repoCount":2,"totalGb":0.0,"writable":true,"ownerUid":1234}})",
                        fs::canonical(root).string()));
  EXPECT_FALSE(fs::exists(root / ".gpuz-write-probe"));
}

TEST_F(CacheScanInside, DISABLED_APlaceFoundTwiceIsReportedOnce) {
  complete_repo("/root/.cache/huggingface", "a");
  env_.set("HF_HOME", "/root/.cache//huggingface/");
  env_.set("HF_HUB_CACHE", "/root/.cache/huggingface/hub");
  const Json found = scan();
  ASSERT_EQ(found["caches"].size(), 1u) << found.dump();
  EXPECT_EQ(found["caches"][0]["path"], "/root/.cache/huggingface");
  EXPECT_EQ(found["caches"][0]["repoCount"], 1);
}

TEST_F(CacheScanInside, DISABLED_ARootWithoutCompleteRepositoriesIsNotReported) {
  const fs::path root = "/home/alice/.cache/huggingface";
  incomplete_repo(root, "a");
  env_.set("HF_HOME", root.string());
  EXPECT_EQ(scan().dump(), R"({"caches":[]})");
  EXPECT_EQ(scan_caches({root, fs::path("/home/alice/.cache/../.cache/huggingface")}, {}).dump(), R"({"caches":[]})");
  // Once one repository is complete the root is reported.
  complete_repo(root, "b");
  EXPECT_EQ(scan_caches({root}, {})["caches"].size(), 1u);
}

TEST_F(CacheScanInside, DISABLED_DeniedTreesAndRootItselfAreNeverReported) {
  // "/root" holds a hub itself, and a home cache links into "/dev" (a system tree).
  complete_repo("/root", "a");
  env_.set("HF_HOME", "/root");
  const fs::path denied = fs::path("/dev/shm") / fmt::format("gpuz-scan-{}", ::getpid());
  complete_repo(denied, "b");
  fs::create_directories("/home/bob/.cache");
  fs::create_symlink(denied, "/home/bob/.cache/huggingface");
  const Json found = scan();
  std::error_code ec;
  fs::remove_all(denied, ec);
  EXPECT_EQ(found.dump(), R"({"caches":[]})");
  // The same hub under a usable name is reported: the verdict, not the shape, kept
  // them out.
  const fs::path usable = tmp_.path / "usable";
  complete_repo(usable, "a");
  EXPECT_EQ(scan_caches({usable}, {})["caches"].size(), 1u);
}

TEST_F(CacheScanInside, DISABLED_SeventyHomeFoldersGiveAtMost64CandidatesAnd32Caches) {
  for (int i = 0; i < 70; ++i) complete_repo(fmt::format("/home/u{:02}/.cache/huggingface", i), "m");
  const auto homes = home_hub_candidates("/home");
  ASSERT_EQ(homes.size(), kMaxScannedHomes);
  for (const auto& h : homes) EXPECT_EQ(h.filename(), "huggingface");
  const Json found = scan();
  ASSERT_EQ(found["caches"].size(), kMaxDiscoveredCaches);
  // In candidate order: the first 32 home folders as "/home" lists them.
  for (std::size_t i = 0; i < kMaxDiscoveredCaches; ++i) {
    EXPECT_EQ(found["caches"][i]["path"], homes[i].string());
  }
}

TEST(CacheScanRoutines, PathListsCompareByComponents) {
  const std::vector<fs::path> list{"/a/b", "/c"};
  EXPECT_TRUE(path_list_contains(list, "/a//b/"));
  EXPECT_TRUE(path_list_contains(list, "/a/./b"));
  EXPECT_FALSE(path_list_contains(list, "/a/bc"));
  EXPECT_FALSE(path_list_contains(list, "/a"));
  EXPECT_FALSE(path_list_contains({}, "/a"));
}

TEST(CacheScanRoutines, HubHoldsModelsLooksForAModelsEntry) {
  test::TempDir tmp;
  EXPECT_FALSE(hub_holds_models(tmp.path / "missing"));
  test::write_text(tmp.path / "models-x", "");
  EXPECT_FALSE(hub_holds_models(tmp.path));
  test::write_text(tmp.path / "models--org--m.gpuz.lock", "");
  EXPECT_TRUE(hub_holds_models(tmp.path));
}

}  // namespace
}  // namespace gpuz::modules::staging
