/*
 * Sends the calls that change the NFS origin, plus FSSTAT, each as one encoded request whose reply
 * is decoded and checked. A call that fails outright and a status other than OK both end as error
 * text, though nfs_write and nfs_fsstat leave the status to their caller. Larger operations are
 * stacked on the small ones: nfs_write_all creates a file and hands its handle to nfs_write_range,
 * which loops over nfs_write and nfs_commit, and nfs_write_probe runs nfs_write_all and then
 * nfs_remove. Handles and names are passed by reference or view, so they must outlive the awaited
 * call.
 */
#include "cache/origin/nfs/write.hpp"

#include "cache/space.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace gpuz::cache::nfs {

namespace {

// CREATE and MKDIR: the same reply, the same fallback to a LOOKUP.
awaitable<Result<Handle, std::string>> make_entry(OriginSession& s, const Handle& dir, std::string_view name,
                                                  std::string_view label, std::uint32_t procedure,
                                                  std::string args) {
  auto r = co_await typed_call<CreateReply>(s, label, procedure, std::move(args), kSmallReply,
                                            [](std::string_view b) { return decode_create(b); });
  if (!r) co_return Err{std::move(r).error()};
  if (r->status != NFS3_OK) co_return Err{fmt::format("nfs origin {} {}: {}", label, name, nfsstat3_name(r->status))};
  // NFSv3 lets a successful reply leave the handle out, so its absence is no failure and the name
  // is asked for instead.
  if (r->handle) co_return std::move(*r->handle);
  auto found = co_await nfs_lookup(s, dir, name);
  if (!found) co_return Err{std::move(found).error()};
  // The LOOKUP can succeed and still find nothing, for instance when another client removed the
  // name after it was made; without a handle the caller cannot go on, so this is an error.
  if (!found.value()) co_return Err{fmt::format("nfs origin {} {}: no handle returned", label, name)};
  co_return std::move(found.value()->handle);
}

// REMOVE and RMDIR: a name that is already gone counts as removed.
awaitable<Result<void, std::string>> remove_entry(OriginSession& s, std::string_view name, std::string_view label,
                                                  std::uint32_t procedure, std::string args) {
  auto r = co_await typed_call<StatusReply>(s, label, procedure, std::move(args), kSmallReply,
                                            [](std::string_view b) { return decode_status_only(b); });
  if (!r) co_return Err{std::move(r).error()};
  // Accepting NFS3ERR_NOENT makes removal repeatable: a second attempt, or one that lost to
  // another client, still succeeds.
  if (r->status != NFS3_OK && r->status != NFS3ERR_NOENT) {
    co_return Err{fmt::format("nfs origin {} {}: {}", label, name, nfsstat3_name(r->status))};
  }
  co_return Result<void, std::string>{};
}

}  // namespace

awaitable<Result<Handle, std::string>> nfs_create_file(OriginSession& s, const Handle& dir, std::string_view name) {
  return make_entry(s, dir, name, "create", kNfsCreate, encode_create_unchecked(dir, name));
}

awaitable<Result<Handle, std::string>> nfs_mkdir(OriginSession& s, const Handle& dir, std::string_view name) {
  return make_entry(s, dir, name, "mkdir", kNfsMkdir, encode_mkdir(dir, name));
}

// `count` and `data` are encoded as separate arguments and not compared here, so the caller keeps
// `count` equal to the size of `data`.
awaitable<Result<WriteReply, std::string>> nfs_write(OriginSession& s, const Handle& file, std::uint64_t offset,
                                                     std::uint32_t count, std::uint32_t stable,
                                                     std::string_view data) {
  return typed_call<WriteReply>(s, "write", kNfsWrite, encode_write(file, offset, count, stable, data), kSmallReply,
                                [](std::string_view b) { return decode_write(b); });
}

awaitable<Result<void, std::string>> nfs_commit(OriginSession& s, const Handle& file) {
  auto r = co_await typed_call<StatusReply>(s, "commit", kNfsCommit, encode_commit(file, 0, 0), kSmallReply,
                                            [](std::string_view b) { return decode_status_only(b); });
  if (!r) co_return Err{std::move(r).error()};
  if (r->status != NFS3_OK) co_return Err{fmt::format("nfs origin commit: {}", nfsstat3_name(r->status))};
  co_return Result<void, std::string>{};
}

awaitable<Result<void, std::string>> nfs_remove(OriginSession& s, const Handle& dir, std::string_view name) {
  return remove_entry(s, name, "remove", kNfsRemove, encode_remove(dir, name));
}

awaitable<Result<void, std::string>> nfs_symlink(OriginSession& s, const Handle& dir, std::string_view name,
                                                 std::string_view target) {
  // The reply has the same form as that of CREATE, but its handle is not used, so a missing one
  // needs no LOOKUP here.
  auto r = co_await typed_call<CreateReply>(s, "symlink", kNfsSymlink, encode_symlink(dir, name, target),
                                            kSmallReply, [](std::string_view b) { return decode_create(b); });
  if (!r) co_return Err{std::move(r).error()};
  if (r->status != NFS3_OK) co_return Err{fmt::format("nfs origin symlink {}: {}", name, nfsstat3_name(r->status))};
  co_return Result<void, std::string>{};
}

