/*
 * Forks a child that leaves the shared mount namespace, makes its mounts private and runs the
 * callback there; the text comes back through a pipe. Setup failures travel the same way, as plain
 * text, so callers tell them apart by content.
 */
#include "support/process/mount_ns.hpp"

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

namespace gpuz::test {

std::string in_private_mounts(const std::function<std::string()>& fn) {
  int pipefd[2];
  if (::pipe(pipefd) != 0) return "pipe failed";
  pid_t pid = ::fork();
  if (pid < 0) return "fork failed";
  if (pid == 0) {
    ::close(pipefd[0]);
    std::string out;
    if (::unshare(CLONE_NEWNS) != 0) {
      out = "unshare failed";
    } else if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      out = "make-private failed";
    } else {
      out = fn();
    }
    (void)!::write(pipefd[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(pipefd[1]);
  // Drained before waitpid: a child whose text exceeds the pipe's capacity would block in write
  // while the parent waited for it.
  std::string got;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(pipefd[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<std::size_t>(n));
  ::close(pipefd[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return got;
}

}  // namespace gpuz::test
