/*
 * Runs the host module's browse and create-folder functions against real directories, first
 * directly and then through the module's command handler. Most tests build a small tree under a
 * temporary root, with links that lead into system folders, and compare whole replies, often as
 * text so that the order of keys counts too. Others look at the machine's real root and at the
 * status under different runtimes. The last two tests belong together: one starts this program
 * again as an ordinary user, and the other is the body which that child runs and which hands its
 * reply back through a file.
 */
#include "modules/host.hpp"

#include "support/modules/module_fixture.hpp"
#include "support/process/process.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <climits>
#include <sys/stat.h>
#include <unistd.h>

using namespace gpuz;
using namespace gpuz::modules;
namespace fs = std::filesystem;

namespace {

// Resolves links in the temporary path, because the replies hold resolved paths and would not
// match if the temporary folder were itself reached through a link. A path that does not resolve
// gives an empty text.
std::string canonical(const std::string& p) {
  char buf[PATH_MAX];
  return ::realpath(p.c_str(), buf) ? std::string(buf) : std::string();
}

// Keeps the order of the reply, so that comparing the result also checks the sorting.
std::vector<std::string> names(const Json& reply) {
  std::vector<std::string> out;
  for (const auto& d : reply["dirs"]) out.push_back(d["name"]);
  return out;
}

// Points into `reply`, so the result is valid only while that object lives unchanged; null means
// that no folder has this name.
const Json* entry(const Json& reply, const std::string& name) {
  for (const auto& d : reply["dirs"]) {
    if (d["name"] == name) return &d;
  }
  return nullptr;
}

// A piece of JSON text without outer braces, made to be joined into a larger object.
constexpr const char* kScope =
    R"("scope":{"root":"/","reason":"Sensitive system trees are excluded by the fixed node policy."})";

class HostModuleTree : public ::testing::Test {
 protected:
  // Mode 0755 lets a user other than the owner list the tree, which the child process at the end
  // of the file needs.
  void SetUp() override {
    root_ = canonical(test::make_temp_dir());
    ::chmod(root_.c_str(), 0755);
  }
  // Removes links as links and does not follow them, so the targets outside the tree are not
  // touched.
  void TearDown() override { fs::remove_all(root_); }
  std::string root_;
};

// Of the entries made here, five must be missing from the list: ".ssh", ".config", the plain file,
// the link into /usr and the dangling link. The names sort by byte value, so ".cache" comes before
// "A", and "A" before "a".
TEST_F(HostModuleTree, ListsChildFoldersWithVerdictsSortedByName) {
  for (const char* d : {"b", "A", "a", ".cache", ".ssh", ".config", "selected"}) fs::create_directory(root_ + "/" + d);
  std::ofstream(root_ + "/file.txt") << "x";
  fs::create_directory_symlink("/usr/share", root_ + "/into-usr");
  fs::create_directory_symlink(root_ + "/selected", root_ + "/link-to-selected");
  fs::create_directory_symlink(root_ + "/missing", root_ + "/dangling");
  fs::create_directory_symlink("/var", root_ + "/var-link");

  // Asked with a trailing slash; the reply gives the path without it.
  Json r = host_browse(root_ + "/");
  EXPECT_EQ(r["path"], root_);
  EXPECT_EQ(r["exists"], true);
  EXPECT_EQ(r["parent"], fs::path(root_).parent_path().string());
  EXPECT_EQ(r["verdict"], "selectable");
  EXPECT_EQ(names(r), (std::vector<std::string>{".cache", "A", "a", "b", "link-to-selected", "selected", "var-link"}));
  const Json* link = entry(r, "link-to-selected");
  ASSERT_NE(link, nullptr);
  // A linked folder keeps the link's name but carries the target's path, so choosing it leads to
  // the real folder. Its place in the list follows the link's name as well.
  EXPECT_EQ(link->dump(), nlohmann::ordered_json({{"name", "link-to-selected"},
                                                  {"path", root_ + "/selected"},
                                                  {"verdict", "selectable"},
                                                  {"reason", "Allowed by the fixed node policy."}})
                              .dump());
  EXPECT_EQ((*entry(r, "var-link"))["path"], "/var");
  EXPECT_EQ((*entry(r, "var-link"))["verdict"], "traversable");

  // Collects the keys as they are iterated, since access by name would not notice a change in
  // their order.
  std::vector<std::string> keys;
  for (auto it = r.begin(); it != r.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"path", "exists", "parent", "dirs", "scope", "verdict", "reason"}));
}

