// Moving model repositories between hub directories of this machine. A copy takes
// the current revision of one repository into a staging directory beside the
// destination ("<repo>.staging-tmp-<revision>", marked with the revision it holds),
// resumes from what an earlier run left there, paces every block, and moves the
// result into place with one rename. A link fills a repository from a read-only
// cache on the same machine with hard links, copying only what cannot be linked.
// Only directories, symbolic links and regular files are taken over; anything else
// (FIFOs, devices, sockets) is skipped with a warning, since reading it could block
// or never end.
#pragma once

#include "base/task.hpp"
#include "module/activity.hpp"
#include "cache/copy_report.hpp"
#include "traffic/pacer.hpp"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

namespace gpuz::cache {

using cache::CopyError;
using cache::TransferEvent;

inline constexpr std::string_view kStagingIdentityFile = ".gpuz-staging-revision";
inline constexpr std::size_t kCopyBlock = 1048576;
inline constexpr unsigned kMaxCopyDepth = 16;

// The trimmed text of the staging directory's identity file; none when unreadable.
std::optional<std::string> read_staging_identity(const std::filesystem::path& staging);
// Replaces the identity file with the revision, no line end.
Result<void, std::string> write_staging_identity(const std::filesystem::path& staging, const std::string& revision);

// Receives resumed, received, discarded and reset counts of a copy.
using CopyProgressSink = std::function<void(TransferEvent, std::uint64_t)>;

// Bytes of the source's regular files already present in the staging tree.
Result<std::uint64_t, CopyError> scan_copy_tree(const std::filesystem::path& source,
                                                const std::filesystem::path& staging, unsigned depth = 0);

// One regular file of `size` bytes continued at the staged length (a longer staged
// file is discarded first), block by block, each paced, cancellable between blocks.
awaitable<Result<void, CopyError>> copy_file_resuming(std::filesystem::path source, std::filesystem::path staged,
                                                      std::uint64_t size,
                                                      std::shared_ptr<traffic::TransferPacer> pacer,
                                                      CopyProgressSink sink,
                                                      std::shared_ptr<const std::atomic<bool>> cancel);

// Copies the tree into the staging tree, resuming every regular file at its staged
// length; every block waits on the pacer when one is given. `cancel`, when given,
// is looked at before every block.
awaitable<Result<void, CopyError>> copy_tree(std::filesystem::path source, std::filesystem::path staging,
                                             std::shared_ptr<traffic::TransferPacer> pacer, CopyProgressSink sink,
                                             std::shared_ptr<const std::atomic<bool>> cancel = nullptr,
                                             unsigned depth = 0);

// Flushes every regular file and directory below `dir` (and `dir` itself) to
// stable storage, links not followed.
Result<void, std::string> sync_tree(const std::filesystem::path& dir);

// The current revision of `source` into `destination` through its staging directory.
// A destination that exists without the ownership marker is never replaced.
awaitable<Result<void, CopyError>> stage_repo_copy(std::filesystem::path source, std::filesystem::path destination,
                                                   CopyProgressSink sink,
                                                   std::shared_ptr<traffic::TransferPacer> pacer = nullptr,
                                                   std::shared_ptr<const std::atomic<bool>> cancel = nullptr);

struct LinkContext {
  std::shared_ptr<const std::atomic<bool>> cancel;  // none: never cancelled
  std::optional<gpuz::ActivityReporter> reporter;
  std::uint64_t total = 0;
  // Set when the caller went away: the blocking work stops as on a cancellation.
  std::shared_ptr<const std::atomic<bool>> abandoned;
};

// Blocking. Hard links where possible, else a fresh copy (never through what was
// at the destination name) with the source's permission bits.
Result<void, CopyError> link_tree_blocking(const std::filesystem::path& source,
                                           const std::filesystem::path& destination, const LinkContext& ctx);

// Blocking. The link into `destination` through its sibling "<repo>.staging-tmp",
// synced, then renamed into place. An existing destination without the ownership
// marker is refused.
Result<void, CopyError> link_into_place_blocking(const std::filesystem::path& source,
                                                 const std::filesystem::path& destination, const LinkContext& ctx);

}  // namespace gpuz::cache
