// Handover preparation and the replacement's takeover between real processes: the
// driver (tests/support/handover_driver) plays the old generation, holding the node
// lock at its fixed path inside the test's own mount namespace.
#include "base/files.hpp"
#include "handover/env.hpp"
#include "handover/record.hpp"
#include "node/build_info.hpp"
#include "selfupdate/marker.hpp"
#include "support/process/daemon_end.hpp"
#include "support/process/e2e_daemon.hpp"
#include "support/fixed_paths.hpp"
#include "support/process/notify_listener.hpp"
#include "support/process/process.hpp"
#include "support/build_paths.hpp"
#include "support/controller/test_controller.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <csignal>
#include <regex>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

using namespace gpuz;
using namespace gpuz::handover;
namespace fs = std::filesystem;

namespace {

std::string driver_bin() { return gpuz::test::binary_dir() + "/tests/support/handover_driver/handover_driver"; }

const std::string kDigest(64, 'd');

// The driver starts a sanitized build of the whole worker as the replacement: on a
// loaded machine a step of it can take a minute or more. Only a hang lasts this long.
constexpr int kHangMs = 300'000;

std::int64_t epoch_now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class HandoverPreparation : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = test::make_temp_dir();
    fs::create_directories(dir_ / "state");
    fs::create_directories(dir_ / "lock");
    runtime_ = dir_ / "run" / "gpu-zorvane";
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::vector<std::string> in_namespace(const std::vector<std::string>& args) const {
    return test::with_fixed_paths({(dir_ / "state").string(), (dir_ / "lock").string(), false}, args);
  }
  test::ProcessOptions options(const std::map<std::string, std::string>& env = {}) const {
    test::ProcessOptions o;
    o.own_netns = false;
    o.env = env;
    o.env["GPUZ_RUNTIME_DIR"] = runtime_.string();
    o.unset = {"GPUZ_DATA_PORT", "GPUZ_HANDOVER_DATA_PORT"};
    for (const auto& [k, v] : env) std::erase(o.unset, k);
    return o;
  }
  // The driver's answer: the record, or the error text.
  nlohmann::json prepare(std::uint16_t old_port, const std::map<std::string, std::string>& env = {}) const {
    auto res = test::run_process(in_namespace({driver_bin(), "prepare", kDigest, std::to_string(old_port)}),
                                 options(env));
    EXPECT_TRUE(res.exit_code == 0 || res.exit_code == 1) << res.out << res.err;
    try {
      return nlohmann::json::parse(res.out);
    } catch (const std::exception&) {
      ADD_FAILURE() << "driver said: " << res.out << res.err;
      return nlohmann::json::object();
    }
  }
  fs::path record_path() const { return handover_record_path(runtime_); }
  fs::path claim_path() const { return handover_claim_path(runtime_); }

  fs::path dir_, runtime_;
};

}  // namespace

