// The LAN registry's image store on the engine's containerd: one channel per
// lookup, the blob's size and read on one channel, every failure answered nothing.
#include "gateway/registry_v2.hpp"

#include "registry/containerd.hpp"
#include "registry/lan_switch.hpp"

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

awaitable<std::optional<StoreBlob>> containerd_open_blob(std::string digest) {
  auto channel = co_await connect_containerd();
  if (!channel) co_return std::nullopt;
  auto size = co_await content_info(*channel, digest);
  if (!size || !*size) co_return std::nullopt;
  auto stream = co_await open_content_read(*channel, std::move(digest));
  if (!stream) co_return std::nullopt;
  co_return StoreBlob{**size, pieces_of(std::move(channel).value(), std::move(stream).value())};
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
