// Waiting primitives for coroutines: notify-all, a single-permit signal, one-shot
// reply slots, a bounded queue, sleeps and timeouts. They are safe to touch from any
// thread; waiting is only possible inside a task (a coroutine on its own strand).
#pragma once

#include "base/runtime.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <atomic>
#include <chrono>
#include <deque>
#include <list>
#include <mutex>
#include <optional>
#include <variant>

namespace gpuz {

using Clock = std::chrono::steady_clock;

// Sleeps on the calling coroutine's executor; an abort of the task ends the sleep.
awaitable<void> sleep_for(Clock::duration d);

namespace detail {

// One suspended coroutine. `wake` may be called from any thread; the wake-up is
// delivered on the waiter's own strand, after it has suspended.
class Waker : public std::enable_shared_from_this<Waker> {
 public:
  explicit Waker(asio::any_io_executor ex) : timer_(std::move(ex), Clock::time_point::max()) {}
  void wake();
  // true when woken, false when the deadline passed first; throws
  // operation_aborted when the waiting task is cancelled.
  awaitable<bool> wait(std::optional<Clock::time_point> deadline);

 private:
  asio::steady_timer timer_;
  bool woken_ = false;  // touched on the waiter's strand only
};

// The waiters of one primitive, guarded by that primitive's mutex.
class WaitList {
 public:
  std::shared_ptr<Waker> add(asio::any_io_executor ex);
  void remove(const std::shared_ptr<Waker>& w);
  void wake_all();
  bool empty() const { return waiters_.empty(); }

 private:
  std::list<std::shared_ptr<Waker>> waiters_;
};

// Registers a waiter under `lk`, releases the lock while suspended, and takes it back.
// Returns false when the deadline passed. Callers re-check their condition after it.
awaitable<bool> wait_unlocked(std::unique_lock<std::mutex>& lk, WaitList& list,
                              std::optional<Clock::time_point> deadline = std::nullopt);

}  // namespace detail

// Wakes every current waiter. A waiter takes a ticket before it checks its
// condition, so a notification between the check and the wait is never missed.
class Notify {
 public:
  using Ticket = std::uint64_t;
  Ticket ticket() const;
  void notify_all();
  // Completes once a notification newer than `t` happened (at once if one already did).
  awaitable<void> wait(Ticket t);
  awaitable<void> wait() { return wait(ticket()); }

 private:
  mutable std::mutex m_;
  std::uint64_t epoch_ = 0;
  detail::WaitList waiters_;
};

// A single-permit signal: a raise while nobody waits is kept for the next wait, and
// several raises before a wait count as one.
class Signal {
 public:
  void raise();
  awaitable<void> wait();
  // Consumes a pending raise without waiting; true when there was one.
  bool try_take();
  // True while a task waits for a raise and none is pending: it has dealt with
  // every raise so far. Lets a caller step a task one raise at a time.
  bool idle_waiter() const;

 private:
  mutable std::mutex m_;
  bool permit_ = false;
  detail::WaitList waiters_;
};

// One-shot reply slot: one value from a sender to one receiver. The receiver sees
// nothing (an empty optional) when the sender side closes without sending.
template <class T>
class ReplySlot {
  struct State {
    std::mutex m;
    std::optional<T> value;
    bool closed = false;
    detail::WaitList waiters;
  };

 public:
  class Sender {
   public:
    explicit Sender(std::shared_ptr<State> s) : s_(std::move(s)) {}
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&&) noexcept = default;
    ~Sender() { close(); }
    // false when a value was already sent or the slot was closed.
    bool send(T v) {
      if (!s_) return false;
      std::lock_guard lk(s_->m);
      if (s_->closed || s_->value) return false;
      s_->value.emplace(std::move(v));
      s_->closed = true;
      s_->waiters.wake_all();
      return true;
    }
    void close() {
      if (!s_) return;
      std::lock_guard lk(s_->m);
      s_->closed = true;
      s_->waiters.wake_all();
    }

   private:
    std::shared_ptr<State> s_;
  };

