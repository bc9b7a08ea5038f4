// The built executable driven from outside, as an operator or systemd runs it.
#include "support/fixed_paths.hpp"
#include "support/process/daemon_end.hpp"
#include "support/process/process.hpp"
#include "support/scoped.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <regex>
#include <sstream>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace gpuz::test;

namespace {

std::string sha256_of(const std::string& path) {
  auto r = run_process({"sha256sum", path}, {.own_netns = false});
  return r.out.substr(0, 64);
}

// The daemon's node lock, configuration and model cache sit at fixed paths: each
// test gets a private mount namespace with empty node folders of its own, and a
// private network namespace.
std::vector<std::string> isolated(const std::string& script) {
  return {"unshare", "-m", "-n", "sh", "-c",
          cover_node_folders() + " || exit 99; ip link set lo up; " + script, worker_bin()};
}

// Runs `args` with standard output and error on a pipe whose reader is gone
// already (as `... 2>&1 | true` once `true` has ended), and gives its status (128
// plus the signal that ended it), or nothing when it did not end within a limit
// only a hang reaches. The child starts with SIGPIPE's default action and no
// signal blocked, as from a shell.
std::optional<int> status_with_output_unread(const std::vector<std::string>& args) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::nullopt;
  ::close(pipe_fds[0]);
  const ExecImage image(args);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::signal(SIGPIPE, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::dup2(pipe_fds[1], 1);
    ::dup2(pipe_fds[1], 2);
    ::close(0);
    image.exec();
  }
  ::close(pipe_fds[1]);
  if (pid < 0) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(180);
  int status = 0;
  for (;;) {
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) break;
    if (r < 0 && errno != EINTR) return std::nullopt;
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WEXITSTATUS(status);
}

}  // namespace

TEST(Cli, VersionAndBuildInfoAnsweredBeforeAnythingElse) {
  const std::regex build_id("[0-9]{14}-[0-9a-f]{40}");
  for (auto args : std::vector<std::vector<std::string>>{{"--version"}, {"-V"}, {"enroll", "--version"}}) {
    args.insert(args.begin(), worker_bin());
    auto r = run_process(args);
    EXPECT_EQ(r.exit_code, 0);
    ASSERT_EQ(r.out.rfind("gpu-zorvane-worker ", 0), 0u) << r.out;
    std::string id = r.out.substr(19);
    ASSERT_EQ(id.back(), '\n');
    id.pop_back();
    EXPECT_EQ(id.size(), 55u);
    EXPECT_TRUE(std::regex_match(id, build_id)) << id;
    EXPECT_EQ(r.err, "");
  }

  // "--build-info" wins at any position, also over "--version" and refused switches.
  for (auto args : std::vector<std::vector<std::string>>{
           {"--build-info"}, {"enroll", "--build-info"}, {"--version", "--build-info"}, {"--insecure", "--build-info"}}) {
    args.insert(args.begin(), worker_bin());
    auto r = run_process(args);
    EXPECT_EQ(r.exit_code, 0);
    ASSERT_FALSE(r.out.empty());
    EXPECT_EQ(r.out.find('\n'), r.out.size() - 1);  // one line
    EXPECT_EQ(r.out.find(' '), std::string::npos);  // compact
    auto j = nlohmann::ordered_json::parse(r.out);
    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"buildId", "buildProfile", "builtAt", "commit", "dirty",
                                              "artifactSha256", "protocolRevision"}));
    EXPECT_EQ(j["artifactSha256"], sha256_of(worker_bin()));
    std::string id = j["buildId"];
    std::string at = j["builtAt"];
    // The build id's time is the build time.
    EXPECT_EQ(id.substr(0, 14), at.substr(0, 4) + at.substr(5, 2) + at.substr(8, 2) + at.substr(11, 2) +
                                    at.substr(14, 2) + at.substr(17, 2));
    EXPECT_EQ(id.substr(15), j["commit"]);
    EXPECT_TRUE(std::regex_match(std::string(j["protocolRevision"]), std::regex("[0-9a-f]{64}")));
  }
}

