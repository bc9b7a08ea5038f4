/*
 * Works out where releases are downloaded from and fetches an artifact over HTTPS into memory
 * under a size cap. The base URL comes from the environment, from a process-wide stored value
 * behind a shared mutex, or from the first controller URL, in that order. A fetch parses the URL,
 * builds a TLS context off the scheduler and sends a GET whose head check and body sink share one
 * CappedBody. Either callback can stop the exchange by recording a FetchFailure, which
 * download_artifact turns into text.
 */
#include "selfupdate/release.hpp"

#include "base/files.hpp"
#include "config.hpp"
#include "identity.hpp"
#include "net/client/https_client.hpp"
#include "tls.hpp"

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <shared_mutex>

namespace gpuz::selfupdate {

namespace {

// Allocated once and not deleted, so the mutex and the slot below stay usable while static objects
// are destroyed at exit.
std::shared_mutex& base_mutex() {
  static auto* m = new std::shared_mutex();
  return *m;
}
// Returns a bare reference, so callers must hold base_mutex while they use it: exclusively to
// write, shared to read.
std::optional<std::string>& base_slot() {
  static auto* s = new std::optional<std::string>();
  return *s;
}

std::string_view strip_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

// The search resumes behind the inserted text, so a `to` that contains `from` is not replaced
// again. `from` must not be empty, since an empty string matches at every position and the loop
// would not end.
std::string replace_all(std::string s, std::string_view from, std::string_view to) {
  std::size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    pos += to.size();
  }
  return s;
}

FetchFailure failure(FetchFailure::Kind kind, std::string detail = {}) {
  FetchFailure f;
  f.kind = kind;
  f.detail = std::move(detail);
  return f;
}

struct Target {
  std::string host;  // IPv6 literals without brackets
  std::uint16_t port = 443;
  std::string path_and_query;
};

// Accepts absolute https URLs only. The parsed URL is a view into `text`, so everything kept in
// Target is copied out.
Result<Target, std::string> parse_https_url(std::string_view text) {
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return Err{fmt::format("builder error: invalid URL: {}", parsed.error().message())};
  const auto& u = *parsed;
  if (u.scheme_id() != boost::urls::scheme::https) {
    return Err{fmt::format("builder error: URL scheme {} is not supported; release downloads use https",
                           std::string(u.scheme()))};
  }
  if (u.has_userinfo()) return Err{std::string("builder error: URL carries credentials")};
  Target t;
  t.host = u.host_address();
  if (t.host.empty()) return Err{std::string("builder error: URL has no host")};
  if (u.has_port()) {
    auto port = parse_u16(std::string(u.port()));
    if (!port || *port == 0) return Err{std::string("builder error: invalid port")};
    t.port = *port;
  }
  t.path_and_query = std::string(u.encoded_target());
  if (t.path_and_query.empty() || t.path_and_query.front() != '/') t.path_and_query.insert(0, "/");
  return t;
}

// The controller CA the node trusts, when it is enrolled.
std::vector<std::string> identity_ca_der(const std::filesystem::path& identity_dir) {
  // A failed read gives an empty list, not an error, so the fetch goes on with the other anchors.
  auto pem = read_identity_text(identity_dir / kCaFile);
  if (!pem) return {};
  return split_pem_certificates(*pem);
}

}  // namespace

std::optional<std::string> update_public_key() {
  std::string_view key = trim(kBuiltInUpdateKey);
  // A key that is blank after trimming is reported as no key, so callers need not test for an
  // empty string.
  if (key.empty()) return std::nullopt;
  return std::string(key);
}

// Trailing slashes go before the emptiness test, so both "" and "/" clear the stored base.
void set_release_base(std::string_view base) {
  base = strip_trailing_slashes(base);
  std::unique_lock lk(base_mutex());
  if (base.empty()) {
    base_slot().reset();
  } else {
    base_slot() = std::string(base);
  }
}

std::optional<std::string> stored_release_base() {
  // The value is copied while the lock is held, so the caller's string is unaffected by a later
  // set_release_base.
  std::shared_lock lk(base_mutex());
  return base_slot();
}

