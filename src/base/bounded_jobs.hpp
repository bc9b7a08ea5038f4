// Runs numbered jobs in order with at most `limit` of them at a time: a new one
// starts whenever fewer are running. The first failure stops new starts; the jobs
// already running finish, and that first failure is the result. Dropping the
// caller aborts every job (they run in a group of the call's own).
#pragma once

#include "base/result.hpp"
#include "base/sync.hpp"
#include "base/task_group.hpp"
#include "base/with_task_group.hpp"

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <utility>

namespace gpuz {

template <class E>
awaitable<Result<void, E>> run_bounded_jobs(std::size_t count, std::size_t limit,
                                            std::function<awaitable<Result<void, E>>(std::size_t)> job) {
  using R = Result<void, E>;
  if (count == 0) co_return R();
  if (limit == 0) limit = 1;
  TaskGroup group;
  auto run = [&]() -> awaitable<R> {
    // Named references, not a structured binding: the lambdas below capture them.
    auto channel = make_channel<R>(count);
    Sender<R>& tx = channel.first;
    Receiver<R>& rx = channel.second;
    std::size_t next = 0, running = 0;
    std::optional<E> failure;
    auto start_next = [&] {
      const std::size_t i = next++;
      group.spawn("bounded job", [](std::function<awaitable<R>(std::size_t)>& f, std::size_t i,
                                    Sender<R> out) -> awaitable<void> {
        R r = co_await f(i);
        (void)out.try_send(r);  // room for every job
      }(job, i, tx));
      ++running;
    };
    while (next < count && running < limit) start_next();
    while (running > 0) {
      auto done = co_await rx.receive();
      if (!done) break;
      --running;
      if (!*done && !failure) failure = std::move(*done).error();
      if (!failure && next < count) start_next();
    }
    if (failure) co_return R(Err{std::move(*failure)});
    co_return R();
  };
  co_return co_await with_task_group(group, run());
}

}  // namespace gpuz
