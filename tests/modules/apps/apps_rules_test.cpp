// The companion-application rules and folder handling that need no engine: names,
// data subdirectories, the data folder a launch makes, the purge, the preflight's
// parsers and the container body.
#include "modules/apps.hpp"
#include "modules/apps/launch.hpp"
#include "modules/apps/preflight.hpp"
#include "modules/apps/removal.hpp"
#include "modules/apps/rules.hpp"

#include "node/manifest.hpp"
#include "support/co_test.hpp"
#include "support/modules/module_fixture.hpp"
#include "support/scoped.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

using gpuz::test::error_of;

namespace gpuz::modules::apps {
namespace {

namespace fs = std::filesystem;


// Leading slashes do not count against a name, however many there are: "//gpuz-app-shop" passes
// just like "gpuz-app-a". What follows them must be the prefix and at least one more character.
TEST(AppsRules, NamesMustCarryTheCompanionPrefix) {
  for (const char* ok : {"gpuz-app-a", "/gpuz-app-a", "//gpuz-app-shop"}) {
    EXPECT_TRUE(check_app_name(ok)) << ok;
  }
  // `quoted` is the name as the error text shows it, with quotes, backslashes and line breaks
  // escaped, so that a hostile or odd name stays on one line of the message.
  struct Row {
    std::string name;
    std::string quoted;
  };
  // "gpuz-app-" has the whole prefix but an empty slug, and "gpuz-app" lacks the final dash.
  // "/mynet" is quoted with its slash, so the message shows the name as it was given, not the
  // stripped form that was compared.
  const std::vector<Row> refused = {
      {"gpuz-app-", "\"gpuz-app-\""},
      {"gpuz-app", "\"gpuz-app\""},
      {"/mynet", "\"/mynet\""},
      {"bridge", "\"bridge\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"x\ny", "\"x\\ny\""},
  };
  for (const auto& row : refused) {
    auto r = check_app_name(row.name);
    // The assertion ends the test here if a name is accepted, because `r.error()` below may be
    // read only on a refusal.
    ASSERT_FALSE(r) << row.name;
    EXPECT_EQ(r.error().display(), "bad payload: refusing to launch " + row.quoted +
                                       ": a companion app container must be named gpuz-app-<slug>");
  }
}

TEST(AppsRules, DataSubdirMustBeACanonicalPathUnderApps) {
  EXPECT_TRUE(check_app_data_subdir("apps/a"));
  EXPECT_TRUE(check_app_data_subdir("apps/shop/data"));
  // This refusal leaves the value out of its text, while the "under apps/" refusal quotes it. The
  // two wordings tell which of the two rules turned a path down.
  const std::string canonical = "bad payload: invalid dataSubdir: expected a canonical relative path";
  struct Row {
    std::string value;
    std::string error;
  };
  // The first three values are canonical but lie elsewhere: "apps" is the root itself rather than
  // a folder below it, and "appsx/y" shows that the first component is compared whole, not as a
  // text prefix. The others break the canonical form, and "apps/../x" gets that error although it
  // also leaves apps/.
  const std::vector<Row> rows = {
      {"apps", "bad payload: invalid dataSubdir \"apps\": expected a path under apps/"},
      {"other/x", "bad payload: invalid dataSubdir \"other/x\": expected a path under apps/"},
      {"appsx/y", "bad payload: invalid dataSubdir \"appsx/y\": expected a path under apps/"},
      {"apps/", canonical},
      {"apps/../x", canonical},
      {"/apps/x", canonical},
      {"apps//x", canonical},
      {"apps/./x", canonical},
      {"apps\\x", canonical},
      {"", canonical},
  };
  for (const auto& row : rows) {
    auto r = check_app_data_subdir(row.value);
    ASSERT_FALSE(r) << row.value;
    EXPECT_EQ(r.error().display(), row.error);
  }
}

// Each test gets a data root with an existing apps folder and, beside it, a folder outside the
// tree that links can point to. The outside folder starts at mode 0755, set explicitly so that the
// umask has no say. Preparing an application's folder sets 0700, so a link followed by mistake
// would show up as a changed mode.
class AppsDataFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    root = (tmp.path / "data").string();
    apps = tmp.path / "data" / "apps";
    outside = tmp.path / "outside";
    fs::create_directories(apps);
    fs::create_directories(outside);
    ::chmod(outside.c_str(), 0755);
  }
  test::TempDir tmp;
  std::string root;
  fs::path apps;
  fs::path outside;
};

