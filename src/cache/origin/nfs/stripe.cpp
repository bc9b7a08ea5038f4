#include "cache/origin/nfs/stripe.hpp"

#include "base/log.hpp"
#include "base/semaphore.hpp"
#include "base/task_group.hpp"
#include "cache/origin/nfs/read.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <unistd.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/uio.h>
#include <utility>
#include <variant>
#include <vector>

namespace gpuz::cache::nfs {

namespace {

constexpr std::string_view kStripeLog = "gpu_zorvane_worker::cache::origin";
// The most stripes one write job takes to the disk.
constexpr std::size_t kWriteBatch = 8;
// A pacing slot that took at least this long was waited for.
constexpr auto kPaceWaited = std::chrono::milliseconds(1);

// Files of a read of several that are read side by side, and the stripes each
// takes in its turn: one file's digest is fed in order on one thread at a time, so
// files read one after the other would leave the reading to the speed of one
// hash. A turn is one write batch, so a file's stripes still reach the disk in
// runs.
constexpr std::size_t kFilesSideBySide = 4;
constexpr std::uint64_t kStripesPerTurn = kWriteBatch;

// One file's range among the stripes of a read.
struct Part {
  Handle file;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::uint64_t count = 0;  // its stripes
  // Which of the files side by side it is: parts of one lane never overlap, so
  // one hasher per lane feeds each file's digest in order.
  std::size_t lane = 0;
};

// Where stripe `i` of the read lies: the part, and the stripe's place in its file.
struct Slot {
  std::uint32_t part = 0;
  std::uint32_t length = 0;
  std::uint64_t offset = 0;
};

// The order the stripes are read and written in: up to kFilesSideBySide files at a
// time, kStripesPerTurn stripes of each in turn, each file's stripes in file order;
// a file that is done makes room for the next. Sets each part's lane.
std::vector<Slot> plan_stripes(std::vector<Part>& parts) {
  std::vector<Slot> order;
  std::deque<std::size_t> active;
  std::vector<std::uint64_t> taken(parts.size(), 0);
  std::vector<bool> lane_busy(kFilesSideBySide, false);
  std::size_t next_part = 0;
  auto admit = [&] {
    while (active.size() < kFilesSideBySide && next_part < parts.size()) {
      Part& p = parts[next_part];
      if (p.count > 0) {
        p.lane = static_cast<std::size_t>(std::find(lane_busy.begin(), lane_busy.end(), false) - lane_busy.begin());
        lane_busy[p.lane] = true;
        active.push_back(next_part);
      }
      ++next_part;
    }
  };
  admit();
  while (!active.empty()) {
    const std::size_t k = active.front();
    active.pop_front();
    const Part& p = parts[k];
    const std::uint64_t turn_end = std::min(p.count, taken[k] + kStripesPerTurn);
    for (; taken[k] < turn_end; ++taken[k]) {
      const std::uint64_t offset = p.start + taken[k] * kStripeSize;
      order.push_back(Slot{static_cast<std::uint32_t>(k),
                           static_cast<std::uint32_t>(std::min(p.end, offset + kStripeSize) - offset), offset});
    }
    if (taken[k] < p.count) {
      active.push_back(k);
    } else {
      lane_busy[p.lane] = false;
      admit();
    }
  }
  return order;
}

// A stripe's memory: a slot that its read's buffers own and keep.
struct KeptByBuffers {
  void operator()(char*) const noexcept {}
};
using StripeBytes = std::unique_ptr<char, KeptByBuffers>;

// Stripe memory, handed back once a stripe is written and taken again for the
// next one. The window's worth is one mapping in huge pages where the system
// offers them: a fresh megabyte per stripe, or even once per read in small pages,
// would cost a page fault every 4 KiB, and each fault costs more than copying the
// page. At most a window's worth is ever out; should more be asked for, the rest
// comes from the heap. Every slot goes with the buffers, handed back or not.
class StripeBuffers {
 public:
  StripeBuffers() = default;
  StripeBuffers(const StripeBuffers&) = delete;
  StripeBuffers& operator=(const StripeBuffers&) = delete;
  ~StripeBuffers() {
    if (mapped_ != MAP_FAILED) ::munmap(mapped_, mapped_size_);
  }

