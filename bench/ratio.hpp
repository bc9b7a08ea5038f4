// How every benchmark here prints a ratio: the standard's time over ours (above 1,
// ours is faster), with the aim it is held to when it has one.
#pragma once

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace gpuz::bench {

// The middle of the values (the mean of the two middle ones for an even count).
inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Prints one ratio line: "ratio <standard> / <ours> = R (aim >= A)", MISSED added
// when the aim is not met.
inline void print_ratio(const std::string& ours, const std::string& standard, double ours_seconds,
                        double standard_seconds, std::optional<double> aim = std::nullopt) {
  if (ours_seconds <= 0) return;
  const double ratio = standard_seconds / ours_seconds;
  if (aim) {
    std::printf("ratio %s / %s = %.3gx (aim >= %.3gx%s)\n", standard.c_str(), ours.c_str(), ratio, *aim,
                ratio >= *aim ? "" : ", MISSED");
  } else {
    std::printf("ratio %s / %s = %.3gx\n", standard.c_str(), ours.c_str(), ratio);
  }
}

}  // namespace gpuz::bench
