/*
 * Sends the process's log output to a temporary file for the lifetime of a capture and reads the
 * file back on demand. The constructor creates the file and installs a text logger on its
 * descriptor; each query opens the path anew, so it reads from the start and leaves the writing
 * descriptor's offset alone.
 */
#include "support/log_capture.hpp"

#include "base/log.hpp"

#include <cstdlib>
#include <sstream>
#include <stdexcept>

#include <fcntl.h>
#include <unistd.h>

namespace gpuz::test {

LogCapture::LogCapture(const std::string& filter) {
  char tmpl[] = "/tmp/gpuz-log-XXXXXX";
  fd_ = ::mkstemp(tmpl);
  if (fd_ < 0) throw std::runtime_error("mkstemp failed");
  path_ = tmpl;
  log::Config c;
  c.filter = *log::parse_filter(filter);
  c.format = log::Format::Text;
  log::install(std::move(c), fd_);
}

LogCapture::~LogCapture() {
  log::Config c;
  c.filter = *log::parse_filter("info");
  // Logging moves to standard error before fd_ is closed, so later lines do not go to a closed or
  // reused descriptor.
  log::install(std::move(c), 2);
  ::close(fd_);
  ::unlink(path_.c_str());
}

std::string LogCapture::text() const {
  std::string out;
  int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

std::size_t lines_with_all(const std::string& text, const std::vector<std::string>& pieces) {
  std::istringstream in(text);
  std::string line;
  std::size_t n = 0;
  while (std::getline(in, line)) {
    bool all = true;
    // With no pieces `all` stays true, so every line counts, blank ones too.
    for (const auto& p : pieces) all = all && line.find(p) != std::string::npos;
    if (all) ++n;
  }
  return n;
}

std::size_t LogCapture::count(const std::vector<std::string>& pieces) const { return lines_with_all(text(), pieces); }

}  // namespace gpuz::test
