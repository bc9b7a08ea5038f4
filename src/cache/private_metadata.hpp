// ".gpuz-private.json": the record that makes a private model's repository whole.
// It binds the repository's handle ("gpuz/" and a slug), the weights manifest of
// its only snapshot (whose root hash is the revision) and a few architecture
// numbers. A private repository whose record is missing, unreadable or incoherent
// counts as absent.
#pragma once

#include "base/json_record.hpp"
#include "base/result.hpp"
#include "cache/weights/manifest.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace gpuz::cache {

inline constexpr std::string_view kPrivateMetadataFile = ".gpuz-private.json";
inline constexpr std::uint64_t kPrivateMetadataMaxBytes = std::uint64_t{1} << 26;  // 64 MiB

struct PrivateModelArchitecture {
  std::optional<std::uint64_t> numAttentionHeads;
  std::optional<std::uint64_t> numKeyValueHeads;
  std::optional<std::uint64_t> maxPositionEmbeddings;
  std::optional<std::uint64_t> hiddenSize;
  std::optional<std::uint64_t> numHiddenLayers;
  bool operator==(const PrivateModelArchitecture&) const = default;
};

struct PrivateModelMetadata {
  std::uint32_t version = 1;
  std::string handle;
  cache::weights::WeightsManifest manifest;
  PrivateModelArchitecture architecture;
  bool operator==(const PrivateModelMetadata&) const = default;
};

// Keys in record order; all five architecture keys, an unknown number as null.
json::Value serialize_private_model_metadata(const PrivateModelMetadata& m);

// Strict: every top-level key required, no other key, no repeated key; architecture
// keys may be missing or null; trailing text refused.
json::ReadResult<PrivateModelMetadata> deserialize_private_model_metadata(std::string_view bytes);

// Why a record's text cannot be stored: the serializer refused the record (`text`
// is its message), or the text passes kPrivateMetadataMaxBytes, so that it would
// be written and then never read back (`size` is what the text had reached when
// it passed the limit: the whole text is never built to be measured).
struct PrivateMetadataTextError {
  enum class Kind { Unserializable, TooLarge };
  Kind kind;
  std::string text;
  std::uint64_t size = 0;
};

// A record's text built one listed file at a time, byte for byte the record
// pretty-printed whole, its size counted as it grows: a record past the limit is
// refused once the file that passes it is added, before the rest of a huge list
// is looked at, and neither the whole text nor the record's whole JSON value ever
// stands in memory. Without `keep_text` only the size is counted.
class PrivateMetadataText {
 public:
  // `frame` is the record but the files of its manifest, which are not read.
  static Result<PrivateMetadataText, PrivateMetadataTextError> begin(const PrivateModelMetadata& frame,
                                                                     bool keep_text);
  Result<void, PrivateMetadataTextError> add(const weights::ManifestFile& f);
  // The text (empty when not kept) once every file is added.
  Result<std::string, PrivateMetadataTextError> finish();
  // The bytes of the text so far, with what closes it.
  std::uint64_t size() const { return size_ + closing_; }

 private:
  PrivateMetadataText() = default;
  Result<void, PrivateMetadataTextError> append(std::string_view piece);

  bool keep_ = false;
  std::string text_;
  std::string rest_;  // what follows the file list
  std::uint64_t size_ = 0;
  std::uint64_t closing_ = 0;
  std::uint64_t files_ = 0;
};

// The record's text as it is written (pretty-printed), when it can be read back.
Result<std::string, PrivateMetadataTextError> private_model_metadata_text(const PrivateModelMetadata& m);

// Pretty-printed through ".gpuz-private.json.tmp", renamed into place; not synced.
Result<void, std::string> write_private_model_metadata(const std::filesystem::path& repo_dir,
                                                       const PrivateModelMetadata& m);

// 1 to 64 of [a-z0-9._-], a letter or digit at both ends, no "--" and no "..".
bool is_valid_private_slug(std::string_view slug);

bool private_metadata_is_coherent(const PrivateModelMetadata& m, std::string_view expected_handle,
                                  std::string_view expected_root);

// The record when the repository is whole: the file a regular file of at most
// 64 MiB (not a link), coherent, and every manifest file present under
// snapshots/<root> with its size, resolving inside the repository. None otherwise.
std::optional<PrivateModelMetadata> read_private_model_metadata(const std::filesystem::path& repo_dir,
                                                                std::string_view expected_handle,
                                                                std::string_view expected_revision);

}  // namespace gpuz::cache
