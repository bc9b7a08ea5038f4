#include "fetch/chunked.hpp"

#include "base/digest.hpp"
#include "base/files.hpp"
#include "base/io_error.hpp"
#include "base/log.hpp"
#include "base/task_group.hpp"
#include "base/with_task_group.hpp"

#include <fmt/format.h>

#include <atomic>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace gpuz::fetch {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kChunkedLog = "gpu_zorvane_worker::staging::chunked";
constexpr std::uint64_t kHashBlock = 8ull << 20;

// The connections a download holds, given back when it ends however it ends.
struct HeldConnections {
  std::shared_ptr<ConnectionBudget> budget;
  std::uint64_t count = 1;
  ~HeldConnections() {
    if (budget) budget->give_back(count);
  }
};

struct FileCloser {
  int fd = -1;
  ~FileCloser() {
    if (fd >= 0) ::close(fd);
  }
  int close() {
    int r = ::close(fd);
    fd = -1;
    return r == 0 ? 0 : errno;
  }
};

// What the part transfers, the digest task and the sidecar writer share.
struct RangedShared {
  const DownloadSource& source;
  const DownloadTarget& target;
  const TransferObserver& observer;
  std::vector<PartRange> ranges;
  std::vector<std::atomic<std::uint64_t>> done;
  std::atomic<bool> complete{false};
  std::atomic<bool> stop_hash{false};
  std::atomic<std::uint64_t> hashed{0};

  RangedShared(const DownloadSource& s, const DownloadTarget& t, const TransferObserver& o, std::vector<PartRange> r)
      : source(s), target(t), observer(o), ranges(std::move(r)), done(ranges.size()) {}

  void save() const { save_sidecar_state(target.path, target.size, ranges, done); }

  std::uint64_t done_sum() const {
    std::uint64_t s = 0;
    for (const auto& d : done) s += d.load(std::memory_order_acquire);
    return s;
  }

  // The end of the completed stretch from offset 0.
  std::uint64_t contiguous_prefix() const {
    std::uint64_t prefix = 0;
    for (std::size_t i = 0; i < ranges.size(); ++i) {
      const std::uint64_t len = ranges[i].length();
      const std::uint64_t d = std::min(done[i].load(std::memory_order_acquire), len);
      prefix = ranges[i].start + d;
      if (d < len) break;
    }
    return prefix;
  }
};

using PartResult = Result<void, TransferError>;

