// Container output against the run's real engine: live log streams of busybox
// containers (host networking) with the real flush timing, and the one-answer
// logs and exit waits. Each test names its containers with a suffix of its own.
#include "workloads/docker_client.hpp"
#include "modules/docker.hpp"
#include "modules/docker/log_stream_rig.hpp"
#include "modules/docker/logs.hpp"
#include "support/docker/docker_engine.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

using gpuz::test::unique_suffix;

namespace gpuz::modules::docker {
namespace {

using namespace std::chrono_literals;
using test::joined_data;
using test::LogStreamRig;
using test::TestEngine;


using Cleanup = test::ContainerCleanup;
using test::engine_client;

// Starts a busybox container on host networking running `sh -c script args...`.
std::string run_sh(const TestEngine& engine, const std::string& name, const std::string& script,
                   std::vector<std::string> args = {}, std::vector<std::string> options = {}) {
  std::vector<std::string> cmd = {"run", "-d", "--network", "host", "--name", name};
  // Options go in before the image name, because docker takes everything after the image as the
  // container's command.
  cmd.insert(cmd.end(), options.begin(), options.end());
  cmd.insert(cmd.end(), {engine.image, "sh", "-c", script});
  // With sh -c the first argument after the script becomes "$0". The scripts below read their long
  // text from there, so it needs no quoting inside the script.
  cmd.insert(cmd.end(), args.begin(), args.end());
  return engine.docker_ok(cmd);
}

TEST(LogStreamRealEngine, OneLineComesAsOneChunkAboutHalfASecondLaterThenNothing) {
  GPUZ_REQUIRE_ENGINE(engine);
  const std::string name = "logs-line-" + unique_suffix();
  Cleanup cleanup{engine, {name}};
  // The long sleep keeps the container running after its only line, so the stream stays open and
  // no eof chunk can follow.
  run_sh(engine, name, "echo hello; sleep 300");
  LogStreamRig rig(engine_client(engine));
  // Taken before the start, so the measured time includes opening the stream. The 450 ms bound
  // below leaves 50 ms of slack under the half-second flush.
  const auto started = Clock::now();
  ASSERT_TRUE(rig.start(name, "s1", -1));
  auto first = rig.next_chunk(10s);
  ASSERT_TRUE(first);
  // The line waits for the half-second flush: it comes no sooner.
  EXPECT_GE(Clock::now() - started, 450ms);
  EXPECT_EQ(first->dump(), R"({"nodeId":"node-under-test","streamId":"s1","seq":0,"data":"hello\n"})");
  // Three flush intervals of silence: a timer that fires with nothing pending must send no empty
  // chunk.
  EXPECT_FALSE(rig.next_chunk(1500ms));
  EXPECT_EQ(rig.stop("s1")->dump(), R"({"stopped":true})");
}

TEST(LogStreamRealEngine, ABurstGoesOutAsEachChunkPassesTheSizeLimit) {
  GPUZ_REQUIRE_ENGINE(engine);
  const std::string name = "logs-burst-" + unique_suffix();
  Cleanup cleanup{engine, {name}};
  // 200 lines of 1024 bytes, then silence.
  run_sh(engine, name, "yes \"$0\" | head -n 200; sleep 300", {std::string(1023, 'x')});
  LogStreamRig rig(engine_client(engine));
  ASSERT_TRUE(rig.start(name, "s1", -1));
  std::vector<Json> chunks;
  std::size_t total = 0;
  // Counts bytes instead of waiting for eof, since the container sleeps on after the burst: 200
  // lines of 1024 bytes are 204800. Where the chunks are cut depends on timing, their sum does
  // not.
  while (total < 204800) {
    auto c = rig.next_chunk(10s);
    ASSERT_TRUE(c) << "received " << total << " bytes";
    total += (*c)["data"].get<std::string>().size();
    chunks.push_back(*c);
  }
  EXPECT_EQ(total, 204800u);
  // With no help from the timer, 64 lines of 1024 bytes reach 65536 exactly, so 204800 bytes make
  // three full chunks and a rest of 8192. Asking for two leaves room for one early timer flush.
  int full = 0;
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    EXPECT_EQ(chunks[i]["seq"], i);
    EXPECT_FALSE(chunks[i].contains("eof"));
    const auto size = chunks[i]["data"].get<std::string>().size();
    // A chunk is cut at the item that reaches the limit: never more than one item past it.
    EXPECT_LT(size, 65536u + 1024u);
    if (size >= 65536) ++full;
  }
  // At least two were cut by size alone (a slow engine may let the timer cut one).
  EXPECT_GE(full, 2);
  EXPECT_EQ(joined_data(chunks), [] {
    std::string s;
    for (int i = 0; i < 200; ++i) s += std::string(1023, 'x') + "\n";
    return s;
  }());
  EXPECT_FALSE(rig.next_chunk(1s));
  EXPECT_EQ(rig.stop("s1")->dump(), R"({"stopped":true})");
}

TEST(LogStreamRealEngine, AContainerThatExitsEndsTheStreamWithEofAndNoError) {
  GPUZ_REQUIRE_ENGINE(engine);
  const std::string name = "logs-exit-" + unique_suffix();
  Cleanup cleanup{engine, {name}};
  // Standard output and standard error are separate pipes, so the 0.2 s pause is what fixes the
  // order of the two lines. The last sleep is longer than a flush interval, so the end comes well
  // after the output.
  run_sh(engine, name, "echo bye; sleep 0.2; echo err-bye >&2; sleep 1");
  LogStreamRig rig(engine_client(engine));
  ASSERT_TRUE(rig.start(name, "s1", 100));
  auto chunks = rig.chunks_until_eof(15s);
  ASSERT_FALSE(chunks.empty());
  EXPECT_EQ(chunks.back()["eof"], true);
  EXPECT_FALSE(chunks.back().contains("error"));
  // Compared as joined text, because the two lines may share a chunk or come in two, and the eof
  // chunk may carry text or be empty.
  EXPECT_EQ(joined_data(chunks), "bye\nerr-bye\n");
  for (std::size_t i = 0; i < chunks.size(); ++i) EXPECT_EQ(chunks[i]["seq"], i);
  // Nobody calls stop here: the task has to remove its own entry once the output ends.
  EXPECT_TRUE(rig.table_empties());
}

TEST(LogStreamRealEngine, AMissingContainerGivesOneEofChunkWithTheEnginesError) {
  GPUZ_REQUIRE_ENGINE(engine);
  LogStreamRig rig(engine_client(engine));
  const std::string name = "no-such-container-" + unique_suffix();
  // The start succeeds even though the container does not exist. The engine is asked by the stream
  // task, so its error can only arrive later, in the eof chunk.
  ASSERT_TRUE(rig.start(name, "s1", 10));
  auto chunks = rig.chunks_until_eof(10s);
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0]["seq"], 0);
  EXPECT_EQ(chunks[0]["data"], "");
  EXPECT_EQ(chunks[0]["eof"], true);
  EXPECT_EQ(chunks[0]["error"], "No such container: " + name);
  EXPECT_TRUE(rig.table_empties());
}

