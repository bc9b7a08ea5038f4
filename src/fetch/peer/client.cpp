#include "fetch/peer/client.hpp"

#include "base/digest.hpp"
#include "base/files.hpp"
#include "base/io_error.hpp"
#include "base/text/ascii.hpp"
#include "base/text/quote.hpp"
#include "fetch/sidecar.hpp"

#include <fmt/format.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <limits>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace gpuz::fetch {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string TransferError::display() const {
  switch (kind) {
    case Kind::GrantRejected: return "peer transfer grant rejected";
    case Kind::RangeIgnored: return "source ignored the requested byte range";
    case Kind::Cancelled: return std::string(cache::kTransferCancelledText);
    case Kind::Message: break;
  }
  return message;
}

namespace {

std::uint64_t splitmix64(std::uint64_t x) {
  std::uint64_t z = x + 0x9e3779b97f4a7c15ULL;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

std::uint64_t clock_seed() {
  timespec ts{};
  if (::clock_gettime(CLOCK_REALTIME, &ts) != 0 || ts.tv_sec < 0) return 0;
  const auto secs = static_cast<std::uint64_t>(ts.tv_sec);
  return static_cast<std::uint64_t>(ts.tv_nsec) ^ ((secs << 32) | (secs >> 32));
}

}  // namespace

std::chrono::milliseconds jittered_delay(std::chrono::milliseconds base) {
  static std::atomic<std::uint64_t> counter{0};
  const std::uint64_t seed = counter.fetch_add(0x9e3779b97f4a7c15ULL, std::memory_order_relaxed) ^ clock_seed();
  const std::uint64_t r = splitmix64(seed);
  const std::uint64_t b = base.count() < 0 ? 0 : static_cast<std::uint64_t>(base.count());
  const std::uint64_t span = (b / 2) | 1;
  std::uint64_t d = b - b / 4;
  const std::uint64_t add = r % span;
  d = d > std::numeric_limits<std::uint64_t>::max() - add ? std::numeric_limits<std::uint64_t>::max() : d + add;
  const auto cap = static_cast<std::uint64_t>(std::numeric_limits<std::chrono::milliseconds::rep>::max());
  return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(std::min(d, cap)));
}

RetryBudget new_retry_budget(const RetryTiming& timing) {
  RetryBudget b;
  b.reset_at = Clock::now();
  b.timing = timing;
  return b;
}

bool retry_budget_allows(RetryBudget& budget, bool progressed, Clock::time_point now) {
  if (progressed) {
    budget.attempts = 0;
    budget.reset_at = now;
    return true;
  }
  if (budget.attempts < std::numeric_limits<std::uint32_t>::max()) ++budget.attempts;
  const auto since = std::chrono::duration_cast<std::chrono::seconds>(now - budget.reset_at);
  return budget.attempts <= budget.timing.max_failed_attempts && since < budget.timing.give_up_after;
}

std::chrono::milliseconds retry_backoff_delay(const RetryBudget& budget) {
  const std::chrono::milliseconds base = budget.timing.backoff_base * (1 << std::min<std::uint32_t>(budget.attempts, 3));
  return budget.jitter ? budget.jitter(base) : base;
}

awaitable<void> retry_backoff(const RetryBudget& budget) { co_await sleep_for(retry_backoff_delay(budget)); }

std::optional<std::string> range_header(std::uint64_t start, std::optional<std::uint64_t> end) {
  if (end) return fmt::format("bytes={}-{}", start, *end);
  if (start > 0) return fmt::format("bytes={}-", start);
  return std::nullopt;
}

