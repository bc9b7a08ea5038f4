// Live log streams without an engine: the batching rules on a clock the test
// moves by hand, the chunk event, and the stream task and its table driven
// through the client double.
#include "modules/docker/log_stream.hpp"

#include "modules/docker.hpp"
#include "support/co_test.hpp"
#include "support/docker/fake_docker_client.hpp"
#include "support/modules/module_fixture.hpp"
#include "modules/docker/log_stream_rig.hpp"

#include <gtest/gtest.h>

namespace gpuz::modules::docker {
namespace {

using namespace std::chrono_literals;
using test::ContextFixture;
using test::FakeDockerClient;

const LogStreamTimings kTimings{};
const Clock::time_point t0 = Clock::time_point() + 1000h;

TEST(LogBatching, FlushAtTheSizeLimitOrHalfASecondAfterTheLastChunk) {
  LogBatch b;
  b.last_flush = t0;
  // Nothing waiting: the timer is armed half a second from whenever it is asked.
  EXPECT_EQ(log_flush_deadline(b, t0 + 2s, kTimings), t0 + 2s + 500ms);
  b.pending = "line\n";
  // Bytes waiting: from the last chunk, not from their arrival.
  EXPECT_EQ(log_flush_deadline(b, t0 + 300ms, kTimings), t0 + 500ms);
  EXPECT_FALSE(log_chunk_due(b, t0 + 499ms, kTimings));
  EXPECT_TRUE(log_chunk_due(b, t0 + 500ms, kTimings));
  b.pending.assign(65535, 'a');
  EXPECT_FALSE(log_chunk_due(b, t0 + 1ms, kTimings));
  b.pending.push_back('a');
  EXPECT_TRUE(log_chunk_due(b, t0 + 1ms, kTimings));

  // A whole item that pushed the batch over the limit goes out whole.
  b.pending += std::string(16384, 'b');
  auto c = take_log_chunk(b, t0 + 2ms, false);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->seq, 0u);
  EXPECT_EQ(c->data.size(), 65536u + 16384u);
  EXPECT_TRUE(b.pending.empty());
  EXPECT_EQ(b.last_flush, t0 + 2ms);
  EXPECT_EQ(b.next_seq, 1u);
  // The next chunk is due half a second after this one.
  b.pending = "x";
  EXPECT_FALSE(log_chunk_due(b, t0 + 501ms, kTimings));
  EXPECT_TRUE(log_chunk_due(b, t0 + 502ms, kTimings));
  EXPECT_EQ(log_flush_deadline(b, t0 + 100ms, kTimings), t0 + 502ms);

  // The last chunk goes out even when empty, and numbers run on without gaps.
  EXPECT_EQ(take_log_chunk(b, t0 + 3ms, false)->seq, 1u);
  auto last = take_log_chunk(b, t0 + 4ms, true);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->seq, 2u);
  EXPECT_EQ(last->data, "");
}

TEST(LogBatching, ACharacterCutByAChunkBoundaryArrivesWhole) {
  struct Case {
    const char* name;
    std::string first;        // gathered for the first chunk
    std::string first_data;   // what it carries
    std::string second;       // gathered next
    bool second_last;
    std::string second_data;
  };
  const std::string euro = "\xE2\x82\xAC";
  const std::string fffd = "\xEF\xBF\xBD";
  const std::string emoji = "\xF0\x9F\x98\x80";
  for (const auto& c : {
           Case{"three-byte cut after one", "ab\xE2", "ab", "\x82\xAC" "c", false, euro + "c"},
           Case{"three-byte cut after two", "ab\xE2\x82", "ab", "\xAC", false, euro},
           Case{"four-byte cut after three", emoji.substr(0, 3), "", emoji.substr(3), false, emoji},
           Case{"a stray continuation byte is broken now", "ab\x80", "ab" + fffd, "c", false, "c"},
           Case{"a lead byte that can start nothing", "ab\xF5", "ab" + fffd, "c", false, "c"},
           Case{"a start that the next bytes do not complete", "ab\xE2\x82", "ab", "c", false, fffd + "c"},
           Case{"a start left at the end of the stream", "ab\xE2\x82", "ab", "", true, fffd},
           Case{"a surrogate's start is no character", "ab\xED\xA0", "ab" + fffd + fffd, "c", false, "c"},
       }) {
    LogBatch b;
    b.pending = c.first;
    auto first = take_log_chunk(b, t0, false);
    if (c.first_data.empty()) {
      // Only the start of a character: no chunk, no number used, timer re-armed.
      EXPECT_FALSE(first) << c.name;
      EXPECT_EQ(b.next_seq, 0u) << c.name;
      EXPECT_EQ(b.last_flush, t0) << c.name;
    } else {
      ASSERT_TRUE(first) << c.name;
      EXPECT_EQ(first->data, c.first_data) << c.name;
    }
    b.pending = c.second;
    auto second = take_log_chunk(b, t0 + 1s, c.second_last);
    ASSERT_TRUE(second) << c.name;
    EXPECT_EQ(second->data, c.second_data) << c.name;
    EXPECT_TRUE(b.carry.empty()) << c.name;
  }
}

