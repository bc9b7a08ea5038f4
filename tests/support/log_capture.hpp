// Captures the log lines a test provokes (text format, every level).
#pragma once

#include <string>
#include <vector>

namespace gpuz::test {

// Lines of `text` that contain every one of the given pieces.
std::size_t lines_with_all(const std::string& text, const std::vector<std::string>& pieces);

class LogCapture {
 public:
  explicit LogCapture(const std::string& filter = "trace");
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::string text() const;
  // Lines that contain every one of the given pieces.
  std::size_t count(const std::vector<std::string>& pieces) const;

 private:
  int fd_ = -1;
  std::string path_;
};

}  // namespace gpuz::test
