/*
 * Exercises the on-disk handover record: its exact JSON, the permissions of its file and
 * directories, the lock beside it, the state transitions and the error texts. The HandoverFiles
 * tests share a fixture that hands each test its own temporary directory; they write through
 * write_handover_record or plant a file with write_file_atomic, then check what the readers make
 * of it. The state and error tests work in memory, and the last test steers read_node_paths
 * through GPUZ_RUNTIME_DIR. Expected bytes and messages are spelled out in full, so a change of
 * key order or wording in the code under test has to be made here too.
 */
#include "base/files.hpp"
#include "config.hpp"
#include "handover/record.hpp"
#include "support/eventually.hpp"
#include "support/process/process.hpp"
#include "support/scoped.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace gpuz;
using namespace gpuz::handover;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Both replacement fields stay unset and so encode as null; state keeps its default, which the
// round trip shows as prepared. Expiry lies 600,000 ms, ten minutes, after creation.
HandoverRecord sample_record() {
  HandoverRecord r;
  r.generation = "0123456789abcdef0123456789abcdef";
  r.token = std::string(64, 'a');
  r.expectedArtifactSha256 = std::string(64, 'b');
  r.oldPid = 4242;
  r.oldStartTicks = 987654;
  r.gatewayPort = 8302;
  r.oldGatewayPort = 8300;
  r.createdAtMs = 1'780'000'000'000;
  r.expiresAtMs = 1'780'000'600'000;
  return r;
}

// Google Test builds a new fixture object for each test and runs TearDown even after a fatal
// assertion, so dir_ belongs to one test and goes with all its contents.
class HandoverFiles : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = test::make_temp_dir(); }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

}  // namespace

TEST_F(HandoverFiles, RecordRoundTripsInItsExactCompactForm) {
  auto path = handover_record_path(dir_ / "run" / "nested");
  HandoverRecord r = sample_record();
  ASSERT_TRUE(write_handover_record(path, r));
  // Compares raw bytes instead of parsed values, which makes the key order, the lack of whitespace
  // and the explicit nulls part of the format.
  EXPECT_EQ(*read_file(path),
            "{\"generation\":\"0123456789abcdef0123456789abcdef\",\"token\":\"" + std::string(64, 'a') +
                "\",\"expectedArtifactSha256\":\"" + std::string(64, 'b') +
                "\",\"oldPid\":4242,\"oldStartTicks\":987654,\"replacementPid\":null,\"replacementStartTicks\":null,"
                "\"gatewayPort\":8302,\"oldGatewayPort\":8300,\"activeStreams\":0,\"systemdBarrierFailures\":0,"
                "\"createdAtMs\":1780000000000,\"expiresAtMs\":1780000600000,\"state\":\"prepared\"}");
  EXPECT_EQ(read_handover_record(path).value(), r);

  // The second write replaces the first and fills the optional fields. A createdAtMs of -5 has to
  // survive, since times are signed, whereas the decoder refuses a pid of -1.
  r.replacementPid = 4343;
  r.replacementStartTicks = 999999;
  r.state = HandoverState::Claimed;
  r.createdAtMs = -5;
  ASSERT_TRUE(write_handover_record(path, r));
  EXPECT_EQ(read_handover_record(path).value(), r);
  // A failed read becomes nullopt here, so it shows up as an unequal value below instead of a call
  // to value() on an error.
  auto async_read = block_on([&]() -> awaitable<std::optional<HandoverRecord>> {
    auto read = co_await read_handover_record_async(path);
    if (!read) co_return std::nullopt;
    co_return std::move(read).value();
  }());
  EXPECT_EQ(async_read, r);

  // The secrets' directory is created owner-only, every missing level of it.
  EXPECT_EQ(test::mode_of(dir_ / "run"), 0700u);
  EXPECT_EQ(test::mode_of(dir_ / "run" / "nested"), 0700u);
  EXPECT_EQ(test::mode_of(path), 0600u);
  // A single entry after two writes shows that neither left a temporary beside the record.
  int entries = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator(path.parent_path())) ++entries;
  EXPECT_EQ(entries, 1);
}

TEST_F(HandoverFiles, WriteTightensAnExistingLooseRecord) {
  auto path = handover_record_path(dir_);
  // Starts from a record that everybody can read. As 0600 is expected afterwards, the write must
  // not carry over the mode of the file it replaces.
  ASSERT_TRUE(write_file_atomic(path, "{}", 0644));
  // A temporary left by an earlier failed write of this process, world-readable.
  auto temp = dir_ / (".worker-handover.json." + std::to_string(::getpid()) + ".tmp");
  // The name holds this process's own pid, so the leftover stands where the next write puts its
  // temporary. Had its 0644 mode been reused, the published record would be world-readable.
  ASSERT_TRUE(write_file_atomic(temp, "stale", 0644));
  ASSERT_TRUE(write_handover_record(path, sample_record()));
  EXPECT_EQ(test::mode_of(path), 0600u);
  EXPECT_EQ(read_handover_record(path).value(), sample_record());
}

