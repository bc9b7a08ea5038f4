#include "cache/origin/nfs/read.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

namespace gpuz::cache::nfs {

OriginReads::OriginReads(OriginSession& s) : s_(s), pipe_(*s.nfs) {}

awaitable<Result<void, std::string>> OriginReads::send(const Handle& file, std::uint64_t offset, std::uint32_t count,
                                                       char* dest, std::uint64_t tag) {
  const std::string args = encode_read(file, offset, count);
  auto xid = co_await pipe_.send(kNfsProgram, 3, kNfsRead, args, {}, s_.credentials);
  if (!xid) co_return Err{fmt::format("nfs origin read: {}", xid.error())};
  pending_[xid.value()] = Pending{&file, offset, count, dest, tag, Clock::now()};
  co_return Result<void, std::string>{};
}

awaitable<Result<OriginReads::Landed, std::string>> OriginReads::receive() {
  if (pending_.empty()) co_return Err{std::string("nfs origin read: no READ is in flight")};
  Clock::time_point oldest = pending_.begin()->second.sent;
  std::uint32_t largest = 0;
  for (const auto& [xid, p] : pending_) {
    oldest = std::min(oldest, p.sent);
    largest = std::max(largest, p.count);
  }
  const auto left = std::max<Clock::duration>(oldest + s_.timings.call - Clock::now(), Clock::duration::zero());
  auto reply = co_await with_timeout(left, pipe_.receive(std::size_t{largest} + 4096));
  if (!reply) {
    co_return Err{fmt::format("nfs origin read: no answer after {}s",
                              std::chrono::duration_cast<std::chrono::seconds>(s_.timings.call).count())};
  }
  if (!reply->ok()) co_return Err{fmt::format("nfs origin read: {}", reply->error())};
  auto it = pending_.find(reply->value().xid);
  const Pending p = it->second;
  pending_.erase(it);
  ReadReplyView r;
  try {
    r = decode_read_view(reply->value().result, p.count);
  } catch (const XdrError& e) {
    co_return Err{fmt::format("nfs origin read: reply cannot be decoded: {}", e.what())};
  }
  if (r.status != NFS3_OK) co_return Err{fmt::format("nfs origin read: {}", nfsstat3_name(r.status))};
  if (r.data.empty()) co_return Err{std::string(kEndedEarly)};
  std::memcpy(p.dest, r.data.data(), r.data.size());
  const auto got = static_cast<std::uint32_t>(r.data.size());
  if (got < p.count) {
    if (r.eof) co_return Err{std::string(kEndedEarly)};
    if (auto rest = co_await send(*p.file, p.offset + got, p.count - got, p.dest + got, p.tag); !rest) {
      co_return Err{std::move(rest).error()};
    }
  }
  co_return Landed{p.tag, got};
}

awaitable<Result<std::string, std::string>> read_origin_file_exact(OriginSession& s, const Handle& fh,
                                                                   std::uint64_t offset, std::uint64_t length) {
  std::string buffer(length, '\0');
  if (length == 0) co_return buffer;
  OriginReads reads(s);
  const std::uint64_t end = offset + length;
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
    auto got = co_await reads.receive();
    if (!got) co_return Err{std::move(got).error()};
    landed += got->bytes;
  }
  co_return buffer;
}

}  // namespace gpuz::cache::nfs
