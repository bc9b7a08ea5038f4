#include "net/server/hangup_watch.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>

#include <algorithm>
#include <cerrno>

#include <poll.h>
#include <sys/epoll.h>
#include <unistd.h>

namespace gpuz::net {

namespace {

constexpr auto kLookEvery = std::chrono::seconds(1);

// An epoll set holding `socket` for its end only, or -1.
int end_only_set(int socket) {
  const int set = ::epoll_create1(EPOLL_CLOEXEC);
  if (set < 0) return -1;
  // Level-triggered and without EPOLLIN: bytes that arrive never make the set
  // ready; a received FIN (EPOLLRDHUP) does, and so do a reset and an error
  // (EPOLLHUP, EPOLLERR, always reported), for as long as they hold.
  epoll_event ev{};
  ev.events = EPOLLRDHUP;
  ev.data.fd = socket;
  if (::epoll_ctl(set, EPOLL_CTL_ADD, socket, &ev) != 0) {
    ::close(set);
    return -1;
  }
  return set;
}

}  // namespace

PeerEnd peer_end(int socket) {
  pollfd p{socket, POLLRDHUP, 0};
  if (::poll(&p, 1, 0) != 1) return PeerEnd::open;
  if (p.revents & (POLLHUP | POLLERR | POLLNVAL)) return PeerEnd::gone;
  if (p.revents & POLLRDHUP) return PeerEnd::sending_ended;
  return PeerEnd::open;
}

HangupWatch& HangupWatch::lazily(std::unique_ptr<HangupWatch>& slot, const asio::any_io_executor& ex, int socket,
                                 ProbeRepeat repeat) {
  if (!slot) slot = std::make_unique<HangupWatch>(ex, socket, repeat);
  return *slot;
}

HangupWatch::HangupWatch(const asio::any_io_executor& ex, int socket, ProbeRepeat repeat)
    : socket_(socket), repeat_(repeat), timer_(ex), next_probe_timer_(ex) {
  const int set = end_only_set(socket);
  if (set < 0) return;
  boost::system::error_code ec;
  set_.emplace(ex);
  set_->assign(set, ec);
  if (ec) {
    ::close(set);
    set_.reset();
  }
}

HangupWatch::~HangupWatch() { *alive_ = false; }

void HangupWatch::note_sending_ended() {
  if (!sending_ended_) {
    sending_ended_ = true;
    // The FIN stays: the set now waits for a reset or an error alone.
    if (set_) {
      epoll_event ev{};
      ev.events = 0;
      ev.data.fd = socket_;
      ::epoll_ctl(set_->native_handle(), EPOLL_CTL_MOD, socket_, &ev);
    }
  }
  probe_when_due();
}

void HangupWatch::probe_when_due() {
  if (!sending_ended_ || !probe_ || probes_sent_ >= repeat_.at_most) return;
  const auto now = std::chrono::steady_clock::now();
  if (now < next_probe_at_) return;
  // One that could not go out now (a write under way, no room) stays due.
  if (!probe_()) return;
  // Each gap twice the one before: a client that stays a while costs few probes.
  next_probe_at_ = now + repeat_.first_gap * (std::int64_t{1} << std::min(probes_sent_, 30));
  ++probes_sent_;
}

void HangupWatch::arm_next_probe() {
  if (!set_ || !sending_ended_ || !probe_ || probes_sent_ >= repeat_.at_most) return;
  const auto now = std::chrono::steady_clock::now();
  next_probe_timer_.expires_at(next_probe_at_ > now ? next_probe_at_ : now + kLookEvery);
  next_probe_timer_.async_wait([this, alive = alive_, wait = waits_ended_](boost::system::error_code ec) {
    if (ec || !*alive || wait != waits_ended_) return;
    probe_when_due();
    arm_next_probe();
  });
}

void HangupWatch::end_wait() {
  ++waits_ended_;
  next_probe_timer_.cancel();
}

bool HangupWatch::gone_now() {
  if (set_) {
    epoll_event ev{};
    int n = 0;
    do {
      n = ::epoll_wait(set_->native_handle(), &ev, 1, 0);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return false;
    if (ev.events & (EPOLLHUP | EPOLLERR)) return true;
    note_sending_ended();
    return false;
  }
  switch (peer_end(socket_)) {
    case PeerEnd::gone: return true;
    case PeerEnd::sending_ended: note_sending_ended(); return false;
    case PeerEnd::open: return false;
  }
  return false;
}

void HangupWatch::start(asio::cancellation_slot stop, std::function<void(WatchSaw)> done) {
  // A probe that came due between waits (or could not go out in an earlier one, a
  // write being under way) goes now.
  probe_when_due();
  arm(stop, std::make_shared<std::function<void(WatchSaw)>>(std::move(done)));
}

void HangupWatch::arm(asio::cancellation_slot stop, std::shared_ptr<std::function<void(WatchSaw)>> done) {
  if (!set_) {
    timer_.expires_after(kLookEvery);
    timer_.async_wait(asio::bind_cancellation_slot(stop, [this, stop, done](boost::system::error_code ec) {
      if (ec) return (*done)(WatchSaw::stopped);
      if (gone_now()) return (*done)(WatchSaw::gone);
      arm(stop, done);
    }));
    return;
  }
  // Set when the wait is ended here because the peer had gone already.
  auto ended_here = std::make_shared<bool>(false);
  set_->async_wait(
      asio::posix::stream_descriptor::wait_read,
      asio::bind_cancellation_slot(stop, [this, stop, done, ended_here, alive = alive_](boost::system::error_code ec) {
        // Woken by a FIN, or for nothing: wait on.
        if (!*ended_here && !ec && !gone_now()) return arm(stop, done);
        if (*alive) end_wait();
        (*done)(*ended_here || !ec ? WatchSaw::gone : WatchSaw::stopped);
      }));
  // The set stays ready once the peer went, but the loop sees its readiness as an
  // edge: one that came before the wait above was queued is not seen again. A
  // look now, with the wait queued, misses nothing.
  if (gone_now()) {
    *ended_here = true;
    boost::system::error_code ignored;
    set_->cancel(ignored);
    return;
  }
  // The set says nothing more once the peer's sending ended: the next probe is
  // sent on a timer of its own, while this wait goes on.
  arm_next_probe();
}

awaitable<bool> HangupWatch::until_gone() {
  auto init = [this](auto handler) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto h = std::make_shared<decltype(handler)>(std::move(handler));
    start(slot, [h](WatchSaw saw) { std::move(*h)(saw == WatchSaw::gone); });
  };
  co_return co_await asio::async_initiate<decltype(use_awaitable), void(bool)>(std::move(init), use_awaitable);
}

}  // namespace gpuz::net
