/*
 * Reads the model-transfer token, detects changes to its file and checks presented bearer tokens.
 * The watcher loops over a wait, a stamp check, a token reread when the stamp moved, and a worker
 * id check on each pass. It shares only the two cells with request handlers, so a rotation reaches
 * them at their next load.
 */
#include "gateway/credentials.hpp"

#include "base/text/ascii.hpp"
#include "base/files.hpp"
#include "base/log.hpp"
#include "base/text/utf8.hpp"
#include "identity.hpp"

#include <sys/stat.h>

namespace gpuz::gateway {

namespace {

constexpr std::string_view kCredentialsTarget = "gpu_zorvane_worker::gateway";

bool is_white(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim_white(std::string_view s) {
  while (!s.empty() && is_white(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_white(s.back())) s.remove_suffix(1);
  return s;
}


// What an HTTP header value may hold to be read as text: printable ASCII, the
// blank and the tab.
bool header_text(std::string_view v) {
  for (char c : v) {
    auto u = static_cast<unsigned char>(c);
    // Bytes from 0x80 up exceed 0x7e, so any non-ASCII character refuses the whole value.
    if (!(u == '\t' || (u >= 0x20 && u <= 0x7e))) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> read_model_transfer_token(const std::filesystem::path& identity_dir) {
  auto text = read_identity_text(identity_dir / kModelTransferTokenFile);
  if (!text) return std::nullopt;
  auto t = trim_white(*text);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

std::optional<CredentialStamp> credential_stamp(const std::filesystem::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return std::nullopt;
  CredentialStamp s;
  // A nanosecond part outside 0 to 999,999,999 leaves the time empty; the size still takes part in
  // the comparison.
  if (st.st_mtim.tv_nsec >= 0 && st.st_mtim.tv_nsec < 1'000'000'000)
    s.mtime = std::pair<std::int64_t, std::int64_t>(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  s.size = static_cast<std::uint64_t>(st.st_size);
  return s;
}

bool stamps_differ(const std::optional<CredentialStamp>& a, const std::optional<CredentialStamp>& b) {
  return a != b;
}

awaitable<void> watch_model_transfer_credentials(std::filesystem::path identity_dir, std::shared_ptr<TextCell> token,
                                                 std::shared_ptr<TextCell> source_node_id, Signal& wake,
                                                 Clock::duration interval) {
  const auto token_file = identity_dir / kModelTransferTokenFile;
  auto recorded = co_await blocking([&] { return credential_stamp(token_file); });
  for (;;) {
    // A raised signal and an elapsed interval lead to the same pass, so the result of the wait is
    // not needed.
    co_await with_timeout(interval, wake.wait());
    auto stamp = co_await blocking([&] { return credential_stamp(token_file); });
    if (stamps_differ(stamp, recorded)) {
      // The stamp was taken before the token is read. A write landing between the two leaves an
      // older stamp recorded, so the next pass sees a difference and reads again.
      recorded = stamp;
      auto fresh = co_await blocking([&] { return read_model_transfer_token(identity_dir); });
      // A file rewritten with the same token changes the stamp but causes neither a store nor a
      // log line.
      if (fresh && *fresh != *token->load()) {
        token->store(std::move(*fresh));
        log::info(kCredentialsTarget, "model transfer token rotated");
      }
    }
    auto identity = co_await blocking([&] { return load_worker_identity(identity_dir); });
    if (!identity) continue;
    if (identity->meta.worker_id != *source_node_id->load()) {
      source_node_id->store(identity->meta.worker_id);
      log::info(kCredentialsTarget, "model transfer source identity reloaded");
    }
  }
}

std::optional<std::string> bearer_token(const net::HeaderList& headers) {
  const std::string* value = nullptr;
  for (const auto& [name, v] : headers) {
    if (ascii_iequals(name, "authorization")) {
      value = &v;
      break;
    }
  }
  if (!value || !header_text(*value)) return std::nullopt;
  std::string_view v = *value;
  // Only a space ends the scheme: "Bearer  abc" splits at the first one and trimming drops the
  // second, while a tab there gives no token.
  auto blank = v.find(' ');
  if (blank == std::string_view::npos) return std::nullopt;
  if (!ascii_iequals(v.substr(0, blank), "bearer")) return std::nullopt;
  auto t = trim_white(v.substr(blank + 1));
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

bool constant_time_eq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char acc = 0;
  // Differences are collected rather than returned at once, so the time taken does not show where
  // the first one lies.
  for (std::size_t i = 0; i < a.size(); ++i) acc |= static_cast<unsigned char>(a[i] ^ b[i]);
  return acc == 0;
}

}  // namespace gpuz::gateway
