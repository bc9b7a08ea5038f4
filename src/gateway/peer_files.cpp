#include "gateway/peer_files.hpp"

#include "base/clock.hpp"
#include "gateway/error.hpp"
#include "base/text/utf8.hpp"
#include "cache/config.hpp"
#include "cache/layout.hpp"
#include "fetch/peer/grant.hpp"
#include "node/manifest.hpp"
#include "traffic/gate.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace gpuz::gateway {

namespace {

constexpr double kLongestServedSlotSeconds = 365.0 * 24 * 3600;
constexpr std::string_view kGrantKindModels = "models";
// The plain listener reads a request's body with its head, up to this much.
constexpr std::uint64_t kPlainRequestBodyCap = 64 * 1024;
// A refused connection drops what the client still sends for a while before it
// closes, so that the client reads its answer rather than a reset.
constexpr auto kPlainCloseDrainIdle = std::chrono::seconds(2);
constexpr auto kPlainCloseDrainTotal = std::chrono::seconds(10);
// What a peer may send ahead (its next request) while a body goes out; it is kept
// for the next request, and anything beyond it dropped.
constexpr std::size_t kPeerKeptAhead = 64 * 1024;

// The call that counts the pages of a file range held in memory (the same number on
// every architecture); the C library may not name it yet.
constexpr long kCacheStatCall = 451;

template <class E>
PeerResponse refuse(E e) {
  return PeerResponse{gateway_error_response(GatewayError{std::move(e)}), nullptr};
}

PeerResponse refuse_with(GatewayError e) { return PeerResponse{gateway_error_response(std::move(e)), nullptr}; }

// The transfer grant the request carries as its bearer token, when it is one this
// listener signed for this node and it has not expired.
std::optional<fetch::TransferGrant> request_grant(const net::ServerRequest& request, const ModelTransferContext& ctx) {
  auto token = bearer_token(request.headers);
  if (!token) return std::nullopt;
  return fetch::verify_data_token(*token, *ctx.model_transfer_token->load(), *ctx.source_node_id->load(),
                                  epoch_millis_now());
}

// Digits only; refused when the value passes 64 bits (leading zeros count for
// nothing, however many there are).
std::optional<std::uint64_t> parse_decimal_u64(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%XX" sequences decoded; a "%" not followed by two hex digits stays as it is.
std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = hex_value(s[i + 1]), lo = hex_value(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

bool header_value_text(std::string_view v) {
  for (char c : v) {
    auto u = static_cast<unsigned char>(c);
    if (!(u == '\t' || (u >= 0x20 && u <= 0x7e))) return false;
  }
  return true;
}

// The path with every link followed, or the system's error.
Result<std::string, int> real_path_of(const std::filesystem::path& p) {
  char buf[PATH_MAX];
  if (::realpath(p.c_str(), buf) == nullptr) return Err{errno};
  return std::string(buf);
}

// Whole path components: "/a/b" lies inside "/a", "/ab" does not.
bool inside(const std::string& path, const std::string& root) {
  if (path == root) return true;
  if (root == "/") return path.size() > 1 && path.front() == '/';
  return path.size() > root.size() && path.compare(0, root.size(), root) == 0 && path[root.size()] == '/';
}

// Whether the system error `e` comes and goes: descriptors, memory or buffers that
// run short, an I/O error of the device, an interrupted call. A reason to tell the
// peer to try again, never a verdict on the file (or the manifest) it asked for.
bool transient_os_error(int e) {
  return e == EMFILE || e == ENFILE || e == ENOMEM || e == EIO || e == EAGAIN || e == ENOBUFS || e == EINTR;
}

struct ServeTarget {
  bool served_from_manifest = false;  // the manifest could be read and allows serving
  bool unavailable = false;           // the manifest could not be read for a system error that comes and goes
  std::uint32_t max_sessions = 0;
  std::uint32_t aggregate_mibps = 0;
  std::filesystem::path primary_root;
};

// Steps that read the manifest and settle the cache layout; blocking.
ServeTarget read_serve_target(const std::filesystem::path& manifest_path) {
  ServeTarget t;
  auto manifest = load_node_manifest(manifest_path);
  if (!manifest) {
    const IoError& e = manifest.error();
    t.unavailable = e.kind == IoError::Kind::Os && e.os.category() == std::system_category() &&
                    transient_os_error(e.os.value());
    return t;
  }
  if (!manifest->peerServe.enabled || manifest->externalRental) return t;
  t.served_from_manifest = true;
  t.max_sessions = manifest->peerServe.maxSessions;
  t.aggregate_mibps = manifest->peerServe.aggregateMiBps;
  auto local = cache::load_worker_state_at(manifest_path);
  std::optional<std::string> local_models = local ? *local : std::nullopt;
  auto layout = cache::resolve_cache_layout(std::optional<Manifest>(std::move(*manifest)), local_models, true);
  t.primary_root = layout.primary.hostPath;
  return t;
}

// The canonical path `canonical` opened one directory at a time from the root,
// never through a link and never waiting: a link standing anywhere on it fails
// with ELOOP (or ENOTDIR), and a FIFO or a device at its end opens at once.
Result<UniqueFd, int> open_canonical(const std::string& canonical) {
  if (canonical.empty() || canonical.front() != '/') return Err{ENOENT};
  UniqueFd dir(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return Err{errno};
  std::string_view rest(canonical);
  rest.remove_prefix(1);
  for (;;) {
    const auto slash = rest.find('/');
    const std::string name(rest.substr(0, slash));
    if (name.empty()) return Err{ENOENT};
    if (slash == std::string_view::npos) {
      UniqueFd file(::openat(dir.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
      if (!file) return Err{errno};
      return file;
    }
    UniqueFd next(::openat(dir.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return Err{errno};
    dir = std::move(next);
    rest.remove_prefix(slash + 1);
  }
}

// Whether every page of `length` bytes of `fd` from `offset` is in memory, as far
// as the system can tell at once (a system that cannot tell says no).
bool all_in_memory(int fd, std::uint64_t offset, std::uint64_t length) {
  struct {
    std::uint64_t off;
    std::uint64_t len;
  } range{offset, length};
  struct {
    std::uint64_t nr_cache, nr_dirty, nr_writeback, nr_evicted, nr_recently_evicted;
  } counts{};
  if (::syscall(kCacheStatCall, fd, &range, &counts, 0) != 0) return false;
  const std::uint64_t page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  const std::uint64_t pages = (offset + length + page - 1) / page - offset / page;
  return counts.nr_cache >= pages;
}

// Reads `length` bytes of `fd` from `offset` into the page cache, without moving
// the descriptor's offset: the whole range is asked of the disk at once, then read
// through so that it is there on return. False when the file cannot be read. Blocking.
bool read_into_memory(int fd, std::uint64_t offset, std::uint64_t length) {
  (void)::readahead(fd, static_cast<off64_t>(offset), static_cast<std::size_t>(length));
  char scratch[64 * 1024];
  std::uint64_t done = 0;
  while (done < length) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(length - done, sizeof scratch));
    const ssize_t n = ::pread(fd, scratch, want, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;  // the file ended: the send says so
    done += static_cast<std::uint64_t>(n);
  }
  return true;
}

// The descriptor moved to `start`; the system's reason when it cannot be.
std::optional<std::string> seek_to(int fd, std::uint64_t start) {
  if (::lseek(fd, static_cast<off_t>(start), SEEK_SET) == static_cast<off_t>(-1)) return std::strerror(errno);
  return std::nullopt;
}

}  // namespace

Result<ServedFile, ServedFileRefusal> open_served_file(const std::filesystem::path& repo_dir,
                                                       const std::filesystem::path& file,
                                                       const std::function<void()>& after_check) {
  // A system error that comes and goes says nothing of the file: the peer may ask again.
  const auto missing_unless_transient = [](int e) {
    return transient_os_error(e) ? ServedFileRefusal::Unavailable : ServedFileRefusal::Missing;
  };
  auto repo = real_path_of(repo_dir);
  if (!repo) return Err{missing_unless_transient(repo.error())};
  auto canonical = real_path_of(file);
  if (!canonical) return Err{missing_unless_transient(canonical.error())};
  if (!inside(*canonical, *repo)) return Err{ServedFileRefusal::Forbidden};
  struct stat checked {};
  if (::lstat(canonical->c_str(), &checked) != 0) return Err{missing_unless_transient(errno)};
  if (!S_ISREG(checked.st_mode)) return Err{ServedFileRefusal::Forbidden};
  if (after_check) after_check();
  // What was checked is opened as it was resolved: had anything on the way become
  // a link since, the open fails rather than follow it; had the file been
  // replaced, the descriptor names another inode.
  auto opened = open_canonical(*canonical);
  if (!opened) {
    const int e = opened.error();
    return Err{e == ELOOP || e == ENOTDIR ? ServedFileRefusal::Forbidden : missing_unless_transient(e)};
  }
  struct stat st {};
  if (::fstat(opened->get(), &st) != 0) return Err{missing_unless_transient(errno)};
  if (!S_ISREG(st.st_mode) || st.st_dev != checked.st_dev ||
      st.st_ino != checked.st_ino)
    return Err{ServedFileRefusal::Forbidden};
  return ServedFile{std::move(opened).value(), static_cast<std::uint64_t>(st.st_size)};
}

// ---- pacing ----------------------------------------------------------------------

AllowanceSource process_transfer_allowance() {
  return [] { return traffic::await_transfer_allowance(); };
}

awaitable<void> pace_served_chunk(PacingSlot& slot, std::uint64_t bytes, std::uint32_t cap_mib_per_second,
                                  const AllowanceSource& allowance) {
  std::optional<std::uint64_t> pressure = co_await allowance();
  std::uint64_t rate = 0;
  if (cap_mib_per_second != 0) {
    rate = static_cast<std::uint64_t>(cap_mib_per_second) * 1048576;
    if (pressure && *pressure < rate) rate = *pressure;
  } else if (pressure) {
    rate = *pressure;
  } else {
    co_return;
  }
  if (rate == 0) rate = 1;
  const double seconds = std::min(static_cast<double>(bytes) / static_cast<double>(rate), kLongestServedSlotSeconds);
  const auto duration = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  Clock::time_point leave;
  Clock::time_point now;
  {
    std::lock_guard lk(slot.m_);
    now = slot.clock_.now();
    const Clock::time_point start = std::max(now, slot.next_);
    slot.next_ = start + duration;
    leave = slot.next_;
  }
  if (leave > now) co_await slot.clock_.sleep_until(leave);
}

namespace {

// `pace_served_chunk` with a value to race: true once the chunk may leave.
awaitable<bool> paced(PacingSlot& slot, std::uint64_t bytes, std::uint32_t cap, const AllowanceSource& allowance) {
  co_await pace_served_chunk(slot, bytes, cap, allowance);
  co_return true;
}

}  // namespace

// ---- sessions --------------------------------------------------------------------

PeerSessionGuard::PeerSessionGuard(std::shared_ptr<PeerSessions> sessions, PeerSessionKey key)
    : sessions_(std::move(sessions)), key_(std::move(key)) {}

PeerSessionGuard::~PeerSessionGuard() {
  if (sessions_) sessions_->release(key_);
}

std::optional<PeerSessionGuard> PeerSessions::join(const PeerSessionKey& key, std::uint32_t max_sessions) {
  std::lock_guard lk(m_);
  for (auto& e : entries_) {
    if (e.key == key) {
      ++e.count;
      return PeerSessionGuard(shared_from_this(), key);
    }
  }
  if (entries_.size() >= std::max<std::uint32_t>(max_sessions, 1)) return std::nullopt;
  entries_.push_back(Entry{key, 1});
  return PeerSessionGuard(shared_from_this(), key);
}

std::size_t PeerSessions::active() const {
  std::lock_guard lk(m_);
  return entries_.size();
}

void PeerSessions::release(const PeerSessionKey& key) {
  std::lock_guard lk(m_);
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    if (!(entries_[i].key == key)) continue;
    if (entries_[i].count <= 1) {
      entries_[i] = std::move(entries_.back());
      entries_.pop_back();
    } else {
      --entries_[i].count;
    }
    return;
  }
}

// ---- requests --------------------------------------------------------------------

std::optional<ByteRange> parse_byte_range(const std::string* header, std::uint64_t size) {
  if (!header) return ByteRange{0, size, false};
  std::string_view v = *header;
  if (!header_value_text(v)) return std::nullopt;
  constexpr std::string_view kUnit = "bytes=";
  if (v.substr(0, kUnit.size()) != kUnit) return std::nullopt;
  v.remove_prefix(kUnit.size());
  if (v.find(',') != std::string_view::npos) return std::nullopt;
  const auto dash = v.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const std::string_view first = v.substr(0, dash), second = v.substr(dash + 1);
  // size - 1, as 0 for an empty file (where the start check below refuses every range).
  const std::uint64_t last = size == 0 ? 0 : size - 1;
  std::uint64_t start = 0, end = 0;
  if (first.empty()) {
    auto n = parse_decimal_u64(second);
    if (!n || *n == 0) return std::nullopt;
    start = size - std::min(*n, size);
    end = last;
  } else {
    auto s = parse_decimal_u64(first);
    if (!s) return std::nullopt;
    start = *s;
    if (second.empty()) {
      end = last;
    } else {
      auto e = parse_decimal_u64(second);
      if (!e) return std::nullopt;
      end = std::min(*e, last);
    }
  }
  if (start >= size || end < start) return std::nullopt;
  return ByteRange{start, end - start + 1, true};
}

Result<std::vector<std::string>, GatewayError> peer_path_components(std::string_view after_prefix) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  for (;;) {
    const auto slash = after_prefix.find('/', pos);
    std::string_view raw = after_prefix.substr(pos, slash == std::string_view::npos ? std::string_view::npos
                                                                                   : slash - pos);
    std::string c = percent_decode(raw);
    if (c.empty() || c == "." || c == ".." || !is_valid_utf8(c) ||
        c.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos) {
      return Err{GatewayError{GatewayError::PeerServingForbidden{}}};
    }
    out.push_back(std::move(c));
    if (slash == std::string_view::npos) break;
    pos = slash + 1;
  }
  return out;
}

PeerFileBody::PeerFileBody(int fd, std::uint64_t offset, std::uint64_t length, PeerSessionGuard guard,
                           std::shared_ptr<ModelTransferContext> ctx, std::uint32_t cap)
    : fd_(fd), offset_(offset), remaining_(length), guard_(std::move(guard)), ctx_(std::move(ctx)), cap_(cap) {}

PeerFileBody::~PeerFileBody() {
  if (fd_ >= 0) ::close(fd_);
}

awaitable<bool> PeerFileBody::bring_into_memory(std::uint64_t offset, std::uint64_t length) {
  if (length == 0 || all_in_memory(fd_, offset, length)) co_return true;
  const int fd = fd_;
  auto job = [fd, offset, length] { return read_into_memory(fd, offset, length); };
  co_return co_await blocking(std::move(job));
}

awaitable<PeerFileBody::Sent> PeerFileBody::send_next(net::ServerConnection& conn, Clock::duration stall_limit) {
  if (remaining_ == 0) co_return Sent::Done;
  std::uint64_t want = std::min(remaining_, kServedChunkBytes);
  // The wait for the chunk's turn (for the end of a pause of bulk transfers, it
  // may be long) ends when the peer gives up: its connection, permit and session
  // share go then, not when the pause is over. A peer that closed its sending side
  // may be reading on or gone: one byte of the body, sent ahead of its turn, tells
  // them apart, as a closed socket answers it with a reset.
  auto probe = [this, &conn] {
    if (remaining_ == 0) return false;
    const std::uint64_t sent = conn.send_file_now(fd_, 1);
    offset_ += sent;
    remaining_ -= sent;
    return sent == 1;
  };
  auto turn = paced(ctx_->slot, want, cap_, ctx_->allowance);
  if (!co_await conn.unless_client_leaves(kPeerKeptAhead, std::move(turn), probe)) co_return Sent::Failed;
  if (remaining_ == 0) co_return Sent::Done;
  want = std::min(want, remaining_);
  if (!next_in_memory_ && !co_await bring_into_memory(offset_, want)) co_return Sent::Failed;
  // The piece after this one comes off the disk, where it must, while this one goes out;
  // one already in memory needs no second step beside the send.
  const std::uint64_t following = std::min(remaining_ - want, kServedChunkBytes);
  Result<std::uint64_t, std::error_code> sent = 0;
  if (following == 0 || all_in_memory(fd_, offset_ + want, following)) {
    sent = co_await conn.send_file(fd_, want, stall_limit);
    next_in_memory_ = true;
  } else {
    using namespace asio::experimental::awaitable_operators;
    auto [piece, ready] =
        co_await (conn.send_file(fd_, want, stall_limit) && bring_into_memory(offset_ + want, following));
    sent = std::move(piece);
    // A piece that could not be read in is tried once more when its turn comes.
    next_in_memory_ = ready;
  }
  if (!sent) co_return Sent::Failed;
  offset_ += *sent;
  remaining_ -= std::min(remaining_, *sent);
  if (*sent < want) co_return Sent::Failed;
  co_return remaining_ == 0 ? Sent::Done : Sent::More;
}

awaitable<PeerResponse> handle_peer_file_request(const net::ServerRequest& request,
                                                 std::shared_ptr<ModelTransferContext> ctx) {
  const std::string_view target = request.target;
  const std::string_view path = target.substr(0, target.find('?'));
  if (request.method == "GET" && path == kModelTransferProbePath) {
    PeerResponse probe;
    probe.head.status = 204;
    co_return probe;
  }
  if (request.method != "GET") co_return refuse(GatewayError::NoEngineRoute{});

  auto grant = request_grant(request, *ctx);
  if (!grant) co_return refuse(GatewayError::InvalidDataToken{});

  const auto manifest_path = ctx->manifest_path;
  auto read_target = [manifest_path] { return read_serve_target(manifest_path); };
  ServeTarget serve = co_await blocking(std::move(read_target));
  if (serve.unavailable) co_return refuse(GatewayError::PeerFileUnavailable{});
  if (!serve.served_from_manifest) co_return refuse(GatewayError::PeerServingForbidden{});
  if (grant->kind != kGrantKindModels) co_return refuse(GatewayError::PeerServingForbidden{});

  if (path.substr(0, kPeerFilePrefix.size()) != kPeerFilePrefix || path.size() == kPeerFilePrefix.size())
    co_return refuse(GatewayError::NoEngineRoute{});
  auto components = peer_path_components(path.substr(kPeerFilePrefix.size()));
  if (!components) co_return refuse_with(std::move(components).error());
  if (components->size() < 2) co_return refuse(GatewayError::NoEngineRoute{});
  if (!grant->hfRepo || !grant->revision) co_return refuse(GatewayError::PeerServingForbidden{});
  if ((*components)[0] != cache::hub_repo_dir_name(*grant->hfRepo))
    co_return refuse(GatewayError::PeerServingForbidden{});

  const std::filesystem::path repo_dir = cache::hub_dir(serve.primary_root) / (*components)[0];
  std::filesystem::path file = repo_dir / "snapshots" / *grant->revision;
  for (std::size_t i = 1; i < components->size(); ++i) file /= (*components)[i];

  auto open = [repo_dir, file] { return open_served_file(repo_dir, file); };
  auto served = co_await blocking(std::move(open));
  if (!served) {
    if (served.error() == ServedFileRefusal::Missing) co_return refuse(GatewayError::NoEngineRoute{});
    if (served.error() == ServedFileRefusal::Unavailable) co_return refuse(GatewayError::PeerFileUnavailable{});
    co_return refuse(GatewayError::PeerServingForbidden{});
  }
  const std::uint64_t size = served->size;

  auto range = parse_byte_range(request.header("range"), size);
  if (!range) co_return refuse(GatewayError::InvalidRange{size});

  auto guard = ctx->sessions->join(
      PeerSessionKey{grant->destNodeId, grant->kind, grant->hfRepo, grant->revision}, serve.max_sessions);
  if (!guard) co_return refuse(GatewayError::PeerSessionBusy{});

  if (auto seek_error = seek_to(served->fd.get(), range->start))
    co_return refuse(GatewayError::EngineUnreachable{*seek_error});

  PeerResponse r;
  r.head.status = range->partial ? 206 : 200;
  r.head.headers.emplace_back("accept-ranges", "bytes");
  r.head.headers.emplace_back("content-length", std::to_string(range->length));
  if (range->partial) {
    r.head.headers.emplace_back(
        "content-range",
        fmt::format("bytes {}-{}/{}", range->start, range->start + range->length - 1, size));
  }
  r.file = std::make_unique<PeerFileBody>(served->fd.release(), range->start, range->length, std::move(*guard), ctx,
                                          serve.aggregate_mibps);
  co_return r;
}

// ---- connections -----------------------------------------------------------------

awaitable<void> serve_plain_connection(net::ServerConnection conn, ConnectionPermit permit, PlainServeLimits limits,
                                       std::shared_ptr<ModelTransferContext> ctx) {
  // The socket's readiness is seen where this task runs: a body's sends and waits
  // for room then stay on one thread.
  conn.keep_to(co_await asio::this_coro::executor);
  for (;;) {
    auto request = co_await conn.read_request(limits.header_read_timeout);
    if (!request) {
      // A client told why, where the connection can still carry it.
      if (auto answer = unreadable_request_answer(request.error(), kPlainRequestBodyCap)) {
        if (!co_await conn.write(*answer, limits.stall_limit)) {
          co_await conn.finish(kPlainCloseDrainIdle, kPlainCloseDrainTotal);
          co_return;
        }
      }
      break;
    }
    // Until a request carries a valid grant, the connection is among those a full
    // listener ends to make room (probes, refused requests); one ended so serves
    // nothing more.
    if (!permit.proved() && !permit.request_came(request_grant(*request, *ctx).has_value())) break;
    PeerResponse response = co_await handle_peer_file_request(*request, ctx);
    const bool head_only = request->method == "HEAD";
    auto& headers = response.head.headers;
    // Every answer but the probe's 204 says how long it is, so the connection can
    // carry the next request.
    if (!response.file && response.head.status != 204)
      headers.emplace_back("content-length", std::to_string(response.head.body.size()));
    // Every answer here states its length: an HTTP/1.0 client that asked to keep
    // the connection learns that it may.
    if (request->version == 10 && request->keep_alive) headers.emplace_back("connection", "keep-alive");
    std::string bytes = net::response_head(response.head.status, headers);
    if (!response.file && !head_only) bytes += response.head.body;
    if (co_await conn.write(bytes, limits.stall_limit)) break;
    if (response.file) {
      auto sent = PeerFileBody::Sent::More;
      while (sent == PeerFileBody::Sent::More) sent = co_await response.file->send_next(conn, limits.stall_limit);
      const bool complete = sent == PeerFileBody::Sent::Done;
      // The body (and its session share) goes before the next request is read.
      response.file.reset();
      if (!complete) break;
    }
    if (!request->keep_alive) break;
    // What the peer sent ahead was dropped: its next request cannot be read.
    if (conn.dropped_ahead()) {
      co_await conn.finish(kPlainCloseDrainIdle, kPlainCloseDrainTotal);
      co_return;
    }
  }
  conn.close();
}

}  // namespace gpuz::gateway
