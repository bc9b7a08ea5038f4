// The built daemon started as an operator's unit file might start it, with settings
// it cannot use: each is named once at start-up and the daemon runs on with what it
// uses instead.
// The last line of a failed command is a JSON line when the log writes JSON.
#include "support/fixed_paths.hpp"
#include "support/log_capture.hpp"
#include "support/process/process.hpp"
#include "support/scoped.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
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
              {"GPUZ_IDENTITY_DIR", (dir.path / "identity").string()},
              {"GPUZ_MACHINE_ID_FILE", (dir.path / "machine-id").string()},
              {"GPUZ_LOG", "warning"},
              {"GPUZ_LOG_FORMAT", "xml"},
              {"GPUZ_WORKER_THREADS", "abc"},
              {"GPUZ_WORKER_HEALTH_PORT", "70000"},
              {"NODE_LABELS", "rack=a1"},
              {"DISCOVERY_ENABLED", "FALSE"},
              {"GPUZ_DATA_GATEWAY", "false"},
              {"GPUZ_ENGINE_RUNTIME", "dokcer"},
              {"GPUZ_DATA_GATEWAY_MAX_CONNS", "0"},
              {"GPUZ_HTTP_FORWARD_ALLOWED_HOSTS", "ok.example,host:99999,[::1,http://api.example:8080"},
              // Relative paths, taken under the daemon's working folder (the test's
              // folder here), each named with the absolute path used.
              {"GPUZ_RUNTIME_DIR", "run"},
              {"GPUZ_MANIFEST_PATH", "manifest.json"},
              {"HF_HOME", "hf"},
              {"GPUZ_ENGINE_BIND_IP", "notanip"},
              {"GPUZ_CLUSTER", "  "}};
  opts.unset = {"GPUZ_CONTROLLER_URLS", "GPUZ_SELF_ENROLL_FILE", "GPUZ_HEALTH_BIND", "GPUZ_DISCOVERY_PORT",
                "GPUZ_DATA_PORT", "GPUZ_CACHE_HOST_PATH", "GPUZ_MODEL_TRANSFER_MAX_CONNS", "GPUZ_MODEL_TRANSFER_PORT",
                "GPUZ_HANDOVER_DATA_PORT", "LD_LIBRARY_PATH"};
  const std::string script = "cd \"$2\" || exit 92\n" + kWarningsScript;
  auto r = run_process({"unshare", "-m", "-n", "sh", "-c", script, "sh", worker_bin(), dir.path.string()}, opts);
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
      {"setting=GPUZ_HTTP_FORWARD_ALLOWED_HOSTS", "value=http://api.example:8080",
       "using=host \"http://api.example:8080\" on every port"},
      {"setting=GPUZ_DATA_GATEWAY", "value=false", "using=on: the data gateway listens on every interface"},
      {"setting=GPUZ_ENGINE_RUNTIME", "value=dokcer", "using=docker"},
      {"setting=GPUZ_DATA_GATEWAY_MAX_CONNS", "value=0", "expected=a whole number from 1 to 4096", "using=256"},
      {"setting=GPUZ_RUNTIME_DIR", "value=run", "using=" + (dir.path / "run").string()},
      {"setting=GPUZ_MANIFEST_PATH", "value=manifest.json", "using=" + manifest.string()},
      {"setting=HF_HOME", "value=hf", "using=" + (dir.path / "hf").string()},
      {"setting=GPUZ_ENGINE_BIND_IP", "value=notanip", "using=127.0.0.1"},
      {"setting=GPUZ_CLUSTER", "value=  ", "using=default"},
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
  // The health port fell back to its default, and discovery stayed on, for the
  // default cluster.
  EXPECT_EQ(lines_with_all(err, {"health endpoint listening", "8001"}), 1u) << err;
  EXPECT_EQ(lines_with_all(err, {"searching for a controller on the LAN", "cluster=default"}), 1u) << err;
  // The model cache went where the warning said.
  EXPECT_TRUE(fs::is_directory(dir.path / "hf")) << err;
  // A node without the GPU library says so once, in the GPU probe; the replay of
  // saved LED effects does not say it again.
  EXPECT_EQ(lines_with_all(err, {"gpu probe", "gpu_count=0", "gpu_error=NVML init failed"}), 1u) << err;
  EXPECT_EQ(lines_with_all(err, {"NVML init failed"}), 1u) << err;
  EXPECT_EQ(lines_with_all(err, {"could not inventory GPUs for durable LED replay"}), 0u) << err;
}

