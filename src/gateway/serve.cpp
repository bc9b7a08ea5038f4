#include "gateway/serve.hpp"

#include "base/log.hpp"
#include "gateway/settings.hpp"

#include <cerrno>

#include <netinet/in.h>
#include <netinet/ip.h>
#include <sys/socket.h>

namespace gpuz::gateway {

namespace {

constexpr std::string_view kAdmissionTarget = "gpu_zorvane_worker::gateway";

bool power_of_two(std::uint64_t n) { return n != 0 && (n & (n - 1)) == 0; }

}  // namespace

const std::shared_ptr<ListenerCounters>& model_transfer_counters() {
  static auto* c = new std::shared_ptr<ListenerCounters>(std::make_shared<ListenerCounters>());
  return *c;
}

const std::shared_ptr<Semaphore>& model_transfer_semaphore() {
  static auto* s = new std::shared_ptr<Semaphore>(Semaphore::make(model_transfer_max_connections()));
  return *s;
}

const std::shared_ptr<ListenerCounters>& data_gateway_counters() {
  static auto* c = new std::shared_ptr<ListenerCounters>(std::make_shared<ListenerCounters>());
  return *c;
}

const std::shared_ptr<Semaphore>& data_gateway_semaphore() {
  static auto* s = new std::shared_ptr<Semaphore>(Semaphore::make(data_gateway_max_connections()));
  return *s;
}

ConnectionPermit::ConnectionPermit(Semaphore::Permit permit, std::shared_ptr<ListenerCounters> counters)
    : permit_(std::move(permit)), counters_(std::move(counters)), active_(counters_.get()) {
  counters_->active_connections.fetch_add(1);
}

// The count falls before the permit is given back, so a connection admitted on the
// freed permit never sees the old one still counted.
ConnectionPermit::~ConnectionPermit() {
  active_.reset();
  permit_.release();
}

std::optional<ConnectionPermit> admit_connection(const ListenerAdmission& admission, std::string_view listener) {
  if (auto permit = admission.semaphore->try_acquire()) return ConnectionPermit(std::move(*permit), admission.counters);
  const std::uint64_t n = admission.counters->rejected_connections.fetch_add(1) + 1;
  if (power_of_two(n)) {
    log::warn(kAdmissionTarget, "listener saturated; connection rejected",
              {{"listener", listener}, {"rejected_connections", n}, {"max_connections", admission.max_connections}});
  }
  return std::nullopt;
}

std::optional<std::error_code> set_socket_traffic_class(int fd, bool bulk) {
  const int priority = bulk ? 1 : 6;
  const int tos = bulk ? 0x20 : 0x88;
  int last_error = 0;
  // The type of service first: Linux derives the socket priority from it when it
  // is set, which would undo a priority set before it.
  bool tos_ok = ::setsockopt(fd, IPPROTO_IP, IP_TOS, &tos, sizeof tos) == 0;
  if (!tos_ok) last_error = errno;
  bool priority_ok = ::setsockopt(fd, SOL_SOCKET, SO_PRIORITY, &priority, sizeof priority) == 0;
  if (!priority_ok) last_error = errno;
  if (!priority_ok && !tos_ok) return std::error_code(last_error, std::system_category());
  return std::nullopt;
}

}  // namespace gpuz::gateway
