/*
 * Talks to systemd over its notify socket: it sends status lines, hands the service's main process
 * to another pid and checks beforehand whether the unit permits that. The transfer sends MAINPID
 * and then a barrier over one connected socket, and blocks until the barrier's pipe closes, so
 * success means systemd has processed the message. The support check goes through the environment,
 * the cgroup listing and the unit's NotifyAccess, then tries a connection without sending
 * anything. No state is kept between calls, and the environment is read anew each time.
 */
#include "handover/systemd.hpp"

#include "base/process.hpp"
#include "base/text/utf8.hpp"
#include "config.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace gpuz::handover {

namespace {

constexpr const char* kNotExposed = "systemd did not expose NOTIFY_SOCKET; reinstall the unit with NotifyAccess=all";
constexpr const char* kNotUtf8 = "NOTIFY_SOCKET is not valid UTF-8";
constexpr int kBarrierWaitMs = 5'000;

// A datagram goes out whole or not at all, so there is no loop over remaining bytes; the only
// retry is after a signal.
HandoverResult<void> send_datagram(int fd, std::string_view bytes, const char* context) {
  for (;;) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n >= 0) return {};
    if (errno == EINTR) continue;
    return Err{HandoverError::systemd_io(context, last_error())};
  }
}

// Sends "BARRIER=1" with `pipe_write` attached; systemd closes its copy once it
// has processed everything sent on the socket before it.
HandoverResult<void> send_barrier(int fd, int pipe_write) {
  static constexpr char kBarrier[] = "BARRIER=1";
  // The length leaves out the literal's terminating NUL, so 9 bytes are sent, not 10.
  iovec iov{const_cast<char*>(kBarrier), sizeof kBarrier - 1};
  // CMSG_FIRSTHDR points into this buffer, hence the cmsghdr alignment. CMSG_SPACE includes the
  // trailing padding the buffer needs, while the CMSG_LEN stored in the header leaves it out.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  std::memset(control, 0, sizeof control);
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  if (c == nullptr) return Err{HandoverError::systemd("construct systemd barrier control message")};
  c->cmsg_level = SOL_SOCKET;
  // SCM_RIGHTS gives the receiver its own duplicate of the descriptor, so closing ours later does
  // not close the one systemd holds.
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(c), &pipe_write, sizeof(int));
  for (;;) {
    if (::sendmsg(fd, &msg, MSG_NOSIGNAL) >= 0) return {};
    if (errno == EINTR) continue;
    return Err{HandoverError::systemd_io("send systemd notification barrier", last_error())};
  }
}

// Waits for systemd to close its copy of the barrier pipe.
HandoverResult<void> await_barrier(int pipe_read) {
  for (;;) {
    pollfd p{pipe_read, POLLIN | POLLHUP, 0};
    int r = ::poll(&p, 1, kBarrierWaitMs);
    if (r < 0) {
      // A signal ends the wait early; the next one gets the whole time again.
      if (errno == EINTR) continue;
      return Err{HandoverError::systemd_io("wait for systemd notification barrier", last_error())};
    }
    if (r == 0) return Err{HandoverError::systemd("systemd did not acknowledge the MainPID notification within 5s")};
    break;
  }
  // Poll only says that the pipe has something to report; the read tells what. Zero bytes is end
  // of file, which comes once every write end is closed, and that is the acknowledgement. A byte
  // means somebody wrote to the pipe, which is no part of the barrier.
  char byte = 0;
  for (;;) {
    ssize_t n = ::read(pipe_read, &byte, 1);
    if (n == 0) return {};
    if (n > 0) return Err{HandoverError::systemd("systemd barrier pipe returned unexpected data")};
    if (errno == EINTR) continue;
    return Err{HandoverError::systemd_io("read systemd notification barrier", last_error())};
  }
}

// The listing of the process's cgroups is small; anything larger is not one.
constexpr std::uint64_t kCgroupReadLimit = 1024 * 1024;

}  // namespace

