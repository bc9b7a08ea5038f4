/*
 * Reads the realtime clock and folds its seconds and nanoseconds into one millisecond count, zero
 * on failure.
 */
#include "base/clock.hpp"

#include <time.h>

namespace gpuz {

std::uint64_t epoch_millis_now() {
  struct timespec ts {};
  if (clock_gettime(CLOCK_REALTIME, &ts) != 0 || ts.tv_sec < 0) return 0;
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000u + static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u;
}

}  // namespace gpuz
