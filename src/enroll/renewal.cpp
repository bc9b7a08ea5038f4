#include "enroll/renewal.hpp"

#include "base/clock.hpp"
#include "base/json_record.hpp"
#include "base/log.hpp"
#include "discovery/controller_endpoint.hpp"
#include "enroll.hpp"
#include "identity.hpp"
#include "tls.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace gpuz {

namespace {

constexpr std::string_view kRenewalLog = "gpu_zorvane_worker::renewal";
constexpr std::uint32_t kMaxRetryExponent = 10;
constexpr auto kMaxRetryDelay = std::chrono::seconds(600);
constexpr auto kBaseRetryDelay = std::chrono::seconds(30);
// No certificate lives this long; the cap keeps the timer's nanosecond count far
// from overflowing for an absurd but well-formed expiry such as year 9999.
constexpr std::int64_t kMaxWaitSeconds = 100LL * 365 * 24 * 3600;
// The longest the watchdog sleeps without reading the wall clock again.
constexpr std::int64_t kMaxLookSeconds = 3600;

bool digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

int number(std::string_view s) {
  int v = 0;
  for (char c : s) v = v * 10 + (c - '0');
  return v;
}

bool leap_year(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int days_in_month(int y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap_year(y) ? 29 : kDays[m - 1];
}

// Days from 1970-01-01 to the given date of the proleptic Gregorian calendar.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

std::int64_t now_seconds() { return static_cast<std::int64_t>(epoch_millis_now() / 1000); }

Result<RenewedCertificate, std::string> decode_renew_response(std::string_view body) {
  auto renewed = json::read_text_unplaced(body, [](const json::Node& n) -> json::ReadResult<RenewedCertificate> {
    static const json::RecordSpec spec{"struct RenewResponse",
                                       {{"certificate", json::Need::Required}, {"not_after", json::Need::Required}}};
    RenewedCertificate r;
    auto read = json::read_string_fields(n, spec, {&r.certificate, &r.not_after});
    if (!read) return Err{std::move(read).error()};
    return r;
  });
  if (!renewed) return Err{std::move(renewed).error().message};
  return std::move(renewed).value();
}

// The start of the error of an answer that could not be read.
constexpr std::string_view kRenewResponseText = "renew response: ";

// Whether a renewal that may not be tried again failed on the controller's answer
// (its refusal, or an answer that could not be read) rather than on this node's files.
bool refused_by_controller(const WorkerError& error) {
  return error.kind() == WorkerError::Kind::EnrollHttp ||
         (error.kind() == WorkerError::Kind::IdentityStore &&
          error.message().find(kRenewResponseText) != std::string::npos);
}

awaitable<WorkerResult<RenewedCertificate>> renew_impl(std::filesystem::path dir) {
  auto identity = co_await blocking([&] { return load_usable_worker_identity(dir); });
  if (!identity) co_return Err{std::move(identity).error()};
  auto endpoint = parse_controller_endpoint(identity->meta.controller_url);
  if (!endpoint) co_return Err{std::move(endpoint).error()};
  auto pin = spki_pin_of_first_certificate(identity->ca_pem);
  if (!pin) co_return Err{WorkerError::identity_store("persisted CA has no SPKI")};
  ClientIdentity client;
  client.chain_der = split_pem_certificates(identity->cert_pem);
  auto key = split_pem_private_key(identity->key_pem);
  if (!key) co_return Err{WorkerError::identity_store("persisted key not PKCS#8")};
  client.key_pkcs8_der = std::move(*key);
  auto tls = build_pinned_client_config(*pin, client);
  if (!tls) co_return Err{std::move(tls).error()};
  // The node keeps its key; only the certificate changes.
  auto csr = co_await blocking([&] { return csr_from_key_pem(identity->key_pem); });
  if (!csr) co_return Err{std::move(csr).error()};

  json::Value body = json::Value::object();
  body["csr"] = *csr;
  auto body_text = json::dump_compact(body);
  if (!body_text) co_return Err{WorkerError::json(std::move(body_text).error())};

  auto answer = co_await post_enrollment_json(*tls, endpoint->host, endpoint->port, "/renew",
                                              std::move(body_text).value());
  if (!answer) co_return Err{std::move(answer).error()};
  if (answer->status != 200) co_return Err{WorkerError::enroll_http(answer->status, answer->body)};
  auto renewed = decode_renew_response(answer->body);
  if (!renewed) co_return Err{WorkerError::identity_store(fmt::format("{}{}", kRenewResponseText, renewed.error()))};
  co_return std::move(renewed).value();
}

awaitable<RenewalEnd> cycles_impl(std::filesystem::path dir, RenewalSleep sleep, RenewalWallClock wall_now) {
  // The first wait follows the certificate alone. After a renewal the next one is
  // never shorter than the retry delay: a controller that hands out an unreadable or
  // already past expiry would otherwise be asked again about once a second, forever.
  std::chrono::seconds floor{1};
  std::uint32_t unusable_answers = 0;
  std::uint32_t unread = 0;
  for (;;) {
    // Taken before the identity is read: a replacement from here on ends the wait.
    const auto replaced = identity_replaced().ticket();
    auto identity = co_await blocking([&] { return load_usable_worker_identity(dir); });
    if (!identity && identity.error().kind() == WorkerError::Kind::Io) {
      // A system error of the moment (descriptors or memory short): nothing is
      // wrong with the identity, which is read again after the retry delay.
      if (unread < UINT32_MAX) ++unread;
      const auto delay = renewal_retry_delay(unread);
      log::warn(kRenewalLog, "cannot read the node identity for now \u2014 retrying",
                {{"error", identity.error().message()}, {"retry_in_secs", delay.count()}});
      co_await sleep(delay);
      continue;
    }
    if (!identity) {
      co_return RenewalEnd{"renewal watchdog: cannot load identity", std::move(identity).error()};
    }
    unread = 0;
    const std::int64_t now = wall_now();
    const std::string& not_after = identity->meta.not_after;
    auto expiry = parse_expiry_text(not_after);
    const auto wait = renewal_wait(expiry, now, floor);
    if (!expiry) {
      if (floor <= std::chrono::seconds(1)) {
        log::warn(kRenewalLog, "invalid certificate expiry from controller; renewing immediately",
                  {{"not_after", not_after}, {"expected", kExpiryFormat}});
      } else {
        log::warn(kRenewalLog, "invalid certificate expiry from controller; renewing after the retry delay",
                  {{"not_after", not_after}, {"expected", kExpiryFormat}, {"retry_in_secs", wait.count()}});
      }
    }
    // The renewal is due at an instant of the wall clock, not after a span slept:
    // a clock that was wrong when the wait began (a dead RTC, NTP stepping it after
    // the start) would otherwise leave the certificate to expire before its
    // renewal, and an expired certificate cannot be renewed. The floor is time
    // really slept; without a readable expiry the wall clock has no say.
    const std::int64_t due = expiry ? now + renewal_wait(expiry, now, std::chrono::seconds(0)).count() : now;
    const std::chrono::seconds floor_slept = std::max(floor, std::chrono::seconds(1));
    std::chrono::seconds slept{0};
    bool rescheduled = false;
    for (;;) {
      const auto floor_left = std::max(floor_slept - slept, std::chrono::seconds(0));
      const auto step = renewal_sleep_step(expiry, due, wall_now(), floor_left);
      if (step <= std::chrono::seconds(0)) break;
      using namespace asio::experimental::awaitable_operators;
      // A re-enrollment brings a certificate with an expiry of its own, possibly
      // earlier than the one this wait was measured on: start over from it.
      auto woke = co_await (sleep(step) || identity_replaced().wait(replaced));
      if (woke.index() == 1) {
        rescheduled = true;
        break;
      }
      slept += step;
    }
    if (rescheduled) {
      log::info(kRenewalLog, "identity replaced; renewal rescheduled from the new certificate");
      floor = std::chrono::seconds(1);
      unusable_answers = 0;
      continue;
    }

    std::uint32_t retry = 0;
    std::optional<RenewedCertificate> renewed;
    while (!renewed) {
      auto attempt = co_await renew_client_certificate(dir);
      if (attempt) {
        renewed = std::move(attempt).value();
        break;
      }
      const WorkerError& error = attempt.error();
      if (classify_renewal_failure(error) == RenewalFailure::Refused) {
        // Only the controller's answer is a refusal: a failure of this node's own
        // identity files is named as such, not as a refusal it never gave.
        if (refused_by_controller(error)) {
          co_return RenewalEnd{"cert renewal refused \u2014 exiting, re-enroll required", error};
        }
        co_return RenewalEnd{"renewal watchdog: cannot load identity", error};
      }
      if (retry < UINT32_MAX) ++retry;
      const auto delay = renewal_retry_delay(retry);
      log::warn(kRenewalLog, "cert renewal failed transiently \u2014 retrying",
                {{"error", error.message()}, {"attempt", retry}, {"retry_in_secs", delay.count()}});
      co_await sleep(delay);
    }

    auto stored = co_await blocking([&] { return store_renewed_certificate(dir, *renewed); });
    if (!stored && stored.error().kind() == WorkerError::Kind::IdentityStore &&
        stored.error().message().ends_with(kRenewedForAnotherKeyText)) {
      // The identity was replaced while the answer was on its way; the new one is
      // renewed on its own schedule. Counted as an unusable answer, so that a
      // controller that keeps answering for another key is not asked every second.
      log::warn(kRenewalLog, "renewed certificate is not for the current key; discarded", {{"error", stored.error().message()}});
      if (unusable_answers < UINT32_MAX) ++unusable_answers;
      floor = renewal_retry_delay(unusable_answers);
      continue;
    }
    if (!stored) {
      co_return RenewalEnd{"failed to persist renewed cert", std::move(stored).error()};
    }
    log::info(kRenewalLog, "client cert renewed", {{"not_after", renewed->not_after}});

    auto new_expiry = parse_expiry_text(renewed->not_after);
    if (new_expiry && *new_expiry > wall_now()) {
      unusable_answers = 0;
    } else if (unusable_answers < UINT32_MAX) {
      ++unusable_answers;
    }
    floor = renewal_retry_delay(std::max<std::uint32_t>(unusable_answers, 1));
  }
}

}  // namespace

std::optional<std::int64_t> parse_expiry_text(std::string_view t) {
  if (t.size() != 20 && t.size() != 24) return std::nullopt;
  if (t[4] != '-' || t[7] != '-' || t[10] != 'T' || t[13] != ':' || t[16] != ':' || t.back() != 'Z') {
    return std::nullopt;
  }
  if (t.size() == 24 && (t[19] != '.' || !digits(t.substr(20, 3)))) return std::nullopt;
  for (auto [pos, len] : {std::pair{0, 4}, {5, 2}, {8, 2}, {11, 2}, {14, 2}, {17, 2}}) {
    if (!digits(t.substr(pos, len))) return std::nullopt;
  }
  const int year = number(t.substr(0, 4));
  const int month = number(t.substr(5, 2));
  const int day = number(t.substr(8, 2));
  const int hour = number(t.substr(11, 2));
  const int minute = number(t.substr(14, 2));
  const int second = number(t.substr(17, 2));
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month)) return std::nullopt;
  if (hour > 23 || minute > 59 || second > 59) return std::nullopt;
  return days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 + hour * 3600 +
         minute * 60 + second;
}

