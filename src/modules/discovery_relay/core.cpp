/*
 * Answers LAN discovery queries under settings that may change at any time. A command is read,
 * validated, numbered with the next generation and put in the config slot. The relay task takes it
 * from there, binds the socket and reports under the same number in the status slot, where the
 * command handler waits. While serving, a datagram must pass parsing, the addressing check and the
 * answer limiter before it is answered. New settings end the serving round and close its socket,
 * so they take effect with a fresh bind.
 */
#include "modules/discovery_relay/core.hpp"
#include "modules/discovery_relay/answer_limit.hpp"
#include "base/text/ascii.hpp"

#include "base/clock.hpp"
#include "base/json_record.hpp"
#include "base/log.hpp"
#include "base/text/utf8.hpp"
#include "node/build_info.hpp"
#include "config.hpp"
#include "discovery.hpp"
#include "net/udp_socket.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <array>

namespace gpuz::modules::discovery_relay {

namespace {

using json::Need;
using json::Node;
using net::udp;
using Status = Result<void, json::ReadError>;

constexpr std::string_view kCoreLog = "gpu_zorvane_worker::modules::discovery_relay";


// Generation 0 lies below the first number a command gets, 1, so the report on these initial
// settings satisfies no waiting handler.
RelayConfig initial_config() { return RelayConfig{LanDiscoveryConfig{}, 0}; }

// The host the answer announces: this node's address towards an IPv4 querier when
// the controller asked for it and the routing table names one, else the configured host.
std::string announced_host(const asio::any_io_executor& ex, const LanDiscoveryConfig& c, const udp::endpoint& from) {
  if (c.host_detected && from.address().is_v4()) {
    auto local = net::local_address_towards(ex, from);
    if (local && !local->is_unspecified()) return local->to_string();
  }
  return c.host;
}

// A failed collection gives null, which the announcement then carries; the relay serves all the
// same.
awaitable<Json> current_build_info() {
  auto job = [] { return collect_build_info(); };
  auto info = co_await blocking(std::move(job));
  if (!info) co_return Json(nullptr);
  co_return build_info_to_value(*info);
}

using ConfigReader = LatestValue<RelayConfig>::Reader;
using StatusWriter = LatestValue<RelayStatus>::Writer;

// Serves one socket until the settings change or their writer is gone. Both end in a plain return,
// so `writer_gone` tells the caller whether to start another round or stop.
awaitable<void> serve(udp::socket& sock, ConfigReader& config, StatusWriter& status, const RelayConfig& cfg,
                      bool& writer_gone) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  // Collected once per round, before the first receive, and reused in each answer of the round.
  const Json build_info = co_await current_build_info();
  // One byte more than a query may hold, so that a longer one is seen and ignored.
  std::array<char, kDiscoveryDatagramBuffer + 1> buf{};
  // Lives as long as the round: new settings start with fresh counts.
  AnswerLimiter limiter;
  for (;;) {
    udp::endpoint from;
    auto changed = config.changed();
    auto receive = sock.async_receive_from(asio::buffer(buf), from, asio::as_tuple(use_awaitable));
    // Whichever finishes first cancels the other, and the wait ends only when both are done, so no
    // receive is left writing to `buf` or `from` after the return.
    auto r = co_await (std::move(changed) || std::move(receive));
    if (r.index() == 0) {
      writer_gone = !std::get<0>(r);
      co_return;
    }
    auto [ec, n] = std::get<1>(r);
    if (ec) {
      // The socket is no longer read; it is closed when the next configuration comes.
      status.set(RelayStatus{ec.message(), cfg.generation, false});
      // Returning at once would make the caller bind again with the same settings and perhaps fail
      // in a tight loop, so the round waits for new ones.
      writer_gone = !co_await config.changed();
      co_return;
    }
    if (n > kDiscoveryDatagramBuffer) continue;
    auto query = parse_relay_query(std::string_view(buf.data(), n), cfg.settings.cluster);
    if (!query) continue;
    // Worked out per query, because the address may depend on the sender, and before the check
    // below, because a directed query may name this very host.
    const std::string host = announced_host(ex, cfg.settings, from);
    if (!relay_answers(*query, cfg.settings, host)) continue;
    const auto now = Clock::now();
    // A closed window is logged only when a later query gets this far; a relay that hears nothing
    // more logs nothing.
    if (auto dropped = limiter.take_report(now)) {
      log::warn(kCoreLog, "LAN discovery relay answers limited; queries over the limit were not answered",
                {{"dropped", dropped->dropped}, {"sources", dropped->sources}});
    }
    // Placed after the checks, so malformed queries, those of other clusters and those directed
    // elsewhere use up no quota.
    if (!limiter.allow(from.address(), now)) continue;
    const std::string answer = encode_relay_announce(cfg.settings, host, build_info);
    (void)co_await sock.async_send_to(asio::buffer(answer), from, asio::as_tuple(use_awaitable));
  }
}

// Each round brings the current settings to one of three outcomes: off, bind failed or serving.
// Each is reported under the generation of the settings before the round waits, because the
// command handler gives up without such a report.
awaitable<void> run_discovery_relay(ConfigReader config, StatusWriter status) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    const RelayConfig cfg = config.take();
    const auto& s = cfg.settings;
    if (!s.enabled) {
      status.set(RelayStatus{std::nullopt, cfg.generation, false});
      if (!co_await config.changed()) co_return;
      continue;
    }
    // The socket belongs to this round and is closed before the next one binds, which may well be
    // to the same port.
    auto sock = net::open_bound_udp(ex, udp::endpoint(asio::ip::address_v4::any(), s.discovery_port));
    if (!sock) {
      const std::string error = sock.error().message();
      log::warn(kCoreLog, "LAN discovery relay bind failed", {{"port", s.discovery_port}, {"error", error}});
      status.set(RelayStatus{error, cfg.generation, false});
      if (!co_await config.changed()) co_return;
      continue;
    }
    // Must come before `serve`, which returns only after the settings change or their writer goes,
    // too late for the waiting handler.
    status.set(RelayStatus{std::nullopt, cfg.generation, true});
    log::info(kCoreLog, "LAN discovery relay active",
              {{"port", s.discovery_port}, {"cluster", s.cluster}, {"host", s.host}, {"host_detected", s.host_detected}});
    bool writer_gone = false;
    co_await serve(*sock, config, status, cfg, writer_gone);
    if (writer_gone) co_return;
  }
}

}  // namespace