// The folder starts at 0755 and must end at 0700 with its file unread and unchanged: preparing an
// existing folder tightens its mode but does not recreate it.
TEST_F(AppsDataFolder, MadeAndSecuredWithItsContentKept) {
  fs::create_directories(apps / "shop");
  ::chmod((apps / "shop").c_str(), 0755);
  std::ofstream(apps / "shop" / "db") << "rows";
  auto r = prepare_app_data_dir(root, "apps/shop");
  ASSERT_TRUE(r) << r.error().display();
  // The result is the resolved path, not the data root and subdirectory joined as text. The launch
  // hands this path on as the source of the mount.
  EXPECT_EQ(*r, fs::canonical(apps / "shop").string());
  EXPECT_EQ(test::mode_of(apps / "shop"), 0700u);
  std::ifstream in(apps / "shop" / "db");
  std::string content((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(content, "rows");

  // A fresh nested folder, under a data root that does not exist yet.
  auto nested = prepare_app_data_dir((tmp.path / "fresh").string(), "apps/a/b/c");
  ASSERT_TRUE(nested) << nested.error().display();
  EXPECT_EQ(test::mode_of(tmp.path / "fresh" / "apps" / "a" / "b" / "c"), 0700u);
}

TEST_F(AppsDataFolder, LinkOutOfTheAppsTreeIsRefusedWithoutTouchingItsTarget) {
  // The application made its own folder a link to a folder outside, and a
  // second application's path runs through a link inside its folder.
  fs::create_directory_symlink(outside, apps / "evil");
  // Here the link sits below a real application folder, so looking at the first component under
  // apps/ alone would not find it.
  fs::create_directories(apps / "sly");
  fs::create_directory_symlink(outside, apps / "sly" / "deep");
  // The message names the folder the link leads to, without the components after it. For
  // "apps/evil/new/folder" it is still the outside folder itself, because the walk stops at the
  // link before "new" is made.
  const std::string want = fmt::format("refusing to bind {}: it resolves outside {}", fs::canonical(outside).string(),
                                       apps.string());
  // The three paths put the link last, in the middle with two missing folders after it, and one
  // level deeper inside an application's own folder.
  for (const char* subdir : {"apps/evil", "apps/evil/new/folder", "apps/sly/deep/x"}) {
    SCOPED_TRACE(subdir);
    auto r = prepare_app_data_dir(root, subdir);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), want);
    // The error alone would not prove that the refusal came first. The unchanged mode shows that
    // no chmod went through the link, and the empty folder shows that nothing was created behind
    // it.
    EXPECT_EQ(test::mode_of(outside), 0755u);
    EXPECT_TRUE(fs::is_empty(outside));
  }
  // A link that stays inside the apps tree is followed.
  fs::create_directories(apps / "real");
  // The rule is about where a path ends up, not about links as such. "apps/alias/x" resolves to
  // apps/real/x, which is still inside, so the folder is made there and the resolved path is
  // returned.
  fs::create_directory_symlink(apps / "real", apps / "alias");
  auto r = prepare_app_data_dir(root, "apps/alias/x");
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(*r, fs::canonical(apps / "real" / "x").string());
  EXPECT_EQ(test::mode_of(apps / "real" / "x"), 0700u);
}

