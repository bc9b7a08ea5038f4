// A wait for something (an answer, the next piece of one) that ends early when the
// party it is for goes away: a client that hung up stops holding what it asked for.
#pragma once

#include "base/runtime.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

namespace gpuz {

// What a bare watch of the party saw.
enum class WatchSaw {
  gone,         // it went
  stopped,      // the watch was stopped: the wait it served is over
  look_closer,  // it did something that needs a closer look (it sent more)
};

// Starts a bare watch (a wait on a socket, say): calls `done` once with what it
// saw; `stop` ends it early with `stopped`.
using StartWatch = std::function<void(asio::cancellation_slot stop, std::function<void(WatchSaw)> done)>;
// The closer look: true once the party went, false when it ended otherwise (it is
// ended through cancellation when the wait it serves is over).
using LookCloser = std::function<awaitable<bool>()>;

namespace detail {

template <class T>
struct GoneRace {
  std::optional<T> value;
  std::exception_ptr error;
  asio::cancellation_signal op_stop;
  asio::cancellation_signal watch_stop;
  // Held for the whole race: a closer look may be a coroutine that reads what its
  // function object holds.
  LookCloser look_closer;
  bool op_done = false;
  bool watch_done = false;
  bool gone = false;

  void stop_op(asio::cancellation_type type) {
    if (!op_done) op_stop.emit(type);
  }
  void stop_watch(asio::cancellation_type type) {
    if (!watch_done) watch_stop.emit(type);
  }
};

}  // namespace detail

// Runs `op` unless the watch finds the party gone first: nothing then, with `op`
// ended. Both `op` and the watch have ended when this resumes; the caller's
// cancellation ends both and reaches the caller as `op`'s failure. Only `op` is a
// coroutine of its own until the party does something: a wait that ends before
// that costs one bare watch beside it. Everything runs on the caller's executor,
// which must run one handler at a time (an I/O shard's loop, or a strand).
template <class T>
awaitable<std::optional<T>> unless_gone(awaitable<T> op, StartWatch start_watch, LookCloser look_closer) {
  auto race = std::make_shared<detail::GoneRace<T>>();
  race->look_closer = std::move(look_closer);
  auto ex = co_await asio::this_coro::executor;
  auto init = [ex, race, start_watch = std::move(start_watch)](auto handler, awaitable<T> body) {
    using Handler = decltype(handler);
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) {
      slot.assign([race](asio::cancellation_type type) {
        race->stop_op(type);
        race->stop_watch(type);
      });
    }
    auto waiting = std::make_shared<std::optional<Handler>>(std::move(handler));
    auto finish = [race, waiting] {
      if (!race->op_done || !race->watch_done) return;
      // Stopping one side may end it at once, inside the other's completion, which
      // then finishes too: the waiting task resumes only the first time.
      if (!waiting->has_value()) return;
      auto h = std::move(**waiting);
      waiting->reset();
      std::move(h)();
    };
    auto watch_ended = [race, finish](bool gone) {
      race->watch_done = true;
      if (gone) {
        race->gone = true;
        race->stop_op(asio::cancellation_type::terminal);
      }
      finish();
    };
    start_watch(race->watch_stop.slot(), [ex, race, watch_ended](WatchSaw saw) {
      if (saw != WatchSaw::look_closer || race->op_done) {
        watch_ended(saw == WatchSaw::gone);
        return;
      }
      asio::co_spawn(ex, race->look_closer(),
                     asio::bind_cancellation_slot(race->watch_stop.slot(),
                                                  [watch_ended](std::exception_ptr e, bool gone) {
                                                    watch_ended(!e && gone);
                                                  }));
    });
    asio::co_spawn(ex, std::move(body),
                   asio::bind_cancellation_slot(race->op_stop.slot(), [race, finish](std::exception_ptr e, T value) {
                     race->op_done = true;
                     if (e) {
                       race->error = e;
                     } else {
                       race->value.emplace(std::move(value));
                     }
                     race->stop_watch(asio::cancellation_type::terminal);
                     finish();
                   }));
  };
  co_await asio::async_initiate<decltype(use_awaitable), void()>(std::move(init), use_awaitable, std::move(op));
  if (race->gone) co_return std::nullopt;
  if (race->error) std::rethrow_exception(race->error);
  co_return std::move(race->value);
}

}  // namespace gpuz
