// Serving cached model files to other nodes over the plain model-transfer
// listener: the probe path, the grant and path checks, byte ranges, the limit on
// distinct transfer sessions, and the paced file body.
#pragma once

#include "base/files.hpp"
#include "base/sync.hpp"
#include "gateway/credentials.hpp"
#include "gateway/error.hpp"
#include "gateway/serve.hpp"
#include "net/server/http_serve.hpp"
#include "traffic/pacer.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace gpuz::gateway {

inline constexpr std::string_view kModelTransferProbePath = "/__gpuz_model_transfer_probe__";
inline constexpr std::string_view kPeerFilePrefix = "/files/models/";
inline constexpr std::uint64_t kServedChunkBytes = 1048576;

// ---- pacing ----------------------------------------------------------------------

// Waits while bulk transfers are paused; then the pressure rate in bytes per
// second, or nothing when no pressure limit applies.
using AllowanceSource = std::function<awaitable<std::optional<std::uint64_t>>()>;
// The inference-traffic gate of the process.
AllowanceSource process_transfer_allowance();

// The earliest time the next paced chunk of one listener start may leave; every
// response of that start shares it, so the rate cap applies to their sum.
class PacingSlot {
 public:
  explicit PacingSlot(traffic::PacerClock clock) : clock_(std::move(clock)), next_(clock_.now()) {}
  const traffic::PacerClock& clock() const { return clock_; }

 private:
  friend awaitable<void> pace_served_chunk(PacingSlot&, std::uint64_t, std::uint32_t, const AllowanceSource&);
  traffic::PacerClock clock_;
  std::mutex m_;
  Clock::time_point next_;
};

// Completes when a chunk of `bytes` may leave: at the end of its own transmission
// slot at cap MiB/s (lowered to the pressure rate), chunks back to back. Without a
// cap and without pressure it returns at once and leaves the slot alone.
awaitable<void> pace_served_chunk(PacingSlot& slot, std::uint64_t bytes, std::uint32_t cap_mib_per_second,
                                  const AllowanceSource& allowance);

// ---- sessions --------------------------------------------------------------------

struct PeerSessionKey {
  std::string destNodeId;
  std::string kind;
  std::optional<std::string> hfRepo;
  std::optional<std::string> revision;
  bool operator==(const PeerSessionKey&) const = default;
};

class PeerSessions;

// One response's share of a transfer session; the session ends with its last share.
class PeerSessionGuard {
 public:
  PeerSessionGuard(std::shared_ptr<PeerSessions> sessions, PeerSessionKey key);
  PeerSessionGuard(PeerSessionGuard&&) noexcept = default;
  PeerSessionGuard& operator=(PeerSessionGuard&&) noexcept = default;
  ~PeerSessionGuard();

 private:
  std::shared_ptr<PeerSessions> sessions_;
  PeerSessionKey key_;
};

class PeerSessions : public std::enable_shared_from_this<PeerSessions> {
 public:
  static std::shared_ptr<PeerSessions> make() { return std::shared_ptr<PeerSessions>(new PeerSessions()); }
  // A share of the session with this key: an existing one is always joined; a new
  // one only while fewer than max(max_sessions, 1) sessions are active.
  std::optional<PeerSessionGuard> join(const PeerSessionKey& key, std::uint32_t max_sessions);
  std::size_t active() const;

 private:
  friend class PeerSessionGuard;
  PeerSessions() = default;
  void release(const PeerSessionKey& key);
  struct Entry {
    PeerSessionKey key;
    std::uint64_t count = 0;
  };
  mutable std::mutex m_;
  std::vector<Entry> entries_;
};

// ---- requests --------------------------------------------------------------------

// What one listener start hands to every connection it serves.
struct ModelTransferContext {
  ModelTransferContext(std::filesystem::path manifest, std::shared_ptr<TextCell> token, std::shared_ptr<TextCell> node,
                       traffic::PacerClock clock, AllowanceSource allowance)
      : manifest_path(std::move(manifest)),
        model_transfer_token(std::move(token)),
        source_node_id(std::move(node)),
        sessions(PeerSessions::make()),
        slot(std::move(clock)),
        allowance(std::move(allowance)) {}
  std::filesystem::path manifest_path;
  std::shared_ptr<TextCell> model_transfer_token;
  std::shared_ptr<TextCell> source_node_id;
  std::shared_ptr<PeerSessions> sessions;
  PacingSlot slot;
  AllowanceSource allowance;
};