  class Receiver {
   public:
    explicit Receiver(std::shared_ptr<State> s) : s_(std::move(s)) {}
    awaitable<std::optional<T>> receive() {
      std::unique_lock lk(s_->m);
      while (!s_->closed) co_await detail::wait_unlocked(lk, s_->waiters);
      std::optional<T> v = std::move(s_->value);
      s_->value.reset();
      co_return v;
    }
    // Like receive, but gives up at the deadline (the slot stays usable).
    awaitable<std::optional<T>> receive_until(Clock::time_point deadline) {
      std::unique_lock lk(s_->m);
      while (!s_->closed) {
        if (!co_await detail::wait_unlocked(lk, s_->waiters, deadline)) break;
      }
      std::optional<T> v = std::move(s_->value);
      s_->value.reset();
      co_return v;
    }

   private:
    std::shared_ptr<State> s_;
  };

  static std::pair<Sender, Receiver> make() {
    auto s = std::make_shared<State>();
    return {Sender(s), Receiver(s)};
  }
};

enum class SendError { Full, Closed, TimedOut };

// How a receive with a deadline ended.
enum class ReceiveWait { Message, Closed, Deadline };

// Bounded multi-producer queue: the one queue of the program. Senders on any
// thread; receivers inside tasks. A value is taken only by a receive that then
// returns it: a receive that is cancelled or gives up takes nothing. Most users
// hold it through the two ends of a channel (`make_channel`).
template <class T>
class BoundedQueue {
 public:
  explicit BoundedQueue(std::size_t capacity) : capacity_(capacity) {}

  // Never blocks. On failure the value stays with the caller (it is moved from only
  // on success), and the result tells a full queue from a closed one.
  std::optional<SendError> try_send(T& v) {
    std::lock_guard lk(m_);
    if (closed_) return SendError::Closed;
    if (items_.size() >= capacity_) return SendError::Full;
    items_.push_back(std::move(v));
    receivers_.wake_all();
    return std::nullopt;
  }
  std::optional<SendError> try_send(T&& v) { return try_send(v); }

  // Waits for room until the deadline. On failure the value is handed back in `v`.
  awaitable<std::optional<SendError>> send_until(T& v, Clock::time_point deadline) {
    std::unique_lock lk(m_);
    for (;;) {
      if (closed_) co_return SendError::Closed;
      if (items_.size() < capacity_) {
        items_.push_back(std::move(v));
        receivers_.wake_all();
        co_return std::nullopt;
      }
      if (!co_await detail::wait_unlocked(lk, senders_, deadline)) {
        if (closed_) co_return SendError::Closed;
        if (items_.size() >= capacity_) co_return SendError::TimedOut;
      }
    }
  }
  awaitable<std::optional<SendError>> send_for(T& v, Clock::duration d) { return send_until(v, Clock::now() + d); }

  // The next value, or nothing once the queue is closed and drained.
  awaitable<std::optional<T>> receive() {
    std::optional<T> out;
    co_await receive_until(Clock::time_point::max(), out);
    co_return out;
  }

  // Like `receive`, but gives up at the deadline; the value goes to `out`.
  awaitable<ReceiveWait> receive_until(Clock::time_point deadline, std::optional<T>& out) {
    std::unique_lock lk(m_);
    for (;;) {
      if (!items_.empty()) {
        // Taken and handed over without a suspension in between: a cancellation
        // can only hit the wait below, never a taken value.
        out.emplace(std::move(items_.front()));
        items_.pop_front();
        senders_.wake_all();
        co_return ReceiveWait::Message;
      }
      if (closed_) co_return ReceiveWait::Closed;
      if (!co_await detail::wait_unlocked(lk, receivers_, deadline)) {
        if (items_.empty()) co_return closed_ ? ReceiveWait::Closed : ReceiveWait::Deadline;
      }
    }
  }
  awaitable<ReceiveWait> receive_for(Clock::duration d, std::optional<T>& out) {
    return receive_until(Clock::now() + d, out);
  }

  std::optional<T> try_receive() {
    std::lock_guard lk(m_);
    if (items_.empty()) return std::nullopt;
    T v = std::move(items_.front());
    items_.pop_front();
    senders_.wake_all();
    return v;
  }

  // No further sends succeed; what is queued can still be received.
  void close() {
    std::lock_guard lk(m_);
    closed_ = true;
    receivers_.wake_all();
    senders_.wake_all();
  }
  bool closed() const {
    std::lock_guard lk(m_);
    return closed_;
  }
  std::size_t size() const {
    std::lock_guard lk(m_);
    return items_.size();
  }
  std::size_t capacity() const { return capacity_; }

