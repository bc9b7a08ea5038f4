// Splits a byte stream of newline-separated JSON documents (the engine's event
// stream, its progress answers) into whole lines, however the bytes were cut
// into pieces on the way.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace gpuz::net {

class JsonLinesReader {
 public:
  // A line longer than `line_limit` bytes is dropped whole (up to its newline)
  // and counted in `dropped()`, so one runaway line cannot grow the buffer.
  explicit JsonLinesReader(std::size_t line_limit = 4u << 20) : limit_(line_limit) {}

  // Adds the next piece; gives the lines it completed, without their "\n" (and
  // without a "\r" before it). Blank lines are left out.
  std::vector<std::string> feed(std::string_view piece);
  // What is left at the end of the stream: the last line when it had no newline.
  std::string finish();

  std::size_t dropped() const { return dropped_; }

 private:
  std::size_t limit_;
  std::string partial_;
  bool skipping_ = false;
  std::size_t dropped_ = 0;
};

}  // namespace gpuz::net
