// The request layer of every HTTP file download of a model staging (one GET with
// an optional Authorization and byte range, a fixed reading of the answer, a retry
// budget with jittered back-off), the records every download is given and the
// failure it returns, and the simplest download on top: one stream into a partial
// file that resumes from its length.
#pragma once

#include "base/result.hpp"
#include "base/sync.hpp"
#include "fetch/progress.hpp"
#include "traffic/pacer.hpp"
#include "net/client/http_client.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace gpuz::fetch {

// The retry rule of a transfer; tests shorten the back-off.
struct RetryTiming {
  std::chrono::milliseconds backoff_base{100};
  std::uint32_t max_failed_attempts = 5;
  std::chrono::seconds give_up_after{300};
};

struct DownloadSource {
  net::HttpClient client;
  std::string url;
  // Sent unchanged as the whole Authorization value when present.
  std::optional<std::string> authorization;
  RetryTiming retry;
};

struct DownloadTarget {
  std::filesystem::path path;
  std::uint64_t size = 0;
  std::shared_ptr<traffic::TransferPacer> pacer;  // every chunk paced when set
  // For a file that is synced once complete: the disk writes of what arrived start
  // every few MiB while the rest still transfers, so that the sync finds little left.
  bool write_behind = false;
};

struct TransferError {
  enum class Kind { GrantRejected, RangeIgnored, Cancelled, Message };
  Kind kind = Kind::Message;
  std::string message;  // Message only

  static TransferError text(std::string m) { return {Kind::Message, std::move(m)}; }
  static TransferError cancelled() { return {Kind::Cancelled, {}}; }
  // "peer transfer grant rejected", "source ignored the requested byte range",
  // "Model transfer cancelled by the operator", or the message.
  std::string display() const;
};

// A digest (SHA-256 of the whole file, computed while it arrived), none (the
// caller hashes the file itself), or the failure.
using DownloadResult = Result<std::optional<std::string>, TransferError>;

// A delay between 75 % and 125 % of `base` (whole milliseconds, saturating).
std::chrono::milliseconds jittered_delay(std::chrono::milliseconds base);

struct RetryBudget {
  Clock::time_point reset_at = Clock::now();
  std::function<std::chrono::milliseconds(std::chrono::milliseconds)> jitter = jittered_delay;
  std::uint32_t attempts = 0;
  RetryTiming timing;
};

RetryBudget new_retry_budget(const RetryTiming& timing);
// Progress resets the budget; a failed attempt counts, and is allowed while at most
// five failed in a row and fewer than 300 whole seconds passed since the reset.
bool retry_budget_allows(RetryBudget& budget, bool progressed, Clock::time_point now = Clock::now());
// base << min(attempts, 3), jittered.
std::chrono::milliseconds retry_backoff_delay(const RetryBudget& budget);
awaitable<void> retry_backoff(const RetryBudget& budget);

struct RangeFailure {
  // WrongRange: a 206 whose Content-Range is not the range asked for.
  enum class Kind { Unauthorized, RangeIgnored, Throttled, HttpStatus, Transport, WrongRange };
  Kind kind = Kind::Transport;
  std::chrono::milliseconds wait{0};  // Throttled
  std::uint16_t status = 0;           // HttpStatus
  std::string error;                  // Transport: the client's text; WrongRange: what came and what was asked
};

// Whether a 206's Content-Range ("bytes A-B/T", T a number or "*") starts at
// `start` and, with an end asked, ends there; without one it may end anywhere at
// or after its start. A missing or malformed header does not match.
bool content_range_matches(const std::optional<std::string>& content_range, std::uint64_t start,
                           std::optional<std::uint64_t> end);

// The Range header of a start and an optional inclusive end: "bytes={}-{}",
// "bytes={}-" above 0 without an end, none from 0 without an end.
std::optional<std::string> range_header(std::uint64_t start, std::optional<std::uint64_t> end);
// A 429's wait: Retry-After whole seconds, at most 5 s; 100 ms otherwise.
std::chrono::milliseconds throttle_wait(const std::optional<std::string>& retry_after);

awaitable<Result<net::HttpClientResponse, RangeFailure>> send_range_request(const DownloadSource& source,
                                                                       std::uint64_t start,
                                                                       std::optional<std::uint64_t> end);

// The step after a failed range request, within the transfer's budget: nothing
// when another attempt may follow (the wait already slept), else the failure:
// GrantRejected for a 401, RangeIgnored for an ignored range, and the texts
// "source remained throttled after retries", "source returned HTTP {}",
// "request failed: {}".
awaitable<std::optional<TransferError>> after_range_failure(const RangeFailure& failure, RetryBudget& budget);

// What a download does with the pieces of one response body.
struct BodySink {
  // On the task, before a piece is written: how many of its first bytes to write
  // (the rest is dropped), or the failure that ends the body.
  std::function<Result<std::size_t, TransferError>(std::string_view)> admit;
  // On the blocking pool: writes the bytes; 0, or the errno of the failure.
  std::function<int(std::string_view)> write;
  // On the blocking pool beside `write`, when set: feeds the bytes to a digest.
  std::function<void(std::string_view)> hash;
  // On the task, once a piece was written.
  std::function<void(std::size_t)> written;
  // Whether the body is read further (checked after each written piece).
  std::function<bool()> wants_more;
  // Receive ahead while earlier pieces are written and hashed, each on a thread of
  // its own (up to 16 MiB in flight): worth it for a lone stream; downloads in
  // parts already overlap each other.
  bool overlap = false;
};

struct BodyEnd {
  std::optional<TransferError> failure;     // from `admit`
  std::optional<int> write_errno;           // from `write`
  std::optional<std::string> stream_error;  // the client's text
  bool progressed = false;                  // some piece was written
};

// Reads the body and writes it piece by piece on the blocking pool, each piece
// paced first; with `overlap` the receive runs ahead of the write, and the digest
// is fed beside the write.
awaitable<BodyEnd> stream_body(net::HttpClientResponse& response, traffic::TransferPacer* pacer, const BodySink& sink);

// Removes the resume sidecar, its temporary file and then the destination; a
// missing destination is no error: "reset partial file: {}".
Result<void, std::string> reset_partial_download(const std::filesystem::path& path);
std::uint64_t file_length_or_zero(const std::filesystem::path& path);

awaitable<DownloadResult> download_single_stream(const DownloadSource& source, const DownloadTarget& target,
                                                 const TransferObserver& observer);

}  // namespace gpuz::fetch
