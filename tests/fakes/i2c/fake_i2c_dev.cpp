// A stand-in for the kernel's i2c-dev devices, built as "libfake_i2c_dev.so" and
// loaded with LD_PRELOAD into an unchanged worker (or any program). It sees the very
// requests the program hands to the kernel, one ioctl at a time.
//
// - open, open64, openat, openat64 and their fortified variants (__open_2, ...) of
//   "/dev/i2c-N" for an adapter N of the state answer a memfd named "i2c-N"
//   (close-on-exec when the caller asked for O_CLOEXEC), or fail with the adapter's
//   "open_error"; "/dev/i2c-N" of an adapter the state lacks, and every other path,
//   go to the real call.
// - ioctl(fd, I2C_RDWR, &data) on such a descriptor decodes the real message array
//   (struct i2c_rdwr_ioctl_data of <linux/i2c-dev.h>), runs it against the simulated
//   devices and copies the read bytes back; it returns the message count, or -1 with
//   errno (ENXIO for a NACK). Every other ioctl goes to the real call.
//
// Environment:
// - GPUZ_FAKE_I2C_STATE: the state JSON (format at the top of i2c_world.hpp), read
//   once, at the first call that needs it; without it every call passes through.
//   A state that cannot be read ends the process with the reason on standard error.
// - GPUZ_FAKE_I2C_LOG: a file that receives one JSON line per I2C_RDWR ioctl:
//   {"time_us": microseconds since the epoch, "bus": N,
//    "msgs": [{"addr": 103, "read": false, "hex": "008020"}, ...], "result": "ok" | "EIO" | ...}
#include "i2c_world.hpp"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>

#include <dlfcn.h>
#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using gpuz::fake_i2c::World;
using json = nlohmann::json;

constexpr const char* kStateEnv = "GPUZ_FAKE_I2C_STATE";
constexpr const char* kLogEnv = "GPUZ_FAKE_I2C_LOG";
constexpr const char* kMemfdPrefix = "/memfd:i2c-";

std::once_flag g_once;
World* g_world = nullptr;  // null when no state is named

template <class F>
F real(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

World* world() {
  std::call_once(g_once, [] {
    const char* path = std::getenv(kStateEnv);
    if (!path || !*path) return;
    try {
      std::ifstream in(path);
      if (!in) throw std::runtime_error(std::string("cannot read ") + path);
      g_world = World::from_json(json::parse(in)).release();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "libfake_i2c_dev: %s\n", e.what());
      std::_Exit(97);
    }
  });
  return g_world;
}

