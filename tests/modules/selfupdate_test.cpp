// The selfupdate module and the update run behind "cmd:worker_self_update": a
// stand-in executable in a temporary folder, a release endpoint over HTTPS on
// loopback, releases signed by minisign itself. Every refusal must leave the
// executable, its backup and the probation marker exactly as they were.
#include "base/digest.hpp"
#include "base/files.hpp"
#include "handover/env.hpp"
#include "handover/record.hpp"
#include "modules/selfupdate.hpp"
#include "modules/selfupdate/handover_view.hpp"
#include "node/build_info.hpp"
#include "selfupdate/release.hpp"
#include "selfupdate/run.hpp"
#include "support/co_test.hpp"
#include "support/modules/module_harness.hpp"
#include "support/controller/release_fixtures.hpp"
#include "support/scoped.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

using namespace gpuz;
using namespace gpuz::modules;
using namespace gpuz::modules::selfupdate;
using namespace gpuz::selfupdate;
namespace fs = std::filesystem;

namespace {

// The digits before the dash rise from the older build (20251201) through the running one
// (20260101) to the new one (20260202). The hex parts do not follow that order, as the oldest
// build has the highest, so a comparison that looked at them would get these cases wrong.
const std::string kSuOwnBuild = "20260101000000-0123456789abcdef0123456789abcdef01234567";
const std::string kSuNewBuild = "20260202000000-89abcdef0123456789abcdef0123456789abcdef";
const std::string kSuOlderBuild = "20251201000000-fedcba9876543210fedcba9876543210fedcba98";
// Three different contents, so that reading a file back tells which worker sits at the
// executable's path and which at the backup's.
const std::string kSuOldBytes = "#!/bin/sh\necho the running worker\n";
const std::string kSuPreviousBackup = "#!/bin/sh\necho the worker before it\n";
const std::string kSuNewBytes = "#!/bin/sh\necho the signed release\n";

// What the node looks like to one run; every gate open unless a case closes it.
struct SuNode {
  bool key = true;
  bool record_active = false;
  bool owns_lock = true;
  // The node lock is held, but its file names no process yet (the folder was full).
  bool lock_unproved = false;
  bool gateway = false;
  // When set, the systemd check in settings() fails with this text; when empty, it succeeds.
  std::optional<std::string> systemd_refusal;
};

// Fixture with an installed worker, its earlier backup, a stable marker and a signed release on a
// local endpoint. A test describes the node with SuNode, gets a harness for it, sends a command,
// and then compares the disk with one of the two expect functions. The members are shared by the
// cases of one test, so a loop must reset the disk and the restart count after a case that changed
// them.
class SelfUpdateCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    // The key and the scratch folder must exist before the endpoint is built, because its table
    // calls sign() for the signatures.
    key_ = std::make_unique<test::MinisignKey>(tmp_.path);
    fs::create_directories(tmp_.path / "bin");
    fs::create_directories(tmp_.path / "run");
    fs::create_directories(tmp_.path / "scratch");
    exe_ = tmp_.path / "bin" / "gpu-zorvane-worker";
    backup_ = tmp_.path / "bin" / "gpu-zorvane-worker.bak";
    state_dir_ = tmp_.path / "state";
    runtime_dir_ = tmp_.path / "run";
    // The paths differ in one respect at a time. The tampered executable has an added line but the
    // signature of the unchanged bytes; the older one has the same bytes signed under an earlier
    // build; the latin1 signature holds a single byte e9 that is not valid UTF-8.
    endpoint_ = std::make_unique<test::ReleaseEndpoint>(std::map<std::string, std::string>{
        {"/api/releases/gpu-zorvane-worker", kSuNewBytes},
        {"/api/releases/gpu-zorvane-worker.minisig", sign(kSuNewBytes, kSuNewBuild)},
        {"/dl/new", kSuNewBytes},
        {"/dl/new.minisig", sign(kSuNewBytes, kSuNewBuild)},
        {"/dl/sig-elsewhere", sign(kSuNewBytes, kSuNewBuild)},
        {"/dl/tampered", kSuNewBytes + "echo and one more line\n"},
        {"/dl/tampered.minisig", sign(kSuNewBytes, kSuNewBuild)},
        {"/dl/older", kSuNewBytes},
        {"/dl/older.minisig", sign(kSuNewBytes, kSuOlderBuild)},
        {"/dl/latin1", kSuNewBytes},
        {"/dl/latin1.minisig", "untrusted comment: caf\xe9\n"},
        {"/dl/slow", kSuNewBytes},
        {"/dl/slow.minisig", sign(kSuNewBytes, kSuNewBuild)},
    });
    // Runs after the paths are set, since it writes the executable, the backup and the marker
    // through them.
    reset_disk();
    use_release_base(false);
  }

  std::string sign(const std::string& bytes, const std::string& build) const {
    return key_->sign_bytes(tmp_.path / "scratch", bytes, "gpu-zorvane-worker", build);
  }

  std::string url(const std::string& path) const {
    // Cuts the base at /api/releases to keep scheme, host and port, then adds the path. The /dl/
    // files therefore lie outside the release base, and a request list shows which of the two
    // sources was used.
    return endpoint_->base().substr(0, endpoint_->base().find("/api/releases")) + path;
  }

  // The release base of a run: the endpoint's, or none at all.
  void use_release_base(bool on) {
    // Clears the stored base in both cases. It would otherwise serve as the next choice once the
    // variable is unset, and a case meant to have no base would still find one.
    set_release_base("");
    if (on) {
      env_.set("GPUZ_CONTROLLER_RELEASE_URL", endpoint_->base());
    } else {
      env_.unset("GPUZ_CONTROLLER_RELEASE_URL");
    }
  }

  // Brings the disk to the state that expect_disk_unchanged() compares with. A failing ASSERT
  // leaves only this function, so the calling test goes on with what was written so far.
  void reset_disk() {
    ASSERT_TRUE(write_file_atomic(exe_, kSuOldBytes, 0755));
    ASSERT_TRUE(write_file_atomic(backup_, kSuPreviousBackup, 0755));
    ASSERT_TRUE(write_update_marker(marker_path(), stable_marker_));
    // Empties the runtime folder, which removes staged files, a FIFO or a handover record from an
    // earlier case. Files a case needs there must be written after this call.
    for (auto& e : fs::directory_iterator(runtime_dir_)) fs::remove_all(e.path());
  }

  fs::path marker_path() const { return update_marker_path(state_dir_); }

  // Turns the node description into the hooks a run consults. The node's values are copied into
  // the lambdas, so the SuNode may be gone when they are called; the restart hook keeps this, so
  // the settings must not be used after the fixture ends.
  SelfUpdateSettings settings(const SuNode& node) {
    SelfUpdateSettings s;
    // With the key gate closed the public key stays unset, which the command reports as not
    // configured.
    if (node.key) s.public_key = key_->public_key();
    s.own_build = kSuOwnBuild;
    s.state_dir = state_dir_;
    // Names the executable in the temporary folder, so a run replaces that file and not the test
    // program that is executing.
    s.locate_exe = [exe = exe_]() -> Result<fs::path, std::error_code> { return exe; };
    s.fetcher = endpoint_->fetcher();
    s.handover_record_active = [v = node.record_active] { return v; };
    s.node_lock_ownership = [v = node.owns_lock, u = node.lock_unproved] {
      // An unproved lock takes precedence over owns_lock, whose default of true would otherwise
      // answer Owned.
      if (u) return handover::KernelLockOwnership::Unproved;
      return v ? handover::KernelLockOwnership::Owned : handover::KernelLockOwnership::NotOwned;
    };
    s.data_gateway_enabled = [v = node.gateway] { return v; };
    s.systemd_handover_ready = [r = node.systemd_refusal]() -> handover::HandoverResult<void> {
      if (r) return Err{handover::HandoverError::systemd(*r)};
      return {};
    };
    // Only counts the call. A real restart would end the test process before it could check the
    // disk.
    s.restart = [this](std::shared_ptr<DeliveryWatch>) { ++restarts_; };
    // Copies the hooks as they are now, so a test has to fill handover_mode_ before these settings
    // are built.
    s.handover = handover_mode_;
    return s;
  }

  std::unique_ptr<test::ModuleHarness> harness(const SuNode& node) {
    // The module receives state_dir_ here, while settings() reads it again when the callback runs.
    // A test that moves the state folder must do so before calling harness(), or the two would
    // disagree. The callback also keeps this, so the harness must go before the fixture does.
    auto module = std::make_shared<SelfUpdateModule>(state_dir_, [this, node](const ModuleContext&) {
      return settings(node);
    });
    auto h = std::make_unique<test::ModuleHarness>(module);
    h->use_runtime_dir(runtime_dir_);
    return h;
  }

  // A refusal has to leave the executable, the backup and the marker as reset_disk() wrote them
  // and must not ask for a restart. It is valid only while marker_path() still leads to the marker
  // written there.
  void expect_disk_unchanged() {
    EXPECT_EQ(slurp(exe_), kSuOldBytes);
    EXPECT_EQ(slurp(backup_), kSuPreviousBackup);
    auto m = load_update_marker(marker_path());
    ASSERT_TRUE(m) << m.error();
    EXPECT_EQ(*m, stable_marker_);
    EXPECT_EQ(restarts_, 0);
  }

  // After an install the backup holds the worker that was running, not the earlier backup, which
  // is lost. The marker is fresh, names the signed build and has no boots yet. The restart count
  // must be exactly 1, so a loop has to set it back to 0 between cases.
  void expect_installed() {
    EXPECT_EQ(slurp(exe_), kSuNewBytes);
    EXPECT_EQ(test::mode_of(exe_), 0755u);
    EXPECT_EQ(slurp(backup_), kSuOldBytes);
    auto m = load_update_marker(marker_path());
    ASSERT_TRUE(m) << m.error();
    EXPECT_EQ(m->state, "fresh");
    EXPECT_EQ(m->version, kSuNewBuild);
    EXPECT_TRUE(m->boots.empty());
    EXPECT_FALSE(m->rolled_back);
    EXPECT_EQ(restarts_, 1);
  }

  static std::string slurp(const fs::path& p) { return test::slurp(p); }

  // Takes the run by value, so the coroutine's frame owns it until it ends. The result is written
  // through a reference, so the optional must live until the task is joined.
  static awaitable<void> capture(awaitable<ModuleResult> run, std::optional<ModuleResult>& into) {
    into = co_await std::move(run);
  }

  // A first run whose download the endpoint holds, and a second one meanwhile.
  awaitable<void> second_run_during_first(std::optional<ModuleResult>& first, std::optional<ModuleResult>& second) {
    TaskGroup group;
    Json slow = Json::object();
    slow["url"] = url("/dl/slow");
    Json other = Json::object();
    other["url"] = url("/dl/new");
    const std::string held_path = "/dl/slow";
    auto task = group.spawn(std::string("first-update"),
                            capture(run_self_update(std::nullopt, runtime_dir_, slow, settings(SuNode{})), first));
    // Waits until the endpoint has the request for the held path. By then the first run has passed
    // its gates and is inside its download, so the second run is sure to overlap it; starting the
    // second at once would leave the order to chance.
    auto wait_for_held = [endpoint = endpoint_.get(), held_path] { return endpoint->wait_for_request(held_path); };
    co_await blocking(std::move(wait_for_held));
    auto second_run = run_self_update(std::nullopt, runtime_dir_, other, settings(SuNode{}));
    second = co_await std::move(second_run);
    // The endpoint has to let go before the join. The first run cannot finish while its download
    // is held, and the join would wait for it without end.
    endpoint_->release();
    co_await task.join();
    co_await group.close();
  }

  // The endpoint keeps one growing list across the cases of a test, so a case remembers the length
  // beforehand and looks at the rest. The clamp makes a position past the end give an empty list
  // instead of an invalid iterator.
  std::vector<std::string> requests_since(std::size_t from) const {
    auto all = endpoint_->requests();
    return {all.begin() + static_cast<std::ptrdiff_t>(std::min(from, all.size())), all.end()};
  }

  // Declared first and so destroyed last: the folder is still there while the key and the endpoint
  // are taken down.
  test::TempDir tmp_;
  test::EnvGuard env_;
  std::unique_ptr<test::MinisignKey> key_;
  std::unique_ptr<test::ReleaseEndpoint> endpoint_;
  fs::path exe_, backup_, state_dir_, runtime_dir_;
  // Names the running build in the state stable, so a marker written by an update differs from it
  // in state as well as in version.
  const UpdateMarker stable_marker_{"stable", kSuOwnBuild, 1700000000000, {}, false, std::nullopt};
  int restarts_ = 0;
  // Left without hooks except in the gateway test, which fills them before its command.
  HandoverMode handover_mode_;
};

