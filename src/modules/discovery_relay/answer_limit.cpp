/*
 * Counts answers in windows that open with the first call after the previous one expired. Both
 * public calls go through `roll` first, so neither sees stale counts.
 */
#include "modules/discovery_relay/answer_limit.hpp"

namespace gpuz::modules::discovery_relay {

void AnswerLimiter::roll(Clock::time_point now) {
  if (window_start_ && now - *window_start_ < limits_.window) return;
  // An earlier report nobody took stays unless this window refused something too.
  if (dropped_ > 0) pending_report_ = DroppedAnswers{dropped_, refused_sources_.size()};
  window_start_ = now;
  answered_ = 0;
  dropped_ = 0;
  per_source_.clear();
  refused_sources_.clear();
}

bool AnswerLimiter::allow(const boost::asio::ip::address& source, Clock::time_point now) {
  roll(now);
  auto it = per_source_.find(source);
  const std::size_t from_source = it == per_source_.end() ? 0 : it->second;
  // Refusals use up no quota: a sixth query from one address leaves `answered_` at five.
  if (answered_ >= limits_.total || from_source >= limits_.per_source) {
    ++dropped_;
    if (refused_sources_.size() < kMaxCountedSources) refused_sources_.insert(source);
    return false;
  }
  ++answered_;
  // At most `total` entries: only sources that got an answer are kept.
  per_source_[source] = from_source + 1;
  return true;
}

std::optional<DroppedAnswers> AnswerLimiter::take_report(Clock::time_point now) {
  roll(now);
  return std::exchange(pending_report_, std::nullopt);
}

}  // namespace gpuz::modules::discovery_relay
