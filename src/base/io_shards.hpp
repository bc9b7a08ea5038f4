// Event loops of one thread each, beside the scheduler, for connections that
// carry many short requests one after another. On the scheduler every step of
// such a connection (each read, write and timer) may be handed to another of its
// threads, waking it; a connection that stays on one loop runs its steps on the
// thread that saw them ready. A task spawned on a shard is a task like any other:
// owned by its group, aborted and joined the same way.
#pragma once

#include "base/runtime.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace gpuz {

// The executor of the next shard in turn. The shards start on first use, a
// quarter as many as the scheduler has threads (at least two), and run until the
// process ends.
asio::any_io_executor next_io_shard();

// The executor of the loop `ex` runs on (the loop's own, not a strand over it), or
// nothing when `ex` runs on the scheduler or anywhere else. Work that must stay on
// one thread stays where it is when its caller already runs on a loop.
std::optional<asio::any_io_executor> io_shard_of(const asio::any_io_executor& ex);

namespace detail {

// What the caller and the loop share for one run: the result, and the signal that
// carries the caller's cancellation to the loop. `cancel` and `finished` are only
// touched on the loop's thread, so a cancellation that arrives after the end is a
// no-op instead of a signal to a finished coroutine.
template <class T>
struct LoopRun {
  std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> value;
  asio::cancellation_signal cancel;
  bool finished = false;
};

template <class T>
awaitable<void> run_into(awaitable<T> op, std::shared_ptr<LoopRun<T>> run) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(op);
    run->value.emplace(true);
  } else {
    run->value.emplace(co_await std::move(op));
  }
}

}  // namespace detail

// Runs `op` on `loop` and resumes the caller on its own executor with the result
// (or the exception that escaped `op`). The caller's cancellation (a task's abort,
// a lost race, `with_timeout`) reaches `op` on its loop, as it reaches any awaited
// coroutine.
template <class T>
awaitable<T> run_on_loop(asio::any_io_executor loop, awaitable<T> op) {
  auto run = std::make_shared<detail::LoopRun<T>>();
  auto init = [loop, run](auto handler, awaitable<T> body) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) {
      slot.assign([loop, run](asio::cancellation_type type) {
        asio::post(loop, [run, type] {
          if (!run->finished) run->cancel.emit(type);
        });
      });
    }
    auto back = asio::get_associated_executor(handler);
    asio::co_spawn(loop, detail::run_into<T>(std::move(body), run),
                   asio::bind_cancellation_slot(
                       run->cancel.slot(), [run, back, handler = std::move(handler)](std::exception_ptr e) mutable {
                         run->finished = true;
                         asio::dispatch(back, [h = std::move(handler), e]() mutable { std::move(h)(e); });
                       }));
  };
  co_await asio::async_initiate<decltype(use_awaitable), void(std::exception_ptr)>(std::move(init), use_awaitable,
                                                                                 std::move(op));
  if constexpr (!std::is_void_v<T>) co_return std::move(*run->value);
}

}  // namespace gpuz