// A regular file where a folder is needed gives the system's ENOTDIR text. The message carries the
// full path that was asked for, with the data root as given, rather than the component that
// failed.
TEST_F(AppsDataFolder, AFileInThePathCannotBeCreated) {
  std::ofstream(apps / "plain") << "x";
  auto r = prepare_app_data_dir(root, "apps/plain/x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), fmt::format("cannot create {}/apps/plain/x: Not a directory", root));
}

TEST_F(AppsDataFolder, PurgeDeletesOnlyInsideTheAppsRoot) {
  fs::create_directories(apps / "shop" / "sub");
  std::ofstream(outside / "keep") << "k";
  // The recursive delete has to remove this link as an entry of its own. Descending through it
  // would take the file `keep` in the outside folder with it.
  fs::create_directory_symlink(outside, apps / "shop" / "sub" / "link-out");
  auto r = purge_app_data(root, "apps/shop");
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(*r, Json::parse(R"({"ok":true,"removed":true})"));
  EXPECT_FALSE(fs::exists(apps / "shop"));
  EXPECT_TRUE(fs::exists(outside / "keep")) << "a link inside the tree was followed";

  // Again: nothing there any more.
  auto again = purge_app_data(root, "apps/shop");
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, Json::parse(R"({"ok":true,"removed":false})"));

  // A folder that is a link out, and one that is a link to the apps root.
  fs::create_directory_symlink(outside, apps / "out");
  // When the named folder is itself a link out of the tree, the purge is refused as a whole. The
  // link is not removed either, which the check on `apps / "out"` confirms.
  auto out = purge_app_data(root, "apps/out");
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().display(), fmt::format("refusing to purge {}: it resolves outside {}",
                                               fs::canonical(outside).string(), apps.string()));
  EXPECT_TRUE(fs::is_symlink(apps / "out"));
  EXPECT_TRUE(fs::exists(outside / "keep"));
  // This link resolves to the apps root, which is not outside the tree, so the outside check does
  // not cover it. It needs a refusal of its own, or one application's purge would delete the data
  // of the others.
  fs::create_directory_symlink(apps, apps / "self");
  auto self = purge_app_data(root, "apps/self");
  ASSERT_FALSE(self);
  EXPECT_EQ(self.error().display(), "refusing to purge the whole apps data root");
  EXPECT_TRUE(fs::exists(apps / "out"));

  // A data root reached through a link purges normally.
  fs::create_directory_symlink(tmp.path / "data", tmp.path / "via");
  fs::create_directories(apps / "web");
  auto via = purge_app_data((tmp.path / "via").string(), "apps/web");
  ASSERT_TRUE(via) << via.error().display();
  EXPECT_EQ(*via, Json::parse(R"({"ok":true,"removed":true})"));
  EXPECT_FALSE(fs::exists(apps / "web"));
}

// Runs whole commands through the module with the manifest and the runtime folder moved into a
// temporary directory. DOCKER_HOST names a socket that is never created, so a command that gets as
// far as the engine fails with a known text. That makes visible which steps ran before it.
class AppsCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    manifest_path = tmp.path / "manifest.json";
    // The module takes a const context, so the paths are changed on a copy before it is wrapped as
    // const.
    ModuleContext c = *fixture.ctx;
    c.config.paths.manifest_path = manifest_path;
    c.config.paths.runtime_dir = tmp.path / "run";
    ctx = std::make_shared<const ModuleContext>(std::move(c));
    env.set("DOCKER_HOST", "unix://" + (tmp.path / "no-docker.sock").string());
  }
  // A failed assertion in here returns from this helper only; the calling test goes on, marked as
  // failed. Calling it again replaces the manifest for the commands that follow.
  void write_manifest(const std::string& data_root) {
    Manifest m;
    m.dataRoot = data_root;
    ASSERT_TRUE(persist_node_manifest(m, manifest_path));
  }
  ModuleResult run(std::string_view command, Json payload) {
    return block_on(module.handle(command, std::move(payload), *ctx));
  }
  // The smallest payload that passes the launch's own checks. Ports, network, alias and command
  // are absent, which makes them optional. Cases start from it and spoil one field at a time.
  static Json launch_payload() {
    return Json::parse(R"({"name":"gpuz-app-x","image":"img:1","dataSubdir":"apps/x","containerDataPath":"/data",
                           "env":{},"extraHosts":[],"restartPolicy":"no"})");
  }

  test::EnvGuard env;
  test::TempDir tmp;
  test::ContextFixture fixture;
  std::shared_ptr<const ModuleContext> ctx;
  modules::AppsModule module;
  fs::path manifest_path;
};