TEST(Cli, RefusedSwitchesAndUnknownSubcommands) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;
  };
  const std::string refusal =
      " does not exist. The worker\u2194controller channel is always wss+mTLS with an SPKI-pinned CA \u2014 there is "
      "no degraded mode.\n";
  const std::vector<Case> cases = {
      {{"--insecure"}, 1, "[worker] refused: --insecure" + refusal},
      {{"run", "--no-verify"}, 1, "[worker] refused: --no-verify" + refusal},
      {{"enroll", "--allow-plaintext", "--insecure"}, 1, "[worker] refused: --allow-plaintext" + refusal},
      {{"frobnicate"}, 1,
       "[worker] unknown subcommand 'frobnicate' (expected: enroll | apply | install-manifest | run)\n"},
      {{"--help"}, 1, "[worker] unknown subcommand '--help' (expected: enroll | apply | install-manifest | run)\n"},
      {{"enroll"}, 1, "[worker] config: enroll needs --controller wss://host:port\n"},
      {{"enroll", "--token", "x", "--controller"}, 1, "[worker] config: enroll needs --controller wss://host:port\n"},
  };
  for (const auto& c : cases) {
    auto args = c.args;
    args.insert(args.begin(), worker_bin());
    auto r = run_process(args);
    SCOPED_TRACE(c.args.front());
    EXPECT_EQ(r.exit_code, c.code);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  // Only exact matches are refused: "--insecure=1" is just an unknown option, ignored by the daemon path.
}

TEST(Cli, SecondDaemonExitsWithNodeLockBusy) {
  // A first daemon holds the lock; a second exits 75 naming the lock on its last
  // line. The first has no identity and waits for enrollment, when no signal
  // handler is installed: SIGTERM ends it by the default action. Each writes its
  // standard error into the namespace's own /run/lock; the second's is shown last.
  auto r = run_process(
      isolated("\"$0\" run 2>/run/lock/first.err & first=$!; "
               "for i in $(seq 1 12000); do grep -q 'not enrolled; searching' /run/lock/first.err && break; sleep 0.05; done; "
               "\"$0\" run 2>/run/lock/second.err; echo second=$?; "
               "kill -TERM $first; wait $first; echo first=$?; "
               "grep -c 'shutting down' /run/lock/first.err; cat /run/lock/second.err >&2"),
      {.env = {{"NODE_ID", "lock-test"}}, .timeout_seconds = 180, .own_netns = false});
  const auto at = r.out.find("second=");
  ASSERT_NE(at, std::string::npos) << r.out << r.err;
  EXPECT_TRUE(ended_as(std::stoi(r.out.substr(at + 7)), r.err,
                       {75,
                        {"[worker] another gpu-zorvane-worker process is already running (node lock: "
                         "/run/lock/gpu-zorvane-worker.lock)"}}))
      << r.out;
  EXPECT_NE(r.out.find("first=143\n"), std::string::npos) << r.out << r.err;
}

TEST(Cli, JsonLogLinesAndFilterFallback) {
  // The first daemon logs JSON; "warn" hides the INFO start line; a filter with one bad
  // directive falls back to "info" whole, so the start line shows again.
  auto script = [](const std::string& env) {
    // Stop the daemon once its health endpoint answers (up to two minutes, a limit only
    // a hang reaches): by then it has logged its start line and its GPU probe, or kept
    // them back for its filter, however slow the machine.
    return isolated(env + " \"$0\" run 2>/run/lock/daemon.err & p=$!; "
                          "for i in $(seq 1 2400); do "
                          "curl -s -o /dev/null http://127.0.0.1:8001/ && echo answered && break; sleep 0.05; done; "
                          "kill -TERM $p; wait $p; echo rc=$?; cat /run/lock/daemon.err >&2");
  };
  const ProcessOptions daemon{.env = {{"NODE_ID", "n"}}, .timeout_seconds = 180, .own_netns = false};
  auto json = run_process(script("GPUZ_LOG_FORMAT=' JSON '"), daemon);
  // Unenrolled, the daemon waits for enrollment without a signal handler.
  EXPECT_NE(json.out.find("rc=143"), std::string::npos) << json.err;
  std::istringstream lines(json.err);
  std::string line;
  int parsed = 0;
  bool saw_start = false;
  while (std::getline(lines, line)) {
    if (line == "Terminated") continue;  // the shell's note on the daemon's end
    auto j = nlohmann::ordered_json::parse(line);  // every line is one JSON object
    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"timestamp", "level", "fields", "target"})) << line;
    EXPECT_TRUE(std::regex_match(std::string(j["timestamp"]),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z)")));
    if (j["fields"]["message"] == "worker starting") {
      saw_start = true;
      EXPECT_EQ(j["level"], "INFO");
      EXPECT_EQ(j["target"], "gpu_zorvane_worker");
      EXPECT_EQ(j["fields"]["build_profile"], "Debug");
      EXPECT_EQ(std::string(j["fields"]["artifact_sha256"]).size(), 64u);
    }
    ++parsed;
  }
  EXPECT_TRUE(saw_start);
  EXPECT_GE(parsed, 2);

  auto warn = run_process(script("GPUZ_LOG=warn"), daemon);
  // Up and past the point of its start line, which the filter kept back.
  EXPECT_NE(warn.out.find("answered\nrc=143"), std::string::npos) << warn.out << warn.err;
  EXPECT_EQ(warn.err.find("worker starting"), std::string::npos) << warn.err;
  auto fallback = run_process(script("GPUZ_LOG='warn,gpu_zorvane_worker=shout'"), daemon);
  EXPECT_NE(fallback.err.find("worker starting"), std::string::npos) << fallback.err;
  EXPECT_EQ(fallback.err.find('\x1b'), std::string::npos);  // not a terminal: no colours
}