// A password written into an address given by the operator reaches no line: not
// the start-up's warnings, not the refusal of an address, not the enrollment's
// progress lines. Each line still shows that the address carried user information.
TEST(StartupWarnings, NoLineShowsAPasswordGivenInAnAddress) {
  const std::string token = "gpuz-enr1." + std::string(43, 'A') + "_" + std::string(43, 'B');
  struct Run {
    std::string name;
    std::vector<std::string> args;  // after the executable; empty: the daemon in its namespaces
    std::map<std::string, std::string> env;
    std::optional<std::string> stdin_data;
    std::vector<std::vector<std::string>> lines;  // each must be on some line of the output
  };
  const std::vector<Run> runs = {
      {"daemon",
       {},
       {{"GPUZ_CONTROLLER_URLS", "wss://user:s3cr3tpw@host:bad, wss://user@127.0.0.1:1"},
        {"GPUZ_HTTP_FORWARD_ALLOWED_HOSTS", "http://fwd:s3cr3tpw@api.example:8080"}},
       std::nullopt,
       {{"GPUZ_CONTROLLER_URLS entry cannot be parsed", "entry=wss://***@host:bad",
         "bad port in wss://***@host:bad"},
        {"setting=GPUZ_HTTP_FORWARD_ALLOWED_HOSTS", "value=http://***@api.example:8080"}}},
      {"address with a path",
       {"run"},
       {{"GPUZ_CONTROLLER_URLS", "wss://user:s3cr3tpw@host:8443/path"}},
       std::nullopt,
       {{"[worker] config: controller URL wss://***@host:8443/path carries a path (/path)"}}},
      {"enroll",
       {"enroll", "--controller", "wss://user:s3cr3tpw@127.0.0.1:1", "--token-stdin"},
       {},
       token + "\n",
       {{"[worker] enrolling against wss://***@127.0.0.1:1 ..."},
        {"[worker] config: bad port in wss://***@127.0.0.1:1"}}},
  };
  for (const auto& run : runs) {
    SCOPED_TRACE(run.name);
    TempDir dir;
    ProcessOptions opts;
    opts.timeout_seconds = 180;
    opts.env = run.env;
    opts.env["NODE_ID"] = "secret-node";
    opts.env["GPUZ_LOG"] = "debug";
    opts.env["GPUZ_MANIFEST_PATH"] = (dir.path / "manifest.json").string();
    opts.env["GPUZ_IDENTITY_DIR"] = (dir.path / "identity").string();
    opts.env["GPUZ_MACHINE_ID_FILE"] = (dir.path / "machine-id").string();
    opts.env["GPUZ_RUNTIME_DIR"] = (dir.path / "run").string();
    opts.unset = {"GPUZ_SELF_ENROLL_FILE", "GPUZ_HEALTH_BIND", "DISCOVERY_ENABLED", "GPUZ_DISCOVERY_PORT"};
    opts.stdin_data = run.stdin_data;
    std::string output;
    if (run.args.empty()) {
      opts.own_netns = false;  // the script makes its own namespaces
      const std::string script = daemon_until_lines_script(
          {"GPUZ_CONTROLLER_URLS entry cannot be parsed", "health endpoint listening"}, 2400);
      auto r = run_process({"unshare", "-m", "-n", "sh", "-c", script, "sh", worker_bin(), dir.path.string()}, opts);
      output = r.out + r.err + slurp(dir.path / "daemon.err");
      ASSERT_EQ(r.out, "daemon exit 143\n") << output;
    } else {
      // A node lock of its own: a fresh /run/lock in a mount namespace.
      std::vector<std::string> args = {"unshare", "-m", "sh", "-c", test::cover_node_folders() + " && exec \"$@\"",
                                       "sh", worker_bin()};
      args.insert(args.end(), run.args.begin(), run.args.end());
      auto r = run_process(args, opts);
      output = r.out + r.err;
      EXPECT_EQ(r.exit_code, 1) << output;
    }
    EXPECT_EQ(output.find("s3cr3tpw"), std::string::npos) << output;
    for (const auto& pieces : run.lines) EXPECT_EQ(lines_with_all(output, pieces), 1u) << pieces[0] << "\n" << output;
  }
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