std::chrono::milliseconds throttle_wait(const std::optional<std::string>& retry_after) {
  if (!retry_after || retry_after->empty() || retry_after->size() > 19) return 100ms;
  std::uint64_t secs = 0;
  for (char c : *retry_after) {
    if (c < '0' || c > '9') return 100ms;
    secs = secs * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return std::chrono::milliseconds(std::min<std::uint64_t>(secs, 5) * 1000);
}

awaitable<Result<net::HttpClientResponse, RangeFailure>> send_range_request(const DownloadSource& source,
                                                                       std::uint64_t start,
                                                                       std::optional<std::uint64_t> end) {
  net::HttpRequest req;
  req.url = source.url;
  if (source.authorization) req.headers.push_back({"Authorization", *source.authorization});
  const auto range = range_header(start, end);
  if (range) req.headers.push_back({"Range", *range});
  auto resp = co_await source.client.send(std::move(req));
  if (!resp) co_return Err{RangeFailure{RangeFailure::Kind::Transport, {}, 0, resp.error().message}};
  const auto status = resp->status();
  if (status == 401) co_return Err{RangeFailure{RangeFailure::Kind::Unauthorized}};
  if (status == 416) co_return Err{RangeFailure{RangeFailure::Kind::RangeIgnored}};
  if (status == 429) co_return Err{RangeFailure{RangeFailure::Kind::Throttled, throttle_wait(resp->header("Retry-After"))}};
  if (status == 206) {
    // Bytes of another range written at the asked offset would be found only by
    // the digest, after the whole file: the attempt fails at once instead.
    const auto content_range = resp->header("Content-Range");
    if (!content_range_matches(content_range, start, end)) {
      co_return Err{RangeFailure{RangeFailure::Kind::WrongRange, {}, 0,
                                 fmt::format("source answered the range {} with {}",
                                             range.value_or(fmt::format("bytes={}-", start)),
                                             quoted_literal(content_range.value_or("no Content-Range")))}};
    }
    co_return std::move(resp).value();
  }
  if (status >= 200 && status < 300) {
    if (range) co_return Err{RangeFailure{RangeFailure::Kind::RangeIgnored}};
    co_return std::move(resp).value();
  }
  co_return Err{RangeFailure{RangeFailure::Kind::HttpStatus, {}, status}};
}

bool content_range_matches(const std::optional<std::string>& content_range, std::uint64_t start,
                           std::optional<std::uint64_t> end) {
  if (!content_range) return false;
  std::string_view v = *content_range;
  constexpr std::string_view kUnit = "bytes ";
  if (!v.starts_with(kUnit)) return false;
  v.remove_prefix(kUnit.size());
  auto number = [&v](std::uint64_t& out) {
    std::size_t n = 0;
    out = 0;
    while (n < v.size() && v[n] >= '0' && v[n] <= '9') {
      if (n == 19) return false;  // more digits than any file size
      out = out * 10 + static_cast<std::uint64_t>(v[n] - '0');
      ++n;
    }
    v.remove_prefix(n);
    return n > 0;
  };
  std::uint64_t first = 0, last = 0;
  if (!number(first) || !v.starts_with('-')) return false;
  v.remove_prefix(1);
  if (!number(last) || !v.starts_with('/')) return false;
  v.remove_prefix(1);
  if (v != "*") {
    std::uint64_t total = 0;
    if (!number(total) || !v.empty() || last >= total) return false;
  }
  if (first != start || last < first) return false;
  return !end || last == *end;
}

awaitable<std::optional<TransferError>> after_range_failure(const RangeFailure& f, RetryBudget& budget) {
  switch (f.kind) {
    case RangeFailure::Kind::WrongRange: co_return TransferError::text(f.error);
    case RangeFailure::Kind::Unauthorized: co_return TransferError{TransferError::Kind::GrantRejected, {}};
    case RangeFailure::Kind::RangeIgnored: co_return TransferError{TransferError::Kind::RangeIgnored, {}};
    case RangeFailure::Kind::Throttled:
      if (!retry_budget_allows(budget, false)) co_return TransferError::text("source remained throttled after retries");
      co_await sleep_for(f.wait);
      co_return std::nullopt;
    case RangeFailure::Kind::HttpStatus: co_return TransferError::text(fmt::format("source returned HTTP {}", f.status));
    case RangeFailure::Kind::Transport:
      if (!retry_budget_allows(budget, false)) co_return TransferError::text(fmt::format("request failed: {}", f.error));
      co_await retry_backoff(budget);
      co_return std::nullopt;
  }
  co_return std::nullopt;
}

namespace {

// Pieces of a lone stream in flight between the receive, the write and the digest:
// the receive runs ahead of the disk by at most this many pieces (16 MiB).
constexpr std::size_t kStreamSlots = 16;
// The largest piece received at once: large pieces mean few hand-overs between
// the task and the blocking pool per gigabyte.
constexpr std::size_t kStreamSlotBytes = 1 << 20;

// The lanes of a lone stream. The task receives pieces into free slots; one job on
// the blocking pool writes the slots in order, another feeds the same slots to the
// digest in order, and a slot is free again when both are done with it. Each lane
// keeps its own pace, so a slow write of one piece and a slow digest of another
// overlap instead of adding up.
class StreamLanes {
 public:
  explicit StreamLanes(const BodySink& sink) : sink_(sink), slots_(kStreamSlots) {
    for (std::size_t i = 0; i < slots_.size(); ++i) free_.push_back(i);
  }

  // Blocking pool: writes the slots in their order until the receive closes.
  void write_lane() {
    std::unique_lock lk(m_);
    for (;;) {
      cv_.wait(lk, [&] { return !to_write_.empty() || closed_; });
      if (to_write_.empty()) break;
      const std::size_t i = to_write_.front();
      to_write_.pop_front();
      lk.unlock();
      const int e = sink_.write(view(i));
      lk.lock();
      if (e != 0) {
        write_errno_ = e;
        break;
      }
      unreported_ += slots_[i].size;
      release(i);
    }
    writer_done_ = true;
    cv_.notify_all();
    changed_.raise();
  }

  // Blocking pool: feeds the written slots to the digest in their order.
  void hash_lane() {
    std::unique_lock lk(m_);
    for (;;) {
      cv_.wait(lk, [&] { return !to_hash_.empty() || closed_ || write_errno_; });
      // After a failed write the digest is dropped with the attempt.
      if (to_hash_.empty() || write_errno_) break;
      const std::size_t i = to_hash_.front();
      to_hash_.pop_front();
      lk.unlock();
      sink_.hash(view(i));
      lk.lock();
      release(i);
    }
  }

  // The task: receives, admits and paces each piece, and hands it to the writer.
  awaitable<void> receive(net::HttpClientResponse& response, traffic::TransferPacer* pacer, BodyEnd& end) {
    // However the receive ends, the lanes finish what they hold and stop.
    struct Close {
      StreamLanes& l;
      ~Close() { l.close(); }
    } close{*this};
    std::optional<std::size_t> slot;  // received into, not yet handed on
    for (;;) {
      if (!report(end)) co_return;
      while (!slot) {
        {
          std::lock_guard lk(m_);
          if (writer_done_) co_return;  // the write failed: report() says so
          if (!free_.empty()) {
            slot = free_.front();
            free_.pop_front();
          }
        }
        if (!slot) co_await changed_.wait();
      }
      // Received straight into the slot: no copy between the socket and the lanes.
      auto& s = slots_[*slot];
      if (s.bytes.empty()) s.bytes.resize(kStreamSlotBytes);
      auto got = co_await response.next_chunk_into(s.bytes.data(), s.bytes.size());
      if (!got) {
        end.stream_error = got.error().message;
        co_return;
      }
      if (!*got) co_return;
      auto take = sink_.admit(std::string_view(s.bytes.data(), **got));
      if (!take) {
        end.failure = std::move(take).error();
        co_return;
      }
      if (*take == 0) continue;
      if (pacer) co_await traffic::pace_transfer(*pacer, *take);
      s.size = *take;
      std::lock_guard lk(m_);
      s.users = sink_.hash ? 2 : 1;
      to_write_.push_back(*slot);
      if (sink_.hash) to_hash_.push_back(*slot);
      slot.reset();
      cv_.notify_all();
    }
  }

  // The task: counts what was written since the last call; false when the body
  // ends here (a failed write, or the sink wants no more).
  bool report(BodyEnd& end) {
    std::size_t n = 0;
    std::optional<int> e;
    {
      std::lock_guard lk(m_);
      n = std::exchange(unreported_, 0);
      e = write_errno_;
    }
    if (n > 0) {
      sink_.written(n);
      end.progressed = true;
    }
    if (e) {
      end.write_errno = e;
      return false;
    }
    return n == 0 || sink_.wants_more();
  }

 private:
  struct Slot {
    std::vector<char> bytes;
    std::size_t size = 0;
    int users = 0;  // lanes still to read it
  };

  // Under the lock: a lane is done with the slot.
  void release(std::size_t i) {
    if (--slots_[i].users == 0) free_.push_back(i);
    changed_.raise();
  }

  std::string_view view(std::size_t i) const { return std::string_view(slots_[i].bytes.data(), slots_[i].size); }

  void close() {
    std::lock_guard lk(m_);
    closed_ = true;
    cv_.notify_all();
  }

  const BodySink& sink_;
  std::vector<Slot> slots_;  // a slot's bytes belong to whichever lane holds its index
  std::mutex m_;
  std::condition_variable cv_;  // the lanes wait on it
  Signal changed_;              // the task waits on it
  std::deque<std::size_t> free_, to_write_, to_hash_;
  std::size_t unreported_ = 0;
  std::optional<int> write_errno_;
  bool closed_ = false;
  bool writer_done_ = false;
};

// Parts: each piece is written before the next is read.
awaitable<BodyEnd> stream_body_in_step(net::HttpClientResponse& response, traffic::TransferPacer* pacer,
                                       const BodySink& sink) {
  BodyEnd end;
  std::vector<char> buffer(kStreamSlotBytes);
  for (;;) {
    auto got = co_await response.next_chunk_into(buffer.data(), buffer.size());
    if (!got) {
      end.stream_error = got.error().message;
      co_return end;
    }
    if (!*got) co_return end;
    auto take = sink.admit(std::string_view(buffer.data(), **got));
    if (!take) {
      end.failure = std::move(take).error();
      co_return end;
    }
    if (*take == 0) continue;
    const std::string_view chunk(buffer.data(), *take);
    if (pacer) co_await traffic::pace_transfer(*pacer, chunk.size());
    auto write_and_hash = [&]() -> int {
      const int e = sink.write(chunk);
      if (e == 0 && sink.hash) sink.hash(chunk);
      return e;
    };
    const int e = co_await blocking(std::ref(write_and_hash));
    if (e != 0) {
      end.write_errno = e;
      co_return end;
    }
    sink.written(chunk.size());
    end.progressed = true;
    if (!sink.wants_more()) co_return end;
  }
}

}  // namespace

awaitable<BodyEnd> stream_body(net::HttpClientResponse& response, traffic::TransferPacer* pacer, const BodySink& sink) {
  using namespace asio::experimental::awaitable_operators;
  if (!sink.overlap) co_return co_await stream_body_in_step(response, pacer, sink);
  BodyEnd end;
  StreamLanes lanes(sink);
  auto write_lane = [&] { lanes.write_lane(); };
  auto hash_lane = [&] { lanes.hash_lane(); };
  if (sink.hash) {
    co_await (lanes.receive(response, pacer, end) && blocking(std::ref(write_lane)) && blocking(std::ref(hash_lane)));
  } else {
    co_await (lanes.receive(response, pacer, end) && blocking(std::ref(write_lane)));
  }
  // What the writer finished after the receive ended still counts.
  if (!end.write_errno) lanes.report(end);
  co_return end;
}

Result<void, std::string> reset_partial_download(const fs::path& path) {
  remove_sidecar_files(path);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return Err{fmt::format("reset partial file: {}", std::system_category().message(errno))};
  }
  return {};
}

