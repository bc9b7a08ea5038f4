// The write side of the shared origin: creating files and directories, writing,
// committing, removing names and reading the file system's space figures, each one
// call on an open session under its deadline. Nothing here retries, closes the
// session or caches a handle.
#pragma once

#include "base/result.hpp"
#include "base/runtime.hpp"
#include "cache/origin/nfs/proto.hpp"
#include "cache/origin/nfs/session.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace gpuz::cache::nfs {

// CREATE, UNCHECKED: an existing file keeps its content and size. A reply without
// a handle is followed by one LOOKUP of the name.
awaitable<Result<Handle, std::string>> nfs_create_file(OriginSession& s, const Handle& dir, std::string_view name);
// MKDIR; an existing name fails with NFS3ERR_EXIST like any other status.
awaitable<Result<Handle, std::string>> nfs_mkdir(OriginSession& s, const Handle& dir, std::string_view name);
// One WRITE; the reply comes back as it is, status failures included.
awaitable<Result<WriteReply, std::string>> nfs_write(OriginSession& s, const Handle& file, std::uint64_t offset,
                                                     std::uint32_t count, std::uint32_t stable, std::string_view data);
// COMMIT of the whole file (offset 0, count 0).
awaitable<Result<void, std::string>> nfs_commit(OriginSession& s, const Handle& file);
// REMOVE; a name that does not exist counts as removed.
awaitable<Result<void, std::string>> nfs_remove(OriginSession& s, const Handle& dir, std::string_view name);
// SYMLINK of `name` in `dir` pointing at `target`, the target text sent as it is.
awaitable<Result<void, std::string>> nfs_symlink(OriginSession& s, const Handle& dir, std::string_view name,
                                                 std::string_view target);
// RENAME within the origin; a status fails "nfs origin rename {from} → {to}: {status}".
awaitable<Result<void, std::string>> nfs_rename(OriginSession& s, const Handle& from_dir, std::string_view from_name,
                                                const Handle& to_dir, std::string_view to_name);
// RMDIR; a name that does not exist counts as removed.
awaitable<Result<void, std::string>> nfs_rmdir(OriginSession& s, const Handle& dir, std::string_view name);
// One FSSTAT; the reply comes back as it is, status failures included.
awaitable<Result<FsstatReply, std::string>> nfs_fsstat(OriginSession& s, const Handle& fh);

// Writes `data` into the file from `offset` on: FILE_SYNC writes of at most the
// session's write size, a short write continued at the new offset, and a COMMIT
// after each reply weaker than FILE_SYNC.
awaitable<Result<void, std::string>> nfs_write_range(OriginSession& s, const Handle& file, std::uint64_t offset,
                                                     std::string_view data);
// Stores `data` as the file `name` in `dir`: CREATE, then `nfs_write_range`
// from offset 0. Empty data sends only the CREATE. An existing longer file is not shortened.
awaitable<Result<void, std::string>> nfs_write_all(OriginSession& s, const Handle& dir, std::string_view name,
                                                   std::string_view data);

// Writes ".gpuz-write-probe" ("probe") into the session's root and removes it
// again (that result ignored): whether this node may write to the origin.
awaitable<bool> nfs_write_probe(OriginSession& s);

}  // namespace gpuz::cache::nfs
