/*
 * Drains a pipe into a bounded text and, separately, polls a container until it has stopped. Bytes
 * go from the pipe reader into the tail object, which joins pieces into lines, checks each line as
 * UTF-8 and trims the stored text. Its stopped flag is never cleared: once set, reading goes on
 * but nothing more is stored. The watcher shares no state with this; it turns an inspection record
 * into an exit value and sends that once.
 */
#include "benchmark/run/side_tasks.hpp"

#include "base/text/utf8.hpp"
#include "benchmark/run/pipe_reader.hpp"
#include "workloads/docker_session.hpp"

#include <array>

namespace gpuz::benchmark {

namespace {

// UTF-8 continuation bytes have the top bits 10: 0xA9 masks to 0x80 and matches, while the lead
// byte 0xC3 masks to 0xC0 and "A" (0x41) to 0x40.
bool continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The first character start at or after `at`.
std::size_t char_start_from(std::string_view text, std::size_t at) {
  while (at < text.size() && continuation_byte(text[at])) ++at;
  return at;
}

}  // namespace

void BenchStderrTail::add_line(std::string_view line) {
  if (!is_valid_utf8(line)) {
    stopped_ = true;
    pending_.clear();
    return;
  }
  tail_.append(line);
  tail_.push_back('\n');
  if (tail_.size() > kBenchStderrTailLimit) {
    // A tail of 16390 bytes is cut at 8198, or up to three bytes later when that falls inside a
    // character, so the text stays valid UTF-8.
    tail_.erase(0, char_start_from(tail_, tail_.size() - kBenchStderrTailKeep));
  }
}

// A line longer than the tail can hold only ever leaves its end in the tail, so
// an unended line keeps just that much (after checking what it drops is UTF-8):
// a harness writing without newlines cannot grow the worker's memory.
void BenchStderrTail::shorten_pending() {
  if (pending_.size() <= 2 * kBenchStderrTailLimit) return;
  // At 40000 pending bytes the cut is at 23616, which leaves 16384. Waiting for twice the limit
  // means the erase runs only after at least another 16384 bytes, not on each read.
  const std::size_t cut = char_start_from(pending_, pending_.size() - kBenchStderrTailLimit);
  // The cut is a character start, so the dropped part ends on a whole character. A character split
  // between two reads sits in the kept part and is checked when the line ends.
  if (!is_valid_utf8(std::string_view(pending_).substr(0, cut))) {
    stopped_ = true;
    pending_.clear();
    return;
  }
  pending_.erase(0, cut);
}

void BenchStderrTail::feed(std::string_view bytes) {
  while (!stopped_ && !bytes.empty()) {
    const std::size_t nl = bytes.find('\n');
    if (nl == std::string_view::npos) {
      pending_.append(bytes);
      shorten_pending();
      return;
    }
    std::string_view piece = bytes.substr(0, nl);
    bytes.remove_prefix(nl + 1);
    if (pending_.empty()) {
      if (!piece.empty() && piece.back() == '\r') piece.remove_suffix(1);
      add_line(piece);
    } else {
      pending_.append(piece);
      // The "\r" may have come with an earlier read: "ab\r" followed by "\n" gives an empty piece
      // here, and the line is still "ab".
      if (pending_.back() == '\r') pending_.pop_back();
      // The line is moved out first because add_line clears pending_ on bad text, which would pull
      // the bytes from under a view into it.
      std::string line = std::move(pending_);
      pending_.clear();
      add_line(line);
    }
  }
}

void BenchStderrTail::finish() {
  // With nothing pending there is no last line, so "a\n" does not gain a blank one.
  if (stopped_ || pending_.empty()) return;
  std::string line = std::move(pending_);
  pending_.clear();
  add_line(line);
}

awaitable<std::string> collect_bench_stderr(UniqueFd err, std::optional<BenchOutputPaceEnd::Receiver> pace_end) {
  BenchPipeReader pipe(co_await asio::this_coro::executor, std::move(err));
  BenchStderrTail tail;
  std::array<char, kBenchStderrReadChunk> buf;
  for (;;) {
    boost::system::error_code ec;
    std::size_t n = pipe.read_now(buf, ec);
    if (would_block(ec)) {
      if (pipe.pause_due() && pace_end) {
        // Ends early once the harness has exited, and every later one at once.
        (void)co_await pace_end->receive_until(Clock::now() + kBenchOutputPace);
        continue;
      }
      n = co_await pipe.read_when_ready(buf, ec);
    }
    // Only a true end of stream completes the last line; after another read error the unended
    // piece is left out of the result.
    if (ec == asio::error::eof) {
      tail.finish();
      break;
    }
    if (ec) break;
    tail.feed(std::string_view(buf.data(), n));
  }
  co_return tail.text();
}

BenchDockerConnect local_bench_docker() {
  return []() -> Result<std::shared_ptr<const DockerClient>, std::string> {
    auto c = workloads::connect_docker_socket();
    if (!c) return Err{c.error().text()};
    return std::move(c).value();
  };
}

std::optional<EngineExit> engine_exit_of_inspection(const Json& inspection) {
  if (!inspection.is_object()) return std::nullopt;
  auto state = inspection.find("State");
  if (state == inspection.end() || !state->is_object()) return std::nullopt;
  auto running = state->find("Running");
  if (running != state->end() && running->is_boolean() && running->get<bool>()) return std::nullopt;
  EngineExit exit;
  if (auto code = state->find("ExitCode"); code != state->end() && code->is_number_integer()) {
    // A non-negative code such as 137 may be held as unsigned, so it is read in that form and then
    // stored as signed.
    exit.exit_code = code->is_number_unsigned() ? static_cast<std::int64_t>(code->get<std::uint64_t>())
                                                : code->get<std::int64_t>();
  }
  if (auto oom = state->find("OOMKilled"); oom != state->end() && oom->is_boolean()) exit.oom_killed = oom->get<bool>();
  return exit;
}

awaitable<void> watch_bench_engine(std::string container_id, Sender<EngineExit> tx, BenchDockerConnect connect,
                                   Clock::duration period) {
  auto client = connect();
  if (!client) co_return;
  for (;;) {
    // Every retry comes back through this sleep, so failed inspections cannot turn the loop into a
    // busy one.
    co_await sleep_for(period);
    auto inspection = co_await (*client)->inspect_container(container_id);
    if (!inspection) continue;
    auto exit = engine_exit_of_inspection(*inspection);
    if (!exit) continue;
    co_await tx.send_until(*exit, Clock::time_point::max());
    co_return;
  }
}

}  // namespace gpuz::benchmark
