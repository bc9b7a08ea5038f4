/*
 * Runs one helper process and talks to it in lines: the constructor forks it with pipes on
 * standard input and output and a temporary file for standard error, request writes a line and
 * read_line collects the answer. Output that arrives beyond the current line stays in buffered_
 * for the next read_line. A value of -1 in in_ or out_ marks a closed end, and status_ holds the
 * exit status once the child was reaped.
 */
#include "support/process/interactive.hpp"

#include "support/process/process.hpp"

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace gpuz::test {

InteractiveProcess::InteractiveProcess(const std::vector<std::string>& args) {
  err_path_ = make_temp_dir() + "/err";
  int in_pipe[2], out_pipe[2];
  // Close-on-exec drops the child's spare pipe ends at exec, while the copies made by dup2 stay
  // open. A child still holding the write end of its own input would not see that input end after
  // close_input.
  if (::pipe2(in_pipe, O_CLOEXEC) || ::pipe2(out_pipe, O_CLOEXEC)) throw std::runtime_error("pipe failed");
  const ExecImage image(args);
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    int err = ::open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(in_pipe[0], 0);
    ::dup2(out_pipe[1], 1);
    ::dup2(err, 2);
    image.exec();
  }
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  in_ = in_pipe[1];
  out_ = out_pipe[0];
}

InteractiveProcess::~InteractiveProcess() {
  close_input();
  if (!wait(5000)) {
    ::kill(pid_, SIGKILL);
    wait(5000);
  }
  if (out_ >= 0) ::close(out_);
  std::string dir = err_path_.substr(0, err_path_.rfind('/'));
  ::unlink(err_path_.c_str());
  ::rmdir(dir.c_str());
}

void InteractiveProcess::close_input() {
  if (in_ >= 0) ::close(in_);
  in_ = -1;
}

std::optional<std::string> InteractiveProcess::read_line(int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    auto nl = buffered_.find('\n');
    if (nl != std::string::npos) {
      std::string line = buffered_.substr(0, nl);
      buffered_.erase(0, nl + 1);
      return line;
    }
    // Tested after the buffer, so whole lines already received are still handed out once the
    // output has ended. A last piece without a newline is not returned.
    if (out_ < 0) return std::nullopt;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{out_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    ssize_t n = ::read(out_, buf, sizeof buf);
    if (n <= 0) {
      ::close(out_);
      out_ = -1;
      continue;
    }
    buffered_.append(buf, static_cast<std::size_t>(n));
  }
}

std::string InteractiveProcess::request(const std::string& line, int timeout_ms) {
  std::string data = line + "\n";
  if (in_ < 0 || ::write(in_, data.data(), data.size()) != static_cast<ssize_t>(data.size())) {
    throw std::runtime_error("cannot write to the helper: " + err());
  }
  auto answer = read_line(timeout_ms);
  if (!answer) throw std::runtime_error("no answer from the helper to " + line + "\n" + err());
  return *answer;
}

std::optional<int> InteractiveProcess::wait(int timeout_ms) {
  // A reaped pid cannot be waited for again, so later calls answer from the stored status.
  if (status_) return status_;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
      // A death by signal is reported as 128 plus its number: SIGKILL, 9, gives 137.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::string InteractiveProcess::err() const {
  std::ifstream f(err_path_);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

}  // namespace gpuz::test
