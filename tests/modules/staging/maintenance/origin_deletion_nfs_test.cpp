// "cmd:delete_origin_model" against nfs-ganesha: a repository tree on the export
// removed over NFS with its ownership marker, the session closed again, the
// inventory rebuilt without it; ids that look like paths stay names inside the
// hub. The bodies run in a child that joined the server's network namespace.
#include "modules/staging/maintenance/deletions.hpp"

#include "base/task.hpp"
#include "support/standins/hub_fixture.hpp"
#include "cache/layout.hpp"
#include "cache/events.hpp"
#include "support/modules/module_fixture.hpp"
#include "support/standins/nfs_fault_server.hpp"
#include "support/process/process.hpp"
#include "support/scoped.hpp"
#include "support/process/services.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>

namespace gpuz::modules::staging {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kRev(40, 'd');

TEST(OriginDeletionNfs, AgainstGaneshaInsideItsNamespace) {
  GPUZ_REQUIRE_SERVICE(svc, "nfs");
  test::expect_disabled_tests_pass_in_netns(svc.get("NFS_NETNS"), "OriginDeletionNfsInside.DISABLED_*");
}

std::size_t open_descriptors() {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator{}));
}

bool inventory_holds(const std::string& repo_id) {
  const auto snap = cache::snapshot_model_inventory();
  return std::any_of(snap.entries.begin(), snap.entries.end(), [&](const json::Value& e) {
    const auto id = e.find("hfRepo");
    return id != e.end() && id->is_string() && id->get<std::string>() == repo_id;
  });
}

class OriginDeletionNfsInside : public ::testing::Test {
 protected:
  void SetUp() override {
    svc_ = test::test_service("nfs");
    ASSERT_TRUE(svc_.ok()) << svc_.failure;
    name_ = fmt::format("del{}", ::getpid());
    origin_ = fs::path(svc_.get("NFS_EXPORT")) / name_;
    fs::create_directories(origin_ / "hub");
    timings_.mount_attempt = 3s;
    timings_.call = 5s;
    timings_.close = 1s;
    timings_.portmapper_port = 9;  // both ports are given
    write_manifest(fmt::format(R"({{"kind":"nfs","host":"127.0.0.1","export":"{}","subpath":"{}",)"
                               R"("nfsPort":2049,"mountPort":20048}})",
                               svc_.get("NFS_EXPORT"), name_));
    ModuleContext c = *fx_.ctx;
    c.config.paths.manifest_path = tmp_.path / "manifest.json";
    ctx_ = std::make_shared<const ModuleContext>(std::move(c));
  }
  void write_manifest(const std::string& origin_json) {
    test::write_text(tmp_.path / "manifest.json",
                     fmt::format(R"({{"schemaVersion":2,"image":"","dataRoot":"/data","cacheDisks":[{{"hostPath":"{}"}}],)"
                                 R"("sharedOrigin":{}}})",
                                 (tmp_.path / "cache").string(), origin_json));
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(origin_, ec);
  }

  // A complete repository on the export: refs, a nested snapshot file, its blob
  // and the ownership marker beside it.
  fs::path add_origin_repo(const std::string& id) {
    const fs::path repo = cache::hub_dir(origin_) / cache::hub_repo_dir_name(id);
    test::write_text(repo / "refs" / "main", kRev);
    test::add_linked_file(repo, kRev, "config.json", "{}");
    test::add_linked_file(repo, kRev, "sub/dir/model.safetensors", std::string(5000, 'w'));
    test::write_text(cache::repo_lock_path(repo), "{}");
    return repo;
  }

  std::string run(const Json& payload) {
    auto r = block_on(delete_origin_model(payload, *ctx_, timings_));
    return r ? r->dump() : r.error().display();
  }

  std::string display() const { return fmt::format("nfs://127.0.0.1{}/{}", svc_.get("NFS_EXPORT"), name_); }

  test::TestService svc_;
  std::string name_;
  fs::path origin_;
  cache::nfs::OriginTimings timings_;
  test::TempDir tmp_;
  test::ContextFixture fx_;
  std::shared_ptr<const ModuleContext> ctx_;
};

