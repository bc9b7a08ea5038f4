// One of the harness's output pipes as its reader sees it.
//
// While the harness writes steadily, each of its writes would wake the pipe's
// reader: a pipe watched by the scheduler's reactor wakes it at every write,
// whether or not anyone waits for it just then, and the woken scheduler thread
// often runs on the harness's own CPU, taking it from the harness in the middle
// of its work. The harness then runs measurably slower than with its output
// going nowhere. So the pipe is watched only while its reader waits for it, and
// a reader that has just emptied it pauses a moment before reading again: the
// harness's writes gather in the pipe meanwhile: steady output costs one wake-up
// per pause in place of one per write.
#pragma once

#include "base/files.hpp"
#include "base/runtime.hpp"

#include <chrono>
#include <cstddef>
#include <span>

namespace gpuz::benchmark {

// How long a reader pauses between reads while the harness writes.
inline constexpr std::chrono::milliseconds kBenchOutputPace{1};

// Whether a reader that took `taken` bytes since its last wait and then found
// the pipe of `capacity` bytes empty pauses before its next read: only where the
// pipe holds far more than that, so that a harness never finds it full.
bool bench_output_pause_due(std::size_t taken, std::size_t capacity);

class BenchPipeReader {
 public:
  // Takes the read end of a pipe (any other descriptor is read the same way and
  // never paused); it is made non-blocking.
  BenchPipeReader(const asio::any_io_executor& ex, UniqueFd fd);
  BenchPipeReader(const BenchPipeReader&) = delete;
  BenchPipeReader& operator=(const BenchPipeReader&) = delete;
  ~BenchPipeReader();

  // What the pipe holds now, without waiting: the bytes read; `eof` at its end,
  // `would_block` when it is empty.
  std::size_t read_now(std::span<char> buf, boost::system::error_code& ec);
  // Waits until the pipe has something or ends, then reads like `read_now`;
  // `operation_aborted` when `cancel` ended the wait.
  awaitable<std::size_t> read_when_ready(std::span<char> buf, boost::system::error_code& ec);
  // Ends a wait of `read_when_ready`; on the reader's strand.
  void cancel();
  // After `read_now` found the pipe empty: whether to pause `kBenchOutputPace`
  // before reading again. Starts counting what is taken until the next such look.
  bool pause_due();
  // The bytes the pipe holds now, not yet read (0 when that cannot be told).
  std::size_t buffered() const;

 private:
  UniqueFd fd_;
  std::size_t capacity_ = 0;  // 0 when no pipe
  std::size_t taken_ = 0;     // since the last look of `pause_due`
  asio::posix::stream_descriptor watch_;  // open only while a read waits
};

}  // namespace gpuz::benchmark
