// The origin's ONC-RPC client (RFC 5531) over TCP: record marking, replies
// bounded by what the call asked for, the xid checked. A connection carries one
// call, or one pipeline of calls sent ahead of their replies, at a time. Connections to the mount and NFS services may come from a reserved
// source port; every connection closes with linger 0 so that reserved ports do
// not pile up in TIME_WAIT.
#pragma once

#include "base/result.hpp"
#include "base/runtime.hpp"
#include "base/sync.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace gpuz::cache::nfs {

inline constexpr std::uint32_t kPortmapProgram = 100000;
inline constexpr std::uint32_t kMountProgram = 100005;
inline constexpr std::uint32_t kNfsProgram = 100003;

// AUTH_UNIX credentials of the origin's calls: stamp "gpuz", machine name
// "gpu-zorvane-worker", no supplementary groups.
struct RpcCredentials {
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
};
inline constexpr std::uint32_t kAuthStamp = 0x6770757a;
inline constexpr std::string_view kAuthMachineName = "gpu-zorvane-worker";

// The body of the AUTH_UNIX credential (authsys_parms).
std::string auth_unix_body(const RpcCredentials& cred);

// The accept status as RFC 5531 spells it ("PROG_UNAVAIL", ...).
std::string accept_stat_name(std::uint32_t stat);

// A whole reply record past its xid (which the caller matches): the procedure's
// result bytes after an accepted SUCCESS, else the failure text (a rejection or an
// accept status by its RFC name, a record that does not decode, a result larger
// than `max_reply`).
Result<std::string_view, std::string> accepted_result(std::string_view reply, std::size_t max_reply);

// Where a connection's source port comes from.
enum class SourcePort { Ordinary, Reserved };

// The bounds of a wait on the connection by a job of the blocking pool, which
// cannot be cancelled as a task is: the deadline, and a descriptor that turns
// readable once the wait must end early (-1: none).
struct WaitLimit {
  Clock::time_point deadline = Clock::time_point::max();
  int stop_fd = -1;
};
// Why such a wait ended without its bytes: the connection failed (its text), the
// deadline passed or the wait was stopped.
struct WaitFailure {
  enum class Why { Failed, Deadline, Stopped };
  Why why = Why::Failed;
  std::string text;
};

class RpcConnection {
 public:
  // Connects to `address:port`; with `Reserved` the socket is bound to a free port
  // in 512-1023 first (the next one when a port is busy). Failure texts name the
  // address and the reason.
  static awaitable<Result<std::unique_ptr<RpcConnection>, std::string>> connect(const asio::ip::address& address,
                                                                                std::uint16_t port, SourcePort source);
  ~RpcConnection();
  RpcConnection(const RpcConnection&) = delete;
  RpcConnection& operator=(const RpcConnection&) = delete;

  // One call: gives the procedure's result bytes (after an accepted SUCCESS), or
  // the failure text (transport failure, RPC rejection with its RFC name, a reply
  // that does not decode or is larger than `max_reply`). No credentials means
  // AUTH_NONE. A call that does not run to its end (cancelled, failed on the wire)
  // closes the connection: a later reply could no longer be told apart.
  awaitable<Result<std::string, std::string>> call(std::uint32_t program, std::uint32_t version,
                                                   std::uint32_t procedure, std::string_view args,
                                                   const std::optional<RpcCredentials>& cred, std::size_t max_reply);

  // Closes at once with linger 0; further calls fail.
  void close();
  bool is_open() const;
  std::uint16_t local_port() const;

 private:
  friend class RpcPipeline;
  explicit RpcConnection(asio::ip::tcp::socket s);
  // Reads one whole record (every fragment) into `out`, at most `limit` bytes.
  // With `first` the first fragment's mark has been read already.
  awaitable<Result<void, std::string>> read_record(std::string& out, std::size_t limit,
                                                   std::optional<std::uint32_t> first = std::nullopt);
  // Reads the 4-byte record mark of the next fragment.
  awaitable<Result<std::uint32_t, std::string>> read_mark();
  // Takes what the socket holds already, up to `n` bytes, into `dest` (both moved
  // on), without waiting; the failure text when the connection failed or ended.
  std::optional<std::string> take_ready(char*& dest, std::size_t& n);
  // Reads exactly `n` bytes into `dest`.
  awaitable<Result<void, std::string>> read_exact(char* dest, std::size_t n);
  // The same for a large block (a READ's data): taken in few, large pieces.
  awaitable<Result<void, std::string>> read_bulk(char* dest, std::size_t n);
  // The same three for a job of the blocking pool: plain socket calls, each wait
  // bounded by `limit`.
  Result<std::uint32_t, WaitFailure> read_mark_now(const WaitLimit& limit);
  Result<void, WaitFailure> read_exact_now(char* dest, std::size_t n, const WaitLimit& limit);
  Result<void, WaitFailure> read_bulk_now(char* dest, std::size_t n, const WaitLimit& limit);
  // Waits until the socket is ready for `events` (poll's), within `limit`.
  Result<void, WaitFailure> wait_now(short events, const WaitLimit& limit);
  asio::ip::tcp::socket socket_;
  std::uint32_t next_xid_;
  bool busy_ = false;
};

