/*
 * Feeds controller messages to the link's code at three levels: readers that turn a payload into a
 * rejection, an acknowledgement or an answer; functions that act on the result; and
 * handle_controller_message, which takes raw text and says whether the session ends. The
 * pending-request tables, the credential notifiers and the stored release base belong to the
 * process, not to a test. The cases therefore use request ids of their own and empty a notifier
 * before they rely on its silence. Captured log lines count as results, since a dropped answer
 * leaves no other trace.
 */
#include "connection/dispatch.hpp"

#include "node/build_info.hpp"
#include "discovery/controller_endpoint.hpp"
#include "gateway/credential_notifiers.hpp"
#include "support/eventually.hpp"
#include "support/process/process.hpp"
#include "module/pending_requests.hpp"
#include "selfupdate/release.hpp"
#include "support/log_capture.hpp"
#include "support/modules/module_fixture.hpp"
#include "support/process/notify_listener.hpp"
#include "support/scoped.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <unistd.h>

using namespace gpuz;
using namespace std::chrono_literals;
using Kind = RegisterRejection::Kind;

TEST(RegisterRejected, ClassifiedByTypeThenLeaderThenReason) {
  test::LogCapture logs;
  auto pm = classify_register_rejected(Json{{"type", "protocol_mismatch"}, {"expectedRevision", " abc "}});
  EXPECT_EQ(pm.kind, Kind::ProtocolMismatch);
  EXPECT_EQ(pm.expected_revision, " abc ");  // not trimmed
  // Without receivedRevision in the payload the field falls back to the revision this binary was
  // built with; the next case shows that a given "r" wins.
  EXPECT_EQ(pm.received_revision, build::kProtocolRevision);
  EXPECT_FALSE(pm.release.has_value());

  // A release is a pair: the blank buildId drops the releaseBase beside it too. The missing
  // expectedRevision becomes "unknown".
  auto half = classify_register_rejected(
      Json{{"type", "protocol_mismatch"}, {"releaseBase", "https://rel/"}, {"buildId", "  "}, {"receivedRevision", "r"}});
  EXPECT_FALSE(half.release.has_value());
  EXPECT_EQ(half.expected_revision, "unknown");
  EXPECT_EQ(half.received_revision, "r");

  // Both halves of the release are trimmed, unlike the expected revision above: " 2026-x\n"
  // becomes "2026-x".
  auto both = classify_register_rejected(
      Json{{"type", "protocol_mismatch"}, {"releaseBase", " https://rel "}, {"buildId", " 2026-x\n"}});
  ASSERT_TRUE(both.release.has_value());
  EXPECT_EQ(both.release->first, "https://rel");
  EXPECT_EQ(both.release->second, "2026-x");

  // Only "type" can announce a mismatch, so the same word under "reason" has no effect. The leader
  // address counts by being present: even an empty one makes this a redirect.
  auto redirect = classify_register_rejected(Json{{"reason", "protocol_mismatch"}, {"leader_addr", ""}});
  EXPECT_EQ(redirect.kind, Kind::Redirect);
  EXPECT_EQ(redirect.leader_addr, "");
  // Checked before the plain rejections below, as those are the ones that log this line.
  EXPECT_EQ(logs.count({"controller rejected registration"}), 0u);

  EXPECT_EQ(classify_register_rejected(Json{{"reason", "node disabled"}}).kind, Kind::Rejected);
  // A field of the wrong type makes the whole payload unreadable: all fields absent.
  EXPECT_EQ(classify_register_rejected(Json{{"type", "protocol_mismatch"}, {"reason", 5}}).kind, Kind::Rejected);
  // A null payload reads as one with all fields absent.
  EXPECT_EQ(classify_register_rejected(nullptr).kind, Kind::Rejected);
  EXPECT_EQ(logs.count({"WARN", "controller rejected registration", "reason=node disabled"}), 1u);
  // The two are the payload with reason 5 and the null one. In the former the bad reason also cost
  // the valid type, or it would have been a mismatch.
  EXPECT_EQ(logs.count({"WARN", "controller rejected registration", "reason=unknown"}), 2u);
}

