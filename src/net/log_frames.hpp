// The engine's multiplexed log framing: for a container without a terminal, each
// piece of output comes as an 8-byte header (stream 0 stdin, 1 stdout, 2 stderr;
// three zero bytes; the payload length as big-endian u32) and the payload.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace gpuz::net {

struct LogFrame {
  std::uint8_t stream = 1;
  std::string payload;
};

class LogFrameReader {
 public:
  // A frame announcing more than `frame_limit` bytes is refused: the stream is
  // not framed output (or is corrupt) and `failed()` tells why.
  explicit LogFrameReader(std::uint32_t frame_limit = 16u << 20) : limit_(frame_limit) {}

  // Adds the next bytes; gives the frames they completed, in order. After a
  // failure every further piece gives nothing.
  std::vector<LogFrame> feed(std::string_view piece);
  // Bytes of an unfinished frame at the end of the stream.
  std::size_t pending() const { return buf_.size(); }
  const std::optional<std::string>& failed() const { return failed_; }

 private:
  std::uint32_t limit_;
  std::string buf_;
  std::optional<std::string> failed_;
};

}  // namespace gpuz::net
