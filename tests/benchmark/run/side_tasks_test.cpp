/*
 * Tests two tasks that run beside a benchmark: one collects the end of a harness's error stream,
 * the other watches an engine container until it stops. The stream tests feed BenchStderrTail
 * directly, then run collect_bench_stderr over a real pipe and wait for the text it returns at end
 * of stream. The watcher tests check how one inspection document is read, then poll a client
 * double and finally a real Docker engine. The watcher reports through a channel: one EngineExit
 * and then closure, or closure alone when Docker cannot be opened.
 */
#include "benchmark/run/side_tasks.hpp"

#include "support/co_test.hpp"
#include "support/docker/docker_engine.hpp"
#include "support/docker/fake_docker_client.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

using namespace gpuz;
using namespace gpuz::benchmark;
using namespace std::chrono_literals;

namespace {

// Each piece stands for one read. finish() marks the end of the stream, so a last line without a
// newline is settled before text() is read.
std::string tail_of(const std::vector<std::string>& pieces) {
  BenchStderrTail tail;
  for (const auto& p : pieces) tail.feed(p);
  tail.finish();
  return tail.text();
}

}  // namespace

TEST(BenchStderrTail, KeepsLinesWithTheirNewlineAndABoundedEnd) {
  struct Row {
    const char* name;
    std::vector<std::string> pieces;
    std::string tail;
  };
  // The split rows pin that the result depends on the bytes, not on how reads divide them. In the
  // split bad line, 0xC3 opens a two-byte character, so the line proves invalid only when the next
  // read begins with "(", which cannot continue it. Good lines after a bad one are dropped too.
  const Row rows[] = {
      {"lines, a CR before LF dropped", {"one\r\ntwo\n"}, "one\ntwo\n"},
      {"a CR elsewhere stays", {"a\rb\n\r\n"}, "a\rb\n\n"},
      {"a CR and LF in separate reads", {"one\r", "\ntwo"}, "one\ntwo\n"},
      {"no final newline still counts", {"last words"}, "last words\n"},
      {"a final CR without LF stays", {"x\r"}, "x\r\n"},
      {"a line split over reads", {"sp", "lit\n", "", "end"}, "split\nend\n"},
      {"a line that is not UTF-8 ends it", {"kept\nbad \xFF line\nlater\n"}, "kept\n"},
      {"a bad line split over reads", {"kept\nbad \xC3", "( line\nlater\n", "and more"}, "kept\n"},
      {"nothing at all", {}, ""},
  };
  for (const auto& row : rows) EXPECT_EQ(tail_of(row.pieces), row.tail) << row.name;
}

// 20000 lines of two bytes make 40000 bytes, so the tail must be cut at least once. The limit is
// checked after every feed because a tail that overshoots and shrinks later would pass a check
// made only at the end.
TEST(BenchStderrTail, TwentyThousandOneByteLinesStayBoundedAndCutToTheLast8192Bytes) {
  BenchStderrTail tail;
  std::string written;
  bool cut_seen = false;
  for (int i = 0; i < 20000; ++i) {
    const std::string line(1, static_cast<char>('a' + i % 26));
    const std::size_t before = tail.text().size();
    tail.feed(line + "\n");
    written += line + "\n";
    ASSERT_LE(tail.text().size(), kBenchStderrTailLimit);
    // Feeding otherwise only adds text, so a shorter tail is the sign of a cut. The input is all
    // one-byte characters, so no partial character has to go and the cut keeps exactly 8192 bytes.
    if (tail.text().size() < before && !cut_seen) {
      cut_seen = true;
      EXPECT_EQ(tail.text(), written.substr(written.size() - 8192)) << "right after the first cut";
    }
  }
  EXPECT_TRUE(cut_seen);
  EXPECT_TRUE(written.ends_with(tail.text()));
}

TEST(BenchStderrTail, ACharacterStraddlingTheCutIsDroppedWhole) {
  // 16383 bytes of lines, then one line that makes the tail pass 16384 with a
  // two-byte character right where the last 8192 bytes begin.
  BenchStderrTail tail;
  tail.feed(std::string(16382, 'a') + "\n");
  // This line is 2 + 8190 + 1 = 8193 bytes, so the last 8192 start at the second byte of the
  // two-byte character. Keeping that byte would leave invalid UTF-8; dropping it leaves 8191
  // bytes.
  tail.feed("\xC3\xA9" + std::string(8190, 'b') + "\n");
  EXPECT_EQ(tail.text(), std::string(8190, 'b') + "\n");
}

