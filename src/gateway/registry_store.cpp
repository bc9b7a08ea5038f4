// The LAN registry's image store on the engine's containerd: one channel per
// lookup, the blob's size and read on one channel, every failure answered nothing.
#include "gateway/registry_v2.hpp"

#include "registry/containerd.hpp"
#include "registry/lan_switch.hpp"

#include <algorithm>
#include <deque>

namespace gpuz::gateway {

namespace {

// The steps of a content read; the channel lives as long as the stream reads on it.
StorePieces pieces_of(ContainerdChannel channel, ContentStream stream) {
  struct Read {
    ContainerdChannel channel;
    ContentStream stream;
  };
  auto read = std::make_shared<Read>(Read{std::move(channel), std::move(stream)});
  return [read]() -> awaitable<StorePiece> {
    ContentPiece piece = co_await read->stream.next();
    StorePiece out;
    switch (piece.kind) {
      case ContentPiece::Kind::Data:
        out.kind = StorePiece::Kind::Data;
        out.data = std::move(piece.data);
        break;
      case ContentPiece::Kind::End:
        out.kind = StorePiece::Kind::End;
        break;
      case ContentPiece::Kind::Status:
        out.kind = StorePiece::Kind::Status;
        out.status = std::move(piece.status);
        break;
    }
    co_return out;
  };
}

awaitable<std::optional<std::string>> containerd_image_target(std::string image_name) {
  auto channel = co_await connect_containerd();
  if (!channel) co_return std::nullopt;
  auto image = co_await get_image(*channel, std::move(image_name));
  if (!image || !*image || !(*image)->target_digest || (*image)->target_digest->empty()) co_return std::nullopt;
  co_return *(*image)->target_digest;
}

awaitable<std::optional<StorePieces>> containerd_read_content(std::string digest) {
  auto channel = co_await connect_containerd();
  if (!channel) co_return std::nullopt;
  auto stream = co_await open_content_read(*channel, std::move(digest));
  if (!stream) co_return std::nullopt;
  co_return pieces_of(std::move(channel).value(), std::move(stream).value());
}

// A large blob is read as consecutive ranges, several of them requested at once on
// the blob's channel: containerd streams each Read call on its own at a pace set by
// its own hand-offs, so one call alone leaves the pull waiting on it, while calls
// side by side keep bytes coming. The ranges in flight bound what is held here.
constexpr std::int64_t kBlobRangeBytes = 4 << 20;
constexpr std::size_t kBlobRangesInFlight = 4;

StorePiece store_piece_of(ContentPiece piece) {
  StorePiece out;
  switch (piece.kind) {
    case ContentPiece::Kind::Data:
      out.kind = StorePiece::Kind::Data;
      out.data = std::move(piece.data);
      break;
    case ContentPiece::Kind::End:
      out.kind = StorePiece::Kind::End;
      break;
    case ContentPiece::Kind::Status:
      out.kind = StorePiece::Kind::Status;
      out.status = std::move(piece.status);
      break;
  }
  return out;
}

// The pieces of a blob of `size` bytes whose first range is open, in order.
StorePieces ranged_pieces_of(ContainerdChannel channel, ContentStream first, std::string digest, std::int64_t size) {
  struct Read {
    ContainerdChannel channel;
    std::string digest;
    std::int64_t size = 0;
    std::int64_t next_offset = 0;  // where the next range to request starts
    std::deque<ContentStream> ranges;  // requested and not yet read to their end
    bool failed = false;
  };
  auto read = std::make_shared<Read>(Read{std::move(channel), std::move(digest), size, std::min(size, kBlobRangeBytes),
                                          {}, false});
  read->ranges.push_back(std::move(first));
  return [read]() -> awaitable<StorePiece> {
    for (;;) {
      if (read->failed) co_return StorePiece{StorePiece::Kind::Status, {}, "content read failed"};
      while (read->ranges.size() < kBlobRangesInFlight && read->next_offset < read->size) {
        const std::int64_t length = std::min(kBlobRangeBytes, read->size - read->next_offset);
        auto started = co_await start_content_range(read->channel, read->digest, read->next_offset, length);
        if (!started) {
          read->failed = true;
          co_return StorePiece{StorePiece::Kind::Status, {}, std::move(started).error()};
        }
        read->ranges.push_back(std::move(started).value());
        read->next_offset += length;
      }
      if (read->ranges.empty()) co_return StorePiece{StorePiece::Kind::End, {}, {}};
      ContentPiece piece = co_await read->ranges.front().next();
      if (piece.kind == ContentPiece::Kind::End) {
        read->ranges.pop_front();
        continue;
      }
      if (piece.kind == ContentPiece::Kind::Status) {
        read->failed = true;
        read->ranges.clear();  // the other reads are cancelled with it
      }
      co_return store_piece_of(std::move(piece));
    }
  };
}

awaitable<std::optional<StoreBlob>> containerd_open_blob(std::string digest) {
  auto channel = co_await connect_containerd();
  if (!channel) co_return std::nullopt;
  auto size = co_await content_info(*channel, digest);
  if (!size || !*size) co_return std::nullopt;
  if (**size <= kBlobRangeBytes) {
    auto stream = co_await open_content_read(*channel, std::move(digest));
    if (!stream) co_return std::nullopt;
    co_return StoreBlob{**size, pieces_of(std::move(channel).value(), std::move(stream).value())};
  }
  auto first = co_await open_content_range(*channel, digest, 0, kBlobRangeBytes);
  if (!first) co_return std::nullopt;
  co_return StoreBlob{**size, ranged_pieces_of(std::move(channel).value(), std::move(first).value(),
                                               std::move(digest), **size)};
}

}  // namespace

std::shared_ptr<const RegistryStore> containerd_registry_store() {
  auto store = std::make_shared<RegistryStore>();
  store->enabled = [] { return lan_registry_enabled(); };
  store->image_target = containerd_image_target;
  store->read_content = containerd_read_content;
  store->open_blob = containerd_open_blob;
  return store;
}

}  // namespace gpuz::gateway
