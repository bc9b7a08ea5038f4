/*
 * Receives the kernel's exit reports over a netlink socket and hands them to waiting test threads.
 * The constructor subscribes the socket and then starts one thread, which runs read_reports until
 * the destructor sets stop_. That thread fills exits_ and trouble_ under m_ and wakes wait_for
 * through changed_. An exit is kept only if its pid is already in watched_ when the report is
 * handled, so watch has to be called before the process ends.
 */
#include "support/process/process_exits.hpp"

#include <chrono>
#include <cstring>
#include <stdexcept>
#include <vector>

#include <linux/cn_proc.h>
#include <linux/connector.h>
#include <linux/netlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace gpuz::test {

namespace {

double exits_epoch_now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// One connector message to the process-events channel: listen or ignore.
bool send_proc_op(int fd, proc_cn_mcast_op op) {
  // The netlink header, the cn_msg and the operation lie back to back in one zeroed buffer, so
  // header fields not set below go out as 0.
  char msg[NLMSG_LENGTH(sizeof(cn_msg) + sizeof(op))] = {};
  auto* nl = reinterpret_cast<nlmsghdr*>(msg);
  nl->nlmsg_len = sizeof(msg);
  nl->nlmsg_type = NLMSG_DONE;
  nl->nlmsg_pid = static_cast<__u32>(::getpid());
  auto* cn = static_cast<cn_msg*>(NLMSG_DATA(nl));
  cn->id.idx = CN_IDX_PROC;
  cn->id.val = CN_VAL_PROC;
  cn->len = sizeof(op);
  std::memcpy(cn->data, &op, sizeof(op));
  return ::send(fd, msg, sizeof(msg), 0) == static_cast<ssize_t>(sizeof(msg));
}

std::string errno_text(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

}  // namespace

ProcessExits::ProcessExits() {
  fd_ = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_CONNECTOR);
  if (fd_ < 0) throw std::runtime_error(errno_text("process-events connector socket"));
  // A loaded machine ends many processes; room for a burst while the reader sleeps.
  const int room = 8 << 20;
  (void)::setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof(room));
  sockaddr_nl addr{};
  addr.nl_family = AF_NETLINK;
  addr.nl_groups = CN_IDX_PROC;
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || !send_proc_op(fd_, PROC_CN_MCAST_LISTEN)) {
    // The text is taken before close, which may overwrite errno.
    const std::string reason = errno_text("subscribe to the process-events connector (needs root)");
    ::close(fd_);
    throw std::runtime_error(reason);
  }
  reader_ = std::thread([this] { read_reports(); });
}

ProcessExits::~ProcessExits() {
  stop_ = true;
  // Joined before the socket is closed, so the reader never polls a closed descriptor.
  if (reader_.joinable()) reader_.join();
  (void)send_proc_op(fd_, PROC_CN_MCAST_IGNORE);
  ::close(fd_);
}

void ProcessExits::watch(int pid) {
  std::lock_guard lock(m_);
  watched_.insert(pid);
}

std::optional<ProcessExits::Exit> ProcessExits::wait_for(int pid, int timeout_ms) const {
  std::unique_lock lock(m_);
  // The predicate is tested before sleeping, so an exit recorded earlier returns at once.
  changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return exits_.contains(pid); });
  if (auto it = exits_.find(pid); it != exits_.end()) return it->second;
  return std::nullopt;
}

std::string ProcessExits::trouble() const {
  std::lock_guard lock(m_);
  return trouble_;
}

void ProcessExits::read_reports() {
  std::vector<char> buf(64 * 1024);
  while (!stop_) {
    pollfd p{fd_, POLLIN, 0};
    // The 100 ms limit bounds how long an idle reader takes to notice stop_.
    const int ready = ::poll(&p, 1, 100);
    if (ready <= 0) continue;
    const ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      std::lock_guard lock(m_);
      trouble_ = errno == ENOBUFS ? "process-event reports were dropped (the socket overflowed)"
                                  : errno_text("reading process-event reports");
      // An overflow loses reports but leaves the subscription working, so reading goes on; another
      // error ends the thread, and exits not yet recorded then time out in wait_for.
      if (errno != ENOBUFS) return;
      continue;
    }
    const double now = exits_epoch_now();
    int left = static_cast<int>(n);
    for (auto* nl = reinterpret_cast<nlmsghdr*>(buf.data()); NLMSG_OK(nl, left); nl = NLMSG_NEXT(nl, left)) {
      const auto* cn = static_cast<const cn_msg*>(NLMSG_DATA(nl));
      if (cn->id.idx != CN_IDX_PROC || cn->len < sizeof(proc_event)) continue;
      proc_event ev;
      // Copied out because the payload starts 36 bytes into the message (16 + 20), short of the
      // 8-byte alignment proc_event needs.
      std::memcpy(&ev, cn->data, sizeof(ev));
      if (ev.what != proc_event::PROC_EVENT_EXIT) continue;
      const auto& e = ev.event_data.exit;
      // Each thread's end is reported; the process ended with its main thread.
      if (e.process_pid != e.process_tgid) continue;
      std::lock_guard lock(m_);
      const int pid = static_cast<int>(e.process_pid);
      // The first exit of a pid stays, so a later process reusing the number cannot replace it.
      if (watched_.contains(pid) && !exits_.contains(pid)) {
        exits_[pid] = Exit{static_cast<int>(e.exit_code), now};
        changed_.notify_all();
      }
    }
  }
}

// Exit status 3 gives 3 and death by SIGKILL (9) gives 137; a status that is neither, such as a
// stop, gives -1.
int exit_code_of(int wait_status) {
  if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
  if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
  return -1;
}

}  // namespace gpuz::test
