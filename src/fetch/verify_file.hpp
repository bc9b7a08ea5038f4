// The check that a file just received for a source plan has the digest the
// controller planned: SHA-256 of the content, or the git blob id (SHA-1 over
// "blob {size}", a zero byte and the content). Blocking: run it on the blocking pool.
#pragma once

#include "fetch/model_records.hpp"
#include "fetch/progress.hpp"
#include "fetch/progress_errors.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace gpuz::fetch {

using FileIntegrity = ModelFileIntegrity;

struct ReceivedFileCheck {
  std::filesystem::path path;
  FileIntegrity expected;  // the digest in hexadecimal, either case
  std::uint64_t planned_size = 0;  // the blob header's size (git blob only)
  std::string rel_path;
  std::optional<TransferProgress> progress;
  // The stage operation's admission; its cancel flag is read before every block.
  std::optional<TransferAdmission> admission;
};

inline constexpr std::size_t kVerifyBlockBytes = 1048576;

Result<void, PlanFetchError> verify_received_file(ReceivedFileCheck check);

}  // namespace gpuz::fetch