TEST_F(HandoverFiles, DecoderAcceptsAnyOrderAndRefusesWhatDoesNotFit) {
  // ordered_json keeps keys in insertion order, so the edited texts below differ from the
  // encoder's output only at the key they touch.
  auto base = nlohmann::ordered_json::parse(*encode_handover_record(sample_record()));
  // Works on a copy, so one case cannot affect another. Assigning to a key that exists replaces
  // its value and never yields the key twice, which is why the duplicate cases are spliced
  // together as text.
  auto with = [&](const char* key, nlohmann::ordered_json value) {
    auto j = base;
    j[key] = std::move(value);
    return j.dump();
  };
  auto without = [&](const char* key) {
    auto j = base;
    j.erase(key);
    return j.dump();
  };
  struct Case {
    const char* name;
    std::string text;
    bool ok;
  };
  // State comes first, both replacement fields are left out and note is a key the record does not
  // have. None of this is a reason to refuse.
  std::string reordered = R"({"state":"prepared","generation":"g","token":"t","expectedArtifactSha256":"h",)"
                          R"("oldPid":1,"oldStartTicks":2,"gatewayPort":3,"oldGatewayPort":4,"activeStreams":5,)"
                          R"("systemdBarrierFailures":6,"createdAtMs":7,"expiresAtMs":8,"note":{"x":[1]}})";
  // The numbers lie outside their fields' ranges: 70000 is above 65535, 4294967296 is 2^32, one
  // more than 32 unsigned bits hold, and 9223372036854775808 is 2^63, one more than the largest
  // signed 64-bit value. The duplicate cases cut off the closing brace with substr and append a
  // second member. The array case lists all fourteen values in the encoder's field order, so it is
  // refused for its shape and not for a missing value.
  const std::vector<Case> cases = {
      {"reordered, optionals absent, unknown key", reordered, true},
      {"missing state", without("state"), false},
      {"missing token", without("token"), false},
      {"unknown state", with("state", "paused"), false},
      {"port above 16 bits", with("gatewayPort", 70000), false},
      {"negative pid", with("oldPid", -1), false},
      {"pid above 32 bits", with("oldPid", 4294967296ull), false},
      {"fractional time", with("createdAtMs", 1.5), false},
      {"time beyond 64-bit signed", with("expiresAtMs", 9223372036854775808ull), false},
      {"string pid", with("replacementPid", "1"), false},
      {"key twice", base.dump().substr(0, base.dump().size() - 1) + R"(,"token":"other"})", false},
      {"unknown key twice, nested", base.dump().substr(0, base.dump().size() - 1) + R"(,"note":[{"x":1,"x":2}]})",
       false},
      {"record as an array", "[" + std::string(R"("g","t","h",1,2,null,null,3,4,5,6,7,8,"prepared")") + "]", false},
      {"not an object", "[1]", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = decode_handover_record(c.text);
    EXPECT_EQ(r.ok(), c.ok) << (r ? "" : r.error());
  }
  auto path = handover_record_path(dir_);
  ASSERT_TRUE(write_file_atomic(path, without("state")));
  auto r = read_handover_record(path);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), HandoverError::Kind::RecordEncoding);
  // With position 0, rfind can match only at the very start, so a result of 0 means the text
  // begins with this prefix. What follows is the decoder's own wording and is left open.
  EXPECT_EQ(handover_error_text(r.error()).rfind("parse handover record: ", 0), 0u);
  auto missing = read_handover_record(dir_ / "absent.json");
  ASSERT_FALSE(missing);
  EXPECT_EQ(handover_error_text(missing.error()), "read handover record: No such file or directory");
}

