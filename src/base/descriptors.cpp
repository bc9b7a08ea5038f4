/*
 * Measures how many descriptors the process holds against its soft limit, so that accepting
 * connections can stop early. A caller asks room() first and reports each descriptor through
 * took(). Between passes over /proc/self/fd the last count plus those reports serves as the
 * estimate, with a mutex guarding both.
 */
#include "base/descriptors.hpp"

#include <cerrno>

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace gpuz {

Result<DescriptorLimit, std::error_code> raise_descriptor_limit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return Err{std::error_code(errno, std::system_category())};
  DescriptorLimit out;
  out.before = lim.rlim_cur;
  if (lim.rlim_cur != lim.rlim_max) {
    rlimit raised = lim;
    raised.rlim_cur = lim.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) return Err{std::error_code(errno, std::system_category())};
    lim = raised;
  }
  out.now = lim.rlim_cur;
  return out;
}

std::optional<std::uint64_t> descriptor_soft_limit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return std::nullopt;
  return static_cast<std::uint64_t>(lim.rlim_cur);
}

std::optional<std::uint64_t> open_descriptor_count() {
  const int dir = ::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return std::nullopt;
  // The directory's entries straight from the kernel: no stream of its own to
  // allocate, and nothing resolved per entry.
  alignas(8) char buf[16 * 1024];
  std::uint64_t entries = 0;
  bool failed = false;
  for (;;) {
    const long n = ::syscall(SYS_getdents64, dir, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      failed = true;
      break;
    }
    for (long at = 0; at < n;) {
      const auto* d = reinterpret_cast<const dirent64*>(buf + at);
      // Skips "." and ".."; the other entries are one per open descriptor.
      if (d->d_name[0] != '.') ++entries;
      at += d->d_reclen;
    }
  }
  ::close(dir);
  // Zero entries would make the subtraction below wrap round to a huge count.
  if (failed || entries == 0) return std::nullopt;
  return entries - 1;  // the directory's own descriptor, open while it was read
}

DescriptorReserve::DescriptorReserve() : DescriptorReserve(Options{}) {}

DescriptorReserve::DescriptorReserve(Options options) : options_(std::move(options)) {}

bool DescriptorReserve::room() {
  const auto limit = options_.limit();
  if (!limit) return true;
  std::lock_guard lk(m_);
  const auto now = DescriptorClock::now();
  const bool stale = !counted_ || now - counted_at_ >= options_.recount_every;
  // Every descriptor taken since the count is still open, at worst.
  const bool near = counted_ && *counted_ + taken_since_ + options_.reserve >= *limit;
  // With a limit of 1024 and a reserve of 256, a count of 700 plus 68 taken since reaches 1024 and
  // forces a recount.
  if (stale || near) {
    counted_ = options_.count();
    counted_at_ = now;
    taken_since_ = 0;
  }
  // taken_since_ can be left out: it is zero after a recount, and otherwise the near test has
  // already shown the full sum to be below the limit.
  return counted_ && *counted_ + options_.reserve < *limit;
}

void DescriptorReserve::took() {
  std::lock_guard lk(m_);
  ++taken_since_;
}

DescriptorReserve& listener_descriptor_reserve() {
  // Never deleted, so threads still running at exit do not meet a destroyed mutex.
  static auto* reserve = new DescriptorReserve();
  return *reserve;
}

}  // namespace gpuz