// The reply of an install that ends in a restart. Replies are compared as dumped text and Json
// keeps the order of insertion, so the order of these keys matters too.
Json su_restart_reply(const std::string& version) {
  return Json{{"ok", true}, {"handover", false}, {"restart", true}, {"version", version}};
}

}  // namespace

// Each case pairs a payload with the files and the release base available, and checks the list of
// requests as well as the outcome. The requests show which source was taken: a url comes before
// staged files, and staged files before the release base. An empty list on success means that the
// staged pair was installed without the network.
TEST_F(SelfUpdateCommand, SourcesRefusalsAndTheirTexts) {
  struct Case {
    std::string name;
    Json payload;
    bool release_base = false;
    std::function<void()> stage;  // files a case puts in place first
    std::string error;            // empty: the release is installed
    std::vector<std::string> requests;
  };
  // These two names are also the ones looked up when the payload names no files, which the case
  // with only a version relies on.
  const fs::path staged_exe = runtime_dir_ / "gpu-zorvane-worker.incoming";
  const fs::path staged_sig = runtime_dir_ / "gpu-zorvane-worker.incoming.minisig";
  auto stage_release = [&, this] {
    ASSERT_TRUE(write_file_atomic(staged_exe, kSuNewBytes, 0600));
    ASSERT_TRUE(write_file_atomic(staged_sig, sign(kSuNewBytes, kSuNewBuild), 0600));
  };
  // Opening a FIFO for reading normally blocks until a writer comes, and nobody writes to this
  // one. The file type must therefore be checked without waiting on it; /dev/zero is the sibling
  // case, which would never reach an end.
  const fs::path fifo = runtime_dir_ / "a-fifo";
  auto make_fifo = [&] { ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0); };
  const std::vector<std::string> from_base = {"/api/releases/gpu-zorvane-worker",
                                              "/api/releases/gpu-zorvane-worker.minisig"};
  const std::string no_source = "no update source: no url/staged binary and no controller release endpoint";

  // A staged file that is missing makes the run fall through to the release base, but a pair that
  // is present and cannot be read ends it, even with a base at hand. The byte position in the
  // UTF-8 error is counted from 0: "untrusted comment: " takes 19 bytes and "caf" 3 more, so the
  // bad byte is number 22. The downloaded and the staged signature report bad UTF-8 with different
  // texts.
  const std::vector<Case> cases = {
      {"url wins over a staged binary", {{"url", url("/dl/new")}, {"binary", staged_exe.string()}, {"version", kSuNewBuild}},
       false, stage_release, "", {"/dl/new", "/dl/new.minisig"}},
      {"binaryUrl alone acts as url", {{"binaryUrl", url("/dl/new")}, {"version", kSuNewBuild}},
       false, nullptr, "", {"/dl/new", "/dl/new.minisig"}},
      {"signatureUrl names the signature", {{"url", url("/dl/new")}, {"signatureUrl", url("/dl/sig-elsewhere")}, {"version", kSuNewBuild}},
       false, nullptr, "", {"/dl/new", "/dl/sig-elsewhere"}},
      {"an inline signature is not fetched", {{"url", url("/dl/new")}, {"signature", sign(kSuNewBytes, kSuNewBuild)}, {"version", kSuNewBuild}},
       false, nullptr, "", {"/dl/new"}},
      {"a url that is a number is no url", {{"url", 5}, {"version", kSuNewBuild}}, true, nullptr, "", from_base},
      {"a url that is a number, no base", {{"url", 5}, {"version", kSuNewBuild}}, false, nullptr, no_source, {}},
      {"the default staged files", {{"version", kSuNewBuild}}, false, stage_release, "", {}},
      {"staged binary without signature, no base", {{"version", kSuNewBuild}}, false,
       [&] { ASSERT_TRUE(write_file_atomic(staged_exe, kSuNewBytes, 0600)); }, no_source, {}},
      {"staged binary without signature, release base", {{"version", kSuNewBuild}}, true,
       [&] { ASSERT_TRUE(write_file_atomic(staged_exe, kSuNewBytes, 0600)); }, "", from_base},
      {"a named staged path that is missing falls through",
       {{"binary", (runtime_dir_ / "missing").string()}, {"version", kSuNewBuild}}, true, stage_release, "", from_base},
      {"tampered executable", {{"url", url("/dl/tampered")}, {"version", kSuNewBuild}}, false, nullptr,
       "signature verification failed", {"/dl/tampered", "/dl/tampered.minisig"}},
      {"another version than the signed one", {{"url", url("/dl/new")}, {"version", kSuNewBuild + "-dirty"}}, false,
       nullptr, "signed worker build " + kSuNewBuild + " is not the requested " + kSuNewBuild + "-dirty",
       {"/dl/new", "/dl/new.minisig"}},
      {"an older build", {{"url", url("/dl/older")}, {"version", kSuOlderBuild}}, false, nullptr,
       "downgrade refused: signed gpu-zorvane-worker build " + kSuOlderBuild + " is older than " + kSuOwnBuild,
       {"/dl/older", "/dl/older.minisig"}},
      {"a downloaded signature that is not UTF-8", {{"url", url("/dl/latin1")}, {"version", kSuNewBuild}}, false,
       nullptr, "signature not UTF-8: invalid utf-8 sequence at byte 22", {"/dl/latin1", "/dl/latin1.minisig"}},
      {"a download that is not there", {{"url", url("/dl/none")}, {"version", kSuNewBuild}}, false, nullptr,
       "download " + url("/dl/none") + ": HTTP 404", {"/dl/none"}},
      {"staged /dev/zero", {{"binary", "/dev/zero"}, {"signaturePath", staged_sig.string()}, {"version", kSuNewBuild}},
       true, stage_release, "bad payload: cannot read new binary /dev/zero: not a regular file", {}},
      {"a staged FIFO as the executable",
       {{"binary", fifo.string()}, {"signaturePath", staged_sig.string()}, {"version", kSuNewBuild}}, true,
       [&] { stage_release(); make_fifo(); },
       "bad payload: cannot read new binary " + fifo.string() + ": not a regular file", {}},
      {"a staged FIFO as the signature", {{"signaturePath", fifo.string()}, {"version", kSuNewBuild}}, true,
       [&] { stage_release(); make_fifo(); },
       "bad payload: cannot read signature " + fifo.string() + ": not a regular file", {}},
      {"a staged signature that is not UTF-8", {{"version", kSuNewBuild}}, true,
       [&] {
         // Stages a valid pair first and then overwrites the signature alone. The byte ff occurs
         // nowhere in valid UTF-8, and with the release base on, the refusal also shows that no
         // download takes its place.
         stage_release();
         ASSERT_TRUE(write_file_atomic(staged_sig, "untrusted comment: \xff\n", 0600));
       },
       "bad payload: cannot read signature " + staged_sig.string() + ": stream did not contain valid UTF-8", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Must come before the stage step, because it empties the runtime folder where the staged
    // files go.
    reset_disk();
    // The counter belongs to the fixture and would otherwise still hold the restart of an earlier
    // installed case.
    restarts_ = 0;
    use_release_base(c.release_base);
    if (c.stage) c.stage();
    const std::size_t before = endpoint_->requests().size();
    auto h = harness(SuNode{});
    auto outcome = h->command("cmd:worker_self_update", c.payload);
    // Compares order as well as content: the executable is asked for first, its signature second.
    // After a 404 for the executable no signature is requested at all.
    EXPECT_EQ(requests_since(before), c.requests);
    if (c.error.empty()) {
      ASSERT_TRUE(outcome.success) << outcome.error;
      EXPECT_EQ(outcome.data.dump(), su_restart_reply(kSuNewBuild).dump());
      expect_installed();
    } else {
      EXPECT_FALSE(outcome.success);
      EXPECT_EQ(outcome.error, c.error);
      expect_disk_unchanged();
    }
    // Staged files the payload named or the defaults stay where they were.
    if (c.stage && c.error.empty()) {
      EXPECT_TRUE(fs::exists(staged_exe));
    }
  }
}

