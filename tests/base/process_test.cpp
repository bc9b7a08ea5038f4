/*
 * Runs real programs, mostly through sh, and checks what run_command_blocking, run_command and
 * spawn_command hand back. The run functions give a finished result with captured output, exit
 * code or signal, and marks for timeout and truncation. The spawn function gives a child that may
 * still be running, which the caller reaps by pid through try_reap_child. A result that tests
 * false carries an error code instead, so results are asserted before their fields are read.
 */
#include "base/process.hpp"

#include <gtest/gtest.h>

#include <cstdio>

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
  // A leaked socket would be listed beside 0, 1, 2 and the directory, which makes five entries.
  EXPECT_LE(fds.size(), 4u) << r->out;
  for (const auto& fd : fds) EXPECT_TRUE(fd == "0" || fd == "1" || fd == "2" || fd == "3") << r->out;
}

TEST(Command, InheritedOutputGoesToTheWorkersOwnStreamsAndNothingElseLeaks) {
  // The worker's standard streams point at files for the length of the spawn.
  char out_path[] = "/tmp/gpuz-inherit-out-XXXXXX";
  char err_path[] = "/tmp/gpuz-inherit-err-XXXXXX";
  int out_file = ::mkstemp(out_path);
  int err_file = ::mkstemp(err_path);
  ASSERT_GE(out_file, 0);
  ASSERT_GE(err_file, 0);
  // Text still buffered from before would otherwise land in the temporary files and break the
  // exact comparison below.
  std::fflush(nullptr);
  // Neither dup nor mkstemp sets close-on-exec, so four extra inheritable descriptors are open
  // during the spawn. The child's listing must show none of them.
  int saved_out = ::dup(1), saved_err = ::dup(2);
  ::dup2(out_file, 1);
  ::dup2(err_file, 2);
  auto child = spawn_command({.argv = {"sh", "-c", "echo out; ls /proc/self/fd >&2"}, .inherit_output = true});
  ::dup2(saved_out, 1);
  ::dup2(saved_err, 2);
  for (int fd : {saved_out, saved_err, out_file, err_file}) ::close(fd);
  // Checked only after the streams are put back, so a failure message reaches the real output.
  ASSERT_TRUE(child) << child.error().message();
  EXPECT_FALSE(child->out);
  EXPECT_FALSE(child->err);
  std::optional<ProcessExitStatus> end;
  // Polls about once a millisecond, up to 5000 times. A failed result is an error, while an empty
  // optional inside a good result means the child has not ended yet.
  for (int i = 0; i < 5000 && !end; ++i) {
    auto r = try_reap_child(child->pid);
    ASSERT_TRUE(r);
    end = *r;
    if (!end) ::usleep(1000);
  }
  ASSERT_TRUE(end);
  EXPECT_EQ(exit_status_text(*end), "exit status: 0");
  // Reads the whole file and then removes it, so a path can be read only once.
  auto text = [](const char* path) {
    std::string s;
    if (std::FILE* f = std::fopen(path, "r")) {
      char buf[256];
      std::size_t n;
      while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
      std::fclose(f);
    }
    ::unlink(path);
    return s;
  };
  EXPECT_EQ(text(out_path), "out\n");
  const std::string listed = text(err_path);
  EXPECT_TRUE(listed == "0\n1\n2\n3\n" || listed == "0\n1\n2\n") << listed;
}

TEST(Command, ExitStatusesReadAsTheSystemReportsThem) {
  EXPECT_EQ(exit_status_text({true, 3, 0, false}), "exit status: 3");
  EXPECT_EQ(exit_status_text({false, 0, 9, false}), "signal: 9 (SIGKILL)");
  EXPECT_EQ(exit_status_text({false, 0, 11, true}), "signal: 11 (SIGSEGV) (core dumped)");
}

