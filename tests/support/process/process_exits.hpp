// How a process that is not the test's child ended: a daemon's own child, say,
// which the daemon reaps and waitpid cannot tell the test about. The kernel's
// process-events connector reports every exit on the machine with its wait status;
// this listens to it from the moment it is made and keeps the exits of the
// processes a test named.
#pragma once

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

namespace gpuz::test {

class ProcessExits {
 public:
  struct Exit {
    int status = 0;    // the wait status, as waitpid gives it
    double t = 0;      // when the report arrived, seconds since the epoch
  };

  // Subscribes to the connector (root in the machine's first network and pid
  // namespaces). Throws std::runtime_error with the reason when it cannot.
  ProcessExits();
  ~ProcessExits();
  ProcessExits(const ProcessExits&) = delete;
  ProcessExits& operator=(const ProcessExits&) = delete;

  // From now on the exit of process `pid` (its main thread) is kept.
  void watch(int pid);
  // The exit of a watched process once it was reported, waiting up to `timeout_ms`.
  std::optional<Exit> wait_for(int pid, int timeout_ms) const;
  // Why reports may have been missed (the socket overflowed or failed); empty when none were.
  std::string trouble() const;

 private:
  void read_reports();

  int fd_ = -1;
  std::atomic<bool> stop_{false};
  mutable std::mutex m_;
  mutable std::condition_variable changed_;
  std::set<int> watched_;
  std::map<int, Exit> exits_;
  std::string trouble_;
  std::thread reader_;
};

// The exit status of a wait status, or 128 + the signal that ended the process.
int exit_code_of(int wait_status);

}  // namespace gpuz::test
