/*
 * Checks the rules that decide whether a handover record still counts, who owns the node lock, and
 * who may remove or advance a record. Processes are described by pid and start ticks, taken from
 * this process for a living one and from a killed child for a dead one. Records are built in
 * memory for the liveness table and written to a temporary directory for the rest, where the tests
 * look at the record and claim files left behind. The handover flags and environment variables are
 * shared by the whole process, so the tests set them just before the call that depends on them.
 */
#include "base/files.hpp"
#include "handover/prepare.hpp"
#include "node_lock.hpp"
#include "support/process/process.hpp"
#include "support/scoped.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <csignal>

#include <sys/wait.h>
#include <unistd.h>

using namespace gpuz;
using namespace gpuz::handover;
namespace fs = std::filesystem;

namespace {

// The pid alone is not enough, since the system hands it out again; the start ticks tell two
// holders of one pid apart.
struct Identity {
  std::uint32_t pid = 0;
  std::uint64_t ticks = 0;
};

Identity own_identity() {
  auto pid = static_cast<std::uint32_t>(::getpid());
  return {pid, process_start_ticks(pid).value()};
}

// The identity of a process that has exited.
Identity exited_identity() {
  // The child must stay alive until its ticks are read, as they are gone from /proc once it is
  // reaped. Hence the pause, and the kill only after the loop.
  pid_t child = ::fork();
  if (child == 0) {
    ::pause();
    _exit(0);
  }
  std::optional<std::uint64_t> ticks;
  for (int i = 0; i < 1000 && !ticks; ++i) ticks = process_start_ticks(static_cast<std::uint32_t>(child));
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  // If the ticks were never read, value() throws and the test fails instead of going on with a
  // made-up identity.
  return {static_cast<std::uint32_t>(child), ticks.value()};
}

// The replacement fields keep their defaults; a caller that needs a replacement fills them in. The
// record expires 600'000 ms, ten minutes, after its creation.
HandoverRecord record_in(HandoverState state, Identity old_process) {
  HandoverRecord r;
  r.generation = "0123456789abcdef0123456789abcdef";
  r.token = std::string(64, 'a');
  r.expectedArtifactSha256 = std::string(64, 'b');
  r.oldPid = old_process.pid;
  r.oldStartTicks = old_process.ticks;
  r.gatewayPort = 8302;
  r.oldGatewayPort = 8300;
  r.createdAtMs = 1'780'000'000'000;
  r.expiresAtMs = r.createdAtMs + 600'000;
  r.state = state;
  return r;
}

}  // namespace