  StripeBytes take() {
    std::lock_guard lk(m_);
    if (!mapped_once_) map_window();
    if (!free_.empty()) {
      char* b = free_.back();
      free_.pop_back();
      return StripeBytes(b);
    }
    extra_.push_back(std::unique_ptr<char[]>(new char[kStripeSize]));
    return StripeBytes(extra_.back().get());
  }
  void give(StripeBytes b) {
    if (!b) return;
    std::lock_guard lk(m_);
    free_.push_back(b.release());
  }

 private:
  static constexpr std::size_t kHugePage = 2u << 20;

  void map_window() {
    mapped_once_ = true;
    const std::size_t want = kStripeWindow * kStripeSize;
    // A huge page more than needed, so the slots can start at a huge page's edge.
    mapped_size_ = want + kHugePage;
    mapped_ = ::mmap(nullptr, mapped_size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (mapped_ == MAP_FAILED) return;
    const auto at = reinterpret_cast<std::uintptr_t>(mapped_);
    char* first = static_cast<char*>(mapped_) + ((kHugePage - at % kHugePage) % kHugePage);
    (void)::madvise(first, want, MADV_HUGEPAGE);
    for (std::size_t i = kStripeWindow; i > 0; --i) free_.push_back(first + (i - 1) * kStripeSize);
  }

  std::mutex m_;
  bool mapped_once_ = false;
  void* mapped_ = MAP_FAILED;
  std::size_t mapped_size_ = 0;
  std::vector<char*> free_;
  std::vector<std::unique_ptr<char[]>> extra_;
};

// Ends the readers' waits on the wire: their blocking passes poll this
// descriptor beside the socket. Without a descriptor (none was free) they still
// see the flag between two replies, and every wait ends at the call deadline.
class StopSignal {
 public:
  StopSignal() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~StopSignal() {
    if (fd_ >= 0) ::close(fd_);
  }
  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;
  void raise() {
    raised_.store(true);
    const std::uint64_t one = 1;
    if (fd_ >= 0) (void)!::write(fd_, &one, sizeof one);
  }
  bool raised() const { return raised_.load(); }
  int fd() const { return fd_; }

