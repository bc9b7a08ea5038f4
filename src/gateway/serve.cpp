#include "gateway/serve.hpp"

#include "base/log.hpp"
#include "gateway/settings.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>

#include <netinet/in.h>
#include <netinet/ip.h>
#include <sys/socket.h>

namespace gpuz::gateway {

namespace {

constexpr std::string_view kAdmissionTarget = "gpu_zorvane_worker::gateway";

bool power_of_two(std::uint64_t n) { return n != 0 && (n & (n - 1)) == 0; }

}  // namespace

std::string source_network(const std::string& address) {
  const auto written = [](int family, const void* bytes, std::string_view prefix) -> std::string {
    char text[INET6_ADDRSTRLEN] = {};
    if (!::inet_ntop(family, bytes, text, sizeof text)) return {};
    return std::string(text) + std::string(prefix);
  };
  const auto ipv4_network = [&](in_addr a) {
    a.s_addr &= htonl(0xffffff00u);
    return written(AF_INET, &a, "/24");
  };
  in_addr v4{};
  if (::inet_pton(AF_INET, address.c_str(), &v4) == 1) return ipv4_network(v4);
  in6_addr v6{};
  if (::inet_pton(AF_INET6, address.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_V4MAPPED(&v6)) {
      std::memcpy(&v4.s_addr, &v6.s6_addr[12], sizeof v4.s_addr);
      return ipv4_network(v4);
    }
    std::fill(std::begin(v6.s6_addr) + 8, std::end(v6.s6_addr), 0);
    return written(AF_INET6, &v6, "/64");
  }
  return address;
}

std::string SourceShares::counted_as(const std::string& address) const {
  return counting_ == Counted::per_network ? source_network(address) : address;
}

void SourceShares::count_address(Held& held, const std::string& address, bool taken) {
  auto& levels = held.addresses_holding;
  auto& n = held.by_address[address];
  if (!taken && n == 0) {  // never taken: nothing to give back
    held.by_address.erase(address);
    return;
  }
  if (n > 0) --levels[n];
  if (taken) {
    ++n;
    if (levels.size() <= n) levels.resize(n + 1, 0);
    ++levels[n];
    held.busiest = std::max(held.busiest, n);
    return;
  }
  // The address that held the most now holds one fewer: when it was the only
  // one, that is the most now.
  if (n == held.busiest && levels[n] == 0) --held.busiest;
  if (--n > 0) {
    ++levels[n];
  } else {
    held.by_address.erase(address);
  }
}

void SourceShares::Share::release() {
  if (!owner_) return;
  {
    std::lock_guard lk(owner_->m_);
    auto it = owner_->held_.find(counted_);
    if (it != owner_->held_.end()) {
      if (owner_->counting_ == Counted::per_network) owner_->count_address(it->second, address_, false);
      if (--it->second.n == 0) owner_->held_.erase(it);
    }
  }
  owner_.reset();
}

std::optional<SourceShares::Share> SourceShares::try_take(const std::shared_ptr<SourceShares>& self,
                                                          const std::string& address, std::uint64_t limit) {
  std::string counted = self->counted_as(address);
  std::lock_guard lk(self->m_);
  auto it = self->held_.find(counted);
  if (it != self->held_.end() && it->second.n >= limit) return std::nullopt;
  if (limit == 0) return std::nullopt;
  if (it == self->held_.end()) it = self->held_.emplace(counted, Held{}).first;
  ++it->second.n;
  if (self->counting_ == Counted::per_network) self->count_address(it->second, address, true);
  return Share(self, std::move(counted), address);
}

std::uint64_t SourceShares::held(const std::string& address) { return held_counted(counted_as(address)); }

std::uint64_t SourceShares::held_counted(const std::string& counted) {
  std::lock_guard lk(m_);
  auto it = held_.find(counted);
  return it == held_.end() ? 0 : it->second.n;
}

std::uint64_t SourceShares::most_held() {
  std::lock_guard lk(m_);
  std::uint64_t most = 0;
  for (const auto& [counted, held] : held_) most = std::max(most, held.n);
  return most;
}

SourceShares::Standing SourceShares::standing(const std::string& counted, const std::string& address) {
  std::lock_guard lk(m_);
  auto it = held_.find(counted);
  if (it == held_.end()) return {};
  const Held& held = it->second;
  if (counting_ == Counted::per_address) return {held.n, held.n, held.n};
  auto at = held.by_address.find(address);
  return {held.n, at == held.by_address.end() ? 0 : at->second, held.busiest};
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
  return ListenerShared{std::make_shared<ListenerCounters>(),
                        Semaphore::make(max_connections),
                        std::make_shared<SourceShares>(SourceShares::Counted::per_address),
                        Semaphore::make(opening_limit(max_connections)),
                        std::make_shared<SourceShares>(SourceShares::Counted::per_network),
                        std::make_shared<OpeningConnections>()};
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
  admission.opening_connections = shared.opening_connections;
  return admission;
}

std::size_t OpeningConnections::size() {
  std::lock_guard lk(m_);
  return quiet_.size();
}

namespace {

// Gives back everything `held` holds, its count of active connections first, so
// that a connection admitted on a freed permit never sees the old one still
// counted. Giving back twice gives back nothing more.
void let_go(OpeningConnections::Held& held) {
  if (held.counters) held.counters->active_connections.fetch_sub(1);
  held.counters.reset();
  held.opening_share.release();
  held.opening_permit.release();
  held.share.release();
  held.permit.release();
}

// The places a new connection from `source` needs, all of them, or none (and
// nothing kept): its address's share, its place among connections still opening
// and its network's share of those, and one of the listener's permits.
std::shared_ptr<OpeningConnections::Held> take_places(const ListenerAdmission& admission, const std::string& source) {
  auto held = std::make_shared<OpeningConnections::Held>();
  held->source = source;
  if (admission.sources && !source.empty()) {
    auto share = SourceShares::try_take(admission.sources, source, admission.per_source_limit);
    if (!share) return nullptr;
    held->share = std::move(*share);
  }
  if (admission.opening_sources && !source.empty()) {
    auto share = SourceShares::try_take(admission.opening_sources, source, admission.per_source_opening_limit);
    if (!share) return nullptr;
    held->opening_share = std::move(*share);
  }
  if (admission.opening) {
    auto permit = admission.opening->try_acquire();
    if (!permit) return nullptr;
    held->opening_permit = std::move(*permit);
  }
  auto permit = admission.semaphore->try_acquire();
  if (!permit) return nullptr;
  held->permit = std::move(*permit);
  held->counters = admission.counters;
  held->counters->active_connections.fetch_add(1);
  return held;
}

// Whether the address of `h` holds as many places among connections still opening
// as the busiest address of its network (and, where `network_most` is given, its
// network as many as the network that holds most).
bool among_the_busiest(SourceShares& opening_sources, const OpeningConnections::Held& h,
                       std::optional<std::uint64_t> network_most = std::nullopt) {
  const auto s = opening_sources.standing(h.opening_share.counted(), h.opening_share.address());
  return (!network_most || s.counted >= *network_most) && s.address >= s.busiest_address;
}

// The quietest connection of `quiet` that has made a request, or whose network
// holds the most places among connections still opening and whose address holds
// as many as the busiest address of its network; the quietest of all when there
// is none such.
std::list<std::shared_ptr<OpeningConnections::Held>>::iterator quietest_not_sheltered(
    const ListenerAdmission& admission, std::list<std::shared_ptr<OpeningConnections::Held>>& quiet) {
  if (!admission.opening_sources) return quiet.begin();
  const std::uint64_t most = admission.opening_sources->most_held();
  auto it = std::find_if(quiet.begin(), quiet.end(), [&](const auto& h) {
    return h->spoke || h->source.empty() || among_the_busiest(*admission.opening_sources, *h, most);
  });
  return it == quiet.end() ? quiet.begin() : it;
}

// Ends a connection still opening to make room for one from `source`: the
// quietest of that address when its own share is what is full (another address's
// connection would not free it), the quietest of the busiest address of its
// network when its network's share of connections still opening is (a host of
// the network, however it reconnects, then ends only its own, never a quieter
// neighbour's), otherwise the quietest that has made a request or comes from the
// busiest address of a network holding the most places (see
// `OpeningConnections`). Its places are given back at once and its task is
// aborted. The address of the connection ended; none when there is no such
// connection. Called under the list's lock.
std::optional<std::string> end_quietest(const ListenerAdmission& admission,
                                        std::list<std::shared_ptr<OpeningConnections::Held>>& quiet,
                                        const std::string& source) {
  const bool address_share_full =
      !source.empty() && admission.sources && admission.sources->held(source) >= admission.per_source_limit;
  const bool network_share_full = !source.empty() && admission.opening_sources &&
                                  admission.opening_sources->held(source) >= admission.per_source_opening_limit;
  std::list<std::shared_ptr<OpeningConnections::Held>>::iterator it;
  if (address_share_full) {
    it = std::find_if(quiet.begin(), quiet.end(), [&](const auto& h) { return h->source == source; });
  } else if (network_share_full) {
    const std::string network = admission.opening_sources->counted_as(source);
    it = std::find_if(quiet.begin(), quiet.end(), [&](const auto& h) {
      return h->opening_share.counted() == network && among_the_busiest(*admission.opening_sources, *h);
    });
  } else {
    it = quietest_not_sheltered(admission, quiet);
  }
  if (it == quiet.end()) return std::nullopt;
  auto ended = *it;
  quiet.erase(it);
  ended->ended = true;
  let_go(*ended);
  ended->task.abort();  // when its task is not known yet, `Task::is` aborts it
  return ended->source;
}

void warn_refused(const ListenerAdmission& admission, std::string_view listener, const std::string& source) {
  // Refused or ended, for its address or for the listener as a whole: the same
  // count and the same warning, which names the address so that the operator can
  // find it.
  const std::uint64_t n = admission.counters->rejected_connections.fetch_add(1) + 1;
  if (!power_of_two(n)) return;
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

}  // namespace

ConnectionPermit::ConnectionPermit(std::shared_ptr<OpeningConnections::Held> held,
                                   std::shared_ptr<OpeningConnections> opening)
    : held_(std::move(held)), opening_(std::move(opening)) {}

ConnectionPermit& ConnectionPermit::operator=(ConnectionPermit&& o) noexcept {
  if (this != &o) {
    release();
    held_ = std::move(o.held_);
    opening_ = std::move(o.opening_);
    proved_ = o.proved_;
  }
  return *this;
}

ConnectionPermit::~ConnectionPermit() { release(); }

void ConnectionPermit::release() {
  if (!held_) return;
  std::unique_lock<std::mutex> lk;
  if (opening_) {
    lk = std::unique_lock(opening_->m_);
    if (!held_->ended && !held_->proved) opening_->quiet_.erase(held_->place);
  }
  let_go(*held_);
  held_->task = TaskHandle();
  lk = {};
  held_.reset();
}

bool ConnectionPermit::request_came(bool proves) {
  if (proved_) return true;
  if (!held_) return false;
  std::unique_lock<std::mutex> lk;
  if (opening_) lk = std::unique_lock(opening_->m_);
  if (held_->ended) return false;
  if (proves) {
    held_->proved = proved_ = true;
    if (opening_) opening_->quiet_.erase(held_->place);
    held_->opening_share.release();
    held_->opening_permit.release();
    // A caller that proved who it is is not held to a share of its address: the
    // controller relays many requests at once from one address, and peers of a
    // fleet behind one address fetch at once. The share keeps only connections
    // still opening from holding the listener.
    held_->share.release();
  } else {
    held_->spoke = true;
    // Quiet from now on: the last of those still opening to be ended.
    if (opening_) opening_->quiet_.splice(opening_->quiet_.end(), opening_->quiet_, held_->place);
  }
  return true;
}

ConnectionPermit::Task ConnectionPermit::task() const {
  Task t;
  t.held_ = held_;
  t.opening_ = opening_;
  return t;
}

void ConnectionPermit::Task::is(const TaskHandle& task) const {
  if (held_ && opening_) served_by(*held_, *opening_, task);
}

void ConnectionPermit::served_by(OpeningConnections::Held& held, OpeningConnections& opening, const TaskHandle& task) {
  std::lock_guard lk(opening.m_);
  // Ended to make room before its task was known.
  if (held.ended) {
    task.abort();
    return;
  }
  held.task = task;
}

std::optional<ConnectionPermit> admit_connection(const ListenerAdmission& admission, std::string_view listener,
                                                 const std::string& source) {
  const auto& opening = admission.opening_connections;
  std::unique_lock<std::mutex> lk;
  if (opening) lk = std::unique_lock(opening->m_);
  auto held = take_places(admission, source);
  std::optional<std::string> ended;
  if (!held && opening) {
    ended = end_quietest(admission, opening->quiet_, source);
    if (ended) held = take_places(admission, source);
  }
  if (held && opening) held->place = opening->quiet_.insert(opening->quiet_.end(), held);
  lk = {};
  if (ended) warn_refused(admission, listener, *ended);
  if (!held) {
    warn_refused(admission, listener, source);
    return std::nullopt;
  }
  return ConnectionPermit(std::move(held), opening);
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
