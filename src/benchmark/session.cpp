/*
 * Holds the state through which one task starts, cancels and waits for another, and the
 * process-wide claims on GPU ids. Cancelling only records the request and raises a signal; the
 * pipeline has to ask whether its run is cancelled. A started session task runs its pipeline, then
 * removes its registry entry, marks itself done and gives its GPUs back, in that order.
 */
#include "benchmark/session.hpp"

#include <algorithm>

namespace gpuz::benchmark {

void BenchSessionControl::cancel_result(std::int64_t result_id) {
  {
    auto set = cancelled_results.lock();
    if (!set.poisoned()) set->insert(result_id);
  }
  wake.raise();
}

bool BenchSessionControl::run_cancelled(std::int64_t result_id) {
  if (cancel_all.load()) return true;
  auto set = cancelled_results.lock();
  return !set.poisoned() && set->contains(result_id);
}

void cancel_bench_run(BenchSessionControl& control) {
  // The flag is set before the wake, so a pipeline that wakes and checks finds it.
  control.cancel_all.exchange(true);
  control.wake.raise();
}

void BenchSessionDone::finish() {
  done.store(true);
  wake.notify_all();
}

awaitable<void> BenchSessionDone::wait() {
  for (;;) {
    const auto ticket = wake.ticket();
    if (done.load()) co_return;
    co_await wake.wait(ticket);
  }
}

bool BenchStartSignal::Sender::send() {
  auto closed = tx_.try_send(std::monostate{});
  return !closed.has_value();
}

awaitable<bool> BenchStartSignal::Receiver::wait() {
  auto started = co_await rx_.receive();
  co_return started.has_value();
}

std::pair<BenchStartSignal::Sender, BenchStartSignal::Receiver> BenchStartSignal::make() {
  // One slot lets the sender succeed before the task has begun to wait.
  auto [tx, rx] = make_channel<std::monostate>(1);
  return {Sender(std::move(tx)), Receiver(std::move(rx))};
}

BenchGpuSet& bench_gpu_set() {
  static BenchGpuSet set;
  return set;
}

BenchGpuClaim& BenchGpuClaim::operator=(BenchGpuClaim&& o) noexcept {
  if (this != &o) {
    // Ids held so far are given back before being overwritten; otherwise they would stay in the
    // set with no owner to remove them.
    release();
    ids_ = std::move(o.ids_);
    held_ = std::exchange(o.held_, false);
  }
  return *this;
}

void BenchGpuClaim::release() {
  if (!std::exchange(held_, false)) return;
  auto set = bench_gpu_set().lock();
  if (set.poisoned()) return;
  for (auto id : ids_) set->erase(id);
}

// The check and the insert share one lock, so two sessions cannot both take a GPU. With 1 and 2
// held, a claim for 2 and 3 fails and leaves 3 free.
std::optional<BenchGpuClaim> BenchGpuClaim::claim(std::vector<std::int64_t> ids) {
  auto set = bench_gpu_set().lock();
  if (set.poisoned()) return std::nullopt;
  if (std::any_of(ids.begin(), ids.end(), [&](std::int64_t id) { return set->contains(id); })) return std::nullopt;
  set->insert(ids.begin(), ids.end());
  return BenchGpuClaim(std::move(ids));
}

namespace {

// Marks the session ended however the pipeline left (returned, failed or aborted).
struct SessionEnd {
  std::shared_ptr<BenchRunRegistry> registry;
  std::int64_t key;
  std::shared_ptr<BenchSessionDone> done;
  ~SessionEnd() {
    if (registry) {
      // The lock ends with this block, before the waiters are woken, so they find the entry gone
      // and the registry free to lock.
      auto entries = registry->lock();
      if (!entries.poisoned()) entries->erase(key);
    }
    if (done) done->finish();
  }
};

}  // namespace

awaitable<void> run_bench_session_task(BenchStartSignal::Receiver start, BenchGpuClaim claim,
                                       std::shared_ptr<BenchRunRegistry> registry, std::int64_t session_key,
                                       std::shared_ptr<BenchSessionDone> done,
                                       std::function<awaitable<void>()> pipeline) {
  if (!co_await start.wait()) co_return;
  {
    // The inner scope makes this destructor run before the claim is released below, also when the
    // pipeline throws.
    SessionEnd end{std::move(registry), session_key, std::move(done)};
    co_await pipeline();
  }
  claim.release();
}

}  // namespace gpuz::benchmark
