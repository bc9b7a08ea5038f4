/*
 * Exercises the grants one node presents to fetch files from another: first the check of a signed
 * token, then the replacement of a refused grant. The token tests build payload and signature with
 * a Python helper and compare what verify_data_token returns at a fixed clock. The refresh tests
 * run the full loop: request_grant_refresh queues a message, the test drains the queue, copies the
 * requestId out of the payload and hands a reply to complete_grant_refresh, which wakes the
 * waiters. The table of pending refreshes and the id counter are shared across the process, so the
 * tests leave the table empty and compare ids only with each other.
 */
#include "fetch/peer/grant.hpp"

#include "base/text/base64.hpp"
#include "connection/dispatch.hpp"
#include "module/pending_requests.hpp"
#include "base/task.hpp"
#include "support/co_test.hpp"
#include "support/standins/file_peer.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace gpuz;
using namespace gpuz::fetch;
using namespace std::chrono_literals;

namespace {

const std::string kSecret = "shared-secret";

// `extra` is pasted in verbatim after the kind, so it has to begin with its own comma. Doubled
// braces are fmt's escape for a literal brace. The default expiry of 2000 lies 1000 ms after the
// clock value the checks use.
std::string grant_json(const std::string& source = "node-a", const std::string& dest = "node-b",
                       std::uint64_t expires = 2000, const std::string& extra = "") {
  return fmt::format(R"({{"sourceNodeId":"{}","destNodeId":"{}","kind":"models"{},"expiresAt":{}}})", source, dest,
                     extra, expires);
}

}  // namespace

// Tokens made by Python's hmac, checked at the epoch millisecond 1000 by node-a.
TEST(DataToken, ChecksInOrderAndGivesNoReason) {
  const std::string good = test::python_data_token(kSecret, grant_json());
  // A token is payload, dot, signature. Base64url has no dot in its alphabet, so the first one
  // found is the separator.
  const auto dot = good.find('.');
  const std::string p = good.substr(0, dot), sig = good.substr(dot + 1);
  const auto sig_bytes = *decode_base64url_nopad_canonical(sig);
  struct Case {
    const char* what;
    std::string token;
    bool valid;
  };
  // Each row changes one thing about a good token, so a wrong verdict points at one rule. The
  // forged payload has the right node and a late expiry (99999) under the old signature, which
  // leaves the signature as the ground for refusal. Expiry is exclusive: at clock 1000, a grant
  // expiring at 1000 is refused and one at 1001 passes. The destination must not be blank but is
  // not compared with anything, so "node-z" passes.
  const std::vector<Case> cases = {
      {"valid", good, true},
      {"three pieces", good + "." + sig, false},
      {"no dot", p + sig, false},
      {"padded signature", good + "=", false},
      {"signature of 31 bytes", p + "." + base64url_nopad(sig_bytes.substr(0, 31)), false},
      {"signature of 33 bytes", p + "." + base64url_nopad(sig_bytes + "x"), false},
      {"signature with stray trailing bits", p + "." + sig.substr(0, sig.size() - 1) + (sig.back() == 'A' ? "B" : "A"),
       false},
      {"forged payload", base64url_nopad(grant_json("node-a", "node-b", 99999)) + "." + sig, false},
      {"other secret", test::python_data_token("other", grant_json()), false},
      {"source differs in case", test::python_data_token(kSecret, grant_json("Node-A")), false},
      {"blank destination", test::python_data_token(kSecret, grant_json("node-a", "   ")), false},
      {"another destination", test::python_data_token(kSecret, grant_json("node-a", "node-z")), true},
      {"expires now", test::python_data_token(kSecret, grant_json("node-a", "node-b", 1000)), false},
      {"expires a millisecond later", test::python_data_token(kSecret, grant_json("node-a", "node-b", 1001)), true},
      {"no kind", test::python_data_token(kSecret, R"({"sourceNodeId":"node-a","destNodeId":"b","expiresAt":2000})"),
       false},
      {"repository and revision", test::python_data_token(kSecret, grant_json("node-a", "b", 2000, R"(,"hfRepo":"o/m","revision":"abc")")),
       true},
      {"extra keys", test::python_data_token(kSecret, grant_json("node-a", "b", 2000, R"(,"more":[1,2])")), true},
      {"text after the JSON", test::python_data_token(kSecret, grant_json() + " x"), false},
      {"fractional expiry",
       test::python_data_token(kSecret, R"({"sourceNodeId":"node-a","destNodeId":"b","kind":"k","expiresAt":2000.5})"),
       false},
      {"array form", test::python_data_token(kSecret, R"(["node-a","b","k",null,null,2000])"), true},
      {"repeated key",
       test::python_data_token(kSecret,
                               R"({"sourceNodeId":"node-a","sourceNodeId":"node-a","destNodeId":"b","kind":"k","expiresAt":2000})"),
       false},
  };
  for (const auto& c : cases) {
    // EXPECT keeps the loop going after a mismatch, and `what` tells which row it was.
    EXPECT_EQ(verify_data_token(c.token, kSecret, "node-a", 1000).has_value(), c.valid) << c.what;
  }
  auto g = verify_data_token(test::python_data_token(kSecret, grant_json("node-a", "b", 2000, R"(,"hfRepo":"o/m")")),
                             kSecret, "node-a", 1000);
  ASSERT_TRUE(g.has_value());
  EXPECT_EQ(g->destNodeId, "b");
  EXPECT_EQ(g->kind, "models");
  EXPECT_EQ(g->hfRepo, "o/m");
  // A key that is absent from the JSON comes back as nullopt, not as an empty string.
  EXPECT_EQ(g->revision, std::nullopt);
  EXPECT_EQ(g->expiresAt, 2000u);
}

