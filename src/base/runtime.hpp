// The async runtime: one multi-threaded scheduler and a separate blocking pool.
//
// Every coroutine of the program runs on the scheduler; anything that may block
// (hashing, file trees, flock, I2C, external commands) goes to the blocking pool
// through `blocking(fn)` so that no scheduler thread ever stalls.
#pragma once

#include <boost/asio.hpp>

#include <exception>
#include <future>
#include <memory>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

namespace gpuz {

namespace asio = boost::asio;
template <class T = void>
using awaitable = asio::awaitable<T>;
using asio::use_awaitable;

// Whether a descriptor that does not block had nothing to give or take just then
// (EAGAIN, under either of its names).
inline bool would_block(const boost::system::error_code& ec) {
  return ec == asio::error::would_block || ec == asio::error::try_again;
}

// The process-wide scheduler. Its threads start on first use of `start_scheduler`
// (or `block_on`) and run until the process ends.
asio::io_context& scheduler();

// Number of scheduler threads for the "GPUZ_WORKER_THREADS" setting: its value when
// it names a positive number, else one per CPU available to the process.
unsigned scheduler_thread_count(const char* setting);
// The count a "GPUZ_WORKER_THREADS" value names: decimal digits only, 1 to 4096;
// nothing for any other value.
std::optional<unsigned> parse_thread_count(const char* setting);
inline constexpr unsigned kMaxSchedulerThreads = 4096;

// Starts the scheduler threads once with the given count (0: one per CPU); later
// calls do nothing. The process entry starts it with the configured count before
// anything else; tests start it on first use.
void start_scheduler(unsigned threads = 0);

// Holds SIGPIPE back for good on the calling thread; a thread it starts later
// inherits that. The process entry calls it before anything else, so no thread of
// the worker ends by that signal: a write to a pipe or socket whose reader went
// (a failed command's reason to a closed standard error, say) fails with EPIPE.
void hold_pipe_signal_for_good();

// Whether this thread holds SIGPIPE back for good. The threads of the scheduler's
// loops and of the I/O shards do: a write on them to a peer that went fails with
// EPIPE instead of raising a signal whose default ends the process (the processes
// the worker starts begin with an empty mask).
bool pipe_signal_held_here();

// A fresh strand on the scheduler: each task runs on its own strand, so a task's
// own steps never run concurrently while different tasks run in parallel.
asio::any_io_executor new_strand();

namespace detail {

// One job of the blocking pool.
struct BlockingJob {
  virtual ~BlockingJob() = default;
  virtual void run() = 0;
};

// Queues a job on the blocking pool; the pool grows up to its thread limit when
// every thread is busy, since its jobs may wait on file locks for a long time.
void submit_blocking(std::unique_ptr<BlockingJob> job);

template <class F, class Handler>
struct BlockingJobImpl final : BlockingJob {
  using R = std::invoke_result_t<F&>;
  // Dropped as soon as it has run, before the caller resumes: what it captured (a
  // backend, a buffer) is released by then, not at some later point on this thread.
  std::optional<F> fn;
  Handler handler;
  asio::executor_work_guard<asio::associated_executor_t<Handler, asio::any_io_executor>> work;

  BlockingJobImpl(F f, Handler h)
      : fn(std::in_place, std::move(f)),
        handler(std::move(h)),
        work(asio::get_associated_executor(handler, asio::any_io_executor(scheduler().get_executor()))) {}

  void run() override {
    std::exception_ptr error;
    if constexpr (std::is_void_v<R>) {
      try {
        (*fn)();
      } catch (...) {
        error = std::current_exception();
      }
      fn.reset();
      auto ex = work.get_executor();
      asio::dispatch(ex, [h = std::move(handler), error]() mutable { std::move(h)(error); });
    } else {
      std::optional<R> value;
      try {
        value.emplace((*fn)());
      } catch (...) {
        error = std::current_exception();
      }
      fn.reset();
      auto ex = work.get_executor();
      asio::dispatch(ex, [h = std::move(handler), error, v = std::move(value)]() mutable {
        std::move(h)(error, std::move(v));
      });
    }
    work.reset();
  }
};

}  // namespace detail

// Runs `fn` on the blocking pool and resumes the awaiting coroutine on its own
// executor with the result (or the exception that `fn` threw).
//
// g++ 12 destroys a lambda temporary that captures by value twice when it stands
// inside a co_await expression. Name such a lambda first and move it in:
//   auto job = [p] { ... };  co_await blocking(std::move(job));
// Lambdas that capture only by reference are not affected; scripts/check-structure
// refuses the by-copy form.
template <class F>
awaitable<std::invoke_result_t<F&>> blocking(F fn) {
  using R = std::invoke_result_t<F&>;
  auto init = [](auto handler, F f) {
    using H = std::decay_t<decltype(handler)>;
    detail::submit_blocking(std::make_unique<detail::BlockingJobImpl<F, H>>(std::move(f), std::move(handler)));
  };
  if constexpr (std::is_void_v<R>) {
    co_await asio::async_initiate<decltype(use_awaitable), void(std::exception_ptr)>(init, use_awaitable,
                                                                                    std::move(fn));
  } else {
    auto value = co_await asio::async_initiate<decltype(use_awaitable), void(std::exception_ptr, std::optional<R>)>(
        init, use_awaitable, std::move(fn));
    co_return std::move(*value);
  }
}

// Starts a dedicated operating-system thread with the given name (at most 15
// bytes are kept) for work that lives as long as the process and only blocks in a
// foreign library, outside the scheduler and the blocking pool. Returns the system's
// text when the thread cannot be created.
std::optional<std::string> start_process_thread(std::string name, std::function<void()> body);

// Runs a coroutine to completion on the scheduler and waits for it on the calling
// (non-scheduler) thread. The process entry and the tests use it. The result type
// need not be default-constructible (a Result, say).
template <class T>
T block_on(awaitable<T> main) {
  start_scheduler();
  if constexpr (std::is_void_v<T>) {
    std::promise<void> done;
    auto fut = done.get_future();
    asio::co_spawn(new_strand(), std::move(main), [&done](std::exception_ptr e) {
      if (e) {
        done.set_exception(e);
      } else {
        done.set_value();
      }
    });
    fut.get();
  } else {
    std::optional<T> out;
    block_on([](awaitable<T> m, std::optional<T>& o) -> awaitable<void> {
      o.emplace(co_await std::move(m));
    }(std::move(main), out));
    return std::move(*out);
  }
}

}  // namespace gpuz
