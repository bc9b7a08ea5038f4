// The built daemon started as an operator's unit file might start it, with settings
// it cannot use: each is named once at start-up and the daemon runs on with what it
// uses instead.
// The last line of a failed command is a JSON line when the log writes JSON.
#include "support/log_capture.hpp"
#include "support/process/process.hpp"
#include "support/scoped.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>

using namespace gpuz::test;
namespace fs = std::filesystem;

namespace {

// The daemon runs until it waits for enrollment and its health endpoint listens (two
// tasks of its own, in either order), then gets SIGTERM.
const std::string kWarningsScript = daemon_until_lines_script(
    {"not enrolled; searching for a controller on the LAN", "health endpoint listening"}, 2400);

}  // namespace

TEST(StartupWarnings, EachBadSettingIsNamedOnceAndTheDaemonRunsOn) {
  TempDir dir;
  const fs::path manifest = dir.path / "manifest.json";
  std::ofstream(manifest) << "{\"image\": \"\", \"dataRoot\": ";  // cut short
  ProcessOptions opts;
  opts.own_netns = false;  // the script makes its own namespaces
  opts.timeout_seconds = 180;
  opts.env = {{"NODE_ID", "warn-node"},
              {"GPUZ_MANIFEST_PATH", manifest.string()},
              {"GPUZ_IDENTITY_DIR", (dir.path / "identity").string()},
              {"GPUZ_MACHINE_ID_FILE", (dir.path / "machine-id").string()},
              {"GPUZ_RUNTIME_DIR", (dir.path / "run").string()},
              {"GPUZ_LOG", "warning"},
              {"GPUZ_LOG_FORMAT", "xml"},
              {"GPUZ_WORKER_THREADS", "abc"},
              {"GPUZ_WORKER_HEALTH_PORT", "70000"},
              {"NODE_LABELS", "rack=a1"},
              {"DISCOVERY_ENABLED", "FALSE"},
              {"GPUZ_HTTP_FORWARD_ALLOWED_HOSTS", "ok.example,host:99999,[::1"}};
  opts.unset = {"GPUZ_CONTROLLER_URLS", "GPUZ_SELF_ENROLL_FILE", "GPUZ_HEALTH_BIND", "GPUZ_DISCOVERY_PORT",
                "GPUZ_DATA_PORT"};
  auto r = run_process({"unshare", "-m", "-n", "sh", "-c", kWarningsScript, "sh", worker_bin(), dir.path.string()}, opts);
  const std::string err = slurp(dir.path / "daemon.err");
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  // The unusable filter fell back to "info": the daemon still speaks. A node waiting
  // for enrollment has no signal handler: SIGTERM ends it by its default action.
  EXPECT_EQ(r.out, "daemon exit 143\n") << err;
  EXPECT_EQ(lines_with_all(err, {"worker starting"}), 1u) << err;

  const std::vector<std::vector<std::string>> expected = {
      {"setting=GPUZ_LOG", "value=warning", "using=info"},
      {"setting=GPUZ_LOG_FORMAT", "value=xml", "using=text"},
      {"setting=GPUZ_WORKER_THREADS", "value=abc", "(one per CPU)"},
      {"setting=GPUZ_WORKER_HEALTH_PORT", "value=70000", "using=8001"},
      {"setting=NODE_LABELS", "value=rack=a1", "using=no labels"},
      {"setting=DISCOVERY_ENABLED", "value=FALSE", "using=true"},
      {"setting=GPUZ_HTTP_FORWARD_ALLOWED_HOSTS", "value=host:99999", "using=host \"host:99999\" on every port"},
      {"setting=GPUZ_HTTP_FORWARD_ALLOWED_HOSTS", "value=[::1", "using=host \"[::1\" on every port"},
  };
  for (auto pieces : expected) {
    pieces.insert(pieces.begin(), " WARN ");
    pieces.insert(pieces.begin() + 1, "setting cannot be used as given");
    EXPECT_EQ(lines_with_all(err, pieces), 1u) << pieces[2] << "\n" << err;
  }
  EXPECT_EQ(lines_with_all(err, {"setting cannot be used as given"}), expected.size()) << err;
  EXPECT_EQ(lines_with_all(err, {" WARN ", "cannot read the node manifest; starting without it",
                                   "path=" + manifest.string()}),
            1u)
      << err;
  // The health port fell back to its default, and discovery stayed on.
  EXPECT_EQ(lines_with_all(err, {"health endpoint listening", "8001"}), 1u) << err;
}

// A failed command's last line, and the refusals, are JSON lines like the log's.
TEST(StartupWarnings, TheLastErrorLineIsJsonWhenTheLogIs) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"enroll"}, "config: enroll needs --controller wss://host:port"},
      {{"frobnicate"}, "unknown subcommand 'frobnicate' (expected: enroll | apply | install-manifest | run)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front());
    auto args = c.args;
    args.insert(args.begin(), worker_bin());
    ProcessOptions opts;
    opts.env["GPUZ_LOG_FORMAT"] = "json";
    auto r = run_process(args, opts);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    ASSERT_FALSE(r.err.empty());
    ASSERT_EQ(r.err.back(), '\n');
    std::istringstream lines(r.err);
    std::string line, last;
    while (std::getline(lines, line)) {
      EXPECT_TRUE(nlohmann::ordered_json::accept(line)) << line;  // every line
      last = line;
    }
    auto j = nlohmann::ordered_json::parse(last);
    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"timestamp", "level", "fields", "target"}));
    EXPECT_EQ(j["level"], "ERROR");
    EXPECT_EQ(j["fields"]["message"], c.message);
    EXPECT_EQ(j["fields"]["exit_code"], 1);
    EXPECT_EQ(j["target"], "gpu_zorvane_worker");
  }
  // The filter does not hide it: it is the reason the process ended.
  ProcessOptions quiet;
  quiet.env = {{"GPUZ_LOG_FORMAT", "json"}, {"GPUZ_LOG", "off"}};
  auto r = run_process({worker_bin(), "enroll"}, quiet);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("\"message\":\"config: enroll needs --controller wss://host:port\""), std::string::npos)
      << r.err;
}