TEST(BenchStderrTail, AnUnendedLineCannotGrowWithoutBound) {
  BenchStderrTail tail;
  const std::string block(100000, 'z');
  for (int i = 0; i < 50; ++i) tail.feed(block);
  // Still the same line, now five million bytes long. The character, "!" and the newline take 2 +
  // 1 + 1 = 4 bytes, which leaves room for 8192 - 4 = 8188 of the z's.
  tail.feed("\xC3\xA9!\n");
  EXPECT_EQ(tail.text(), std::string(8188, 'z') + "\xC3\xA9!\n") << "the same end as the whole line gives";

  // The bad byte sits near the start of a line of over 200000 bytes, far outside any end that
  // could be kept, so validity has to be tracked as bytes arrive. No good line came before it,
  // hence the empty result.
  BenchStderrTail bad;
  bad.feed("start \xFF" + block);
  bad.feed(block);
  bad.feed("\nlater\n");
  bad.finish();
  EXPECT_EQ(bad.text(), "") << "bytes dropped from a long line are still checked";
}

CO_TEST(BenchStderrCollector, ReadsThePipeToItsEndAfterALineThatIsNotUtf8) {
  int fds[2];
  CO_ASSERT_TRUE(::pipe2(fds, O_CLOEXEC) == 0);
  UniqueFd read_end(fds[0]);
  UniqueFd write_end(fds[1]);
  auto [tx, rx] = ReplySlot<std::string>::make();
  // The lambda captures nothing and takes the descriptor and sender as parameters. Parameters are
  // moved into the coroutine frame, while captures would die with this temporary lambda as soon as
  // the statement ends.
  auto collector = spawn("collector", [](UniqueFd fd, ReplySlot<std::string>::Sender out) -> awaitable<void> {
    out.send(co_await collect_bench_stderr(std::move(fd)));
  }(std::move(read_end), std::move(tx)));
  // More than a pipe holds after the bad line: the writer only finishes when the
  // collector keeps reading.
  const std::string text = "first\nsecond\r\n\xFF\xFE\n" + std::string(300000, 'x') + "\nnever kept\n";
  // write() may accept fewer bytes than offered, so the loop advances by what was taken. The text
  // is captured by reference, which holds because the test waits for the writer to return.
  auto write_all = [fd = write_end.get(), &text] {
    std::size_t off = 0;
    while (off < text.size()) {
      const ssize_t n = ::write(fd, text.data() + off, text.size() - off);
      if (n <= 0) return false;
      off += static_cast<std::size_t>(n);
    }
    return true;
  };
  // The write can stall until the collector drains the pipe, so it goes through blocking() while
  // this coroutine is suspended.
  auto written = co_await blocking(std::move(write_all));
  EXPECT_TRUE(written);
  // A pipe reader sees end of file only once the write side is closed. Without this reset the
  // collector would keep waiting and the receive below would never complete.
  write_end.reset();
  EXPECT_EQ(co_await rx.receive(), std::optional<std::string>("first\nsecond\n"));
  co_await collector.join();
}

