// The LAN image registry: the read-only part of the container registry API (v2)
// that the data gateway answers under "/v2/", so that other nodes pull the engine
// images this node already holds instead of fetching them upstream. Images are read
// straight out of the engine's image store (containerd, namespace "moby"): image
// records give a tag's manifest digest, the content store the bytes of manifests
// and layers. Nothing is copied or cached here.
//
// A caller authenticates with Basic credentials "registry:{grant}", where the grant
// is a transfer grant of kind "registry" issued to the node its client certificate
// names. Every failure after the credentials were accepted is answered 404, so a
// pulling node sees the image as absent and falls back to the upstream registry.
#pragma once

#include "base/result.hpp"
#include "base/runtime.hpp"
#include "gateway/error.hpp"
#include "gateway/relay.hpp"
#include "net/server/http_serve.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace gpuz::gateway {

// A manifest larger than this is not served (one of exactly this size is).
inline constexpr std::uint64_t kRegistryManifestLimit = 4194304;
inline constexpr std::string_view kDefaultManifestMediaType = "application/vnd.oci.image.manifest.v1+json";
inline constexpr std::string_view kRegistryGrantKind = "registry";

// One step of a content being read from the image store.
struct StorePiece {
  enum class Kind { Data, End, Status };
  Kind kind = Kind::End;
  std::string data;
  std::string status;  // why the content failed midway (Status)
};

// The steps of one content read; holding it keeps the read (and its channel) open,
// dropping it cancels the read.
using StorePieces = std::function<awaitable<StorePiece>()>;

// A blob as the store describes it (its size, a negative one as reported) and its
// read, opened on the same channel.
struct StoreBlob {
  std::int64_t size = 0;
  StorePieces pieces;
};

// Where the registry reads images from, and its switch. Every call answers nothing
// on any failure (no store, a refused call, an unknown image or content): the
// registry turns all of them into the same 404.
struct RegistryStore {
  // Whether the registry serves at all; read once per request.
  std::function<bool()> enabled;
  // The target digest of the image record "{repository}:{tag}": nothing when there
  // is no such record, no target or an empty digest.
  std::function<awaitable<std::optional<std::string>>(std::string image_name)> image_target;
  // The whole content of a digest, from its start.
  std::function<awaitable<std::optional<StorePieces>>(std::string digest)> read_content;
  // A blob's size and read.
  std::function<awaitable<std::optional<StoreBlob>>(std::string digest)> open_blob;
};

// The engine's containerd (namespace "moby") and the controller's switch.
std::shared_ptr<const RegistryStore> containerd_registry_store();

// "gpuz/" and 2..510 hexadecimal digits (an even number, either case), each pair a
// byte: the repository name those bytes spell as containerd stores it, when they
// are UTF-8. Nothing for any other name.
std::optional<std::string> decode_lan_repository(std::string_view name);

// "sha256:" and exactly 64 hexadecimal digits, either case.
bool is_registry_digest(std::string_view text);

struct RegistryRoute {
  enum class Kind { VersionCheck, Manifest, Blob };
  Kind kind = Kind::VersionCheck;
  std::string name;       // the repository name as requested (still encoded)
  std::string reference;  // a manifest's tag or digest, a blob's digest
};
// The route of a request path (query removed): exactly "/v2/"; "/v2/{name}/manifests/
// {reference}" split at the last "/manifests/"; otherwise "/v2/{name}/blobs/{digest}"
// split at the last "/blobs/"; both parts non-empty. Nothing for anything else.
std::optional<RegistryRoute> parse_registry_route(std::string_view path);

// The grant text of the first "authorization" header when it reads exactly "Basic "
// and canonical base64 of UTF-8 "registry:{grant}" with a non-empty grant; nothing
// otherwise.
std::optional<std::string> registry_grant_text(const net::ServerRequest& request);

// The media type a manifest declares: the text of a top-level "mediaType" member of
// a JSON object (unchanged, also when empty), else the OCI manifest type.
std::string manifest_media_type(std::string_view manifest);

// The answer to one "/v2/" request, or the refusal: 404 (switched off, no route, and
// every failure after routing), 405 (not GET or HEAD, before any credential check),
// 401 with the challenge (credentials or grant refused). Logs nothing.
awaitable<Result<GatewayResponse, GatewayError>> serve_registry_v2(const net::ServerRequest& request,
                                                                   std::shared_ptr<const GatewayContext> ctx,
                                                                   std::optional<std::string> peer_node_id);

}  // namespace gpuz::gateway