// Several cases close later gates as well as the one they name, so the reported text proves the
// order. The first one lacks the key, has a live record and does not own the lock, and only the
// key is mentioned.
TEST_F(SelfUpdateCommand, RefusalsComeFirstInTheirOrderAndFetchNothing) {
  struct Case {
    std::string name;
    SuNode node;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"no key", {.key = false, .record_active = true, .owns_lock = false},
       "capability unavailable: self-update is not configured (no signing key embedded)"},
      {"a live handover record", {.record_active = true, .owns_lock = false},
       "a worker self-update handover is already active"},
      {"not the node lock's holder", {.owns_lock = false, .gateway = true, .systemd_refusal = "no"},
       "self-update is refused until this worker owns the kernel singleton lock"},
      {"the node lock's holder unproved", {.lock_unproved = true, .gateway = true, .systemd_refusal = "no"},
       "self-update is refused: this worker's ownership of the kernel singleton lock cannot be proved: the lock "
       "file names no process yet (its folder is full; the worker writes its id there once there is room); free "
       "space in the lock folder and try again"},
      {"gateway on, systemd cannot move the main process",
       {.gateway = true, .systemd_refusal = "systemd did not expose NOTIFY_SOCKET; reinstall the unit with NotifyAccess=all"},
       "systemd did not expose NOTIFY_SOCKET; reinstall the unit with NotifyAccess=all"},
  };
  // With a release base and a working url in the payload a source is at hand, so only the gates
  // can be what keeps the run from fetching.
  use_release_base(true);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto h = harness(c.node);
    auto outcome = h->command("cmd:worker_self_update", {{"url", url("/dl/new")}, {"version", kSuNewBuild}});
    EXPECT_FALSE(outcome.success);
    EXPECT_EQ(outcome.error, c.error);
    expect_disk_unchanged();
  }
  EXPECT_TRUE(endpoint_->requests().empty());
  // Connections are counted besides requests, so a run that connected and then refused before
  // asking for a file would be noticed.
  EXPECT_EQ(endpoint_->connections(), 0);
  // Every refusal gave the permit back.
  EXPECT_TRUE(acquire_self_update_permit().has_value());
}

