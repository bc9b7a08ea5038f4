// The start-up claim between two real processes: an old generation holding the node
// lock, and a replacement started with the handover variables. Each process runs
// with the node lock directory and the state directory in the test's own place.
#include "base/files.hpp"
#include "handover/env.hpp"
#include "handover/record.hpp"
#include "support/fixed_paths.hpp"
#include "support/process/process.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <csignal>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace gpuz;
using namespace gpuz::handover;
namespace fs = std::filesystem;

namespace {

const std::string kGeneration = "0123456789abcdef0123456789abcdef";
// Has 64 characters, like the string of 64 'f' used as the wrong token, so that case differs from
// a good one in value and not in length.
const std::string kToken = "89abcdef0123456789abcdef0123456789abcdef0123456789abcdef01234567";
// The path in the message is the fixed one, although the lock file lies in the test's directory,
// where SetUp reads it.
const std::string kRefused =
    "[worker] cannot acquire the gpu-zorvane-worker node lock at /run/lock/gpu-zorvane-worker.lock: "
    "handover authorization does not match the live lock holder and replacement";

// A sanitized daemon's start or end on a loaded machine: only a hang takes longer.
constexpr int kStepLimitMs = 120'000;

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Each test gets its own live old generation, holding the lock under "lock". The replacement has a
// separate state directory but shares the lock directory and the runtime directory, where the
// record and the claim file lie.
class HandoverClaim : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = test::make_temp_dir();
    // No process is started on "free-lock" in SetUp, so a replacement given that directory meets
    // no lock holder.
    for (const char* d : {"old-state", "new-state", "lock", "free-lock"}) fs::create_directories(dir_ / d);
    runtime_ = dir_ / "run";

    test::ProcessOptions plain;
    plain.own_netns = false;
    // The binary reports its own hash. Old generation and replacement both run this binary, so a
    // record naming that hash fits the replacement.
    auto info = test::run_process({test::worker_bin(), "--build-info"}, plain);
    ASSERT_EQ(info.exit_code, 0) << info.err;
    artifact_sha256_ = nlohmann::json::parse(info.out).at("artifactSha256").get<std::string>();
    ASSERT_EQ(artifact_sha256_.size(), 64u);

