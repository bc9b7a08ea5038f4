// Publishing staged files into a repository's snapshot and making their revision
// current. Every check runs before anything changes; the moves, then every touched
// directory, are synced before refs/main is replaced by a rename, so a crash at any
// moment leaves refs/main naming the old revision or the new one, and publishing
// the same plan again completes.
#pragma once

#include "base/result.hpp"
#include "base/runtime.hpp"

#include <cstdint>
#include <system_error>
#include <filesystem>
#include <string>
#include <vector>

namespace gpuz::cache {

inline constexpr std::string_view kPublishTempRef = ".main.gpuz-publish";
inline constexpr std::string_view kPublishPathLabel = "published model file path";

struct PlannedFile {
  std::string rel_path;
  std::uint64_t size = 0;
};

struct PublishMove {
  std::string rel_path;
  std::filesystem::path source;
  std::filesystem::path destination;
};

// The checks and the directory preparation: ownership, every planned file (already
// published, or an exact staged regular file), then the snapshot directory and the
// destinations' parents. Gives the moves still to make.
Result<std::vector<PublishMove>, std::string> prepare_publication(const std::filesystem::path& repo_dir,
                                                                  const std::string& revision,
                                                                  const std::filesystem::path& staging_dir,
                                                                  const std::vector<PlannedFile>& files);

// The durable part: sync each source, rename each, sync every touched directory,
// write and sync the next ref, rename it over refs/main, sync "refs".
Result<void, std::string> commit_published_files(const std::filesystem::path& repo_dir, const std::string& revision,
                                                 const std::vector<PublishMove>& moves);

// Flushes one staged file to stable storage (never through a final link).
// Blocking. A plan fetch calls it as each file is accepted, so that the writeback
// overlaps the transfers still running and the commit's own sync finds the file
// clean.
Result<void, std::error_code> sync_staged_file(const std::filesystem::path& path);

// Prepares, commits on the blocking pool, then removes the staging directory.
awaitable<Result<void, std::string>> publish_planned_files(std::filesystem::path repo_dir, std::string revision,
                                                           std::filesystem::path staging_dir,
                                                           std::vector<PlannedFile> files);

}  // namespace gpuz::cache
