// The LAN registry as a pulling node meets it: a method, a target, the credentials,
// the manifest the stand-in store holds for every tag, and a blob's bytes, NUL
// separated. Credentials "grant:{dest}" are a registry grant signed here for
// {dest} (the caller's certificate names "peer-1"), "grant-models" one of another
// kind; anything else is sent as the authorization header itself. Only a registry
// grant for "peer-1" opens the registry. The stand-in
// records what it was asked for; a pull of an image or blob the path names, by the
// node its grant names, is served with exactly what the path asked.
#include "gateway/error.hpp"
#include "gateway/registry_v2.hpp"

#include "base/json_record.hpp"
#include "base/text/utf8.hpp"

#include "../data_token.hpp"
#include "../fuzz_input.hpp"
#include "../json_oracle.hpp"
#include "../served_headers.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include <fmt/format.h>
#include <openssl/sha.h>

namespace {

using gpuz::awaitable;
namespace gw = gpuz::gateway;
namespace net = gpuz::net;

constexpr std::string_view kSecret = "data-secret";
constexpr std::string_view kNode = "node-gw";
constexpr std::string_view kPeer = "peer-1";

struct StandInStore {
  std::string manifest;
  std::string blob;
  std::int64_t blob_size = 0;
  std::string manifest_digest;
  int calls = 0;
  // What the registry asked the store for, in order.
  std::vector<std::string> images, contents, blobs;

  // The content in pieces of seven bytes, so that collecting it is exercised.
  static gw::StorePieces pieces_of(std::string bytes) {
    auto offset = std::make_shared<std::size_t>(0);
    return [bytes = std::move(bytes), offset]() -> awaitable<gw::StorePiece> {
      if (*offset >= bytes.size()) co_return gw::StorePiece{gw::StorePiece::Kind::End, {}, {}};
      auto piece = bytes.substr(*offset, 7);
      *offset += piece.size();
      co_return gw::StorePiece{gw::StorePiece::Kind::Data, std::move(piece), {}};
    };
  }

  std::shared_ptr<const gw::RegistryStore> store() {
    auto s = std::make_shared<gw::RegistryStore>();
    s->enabled = [] { return true; };
    s->image_target = [this](std::string image) -> awaitable<std::optional<std::string>> {
      ++calls;
      images.push_back(std::move(image));
      co_return manifest_digest;
    };
    s->read_content = [this](std::string digest) -> awaitable<std::optional<gw::StorePieces>> {
      ++calls;
      contents.push_back(digest);
      if (digest != manifest_digest) co_return std::nullopt;
      co_return pieces_of(manifest);
    };
    s->open_blob = [this](std::string digest) -> awaitable<std::optional<gw::StoreBlob>> {
      ++calls;
      blobs.push_back(std::move(digest));
      co_return gw::StoreBlob{blob_size, pieces_of(blob)};
    };
    return s;
  }
};

awaitable<std::optional<std::uint64_t>> no_pressure() { co_return std::nullopt; }

std::string authorization(std::string_view credentials) {
  if (credentials.starts_with("grant:")) {
    const auto grant = gpuz::fuzz::grant_json(kNode, credentials.substr(6), gw::kRegistryGrantKind);
    return "Basic " + gpuz::fuzz::base64_padded("registry:" + gpuz::fuzz::sign_data_token(grant, kSecret));
  }
  if (credentials == "grant-models") {
    const auto grant = gpuz::fuzz::grant_json(kNode, kPeer, "models");
    return "Basic " + gpuz::fuzz::base64_padded("registry:" + gpuz::fuzz::sign_data_token(grant, kSecret));
  }
  return std::string(credentials);
}

std::string sha256_digest(std::string_view bytes) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), md);
  std::string out = "sha256:";
  for (unsigned char c : md) out += fmt::format("{:02x}", c);
  return out;
}

// A pull the registry must serve, read from the request's path by the registry's
// rules: "/v2/gpuz/{hex of a UTF-8 name}/manifests/{tag or digest}" or
// ".../blobs/{digest}", a query after it left aside.
struct Pull {
  bool blob = false;
  std::string image;      // a manifest by tag: "{name}:{tag}" as the store names it
  std::string reference;  // a manifest's tag or digest, a blob's digest
};