// A process that may start no thread (a process limit already reached) cannot
// build its scheduler: it says so in its own words and fails, before anything else.
TEST(Cli, ARuntimeThatCannotStartSaysSo) {
  TempDir dir;
  ASSERT_EQ(::chmod(dir.path.c_str(), 0755), 0);
  auto exe = dir.path / "gpu-zorvane-worker";
  std::filesystem::copy_file(worker_bin(), exe);
  std::filesystem::permissions(exe, std::filesystem::perms(0755));
  // Not root, which the process limit does not bind; the one process allowed is
  // the worker itself.
  auto r = run_process({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "prlimit", "--nproc=1",
                        exe.string(), "--version"},
                       {.own_netns = false});
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind("Failed building the Runtime: ", 0), 0u) << r.err;
}

// A command or start that fails while nobody reads its standard error any more
// (`... 2>&1 | true`): its reason cannot be written, and it still ends with the
// status of its failure, not by SIGPIPE. Each row runs once with its output read
// (its reason is the last line) and once with that output's reader gone.
TEST(Cli, AFailureWhoseReasonCannotBeWrittenKeepsItsStatus) {
  TempDir dir;
  const std::string root = dir.path.string();
  std::filesystem::create_directories(dir.path / "garbled");
  std::ofstream(dir.path / "garbled" / "identity.json") << "{";
  for (const char* name : {"key.pem", "cert.pem", "ca.pem"}) std::ofstream(dir.path / "garbled" / name) << "x";
  struct Row {
    const char* name;
    std::vector<std::string> args;
    std::string identity_dir;
    std::vector<std::string> env;  // NAME=VALUE
    std::string reason;            // a piece of the last line
  };
  const std::vector<Row> rows = {
      {"unknown subcommand", {"bogus"}, root + "/none", {}, "[worker] unknown subcommand 'bogus'"},
      {"install-manifest of a missing file",
       {"install-manifest", "--from", root + "/missing.json"},
       root + "/none",
       {},
       "[worker] config: cannot read the rendered manifest " + root + "/missing.json: No such file or directory"},
      {"garbled identity", {"run"}, root + "/garbled", {}, "[worker] identity store: identity.json: "},
      {"discovery off and no identity",
       {"run"},
       root + "/none",
       {"DISCOVERY_ENABLED=false"},
       "[worker] config: worker is not enrolled and LAN discovery is disabled"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Node folders and a network namespace of its own; the shell hands over to
    // the worker, whose status is the run's.
    std::vector<std::string> args = {"env",
                                     "-u",
                                     "GPUZ_CONTROLLER_URLS",
                                     "-u",
                                     "GPUZ_SELF_ENROLL_FILE",
                                     "-u",
                                     "GPUZ_HEALTH_BIND",
                                     "-u",
                                     "DISCOVERY_ENABLED",
                                     "GPUZ_IDENTITY_DIR=" + row.identity_dir,
                                     "GPUZ_MACHINE_ID_FILE=" + root + "/machine-id",
                                     "GPUZ_MANIFEST_PATH=" + root + "/manifest.json",
                                     "GPUZ_RUNTIME_DIR=" + root + "/run",
                                     "HOME=" + root};
    for (const auto& e : row.env) args.push_back(e);
    for (const auto& a : isolated("exec \"$0\" \"$@\"")) args.push_back(a);
    for (const auto& a : row.args) args.push_back(a);
    // With its output read: the reason is said, last.
    auto r = run_process(args, {.timeout_seconds = 180, .own_netns = false});
    EXPECT_TRUE(ended_as(r.exit_code, r.err, {1, {row.reason}}));
    // With its reader gone before it starts.
    EXPECT_EQ(status_with_output_unread(args), std::optional<int>(1));
  }
}
