// Where release artifacts come from and how they are fetched: the built-in
// verification key, the release base URL and the size-capped download.
#pragma once

#include "base/result.hpp"
#include "base/runtime.hpp"
#include "base/sync.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace gpuz::selfupdate {

// The key text fixed at build time (the build setting "GPUZ_UPDATE_PUBKEY"), as
// given; empty in a build made without one. It lives in a source of its own so
// that a build tree with another key recompiles that one source only.
extern const char* const kBuiltInUpdateKey;

// The minisign public key this build trusts for releases, white space trimmed;
// nothing in a build made without one.
std::optional<std::string> update_public_key();

// The process-wide release base that the controller publishes: a trailing "/" is
// removed and an empty value stores none.
void set_release_base(std::string_view base);
std::optional<std::string> stored_release_base();

// The release base URL, the first rule that gives one: "GPUZ_CONTROLLER_RELEASE_URL"
// (trailing "/" removed), the stored base, or the first controller URL turned into
// its HTTPS form with "/api/releases".
std::optional<std::string> release_base_url(const std::vector<std::string>& controller_urls);

// Why a fetch failed, classified so the operator text can say which step it was.
struct FetchFailure {
  enum class Kind {
    ClientBuild,        // the HTTP client could not be set up (detail)
    Request,            // the request failed or the URL is unusable (detail)
    HttpStatus,         // an answer outside 200-299 (status)
    AnnouncedTooLarge,  // the announced length passes the cap (announced)
    BodyTooLarge,       // the body grew past the cap while it was read
    ReadBody,           // reading the body failed (detail)
  };
  Kind kind = Kind::Request;
  std::string detail;
  std::uint16_t status = 0;
  std::uint64_t announced = 0;
};

// The HTTP GET behind downloads. An implementation sends GET to `url`, gives up at
// `deadline`, and must not hold more than `cap` body bytes: it checks an announced
// length and every chunk through `CappedBody` below.
class ArtifactFetcher {
 public:
  virtual ~ArtifactFetcher() = default;
  virtual awaitable<Result<std::string, FetchFailure>> fetch(const std::string& url, std::uint64_t cap,
                                                             Clock::time_point deadline) = 0;
};

// The body of one capped download as it arrives. A length equal to the cap is
// accepted; a chunk that would pass it drops everything read so far.
class CappedBody {
 public:
  explicit CappedBody(std::uint64_t cap) : cap_(cap) {}
  // A length within the cap is also taken as the body's size to come: the body is
  // kept in one piece of that size (up to 64 MiB) instead of growing by copies.
  std::optional<FetchFailure> check_announced(std::uint64_t length);
  std::optional<FetchFailure> append(std::string_view chunk);
  std::string take() { return std::move(body_); }

 private:
  std::uint64_t cap_;
  std::string body_;
};

struct DownloadRequest {
  std::string url;
  std::uint64_t cap = 0;
};

// The whole request gets this long.
inline constexpr std::chrono::seconds kDownloadTimeout{600};

// The fetcher of every download: one GET over the shared HTTPS client on a fresh
// connection, redirects not followed, the body held to the cap as it arrives.
// Only https URLs are fetched. The server must present a certificate for the URL's
// host from a trusted authority: the system's, the controller CA of the node's
// identity (the "ca.pem" of its identity directory, so that the controller's own
// release endpoint serves), and any given here.
class HttpsArtifactFetcher : public ArtifactFetcher {
 public:
  // `extra_ca_pem`: CA certificates trusted besides the ones above.
  HttpsArtifactFetcher(std::filesystem::path identity_dir, std::string extra_ca_pem)
      : identity_dir_(std::move(identity_dir)), extra_ca_pem_(std::move(extra_ca_pem)) {}
  // Without a node identity: the system's authorities and the given ones only.
  explicit HttpsArtifactFetcher(std::string extra_ca_pem) : extra_ca_pem_(std::move(extra_ca_pem)) {}

  awaitable<Result<std::string, FetchFailure>> fetch(const std::string& url, std::uint64_t cap,
                                                     Clock::time_point deadline) override;

 private:
  std::optional<std::filesystem::path> identity_dir_;
  std::string extra_ca_pem_;
};

// Downloads one artifact into memory through `fetcher`; the error is the operator text.
awaitable<Result<std::string, std::string>> download_artifact(ArtifactFetcher& fetcher,
                                                              const DownloadRequest& request);
// The same through an `HttpsArtifactFetcher` trusting the identity in `identity_dir`.
awaitable<Result<std::string, std::string>> download_artifact(std::filesystem::path identity_dir,
                                                              DownloadRequest request);
// The operator text of a failed download of `url` with `cap`.
std::string download_failure_text(const std::string& url, std::uint64_t cap, const FetchFailure& f);

}  // namespace gpuz::selfupdate
