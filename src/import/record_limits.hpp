// The records the cache keeps for a private model, its verification marker and its
// ".gpuz-private.json", are read back only within fixed limits, and both list every
// file of the model. A folder's files are counted against those limits one at a
// time, as a walk finds them: the file that passes one ends the walk with a
// refusal naming the limit, so that a huge folder is refused at the cost of what
// the limit allows, never at the cost of the whole folder.
#pragma once

#include "base/result.hpp"
#include "cache/private_metadata.hpp"
#include "cache/weights/verify.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace gpuz::import {

inline constexpr std::string_view kSplitFolderAdvice = "; split it into smaller folders and import each";

class PrivateRecordLimits {
 public:
  // The records of a model under `handle` written by `node_id`, at their widest:
  // every digest has one width, and the total and the architecture numbers are
  // counted at their largest.
  static Result<PrivateRecordLimits, std::string> begin(std::string_view handle, std::string_view node_id);
  // Counts one more listed file. The refusal, once a record would pass its limit,
  // says which one and that the folder is to be split.
  Result<void, std::string> add(std::string_view relative_path, std::uint64_t size);

 private:
  PrivateRecordLimits(cache::weights::MarkerSizeBound marker, cache::PrivateMetadataText record)
      : marker_(std::move(marker)), record_(std::move(record)) {}

  cache::weights::MarkerSizeBound marker_;
  cache::PrivateMetadataText record_;
};

}  // namespace gpuz::import
