/*
 * Formats a duration, choosing the unit after truncation to milliseconds, so 2000.4 ms reads "2s".
 */
#include "base/text/duration.hpp"

#include <fmt/format.h>

namespace gpuz {

std::string duration_text(std::chrono::steady_clock::duration d) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms % 1000 == 0 ? fmt::format("{}s", ms / 1000) : fmt::format("{}ms", ms);
}

}  // namespace gpuz