std::optional<std::string> release_base_url(const std::vector<std::string>& controller_urls) {
  if (auto env = env_non_empty("GPUZ_CONTROLLER_RELEASE_URL")) return std::string(strip_trailing_slashes(*env));
  if (auto stored = stored_release_base()) return stored;
  if (controller_urls.empty() || controller_urls.front().empty()) return std::nullopt;
  std::string url = replace_all(controller_urls.front(), "wss://", "https://");
  url = replace_all(std::move(url), "ws://", "http://");
  if (auto ws = url.find("/ws/"); ws != std::string::npos) url.resize(ws);
  return fmt::format("{}/api/releases", strip_trailing_slashes(url));
}

namespace {
// The most room made for a body before its bytes come.
constexpr std::uint64_t kAnnouncedReserveLimit = 64u << 20;
}  // namespace

// Refuses early, before body bytes are taken in, when the announced length is above the cap; a
// length equal to the cap passes. This does not replace the count in append, which measures what
// really arrives.
std::optional<FetchFailure> CappedBody::check_announced(std::uint64_t length) {
  if (length <= cap_) {
    // The announcement is the server's word, not bytes that came: room for a
    // body of ordinary size is made at once, a larger one grows as it arrives
    // (a reservation of the whole, for a cap far above the node's memory, would
    // fail before the first byte).
    body_.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(length, kAnnouncedReserveLimit)));
    return std::nullopt;
  }
  FetchFailure f;
  f.kind = FetchFailure::Kind::AnnouncedTooLarge;
  f.announced = length;
  return f;
}

std::optional<FetchFailure> CappedBody::append(std::string_view chunk) {
  // Written as a subtraction so that the sum cannot overflow; the first test keeps `cap_ -
  // chunk.size()` from wrapping. With a cap of 10 and 7 bytes held, a chunk of 3 fits (7 > 7 is
  // false) and a chunk of 4 is refused (7 > 6).
  if (chunk.size() > cap_ || body_.size() > cap_ - chunk.size()) {
    // clear() alone keeps the allocation, so shrink_to_fit asks for the memory back. The count
    // restarts from zero too, so the caller must stop at the first failure.
    body_.clear();
    body_.shrink_to_fit();
    FetchFailure f;
    f.kind = FetchFailure::Kind::BodyTooLarge;
    return f;
  }
  body_.append(chunk);
  return std::nullopt;
}

std::string download_failure_text(const std::string& url, std::uint64_t cap, const FetchFailure& f) {
  using K = FetchFailure::Kind;
  switch (f.kind) {
    case K::ClientBuild: return fmt::format("cannot build http client: {}", f.detail);
    case K::Request: return fmt::format("download {}: {}", url, f.detail);
    case K::HttpStatus: return fmt::format("download {}: HTTP {}", url, f.status);
    case K::AnnouncedTooLarge: return fmt::format("download {}: body announces {} bytes, cap is {}", url, f.announced, cap);
    case K::BodyTooLarge: return fmt::format("download {}: body exceeds the {}-byte cap", url, cap);
    case K::ReadBody: return fmt::format("read body {}: {}", url, f.detail);
  }
  // Reached only for a kind that none of the cases handles.
  return fmt::format("download {}: {}", url, f.detail);
}

// Holds references to `fetcher` and `request`, so both must outlive the awaitable. The deadline
// counts from when the coroutine runs, not from when it is created.
awaitable<Result<std::string, std::string>> download_artifact(ArtifactFetcher& fetcher,
                                                              const DownloadRequest& request) {
  auto body = co_await fetcher.fetch(request.url, request.cap, Clock::now() + kDownloadTimeout);
  if (!body) co_return Err{download_failure_text(request.url, request.cap, body.error())};
  if (body->size() > request.cap) {
    // A fetcher that ignored the cap still never hands more to the caller.
    FetchFailure f;
    f.kind = FetchFailure::Kind::BodyTooLarge;
    co_return Err{download_failure_text(request.url, request.cap, f)};
  }
  co_return std::move(body).value();
}

}  // namespace gpuz::selfupdate