TEST_F(HostModuleTree, RefusalsAndPathsNotThereYetAnswerInsideTheReply) {
  fs::create_directory(root_ + "/srv");
  std::ofstream(root_ + "/srv/plain") << "x";
  fs::create_directory_symlink("/usr/share", root_ + "/into-usr");

  // A path not yet created under a selectable folder.
  Json r = host_browse(root_ + "/srv/new/models");
  // Parsing and dumping the expected text removes differences in spacing but keeps the key order.
  // The parent is "/srv/new" under the root, which does not exist either: it is taken from the
  // path, not from the nearest existing folder.
  EXPECT_EQ(r.dump(), nlohmann::ordered_json::parse(
                          R"({"path":")" + root_ + R"(/srv/new/models","exists":false,"parent":")" + root_ +
                          R"(/srv/new","dirs":[],)" + kScope +
                          R"(,"verdict":"selectable","reason":"Allowed by the fixed node policy."})")
                          .dump());

  struct Row {
    std::string path;
    std::string error;
  };
  // Links are resolved before the policy is applied, even when the last part does not exist:
  // "into-usr/x" is judged and reported as "/usr/share/x". The path with ".." is refused for the
  // dots themselves, not for where it would lead.
  const Row rows[] = {
      {"/usr", "\"/usr\" is at or under the system directory /usr"},
      {root_ + "/into-usr/x", "\"/usr/share/x\" is at or under the system directory /usr"},
      {"relative", "bad payload: path must be absolute"},
      {"/srv/../etc", "path traversal ('..') is not allowed"},
      {root_ + "/srv/plain", "cannot read directory: Not a directory"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    // A refusal holds just the error and the scope. The message is dumped as JSON first because it
    // can contain quotes that need escaping.
    EXPECT_EQ(host_browse(row.path).dump(),
              nlohmann::ordered_json::parse(R"({"error":)" + Json(row.error).dump() + "," + kScope + "}").dump());
  }
}

TEST(HostModule, BlankPathBrowsesTheRealRootWithoutSystemTrees) {
  // Two spaces count as blank, and a blank path means the root.
  Json r = host_browse("  ");
  EXPECT_EQ(r["path"], "/");
  EXPECT_TRUE(r["parent"].is_null());
  EXPECT_EQ(r["verdict"], "traversable");
  // The content of the real root differs between machines, so the checks apply to the folders that
  // are there; only "var" and "tmp" are required.
  for (const auto& d : r["dirs"]) {
    std::string n = d["name"];
    SCOPED_TRACE(n);
    EXPECT_NE(d["verdict"], "denied");
    for (const char* hidden : {"bin", "boot", "dev", "etc", "lib", "lib64", "proc", "run", "sbin", "sys", "usr"}) {
      EXPECT_NE(n, hidden);
    }
    if (n == "home" || n == "root" || n == "var") {
      EXPECT_EQ(d["verdict"], "traversable");
    }
    if (n == "opt" || n == "srv") {
      EXPECT_EQ(d["verdict"], "selectable");
    }
  }
  EXPECT_NE(entry(r, "var"), nullptr);
  EXPECT_NE(entry(r, "tmp"), nullptr);
}