// A byte range of a file of known size.
struct ByteRange {
  std::uint64_t start = 0;
  std::uint64_t length = 0;
  bool partial = false;
  bool operator==(const ByteRange&) const = default;
};
// The range a "range" header value asks of a file of `size` bytes (none: the
// whole file, not partial); nothing when the value is malformed or cannot be met.
std::optional<ByteRange> parse_byte_range(const std::string* header, std::uint64_t size);

// The path components after the file prefix, each percent-decoded, or the refusal.
// Refused with PeerServingForbidden: a component that decodes to nothing, ".",
// "..", text that is not UTF-8, or holds "/", "\" or NUL.
Result<std::vector<std::string>, GatewayError> peer_path_components(std::string_view after_prefix);

// A served file, open for reading, and its size.
struct ServedFile {
  UniqueFd fd;
  std::uint64_t size = 0;
};
// Why a file is not served: it is not there (or cannot be opened), it is
// something that must not be served (outside the repository, a link where none
// was, not a regular file), or it could not be looked at or opened for a system
// error that comes and goes (descriptors or memory short, an I/O error).
enum class ServedFileRefusal { Missing, Forbidden, Unavailable };
// Resolves `file` with every link followed (a snapshot entry links into the
// repository's own blobs) and refuses it unless it lies inside `repo_dir` and is
// a regular file. What was checked is then opened once, one directory at a time
// and never through a link, without waiting (a FIFO opens at once), and served
// only when the descriptor is a regular file of the checked device and inode:
// whatever takes the file's place in between is refused, never read.
// `after_check` runs between the check and the open (tests change the tree
// there). Blocking.
Result<ServedFile, ServedFileRefusal> open_served_file(const std::filesystem::path& repo_dir,
                                                       const std::filesystem::path& file,
                                                       const std::function<void()>& after_check = {});

// The streamed body of a served file: pieces of at most 1 MiB, each paced, that go
// from the page cache to the client's socket.
class PeerFileBody {
 public:
  // `fd` is open at `offset`, the first byte of the `length` bytes served.
  PeerFileBody(int fd, std::uint64_t offset, std::uint64_t length, PeerSessionGuard guard,
               std::shared_ptr<ModelTransferContext> ctx, std::uint32_t cap);
  PeerFileBody(const PeerFileBody&) = delete;
  PeerFileBody& operator=(const PeerFileBody&) = delete;
  ~PeerFileBody();

  // The next piece, paced and then sent. Pages that are not in memory are read
  // from the disk in the blocking pool (the following piece while this one goes
  // out), so that the connection's loop does not wait for the disk. More while bytes remain; Done once the whole length
  // went; Failed when the client stalled or went, the file could not be read, or it
  // ended early (the answer is then shorter than announced).
  enum class Sent { More, Done, Failed };
  awaitable<Sent> send_next(net::ServerConnection& conn, Clock::duration stall_limit);
  std::uint64_t remaining() const { return remaining_; }

 private:
  // Whether `length` bytes from `offset` are in memory, read in by the blocking
  // pool where they are not; false when the file cannot be read.
  awaitable<bool> bring_into_memory(std::uint64_t offset, std::uint64_t length);
  int fd_;
  std::uint64_t offset_;
  bool next_in_memory_ = false;  // the piece at `offset_` was read in while the last one went out
  std::uint64_t remaining_;
  PeerSessionGuard guard_;
  std::shared_ptr<ModelTransferContext> ctx_;
  std::uint32_t cap_;
};

struct PeerResponse {
  BufferedResponse head;  // status, headers, and the whole body when `file` is null
  std::unique_ptr<PeerFileBody> file;
};

// Answers one request of the model-transfer listener; every refusal comes as the
// response of its `GatewayError`. Logs nothing.
awaitable<PeerResponse> handle_peer_file_request(const net::ServerRequest& request,
                                                 std::shared_ptr<ModelTransferContext> ctx);

// Serves one admitted connection: requests one after another while the client
// keeps the connection, each head due within `header_read_timeout`; a body the
// client takes no byte of for `stall_limit` ends the connection.
struct PlainServeLimits {
  Clock::duration header_read_timeout = std::chrono::seconds(15);
  Clock::duration stall_limit = std::chrono::seconds(60);
};
// The permit is held until the connection ends.
awaitable<void> serve_plain_connection(net::ServerConnection conn, ConnectionPermit permit, PlainServeLimits limits,
                                       std::shared_ptr<ModelTransferContext> ctx);

}  // namespace gpuz::gateway