TEST(LogStreamRealEngine, AfterAStopNoFurtherChunkAndAReusedIdBelongsToTheNewStream) {
  GPUZ_REQUIRE_ENGINE(engine);
  const std::string a = "logs-tick-a-" + unique_suffix(), b = "logs-tick-b-" + unique_suffix();
  Cleanup cleanup{engine, {a, b}};
  run_sh(engine, a, "while true; do echo A; sleep 0.1; done");
  run_sh(engine, b, "while true; do echo B; sleep 0.1; done");
  LogStreamRig rig(engine_client(engine));

  ASSERT_TRUE(rig.start(a, "s1", 1));
  auto first = rig.next_chunk(10s);
  ASSERT_TRUE(first);
  // A search, not an equality: at one line each 0.1 s, a half-second chunk usually holds several.
  EXPECT_NE((*first)["data"].get<std::string>().find("A\n"), std::string::npos);
  // Under the same id: the earlier stream stops before the answer.
  ASSERT_TRUE(rig.start(b, "s1", 1));
  // Throws away what the first stream had queued before it was stopped. It must follow the second
  // start directly: the new stream's first chunk is about half a second away, so its number 0 is
  // not thrown away too.
  rig.queued_chunks();
  std::vector<Json> after;
  for (int i = 0; i < 3; ++i) {
    auto c = rig.next_chunk(5s);
    ASSERT_TRUE(c);
    after.push_back(*c);
  }
  // Numbers that begin at 0 again and text without an A show that the chunks come from the second
  // stream alone.
  for (std::size_t i = 0; i < after.size(); ++i) {
    EXPECT_EQ(after[i]["seq"], i);
    EXPECT_EQ(after[i]["data"].get<std::string>().find('A'), std::string::npos) << after[i].dump();
  }
  {
    // The braces let go of the table's lock before stop and entries() below need the table.
    auto g = rig.table()->lock();
    ASSERT_EQ(g->entries.size(), 1u);
    EXPECT_FALSE(g->entries.at("s1").task.finished());
  }
  EXPECT_EQ(rig.stop("s1")->dump(), R"({"stopped":true})");
  // Chunks sent before the stop may still be queued and are dropped first. The container goes on
  // printing, so the silence after this comes from the stop and not from a lack of output.
  rig.queued_chunks();
  EXPECT_FALSE(rig.next_chunk(1500ms));
  EXPECT_EQ(rig.entries(), 0u);
}