TEST_F(OriginDeletionNfsInside, DISABLED_RemovesTheTreeAndMarkerClosesTheSessionAndRefreshesTheInventory) {
  const fs::path keep = add_origin_repo("org/keep");
  const fs::path doomed = add_origin_repo("org/m");
  // A first deletion of a repository the origin does not hold: nothing found, the
  // stray marker still goes. It also lets the process open what it keeps open.
  test::write_text(cache::repo_lock_path(cache::hub_dir(origin_) / "models--org--stray"), "{}");
  EXPECT_EQ(run(Json{{"repoId", "org/stray"}}), Json({{"deleted", false}, {"origin", display()}}).dump());
  EXPECT_FALSE(fs::exists(cache::repo_lock_path(cache::hub_dir(origin_) / "models--org--stray")));
  ASSERT_TRUE(inventory_holds("org/m")) << "the origin's repositories are in the inventory before";

  const std::size_t before = open_descriptors();
  EXPECT_EQ(run(Json{{"repoId", "org/m"}}), Json({{"deleted", true}, {"origin", display()}}).dump());
  EXPECT_EQ(open_descriptors(), before) << "the origin session is closed after the deletion";
  EXPECT_FALSE(fs::exists(doomed));
  EXPECT_FALSE(fs::exists(cache::repo_lock_path(doomed)));
  EXPECT_TRUE(fs::exists(keep / "snapshots" / kRev / "sub" / "dir" / "model.safetensors"));
  EXPECT_TRUE(fs::exists(cache::repo_lock_path(keep)));
  EXPECT_FALSE(inventory_holds("org/m"));
  EXPECT_TRUE(inventory_holds("org/keep"));
  // The origin deletion tells the controller nothing by itself.
  EXPECT_FALSE(fx_.rx().try_receive().has_value());
}

// A server that stops answering ends the command with the operation's own text,
// and the session is closed all the same.
TEST_F(OriginDeletionNfsInside, DISABLED_AnUnansweredLookupEndsWithItsTextAndClosesTheSession) {
  test::NfsFaultServer server({"--silent-proc", "3"});
  ASSERT_NE(server.port(), 0) << server.log();
  write_manifest(fmt::format(R"({{"kind":"nfs","host":"127.0.0.1","export":"/export","nfsPort":{0},"mountPort":{0}}})",
                             server.port()));
  timings_.call = 1s;
  // The first command lets the process open what it keeps open.
  EXPECT_EQ(run(Json{{"repoId", "org/m"}}), "nfs origin lookup: no answer after 1s");
  const std::size_t before = open_descriptors();
  EXPECT_EQ(run(Json{{"repoId", "org/m"}}), "nfs origin lookup: no answer after 1s");
  EXPECT_EQ(open_descriptors(), before);
}

// An id is one directory name below the hub whatever it holds: one that reads as
// a path up and out names nothing, and what lies beside the hub or the export stays.
TEST_F(OriginDeletionNfsInside, DISABLED_IdsThatReadAsPathsStayNamesInTheHub) {
  const fs::path keep = add_origin_repo("org/keep");
  const fs::path beside_hub = origin_ / "outside";
  const fs::path beside_origin = origin_.parent_path() / (name_ + "-sibling");
  test::write_text(beside_hub / "file", "x");
  test::write_text(beside_origin / "file", "x");
  struct Row {
    Json payload;
    std::string expect;
  };
  const std::vector<Row> rows = {
      {Json{{"repoId", "../../outside"}}, Json({{"deleted", false}, {"origin", display()}}).dump()},
      {Json{{"repoId", "org/../../outside"}}, Json({{"deleted", false}, {"origin", display()}}).dump()},
      {Json{{"repoId", "../../../" + name_ + "-sibling"}}, Json({{"deleted", false}, {"origin", display()}}).dump()},
      {Json{{"repoId", ".."}}, Json({{"deleted", false}, {"origin", display()}}).dump()},
      {Json{{"repoId", std::string("org/keep\0/../x", 14)}}, "bad payload: repoId must not contain a NUL character"},
      {Json{{"repoId", " \t"}}, "bad payload: repoId is required"},
      {Json{{"repoId", 5}}, "bad payload: repoId is required"},
  };
  for (const auto& row : rows) EXPECT_EQ(run(row.payload), row.expect) << row.payload;
  EXPECT_TRUE(fs::exists(beside_hub / "file"));
  EXPECT_TRUE(fs::exists(beside_origin / "file"));
  EXPECT_TRUE(fs::exists(keep / "refs" / "main"));
  EXPECT_TRUE(fs::exists(cache::repo_lock_path(keep)));
  std::error_code ec;
  fs::remove_all(beside_origin, ec);
}

}  // namespace
}  // namespace gpuz::modules::staging