HandoverResult<UniqueFd> connect_notify_socket(std::string_view address) {
  int raw = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (raw < 0) return Err{HandoverError::systemd_io("open systemd notify socket", last_error())};
  // Owned from here on, so each error return below closes the socket.
  UniqueFd fd(raw);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  socklen_t len = 0;
  if (!address.empty() && address.front() == '@') {
    // Abstract: a leading NUL, then the name's bytes and nothing after them; the
    // length says where the name ends.
    std::string_view name = address.substr(1);
    // The extra byte is the leading NUL: with Linux's 108-byte sun_path, a name of up to 107 bytes
    // fits.
    if (name.size() + 1 > sizeof addr.sun_path) {
      return Err{HandoverError::systemd_io("parse abstract NOTIFY_SOCKET",
                                           std::make_error_code(std::errc::filename_too_long))};
    }
    addr.sun_path[0] = '\0';
    std::memcpy(addr.sun_path + 1, name.data(), name.size());
    len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  } else {
    // A path needs room for its terminating NUL, and a NUL inside it would silently cut it short;
    // both cases return the same filename_too_long error.
    if (address.size() + 1 > sizeof addr.sun_path || address.find('\0') != std::string_view::npos) {
      return Err{HandoverError::systemd_io("connect systemd notify socket",
                                           std::make_error_code(std::errc::filename_too_long))};
    }
    // The terminator is already there because addr was zero-initialised; the length below counts
    // it.
    std::memcpy(addr.sun_path, address.data(), address.size());
    len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address.size() + 1);
  }
  for (;;) {
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), len) == 0) break;
    if (errno == EINTR) continue;
    return Err{HandoverError::systemd_io("connect systemd notify socket", last_error())};
  }
  return fd;
}

HandoverResult<void> notify_systemd_status(std::string_view text) {
  auto address = env_value(kNotifySocketEnv);
  if (!address) return {};
  if (!is_valid_utf8(*address)) return Err{HandoverError::systemd(kNotUtf8)};
  // Line breaks separate assignments in a notify message, so "ok\nMAINPID=1" would carry a second
  // assignment instead of one status. With NOTIFY_SOCKET unset the function has already returned
  // success, so such text is not rejected then.
  if (text.find_first_of("\r\n") != std::string_view::npos) {
    return Err{HandoverError::systemd("systemd status must be one line")};
  }
  auto fd = connect_notify_socket(*address);
  if (!fd) return Err{std::move(fd).error()};
  return send_datagram(fd->get(), fmt::format("STATUS={}", text), "send systemd status notification");
}

HandoverResult<void> transfer_systemd_main_pid(std::uint32_t pid) {
  // A process the service manager did not start (no INVOCATION_ID) has no main
  // process to hand over, whatever NOTIFY_SOCKET names: the readiness check lets
  // the update run on the same test, so the hand-off must not fail on it.
  if (!env_value(kInvocationIdEnv)) return {};
  auto address = env_value(kNotifySocketEnv);
  // Unlike for a status line, a missing socket is an error here: under systemd the hand-off cannot
  // be announced without it.
  if (!address) return Err{HandoverError::systemd(kNotExposed)};
  if (!is_valid_utf8(*address)) return Err{HandoverError::systemd(kNotUtf8)};
  // One socket carries both: systemd reads a socket's datagrams in order, so the
  // barrier's acknowledgement covers the MAINPID datagram before it.
  auto fd = connect_notify_socket(*address);
  if (!fd) return Err{std::move(fd).error()};
  auto sent = send_datagram(fd->get(), fmt::format("MAINPID={}\nSTATUS=Worker handover generation active", pid),
                            "send systemd MainPID notification");
  if (!sent) return sent;
  int ends[2];
  // Close-on-exec matters for the wait: a program started meanwhile by another thread would
  // otherwise inherit the write end and hold the pipe open after systemd had closed its copy.
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    return Err{HandoverError::systemd_io("create systemd barrier pipe", last_error())};
  }
  UniqueFd read_end(ends[0]);
  UniqueFd write_end(ends[1]);
  if (auto b = send_barrier(fd->get(), write_end.get()); !b) return b;
  // Our copy goes now: from here on only systemd's copy keeps the pipe open.
  write_end.reset();
  // The MAINPID datagram is already sent by now, so an error from here does not prove that systemd
  // ignored it; it may still have changed the main process.
  return await_barrier(read_end.get());
}

