// The harness's standard output cut into lines, however the pipe cuts it into
// reads. Each read is searched for line ends once (a line split over many reads
// costs no more than one that came whole), and an unended line is held only up
// to a limit: a longer line is malformed, so it is dropped up to its end and the
// lines after it are read as usual.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace gpuz::benchmark {

// Far above any event line a harness prints (a result with its columns and
// metrics); below what a harness that never ends its line could cost the node.
inline constexpr std::size_t kHarnessLineLimit = 4u << 20;

class HarnessOutputLines {
 public:
  explicit HarnessOutputLines(std::size_t limit = kHarnessLineLimit) : limit_(limit) {}

  // Hands every line that `bytes` ends to `on_line` (without its "\n"), in order.
  template <class F>
  void feed(std::string_view bytes, F&& on_line) {
    while (!bytes.empty()) {
      const auto nl = bytes.find('\n');
      if (nl == std::string_view::npos) {
        hold(bytes);
        return;
      }
      const std::string_view end = bytes.substr(0, nl);
      bytes.remove_prefix(nl + 1);
      if (dropping_) {
        dropping_ = false;
      } else if (held_.empty()) {
        if (end.size() <= limit_) on_line(end);
      } else if (held_.size() + end.size() <= limit_) {
        held_.append(end);
        on_line(std::string_view(held_));
        held_.clear();
      } else {
        drop();
        dropping_ = false;
      }
    }
  }

  // The output ended: a last line without "\n" still counts, unless it was too long.
  template <class F>
  void finish(F&& on_line) {
    if (!dropping_ && !held_.empty()) on_line(std::string_view(held_));
    held_.clear();
    dropping_ = false;
  }

  // Bytes of the unended line held now.
  std::size_t held() const { return held_.size(); }

 private:
  void hold(std::string_view piece) {
    if (dropping_) return;
    if (held_.size() + piece.size() > limit_) {
      drop();
      return;
    }
    held_.append(piece);
  }
  void drop() {
    dropping_ = true;
    std::string().swap(held_);  // the memory goes too
  }

  std::size_t limit_;
  std::string held_;
  bool dropping_ = false;  // inside a line that is too long, until its end
};

}  // namespace gpuz::benchmark
