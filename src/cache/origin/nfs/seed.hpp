// Putting a local tree onto the NFS origin and taking trees off it. The upload is
// restartable, trusting only what the server confirmed it stored: run again over
// the same origin directory it skips files its list of confirmed files names (at
// the local size), continues files an earlier attempt of the same seed left short
// from a little before their remote size (the WRITEs in flight when the attempt
// ended may have landed past one that did not), writes every other file again
// from its start and recreates every link. Only names, structure, content and
// link targets reach the origin; new objects get the server's defaults.
#pragma once

#include "cache/origin/nfs/session.hpp"
#include "traffic/pacer.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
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

// The list of the files whose COMMIT answered the verifier of their WRITEs, kept
// in the upload's top folder under kSeedConfirmedListName: what a later seed
// command may trust. A server may lose whatever it took UNSTABLE and did not
// commit, keeping the size, so a file the list does not name is written again
// from its start, whatever its size. One JSON string per line, each a file's path
// below that folder, its names joined by "/"; lines go in with FILE_SYNC WRITEs,
// one per confirmed file. A list that ends in anything but whole lines (an append
// cut off, bytes a server lost) counts as far as its whole lines go and is written
// anew before its next entry; a folder without a list has nothing confirmed.
inline constexpr std::string_view kSeedConfirmedListName = ".gpuz-staging-confirmed";
// A longer list counts as empty (and is written anew).
inline constexpr std::uint64_t kSeedConfirmedListLimit = 16 * 1048576;

struct SeedConfirmedList {
  Handle folder;
  std::optional<Handle> file;  // none while the folder holds no list
  std::set<std::string> names;
  std::uint64_t length = 0;  // bytes of the list up to the end of its last whole line
  bool rewrite = false;      // the list holds more than its whole lines
};

// Reads the list of the upload's top folder `folder` (none there: nothing confirmed).
awaitable<Result<SeedConfirmedList, std::string>> read_seed_confirmed(OriginSession& s, Handle folder);

// What an upload trusts of what stands on the origin. Within one seed command,
// `unconfirmed` tells the attempts of each other: each origin file (by handle)
// that an attempt wrote without a COMMIT confirming it, with the write verifier
// its WRITEs got (empty when none was answered). A later attempt counts those
// bytes only once a COMMIT answers that same verifier; another one means the
// server restarted in between and may have dropped them, and the file goes up
// again whole. Across commands only `confirmed` counts (none given: nothing).
struct SeedUploadLedger {
  std::map<Handle, std::string> unconfirmed;
  std::optional<SeedConfirmedList> confirmed;
};

// Uploads the content of `local_dir` into the origin directory `dir`, depth first,
// one entry at a time. A file's content goes up as UNSTABLE WRITEs of the session's
// write size, several in flight, and one COMMIT; a server that restarted before
// the COMMIT gets the file once more. The WRITE that brings a file to its full
// size is sent only once every earlier one was acknowledged, so a file an earlier
// attempt brought to the local size is a whole one once a COMMIT answers its
// WRITEs' verifier. A remote file is skipped when the confirmed list names it and
// it has the local size, continued when an earlier attempt (the ledger) left it
// short, and otherwise written again from its start as a new file. Every chunk
// waits on `pacer` (when given) before it is sent. `ledger` (when given) carries
// what an attempt left unconfirmed to the next, and the list of confirmed files,
// to which each file the upload confirms is added. Entries that are neither
// directories, links nor regular files are skipped unopened. The first failure
// ends the upload; what was written stays.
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
