#include "cache/origin/nfs/stripe.hpp"

#include "base/log.hpp"
#include "base/semaphore.hpp"
#include "base/task_group.hpp"
#include "cache/origin/nfs/read.hpp"

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <unistd.h>
#include <variant>

namespace gpuz::cache::nfs {

namespace {

constexpr std::string_view kStripeLog = "gpu_zorvane_worker::cache::origin";

struct Shared {
  std::atomic<std::uint64_t> next{0};
  std::atomic<std::uint32_t> target{1};
  std::shared_ptr<Semaphore> window;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::uint64_t count = 0;
  Handle file;
  SharedOriginNfs origin;
  OriginTimings timings;
  std::atomic<std::uint32_t> alive{0};
};

struct Stripe {
  std::uint64_t index = 0;
  std::string bytes;
  Semaphore::Permit permit;
};
using Message = std::variant<Stripe, std::string>;

double mbps(double rate) { return std::round(rate / 1e6 * 100) / 100; }

awaitable<void> run_stripe_reader(std::shared_ptr<Shared> sh, std::uint32_t k, Sender<Message> tx) {
  struct Alive {
    Shared* s;
    ~Alive() { s->alive.fetch_sub(1); }
  } alive{sh.get()};
  auto session = co_await open_origin_session(sh->origin, sh->timings);
  if (!session) {
    Message m = std::move(session).error();
    (void)tx.try_send(m);
    co_return;
  }
  for (;;) {
    if (k >= sh->target.load()) break;
    auto permit = co_await sh->window->acquire();
    if (!permit) break;
    const std::uint64_t i = sh->next.fetch_add(1);
    if (i >= sh->count) break;
    const std::uint64_t offset = sh->start + i * kStripeSize;
    const std::uint64_t length = std::min(sh->end, offset + kStripeSize) - offset;
    auto data = co_await read_origin_file_exact(session.value(), sh->file, offset, length);
    if (!data) {
      Message m = std::move(data).error();
      (void)tx.try_send(m);
      break;
    }
    Message m = Stripe{i, std::move(data).value(), std::move(*permit)};
    if (tx.try_send(m)) break;
  }
  co_await close_origin_session(std::move(session).value());
}

std::string io_text(int err) { return std::strerror(err); }

}  // namespace

RampStep StripeRamp::on_window(double rate, std::uint64_t stripes_left, std::uint64_t limiter_rate) {
  RampStep step;
  step.rate = rate;
  step.readers_before = readers_;
  step.best_before = best_;
  step.capped = limiter_rate > 0 && rate >= kLimiterCap * static_cast<double>(limiter_rate);
  step.can_grow = readers_ < kMaxStripeReaders && stripes_left >= kMinStripesToGrow;
  if (judging_) {
    judging_ = false;
    if (rate > kNewcomerGain * best_) {
      best_ = rate;
    } else {
      frozen_ = true;
      step.retire = true;
      readers_ -= 1;
    }
    return step;
  }
  best_ = std::max(best_, rate);
  if (!step.capped && !frozen_ && step.can_grow) {
    judging_ = true;
    step.grow = true;
    readers_ += 1;
  }
  return step;
}

awaitable<Result<void, std::string>> striped_origin_read(StripedReadInput input) {
  auto sh = std::make_shared<Shared>();
  sh->window = Semaphore::make(kStripeWindow);
  sh->start = input.start;
  sh->end = input.end;
  sh->count = input.end > input.start ? (input.end - input.start + kStripeSize - 1) / kStripeSize : 0;
  sh->file = input.file;
  sh->origin = input.origin;
  sh->timings = input.timings;

  auto [tx, rx] = make_channel<Message>(kStripeChannel);
  TaskGroup readers;
  auto start_reader = [&](std::uint32_t k) {
    sh->alive.fetch_add(1);
    readers.spawn(fmt::format("nfs-stripe-reader-{}", k), run_stripe_reader(sh, k, tx));
  };
  start_reader(0);

  // Every way out stops the readers and waits for them. (The failure stays in a
  // local: g++ 12 mishandles a temporary handed to a coroutine inside co_await.)
  auto stop_readers = [&]() -> awaitable<void> {
    sh->window->close();
    rx.close();
    co_await readers.close();
  };
  std::optional<std::string> failure;

  const std::string dest = input.destination.string();
  const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | (input.start > 0 ? O_APPEND : O_TRUNC);
  auto open_job = [dest, flags] {
    int fd = ::open(dest.c_str(), flags, 0666);
    return fd < 0 ? -errno : fd;
  };
  const int fd = co_await blocking(std::move(open_job));
  if (fd < 0) {
    failure = fmt::format("open partial file: {}", io_text(-fd));
    co_await stop_readers();
    co_return Err{std::move(*failure)};
  }
  struct Fd {
    int fd;
    ~Fd() {
      if (fd >= 0) ::close(fd);
    }
  } file_guard{fd};

  const std::uint64_t limiter_rate = input.limiter ? input.limiter->limit() : 0;
  std::map<std::uint64_t, Stripe> reorder;
  std::uint64_t next_write = 0;
  auto window_start = Clock::now();
  std::uint64_t window_bytes = 0;
  StripeRamp ramp;
  auto last_message = Clock::now();

  while (next_write < sh->count && !failure) {
    std::optional<Message> msg;
    auto wait = co_await rx.receive_for(std::chrono::seconds(1), msg);
    if (wait == ReceiveWait::Closed) {
      failure = "nfs origin: striped readers stopped early";
      break;
    }
    if (wait == ReceiveWait::Deadline) {
      if (Clock::now() - last_message >= input.stall_limit) {
        failure = "nfs origin: striped readers stalled";
      } else if (sh->alive.load() == 0 && rx.size() == 0) {
        failure = "nfs origin: striped readers stopped early";
      }
      continue;
    }
    last_message = Clock::now();
    if (auto* sent = std::get_if<std::string>(&*msg)) {
      failure = std::move(*sent);
      break;
    }
    auto& stripe = std::get<Stripe>(*msg);
    const std::uint64_t index = stripe.index;
    reorder.emplace(index, std::move(stripe));

    for (auto it = reorder.find(next_write); it != reorder.end(); it = reorder.find(next_write)) {
      Stripe s = std::move(it->second);
      reorder.erase(it);
      const std::uint64_t len = s.bytes.size();
      if (input.limiter) co_await traffic::pace_transfer(*input.limiter, len);
      auto write_job = [fd, bytes = std::move(s.bytes)]() -> int {
        std::size_t done = 0;
        while (done < bytes.size()) {
          ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
          if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
          }
          done += static_cast<std::size_t>(n);
        }
        return 0;
      };
      if (int err = co_await blocking(std::move(write_job)); err != 0) {
        failure = fmt::format("write partial file: {}", io_text(err));
        break;
      }
      if (input.progress) input.progress("received", len);
      window_bytes += len;
      next_write += 1;
      s.permit.release();
    }

    const auto elapsed = Clock::now() - window_start;
    if (!failure && elapsed >= input.window && next_write < sh->count) {
      const double secs = std::chrono::duration<double>(elapsed).count();
      const double rate = static_cast<double>(window_bytes) / secs;
      auto step = ramp.on_window(rate, sh->count - next_write, limiter_rate);
      log::debug(kStripeLog, "nfs origin stripe: window measured",
                 {{"file", dest}, {"readers", step.readers_before}, {"rate_mbps", mbps(rate)},
                  {"capped_by_limiter", step.capped}, {"can_grow", step.can_grow}});
      if (step.retire) {
        log::info(kStripeLog, "nfs origin stripe: newcomer bought no gain \xe2\x80\x94 retired, ramp frozen",
                  {{"file", dest}, {"readers_before", step.readers_before},
                   {"readers_after", step.readers_before - 1}, {"rate_with_newcomer_mbps", mbps(rate)},
                   {"best_rate_before_mbps", mbps(step.best_before)}});
        sh->target.store(ramp.readers());
      } else if (step.grow) {
        log::info(kStripeLog, "nfs origin stripe: growing the fan-out \xe2\x80\x94 judging the newcomer on the next window",
                  {{"file", dest}, {"readers_before", step.readers_before},
                   {"readers_after", step.readers_before + 1}, {"rate_mbps", mbps(rate)}});
        sh->target.store(ramp.readers());
        start_reader(step.readers_before);
      }
      window_start = Clock::now();
      window_bytes = 0;
    }
  }

  co_await stop_readers();
  if (failure) co_return Err{std::move(*failure)};
  const int closed = ::close(file_guard.fd);
  const int close_err = errno;
  file_guard.fd = -1;
  if (closed != 0) co_return Err{fmt::format("flush partial file: {}", io_text(close_err))};
  co_return Result<void, std::string>{};
}

}  // namespace gpuz::cache::nfs