// What the check gives holds every field of the grant's JSON in its own place: the
// repository and revision decide which files a peer is served, so either read
// into the other's place, or lost, refuses every transfer the controller granted.
TEST(DataToken, GrantHoldsEveryFieldOfItsJson) {
  struct Case {
    const char* what;
    std::string json;
    // Filled by position: source, destination, kind, repository, revision, expiry. The array form
    // of the JSON uses the same order.
    TransferGrant want;
  };
  // Within a row the text fields differ from one another, so two fields read into each other's
  // place show up. An explicit null must read the same as a missing key. The expiry
  // 18446744073709551615 is the largest 64-bit unsigned value; a detour through a double or a
  // signed integer would change it.
  const std::vector<Case> cases = {
      {"every key",
       R"({"sourceNodeId":"node-a","destNodeId":"node-b","kind":"models","hfRepo":"org/name","revision":"0123abcd","expiresAt":2000})",
       {"node-a", "node-b", "models", "org/name", "0123abcd", 2000}},
      {"keys in another order, unknown keys between",
       R"({"expiresAt":5000,"revision":"r2","x":1,"hfRepo":"o/m","kind":"registry","destNodeId":"d","sourceNodeId":"node-a"})",
       {"node-a", "d", "registry", "o/m", "r2", 5000}},
      {"array form", R"(["node-a","node-c","models","org/other","rev-3",3000])",
       {"node-a", "node-c", "models", "org/other", "rev-3", 3000}},
      {"revision without repository",
       R"({"sourceNodeId":"node-a","destNodeId":"b","kind":"models","revision":"only-rev","expiresAt":2001})",
       {"node-a", "b", "models", std::nullopt, "only-rev", 2001}},
      {"repository without revision",
       R"({"sourceNodeId":"node-a","destNodeId":"b","kind":"models","hfRepo":"only/repo","expiresAt":2002})",
       {"node-a", "b", "models", "only/repo", std::nullopt, 2002}},
      {"null repository and revision",
       R"({"sourceNodeId":"node-a","destNodeId":"b","kind":"k","hfRepo":null,"revision":null,"expiresAt":18446744073709551615})",
       {"node-a", "b", "k", std::nullopt, std::nullopt, 18446744073709551615u}},
      {"array form with nulls", R"(["node-a","e","registry",null,null,4000])",
       {"node-a", "e", "registry", std::nullopt, std::nullopt, 4000}},
  };
  for (const auto& c : cases) {
    auto g = verify_data_token(test::python_data_token(kSecret, c.json), kSecret, "node-a", 1000);
    // Fatal, because the lines below dereference the result.
    ASSERT_TRUE(g.has_value()) << c.what;
    EXPECT_EQ(g->sourceNodeId, c.want.sourceNodeId) << c.what;
    EXPECT_EQ(g->destNodeId, c.want.destNodeId) << c.what;
    EXPECT_EQ(g->kind, c.want.kind) << c.what;
    EXPECT_EQ(g->hfRepo, c.want.hfRepo) << c.what;
    EXPECT_EQ(g->revision, c.want.revision) << c.what;
    EXPECT_EQ(g->expiresAt, c.want.expiresAt) << c.what;
  }
}

