/*
 * Checks how controller messages are read and matched to the code that waits for them. JSON
 * payloads go straight into the reading functions, with no network between, and the returned
 * values are compared field by field. For answers to pending requests, a test first inserts an id
 * into a table, then passes an answer to the completing function and waits on the request object
 * with a deadline. Answers that are dropped show up as warnings, so those tests also count
 * captured log lines. The last test follows command tasks from start to reply and looks at the
 * shared task list under its lock.
 */
#include "dispatch.hpp"

#include "build_info.hpp"
#include "pending_requests.hpp"
#include "release_base.hpp"
#include "support/log_capture.hpp"
#include "support/module_fixture.hpp"

#include <gtest/gtest.h>

#include <thread>

using namespace gpuz;
using namespace std::chrono_literals;
using Kind = RegisterRejection::Kind;

TEST(RegisterRejected, ClassifiedByTypeThenLeaderThenReason) {
  test::LogCapture logs;
  auto pm = classify_register_rejected(Json{{"type", "protocol_mismatch"}, {"expectedRevision", " abc "}});
  EXPECT_EQ(pm.kind, Kind::ProtocolMismatch);
  EXPECT_EQ(pm.expected_revision, " abc ");  // not trimmed
  // With no receivedRevision in the payload, the revision built into this worker stands in for it.
  EXPECT_EQ(pm.received_revision, build::kProtocolRevision);
  EXPECT_FALSE(pm.release.has_value());

  // A release needs both its base and its build id, and a build id of blanks counts as absent, so
  // the base alone gives none. The missing expected revision becomes "unknown".
  auto half = classify_register_rejected(
      Json{{"type", "protocol_mismatch"}, {"releaseBase", "https://rel/"}, {"buildId", "  "}, {"receivedRevision", "r"}});
  EXPECT_FALSE(half.release.has_value());
  EXPECT_EQ(half.expected_revision, "unknown");
  EXPECT_EQ(half.received_revision, "r");

  // Unlike the revisions, these two are trimmed: " 2026-x\n" becomes "2026-x".
  auto both = classify_register_rejected(
      Json{{"type", "protocol_mismatch"}, {"releaseBase", " https://rel "}, {"buildId", " 2026-x\n"}});
  ASSERT_TRUE(both.release.has_value());
  EXPECT_EQ(both.release->first, "https://rel");
  EXPECT_EQ(both.release->second, "2026-x");

  // The mismatch text counts only under "type". Here it is a mere reason, and the presence of
  // leader_addr, even empty, makes this a redirect.
  auto redirect = classify_register_rejected(Json{{"reason", "protocol_mismatch"}, {"leader_addr", ""}});
  EXPECT_EQ(redirect.kind, Kind::Redirect);
  EXPECT_EQ(redirect.leader_addr, "");
  // Must stay ahead of the plain rejections below, which do log this warning.
  EXPECT_EQ(logs.count({"controller rejected registration"}), 0u);

  EXPECT_EQ(classify_register_rejected(Json{{"reason", "node disabled"}}).kind, Kind::Rejected);
  // A field of the wrong type makes the whole payload unreadable: all fields absent.
  EXPECT_EQ(classify_register_rejected(Json{{"type", "protocol_mismatch"}, {"reason", 5}}).kind, Kind::Rejected);
  EXPECT_EQ(classify_register_rejected(nullptr).kind, Kind::Rejected);
  EXPECT_EQ(logs.count({"WARN", "controller rejected registration", "reason=node disabled"}), 1u);
  // Two payloads lose their reason: the one where it is a number, and the null one.
  EXPECT_EQ(logs.count({"WARN", "controller rejected registration", "reason=unknown"}), 2u);
}

TEST(RegisterAck, PayloadReader) {
  // A null field reads as absent and an unlisted key may hold any type, but a known field of the
  // wrong type fails the whole read.
  auto p = read_register_ack(Json{{"dataToken", "t"}, {"releaseBase", nullptr}, {"other", 5}});
  ASSERT_TRUE(p);
  EXPECT_EQ(p->data_token, "t");
  EXPECT_FALSE(p->release_base.has_value());
  EXPECT_FALSE(read_register_ack(Json{{"dataToken", 1}}).has_value());
  EXPECT_FALSE(read_register_ack(Json::array()).has_value());
}

TEST(ReleaseBase, TrailingSlashesStrippedAndEmptyClears) {
  set_release_base("https://rel.example/base///");
  EXPECT_EQ(release_base(), "https://rel.example/base");
  set_release_base("///");
  EXPECT_FALSE(release_base().has_value());
  // Sets a value first, so that nullopt has something to clear.
  set_release_base("https://x");
  set_release_base(std::nullopt);
  EXPECT_FALSE(release_base().has_value());
}

