// The small records engine image staging leaves on the node: the engine's
// per-registry certificates (so that it pulls from a peer's LAN registry over
// mutual TLS with this node's identity) and image aliases (the immutable id under
// which an image pulled from a LAN registry lives, for references the engine
// cannot resolve itself, such as a digest tagged locally under another name).
// None of them ever fails a staging on its own.
#pragma once

#include "base/json_record.hpp"
#include "base/result.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace gpuz::fetch {

// "GPUZ_DOCKER_CERTS_DIR" when set and not empty, else "/etc/docker/certs.d".
std::filesystem::path docker_certs_base();

// Writes the bytes whole into a fresh temporary sibling ".{name}.{pid}.{seq}.tmp"
// and renames it over the target, so a reader sees the old or the new content. A
// private file's temporary is created 0600 before any byte is written; a failed
// step removes the temporary. Failures: "certificate path has no parent",
// "create certs.d: {}", "write certs.d: {}", "chmod client key: {}",
// "publish certs.d: {}".
Result<void, std::string> write_file_atomically(const std::filesystem::path& target, std::string_view bytes,
                                                bool private_file);

// The node identity's CA, certificate chain and key as the engine's
// "ca.crt", "client.cert" and "client.key" (owner-only) of one registry address
// under `base`; the first failure is returned.
Result<void, std::string> install_registry_certificates(const std::filesystem::path& base,
                                                        std::string_view registry_address, std::string_view ca_pem,
                                                        std::string_view cert_pem, std::string_view key_pem);

struct ImageAlias {
  std::string canonical;  // the reference as the caller wrote it
  std::string image_id;   // the engine's immutable id of the image
};

// <runtime dir>/"image-aliases"/<sha256 hex of the canonical reference>".json".
std::filesystem::path image_alias_path(const std::filesystem::path& runtime_dir, std::string_view canonical);

// The record: both keys required, a repeated key refused, unknown keys skipped.
json::ReadResult<ImageAlias> read_image_alias_text(std::string_view text);

// The alias recorded for `canonical`: none when the file is missing, unreadable,
// not a record, or names another reference.
std::optional<ImageAlias> read_image_alias(const std::filesystem::path& runtime_dir, std::string_view canonical);

// Compact JSON in key order through "{hex}.tmp" and a rename. Failures:
// "alias path has no parent", "create image alias dir: {}",
// "encode image alias: {}", "write image alias: {}", "publish image alias: {}".
Result<void, std::string> write_image_alias(const std::filesystem::path& runtime_dir, const ImageAlias& alias);

}  // namespace gpuz::fetch
