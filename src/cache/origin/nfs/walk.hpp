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

// One listing holds at most this many entries and this many bytes of names; a
// larger directory (or a server that ignores the cookie and never ends) fails the
// listing before it can fill the worker's memory.
inline constexpr std::size_t kMaxListingEntries = 1'000'000;
inline constexpr std::size_t kMaxListingNameBytes = 64u << 20;
// A whole walk (every listing of one snapshot, repository or tree together) holds
// at most this many entries.
inline constexpr std::size_t kMaxWalkEntries = 2'000'000;

// A name from the server is one path component: not empty, not "." or "..", and
// without "/" or NUL. Anything else would let the server place a copy outside the
// folder it is copied into.
bool is_single_component(std::string_view name);

// Whether a walk's failure is about the shape of what the server holds (a tree too
// deep, a name or a link refused, a listing beyond its bounds) rather than about
// reaching it: trying again would meet the same shape.
bool is_refused_shape(std::string_view failure);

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
// A copied link is followed by whoever reads the local copy: each link of the
// tree must stay inside the repository (no absolute target, never above the
// repository, the tree's other links followed on the way, at most 8 deep), as the
// snapshot walk demands of the links it follows. The repository walk ends with
// this check.
Result<void, std::string> check_origin_repo_links(const OriginRepoTree& tree);
awaitable<Result<std::uint64_t, std::string>> walk_origin_tree(OriginSession& s, Handle dir, std::uint32_t depth);

const std::pair<std::string, Handle>* find_private_metadata_entry(
    const std::vector<std::pair<std::string, Handle>>& entries);

}  // namespace gpuz::cache::nfs