TEST(PendingAnswers, EvictionAdviceReachesItsRequesterOnce) {
  test::LogCapture logs;
  auto req = eviction_advice_table().insert("ev-1");
  complete_eviction_advice(Json{{"requestId", "ev-1"},
                                {"allowed", Json::array({Json{{"hfRepo", "org/a"}}, Json{{"hfRepo", "org/b"}, {"revision", "main"}}})}});
  // The answer came before this wait began; the entry keeps it until the requester asks.
  auto got = block_on(req.wait_until(Clock::now() + 1s));
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[1].hf_repo, "org/b");
  EXPECT_EQ((*got)[1].revision, "main");
  EXPECT_FALSE((*got)[0].revision.has_value());
  EXPECT_EQ(logs.count({"WARN"}), 0u);
  // The entry is gone: a second answer is unknown.
  complete_eviction_advice(Json{{"requestId", "ev-1"}, {"allowed", Json::array()}});
  // This answer is both malformed and for an id that was not inserted.
  complete_eviction_advice(Json{{"requestId", "ev-2"}, {"allowed", Json::array({Json{{"hfRepo", 3}}})}});
  EXPECT_EQ(logs.count({"WARN", "ignored malformed, unknown or late eviction advice response"}), 2u);
}

TEST(PendingAnswers, LateAnswerAfterRequesterGaveUpIsDropped) {
  test::LogCapture logs;
  {
    // The inner scope destroys the request before its answer arrives.
    auto req = eviction_advice_table().insert("ev-late");
    auto got = block_on(req.wait_until(Clock::now() + 10ms));
    EXPECT_FALSE(got.has_value());
  }
  complete_eviction_advice(Json{{"requestId", "ev-late"}, {"allowed", Json::array()}});
  EXPECT_EQ(logs.count({"ignored malformed, unknown or late eviction advice response"}), 1u);
}

TEST(PendingAnswers, GrantRefreshNeedsExactlyOneOfGrantAndError) {
  test::LogCapture logs;
  auto req = grant_refresh_table().insert("g-1");
  // Both fields, then neither: each answer is dropped although its id is known.
  complete_grant_refresh(Json{{"requestId", "g-1"}, {"grant", "G"}, {"error", "E"}});
  complete_grant_refresh(Json{{"requestId", "g-1"}});
  EXPECT_EQ(logs.count({"WARN", "ignored malformed, unknown or late transfer grant refresh response"}), 2u);
  // The requester still waits: its entry was not touched.
  complete_grant_refresh(Json{{"requestId", "g-1"}, {"error", "grant expired"}});
  auto got = block_on(req.wait_until(Clock::now() + 1s));
  ASSERT_TRUE(got.has_value());
  // A refusal by the controller is still a delivered answer: the optional holds a value, and the
  // kind tells it from a grant.
  EXPECT_EQ(got->kind, GrantRefreshReply::Kind::Error);
  EXPECT_EQ(got->text, "grant expired");
  EXPECT_EQ(logs.count({"WARN"}), 2u);
}

TEST(CommandTasks, FinishedTasksArePrunedWhenTheNextCommandArrives) {
  test::ContextFixture f;
  // With no modules registered, a command gets the "not implemented" reply.
  auto registry = std::make_shared<const ModuleRegistry>(std::vector<std::shared_ptr<const Module>>{});
  CommandTaskList tasks;
  start_command_task(WsMessage{"cmd:one", "r1", nullptr, 1}, f.ctx, registry, tasks);
  auto first = block_on(f.rx().receive());
  EXPECT_EQ(first->payload.dump(), R"({"requestId":"r1","success":false,"error":"not implemented: cmd:one"})");
  // Let the first task finish completely before the second command arrives.
  for (int i = 0; i < 200; ++i) {
    {
      // The guard lives in the inner block, so the list is unlocked during the sleep. The loop
      // gives up after 200 rounds of 5 ms, about a second; a task still running then would fail
      // the size check below.
      auto g = tasks.lock();
      if (g->front().finished()) break;
    }
    std::this_thread::sleep_for(5ms);
  }
  start_command_task(WsMessage{"cmd:two", std::nullopt, nullptr, 1}, f.ctx, registry, tasks);
  {
    auto g = tasks.lock();
    // One entry means the finished task was removed and the new one added. The new one stays
    // listed even if it has already ended, as no further command has arrived.
    ASSERT_EQ(g->size(), 1u);
    EXPECT_EQ(g->front().name(), "cmd:two");
  }
  auto second = block_on(f.rx().receive());
  // A command without a request id is answered with an empty one.
  EXPECT_EQ(second->payload["requestId"], "");
}
