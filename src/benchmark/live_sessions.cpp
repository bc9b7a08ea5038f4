/*
 * Keeps a book of running benchmark sessions so that the end of the process can cancel them, wait
 * a bounded time and log what they left undone. A LiveBenchSession enters the book when
 * constructed and leaves it when destroyed; in between it records its unreported runs and its
 * engine under the entry's own mutex. Stopping raises the ending flag, cancels the listed sessions
 * and waits on the notifier that each departure signals. The book's mutex guards the list alone
 * and is released before every co_await.
 */
#include "benchmark/live_sessions.hpp"

#include "base/log.hpp"

#include <algorithm>

namespace gpuz::benchmark {

namespace {

constexpr std::string_view kLiveLog = "gpu_zorvane_worker::benchmark";

}  // namespace

std::shared_ptr<BenchSessionBook::Entry> BenchSessionBook::enter(std::shared_ptr<BenchSessionControl> control,
                                                                 const std::vector<BenchRun>& runs) {
  auto entry = std::make_shared<Entry>();
  entry->control = std::move(control);
  for (const auto& r : runs) entry->unreported.emplace_back(r.benchmark_id, r.result_id);
  {
    std::lock_guard lk(m_);
    live_.push_back(entry);
  }
  // Listed before the flag is read: `stop_all` either sees the entry or the session
  // sees the flag.
  if (ending()) cancel_bench_run(*entry->control);
  return entry;
}

void BenchSessionBook::leave(const std::shared_ptr<Entry>& entry) {
  {
    std::lock_guard lk(m_);
    live_.erase(std::remove(live_.begin(), live_.end(), entry), live_.end());
  }
  changed_.notify_all();
}

std::size_t BenchSessionBook::live() const {
  std::lock_guard lk(m_);
  return live_.size();
}

awaitable<void> BenchSessionBook::wait_ending() {
  for (;;) {
    // The ticket is taken before the flag is read, so a notification that falls between the test
    // and the wait is not missed. The loop is needed because departing sessions signal the same
    // notifier.
    const auto ticket = changed_.ticket();
    if (ending()) co_return;
    co_await changed_.wait(ticket);
  }
}

awaitable<std::size_t> BenchSessionBook::stop_all(Clock::duration limit) {
  ending_.store(true);
  changed_.notify_all();
  std::vector<std::shared_ptr<Entry>> listed;
  {
    std::lock_guard lk(m_);
    // The copy shares ownership of the entries, so a session may leave during the cancelling
    // below, which runs without the list's lock.
    listed = live_;
  }
  if (listed.empty()) co_return 0;
  log::info(kLiveLog, "stopping benchmark sessions before the worker ends",
            {{"sessions", listed.size()},
             {"limit_ms", std::chrono::duration_cast<std::chrono::milliseconds>(limit).count()}});
  for (const auto& e : listed) cancel_bench_run(*e->control);

  // One deadline covers the whole wait: with a limit of 15 s, a departure after 4 s leaves 11 s
  // for the rest.
  const auto deadline = Clock::now() + limit;
  for (;;) {
    const auto ticket = changed_.ticket();
    if (live() == 0) break;
    const auto now = Clock::now();
    if (now >= deadline || !co_await with_timeout(deadline - now, changed_.wait(ticket))) break;
  }

  std::vector<std::shared_ptr<Entry>> left;
  {
    std::lock_guard lk(m_);
    left = live_;
  }
  for (const auto& e : left) {
    // The session may still be running and changing its entry, hence the entry's own lock.
    std::lock_guard lk(e->m);
    for (const auto& [benchmark_id, result_id] : e->unreported) {
      log::warn(kLiveLog, "benchmark run not reported before the worker ended",
                {{"benchmarkId", benchmark_id}, {"resultId", result_id}});
    }
    if (!e->engine.empty()) {
      log::warn(kLiveLog, "benchmark engine not taken away; the next start of the worker removes it",
                {{"container", e->engine}, {"launch", e->engine_launch}});
    }
  }
  co_return left.size();
}

std::shared_ptr<BenchSessionBook> process_bench_sessions() {
  static const auto book = std::make_shared<BenchSessionBook>();
  return book;
}

LiveBenchSession::LiveBenchSession(std::shared_ptr<BenchSessionBook> book,
                                   std::shared_ptr<BenchSessionControl> control, const std::vector<BenchRun>& runs)
    : book_(book ? std::move(book) : process_bench_sessions()), entry_(book_->enter(std::move(control), runs)) {}

LiveBenchSession::~LiveBenchSession() { book_->leave(entry_); }

void LiveBenchSession::reported(std::int64_t result_id) {
  std::lock_guard lk(entry_->m);
  auto& runs = entry_->unreported;
  // Matches on the result id alone; an id that is unknown or already removed changes nothing.
  auto it = std::find_if(runs.begin(), runs.end(), [&](const auto& r) { return r.second == result_id; });
  if (it != runs.end()) runs.erase(it);
}

void LiveBenchSession::engine_launched(std::string id, std::string launch) {
  std::lock_guard lk(entry_->m);
  entry_->engine = std::move(id);
  entry_->engine_launch = std::move(launch);
}

void LiveBenchSession::engine_taken_away() {
  std::lock_guard lk(entry_->m);
  entry_->engine.clear();
  entry_->engine_launch.clear();
}

awaitable<void> stop_bench_sessions_for_exit(Clock::duration limit) {
  (void)co_await process_bench_sessions()->stop_all(limit);
}

}  // namespace gpuz::benchmark