bool is_digest(std::string_view s) {
  return s.size() == 71 && s.starts_with("sha256:") &&
         std::all_of(s.begin() + 7, s.end(), [](unsigned char c) { return std::isxdigit(c) != 0; });
}

std::optional<Pull> pull_of(std::string_view method, std::string_view target, std::string_view credentials) {
  if ((method != "GET" && method != "HEAD") || credentials != "grant:" + std::string(kPeer)) return std::nullopt;
  std::string_view path = target.substr(0, target.find('?'));
  if (!path.starts_with("/v2/gpuz/")) return std::nullopt;
  path.remove_prefix(9);
  const auto slash = path.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view hex = path.substr(0, slash);
  if (hex.empty() || hex.size() > 510 || hex.size() % 2 != 0) return std::nullopt;
  std::string name;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    if (!std::isxdigit(static_cast<unsigned char>(hex[i])) || !std::isxdigit(static_cast<unsigned char>(hex[i + 1])))
      return std::nullopt;
    name.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  if (!gpuz::is_valid_utf8(name)) return std::nullopt;
  const std::string_view rest = path.substr(slash);
  const auto tag_char = [](unsigned char c) { return std::isalnum(c) || c == '_' || c == '.' || c == '-'; };
  if (rest.starts_with("/manifests/")) {
    const std::string_view reference = rest.substr(11);
    if (is_digest(reference)) return Pull{false, {}, std::string(reference)};
    if (reference.empty() || !std::all_of(reference.begin(), reference.end(), tag_char)) return std::nullopt;
    return Pull{false, name + ":" + std::string(reference), std::string(reference)};
  }
  if (rest.starts_with("/blobs/") && is_digest(rest.substr(7))) return Pull{true, {}, std::string(rest.substr(7))};
  return std::nullopt;
}

// The type a manifest declares, read apart from the registry: its "mediaType"
// when it is a JSON object whose member of that name (the last, where it is given
// twice) is a text, else the OCI image manifest type. A manifest the worker's
// parser refuses declares nothing.
std::string declared_type(std::string_view manifest) {
  constexpr std::string_view kOciManifest = "application/vnd.oci.image.manifest.v1+json";
  if (!gpuz::json::parse(manifest)) return std::string(kOciManifest);
  const auto tree = gpuz::fuzz::input_tree(manifest);
  GPUZ_FUZZ_CHECK(tree.has_value());
  if (!tree->is_object()) return std::string(kOciManifest);
  const auto it = tree->find("mediaType");
  if (it == tree->end() || !it->is_string()) return std::string(kOciManifest);
  return it->get<std::string>();
}

