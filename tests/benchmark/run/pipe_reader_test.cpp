/*
 * Drives a pipe reader over real kernel pipes whose write end the test keeps, so each state is set
 * up by hand: data waiting, empty with a live writer, closed. One test follows the awaited and the
 * immediate read through these states; the other drains a prefilled pipe and then asks whether a
 * pause is due, which depends on the bytes taken since the last asking and on the pipe's capacity.
 */
#include "benchmark/run/pipe_reader.hpp"

#include "support/co_test.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>

#include <fcntl.h>
#include <unistd.h>

using namespace gpuz;
using namespace gpuz::benchmark;

namespace {

struct TestPipe {
  UniqueFd read_end;
  UniqueFd write_end;
};

// A pipe of `bytes` (0: the system's default size).
TestPipe make_pipe(int bytes) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {};
  TestPipe p{UniqueFd(fds[0]), UniqueFd(fds[1])};
  // The kernel may round the size up, and returns the capacity it set or -1, so one comparison
  // catches both a refusal and a smaller pipe.
  if (bytes > 0 && ::fcntl(p.write_end.get(), F_SETPIPE_SZ, bytes) < bytes) return {};
  return p;
}

bool write_text(const UniqueFd& fd, const std::string& text) {
  return ::write(fd.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

}  // namespace

CO_TEST(BenchPipeReader, WhatCameBeforeTheWaitIsReadAtOnceAndTheEndIsSeen) {
  auto pipe = make_pipe(0);
  CO_ASSERT_TRUE(pipe.read_end && write_text(pipe.write_end, "first\n"));
  BenchPipeReader reader(co_await asio::this_coro::executor, std::move(pipe.read_end));
  std::array<char, 64> buf;
  boost::system::error_code ec;
  // Written before the reader began to wait: a wait that only hears of new
  // writes would sit here until the writer wrote again.
  std::size_t n = co_await reader.read_when_ready(buf, ec);
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_EQ(std::string(buf.data(), n), "first\n");

  n = reader.read_now(buf, ec);
  EXPECT_EQ(ec, asio::error::would_block) << "empty, and the writer still holds it";
  EXPECT_TRUE(write_text(pipe.write_end, "second\n"));
  n = reader.read_now(buf, ec);
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_EQ(std::string(buf.data(), n), "second\n");

  // End of file needs every write end closed; this is the only one.
  pipe.write_end.reset();
  n = co_await reader.read_when_ready(buf, ec);
  EXPECT_EQ(ec, asio::error::eof);
  n = reader.read_now(buf, ec);
  EXPECT_EQ(ec, asio::error::eof);
}

TEST(BenchPipeReader, PausesOnlyWherePipeHoldsFarMoreThanWasTaken) {
  struct Row {
    const char* name;
    int pipe_bytes;
    std::size_t taken;
    bool pause;
  };
  // A quarter of 1 MiB is 262144 bytes: exactly that still pauses, one byte more does not.
  const Row rows[] = {
      {"nothing taken: the reader waits for the pipe", 1 << 20, 0, false},
      {"a little taken from a large pipe", 1 << 20, 4096, true},
      {"a quarter of a large pipe taken", 1 << 20, 256 * 1024, true},
      {"more than a quarter taken: a fast writer", 1 << 20, 256 * 1024 + 1, false},
      {"a pipe of the default size would fill", 0, 4096, false},
  };
  for (const auto& row : rows) {
    auto pipe = make_pipe(row.pipe_bytes);
    ASSERT_TRUE(pipe.read_end) << row.name << ": no pipe of " << row.pipe_bytes << " bytes";
    // Nothing reads yet and the write end blocks, so each row's bytes must fit in its pipe.
    ASSERT_TRUE(write_text(pipe.write_end, std::string(row.taken, 'x'))) << row.name;
    BenchPipeReader reader(new_strand(), std::move(pipe.read_end));
    std::array<char, 64 * 1024> buf;
    boost::system::error_code ec;
    std::size_t total = 0;
    // 262145 bytes take four full buffers and one byte before the pipe reports empty.
    for (;;) {
      total += reader.read_now(buf, ec);
      if (ec) break;
    }
    EXPECT_EQ(ec, asio::error::would_block) << row.name;
    EXPECT_EQ(total, row.taken) << row.name;
    EXPECT_EQ(reader.pause_due(), row.pause) << row.name;
    EXPECT_FALSE(reader.pause_due()) << row.name << ": what was taken counts once";
  }
}