TEST(LogChunkEvent, KeysInOrderEofAndErrorOnlyWhenTheyApply) {
  test::LogStreamRig rig(nullptr);
  emit_log_chunk(*rig.f.ctx, "s1", LogChunk{0, "out"}, false, std::nullopt);
  emit_log_chunk(*rig.f.ctx, "s1", LogChunk{1, ""}, true, std::nullopt);
  emit_log_chunk(*rig.f.ctx, "s1", LogChunk{2, "x"}, true, std::string("broken pipe"));
  auto got = rig.queued_chunks();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].dump(), R"({"nodeId":"node-under-test","streamId":"s1","seq":0,"data":"out"})");
  EXPECT_EQ(got[1].dump(), R"({"nodeId":"node-under-test","streamId":"s1","seq":1,"data":"","eof":true})");
  EXPECT_EQ(got[2].dump(),
            R"({"nodeId":"node-under-test","streamId":"s1","seq":2,"data":"x","eof":true,"error":"broken pipe"})");
}

// A module over the client double, with a short flush interval.
struct StreamFixture : test::LogStreamRig {
  std::shared_ptr<FakeDockerClient> engine;
  explicit StreamFixture(std::shared_ptr<FakeDockerClient> e = std::make_shared<FakeDockerClient>())
      : LogStreamRig(e, LogStreamTimings{50ms, 65536}), engine(std::move(e)) {}
};

TEST(LogStreamTask, OutputThenEndGivesTheOutputAndAnEofChunkAndFreesTheEntry) {
  StreamFixture s;
  s.engine->log_scripts["c1"] = {std::string("one\n"), std::string("two\n")};
  auto r = s.start("c1", "s1", -1);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->dump(), R"({"started":true})");
  auto chunks = s.chunks_until_eof();
  ASSERT_FALSE(chunks.empty());
  std::string all;
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    EXPECT_EQ(chunks[i]["seq"], i);
    EXPECT_EQ(chunks[i]["streamId"], "s1");
    EXPECT_FALSE(chunks[i].contains("error"));
    all += chunks[i]["data"].get<std::string>();
  }
  EXPECT_EQ(all, "one\ntwo\n");
  EXPECT_TRUE(chunks.back()["eof"].get<bool>());
  EXPECT_TRUE(s.table_empties());
  // Followed, both streams, the tail as a signed decimal.
  EXPECT_EQ(s.engine->seen(), std::vector<std::string>{"logs c1 follow=true tail=-1"});
}

TEST(LogStreamTask, AnErrorAfterOutputEndsWithThePendingOutputAndTheError) {
  StreamFixture s;
  s.engine->log_scripts["c1"] = {std::string("partial"), Result<std::string, std::string>(Err{std::string("unexpected EOF")})};
  ASSERT_TRUE(s.start("c1", "s1"));
  auto chunks = s.chunks_until_eof();
  ASSERT_FALSE(chunks.empty());
  EXPECT_EQ(chunks.back()["data"], "partial");
  EXPECT_EQ(chunks.back()["eof"], true);
  EXPECT_EQ(chunks.back()["error"], "unexpected EOF");
  EXPECT_TRUE(s.table_empties());
}

TEST(LogStreamTask, AMissingContainerGivesOneEmptyEofChunkWithTheError) {
  StreamFixture s;
  ASSERT_TRUE(s.start("nope", "s1"));
  auto chunks = s.chunks_until_eof();
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0].dump(),
            R"({"nodeId":"node-under-test","streamId":"s1","seq":0,"data":"","eof":true,"error":"No such container: nope"})");
  EXPECT_TRUE(s.table_empties());
}