namespace gpuz::selfupdate {

// The URL is parsed before any file or network work, so a bad one fails as Request at once. A
// deadline already past gives a budget of zero, not a negative one.
awaitable<Result<std::string, FetchFailure>> HttpsArtifactFetcher::fetch(const std::string& url, std::uint64_t cap,
                                                                         Clock::time_point deadline) {
  // Whole milliseconds, rounded up: a download given 600 s says so when it times out.
  const auto budget = std::max(std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()),
                               std::chrono::milliseconds(0));
  auto target = parse_https_url(url);
  if (!target) co_return Err{failure(FetchFailure::Kind::Request, std::move(target).error())};

  // Reading the CA file and the system's trust store is file work: off the scheduler.
  auto tls = co_await blocking([&] {
    std::vector<std::string> anchors;
    // The extra certificates are added to the controller CA, not used in its place; without an
    // identity directory they are the only anchors passed.
    if (identity_dir_) anchors = identity_ca_der(*identity_dir_);
    for (auto& der : split_pem_certificates(extra_ca_pem_)) anchors.push_back(std::move(der));
    return net::make_tls_host_verifying_client_context(target->host, anchors);
  });
  if (!tls) co_return Err{failure(FetchFailure::Kind::ClientBuild, std::move(tls).error())};

  net::HttpsClientOptions options;
  options.tls = std::move(tls).value();
  options.request_timeout = budget;
  // The body is capped below, by itself; the head gets what the client allows.
  options.response_cap = std::numeric_limits<std::uint64_t>::max();
  net::HttpsClient client(std::move(options));

  net::HttpsRequest request;
  request.method = "GET";
  request.host = target->host;
  request.port = target->port;
  request.target = target->path_and_query;

  // Why the download stopped the exchange itself; the client's error is then only
  // the means of stopping it.
  std::optional<FetchFailure> stopped;
  // Tells a failure before the response head (Request) from one while the body was arriving
  // (ReadBody).
  bool head_read = false;
  CappedBody body(cap);
  const net::HttpsError stop{net::HttpsErrorKind::Protocol, "download stopped", {}};
  net::HeadCheck check = [&](const net::HttpsResponse& head,
                             std::optional<std::uint64_t> announced) -> Result<void, net::HttpsError> {
    head_read = true;
    // Only 2xx is accepted, so a 3xx head that gets here fails like a 404 and its body is not
    // kept.
    if (head.status < 200 || head.status > 299) {
      FetchFailure f = failure(FetchFailure::Kind::HttpStatus);
      f.status = head.status;
      stopped = f;
      return Err{stop};
    }
    // Without an announced length, the cap is enforced by the sink alone.
    if (announced) {
      if (auto f = body.check_announced(*announced)) {
        stopped = *f;
        return Err{stop};
      }
    }
    return {};
  };
  // Runs for the body's chunks; the first one that would pass the cap records BodyTooLarge and
  // ends the exchange.
  net::BodySink sink = [&](std::string_view chunk) -> Result<void, net::HttpsError> {
    if (auto f = body.append(chunk)) {
      stopped = *f;
      return Err{stop};
    }
    return {};
  };
  auto response = co_await client.send(std::move(request), std::move(sink), std::move(check));
  // Must come before the test of `response`: after a deliberate stop the client's error says only
  // "download stopped", while `stopped` holds the status or the size.
  if (stopped) co_return Err{*stopped};
  if (!response) {
    auto kind = head_read ? FetchFailure::Kind::ReadBody : FetchFailure::Kind::Request;
    co_return Err{failure(kind, std::move(response).error().message)};
  }
  co_return body.take();
}

awaitable<Result<std::string, std::string>> download_artifact(std::filesystem::path identity_dir,
                                                              DownloadRequest request) {
  // The coroutine takes its arguments by value and owns the fetcher, so the references that the
  // inner download_artifact holds stay valid until it finishes. The lambda captures nothing, so it
  // may be gone before the returned awaitable runs.
  auto run = [](std::filesystem::path dir, DownloadRequest req) -> awaitable<Result<std::string, std::string>> {
    HttpsArtifactFetcher fetcher(std::move(dir), std::string());
    co_return co_await download_artifact(fetcher, req);
  };
  return run(std::move(identity_dir), std::move(request));
}

}  // namespace gpuz::selfupdate
