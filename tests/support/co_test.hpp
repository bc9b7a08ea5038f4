// Tests whose body is a coroutine, run to its end on the scheduler in one line:
//
//   CO_TEST(Relay, AnswersAQuery) {
//     auto r = co_await relay.handle(...);
//     CO_ASSERT_TRUE(r.ok());
//     EXPECT_EQ(...);
//   }
//
// A coroutine ends with co_return, so gtest's ASSERT_* cannot stop it: CO_ASSERT_TRUE
// records the failure and ends the body.
#pragma once

#include "base/runtime.hpp"
#include "base/task.hpp"
#include "support/eventually.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#define CO_TEST(suite, name)                                                      \
  static ::gpuz::awaitable<void> gpuz_co_test_##suite##_##name();                \
  TEST(suite, name) { ::gpuz::block_on(gpuz_co_test_##suite##_##name()); }       \
  static ::gpuz::awaitable<void> gpuz_co_test_##suite##_##name()

#define CO_ASSERT_TRUE(condition)                       \
  do {                                                  \
    if (!(condition)) {                                 \
      ADD_FAILURE() << "Expected true: " #condition;    \
      co_return;                                        \
    }                                                   \
  } while (false)

namespace gpuz::test {

// Whether a task has ended within a limit only a hang reaches.
inline bool finishes(const TaskHandle& h) {
  return eventually([&] { return h.finished(); });
}

}  // namespace gpuz::test
