/*
 * Checks how a cache layout is worked out from a manifest's disks, the environment, a remembered
 * folder and a built-in path, in that order of preference. Each test clears the relevant
 * variables, builds what it needs in a temporary directory, resolves a layout and inspects its
 * primary disk, roots, referenced paths and shared origin. The later tests cover the path
 * comparison behind those decisions and the worker state file that supplies the remembered folder.
 * Environment and state lock are shared by the whole process, so each test has to undo what it
 * changes there.
 */
#include "cache/config.hpp"

#include "node/local_state.hpp"
#include "support/standins/hub_fixture.hpp"
#include "support/scoped.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

using namespace gpuz;
using namespace gpuz::cache;
namespace fs = std::filesystem;

namespace {

// Clears the three cache settings for the test and puts them back afterwards.
struct CleanEnv {
  CleanEnv() {
    env.unset("GPUZ_CACHE_HOST_PATH");
    env.unset("HF_HOME");
    env.unset("GPUZ_MODELS_SHARED_PATH");
  }
  // Tests set their own variables through this same guard, so those are undone too. Keep the
  // CleanEnv alive until the last resolve call of the test.
  test::EnvGuard env;
};

CacheDisk disk(std::string host, bool ro, std::optional<std::string> container = std::nullopt) {
  CacheDisk d;
  d.hostPath = std::move(host);
  d.readOnly = ro;
  d.containerPath = std::move(container);
  return d;
}

}  // namespace

TEST(CacheConfig, DefaultRootFromEnvironmentAndRememberedFolder) {
  test::TempDir dir;
  // For the two variables nullopt leaves the variable unset, while "" sets it to an empty text;
  // the rows need both cases.
  struct Row {
    std::string name;
    std::optional<std::string> cache_host, hf_home, remembered;
    std::string host, container;
  };
  const std::string a = (dir.path / "a").string(), b = (dir.path / "b").string(), c = (dir.path / "c").string();
  // Host and container are chosen separately. The host is the first non-empty of cache_host and
  // hf_home, then remembered; the container follows hf_home whenever that is non-empty, even if
  // the host came from elsewhere. With a, b and c all given, the host is a and the container b.
  const Row rows[] = {
      {"both set", a, b, c, a, b},
      {"HF_HOME alone", std::nullopt, b, c, b, b},
      {"remembered folder", std::nullopt, std::nullopt, c, c, "/root/.cache/huggingface"},
      {"empty variables count as unset", "", "", c, c, "/root/.cache/huggingface"},
      // A relative path is taken under the working directory, as the absolute path an
      // engine container's bind mount needs (a relative one would name a volume).
      {"a blank variable counts as set", " ", std::nullopt, c, (fs::current_path() / " ").string(),
       "/root/.cache/huggingface"},
      {"a relative path", "models", b, c, (fs::current_path() / "models").string(), b},
      {"a relative HF_HOME", std::nullopt, "hf", c, (fs::current_path() / "hf").string(),
       (fs::current_path() / "hf").string()},
      {"a relative HF_HOME beside a cache path", a, "hf", c, a, (fs::current_path() / "hf").string()},
  };
  for (const auto& row : rows) {
    // Built anew for each row: with one guard outside the loop, the "HF_HOME alone" row would
    // still see the cache path set by the row before it.
    CleanEnv env;
    if (row.cache_host) env.env.set("GPUZ_CACHE_HOST_PATH", *row.cache_host);
    if (row.hf_home) env.env.set("HF_HOME", *row.hf_home);
    // With false nothing is created, so the relative rows leave no "models" or "hf" folder in the
    // working directory.
    CacheLayout l = resolve_cache_layout(std::nullopt, row.remembered, false);
    EXPECT_EQ(l.primary.hostPath, row.host) << row.name;
    EXPECT_EQ(l.primary.containerPath, row.container) << row.name;
    EXPECT_EQ(l.primary.label, std::optional<std::string>("models-local")) << row.name;
    EXPECT_TRUE(l.primary.is_default_download);
    ASSERT_EQ(l.roots.size(), 1u);
    EXPECT_EQ(l.roots[0], l.primary);
    EXPECT_FALSE(l.shared_origin) << row.name;
    EXPECT_TRUE(l.shared_origin_inventory);
    EXPECT_FALSE(l.eviction.allowUnmanaged);
    EXPECT_FALSE(l.eviction.freeSpaceFloorGb);
  }
  CleanEnv env;
  EXPECT_EQ(resolve_cache_layout(std::nullopt, std::nullopt, false).primary.hostPath, "/var/lib/gpu-zorvane/hf-cache");
  // Unlike an empty variable, an empty remembered folder is taken as given and does not fall
  // through to the built-in path.
  EXPECT_EQ(resolve_cache_layout(std::nullopt, std::string(""), false).primary.hostPath, "");
}