TEST(LogStreamRealEngine, AThirtyThirdStreamIsRefusedUntilOneStops) {
  GPUZ_REQUIRE_ENGINE(engine);
  const std::string name = "logs-many-" + unique_suffix();
  Cleanup cleanup{engine, {name}};
  run_sh(engine, name, "sleep 300");
  LogStreamRig rig(engine_client(engine));
  // All 32 streams follow the same container: the limit counts streams, not containers.
  for (int i = 0; i < 32; ++i) ASSERT_TRUE(rig.start(name, "s" + std::to_string(i), 1)) << i;
  auto refused = rig.start(name, "s32", 1);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "too many log streams");
  EXPECT_EQ(rig.stop("s7")->dump(), R"({"stopped":true})");
  EXPECT_TRUE(rig.start(name, "s32", 1));
  // Back at the limit: 32, less the stopped one, plus the new one. The refused start left no entry
  // behind.
  EXPECT_EQ(rig.entries(), 32u);
  // None of them has sent anything: the container printed nothing.
  EXPECT_TRUE(rig.queued_chunks().empty());
}

TEST(LogStreamRealEngine, ACharacterCutAtTheSizeLimitArrivesWhole) {
  GPUZ_REQUIRE_ENGINE(engine);
  const std::string name = "logs-utf8-" + unique_suffix();
  Cleanup cleanup{engine, {name}};
  // One line of 30000 euro signs (90000 bytes): the engine cuts it into 16 KiB
  // pieces, and 65536 bytes end one byte into a character (so does every piece).
  // The "local" log driver keeps the cut bytes as they are.
  const std::string euro = "\xE2\x82\xAC";
  // tr removes the newlines that yes prints, which leaves one long line, and the echo after it
  // ends that line.
  run_sh(engine, name, "yes \"$0\" | head -n 30000 | tr -d '\\n'; echo; sleep 300", {euro},
         {"--log-driver", "local"});
  LogStreamRig rig(engine_client(engine));
  ASSERT_TRUE(rig.start(name, "s1", -1));
  std::vector<Json> chunks;
  std::size_t total = 0;
  while (total < 90000) {
    auto c = rig.next_chunk(10s);
    ASSERT_TRUE(c) << "received " << total << " bytes";
    total += (*c)["data"].get<std::string>().size();
    chunks.push_back(*c);
  }
  std::string expected;
  // This engine's "local" driver gives the line back without its newline.
  for (int i = 0; i < 30000; ++i) expected += euro;
  // Four pieces of 16384 bytes reach the 65536 limit exactly. Such a chunk carries 65535 bytes, or
  // 21845 whole signs, and the odd byte waits for the next chunk.
  EXPECT_GE(chunks.size(), 2u);
  EXPECT_EQ(joined_data(chunks), expected);
  // U+FFFD is what a broken character turns into, so finding one would mean that a sign was cut at
  // a boundary.
  EXPECT_EQ(joined_data(chunks).find("\xEF\xBF\xBD"), std::string::npos);
  EXPECT_EQ(rig.stop("s1")->dump(), R"({"stopped":true})");
}