awaitable<HandoverResult<void>> transfer_systemd_main_pid_async(std::uint32_t pid) {
  auto transfer = [pid] { return transfer_systemd_main_pid(pid); };
  co_return co_await blocking(std::move(transfer));
}

// "0::/system.slice/worker.service" gives "worker.service", but a line ending in
// "worker.service/sub" is passed over, since its last component is "sub". A final line without a
// newline is still examined, and empty text gives nothing.
std::optional<std::string> systemd_unit_from_cgroup(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    std::string_view line = text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    std::size_t slash = line.rfind('/');
    std::string_view last = slash == std::string_view::npos ? line : line.substr(slash + 1);
    if (last.ends_with(".service")) return std::string(last);
    if (end == std::string_view::npos) break;
    pos = end + 1;
  }
  return std::nullopt;
}

SystemdHandoverSupport check_systemd_handover_support() {
  return check_systemd_handover_support_at("/proc/self/cgroup");
}

SystemdHandoverSupport check_systemd_handover_support_at(const std::filesystem::path& cgroup_file) {
  // Each refusal keeps `required` true, so a supervised worker that fails a check is reported as
  // unable to hand over, not as needing no transfer.
  auto not_ready = [](std::string detail) { return SystemdHandoverSupport{true, false, std::move(detail)}; };
  if (!env_value(kInvocationIdEnv)) {
    return {false, true, "worker is not supervised by systemd; MainPID transfer is not required"};
  }
  auto address = env_value(kNotifySocketEnv);
  if (!address) return not_ready(kNotExposed);
  if (address->empty()) return not_ready("systemd exposed an empty NOTIFY_SOCKET");
  if (!is_valid_utf8(*address)) return not_ready(kNotUtf8);

  auto cgroups = read_input_file(cgroup_file, kCgroupReadLimit);
  std::optional<std::string> unit;
  // An unreadable listing and one without a service unit end alike, with `unit` empty.
  if (cgroups) unit = systemd_unit_from_cgroup(*cgroups);
  if (!unit) return not_ready("cannot determine the worker systemd unit from /proc/self/cgroup");

  CommandSpec spec;
  // With --value systemctl prints the bare setting without "NotifyAccess=", so the trimmed output
  // can be compared directly with "all".
  spec.argv = {"systemctl", "show", "--property=NotifyAccess", "--value", *unit};
  auto ran = run_command_blocking(spec);
  if (!ran) return not_ready(fmt::format("cannot inspect NotifyAccess for systemd unit {}: {}", *unit,
                                         ran.error().message()));
  if (ran->exit_code != 0) {
    return not_ready(fmt::format("cannot inspect NotifyAccess for systemd unit {}: {}", *unit,
                                 trim(utf8_lossy(ran->err))));
  }
  std::string access(trim(ran->out));
  // Under "main" systemd accepts messages only from the current main process, yet the replacement
  // announces its own pid before it is that process.
  if (access != "all") {
    return not_ready(
        fmt::format("systemd unit {} has NotifyAccess={}; reinstall it with NotifyAccess=all", *unit, access));
  }

  // Read again: the test connection uses the address as it is now.
  auto again = env_value(kNotifySocketEnv);
  if (again) {
    if (!is_valid_utf8(*again)) return not_ready(kNotUtf8);
    // Connecting shows that the socket exists and accepts this process; nothing is sent, and the
    // descriptor closes at the end of the block.
    auto probe = connect_notify_socket(*again);
    if (!probe) return not_ready(handover_error_text(probe.error()));
  }
  return {true, true, "systemd notification socket is available for acknowledged MainPID transfer"};
}

HandoverResult<void> require_systemd_handover_support() {
  auto support = check_systemd_handover_support();
  // Only `ready` decides: an unsupervised worker has `required` false but `ready` true, and so
  // passes.
  if (!support.ready) return Err{HandoverError::systemd(std::move(support.detail))};
  return {};
}

}  // namespace gpuz::handover
