// A connected daemon whose manifest names an NFS origin builds its model inventory
// at session start, before it registers: a dead, an NFSv4-only and a working
// origin, seen from outside. The daemon and the controller run in the network
// namespace of the origin they talk to.
#include "support/fixed_paths.hpp"
#include "support/process/e2e_daemon.hpp"
#include "support/process/process.hpp"
#include "support/process/services.hpp"
#include "support/controller/test_controller.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <signal.h>

using namespace gpuz;
using ::testing::HasSubstr;
using JsonV = nlohmann::json;
namespace fs = std::filesystem;

namespace {

// The -1 stays when the enrollment fails or no registration is seen, so a test that asks for a
// minimum time fails too. After a failed enrollment `err` is empty as well.
struct Connected {
  std::string err;
  double open_to_register_s = -1;
};

// Enrolls, starts the daemon with `manifest`, waits for "worker:register".
Connected connect_with(test::TestController& ctl, const std::string& root, const JsonV& manifest) {
  Connected out;
  // The temporary stream is closed at the end of this statement, so the manifest is complete on
  // disk before a process reads it.
  std::ofstream(root + "/manifest.json") << manifest.dump();
  // Enrollment and daemon share this environment through `opts`; the daemon needs the identity
  // folder that the enrollment filled.
  const std::map<std::string, std::string> env = {{"GPUZ_IDENTITY_DIR", root + "/identity"},
                                                  {"GPUZ_MACHINE_ID_FILE", root + "/machine-id"},
                                                  {"GPUZ_MANIFEST_PATH", root + "/manifest.json"},
                                                  {"GPUZ_RUNTIME_DIR", root + "/run"},
                                                  {"NODE_ID", "e2e-node"},
                                                  {"GPUZ_LOG", "info"}};
  std::vector<std::string> args = ctl.netns_prefix();
  for (const auto& a : {test::worker_bin(), std::string("enroll"), std::string("--controller"), ctl.address(),
                        std::string("--token"), ctl.token()})
    args.push_back(a);
  test::ProcessOptions opts;
  opts.own_netns = false;
  opts.timeout_seconds = 180;  // a sanitized enrollment on a loaded machine
  opts.env = env;
  auto enrolled = test::run_process(args, opts);
  EXPECT_EQ(enrolled.exit_code, 0) << enrolled.err << ctl.log();
  // EXPECT does not leave the function, and ASSERT cannot be used in one that returns a value,
  // hence the explicit return.
  if (enrolled.exit_code != 0) return out;
  args = ctl.netns_prefix();
  // The second "sh" becomes $0 of the script, so "$@" is exactly the worker and "run". `exec` puts
  // the worker in the shell's place, so the later SIGTERM reaches it and not a waiting shell. What
  // the script mounts stays within the mount namespace `unshare -m` makes.
  for (const auto& a : {std::string("unshare"), std::string("-m"), std::string("sh"), std::string("-c"),
                        test::cover_node_folders() + " && exec \"$@\"", std::string("sh"),
                        test::worker_bin(), std::string("run")})
    args.push_back(a);
  opts.unset = {"GPUZ_CONTROLLER_URLS", "GPUZ_HEALTH_BIND", "GPUZ_WORKER_HEALTH_PORT", "DISCOVERY_ENABLED"};
  test::Daemon daemon(args, opts);
  std::optional<double> opened, registered;
  // The first session's opening and its registration, which comes after the
  // inventory's mount attempts; a sanitized daemon on a loaded machine may take
  // minutes over its start and those, only a hang takes longer.
  test::wait_until(
      [&] {
        // Each poll goes through all events from the start. `opened` keeps the first opening, so a
        // registration that only came in a later session would be measured from the first one.
        for (const auto& e : ctl.ws_events()) {
          if (e["event"] == "open" && !opened) opened = e["t"].get<double>();
          // The kind is tested before parsing because `parse` throws on data that is not JSON.
          if (opened && e["event"] == "frame" && e["kind"] == "text" &&
              JsonV::parse(e["data"].get<std::string>())["type"] == "worker:register") {
            registered = e["t"].get<double>();
            return true;
          }
        }
        // A daemon that has exited ends the wait at once; `registered` is then empty and the check
        // below fails with its output.
        return daemon.wait(0).has_value();
      },
      std::chrono::seconds(300));
  out.err = daemon.err();
  EXPECT_TRUE(opened && registered) << out.err << ctl.log();
  // Both times come from the controller's own event record, so one clock measures the span.
  if (opened && registered) out.open_to_register_s = *registered - *opened;
  daemon.signal(SIGTERM);
  daemon.wait(60'000);
  return out;
}

// No ports are given, so they have to be asked of the portmapper on port 111, the port the silent
// test occupies. The loopback host is right because daemon and origin share a network namespace.
JsonV manifest_with_origin(const std::string& root, const std::string& export_path) {
  JsonV manifest = test::node_manifest(root, root + "/cache");
  manifest["sharedOrigin"] = {{"kind", "nfs"}, {"host", "127.0.0.1"}, {"export", export_path}};
  return manifest;
}

// Gives the first matching line, or an empty string if there is none. Empty output gives the same
// result, so a test that expects no warning must also check that the daemon registered.
std::string warning_line(const std::string& err) {
  std::istringstream in(err);
  for (std::string line; std::getline(in, line);) {
    if (line.find("shared origin inventory unavailable") != std::string::npos) return line;
  }
  return {};
}

TEST(OriginInventoryAtSessionStart, NfsV3OriginIsListedWithoutWarning) {
  GPUZ_REQUIRE_SERVICE(svc, "nfs");
  const std::string root = test::make_temp_dir();
  test::TestControllerOptions o;
  o.netns = svc.get("NFS_NETNS");
  o.config["ws_sessions"] = JsonV::array({JsonV::array({{{"hold", true}}})});
  test::TestController ctl(o);
  auto c = connect_with(ctl, root, manifest_with_origin(root, svc.get("NFS_EXPORT")));
  EXPECT_GE(c.open_to_register_s, 0) << c.err;
  EXPECT_EQ(warning_line(c.err), "") << c.err;
  fs::remove_all(root);
}

// A failed mount must not keep the node away from the controller: `connect_with` still expects the
// registration, and the failure shows only as a warning.
TEST(OriginInventoryAtSessionStart, NfsV4OnlyOriginWarnsWithTheHint) {
  GPUZ_REQUIRE_SERVICE(svc, "nfs");
  const std::string root = test::make_temp_dir();
  test::TestControllerOptions o;
  o.netns = svc.get("NFS4_NETNS");
  o.config["ws_sessions"] = JsonV::array({JsonV::array({{{"hold", true}}})});
  test::TestController ctl(o);
  auto c = connect_with(ctl, root, manifest_with_origin(root, svc.get("NFS4_EXPORT")));
  const std::string line = warning_line(c.err);
  EXPECT_THAT(line, HasSubstr("nfs origin: mount nfs://127.0.0.1" + svc.get("NFS4_EXPORT") + " failed: "));
  EXPECT_THAT(line, HasSubstr("declare an already-mounted path instead)")) << c.err;
  fs::remove_all(root);
}

// Needs no NFS service, since nothing gets as far as a mount. Two attempts of 8 s make 16 s before
// the registration, and the bound of 15.5 leaves half a second of slack; a single attempt would
// stay well below it.
TEST(OriginInventoryAtSessionStart, SilentPortmapperGivesUpAfterTwoMountAttempts) {
  const std::string root = test::make_temp_dir();
  test::TestControllerOptions o;  // a namespace of its own
  o.config["ws_sessions"] = JsonV::array({JsonV::array({{{"hold", true}}})});
  test::TestController ctl(o);
  // A portmapper that takes connections and never answers.
  std::vector<std::string> args = ctl.netns_prefix();
  // The list keeps every accepted socket referenced; Python would otherwise close it, and the
  // daemon would see an ended connection instead of silence. "ready" is printed after `listen`,
  // and flushed because output to a pipe is buffered.
  for (const auto& a : {std::string("python3"), std::string("-c"),
                        std::string("import socket,time\n"
                                    "s=socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
                                    "s.bind(('127.0.0.1',111)); s.listen(16); print('ready', flush=True)\n"
                                    "conns=[]\n"
                                    "while True: conns.append(s.accept())\n")})
    args.push_back(a);
  test::ProcessOptions popts;
  popts.own_netns = false;
  test::Daemon silent(args, popts);
  // Also stops when the script has exited, for example because the port could not be bound; the
  // ASSERT then shows its error output.
  test::wait_until([&] { return silent.out().find("ready") != std::string::npos || silent.wait(0); },
                   std::chrono::seconds(120));
  ASSERT_THAT(silent.out(), HasSubstr("ready")) << silent.err();
  auto c = connect_with(ctl, root, manifest_with_origin(root, "/export"));
  EXPECT_THAT(warning_line(c.err), HasSubstr("nfs origin: nfs://127.0.0.1/export did not answer after 8s")) << c.err;
  // Two attempts of 8 s each came before the registration.
  EXPECT_GE(c.open_to_register_s, 15.5) << c.err;
  silent.signal(SIGTERM);
  fs::remove_all(root);
}

}  // namespace
