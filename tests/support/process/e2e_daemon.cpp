/*
 * Enrolls a worker with a test controller, runs it as a daemon on files under the test's own root,
 * and reads back what the controller received. node_options gives enrollment and run the same
 * paths, so both use one identity directory. Received events are narrowed to parsed frames, then
 * by type or into responses keyed by request id. The functions that use ASSERT return void and
 * merely stop early, so a caller has to check for a fatal failure before it goes on.
 */
#include "support/process/e2e_daemon.hpp"

#include "support/fixed_paths.hpp"
#include "support/eventually.hpp"

#include "support/process/netns.hpp"

#include <csignal>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

namespace gpuz::test {

// Keeps the order of the controller's events; a negative session takes frames of every session.
// `data` is JSON text inside the event and is parsed on its own, so a text frame that is not JSON
// throws.
std::vector<ControllerFrame> received_frames(const TestController& ctl, int session) {
  std::vector<ControllerFrame> out;
  for (const auto& e : ctl.ws_events()) {
    if (e["event"] != "frame" || e["kind"] != "text") continue;
    const int s = e["session"].get<int>();
    if (session >= 0 && s != session) continue;
    out.push_back({s, e["t"].get<double>(), nlohmann::ordered_json::parse(e["data"].get<std::string>())});
  }
  return out;
}

std::vector<ControllerFrame> frames_of_type(const std::vector<ControllerFrame>& frames, const std::string& type,
                                            int session) {
  std::vector<ControllerFrame> out;
  for (const auto& f : frames)
    if (f.msg["type"] == type && (session < 0 || f.session == session)) out.push_back(f);
  return out;
}

// A second response with the same request id replaces the first, so the map's size counts distinct
// ids, not frames.
std::map<std::string, nlohmann::ordered_json> command_responses(const std::vector<ControllerFrame>& frames) {
  std::map<std::string, nlohmann::ordered_json> out;
  for (const auto& f : frames)
    if (f.msg["type"] == "worker:command_response") out[f.msg["payload"]["requestId"]] = f.msg["payload"];
  return out;
}

ProcessOptions node_options(const std::string& root, const std::string& node_id) {
  ProcessOptions opts;
  // The callers put the controller's namespace prefix at the front of the command line instead.
  opts.own_netns = false;
  opts.env = {{"GPUZ_IDENTITY_DIR", root + "/identity"},
              {"GPUZ_MACHINE_ID_FILE", root + "/machine-id"},
              {"GPUZ_MANIFEST_PATH", root + "/manifest.json"},
              {"GPUZ_RUNTIME_DIR", root + "/run"},
              {"NODE_ID", node_id},
              {"GPUZ_LOG", "info"}};
  return opts;
}

nlohmann::ordered_json node_manifest(const std::string& root, const std::string& cache) {
  return {{"schemaVersion", 2},
          {"image", ""},
          {"dataRoot", root + "/data"},
          {"cacheDisks", nlohmann::ordered_json::array({{{"hostPath", cache}}})}};
}

void write_node_manifest(const std::string& root, const nlohmann::ordered_json& manifest) {
  std::ofstream out(root + "/manifest.json");
  out << manifest.dump();
  // Flushed before the check, since a write error could otherwise stay in the buffer until the
  // stream's destructor, which reports nothing.
  ASSERT_TRUE(out.flush()) << "cannot write " << root << "/manifest.json";
}

void enroll_node(const TestController& ctl, const std::string& root, const std::string& node_id) {
  std::vector<std::string> args = ctl.netns_prefix();
  ASSERT_FALSE(args.empty());
  for (const auto& a : {worker_bin(), std::string("enroll"), std::string("--controller"), ctl.address(),
                        std::string("--token"), ctl.token()})
    args.push_back(a);
  auto options = node_options(root, node_id);
  // A sanitized start and a handshake on a loaded machine: only a hang takes longer.
  options.timeout_seconds = 180;
  auto enrolled = run_process(args, options);
  ASSERT_EQ(enrolled.exit_code, 0) << enrolled.err << ctl.log();
}

void enroll_and_run_daemon(const TestController& ctl, const std::string& root, const std::string& node_id,
                           const std::map<std::string, std::string>& env, const std::vector<std::string>& unset,
                           std::unique_ptr<Daemon>& daemon, const std::vector<TmpfsCover>& covers) {
  enroll_node(ctl, root, node_id);
  // A failed ASSERT only leaves enroll_node itself; without this check the daemon would be started
  // for a node that never enrolled.
  if (::testing::Test::HasFatalFailure()) return;
  run_enrolled_daemon(ctl, root, node_id, env, unset, daemon, covers);
}

void run_enrolled_daemon(const TestController& ctl, const std::string& root, const std::string& node_id,
                         const std::map<std::string, std::string>& env, const std::vector<std::string>& unset,
                         std::unique_ptr<Daemon>& daemon, const std::vector<TmpfsCover>& covers) {
  ProcessOptions opts = node_options(root, node_id);
  std::vector<std::string> args = ctl.netns_prefix();
  ASSERT_FALSE(args.empty());
  // The node lock, the configuration and the default model cache are the test's
  // own, never the machine's.
  std::string mounts = cover_node_folders();
  for (const auto& c : covers) {
    // The paths stand in single quotes, so spaces are fine but a single quote in one would break
    // the script. The mount hides what `dir` held, so `from` has to lie outside it. "/." copies
    // the folder's contents, hidden files included, and not the folder itself.
    mounts += " && mount -t tmpfs tmpfs '" + c.dir + "'";
    if (!c.from.empty()) mounts += " && cp -a '" + c.from + "/.' '" + c.dir + "/'";
  }
  // unshare -m keeps these mounts out of the machine's own view. The "sh" after the script becomes
  // $0, so "$@" is the worker and its "run" argument. exec puts the worker in the shell's place,
  // which lets SIGTERM reach it directly, and the && chain keeps it from starting after a failed
  // mount.
  for (const auto& a : {std::string("unshare"), std::string("-m"), std::string("sh"), std::string("-c"),
                        mounts + " && exec \"$@\"", std::string("sh"), worker_bin(), std::string("run")})
    args.push_back(a);
  // Keeps settings from the environment of the test run from steering the daemon.
  opts.unset = {"GPUZ_CONTROLLER_URLS", "GPUZ_HEALTH_BIND", "GPUZ_WORKER_HEALTH_PORT", "DISCOVERY_ENABLED"};
  opts.unset.insert(opts.unset.end(), unset.begin(), unset.end());
  // Engine launches in a shared namespace take the first free port from 8001, the
  // health endpoint's default: a daemon of another test binding it between such a
  // launch's look and its engine's bind ends that engine with "Address already in use".
  if (!ctl.netns().empty() && !env.contains("GPUZ_WORKER_HEALTH_PORT"))
    opts.env["GPUZ_WORKER_HEALTH_PORT"] = std::to_string(free_port_in_netns(ctl.netns()));
  // Applied last, so the caller's values win over the paths of node_options and the port picked
  // above.
  for (const auto& [k, v] : env) opts.env[k] = v;
  daemon = std::make_unique<Daemon>(args, opts);
}

nlohmann::ordered_json command_step(const std::string& type, const std::string& id, nlohmann::ordered_json payload) {
  return {{"send", {{"type", type}, {"requestId", id}, {"payload", std::move(payload)}}}};
}

bool wait_until(const std::function<bool()>& done, std::chrono::seconds limit) {
  return eventually(done, limit, std::chrono::milliseconds(100));
}

// Returns whatever has arrived once `n` distinct ids are answered, the daemon has ended or the
// limit is over. Running out of time is not reported, so the caller must check the map for the ids
// it needs.
std::map<std::string, nlohmann::ordered_json> wait_for_responses(const TestController& ctl, int session,
                                                                 std::size_t n, std::chrono::seconds limit,
                                                                 Daemon* daemon) {
  std::map<std::string, nlohmann::ordered_json> out;
  wait_until(
      [&] {
        out = command_responses(received_frames(ctl, session));
        // The optional is tested and not the status in it, so a daemon that exits with 0 ends the
        // wait as well.
        return out.size() >= n || (daemon && daemon->wait(0));
      },
      limit);
  return out;
}

void stop_daemon(Daemon& daemon, int timeout_ms) {
  daemon.signal(SIGTERM);
  auto rc = daemon.wait(timeout_ms);
  // Fatal because the next line reads the status, which is absent if the daemon outlives the
  // timeout.
  ASSERT_TRUE(rc.has_value()) << daemon.err();
  EXPECT_EQ(*rc, 0) << daemon.err();
}

}  // namespace gpuz::test