TEST(CacheConfig, CreatesTheDefaultRootOnlyWithTheFlag) {
  CleanEnv env;
  test::TempDir dir;
  // Two missing levels, so creating the root has to create its parent as well.
  fs::path root = dir.path / "x" / "y";
  env.env.set("GPUZ_CACHE_HOST_PATH", root.string());
  // The call without the flag must come first; after the other one the folder would exist either
  // way.
  resolve_cache_layout(std::nullopt, std::nullopt, false);
  EXPECT_FALSE(fs::exists(root));
  resolve_cache_layout(std::nullopt, std::nullopt, true);
  EXPECT_TRUE(fs::is_directory(root));
  // A manifest disk that is writable is never created by resolution.
  Manifest m;
  m.cacheDisks = {disk((dir.path / "disk").string(), false)};
  resolve_cache_layout(m, std::nullopt, true);
  EXPECT_FALSE(fs::exists(dir.path / "disk"));
}

TEST(CacheConfig, ManifestDisks) {
  CleanEnv env;
  test::TempDir dir;
  fs::path ro = dir.path / "ro", w1 = dir.path / "w1", w2 = dir.path / "w2";
  for (const auto& p : {ro, w1, w2}) fs::create_directories(p);

  Manifest m;
  // The read-only disk stands first on purpose: the primary has to be the first writable disk,
  // index 1, and not simply index 0.
  m.cacheDisks = {disk(ro.string(), true, "/mnt/ro"), disk(w1.string(), false, "  "), disk(w2.string(), false)};
  m.cacheDisks[1].budgetGb = 12.5;
  m.cacheDisks[1].label = "fast";
  m.eviction.allowUnmanaged = true;
  m.sharedOriginInventory = false;
  // Neither the remembered folder nor a default root shows up in the result, because the manifest
  // has a writable disk.
  CacheLayout l = resolve_cache_layout(m, std::string("/ignored"), true);
  EXPECT_EQ(l.primary.hostPath, w1.string());
  EXPECT_EQ(l.primary.containerPath, "/root/.cache/huggingface");  // blank container path
  EXPECT_EQ(l.primary.budgetGb, 12.5);
  EXPECT_EQ(l.primary.label, std::optional<std::string>("fast"));
  ASSERT_EQ(l.roots.size(), 3u);
  EXPECT_FALSE(l.roots[0].is_default_download);
  EXPECT_EQ(l.roots[0].containerPath, "/mnt/ro");
  EXPECT_TRUE(l.roots[1].is_default_download);
  // w2 is writable too, but only the first writable disk takes the downloads.
  EXPECT_FALSE(l.roots[2].is_default_download);
  EXPECT_EQ(l.referenced, std::vector<std::string>{ro.string()});
  EXPECT_TRUE(l.eviction.allowUnmanaged);
  EXPECT_FALSE(l.shared_origin_inventory);

  // Only read-only disks: the default root follows them and is the primary; a
  // read-only disk at the default root's place is not referenced.
  env.env.set("GPUZ_CACHE_HOST_PATH", ro.string() + "/./");
  Manifest only_ro;
  only_ro.cacheDisks = {disk(ro.string(), true), disk(w2.string(), true)};
  CacheLayout d = resolve_cache_layout(only_ro, std::nullopt, false);
  ASSERT_EQ(d.roots.size(), 3u);
  EXPECT_EQ(d.roots[2].label, std::optional<std::string>("models-local"));
  // The path is kept as written. Only the comparison sees that "ro/./" and "ro" are one place,
  // which leaves w2 alone in the referenced list.
  EXPECT_EQ(d.primary.hostPath, ro.string() + "/./");
  EXPECT_EQ(d.referenced, std::vector<std::string>{w2.string()});
}