 private:
  const std::size_t capacity_;
  mutable std::mutex m_;
  std::deque<T> items_;
  bool closed_ = false;
  detail::WaitList receivers_;
  detail::WaitList senders_;
};

namespace detail {
template <class T>
struct ChannelState {
  explicit ChannelState(std::size_t capacity) : queue(capacity) {}
  BoundedQueue<T> queue;
  std::atomic<std::size_t> senders{0};
};
}  // namespace detail

// The sending end of a channel. Copies are further senders of the same channel;
// when the last sender is gone the channel closes, so the receiver takes what is
// queued and then sees the end. A default-constructed sender belongs to no channel:
// every send fails as closed.
template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) {
    if (s_) ++s_->senders;
  }
  Sender(const Sender& o) : s_(o.s_) {
    if (s_) ++s_->senders;
  }
  Sender(Sender&& o) noexcept : s_(std::move(o.s_)) {}
  Sender& operator=(const Sender& o) {
    if (this != &o) {
      release();
      s_ = o.s_;
      if (s_) ++s_->senders;
    }
    return *this;
  }
  Sender& operator=(Sender&& o) noexcept {
    if (this != &o) {
      release();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  ~Sender() { release(); }

  // Never waits. On failure the value stays with the caller.
  std::optional<SendError> try_send(T& v) const { return s_ ? s_->queue.try_send(v) : SendError::Closed; }
  std::optional<SendError> try_send(T&& v) const { return try_send(v); }
  // Waits for room until the deadline. On failure the value is handed back in `v`.
  awaitable<std::optional<SendError>> send_until(T& v, Clock::time_point deadline) const {
    if (!s_) co_return SendError::Closed;
    // The state stays alive across the wait even if this sender goes meanwhile.
    auto s = s_;
    co_return co_await s->queue.send_until(v, deadline);
  }
  awaitable<std::optional<SendError>> send_for(T& v, Clock::duration d) const {
    return send_until(v, Clock::now() + d);
  }
  bool closed() const { return !s_ || s_->queue.closed(); }

 private:
  void release() {
    if (s_ && --s_->senders == 0) s_->queue.close();
    s_.reset();
  }
  std::shared_ptr<detail::ChannelState<T>> s_;
};

// The receiving end of a channel; there is one. Dropping it closes the channel, so
// senders fail from then on instead of filling a queue nobody reads.
template <class T>
class Receiver {
 public:
  using Wait = ReceiveWait;
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      if (s_) s_->queue.close();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() {
    if (s_) s_->queue.close();
  }

  // The next value in send order; nothing once every sender is gone (or the channel
  // was closed) and what was queued is taken.
  awaitable<std::optional<T>> receive() {
    auto s = s_;
    co_return co_await s->queue.receive();
  }
  // Like `receive`, but gives up at the deadline; a later send is still received.
  awaitable<Wait> receive_until(Clock::time_point deadline, std::optional<T>& out) {
    auto s = s_;
    co_return co_await s->queue.receive_until(deadline, out);
  }
  awaitable<Wait> receive_for(Clock::duration d, std::optional<T>& out) {
    return receive_until(Clock::now() + d, out);
  }
  std::optional<T> try_receive() { return s_->queue.try_receive(); }
  std::size_t size() const { return s_->queue.size(); }
  // Ends the channel from the receiving side: sends fail, what is queued stays.
  void close() { s_->queue.close(); }

 private:
  std::shared_ptr<detail::ChannelState<T>> s_;
};

// A bounded channel of `capacity` values: any number of senders, one receiver.
template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity) {
  auto s = std::make_shared<detail::ChannelState<T>>(capacity);
  return {Sender<T>(s), Receiver<T>(s)};
}

// Runs `op` with a time limit: the result, or nothing when the limit passed first
// (the operation is then cancelled and has stopped when this returns).
template <class T>
awaitable<std::optional<T>> with_timeout(Clock::duration limit, awaitable<T> op) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto r = co_await (std::move(op) || timer.async_wait(use_awaitable));
  if (r.index() == 0) co_return std::move(std::get<0>(r));
  co_return std::nullopt;
}

// The same for operations without a result: true when `op` finished in time.
awaitable<bool> with_timeout(Clock::duration limit, awaitable<void> op);

}  // namespace gpuz