TEST_F(HandoverPreparation, ReplacementTakesTheOtherDataPort) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::uint16_t old_port;
    std::optional<std::uint16_t> replacement_port;  // nothing: refused
  };
  const std::vector<Case> cases = {
      {"old on the data port", {}, 8300, 8302},
      {"old on the handover port", {}, 8302, 8300},
      {"handover port equal to the default data port", {{"GPUZ_HANDOVER_DATA_PORT", "8300"}}, 8300, std::nullopt},
      {"handover port 0 counts as unset", {{"GPUZ_HANDOVER_DATA_PORT", "0"}}, 8300, 8302},
      {"handover port not a number counts as unset", {{"GPUZ_HANDOVER_DATA_PORT", "abc"}}, 8300, 8302},
      {"both set", {{"GPUZ_DATA_PORT", "9000"}, {"GPUZ_HANDOVER_DATA_PORT", "9001"}}, 9001, 9000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(runtime_);
    auto answer = prepare(c.old_port, c.env);
    if (!c.replacement_port) {
      EXPECT_EQ(answer, (nlohmann::json{{"ok", false},
                                        {"error", "GPUZ_HANDOVER_DATA_PORT must differ from GPUZ_DATA_PORT"}}));
      EXPECT_FALSE(fs::exists(record_path()));
      EXPECT_FALSE(fs::exists(handover_state_lock_path(runtime_)));
      continue;
    }
    ASSERT_EQ(answer.value("ok", false), true) << answer.dump();
    const auto& r = answer["record"];
    EXPECT_EQ(r["gatewayPort"], *c.replacement_port);
    EXPECT_EQ(r["oldGatewayPort"], c.old_port);
    // What the driver reported is what stands on disk, private.
    auto stored = read_handover_record(record_path());
    ASSERT_TRUE(stored);
    EXPECT_EQ(nlohmann::json::parse(*encode_handover_record(*stored)), r);
    EXPECT_TRUE(open_private_record_file(record_path()));
    struct stat st {};
    ASSERT_EQ(::stat(runtime_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(stored->state, HandoverState::Prepared);
    EXPECT_TRUE(std::regex_match(stored->generation, std::regex("[0-9a-f]{32}")));
    EXPECT_TRUE(std::regex_match(stored->token, std::regex("[0-9a-f]{64}")));
    EXPECT_EQ(stored->expectedArtifactSha256, kDigest);
    EXPECT_EQ(stored->expiresAtMs - stored->createdAtMs, 600'000);
    EXPECT_FALSE(stored->replacementPid.has_value());
    EXPECT_NE(stored->oldStartTicks, 0u);
    // Nothing staged is left beside it.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(runtime_)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"worker-handover.json", "worker-handover.state.lock"}));
  }
}

TEST_F(HandoverPreparation, LiveRecordBlocksAndAStaleOneIsReplaced) {
  // A draining record whose old generation is a live process.
  test::ProcessOptions plain;
  plain.own_netns = false;
  auto old = std::make_unique<test::Daemon>(std::vector<std::string>{"sleep", "120"}, plain);
  std::optional<std::uint64_t> ticks;
  for (int i = 0; i < 500 && !ticks; ++i) {
    ticks = process_start_ticks(static_cast<std::uint32_t>(old->pid()));
    if (!ticks) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(ticks);
  HandoverRecord draining;
  draining.generation = "0123456789abcdef0123456789abcdef";
  draining.token = std::string(64, 'a');
  draining.expectedArtifactSha256 = std::string(64, 'b');
  draining.oldPid = static_cast<std::uint32_t>(old->pid());
  draining.oldStartTicks = *ticks;
  draining.gatewayPort = 8302;
  draining.oldGatewayPort = 8300;
  draining.createdAtMs = epoch_now_ms() - 700'000;
  draining.expiresAtMs = draining.createdAtMs + 600'000;
  draining.state = HandoverState::Draining;
  ASSERT_TRUE(write_handover_record(record_path(), draining));
  ASSERT_TRUE(write_file_atomic(claim_path(), "1\n"));

  EXPECT_EQ(prepare(8300), (nlohmann::json{{"ok", false},
                                           {"error", "worker handover generation 0123456789abcdef0123456789abcdef "
                                                     "is still draining"}}));
  EXPECT_EQ(load_handover_record(runtime_), draining);
  EXPECT_TRUE(fs::exists(claim_path()));

  // Its old process gone, the record is stale: removed with its claim, replaced.
  old->signal(SIGKILL);
  ASSERT_TRUE(old->wait(kHangMs));
  auto answer = prepare(8300);
  ASSERT_EQ(answer.value("ok", false), true) << answer.dump();
  auto fresh = load_handover_record(runtime_);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->state, HandoverState::Prepared);
  EXPECT_NE(fresh->generation, draining.generation);
  EXPECT_FALSE(fs::exists(claim_path()));
}

TEST_F(HandoverPreparation, RecordWithASecondLinkIsNotTrusted) {
  HandoverRecord stale;
  stale.generation = "0123456789abcdef0123456789abcdef";
  stale.state = HandoverState::Complete;
  ASSERT_TRUE(write_handover_record(record_path(), stale));
  ASSERT_EQ(::link(record_path().c_str(), (runtime_ / "second-link").c_str()), 0);
  EXPECT_EQ(prepare(8300), (nlohmann::json{{"ok", false},
                                           {"error", "handover record must be a private, singly-linked regular file "
                                                     "owned by root or the effective user"}}));
  EXPECT_EQ(load_handover_record(runtime_), stale);
}

// A record that cannot be written whole is not left behind: the next preparation,
// once there is room again, succeeds.
TEST_F(HandoverPreparation, FullRuntimeFilesystemLeavesNoRecord) {
  const std::string script =
      "set -e\n"
      "mkdir -p /run/full\n"
      "mount -t tmpfs -o size=64k tmpfs /run/full\n"
      "export GPUZ_RUNTIME_DIR=/run/full/gpu-zorvane\n"
      "mkdir -m 0700 \"$GPUZ_RUNTIME_DIR\"\n"
      "dd if=/dev/zero of=/run/full/filler bs=4k count=64 2>/dev/null || true\n"
      "\"$1\" prepare \"$2\" 8300 || true\n"
      "echo \"left: $(ls -A \"$GPUZ_RUNTIME_DIR\" | tr '\\n' ' ')\"\n"
      "rm /run/full/filler\n"
      "\"$1\" prepare \"$2\" 8300\n";
  auto res = test::run_process(in_namespace({"sh", "-c", script, "sh", driver_bin(), kDigest}), options());
  ASSERT_EQ(res.exit_code, 0) << res.out << res.err;
  std::vector<std::string> lines;
  for (std::size_t pos = 0, nl; (nl = res.out.find('\n', pos)) != std::string::npos; pos = nl + 1) {
    lines.push_back(res.out.substr(pos, nl - pos));
  }
  ASSERT_EQ(lines.size(), 3u) << res.out;
  EXPECT_EQ(nlohmann::json::parse(lines[0]),
            (nlohmann::json{{"ok", false}, {"error", "persist handover record: No space left on device"}}));
  EXPECT_EQ(lines[1], "left: worker-handover.state.lock ");
  auto second = nlohmann::json::parse(lines[2]);
  EXPECT_EQ(second.value("ok", false), true) << lines[2];
  EXPECT_EQ(second["record"]["state"], "prepared");
}

namespace {

// A copy of the built executable, started by the driver as the replacement.
class HandoverTakeover : public HandoverPreparation {
 public:
  const std::string& notify() const { return notify_; }
  fs::path lock_file() const { return dir_ / "lock" / "gpu-zorvane-worker.lock"; }

  void SetUp() override {
    HandoverPreparation::SetUp();
    fs::create_directories(dir_ / "bin");
    copy_ = dir_ / "bin" / "gpu-zorvane-worker";
    fs::copy_file(test::worker_bin(), copy_);
    fs::permissions(copy_, fs::perms::owner_all);
    notify_ = (dir_ / "notify.sock").string();
  }

  // As a service manager starts it: the main-process hand-off goes to the stand-in.
  std::unique_ptr<test::Daemon> start(const char* mode, std::map<std::string, std::string> env = {}) {
    env.insert({{"NOTIFY_SOCKET", notify_}, {"NODE_ID", "replacement"}, {"INVOCATION_ID", "0123456789abcdef"}});
    auto o = options(env);
    return std::make_unique<test::Daemon>(in_namespace({driver_bin(), "old-generation", copy_.string(), mode}), o);
  }
  // The first line of the driver's output that starts with `prefix`, waited for
  // until the driver has ended or `timeout_ms` has passed.
  static std::optional<std::string> line_of(const test::Daemon& d, const std::string& prefix,
                                            int timeout_ms = kHangMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      // Whether it still ran is asked before its output is read: a line written
      // just before its end is still seen.
      const bool ended = !test::process_running(d.pid());
      const std::string out = d.out();
      for (std::size_t pos = 0, nl; (nl = out.find('\n', pos)) != std::string::npos; pos = nl + 1) {
        std::string line = out.substr(pos, nl - pos);
        if (line.rfind(prefix, 0) == 0) return line.substr(prefix.size());
      }
      if (ended || std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  std::optional<HandoverRecord> wait_for_state(HandoverState state, int timeout_ms = kHangMs) const {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      auto r = read_handover_record(record_path());
      if (r && r->state == state) return std::move(r).value();
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  void stop(test::Daemon& d) {
    d.signal(SIGTERM);
    EXPECT_TRUE(d.wait(kHangMs)) << d.err();
  }

  fs::path copy_;
  std::string notify_;
};

}  // namespace

TEST_F(HandoverTakeover, ReplacementTakesTheNodeOnceTheOldGenerationLetsGo) {
  test::NotifyListener systemd(notify_, "close");
  auto driver = start("release");
  auto pid_text = line_of(*driver, "replacement ");
  ASSERT_TRUE(pid_text) << driver->out() << driver->err();
  const std::uint32_t pid = static_cast<std::uint32_t>(std::stoul(*pid_text));
  auto takeover_ms = line_of(*driver, "takeover_ms ");
  ASSERT_TRUE(takeover_ms) << driver->out() << driver->err();
  std::printf("[ takeover ] the replacement held the node lock %s ms after the release\n", takeover_ms->c_str());
  auto lock_text = read_file(dir_ / "lock" / "gpu-zorvane-worker.lock");
  ASSERT_TRUE(lock_text);
  EXPECT_EQ(*lock_text, fmt::format("{}\n", pid));

  auto complete = wait_for_state(HandoverState::Complete);
  ASSERT_TRUE(complete) << driver->err();
  EXPECT_EQ(complete->token, "");
  EXPECT_EQ(complete->expiresAtMs, 0);
  EXPECT_EQ(complete->replacementPid, pid);
  EXPECT_EQ(complete->replacementStartTicks, process_start_ticks(pid));
  // The claim is removed only once the completed record is written: the test may
  // read the record between the two.
  EXPECT_TRUE(test::wait_until([&] { return !fs::exists(claim_path()); }, std::chrono::seconds(kHangMs / 1000)));

  auto got = systemd.wait_for(2, kHangMs);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], (nlohmann::json{{"pid", pid},
                                    {"data", fmt::format("MAINPID={}\nSTATUS=Worker handover generation active", pid)},
                                    {"fds", 0}}));
  EXPECT_EQ(got[1], (nlohmann::json{{"pid", pid}, {"data", "BARRIER=1"}, {"fds", 1}}));
  EXPECT_EQ(driver->err().find("replacement acquired the node lock but could not"), std::string::npos) << driver->err();
  EXPECT_EQ(driver->err().find("could not complete its handover record"), std::string::npos) << driver->err();
  stop(*driver);
}

namespace {

// The driver in `mode`, where another account holds a lock on the old generation's
// lock file as it lets go: the replacement takes the node and completes, and its
// warning names the holder as `locked_by`.
void expect_takeover_beside_an_account(HandoverTakeover& t, const char* mode, const std::string& locked_by) {
  test::NotifyListener systemd(t.notify(), "close");
  auto driver = t.start(mode);
  auto pid_text = t.line_of(*driver, "replacement ");
  ASSERT_TRUE(pid_text) << driver->out() << driver->err();
  const std::uint32_t pid = static_cast<std::uint32_t>(std::stoul(*pid_text));
  ASSERT_TRUE(t.line_of(*driver, "account holds the node lock")) << driver->out() << driver->err();
  ASSERT_TRUE(t.line_of(*driver, "takeover_ms ")) << driver->out() << driver->err();
  auto lock_text = read_file(t.lock_file());
  ASSERT_TRUE(lock_text);
  EXPECT_EQ(*lock_text, fmt::format("{}\n", pid));
  auto complete = t.wait_for_state(HandoverState::Complete);
  ASSERT_TRUE(complete) << driver->err();
  EXPECT_EQ(complete->replacementPid, pid);
  EXPECT_NE(driver->err().find(locked_by), std::string::npos) << driver->err();
  t.stop(*driver);
}

}  // namespace

// Another account that holds a lock on the old generation's lock file (it could
// open it for reading and took a shared lock) when the old generation lets go does
// not keep the replacement out: the replacement takes the node and completes.
TEST_F(HandoverTakeover, AnotherAccountsLockOnTheLockFileDoesNotStallTheTakeover) {
  expect_takeover_beside_an_account(*this, "release_to_account", "locked_by=65534");
}

// The same where the account keeps its lock out of every look at its descriptors
// (in a memory mapping of the file only): the replacement does not wait for it for
// ever while it serves without the lock.
TEST_F(HandoverTakeover, AnotherAccountsHiddenLockOnTheLockFileDoesNotStallTheTakeover) {
  expect_takeover_beside_an_account(*this, "release_to_hidden_account",
                                    "locked_by=a holder that no open descriptor shows");
}

TEST_F(HandoverTakeover, UnacknowledgedMainPidIsLoggedAndTheRecordStillCompletes) {
  test::NotifyListener systemd(notify_, "hold");
  auto driver = start("release");
  ASSERT_TRUE(line_of(*driver, "takeover_ms ")) << driver->out() << driver->err();
  ASSERT_TRUE(driver->wait_for_err("replacement acquired the node lock but could not refresh systemd MainPID", kHangMs))
      << driver->err();
  EXPECT_TRUE(driver->wait_for_err("systemd did not acknowledge the MainPID notification within 5s", 1'000));
  auto complete = wait_for_state(HandoverState::Complete);
  ASSERT_TRUE(complete) << driver->err();
  EXPECT_EQ(complete->token, "");
  stop(*driver);
}

// A lock the replacement can neither take nor replace (here a read-only file
// mounted over its path) ends the replacement as a failed takeover.
TEST_F(HandoverTakeover, ALockThatCannotBeTakenEndsTheReplacement) {
  test::NotifyListener systemd(notify_, "close");
  auto driver = start("read_only");
  auto code = driver->wait(kHangMs);
  ASSERT_TRUE(code) << driver->out() << driver->err();
  // The driver ends with the replacement's status; the replacement's standard error is its.
  EXPECT_TRUE(test::ended_as(code, driver->err(),
                             {70, {"ERROR", "replacement could not acquire the node lock after old generation exit"}}))
      << driver->out();
  EXPECT_TRUE(line_of(*driver, "replacement exited 70", 0)) << driver->out();
  auto left = load_handover_record(runtime_);
  ASSERT_TRUE(left);
  EXPECT_EQ(left->state, HandoverState::Claimed);
  EXPECT_TRUE(systemd.datagrams().empty());
}

// The old generation lets the node lock go after the handover was aborted or handed
// to another generation, while it still runs: the replacement may not take the
// node. It sends systemd nothing, lets the lock go and ends as a failed takeover;
// the record is left as the abort's steps wrote it, for the old generation to
// finish. (One that has ended cannot: see the killed old generation below.)
TEST_F(HandoverTakeover, AReplacementWhoseHandoverIsNoLongerItsOwnLeavesTheNode) {
  test::NotifyListener systemd(notify_, "close");
  struct Case {
    const char* mode;
    const char* state;  // what the record says afterwards
  };
  const std::vector<Case> cases = {
      {"abort_requested", "abort_requested"},
      {"old_resumed", "old_resumed"},
      {"abort_finalized", "abort_finalized"},
      {"foreign", "claimed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    fs::remove_all(runtime_);
    auto driver = start(c.mode);
    auto code = driver->wait(kHangMs);
    ASSERT_TRUE(code) << driver->out() << driver->err();
    EXPECT_TRUE(line_of(*driver, "replacement exited 70", 0)) << driver->out();
    EXPECT_TRUE(line_of(*driver, "lock free", 0)) << driver->out();
    // A record handed to another generation may be seen while the old generation
    // still holds the lock, or once the replacement has it: either way it leaves,
    // saying so last.
    const std::string kept = "old generation keeps the node; replacement ends as a failed takeover";
    const std::string leaving = std::string(c.mode) == "foreign" && driver->err().find(kept) != std::string::npos
                                    ? kept
                                    : "replacement may not take over the node; leaving it to a new start";
    EXPECT_TRUE(test::ended_as(code, driver->err(), {70, {"ERROR", leaving}})) << driver->out();
    EXPECT_EQ(driver->err().find("could not complete its handover record"), std::string::npos) << driver->err();
    auto left = read_handover_record(record_path());
    ASSERT_TRUE(left);
    EXPECT_EQ(handover_state_wire_name(left->state), c.state);
    EXPECT_TRUE(systemd.datagrams().empty()) << nlohmann::json(systemd.datagrams()).dump();
  }
  // The node is free for a new start: a worker takes its lock at once.
  auto res = test::run_process(in_namespace({driver_bin(), "prepare", kDigest, "8300"}), options());
  EXPECT_EQ(res.exit_code, 0) << res.out << res.err;
}

// The old generation is killed while the operator's abort is requested: it never
// resumes, so it never restores the previous build. The replacement, finding the
// node lock free and the abort unfinished with its old generation gone, carries the
// abort out before it ends as a failed takeover: the previous executable is back,
// the update is marked rolled back as an operator abort and the record is settled
// and removed. Nothing goes to systemd, and the service manager's next start runs
// the restored build.
TEST_F(HandoverTakeover, AnAbortWhoseOldGenerationWasKilledIsCarriedOutByTheReplacement) {
  test::NotifyListener systemd(notify_, "close");
  const std::string previous = "#!/bin/sh\necho 'the build from before the update'\n";
  ASSERT_TRUE(write_file_atomic(dir_ / "bin" / "gpu-zorvane-worker.bak", previous, 0755));
  // The update under probation is the replacement's own build.
  const fs::path marker = selfupdate::update_marker_path(dir_ / "state");
  ASSERT_TRUE(selfupdate::write_update_marker(
      marker, selfupdate::UpdateMarker{"fresh", build::kBuildId, static_cast<std::uint64_t>(epoch_now_ms()), {}, false,
                                       std::nullopt}));

  auto driver = start("killed_after_abort");
  auto code = driver->wait(kHangMs);
  ASSERT_TRUE(code) << driver->out() << driver->err();
  EXPECT_TRUE(test::ended_as(code, driver->err(),
                             {70,
                              {"ERROR", "replacement carried out the handover abort of the ended old generation; "
                                        "leaving the node to a new start"}}))
      << driver->out();
  EXPECT_TRUE(line_of(*driver, "old generation killed", 0)) << driver->out();
  EXPECT_TRUE(line_of(*driver, "lock free", 0)) << driver->out();
  EXPECT_NE(driver->err().find("old generation ended before the handover abort was finished"), std::string::npos)
      << driver->err();

  EXPECT_EQ(read_file(copy_).value(), previous);
  EXPECT_FALSE(fs::exists(dir_ / "bin" / "gpu-zorvane-worker.bak"));
  auto m = selfupdate::load_update_marker(marker);
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->state, "rolled_back");
  EXPECT_TRUE(m->rolled_back);
  EXPECT_EQ(m->rollback_reason, "worker handover was aborted by the operator");
  EXPECT_FALSE(fs::exists(record_path()));
  EXPECT_FALSE(fs::exists(claim_path()));
  EXPECT_TRUE(systemd.datagrams().empty()) << nlohmann::json(systemd.datagrams()).dump();
}

// An enrolled replacement whose data gateway cannot serve (it has no gateway
// certificate yet, which only a session of its own would bring) while the old
// generation waits for it to be ready: its controller link ends with the readiness
// error, and the replacement with status 1 and that error on its last line. It
// never took the node: the old generation still holds the lock.
TEST_F(HandoverTakeover, AReplacementWhoseGatewayCannotServeEndsWithTheReadinessError) {
  test::NotifyListener systemd(notify_, "close");
  // A node identity that can be used (a key, its certificate, the CA that signed
  // it); nothing connects with it before the readiness.
  test::TestPki pki(nlohmann::json::array({
      {{"name", "ca"}, {"ca", true}},
      {{"name", "node"}, {"issuer", "ca"}, {"eku", "client"}, {"key", "rsa"}},
  }));
  const fs::path identity = dir_ / "identity";
  fs::create_directories(identity);
  ASSERT_TRUE(write_file_atomic(identity / "identity.json",
                                R"({"worker_id":"w-17","org_id":"o","role":"worker","not_after":"2099-01-01T00:00:00Z",)"
                                R"("spki_pin":"pin","controller_url":"wss://127.0.0.1:9/ws/worker"})",
                                0600));
  ASSERT_TRUE(write_file_atomic(identity / "key.pem", pki.at("node").key_pem, 0600));
  ASSERT_TRUE(write_file_atomic(identity / "cert.pem", pki.at("node").cert_pem, 0600));
  ASSERT_TRUE(write_file_atomic(identity / "ca.pem", pki.at("ca").cert_pem, 0600));

  auto driver = start("keep", {{"GPUZ_IDENTITY_DIR", identity.string()},
                               {"GPUZ_MACHINE_ID_FILE", (dir_ / "machine-id").string()}});
  auto code = driver->wait(kHangMs);
  ASSERT_TRUE(code) << driver->out() << driver->err();
  // The driver ends with the replacement's status; the replacement's standard error is its.
  EXPECT_TRUE(test::ended_as(code, driver->err(),
                             {1, {"[worker] config: replacement data gateway did not bind before the readiness "
                                  "deadline"}}))
      << driver->out();
  EXPECT_TRUE(line_of(*driver, "replacement exited 1", 0)) << driver->out();
  EXPECT_TRUE(line_of(*driver, "lock held", 0)) << driver->out();
  auto left = read_handover_record(record_path());
  ASSERT_TRUE(left);
  EXPECT_EQ(left->state, HandoverState::Claimed);
  for (const auto& g : systemd.datagrams())
    EXPECT_NE(g["data"].get<std::string>().rfind("MAINPID=", 0), 0u) << g.dump();
}
