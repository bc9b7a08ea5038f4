// Reading the shape of the NFS origin over an open session: directory listings,
// a repository's current revision, small files, and the walks over snapshots,
// whole repositories and trees. Links are followed only through relative targets,
// at most 8 deep, and never above the repository directory.
#pragma once

#include "cache/origin/nfs/session.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace gpuz::cache::nfs {

struct OriginDirEntry {
  std::string name;  // lossy UTF-8
  std::optional<Handle> handle;
  std::uint64_t size = 0;
  // An entry the page sent without attributes reads as a regular file of 0 bytes
  // here; a whole listing (`read_origin_dir`) asks the server for its real ones.
  std::uint32_t kind = NF3REG;
  bool attributes_known = true;
};

struct OriginDirPage {
  std::vector<OriginDirEntry> entries;
  std::uint64_t cookie = 0;
  std::string verifier;
  bool eof = false;
};

struct OriginRepoFile {
  std::string path;
  Handle handle;
  std::uint64_t size = 0;
};
struct OriginRepoLink {
  std::string path;
  std::string target;
};
struct OriginRepoTree {
  std::vector<std::string> dirs;
  std::vector<OriginRepoFile> files;
  std::vector<OriginRepoLink> links;
};

// One listing holds at most this many entries; a larger directory (or a server
// that ignores the cookie and never ends) fails the listing.
inline constexpr std::size_t kMaxListingEntries = 1'000'000;

awaitable<Result<OriginDirPage, std::string>> nfs_readdirplus_page(OriginSession& s, const Handle& dir,
                                                                   std::uint64_t cookie, const std::string& verifier);
awaitable<Result<std::vector<OriginDirEntry>, std::string>> read_origin_dir(OriginSession& s, const Handle& dir);
awaitable<Result<std::string, std::string>> read_origin_small_file(OriginSession& s, const Handle& fh,
                                                                   std::uint32_t count);
awaitable<Result<std::optional<std::string>, std::string>> resolve_origin_revision(OriginSession& s,
                                                                                   const Handle& repo_dir);

using SnapshotFiles = std::vector<std::pair<std::string, std::uint64_t>>;
awaitable<Result<void, std::string>> walk_origin_snapshot(OriginSession& s, std::vector<Handle> ancestors,
                                                          std::string prefix, SnapshotFiles& out, std::uint32_t depth);
awaitable<Result<std::optional<LookupFound>, std::string>> walk_origin_entry(OriginSession& s,
                                                                             std::vector<Handle> ancestors,
                                                                             Handle dir,
                                                                             std::vector<std::string> components,
                                                                             std::uint32_t hops);
awaitable<Result<void, std::string>> walk_origin_repo(OriginSession& s, Handle dir, std::string prefix,
                                                      OriginRepoTree& tree, std::uint32_t depth);
awaitable<Result<std::uint64_t, std::string>> walk_origin_tree(OriginSession& s, Handle dir, std::uint32_t depth);

const std::pair<std::string, Handle>* find_private_metadata_entry(
    const std::vector<std::pair<std::string, Handle>>& entries);

}  // namespace gpuz::cache::nfs