TEST_F(SelfUpdateCommand, ASecondRunDuringASlowDownloadIsRefusedAtOnce) {
  // Has to be in place before the first run starts, or its download could finish before the second
  // run is tried.
  endpoint_->hold("/dl/slow");
  std::optional<ModuleResult> first, second;
  block_on(second_run_during_first(first, second));
  // Checks in two steps: the optional says that the run ended, and the result inside it says how.
  // The second run must have ended with an error and not merely have been left waiting.
  ASSERT_TRUE(second.has_value());
  ASSERT_FALSE(*second);
  EXPECT_EQ(second->error().display(), "a worker self-update is already being prepared");
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(*first) << first->error().display();
  EXPECT_EQ(first->value().dump(), su_restart_reply(kSuNewBuild).dump());
  expect_installed();
  // The refused run fetched nothing.
  EXPECT_EQ(endpoint_->requests(), (std::vector<std::string>{"/dl/slow", "/dl/slow.minisig"}));
}

TEST_F(SelfUpdateCommand, AMarkerThatCannotBeWrittenLeavesEverythingAsItWas) {
  // The state directory lies below a regular file: nothing can be created there.
  ASSERT_TRUE(write_file_atomic(tmp_.path / "not-a-dir", "x", 0600));
  // Changed before harness() is called, so that the module and its settings both see the new
  // folder.
  state_dir_ = tmp_.path / "not-a-dir" / "state";
  auto h = harness(SuNode{});
  auto outcome = h->command("cmd:worker_self_update", {{"url", url("/dl/new")}, {"version", kSuNewBuild}});
  EXPECT_FALSE(outcome.success);
  // The first thing to fail is the lock file beside the marker, so its path is the one in the
  // text, followed by the system's wording for a path component that is not a directory.
  EXPECT_EQ(outcome.error, "cannot persist update probation marker: lock update marker " +
                               (state_dir_ / "workerd-update.json.lock").string() + ": Not a directory");
  // The marker is settled before the swap: nothing was touched, the earlier backup included.
  EXPECT_EQ(slurp(exe_), kSuOldBytes);
  EXPECT_EQ(test::mode_of(exe_), 0755u);
  EXPECT_EQ(slurp(backup_), kSuPreviousBackup);
  EXPECT_EQ(restarts_, 0);
  // Acquiring the permit proves that the failed run released it; otherwise later updates in this
  // process would be refused.
  EXPECT_TRUE(acquire_self_update_permit().has_value());
}

