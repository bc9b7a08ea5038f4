// Exact reads of origin files: a byte range the caller knows the size of, read
// with READ calls as large as the session allows, several in flight at once. A file
// that ends early is an error, so a truncated or still-growing file is never taken
// for a complete one.
#pragma once

#include "cache/origin/nfs/session.hpp"

#include <map>

namespace gpuz::cache::nfs {

inline constexpr std::string_view kEndedEarly = "origin file ended before the planned size";

// READs one session keeps in flight: with one, every READ waits a whole round trip
// (and the server's turn on the file) before the next is even sent.
inline constexpr std::size_t kReadsInFlight = 4;
// The first bytes of a READ reply taken in before its data: the RPC and READ
// headers (with attributes and a verifier) fit, the data then goes straight to
// its place.
inline constexpr std::size_t kReadPeek = 512;

// A READ reply whose head reads as a plain successful READ, with all its data in
// the reply: the data goes from the connection straight to where the READ said.
// The share of it that came with the head is copied there at once; `more` bytes of
// it are still to be taken from the connection, after which the reply's rest is
// dropped.
struct DirectRead {
  ReadReplyHead head;
  std::size_t more = 0;
};
// Places the data of a READ of `asked` bytes whose reply begins with `head_bytes`
// (`rest` bytes of it still on the connection): the data within the head is
// copied to `dest`, which holds `asked` bytes. Nothing, and nothing copied, when
// the reply must be taken whole and decoded as any reply is (not a plain
// successful READ, more data than asked, or less reply than its data).
std::optional<DirectRead> place_read_data(std::string_view head_bytes, std::size_t rest, std::uint32_t asked,
                                          char* dest);

// READs of origin files sent ahead of their replies on one session, whose
// connection it holds until it goes (a pipeline dropped with READs unanswered
// closes it). Every READ lands its data where its caller said; the caller keeps
// that memory, and the handle, until the READ has landed or the pipeline is gone.
class OriginReads {
 public:
  explicit OriginReads(OriginSession& s);

  // Sends one READ of `count` (more than 0) bytes at `offset` of `file`, its data
  // to land at `dest`; `tag` comes back with what lands.
  awaitable<Result<void, std::string>> send(const Handle& file, std::uint64_t offset, std::uint32_t count,
                                            char* dest, std::uint64_t tag);

  struct Landed {
    std::uint64_t tag = 0;
    std::uint32_t bytes = 0;
  };
  // Takes in the next reply, whichever READ it answers. Every READ is answered
  // within the session's call deadline from when it was sent ("nfs origin read: no
  // answer after {}s"); a short answer is continued by a READ of the rest, under the
  // same tag; an empty one, or the end of file before the READ's count, fails with
  // `kEndedEarly`.
  awaitable<Result<Landed, std::string>> receive();

  // The same two for a job of the blocking pool, with the same texts: the wire is
  // read with plain socket calls, the call deadline bounds every wait, and a wait
  // ends early (`WaitFailure::Why::Stopped`) once `stop_fd` turns readable.
  Result<void, WaitFailure> send_now(const Handle& file, std::uint64_t offset, std::uint32_t count, char* dest,
                                     std::uint64_t tag, int stop_fd);
  Result<Landed, WaitFailure> receive_now(int stop_fd);

  std::size_t in_flight() const { return pending_.size(); }

 private:
  struct Pending {
    const Handle* file = nullptr;
    std::uint64_t offset = 0;
    std::uint32_t count = 0;
    char* dest = nullptr;
    std::uint64_t tag = 0;
    Clock::time_point sent;
  };
  // One reply taken in: the READ it answers, and with NFS3_OK its data landed.
  struct Taken {
    Pending read;
    std::uint32_t status = 0;
    bool eof = false;
    std::uint32_t got = 0;
  };
  awaitable<Result<Taken, std::string>> take_reply(std::size_t max_reply);
  Result<Taken, WaitFailure> take_reply_now(std::size_t max_reply, const WaitLimit& limit);
  static Result<Taken, std::string> decoded(Taken t, std::string_view result);
  // The READ a reply answers, taken off the ones in flight.
  Taken answered(std::uint32_t xid);
  // The largest READ in flight, and the deadline of the oldest.
  std::pair<std::uint32_t, Clock::time_point> outstanding_bounds() const;

  OriginSession& s_;
  RpcPipeline pipe_;
  std::map<std::uint32_t, Pending> pending_;  // by xid
};

awaitable<Result<std::string, std::string>> read_origin_file_exact(OriginSession& s, const Handle& fh,
                                                                   std::uint64_t offset, std::uint64_t length);

}  // namespace gpuz::cache::nfs
