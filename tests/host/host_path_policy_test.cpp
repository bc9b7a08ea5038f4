#include "host/host_path_policy.hpp"

#include "support/process/process.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include <climits>
#include <cstdlib>

using namespace gpuz;
namespace fs = std::filesystem;

namespace {

using Kind = HostPathVerdict::Kind;

std::string canonical(const std::string& p) {
  char buf[PATH_MAX];
  return ::realpath(p.c_str(), buf) ? std::string(buf) : std::string();
}

TEST(HostPathPolicy, VerdictsCompareWholeComponents) {
  struct Row {
    const char* path;
    Kind kind;
    const char* tree;  // the denied tree the reason names
  };
  const Row rows[] = {
      {"/", Kind::Traversable, nullptr},
      {"//", Kind::Traversable, nullptr},
      {"/var", Kind::Traversable, nullptr},
      {"/var/", Kind::Traversable, nullptr},
      {"/var/./", Kind::Traversable, nullptr},
      {"/root", Kind::Traversable, nullptr},
      {"/home", Kind::Traversable, nullptr},
      {"/var/lib", Kind::Selectable, nullptr},
      {"/root/models", Kind::Selectable, nullptr},
      {"/usrlocal", Kind::Selectable, nullptr},
      {"/homes", Kind::Selectable, nullptr},
      {"/var/lib/dockerx", Kind::Selectable, nullptr},
      {"/usr", Kind::Denied, "/usr"},
      {"/usr/", Kind::Denied, "/usr"},
      {"//usr//share", Kind::Denied, "/usr"},
      {"/var/lib/docker/volumes", Kind::Denied, "/var/lib/docker"},
      {"/var/lib/containerd", Kind::Denied, "/var/lib/containerd"},
      {"/var/lib/kubelet/pods", Kind::Denied, "/var/lib/kubelet"},
      {"/lib64/x", Kind::Denied, "/lib64"},
      {"/libx32", Kind::Denied, "/libx32"},
      {"/run/user/1000", Kind::Denied, "/run"},
      {"/var/run/x", Kind::Denied, "/var/run"},
      {"/proc/self", Kind::Denied, "/proc"},
      {"/etc", Kind::Denied, "/etc"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.path);
    HostPathVerdict v = host_path_policy_verdict(r.path);
    EXPECT_EQ(v.kind, r.kind);
    switch (r.kind) {
      case Kind::Traversable:
        EXPECT_EQ(v.reason, "Browse to a specific subdirectory before selecting a cache folder.");
        break;
      case Kind::Selectable: EXPECT_EQ(v.reason, "Allowed by the fixed node policy."); break;
      case Kind::Denied:
        EXPECT_EQ(v.reason, std::string("\"") + r.path + "\" is at or under the system directory " + r.tree);
        break;
    }
  }
}

TEST(HostPathPolicy, ValidationRefusesBlankRelativeAndTraversingPaths) {
  struct Row {
    const char* path;
    ModuleError::Kind kind;
    const char* text;
  };
  const Row refused[] = {
      {"", ModuleError::Kind::BadPayload, "path is required"},
      {"   ", ModuleError::Kind::BadPayload, "path is required"},
      {"relative/dir", ModuleError::Kind::BadPayload, "path must be absolute"},
      {" /data", ModuleError::Kind::BadPayload, "path must be absolute"},
      {"/data/../etc", ModuleError::Kind::Failed, "path traversal ('..') is not allowed"},
      {"/data/..", ModuleError::Kind::Failed, "path traversal ('..') is not allowed"},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.path);
    auto v = validate_host_path(r.path);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().kind(), r.kind);
    EXPECT_EQ(v.error().text(), r.text);
  }
  for (const char* ok : {"/", "/data/..b/c", "/data/x..", "/data/./x"}) {
    auto v = validate_host_path(ok);
    ASSERT_TRUE(v) << ok;
    EXPECT_EQ(*v, ok);
  }
}

class HostPathTree : public ::testing::Test {
 protected:
  void SetUp() override { root_ = canonical(test::make_temp_dir()); }
  void TearDown() override { fs::remove_all(root_); }
  std::string root_;
};

TEST_F(HostPathTree, ResolvesTheExistingAncestorThroughLinks) {
  fs::create_directories(root_ + "/mnt");
  auto r = resolve_existing_ancestor(root_ + "/mnt/new/models");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, root_ + "/mnt/new/models");

  // A link to a system tree resolves into it, and the verdict follows the target.
  fs::create_directory_symlink("/usr/share", root_ + "/data");
  r = resolve_existing_ancestor(root_ + "/data/x");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, "/usr/share/x");
  EXPECT_EQ(host_path_policy_verdict(*r).kind, Kind::Denied);

  // Repeated and trailing slashes make no difference; an existing path is itself.
  r = resolve_existing_ancestor(root_ + "//mnt/");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, root_ + "/mnt");
}

TEST_F(HostPathTree, ContainmentNeedsAnExistingPathAndWholeComponents) {
  fs::create_directories(root_ + "/models/a");
  fs::create_directories(root_ + "/modelsx");
  fs::create_directory_symlink(root_ + "/modelsx", root_ + "/models/escape");
  const std::string models = root_ + "/models";
  EXPECT_TRUE(path_is_within_root(models, models));
  EXPECT_TRUE(path_is_within_root(models, models + "/a"));
  EXPECT_TRUE(path_is_within_root(models, models + "/a/../a"));
  EXPECT_FALSE(path_is_within_root(models, models + "/not-there"));
  EXPECT_FALSE(path_is_within_root(models, root_ + "/modelsx"));
  EXPECT_FALSE(path_is_within_root(models, models + "/escape"));

  EXPECT_TRUE(canonical_path_starts_with("/srv/models", "/srv/models/a"));
  EXPECT_TRUE(canonical_path_starts_with("/srv/models/", "/srv/models"));
  EXPECT_FALSE(canonical_path_starts_with("/srv/models", "/srv/modelsx"));
  EXPECT_FALSE(canonical_path_starts_with("/srv/models", "/srv"));
}

TEST(HostPathPolicy, ScopeErrorAndVerdictObjectsKeepTheirKeyOrder) {
  EXPECT_EQ(host_policy_error_json("nope").dump(),
            R"({"error":"nope","scope":{"root":"/","reason":"Sensitive system trees are excluded by the fixed node policy."}})");
  Json o = Json::object();
  o["path"] = "/srv";
  insert_host_verdict(o, host_path_policy_verdict("/srv"));
  EXPECT_EQ(o.dump(), R"({"path":"/srv","verdict":"selectable","reason":"Allowed by the fixed node policy."})");
}

}  // namespace
