#include "base/thread.hpp"

#include <pthread.h>

#include <atomic>
#include <exception>
#include <system_error>
#include <thread>

namespace gpuz {

struct JoinableThread::State {
  std::thread thread;
  std::optional<std::string> panic;  // written by the thread, read after the join
  std::atomic<bool> done{false};     // set by the thread when its body has ended
};

JoinableThread::JoinableThread() = default;
JoinableThread::JoinableThread(JoinableThread&&) noexcept = default;

JoinableThread& JoinableThread::operator=(JoinableThread&& other) noexcept {
  if (this != &other) {
    join();
    s_ = std::move(other.s_);
  }
  return *this;
}

JoinableThread::~JoinableThread() { join(); }

Result<JoinableThread, std::string> JoinableThread::start(std::function<void()> body, std::string name) {
  JoinableThread t;
  t.s_ = std::make_unique<State>();
  State* state = t.s_.get();
  if (name.size() > 15) name.resize(15);
  try {
    state->thread = std::thread([state, body = std::move(body), name = std::move(name)] {
      // Named by the thread itself, before its body runs.
      if (!name.empty()) ::pthread_setname_np(::pthread_self(), name.c_str());
      try {
        body();
      } catch (const std::exception& e) {
        state->panic = e.what();
      } catch (...) {
        state->panic = "unknown exception";
      }
      state->done.store(true, std::memory_order_release);
    });
  } catch (const std::system_error& e) {
    return Err{std::string(e.what())};
  }
  return t;
}

std::optional<std::string> JoinableThread::join() {
  if (!s_ || !s_->thread.joinable()) return std::nullopt;
  s_->thread.join();
  return std::move(s_->panic);
}

bool JoinableThread::joinable() const { return s_ && s_->thread.joinable(); }

bool JoinableThread::running() const {
  return s_ && s_->thread.joinable() && !s_->done.load(std::memory_order_acquire);
}

ThreadStarter default_thread_starter() {
  return [](std::function<void()> body) { return JoinableThread::start(std::move(body)); };
}

}  // namespace gpuz
