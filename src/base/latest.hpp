// A latest-value slot: one writer replaces a value whole; readers see the newest
// value and its version number, can wait until the version differs from the one they
// last saw, and learn when the writing side is gone. Only the newest value is kept.
#pragma once

#include "base/sync.hpp"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace gpuz {

template <class T>
class LatestValue {
  struct State {
    explicit State(T v) : value(std::move(v)) {}
    std::mutex m;
    T value;
    std::uint64_t version = 0;
    bool writer_gone = false;
    detail::WaitList waiters;
  };

 public:
  class Reader {
   public:
    explicit Reader(std::shared_ptr<State> s) : s_(std::move(s)) {
      std::lock_guard lk(s_->m);
      seen_ = s_->version;
    }
    // The current value; it counts as seen from now on.
    T take() {
      std::lock_guard lk(s_->m);
      seen_ = s_->version;
      return s_->value;
    }
    // The current value and its version, without marking it seen.
    std::pair<T, std::uint64_t> peek() const {
      std::lock_guard lk(s_->m);
      return {s_->value, s_->version};
    }
    std::uint64_t seen() const { return seen_; }
    // Counts the current version as seen without reading the value.
    void mark_seen() {
      std::lock_guard lk(s_->m);
      seen_ = s_->version;
    }
    // Completes once the version differs from the one last seen (true), or the
    // writing side is gone (false). With a deadline, nothing when it passed first.
    awaitable<std::optional<bool>> changed_until(std::optional<Clock::time_point> deadline) {
      std::unique_lock lk(s_->m);
      for (;;) {
        if (s_->version != seen_) co_return true;
        if (s_->writer_gone) co_return false;
        if (!co_await detail::wait_unlocked(lk, s_->waiters, deadline)) {
          if (s_->version != seen_) co_return true;
          if (s_->writer_gone) co_return false;
          co_return std::nullopt;
        }
      }
    }
    awaitable<bool> changed() {
      auto r = co_await changed_until(std::nullopt);
      co_return r.value_or(false);
    }

   private:
    std::shared_ptr<State> s_;
    std::uint64_t seen_ = 0;
  };

  class Writer {
   public:
    explicit Writer(std::shared_ptr<State> s) : s_(std::move(s)) {}
    Writer(Writer&&) noexcept = default;
    Writer& operator=(Writer&& o) noexcept {
      if (this != &o) {
        close();
        s_ = std::move(o.s_);
      }
      return *this;
    }
    ~Writer() { close(); }
    // Replaces the value, the previous one is discarded, and wakes the readers.
    void set(T v) {
      std::lock_guard lk(s_->m);
      s_->value = std::move(v);
      ++s_->version;
      s_->waiters.wake_all();
    }
    Reader subscribe() const { return Reader(s_); }

   private:
    void close() {
      if (!s_) return;
      std::lock_guard lk(s_->m);
      s_->writer_gone = true;
      s_->waiters.wake_all();
    }
    std::shared_ptr<State> s_;
  };

  static Writer make(T initial) { return Writer(std::make_shared<State>(std::move(initial))); }
};

}  // namespace gpuz