 private:
  int fd_;
  std::atomic<bool> raised_{false};
};

struct Shared {
  StopSignal stop;
  std::atomic<std::uint64_t> next{0};
  std::atomic<std::uint32_t> target{1};
  std::shared_ptr<Semaphore> window;
  std::vector<Part> parts;
  std::vector<Slot> order;  // from plan_stripes
  std::uint64_t count = 0;
  SharedOriginNfs origin;
  OriginTimings timings;
  std::size_t reads_in_flight = kReadsInFlight;
  std::uint32_t read_size = 0;
  std::atomic<std::uint32_t> alive{0};
  StripeBuffers buffers;
};

struct Stripe {
  std::uint64_t index = 0;
  StripeBytes bytes;  // kStripeSize bytes, `size` of them the stripe's
  std::uint64_t size = 0;
  Semaphore::Permit permit;
};
using Message = std::variant<Stripe, std::string>;

double mbps(double rate) { return std::round(rate / 1e6 * 100) / 100; }

// One reader's stripes in flight, and what its session asked for so far.
struct Claimed {
  Stripe stripe;
  const Handle* file = nullptr;
  std::uint64_t offset = 0;  // of the stripe's first byte
  std::uint64_t sent = 0;    // bytes asked for so far
  std::uint64_t landed = 0;
};

// What one reader keeps between the passes of its blocking job.
struct ReaderWork {
  Shared& sh;
  std::uint32_t k = 0;
  OriginReads& reads;
  const Sender<Message>& tx;
  std::uint64_t read_size = 1;
  std::size_t depth = 1;
  std::map<std::uint64_t, Claimed> claimed;  // by stripe index
  bool claiming = true;
  // A window permit waited for by the task between two passes.
  std::optional<Semaphore::Permit> waited;
};

enum class ReaderPass { Done, NeedPermit };

// One pass of a reader, on the blocking pool: it claims stripes and keeps up to
// `depth` READs of them in flight, taking the replies with plain socket calls and
// handing each stripe over once its last byte has landed, so a megabyte costs no
// hand-off between threads but that one. It asks its task for a window permit
// only with nothing in flight: a reader waiting for a permit with replies unread
// could hold back the very stripe the writer needs to free one.
ReaderPass reader_pass(ReaderWork& w) {
  Shared& sh = w.sh;
  const int stop_fd = sh.stop.fd();
  auto failed = [&](WaitFailure f) {
    // A stopped wait is the read ending, not a failure of this reader.
    if (f.why != WaitFailure::Why::Stopped) {
      Message m = std::move(f.text);
      (void)w.tx.try_send(m);
    }
    return ReaderPass::Done;
  };
  for (;;) {
    if (sh.stop.raised()) return ReaderPass::Done;
    // Keep the pipeline full: the rest of claimed stripes first, then new ones.
    while (w.reads.in_flight() < w.depth) {
      Claimed* next = nullptr;
      for (auto& [i, c] : w.claimed) {
        if (c.sent < c.stripe.size) {
          next = &c;
          break;
        }
      }
      if (next == nullptr) {
        if (!w.claiming || w.k >= sh.target.load()) {
          w.claiming = false;
          w.waited.reset();
          break;
        }
        std::optional<Semaphore::Permit> permit = std::move(w.waited);
        w.waited.reset();
        if (!permit) permit = sh.window->try_acquire();
        if (!permit) {
          if (w.reads.in_flight() == 0) return ReaderPass::NeedPermit;
          break;
        }
        const std::uint64_t i = sh.next.fetch_add(1);
        if (i >= sh.count) {
          w.claiming = false;
          break;
        }
        const Slot& slot = sh.order[i];
        const std::uint64_t offset = slot.offset;
        const std::uint64_t length = slot.length;
        Claimed c;
        c.file = &sh.parts[slot.part].file;
        c.stripe.index = i;
        c.stripe.bytes = sh.buffers.take();
        c.stripe.size = length;
        c.stripe.permit = std::move(*permit);
        c.offset = offset;
        next = &w.claimed.emplace(i, std::move(c)).first->second;
      }
      const auto count = static_cast<std::uint32_t>(std::min(w.read_size, next->stripe.size - next->sent));
      auto sent = w.reads.send_now(*next->file, next->offset + next->sent, count,
                                   next->stripe.bytes.get() + next->sent, next->stripe.index, stop_fd);
      if (!sent) return failed(std::move(sent).error());
      next->sent += count;
    }
    if (w.reads.in_flight() == 0) return ReaderPass::Done;
    auto landed = w.reads.receive_now(stop_fd);
    if (!landed) return failed(std::move(landed).error());
    auto it = w.claimed.find(landed->tag);
    it->second.landed += landed->bytes;
    if (it->second.landed == it->second.stripe.size) {
      Message m = std::move(it->second.stripe);
      w.claimed.erase(it);
      if (w.tx.try_send(m)) return ReaderPass::Done;
    }
  }
}

// One reader on its own session: the session is opened and closed by the task,
// the stripes are read by its passes on the blocking pool; between two passes it
// waits for a window permit.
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
  {
    OriginReads reads(session.value());
    const std::uint32_t agreed = sh->read_size > 0 ? std::min(sh->read_size, session->read_size) : session->read_size;
    ReaderWork work{*sh, k, reads, tx};
    work.read_size = std::max<std::uint32_t>(agreed, 1);
    work.depth = std::max<std::size_t>(sh->reads_in_flight, 1);
    for (;;) {
      // The task cannot leave while its pass runs (a blocking job is not
      // cancelled), so the pass may hold on to what lives here.
      auto pass = [&work] { return reader_pass(work); };
      if (co_await blocking(std::move(pass)) != ReaderPass::NeedPermit) break;
      work.waited = co_await sh->window->acquire();
      if (!work.waited) break;
    }
  }
  co_await close_origin_session(std::move(session).value());
}

// A written stripe on its way into its file's digest. Its memory and its window
// permit go back once it is hashed.
struct ToHash {
  std::shared_ptr<Digest> digest;
  StripeBytes bytes;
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
    part.count = p.end > p.start ? (p.end - p.start + kStripeSize - 1) / kStripeSize : 0;
    sh->parts.push_back(std::move(part));
  }
  sh->order = plan_stripes(sh->parts);
  sh->count = sh->order.size();
  sh->origin = input.origin;
  sh->timings = input.timings;
  sh->reads_in_flight = input.reads_in_flight;
  sh->read_size = input.read_size;