TEST_F(HostModuleTree, CreatesFoldersOnlyWherePolicyAllows) {
  // Neither "srv" nor "a" exists yet, so the missing parents have to be created as well.
  auto made = host_mkdir(root_ + "/srv/a/b");
  ASSERT_TRUE(made) << made.error().display();
  EXPECT_EQ(made->dump(), nlohmann::ordered_json({{"ok", true}, {"path", root_ + "/srv/a/b"}, {"exists", true}}).dump());
  EXPECT_TRUE(fs::is_directory(root_ + "/srv/a"));
  // Mode 0777 less the umask.
  mode_t mask = ::umask(0);
  ::umask(mask);
  struct stat st {};
  ASSERT_EQ(::stat((root_ + "/srv/a/b").c_str(), &st), 0);
  // With a umask of 022 this expects 0755. The mask 0777 on the left takes away the file type bits
  // that `stat` also returns.
  EXPECT_EQ(st.st_mode & 0777, 0777 & ~mask);
  // Again: an existing folder is no error.
  EXPECT_TRUE(host_mkdir(root_ + "/srv/a/b"));

  fs::create_directory_symlink("/usr/share", root_ + "/into-usr");
  std::ofstream(root_ + "/plain") << "x";
  struct Row {
    std::string path;
    ModuleError::Kind kind;
    std::string display;
  };
  // An empty or relative path is a bad payload; a refusal by the policy and an error from the
  // system are failures. Only the first kind carries the prefix "bad payload: " in its text.
  const Row rows[] = {
      {"/", ModuleError::Kind::Failed, "Browse to a specific subdirectory before selecting a cache folder."},
      {"/home", ModuleError::Kind::Failed, "Browse to a specific subdirectory before selecting a cache folder."},
      {"/usr/local/models", ModuleError::Kind::Failed,
       "\"/usr/local/models\" is at or under the system directory /usr"},
      {root_ + "/into-usr/x", ModuleError::Kind::Failed, "\"/usr/share/x\" is at or under the system directory /usr"},
      {"", ModuleError::Kind::BadPayload, "bad payload: path is required"},
      {"srv", ModuleError::Kind::BadPayload, "bad payload: path must be absolute"},
      {"/srv/../etc", ModuleError::Kind::Failed, "path traversal ('..') is not allowed"},
      {root_ + "/plain/sub", ModuleError::Kind::Failed, "cannot create " + root_ + "/plain/sub: Not a directory"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    auto r = host_mkdir(row.path);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), row.kind);
    EXPECT_EQ(r.error().display(), row.display);
  }
  // The refused request through the link must not have created anything at its target.
  EXPECT_FALSE(fs::exists("/usr/share/x"));
}

TEST_F(HostModuleTree, TheModuleRunsBothCommandsAndRefusesOthers) {
  test::ContextFixture fx;
  HostModule m;
  Json payload = {{"path", root_ + "/made"}};
  auto made = block_on(m.handle(kHostMkdirCommand, payload, *fx.ctx));
  ASSERT_TRUE(made) << made.error().display();
  Json browse = {{"path", root_}};
  auto listed = block_on(m.handle(kHostBrowseCommand, browse, *fx.ctx));
  ASSERT_TRUE(listed);
  EXPECT_EQ(names(*listed), (std::vector<std::string>{"made"}));
  // A path that is not text counts as blank: browse shows "/", mkdir refuses.
  Json not_text = {{"path", 7}};
  auto root = block_on(m.handle(kHostBrowseCommand, not_text, *fx.ctx));
  ASSERT_TRUE(root);
  EXPECT_EQ((*root)["path"], "/");
  // A null payload, without any path, is treated like a blank path and not as a separate error.
  Json none;
  auto blank = block_on(m.handle(kHostMkdirCommand, none, *fx.ctx));
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().display(), "bad payload: path is required");
  Json empty = Json::object();
  auto other = block_on(m.handle("cmd:host_led", empty, *fx.ctx));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().display(), "capability unavailable: host owns no command cmd:host_led");
}

