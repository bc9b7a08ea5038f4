#include "base/files.hpp"
#include "config.hpp"
#include "error.hpp"
#include "node/manifest.hpp"
#include "support/process/process.hpp"
#include "support/scoped.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <sys/stat.h>
#include <unistd.h>

using namespace gpuz;
namespace fs = std::filesystem;

TEST(Config, ControllerListAndDiscoveryDefault) {
  test::EnvGuard env;
  env.set("NODE_ID", "n1");
  env.set("GPUZ_CONTROLLER_URLS", " ,wss://a:8443,,  wss://b  ,");
  env.unset("DISCOVERY_ENABLED");
  auto c = read_worker_config();
  EXPECT_EQ(c.controller_urls, (std::vector<std::string>{"wss://a:8443", "wss://b"}));
  EXPECT_FALSE(c.discovery_enabled);
  env.unset("GPUZ_CONTROLLER_URLS");
  EXPECT_TRUE(read_worker_config().discovery_enabled);
  for (const char* v : {"False", "0", "no", "FALSE"}) {
    env.set("DISCOVERY_ENABLED", v);
    EXPECT_TRUE(read_worker_config().discovery_enabled) << v;
  }
  env.set("DISCOVERY_ENABLED", "false");
  EXPECT_FALSE(read_worker_config().discovery_enabled);
}

TEST(Config, PortsFallBackToDefaultsWhenUnparsable) {
  struct Case {
    const char* value;
    std::uint16_t expected;
  };
  const Case cases[] = {{"+48701", 48701}, {"0", 0},        {" 48701", 8001}, {"48701 ", 8001},
                        {"65536", 8001},   {"-1", 8001},    {"0x1f", 8001},   {"++1", 8001},
                        {"65535", 65535},  {"", 8001},      {"+", 8001}};
  test::EnvGuard env;
  for (const auto& c : cases) {
    env.set("GPUZ_WORKER_HEALTH_PORT", c.value);
    EXPECT_EQ(env_u16_or("GPUZ_WORKER_HEALTH_PORT", 8001), c.expected) << "'" << c.value << "'";
  }
}

TEST(Config, LabelsOnlyFromAnObjectOfStrings) {
  EXPECT_EQ(parse_labels(R"({"zone":"b","rack":"7"})"),
            (std::map<std::string, std::string>{{"rack", "7"}, {"zone", "b"}}));
  for (const char* bad : {R"(["a"])", R"({"a":1})", R"({"a":"b"} x)", "not json", R"({"a":null})"}) {
    EXPECT_TRUE(parse_labels(bad).empty()) << bad;
  }
}

TEST(Config, EmptyValuesCountAsUnsetAndValuesAreNotTrimmed) {
  test::EnvGuard env;
  env.set("NODE_ID", "  node with blanks ");
  env.set("GPUZ_HEALTH_BIND", "");
  env.set("NODE_DISPLAY_NAME", "");
  env.set("GPUZ_CLUSTER", "");
  auto c = read_worker_config();
  EXPECT_EQ(c.node_id, "  node with blanks ");
  EXPECT_EQ(c.health_bind, "127.0.0.1");
  EXPECT_EQ(c.display_name, std::nullopt);
  EXPECT_EQ(c.cluster, "default");
}

// What the daemon uses where a setting cannot be used as given (each is also named
// at start-up): a relative folder or file under the working folder, as the absolute
// path every later reader and a container bind mount need; a blank cluster as none.
TEST(Config, RelativePathsAreTakenAsAbsoluteAndABlankClusterIsTheDefault) {
  test::EnvGuard env;
  env.set("NODE_ID", "n1");
  const fs::path cwd = fs::current_path();
  struct Row {
    const char* runtime;
    const char* manifest;
    const char* cluster;
    fs::path runtime_dir, manifest_path;
    std::string used_cluster;
  };
  const Row rows[] = {
      {"run", "node/m.json", "\u3000 \t", cwd / "run", cwd / "node/m.json", "default"},
      {"./run/", "m.json", " ", cwd / "./run/", cwd / "m.json", "default"},
      {"/srv/run", "/srv/m.json", " lab", "/srv/run", "/srv/m.json", " lab"},
      {"", "", "", "/run/gpu-zorvane", "/etc/gpu-zorvane/manifest.json", "default"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.runtime) + " " + row.manifest + " [" + row.cluster + "]");
    env.set("GPUZ_RUNTIME_DIR", row.runtime);
    env.set("GPUZ_MANIFEST_PATH", row.manifest);
    env.set("GPUZ_CLUSTER", row.cluster);
    auto c = read_worker_config();
    EXPECT_EQ(c.paths.runtime_dir, row.runtime_dir);
    EXPECT_EQ(c.paths.manifest_path, row.manifest_path);
    EXPECT_EQ(c.cluster, row.used_cluster);
  }
}

