/*
 * One count restarts at each logged failure, the other only at a success, which also forgets the
 * last error.
 */
#include "base/repeated_failure.hpp"

#include <utility>

namespace gpuz {

RepeatedFailureLog::RepeatedFailureLog(RepeatLogWindow window) : window_(std::move(window)) {}

std::optional<std::uint64_t> RepeatedFailureLog::failed(std::string_view error) {
  const auto now = window_.now();
  ++since_logged_;
  ++since_success_;
  const bool first = since_success_ == 1;
  if (!first && error == logged_error_ && now - logged_at_ < window_.window) return std::nullopt;
  logged_error_ = std::string(error);
  logged_at_ = now;
  // Failures at 0, 10 and 70 seconds with a one-minute window give 1, nothing, then 2.
  return std::exchange(since_logged_, 0);
}

std::uint64_t RepeatedFailureLog::succeeded() {
  since_logged_ = 0;
  logged_error_.clear();
  return std::exchange(since_success_, 0);
}

}  // namespace gpuz
