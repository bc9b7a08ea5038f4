#include "base/files.hpp"
#include "handover/claim.hpp"
#include "support/scoped.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <unistd.h>

using namespace gpuz;
using namespace gpuz::handover;
namespace fs = std::filesystem;

// The claim file goes only once the record says the handover is settled: a record
// write that fails leaves the claim standing, so the same authorization cannot be
// claimed a second time.
TEST(HandoverClaimFile, StaysUntilTheSettledRecordIsWritten) {
  test::TempDir dir;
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
  r.state = HandoverState::Claimed;
  ASSERT_TRUE(write_handover_record(handover_record_path(dir.path), r));
  ASSERT_TRUE(write_file_atomic(handover_claim_path(dir.path), fmt::format("{}\n", ::getpid())));
  const HandoverEnv env{r.generation, r.token, r.gatewayPort, r.oldPid};

  // The staging name of this process's next record write is taken by a directory.
  const fs::path staging = dir.path / fmt::format(".worker-handover.json.{}.tmp", ::getpid());
  fs::create_directory(staging);
  auto failed = update_record_as_replacement(dir.path, env, HandoverState::Complete);
  ASSERT_FALSE(failed);
  EXPECT_NE(handover_error_text(failed.error()).find("stage handover record"), std::string::npos);
  EXPECT_TRUE(fs::exists(handover_claim_path(dir.path)));
  EXPECT_EQ(read_handover_record(handover_record_path(dir.path))->state, HandoverState::Claimed);

  fs::remove(staging);
  ASSERT_TRUE(update_record_as_replacement(dir.path, env, HandoverState::Complete));
  EXPECT_FALSE(fs::exists(handover_claim_path(dir.path)));
  auto settled = read_handover_record(handover_record_path(dir.path));
  ASSERT_TRUE(settled);
  EXPECT_EQ(settled->state, HandoverState::Complete);
  EXPECT_TRUE(settled->token.empty());
}