TEST_F(SelfUpdateCommand, VersionChecksComeBeforeTheRun) {
  // A held permit would refuse any run: these answers never reach it.
  auto permit = acquire_self_update_permit();
  ASSERT_TRUE(permit);
  auto h = harness(SuNode{});
  // Asks for the build id compiled into this program, not the own_build that settings() supplies.
  // The answer is a success that says alreadyCurrent, although a url is given and the permit is
  // taken.
  auto current = h->command("cmd:worker_self_update", {{"version", build::kBuildId}, {"url", url("/dl/new")}});
  ASSERT_TRUE(current.success) << current.error;
  EXPECT_EQ(current.data.dump(),
            Json({{"ok", true}, {"alreadyCurrent", true}, {"version", build::kBuildId}}).dump());
  // A missing, empty, numeric or null version gets the same refusal. The number is not turned into
  // text, even though its digits look like the start of a build id.
  for (const Json& payload : {Json::object(), Json{{"version", ""}}, Json{{"version", 20260202000000}},
                              Json{{"version", nullptr}}}) {
    SCOPED_TRACE(payload.dump());
    auto outcome = h->command("cmd:worker_self_update", payload);
    EXPECT_FALSE(outcome.success);
    EXPECT_EQ(outcome.error, "bad payload: cmd:worker_self_update requires version");
  }
  // Control for the cases above: a usable version does get as far as the permit and is refused
  // there, so the permit really was held all along.
  auto other = h->command("cmd:worker_self_update", {{"version", kSuNewBuild}});
  EXPECT_EQ(other.error, "a worker self-update is already being prepared");
  EXPECT_TRUE(endpoint_->requests().empty());
  expect_disk_unchanged();
}

TEST_F(SelfUpdateCommand, ProcessRuntimeAndForeignCommands) {
  env_.set("GPUZ_ENGINE_RUNTIME", "process");
  auto h = harness(SuNode{});
  // The refusal covers the handover commands as well as the update itself, and a valid version in
  // the payload does not change it.
  for (const char* command : {"cmd:worker_self_update", "cmd:handover_drain", "cmd:handover_status",
                              "cmd:handover_abort", "cmd:handover_abort_finalize"}) {
    auto outcome = h->command(command, {{"version", kSuNewBuild}});
    EXPECT_EQ(outcome.error,
              "capability unavailable: selfupdate \u2014 self-update unavailable in immutable process runtime");
  }
  // Calls the module without the harness's dispatch. The text then lacks the "selfupdate —" part,
  // so that prefix is added on the way through dispatch and not by the module.
  SelfUpdateModule module(state_dir_);
  auto direct = block_on(module.handle("cmd:worker_self_update", {{"version", kSuNewBuild}}, h->context()));
  ASSERT_FALSE(direct);
  EXPECT_EQ(direct.error().display(), "capability unavailable: self-update unavailable in immutable process runtime");
  // The process runtime is still set here, yet the answer is about ownership: a command the module
  // does not own is turned away before the runtime is considered.
  auto foreign = block_on(module.handle("cmd:handover_commit", Json::object(), h->context()));
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().display(), "capability unavailable: selfupdate owns no command cmd:handover_commit");
  expect_disk_unchanged();
}

TEST(SelfUpdateStatus, GatesThenTheProbationMarker) {
  const UpdateMarker fresh{"fresh", kSuNewBuild, 1, {}, false, std::nullopt};
  const UpdateMarker rolled{"rolled_back", kSuNewBuild, 1, {}, true, "3 restarts within 120s of update to \"x\""};
  const UpdateMarker rolled_without_reason{"rolled_back", kSuNewBuild, 1, {}, true, std::nullopt};
  const UpdateMarker stable{"stable", kSuNewBuild, 1, {}, false, std::nullopt};
  struct Case {
    bool process;
    bool key;
    Result<UpdateMarker, std::string> marker;
    bool available;
    std::string detail;
  };
  // The first matching rule decides. The process runtime hides even a usable marker, and a missing
  // key hides a rollback. A rollback or an unconfirmed update changes only the detail, and the
  // module stays available. Without a stored reason the text simply ends after the colon, and a
  // marker that cannot be loaded reads like a stable one.
  const std::vector<Case> cases = {
      {true, true, fresh, false, "self-update unavailable in immutable process runtime"},
      {false, false, rolled, false, "not configured (no GPUZ_UPDATE_PUBKEY embedded)"},
      {false, true, rolled, true, "rolled back after crash loop: 3 restarts within 120s of update to \"x\""},
      {false, true, rolled_without_reason, true, "rolled back after crash loop: "},
      {false, true, fresh, true, "signing key present; update pending confirmation"},
      {false, true, stable, true, "signing key present"},
      {false, true, Err{std::string("missing")}, true, "signing key present"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.detail);
    auto st = selfupdate_status_of(c.process, c.key, c.marker);
    EXPECT_EQ(st.name, "selfupdate");
    EXPECT_EQ(st.available, c.available);
    EXPECT_EQ(st.detail, c.detail);
  }
}