std::uint64_t file_length_or_zero(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return static_cast<std::uint64_t>(st.st_size);
}

namespace {

// Writes all of `bytes` at the file's current position; the errno on failure.
int write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t w = ::write(fd, bytes.data(), bytes.size());
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return errno;
    if (w == 0) return EIO;
    bytes.remove_prefix(static_cast<std::size_t>(w));
  }
  return 0;
}

struct Fd {
  int fd = -1;
  ~Fd() { close(); }
  // The errno of a failed close (the last chance for a delayed write error).
  int close() {
    if (fd < 0) return 0;
    int r = ::close(fd);
    fd = -1;
    return r == 0 ? 0 : errno;
  }
};

}  // namespace

awaitable<DownloadResult> download_single_stream(const DownloadSource& source, const DownloadTarget& target,
                                                 const TransferObserver& observer) {
  const std::uint64_t planned = target.size;
  auto reset = [&]() -> std::optional<TransferError> {
    if (auto r = reset_partial_download(target.path); !r) return TransferError::text(r.error());
    observer.on_resume(0);
    return std::nullopt;
  };
  // A partial file written in parts is not a prefix: it cannot be resumed as one stream.
  if (load_sidecar_state(target.path, planned)) {
    if (auto e = reset()) co_return Err{*e};
  }
  if (file_length_or_zero(target.path) > planned) {
    if (auto e = reset()) co_return Err{*e};
  }
  RetryBudget budget = new_retry_budget(source.retry);
  // The furthest the file has reached: bytes delivered again after a restart from
  // 0 are not progress, so a source that keeps ending early runs out of retries.
  std::uint64_t furthest = file_length_or_zero(target.path);
  for (;;) {
    // No attempt starts once the operator cancelled; file and length stay for a resume.
    if (observer.is_cancelled()) co_return Err{TransferError::cancelled()};
    const std::uint64_t offset = file_length_or_zero(target.path);
    if (offset == planned) {
      // An empty file has nothing to fetch, but it must be there for the check
      // that follows and for the publication.
      if (planned == 0) {
        const int fd = ::open(target.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
        if (fd < 0) co_return Err{TransferError::text(fmt::format("open partial file: {}", errno_text(errno)))};
        ::close(fd);
      }
      co_return std::optional<std::string>{};
    }
    const bool hashing = offset == 0;

    auto resp = co_await send_range_request(source, offset, std::nullopt);
    if (!resp) {
      // The source answered a resume with the whole file, or with 416: the partial
      // file goes and the transfer starts again from 0.
      if (resp.error().kind == RangeFailure::Kind::RangeIgnored) {
        if (auto e = reset()) co_return Err{*e};
        if (!retry_budget_allows(budget, false)) co_return Err{TransferError::text("source keeps restarting the file")};
        continue;
      }
      auto stop = co_await after_range_failure(resp.error(), budget);
      if (stop) co_return Err{std::move(*stop)};
      continue;
    }

    Fd file;
    file.fd = ::open(target.path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | (offset > 0 ? O_APPEND : O_TRUNC),
                     0666);
    if (file.fd < 0) co_return Err{TransferError::text(fmt::format("open partial file: {}", errno_text(errno)))};
    std::optional<Digest> digest;
    if (hashing) digest.emplace();
    // Admitted bytes, written or still on their way to the file.
    std::uint64_t accepted = offset;
    bool oversize = false;
    BodySink sink;
    sink.admit = [&](std::string_view chunk) -> Result<std::size_t, TransferError> {
      // The operator's cancel ends the stream before the next write; what is on
      // disk stays a valid prefix for a resume.
      if (observer.is_cancelled()) return Err{TransferError::cancelled()};
      if (chunk.size() > planned - accepted) {
        oversize = true;
        return Err{TransferError::text("source sent more bytes than planned")};
      }
      accepted += chunk.size();
      return chunk.size();
    };
    WriteBehind behind(target.write_behind, offset);
    sink.write = [&](std::string_view chunk) -> int {
      const int e = write_all(file.fd, chunk);
      if (e == 0) behind.wrote(file.fd, chunk.size());
      return e;
    };
    // A digest fed with a piece whose write then fails is dropped with the attempt.
    if (digest) sink.hash = [&](std::string_view chunk) { digest->update(chunk); };
    sink.written = [&](std::size_t n) { observer.on_bytes(n); };
    sink.wants_more = [] { return true; };
    sink.overlap = true;
    const BodyEnd end = co_await stream_body(resp.value(), target.pacer.get(), sink);
    if (end.write_errno) co_return Err{TransferError::text(fmt::format("write partial file: {}", errno_text(*end.write_errno)))};
    if (end.failure) {
      if (oversize) {
        file.close();
        if (auto e = reset()) co_return Err{*e};
      }
      co_return Err{*end.failure};
    }
    const std::optional<std::string>& stream_error = end.stream_error;
    if (int e = file.close(); e != 0)
      co_return Err{TransferError::text(fmt::format("flush partial file: {}", errno_text(e)))};
    const std::uint64_t reached = file_length_or_zero(target.path);
    if (reached == planned) {
      if (digest) co_return std::optional<std::string>(digest->finish_hex());
      co_return std::optional<std::string>{};
    }
    const bool progress = end.progressed && reached > furthest;
    furthest = std::max(furthest, reached);
    if (!retry_budget_allows(budget, progress)) {
      if (stream_error) co_return Err{TransferError::text(fmt::format("response stream failed: {}", *stream_error))};
      co_return Err{TransferError::text("source ended before the planned file size")};
    }
    if (observer.is_cancelled()) co_return Err{TransferError::cancelled()};
    if (!progress) co_await retry_backoff(budget);
  }
}

}  // namespace gpuz::fetch
