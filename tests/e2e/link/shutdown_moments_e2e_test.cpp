// The daemon stopped at moments of its start-up (below) and at each moment of its
// controller link: SIGTERM while a connection is being opened, while its TLS handshake hangs, while its WebSocket
// upgrade goes unanswered, while the session's opening messages or a command wait
// for a hung engine, and while the link waits to reconnect after the controller
// closed at one of those steps. The connection steps are stopped twice: in the
// first attempt, which opens beside the node's start-up, and in an attempt of the
// link's own cycle, after the controller closed the first session (the second
// configured address then leads to the stalling peer). Whatever it was
// doing, it ends at once with status 0, "shutting down" said and no warning last,
// with every task stopped and nothing leaked (the sanitized build reports leaks at
// exit).
// A hang-up (SIGHUP) is the same stop as SIGTERM.
#include "support/log_capture.hpp"
#include "support/process/daemon_end.hpp"
#include "support/process/e2e_daemon.hpp"
#include "support/process/process.hpp"
#include "support/controller/test_controller.hpp"
#include "support/build_paths.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <signal.h>

using namespace gpuz;
using ::testing::HasSubstr;
using ::testing::Not;
using JsonV = nlohmann::json;
using OJson = nlohmann::ordered_json;
namespace fs = std::filesystem;

namespace {

// What the daemon's controller address leads to.
enum class Peer {
  Controller,  // the test controller, playing the row's sessions
  TcpBacklog,  // a listener whose full queue leaves the TCP handshake pending
  TcpSilent,   // a listener that accepts and never speaks: the TLS handshake hangs
  TcpSlam,     // a listener that closes every connection at once
  UpgradeHold, // a TLS listener with the controller's certificate that never answers the upgrade
};

// Where the stalling peer stands among the controller addresses.
enum class Slot {
  Only,          // the one address: the first attempt, beside the start-up, meets it
  AfterSession,  // the second, behind the controller: an attempt of the link's cycle meets it
};

// The event after which the signal goes.
enum class Ready {
  DaemonLog,      // the daemon logged `text`
  PeerLine,       // the stalling listener printed `text`
  EngineLine,     // the engine printed `text`
  SessionsEnded,  // the controller saw its first session end
};

struct Moment {
  const char* name;
  Peer peer;
  // The controller's session scripts; "{gate}" in an "await_file" step is the file
  // the test creates once the engine holds a request.
  OJson sessions;
  // Engine requests whose target contains this are never answered (empty: the
  // daemon has no engine).
  const char* engine_hang;
  Ready ready;
  const char* text;
  Slot slot = Slot::Only;
  int sig = SIGTERM;  // the stop signal sent
};

std::ostream& operator<<(std::ostream& os, const Moment& m) { return os << m.name; }

std::string stalling_peer_script() { return gpuz::test::source_dir() + "/tests/support/standins/stalling_peer.py"; }

// The worker catches its stop signals once its signal set is in place; one before
// that would end it by the default action, which is not the moment under test.
bool worker_catches(int pid, int sig) {
  std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(comm, name);
  if (name.rfind("gpu-zorvane", 0) != 0) return false;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("SigCgt:", 0) != 0) continue;
    const unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
    return (mask & (1ULL << (sig - 1))) != 0;
  }
  return false;
}

// The controller's sessions with the gate file put in.
OJson with_gate(OJson sessions, const std::string& gate) {
  for (auto& script : sessions)
    for (auto& step : script)
      if (step.contains("await_file")) step["await_file"] = gate;
  return sessions;
}

const OJson kHold = OJson::array({OJson::array({{{"hold", true}}})});

OJson inspect_step() {
  return test::command_step("cmd:docker_inspect", "inspect", {{"containerId", "hang-me"}});
}

// The controller's first session ends once the node registered; later ones hold.
const OJson kCloseAfterRegistration =
    OJson::array({OJson::array({{{"expect_frames", 2}}, {{"close", 1000}}}), kHold[0]});