TEST_F(SelfUpdateCommand, HandoverStatusShowsTheRecordWithoutItsSecrets) {
  // Both variables would be present if the tests themselves ran as a systemd service, and the
  // reply could then no longer say that no transfer is required.
  env_.unset("NOTIFY_SOCKET");
  env_.unset("INVOCATION_ID");
  auto h = harness(SuNode{});
  auto none = h->command("cmd:handover_status");
  ASSERT_TRUE(none.success) << none.error;
  EXPECT_EQ(test::keys_of(none.data),
            (std::vector<std::string>{"handover", "systemdHandover", "localActiveStreams", "ownsKernelLock"}));
  EXPECT_TRUE(none.data["handover"].is_null());
  EXPECT_EQ(none.data["systemdHandover"].dump(),
            R"({"required":false,"ready":true,"detail":"worker is not supervised by systemd; MainPID transfer is not required"})");
  EXPECT_EQ(none.data["ownsKernelLock"], false);  // this test process holds no node lock

  // The values are chosen to be recognizable in the dumped reply: the start ticks and the expiry
  // time differ from the numbers that may be shown, so finding one of them cannot be a
  // coincidence. The expiry differs from the creation time by 600000 ms.
  handover::HandoverRecord r;
  r.generation = std::string(32, 'a');
  r.token = std::string(64, 'b');
  r.expectedArtifactSha256 = std::string(64, 'c');
  r.oldPid = 41;
  r.oldStartTicks = 777001;
  r.replacementPid = 42;
  r.replacementStartTicks = 777002;
  r.gatewayPort = 8302;
  r.oldGatewayPort = 8300;
  r.activeStreams = 3;
  r.systemdBarrierFailures = 1;
  r.createdAtMs = 1700000000123;
  r.expiresAtMs = 1700000600123;
  r.state = handover::HandoverState::DrainAuthorized;
  ASSERT_TRUE(handover::write_handover_record(handover::handover_record_path(runtime_dir_), r));
  auto with = h->command("cmd:handover_status");
  ASSERT_TRUE(with.success) << with.error;
  EXPECT_EQ(with.data["handover"].dump(),
            R"({"generation":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","state":"drain_authorized","oldPid":41,"replacementPid":42,)"
            R"("oldGatewayPort":8300,"gatewayPort":8302,"activeStreams":3,"systemdBarrierFailures":1,"createdAtMs":1700000000123})");
  const std::string shown = with.data.dump();
  // Searches the whole reply and not just the handover object, so a secret under another key would
  // be found too.
  for (const std::string& secret : {r.token, r.expectedArtifactSha256, std::string("777001"), std::string("1700000600123")}) {
    EXPECT_EQ(shown.find(secret), std::string::npos) << secret;
  }
  // Before a replacement has claimed the handover there is no process id to show, and the view
  // reads as null there.
  r.replacementPid.reset();
  EXPECT_TRUE(handover_record_view(r)["replacementPid"].is_null());
}

TEST(HandoverErrorReply, RecordFaultsAreInternalEverythingElseAFailure) {
  using handover::HandoverError;
  struct Case {
    HandoverError error;
    ModuleError::Kind kind;
  };
  // Faults in storing, reading or parsing the record count as Internal. A refused state change, a
  // systemd failure and an abort by the operator count as Failed, since there the record itself
  // was usable.
  const std::vector<Case> cases = {
      {HandoverError::storage("handover runtime directory is not private"), ModuleError::Kind::Internal},
      {HandoverError::record_io("read handover record", std::make_error_code(std::errc::permission_denied)),
       ModuleError::Kind::Internal},
      {HandoverError::record_encoding("parse handover record", "unexpected end"), ModuleError::Kind::Internal},
      {HandoverError::state("handover generation mismatch"), ModuleError::Kind::Failed},
      {HandoverError::systemd("systemd did not acknowledge the MainPID notification within 5s"),
       ModuleError::Kind::Failed},
      {HandoverError::operator_aborted(), ModuleError::Kind::Failed},
  };
  for (const auto& c : cases) {
    const std::string text = handover::handover_error_text(c.error);
    SCOPED_TRACE(text);
    auto reply = handover_error_reply(c.error);
    EXPECT_EQ(reply.kind(), c.kind);
    // The display text equals the handover error's own text, so the kind adds no prefix of the
    // sort that a bad payload gets.
    EXPECT_EQ(reply.display(), text);
  }
}

