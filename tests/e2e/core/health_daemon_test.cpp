// The health endpoint of a running daemon, asked with curl from inside the
// daemon's own network namespace.
#include "support/fixed_paths.hpp"
#include "support/process/process.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

using namespace gpuz;
namespace fs = std::filesystem;

namespace {

// Runs the daemon in private mount and network namespaces (a tmpfs over the node
// lock's directory, loopback up), asks its health endpoint with curl, waits for the
// line that says it searches for a controller (it may come after the endpoint
// answers), then stops it with SIGTERM. Prints curl's output (headers included) and
// the daemon's status.
const char* kScript = R"(
set -u
worker="$1"; dir="$2"; port="$3"
ip link set lo up || { echo "no loopback"; exit 91; }
GPUZ_WORKER_HEALTH_PORT="$port" "$worker" run 2>"$dir/daemon.err" &
pid=$!
# Each wait looks again until what it waits for happened, the daemon ended, or
# five minutes passed: a limit only a hang reaches.
deadline=$(($(date +%s) + 300))
until curl -s -i --max-time 2 "http://127.0.0.1:$port/healthz" >"$dir/curl.out" 2>/dev/null; do
  kill -0 "$pid" 2>/dev/null && [ $(date +%s) -lt $deadline ] || break
  sleep 0.1
done
until grep -q "not enrolled; searching for a controller on the LAN" "$dir/daemon.err"; do
  kill -0 "$pid" 2>/dev/null && [ $(date +%s) -lt $deadline ] || break
  sleep 0.1
done
kill -TERM "$pid"
wait "$pid"
echo "daemon exit $?"
cat "$dir/curl.out"
)";

// Runs one of the scripts above with an unenrolled daemon's settings in a folder of
// its own; gives the script's output, its exit status and the daemon's log.
struct ScriptRun {
  test::ProcessResult result;
  std::string daemon_err;
};

ScriptRun run_health_script(const char* script, const std::vector<std::string>& script_args, int timeout_seconds) {
  fs::path dir = test::make_temp_dir();
  test::ProcessOptions opts;
  opts.own_netns = false;  // the script makes its own namespaces, mount included
  opts.env["NODE_ID"] = "e2e-node";
  opts.env["GPUZ_MANIFEST_PATH"] = (dir / "manifest.json").string();
  opts.env["GPUZ_LOG"] = "info";
  opts.env["GPUZ_IDENTITY_DIR"] = (dir / "identity").string();
  opts.env["GPUZ_MACHINE_ID_FILE"] = (dir / "machine-id").string();
  opts.unset = {"GPUZ_CONTROLLER_URLS", "GPUZ_HEALTH_BIND", "GPUZ_SELF_ENROLL_FILE", "DISCOVERY_ENABLED"};
  opts.timeout_seconds = timeout_seconds;
  // Node folders of its own (node lock, configuration, model cache) before the script.
  const std::string covered =
      test::cover_node_folders() + " || { echo \"no node folders of its own\"; exit 90; }\n" + script;
  std::vector<std::string> argv = {"unshare", "-m", "-n", "sh", "-c", covered, "sh", test::worker_bin(), dir.string()};
  argv.insert(argv.end(), script_args.begin(), script_args.end());
  ScriptRun run{test::run_process(argv, opts), {}};
  if (fs::exists(dir / "daemon.err")) {
    std::ifstream f(dir / "daemon.err");
    run.daemon_err.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  }
  fs::remove_all(dir);
  return run;
}

}  // namespace

// A daemon without an identity waits for enrollment (nothing answers its discovery
// queries in the private namespace) and says so on the health endpoint; no signal
// handler is installed while it waits, so SIGTERM ends it by the default action.
TEST(HealthDaemon, CurlGetsTheAwaitingEnrollmentBodyFromAnUnenrolledDaemon) {
  const auto [r, daemon_err] = run_health_script(kScript, {"18001"}, 180);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(r.out,
            "daemon exit 143\n"
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 49\r\nConnection: close\r\n\r\n"
            "{\"status\":\"healthy\",\"mode\":\"awaiting_enrollment\"}")
      << daemon_err;
  EXPECT_NE(daemon_err.find("health endpoint listening"), std::string::npos) << daemon_err;
  EXPECT_NE(daemon_err.find("18001"), std::string::npos) << daemon_err;
  EXPECT_NE(daemon_err.find("not enrolled; searching for a controller on the LAN"), std::string::npos) << daemon_err;
  EXPECT_EQ(daemon_err.find("shutting down"), std::string::npos) << daemon_err;
}

namespace {

// As above, with port 0: the kernel picks the port, the log line names it, and curl
// asks the port the line names. Prints "port {N}", curl's output and the status.
const char* kPickedPortScript = R"(
set -u
worker="$1"; dir="$2"
ip link set lo up || { echo "no loopback"; exit 91; }
mkfifo "$dir/err.fifo" || { echo "no fifo"; exit 92; }
GPUZ_WORKER_HEALTH_PORT=0 "$worker" run 2>"$dir/err.fifo" &
pid=$!
# The daemon's lines as they come (a read blocks until the next one, or the end):
# kept in daemon.err, the port taken from the line that says the endpoint listens.
exec 3<"$dir/err.fifo"
port=""
while [ -z "$port" ] && IFS= read -r line <&3; do
  printf '%s\n' "$line" >>"$dir/daemon.err"
  case "$line" in
    *"health endpoint listening"*) port=$(printf '%s\n' "$line" | sed -n 's/.* port=\([0-9]*\).*/\1/p') ;;
  esac
done
cat <&3 >>"$dir/daemon.err" &
echo "port $port"
curl -s --max-time 30 "http://127.0.0.1:$port/" >"$dir/curl.out" 2>/dev/null
kill -TERM "$pid"
wait "$pid"
status=$?
wait
echo "daemon exit $status"
cat "$dir/curl.out"
)";

}  // namespace

TEST(HealthDaemon, APortOfZeroIsLoggedAsThePortTheKernelPicked) {
  const auto [r, daemon_err] = run_health_script(kPickedPortScript, {}, 180);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  const auto first_line = r.out.substr(0, r.out.find('\n'));
  ASSERT_TRUE(first_line.starts_with("port ")) << r.out;
  const std::string port = first_line.substr(5);
  ASSERT_FALSE(port.empty()) << daemon_err;
  EXPECT_NE(port, "0") << daemon_err;
  // The port named is the one that answers.
  EXPECT_EQ(r.out, "port " + port + "\ndaemon exit 143\n{\"status\":\"healthy\",\"mode\":\"awaiting_enrollment\"}")
      << daemon_err;
}
