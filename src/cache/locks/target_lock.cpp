/*
 * Serialises writers per target through lock states that pass one permit from holder to holder.
 * The registry maps a key to a weak pointer, so handles, guards and running waits are what keep a
 * state alive. A handle's lock or try_lock yields a guard, and the guard's release returns the
 * permit through give_back. The held flag, the queue and each waiter's granted mark change only
 * under the state's mutex, which is not held across a co_await.
 */
#include "cache/locks/target_lock.hpp"

#include "base/sync.hpp"

namespace gpuz::cache {

// One permit with a first-come queue. The permit is handed straight to the first
// waiter on release, so a newcomer can never overtake the queue.
class TargetLockState : public std::enable_shared_from_this<TargetLockState> {
 public:
  struct Waiter {
    std::shared_ptr<detail::Waker> waker;
    bool granted = false;
  };

  std::optional<ModelTargetGuard> try_take() {
    std::lock_guard lk(m_);
    if (held_ || !queue_.empty()) return std::nullopt;
    held_ = true;
    return ModelTargetGuard(shared_from_this());
  }

  awaitable<ModelTargetGuard> take() {
    if (auto g = try_take()) co_return std::move(*g);
    auto waiter = std::make_shared<Waiter>();
    waiter->waker = std::make_shared<detail::Waker>(co_await asio::this_coro::executor);
    {
      // The permit may have come free since try_take let go of the mutex, so it is checked again
      // in the same locked section that queues. Without this, a release in between would find no
      // waiter, and this one would sleep with nobody to wake it.
      std::lock_guard lk(m_);
      if (!held_ && queue_.empty()) {
        held_ = true;
        co_return ModelTargetGuard(shared_from_this());
      }
      queue_.push_back(waiter);
    }
    try {
      for (;;) {
        // Returning from the wait proves nothing by itself; only granted, set by give_back under
        // the mutex, ends the loop.
        co_await waiter->waker->wait(std::nullopt);
        std::lock_guard lk(m_);
        if (waiter->granted) break;
      }
    } catch (...) {
      bool pass_on = false;
      {
        std::lock_guard lk(m_);
        if (waiter->granted) {
          pass_on = true;
        } else {
          queue_.remove(waiter);
        }
      }
      // The permit arrived while the wait was being given up: hand it on.
      if (pass_on) give_back();
      throw;
    }
    co_return ModelTargetGuard(shared_from_this());
  }

  void give_back() {
    std::lock_guard lk(m_);
    if (queue_.empty()) {
      held_ = false;
      return;
    }
    auto next = queue_.front();
    queue_.pop_front();
    // held_ stays true through a hand-over, so try_take keeps failing until the waiter's own guard
    // is released.
    next->granted = true;
    next->waker->wake();
  }

 private:
  std::mutex m_;
  bool held_ = false;
  std::list<std::shared_ptr<Waiter>> queue_;
};

std::string model_target_key(const ModelTarget& target) {
  std::string key = target.kind == ModelTargetKind::Primary ? "primary" : "shared";
  key.push_back('\0');
  key += target.name;
  return key;
}

ModelTargetGuard& ModelTargetGuard::operator=(ModelTargetGuard&& o) noexcept {
  if (this != &o) {
    release();
    s_ = std::move(o.s_);
  }
  return *this;
}

void ModelTargetGuard::release() {
  // give_back comes before the reset because this pointer may be the last one keeping the state
  // alive. A second release finds it null and does nothing.
  if (s_) s_->give_back();
  s_.reset();
}

ModelTargetLock ModelTargetLock::standalone() { return ModelTargetLock(std::make_shared<TargetLockState>()); }

awaitable<ModelTargetGuard> ModelTargetLock::lock() const {
  auto s = s_;  // keeps the lock alive while this waits
  co_return co_await s->take();
}

std::optional<ModelTargetGuard> ModelTargetLock::try_lock() const { return s_->try_take(); }

Result<ModelTargetLock, std::string> ModelTargetLockRegistry::acquire(const ModelTarget& target) {
  auto entries = entries_.lock();
  if (entries.poisoned()) return Err{std::string("model target lock registry is unavailable")};
  std::erase_if(*entries, [](const auto& e) { return e.second.expired(); });
  auto key = model_target_key(target);
  if (auto it = entries->find(key); it != entries->end()) {
    // The last owner may let go between the sweep above and this line; lock() then yields null and
    // the entry is overwritten with a fresh state below.
    if (auto live = it->second.lock()) return ModelTargetLock(std::move(live));
  }
  auto fresh = std::make_shared<TargetLockState>();
  (*entries)[std::move(key)] = fresh;
  return ModelTargetLock(std::move(fresh));
}

void ModelTargetLockRegistry::with_entries(const std::function<void(const Entries&)>& look) {
  auto entries = entries_.lock();
  look(*entries);
}

ModelTargetLockRegistry& model_target_locks() {
  // Never destroyed: a task still releasing a guard during exit must find it.
  static auto* registry = new ModelTargetLockRegistry();
  return *registry;
}

Result<ModelTargetLock, std::string> acquire_model_target_lock(const ModelTarget& target) {
  return model_target_locks().acquire(target);
}

}  // namespace gpuz::cache