    old_ = std::make_unique<test::Daemon>(command("old-state", "lock"), options({{"NODE_ID", "old-generation"}}));
    ASSERT_TRUE(old_->wait_for_err("worker starting", kStepLimitMs)) << old_->err();
    old_pid_ = static_cast<std::uint32_t>(old_->pid());
    // The records and the handover environment name the old process by the pid the test sees, so
    // the worker must have written that same number into the lock file.
    ASSERT_EQ(trim_line(read_file(dir_ / "lock" / "gpu-zorvane-worker.lock").value()), std::to_string(old_pid_))
        << "the old generation should hold the node lock";
    // A pid can be used again after its process ends; together with the start ticks it names one
    // process.
    auto ticks = process_start_ticks(old_pid_);
    ASSERT_TRUE(ticks);
    old_ticks_ = *ticks;
  }
  void TearDown() override {
    // TearDown also runs when an assertion in SetUp failed, possibly before the daemon was
    // created.
    if (old_) {
      // The old generation has no identity and waits for enrollment: SIGTERM
      // ends it with status 0.
      old_->signal(SIGTERM);
      EXPECT_EQ(old_->wait(20'000), 0) << old_->err();
    }
    // Comes after the wait, so the old generation is not still using the directories while they
    // are removed.
    fs::remove_all(dir_);
  }

  static std::string trim_line(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
  }

  std::vector<std::string> command(const char* state, const char* lock) const {
    return test::with_fixed_paths({(dir_ / state).string(), (dir_ / lock).string(), false},
                                  {test::worker_bin(), "run"});
  }
  test::ProcessOptions options(std::map<std::string, std::string> env) const {
    test::ProcessOptions o;
    o.own_netns = false;
    o.timeout_seconds = kStepLimitMs / 1000;
    o.env = std::move(env);
    // Set after the caller's variables are moved in, so it replaces any value they carry: both
    // generations must look for the record in the same place.
    o.env["GPUZ_RUNTIME_DIR"] = runtime_.string();
    return o;
  }
  // The defaults agree with prepared(): port 8302 is its gatewayPort. A case passes another token,
  // pid or port to make the environment disagree with the record.
  std::map<std::string, std::string> handover_env(const std::string& token, std::uint32_t old_pid,
                                                  std::uint16_t port = 8302) const {
    return {{"NODE_ID", "replacement"},
            {"GPUZ_HANDOVER_GENERATION", kGeneration},
            {"GPUZ_HANDOVER_TOKEN", token},
            {"GPUZ_HANDOVER_GATEWAY_PORT", std::to_string(port)},
            {"GPUZ_HANDOVER_OLD_PID", std::to_string(old_pid)}};
  }

  // A record that the replacement may claim as it stands. The state is left at its default,
  // prepared, and the replacement's pid and ticks stay unset until a claim fills them in.
  HandoverRecord prepared() const {
    HandoverRecord r;
    r.generation = kGeneration;
    r.token = kToken;
    r.expectedArtifactSha256 = artifact_sha256_;
    r.oldPid = old_pid_;
    r.oldStartTicks = old_ticks_;
    r.gatewayPort = 8302;
    r.oldGatewayPort = 8300;
    r.createdAtMs = now_ms();
    // Ten minutes outlast the test that uses one record for three starts: at up to 120 s each they
    // take 360 s of the 600 s.
    r.expiresAtMs = r.createdAtMs + 600'000;
    return r;
  }

  fs::path record_path() const { return handover_record_path(runtime_); }
  fs::path claim_path() const { return handover_claim_path(runtime_); }

  // Returns only when the process has ended, so it suits starts that are refused. A replacement
  // that is accepted keeps running and needs a Daemon instead.
  test::ProcessResult start_replacement(const std::map<std::string, std::string>& env, const char* lock = "lock") {
    return test::run_process(command("new-state", lock), options(env));
  }

  fs::path dir_, runtime_;
  std::string artifact_sha256_;
  std::unique_ptr<test::Daemon> old_;
  std::uint32_t old_pid_ = 0;
  std::uint64_t old_ticks_ = 0;
};

// The identity of a process that has exited: its pid and the start ticks it had.
std::pair<std::uint32_t, std::uint64_t> exited_process() {
  pid_t child = ::fork();
  // _exit leaves out the exit handlers and the buffered output the child inherited from the test
  // process.
  if (child == 0) _exit(0);
  std::optional<std::uint64_t> ticks;
  // Must come before waitpid: a child that has exited keeps its /proc entry until it is reaped,
  // and its ticks can't be read afterwards.
  for (int i = 0; i < 100 && !ticks; ++i) ticks = process_start_ticks(static_cast<std::uint32_t>(child));
  ::waitpid(child, nullptr, 0);
  return {static_cast<std::uint32_t>(child), ticks.value_or(1)};
}

}  // namespace