// Several calls of one caller on one connection, sent before the earlier ones are
// answered: the server works on the next while this side takes in the last, so a
// transfer is no longer held to one round trip per call. A server may answer them
// in any order; replies are matched by xid, and a reply to no call outstanding
// ends the pipeline. The pipeline holds the connection as one call does; ended
// with calls unanswered or a reply half read, it closes the connection, since a
// later reply could no longer be told apart.
class RpcPipeline {
 public:
  explicit RpcPipeline(RpcConnection& conn);
  ~RpcPipeline();
  RpcPipeline(const RpcPipeline&) = delete;
  RpcPipeline& operator=(const RpcPipeline&) = delete;

  // Sends one call whose arguments are `args` followed by `payload` (an opaque's
  // bytes, padded to four here, so a WRITE's data is sent from where it lies).
  // Gives the call's xid.
  awaitable<Result<std::uint32_t, std::string>> send(std::uint32_t program, std::uint32_t version,
                                                     std::uint32_t procedure, std::string_view args,
                                                     std::string_view payload,
                                                     const std::optional<RpcCredentials>& cred);

  struct Reply {
    std::uint32_t xid = 0;
    // The procedure's result bytes; valid until the next receive.
    std::string_view result;
  };
  // The next reply of any outstanding call, with the failure texts of `call`.
  awaitable<Result<Reply, std::string>> receive(std::size_t max_reply);

  // The next reply with only its first `peek` bytes taken in, for a caller that
  // places the bulk of a large result itself (a READ's data where it belongs,
  // without a pass through this pipeline's buffer). A reply of `peek` bytes or
  // less, one split into fragments, or one that is not a plain accepted SUCCESS is
  // taken in whole, as `receive` does, with its failure texts. With `rest` above
  // 0 the caller takes the rest with `receive_rest_into` and `receive_rest`
  // before the next receive.
  struct Head {
    std::uint32_t xid = 0;
    // The result bytes taken in so far; valid until the next receive.
    std::string_view result;
    std::size_t rest = 0;  // result bytes still on the connection
  };
  awaitable<Result<Head, std::string>> receive_head(std::size_t max_reply, std::size_t peek);
  // Takes the next `n` (at most `rest`) result bytes of the current reply into `dest`.
  awaitable<Result<void, std::string>> receive_rest_into(char* dest, std::size_t n);
  // Takes in what is left of the current reply; gives the bytes taken in by this call.
  awaitable<Result<std::string_view, std::string>> receive_rest();

  // The same calls for a job of the blocking pool, which takes the replies of a
  // transfer without a hand-off between threads for each: plain socket calls whose
  // waits end at `limit`. The wire and the failure texts are those above; a wait
  // that ends at the deadline or is stopped leaves the pipeline out of step, as a
  // cancelled receive does.
  Result<std::uint32_t, WaitFailure> send_now(std::uint32_t program, std::uint32_t version, std::uint32_t procedure,
                                              std::string_view args, std::string_view payload,
                                              const std::optional<RpcCredentials>& cred, const WaitLimit& limit);
  Result<Head, WaitFailure> receive_head_now(std::size_t max_reply, std::size_t peek, const WaitLimit& limit);
  Result<void, WaitFailure> receive_rest_into_now(char* dest, std::size_t n, const WaitLimit& limit);
  Result<std::string_view, WaitFailure> receive_rest_now(const WaitLimit& limit);

  std::size_t outstanding() const { return outstanding_.size(); }

 private:
  // Where the result of the plain accepted SUCCESS in the first bytes of
  // `record_` begins; nothing for any other reply.
  std::optional<std::size_t> plain_result_at() const;
  // The reply in `record_`, held whole, matched to its call and decoded.
  Result<Head, std::string> decode_whole(std::size_t max_reply);
  // Matches the reply in `record_` with an outstanding call; the xid.
  Result<std::uint32_t, std::string> match_reply();
  RpcConnection& conn_;
  bool held_ = false;
  bool in_sync_ = true;
  std::vector<std::uint32_t> outstanding_;
  std::string record_;
  std::size_t rest_ = 0;  // bytes of the current reply not yet taken in
};

// The portmapper's GETPORT (version 2) for a TCP service; 0 means the service is
// not registered.
awaitable<Result<std::uint16_t, std::string>> portmap_getport(RpcConnection& conn, std::uint32_t program,
                                                              std::uint32_t version);

}  // namespace gpuz::cache::nfs
