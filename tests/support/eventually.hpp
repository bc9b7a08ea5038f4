// Waiting for something a test cannot be told of directly: it looks again every few
// milliseconds until it holds, up to a limit that only a hang reaches, even on a
// loaded machine.
#pragma once

#include <chrono>
#include <thread>

namespace gpuz::test {

inline constexpr std::chrono::milliseconds kHangLimit = std::chrono::minutes(1);

// Whether `holds()` came true before `limit` passed.
template <class Holds>
bool eventually(Holds&& holds, std::chrono::milliseconds limit = kHangLimit,
                std::chrono::milliseconds every = std::chrono::milliseconds(5)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!holds()) {
    if (std::chrono::steady_clock::now() >= until) return holds();
    std::this_thread::sleep_for(every);
  }
  return true;
}

}  // namespace gpuz::test
