#include "gateway/serve.hpp"

#include "base/log.hpp"
#include "gateway/settings.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cerrno>

#include <netinet/in.h>
#include <netinet/ip.h>
#include <sys/socket.h>

namespace gpuz::gateway {

namespace {

constexpr std::string_view kAdmissionTarget = "gpu_zorvane_worker::gateway";

bool power_of_two(std::uint64_t n) { return n != 0 && (n & (n - 1)) == 0; }

}  // namespace

void SourceShares::Share::release() {
  if (!owner_) return;
  {
    std::lock_guard lk(owner_->m_);
    auto it = owner_->held_.find(address_);
    if (it != owner_->held_.end() && --it->second == 0) owner_->held_.erase(it);
  }
  owner_.reset();
}

std::optional<SourceShares::Share> SourceShares::try_take(const std::shared_ptr<SourceShares>& self,
                                                          const std::string& address, std::uint64_t limit) {
  std::lock_guard lk(self->m_);
  auto& n = self->held_[address];
  if (n >= limit) {
    if (n == 0) self->held_.erase(address);
    return std::nullopt;
  }
  ++n;
  return Share(self, address);
}

std::uint64_t SourceShares::held(const std::string& address) {
  std::lock_guard lk(m_);
  auto it = held_.find(address);
  return it == held_.end() ? 0 : it->second;
}

std::uint64_t per_source_limit(std::uint64_t max_connections) { return std::max<std::uint64_t>(1, max_connections / 4); }

std::uint64_t opening_limit(std::uint64_t max_connections) {
  return std::max<std::uint64_t>(1, max_connections - max_connections / 4);
}

std::uint64_t per_source_opening_limit(std::uint64_t max_connections) {
  return std::max<std::uint64_t>(1, max_connections / 8);
}

namespace {

ListenerShared make_listener_shared(std::uint64_t max_connections) {
  return ListenerShared{std::make_shared<ListenerCounters>(), Semaphore::make(max_connections),
                        std::make_shared<SourceShares>(), Semaphore::make(opening_limit(max_connections)),
                        std::make_shared<SourceShares>()};
}

}  // namespace

const ListenerShared& model_transfer_shared() {
  static const auto* shared = new ListenerShared(make_listener_shared(model_transfer_max_connections()));
  return *shared;
}

const ListenerShared& data_gateway_shared() {
  static const auto* shared = new ListenerShared(make_listener_shared(data_gateway_max_connections()));
  return *shared;
}

const std::shared_ptr<ListenerCounters>& model_transfer_counters() { return model_transfer_shared().counters; }
const std::shared_ptr<SourceShares>& model_transfer_opening_sources() {
  return model_transfer_shared().opening_sources;
}

const std::shared_ptr<ListenerCounters>& data_gateway_counters() { return data_gateway_shared().counters; }
const std::shared_ptr<SourceShares>& data_gateway_sources() { return data_gateway_shared().sources; }
const std::shared_ptr<SourceShares>& data_gateway_opening_sources() { return data_gateway_shared().opening_sources; }

ListenerAdmission admission_for(const ListenerShared& shared, std::uint64_t max_connections) {
  ListenerAdmission admission;
  admission.max_connections = max_connections;
  admission.counters = shared.counters;
  admission.semaphore = shared.semaphore;
  admission.sources = shared.sources;
  admission.per_source_limit = per_source_limit(max_connections);
  admission.opening = shared.opening;
  admission.opening_sources = shared.opening_sources;
  admission.per_source_opening_limit = per_source_opening_limit(max_connections);
  return admission;
}

ConnectionPermit::ConnectionPermit(Semaphore::Permit permit, std::shared_ptr<ListenerCounters> counters,
                                   SourceShares::Share share, OpeningHold opening)
    : permit_(std::move(permit)),
      share_(std::move(share)),
      opening_(std::move(opening)),
      counters_(std::move(counters)),
      active_(counters_.get()) {
  counters_->active_connections.fetch_add(1);
}

void ConnectionPermit::opened() {
  opening_.share.release();
  opening_.permit.release();
}

// The count falls before the permit is given back, so a connection admitted on the
// freed permit never sees the old one still counted.
ConnectionPermit::~ConnectionPermit() {
  active_.reset();
  opened();
  share_.release();
  permit_.release();
}

std::optional<ConnectionPermit> admit_connection(const ListenerAdmission& admission, std::string_view listener,
                                                 const std::string& source) {
  std::optional<SourceShares::Share> share;
  if (admission.sources && !source.empty()) share = SourceShares::try_take(admission.sources, source, admission.per_source_limit);
  bool room = !admission.sources || source.empty() || share.has_value();
  // A connection still opening also needs a place among those: refused there, it
  // takes none of the listener's permits.
  OpeningHold opening;
  if (room && admission.opening_sources && !source.empty()) {
    auto opening_share =
        SourceShares::try_take(admission.opening_sources, source, admission.per_source_opening_limit);
    if (opening_share) opening.share = std::move(*opening_share);
    room = opening_share.has_value();
  }
  if (room && admission.opening) {
    auto opening_permit = admission.opening->try_acquire();
    if (opening_permit) opening.permit = std::move(*opening_permit);
    room = opening_permit.has_value();
  }
  if (room) {
    if (auto permit = admission.semaphore->try_acquire())
      return ConnectionPermit(std::move(*permit), admission.counters, share ? std::move(*share) : SourceShares::Share(),
                              std::move(opening));
  }
  // Refused for its address or for the listener as a whole: the same count and
  // the same warning, which names the address so that the operator can find it.
  const std::uint64_t n = admission.counters->rejected_connections.fetch_add(1) + 1;
  if (power_of_two(n)) {
    if (source.empty()) {
      log::warn(kAdmissionTarget, "listener saturated; connection rejected",
                {{"listener", listener}, {"rejected_connections", n}, {"max_connections", admission.max_connections}});
    } else {
      log::warn(kAdmissionTarget, "listener saturated; connection rejected",
                {{"listener", listener},
                 {"rejected_connections", n},
                 {"max_connections", admission.max_connections},
                 {"address", source}});
    }
  }
  return std::nullopt;
}

std::string peer_address(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
  char text[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    if (::inet_ntop(AF_INET, &a->sin_addr, text, sizeof text)) return text;
  } else if (ss.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    if (::inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text)) return text;
  }
  return {};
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