TEST(LogStreamTask, ACharacterSplitAcrossTheSizeLimitArrivesWhole) {
  StreamFixture s;
  // The first item fills the chunk to the limit with the euro sign's first byte.
  s.engine->log_scripts["c1"] = {std::string(65535, 'a') + "\xE2", std::string("\x82\xAC") + "b"};
  ASSERT_TRUE(s.start("c1", "s1"));
  auto chunks = s.chunks_until_eof();
  ASSERT_GE(chunks.size(), 2u);
  EXPECT_EQ(chunks[0]["data"], std::string(65535, 'a'));
  // A slow machine may flush "b" before the end comes in a chunk of its own; the
  // sign itself is never cut between two chunks.
  std::string rest;
  bool sign_whole = false;
  for (std::size_t i = 1; i < chunks.size(); ++i) {
    const std::string data = chunks[i]["data"].get<std::string>();
    sign_whole = sign_whole || data.find("\xE2\x82\xAC") != std::string::npos;
    rest += data;
  }
  EXPECT_EQ(rest, "\xE2\x82\xAC" "b");
  EXPECT_TRUE(sign_whole);
  EXPECT_EQ(chunks.back()["eof"], true);
}

// A container writing as fast as it can while nobody drains the queue: before,
// every chunk went into the queue until it was full, and heartbeats and answers were
// dropped or waited behind 2048 chunks. Now the stream holds at most its budget in
// the queue, drops the rest early and says how much.
TEST(LogStreamTask, AFloodingStreamStaysWithinItsBudgetAndSaysWhatItDropped) {
  StreamFixture s;
  constexpr std::size_t kPiece = 65536, kPieces = 160;  // 10 MiB
  std::vector<Result<std::string, std::string>> flood;
  for (std::size_t i = 0; i < kPieces; ++i) flood.push_back(std::string(kPiece, static_cast<char>('a' + i % 26)));
  s.engine->log_scripts["c1"] = flood;
  ASSERT_TRUE(s.start("c1", "s1"));
  ASSERT_TRUE(s.table_empties());  // the whole output was read and the end offered
  // The queue stayed far from full: a heartbeat offered now is kept.
  EXPECT_LT(s.f.rx().size(), 100u);
  s.f.ctx->outbound.offer(make_event("worker:heartbeat", Json{{"nodeId", "n"}}));
  std::size_t heartbeats = 0, delivered = 0, dropped = 0;
  std::vector<Json> chunks;
  while (auto m = s.f.rx().try_receive()) {
    if (m->type == "worker:heartbeat") ++heartbeats;
    if (m->type != "worker:log_chunk") continue;
    chunks.push_back(m->payload);
    delivered += m->payload["data"].get<std::string>().size();
    dropped += m->payload.value("droppedBytes", std::uint64_t{0});
  }
  EXPECT_EQ(heartbeats, 1u);
  EXPECT_LE(delivered, kLogStreamQueuedBytes);
  EXPECT_GE(delivered, kLogStreamQueuedBytes - kPiece);
  // Nothing lost without a word: what did not go out is counted, in the end chunk.
  EXPECT_EQ(delivered + dropped, kPiece * kPieces);
  ASSERT_FALSE(chunks.empty());
  EXPECT_EQ(chunks.back()["eof"], true);
  EXPECT_EQ(chunks.back()["droppedBytes"], kPiece * kPieces - delivered);
  EXPECT_EQ(all_log_streams_budget()->in_use(), 0u);
}

TEST(LogStreamTask, DroppedBytesAreSaidByTheNextChunkThatFits) {
  test::LogStreamRig rig(nullptr);
  auto budget = std::make_shared<OutboundByteBudget>(10);
  LogBatch batch;
  batch.pending = "0123456789";
  flush_log_batch(*rig.f.ctx, "s1", batch, budget, false);
  batch.pending = "abc";  // over the budget while the first chunk waits
  flush_log_batch(*rig.f.ctx, "s1", batch, budget, false);
  auto first = rig.queued_chunks();  // the queue drained: the budget is back
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0]["data"], "0123456789");
  batch.pending = "xy";
  flush_log_batch(*rig.f.ctx, "s1", batch, budget, false);
  auto next = rig.queued_chunks();
  ASSERT_EQ(next.size(), 1u);
  EXPECT_EQ(next[0].dump(), R"({"nodeId":"node-under-test","streamId":"s1","seq":2,"data":"xy","droppedBytes":3})");
}

TEST(LogStreamTask, TheTaskEndsWhenTheSessionsQueueCloses) {
  StreamFixture s;
  s.engine->logs_stay_open = true;
  s.engine->log_scripts["c1"] = {std::string("x")};
  ASSERT_TRUE(s.start("c1", "s1"));
  auto first = s.next_chunk(2s);
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)["data"], "x");
  s.f.rx().close();
  // The next timer tick sees the closed queue; the task ends and frees its entry.
  EXPECT_TRUE(s.table_empties());
}

