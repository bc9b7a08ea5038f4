// Which threads a piece of work ran on: for the tests of code that keeps an
// exchange on one event loop.
#pragma once

#include "base/runtime.hpp"
#include "base/sync.hpp"
#include "base/task.hpp"

#include <future>
#include <thread>
#include <vector>

namespace gpuz::test {

// The thread a loop runs on.
inline std::thread::id thread_running(const asio::any_io_executor& loop) {
  std::promise<std::thread::id> id;
  asio::post(loop, [&id] { id.set_value(std::this_thread::get_id()); });
  return id.get_future().get();
}

// A few steps that each suspend: a timer, a job of the blocking pool (which resumes
// on the awaiting executor) and a yield through the executor. Records the threads
// it ran on.
inline awaitable<std::vector<std::thread::id>> threads_of_steps(int steps) {
  std::vector<std::thread::id> seen{std::this_thread::get_id()};
  for (int i = 0; i < steps; ++i) {
    co_await sleep_for(std::chrono::milliseconds(1));
    seen.push_back(std::this_thread::get_id());
    co_await blocking([] {});
    seen.push_back(std::this_thread::get_id());
    co_await asio::post(co_await asio::this_coro::executor, use_awaitable);
    seen.push_back(std::this_thread::get_id());
  }
  co_return seen;
}

}  // namespace gpuz::test