TEST(CacheConfig, SharedOrigin) {
  CleanEnv env;
  test::TempDir dir;
  fs::path primary = dir.path / "primary";
  fs::create_directories(primary);
  fs::create_directory_symlink(primary, dir.path / "alias");
  env.env.set("GPUZ_CACHE_HOST_PATH", primary.string());

  // The environment's origin at the primary's place, also through a link, is dropped.
  env.env.set("GPUZ_MODELS_SHARED_PATH", (dir.path / "alias").string());
  EXPECT_FALSE(resolve_cache_layout(std::nullopt, std::nullopt, false).shared_origin);
  env.env.set("GPUZ_MODELS_SHARED_PATH", "/srv/shared");
  auto l = resolve_cache_layout(std::nullopt, std::nullopt, false);
  ASSERT_TRUE(l.shared_origin);
  EXPECT_EQ(shared_origin_display(*l.shared_origin), "/srv/shared");

  // The manifest's origin wins over the environment's.
  Manifest m;
  m.sharedOrigin = SharedOriginPath{"/srv/manifest"};
  // The variable still holds "/srv/shared" here, so this value can only have come from the
  // manifest.
  EXPECT_EQ(shared_origin_display(*resolve_cache_layout(m, std::nullopt, false).shared_origin), "/srv/manifest");

  // An NFS origin is never dropped; a blank subpath is none.
  SharedOriginNfs nfs;
  nfs.host = "h";
  nfs.export_ = "/models/";
  nfs.subpath = "  ";
  m.sharedOrigin = nfs;
  auto n = resolve_cache_layout(m, std::nullopt, false);
  ASSERT_TRUE(n.shared_origin);
  // The export's trailing slash is dropped, and the blank subpath adds nothing: "/models/" and "
  // " give "/models".
  EXPECT_EQ(shared_origin_display(*n.shared_origin), "nfs://h/models");
  nfs.subpath = "/team/";
  EXPECT_EQ(shared_origin_display(nfs), "nfs://h/models/team");
}

TEST(CacheConfig, SameLocation) {
  test::TempDir dir;
  fs::create_directories(dir.path / "a");
  fs::create_directory_symlink(dir.path / "a", dir.path / "l");
  EXPECT_TRUE(same_location(dir.path / "a", dir.path / "l"));
  EXPECT_TRUE(same_location(dir.path / "a", dir.path.string() + "//a/"));
  // Paths that do not exist are compared as written, "." and repeats aside.
  EXPECT_TRUE(same_location("/no/such//./dir/", "/no/such/dir"));
  // ".." is not folded away: x could be a link, and its parent would then be another directory.
  EXPECT_FALSE(same_location("/no/such/x/../dir", "/no/such/dir"));
  EXPECT_FALSE(same_location("/no/such/dir", "no/such/dir"));
}

TEST(CacheConfig, RememberedFolderBesideTheManifest) {
  CleanEnv env;
  test::TempDir dir;
  // The manifest itself is never written. Its path only tells where to look for worker-state.json,
  // in the same directory.
  fs::path manifest = dir.path / "manifest.json";
  auto none = load_worker_state_at(manifest);
  ASSERT_TRUE(none.ok());
  // A missing state file is a success without a value; a file that cannot be parsed, as at the end
  // of this test, is an error.
  EXPECT_EQ(*none, std::nullopt);
  std::string here = (dir.path / "models-here").string();
  test::write_text(dir.path / "worker-state.json", R"({"version":1,"localModelsPath":")" + here + R"("})");
  EXPECT_EQ(*load_worker_state_at(manifest), std::optional<std::string>(here));
  env.env.set("GPUZ_MANIFEST_PATH", manifest.string());
  // Both path variables are unset, so the folder from the state file beside GPUZ_MANIFEST_PATH
  // becomes the host path.
  EXPECT_EQ(resolve_default_cache_layout(std::nullopt).primary.hostPath, here);
  EXPECT_TRUE(fs::is_directory(here));  // the default entry creates the default root
  test::write_text(dir.path / "worker-state.json", "{broken");
  EXPECT_FALSE(load_worker_state_at(manifest).ok());
}

TEST(CacheConfig, PoisonedStateLockIsAnError) {
  try {
    // The guard is destroyed while the exception unwinds the block, and that marks the lock as
    // poisoned.
    auto g = worker_state_lock().lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  auto r = load_worker_state_at("/nonexistent/manifest.json");
  // Cleared before the assertions: a failing ASSERT returns at once and would leave the
  // process-wide lock poisoned for later tests.
  worker_state_lock().lock().clear_poison();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "worker state lock poisoned");
}