// The adapter number of "/dev/i2c-N".
std::optional<std::uint32_t> dev_adapter(const char* path) {
  if (!path || std::strncmp(path, "/dev/i2c-", 9) != 0) return std::nullopt;
  const char* digits = path + 9;
  if (!*digits) return std::nullopt;
  unsigned long long n = 0;
  for (const char* p = digits; *p; ++p) {
    if (*p < '0' || *p > '9') return std::nullopt;
    n = n * 10 + static_cast<unsigned>(*p - '0');
    if (n > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<std::uint32_t>(n);
}

// -2: not ours, the real call must run; otherwise the call's result.
int fake_open(const char* path, int flags) {
  const auto n = dev_adapter(path);
  if (!n) return -2;
  World* w = world();
  if (!w || !w->adapter(*n)) return -2;
  if (const int e = w->open_errno(*n); e != 0) {
    errno = e;
    return -1;
  }
  const std::string name = "i2c-" + std::to_string(*n);
  return memfd_create(name.c_str(), (flags & O_CLOEXEC) ? MFD_CLOEXEC : 0);
}

// The adapter behind a descriptor this library handed out (or a duplicate of one).
std::optional<std::uint32_t> fd_adapter(int fd) {
  char link[64];
  char target[256];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t len = readlink(link, target, sizeof target - 1);
  if (len <= 0) return std::nullopt;
  target[len] = '\0';
  const std::size_t prefix = std::strlen(kMemfdPrefix);
  if (std::strncmp(target, kMemfdPrefix, prefix) != 0) return std::nullopt;
  std::uint64_t n = 0;
  const char* p = target + prefix;
  if (*p < '0' || *p > '9') return std::nullopt;
  for (; *p >= '0' && *p <= '9'; ++p) n = n * 10 + static_cast<unsigned>(*p - '0');
  if (std::strcmp(p, " (deleted)") != 0 && *p != '\0') return std::nullopt;
  return static_cast<std::uint32_t>(n);
}

void log_transfer(const gpuz::fake_i2c::Transfer& t) {
  const char* path = std::getenv(kLogEnv);
  if (!path || !*path) return;
  json line = gpuz::fake_i2c::transfer_json(t);
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  json out = {{"time_us", static_cast<long long>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000}};
  out.update(line);
  const std::string text = out.dump() + "\n";
  static auto real_open = real<int (*)(const char*, int, ...)>("open");
  const int fd = real_open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  (void)!write(fd, text.data(), text.size());
  close(fd);
}

int fake_rdwr(std::uint32_t bus, i2c_rdwr_ioctl_data* data) {
  World* w = world();
  if (!w) {
    errno = ENOTTY;
    return -1;
  }
  if (!data || data->nmsgs == 0 || data->nmsgs > I2C_RDWR_IOCTL_MAX_MSGS) {
    errno = EINVAL;
    return -1;
  }
  std::vector<gpuz::fake_i2c::Message> msgs;
  for (std::uint32_t i = 0; i < data->nmsgs; ++i) {
    const i2c_msg& m = data->msgs[i];
    gpuz::fake_i2c::Message out;
    out.address = m.addr;
    out.read = (m.flags & I2C_M_RD) != 0;
    if (out.read) {
      out.bytes.assign(m.len, 0);
    } else {
      out.bytes.assign(m.buf, m.buf + m.len);
    }
    msgs.push_back(std::move(out));
  }
  const int result = w->transfer(bus, msgs);
  log_transfer(gpuz::fake_i2c::Transfer{bus, msgs, result});
  if (result != 0) {
    errno = result;
    return -1;
  }
  for (std::uint32_t i = 0; i < data->nmsgs; ++i) {
    if (msgs[i].read) std::memcpy(data->msgs[i].buf, msgs[i].bytes.data(), msgs[i].bytes.size());
  }
  return static_cast<int>(data->nmsgs);
}

mode_t mode_arg(int flags, va_list ap) {
  if ((flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE) return va_arg(ap, mode_t);
  return 0;
}

}  // namespace

FAKE_EXPORT int open(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = mode_arg(flags, ap);
  va_end(ap);
  if (const int r = fake_open(path, flags); r != -2) return r;
  static auto next = real<int (*)(const char*, int, ...)>("open");
  return next(path, flags, mode);
}

FAKE_EXPORT int open64(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = mode_arg(flags, ap);
  va_end(ap);
  if (const int r = fake_open(path, flags); r != -2) return r;
  static auto next = real<int (*)(const char*, int, ...)>("open64");
  return next(path, flags, mode);
}

FAKE_EXPORT int openat(int dirfd, const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = mode_arg(flags, ap);
  va_end(ap);
  if (const int r = fake_open(path, flags); r != -2) return r;
  static auto next = real<int (*)(int, const char*, int, ...)>("openat");
  return next(dirfd, path, flags, mode);
}

FAKE_EXPORT int openat64(int dirfd, const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = mode_arg(flags, ap);
  va_end(ap);
  if (const int r = fake_open(path, flags); r != -2) return r;
  static auto next = real<int (*)(int, const char*, int, ...)>("openat64");
  return next(dirfd, path, flags, mode);
}

FAKE_EXPORT int __open_2(const char* path, int flags) {
  if (const int r = fake_open(path, flags); r != -2) return r;
  static auto next = real<int (*)(const char*, int)>("__open_2");
  return next(path, flags);
}

FAKE_EXPORT int __open64_2(const char* path, int flags) {
  if (const int r = fake_open(path, flags); r != -2) return r;
  static auto next = real<int (*)(const char*, int)>("__open64_2");
  return next(path, flags);
}

FAKE_EXPORT int __openat_2(int dirfd, const char* path, int flags) {
  if (const int r = fake_open(path, flags); r != -2) return r;
  static auto next = real<int (*)(int, const char*, int)>("__openat_2");
  return next(dirfd, path, flags);
}

FAKE_EXPORT int __openat64_2(int dirfd, const char* path, int flags) {
  if (const int r = fake_open(path, flags); r != -2) return r;
  static auto next = real<int (*)(int, const char*, int)>("__openat64_2");
  return next(dirfd, path, flags);
}

FAKE_EXPORT int ioctl(int fd, unsigned long request, ...) {
  va_list ap;
  va_start(ap, request);
  void* arg = va_arg(ap, void*);
  va_end(ap);
  if (request == I2C_RDWR) {
    if (const auto bus = fd_adapter(fd)) return fake_rdwr(*bus, static_cast<i2c_rdwr_ioctl_data*>(arg));
  }
  static auto next = real<int (*)(int, unsigned long, ...)>("ioctl");
  return next(fd, request, arg);
}
