#include "gateway/registry_v2.hpp"

#include "base/clock.hpp"
#include "base/json_record.hpp"
#include "base/text/base64.hpp"
#include "base/text/utf8.hpp"
#include "fetch/peer/grant.hpp"
#include "node/manifest.hpp"


namespace gpuz::gateway {

namespace {

constexpr std::string_view kLanRepositoryPrefix = "gpuz/";
constexpr std::size_t kLanRepositoryMaxDigits = 510;
constexpr std::string_view kDigestPrefix = "sha256:";
constexpr std::string_view kManifestsSegment = "/manifests/";
constexpr std::string_view kBlobsSegment = "/blobs/";

int registry_hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Visible ASCII and tabs: what an "authorization" value may hold.
bool registry_visible_ascii(std::string_view v) {
  for (char c : v) {
    const auto u = static_cast<unsigned char>(c);
    if (!(u == '\t' || (u >= 0x20 && u <= 0x7e))) return false;
  }
  return true;
}

// What can go into a response header as it is: visible ASCII, blanks and tabs. A
// stored media type or digest holding anything else (a line break above all) would
// let the store's data shape the response.
bool header_value_ok(std::string_view v) { return registry_visible_ascii(v); }

GatewayError registry_not_found() { return GatewayError{GatewayError::NoEngineRoute{}}; }
GatewayError registry_auth_required() { return GatewayError{GatewayError::RegistryAuthRequired{}}; }

const RegistryStore& store_of(const GatewayContext& ctx) {
  if (ctx.registry_store) return *ctx.registry_store;
  static const std::shared_ptr<const RegistryStore> process_store = containerd_registry_store();
  return *process_store;
}

// The manifest's bytes, at most the manifest limit; nothing when the read fails,
// a step fails or the manifest is larger.
awaitable<std::optional<std::string>> collect_manifest(StorePieces pieces) {
  std::string bytes;
  for (;;) {
    StorePiece piece = co_await pieces();
    if (piece.kind == StorePiece::Kind::End) co_return bytes;
    if (piece.kind == StorePiece::Kind::Status) co_return std::nullopt;
    if (bytes.size() + piece.data.size() > kRegistryManifestLimit) co_return std::nullopt;
    bytes += piece.data;
  }
}

// The cap of the blob bodies in MiB/s: the manifest's `peerServe.aggregateMiBps`,
// 0 (no cap of its own) when the manifest cannot be read. Blocking.
std::uint32_t registry_blob_cap(const std::filesystem::path& manifest_path) {
  auto manifest = load_node_manifest(manifest_path);
  return manifest ? manifest->peerServe.aggregateMiBps : 0;
}

// The paced body of one blob: each piece the store sends waits for its slot on the
// gateway's pacing slot and then goes out unchanged.
SizedBodySource paced_blob_body(StorePieces pieces, std::shared_ptr<const GatewayContext> ctx, std::uint32_t cap) {
  auto held = std::make_shared<StorePieces>(std::move(pieces));
  return [held, ctx = std::move(ctx), cap]() -> awaitable<Result<std::optional<std::string>, std::string>> {
    StorePiece piece = co_await (*held)();
    if (piece.kind == StorePiece::Kind::End) co_return std::optional<std::string>();
    if (piece.kind == StorePiece::Kind::Status) co_return Err{std::move(piece.status)};
    if (ctx->pacing_slot) {
      const AllowanceSource& allowance = ctx->allowance;
      if (allowance) {
        co_await pace_served_chunk(*ctx->pacing_slot, piece.data.size(), cap, allowance);
      } else {
        static const AllowanceSource process_allowance = process_transfer_allowance();
        co_await pace_served_chunk(*ctx->pacing_slot, piece.data.size(), cap, process_allowance);
      }
    }
    co_return std::optional<std::string>(std::move(piece.data));
  };
}

awaitable<Result<GatewayResponse, GatewayError>> serve_manifest(const RegistryStore& store, bool head,
                                                                 std::string repository, std::string reference) {
  std::string digest;
  if (reference.starts_with(kDigestPrefix)) {
    if (!is_registry_digest(reference)) co_return Err{registry_not_found()};
    digest = std::move(reference);
  } else {
    auto target = co_await store.image_target(repository + ":" + reference);
    if (!target || target->empty()) co_return Err{registry_not_found()};
    digest = std::move(*target);
  }
  auto pieces = co_await store.read_content(digest);
  if (!pieces) co_return Err{registry_not_found()};
  auto bytes = co_await collect_manifest(std::move(*pieces));
  if (!bytes) co_return Err{registry_not_found()};
  auto read_type = [&bytes] { return manifest_media_type(*bytes); };
  auto media_type = co_await blocking(std::move(read_type));
  if (!header_value_ok(media_type) || !header_value_ok(digest)) co_return Err{registry_not_found()};

  GatewayResponse r;
  r.headers.emplace_back("content-type", std::move(media_type));
  r.headers.emplace_back("content-length", std::to_string(bytes->size()));
  r.headers.emplace_back("docker-content-digest", std::move(digest));
  if (!head) r.body = std::move(*bytes);
  co_return r;
}

awaitable<Result<GatewayResponse, GatewayError>> serve_blob(const RegistryStore& store, bool head,
                                                            std::string digest,
                                                            std::shared_ptr<const GatewayContext> ctx) {
  if (!is_registry_digest(digest)) co_return Err{registry_not_found()};
  auto blob = co_await store.open_blob(digest);
  if (!blob) co_return Err{registry_not_found()};
  const std::uint64_t size = blob->size < 0 ? 0 : static_cast<std::uint64_t>(blob->size);

  GatewayResponse r;
  r.headers.emplace_back("content-length", std::to_string(size));
  r.headers.emplace_back("content-type", "application/octet-stream");
  r.headers.emplace_back("docker-content-digest", digest);
  if (head) co_return r;  // the read is dropped unread with `blob`

  // Named before it is awaited: a temporary in the awaited expression would be
  // destroyed twice by this compiler's coroutines.
  auto read_cap = [manifest_path = ctx->manifest_path] { return registry_blob_cap(manifest_path); };
  const std::uint32_t cap = co_await blocking(std::move(read_cap));
  r.sized_length = size;
  r.sized_body = paced_blob_body(std::move(blob->pieces), std::move(ctx), cap);
  co_return r;
}

}  // namespace

std::optional<std::string> decode_lan_repository(std::string_view name) {
  if (!name.starts_with(kLanRepositoryPrefix)) return std::nullopt;
  name.remove_prefix(kLanRepositoryPrefix.size());
  if (name.empty() || name.size() > kLanRepositoryMaxDigits || name.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(name.size() / 2);
  for (std::size_t i = 0; i < name.size(); i += 2) {
    const int hi = registry_hex_digit(name[i]);
    const int lo = registry_hex_digit(name[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  if (!is_valid_utf8(out)) return std::nullopt;
  return out;
}

bool is_registry_digest(std::string_view text) {
  if (text.size() != kDigestPrefix.size() + 64 || !text.starts_with(kDigestPrefix)) return false;
  for (char c : text.substr(kDigestPrefix.size()))
    if (registry_hex_digit(c) < 0) return false;
  return true;
}

std::optional<RegistryRoute> parse_registry_route(std::string_view path) {
  constexpr std::string_view kPrefix = "/v2/";
  if (!path.starts_with(kPrefix)) return std::nullopt;
  if (path == kPrefix) return RegistryRoute{RegistryRoute::Kind::VersionCheck, {}, {}};
  const std::string_view rest = path.substr(kPrefix.size());
  auto split = [rest](std::string_view segment, RegistryRoute::Kind kind) -> std::optional<RegistryRoute> {
    const auto at = rest.rfind(segment);
    const auto name = rest.substr(0, at);
    const auto reference = rest.substr(at + segment.size());
    if (name.empty() || reference.empty()) return std::nullopt;
    return RegistryRoute{kind, std::string(name), std::string(reference)};
  };
  // A path naming both segments is a manifest route, even when it fails as one.
  if (rest.find(kManifestsSegment) != std::string_view::npos)
    return split(kManifestsSegment, RegistryRoute::Kind::Manifest);
  if (rest.find(kBlobsSegment) != std::string_view::npos) return split(kBlobsSegment, RegistryRoute::Kind::Blob);
  return std::nullopt;
}

std::optional<std::string> registry_grant_text(const net::ServerRequest& request) {
  const std::string* value = request.header("authorization");
  if (!value || !registry_visible_ascii(*value)) return std::nullopt;
  constexpr std::string_view kScheme = "Basic ";
  if (!std::string_view(*value).starts_with(kScheme)) return std::nullopt;
  auto decoded = decode_base64_canonical(std::string_view(*value).substr(kScheme.size()));
  if (!decoded || !is_valid_utf8(*decoded)) return std::nullopt;
  const auto colon = decoded->find(':');
  if (colon == std::string::npos) return std::nullopt;
  if (std::string_view(*decoded).substr(0, colon) != kRegistryGrantKind) return std::nullopt;
  std::string grant = decoded->substr(colon + 1);
  if (grant.empty()) return std::nullopt;
  return grant;
}

std::string manifest_media_type(std::string_view manifest) {
  auto parsed = json::parse(manifest);
  if (parsed && parsed->is_object()) {
    auto it = parsed->find("mediaType");
    if (it != parsed->end() && it->is_string()) return it->get<std::string>();
  }
  return std::string(kDefaultManifestMediaType);
}

awaitable<Result<GatewayResponse, GatewayError>> serve_registry_v2(const net::ServerRequest& request,
                                                                   std::shared_ptr<const GatewayContext> ctx,
                                                                   std::optional<std::string> peer_node_id) {
  const RegistryStore& store = store_of(*ctx);
  if (!store.enabled || !store.enabled()) co_return Err{registry_not_found()};
  if (request.method != "GET" && request.method != "HEAD")
    co_return Err{GatewayError{GatewayError::MethodNotAllowed{}}};

  auto grant_text = registry_grant_text(request);
  if (!grant_text) co_return Err{registry_auth_required()};
  auto grant = fetch::verify_data_token(*grant_text, *ctx->data_token->load(), *ctx->source_node_id->load(),
                                          epoch_millis_now());
  if (!grant || grant->kind != kRegistryGrantKind) co_return Err{registry_auth_required()};
  if (!peer_node_id || grant->destNodeId != *peer_node_id) co_return Err{registry_auth_required()};

  const std::string pq = request_path_and_query(request.target);
  const std::string_view path = std::string_view(pq).substr(0, pq.find('?'));
  auto route = parse_registry_route(path);
  if (!route) co_return Err{registry_not_found()};
  if (route->kind == RegistryRoute::Kind::VersionCheck) {
    GatewayResponse r;
    r.headers.emplace_back("docker-distribution-api-version", "registry/2.0");
    co_return r;
  }
  auto repository = decode_lan_repository(route->name);
  if (!repository) co_return Err{registry_not_found()};
  const bool head = request.method == "HEAD";
  if (route->kind == RegistryRoute::Kind::Manifest)
    co_return co_await serve_manifest(store, head, std::move(*repository), std::move(route->reference));
  // Blobs are looked up by digest alone, whatever repository names them.
  co_return co_await serve_blob(store, head, std::move(route->reference), std::move(ctx));
}

}  // namespace gpuz::gateway