TEST(RegisterAck, PayloadReader) {
  // A null field counts as absent, and a key the reader does not know is skipped whatever its
  // type.
  auto p = read_register_ack(Json{{"dataToken", "t"}, {"releaseBase", nullptr}, {"other", 5}});
  ASSERT_TRUE(p);
  EXPECT_EQ(p->data_token, "t");
  EXPECT_FALSE(p->release_base.has_value());
  // One known field of the wrong type refuses the whole payload, as does a payload that is not an
  // object.
  EXPECT_FALSE(read_register_ack(Json{{"dataToken", 1}}).has_value());
  EXPECT_FALSE(read_register_ack(Json::array()).has_value());
}

// The payload of an inbound frame as the wire delivers it: a key given twice stays
// twice, for the reader to refuse.
Json frame_payload(const std::string& payload) {
  auto m = accept_inbound_text(R"({"type":"controller:x","payload":)" + payload + R"(,"timestamp":1})");
  // A refused frame marks the test as failed but lets it go on with an empty Json, so the empty
  // optional is not dereferenced.
  EXPECT_TRUE(m.has_value()) << payload;
  return m ? m->payload : Json();
}

// A frame that says two things of one field is refused whole: no credential is
// written, no redirect followed and no requester handed either of the two values.
TEST(PayloadReaders, AKeyGivenTwiceRefusesThePayload) {
  EXPECT_FALSE(read_register_ack(frame_payload(R"({"dataToken":"a","dataToken":"b"})")).has_value());
  // Given once, null would mean absent. As the second value of a key it still refuses the payload,
  // so "a" is not kept.
  EXPECT_FALSE(read_register_ack(frame_payload(R"({"dataToken":"a","dataToken":null})")).has_value());
  // The refused payload has no leader address left, so it falls through to a plain rejection
  // instead of a redirect to h1 or h2.
  EXPECT_EQ(classify_register_rejected(frame_payload(R"({"leader_addr":"h1","leader_addr":"h2"})")).kind,
            Kind::Rejected);

  test::LogCapture logs;
  struct Case {
    const char* what;
    std::string payload;
  };
  // The doubled key is at the top level in the first two rows and inside an element of the list in
  // the last two, so the check has to reach nested objects.
  const Case eviction[] = {
      {"request id", R"({"requestId":"ev-r","requestId":"ev-other","allowed":[]})"},
      {"allowed list", R"({"requestId":"ev-r","allowed":[],"allowed":[{"hfRepo":"x"}]})"},
      {"repository", R"({"requestId":"ev-r","allowed":[{"hfRepo":"a","hfRepo":"b"}]})"},
      {"revision", R"({"requestId":"ev-r","allowed":[{"hfRepo":"a","revision":"1","revision":"2"}]})"},
  };
  // The request is registered before the frames arrive. Otherwise they would be dropped for their
  // unknown id and the doubled keys would prove nothing.
  auto advice = eviction_advice_table().insert("ev-r");
  for (const auto& c : eviction) {
    SCOPED_TRACE(c.what);
    complete_eviction_advice(frame_payload(c.payload));
  }
  const Case grant[] = {
      {"grant", R"({"requestId":"g-r","grant":"G","grant":"H"})"},
      {"error", R"({"requestId":"g-r","error":"E","error":null})"},
  };
  auto refresh = grant_refresh_table().insert("g-r");
  for (const auto& c : grant) {
    SCOPED_TRACE(c.what);
    complete_grant_refresh(frame_payload(c.payload));
  }
  // One warning for each row, four here and two below. Malformed, unknown and late share one text,
  // so it is the answers further down that show the entries survived.
  EXPECT_EQ(logs.count({"WARN", "ignored malformed, unknown or late eviction advice response"}), std::size(eviction));
  EXPECT_EQ(logs.count({"WARN", "ignored malformed, unknown or late transfer grant refresh response"}), std::size(grant));

  // Both requesters still wait; a well-formed answer (null as none, other keys
  // skipped) reaches them.
  complete_eviction_advice(
      frame_payload(R"({"requestId":"ev-r","note":1,"allowed":[{"hfRepo":"a","revision":null,"size":3}]})"));
  // The null grant counts as absent, which leaves the error as the only one of the two and makes
  // this a valid answer.
  complete_grant_refresh(frame_payload(R"({"requestId":"g-r","grant":null,"error":"expired"})"));
  auto got = block_on(advice.wait_until(Clock::now() + 1s));
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].hf_repo, "a");
  EXPECT_FALSE((*got)[0].revision.has_value());
  auto reply = block_on(refresh.wait_until(Clock::now() + 1s));
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->kind, GrantRefreshReply::Kind::Error);
  EXPECT_EQ(reply->text, "expired");
}