TEST(LogStreamTable, StopAnswersWhetherAStreamRanAndNothingFollowsIt) {
  StreamFixture s;
  s.engine->logs_stay_open = true;
  s.engine->log_scripts["c1"] = {std::string("x")};
  EXPECT_EQ(s.stop("unknown")->dump(), R"({"stopped":false})");
  ASSERT_TRUE(s.start("c1", "s1"));
  ASSERT_TRUE(s.next_chunk(2s));
  EXPECT_EQ(s.stop("s1")->dump(), R"({"stopped":true})");
  EXPECT_EQ(s.entries(), 0u);
  EXPECT_TRUE(s.chunks_until_eof(300ms).empty());
  EXPECT_EQ(s.stop("s1")->dump(), R"({"stopped":false})");
}

TEST(LogStreamTable, AReusedStreamIdStopsTheEarlierTaskAndKeepsTheNewEntry) {
  StreamFixture s;
  s.engine->logs_stay_open = true;
  s.engine->log_scripts["first"] = {};
  s.engine->log_scripts["second"] = {std::string("from the second")};
  ASSERT_TRUE(s.start("first", "s1"));
  TaskHandle first = s.table()->lock()->entries.at("s1").task;
  const auto first_token = s.table()->lock()->entries.at("s1").token;
  ASSERT_TRUE(s.start("second", "s1"));
  // The first task was stopped before the answer, and the entry is the second's.
  EXPECT_TRUE(first.finished());
  {
    auto g = s.table()->lock();
    ASSERT_EQ(g->entries.size(), 1u);
    EXPECT_NE(g->entries.at("s1").token, first_token);
    EXPECT_FALSE(g->entries.at("s1").task.finished());
  }
  auto chunk = s.next_chunk(2s);
  ASSERT_TRUE(chunk);
  EXPECT_EQ((*chunk)["data"], "from the second");
  EXPECT_EQ((*chunk)["seq"], 0);
  EXPECT_FALSE(s.next_chunk(200ms));
  EXPECT_EQ(s.stop("s1")->dump(), R"({"stopped":true})");
}

TEST(LogStreamTable, ATaskThatEndsLeavesAnotherTasksEntryUnderItsId) {
  auto table = std::make_shared<workloads::LogStreamTable>();
  table->lock()->entries["s1"] = workloads::LogStreamEntry{TaskHandle(), 7};
  ContextFixture f;
  auto engine = std::make_shared<FakeDockerClient>();  // no script: the request fails at once
  LogStreamRequest r{engine, f.ctx, "gone", "s1", 1, table, 3, LogStreamTimings{}};
  block_on(stream_container_logs(r));
  EXPECT_EQ(table->lock()->entries.at("s1").token, 7u);
  r.token = 7;
  block_on(stream_container_logs(r));
  EXPECT_TRUE(table->lock()->entries.empty());
}

TEST(LogStreamTable, At32StreamsAStartIsRefusedUntilOneStops) {
  StreamFixture s;
  s.engine->logs_stay_open = true;
  s.engine->log_scripts["c1"] = {};
  for (int i = 0; i < 32; ++i) ASSERT_TRUE(s.start("c1", "s" + std::to_string(i)));
  auto refused = s.start("c1", "s32");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "too many log streams");
  // Even under an id already running: the count decides first.
  EXPECT_FALSE(s.start("c1", "s0"));
  EXPECT_EQ(s.stop("s5")->dump(), R"({"stopped":true})");
  EXPECT_TRUE(s.start("c1", "s32"));
  EXPECT_EQ(s.entries(), 32u);
}

TEST(LogStreamTable, APoisonedTableRefusesStartsAndStopsFindNothing) {
  StreamFixture s;
  try {
    auto g = s.table()->lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  auto r = s.start("c1", "s1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "log-stream lock poisoned");
  EXPECT_EQ(s.stop("s1")->dump(), R"({"stopped":false})");
}

TEST(LogStreamTable, StartNeedsTheClientFirstAndThenAPayload) {
  auto state = std::make_shared<workloads::DockerModuleState>();
  state->process_runtime = true;
  DockerModule without(state);
  ContextFixture f;
  auto r = block_on(log_stream_start_command(without, Json::object(), *f.ctx, {}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "capability unavailable: docker");
  // Stop needs no client.
  Json p = Json::object();
  p["streamId"] = "s1";
  EXPECT_EQ(block_on(log_stream_stop_command(without, p))->dump(), R"({"stopped":false})");

  StreamFixture s;
  Json bad = Json::object();
  bad["containerId"] = "c1";
  bad["streamId"] = "s1";
  bad["tail"] = "10";
  auto refused = block_on(log_stream_start_command(*s.module, bad, *s.f.ctx, s.timings));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "bad payload: invalid type: string \"10\", expected i64");
  auto missing = block_on(log_stream_stop_command(*s.module, Json::object()));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "bad payload: missing field `streamId`");
}

}  // namespace
}  // namespace gpuz::modules::docker