std::chrono::seconds renewal_retry_delay(std::uint32_t retry_count) {
  const std::uint32_t exponent = std::min(retry_count == 0 ? 0u : retry_count - 1, kMaxRetryExponent);
  return std::min<std::chrono::seconds>(kBaseRetryDelay * (1u << exponent), kMaxRetryDelay);
}

std::chrono::seconds renewal_wait(std::optional<std::int64_t> expiry, std::int64_t now, std::chrono::seconds floor) {
  const std::int64_t remaining = std::max<std::int64_t>(expiry.value_or(now) - now, 0);
  std::int64_t wait = std::min(2 * remaining / 3, kMaxWaitSeconds);
  wait = std::max<std::int64_t>({wait, 1, static_cast<std::int64_t>(floor.count())});
  return std::chrono::seconds(wait);
}

std::chrono::seconds renewal_sleep_step(std::optional<std::int64_t> expiry, std::int64_t due, std::int64_t now,
                                        std::chrono::seconds floor_left) {
  std::int64_t step = 0;
  if (expiry && now < due) {
    // Up to the due instant, in looks at the wall clock no further apart than a
    // tenth of what is left of the certificate, and an hour.
    const std::int64_t remaining = std::max<std::int64_t>(*expiry - now, 0);
    const std::int64_t look = std::clamp<std::int64_t>(remaining / 10, 1, kMaxLookSeconds);
    step = std::min(due - now, look);
  }
  return std::chrono::seconds(std::max<std::int64_t>(step, floor_left.count()));
}