Result<LanDiscoveryConfig, std::string> read_lan_discovery_config(const Json& payload) {
  // The callback gets a key's position in this list, so the list and the switch must keep the same
  // order: "mtlsPort" stands fifth and arrives as 4. Only "enrollmentExpiresAt" may be missing,
  // which leaves it empty.
  static const json::RecordSpec spec{"struct LanDiscoveryConfig",
                                     {{"enabled", Need::Required},
                                      {"cluster", Need::Required},
                                      {"host", Need::Required},
                                      {"hostDetected", Need::Required},
                                      {"mtlsPort", Need::Required},
                                      {"spkiPin", Need::Required},
                                      {"enrollmentMode", Need::Required},
                                      {"enrollmentExpiresAt", Need::Default},
                                      {"directedAuthorities", Need::Required},
                                      {"discoveryPort", Need::Required}},
                                     json::UnknownKeys::Skip};
  LanDiscoveryConfig c;
  auto r = json::read_record(Node(payload), spec, [&](std::size_t field, const Node& v) -> Status {
    switch (field) {
      case 0: return json::into(c.enabled, json::read_bool(v));
      case 1: return json::into(c.cluster, json::read_string(v));
      case 2: return json::into(c.host, json::read_string(v));
      case 3: return json::into(c.host_detected, json::read_bool(v));
      case 4: return json::into(c.mtls_port, json::read_u16(v));
      case 5: return json::into(c.spki_pin, json::read_string(v));
      case 6: return json::into(c.enrollment_mode, json::read_string(v));
      case 7: return json::into(c.enrollment_expires_at, json::read_optional(v, json::read_string));
      case 8: return json::into(c.directed_authorities, json::read_list(v, json::read_string));
      default: return json::into(c.discovery_port, json::read_u16(v));
    }
  });
  if (!r) return Err{std::move(r).error().message};
  return c;
}