TEST(Command, OutputsExitCodesInputAndErrors) {
  // cat ends only at end of input, so the child's stdin must be closed after the five bytes.
  auto ok = run_command_blocking({.argv = {"sh", "-c", "cat; echo err >&2; exit 3"}, .stdin_data = "hello"});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->out, "hello");
  EXPECT_EQ(ok->err, "err\n");
  EXPECT_EQ(ok->exit_code, 3);

  // A program that cannot be started is an error of the call itself, not an exit code such as the
  // shell's 127.
  auto missing = run_command_blocking({.argv = {"/nonexistent/program"}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);

  auto env = run_command_blocking({.argv = {"sh", "-c", "printf %s \"$GPUZ_X\""}, .env = {{"GPUZ_X", "1"}}});
  ASSERT_TRUE(env);
  EXPECT_EQ(env->out, "1");
}

// A string that the child would receive otherwise than given (cut at a NUL, or a
// variable name holding "=" that sets another variable) is refused, and nothing
// runs: the marker file a run would create stays absent.
TEST(Command, ArgumentsAndVariablesTheChildWouldNotReceiveAsGivenAreRefused) {
  const std::string marker = ::testing::TempDir() + "/refused-command-ran";
  using namespace std::string_literals;
  struct Case {
    const char* name;
    CommandSpec spec;
  };
  const std::vector<Case> cases = {
      {"argument with a NUL", {.argv = {"sh", "-c", "touch " + marker + "\0; echo evil"s}}},
      {"program with a NUL", {.argv = {"sh\0-evil"s, "-c", "touch " + marker}}},
      {"value with a NUL", {.argv = {"sh", "-c", "touch " + marker}, .env = {{"GPUZ_X", "good\0evil"s}}}},
      {"name with a NUL", {.argv = {"sh", "-c", "touch " + marker}, .env = {{"GPUZ_X\0Y"s, "1"}}}},
      {"name holding =", {.argv = {"sh", "-c", "touch " + marker}, .env = {{"GPUZ_X=Y", "1"}}}},
      {"empty name", {.argv = {"sh", "-c", "touch " + marker}, .env = {{"", "1"}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes a marker left by an earlier run, so one found afterwards can only come from this
    // case.
    std::remove(marker.c_str());
    auto run = run_command_blocking(c.spec);
    ASSERT_FALSE(run);
    EXPECT_EQ(run.error(), std::errc::invalid_argument);
    auto spawned = spawn_command(c.spec);
    ASSERT_FALSE(spawned);
    EXPECT_EQ(spawned.error(), std::errc::invalid_argument);
    EXPECT_NE(::access(marker.c_str(), F_OK), 0);
  }
  // The same command with usable strings runs.
  auto good = run_command_blocking({.argv = {"sh", "-c", "touch " + marker}, .env = {{"GPUZ_X", "good=evil"}}});
  // Only names may not hold "=": the entry GPUZ_X=good=evil still splits at the first one.
  ASSERT_TRUE(good);
  EXPECT_EQ(good->exit_code, 0);
  EXPECT_EQ(::access(marker.c_str(), F_OK), 0);
  std::remove(marker.c_str());
}

TEST(Command, TimeoutKillsTheWholeGroup) {
  auto t0 = std::chrono::steady_clock::now();
  auto r = run_command_blocking({.argv = {"sh", "-c", "sleep 30 & sleep 30; echo never"}, .timeout = 200ms});
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->timed_out);
  // Killing sh alone would leave sleeps holding the output pipe for up to 30 s.
  EXPECT_EQ(r->term_signal, SIGKILL);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);  // the background sleep did not hold the pipe open
}

TEST(Command, OutputOverTheCapIsDroppedAndMarked) {
  auto r = run_command_blocking({.argv = {"sh", "-c", "head -c 100000 /dev/zero"}, .output_cap = 1000});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out.size(), 1000u);
  EXPECT_TRUE(r->truncated);
  // Exit code 0 shows that the output past 1000 bytes was still read: 100000 bytes overfill a
  // default Linux pipe, so head would otherwise block or fail.
  EXPECT_EQ(r->exit_code, 0);
}

TEST(Command, RunsOnTheBlockingPool) {
  auto r = block_on(run_command({.argv = {"true"}}));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->exit_code, 0);
}
