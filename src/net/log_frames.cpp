/*
 * Gathers bytes in `buf_` and cuts complete frames off its front; an unfinished frame stays there
 * for the next feed.
 */
#include "net/log_frames.hpp"

#include <fmt/format.h>

namespace gpuz::net {

std::vector<LogFrame> LogFrameReader::feed(std::string_view piece) {
  std::vector<LogFrame> out;
  if (failed_) return out;
  buf_.append(piece);
  std::size_t at = 0;
  while (buf_.size() - at >= 8) {
    const auto* h = reinterpret_cast<const unsigned char*>(buf_.data() + at);
    if (h[0] > 2 || h[1] != 0 || h[2] != 0 || h[3] != 0) {
      failed_ = fmt::format("not a log frame header (stream byte {})", static_cast<unsigned>(h[0]));
      break;
    }
    // Bytes 0, 0, 1, 2 give 258. Widening first keeps the shifts unsigned.
    const std::uint32_t len = (std::uint32_t{h[4]} << 24) | (std::uint32_t{h[5]} << 16) |
                              (std::uint32_t{h[6]} << 8) | std::uint32_t{h[7]};
    if (len > limit_) {
      failed_ = fmt::format("log frame of {} bytes exceeds the limit of {}", len, limit_);
      break;
    }
    // The header stays buffered too and is parsed again next time.
    if (buf_.size() - at - 8 < len) break;
    out.push_back(LogFrame{h[0], buf_.substr(at + 8, len)});
    at += 8 + len;
  }
  // Erased once per call, so the remainder is moved only once.
  buf_.erase(0, at);
  if (failed_) buf_.clear();
  return out;
}

}  // namespace gpuz::net