std::optional<std::string> validate_lan_discovery_config(const LanDiscoveryConfig& c) {
  // Characters, not bytes: a cluster name may be written in any script.
  std::size_t chars = 0;
  // Counts the bytes that do not continue a UTF-8 character: "é" is C3 A9, and only C3 counts, so
  // its length is 1.
  for (unsigned char ch : c.cluster) chars += (ch & 0xC0) != 0x80;
  // Blanks alone are refused, but blanks around a name count towards the 64.
  if (trim_unicode_space(c.cluster).empty() || chars > 64) return "cluster must contain 1..64 characters";
  if (c.mtls_port == 0 || c.discovery_port == 0) return "ports must be non-zero";
  // Host and pin matter only when the relay is switched on; the cluster, port and mode rules hold
  // for a switch-off too.
  if (c.enabled && (trim_unicode_space(c.host).empty() || trim_unicode_space(c.spki_pin).empty())) {
    return "enabled discovery requires host and spkiPin";
  }
  auto mode = parse_enrollment_mode(c.enrollment_mode);
  if (!mode) return "invalid enrollmentMode";
  if (c.enabled && *mode == EnrollmentMode::Disabled) return "discovery cannot be enabled in token-only mode";
  return std::nullopt;
}

std::string encode_relay_announce(const LanDiscoveryConfig& c, std::string_view host, const Json& build_info) {
  Json a = Json::object();
  a["v"] = kDiscoveryProtocolVersion;
  a["kind"] = kDiscoveryAnnounceKind;
  a["cluster"] = c.cluster;
  a["host"] = host;
  a["mtls_port"] = c.mtls_port;
  a["spki_pin"] = c.spki_pin;
  a["enrollment_mode"] = c.enrollment_mode;
  a["enrollment_expires_at"] = c.enrollment_expires_at ? Json(*c.enrollment_expires_at) : Json(nullptr);
  a["managerVersion"] = build::kBuildId;
  a["managerBuildInfo"] = build_info;
  a["ts"] = epoch_millis_now();
  // With `replace`, bytes that are not valid UTF-8 become replacement characters; the default
  // handler would throw out of the relay task.
  return a.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::optional<RelayQuery> parse_relay_query(std::string_view datagram, std::string_view cluster) {
  static const json::RecordSpec spec{"struct Query",
                                     {{"v", Need::Required},
                                      {"kind", Need::Required},
                                      {"cluster", Need::Required},
                                      {"directed_to", Need::Default}},
                                     json::UnknownKeys::Skip};
  auto doc = json::parse_document(datagram);
  if (!doc || !doc->root().is_object()) return std::nullopt;
  std::int64_t v = 0;
  std::string kind, query_cluster;
  RelayQuery q;
  auto r = json::read_record(doc->node(), spec, [&](std::size_t field, const Node& n) -> Status {
    switch (field) {
      case 0: return json::into(v, json::read_i64(n));
      case 1: return json::into(kind, json::read_string(n));
      case 2: return json::into(query_cluster, json::read_string(n));
      default: return json::into(q.directed_to, json::read_optional(n, json::read_string));
    }
  });
  if (!r) return std::nullopt;
  // The cluster must match byte for byte, so "Lab" is foreign to "lab", unlike `directed_to`,
  // where case is ignored.
  if (v != static_cast<std::int64_t>(kDiscoveryProtocolVersion) || kind != kDiscoveryQueryKind ||
      query_cluster != cluster) {
    return std::nullopt;
  }
  return q;
}

bool relay_answers(const RelayQuery& q, const LanDiscoveryConfig& c, std::string_view announced_host) {
  if (!q.directed_to) return true;
  const std::string wanted = ascii_lower(trim_unicode_space(*q.directed_to));
  for (const auto& authority : c.directed_authorities) {
    if (ascii_iequals(wanted, trim_unicode_space(authority))) return true;
  }
  return ascii_iequals(wanted, trim_unicode_space(announced_host));
}

// The config slot's reader and the status slot's writer wait here for the task.
DiscoveryRelay::DiscoveryRelay()
    : config_(LatestValue<RelayConfig>::make(initial_config())),
      config_reader_(config_.subscribe()),
      status_writer_(LatestValue<RelayStatus>::make(RelayStatus{})),
      status_(status_writer_->subscribe()) {}

// Not a coroutine itself: it takes both slot ends during the call and passes them on by value, so
// the returned task never touches this object. The status writer goes with the task, which is how
// waiting handlers notice that it has ended.
awaitable<void> DiscoveryRelay::task() {
  std::optional<ConfigReader> reader;
  std::optional<StatusWriter> writer;
  {
    std::lock_guard lk(start_m_);
    reader = std::move(config_reader_);
    writer = std::move(status_writer_);
    // A moved-from optional still holds a value; without the resets a second call would start
    // another task on emptied slot ends.
    config_reader_.reset();
    status_writer_.reset();
  }
  if (!reader || !writer) return []() -> awaitable<void> { co_return; }();
  return run_discovery_relay(std::move(*reader), std::move(*writer));
}

awaitable<Result<Json, RelayCommandError>> DiscoveryRelay::handle(std::string_view command, Json payload) {
  using E = RelayCommandError;
  if (command != kLanDiscoveryConfigCommand) {
    co_return Err{E{E::Kind::BadPayload, fmt::format("unsupported command: {}", command)}};
  }
  auto settings = read_lan_discovery_config(payload);
  if (!settings) co_return Err{E{E::Kind::BadPayload, std::move(settings).error()}};
  if (auto invalid = validate_lan_discovery_config(*settings)) co_return Err{E{E::Kind::BadPayload, *invalid}};

  const std::uint64_t generation = next_generation_.fetch_add(1);
  LatestValue<RelayStatus>::Reader status = status_;
  // Done before the settings are handed over, so that a report coming right after them counts as a
  // change and wakes the wait below.
  status.mark_seen();
  const bool enabled = settings->enabled;
  const std::uint16_t port = settings->discovery_port;
  config_.set(RelayConfig{std::move(settings).value(), generation});

  // A handler whose settings were overtaken by newer ones answers with the newer
  // outcome: any report of this generation or a later one will do.
  const auto deadline = Clock::now() + kRelayActivationTimeout;
  RelayStatus seen;
  for (;;) {
    seen = status.peek().first;
    // Lower generations are reports on earlier settings: the handler of generation 3 passes over 2
    // and accepts 3 or 4.
    if (seen.generation >= generation) break;
    // The deadline is fixed before the loop, so older reports do not extend it. An empty result
    // means it has passed, false that the task dropped its writer.
    auto changed = co_await status.changed_until(deadline);
    if (!changed) co_return Err{E{E::Kind::Failed, "discovery relay activation timed out"}};
    if (!*changed) co_return Err{E{E::Kind::Failed, "discovery relay loop stopped"}};
    status.mark_seen();
  }
  // A failed bind is still an answered command: `active` is false and `error` holds the reason.
  // Only a missing report becomes an error result.
  Json answer = Json::object();
  answer["enabled"] = enabled;
  answer["discoveryPort"] = port;
  answer["active"] = seen.active;
  answer["error"] = seen.error ? Json(*seen.error) : Json(nullptr);
  co_return answer;
}

}  // namespace gpuz::modules::discovery_relay
