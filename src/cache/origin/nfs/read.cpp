#include "cache/origin/nfs/read.hpp"

#include <fmt/format.h>

namespace gpuz::cache::nfs {

awaitable<Result<std::string, std::string>> read_origin_file_exact(OriginSession& s, const Handle& fh,
                                                                   std::uint64_t offset, std::uint64_t length) {
  std::string buffer;
  buffer.reserve(length);
  std::uint64_t position = offset;
  const std::uint64_t end = offset + length;
  while (position < end) {
    const auto count = static_cast<std::uint32_t>(std::min<std::uint64_t>(s.read_size, end - position));
    auto r = co_await nfs_read(s, fh, position, count);
    if (!r) co_return Err{std::move(r).error()};
    if (r->status != NFS3_OK) co_return Err{fmt::format("nfs origin read: {}", nfsstat3_name(r->status))};
    if (r->data.empty()) co_return Err{std::string(kEndedEarly)};
    buffer.append(r->data);
    position += r->data.size();
    if (r->eof && position < end) co_return Err{std::string(kEndedEarly)};
  }
  co_return buffer;
}

}  // namespace gpuz::cache::nfs