// No manifest is written in this test. The unchanged payload therefore gets as far as "cannot read
// manifest: ", which shows that the refusals listed before it come from the payload and not from
// the node's state.
TEST_F(AppsCommands, RefusalsBeforeTheEngine) {
  // The payload is taken by value, so each case changes its own copy.
  auto with = [](Json p, const char* key, Json v) {
    p[key] = std::move(v);
    return p;
  };
  Json no_name = launch_payload();
  no_name.erase("name");
  struct Case {
    std::string command;
    Json payload;
    std::string error;
  };
  // 70000 is above 65535, the largest u16, and is refused while parsing. Policy names are compared
  // with their case, and a field of blanks counts as missing. The network removal applies the
  // container name rule, so its refusal speaks of launching too.
  const std::vector<Case> cases = {
      {"cmd:app_launch", no_name, "bad payload: missing field `name`"},
      {"cmd:app_launch", with(launch_payload(), "hostPort", 70000),
       "bad payload: invalid value: integer `70000`, expected u16"},
      {"cmd:app_launch", with(launch_payload(), "env", Json::parse(R"({"A":1})")),
       "bad payload: invalid type: integer `1`, expected a string"},
      {"cmd:app_launch", with(launch_payload(), "name", "web"),
       "bad payload: refusing to launch \"web\": a companion app container must be named gpuz-app-<slug>"},
      {"cmd:app_launch", with(launch_payload(), "containerDataPath", "  "), "bad payload: containerDataPath is required"},
      {"cmd:app_launch", with(launch_payload(), "restartPolicy", "Always"),
       "bad payload: unsupported restartPolicy \"Always\""},
      // The engine would cut a bind text at these: another app's folder, or a
      // link planted in the app's own, would be mounted instead.
      {"cmd:app_launch", with(launch_payload(), "dataSubdir", "apps/:/mnt"),
       "bad payload: invalid dataSubdir \"apps/:/mnt\": \":\" and \",\" are not allowed"},
      {"cmd:app_launch", with(launch_payload(), "dataSubdir", "apps/shop/lnk:/x"),
       "bad payload: invalid dataSubdir \"apps/shop/lnk:/x\": \":\" and \",\" are not allowed"},
      {"cmd:app_launch", with(launch_payload(), "dataSubdir", "apps/shop,ro"),
       "bad payload: invalid dataSubdir \"apps/shop,ro\": \":\" and \",\" are not allowed"},
      {"cmd:app_launch", with(launch_payload(), "containerDataPath", "/data:/etc"),
       "bad payload: invalid containerDataPath \"/data:/etc\": \":\" and \",\" are not allowed"},
      {"cmd:app_launch", with(launch_payload(), "containerDataPath", "/data,readonly=false"),
       "bad payload: invalid containerDataPath \"/data,readonly=false\": \":\" and \",\" are not allowed"},
      {"cmd:app_launch", launch_payload(), "cannot read manifest: "},
      {"cmd:app_pull", Json::parse(R"({"image":"  "})"), "bad payload: image is required"},
      {"cmd:app_network_remove", Json::parse(R"({"network":"bridge"})"),
       "bad payload: refusing to launch \"bridge\": a companion app container must be named gpuz-app-<slug>"},
      {"cmd:app_purge_data", Json::parse(R"({"dataSubdir":"apps/../etc"})"),
       "bad payload: invalid dataSubdir: expected a canonical relative path"},
      {"cmd:app_preflight", Json::parse(R"({"dataSubdir":"apps/x"})"), "bad payload: missing field `hostPort`"},
      {"cmd:app_other", Json::object(), "capability unavailable: apps owns no command cmd:app_other"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " " + c.payload.dump());
    auto r = run(c.command, c.payload);
    ASSERT_FALSE(r);
    // Only the start is compared, because the manifest error goes on with a reason from the
    // system.
    EXPECT_TRUE(r.error().display().starts_with(c.error)) << r.error().display();
  }
}