RenewalFailure classify_renewal_failure(const WorkerError& error) {
  using K = WorkerError::Kind;
  switch (error.kind()) {
    case K::Io:
    case K::Tls:
    case K::WebSocket: return RenewalFailure::Transient;
    case K::EnrollHttp: {
      const auto s = error.status();
      if (s == 408 || s == 429) return RenewalFailure::Transient;
      return s >= 400 && s <= 499 ? RenewalFailure::Refused : RenewalFailure::Transient;
    }
    default: return RenewalFailure::Refused;
  }
}

awaitable<WorkerResult<RenewedCertificate>> renew_client_certificate(std::filesystem::path dir) {
  return renew_impl(std::move(dir));
}

WorkerResult<void> store_renewed_certificate(const std::filesystem::path& dir, const RenewedCertificate& renewed) {
  auto identity = load_worker_identity(dir);
  if (!identity) return Err{std::move(identity).error()};
  // A re-enrollment while the renewal was under way replaced the key: the answer
  // is for the key the request was made with and would not work with this one.
  if (!certificate_matches_key(renewed.certificate, identity->key_pem)) {
    return Err{WorkerError::identity_store(std::string(kRenewedForAnotherKeyText))};
  }
  IdentityMeta meta = identity->meta;
  meta.not_after = renewed.not_after;
  auto meta_text = write_identity_meta(meta);
  if (!meta_text) return Err{std::move(meta_text).error()};
  // Both files are staged and synced before either is renamed, so a reader sees the
  // new certificate with the old expiry only for the moment between two renames.
  return write_identity_files(dir, {{kCertFile, renewed.certificate}, {kIdentityMetaFile, *meta_text}});
}

awaitable<RenewalEnd> run_cert_renewal_cycles(std::filesystem::path dir, RenewalSleep sleep, RenewalWallClock now) {
  return cycles_impl(std::move(dir), std::move(sleep), std::move(now));
}

awaitable<void> run_cert_renewal_watchdog(std::filesystem::path dir) {
  RenewalSleep real_sleep = [](Clock::duration d) { return sleep_for(d); };
  RenewalWallClock wall_clock = [] { return now_seconds(); };
  RenewalEnd end = co_await run_cert_renewal_cycles(std::move(dir), std::move(real_sleep), std::move(wall_clock));
  // The plain process exit: nothing else is shut down first, so the reason goes out
  // as the process's last line. Standard streams are flushed; log events were
  // already written whole.
  log::final_event(log::Level::Error, kRenewalLog, end.what, {{"error", end.error.message()}});
  std::fflush(nullptr);
  std::_Exit(1);
}

}  // namespace gpuz