// Completing a request stores the list for the requester and uses up its entry. The answer may
// come before the wait starts, as it does here.
TEST(PendingAnswers, EvictionAdviceReachesItsRequesterOnce) {
  test::LogCapture logs;
  auto req = eviction_advice_table().insert("ev-1");
  complete_eviction_advice(Json{{"requestId", "ev-1"},
                                {"allowed", Json::array({Json{{"hfRepo", "org/a"}}, Json{{"hfRepo", "org/b"}, {"revision", "main"}}})}});
  auto got = block_on(req.wait_until(Clock::now() + 1s));
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[1].hf_repo, "org/b");
  EXPECT_EQ((*got)[1].revision, "main");
  EXPECT_FALSE((*got)[0].revision.has_value());
  EXPECT_EQ(logs.count({"WARN"}), 0u);
  // The entry is gone: a second answer is unknown.
  complete_eviction_advice(Json{{"requestId", "ev-1"}, {"allowed", Json::array()}});
  // Nobody registered ev-2 and its hfRepo is a number; with the repeated ev-1 above that makes two
  // warnings.
  complete_eviction_advice(Json{{"requestId", "ev-2"}, {"allowed", Json::array({Json{{"hfRepo", 3}}})}});
  EXPECT_EQ(logs.count({"WARN", "ignored malformed, unknown or late eviction advice response"}), 2u);
}

TEST(PendingAnswers, LateAnswerAfterRequesterGaveUpIsDropped) {
  test::LogCapture logs;
  {
    // The wait runs out after 10 ms and the end of the block destroys the request, so the answer
    // below finds nobody.
    auto req = eviction_advice_table().insert("ev-late");
    auto got = block_on(req.wait_until(Clock::now() + 10ms));
    EXPECT_FALSE(got.has_value());
  }
  complete_eviction_advice(Json{{"requestId", "ev-late"}, {"allowed", Json::array()}});
  EXPECT_EQ(logs.count({"ignored malformed, unknown or late eviction advice response"}), 1u);
}

TEST(PendingAnswers, AnAnswerAfterTheWaitEndedIsLateWhileTheRequestStillExists) {
  test::LogCapture logs;
  // The request stays in scope to the end of the test, so it is the expired wait, not the
  // destruction of the request, that makes the answer late.
  auto req = grant_refresh_table().insert("g-late");
  EXPECT_FALSE(block_on(req.wait_until(Clock::now() + 10ms)).has_value());
  complete_grant_refresh(Json{{"requestId", "g-late"}, {"grant", "G"}});
  EXPECT_EQ(logs.count({"WARN", "ignored malformed, unknown or late transfer grant refresh response"}), 1u);
  // An answer that came in before the deadline is still handed over.
  auto on_time = eviction_advice_table().insert("ev-on-time");
  complete_eviction_advice(Json{{"requestId", "ev-on-time"}, {"allowed", Json::array()}});
  // The deadline is already one second past, yet the stored answer is returned: it is looked for
  // before the wait gives up.
  auto got = block_on(on_time.wait_until(Clock::now() - 1s));
  EXPECT_TRUE(got.has_value());
  // Still the single warning for g-late; the answer that came in time added none.
  EXPECT_EQ(logs.count({"WARN"}), 1u);
}

