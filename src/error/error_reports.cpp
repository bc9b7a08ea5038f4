/*
 * Keeps failure reports in a bounded list, without duplicates, until they are taken for sending.
 * One atomic flag guards the list, while the lost count is an atomic of its own, so a recorder
 * that finds the flag taken can still count its report and leave. List and count are taken by
 * separate calls, and requeue accepts both back, merging them with what was recorded in between.
 */
#include "error/error_reports.hpp"

#include <algorithm>
#include <limits>
#include <thread>

namespace gpuz {

std::string_view error_report_kind_name(ErrorReportKind kind) {
  auto i = static_cast<std::size_t>(kind);
  // A value beyond the name table gets the fallback name instead of indexing out of bounds.
  return i < kErrorReportKindNames.size() ? kErrorReportKindNames[i] : std::string_view("unhandled");
}

std::string cut_utf8(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  // text[limit], the first byte left out, exists because the text is longer than the limit. With
  // "abcé" (5 bytes) and limit 4, text[4] is a continuation byte, so n drops to 3 and "abc"
  // remains.
  std::size_t n = limit;
  // Step back over continuation bytes so the cut falls before the character's lead byte.
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  return std::string(text.substr(0, n));
}

ErrorReportQueue::ErrorReportQueue() { reports_.reserve(kErrorReportQueueCapacity); }

bool ErrorReportQueue::record(ErrorReportKind kind, std::string_view message, std::string_view detail,
                              std::vector<std::string> frames, std::optional<nlohmann::ordered_json> context) {
  // Cutting comes before the duplicate scan because queued reports hold cut texts: messages that
  // differ only after byte 200 count as the same. It also keeps this copying outside the hold.
  std::string msg = cut_utf8(message, kErrorReportMessageLimit);
  std::string det = cut_utf8(detail, kErrorReportDetailLimit);
  if (busy_.test_and_set(std::memory_order_acquire)) {
    lost_.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  // Clears the flag on every way out, an exception from an allocation included; a flag left set
  // would make later recorders lose their reports.
  struct Release {
    std::atomic_flag& f;
    ~Release() { f.clear(std::memory_order_release); }
  } release{busy_};

  for (auto& r : reports_) {
    // A repeat only raises the count; the first report's frames and context stay and the new ones
    // are dropped.
    if (r.kind == kind && r.message == msg && r.detail == det) {
      if (r.occurrences != std::numeric_limits<std::uint32_t>::max()) ++r.occurrences;
      return true;
    }
  }
  if (reports_.size() >= kErrorReportQueueCapacity) {
    // Wrapping addition: the counter is a 32-bit figure on the wire.
    lost_.fetch_add(reports_.front().occurrences, std::memory_order_relaxed);
    reports_.erase(reports_.begin());
  }
  if (frames.size() > kErrorReportMaxFrames) frames.resize(kErrorReportMaxFrames);
  for (auto& f : frames) {
    if (f.size() > kErrorReportFrameLimit) f = cut_utf8(f, kErrorReportFrameLimit);
  }
  reports_.push_back(ErrorReport{std::move(msg), std::move(det), std::move(frames), std::move(context), 1, kind});
  return true;
}

std::vector<ErrorReport> ErrorReportQueue::take_all() {
  std::vector<ErrorReport> out;
  // Allocated before the flag is taken to keep the hold short. The swap leaves this buffer in the
  // queue, with room for a full load.
  out.reserve(kErrorReportQueueCapacity);
  // A recorder holds the queue only for a scan of at most 64 reports.
  while (busy_.test_and_set(std::memory_order_acquire)) std::this_thread::yield();
  out.swap(reports_);
  busy_.clear(std::memory_order_release);
  return out;
}

std::optional<std::vector<ErrorReport>> ErrorReportQueue::try_take_all() {
  if (busy_.test_and_set(std::memory_order_acquire)) return std::nullopt;
  std::vector<ErrorReport> out;
  out.reserve(kErrorReportQueueCapacity);
  out.swap(reports_);
  busy_.clear(std::memory_order_release);
  return out;
}

void ErrorReportQueue::add_lost(std::uint64_t n) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint32_t>::max();
  std::uint32_t cur = lost_.load(std::memory_order_relaxed);
  std::uint32_t next = 0;
  do {
    next = static_cast<std::uint32_t>(std::min<std::uint64_t>(kMax, std::uint64_t{cur} + n));
  } while (!lost_.compare_exchange_weak(cur, next, std::memory_order_relaxed));
}

void ErrorReportQueue::requeue(std::vector<ErrorReport> reports, std::uint32_t lost) {
  // Done before trying the flag, so the earlier losses are kept even when the queue turns out
  // busy.
  add_lost(lost);
  if (busy_.test_and_set(std::memory_order_acquire)) {
    std::uint64_t sum = 0;
    for (const auto& r : reports) sum += r.occurrences;  // 64 reports of 32 bits cannot overflow this
    add_lost(sum);
    return;
  }
  struct Release {
    std::atomic_flag& f;
    ~Release() { f.clear(std::memory_order_release); }
  } release{busy_};
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint32_t>::max();
  for (auto& r : reports) {
    bool merged = false;
    for (auto& q : reports_) {
      if (q.kind == r.kind && q.message == r.message && q.detail == r.detail) {
        q.occurrences = static_cast<std::uint32_t>(std::min<std::uint64_t>(kMax, std::uint64_t{q.occurrences} + r.occurrences));
        merged = true;
        break;
      }
    }
    if (merged) continue;
    if (reports_.size() >= kErrorReportQueueCapacity) {
      add_lost(reports_.front().occurrences);
      reports_.erase(reports_.begin());
    }
    reports_.push_back(std::move(r));
  }
}

// A single exchange, so a loss counted at the same moment lands either in this result or in the
// next one.
std::uint32_t ErrorReportQueue::take_lost() { return lost_.exchange(0, std::memory_order_relaxed); }

ErrorReportQueue& error_report_queue() {
  // Never destroyed: the crash handler may record while the process exits.
  static auto* q = new ErrorReportQueue();
  return *q;
}

bool record_error_report(ErrorReportKind kind, std::string_view message, std::string_view detail,
                         std::vector<std::string> frames, std::optional<nlohmann::ordered_json> context) {
  return error_report_queue().record(kind, message, detail, std::move(frames), std::move(context));
}

}  // namespace gpuz