TEST_F(HandoverFiles, PrivateFileCheckTrustsOnlyAPrivateSinglyLinkedFile) {
  // Wrong mode, link count, owner and file type share this one text, so a failure is told apart by
  // the case name in the trace.
  const std::string not_private =
      "handover record must be a private, singly-linked regular file owned by root or the effective user";
  auto good = dir_ / "good";
  ASSERT_TRUE(write_file_atomic(good, "x", 0600));
  struct Case {
    const char* name;
    // Runs when its case is reached, not when the table is built, so a failed setup step is
    // reported under that case's name.
    std::function<fs::path()> make;
    std::string error;  // empty: passes
  };
  const std::vector<Case> cases = {
      {"private file", [&] { return good; }, ""},
      {"mode 0644",
       [&] {
         auto p = dir_ / "loose";
         EXPECT_TRUE(write_file_atomic(p, "x", 0644));
         return p;
       },
       not_private},
      {"second hard link",
       [&] {
         auto p = dir_ / "linked";
         EXPECT_TRUE(write_file_atomic(p, "x", 0600));
         // Mode and owner are in order here; the link count of two is what gets the file refused.
         fs::create_hard_link(p, dir_ / "linked2");
         return p;
       },
       not_private},
      {"other owner",
       [&] {
         // The expected text depends on who runs the test. Root can open the foreign file, so the
         // ownership check has to refuse it; another user is already stopped at open by mode 0600.
         auto p = dir_ / "foreign";
         EXPECT_TRUE(write_file_atomic(p, "x", 0600));
         EXPECT_EQ(::chown(p.c_str(), 54321, 54321), 0);
         return p;
       },
       ::geteuid() == 0 ? not_private : std::string("open handover record: Permission denied")},
      {"directory",
       [&] {
         auto p = dir_ / "adir";
         // The directory is then set to 0600, so that its mode is not what gets it refused.
         fs::create_directory(p);
         ::chmod(p.c_str(), 0600);
         return p;
       },
       not_private},
      {"FIFO does not stall the check",
       [&] {
         // Opening a FIFO for reading waits for a writer unless O_NONBLOCK is given. Nobody writes
         // to this one, so a blocking open would hang the test.
         auto p = dir_ / "fifo";
         EXPECT_EQ(::mkfifo(p.c_str(), 0600), 0);
         return p;
       },
       not_private},
      {"symbolic link to a private file",
       [&] {
         // The target passes the check by itself, so the refusal is for the link. The text is that
         // of ELOOP, which open returns for a final symbolic link under O_NOFOLLOW.
         auto p = dir_ / "link";
         fs::create_symlink(good, p);
         return p;
       },
       "open handover record: Too many levels of symbolic links"},
      {"missing", [&] { return dir_ / "nothing"; }, "open handover record: No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = open_private_record_file(c.make());
    if (c.error.empty()) {
      EXPECT_TRUE(r) << handover_error_text(r.error());
    } else {
      // Leaves the test if a file was wrongly accepted, because r.error() would then have nothing
      // to give.
      ASSERT_FALSE(r);
      EXPECT_EQ(handover_error_text(r.error()), c.error);
    }
  }
}

TEST_F(HandoverFiles, StateLockRefusesALinkAndExcludesASecondHolder) {
  // The target is itself an empty 0600 file, so the link is what gets refused.
  auto victim = dir_ / "victim";
  ASSERT_TRUE(write_file_atomic(victim, "", 0600));
  fs::create_symlink(victim, handover_state_lock_path(dir_));
  auto linked = lock_handover_state(dir_);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().kind(), HandoverError::Kind::RecordIo);
  EXPECT_EQ(handover_error_text(linked.error()).rfind("open handover state lock: ", 0), 0u);
  // With the link gone, the next call has to create the lock file itself, and the mode check below
  // sees the mode it was created with.
  fs::remove(handover_state_lock_path(dir_));

  auto first = lock_handover_state(dir_);
  ASSERT_TRUE(first) << handover_error_text(first.error());
  EXPECT_EQ(test::mode_of(handover_state_lock_path(dir_)), 0600u);
  // Each take opens its own descriptor, so even a second thread of this process waits.
  std::atomic<bool> second_held{false};
  std::thread other([&] {
    auto second = lock_handover_state(dir_);
    EXPECT_TRUE(second);
    second_held = true;
  });
  // Gives the other thread time to reach the lock. The flag has to stay false, because first still
  // owns the lock at this point.
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(second_held.load());
  { auto release = std::move(first).value(); }
  // The block above moved the lock out of first into a local that ends at its closing brace, which
  // releases it. Kept in first, it would last to the end of the test and join would wait forever.
  test::eventually([&] { return second_held.load(); });
  EXPECT_TRUE(second_held.load());
  other.join();
}

TEST_F(HandoverFiles, LoosenedLockFileIsRefused) {
  // Mode 0666 would let other users open the file and take the lock. This refusal is of kind
  // Storage, whereas the symbolic link above gave RecordIo.
  ASSERT_TRUE(write_file_atomic(handover_state_lock_path(dir_), "", 0666));
  auto r = lock_handover_state(dir_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), HandoverError::Kind::Storage);
}

