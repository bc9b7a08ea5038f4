// Running a tool as a child process and waiting for it, as the benchmarks do for
// their yardsticks and their services.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace gpuz::bench {

// Runs `args` (looked up on PATH) and gives its exit status: 127 when it could not
// start, 128 when a signal ended it. Its standard output, and its standard error
// when `discard_errors`, go to /dev/null when `discard_output`.
inline int run_child(std::vector<std::string> args, bool discard_output = true, bool discard_errors = false) {
  pid_t pid = ::fork();
  if (pid == 0) {
    if (discard_output) {
      int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
      if (discard_errors) ::dup2(null, 2);
    }
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

}  // namespace gpuz::bench
