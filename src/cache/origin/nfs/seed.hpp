// Putting a local tree onto the NFS origin and taking trees off it. The upload is
// restartable: run again over the same origin directory it skips files whose
// remote size equals the local one, continues shorter ones from a little before
// their remote size (the WRITEs in flight when an attempt ended may have landed
// past one that did not), replaces longer ones and recreates every link. Only
// names, structure, content and link targets reach the origin; new objects get
// the server's defaults.
#pragma once

#include "cache/origin/nfs/session.hpp"
#include "traffic/pacer.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace gpuz::cache::nfs {

// Directories deeper than this below the named one end the upload.
inline constexpr std::uint32_t kMaxSeedDepth = 16;
// Directories nested deeper than this below the removed name end the removal.
inline constexpr std::uint32_t kMaxRemoveDepth = 64;

// A failure of the upload: on the origin (an RPC or status text) or on this
// machine (reading the local tree, or the depth limit).
struct SeedTreeError {
  enum class Kind { Origin, Local };
  Kind kind = Kind::Origin;
  std::string text;
};

// How far past the first byte the origin has not acknowledged an upload may have
// sent WRITEs: the two blocks that take turns. A resumed file starts this much
// before its remote size, so a WRITE that never landed while later ones did is
// sent again.
inline constexpr std::uint64_t kUploadBlock = 8 * 1048576;
inline constexpr std::uint64_t kUploadReach = 2 * kUploadBlock;

// What the attempts of one seed know of each other: each origin file (by handle)
// that an attempt wrote without a COMMIT confirming it, with the write verifier
// its WRITEs got (empty when none was answered). A later attempt counts those
// bytes only once a COMMIT answers that same verifier; another one means the
// server restarted in between and may have dropped them, and the file goes up
// again whole.
struct SeedUploadLedger {
  std::map<Handle, std::string> unconfirmed;
};

// Uploads the content of `local_dir` into the origin directory `dir`, depth first,
// one entry at a time. A file's content goes up as UNSTABLE WRITEs of the session's
// write size, several in flight, and one COMMIT; a server that restarted before
// the COMMIT gets the file once more. The WRITE that brings a file to its full
// size is sent only once every earlier one was acknowledged, so a remote file of
// the local size is a whole one. Every chunk waits on `pacer` (when given) before
// it is sent. `ledger` (when given) carries what an attempt left unconfirmed to the next.
// Entries that are neither directories, links nor regular files are skipped
// unopened. The first failure ends the upload; what was written stays.
awaitable<Result<void, SeedTreeError>> seed_local_tree(OriginSession& s, std::filesystem::path local_dir, Handle dir,
                                                       traffic::TransferPacer* pacer, std::uint32_t depth = 0,
                                                       SeedUploadLedger* ledger = nullptr);

// Removes `name` from `dir` whatever it is: a file, a link (never followed) or a
// whole directory tree, listed whole before anything in it goes. A name that is
// already gone counts as removed.
awaitable<Result<void, std::string>> remove_origin_tree(OriginSession& s, Handle dir, std::string name,
                                                        std::uint32_t depth = 0);

// The current revision of the repository directory `repo_dir_name` in the hub;
// none when the hub has no such directory or no ref names a valid revision.
awaitable<Result<std::optional<std::string>, std::string>> find_origin_repo(OriginSession& s, const Handle& hub,
                                                                           std::string_view repo_dir_name);

}  // namespace gpuz::cache::nfs
