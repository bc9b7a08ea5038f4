// A mutex-guarded value that remembers when a holder failed while holding it: an
// exception that escapes while the guard is alive marks the lock poisoned, so the
// next holder can tell that the value may be half-updated.
#pragma once

#include <exception>
#include <mutex>

namespace gpuz {

template <class T>
class PoisonMutex {
 public:
  PoisonMutex() = default;
  explicit PoisonMutex(T v) : value_(std::move(v)) {}

  class Guard {
   public:
    explicit Guard(PoisonMutex& pm) : pm_(&pm), lk_(pm.m_), exceptions_(std::uncaught_exceptions()) {}
    Guard(Guard&& o) noexcept = default;
    ~Guard() {
      if (pm_ && lk_.owns_lock() && std::uncaught_exceptions() > exceptions_) pm_->poisoned_ = true;
    }
    T& operator*() { return pm_->value_; }
    T* operator->() { return &pm_->value_; }
    // Whether an earlier holder failed while holding the lock.
    bool poisoned() const { return pm_->poisoned_; }
    // Accepts the value as it is and clears the mark.
    void clear_poison() { pm_->poisoned_ = false; }

   private:
    PoisonMutex* pm_;
    std::unique_lock<std::mutex> lk_;
    int exceptions_;
  };

  Guard lock() { return Guard(*this); }

 private:
  std::mutex m_;
  T value_{};
  bool poisoned_ = false;
};

}  // namespace gpuz