const Moment kMoments[] = {
    {"SigtermWhileTheTcpHandshakeIsPending", Peer::TcpBacklog, kHold, "", Ready::DaemonLog, "connecting"},
    {"SigtermWhileTheTlsHandshakeHangs", Peer::TcpSilent, kHold, "", Ready::PeerLine, "ACCEPTED"},
    {"SigtermAfterThePeerDroppedTheTlsHandshake", Peer::TcpSlam, kHold, "", Ready::DaemonLog, "connection error"},
    {"SigtermWhileTheUpgradeGoesUnanswered", Peer::UpgradeHold, kHold, "", Ready::PeerLine, "UPGRADE"},
    {"SigtermWhileTheLinksOwnTlsHandshakeHangs", Peer::TcpSilent, kCloseAfterRegistration, "", Ready::PeerLine,
     "ACCEPTED", Slot::AfterSession},
    {"SigtermWhileTheLinksOwnUpgradeGoesUnanswered", Peer::UpgradeHold, kCloseAfterRegistration, "", Ready::PeerLine,
     "UPGRADE", Slot::AfterSession},
    {"SigtermWhileRegistrationWaitsForTheImageList", Peer::Controller, kHold, "/images/json", Ready::EngineLine,
     "HUNG"},
    {"SigtermAfterTheControllerClosedDuringRegistration", Peer::Controller,
     OJson::array({OJson::array({{{"await_file", ""}, {"timeout_s", 120}}, {{"close", 1000}}}), kHold[0]}),
     "/images/json", Ready::SessionsEnded, ""},
    {"SigtermWhileACommandWaitsForTheEngine", Peer::Controller,
     OJson::array({OJson::array({{{"expect_frames", 2}}, inspect_step(), {{"hold", true}}})}), "hang-me",
     Ready::EngineLine, "HUNG"},
    {"SigtermAfterTheControllerClosedDuringACommand", Peer::Controller,
     OJson::array({OJson::array({{{"expect_frames", 2}},
                                 inspect_step(),
                                 {{"await_file", ""}, {"timeout_s", 120}},
                                 {{"close", 1000}}}),
                   kHold[0]}),
     "hang-me", Ready::SessionsEnded, ""},
    {"SigtermWhileARejectedNodeBacksOff", Peer::Controller,
     OJson::array({OJson::array(
         {{{"expect_frames", 1}},
          {{"send", {{"type", "controller:register_rejected"}, {"payload", {{"reason", "not now"}}}}}},
          {{"hold", true}}})}),
     "", Ready::DaemonLog, "backing off 30s"},
    {"SigtermAfterTheControllerClosedANormalSession", Peer::Controller,
     OJson::array({OJson::array({{{"expect_frames", 2}}, {{"close", 1000}}}), kHold[0]}), "", Ready::SessionsEnded,
     ""},
    {"SighupWhileACommandWaitsForTheEngine", Peer::Controller,
     OJson::array({OJson::array({{{"expect_frames", 2}}, inspect_step(), {{"hold", true}}})}), "hang-me",
     Ready::EngineLine, "HUNG", Slot::Only, SIGHUP},
};

class ShutdownMoment : public ::testing::TestWithParam<Moment> {
 protected:
  void SetUp() override { root_ = test::make_temp_dir(); }
  void TearDown() override {
    daemon_.reset();
    engine_.reset();
    listener_.reset();
    fs::remove_all(root_);
  }

  // A stalling peer in the controller's network namespace; what it printed first
  // once it printed `first`.
  std::unique_ptr<test::Daemon> start_peer(const test::TestController& ctl, std::vector<std::string> args,
                                           const std::string& first) {
    std::vector<std::string> full = ctl.netns_prefix();
    full.push_back(test::kTestPython);
    full.push_back(stalling_peer_script());
    for (auto& a : args) full.push_back(std::move(a));
    test::ProcessOptions opts;
    opts.own_netns = false;
    auto peer = std::make_unique<test::Daemon>(full, opts);
    // A loaded machine takes seconds to start an interpreter.
    EXPECT_TRUE(test::wait_until([&] { return peer->out().find(first) != std::string::npos || peer->wait(0); },
                                 std::chrono::seconds(120)) &&
                !peer->wait(0))
        << peer->out() << peer->err();
    return peer;
  }

  std::string root_;
  std::unique_ptr<test::Daemon> listener_;
  std::unique_ptr<test::Daemon> engine_;
  std::unique_ptr<test::Daemon> daemon_;
};