CO_TEST(BenchStderrCollector, PausedReadingLosesNothingBeforeOrAfterTheHarnessExits) {
  // Many small writes, as a harness printing line by line makes them.
  std::string text;
  // The text comes to 158890 bytes. That fits in the 1 MiB pipe set below, so the writer can
  // finish even while the collector pauses, but it is far more than the tail keeps, so cuts happen
  // as well.
  for (int i = 0; i < 4000; ++i) text += fmt::format("line {} of the harness's error stream\n", i);
  // The reference result comes from one single feed. The collector sees the same bytes in other
  // portions and must still arrive at the same tail.
  const std::string expected = tail_of({text});
  // Whether the harness's exit (the pace end closing) comes halfway or never.
  for (const bool exit_halfway : {false, true}) {
    int fds[2];
    CO_ASSERT_TRUE(::pipe2(fds, O_CLOEXEC) == 0);
    UniqueFd read_end(fds[0]);
    UniqueFd write_end(fds[1]);
    // Large enough that the collector pauses between reads.
    CO_ASSERT_TRUE(::fcntl(write_end.get(), F_SETPIPE_SZ, 1 << 20) >= (1 << 20));
    auto [pace_tx, pace_rx] = BenchOutputPaceEnd::make();
    auto [tx, rx] = ReplySlot<std::string>::make();
    auto collector = spawn("collector", [](UniqueFd fd, ReplySlot<std::string>::Sender out,
                                           BenchOutputPaceEnd::Receiver pace) -> awaitable<void> {
      out.send(co_await collect_bench_stderr(std::move(fd), std::move(pace)));
    }(std::move(read_end), std::move(tx), std::move(pace_rx)));
    // With exit_halfway false, pace_tx stays open until the iteration ends, after the join, so the
    // end of the pipe alone must bring the collector to finish.
    auto write_lines = [fd = write_end.get(), &text, &pace_tx, exit_halfway] {
      std::size_t off = 0;
      bool halfway = false;
      while (off < text.size()) {
        // The text ends with a newline, so find() succeeds on each pass and end lies just past the
        // current line.
        const std::size_t end = text.find('\n', off) + 1;
        if (::write(fd, text.data() + off, end - off) != static_cast<ssize_t>(end - off)) return false;
        off = end;
        if (exit_halfway && !halfway && off >= text.size() / 2) {
          halfway = true;
          pace_tx.close();
        }
      }
      return true;
    };
    auto written = co_await blocking(std::ref(write_lines));
    EXPECT_TRUE(written);
    write_end.reset();
    // A collector left in a pause after the stream ended never gives its tail.
    auto tail = co_await rx.receive_until(Clock::now() + std::chrono::seconds(60));
    // An empty result means the 60 seconds ran out, so a stuck collector fails the test here
    // instead of hanging it.
    CO_ASSERT_TRUE(tail.has_value());
    EXPECT_EQ(*tail, expected) << "exit halfway: " << exit_halfway;
    co_await collector.join();
  }
}

TEST(BenchEngineWatch, ReadsTheStateOfAnInspection) {
  struct Row {
    const char* inspection;
    std::optional<EngineExit> exit;
  };
  // Only a State object that does not say Running is true counts as an exit; a missing or null
  // State tells nothing. Within an exit, a missing ExitCode gives an empty code and a missing
  // OOMKilled gives false.
  const Row rows[] = {
      {R"({"State":{"Running":true,"ExitCode":0}})", std::nullopt},
      {R"({"Id":"x"})", std::nullopt},
      {R"({"State":null})", std::nullopt},
      {R"({"State":{"Running":false,"ExitCode":3,"OOMKilled":false}})", EngineExit{3, false}},
      {R"({"State":{"Running":false,"ExitCode":137,"OOMKilled":true}})", EngineExit{137, true}},
      {R"({"State":{"ExitCode":-1}})", EngineExit{-1, false}},
      {R"({"State":{}})", EngineExit{std::nullopt, false}},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(engine_exit_of_inspection(Json::parse(row.inspection)), row.exit) << row.inspection;
  }
}

namespace {

// The watcher over the client double, inspecting every 10 ms.
TaskHandle watch_through(std::shared_ptr<test::FakeDockerClient> docker, Sender<EngineExit> tx) {
  // The opener holds its own shared pointer to the double, so the test can change the inspections
  // while the watcher polls. Both sides touch the double, which is why the tests take its mutex.
  return spawn("watch", watch_bench_engine(
                            "engine", std::move(tx),
                            [docker]() -> Result<std::shared_ptr<const DockerClient>, std::string> {
                              return std::shared_ptr<const DockerClient>(docker);
                            },
                            10ms));
}

}  // namespace

CO_TEST(BenchEngineWatch, AStateWithoutRunningIsReportedAtTheFirstInspection) {
  auto docker = std::make_shared<test::FakeDockerClient>();
  docker->inspections["engine"] = Json::parse(R"({"State":{"ExitCode":0,"OOMKilled":true}})");
  auto [tx, rx] = make_channel<EngineExit>(1);
  auto watcher = watch_through(docker, std::move(tx));
  EXPECT_EQ(co_await rx.receive(), std::optional<EngineExit>(EngineExit{0, true}));
  EXPECT_EQ(co_await rx.receive(), std::nullopt) << "one message, then the watcher ends";
  co_await watcher.join();
  std::lock_guard lk(docker->m);
  EXPECT_EQ(docker->calls, std::vector<std::string>{"inspect engine"});
}

