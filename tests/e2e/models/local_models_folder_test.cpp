// The daemon settles its local models folder at start-up and remembers it in
// "worker-state.json" beside the node manifest, seen from outside.
#include "support/process/process.hpp"
#include "support/scoped.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <functional>

using namespace gpuz;
namespace fs = std::filesystem;

namespace {

// Private mount and network namespaces (a tmpfs over the node lock's directory,
// loopback up); the daemon runs until its health endpoint listens, which comes
// after the local state step, then gets SIGTERM.
const std::string kScript = test::daemon_until_lines_script({"health endpoint listening"}, 2400);

// What one daemon run leaves behind for the assertions. `run` belongs to the wrapping shell, whose
// output holds the "daemon exit" line, while `daemon_err` is the daemon's own log and stays empty
// when no log file was made.
struct Outcome {
  test::ProcessResult run;
  std::string daemon_err;
};

// `env` is copied first and the fixed settings are assigned over it, so a caller cannot override
// those keys. The log is read into the result before returning, which lets callers delete `dir`
// straight afterwards.
Outcome run_daemon(const fs::path& dir, const std::map<std::string, std::string>& env) {
  test::ProcessOptions opts;
  opts.own_netns = false;  // the script makes its own namespaces, mount included
  opts.env = env;
  opts.env["NODE_ID"] = "e2e-node";
  opts.env["GPUZ_LOG"] = "info";
  opts.env["GPUZ_IDENTITY_DIR"] = (dir / "identity").string();
  opts.env["GPUZ_MACHINE_ID_FILE"] = (dir / "machine-id").string();
  opts.env["GPUZ_WORKER_HEALTH_PORT"] = "18003";
  opts.unset = {"GPUZ_CONTROLLER_URLS", "GPUZ_HEALTH_BIND", "GPUZ_SELF_ENROLL_FILE", "DISCOVERY_ENABLED"};
  // A value inherited from the machine running the tests could change which folder is chosen, so
  // each of these is unset unless the caller gave it. The read-only disk row gives none, so all
  // three are removed there.
  for (const char* name : {"GPUZ_CACHE_HOST_PATH", "HF_HOME", "GPUZ_MODELS_SHARED_PATH"}) {
    if (!env.contains(name)) opts.unset.push_back(name);
  }
  opts.timeout_seconds = 180;
  Outcome o;
  // The argument after the script becomes `$0`, so the script sees the worker binary as `$1` and
  // the test folder as `$2`.
  o.run = test::run_process({"unshare", "-m", "-n", "sh", "-c", kScript, "sh", test::worker_bin(), dir.string()}, opts);
  if (fs::exists(dir / "daemon.err")) o.daemon_err = test::slurp(dir / "daemon.err");
  return o;
}

}  // namespace

