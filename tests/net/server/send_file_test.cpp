#include "net/server/http_serve.hpp"
#include "base/io_shards.hpp"
#include "support/co_test.hpp"
#include "support/loopback_client.hpp"
#include "support/scoped.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <future>
#include <string>

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

using namespace gpuz;

namespace {

// Bytes that differ from one position to the next, so that a lost, repeated or
// misplaced piece shows.
std::string patterned(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 4099) & 0xff);
  return s;
}

enum class Client { ReadsAll, NeverReads, Leaves };

// A client of the listener's port on its own thread: it reads to the end, holds the
// connection without reading until `release` is set, or closes at once.
std::future<std::string> start_client(std::uint16_t port, Client how, std::shared_future<void> release) {
  return std::async(std::launch::async, [port, how, release] {
    std::string got;
    const int fd = test::connect_loopback(port);
    if (fd < 0) return got;
    if (how == Client::NeverReads) release.wait();
    if (how == Client::ReadsAll) got = test::read_to_end(fd);
    ::close(fd);
    return got;
  });
}

bool pipe_signal_blocked_here() {
  sigset_t now;
  ::pthread_sigmask(SIG_SETMASK, nullptr, &now);
  return sigismember(&now, SIGPIPE) == 1;
}

// The default action for SIGPIPE (ending the process) while a test runs, whatever
// the test runner set: a send that let the signal through would end the test.
struct DefaultPipeSignal {
  DefaultPipeSignal() { kept = ::signal(SIGPIPE, SIG_DFL); }
  ~DefaultPipeSignal() { ::signal(SIGPIPE, kept); }
  sighandler_t kept;
};

// How long a send waits for room before it gives up on its client: short where the
// client is meant to stall, since that wait is the event the row shows; far longer
// than a loaded machine keeps a reading client from its turn everywhere else.
constexpr auto kStallShown = std::chrono::milliseconds(500);
constexpr auto kStallNeverReached = std::chrono::seconds(120);

struct Row {
  const char* name;
  std::size_t file_size;
  std::uint64_t offset;
  std::uint64_t count;
  Client client;
  std::uint64_t sent;  // expected when the send succeeds
  bool fails;          // the send fails: the client stalled or went
};

}  // namespace

CO_TEST(ServerConnectionSendFile, SendsFromTheOffsetStopsAtTheFileEndAndFailsOnStallOrLeave) {
  const DefaultPipeSignal default_pipe_signal;
  const std::vector<Row> rows = {
      // More than the socket buffers hold: the send waits for room many times.
      {"whole file", 24u << 20, 0, 24u << 20, Client::ReadsAll, 24u << 20, false},
      {"from the file's offset", 100000, 1000, 5000, Client::ReadsAll, 5000, false},
      {"file ends first", 3000, 0, 10000, Client::ReadsAll, 3000, false},
      {"client takes nothing", 64u << 20, 0, 64u << 20, Client::NeverReads, 0, true},
      // A send to a client that went is a broken pipe or a reset, never a signal.
      {"client leaves", 64u << 20, 0, 64u << 20, Client::Leaves, 0, true},
  };
  test::TempDir dir;
  for (const auto& row : rows) {
    const std::string content = patterned(row.file_size);
    const auto path = dir.path / "served";
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(content.data(), static_cast<std::streamsize>(content.size()));
    const int file = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    CO_ASSERT_TRUE(file >= 0);
    CO_ASSERT_TRUE(::lseek(file, static_cast<off_t>(row.offset), SEEK_SET) == static_cast<off_t>(row.offset));

    auto listener = net::TcpServerListener::bind_any_v4(0, 4);
    CO_ASSERT_TRUE(listener.ok());
    std::promise<void> release;
    auto client = start_client(listener->port(), row.client, release.get_future().share());
    auto conn = co_await listener->accept();
    CO_ASSERT_TRUE(conn.ok());
    const auto stall_limit = row.client == Client::NeverReads ? kStallShown : kStallNeverReached;
    auto sent = co_await conn->send_file(file, row.count, stall_limit);
    if (row.client == Client::Leaves) {
      // The reset was told by the first send; every later one is a broken pipe.
      auto again = co_await conn->send_file(file, row.count, stall_limit);
      EXPECT_FALSE(again.ok()) << row.name;
    }
    // The send leaves the thread's mask as it found it: a loop thread holds the
    // signal back for good, any other thread takes it again afterwards.
    EXPECT_EQ(pipe_signal_blocked_here(), pipe_signal_held_here()) << row.name;
    conn->close();
    release.set_value();
    const std::string got = client.get();
    ::close(file);
    listener->close();

    if (row.fails) {
      EXPECT_FALSE(sent.ok()) << row.name;
      if (row.client == Client::NeverReads && !sent) {
        EXPECT_EQ(sent.error(), std::make_error_code(std::errc::timed_out)) << row.name << ": " << sent.error().message();
      }
      continue;
    }
    if (!sent) {
      ADD_FAILURE() << row.name << ": " << sent.error().message();
      co_return;
    }
    EXPECT_EQ(*sent, row.sent) << row.name;
    EXPECT_EQ(got.size(), row.sent) << row.name;
    EXPECT_TRUE(got == content.substr(row.offset, row.sent)) << row.name << ": the bytes differ from the file's";
  }
}

namespace {

// What a loop thread does with a write to a pipe nobody reads: the thread was told to
// hold SIGPIPE back for good, so the write fails with EPIPE and the process lives.
struct PipeWriteSeen {
  bool held = false;     // the thread says it holds the signal back
  bool blocked = false;  // its mask does
  int error = 0;         // what the write failed with
};

awaitable<PipeWriteSeen> write_to_a_pipe_nobody_reads() {
  PipeWriteSeen seen;
  seen.held = pipe_signal_held_here();
  seen.blocked = pipe_signal_blocked_here();
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) co_return seen;
  ::close(fds[0]);
  if (::write(fds[1], "x", 1) < 0) seen.error = errno;
  ::close(fds[1]);
  // The signal the write raised waits on this thread: taken back here.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  const timespec now{};
  (void)::sigtimedwait(&pipe, nullptr, &now);
  co_return seen;
}

}  // namespace

TEST(LoopThreadPipeSignal, SchedulerAndShardThreadsHoldItBackForGoodOtherThreadsDoNot) {
  const DefaultPipeSignal default_pipe_signal;
  EXPECT_FALSE(pipe_signal_held_here()) << "the test's own thread is no loop thread";
  EXPECT_FALSE(pipe_signal_blocked_here());
  const PipeWriteSeen on_scheduler = block_on(write_to_a_pipe_nobody_reads());
  const PipeWriteSeen on_shard = block_on(run_on_loop(next_io_shard(), write_to_a_pipe_nobody_reads()));
  for (const auto& [where, seen] : {std::pair{"scheduler", on_scheduler}, std::pair{"shard", on_shard}}) {
    EXPECT_TRUE(seen.held) << where;
    EXPECT_TRUE(seen.blocked) << where;
    EXPECT_EQ(seen.error, EPIPE) << where;
  }
}