TEST_F(AppsCommands, ManifestWithoutDataRootAndNoEngine) {
  // A data root made of blanks counts as not declared. Launch and purge both stop there, each with
  // its own ending to the message.
  write_manifest("  ");
  auto launch = run("cmd:app_launch", launch_payload());
  EXPECT_EQ(error_of(launch), "the node manifest declares no dataRoot — cannot place the app's data");
  auto purge = run("cmd:app_purge_data", Json::parse(R"({"dataSubdir":"apps/x"})"));
  EXPECT_EQ(error_of(purge), "the node manifest declares no dataRoot — nothing to purge");

  write_manifest((tmp.path / "data").string());
  // With a usable manifest the launch, the pull and the network removal each get past their own
  // checks and end at the missing socket.
  const std::string no_socket =
      "capability unavailable: docker socket unavailable: Socket not found: " + (tmp.path / "no-docker.sock").string();
  EXPECT_EQ(error_of(run("cmd:app_launch", launch_payload())), no_socket);
  // The data folder was made and secured before the engine was asked for.
  EXPECT_EQ(test::mode_of(tmp.path / "data" / "apps" / "x"), 0700u);
  EXPECT_EQ(error_of(run("cmd:app_pull", Json::parse(R"({"image":"img:1"})"))), no_socket);
  EXPECT_EQ(error_of(run("cmd:app_network_remove", Json::parse(R"({"network":"gpuz-app-n"})"))), no_socket);
  // The purge needs no engine.
  auto purged = run("cmd:app_purge_data", Json::parse(R"({"dataSubdir":"apps/x"})"));
  // The folder found here is the one the failed launch made above, hence `removed` is true.
  ASSERT_TRUE(purged) << error_of(purged);
  EXPECT_EQ((*purged)["removed"], true);
}

// Compares the complete body, so an added or a dropped field fails the test as much as a wrong
// value does.
TEST(AppsContainerSpec, BodyAsTheEngineReceivesIt) {
  LaunchPayload p;
  p.name = "gpuz-app-x";
  p.image = "img:1";
  p.host_port = 8080;
  p.container_port = 80;
  p.network = "gpuz-app-net";
  p.network_alias = "shop";
  // The blanks come back unchanged in "Target": the builder writes the path as it is and leaves
  // checking to the command.
  p.container_data_path = " /data ";
  // Given as B then A, the variables come out ordered by name, which keeps the body the same for
  // the same payload.
  p.env = {{"B", "2"}, {"A", "1"}};
  p.extra_hosts = {"h:1.2.3.4"};
  p.restart_policy = "on-failure";
  p.command = std::vector<std::string>{"sleep", "1"};
  const Json full = app_container_spec(p, "/d/apps/x");
  EXPECT_EQ(full, Json::parse(R"({"Image":"img:1","Cmd":["sleep","1"],"Env":["A=1","B=2"],
    "ExposedPorts":{"80/tcp":{}},
    "HostConfig":{"PortBindings":{"80/tcp":[{"HostIp":"0.0.0.0","HostPort":"8080"}]},
      "Mounts":[{"Type":"bind","Source":"/d/apps/x","Target":" /data ","ReadOnly":false}],
      "RestartPolicy":{"Name":"on-failure"},
      "LogConfig":{"Type":"json-file","Config":{"max-size":"10m","max-file":"3"}},
      "ExtraHosts":["h:1.2.3.4"],"NetworkMode":"gpuz-app-net"},
    "NetworkingConfig":{"EndpointsConfig":{"gpuz-app-net":{"Aliases":["shop"]}}}})"))
      << full.dump();
  // A host port alone publishes nothing; no network, no alias, no extra hosts.
  p.container_port.reset();
  // `host_port` is still 8080 here, yet neither "ExposedPorts" nor "PortBindings" may appear,
  // since publishing takes both ports.
  p.network.reset();
  p.network_alias.reset();
  p.extra_hosts.clear();
  p.env.clear();
  p.command.reset();
  const Json bare = app_container_spec(p, "/d/apps/x");
  // An empty environment still yields "Env":[], whereas the command, extra hosts, network mode and
  // networking section disappear when they are not set.
  EXPECT_EQ(bare, Json::parse(R"({"Image":"img:1","Env":[],
    "HostConfig":{"Mounts":[{"Type":"bind","Source":"/d/apps/x","Target":" /data ","ReadOnly":false}],
      "RestartPolicy":{"Name":"on-failure"},
      "LogConfig":{"Type":"json-file","Config":{"max-size":"10m","max-file":"3"}}}})"))
      << bare.dump();
}

