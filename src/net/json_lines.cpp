/*
 * Builds lines in `partial_` across calls to feed, with `skipping_` carrying an over-long line's
 * state from piece to piece until its newline.
 */
#include "net/json_lines.hpp"

namespace gpuz::net {

namespace {

bool blank(std::string_view s) { return s.find_first_not_of(" \t\r") == std::string_view::npos; }

}  // namespace

std::vector<std::string> JsonLinesReader::feed(std::string_view piece) {
  std::vector<std::string> out;
  while (!piece.empty()) {
    const auto nl = piece.find('\n');
    const std::string_view part = piece.substr(0, nl);
    if (skipping_) {
      // The rest of an over-long line: thrown away up to its newline.
    } else if (partial_.size() + part.size() > limit_) {
      partial_.clear();
      skipping_ = true;
      ++dropped_;
    } else {
      partial_.append(part);
    }
    if (nl == std::string_view::npos) break;
    if (!skipping_) {
      if (!partial_.empty() && partial_.back() == '\r') partial_.pop_back();
      if (!blank(partial_)) out.push_back(std::move(partial_));
    }
    // Also puts the moved-from string back into a known empty state.
    partial_.clear();
    skipping_ = false;
    piece.remove_prefix(nl + 1);
  }
  return out;
}

// Empty when nothing but blanks was left or the last line was being skipped; the reader is then
// ready for another stream.
std::string JsonLinesReader::finish() {
  std::string rest;
  if (!skipping_ && !blank(partial_)) rest = std::move(partial_);
  partial_.clear();
  skipping_ = false;
  return rest;
}

}  // namespace gpuz::net