TEST(HandoverLiveness, BlocksWhileARecordedProcessLives) {
  const Identity alive = own_identity();
  const Identity gone = exited_identity();
  // Same pid as this living process but another start time, as when the pid has passed to a new
  // process.
  const Identity reused{alive.pid, alive.ticks + 1};
  const std::int64_t before_expiry = 1'780'000'300'000;
  // One millisecond past the expiry of 1'780'000'600'000; the time above is halfway through the
  // ten minutes.
  const std::int64_t after_expiry = 1'780'000'600'001;
  struct Case {
    const char* name;
    HandoverState state;
    Identity old_process;
    std::optional<Identity> replacement;
    std::int64_t now;
    bool live;
  };
  // Complete and aborted records are dead even with a living process. A prepared one needs both
  // time left and a living process, old or replacement. A draining one stays live past its expiry
  // as long as one of the two lives.
  const std::vector<Case> cases = {
      {"complete, both alive", HandoverState::Complete, alive, alive, before_expiry, false},
      {"aborted, old alive", HandoverState::Aborted, alive, std::nullopt, before_expiry, false},
      {"prepared expired, old alive", HandoverState::Prepared, alive, std::nullopt, after_expiry, false},
      {"prepared unexpired, old alive", HandoverState::Prepared, alive, std::nullopt, before_expiry, true},
      {"prepared unexpired, only the replacement alive", HandoverState::Prepared, gone, alive, before_expiry, true},
      {"prepared unexpired, old gone, no replacement", HandoverState::Prepared, gone, std::nullopt, before_expiry,
       false},
      {"draining, only the replacement alive", HandoverState::Draining, gone, alive, after_expiry, true},
      {"draining, both gone", HandoverState::Draining, gone, gone, before_expiry, false},
      {"draining, old pid reused by another process", HandoverState::Draining, reused, std::nullopt, before_expiry,
       false},
      {"claimed, replacement pid reused", HandoverState::Claimed, gone, reused, before_expiry, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HandoverRecord r = record_in(c.state, c.old_process);
    if (c.replacement) {
      r.replacementPid = c.replacement->pid;
      r.replacementStartTicks = c.replacement->ticks;
    }
    EXPECT_EQ(handover_record_is_live(r, c.now), c.live);
  }
}

TEST(HandoverLiveness, ActiveReadsTheRuntimeDirectoryAndFailsClosedToFalse) {
  test::TempDir dir;
  test::EnvGuard env;
  env.set("GPUZ_RUNTIME_DIR", dir.path.string());
  EXPECT_FALSE(handover_record_active());  // no record
  // A draining record does not depend on its expiry, so the fixed timestamps cannot make this
  // fail, whatever the clock says.
  HandoverRecord live = record_in(HandoverState::Draining, own_identity());
  ASSERT_TRUE(write_handover_record(handover_record_path(dir.path), live));
  EXPECT_TRUE(handover_record_active());
  // Valid JSON but lacking nearly every field of a record: it counts as no active handover.
  ASSERT_TRUE(write_file_atomic(handover_record_path(dir.path), R"({"generation":"x"})"));
  EXPECT_FALSE(handover_record_active());
}

TEST(HandoverKernelLock, OwnedOnlyWhileThisProcessHoldsItAndIsNamed) {
  test::TempDir dir;
  const std::string path = (dir.path / "node.lock").string();
  // Nobody holds it, though it names this process.
  ASSERT_TRUE(write_file_atomic(path, fmt::format("{}\n", ::getpid()), 0644));
  // Ownership takes two things, the kernel lock and this pid in the file. Here only the second
  // holds.
  EXPECT_FALSE(owns_kernel_lock_at(path));
  {
    auto held = acquire_node_lock(path);
    ASSERT_TRUE(held);
    EXPECT_TRUE(owns_kernel_lock_at(path));
    // Held, but the file names another process.
    std::string other = fmt::format("{}\n", ::getpid() + 1);
    // Written in place through the holder's own descriptor, so the locked file stays the same one
    // and only its text changes.
    ASSERT_EQ(::pwrite(held->holder->fd->get(), other.data(), other.size(), 0), static_cast<ssize_t>(other.size()));
    EXPECT_FALSE(owns_kernel_lock_at(path));
    EXPECT_EQ(kernel_lock_ownership_at(path), KernelLockOwnership::NotOwned);
    // Held, but the file names no one yet (its folder was full): not proved either way.
    ASSERT_EQ(::ftruncate(held->holder->fd->get(), 0), 0);
    // The yes-or-no form gives false for an unproved owner too; only kernel_lock_ownership_at
    // tells the two apart.
    EXPECT_FALSE(owns_kernel_lock_at(path));
    EXPECT_EQ(kernel_lock_ownership_at(path), KernelLockOwnership::Unproved);
  }
  // An empty file that no one holds is no one's.
  EXPECT_EQ(kernel_lock_ownership_at(path), KernelLockOwnership::NotOwned);
  EXPECT_FALSE(owns_kernel_lock_at((dir.path / "missing.lock").string()));
}

TEST(HandoverAbandon, RemovesOnlyThisGenerationsRecordAndAlwaysClearsTheFlags) {
  test::TempDir dir;
  PreparedHandover prepared;
  prepared.record = record_in(HandoverState::Prepared, own_identity());
  prepared.record_path = handover_record_path(dir.path);
  prepared.claim_path = handover_claim_path(dir.path);

  struct Case {
    const char* name;
    std::function<void(HandoverRecord&)> edit;
    bool removed;
  };
  // The first three entries each change one of generation, token and old pid, and one difference
  // is enough to keep the record.
  const std::vector<Case> cases = {
      {"another generation", [](HandoverRecord& r) { r.generation = std::string(32, 'f'); }, false},
      {"settled by the replacement", [](HandoverRecord& r) { r.token.clear(); }, false},
      {"another old process", [](HandoverRecord& r) { r.oldPid += 1; }, false},
      {"this generation's", [](HandoverRecord&) {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HandoverRecord stored = prepared.record;
    c.edit(stored);
    // Both files are written anew for each case, since the case before may have removed them or
    // left an edited record.
    ASSERT_TRUE(write_handover_record(prepared.record_path, stored));
    ASSERT_TRUE(write_file_atomic(prepared.claim_path, "1\n"));
    set_handover_active(true);
    set_connection_yielded(true);
    remove_aborted_handover_record(prepared);
    // The claim file shares the fate of the record: both go or both stay.
    EXPECT_EQ(fs::exists(prepared.record_path), !c.removed);
    EXPECT_EQ(fs::exists(prepared.claim_path), !c.removed);
    // The flags are cleared even where the record is kept, so this process does not go on acting
    // as if in a handover.
    EXPECT_FALSE(handover_active());
    EXPECT_FALSE(connection_yielded());
  }
  // Nothing left to remove: still quiet, still clears.
  set_handover_active(true);
  remove_aborted_handover_record(prepared);
  EXPECT_FALSE(handover_active());
}

TEST(HandoverReplacementSide, AdvancesOnlyWithItsOwnAuthorization) {
  test::TempDir dir;
  test::EnvGuard env;
  env.set("GPUZ_RUNTIME_DIR", dir.path.string());
  // With none of the four set, this process does not present itself as a replacement, which the
  // first refusal needs.
  for (const char* v : {kGenerationEnv, kTokenEnv, kGatewayPortEnv, kOldPidEnv}) env.unset(v);
  HandoverRecord claimed = record_in(HandoverState::Claimed, exited_identity());
  ASSERT_TRUE(write_handover_record(handover_record_path(dir.path), claimed));
  ASSERT_TRUE(write_file_atomic(handover_claim_path(dir.path), "1\n"));

  auto not_one = advance_replacement_handover(HandoverState::Complete);
  ASSERT_FALSE(not_one);
  EXPECT_EQ(handover_error_text(not_one.error()), "this worker is not a handover replacement");

  env.set(kGenerationEnv, claimed.generation);
  // Everything but the token matches the record, so the second refusal comes from the token alone.
  env.set(kTokenEnv, std::string(64, 'c'));
  env.set(kGatewayPortEnv, "8302");
  env.set(kOldPidEnv, std::to_string(claimed.oldPid));
  auto stranger = advance_replacement_handover(HandoverState::Complete);
  ASSERT_FALSE(stranger);
  EXPECT_EQ(handover_error_text(stranger.error()), "handover record no longer belongs to this replacement");
  // A refused call leaves the stored record exactly as it was.
  EXPECT_EQ(load_handover_record(dir.path), claimed);

  env.set(kTokenEnv, claimed.token);
  ASSERT_TRUE(advance_replacement_handover(HandoverState::Complete));
  auto complete = load_handover_record(dir.path);
  ASSERT_TRUE(complete);
  EXPECT_EQ(complete->state, HandoverState::Complete);
  // Completing wipes the token and the expiry, so the settled record no longer holds what
  // authorised this call.
  EXPECT_EQ(complete->token, "");
  EXPECT_EQ(complete->expiresAtMs, 0);
  // The record was written without a replacement; the call itself enters this process.
  EXPECT_EQ(complete->replacementPid, static_cast<std::uint32_t>(::getpid()));
  EXPECT_FALSE(fs::exists(handover_claim_path(dir.path)));
}