TEST(HostModule, StatusFollowsTheEngineRuntime) {
  test::ContextFixture fx;
  HostModule m;
  ::unsetenv("GPUZ_ENGINE_RUNTIME");
  ModuleStatus s = m.status(*fx.ctx);
  EXPECT_TRUE(s.available);
  EXPECT_EQ(s.detail, "fixed browse scope /; system paths excluded");
  ::setenv("GPUZ_ENGINE_RUNTIME", "Process", 1);
  // The same object answers differently now, so the variable is read at each call. The capital
  // letter in "Process" shows that its case does not matter.
  s = m.status(*fx.ctx);
  ::unsetenv("GPUZ_ENGINE_RUNTIME");
  EXPECT_FALSE(s.available);
  EXPECT_EQ(s.detail, "host filesystem controls unavailable in process runtime");
}

// A folder the caller cannot open is listed with "permission denied"; root
// bypasses the mode bits, so the listing runs in a child as nobody.
TEST_F(HostModuleTree, AFolderTheCallerCannotOpenIsListedAsPermissionDenied) {
  // Fails at once without root, since the change of user further down would not work.
  ASSERT_EQ(::geteuid(), 0u) << "this test switches to an ordinary user and needs root to do so";
  fs::create_directory(root_ + "/locked");
  fs::create_directory(root_ + "/open");
  ::chmod((root_ + "/locked").c_str(), 0);
  ::chmod((root_ + "/open").c_str(), 0755);
  std::string out = root_ + "/reply.json";
  // Creates the reply file in advance and then opens it to all users, because the child may not
  // create files in a folder that belongs to root.
  std::ofstream(out).flush();
  ::chmod(out.c_str(), 0666);
  // Clearing the supplementary groups matters as much as changing the IDs: otherwise the child
  // would keep group rights of root.
  std::vector<std::string> args = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
  // Starts this same test program again. The link is resolved here, because once `setpriv` runs it
  // would name `setpriv`.
  args.push_back(fs::read_symlink("/proc/self/exe").string());
  // The child's test is disabled by its name, so the filter alone would not make it run.
  args.push_back("--gtest_also_run_disabled_tests");
  args.push_back("--gtest_filter=HostModuleChild.DISABLED_BrowseToFile");
  test::ProcessOptions opts;
  opts.own_netns = false;
  opts.env = {{"GPUZ_TEST_BROWSE_PATH", root_}, {"GPUZ_TEST_BROWSE_OUT", out}};
  auto r = test::run_process(args, opts);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  Json reply = Json::parse(std::ifstream(out));
  ASSERT_EQ(names(reply), (std::vector<std::string>{"locked", "open"})) << reply.dump();
  // The policy verdict stays "selectable": the missing permission is reported beside it under an
  // extra key, and the folder is not hidden.
  EXPECT_EQ(reply["dirs"][0].dump(),
            nlohmann::ordered_json({{"name", "locked"},
                                    {"path", root_ + "/locked"},
                                    {"verdict", "selectable"},
                                    {"reason", "Allowed by the fixed node policy."},
                                    {"error", "permission denied"}})
                .dump());
  EXPECT_FALSE(reply["dirs"][1].contains("error"));
}

// Disabled so that an ordinary run skips it; it makes sense only when the test above starts it
// with both variables set.
TEST(HostModuleChild, DISABLED_BrowseToFile) {
  const char* path = std::getenv("GPUZ_TEST_BROWSE_PATH");
  const char* out = std::getenv("GPUZ_TEST_BROWSE_OUT");
  ASSERT_TRUE(path && out);
  // Makes sure that the change of user took effect, because root could open the locked folder and
  // the expected error would not appear.
  ASSERT_NE(::geteuid(), 0u);
  // The stream is a temporary, so the file is written out and closed at the end of this statement,
  // before the parent reads it.
  std::ofstream(out) << host_browse(path).dump();
}

}  // namespace