TEST(HandoverStates, TransitionsFollowTheTable) {
  HandoverRecord r = sample_record();
  r.state = HandoverState::Complete;
  auto refused = transition_handover_state(r, HandoverState::Draining);
  ASSERT_FALSE(refused);
  EXPECT_EQ(handover_error_text(refused.error()), "handover state complete cannot transition to draining");
  // A refused transition leaves the record's state as it was.
  EXPECT_EQ(r.state, HandoverState::Complete);

  // Draining may be entered again from itself, but an abort that has been requested cannot go back
  // to it.
  r.state = HandoverState::Draining;
  EXPECT_TRUE(transition_handover_state(r, HandoverState::Draining));
  r.state = HandoverState::AbortRequested;
  EXPECT_FALSE(transition_handover_state(r, HandoverState::Draining));

  // The successful run and the abort, end to end.
  r.state = HandoverState::Prepared;
  // Each accepted transition is stored in r, so every step starts where the one before ended. The
  // second Draining is the step onto itself.
  for (auto s : {HandoverState::Claimed, HandoverState::ReplacementReady, HandoverState::DrainAuthorized,
                 HandoverState::Draining, HandoverState::Draining, HandoverState::Committing,
                 HandoverState::Complete}) {
    EXPECT_TRUE(transition_handover_state(r, s)) << handover_state_wire_name(s);
  }
  // Set by hand, since r ended the loop above in Complete. The abort branches off here, and
  // AbortFinalized comes twice because it too may be repeated.
  r.state = HandoverState::ReplacementReady;
  for (auto s : {HandoverState::AbortRequested, HandoverState::OldResumed, HandoverState::AbortFinalized,
                 HandoverState::AbortFinalized, HandoverState::Aborted}) {
    EXPECT_TRUE(transition_handover_state(r, s)) << handover_state_wire_name(s);
  }
  // Relies on the enumerators running from 0 without gaps and on Aborted being the last; a state
  // added after it would not be visited. Aborted leads nowhere, not even to itself, and nothing
  // leads back to Prepared.
  for (int i = 0; i <= static_cast<int>(HandoverState::Aborted); ++i) {
    auto s = static_cast<HandoverState>(i);
    EXPECT_FALSE(handover_transition_allowed(HandoverState::Aborted, s));
    EXPECT_FALSE(handover_transition_allowed(s, HandoverState::Prepared));
    EXPECT_EQ(parse_handover_state(handover_state_wire_name(s)), s);
  }
}

TEST(HandoverErrors, TextsOfTheVariants) {
  auto timeout = HandoverError::timeout({"the replacement's claim", "0123", 300s, HandoverState::Draining,
                                         "check the replacement's log"});
  EXPECT_EQ(handover_error_text(timeout),
            "timed out after 300s waiting for the replacement's claim in handover generation 0123 "
            "(last state: draining); check the replacement's log");
  // Below a second the duration stays in milliseconds; from there on it is given in seconds, with
  // a fraction only where needed: 1500ms becomes 1.5s, while the 300s above stays whole.
  EXPECT_EQ(format_duration(250ms), "250ms");
  EXPECT_EQ(format_duration(1500ms), "1.5s");
  EXPECT_EQ(handover_error_text(HandoverError::operator_aborted()), "worker handover was aborted by the operator");
  auto io = HandoverError::record_io("publish handover record", std::make_error_code(std::errc::read_only_file_system));
  EXPECT_EQ(handover_error_text(io), "publish handover record: Read-only file system");
  EXPECT_EQ(io.cause(), "Read-only file system");
  // An error built from plain text has no cause, whereas record_io keeps the system's message as
  // one.
  EXPECT_EQ(HandoverError::state("x").cause(), std::nullopt);
  auto boxed = box_handover_error("/run/lock/gpu-zorvane-worker.lock", HandoverError::state("why"));
  EXPECT_EQ(boxed.message(), "cannot acquire the gpu-zorvane-worker node lock at /run/lock/gpu-zorvane-worker.lock: why");
}

TEST(HandoverRuntimeDir, EnvironmentOrDefault) {
  test::EnvGuard env;
  // An empty value counts as unset; both give the default directory.
  env.set("GPUZ_RUNTIME_DIR", "");
  EXPECT_EQ(read_node_paths().runtime_dir, "/run/gpu-zorvane");
  env.set("GPUZ_RUNTIME_DIR", "/srv/run ");
  EXPECT_EQ(read_node_paths().runtime_dir, "/srv/run ");
  // Not trimmed: a blank in front makes it relative, taken under the working directory.
  env.set("GPUZ_RUNTIME_DIR", " /srv/run ");
  // With a working directory of /w the result is "/w/ /srv/run ", both blanks kept.
  EXPECT_EQ(read_node_paths().runtime_dir, std::filesystem::current_path() / " /srv/run ");
  env.unset("GPUZ_RUNTIME_DIR");
  EXPECT_EQ(read_node_paths().runtime_dir, "/run/gpu-zorvane");
  EXPECT_EQ(handover_claim_path("/run/gpu-zorvane"), "/run/gpu-zorvane/worker-handover.claim");
}
