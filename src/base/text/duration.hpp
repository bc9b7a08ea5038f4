// Durations as operators read them in log fields and messages.
#pragma once

#include <chrono>
#include <string>

namespace gpuz {

// Whole seconds as "30s", anything finer in milliseconds ("1500ms"), truncated to
// the millisecond.
std::string duration_text(std::chrono::steady_clock::duration d);

}  // namespace gpuz
