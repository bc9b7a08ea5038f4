// A counting semaphore for tasks: a permit is an object that gives itself back
// when it goes, so a permit handed along with data (through a channel, into a
// buffer) is returned wherever that data is dropped.
#pragma once

#include "base/sync.hpp"

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>

namespace gpuz {

class Semaphore : public std::enable_shared_from_this<Semaphore> {
 public:
  class Permit {
   public:
    Permit() = default;
    explicit Permit(std::shared_ptr<Semaphore> s) : s_(std::move(s)) {}
    Permit(Permit&&) noexcept = default;
    Permit& operator=(Permit&& o) noexcept {
      if (this != &o) {
        release();
        s_ = std::move(o.s_);
      }
      return *this;
    }
    ~Permit() { release(); }
    void release() {
      if (s_) s_->give_back();
      s_.reset();
    }

   private:
    std::shared_ptr<Semaphore> s_;
  };

  static std::shared_ptr<Semaphore> make(std::size_t permits) {
    return std::shared_ptr<Semaphore>(new Semaphore(permits));
  }

  // A permit, waiting while none is free; nothing once the semaphore is closed.
  awaitable<std::optional<Permit>> acquire() {
    std::unique_lock lk(m_);
    for (;;) {
      if (closed_) co_return std::nullopt;
      if (free_ > 0) {
        --free_;
        co_return Permit(shared_from_this());
      }
      co_await detail::wait_unlocked(lk, waiters_);
    }
  }

  // A permit when one is free right now; never waits.
  std::optional<Permit> try_acquire() {
    std::lock_guard lk(m_);
    if (closed_ || free_ == 0) return std::nullopt;
    --free_;
    return Permit(shared_from_this());
  }

  // Wakes every waiter with nothing; later acquires fail too.
  void close() {
    std::lock_guard lk(m_);
    closed_ = true;
    waiters_.wake_all();
  }

  std::size_t available() const {
    std::lock_guard lk(m_);
    return free_;
  }

 private:
  explicit Semaphore(std::size_t permits) : free_(permits) {}
  void give_back() {
    std::lock_guard lk(m_);
    ++free_;
    waiters_.wake_all();
  }
  mutable std::mutex m_;
  std::size_t free_;
  bool closed_ = false;
  detail::WaitList waiters_;
};

}  // namespace gpuz
