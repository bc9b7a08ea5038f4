// Client certificate renewal: the node's certificate has a limited lifetime, so a
// watchdog sleeps until two thirds of what is left have passed, asks the controller
// for a new certificate for the node's existing key over mutual TLS ("/renew"),
// stores it, and starts over. Transient failures are retried with back-off; a
// refusal, or an identity that can no longer be read or written, ends the process
// with exit status 1, since without a valid certificate the node cannot reach its
// controller.
#pragma once

#include "base/runtime.hpp"
#include "base/sync.hpp"
#include "error.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace gpuz {

inline constexpr std::string_view kExpiryFormat = "YYYY-MM-DDTHH:MM:SS[.SSS]Z";

// "YYYY-MM-DDTHH:MM:SSZ" or "YYYY-MM-DDTHH:MM:SS.SSSZ" (milliseconds ignored), UTC,
// proleptic Gregorian, as whole Unix seconds. Nothing for any other form (another
// length, an offset, lower-case "t" or "z", a day the month lacks, second 60).
std::optional<std::int64_t> parse_expiry_text(std::string_view text);

// min(30 s × 2^min(n − 1, 10), 600 s), with n − 1 taken as 0 for n = 0.
std::chrono::seconds renewal_retry_delay(std::uint32_t retry_count);

// The wait before a renewal: two thirds of the remaining lifetime (whole seconds,
// rounded down), at least 1 s and at least `floor`. An expiry that cannot be read
// counts as now.
std::chrono::seconds renewal_wait(std::optional<std::int64_t> expiry, std::int64_t now, std::chrono::seconds floor);

// How long the watchdog sleeps before it reads the wall clock again, measured at
// `now` (Unix seconds): until the renewal is `due` (an instant of the wall clock)
// and `floor_left` has passed (time really slept, whatever the wall clock says),
// but never more than a tenth of the remaining lifetime or an hour while the
// wall clock decides. A clock that was wrong when the wait began and is put right
// later is thus seen within that bound. Zero once the renewal is due.
std::chrono::seconds renewal_sleep_step(std::optional<std::int64_t> expiry, std::int64_t due, std::int64_t now,
                                        std::chrono::seconds floor_left);

enum class RenewalFailure { Transient, Refused };
// Transport, TLS and WebSocket failures, HTTP 408, 429 and every status outside
// 400..499 are transient; every other failure is a refusal.
RenewalFailure classify_renewal_failure(const WorkerError& error);

// What the controller answered to a renewal.
struct RenewedCertificate {
  std::string certificate;  // PEM
  std::string not_after;    // stored as received
};

// One renewal attempt: the identity of `dir`, a certificate request from its key,
// POST "/renew" over mutual TLS pinned to its CA.
awaitable<WorkerResult<RenewedCertificate>> renew_client_certificate(std::filesystem::path dir);

inline constexpr std::string_view kRenewedForAnotherKeyText = "renewed certificate is not for the current key.pem";

// Replaces "cert.pem" and the `not_after` of "identity.json" together; the key, the
// CA and the other metadata stay as they are. A certificate that is not for the
// current "key.pem" (a re-enrollment replaced it meanwhile) is refused with
// IdentityStore `kRenewedForAnotherKeyText` and nothing is written.
WorkerResult<void> store_renewed_certificate(const std::filesystem::path& dir, const RenewedCertificate& renewed);

// How the watchdog waits; tests hand in one that records the waits.
using RenewalSleep = std::function<awaitable<void>(Clock::duration)>;
// The wall clock the watchdog reads, in whole Unix seconds; tests hand in one they
// move by hand.
using RenewalWallClock = std::function<std::int64_t()>;

// Why the renewals stopped: the line that ends the process and its error.
struct RenewalEnd {
  std::string_view what;
  WorkerError error;
};

// Renews for as long as the identity stays usable; gives what ends the process
// (not logged yet: the watchdog writes it as the last line). Never gives anything else.
awaitable<RenewalEnd> run_cert_renewal_cycles(std::filesystem::path dir, RenewalSleep sleep, RenewalWallClock now);

// The watchdog of the daemon: `run_cert_renewal_cycles` with real sleeps and the
// system's wall clock, then the plain process exit with status 1.
awaitable<void> run_cert_renewal_watchdog(std::filesystem::path dir);

}  // namespace gpuz