TEST(NodeId, KeptInTheHomeFileAcrossStartsAndTrimmedOnRead) {
  test::EnvGuard env;
  fs::path home = test::make_temp_dir();
  env.set("HOME", home.c_str());
  env.unset("NODE_ID");
  auto first = resolve_node_id();
  EXPECT_EQ(first.size(), 36u);
  EXPECT_EQ(first[14], '4');
  EXPECT_TRUE(first[19] == '8' || first[19] == '9' || first[19] == 'a' || first[19] == 'b');
  EXPECT_EQ(resolve_node_id(), first);
  {
    std::ofstream f(home / ".gpu-zorvane-node-id", std::ios::trunc);
    f << "  fixed-id\n";
  }
  EXPECT_EQ(resolve_node_id(), "fixed-id");
  fs::remove_all(home);
}

// A node id of blanks names nothing, and one longer than a host name may be is a
// paste gone wrong: both count as unset (and are named at start-up), so the id kept
// in the home file is used; an id with blanks around it is used as given.
TEST(NodeId, BlankOrOverlongSettingGivesTheIdOfTheHomeFile) {
  test::EnvGuard env;
  fs::path home = test::make_temp_dir();
  env.set("HOME", home.c_str());
  std::ofstream(home / ".gpu-zorvane-node-id") << "kept-id";
  struct Row {
    std::string value;
    std::string used;
  };
  const Row rows[] = {
      {" ", "kept-id"},
      {"\t \u3000", "kept-id"},
      {std::string(1000, 'n'), "kept-id"},
      {std::string(254, 'n'), "kept-id"},
      {std::string(253, 'n'), std::string(253, 'n')},
      {" node 7 ", " node 7 "},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.value.substr(0, 20) + " (" + std::to_string(row.value.size()) + " bytes)");
    env.set("NODE_ID", row.value.c_str());
    EXPECT_EQ(read_worker_config().node_id, row.used);
  }
  fs::remove_all(home);
}

// A relative token file is taken under the working folder, as the other relative
// paths; a controller list without any address is no list.
TEST(Config, RelativeSelfEnrollFileAndAnEmptyControllerList) {
  test::EnvGuard env;
  env.set("NODE_ID", "n1");
  env.unset("DISCOVERY_ENABLED");
  env.set("GPUZ_SELF_ENROLL_FILE", "tok.txt");
  env.set("GPUZ_CONTROLLER_URLS", " , ");
  auto c = read_worker_config();
  EXPECT_EQ(c.self_enroll_file, fs::current_path() / "tok.txt");
  EXPECT_TRUE(c.controller_urls.empty());
  EXPECT_TRUE(c.discovery_enabled);
  env.set("GPUZ_SELF_ENROLL_FILE", "/run/gz/tok.txt");
  EXPECT_EQ(read_worker_config().self_enroll_file, fs::path("/run/gz/tok.txt"));
}

TEST(NodeId, UnwritableFileGivesAFreshIdEachTime) {
  test::EnvGuard env;
  env.set("HOME", "/nonexistent-gpuz-home");
  env.unset("NODE_ID");
  EXPECT_NE(resolve_node_id(), resolve_node_id());
}

TEST(NodeId, PathFallsBackToTmpWithoutHome) {
  test::EnvGuard env;
  env.unset("HOME");
  EXPECT_EQ(node_id_file_path(), "/tmp/.gpu-zorvane-node-id");
  env.set("HOME", "");
  EXPECT_EQ(node_id_file_path(), "/.gpu-zorvane-node-id");
  env.set("HOME", "/root");
  EXPECT_EQ(node_id_file_path(), "/root/.gpu-zorvane-node-id");
}