namespace {

// Plays the controller's end of the outbound queue: requests are given the sender, and the test
// reads the receiver.
struct Controller {
  std::pair<OutboundSender, OutboundReceiver> q = OutboundQueue::make(16);
  // Takes what is queued now without waiting. Messages leave the queue, so an empty result later
  // means nothing was sent since the previous call.
  std::vector<WsMessage> sent() {
    std::vector<WsMessage> out;
    while (auto m = q.second.try_receive()) out.push_back(std::move(*m));
    return out;
  }
};

}  // namespace

// Two transfers refused with one grant: one request goes out, both get the new
// grant; the request carries no nodeId and only the keys the holder has.
CO_TEST(GrantRefresh, OneRequestServesEveryTransferRefusedWithTheSameGrant) {
  Controller c;
  PeerGrantHolder holder("node-a", "models", std::nullopt, std::nullopt, "old");
  std::vector<std::string> got;
  // A static function with parameters keeps its arguments in the coroutine frame, whereas a
  // lambda's captures would die with the lambda. The holder and `got` are references, so both
  // tasks are joined before the test reads the results.
  struct Refresher {
    static awaitable<void> run(PeerGrantHolder& h, OutboundSender out, std::vector<std::string>& got) {
      auto r = co_await request_grant_refresh(h, "node-7", out, "old", 5s);
      // An error is stored as text too, so a failed refresh appears in the comparison of `got`.
      got.push_back(r ? r.value() : "error: " + r.error());
    }
  };
  auto t1 = spawn("refresh 1", Refresher::run(holder, c.q.first, got));
  auto t2 = spawn("refresh 2", Refresher::run(holder, c.q.first, got));
  std::vector<WsMessage> sent;
  // The sleep suspends this coroutine so the two spawned ones can run. At most 500 waits of 5 ms,
  // about 2.5 s, stay below the 5 s refresh limit.
  for (int i = 0; i < 500 && sent.empty(); ++i) {
    co_await sleep_for(5ms);
    sent = c.sent();
  }
  CO_ASSERT_TRUE(sent.size() == 1);
  EXPECT_EQ(sent[0].type, "worker:transfer_grant_refresh_request");
  // The id travels inside the payload; the message's own request_id stays unset.
  EXPECT_EQ(sent[0].request_id, std::nullopt);
  const auto& payload = sent[0].payload;
  std::vector<std::string> keys;
  for (const auto& [k, v] : payload.items()) keys.push_back(k);
  // Compared as a list, so the order of the keys counts as well. The holder has no repository or
  // revision, and those keys are left out rather than sent as null.
  EXPECT_EQ(keys, (std::vector<std::string>{"requestId", "sourceNodeId", "kind"}));
  const std::string id = payload["requestId"];
  EXPECT_THAT(id, ::testing::MatchesRegex("node-7-grant-[0-9]+-[0-9]+"));
  complete_grant_refresh(Json{{"requestId", id}, {"grant", "new"}});
  co_await t1.join();
  co_await t2.join();
  EXPECT_EQ(got, (std::vector<std::string>{"new", "new"}));
  EXPECT_EQ(holder.read_current_grant(), "new");
  // The second task has finished by now, so an empty queue proves it joined the first request
  // instead of sending its own.
  EXPECT_TRUE(c.sent().empty());
  // A stale grant that is no longer the current one: answered at once.
  auto r = co_await request_grant_refresh(holder, "node-7", c.q.first, "old", 5s);
  CO_ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value(), "new");
  EXPECT_TRUE(c.sent().empty());
}