TEST(LogStreamRealEngine, OutputWithAndWithoutATerminal) {
  GPUZ_REQUIRE_ENGINE(engine);
  const std::string tty = "logs-tty-" + unique_suffix(), plain = "logs-plain-" + unique_suffix();
  Cleanup cleanup{engine, {tty, plain}};
  // With -t the container writes to a terminal, which turns each "\n" into "\r\n". The engine also
  // sends such output raw, without the frames it puts around plain output.
  run_sh(engine, tty, "echo tty-line; sleep 300", {}, {"-t"});
  // The pause fixes the order of the two pipes, yet is shorter than a flush interval, so both
  // lines are expected in one chunk.
  run_sh(engine, plain, "echo plain-line; sleep 0.2; echo plain-err >&2; sleep 300");
  LogStreamRig rig(engine_client(engine));
  ASSERT_TRUE(rig.start(tty, "tty", -1));
  auto t = rig.next_chunk(10s);
  ASSERT_TRUE(t);
  EXPECT_EQ((*t)["data"], "tty-line\r\n");
  ASSERT_TRUE(rig.start(plain, "plain", -1));
  // next_chunk does not look at the stream id. This chunk is the plain stream's because the
  // terminal container's only line has already been read.
  auto p = rig.next_chunk(10s);
  ASSERT_TRUE(p);
  EXPECT_EQ((*p)["data"], "plain-line\nplain-err\n");

  Json q = Json::object({{"containerId", tty}, {"tail", 10}});
  auto logs = block_on(docker_logs_command(*rig.module, q));
  ASSERT_TRUE(logs) << logs.error().display();
  EXPECT_EQ(*logs, Json("tty-line\r\n"));
  q["containerId"] = plain;
  logs = block_on(docker_logs_command(*rig.module, q));
  ASSERT_TRUE(logs) << logs.error().display();
  EXPECT_EQ(*logs, Json("plain-line\nplain-err\n"));
}

// Runs a container that prints `lines` lines of `width` bytes (newline included)
// and waits until it has exited.
std::string printed_lines(const TestEngine& engine, const std::string& name, int lines, int width) {
  run_sh(engine, name, "yes \"$0\" | head -n " + std::to_string(lines), {std::string(width - 1, 'x')});
  // The log has to be complete before it is read, or the sizes compared below would depend on
  // timing.
  engine.docker_ok({"wait", name});
  std::string all;
  for (int i = 0; i < lines; ++i) all += std::string(width - 1, 'x') + "\n";
  return all;
}

