/*
 * Measures, file by file, how large two capped records would grow, and refuses the file that takes
 * one past its cap. `begin` sets up both from the handle, the node id and numbers of full width;
 * `add` then counts a file in both, marker first. There is no undo: a file refused by the record
 * already counts in the marker, so drop the object after a failed `add`.
 */
#include "import/record_limits.hpp"

#include <fmt/format.h>

namespace gpuz::import {

namespace {

// Gives 2147483647, ten decimal digits, so no smaller number takes more room as text.
constexpr std::uint64_t kWidestArchitectureNumber = (std::uint64_t{1} << 31) - 1;

// A SHA-256 in hex has 64 characters whatever was hashed, so the length is right before any file
// is read.
std::string widest_digest() { return std::string(64, '0'); }

}  // namespace

Result<PrivateRecordLimits, std::string> PrivateRecordLimits::begin(std::string_view handle, std::string_view node_id) {
  cache::PrivateModelMetadata frame;
  frame.handle = std::string(handle);
  frame.manifest.total_size = cache::weights::kManifestSizeLimit;
  frame.manifest.root_sha256 = widest_digest();
  for (auto* n : {&frame.architecture.numAttentionHeads, &frame.architecture.numKeyValueHeads,
                  &frame.architecture.maxPositionEmbeddings, &frame.architecture.hiddenSize,
                  &frame.architecture.numHiddenLayers}) {
    *n = kWidestArchitectureNumber;
  }
  auto record = cache::PrivateMetadataText::begin(frame, false);
  if (!record) return Err{fmt::format("serialize private model metadata: {}", record.error().text)};
  return PrivateRecordLimits(cache::weights::MarkerSizeBound(node_id), std::move(record).value());
}

Result<void, std::string> PrivateRecordLimits::add(std::string_view relative_path, std::uint64_t size) {
  const cache::weights::ManifestFile listed{std::string(relative_path), widest_digest(), size};
  // The marker lists each file twice, so it is the first to pass in practice.
  marker_.add(listed);
  // A marker of exactly the limit still passes.
  if (marker_.bytes() > cache::weights::kMarkerMaxBytes) {
    return Err{fmt::format("its file list needs a verification marker of more than the limit of {} bytes{}",
                           cache::weights::kMarkerMaxBytes, kSplitFolderAdvice)};
  }
  if (auto r = record_.add(listed); !r) {
    const auto& e = r.error();
    // Splitting the folder would not cure text that cannot be serialized, so this refusal leaves
    // that advice out.
    if (e.kind == cache::PrivateMetadataTextError::Kind::Unserializable) {
      return Err{fmt::format("serialize private model metadata: {}", e.text)};
    }
    return Err{fmt::format("its file list needs a {} record of more than the limit of {} bytes{}",
                           cache::kPrivateMetadataFile, cache::kPrivateMetadataMaxBytes, kSplitFolderAdvice)};
  }
  return {};
}

}  // namespace gpuz::import
