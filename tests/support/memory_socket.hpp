// An in-memory control connection: the test plays the controller's frames and
// sees what the worker sent.
#pragma once

#include "base/sync.hpp"
#include "net/control_socket.hpp"

#include <atomic>
#include <mutex>
#include <vector>

namespace gpuz::test {

// Plays a control connection inside the process: frames the test pushes wait in a bounded queue
// until read() takes them, and what the worker sends is stored with its kind and time. Both send
// methods go through record(), which holds them while the socket is stalled and then refuses them
// if a failure was set or the socket is closed. close() sets its flag before it releases the
// stall, so a send waiting there wakes up to find the connection closed. The mutex guards the sent
// list and the failure text; the two flags are atomic.
class MemorySocket : public net::ControlSocket {
 public:
  struct Sent {
    bool ping = false;
    std::string text;
    Clock::time_point at;
  };

  awaitable<net::InboundFrame> read() override {
    auto f = co_await inbound_.receive();
    // An empty result of the queue becomes an End frame, so the reader sees an ended connection
    // and not an error.
    if (!f) co_return net::InboundFrame{net::InboundFrame::Kind::End};
    co_return std::move(*f);
  }

  awaitable<Result<void, std::string>> send_text(std::string text) override {
    Sent s{false, std::move(text), Clock::now()};
    co_return co_await record(std::move(s));
  }
  awaitable<Result<void, std::string>> send_ping() override {
    Sent s{true, {}, Clock::now()};
    co_return co_await record(std::move(s));
  }

  void close() override {
    closed = true;
    inbound_.close();
    release_stall();
  }

  // The controller side.
  void push(net::InboundFrame f) { inbound_.try_send(f); }
  void push_text(std::string t) { push(net::InboundFrame{net::InboundFrame::Kind::Text, std::move(t)}); }
  void push_close(std::optional<std::uint16_t> code, std::string reason = {}) {
    push(net::InboundFrame{net::InboundFrame::Kind::Close, {}, code, std::move(reason)});
  }
  // While stalled, sends never complete (a controller that stopped reading).
  void stall() { stalled_ = true; }
  void release_stall() {
    stalled_ = false;
    unstall_.notify_all();
  }
  void fail_sends(std::string why) {
    std::lock_guard lk(m_);
    fail_ = std::move(why);
  }

  std::vector<Sent> sent() const {
    std::lock_guard lk(m_);
    return sent_;
  }
  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    for (auto& s : sent())
      if (!s.ping) out.push_back(s.text);
    return out;
  }
  std::atomic<bool> closed{false};

 private:
  awaitable<Result<void, std::string>> record(Sent s) {
    while (stalled_) {
      // The ticket is taken before the second look at the flag, so that a release falling between
      // the look and the wait is not missed.
      auto t = unstall_.ticket();
      if (!stalled_) break;
      co_await unstall_.wait(t);
    }
    // Locked only after the last suspension: the mutex is never held across a co_await.
    std::lock_guard lk(m_);
    if (fail_) co_return Err{*fail_};
    if (closed) co_return Err{std::string("connection closed")};
    sent_.push_back(std::move(s));
    co_return Result<void, std::string>{};
  }

  BoundedQueue<net::InboundFrame> inbound_{1024};
  mutable std::mutex m_;
  std::vector<Sent> sent_;
  std::optional<std::string> fail_;
  std::atomic<bool> stalled_{false};
  Notify unstall_;
};

}  // namespace gpuz::test
