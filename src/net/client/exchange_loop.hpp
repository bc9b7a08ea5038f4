// Where a client exchange runs. On the scheduler each step of a connection (its
// write, each read, the timer) may complete on another of its threads, and every
// such hand-over wakes a sleeping thread: a reply of a few reads then costs many
// times its work. An exchange that runs on one of the one-thread loops beside the
// scheduler (base/io_shards.hpp) takes each step on the thread that saw it ready,
// from its write to its last read; its caller resumes on its own executor once it
// is over, so the caller pays two hand-overs, not one per step.
#pragma once

#include "base/io_shards.hpp"
#include "base/runtime.hpp"

#include <utility>

namespace gpuz::net {

// The loop an exchange of a caller on `caller` runs on: the caller's own when it
// already runs on a loop, else the next loop in turn.
inline asio::any_io_executor exchange_loop(const asio::any_io_executor& caller) {
  if (auto own = io_shard_of(caller)) return *own;
  return next_io_shard();
}

// Runs `op` on one loop from start to end: where the caller is when that is a loop
// (no hand-over at all), else on the next loop.
template <class T>
awaitable<T> run_on_one_thread(awaitable<T> op) {
  auto caller = co_await asio::this_coro::executor;
  if (io_shard_of(caller)) co_return co_await std::move(op);
  co_return co_await run_on_loop(next_io_shard(), std::move(op));
}

}  // namespace gpuz::net
