/*
 * Suspends coroutines on timers that a wake cancels. A primitive changes its state under its mutex
 * and wakes its whole list; a waiter registers under that same mutex, sleeps with it released,
 * then takes it back and checks the state again. Being woken therefore means "look again", not
 * that the condition holds.
 */
#include "base/sync.hpp"

namespace gpuz {

awaitable<void> sleep_for(Clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(use_awaitable);
}

awaitable<bool> with_timeout(Clock::duration limit, awaitable<void> op) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto r = co_await (std::move(op) || timer.async_wait(use_awaitable));
  co_return r.index() == 0;
}

namespace detail {

void Waker::wake() {
  // Posting to the waiter's strand means the wake runs only after the waiter has
  // suspended in `wait`, never in between registering and waiting.
  asio::post(timer_.get_executor(), [self = shared_from_this()] {
    self->woken_ = true;
    self->timer_.cancel();
  });
}

awaitable<bool> Waker::wait(std::optional<Clock::time_point> deadline) {
  if (woken_) co_return true;
  if (deadline) timer_.expires_at(*deadline);
  // A wake and an abort of the task both end this wait with an error, so woken_ tells them apart;
  // no error means the deadline passed.
  auto [ec] = co_await timer_.async_wait(asio::as_tuple(use_awaitable));
  if (woken_) co_return true;
  if (!ec) co_return false;
  throw boost::system::system_error(asio::error::operation_aborted);
}

std::shared_ptr<Waker> WaitList::add(asio::any_io_executor ex) {
  auto w = std::make_shared<Waker>(std::move(ex));
  waiters_.push_back(w);
  return w;
}

void WaitList::remove(const std::shared_ptr<Waker>& w) { waiters_.remove(w); }

void WaitList::wake_all() {
  for (auto& w : waiters_) w->wake();
  waiters_.clear();
}

awaitable<bool> wait_unlocked(std::unique_lock<std::mutex>& lk, WaitList& list,
                              std::optional<Clock::time_point> deadline) {
  auto w = list.add(co_await asio::this_coro::executor);
  lk.unlock();
  bool woken = false;
  try {
    woken = co_await w->wait(deadline);
  } catch (...) {
    lk.lock();
    list.remove(w);
    throw;
  }
  lk.lock();
  // Finds nothing after a wake, as wake_all has emptied the list; after a deadline it drops the
  // stale entry.
  list.remove(w);
  co_return woken;
}

}  // namespace detail

Notify::Ticket Notify::ticket() const {
  std::lock_guard lk(m_);
  return epoch_;
}

void Notify::notify_all() {
  std::lock_guard lk(m_);
  // With ticket 4, a move of the epoch to 5 lets wait(4) return without suspending.
  ++epoch_;
  waiters_.wake_all();
}

awaitable<void> Notify::wait(Ticket t) {
  std::unique_lock lk(m_);
  while (epoch_ == t) co_await detail::wait_unlocked(lk, waiters_);
}

void Signal::raise() {
  std::lock_guard lk(m_);
  permit_ = true;
  waiters_.wake_all();
}

bool Signal::try_take() {
  std::lock_guard lk(m_);
  bool had = permit_;
  permit_ = false;
  return had;
}

bool Signal::idle_waiter() const {
  std::lock_guard lk(m_);
  return !permit_ && !waiters_.empty();
}

awaitable<void> Signal::wait() {
  std::unique_lock lk(m_);
  while (!permit_) co_await detail::wait_unlocked(lk, waiters_);
  // One raise wakes all waiters, but the first to get the lock clears the permit and the others
  // wait again.
  permit_ = false;
}

}  // namespace gpuz
