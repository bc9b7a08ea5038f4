#include "base/runtime.hpp"

#include "base/io_shards.hpp"
#include "base/runtime_stop.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include <malloc.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>

namespace gpuz {

namespace {

constexpr unsigned kMaxBlockingThreads = 512;
constexpr auto kBlockingIdleExit = std::chrono::seconds(10);

thread_local bool t_pipe_signal_held = false;

// The threads that run a loop of the scheduler (its own or an I/O shard's), counted
// so that the end of the process can wait until none is inside a handler.
struct LoopThreads {
  std::mutex m;
  std::condition_variable cv;
  unsigned running = 0;

  void start(asio::io_context& io) {
    {
      std::lock_guard lk(m);
      ++running;
    }
    try {
      std::thread([this, &io] {
        hold_pipe_signal_for_good();
        io.run();
        std::unique_lock lk(m);
        --running;
        cv.notify_all();
        // A stopped loop's thread stays until the process ends: its thread-local
        // state (the TLS library's error queue, say) stays its own, rather than
        // being torn down while the process exits.
        cv.wait(lk, [] { return false; });
      }).detach();
    } catch (...) {
      std::lock_guard lk(m);
      --running;
      throw;
    }
  }
};

LoopThreads& loop_threads() {
  static auto* t = new LoopThreads();
  return *t;
}

struct SchedulerState {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
  std::once_flag started;
  std::atomic<unsigned> threads{0};
};

// One loop per thread: the concurrency hint of 1 lets a loop queue what its own
// thread posts without locking out or waking anyone.
struct IoShard {
  asio::io_context io{1};
  asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
};

struct IoShards {
  std::once_flag started;
  // Set once `shards` is complete: before that, no executor of a shard exists to be
  // asked about, and the list may still grow on another thread.
  std::atomic<bool> ready{false};
  std::vector<std::unique_ptr<IoShard>> shards;
  std::atomic<std::size_t> next{0};
};

SchedulerState& state() {
  // Never destroyed: scheduler threads may still run while static destructors do.
  static auto* s = new SchedulerState();
  return *s;
}

class BlockingPool {
 public:
  void submit(std::unique_ptr<detail::BlockingJob> job) {
    std::unique_lock lk(m_);
    jobs_.push_back(std::move(job));
    // Idle threads that were notified but have not taken their job yet still count
    // as idle: grow whenever queued jobs outnumber them.
    if (jobs_.size() <= idle_) {
      cv_.notify_one();
      return;
    }
    cv_.notify_one();
    if (threads_ < kMaxBlockingThreads) {
      ++threads_;
      std::thread([this] { worker(); }).detach();
    }
  }

