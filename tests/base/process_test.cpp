#include "base/process.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

using namespace gpuz;
using namespace std::chrono_literals;

TEST(Command, ChildInheritsNoDescriptorOfTheWorker) {
  // A socket made without close-on-exec (as a library might) must still not leak.
  int leaky = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(leaky, 0);
  auto r = run_command_blocking({.argv = {"sh", "-c", "ls /proc/self/fd"}});
  ::close(leaky);
  ASSERT_TRUE(r);
  // sh's own listing: 0, 1, 2 and the directory descriptor of ls itself.
  std::vector<std::string> fds;
  std::string cur;
  for (char c : r->out) {
    if (c == '\n') {
      fds.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  EXPECT_LE(fds.size(), 4u) << r->out;
  for (const auto& fd : fds) EXPECT_TRUE(fd == "0" || fd == "1" || fd == "2" || fd == "3") << r->out;
}

TEST(Command, OutputsExitCodesInputAndErrors) {
  auto ok = run_command_blocking({.argv = {"sh", "-c", "cat; echo err >&2; exit 3"}, .stdin_data = "hello"});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->out, "hello");
  EXPECT_EQ(ok->err, "err\n");
  EXPECT_EQ(ok->exit_code, 3);

  auto missing = run_command_blocking({.argv = {"/nonexistent/program"}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);

  auto env = run_command_blocking({.argv = {"sh", "-c", "printf %s \"$GPUZ_X\""}, .env = {{"GPUZ_X", "1"}}});
  ASSERT_TRUE(env);
  EXPECT_EQ(env->out, "1");
}

TEST(Command, TimeoutKillsTheWholeGroup) {
  auto t0 = std::chrono::steady_clock::now();
  auto r = run_command_blocking({.argv = {"sh", "-c", "sleep 30 & sleep 30; echo never"}, .timeout = 200ms});
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->timed_out);
  EXPECT_EQ(r->term_signal, SIGKILL);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);  // the background sleep did not hold the pipe open
}

TEST(Command, OutputOverTheCapIsDroppedAndMarked) {
  auto r = run_command_blocking({.argv = {"sh", "-c", "head -c 100000 /dev/zero"}, .output_cap = 1000});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out.size(), 1000u);
  EXPECT_TRUE(r->truncated);
  EXPECT_EQ(r->exit_code, 0);
}

TEST(Command, RunsOnTheBlockingPool) {
  auto r = block_on(run_command({.argv = {"true"}}));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->exit_code, 0);
}
