#pragma once

#include <cstdint>

namespace gpuz {

// Milliseconds since 1970-01-01T00:00:00Z from the wall clock, truncated; 0 when the
// clock reads before 1970. Every timestamp on the wire and in state files uses it.
std::uint64_t epoch_millis_now();

}  // namespace gpuz
