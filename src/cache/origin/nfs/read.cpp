/*
 * Reads byte ranges of NFS files with several READ calls under way at once, through a coroutine
 * path and a blocking path that share their decoding. A sent READ is kept in `pending_` under its
 * xid; when a reply arrives, that entry says where its data belongs, how much was asked and when
 * the wait runs out. A large plain reply is copied from the socket straight into the caller's
 * memory, other replies are decoded from one buffer. A short answer sends a further READ for what
 * is missing, so callers add up bytes, not replies.
 */
#include "cache/origin/nfs/read.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string_view>

namespace gpuz::cache::nfs {

OriginReads::OriginReads(OriginSession& s) : s_(s), pipe_(*s.nfs) {}

awaitable<Result<void, std::string>> OriginReads::send(const Handle& file, std::uint64_t offset, std::uint32_t count,
                                                       char* dest, std::uint64_t tag) {
  const std::string args = encode_read(file, offset, count);
  auto xid = co_await pipe_.send(kNfsProgram, 3, kNfsRead, args, {}, s_.credentials);
  if (!xid) co_return Err{fmt::format("nfs origin read: {}", xid.error())};
  // The deadline counts from here, after the call has left, so time spent waiting for room on the
  // socket is not charged to the reply. Only the address of `file` is kept, because a short answer
  // needs the handle again.
  pending_[xid.value()] = Pending{&file, offset, count, dest, tag, Clock::now()};
  co_return Result<void, std::string>{};
}

OriginReads::Taken OriginReads::answered(std::uint32_t xid) {
  // The xid is sure to be found: the pipeline hands back xids of its own outstanding calls, and
  // each of those was entered here when its send returned.
  auto it = pending_.find(xid);
  Taken t;
  t.read = it->second;
  pending_.erase(it);
  return t;
}

std::pair<std::uint32_t, Clock::time_point> OriginReads::outstanding_bounds() const {
  // Needs at least one READ in flight; both receive methods check that first. Replies may come in
  // any order, so room is made for the largest and the wait ends with the oldest.
  Clock::time_point oldest = pending_.begin()->second.sent;
  std::uint32_t largest = 0;
  for (const auto& [xid, p] : pending_) {
    oldest = std::min(oldest, p.sent);
    largest = std::max(largest, p.count);
  }
  return {largest, oldest + s_.timings.call};
}

std::optional<DirectRead> place_read_data(std::string_view head_bytes, std::size_t rest, std::uint32_t asked,
                                          char* dest) {
  std::optional<ReadReplyHead> h;
  try {
    // A head that does not decode, such as one announcing more data than asked, leaves `h` empty;
    // the reply then goes the ordinary way, where the failure gets its text.
    h = decode_read_head(head_bytes, asked);
  } catch (const XdrError&) {
  }
  const std::size_t total = head_bytes.size() + rest;
  // XDR fills data up to a multiple of four: 1001 bytes take 1004 on the wire, 1000 take 1000. The
  // reply must have room for that padding too before anything is written to `dest`.
  const std::size_t padded = h ? std::size_t{h->length} + (4 - h->length % 4) % 4 : 0;
  if (!h || h->data_at + padded > total) return std::nullopt;
  // With 488 head bytes, data at 104 and a length of 1000, 384 bytes are copied here and 616 are
  // left as `more`; those go in at `dest` + 384.
  const std::size_t in_head = std::min<std::size_t>(h->length, head_bytes.size() - h->data_at);
  std::memcpy(dest, head_bytes.data() + h->data_at, in_head);
  return DirectRead{*h, h->length - in_head};
}

awaitable<Result<OriginReads::Taken, std::string>> OriginReads::take_reply(std::size_t max_reply) {
  auto head = co_await pipe_.receive_head(max_reply, kReadPeek);
  if (!head) co_return Err{fmt::format("nfs origin read: {}", head.error())};
  Taken t = answered(head->xid);
  const std::uint32_t asked = t.read.count;
  std::string_view whole = head->result;
  if (head->rest > 0) {
    if (auto d = place_read_data(head->result, head->rest, asked, t.read.dest)) {
      if (d->more > 0) {
        if (auto r = co_await pipe_.receive_rest_into(t.read.dest + (d->head.length - d->more), d->more); !r)
          co_return Err{fmt::format("nfs origin read: {}", r.error())};
      }
      // Takes in what follows the data, such as its padding, so the next reply starts at its own
      // record mark.
      if (auto r = co_await pipe_.receive_rest(); !r) co_return Err{fmt::format("nfs origin read: {}", r.error())};
      t.status = NFS3_OK;
      t.eof = d->head.eof;
      t.got = d->head.length;
      co_return t;
    }
    // Copied out before the rest is read, since receive_rest grows the buffer this view points
    // into and may move it.
    std::string joined(head->result);
    auto rest = co_await pipe_.receive_rest();
    if (!rest) co_return Err{fmt::format("nfs origin read: {}", rest.error())};
    joined.append(rest.value());
    co_return decoded(std::move(t), joined);
  }
  co_return decoded(std::move(t), whole);
}

Result<OriginReads::Taken, std::string> OriginReads::decoded(Taken t, std::string_view result) {
  ReadReplyView r;
  try {
    r = decode_read_view(result, t.read.count);
  } catch (const XdrError& e) {
    return Err{fmt::format("nfs origin read: reply cannot be decoded: {}", e.what())};
  }
  t.status = r.status;
  t.eof = r.eof;
  t.got = static_cast<std::uint32_t>(r.data.size());
  if (r.status == NFS3_OK) std::memcpy(t.read.dest, r.data.data(), r.data.size());
  return t;
}

awaitable<Result<OriginReads::Landed, std::string>> OriginReads::receive() {
  if (pending_.empty()) co_return Err{std::string("nfs origin read: no READ is in flight")};
  const auto [largest, deadline] = outstanding_bounds();
  const auto left = std::max<Clock::duration>(deadline - Clock::now(), Clock::duration::zero());
  auto reply = co_await with_timeout(left, take_reply(std::size_t{largest} + 4096));
  if (!reply) {
    co_return Err{fmt::format("nfs origin read: no answer after {}s",
                              std::chrono::duration_cast<std::chrono::seconds>(s_.timings.call).count())};
  }
  if (!reply->ok()) co_return Err{std::move(*reply).error()};
  const Taken t = reply->value();
  const Pending& p = t.read;
  if (t.status != NFS3_OK) co_return Err{fmt::format("nfs origin read: {}", nfsstat3_name(t.status))};
  // An empty answer ends the read even without eof, as asking again for the same bytes might go on
  // without end.
  if (t.got == 0) co_return Err{std::string(kEndedEarly)};
  if (t.got < p.count) {
    if (t.eof) co_return Err{std::string(kEndedEarly)};
    // With 3000 of 4096 bytes landed from offset 8192, this asks for 1096 at 11192, to land at
    // `dest` + 3000. The 3000 are reported now and the remainder by a later receive under the same
    // tag.
    if (auto rest = co_await send(*p.file, p.offset + t.got, p.count - t.got, p.dest + t.got, p.tag); !rest) {
      co_return Err{std::move(rest).error()};
    }
  }
  co_return Landed{p.tag, t.got};
}

namespace {

Err<WaitFailure> read_failure(std::string text) {
  return Err{WaitFailure{WaitFailure::Why::Failed, std::move(text)}};
}

// A failure of the wire named as a READ's, the end of a wait kept as it was.
Err<WaitFailure> as_read_failure(WaitFailure f) {
  if (f.why == WaitFailure::Why::Failed) f.text = fmt::format("nfs origin read: {}", f.text);
  return Err{std::move(f)};
}

}  // namespace

Result<void, WaitFailure> OriginReads::send_now(const Handle& file, std::uint64_t offset, std::uint32_t count,
                                                char* dest, std::uint64_t tag, int stop_fd) {
  const std::string args = encode_read(file, offset, count);
  // Sending waits only for room on the socket, as the task's send does; the
  // replies' deadline bounds the transfer.
  auto xid = pipe_.send_now(kNfsProgram, 3, kNfsRead, args, {}, s_.credentials, WaitLimit{Clock::time_point::max(), stop_fd});
  if (!xid) return as_read_failure(std::move(xid).error());
  pending_[xid.value()] = Pending{&file, offset, count, dest, tag, Clock::now()};
  return {};
}

Result<OriginReads::Taken, WaitFailure> OriginReads::take_reply_now(std::size_t max_reply, const WaitLimit& limit) {
  auto head = pipe_.receive_head_now(max_reply, kReadPeek, limit);
  if (!head) return as_read_failure(std::move(head).error());
  Taken t = answered(head->xid);
  const std::uint32_t asked = t.read.count;
  if (head->rest > 0) {
    if (auto d = place_read_data(head->result, head->rest, asked, t.read.dest)) {
      if (d->more > 0) {
        if (auto r = pipe_.receive_rest_into_now(t.read.dest + (d->head.length - d->more), d->more, limit); !r)
          return as_read_failure(std::move(r).error());
      }
      if (auto r = pipe_.receive_rest_now(limit); !r) return as_read_failure(std::move(r).error());
      t.status = NFS3_OK;
      t.eof = d->head.eof;
      t.got = d->head.length;
      return t;
    }
    std::string joined(head->result);
    auto rest = pipe_.receive_rest_now(limit);
    if (!rest) return as_read_failure(std::move(rest).error());
    joined.append(rest.value());
    auto d = decoded(std::move(t), joined);
    if (!d) return read_failure(std::move(d).error());
    return std::move(d).value();
  }
  auto d = decoded(std::move(t), head->result);
  if (!d) return read_failure(std::move(d).error());
  return std::move(d).value();
}

Result<OriginReads::Landed, WaitFailure> OriginReads::receive_now(int stop_fd) {
  if (pending_.empty()) return read_failure("nfs origin read: no READ is in flight");
  const auto [largest, deadline] = outstanding_bounds();
  auto reply = take_reply_now(std::size_t{largest} + 4096, WaitLimit{deadline, stop_fd});
  if (!reply) {
    WaitFailure f = std::move(reply).error();
    // wait_now leaves the text of a passed deadline empty, so it is put in here; a stop goes up
    // unchanged.
    if (f.why == WaitFailure::Why::Deadline) {
      f.text = fmt::format("nfs origin read: no answer after {}s",
                           std::chrono::duration_cast<std::chrono::seconds>(s_.timings.call).count());
    }
    return Err{std::move(f)};
  }
  const Taken t = reply.value();
  const Pending& p = t.read;
  if (t.status != NFS3_OK) return read_failure(fmt::format("nfs origin read: {}", nfsstat3_name(t.status)));
  if (t.got == 0) return read_failure(std::string(kEndedEarly));
  if (t.got < p.count) {
    if (t.eof) return read_failure(std::string(kEndedEarly));
    if (auto rest = send_now(*p.file, p.offset + t.got, p.count - t.got, p.dest + t.got, p.tag, stop_fd); !rest) {
      return Err{std::move(rest).error()};
    }
  }
  return Landed{p.tag, t.got};
}

awaitable<Result<std::string, std::string>> read_origin_file_exact(OriginSession& s, const Handle& fh,
                                                                   std::uint64_t offset, std::uint64_t length) {
  std::string buffer(length, '\0');
  if (length == 0) co_return buffer;
  // Declared after `buffer` so it is destroyed first: on an early return no READ is left pointing
  // into freed memory.
  OriginReads reads(s);
  const std::uint64_t end = offset + length;
  // At least 1, or a session with a read size of zero would send empty READs and never advance.
  const std::uint64_t size = std::max<std::uint32_t>(s.read_size, 1);
  std::uint64_t next = offset;
  std::uint64_t landed = 0;
  while (landed < length) {
    while (next < end && reads.in_flight() < kReadsInFlight) {
      const auto count = static_cast<std::uint32_t>(std::min(size, end - next));
      auto sent = co_await reads.send(fh, next, count, buffer.data() + (next - offset), 0);
      if (!sent) co_return Err{std::move(sent).error()};
      next += count;
    }
    // While bytes are missing some READ is in flight, as `receive` itself sends the continuation
    // of a short one.
    auto got = co_await reads.receive();
    if (!got) co_return Err{std::move(got).error()};
    landed += got->bytes;
  }
  co_return buffer;
}

}  // namespace gpuz::cache::nfs
