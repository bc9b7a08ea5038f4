// What an import finds at a repository's final place in the primary hub before it
// writes anything, or when it must prove that a consumed move really arrived: an
// empty place, the repository already there complete, owned and of the planned
// size, or a conflict the operator must settle. Blocking file-system work.
#pragma once

#include "import/records.hpp"
#include "import/engine/copy.hpp"

#include <cstdint>
#include <filesystem>
#include <string>
#include <variant>

namespace gpuz::import {

// Directories this many levels below a measured destination are still measured.
inline constexpr unsigned kMaxDestinationDepth = 16;

struct DestinationAbsent {};
struct DestinationAlreadyPresent {
  std::uint64_t size_bytes = 0;
};
struct DestinationConflict {
  std::string text;  // for the operator: the reason of a failed entry
};
using DestinationState = std::variant<DestinationAbsent, DestinationAlreadyPresent, DestinationConflict>;

// Classifies `destination` for the planned repository (its hfRepo, revision and
// sizeBytes); a private model is proved by its metadata and verification marker, a
// hub repository by its measured size. An unmeasurable tree is an error.
ImportStep<DestinationState> check_import_destination(const std::filesystem::path& destination,
                                                      const gpuz::import::ProbeRepository& planned,
                                                      bool private_model);

// Regular files below the directory, links not followed and counting nothing; the
// top directory is depth 0.
ImportStep<std::uint64_t> destination_tree_size(const std::filesystem::path& dir, unsigned depth = 0);

// A retried move that found its content already imported consumes the source as
// the finished move would have.
ImportStep<void> remove_source_after_idempotent_move(const std::filesystem::path& source,
                                                     const ModelImportOperation& op);

}  // namespace gpuz::import
