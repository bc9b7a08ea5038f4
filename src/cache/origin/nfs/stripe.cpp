#include "cache/origin/nfs/stripe.hpp"

#include "base/log.hpp"
#include "base/semaphore.hpp"
#include "base/task_group.hpp"
#include "cache/origin/nfs/read.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <iterator>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <unistd.h>
#include <variant>
#include <vector>

namespace gpuz::cache::nfs {

namespace {

constexpr std::string_view kStripeLog = "gpu_zorvane_worker::cache::origin";

// One file's range among the stripes of a read: its stripes are numbered on from
// the previous file's.
struct Part {
  Handle file;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::uint64_t first = 0;  // the number of its first stripe
  std::uint64_t count = 0;
};

// Stripe memory, handed back once a stripe is written and taken again for the
// next one: a fresh megabyte per stripe would cost its page faults (and a string's
// zero-fill) on every stripe. At most a window's worth is ever out.
class StripeBuffers {
 public:
  std::unique_ptr<char[]> take() {
    {
      std::lock_guard lk(m_);
      if (!free_.empty()) {
        auto b = std::move(free_.back());
        free_.pop_back();
        return b;
      }
    }
    return std::unique_ptr<char[]>(new char[kStripeSize]);
  }
  void give(std::unique_ptr<char[]> b) {
    if (!b) return;
    std::lock_guard lk(m_);
    free_.push_back(std::move(b));
  }

 private:
  std::mutex m_;
  std::vector<std::unique_ptr<char[]>> free_;
};

struct Shared {
  std::atomic<std::uint64_t> next{0};
  std::atomic<std::uint32_t> target{1};
  std::shared_ptr<Semaphore> window;
  std::vector<Part> parts;
  std::uint64_t count = 0;
  SharedOriginNfs origin;
  OriginTimings timings;
  std::size_t reads_in_flight = kReadsInFlight;
  std::uint32_t read_size = 0;
  std::atomic<std::uint32_t> alive{0};
  StripeBuffers buffers;