awaitable<Result<void, std::string>> nfs_rename(OriginSession& s, const Handle& from_dir, std::string_view from_name,
                                                const Handle& to_dir, std::string_view to_name) {
  auto r = co_await typed_call<StatusReply>(s, "rename", kNfsRename,
                                            encode_rename(from_dir, from_name, to_dir, to_name), kSmallReply,
                                            [](std::string_view b) { return decode_status_only(b); });
  if (!r) co_return Err{std::move(r).error()};
  // Unlike the removals, a missing source name (NFS3ERR_NOENT) is a failure here.
  if (r->status != NFS3_OK) {
    co_return Err{fmt::format("nfs origin rename {} → {}: {}", from_name, to_name, nfsstat3_name(r->status))};
  }
  co_return Result<void, std::string>{};
}

awaitable<Result<void, std::string>> nfs_rmdir(OriginSession& s, const Handle& dir, std::string_view name) {
  return remove_entry(s, name, "rmdir", kNfsRmdir, encode_rmdir(dir, name));
}

awaitable<Result<FsstatReply, std::string>> nfs_fsstat(OriginSession& s, const Handle& fh) {
  return typed_call<FsstatReply>(s, "fsstat", kNfsFsstat, encode_handle(fh), kSmallReply,
                                 [](std::string_view b) { return decode_fsstat(b); });
}

awaitable<Result<void, std::string>> nfs_write_range(OriginSession& s, const Handle& file, std::uint64_t offset,
                                                     std::string_view data) {
  // At least 1, because a session write size of 0 would give empty chunks and the loop could never
  // advance.
  const std::uint64_t chunk_limit = std::max<std::uint32_t>(s.write_size, 1);
  std::uint64_t written = 0;
  // `written` counts only bytes the server accepted. With a write size of 65536 and 150000 bytes
  // of data, full replies give chunks of 65536, 65536 and 18928; if the first reply accepts only
  // 40000, the next chunk starts at byte 40000 of the data.
  while (written < data.size()) {
    const auto chunk = static_cast<std::uint32_t>(std::min<std::uint64_t>(chunk_limit, data.size() - written));
    auto r = co_await nfs_write(s, file, offset + written, chunk, kFileSync, data.substr(written, chunk));
    if (!r) co_return Err{std::move(r).error()};
    if (r->status != NFS3_OK) co_return Err{fmt::format("nfs origin write: {}", nfsstat3_name(r->status))};
    // An OK status with a count of 0 would otherwise repeat the same chunk forever.
    if (r->count == 0) co_return Err{std::string("nfs origin write: server accepted zero bytes")};
    // A server may not claim more than it was sent; what it claims beyond that is
    // not counted, so nothing is skipped.
    written += std::min(r->count, chunk);
    // By the time the loop ends, each counted byte was either reported as FILE_SYNC or followed by
    // a successful COMMIT. DATA_SYNC counts as weaker and is committed too.
    if (r->committed != kFileSync) {
      auto c = co_await nfs_commit(s, file);
      if (!c) co_return Err{std::move(c).error()};
    }
  }
  co_return Result<void, std::string>{};
}

// When the write fails after the CREATE, the file stays under its name with whatever part was
// accepted; removing it is left to the caller.
awaitable<Result<void, std::string>> nfs_write_all(OriginSession& s, const Handle& dir, std::string_view name,
                                                   std::string_view data) {
  auto file = co_await nfs_create_file(s, dir, name);
  if (!file) co_return Err{std::move(file).error()};
  co_return co_await nfs_write_range(s, file.value(), 0, data);
}

namespace {

// Probes of this process (the cache status and a seed) write and remove the same
// name: one's REMOVE between the other's CREATE and WRITE would make a writable
// origin look unwritable. They take turns; each call is bounded by its deadline.
Signal& probe_turn() {
  // Made once and never deleted, so no destructor runs at process exit while a probe still refers
  // to it. It starts raised, or the first probe would wait for a turn nobody hands on.
  static Signal* turn = [] {
    auto* t = new Signal;
    t->raise();
    return t;
  }();
  return *turn;
}

}  // namespace

awaitable<bool> nfs_write_probe(OriginSession& s) {
  Signal& turn = probe_turn();
  co_await turn.wait();
  // Declared only after the wait, so just the probe that holds the turn gives it back. The
  // destructor does so on each way out, including a failed write or an exception; otherwise later
  // probes would be stuck.
  struct Release {
    Signal& turn;
    ~Release() { turn.raise(); }
  } release{turn};
  // A file left behind by an earlier probe does no harm, since the unchecked CREATE accepts an
  // existing name.
  auto written = co_await nfs_write_all(s, s.root, kWriteProbeName, "probe");
  if (!written) co_return false;
  auto removed = co_await nfs_remove(s, s.root, kWriteProbeName);
  (void)removed;
  co_return true;
}

}  // namespace gpuz::cache::nfs
