// The daemon's listeners when another program holds their ports: each failure is
// logged once (the same failure again at most once a minute), and each listener
// says when it finally bound its port, with the attempts that failed before.
#include "support/controller/test_controller.hpp"
#include "support/process/e2e_daemon.hpp"
#include "support/process/process.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <vector>

using namespace gpuz;
using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Counts matches that don't overlap, since each search resumes just past the previous match: "aa"
// in "aaaa" gives 2. The piece must not be empty, because the search position would then never
// advance and the loop would not end.
std::size_t count_of(const std::string& text, const std::string& piece) {
  std::size_t n = 0;
  for (auto at = text.find(piece); at != std::string::npos; at = text.find(piece, at + piece.size())) ++n;
  return n;
}

}  // namespace

TEST(BusyPortDaemon, ListenersBindTheirPortsOnceAnotherProgramLetsThemGo) {
  const std::string root = test::make_temp_dir();
  test::write_node_manifest(root, test::node_manifest(root, root + "/cache"));
  test::TestControllerOptions o;
  o.config["ws_sessions"] = Json::array({Json::array({{{"hold", true}}})});
  o.config["register_acks"] = Json::array({Json{{"dataToken", "data-token"}, {"modelTransferToken", "transfer-token"}}});
  test::TestController ctl(o);

  // Another program holds both listener ports in the daemon's network.
  std::vector<std::string> hold = ctl.netns_prefix();
  // Both ports are bound before "held" is printed, and the list keeps the sockets referenced.
  // Without it, rebinding `s` would drop the first socket and free port 8300.
  for (const std::string a :
       {"python3", "-c",
        "import socket, sys, threading\n"
        "held = []\n"
        "for port in (8300, 8301):\n"
        "    s = socket.socket()\n"
        "    s.bind(('0.0.0.0', port))\n"
        "    s.listen(1)\n"
        "    held.append(s)\n"
        "print('held', file=sys.stderr, flush=True)\n"
        "threading.Event().wait()  # held until the test kills it\n"})
    hold.push_back(a);
  // The command already starts with the controller's namespace prefix. In a namespace of its own
  // the holder would not collide with the daemon.
  test::Daemon holder(hold, {.own_netns = false});
  // The daemon may start only after this, or it could win the race for the ports and never log a
  // failure.
  ASSERT_TRUE(holder.wait_for_err("held", 60000)) << holder.err();

  std::unique_ptr<test::Daemon> daemon;
  test::enroll_and_run_daemon(ctl, root, "busy-port", {},
                              {"GPUZ_DATA_GATEWAY", "GPUZ_DATA_PORT", "GPUZ_MODEL_TRANSFER_PORT"}, daemon);
  ASSERT_TRUE(daemon);
  const std::string gateway_failed = "data gateway failed \u2014 restarting in 5s port=8300 error=bind 0.0.0.0:8300: "
                                     "Address already in use";
  const std::string transfer_failed =
      "model transfer listener bind failed \u2014 retrying in 5s port=8301 error=Address already in use";
  ASSERT_TRUE(test::wait_until(
      [&] {
        const auto err = daemon->err();
        return (err.find(gateway_failed) != std::string::npos && err.find(transfer_failed) != std::string::npos) ||
               daemon->wait(0);
      },
      120s))
      << daemon->err() << ctl.log();

  // The script waits forever, so it takes a signal to end it. Its listening sockets close with the
  // process, which lets the daemon's next retry succeed.
  holder.signal(SIGKILL);
  ASSERT_TRUE(holder.wait(60000));
  // The count must start with a nonzero digit: "failed_attempts=3" matches, "failed_attempts=0"
  // does not.
  const std::regex gateway_bound("data gateway listening on https://0\\.0\\.0\\.0 port=8300 failed_attempts=[1-9][0-9]*\n");
  const std::regex transfer_bound(
      "model transfer listener listening on http://0\\.0\\.0\\.0 port=8301 failed_attempts=[1-9][0-9]*\n");
  // A daemon that exits also ends this wait, so the two regex checks below decide the result.
  EXPECT_TRUE(test::wait_until(
      [&] {
        const auto err = daemon->err();
        return (std::regex_search(err, gateway_bound) && std::regex_search(err, transfer_bound)) || daemon->wait(0);
      },
      120s))
      << daemon->err();
  const std::string err = daemon->err();
  EXPECT_TRUE(std::regex_search(err, gateway_bound)) << err;
  EXPECT_TRUE(std::regex_search(err, transfer_bound)) << err;
  // Said once each when bound; the failures at most once a minute (the port was
  // held for seconds).
  EXPECT_EQ(count_of(err, "data gateway listening"), 1u) << err;
  EXPECT_EQ(count_of(err, "model transfer listener listening"), 1u) << err;
  // With a retry every 5 s, a port held for 20 s fails about four times, so a line per attempt
  // would exceed this bound.
  EXPECT_LE(count_of(err, "data gateway failed"), 2u) << err;
  EXPECT_LE(count_of(err, "model transfer listener bind failed"), 2u) << err;

  daemon.reset();
  fs::remove_all(root);
}
