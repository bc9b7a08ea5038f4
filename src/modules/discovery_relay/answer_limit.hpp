// How many discovery answers the relay sends. An answer is about five times the
// size of the query that asks for it and goes to whatever source address the
// query names, so without a limit the relay could be used to reflect traffic at a
// third party.
#pragma once

#include "base/sync.hpp"

#include <boost/asio/ip/address.hpp>

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>

namespace gpuz::modules::discovery_relay {

struct AnswerLimits {
  // A discovering worker asks once a second per target; a few more leave room for
  // several discovery operations of one node at once.
  std::size_t per_source = 5;
  // Enough for a whole rack of nodes starting at the same moment; those refused in
  // one second ask again the next.
  std::size_t total = 256;
  Clock::duration window = std::chrono::seconds(1);
};

// What was refused during one window, reported once when the window is over.
inline constexpr std::size_t kMaxCountedSources = 1024;

struct DroppedAnswers {
  std::uint64_t dropped = 0;
  // Distinct source addresses with at least one refused query, counted up to
  // `kMaxCountedSources` (a flood from forged addresses must not grow memory).
  std::size_t sources = 0;
};

// Fixed windows: at most `per_source` answers to one address and `total` answers
// in all per window. The time is the caller's, so that tests need not wait.
class AnswerLimiter {
 public:
  explicit AnswerLimiter(AnswerLimits limits = {}) : limits_(limits) {}

  // Whether a query from `source` received at `now` gets an answer.
  bool allow(const boost::asio::ip::address& source, Clock::time_point now);
  // When the window of the last `allow` has passed and something was refused in
  // it: what, once. Also called by `allow` itself when a new window begins.
  std::optional<DroppedAnswers> take_report(Clock::time_point now);

 private:
  void roll(Clock::time_point now);

  AnswerLimits limits_;
  std::optional<Clock::time_point> window_start_;
  std::size_t answered_ = 0;
  std::map<boost::asio::ip::address, std::size_t> per_source_;  // only sources that got an answer
  std::set<boost::asio::ip::address> refused_sources_;
  std::uint64_t dropped_ = 0;
  std::optional<DroppedAnswers> pending_report_;
};

}  // namespace gpuz::modules::discovery_relay
