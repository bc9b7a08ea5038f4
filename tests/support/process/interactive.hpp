// A child process driven line by line through its standard input and output, for
// helpers that keep state between requests (a relay being reconfigured, say).
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace gpuz::test {

class InteractiveProcess {
 public:
  // Runs `args` as given (no namespace of its own); standard error goes to a file.
  explicit InteractiveProcess(const std::vector<std::string>& args);
  // Closes the input, waits up to 5 s, then kills.
  ~InteractiveProcess();
  InteractiveProcess(const InteractiveProcess&) = delete;
  InteractiveProcess& operator=(const InteractiveProcess&) = delete;

  // Writes one line and reads the answer line; throws when none comes in time.
  std::string request(const std::string& line, int timeout_ms = 10000);
  // The next output line, or nothing when none came in time or the output ended.
  std::optional<std::string> read_line(int timeout_ms);
  void close_input();
  // The exit status once it ended within the time.
  std::optional<int> wait(int timeout_ms);
  std::string err() const;

 private:
  int pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string buffered_;
  std::string err_path_;
  std::optional<int> status_;
};

}  // namespace gpuz::test