bool header_value_safe(std::string_view v) {
  return std::none_of(v.begin(), v.end(), [](unsigned char c) { return c == '\r' || c == '\n' || c == 0; });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto parts = gpuz::fuzz::split_parts(gpuz::fuzz::as_text(data, size), 5);
  StandInStore stand_in;
  stand_in.manifest = std::string(parts[3]);
  stand_in.manifest_digest = sha256_digest(stand_in.manifest);
  stand_in.blob = std::string(parts[4]);
  // The size the store reports: the blob's length, or what its first byte says.
  stand_in.blob_size = static_cast<std::int64_t>(stand_in.blob.size());
  if (!stand_in.blob.empty() && stand_in.blob[0] == '-') stand_in.blob_size = -1;
  if (!stand_in.blob.empty() && stand_in.blob[0] == '+') stand_in.blob_size += 5;

  auto ctx = std::make_shared<gw::GatewayContext>(gw::GatewayContext{
      "/nonexistent/manifest.json", std::make_shared<gw::TextCell>(std::string(kSecret)),
      std::make_shared<gw::OptionalTextCell>(std::nullopt), std::make_shared<gw::TextCell>(std::string(kNode)),
      net::HttpClient(gw::relay_client_options()), {}});
  ctx->registry_store = stand_in.store();
  ctx->allowance = no_pressure;

  net::ServerRequest request;
  request.method = std::string(parts[0]);
  request.target = std::string(parts[1]);
  const bool signed_grant = parts[2].starts_with("grant");
  if (!parts[2].empty()) request.headers.emplace_back("Authorization", authorization(parts[2]));

  auto answer = gpuz::block_on(gw::serve_registry_v2(request, ctx, std::string(kPeer)));
  // Credentials that were not signed here cannot be good: the store stays untouched.
  if (!signed_grant && stand_in.calls != 0) std::abort();
  // Nor can a signed grant of another kind, or one for any node but the caller
  // (one whose name begins or ends like the caller's included): refused as
  // unauthorised before the path is even looked at.
  if (signed_grant && parts[2] != "grant:" + std::string(kPeer) &&
      (request.method == "GET" || request.method == "HEAD")) {
    GPUZ_FUZZ_CHECK(!answer.ok() && gw::gateway_error_response(answer.error()).status == 401);
    GPUZ_FUZZ_CHECK(stand_in.calls == 0);
  }
  if (const auto pull = pull_of(parts[0], parts[1], parts[2])) {
    // The store is asked for what the path names, and nothing else.
    using Asked = std::vector<std::string>;
    if (pull->blob) {
      GPUZ_FUZZ_CHECK(stand_in.blobs == Asked{pull->reference} && stand_in.images.empty() && stand_in.contents.empty());
      GPUZ_FUZZ_CHECK(answer.ok());
    } else {
      const bool by_tag = !pull->image.empty();
      GPUZ_FUZZ_CHECK(stand_in.images == (by_tag ? Asked{pull->image} : Asked{}) && stand_in.blobs.empty());
      GPUZ_FUZZ_CHECK(stand_in.contents == Asked{by_tag ? stand_in.manifest_digest : pull->reference});
      // Served unless the digest names other content, the manifest is past the
      // limit, or its type could shape the head.
      const std::string type = declared_type(stand_in.manifest);
      const bool servable = (by_tag || pull->reference == stand_in.manifest_digest) &&
                            stand_in.manifest.size() <= gw::kRegistryManifestLimit &&
                            std::all_of(type.begin(), type.end(),
                                        [](unsigned char c) { return c == '\t' || (c >= 0x20 && c < 0x7f); });
      if (servable) {
        GPUZ_FUZZ_CHECK(answer.ok());
        const auto* digest = gpuz::fuzz::find_header(answer->headers, "docker-content-digest");
        GPUZ_FUZZ_CHECK(digest && *digest == stand_in.manifest_digest);
      }
    }
  }
  if (!answer) {
    const auto refusal = gw::gateway_error_response(answer.error());
    if (refusal.status != 401 && refusal.status != 404 && refusal.status != 405) std::abort();
    if (refusal.status == 405 && (request.method == "GET" || request.method == "HEAD")) std::abort();
    return 0;
  }
  if (request.method != "GET" && request.method != "HEAD") std::abort();
  const bool head = request.method == "HEAD";
  for (const auto& [name, value] : answer->headers)
    if (!header_value_safe(name) || !header_value_safe(value)) std::abort();
  if (answer->sized_body) {
    if (head) std::abort();
    // A blob: the length the store reported (none below zero), then the store's
    // bytes unchanged and in order.
    const auto* length = gpuz::fuzz::find_header(answer->headers, "content-length");
    const std::uint64_t reported = stand_in.blob_size < 0 ? 0 : static_cast<std::uint64_t>(stand_in.blob_size);
    if (!length || *length != std::to_string(reported) || answer->sized_length != reported) std::abort();
    std::string relayed;
    for (int i = 0; i < 100000; ++i) {
      auto piece = gpuz::block_on(answer->sized_body());
      if (!piece) std::abort();  // the stand-in never fails midway
      if (!*piece) break;
      relayed += **piece;
    }
    if (relayed != stand_in.blob) std::abort();
  } else if (const auto* digest = gpuz::fuzz::find_header(answer->headers, "docker-content-digest");
             digest && *digest == stand_in.manifest_digest) {
    // A manifest: its own bytes, its own length and the type it declares.
    const auto* length = gpuz::fuzz::find_header(answer->headers, "content-length");
    if (!length || *length != std::to_string(stand_in.manifest.size())) std::abort();
    if (!head && answer->body != stand_in.manifest) std::abort();
    if (head && !answer->body.empty()) std::abort();
    const auto* type = gpuz::fuzz::find_header(answer->headers, "content-type");
    if (!type || *type != declared_type(stand_in.manifest)) {
      std::fprintf(stderr, "oracle failed: the manifest declares %s, it was served as %s\n",
                   declared_type(stand_in.manifest).c_str(), type ? type->c_str() : "nothing");
      std::abort();
    }
  }
  return 0;
}