// With the gateway on, an update starts a second worker instead of restarting this one. The hooks
// stand for the steps after the swap: prepare, spawn, then the driver that takes over. Two cases
// stop at prepare and at spawn and check that the swap is undone; the third follows the values
// through to the driver.
TEST_F(SelfUpdateCommand, GatewayOnHandsOverToAReplacementOfTheNewExecutable) {
  struct Case {
    std::string name;
    bool prepare_fails = false;
    bool spawn_fails = false;
    std::string error;  // empty: handed over
  };
  const std::vector<Case> cases = {
      {"handed over"},
      {"the preparation is refused", true, false, "worker handover generation ab is still draining"},
      {"the replacement cannot start", false, true, "cannot start replacement worker: No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset_disk();
    // Placed outside the runtime folder, so reset_disk() does not remove them and they are written
    // again for each case. Their content is no signed release, but the url wins over them; they
    // are named only to see whether they get deleted.
    const fs::path staged_exe = tmp_.path / "scratch" / "named.bin";
    const fs::path staged_sig = tmp_.path / "scratch" / "named.minisig";
    ASSERT_TRUE(write_file_atomic(staged_exe, "staged"));
    ASSERT_TRUE(write_file_atomic(staged_sig, "staged"));
    // The hooks below hold references to these locals, while handover_mode_ lives on in the
    // fixture. The hooks therefore have to be set anew in each round before a command is sent.
    std::optional<std::uint16_t> prepared_for;
    std::optional<CommandSpec> spawned;
    std::optional<handover::OldGenerationHandover> driven;
    int removed = 0;
    handover::PreparedHandover prepared;
    prepared.record.generation = "0123456789abcdef0123456789abcdef";
    prepared.record.token = std::string(64, 'a');
    prepared.record.oldPid = 4141;
    prepared.record.gatewayPort = 8302;
    prepared.record.oldGatewayPort = 8300;
    prepared.record_path = runtime_dir_ / "worker-handover.json";
    handover_mode_.old_gateway_port = [] { return std::uint16_t{8300}; };
    handover_mode_.prepare = [&](const std::string& digest,
                                 std::uint16_t port) -> handover::HandoverResult<handover::PreparedHandover> {
      Digest expected;
      expected.update(kSuNewBytes);
      // The digest given to prepare must be that of the downloaded bytes, so the record ties the
      // handover to the executable that was just installed.
      EXPECT_EQ(digest, expected.finish_hex());
      prepared_for = port;
      if (c.prepare_fails) return Err{handover::HandoverError::state("worker handover generation ab is still draining")};
      return prepared;
    };
    handover_mode_.spawn_replacement = [&](const CommandSpec& spec) -> Result<RunningChild, std::error_code> {
      spawned = spec;
      if (c.spawn_fails) return Err{std::make_error_code(std::errc::no_such_file_or_directory)};
      // This process id is expected again in the driver's data, which shows that it comes from the
      // spawned child.
      return RunningChild{4242, {}, {}};
    };
    handover_mode_.remove_prepared = [&](const handover::PreparedHandover&) { ++removed; };
    handover_mode_.start_driver = [&](handover::OldGenerationHandover h) { driven = std::move(h); };

    auto h = harness(SuNode{.gateway = true});
    auto outcome = h->command("cmd:worker_self_update", {{"url", url("/dl/new")},
                                                         {"version", kSuNewBuild},
                                                         {"binary", staged_exe.string()},
                                                         {"signaturePath", staged_sig.string()}});
    // The old gateway's port reaches prepare in all three cases, since even the earliest failure
    // happens inside that hook.
    EXPECT_EQ(prepared_for, std::uint16_t{8300});
    // No case asks for a restart: on success the replacement takes over, and after a failure the
    // running worker simply stays.
    EXPECT_EQ(restarts_, 0);
    if (!c.error.empty()) {
      EXPECT_FALSE(outcome.success);
      EXPECT_EQ(outcome.error, c.error);
      // The old executable is back, without a backup, and no update is on probation.
      EXPECT_EQ(slurp(exe_), kSuOldBytes);
      // This differs from expect_disk_unchanged(): the swap had already put the old executable
      // over the earlier backup, and restoring it used that backup up. What was there before
      // cannot come back, and the marker is gone instead of being stable again.
      EXPECT_FALSE(fs::exists(backup_));
      EXPECT_FALSE(fs::exists(marker_path()));
      // If prepare itself failed there is nothing to take back; if the spawn failed, the prepared
      // handover has to be removed exactly once.
      EXPECT_EQ(removed, c.spawn_fails ? 1 : 0);
      EXPECT_FALSE(driven);
      // The files named in the payload are deleted only after a successful handover, so a failed
      // attempt can be repeated with them.
      EXPECT_TRUE(fs::exists(staged_exe));
      continue;
    }
    ASSERT_TRUE(outcome.success) << outcome.error;
    EXPECT_EQ(outcome.data.dump(), Json({{"ok", true},
                                         {"handover", true},
                                         {"version", kSuNewBuild},
                                         {"generation", "0123456789abcdef0123456789abcdef"},
                                         {"gatewayPort", 8302}})
                                       .dump());
    EXPECT_EQ(slurp(exe_), kSuNewBytes);
    EXPECT_EQ(slurp(backup_), kSuOldBytes);
    EXPECT_EQ(load_update_marker(marker_path()).value().state, "fresh");
    ASSERT_TRUE(spawned);
    EXPECT_EQ(spawned->argv, (std::vector<std::string>{exe_.string(), "run"}));
    // The replacement learns of the handover through these variables, which match the prepared
    // record. The token travels here and not in argv, which carries only the path and "run".
    EXPECT_EQ(spawned->env, (std::map<std::string, std::string>{
                                {"GPUZ_HANDOVER_GENERATION", "0123456789abcdef0123456789abcdef"},
                                {"GPUZ_HANDOVER_GATEWAY_PORT", "8302"},
                                {"GPUZ_HANDOVER_OLD_PID", "4141"},
                                {"GPUZ_HANDOVER_TOKEN", std::string(64, 'a')}}));
    EXPECT_TRUE(spawned->inherit_output);
    // The variables above are added to the inherited environment, not used in its place, so the
    // replacement also sees the worker's other settings.
    EXPECT_FALSE(spawned->clear_env);
    ASSERT_TRUE(driven);
    EXPECT_EQ(driven->replacement_pid, 4242u);
    EXPECT_EQ(driven->exe_path, exe_);
    EXPECT_EQ(driven->marker_path, marker_path());
    EXPECT_EQ(driven->prepared.record.generation, prepared.record.generation);
    // The staged files the payload named are gone.
    EXPECT_FALSE(fs::exists(staged_exe));
    EXPECT_FALSE(fs::exists(staged_sig));
  }
}

TEST_F(SelfUpdateCommand, AStagedFileNamedForDeletionThatIsTheExecutableOrItsBackupIsKept) {
  // A re-install whose "binary" names the executable (or a second name of it).
  ASSERT_TRUE(write_file_atomic(exe_, kSuNewBytes, 0755));
  ASSERT_TRUE(write_file_atomic(backup_, kSuOldBytes, 0755));
  const fs::path second_name = tmp_.path / "scratch" / "also-the-worker";
  // A hard link is the same file under another path. Comparing path texts would miss it, so the
  // check has to recognize the file itself.
  fs::create_hard_link(exe_, second_name);
  const fs::path other = tmp_.path / "scratch" / "other.minisig";
  ASSERT_TRUE(write_file_atomic(other, "sig"));
  // The binary is a second name of the executable and the signature path is the backup. Both must
  // stay, as losing the backup would make a rollback impossible.
  remove_named_staged_files(Json{{"binary", second_name.string()}, {"signaturePath", backup_.string()}}, exe_);
  EXPECT_EQ(slurp(exe_), kSuNewBytes);
  EXPECT_TRUE(fs::exists(second_name));
  EXPECT_EQ(slurp(backup_), kSuOldBytes);
  // The two names are judged separately: the executable is kept while the unrelated signature file
  // in the same payload is deleted.
  remove_named_staged_files(Json{{"binary", exe_.string()}, {"signaturePath", other.string()}}, exe_);
  EXPECT_EQ(slurp(exe_), kSuNewBytes);
  EXPECT_FALSE(fs::exists(other));
  // Values that are not strings name nothing.
  remove_named_staged_files(Json{{"binary", 7}}, exe_);
  EXPECT_TRUE(fs::exists(exe_));
}

TEST_F(SelfUpdateCommand, HandoverDrainAuthorizesTheOldGenerationFromItsReplacement) {
  const std::string generation = "0123456789abcdef0123456789abcdef";
  env_.set("GPUZ_RUNTIME_DIR", runtime_dir_.string());
  // Clears what the surrounding environment may hold, so that the first command sees an ordinary
  // worker.
  for (const char* v : {"GPUZ_HANDOVER_GENERATION", "GPUZ_HANDOVER_TOKEN", "GPUZ_HANDOVER_GATEWAY_PORT",
                        "GPUZ_HANDOVER_OLD_PID"}) {
    env_.unset(v);
  }
  auto h = harness(SuNode{});
  // An ordinary worker is no replacement.
  EXPECT_EQ(h->command("cmd:handover_drain", {{"generation", generation}}).error,
            "this worker is not a handover replacement");

  // Set after the harness exists, so they must be read when a command arrives and not once at
  // construction. The values match the record below in generation, token, gateway port and old
  // process id; with them this process counts as the replacement.
  env_.set("GPUZ_HANDOVER_GENERATION", generation);
  env_.set("GPUZ_HANDOVER_TOKEN", std::string(64, 'a'));
  env_.set("GPUZ_HANDOVER_GATEWAY_PORT", "8302");
  env_.set("GPUZ_HANDOVER_OLD_PID", "1");
  handover::HandoverRecord r;
  r.generation = generation;
  r.token = std::string(64, 'a');
  r.expectedArtifactSha256 = std::string(64, 'b');
  r.oldPid = 1;
  r.oldStartTicks = 1;
  r.gatewayPort = 8302;
  r.oldGatewayPort = 8300;
  // One step short of ready, so that even the case with the right generation is refused, by the
  // state machine.
  r.state = handover::HandoverState::Claimed;
  const fs::path record = runtime_dir_ / "worker-handover.json";
  ASSERT_TRUE(handover::write_handover_record(record, r));

  struct Case {
    Json payload;
    std::string error;  // empty: authorized
  };
  // Goes from the outside in: no generation, one of the wrong type, a well-formed one that belongs
  // to another handover, then the right one at the wrong time.
  const std::vector<Case> cases = {
      {Json::object(), "bad payload: handover command requires generation"},
      {{{"generation", 7}}, "bad payload: handover command requires generation"},
      {{{"generation", "fedcba9876543210fedcba9876543210"}}, "handover generation mismatch"},
      // Not ready yet: the state machine refuses.
      {{{"generation", generation}}, "handover state claimed cannot transition to drain_authorized"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload.dump());
    auto outcome = h->command("cmd:handover_drain", c.payload);
    EXPECT_FALSE(outcome.success);
    EXPECT_EQ(outcome.error, c.error);
    // Reads the record back from disk after each refusal, because a refused command must not have
    // moved the state.
    EXPECT_EQ(handover::read_handover_record(record).value().state, handover::HandoverState::Claimed);
  }
  r.state = handover::HandoverState::ReplacementReady;
  ASSERT_TRUE(handover::write_handover_record(record, r));
  // The second round starts from drain_authorized, the state the first one wrote, and must give
  // the same reply and leave the same record.
  for (int i = 0; i < 2; ++i) {  // a repeated authorization succeeds again
    auto outcome = h->command("cmd:handover_drain", {{"generation", generation}});
    ASSERT_TRUE(outcome.success) << outcome.error;
    EXPECT_EQ(outcome.data.dump(), Json({{"ok", true}, {"generation", generation}}).dump());
    auto stored = handover::read_handover_record(record).value();
    EXPECT_EQ(stored.state, handover::HandoverState::DrainAuthorized);
    // The authorization also stores who gave it: this test process, acting as the replacement,
    // appears with its own process id.
    EXPECT_EQ(stored.replacementPid, static_cast<std::uint32_t>(::getpid()));
  }

  // A session of a replacement reports the handover's progress while the handover is
  // not over; once this process finished one (another test may have, the flag is
  // for the process's life) its sessions report nothing.
  auto stored = handover::read_handover_record(record).value();
  // Raised before the session starts, so the reporter finds a failure to report on its first look
  // at the record.
  stored.systemdBarrierFailures = 1;
  ASSERT_TRUE(handover::write_handover_record(record, stored));
  const bool finished = handover::handover_finished();
  h->start();
  // When silence is expected the full wait is always spent, so it is short; when an event is
  // expected, 5 s is only an upper limit.
  auto metric = h->next_event(finished ? std::chrono::milliseconds(300) : std::chrono::milliseconds(5000));
  if (finished) {
    EXPECT_FALSE(metric);
    return;
  }
  ASSERT_TRUE(metric);
  EXPECT_EQ(metric->type, "worker:handover_metric");
  EXPECT_EQ(metric->payload["generation"], generation);
  EXPECT_EQ(metric->payload["systemdBarrierFailures"], 1);
}