// One part: its range fetched from where its counter stands, retried within its
// own budget; the counter grows only after each chunk is written.
awaitable<PartResult> run_part(RangedShared& sh, std::size_t i) {
  const PartRange range = sh.ranges[i];
  const std::uint64_t length = range.length();
  auto& done = sh.done[i];
  RetryBudget budget = new_retry_budget(sh.source.retry);
  for (;;) {
    // No attempt starts once the operator cancelled.
    if (sh.observer.is_cancelled()) co_return Err{TransferError::cancelled()};
    if (done.load() >= length) co_return PartResult{};
    auto resp = co_await send_range_request(sh.source, range.start + done.load(), range.end - 1);
    if (!resp) {
      auto stop = co_await after_range_failure(resp.error(), budget);
      if (stop) co_return Err{std::move(*stop)};
      continue;
    }
    FileCloser file;
    file.fd = ::open(sh.target.path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
    if (file.fd < 0) co_return Err{TransferError::text(fmt::format("open destination part: {}", errno_text(errno)))};
    if (::lseek(file.fd, static_cast<off_t>(range.start + done.load()), SEEK_SET) < 0)
      co_return Err{TransferError::text(fmt::format("seek destination part: {}", errno_text(errno)))};
    WriteBehind behind(sh.target.write_behind, range.start + done.load());
    BodySink sink;
    sink.admit = [&](std::string_view chunk) -> Result<std::size_t, TransferError> {
      // The operator's cancel ends the part before its next write; the counter
      // and the sidecar keep what is on disk for a resume.
      if (sh.observer.is_cancelled()) return Err{TransferError::cancelled()};
      // Bytes past the part's range are the source's excess: dropped.
      return static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), length - done.load()));
    };
    sink.write = [&](std::string_view chunk) -> int {
      const std::size_t size = chunk.size();
      while (!chunk.empty()) {
        ssize_t w = ::write(file.fd, chunk.data(), chunk.size());
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) return errno;
        if (w == 0) return EIO;
        chunk.remove_prefix(static_cast<std::size_t>(w));
      }
      behind.wrote(file.fd, size);
      return 0;
    };
    // The counter grows only once the bytes are in the file.
    sink.written = [&](std::size_t n) {
      done.fetch_add(n, std::memory_order_acq_rel);
      sh.observer.on_bytes(n);
    };
    sink.wants_more = [&] { return done.load() < length; };
    const BodyEnd end = co_await stream_body(resp.value(), sh.target.pacer.get(), sink);
    if (end.write_errno)
      co_return Err{TransferError::text(fmt::format("write destination part: {}", errno_text(*end.write_errno)))};
    if (end.failure) co_return Err{*end.failure};
    const bool progress = end.progressed;
    const std::optional<std::string>& stream_error = end.stream_error;
    if (int e = file.close(); e != 0)
      co_return Err{TransferError::text(fmt::format("flush destination part: {}", errno_text(e)))};
    if (done.load() >= length) co_return PartResult{};
    if (!retry_budget_allows(budget, progress)) {
      if (stream_error) co_return Err{TransferError::text(fmt::format("response stream failed: {}", *stream_error))};
      co_return Err{TransferError::text("source ended before the end of its byte range")};
    }
    if (!progress) co_await retry_backoff(budget);
  }
}

struct PartDone {
  std::size_t index = 0;
  PartResult result;
};

awaitable<void> part_task(std::shared_ptr<RangedShared> sh, std::size_t i, Sender<PartDone> tx) {
  // Named first: g++ 12 mishandles a co_await inside an aggregate initializer.
  auto result = co_await run_part(*sh, i);
  PartDone d{i, std::move(result)};
  tx.try_send(d);
}

enum class HashRead { Complete, Stopped, Failed };

// Reads [from, to) of the destination in 8 MiB blocks into the digest.
HashRead hash_file_range_blocking(RangedShared& sh, Digest& digest, std::uint64_t from, std::uint64_t to) {
  FileCloser file;
  file.fd = ::open(sh.target.path.c_str(), O_RDONLY | O_CLOEXEC);
  if (file.fd < 0) return HashRead::Failed;
  std::vector<char> block(static_cast<std::size_t>(std::min<std::uint64_t>(kHashBlock, to - from)));
  for (std::uint64_t pos = from; pos < to;) {
    if (sh.stop_hash.load() || sh.observer.is_cancelled()) return HashRead::Stopped;
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kHashBlock, to - pos));
    std::size_t got = 0;
    while (got < want) {
      ssize_t r = ::pread(file.fd, block.data() + got, want - got, static_cast<off_t>(pos + got));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return HashRead::Failed;
      got += static_cast<std::size_t>(r);
    }
    digest.update(std::string_view(block.data(), want));
    pos += want;
    // Hashing alongside the parts is not yet verifying: the row says so only
    // once every byte is in.
    if (sh.complete.load()) sh.observer.verify_block();
  }
  return HashRead::Complete;
}