  // The part stripe `i` belongs to.
  const Part& part_of(std::uint64_t i) const {
    auto it = std::upper_bound(parts.begin(), parts.end(), i, [](std::uint64_t v, const Part& p) {
      return v < p.first;
    });
    // Parts without stripes share their number with the next one: the last of
    // equal numbers is the one holding the stripe.
    return *std::prev(it);
  }
};

struct Stripe {
  std::uint64_t index = 0;
  std::unique_ptr<char[]> bytes;  // kStripeSize bytes, `size` of them the stripe's
  std::uint64_t size = 0;
  Semaphore::Permit permit;
};
using Message = std::variant<Stripe, std::string>;

double mbps(double rate) { return std::round(rate / 1e6 * 100) / 100; }

// One reader on its own session: it claims stripes and keeps up to
// `kReadsInFlight` READs of them in flight, handing each stripe over once its
// last byte has landed. It waits for a window permit only with nothing in flight:
// a reader waiting for a permit with replies unread could hold back the very
// stripe the writer needs to free one.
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
  struct Claimed {
    Stripe stripe;
    const Handle* file = nullptr;
    std::uint64_t offset = 0;  // of the stripe's first byte
    std::uint64_t sent = 0;    // bytes asked for so far
    std::uint64_t landed = 0;
  };
  {
    OriginReads reads(session.value());
    std::map<std::uint64_t, Claimed> claimed;  // by stripe index
    const std::uint32_t agreed = sh->read_size > 0 ? std::min(sh->read_size, session->read_size) : session->read_size;
    const std::uint64_t read_size = std::max<std::uint32_t>(agreed, 1);
    const std::size_t depth = std::max<std::size_t>(sh->reads_in_flight, 1);
    bool claiming = true;
    bool stop = false;
    while (!stop) {
      // Keep the pipeline full: the rest of claimed stripes first, then new ones.
      while (reads.in_flight() < depth) {
        Claimed* next = nullptr;
        for (auto& [i, c] : claimed) {
          if (c.sent < c.stripe.size) {
            next = &c;
            break;
          }
        }
        if (next == nullptr) {
          if (!claiming || k >= sh->target.load()) {
            claiming = false;
            break;
          }
          std::optional<Semaphore::Permit> permit;
          if (reads.in_flight() == 0) {
            permit = co_await sh->window->acquire();
          } else {
            permit = sh->window->try_acquire();
            if (!permit) break;
          }
          if (!permit) {
            claiming = false;
            break;
          }
          const std::uint64_t i = sh->next.fetch_add(1);
          if (i >= sh->count) {
            claiming = false;
            break;
          }
          const Part& part = sh->part_of(i);
          const std::uint64_t offset = part.start + (i - part.first) * kStripeSize;
          const std::uint64_t length = std::min(part.end, offset + kStripeSize) - offset;
          Claimed c;
          c.file = &part.file;
          c.stripe.index = i;
          c.stripe.bytes = sh->buffers.take();
          c.stripe.size = length;
          c.stripe.permit = std::move(*permit);
          c.offset = offset;
          next = &claimed.emplace(i, std::move(c)).first->second;
        }
        const auto count = static_cast<std::uint32_t>(std::min(read_size, next->stripe.size - next->sent));
        auto sent = co_await reads.send(*next->file, next->offset + next->sent, count,
                                        next->stripe.bytes.get() + next->sent, next->stripe.index);
        if (!sent) {
          Message m = std::move(sent).error();
          (void)tx.try_send(m);
          stop = true;
          break;
        }
        next->sent += count;
      }
      if (stop || reads.in_flight() == 0) break;
      auto landed = co_await reads.receive();
      if (!landed) {
        Message m = std::move(landed).error();
        (void)tx.try_send(m);
        break;
      }
      auto it = claimed.find(landed->tag);
      it->second.landed += landed->bytes;
      if (it->second.landed == it->second.stripe.size) {
        Message m = std::move(it->second.stripe);
        claimed.erase(it);
        if (tx.try_send(m)) break;
      }
    }
  }
  co_await close_origin_session(std::move(session).value());
}

// A written stripe on its way into its file's digest. Its memory and its window
// permit go back once it is hashed.
struct ToHash {
  std::shared_ptr<Digest> digest;
  std::unique_ptr<char[]> bytes;
  std::uint64_t size = 0;
  Semaphore::Permit permit;
};

// Feeds each file's digest with its stripes in the order they were written, on the
// blocking pool beside the writes: hashing one stripe overlaps writing the next,
// rather than adding its time to every write.
awaitable<void> run_stripe_hasher(std::shared_ptr<Shared> sh, Receiver<ToHash> rx) {
  while (auto h = co_await rx.receive()) {
    auto hash_job = [digest = h->digest, bytes = std::move(h->bytes), len = h->size]() mutable {
      digest->update(std::string_view(bytes.get(), len));
      return std::move(bytes);
    };
    sh->buffers.give(co_await blocking(std::move(hash_job)));
    h->permit.release();
  }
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
  StripedReadsInput many;
  many.parts.push_back(StripedReadPart{std::move(input.destination), std::move(input.progress), std::move(input.file),
                                       input.start, input.end});
  many.origin = std::move(input.origin);
  many.timings = input.timings;
  many.limiter = std::move(input.limiter);
  many.stall_limit = input.stall_limit;
  many.window = input.window;
  co_return co_await striped_origin_read_parts(std::move(many));
}

awaitable<Result<void, std::string>> striped_origin_read_parts(StripedReadsInput input) {
  auto sh = std::make_shared<Shared>();
  sh->window = Semaphore::make(kStripeWindow);
  for (const auto& p : input.parts) {
    Part part;
    part.file = p.file;
    part.start = p.start;
    part.end = p.end;
    part.first = sh->count;
    part.count = p.end > p.start ? (p.end - p.start + kStripeSize - 1) / kStripeSize : 0;
    sh->count += part.count;
    sh->parts.push_back(std::move(part));
  }
  sh->origin = input.origin;
  sh->timings = input.timings;
  sh->reads_in_flight = input.reads_in_flight;
  sh->read_size = input.read_size;

  // Named references, not a structured binding: lambdas below capture them.
  auto channel = make_channel<Message>(kStripeChannel);
  Sender<Message>& tx = channel.first;
  Receiver<Message>& rx = channel.second;
  TaskGroup readers;
  auto start_reader = [&](std::uint32_t k) {
    sh->alive.fetch_add(1);
    readers.spawn(fmt::format("nfs-stripe-reader-{}", k), run_stripe_reader(sh, k, tx));
  };
  if (sh->count > 0) start_reader(0);

  // Written stripes of files that want a digest go to the hasher; a permit held by
  // each of them bounds what waits there to the window.
  std::optional<Sender<ToHash>> to_hash;
  TaskHandle hasher;
  {
    bool any_digest = false;
    for (const auto& p : input.parts) any_digest = any_digest || p.digest != nullptr;
    if (any_digest) {
      auto hash_channel = make_channel<ToHash>(kStripeWindow);
      to_hash.emplace(std::move(hash_channel.first));
      hasher = readers.spawn("nfs-stripe-hasher", run_stripe_hasher(sh, std::move(hash_channel.second)));
    }
  }

  // Every way out stops the readers and waits for them. (The failure stays in a
  // local: g++ 12 mishandles a temporary handed to a coroutine inside co_await.)
  auto stop_readers = [&]() -> awaitable<void> {
    sh->window->close();
    rx.close();
    co_await readers.close();
  };
  std::optional<std::string> failure;

  // The files are written one after the other, each opened when its turn comes and
  // closed once its last stripe is in.
  struct Fd {
    int fd = -1;
    ~Fd() {
      if (fd >= 0) ::close(fd);
    }
  } out;
  std::size_t current = 0;  // the part being written
  std::uint64_t written_to = 0;  // the file offset of its next stripe
  std::string dest;
  auto open_part = [&](std::size_t k) -> awaitable<std::optional<std::string>> {
    dest = input.parts[k].destination.string();
    const int flags =
        O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | (input.parts[k].start > 0 ? O_APPEND : O_TRUNC);
    auto open_job = [path = dest, flags] {
      int fd = ::open(path.c_str(), flags, 0666);
      return fd < 0 ? -errno : fd;
    };
    const int fd = co_await blocking(std::move(open_job));
    if (fd < 0) co_return fmt::format("open partial file: {}", io_text(-fd));
    out.fd = fd;
    written_to = input.parts[k].start;
    co_return std::nullopt;
  };
  auto close_part = [&]() -> std::optional<std::string> {
    const int closed = ::close(out.fd);
    const int close_err = errno;
    out.fd = -1;
    if (closed != 0) return fmt::format("flush partial file: {}", io_text(close_err));
    return std::nullopt;
  };
  // Opens the part whose turn it is, and settles the parts that are complete (the
  // ones without stripes included).
  auto settle = [&](std::uint64_t written) -> awaitable<std::optional<std::string>> {
    while (current < input.parts.size()) {
      const Part& p = sh->parts[current];
      if (out.fd < 0) {
        if (auto f = co_await open_part(current)) co_return f;
      }
      if (written < p.first + p.count) co_return std::nullopt;
      if (auto f = close_part()) co_return f;
      current += 1;
    }
    co_return std::nullopt;
  };

  const std::uint64_t limiter_rate = input.limiter ? input.limiter->limit() : 0;
  std::map<std::uint64_t, Stripe> reorder;
  std::uint64_t next_write = 0;
  auto window_start = Clock::now();
  std::uint64_t window_bytes = 0;
  StripeRamp ramp;
  auto last_message = Clock::now();
  bool first_arrived = false;

  if (auto f = co_await settle(0)) failure = std::move(f);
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
    // The first window is measured from the first stripe: the first reader's
    // session opening is no transfer, and a window that held it would read low
    // and have the next reader judged against a rate never reached.
    if (!first_arrived) {
      first_arrived = true;
      window_start = last_message;
    }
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
      const std::uint64_t len = s.size;
      if (input.limiter) co_await traffic::pace_transfer(*input.limiter, len);
      struct Written {
        int err = 0;
        std::unique_ptr<char[]> bytes;
      };
      auto write_job = [fd = out.fd, bytes = std::move(s.bytes), len, at = written_to]() mutable -> Written {
        std::size_t done = 0;
        while (done < len) {
          ssize_t n = ::write(fd, bytes.get() + done, len - done);
          if (n < 0) {
            if (errno == EINTR) continue;
            return Written{errno, std::move(bytes)};
          }
          done += static_cast<std::size_t>(n);
        }
        // Writeback starts now rather than at the sync that precedes a publish,
        // so the disk works while the next stripes are on the wire.
        (void)::sync_file_range(fd, static_cast<off_t>(at), static_cast<off_t>(len), SYNC_FILE_RANGE_WRITE);
        return Written{0, std::move(bytes)};
      };
      Written written = co_await blocking(std::move(write_job));
      if (written.err != 0) {
        sh->buffers.give(std::move(written.bytes));
        failure = fmt::format("write partial file: {}", io_text(written.err));
        break;
      }
      written_to += len;
      if (input.parts[current].progress) input.parts[current].progress("received", len);
      window_bytes += len;
      next_write += 1;
      if (const auto& digest = input.parts[current].digest) {
        ToHash h{digest, std::move(written.bytes), len, std::move(s.permit)};
        // The hasher takes every stripe while the read lasts: it stops only with it.
        if (to_hash->try_send(h)) {
          failure = std::string("nfs origin: stripe hasher stopped early");
          break;
        }
      } else {
        sh->buffers.give(std::move(written.bytes));
        s.permit.release();
      }
      if (auto f = co_await settle(next_write)) {
        failure = std::move(f);
        break;
      }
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

  // Every stripe written is hashed before the digests are handed back.
  if (!failure && hasher.valid()) {
    to_hash.reset();
    co_await hasher.join();
  }
  co_await stop_readers();
  if (failure) co_return Err{std::move(*failure)};
  co_return Result<void, std::string>{};
}

}  // namespace gpuz::cache::nfs