 private:
  void worker() {
    std::unique_lock lk(m_);
    for (;;) {
      if (jobs_.empty()) {
        ++idle_;
        bool woke = cv_.wait_for(lk, kBlockingIdleExit, [this] { return !jobs_.empty(); });
        --idle_;
        if (!woke) {
          --threads_;
          return;
        }
      }
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lk.unlock();
      job->run();
      job.reset();
      lk.lock();
    }
  }

  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::unique_ptr<detail::BlockingJob>> jobs_;
  unsigned threads_ = 0;
  unsigned idle_ = 0;
};

BlockingPool& pool() {
  static auto* p = new BlockingPool();
  return *p;
}

}  // namespace

asio::io_context& scheduler() { return state().io; }

std::optional<unsigned> parse_thread_count(const char* v) {
  if (!v || !*v) return std::nullopt;
  unsigned long n = 0;
  for (const char* c = v; *c; ++c) {
    if (*c < '0' || *c > '9') return std::nullopt;
    n = n * 10 + static_cast<unsigned long>(*c - '0');
    if (n > kMaxSchedulerThreads) return std::nullopt;
  }
  if (n == 0) return std::nullopt;
  return static_cast<unsigned>(n);
}

unsigned scheduler_thread_count(const char* v) {
  if (auto n = parse_thread_count(v)) return *n;
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  unsigned hw = std::thread::hardware_concurrency();
  return hw > 0 ? hw : 1;
}

namespace {

// The allocator keeps buffers of a few MiB in its heaps rather than mapping each
// one afresh, and keeps up to this much freed space at a heap's top instead of
// handing it back at once. Left to itself it gives freed space back on nearly
// every large free of a thread-local heap, and each return costs a cross-CPU TLB
// flush and the next use a page fault per page: a stream of MiB-sized messages (a
// read from the engine's image store) then spends most of its time in the kernel,
// several times longer than the copying it does. Both figures stay within the range
// the allocator would reach by itself after a few large frees.
constexpr int kHeapBufferLimit = 4 << 20;
constexpr int kHeapKeptFreeTop = 8 << 20;

void tune_process_allocator() {
  (void)mallopt(M_MMAP_THRESHOLD, kHeapBufferLimit);
  (void)mallopt(M_TRIM_THRESHOLD, kHeapKeptFreeTop);
}

}  // namespace

void start_scheduler(unsigned threads) {
  auto& s = state();
  std::call_once(s.started, [&s, threads] {
    tune_process_allocator();
    unsigned n = threads != 0 ? threads : scheduler_thread_count(nullptr);
    s.threads = n;
    for (unsigned i = 0; i < n; ++i) loop_threads().start(s.io);
  });
}

void hold_pipe_signal_for_good() {
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  t_pipe_signal_held = ::pthread_sigmask(SIG_BLOCK, &pipe, nullptr) == 0;
}

bool pipe_signal_held_here() { return t_pipe_signal_held; }

asio::any_io_executor new_strand() { return asio::make_strand(scheduler()); }

namespace {

IoShards& io_shards() {
  // Never destroyed, as the scheduler: their threads run until the process ends.
  static auto* shards = new IoShards();
  return *shards;
}

}  // namespace

bool stop_scheduler(std::chrono::steady_clock::duration limit) {
  auto& threads = loop_threads();
  state().io.stop();
  auto& shards = io_shards();
  // Shards made later than this would start loops nobody stops: none are made.
  std::call_once(shards.started, [] {});
  for (auto& shard : shards.shards) shard->io.stop();
  std::unique_lock lk(threads.m);
  return threads.cv.wait_for(lk, limit, [&threads] { return threads.running == 0; });
}

namespace {

// A quarter of the scheduler's threads, at least two (one on a one-core host). A
// loop that has run out of work sleeps, and every event that reaches it then
// costs a wake-up and a pass through the loop for that event alone; a few loops
// kept busy serve the same connections with about half the CPU a loop per core
// needs, and each still has a thread of its own for its connections' TLS. The
// rest of the host's cores belong to the inference engines these connections
// are for.
unsigned io_shard_count(unsigned scheduler_threads) {
  const unsigned threads = std::max(1u, scheduler_threads);
  return std::min(threads, std::max(2u, threads / 4));
}

}  // namespace

asio::any_io_executor next_io_shard() {
  auto* shards = &io_shards();
  std::call_once(shards->started, [shards] {
    start_scheduler();
    const unsigned n = io_shard_count(state().threads.load());
    for (unsigned i = 0; i < n; ++i) {
      auto& shard = *shards->shards.emplace_back(std::make_unique<IoShard>());
      loop_threads().start(shard.io);
    }
    shards->ready.store(true, std::memory_order_release);
  });
  // After the end of the process stopped the loops, nothing runs anywhere.
  if (shards->shards.empty()) return scheduler().get_executor();
  const std::size_t at = shards->next.fetch_add(1, std::memory_order_relaxed) % shards->shards.size();
  return shards->shards[at]->io.get_executor();
}

std::optional<asio::any_io_executor> io_shard_of(const asio::any_io_executor& ex) {
  if (!ex) return std::nullopt;
  const auto* context = &asio::query(ex, asio::execution::context);
  // The scheduler's own work, the most common asker, needs no look at the loops.
  if (static_cast<const asio::execution_context*>(&state().io) == context) return std::nullopt;
  // The loops are made once and never change after: reading them needs no lock.
  auto& shards = io_shards();
  if (!shards.ready.load(std::memory_order_acquire)) return std::nullopt;
  for (const auto& shard : shards.shards) {
    if (static_cast<const asio::execution_context*>(&shard->io) == context) return shard->io.get_executor();
  }
  return std::nullopt;
}

namespace detail {
void submit_blocking(std::unique_ptr<BlockingJob> job) { pool().submit(std::move(job)); }
}  // namespace detail

std::optional<std::string> start_process_thread(std::string name, std::function<void()> body) {
  try {
    std::thread t([name = std::move(name), body = std::move(body)] {
      ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
      body();
    });
    // The thread belongs to the process, not to any task: nothing joins it.
    t.detach();
  } catch (const std::system_error& e) {
    return std::string(e.what());
  }
  return std::nullopt;
}

}  // namespace gpuz