// Follows the completed prefix of the file and hashes it as it grows; any trouble
// gives no digest, a cancellation gives Cancelled.
awaitable<DownloadResult> hash_completed_prefix(std::shared_ptr<RangedShared> sh, RangedTiming timing) {
  using R = DownloadResult;
  Digest digest;
  std::uint64_t hashed = 0;
  const std::uint64_t size = sh->target.size;
  for (;;) {
    const std::uint64_t prefix = sh->contiguous_prefix();
    if (prefix < hashed) co_return R(std::nullopt);
    if (prefix > hashed) {
      auto admitted = sh->observer.admit();
      if (!admitted) co_return Err{TransferError::cancelled()};
      auto job = [&] { return hash_file_range_blocking(*sh, digest, hashed, prefix); };
      const HashRead read = co_await blocking(job);
      if (read != HashRead::Complete) {
        if (sh->observer.is_cancelled()) co_return Err{TransferError::cancelled()};
        co_return R(std::nullopt);
      }
      hashed = prefix;
      sh->hashed.store(hashed);
      continue;
    }
    if (hashed == size) co_return R(std::optional<std::string>(digest.finish_hex()));
    if (sh->complete.load()) co_return R(std::nullopt);
    co_await sleep_for(timing.hash_poll);
  }
}

awaitable<void> hash_task(std::shared_ptr<RangedShared> sh, RangedTiming timing,
                          ReplySlot<DownloadResult>::Sender tx) {
  auto result = co_await hash_completed_prefix(std::move(sh), timing);
  tx.send(std::move(result));
}

}  // namespace

std::uint64_t plan_part_count(std::uint64_t size, std::uint64_t connections, const PartPlanConfig& config) {
  if (connections < 2 || size < config.min_parallel_size) return 1;
  const std::uint64_t most = std::max<std::uint64_t>(size / std::max<std::uint64_t>(config.min_part_size, 1), 1);
  const std::uint64_t target = std::max<std::uint64_t>(config.target_part_size, 1);
  std::uint64_t wanted = size / target + (size % target != 0 ? 1 : 0);
  if (wanted < std::min(most, connections)) wanted = connections;
  return std::clamp<std::uint64_t>(std::min(wanted, most), 1, kMaxParts);
}

std::vector<PartRange> plan_part_ranges(std::uint64_t size, std::uint64_t count) {
  std::vector<PartRange> out;
  if (count == 0) return out;
  const std::uint64_t base = size / count, extra = size % count;
  std::uint64_t at = 0;
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::uint64_t len = base + (i < extra ? 1 : 0);
    out.push_back(PartRange{at, at + len});
    at += len;
  }
  return out;
}

std::uint64_t resumed_partial_bytes(const fs::path& destination, std::uint64_t size, std::uint64_t rewind) {
  if (auto s = load_sidecar_state(destination, size)) {
    // As the resume will count them: the tail of every unfinished part is
    // fetched again, so it is not counted as present.
    std::uint64_t sum = 0;
    for (const auto& p : s->parts) {
      const std::uint64_t len = p.end > p.start ? p.end - p.start : 0;
      std::uint64_t d = std::min(p.done, len);
      if (d < len) d = d > rewind ? d - rewind : 0;
      sum += d;
    }
    return sum;
  }
  return std::min(file_length_or_zero(destination), size);
}

