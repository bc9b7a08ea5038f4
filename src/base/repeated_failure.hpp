// Keeps a failure that repeats from filling the log: a loop that retries reports
// each failed attempt here and logs only the attempts it is told to.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace gpuz {

// How often the same failure may be logged, and the clock it is read on (tests
// hand in a shorter window or a clock of their own).
struct RepeatLogWindow {
  std::chrono::steady_clock::duration window = std::chrono::minutes(1);
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
};

class RepeatedFailureLog {
 public:
  explicit RepeatedFailureLog(RepeatLogWindow window = {});

  // One more attempt failed with `error`; reads the clock once. Gives the number
  // of attempts that failed since the last logged one, this one included, when
  // this one is to be logged: the first failure after a success (or ever), one
  // whose error differs from the last logged, or the same error once the window
  // has passed since it was last logged. Nothing while a repeat is held back.
  std::optional<std::uint64_t> failed(std::string_view error);

  // The attempt succeeded: gives how many attempts failed since the last success
  // (0: none), and the next failure is logged at once.
  std::uint64_t succeeded();

 private:
  RepeatLogWindow window_;
  std::string logged_error_;
  std::chrono::steady_clock::time_point logged_at_{};
  std::uint64_t since_logged_ = 0;
  std::uint64_t since_success_ = 0;
};

}  // namespace gpuz
