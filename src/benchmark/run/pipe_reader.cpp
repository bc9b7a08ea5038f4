#include "benchmark/run/pipe_reader.hpp"

#include <boost/asio/redirect_error.hpp>

#include <cerrno>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace gpuz::benchmark {

bool bench_output_pause_due(std::size_t taken, std::size_t capacity) {
  // A pipe of the system's default size fills within a pause of a busy harness.
  constexpr std::size_t kPacedPipeBytes = 256 * 1024;
  return taken > 0 && capacity >= kPacedPipeBytes && taken <= capacity / 4;
}

BenchPipeReader::BenchPipeReader(const asio::any_io_executor& ex, UniqueFd fd) : fd_(std::move(fd)), watch_(ex) {
  if (!fd_) return;
  const int flags = ::fcntl(fd_.get(), F_GETFL);
  if (flags >= 0 && (flags & O_NONBLOCK) == 0) (void)::fcntl(fd_.get(), F_SETFL, flags | O_NONBLOCK);
  const int size = ::fcntl(fd_.get(), F_GETPIPE_SZ);
  if (size > 0) capacity_ = static_cast<std::size_t>(size);
}

BenchPipeReader::~BenchPipeReader() {
  // The descriptor is `fd_`'s to close, not the watch's.
  if (watch_.is_open()) (void)watch_.release();
}

std::size_t BenchPipeReader::read_now(std::span<char> buf, boost::system::error_code& ec) {
  ec.clear();
  for (;;) {
    const ssize_t n = ::read(fd_.get(), buf.data(), buf.size());
    if (n > 0) {
      taken_ += static_cast<std::size_t>(n);
      return static_cast<std::size_t>(n);
    }
    if (n == 0) {
      ec = asio::error::eof;
      return 0;
    }
    if (errno == EINTR) continue;
    ec = boost::system::error_code(errno, boost::system::system_category());
    return 0;
  }
}

awaitable<std::size_t> BenchPipeReader::read_when_ready(std::span<char> buf, boost::system::error_code& ec) {
  watch_.assign(fd_.get(), ec);
  if (ec) co_return 0;
  // A read, not a bare wait for readiness: it first reads what came before the
  // watch began, so nothing that arrived in between is waited for in vain.
  const std::size_t n =
      co_await watch_.async_read_some(asio::buffer(buf.data(), buf.size()), asio::redirect_error(use_awaitable, ec));
  (void)watch_.release();
  taken_ += n;
  co_return n;
}

void BenchPipeReader::cancel() {
  if (!watch_.is_open()) return;
  boost::system::error_code ignored;
  watch_.cancel(ignored);
}

bool BenchPipeReader::pause_due() {
  const bool due = bench_output_pause_due(taken_, capacity_);
  taken_ = 0;
  return due;
}

std::size_t BenchPipeReader::buffered() const {
  int n = 0;
  if (!fd_ || ::ioctl(fd_.get(), FIONREAD, &n) != 0 || n < 0) return 0;
  return static_cast<std::size_t>(n);
}

}  // namespace gpuz::benchmark
