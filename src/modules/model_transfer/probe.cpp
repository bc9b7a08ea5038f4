/*
 * Sends one fixed GET to the host and port the controller named and sorts what comes back into a
 * short code with a detail text, the elapsed time and, where one was read, the HTTP status. The
 * host is checked and the timeout clamped first; then a single deadline covers the whole exchange.
 * Failures are sorted by the step that broke, answers by their status line, and 204 alone counts
 * as available.
 */
#include "modules/model_transfer/probe.hpp"

#include "base/json_record.hpp"
#include "base/saturating.hpp"
#include "base/text/utf8.hpp"
#include "config.hpp"
#include "net/client/head_exchange.hpp"

#include <fmt/format.h>

namespace gpuz::modules::model_transfer {

namespace {

constexpr std::string_view kProbeRequestLine =
    "GET /__gpuz_model_transfer_probe__ HTTP/1.1\r\nHost: {}\r\nConnection: close\r\n\r\n";

// A negative difference becomes 0 instead of wrapping to a huge unsigned number.
std::uint64_t millis_since(Clock::time_point start) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// The latency is taken when the outcome is built, so it runs from the start of the probe and
// includes name resolution.
ProbeOutcome outcome(std::string code, std::string detail, Clock::time_point start,
                     std::optional<std::uint16_t> status = std::nullopt) {
  return ProbeOutcome{std::move(code), std::move(detail), millis_since(start), status};
}

}  // namespace

Result<ProbeRequest, std::string> read_probe_request(const Json& payload) {
  // The position of a key in this list is the field index the switch below receives; reorder both
  // together.
  static const json::RecordSpec spec{
      "struct ProbeRequest",
      {{"host", json::Need::Required}, {"port", json::Need::Required}, {"timeoutMs", json::Need::Required}},
      json::UnknownKeys::Refuse};
  ProbeRequest p;
  auto r = json::read_record(json::Node(payload), spec,
                             [&](std::size_t field, const json::Node& v) -> Result<void, json::ReadError> {
                               switch (field) {
                                 case 0: return json::into(p.host, json::read_string(v));
                                 case 1: return json::into(p.port, json::read_u16(v));
                                 default: return json::into(p.timeoutMs, json::read_u64(v));
                               }
                             });
  if (!r) return Err{std::move(r).error().message};
  return p;
}

// " [::1] " becomes "::1". The length limit of 253 is that of a DNS name in text form and is
// applied after trimming and dropping the brackets.
std::optional<std::string> probe_host(std::string_view raw) {
  std::string_view h = trim_unicode_space(raw);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  if (h.empty() || h.size() > 253) return std::nullopt;
  // Catches whitespace the first trim could not reach, as in "[ ::1 ]".
  if (strip_unicode_space(h).size() != h.size()) return std::nullopt;
  if (h.find_first_of("/?#") != std::string_view::npos || h.find("://") != std::string_view::npos)
    return std::nullopt;
  return std::string(h);
}

// A request of 0 ms waits 100 ms, and one of 60000 ms waits 10000 ms.
std::uint64_t effective_probe_timeout_ms(std::uint64_t requested) {
  return std::clamp(requested, kProbeMinTimeoutMs, kProbeMaxTimeoutMs);
}

// Without brackets the port could not be told from the last group of an IPv6 address: "::1" with
// port 8080 gives "[::1]:8080".
std::string probe_address_text(std::string_view host, std::uint16_t port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

// "HTTP/1.1 204 No Content" gives 204, the second word. An answer without a line feed is read
// whole as the first line; one that is not UTF-8 is emptied and so gives nothing.
std::optional<std::uint16_t> probe_status(std::string_view answer) {
  std::string_view line = answer.substr(0, answer.find('\n'));
  if (!is_valid_utf8(line)) line = {};
  while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  auto words = split_unicode_space(line);
  if (words.size() < 2) return std::nullopt;
  return parse_u16(words[1]);
}

Json probe_outcome_json(const ProbeOutcome& o) {
  Json j = Json::object();
  j["code"] = o.code;
  j["detail"] = o.detail;
  j["latencyMs"] = o.latencyMs;
  j["httpStatus"] = o.httpStatus ? Json(*o.httpStatus) : Json(nullptr);
  return j;
}

// The request is held by reference across the wait, so the caller must keep it alive until the
// outcome is there.
awaitable<ProbeOutcome> probe_model_transfer(const ProbeRequest& request) {
  const auto start = Clock::now();
  auto host = probe_host(request.host);
  if (!host) co_return outcome("invalid_address", "host must be a bare IP address or DNS name", start);
  const std::uint64_t timeout_ms = effective_probe_timeout_ms(request.timeoutMs);
  const std::string address = probe_address_text(*host, request.port);
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  auto timed_out = [&] {
    return outcome("timeout", fmt::format("{} did not answer within {} ms", address, timeout_ms), start);
  };

  auto answer = co_await net::exchange_for_head(*host, request.port, fmt::format(kProbeRequestLine, address),
                                                deadline, kProbeHeadLimit);
  if (!answer) {
    const auto& f = answer.error();
    // Tested before the step, so running out of time reads as "timeout" wherever the exchange
    // stood.
    if (f.deadline_passed) co_return timed_out();
    using Step = net::HeadExchangeFailure::Step;
    switch (f.step) {
      case Step::Resolve:
        if (f.no_address) co_return outcome("dns_error", fmt::format("{} resolved to no address", address), start);
        co_return outcome("dns_error", fmt::format("cannot resolve {}: {}", address, f.text), start);
      case Step::Connect: {
        std::string code = "network_error";
        if (f.refused) code = "connection_refused";
        // The system's own connect timeout can come before the deadline. It shares the "timeout"
        // code but keeps the system's text, and it wins over a refusal because it is tested last.
        if (f.system_timeout) code = "timeout";
        co_return outcome(std::move(code), fmt::format("cannot connect to {}: {}", address, f.text), start);
      }
      case Step::Write:
        co_return outcome("network_error", fmt::format("cannot write to {}: {}", address, f.text), start);
      case Step::Read:
        co_return outcome("network_error", fmt::format("cannot read from {}: {}", address, f.text), start);
    }
  }
  // An oversized head is refused before its status line is looked at, so even a 204 in it does not
  // count and no status is reported.
  if (answer->head_too_large)
    co_return outcome("unexpected_http",
                      fmt::format("HTTP response header from {} exceeds {} bytes", address, kProbeHeadLimit), start);
  auto status = probe_status(answer->bytes);
  if (!status)
    co_return outcome("unexpected_http",
                      fmt::format("{} returned {} instead of HTTP 204", address, "an invalid HTTP response"), start);
  // Another status, say 404, shows that something answers at the address but not as the probe
  // expects; it is passed on in the outcome.
  if (*status == 204)
    co_return outcome("available", fmt::format("{} returned the model-transfer probe response", address), start, 204);
  co_return outcome("unexpected_http", fmt::format("{} returned {} instead of HTTP 204", address, *status), start,
                    *status);
}

}  // namespace gpuz::modules::model_transfer
