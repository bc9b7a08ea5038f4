// The process's open descriptors against its limit: the soft limit raised to the
// hard one at start, and how many are open now, counted where it matters.
#pragma once

#include "base/result.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <system_error>

namespace gpuz {

using DescriptorClock = std::chrono::steady_clock;

// The soft limit on open descriptors before and after `raise_descriptor_limit`.
struct DescriptorLimit {
  std::uint64_t before = 0;
  std::uint64_t now = 0;
};

// Raises the soft limit on open descriptors to the hard one: a node started by
// hand (a soft limit of 1 024 is common) has the same room as under its service
// unit. The limits, or why they could not be read or set.
Result<DescriptorLimit, std::error_code> raise_descriptor_limit();

// The soft limit on open descriptors now (none: unlimited).
std::optional<std::uint64_t> descriptor_soft_limit();

// How many descriptors the process holds now; none when they cannot be counted
// (no descriptor left to look with, say). Costs one pass over the descriptor
// table: meant for a look now and then, not for every step of a busy loop.
std::optional<std::uint64_t> open_descriptor_count();

// Keeps what accepts connections from taking the process near its descriptor
// limit: `reserve` descriptors stay free for everything else (the controller
// link, the identity files, the engine's connections, the logs). The count of
// open descriptors is taken afresh at most every `recount_every`, and at once
// when the descriptors taken since the last count could have eaten into the
// reserve, so a listener at rest costs no pass over the table per connection.
class DescriptorReserve {
 public:
  struct Options {
    std::uint64_t reserve = 256;
    DescriptorClock::duration recount_every = std::chrono::milliseconds(100);
    std::function<std::optional<std::uint64_t>()> count = open_descriptor_count;
    std::function<std::optional<std::uint64_t>()> limit = descriptor_soft_limit;
  };
  DescriptorReserve();
  explicit DescriptorReserve(Options options);

  // Whether one more descriptor may be taken now with the reserve left free; a
  // count that cannot be taken (no descriptor left to look with) says no.
  bool room();
  // One descriptor was taken (a connection accepted).
  void took();

 private:
  Options options_;
  std::mutex m_;
  std::optional<std::uint64_t> counted_;  // at the last count
  DescriptorClock::time_point counted_at_{};
  std::uint64_t taken_since_ = 0;
};

// The reserve both listeners keep.
DescriptorReserve& listener_descriptor_reserve();

}  // namespace gpuz
