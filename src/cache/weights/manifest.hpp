// The weights manifest: the exact content of one model snapshot (every file's
// relative path, SHA-256 and size, their total and a root hash binding the list),
// its JSON form, its consistency rule, the relative-path check every subsystem
// applies to paths taken from manifests, plans and payloads, and the error shared
// with weights verification (weights/verify.hpp).
#pragma once

#include "base/json_record.hpp"
#include "base/result.hpp"

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace gpuz::cache::weights {

struct ManifestFile {
  std::string path;
  std::string sha256;
  std::uint64_t size = 0;
  bool operator==(const ManifestFile&) const = default;
};

struct WeightsManifest {
  std::uint32_t version = 1;
  std::vector<ManifestFile> files;
  std::uint64_t total_size = 0;
  std::string root_sha256;
  bool operator==(const WeightsManifest&) const = default;
};

// Why a manifest check or a verification failed; `text()` is what the operator reads.
class WeightsError {
 public:
  enum class Kind { InvalidInput, Refused, Mismatch, Io, MarkerEncode, OperationEnded, Cancelled, TaskFailed };

  static WeightsError invalid_input(std::string m) { return {Kind::InvalidInput, std::move(m)}; }
  static WeightsError refused(std::string m) { return {Kind::Refused, std::move(m)}; }
  static WeightsError mismatch(std::string m) { return {Kind::Mismatch, std::move(m)}; }
  static WeightsError marker_encode(std::string m) { return {Kind::MarkerEncode, std::move(m)}; }
  static WeightsError operation_ended(std::string m) { return {Kind::OperationEnded, std::move(m)}; }
  static WeightsError cancelled() { return {Kind::Cancelled, {}}; }
  static WeightsError task_failed(std::string m) { return {Kind::TaskFailed, std::move(m)}; }

  Kind kind() const { return kind_; }
  const std::error_code& os_error() const { return os_; }
  std::string text() const;

  friend WeightsError io_error_with_context(std::string context, std::error_code ec);

 private:
  WeightsError(Kind k, std::string m, std::error_code ec = {}) : kind_(k), message_(std::move(m)), os_(ec) {}
  Kind kind_;
  std::string message_;  // the message, or the context of an I/O error
  std::error_code os_;
};

// An I/O failure shown as "{context}: {system error}".
WeightsError io_error_with_context(std::string context, std::error_code ec);

inline constexpr std::string_view kCancelledText = "Model transfer cancelled by the operator";
inline constexpr std::string_view kManifestPathLabel = "weights manifest file path";

// The root hash: entries ordered by path bytes (stable), each contributing
// "{path}\n{sha256}\n{size}\n"; the SHA-256 of that text in lower-case hex.
std::string manifest_root_sha256(const std::vector<ManifestFile>& files);

// Sizes add up to `total_size` without overflow and the root hash matches exactly.
bool manifest_is_consistent(const WeightsManifest& m);

// Sizes a manifest may carry: every one must stay exact as a JSON number read as a
// double on the controller's side.
inline constexpr std::uint64_t kManifestSizeLimit = std::uint64_t{1} << 53;
// The most files one snapshot's manifest may list. Whatever stands for a manifest
// on disk (the verification marker, a private model's record) is read only within
// it, so whatever writes one refuses a longer list rather than publish a record the
// node would not read back.
inline constexpr std::size_t kManifestMaxFiles = 100000;
// "{count} files exceed the limit of 100000 files per model": what a refusal of a
// folder or a manifest past that limit says, whoever refuses it.
std::string manifest_file_limit_text(std::uint64_t count);
// A SHA-256 digest as manifests write it: 64 lower-case hex digits.
bool is_sha256_digest(std::string_view s);

// Refuses the empty text, a leading "/", a "\" or NUL anywhere, and an empty, "."
// or ".." component: "invalid {label}: expected a canonical relative path".
Result<void, std::string> validate_relative_path(std::string_view path, std::string_view label);

// Every `path` in list order; the first refusal as `InvalidInput`.
Result<void, WeightsError> validate_manifest_paths(const std::vector<ManifestFile>& files);

// The directory joined with the checked manifest path.
Result<std::filesystem::path, WeightsError> resolve_manifest_file(const std::filesystem::path& dir,
                                                                  std::string_view path);

// Keys in the order version, files (path, sha256, size), total_size, root_sha256.
json::Value weights_manifest_to_value(const WeightsManifest& m);

// Every key required ("missing field `x`"), a repeated key refused ("duplicate
// field `x`"), unknown keys skipped, numbers only as integers of the field's range.
json::ReadResult<WeightsManifest> read_weights_manifest(const json::Node& n);
json::ReadResult<WeightsManifest> weights_manifest_from_value(const json::Value& v);

}  // namespace gpuz::cache::weights
