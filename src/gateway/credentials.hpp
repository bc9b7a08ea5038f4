// The model-transfer listener's credentials: the token that signs transfer grants
// and this worker's id, each held in a cell that request handlers read while the
// watcher replaces it; the change mark of a credential file; and the reading and
// comparing of a presented bearer token.
#pragma once

#include "base/sync.hpp"
#include "net/server/http_serve.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace gpuz::gateway {

// One shared credential. A reader keeps the value it loaded for as long as it
// uses it; a replacement swaps the whole value at once and never waits for readers.
template <class T>
class CredentialCell {
 public:
  explicit CredentialCell(T v) : v_(std::make_shared<const T>(std::move(v))) {}
  std::shared_ptr<const T> load() const {
    std::lock_guard lk(m_);
    return v_;
  }
  void store(T v) {
    auto next = std::make_shared<const T>(std::move(v));
    std::lock_guard lk(m_);
    v_.swap(next);
  }

 private:
  mutable std::mutex m_;
  std::shared_ptr<const T> v_;
};

using TextCell = CredentialCell<std::string>;

// "model_transfer_token" of the identity directory, trimmed; nothing when it
// cannot be read, is not UTF-8 or is blank.
std::optional<std::string> read_model_transfer_token(const std::filesystem::path& identity_dir);

// The change mark of one credential file: its modification time and size. None
// when the file's metadata cannot be read; the time is none when it cannot be
// represented.
struct CredentialStamp {
  std::optional<std::pair<std::int64_t, std::int64_t>> mtime;  // seconds, nanoseconds
  std::uint64_t size = 0;
  bool operator==(const CredentialStamp&) const = default;
};
std::optional<CredentialStamp> credential_stamp(const std::filesystem::path& file);
bool stamps_differ(const std::optional<CredentialStamp>& a, const std::optional<CredentialStamp>& b);

// Rereads the token file when its stamp changed and the worker id from the
// identity, every `interval` or as soon as `wake` is raised, replacing the cells'
// values when they changed. Runs until its task is stopped; a missing or blank
// token file leaves the token in use. Never logs a token.
awaitable<void> watch_model_transfer_credentials(std::filesystem::path identity_dir, std::shared_ptr<TextCell> token,
                                                 std::shared_ptr<TextCell> source_node_id, Signal& wake,
                                                 Clock::duration interval = std::chrono::seconds(30));

// The token of the first "authorization" header of the form "bearer" (any ASCII
// case), a blank, and the token; trimmed; nothing when absent, empty or when the
// value holds anything but printable ASCII, blanks and tabs.
std::optional<std::string> bearer_token(const net::HeaderList& headers);

// Whether two byte strings are equal, looking at every byte of equal-length inputs.
bool constant_time_eq(std::string_view a, std::string_view b);

}  // namespace gpuz::gateway