TEST(NodeId, RefusesPlantedLinksAndFilesOfOtherUsers) {
  fs::path dir = test::make_temp_dir();
  auto victim = dir / "victim";
  { std::ofstream(victim) << "planted-id"; }
  auto link = dir / ".gpu-zorvane-node-id";
  fs::create_symlink(victim, link);
  auto id = resolve_node_id_at(link);
  EXPECT_NE(id, "planted-id");  // not read through the link
  EXPECT_EQ(id.size(), 36u);
  { std::ifstream f(victim); std::string s; f >> s; EXPECT_EQ(s, "planted-id"); }  // not written through it

  if (::geteuid() == 0) {
    auto foreign = dir / "foreign";
    { std::ofstream(foreign) << "foreign-id"; }
    ASSERT_EQ(::chown(foreign.c_str(), 4242, 4242), 0);
    EXPECT_NE(resolve_node_id_at(foreign), "foreign-id");
    std::ifstream f(foreign);
    std::string s;
    f >> s;
    EXPECT_EQ(s, "foreign-id");
  }
  fs::remove_all(dir);
}

// White space is trimmed in Unicode's sense wherever text from an operator is
// trimmed: copy and paste brings no-break and ideographic spaces along.
TEST(Config, TrimmingTakesUnicodeWhiteSpace) {
  const std::string nbsp = "\u00a0", ideographic = "\u3000", line_sep = "\u2028";
  EXPECT_EQ(trim(nbsp + " id\t" + ideographic), "id");
  EXPECT_EQ(trim(nbsp + ideographic), "");
  EXPECT_EQ(trim("caf\u00e9"), "caf\u00e9");  // a letter is kept, also when its bytes look like space
  EXPECT_FALSE(is_non_blank(nbsp + ideographic));
  EXPECT_TRUE(is_non_blank(nbsp + "x"));
  EXPECT_EQ(split_list(nbsp + "wss://a:8443" + line_sep + "," + ideographic + ",wss://b" + nbsp),
            (std::vector<std::string>{"wss://a:8443", "wss://b"}));

  test::TempDir dir;
  auto file = dir.path / ".gpu-zorvane-node-id";
  ASSERT_TRUE(write_file_atomic(file, nbsp + "fixed-id" + ideographic + "\n", 0600));
  EXPECT_EQ(resolve_node_id_at(file), "fixed-id");
  // A file of white space alone is blank: a fresh id, kept in its place.
  ASSERT_TRUE(write_file_atomic(file, nbsp + ideographic, 0600));
  auto fresh = resolve_node_id_at(file);
  EXPECT_EQ(fresh.size(), 36u);
  EXPECT_EQ(test::slurp(file), fresh);
}

TEST(Config, DataGatewaySwitchAndPortAreReadAtEveryCall) {
  test::EnvGuard env;
  struct Row {
    const char* value;
    bool enabled;
  };
  for (auto [value, enabled] : {Row{"off", false}, Row{"OFF", false}, Row{"oFf", false}, Row{"on", true},
                                Row{" off", true}, Row{"offf", true}, Row{"", true}, Row{"0", true}}) {
    env.set("GPUZ_DATA_GATEWAY", value);
    EXPECT_EQ(data_gateway_enabled(), enabled) << "GPUZ_DATA_GATEWAY=\"" << value << "\"";
  }
  env.unset("GPUZ_DATA_GATEWAY");
  EXPECT_TRUE(data_gateway_enabled());

  struct PortRow {
    const char* value;
    std::uint16_t port;
  };
  for (auto [value, port] : {PortRow{"9443", 9443}, PortRow{"+9443", 9443}, PortRow{"0", 8300},
                             PortRow{"65536", 8300}, PortRow{" 9443", 8300}, PortRow{"", 8300}, PortRow{"x", 8300}}) {
    env.set("GPUZ_DATA_PORT", value);
    EXPECT_EQ(configured_data_port(), port) << "GPUZ_DATA_PORT=\"" << value << "\"";
  }
  env.unset("GPUZ_DATA_PORT");
  EXPECT_EQ(configured_data_port(), 8300);
}