TEST(PendingAnswers, GrantRefreshNeedsExactlyOneOfGrantAndError) {
  test::LogCapture logs;
  auto req = grant_refresh_table().insert("g-1");
  // First both fields, then neither: each is refused as malformed, which gives the two warnings
  // counted below.
  complete_grant_refresh(Json{{"requestId", "g-1"}, {"grant", "G"}, {"error", "E"}});
  complete_grant_refresh(Json{{"requestId", "g-1"}});
  EXPECT_EQ(logs.count({"WARN", "ignored malformed, unknown or late transfer grant refresh response"}), 2u);
  // The requester still waits: its entry was not touched.
  complete_grant_refresh(Json{{"requestId", "g-1"}, {"error", "grant expired"}});
  auto got = block_on(req.wait_until(Clock::now() + 1s));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->kind, GrantRefreshReply::Kind::Error);
  EXPECT_EQ(got->text, "grant expired");
  EXPECT_EQ(logs.count({"WARN"}), 2u);
}

TEST(CommandTasks, EachCommandRunsInTheSessionsGroupUntilItCloses) {
  test::ContextFixture f;
  // With no modules nobody owns a command, so each one that runs leaves a "not implemented" reply
  // in the fixture's channel. A reply therefore shows that the task ran.
  auto registry = std::make_shared<const ModuleRegistry>(std::vector<std::shared_ptr<const Module>>{});
  CommandTaskList tasks;
  start_command_task(WsMessage{"cmd:one", "r1", nullptr, 1}, f.ctx, registry, tasks);
  auto first = block_on(f.rx().receive());
  EXPECT_EQ(first->payload.dump(), R"({"requestId":"r1","success":false,"error":"not implemented: cmd:one"})");
  // Let the first task finish completely before the second command arrives.
  test::eventually([&] { return tasks.running() == 0; });
  // A group that has run empty must not be taken for a closed one: the next command still has to
  // start.
  EXPECT_EQ(tasks.running(), 0u);
  start_command_task(WsMessage{"cmd:two", std::nullopt, nullptr, 1}, f.ctx, registry, tasks);
  auto second = block_on(f.rx().receive());
  // A command without a request id is answered with an empty string in that field, not with null.
  EXPECT_EQ(second->payload["requestId"], "");
  block_on(tasks.close());
  EXPECT_EQ(tasks.running(), 0u);
  // After the session's teardown closed the group, a late command is not run.
  start_command_task(WsMessage{"cmd:three", "r3", nullptr, 1}, f.ctx, registry, tasks);
  // Nothing signals that a task was not started, so a wrongly started one gets 50 ms to send its
  // reply before the channel is checked.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(f.rx().size(), 0u);
}

namespace {
// A file that cannot be opened reads as an empty string, so a missing credential fails the
// comparison instead of throwing.
std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
// Only names the identity directory without creating it, which lets a test put a plain file in its
// place. The destructor removes the temporary parent and everything below it.
struct IdentityDirEnv {
  IdentityDirEnv() : dir(test::make_temp_dir() + "/identity") {}
  ~IdentityDirEnv() { std::filesystem::remove_all(std::filesystem::path(dir).parent_path()); }
  std::string dir;
};
}  // namespace

