// The way an owner runs its work with its task group: the work, then the close of
// the group, whichever way the work ended.
#pragma once

#include "base/task_group.hpp"

#include <exception>
#include <optional>
#include <type_traits>

namespace gpuz {

// Runs `body`, which spawns into `group`, then closes the group however `body`
// ended, an abort of the calling task included, and then hands on what `body`
// returned or threw. This is how an owner uses its group: once the calling task is
// aborted every later `co_await` in it would fail at once, so the close cannot
// simply follow a catch. An abort that `body` took in as a result (a connect that
// reports the cancelled wait as its error, say) still ends the calling task: after
// the close it is raised as operation_aborted in place of that result.
template <class T>
awaitable<T> with_task_group(TaskGroup& group, awaitable<T> body) {
  std::exception_ptr escaped;
  std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> result;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(body);
      result.emplace(true);
    } else {
      result.emplace(co_await std::move(body));
    }
  } catch (...) {
    escaped = std::current_exception();
  }
  // Asked to stop and not taken back: the next wait would have failed.
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  const bool stop_pending = state.cancelled() != asio::cancellation_type::none;
  co_await asio::this_coro::reset_cancellation_state();
  co_await group.close();
  if (escaped) std::rethrow_exception(escaped);
  if (stop_pending) throw boost::system::system_error(asio::error::operation_aborted);
  if constexpr (!std::is_void_v<T>) co_return std::move(*result);
}

}  // namespace gpuz