awaitable<DownloadResult> download_ranged_parts(const DownloadSource& source, const DownloadTarget& target,
                                                std::shared_ptr<ConnectionBudget> budget,
                                                const TransferObserver& observer, const PartPlanConfig& config,
                                                const RangedTiming& timing) {
  const std::uint64_t size = target.size;
  HeldConnections held;
  if (budget) {
    co_await budget->take_one();
    held.budget = budget;
    const std::uint64_t free_now = budget->free();
    // A large file plans more parts than there are connections; its parts then
    // share the connections the budget has, a few in flight at a time, rather
    // than the whole file going down one stream.
    const std::uint64_t wish = std::min(plan_part_count(size, free_now + 1, config), free_now + 1);
    // All the further connections at once, or none of them.
    if (wish >= 2 && budget->try_take(wish - 1)) held.count = wish;
  }
  const std::uint64_t count = plan_part_count(size, held.count, config);
  if (count < 2) co_return co_await download_single_stream(source, target, observer);

  auto sh = std::make_shared<RangedShared>(source, target, observer, plan_part_ranges(size, count));
  struct stat st {};
  const bool full = ::stat(target.path.c_str(), &st) == 0 && static_cast<std::uint64_t>(st.st_size) == size;
  auto sidecar = load_sidecar_state(target.path, size);
  if (sidecar && sidecar->parts.size() == count && full) {
    std::uint64_t present = 0;
    for (std::size_t i = 0; i < count; ++i) {
      const std::uint64_t len = sh->ranges[i].length();
      std::uint64_t d = std::min(sidecar->parts[i].done, len);
      // The tail of an unfinished part may not have reached the disk before the
      // stop: it is fetched again.
      if (d < len) d = d > config.resume_rewind ? d - config.resume_rewind : 0;
      sh->done[i].store(d);
      present += d;
    }
    observer.on_resume(present);
  } else {
    if (auto r = reset_partial_download(target.path); !r) co_return Err{TransferError::text(r.error())};
    FileCloser file;
    file.fd = ::open(target.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (file.fd < 0) co_return Err{TransferError::text(fmt::format("create destination file: {}", errno_text(errno)))};
    if (::ftruncate(file.fd, static_cast<off_t>(size)) != 0)
      co_return Err{TransferError::text(fmt::format("preallocate destination file: {}", errno_text(errno)))};
    observer.on_resume(0);
  }
  sh->save();

  TaskGroup group;
  bool fall_back = false;
  auto run = [&]() -> awaitable<DownloadResult> {
    // However this ends, a digest read still running stops at its next block.
    struct StopHash {
      RangedShared& s;
      ~StopHash() { s.stop_hash.store(true); }
    } stop_hash{*sh};
    auto [hash_tx, hash_rx] = ReplySlot<DownloadResult>::make();
    group.spawn("download digest", hash_task(sh, timing, std::move(hash_tx)));
    // Named references, not a structured binding: lambdas below capture them.
    auto channel = make_channel<PartDone>(count);
    Sender<PartDone>& tx = channel.first;
    Receiver<PartDone>& rx = channel.second;
    const std::size_t in_flight = static_cast<std::size_t>(std::max<std::uint64_t>(held.count, 1));
    std::size_t next = 0, running = 0;
    auto start_next = [&] {
      group.spawn("download part", part_task(sh, next++, tx));
      ++running;
    };
    while (next < count && running < in_flight) start_next();
    std::optional<TransferError> failure;
    auto next_tick = Clock::now();
    while (running > 0) {
      if (Clock::now() >= next_tick) {
        sh->save();
        next_tick = Clock::now() + timing.sidecar_interval;
      }
      std::optional<PartDone> d;
      if (co_await rx.receive_until(next_tick, d) != ReceiveWait::Message) continue;
      --running;
      if (!d->result) {
        auto err = std::move(d->result).error();
        if (err.kind == TransferError::Kind::RangeIgnored) {
          fall_back = true;
          co_return Err{std::move(err)};
        }
        // The first failure decides; the other parts still run to their end.
        if (!failure) failure = std::move(err);
      }
      if (next < count) start_next();
    }
    sh->save();
    if (failure) co_return Err{std::move(*failure)};
    if (sh->done_sum() != size) co_return Err{TransferError::text("parts ended before the planned file size")};
    remove_sidecar_files(target.path);
    sh->complete.store(true);
    if (sh->hashed.load() < size) observer.begin_verify();
    auto digest = co_await hash_rx.receive();
    if (!digest) co_return DownloadResult(std::nullopt);
    co_return std::move(*digest);
  };
  auto result = co_await with_task_group(group, run());
  // Everything that ran beside the parts has stopped here (the group is closed).
  if (fall_back) {
    sh->save();
    log::warn(kChunkedLog, "source does not honour byte ranges \u2014 falling back to one stream", {{"url", source.url}});
    if (auto r = reset_partial_download(target.path); !r) co_return Err{TransferError::text(r.error())};
    observer.on_resume(0);
    co_return co_await download_single_stream(source, target, observer);
  }
  co_return result;
}

}  // namespace gpuz::fetch