TEST(RegisterAck, WritesCredentialGroupsAndWakesTheirListeners) {
  test::LogCapture logs;
  IdentityDirEnv env;
  // Takes any wake-up an earlier test left in the process-wide notifiers; a stale one would break
  // the check that the data token alone wakes nobody.
  gateway_credentials_notifier().try_take();
  model_transfer_credentials_notifier().try_take();

  // Only the data token: neither gateway file, no wake-up; the release base is stored.
  handle_register_ack(Json{{"dataToken", "tok"}, {"releaseBase", "https://rel/x/"}}, env.dir);
  EXPECT_FALSE(std::filesystem::exists(env.dir + "/data_token"));
  EXPECT_FALSE(gateway_credentials_notifier().try_take());
  // The trailing slash is cut off before the base is stored.
  EXPECT_EQ(gpuz::selfupdate::stored_release_base(), "https://rel/x");

  // Only the metrics token: written, the gateway woken, no INFO line; an absent
  // release base empties the slot.
  handle_register_ack(Json{{"metricsScrapeToken", "m1"}}, env.dir);
  EXPECT_EQ(slurp(env.dir + "/metrics_scrape_token"), "m1");
  EXPECT_TRUE(gateway_credentials_notifier().try_take());
  EXPECT_FALSE(gpuz::selfupdate::stored_release_base().has_value());
  EXPECT_EQ(logs.count({"INFO"}), 0u);

  // Now the certificate comes with the data token, so both gateway files are written, where the
  // token alone above was not.
  handle_register_ack(Json{{"dataGatewayCert", "CERT"}, {"dataToken", "tok2"}, {"modelTransferToken", "mt"}}, env.dir);
  EXPECT_EQ(slurp(env.dir + "/data_gateway_cert.pem"), "CERT");
  EXPECT_EQ(slurp(env.dir + "/data_token"), "tok2");
  EXPECT_EQ(slurp(env.dir + "/model_transfer_token"), "mt");
  // The mask keeps the nine permission bits, which must be exactly 0600: neither the group nor
  // others may read the token.
  EXPECT_EQ(std::filesystem::status(env.dir + "/data_token").permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  // The take after the metrics token emptied this notifier, so the wake-up seen here comes from
  // the latest acknowledgement.
  EXPECT_TRUE(gateway_credentials_notifier().try_take());
  EXPECT_TRUE(model_transfer_credentials_notifier().try_take());
  EXPECT_EQ(logs.count({"INFO", "data-gateway credentials updated"}), 1u);
  EXPECT_EQ(logs.count({"INFO", "model-transfer credentials updated"}), 1u);

  // An unreadable payload changes nothing and logs nothing.
  gpuz::selfupdate::set_release_base("https://kept");
  // The number in dataToken refuses the payload as a whole, so the valid m2 is not written either.
  // The release base stays as well, although a readable payload without one would have emptied it.
  handle_register_ack(Json{{"dataToken", 5}, {"metricsScrapeToken", "m2"}}, env.dir);
  EXPECT_EQ(slurp(env.dir + "/metrics_scrape_token"), "m1");
  EXPECT_EQ(gpuz::selfupdate::stored_release_base(), "https://kept");
  // The stored base outlives the test, so the seeded value is taken out again.
  gpuz::selfupdate::set_release_base("");
}

// systemd shows the link as up after every acknowledgement, a payload it cannot
// read included.
TEST(RegisterAck, TellsSystemdTheWorkerIsConnected) {
  IdentityDirEnv env;
  test::TempDir dir;
  test::NotifyListener systemd((dir.path / "notify.sock").string(), "close");
  test::EnvGuard vars;
  vars.set("NOTIFY_SOCKET", systemd.address());
  // First a readable payload with no fields, then one that is refused: each has to send its own
  // datagram.
  handle_register_ack(Json::object(), env.dir);
  handle_register_ack(Json{{"dataToken", 5}}, env.dir);
  auto got = systemd.wait_for(2);
  ASSERT_EQ(got.size(), 2u);
  for (const auto& datagram : got) {
    EXPECT_EQ(datagram["data"], "STATUS=Protocol compatible; worker connected");
    // The message must come from this process itself. With NotifyAccess=main systemd ignores
    // notifications sent by other processes.
    EXPECT_EQ(datagram["pid"], ::getpid());
  }
}

TEST(RegisterAck, WriteFailureIsLoggedPerGroup) {
  test::LogCapture logs;
  IdentityDirEnv env;
  // A file where the directory should be: every write fails.
  std::filesystem::create_directories(std::filesystem::path(env.dir).parent_path());
  // The parent has to exist first, because opening a file for writing creates no directories.
  std::ofstream(env.dir) << "not a directory";
  model_transfer_credentials_notifier().try_take();
  handle_register_ack(
      Json{{"dataGatewayCert", "C"}, {"dataToken", "T"}, {"metricsScrapeToken", "m"}, {"modelTransferToken", "mt"}},
      env.dir);
  // Each names the files it could not write.
  EXPECT_EQ(logs.count({"ERROR", "failed to persist data-gateway credentials",
                        "paths=[\"" + env.dir + "/data_gateway_cert.pem\",\"" + env.dir + "/data_token\"]", "error="}),
            1u)
      << logs.text();
  EXPECT_EQ(logs.count({"ERROR", "failed to persist metrics-scrape token", "path=" + env.dir + "/metrics_scrape_token",
                        "error="}),
            1u)
      << logs.text();
  EXPECT_EQ(logs.count({"ERROR", "failed to persist model-transfer credentials",
                        "path=" + env.dir + "/model_transfer_token", "error="}),
            1u)
      << logs.text();
  // A wake-up after a failed write would send the listeners to a file that is not there.
  EXPECT_FALSE(model_transfer_credentials_notifier().try_take());
}

TEST(Dispatch, OnlyRegistrationRejectionsEndTheSession) {
  test::LogCapture logs;
  test::ContextFixture f;
  auto registry = std::make_shared<const ModuleRegistry>(std::vector<std::shared_ptr<const Module>>{});
  CommandTaskList tasks;
  // Each call gives an empty optional if the session goes on, or the reason for its end.
  auto handle = [&](const std::string& text) { return block_on(handle_controller_message(text, f.ctx, registry, tasks)); };

  EXPECT_FALSE(handle("not json").has_value());
  EXPECT_FALSE(handle(R"({"type":"controller:hello","payload":{},"timestamp":1})").has_value());
  // The command prefix is matched exactly: "cmdx" lacks the colon and "CMD:x" has the wrong case,
  // so both are passed over without a reply or a log line.
  EXPECT_FALSE(handle(R"({"type":"cmdx","payload":{},"timestamp":1})").has_value());
  EXPECT_FALSE(handle(R"({"type":"CMD:x","payload":{},"timestamp":1})").has_value());
  EXPECT_EQ(f.rx().size(), 0u);
  EXPECT_EQ(logs.text(), "");

  auto redirect = handle(R"({"type":"controller:register_rejected","payload":{"leader_addr":"10.1.2.3:9443"},"timestamp":1})");
  ASSERT_TRUE(redirect);
  EXPECT_EQ(std::get<ConnectionEnd::Redirect>(redirect->reason).url, "wss://10.1.2.3:9443/ws/worker");
  auto bad = handle(R"({"type":"controller:register_rejected","payload":{"leader_addr":"10.1.2.3:99999"},"timestamp":1})");
  // Port 99999 is above 65535, so no URL can be built from the address. The session still ends as
  // a redirect, with the placeholder in place of the URL.
  EXPECT_EQ(std::get<ConnectionEnd::Redirect>(bad->reason).url, kPlaceholderSessionUrl);
  auto pm = handle(
      R"({"type":"controller:register_rejected","payload":{"type":"protocol_mismatch","releaseBase":"https://r","buildId":"b1"},"timestamp":1})");
  const auto& mismatch = std::get<ConnectionEnd::ProtocolMismatch>(pm->reason);
  ASSERT_TRUE(mismatch.release.has_value());
  EXPECT_EQ(mismatch.release->build_id, "b1");
  EXPECT_TRUE(std::holds_alternative<ConnectionEnd::Rejected>(
      handle(R"({"type":"controller:register_rejected","payload":null,"timestamp":1})")->reason));

  // "cmd:" alone is a command nobody owns.
  EXPECT_FALSE(handle(R"({"type":"cmd:","payload":null,"timestamp":1})").has_value());
  // The command's outcome does not come back through the return value; its reply arrives on the
  // session's channel.
  auto m = block_on(f.rx().receive());
  EXPECT_EQ(m->payload.dump(), R"({"requestId":"","success":false,"error":"not implemented: cmd:"})");
}