  // Named references, not a structured binding: lambdas below capture them.
  auto channel = make_channel<Message>(kStripeChannel);
  Sender<Message>& tx = channel.first;
  Receiver<Message>& rx = channel.second;
  TaskGroup readers;
  // However this read ends (an abort included), the readers' blocking passes stop
  // waiting on the wire before the group is closed or dropped.
  struct RaiseStop {
    Shared& sh;
    ~RaiseStop() { sh.stop.raise(); }
  } raise_stop{*sh};
  auto start_reader = [&](std::uint32_t k) {
    sh->alive.fetch_add(1);
    readers.spawn(fmt::format("nfs-stripe-reader-{}", k), run_stripe_reader(sh, k, tx));
  };
  if (sh->count > 0) start_reader(0);

  // Written stripes of files that want a digest go to the hasher of their lane; a
  // permit held by each of them bounds what waits there to the window.
  std::vector<std::optional<Sender<ToHash>>> to_hash(kFilesSideBySide);
  std::vector<TaskHandle> hashers;
  for (std::size_t k = 0; k < input.parts.size(); ++k) {
    const std::size_t lane = sh->parts[k].lane;
    if (!input.parts[k].digest || sh->parts[k].count == 0 || to_hash[lane]) continue;
    auto hash_channel = make_channel<ToHash>(kStripeWindow);
    to_hash[lane].emplace(std::move(hash_channel.first));
    hashers.push_back(readers.spawn(fmt::format("nfs-stripe-hasher-{}", lane),
                                    run_stripe_hasher(sh, std::move(hash_channel.second))));
  }

  // Every way out stops the readers and waits for them. (The failure stays in a
  // local: g++ 12 mishandles a temporary handed to a coroutine inside co_await.)
  auto stop_readers = [&]() -> awaitable<void> {
    sh->stop.raise();
    sh->window->close();
    rx.close();
    co_await readers.close();
  };
  std::optional<std::string> failure;

  // Each file is opened when its first stripe is to be written and closed once its
  // last one is in; a file without stripes is only opened and closed.
  struct Fds {
    std::vector<int> fd;
    ~Fds() {
      for (const int f : fd)
        if (f >= 0) ::close(f);
    }
  } out;
  out.fd.assign(input.parts.size(), -1);
  // Each file's offset of its next stripe: at its end, the file is complete.
  std::vector<std::uint64_t> written_to;
  for (const auto& p : input.parts) written_to.push_back(p.start);
  std::size_t last_written = 0;  // the file written last, for the ramp's log
  auto open_part = [&](std::size_t k) -> awaitable<std::optional<std::string>> {
    const int flags =
        O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | (input.parts[k].start > 0 ? O_APPEND : O_TRUNC);
    auto open_job = [path = input.parts[k].destination.string(), flags] {
      int fd = ::open(path.c_str(), flags, 0666);
      return fd < 0 ? -errno : fd;
    };
    const int fd = co_await blocking(std::move(open_job));
    if (fd < 0) co_return fmt::format("open partial file: {}", io_text(-fd));
    out.fd[k] = fd;
    co_return std::nullopt;
  };
  // Closing a file written from its start may start its write-out: off the scheduler.
  auto close_part = [&](std::size_t k) -> awaitable<std::optional<std::string>> {
    auto close_job = [fd = std::exchange(out.fd[k], -1)] { return ::close(fd) == 0 ? 0 : errno; };
    const int close_err = co_await blocking(std::move(close_job));
    if (close_err != 0) co_return fmt::format("flush partial file: {}", io_text(close_err));
    co_return std::nullopt;
  };
  for (std::size_t k = 0; k < input.parts.size() && !failure; ++k) {
    if (sh->parts[k].count > 0) continue;
    if (auto f = co_await open_part(k)) {
      failure = std::move(f);
    } else if (auto c = co_await close_part(k)) {
      failure = std::move(c);
    }
  }

  const std::uint64_t limiter_rate = input.limiter ? input.limiter->limit() : 0;
  std::map<std::uint64_t, Stripe> reorder;
  std::uint64_t next_write = 0;
  auto window_start = Clock::now();
  std::uint64_t window_bytes = 0;
  StripeRamp ramp;
  auto last_message = Clock::now();
  bool first_arrived = false;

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
    // What the readers handed over meanwhile is taken along: the stripes that
    // follow in order go to the disk in one job rather than one hand-off each.
    while (auto more = rx.try_receive()) {
      if (auto* sent = std::get_if<std::string>(&*more)) {
        failure = std::move(*sent);
        break;
      }
      auto& also = std::get<Stripe>(*more);
      const std::uint64_t at = also.index;
      reorder.emplace(at, std::move(also));
    }
    if (failure) break;