TEST(LocalModelsFolder, RememberedBesideTheManifestAtStartup) {
  struct Row {
    std::string name;
    // Both members are functions of `dir` because each row runs in its own temporary folder, whose
    // path is not known when the table is built.
    std::function<std::map<std::string, std::string>(const fs::path& dir)> setup;
    std::function<fs::path(const fs::path& dir)> expected;
    bool created;  // the folder is the default root and is made at start-up
  };
  const std::vector<Row> rows = {
      {"GPUZ_CACHE_HOST_PATH",
       [](const fs::path& d) {
         // Both variables are set to different folders, so the expected result shows that
         // GPUZ_CACHE_HOST_PATH wins over HF_HOME.
         return std::map<std::string, std::string>{{"GPUZ_CACHE_HOST_PATH", (d / "cache/host").string()},
                                                   {"HF_HOME", (d / "hf").string()}};
       },
       [](const fs::path& d) { return d / "cache/host"; }, true},
      {"HF_HOME alone",
       [](const fs::path& d) { return std::map<std::string, std::string>{{"HF_HOME", (d / "hf/home").string()}}; },
       [](const fs::path& d) { return d / "hf/home"; }, true},
      {"read-only disk before a writable one",
       [](const fs::path& d) {
         fs::create_directories(d / "ro");
         fs::create_directories(d / "rw");
         // The stream is a temporary, closed at the end of this statement, so the manifest is
         // complete on disk before the daemon starts. The read-only disk is listed first, so a
         // daemon that simply took the first entry would fail the row.
         std::ofstream(d / "etc/manifest.json") << (
                               R"({"schemaVersion":2,"image":"","dataRoot":"/data","cacheDisks":[{"hostPath":")" +
                                   (d / "ro").string() + R"(","readOnly":true},{"hostPath":")" + (d / "rw").string() +
                                   R"("}]})");
         return std::map<std::string, std::string>{};
       },
       [](const fs::path& d) { return d / "rw"; }, false},
  };
  for (const auto& row : rows) {
    fs::path dir = test::make_temp_dir();
    fs::create_directories(dir / "etc");
    // The "etc" folder has to exist by now, since a setup may write the manifest into it and an
    // output stream does not create folders.
    auto env = row.setup(dir);
    env["GPUZ_MANIFEST_PATH"] = (dir / "etc/manifest.json").string();
    auto o = run_daemon(dir, env);
    fs::path state = dir / "etc/worker-state.json";
    bool exists = fs::exists(state);
    std::string text = exists ? test::slurp(state) : "";
    // The mask drops the file type bits and keeps the permissions, so a regular file with mode
    // 0100600 compares as 0600.
    mode_t mode = exists ? (test::mode_of(state) & 0777) : 0;
    bool folder = fs::is_directory(row.expected(dir));
    // Everything the checks need has been collected by now. A failing ASSERT leaves the test at
    // once, so removing the folder first keeps it from being left behind.
    fs::remove_all(dir);
    ASSERT_EQ(o.run.exit_code, 0) << row.name << o.run.out << o.run.err;
    // 143 is 128 + 15, the shell's status for a process ended by SIGTERM.
    EXPECT_EQ(o.run.out, "daemon exit 143\n") << row.name << o.daemon_err;
    ASSERT_TRUE(exists) << row.name << o.daemon_err;
    auto parsed = nlohmann::json::parse(text);
    EXPECT_EQ(parsed["localModelsPath"], row.expected(dir).string()) << row.name << text;
    EXPECT_EQ(mode, 0600u) << row.name;
    // In the disk row the setup itself made the folder, so its presence would prove nothing about
    // the daemon.
    if (row.created) {
      EXPECT_TRUE(folder) << row.name;
    }
    EXPECT_EQ(o.daemon_err.find("could not save local models folder"), std::string::npos) << o.daemon_err;
  }
}

TEST(LocalModelsFolder, UnwritableStateIsOnlyAWarning) {
  fs::path dir = test::make_temp_dir();
  // A directory stands where the state file belongs: it can be neither read nor written.
  fs::create_directories(dir / "etc/worker-state.json");
  // The manifest is named but not created here; its path still matters because the state file's
  // place is derived from its parent folder.
  auto o = run_daemon(dir, {{"GPUZ_MANIFEST_PATH", (dir / "etc/manifest.json").string()},
                            {"GPUZ_CACHE_HOST_PATH", (dir / "cache").string()}});
  bool folder = fs::is_directory(dir / "cache");
  fs::remove_all(dir);
  ASSERT_EQ(o.run.exit_code, 0) << o.run.out << o.run.err;
  EXPECT_EQ(o.run.out, "daemon exit 143\n") << o.daemon_err;
  EXPECT_NE(o.daemon_err.find("could not save local models folder; continuing with resolved configuration"),
            std::string::npos)
      << o.daemon_err;
  // Together with the warning above, this shows that start-up went on to the health endpoint, and
  // the next check that the models folder was made even though it could not be remembered.
  EXPECT_NE(o.daemon_err.find("health endpoint listening"), std::string::npos) << o.daemon_err;
  EXPECT_TRUE(folder);
}