TEST_F(HandoverClaim, RefusesEveryMismatchAndAcceptsTheRightReplacementOnce) {
  auto [dead_pid, dead_ticks] = exited_process();
  struct Case {
    const char* name;
    std::function<void(HandoverRecord&)> record_edit;
    std::map<std::string, std::string> env;
  };
  // Each case spoils one condition and leaves the rest matching. The dead process is named in both
  // the record and the environment, so those two agree and only the live lock holder differs.
  const std::vector<Case> refused = {
      {"expired record", [](HandoverRecord& r) { r.expiresAtMs = now_ms() - 1'000; }, handover_env(kToken, old_pid_)},
      {"wrong token", [](HandoverRecord&) {}, handover_env(std::string(64, 'f'), old_pid_)},
      {"dead old process",
       [&](HandoverRecord& r) {
         r.oldPid = dead_pid;
         r.oldStartTicks = dead_ticks;
       },
       handover_env(kToken, dead_pid)},
      {"pid reused by another process", [](HandoverRecord& r) { r.oldStartTicks += 1; },
       handover_env(kToken, old_pid_)},
      {"other artifact", [](HandoverRecord& r) { r.expectedArtifactSha256 = std::string(64, '0'); },
       handover_env(kToken, old_pid_)},
      {"other gateway port", [](HandoverRecord&) {}, handover_env(kToken, old_pid_, 8303)},
  };
  // Every round writes a new record, so an edit does not carry over to the next case.
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    HandoverRecord r = prepared();
    c.record_edit(r);
    ASSERT_TRUE(write_handover_record(record_path(), r));
    auto res = start_replacement(c.env);
    EXPECT_EQ(res.exit_code, 1) << res.err;
    EXPECT_NE(res.err.find(kRefused), std::string::npos) << res.err;
    // A refusal must change nothing: a record marked claimed or a claim file left behind would
    // block the rightful replacement.
    EXPECT_EQ(read_handover_record(record_path()).value(), r);
    EXPECT_FALSE(fs::exists(claim_path()));
  }

  // Everything matches: the replacement claims the handover and runs.
  const HandoverRecord good = prepared();
  ASSERT_TRUE(write_handover_record(record_path(), good));
  test::Daemon replacement(command("new-state", "lock"), options(handover_env(kToken, old_pid_)));
  ASSERT_TRUE(replacement.wait_for_err("worker starting", kStepLimitMs)) << replacement.err();
  auto new_pid = static_cast<std::uint32_t>(replacement.pid());
  HandoverRecord claimed = read_handover_record(record_path()).value();
  HandoverRecord expected = good;
  expected.state = HandoverState::Claimed;
  expected.replacementPid = new_pid;
  // Read while the replacement is still running, since the ticks go with the process.
  expected.replacementStartTicks = process_start_ticks(new_pid);
  EXPECT_EQ(claimed, expected);
  EXPECT_EQ(read_file(claim_path()).value(), std::to_string(new_pid) + "\n");
  struct stat st {};
  // lstat does not follow a symbolic link, so the mode checked is that of the entry itself.
  ASSERT_EQ(::lstat(claim_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // A second replacement with the same authorization finds the record claimed.
  auto second = start_replacement(handover_env(kToken, old_pid_));
  EXPECT_EQ(second.exit_code, 1) << second.err;
  EXPECT_NE(second.err.find(kRefused), std::string::npos) << second.err;
  // The losing start must not put its own pid over that of the first replacement.
  EXPECT_EQ(read_handover_record(record_path()).value(), claimed);

  // Even with the record back in prepared, the claim file stands in the way.
  ASSERT_TRUE(write_handover_record(record_path(), good));
  // The different message shows that the record passed this time and the claim file alone refused.
  // In the second start both stood in the way, and the record's refusal came first.
  auto third = start_replacement(handover_env(kToken, old_pid_));
  EXPECT_EQ(third.exit_code, 1) << third.err;
  EXPECT_NE(third.err.find("[worker] cannot acquire the gpu-zorvane-worker node lock at "
                           "/run/lock/gpu-zorvane-worker.lock: handover authorization was already claimed"),
            std::string::npos)
      << third.err;
  EXPECT_EQ(read_file(claim_path()).value(), std::to_string(new_pid) + "\n");

  // Unenrolled, the replacement waits for enrollment: SIGTERM ends it with status 0.
  replacement.signal(SIGTERM);
  EXPECT_EQ(replacement.wait(kStepLimitMs), 0) << replacement.err();
}

// The record and the environment match and the old process is alive, but it holds the lock in
// another directory. A free lock is not simply taken: the handover needs a holder to take over
// from.
TEST_F(HandoverClaim, ReplacementWithoutALiveLockHolderIsRefused) {
  ASSERT_TRUE(write_handover_record(record_path(), prepared()));
  auto res = start_replacement(handover_env(kToken, old_pid_), "free-lock");
  EXPECT_EQ(res.exit_code, 1) << res.err;
  EXPECT_NE(res.err.find("[worker] cannot acquire the gpu-zorvane-worker node lock at "
                         "/run/lock/gpu-zorvane-worker.lock: handover replacement started without a live lock holder"),
            std::string::npos)
      << res.err;
  EXPECT_EQ(read_handover_record(record_path())->state, HandoverState::Prepared);
}

TEST_F(HandoverClaim, RecordThatIsNotPrivateIsNotTrusted) {
  // The content is valid and would be accepted; only the mode, widened to 0644 after the write,
  // causes the refusal.
  ASSERT_TRUE(write_handover_record(record_path(), prepared()));
  ::chmod(record_path().c_str(), 0644);
  auto res = start_replacement(handover_env(kToken, old_pid_));
  EXPECT_EQ(res.exit_code, 1) << res.err;
  EXPECT_NE(res.err.find("handover record must be a private, singly-linked regular file owned by root or the "
                         "effective user"),
            std::string::npos)
      << res.err;
  // The file's mode is checked before anything is claimed, so no claim file appears.
  EXPECT_FALSE(fs::exists(claim_path()));
}