TEST(DockerLogsRealEngine, MoreThan2MiBIsCutThereWithTheNoteAndExactly2MiBHasNone) {
  GPUZ_REQUIRE_ENGINE(engine);
  const std::string over = "logs-over-" + unique_suffix(), exact = "logs-exact-" + unique_suffix();
  Cleanup cleanup{engine, {over, exact}};
  // 3000 lines of 1000 bytes: the cap falls inside a line.
  const std::string over_text = printed_lines(engine, over, 3000, 1000);
  // 2048 lines of 1024 bytes: exactly the cap, in 2048 frames.
  const std::string exact_text = printed_lines(engine, exact, 2048, 1024);
  LogStreamRig rig(engine_client(engine));

  // The tail of 10000 exceeds the 3000 lines, so only the cap cuts. It falls at 2097152 bytes:
  // 2097 whole lines and 152 bytes of the next.
  auto r = block_on(docker_logs_command(*rig.module, Json::object({{"containerId", over}, {"tail", 10000}})));
  ASSERT_TRUE(r) << r.error().display();
  const std::string got = r->get<std::string>();
  // The note is added on top of the cap, so a cut answer is longer than the cap itself.
  ASSERT_EQ(got.size(), kLogOutputCap + kLogTruncationNote.size());
  EXPECT_EQ(got.substr(0, kLogOutputCap), over_text.substr(0, kLogOutputCap));
  EXPECT_EQ(got.substr(kLogOutputCap), kLogTruncationNote);

  r = block_on(docker_logs_command(*rig.module, Json::object({{"containerId", exact}, {"tail", 10000}})));
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->get<std::string>(), exact_text);

  r = block_on(docker_logs_command(*rig.module, Json::object({{"containerId", exact}, {"tail", 1}})));
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->get<std::string>(), std::string(1023, 'x') + "\n");

  // The values just outside the range at each end. A live stream, unlike this command, accepts a
  // tail of -1.
  for (int tail : {0, 10001}) {
    r = block_on(docker_logs_command(*rig.module, Json::object({{"containerId", exact}, {"tail", tail}})));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "bad payload: tail must be between 1 and 10000");
  }
  r = block_on(docker_logs_command(*rig.module, Json::object({{"containerId", "gone-" + over}, {"tail", 1}})));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "logs: No such container: gone-" + over);
}

TEST(DockerWaitExitRealEngine, ExitedCreatedRunningAndStoppingContainers) {
  GPUZ_REQUIRE_ENGINE(engine);
  const std::string exited = "wait-exited-" + unique_suffix(), created = "wait-created-" + unique_suffix(),
                    running = "wait-running-" + unique_suffix(), stopping = "wait-stopping-" + unique_suffix();
  Cleanup cleanup{engine, {exited, created, running, stopping}};
  run_sh(engine, exited, "exit 3");
  engine.docker_ok({"wait", exited});
  engine.docker_ok({"create", "--network", "host", "--name", created, engine.image, "true"});
  run_sh(engine, running, "sleep 300");
  LogStreamRig rig(engine_client(engine));
  const WaitExitTimings quick{100ms};
  auto wait = [&](const std::string& id, std::uint64_t timeout_ms) {
    return block_on(
        docker_wait_exit_command(*rig.module, Json::object({{"containerId", id}, {"timeoutMs", timeout_ms}}), quick));
  };
  auto r = wait(exited, 60000);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->dump(), R"({"exitCode":3})");
  // A container that was created but never started does not run out the wait: it answers at once
  // with exit code 0.
  r = wait(created, 60000);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->dump(), R"({"exitCode":0})");
  r = wait(running, 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "container " + running + " did not exit within 0ms");
  // Even with a timeout of 0 the container is inspected first, so a missing one gives the engine's
  // error and not the timeout's.
  r = wait("gone-" + running, 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "inspect_container: No such container: gone-" + running);

  // Started without waiting for its end, so the command should find it still running and has to
  // notice the exit about a second later.
  run_sh(engine, stopping, "sleep 1; exit 7");
  r = wait(stopping, 30000);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->dump(), R"({"exitCode":7})");
}

}  // namespace
}  // namespace gpuz::modules::docker
