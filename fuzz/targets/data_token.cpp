// The data token both data listeners check (bearer on the model-transfer listener,
// Basic "registry:{token}" on the gateway's registry): a token sent as is, and a
// grant text signed here so that the grant reader behind the signature is reached.
// A grant the check gives holds what its JSON says in every field. Input: grant
// JSON, node id, raw token, clock (epoch ms in decimal), NUL separated.
#include "fetch/peer/grant.hpp"
#include "gateway/credentials.hpp"
#include "gateway/registry_v2.hpp"

#include "base/text/utf8.hpp"

#include "../data_token.hpp"
#include "../fuzz_input.hpp"
#include "../json_oracle.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

constexpr std::string_view kSecret = "transfer-secret";

std::uint64_t decimal(std::string_view text) {
  std::uint64_t v = 0;
  for (char c : text.substr(0, 19))
    if (c >= '0' && c <= '9') v = v * 10 + static_cast<std::uint64_t>(c - '0');
  return v;
}

bool is_blank(std::string_view s) { return s.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos; }

namespace oracle = gpuz::fuzz;

// The grant under the keys of its JSON, read straight from its fields.
oracle::Tree seen(const gpuz::fetch::TransferGrant& g) {
  return oracle::Tree{{"sourceNodeId", g.sourceNodeId},       {"destNodeId", g.destNodeId},
                      {"kind", g.kind},                       {"hfRepo", oracle::or_null(g.hfRepo)},
                      {"revision", oracle::or_null(g.revision)}, {"expiresAt", g.expiresAt}};
}

const oracle::Shape& grant_shape() {
  static const auto shape =
      oracle::record_shape({"sourceNodeId", "destNodeId", "kind", oracle::optional_member("hfRepo"),
                            oracle::optional_member("revision"), "expiresAt"});
  return shape;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using gpuz::fetch::verify_data_token;
  const auto parts = gpuz::fuzz::split_parts(gpuz::fuzz::as_text(data, size), 4);
  const std::string_view node = parts[1];
  const std::string_view raw = parts[2];
  const std::uint64_t now = parts[3].empty() ? gpuz::epoch_millis_now() : decimal(parts[3]);

  // A token sent as is passes only with the signature of its own payload text.
  if (verify_data_token(raw, kSecret, node, now)) {
    const auto dot = raw.find('.');
    if (dot == std::string_view::npos || raw.substr(dot + 1) != gpuz::fuzz::token_signature(raw.substr(0, dot), kSecret))
      std::abort();
  }

  const std::string token = gpuz::fuzz::sign_data_token(parts[0], kSecret);
  auto grant = verify_data_token(token, kSecret, node, now);
  if (grant) {
    // What the listeners then rely on: this node is the source, someone is the
    // destination, and the grant has not expired.
    if (grant->sourceNodeId != node || is_blank(grant->destNodeId) || !(now < grant->expiresAt)) std::abort();
    // Every field, the repository and revision that decide what is served among
    // them, is what the grant's JSON gives it.
    const auto input = oracle::input_tree(parts[0]);
    GPUZ_FUZZ_CHECK(input.has_value());
    oracle::check_read(*input, seen(*grant), grant_shape());
    // Signed just the same, a grant without one of its required keys opens nothing.
    oracle::check_required_refused(*input, grant_shape(), [&](std::string_view t) {
      return verify_data_token(gpuz::fuzz::sign_data_token(t, kSecret), kSecret, node, now).has_value();
    });
    // Another secret, or any byte of the signature changed, and the token fails.
    if (verify_data_token(token, "other-secret", node, now)) std::abort();
    std::string tampered = token;
    tampered.back() = tampered.back() == 'A' ? 'B' : 'A';
    if (verify_data_token(tampered, kSecret, node, now)) std::abort();
    // The token ends with its MAC: a byte after it, or one fewer, and it fails.
    static const std::string kAfter[] = {"A", "AA", "AAAA", "=", "==", ".", " ", "\n", "\r\n", std::string(1, '\0')};
    for (const auto& after : kAfter) {
      if (verify_data_token(token + after, kSecret, node, now)) {
        std::fprintf(stderr, "oracle failed: a token with bytes after its MAC was taken\n");
        std::abort();
      }
    }
    GPUZ_FUZZ_CHECK(!verify_data_token(token.substr(0, token.size() - 1), kSecret, node, now));
  }

  // A grant the controller signs for this node opens it: nothing valid is refused.
  if (!node.empty() && gpuz::is_valid_utf8(node)) {
    const std::string good = gpuz::fuzz::sign_data_token(
        gpuz::fuzz::grant_json(node, "node-dst", "models", "org/name", "0123456789abcdef0123456789abcdef01234567"),
        kSecret);
    const auto opened = verify_data_token(good, kSecret, node, gpuz::epoch_millis_now());
    GPUZ_FUZZ_CHECK(opened && opened->sourceNodeId == node && opened->destNodeId == "node-dst" &&
                    opened->kind == "models" && opened->hfRepo == "org/name");
  }

  // Both listeners hand the token text to the check unchanged.
  const gpuz::net::HeaderList bearer = {{"authorization", "Bearer " + token}};
  if (gpuz::gateway::bearer_token(bearer) != std::optional<std::string>(token)) std::abort();
  gpuz::net::ServerRequest basic;
  basic.headers = {{"Authorization", "Basic " + gpuz::fuzz::base64_padded("registry:" + token)}};
  if (gpuz::gateway::registry_grant_text(basic) != std::optional<std::string>(token)) std::abort();
  return 0;
}