TEST_P(ShutdownMoment, EndsAtOnceWithEveryTaskStoppedAndNothingLeaked) {
  const Moment& m = GetParam();
  const std::string gate = root_ + "/engine-holds-a-request";
  test::TestControllerOptions o;
  o.config["ws_sessions"] = with_gate(m.sessions, gate);
  test::TestController ctl(o);
  test::enroll_node(ctl, root_, "e2e-node");
  ASSERT_FALSE(HasFatalFailure());

  std::map<std::string, std::string> env;
  if (m.peer != Peer::Controller) {
    std::vector<std::string> args;
    switch (m.peer) {
      case Peer::TcpBacklog: args = {"tcp-backlog"}; break;
      case Peer::TcpSilent: args = {"tcp-silent"}; break;
      case Peer::TcpSlam: args = {"tcp-slam"}; break;
      case Peer::UpgradeHold:
        args = {"tls-upgrade-hold", ctl.state_dir() + "/server-chain.pem", ctl.state_dir() + "/server.key.pem"};
        break;
      case Peer::Controller: break;
    }
    listener_ = start_peer(ctl, args, "PORT ");
    ASSERT_FALSE(HasFailure());
    std::istringstream out(listener_->out());
    std::string word, port;
    out >> word >> port;
    const std::string peer = "wss://127.0.0.1:" + port + "/ws/worker";
    env["GPUZ_CONTROLLER_URLS"] = m.slot == Slot::Only ? peer : ctl.address() + "," + peer;
  }
  if (*m.engine_hang) {
    const std::string socket = root_ + "/engine.sock";
    engine_ = start_peer(ctl, {"engine", socket, m.engine_hang}, "READY");
    ASSERT_FALSE(HasFailure());
    env["DOCKER_HOST"] = "unix://" + socket;
  }
  test::run_enrolled_daemon(ctl, root_, "e2e-node", env, {}, daemon_);
  ASSERT_TRUE(daemon_);

  ASSERT_TRUE(test::wait_until([&] { return worker_catches(daemon_->pid(), m.sig) || daemon_->wait(0); },
                               std::chrono::seconds(120)))
      << daemon_->err();
  ASSERT_FALSE(daemon_->wait(0)) << daemon_->err();
  auto ready = [&] {
    switch (m.ready) {
      case Ready::DaemonLog: return daemon_->err().find(m.text) != std::string::npos;
      case Ready::PeerLine: return listener_->out().find(m.text) != std::string::npos;
      case Ready::EngineLine: {
        const bool held = engine_->out().find(m.text) != std::string::npos;
        if (held) std::ofstream(gate) << "held\n";
        return held;
      }
      case Ready::SessionsEnded:
        // The engine holding a request opens the gate the controller waits at.
        if (engine_ && engine_->out().find("HUNG") != std::string::npos && !fs::exists(gate))
          std::ofstream(gate) << "held\n";
        for (const auto& e : ctl.ws_events())
          if (e["session"] == 0 && e["event"] == "end") return true;
        return false;
    }
    return false;
  };
  ASSERT_TRUE(test::wait_until([&] { return ready() || daemon_->wait(0); }, std::chrono::seconds(120)))
      << daemon_->err() << ctl.log();
  ASSERT_FALSE(daemon_->wait(0)) << daemon_->err();

  const auto signalled = std::chrono::steady_clock::now();
  daemon_->signal(m.sig);
  // A task that does not stop holds the end of the process for 10 s and is named
  // below; a connection left to its own deadlines would hold it longer.
  auto rc = daemon_->wait(60'000);
  const auto took = std::chrono::steady_clock::now() - signalled;
  ASSERT_TRUE(rc.has_value()) << "still running a minute after the signal\n" << daemon_->err();
  const std::string err = daemon_->err();
  // Tasks still stopping may write after "shutting down"; none of it is a warning.
  EXPECT_TRUE(test::ended_as(rc, err, {0, {" INFO "}}));
  EXPECT_EQ(test::lines_with_all(err, {" INFO ", "shutting down"}), 1u) << err;
  EXPECT_LT(took, std::chrono::seconds(30)) << err;
  EXPECT_THAT(err, Not(HasSubstr("tasks still running at exit")));
}

INSTANTIATE_TEST_SUITE_P(Link, ShutdownMoment, ::testing::ValuesIn(kMoments),
                         [](const ::testing::TestParamInfo<Moment>& i) { return std::string(i.param.name); });

// The daemon of an enrolled node stopped at moments of its start-up, before its
// controller link may speak: as soon as it catches SIGTERM, once it logged its
// start, its GPU probe or its saved LED effects, and while the removal of the
// engines an earlier process left waits for a Docker engine that does not
// answer. Each ends as a stop in the session does: status 0, every task stopped,
// nothing leaked; the sweep it could not finish leaves the ledger as it found it.
struct StartupMoment {
  const char* name;
  const char* text;  // the daemon's log line the signal waits for; empty: its first catch
  bool hung_sweep = false;
  int sig = SIGTERM;  // the stop signal sent
};

std::ostream& operator<<(std::ostream& os, const StartupMoment& m) { return os << m.name; }

const StartupMoment kStartupMoments[] = {
    {"SigtermAsSoonAsItIsCaught", ""},
    {"SigtermOnceTheWorkerIsStarting", "worker starting"},
    {"SigtermAfterTheGpuProbe", "gpu probe"},
    {"SigtermAfterTheLedReplay", "durable LED"},
    {"SigtermWhileTheLeftoverEngineSweepWaitsForDocker", "", true},
    {"SighupAsSoonAsItIsCaught", "", false, SIGHUP},
};

class StartupStop : public ::testing::TestWithParam<StartupMoment> {
 protected:
  void SetUp() override { root_ = test::make_temp_dir(); }
  void TearDown() override {
    daemon_.reset();
    docker_.reset();
    fs::remove_all(root_);
  }
  std::string root_;
  std::unique_ptr<test::Daemon> docker_;
  std::unique_ptr<test::Daemon> daemon_;
};

TEST_P(StartupStop, EndsAsAStopInTheSessionDoes) {
  const StartupMoment& m = GetParam();
  test::TestControllerOptions o;
  o.config["ws_sessions"] = kHold;
  test::TestController ctl(o);
  test::enroll_node(ctl, root_, "e2e-node");
  ASSERT_FALSE(HasFatalFailure());

  std::map<std::string, std::string> env;
  const fs::path ledger = fs::path(root_) / "run" / "bench-engines";
  const std::string ledger_text = "bench-infer-3-75 0123456789ab\n";
  if (m.hung_sweep) {
    fs::create_directories(ledger.parent_path());
    std::ofstream(ledger) << ledger_text;
    const std::string socket = root_ + "/engine.sock";
    std::vector<std::string> cmd = ctl.netns_prefix();
    cmd.insert(cmd.end(), {test::kTestPython, stalling_peer_script(), "engine", socket, "bench-infer"});
    test::ProcessOptions popts;
    popts.own_netns = false;
    docker_ = std::make_unique<test::Daemon>(cmd, popts);
    ASSERT_TRUE(test::wait_until([&] { return docker_->out().find("READY") != std::string::npos || docker_->wait(0); },
                                 std::chrono::seconds(120)))
        << docker_->err();
    env["DOCKER_HOST"] = "unix://" + socket;
  }
  test::run_enrolled_daemon(ctl, root_, "e2e-node", env, {}, daemon_);
  ASSERT_TRUE(daemon_);
  auto ready = [&] {
    if (m.hung_sweep) return docker_->out().find("HUNG") != std::string::npos;
    if (*m.text) return daemon_->err().find(m.text) != std::string::npos;
    return worker_catches(daemon_->pid(), m.sig);
  };
  ASSERT_TRUE(test::wait_until([&] { return ready() || daemon_->wait(0); }, std::chrono::seconds(120)))
      << daemon_->err();
  ASSERT_FALSE(daemon_->wait(0)) << daemon_->err();

  daemon_->signal(m.sig);
  auto rc = daemon_->wait(120'000);
  ASSERT_TRUE(rc.has_value()) << "still running two minutes after the signal\n" << daemon_->err();
  const std::string err = daemon_->err();
  // Tasks still stopping may write after "shutting down"; none of it is a warning.
  EXPECT_TRUE(test::ended_as(rc, err, {0, {" INFO "}}));
  EXPECT_EQ(test::lines_with_all(err, {" INFO ", "shutting down"}), 1u) << err;
  EXPECT_THAT(err, Not(HasSubstr("tasks still running at exit")));
  if (m.hung_sweep) {
    std::ifstream in(ledger);
    std::stringstream kept;
    kept << in.rdbuf();
    EXPECT_EQ(kept.str(), ledger_text) << err;
  }
}

INSTANTIATE_TEST_SUITE_P(Startup, StartupStop, ::testing::ValuesIn(kStartupMoments),
                         [](const ::testing::TestParamInfo<StartupMoment>& i) { return std::string(i.param.name); });

}  // namespace