TEST(AppsPreflightParsers, ProxyAddressMemoryKernelAndSizes) {
  using Address = std::optional<std::pair<std::string, std::uint16_t>>;
  // The path after the address is dropped. Without a port the scheme decides: one that merely
  // begins with "https", such as "httpsx", gives 443, and "ws" gives 80.
  EXPECT_EQ(parse_proxy_address("http://10.0.0.5:8443/v1"), Address({"10.0.0.5", 8443}));
  EXPECT_EQ(parse_proxy_address("https://proxy.lan/v1"), Address({"proxy.lan", 443}));
  EXPECT_EQ(parse_proxy_address("httpsx://proxy.lan"), Address({"proxy.lan", 443}));
  EXPECT_EQ(parse_proxy_address("ws://proxy.lan"), Address({"proxy.lan", 80}));
  // In order: no scheme, no host, a port above 65535, a port that is no number, a bracketed IPv6
  // address, and nothing after the scheme. None of them falls back to a default port.
  for (const char* bad : {"10.0.0.5:8443", "http://:80", "http://h:99999", "http://h:x", "http://[::1]:80", "http://"}) {
    EXPECT_EQ(parse_proxy_address(bad), std::nullopt) << bad;
  }

  // The figure is in kB and the result in bytes: 1024 * 1024 = 1048576, and 7 * 1024 = 7168 even
  // without a unit or a line end. The largest 64-bit value times 1024 would wrap around to a small
  // number, so it is capped at UINT64_MAX instead.
  EXPECT_EQ(parse_mem_available("MemTotal: 9 kB\nMemAvailable:    1024 kB\n"), 1048576u);
  EXPECT_EQ(parse_mem_available("MemAvailable: 7"), 7168u);
  EXPECT_EQ(parse_mem_available("MemAvailable: 18446744073709551615 kB"), UINT64_MAX);
  EXPECT_EQ(parse_mem_available("MemFree: 7 kB"), std::nullopt);
  EXPECT_EQ(parse_mem_available("MemAvailable: lots kB"), std::nullopt);

  using Version = std::optional<std::pair<std::uint32_t, std::uint32_t>>;
  // A leading "v" is skipped and a missing minor reads as 0. Overflow is treated differently in
  // the two parts: a minor that does not fit becomes 0, a major that does not fit makes the whole
  // version unknown.
  EXPECT_EQ(parse_kernel_version("6.8.0-45-generic\n"), Version({6, 8}));
  EXPECT_EQ(parse_kernel_version("v5"), Version({5, 0}));
  EXPECT_EQ(parse_kernel_version("5.99999999999"), Version({5, 0}));
  EXPECT_EQ(parse_kernel_version("none"), std::nullopt);
  EXPECT_EQ(parse_kernel_version("99999999999.1"), std::nullopt);

  // One decimal of 2^30 bytes: 1610612736 / 1073741824 = 1.5, while 1 MiB is about 0.001 and shows
  // as 0.0. Small amounts therefore look alike in messages, though the checks compare bytes.
  EXPECT_EQ(format_gib(1073741824), "1.0 GiB");
  EXPECT_EQ(format_gib(1048576), "0.0 GiB");
  EXPECT_EQ(format_gib(1610612736), "1.5 GiB");
}

}  // namespace
}  // namespace gpuz::modules::apps