// Goes through three phases on one watcher: an unknown container, a document without State, then a
// real exit. The final message also proves that the earlier phases left the watcher running and
// the channel open.
CO_TEST(BenchEngineWatch, FailedInspectionsAndMissingStatesAreIgnored) {
  auto docker = std::make_shared<test::FakeDockerClient>();
  auto [tx, rx] = make_channel<EngineExit>(1);
  auto watcher = watch_through(docker, std::move(tx));
  auto inspected = [&](std::size_t n) {
    std::lock_guard lk(docker->m);
    return docker->calls.size() >= n;
  };
  while (!inspected(3)) co_await sleep_for(5ms);  // the container is unknown: failures
  {
    std::lock_guard lk(docker->m);
    docker->inspections["engine"] = Json::parse(R"({"Id":"engine"})");
  }
  // The baseline is taken after the document was swapped. Waiting for three more calls from here
  // covers inspections of the new document rather than the earlier failures.
  const std::size_t seen = [&] {
    std::lock_guard lk(docker->m);
    return docker->calls.size();
  }();
  while (!inspected(seen + 3)) co_await sleep_for(5ms);
  EXPECT_EQ(rx.try_receive(), std::nullopt);
  {
    std::lock_guard lk(docker->m);
    docker->inspections["engine"] = Json::parse(R"({"State":{"Running":false,"ExitCode":2}})");
  }
  EXPECT_EQ(co_await rx.receive(), std::optional<EngineExit>(EngineExit{2, false}));
  co_await watcher.join();
}

CO_TEST(BenchEngineWatch, AnUnreachableDockerClosesTheChannelWithoutAMessage) {
  auto [tx, rx] = make_channel<EngineExit>(1);
  auto watcher = spawn("watch", watch_bench_engine("engine", std::move(tx), [] {
                         return open_docker_client("/nonexistent/gpuz-test/docker.sock");
                       }, 10ms));
  // Closure reads as an empty optional, so a receiver can tell a watcher that gave up from a
  // container that exited.
  EXPECT_EQ(co_await rx.receive(), std::nullopt);
  co_await watcher.join();
}

namespace {

// Watches `name` on the test run's engine with a short period.
TaskHandle watch_on(const test::TestEngine& engine, const std::string& id, Sender<EngineExit> tx) {
  return spawn("watch", watch_bench_engine(id, std::move(tx), [socket = engine.socket] {
                 return open_docker_client(socket);
               }, 100ms));
}

}  // namespace

TEST(BenchEngineWatchOnDocker, AContainerThatExitsIsReportedWithItsCode) {
  GPUZ_REQUIRE_ENGINE(engine);
  const std::string name = "bench-watch-exit-" + test::unique_suffix();
  test::ContainerCleanup cleanup{engine, {name}};
  // The run has no --rm, so Docker keeps the stopped container and an inspection can still read
  // its exit code.
  const std::string id =
      engine.docker_ok({"run", "-d", "--network", "host", "--name", name, engine.image, "sh", "-c", "sleep 1; exit 3"});
  // The coroutine uses the captures of a temporary lambda. That holds because block_on finishes
  // the coroutine within this same statement.
  block_on([&]() -> awaitable<void> {
    auto [tx, rx] = make_channel<EngineExit>(1);
    auto watcher = watch_on(engine, id, std::move(tx));
    std::optional<EngineExit> exit;
    EXPECT_EQ(co_await rx.receive_for(60s, exit), ReceiveWait::Message);
    EXPECT_EQ(exit, std::optional<EngineExit>(EngineExit{3, false}));
    co_await watcher.join();
  }());
}

TEST(BenchEngineWatchOnDocker, ARunningContainerIsNeverReportedAndAKilledOneIs) {
  GPUZ_REQUIRE_ENGINE(engine);
  const std::string name = "bench-watch-kill-" + test::unique_suffix();
  test::ContainerCleanup cleanup{engine, {name}};
  const std::string id =
      engine.docker_ok({"run", "-d", "--network", "host", "--name", name, engine.image, "sleep", "600"});
  block_on([&]() -> awaitable<void> {
    auto [tx, rx] = make_channel<EngineExit>(1);
    auto watcher = watch_on(engine, id, std::move(tx));
    std::optional<EngineExit> exit;
    // Several inspections of the running container pass without a word.
    EXPECT_EQ(co_await rx.receive_for(1s, exit), ReceiveWait::Deadline);
    engine.docker_ok({"kill", name});
    EXPECT_EQ(co_await rx.receive_for(60s, exit), ReceiveWait::Message);
    // docker kill sends SIGKILL by default, signal 9, and Docker reports 128 + 9 = 137. The same
    // code can come from an out-of-memory kill, so the false flag is what tells the two apart.
    EXPECT_EQ(exit, std::optional<EngineExit>(EngineExit{137, false}));
    co_await watcher.join();
  }());
}
