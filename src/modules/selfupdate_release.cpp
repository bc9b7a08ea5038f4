/*
 * Works out where releases are downloaded from and fetches an artifact within a size cap. The base
 * address is taken from the environment, then from the value kept by set_release_base, then from
 * the first controller address. download_artifact leaves the transfer to an ArtifactFetcher and
 * turns its failure into text, while CappedBody collects chunks and refuses what goes over the
 * cap. The stored base is shared between threads behind a reader-writer lock.
 */
#include "modules/selfupdate_release.hpp"

#include "config.hpp"

#include <fmt/format.h>

#include <shared_mutex>

#ifndef GPUZ_UPDATE_PUBKEY
#define GPUZ_UPDATE_PUBKEY ""
#endif

namespace gpuz::modules {

namespace {

std::shared_mutex& base_mutex() {
  // Never freed, so a thread still running while statics are destroyed at exit can go on using it.
  static auto* m = new std::shared_mutex();
  return *m;
}
std::optional<std::string>& base_slot() {
  static auto* s = new std::optional<std::string>();
  return *s;
}

std::string_view strip_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

// The search resumes behind the inserted text, so a replacement is not matched again. `from` must
// not be empty, or the loop would never end.
std::string replace_all(std::string s, std::string_view from, std::string_view to) {
  std::size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    pos += to.size();
  }
  return s;
}

}  // namespace

std::optional<std::string> update_public_key() {
  std::string_view key = trim(GPUZ_UPDATE_PUBKEY);
  if (key.empty()) return std::nullopt;
  return std::string(key);
}

void set_release_base(std::string_view base) {
  base = strip_trailing_slashes(base);
  std::unique_lock lk(base_mutex());
  // A base of slashes alone is empty by now and clears the stored value, which lets
  // release_base_url fall through to the controller address.
  if (base.empty()) {
    base_slot().reset();
  } else {
    base_slot() = std::string(base);
  }
}

std::optional<std::string> stored_release_base() {
  std::shared_lock lk(base_mutex());
  // The copy is made under the lock, so no caller holds a reference into the slot.
  return base_slot();
}

std::optional<std::string> release_base_url(const std::vector<std::string>& controller_urls) {
  if (auto env = env_non_empty("GPUZ_CONTROLLER_RELEASE_URL")) return std::string(strip_trailing_slashes(*env));
  if (auto stored = stored_release_base()) return stored;
  if (controller_urls.empty() || controller_urls.front().empty()) return std::nullopt;
  std::string url = replace_all(controller_urls.front(), "wss://", "https://");
  url = replace_all(std::move(url), "ws://", "http://");
  // Cuts the socket path and what follows: "host/ws/node" ends up as "host/api/releases".
  if (auto ws = url.find("/ws/"); ws != std::string::npos) url.resize(ws);
  return fmt::format("{}/api/releases", strip_trailing_slashes(url));
}

std::optional<FetchFailure> CappedBody::check_announced(std::uint64_t length) const {
  // A length equal to the cap is still accepted.
  if (length <= cap_) return std::nullopt;
  FetchFailure f;
  f.kind = FetchFailure::Kind::AnnouncedTooLarge;
  f.announced = length;
  return f;
}

std::optional<FetchFailure> CappedBody::append(std::string_view chunk) {
  // Subtracting avoids a sum that could overflow, and the first test keeps the subtraction from
  // wrapping. With a cap of 10 and 7 bytes held, a chunk of 3 fits and one of 4 is refused.
  if (chunk.size() > cap_ || body_.size() > cap_ - chunk.size()) {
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
  // Reached only when `kind` holds none of the listed values.
  return fmt::format("download {}: {}", url, f.detail);
}

awaitable<Result<std::string, std::string>> download_artifact(ArtifactFetcher& fetcher,
                                                              const DownloadRequest& request) {
  // The deadline is one fixed point in time, set before the fetch begins.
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

}  // namespace gpuz::modules