// One holder serves all three scenes. None of them may replace "g1": if one did, the next call
// would find its grant stale and return at once without sending a request.
CO_TEST(GrantRefresh, ErrorsTimeoutsAndMalformedReplies) {
  Controller c;
  PeerGrantHolder holder("node-a", "registry", std::string("o/m"), std::string("rev1"), "g1");
  struct Answer {
    // Fills in the id only after seeing the request, since it is unknown before then. The loop
    // gives up after 500 tries, so joining this task cannot hang.
    static awaitable<void> run(Controller& c, Json reply_without_id) {
      for (int i = 0; i < 500; ++i) {
        auto sent = c.sent();
        if (!sent.empty()) {
          reply_without_id["requestId"] = sent[0].payload["requestId"];
          complete_grant_refresh(reply_without_id);
          co_return;
        }
        co_await sleep_for(5ms);
      }
    }
  };
  {
    // Started before the request, because awaiting the request suspends the test until a reply or
    // the time limit.
    auto t = spawn("answer", Answer::run(c, Json{{"error", "source node is draining"}}));
    auto r = co_await request_grant_refresh(holder, "node-7", c.q.first, "g1", 5s);
    co_await t.join();
    CO_ASSERT_TRUE(!r.ok());
    EXPECT_EQ(r.error(), "source node is draining");
    EXPECT_EQ(holder.read_current_grant(), "g1");
  }
  {
    // Both keys: dropped by the dispatch; the requester times out.
    auto t = spawn("answer", Answer::run(c, Json{{"grant", "g2"}, {"error", "x"}}));
    // The reply arrives within a few 5 ms polls, so reaching the 300 ms limit shows that it was
    // ignored.
    auto r = co_await request_grant_refresh(holder, "node-7", c.q.first, "g1", 300ms);
    co_await t.join();
    CO_ASSERT_TRUE(!r.ok());
    EXPECT_EQ(r.error(), "controller timed out refreshing the peer grant");
    EXPECT_EQ(holder.read_current_grant(), "g1");
  }
  {
    // No reply at all; the payload carries the repository and revision.
    auto r = co_await request_grant_refresh(holder, "node-7", c.q.first, "g1", 200ms);
    CO_ASSERT_TRUE(!r.ok());
    EXPECT_EQ(r.error(), "controller timed out refreshing the peer grant");
    auto sent = c.sent();
    // Earlier scenes had their requests drained by Answer, so the one message here belongs to this
    // call.
    CO_ASSERT_TRUE(sent.size() == 1);
    std::vector<std::string> keys;
    for (const auto& [k, v] : sent[0].payload.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"requestId", "sourceNodeId", "kind", "hfRepo", "revision"}));
    // A late reply finds no entry.
    EXPECT_FALSE(grant_refresh_table().complete(sent[0].payload["requestId"], GrantRefreshReply{}));
  }
  EXPECT_EQ(grant_refresh_table().size(), 0u);
  // The default limit is the fifteen seconds the controller is given.
  EXPECT_EQ(kGrantRefreshTimeout, 15000ms);
}

TEST(GrantRefresh, RequestIdsCountFromZeroPerProcess) {
  const auto a = next_grant_request_id("node-7");
  const auto b = next_grant_request_id("node-7");
  auto seq = [](const std::string& id) { return std::stoull(id.substr(id.rfind('-') + 1)); };
  // The number after the last dash is the counter: "node-7-grant-12-3" gives 3. It is compared
  // with the previous id and not with a constant, as other tests in the process may have drawn ids
  // before.
  EXPECT_EQ(seq(b), seq(a) + 1);
  EXPECT_THAT(a, ::testing::StartsWith("node-7-grant-"));
}