    while (reorder.count(next_write) > 0) {
      // The run of stripes in order from the next one, within the file it belongs to.
      const std::size_t current = sh->order[next_write].part;
      if (out.fd[current] < 0) {
        if (auto f = co_await open_part(current)) {
          failure = std::move(f);
          break;
        }
      }
      last_written = current;
      // Each stripe waits for its pacing slot before it joins the batch. A stripe
      // whose slot had to be waited for ends the batch: a paced read lands on the
      // disk stripe by stripe, as its pace allows, rather than in bursts that run
      // ahead of what it reported.
      std::vector<Stripe> batch;
      for (auto it = reorder.find(next_write); it != reorder.end() && batch.size() < kWriteBatch;
           it = reorder.find(next_write + batch.size())) {
        if (next_write + batch.size() >= sh->count || sh->order[next_write + batch.size()].part != current) break;
        bool waited = false;
        if (input.limiter) {
          const auto asked = Clock::now();
          co_await traffic::pace_transfer(*input.limiter, it->second.size);
          waited = Clock::now() - asked >= kPaceWaited;
        }
        batch.push_back(std::move(it->second));
        reorder.erase(it);
        if (waited) break;
      }
      struct Pieces {
        int err = 0;
        std::vector<StripeBytes> bytes;
      };
      Pieces pieces;
      std::vector<::iovec> iov;
      std::uint64_t total = 0;
      for (auto& b : batch) {
        iov.push_back(::iovec{b.bytes.get(), static_cast<std::size_t>(b.size)});
        total += b.size;
        pieces.bytes.push_back(std::move(b.bytes));
      }
      auto write_job = [fd = out.fd[current], pieces = std::move(pieces), iov = std::move(iov), total,
                        at = written_to[current]]() mutable -> Pieces {
        std::size_t first = 0;
        while (first < iov.size()) {
          const ssize_t n = ::writev(fd, iov.data() + first, static_cast<int>(iov.size() - first));
          if (n < 0) {
            if (errno == EINTR) continue;
            pieces.err = errno;
            return std::move(pieces);
          }
          auto left = static_cast<std::size_t>(n);
          while (first < iov.size() && left >= iov[first].iov_len) left -= iov[first++].iov_len;
          if (first < iov.size()) {
            iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + left;
            iov[first].iov_len -= left;
          }
        }
        // Writeback starts now rather than at the sync that precedes a publish,
        // so the disk works while the next stripes are on the wire.
        (void)::sync_file_range(fd, static_cast<off_t>(at), static_cast<off_t>(total), SYNC_FILE_RANGE_WRITE);
        return std::move(pieces);
      };
      Pieces written = co_await blocking(std::move(write_job));
      if (written.err != 0) {
        for (auto& b : written.bytes) sh->buffers.give(std::move(b));
        failure = fmt::format("write partial file: {}", io_text(written.err));
        break;
      }
      for (std::size_t k = 0; k < batch.size() && !failure; ++k) {
        Stripe& s = batch[k];
        const std::uint64_t len = s.size;
        written_to[current] += len;
        if (input.parts[current].progress) input.parts[current].progress("received", len);
        window_bytes += len;
        next_write += 1;
        if (const auto& digest = input.parts[current].digest) {
          ToHash h{digest, std::move(written.bytes[k]), len, std::move(s.permit)};
          // The hasher takes every stripe while the read lasts: it stops only with it.
          if (to_hash[sh->parts[current].lane]->try_send(h))
            failure = std::string("nfs origin: stripe hasher stopped early");
        } else {
          sh->buffers.give(std::move(written.bytes[k]));
          s.permit.release();
        }
      }
      if (failure) break;
      if (written_to[current] == input.parts[current].end) {
        if (auto f = co_await close_part(current)) {
          failure = std::move(f);
          break;
        }
      }
    }

    const auto elapsed = Clock::now() - window_start;
    if (!failure && elapsed >= input.window && next_write < sh->count) {
      const std::string dest = input.parts[last_written].destination.string();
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
  if (!failure) {
    for (auto& lane : to_hash) lane.reset();
    for (auto& hasher : hashers) co_await hasher.join();
  }
  co_await stop_readers();
  if (failure) co_return Err{std::move(*failure)};
  co_return Result<void, std::string>{};
}

}  // namespace gpuz::cache::nfs
