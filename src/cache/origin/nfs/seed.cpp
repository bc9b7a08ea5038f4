#include "cache/origin/nfs/seed.hpp"

#include "base/json_record.hpp"
#include "base/log.hpp"
#include "base/text/utf8.hpp"
#include "cache/origin/nfs/read.hpp"
#include "cache/origin/nfs/walk.hpp"
#include "cache/origin/nfs/write.hpp"

#include <fmt/format.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <map>
#include <memory>
#include <system_error>
#include <vector>

namespace gpuz::cache::nfs {

namespace {

constexpr std::string_view kSeedLog = "gpu_zorvane_worker::cache::origin::nfs::seed";

using TreeResult = Result<void, SeedTreeError>;

std::string os_error(int err) { return std::system_category().message(err); }

TreeResult local_failure(std::string_view what, int err) {
  return Err{SeedTreeError{SeedTreeError::Kind::Local, fmt::format("{}: {}", what, os_error(err))}};
}

TreeResult origin_failure(std::string text) { return Err{SeedTreeError{SeedTreeError::Kind::Origin, std::move(text)}}; }

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

enum class EntryKind { Directory, Link, Regular, Other };

EntryKind kind_of_mode(mode_t m) {
  if (S_ISDIR(m)) return EntryKind::Directory;
  if (S_ISLNK(m)) return EntryKind::Link;
  if (S_ISREG(m)) return EntryKind::Regular;
  return EntryKind::Other;
}

// The remote object standing under a name, with the size a resumed upload starts from.
struct RemoteFile {
  Handle handle;
  std::uint32_t type = NF3REG;
  std::uint64_t size = 0;
};

// LOOKUP, and GETATTR when the lookup came without attributes: a remote file
// whose size is not known is never taken for an empty one.
awaitable<Result<std::optional<RemoteFile>, std::string>> lookup_remote(OriginSession& s, const Handle& dir,
                                                                        std::string_view name) {
  using Out = std::optional<RemoteFile>;
  auto found = co_await nfs_lookup(s, dir, name);
  if (!found) co_return Err{std::move(found).error()};
  if (!found.value()) co_return Out{};
  RemoteFile f{std::move(found.value()->handle), NF3REG, 0};
  if (auto& attrs = found.value()->attributes) {
    f.type = attrs->type;
    f.size = attrs->size;
    co_return Out(std::move(f));
  }
  auto attr = co_await nfs_getattr(s, f.handle);
  if (!attr) co_return Err{std::move(attr).error()};
  if (attr->status != NFS3_OK) co_return Err{fmt::format("nfs origin getattr: {}", nfsstat3_name(attr->status))};
  f.type = attr->attributes.type;
  f.size = attr->attributes.size;
  co_return Out(std::move(f));
}

// What one upload keeps in flight: UNSTABLE WRITEs of the session's write size,
// as many as the read path keeps READs, over blocks of the local file (of
// kUploadBlock bytes) read on the blocking pool. Two blocks take turns, so the
// next is read while the server still works on the last one's WRITEs; a block is
// filled again only once every WRITE of its last content was acknowledged, which
// bounds how far past an unacknowledged byte WRITEs may have gone (kUploadReach).

struct BlockRead {
  std::size_t bytes = 0;
  int error = 0;
};

BlockRead read_block(int fd, char* into, std::size_t size, std::uint64_t at) {
  BlockRead out;
  while (out.bytes < size) {
    const auto n = ::pread(fd, into + out.bytes, size - out.bytes, static_cast<off_t>(at + out.bytes));
    if (n < 0) {
      if (errno == EINTR) continue;
      out.error = errno;
      return out;
    }
    if (n == 0) break;
    out.bytes += static_cast<std::size_t>(n);
  }
  return out;
}

template <class Rep, class Period>
long long whole_seconds_of(std::chrono::duration<Rep, Period> d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

// Sends the local file's bytes from `start` to `end` into the origin file and
// commits them: true once the COMMIT has them stored, false when the server's
// write verifier changed on the way (it restarted, and may have dropped WRITEs it
// had answered). `verifier` is the one earlier WRITEs of the file got that no
// COMMIT has confirmed yet (none: the first reply sets it); it stays that earliest
// one whatever the outcome. A short WRITE is continued at its new offset.
awaitable<Result<bool, SeedTreeError>> send_file_contents(OriginSession& s, const Handle& file, int fd,
                                                          std::uint64_t start, std::uint64_t end,
                                                          traffic::TransferPacer* pacer,
                                                          std::optional<std::string>& verifier) {
  using R = Result<bool, SeedTreeError>;
  auto origin = [](std::string text) { return R(Err{SeedTreeError{SeedTreeError::Kind::Origin, std::move(text)}}); };
  const std::uint64_t chunk_limit = std::max<std::uint32_t>(s.write_size, 1);
  const auto deadline_text = [&](std::string_view label) {
    return fmt::format("nfs origin {}: no answer after {}s", label, whole_seconds_of(s.timings.call));
  };
  struct InFlight {
    std::uint64_t offset = 0;
    std::uint32_t count = 0;
    const char* data = nullptr;
    std::uint64_t block = 0;
    Clock::time_point sent;
  };
  std::map<std::uint32_t, InFlight> in_flight;  // by xid
  bool restarted = false;
  RpcPipeline pipe(*s.nfs);

  auto send = [&](std::uint64_t offset, std::uint32_t count, const char* data,
                  std::uint64_t block) -> awaitable<Result<void, std::string>> {
    const std::string head = encode_write_head(file, offset, count, kUnstable, count);
    auto xid = co_await pipe.send(kNfsProgram, 3, kNfsWrite, head, std::string_view(data, count), s.credentials);
    if (!xid) co_return Err{fmt::format("nfs origin write: {}", xid.error())};
    in_flight[xid.value()] = InFlight{offset, count, data, block, Clock::now()};
    co_return Result<void, std::string>{};
  };
  // Takes in one WRITE's reply, continuing a short one.
  auto receive = [&]() -> awaitable<Result<void, std::string>> {
    Clock::time_point oldest = Clock::time_point::max();
    for (const auto& [xid, w] : in_flight) oldest = std::min(oldest, w.sent);
    const auto left = std::max<Clock::duration>(oldest + s.timings.call - Clock::now(), Clock::duration::zero());
    auto reply = co_await with_timeout(left, pipe.receive(kSmallReply));
    if (!reply) co_return Err{deadline_text("write")};
    if (!reply->ok()) co_return Err{fmt::format("nfs origin write: {}", reply->error())};
    auto it = in_flight.find(reply->value().xid);
    const InFlight w = it->second;
    in_flight.erase(it);
    WriteReply r;
    try {
      r = decode_write(reply->value().result);
    } catch (const XdrError& e) {
      co_return Err{fmt::format("nfs origin write: reply cannot be decoded: {}", e.what())};
    }
    if (r.status != NFS3_OK) co_return Err{fmt::format("nfs origin write: {}", nfsstat3_name(r.status))};
    if (r.count == 0) co_return Err{std::string("nfs origin write: server accepted zero bytes")};
    if (!verifier) verifier = r.verifier;
    if (*verifier != r.verifier) restarted = true;
    // A server may not claim more than it was sent; what it claims beyond that is
    // not counted, so nothing is skipped.
    const std::uint32_t took = std::min(r.count, w.count);
    if (took < w.count) co_return co_await send(w.offset + took, w.count - took, w.data + took, w.block);
    co_return Result<void, std::string>{};
  };
  auto block_in_flight = [&](std::uint64_t block) {
    for (const auto& [xid, w] : in_flight)
      if (w.block == block) return true;
    return false;
  };

  std::vector<char> blocks[2];
  for (auto& b : blocks) b.resize(static_cast<std::size_t>(std::min<std::uint64_t>(kUploadBlock, end - start)));
  std::uint64_t block = 0;
  for (std::uint64_t at = start; at < end; ++block) {
    std::vector<char>& buffer = blocks[block % 2];
    // The buffer's last WRITEs are answered before it is filled again.
    while (block >= 2 && block_in_flight(block - 2)) {
      if (auto r = co_await receive(); !r) co_return origin(std::move(r).error());
    }
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), end - at));
    auto job = [fd, data = buffer.data(), want, at] { return read_block(fd, data, want, at); };
    const BlockRead got = co_await blocking(std::move(job));
    if (got.error != 0) co_return R(Err{SeedTreeError{SeedTreeError::Kind::Local,
                                                      fmt::format("read local file: {}", os_error(got.error))}});
    // The local file is the size it was when the upload began: one that shrank
    // meanwhile is read as far as it goes.
    if (got.bytes == 0) break;
    for (std::size_t pos = 0; pos < got.bytes;) {
      while (in_flight.size() >= kReadsInFlight) {
        if (auto r = co_await receive(); !r) co_return origin(std::move(r).error());
      }
      const auto count = static_cast<std::uint32_t>(std::min<std::uint64_t>(chunk_limit, got.bytes - pos));
      // The WRITE that brings the file to its full size waits until every earlier
      // one was acknowledged: had it landed past one that failed, the next attempt
      // would take the file for complete and publish the hole.
      if (at + pos + count == end) {
        while (!in_flight.empty()) {
          if (auto r = co_await receive(); !r) co_return origin(std::move(r).error());
        }
      }
      if (pacer != nullptr) co_await traffic::pace_transfer(*pacer, count);
      if (auto r = co_await send(at + pos, count, buffer.data() + pos, block); !r) co_return origin(std::move(r).error());
      pos += count;
    }
    at += got.bytes;
    if (got.bytes < want) break;
  }
  while (!in_flight.empty()) {
    if (auto r = co_await receive(); !r) co_return origin(std::move(r).error());
  }
  if (!verifier) co_return true;  // nothing was written, nothing earlier to confirm
  const std::string commit_args = encode_commit(file, 0, 0);
  auto sent = co_await pipe.send(kNfsProgram, 3, kNfsCommit, commit_args, {}, s.credentials);
  if (!sent) co_return origin(fmt::format("nfs origin commit: {}", sent.error()));
  auto reply = co_await with_timeout(s.timings.call, pipe.receive(kSmallReply));
  if (!reply) co_return origin(deadline_text("commit"));
  if (!reply->ok()) co_return origin(fmt::format("nfs origin commit: {}", reply->error()));
  CommitReply c;
  try {
    c = decode_commit(reply->value().result);
  } catch (const XdrError& e) {
    co_return origin(fmt::format("nfs origin commit: reply cannot be decoded: {}", e.what()));
  }
  if (c.status != NFS3_OK) co_return origin(fmt::format("nfs origin commit: {}", nfsstat3_name(c.status)));
  co_return !restarted && c.verifier == *verifier;
}

// COMMIT of the whole file, giving the write verifier it answered.
awaitable<Result<std::string, std::string>> commit_verifier(OriginSession& s, const Handle& file) {
  auto r = co_await typed_call<CommitReply>(s, "commit", kNfsCommit, encode_commit(file, 0, 0), kSmallReply,
                                            [](std::string_view b) { return decode_commit(b); });
  if (!r) co_return Err{std::move(r).error()};
  if (r->status != NFS3_OK) co_return Err{fmt::format("nfs origin commit: {}", nfsstat3_name(r->status))};
  co_return std::move(r->verifier);
}

// One line of the confirmed list: the path as a JSON string, so that no name can
// end a line early and a line of lost bytes (zeros) reads as no entry.
std::string confirmed_line(const std::string& path) { return json::Value(path).dump() + "\n"; }

// The list as it stands on the origin replaced by the names `list` holds now: the
// old one is removed first, so a removed name is gone before anything else happens
// to its file, and a list cut off on the way names fewer files, never more.
awaitable<Result<void, std::string>> write_confirmed_anew(OriginSession& s, SeedConfirmedList& list) {
  list.rewrite = true;
  auto gone = co_await remove_origin_tree(s, list.folder, std::string(kSeedConfirmedListName));
  if (!gone) co_return gone;
  list.file.reset();
  list.length = 0;
  std::string text;
  for (const auto& name : list.names) text += confirmed_line(name);
  if (!text.empty()) {
    auto made = co_await nfs_create_file(s, list.folder, kSeedConfirmedListName);
    if (!made) co_return Err{std::move(made).error()};
    list.file = std::move(made).value();
    auto written = co_await nfs_write_range(s, *list.file, 0, text);
    if (!written) co_return written;
    list.length = text.size();
  }
  list.rewrite = false;
  co_return Result<void, std::string>{};
}

// Adds a file a COMMIT confirmed: one FILE_SYNC append at the end of the list's
// whole lines.
awaitable<Result<void, std::string>> add_confirmed(OriginSession& s, SeedConfirmedList& list, const std::string& path) {
  if (list.names.contains(path)) co_return Result<void, std::string>{};
  if (list.rewrite) {
    list.names.insert(path);
    auto anew = co_await write_confirmed_anew(s, list);
    if (!anew) list.names.erase(path);
    co_return anew;
  }
  if (!list.file) {
    auto made = co_await nfs_create_file(s, list.folder, kSeedConfirmedListName);
    if (!made) co_return Err{std::move(made).error()};
    list.file = std::move(made).value();
    list.length = 0;
  }
  const std::string line = confirmed_line(path);
  auto written = co_await nfs_write_range(s, *list.file, list.length, line);
  if (!written) {
    // Part of the line may have landed: what follows the whole lines is unknown.
    list.rewrite = true;
    co_return written;
  }
  list.length += line.size();
  list.names.insert(path);
  co_return Result<void, std::string>{};
}

// Takes a file off the list before it is written again: had it stayed there, a
// later command would trust whatever this one left of the file.
awaitable<Result<void, std::string>> drop_confirmed(OriginSession& s, SeedConfirmedList& list, const std::string& path) {
  list.names.erase(path);
  co_return co_await write_confirmed_anew(s, list);
}

awaitable<TreeResult> upload_file(OriginSession& s, const Handle& dir, const std::string& name,
                                  const std::string& list_path, const std::filesystem::path& path,
                                  traffic::TransferPacer* pacer, SeedUploadLedger* ledger) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) co_return local_failure("stat local file", errno);
  const auto local_size = static_cast<std::uint64_t>(st.st_size);
  SeedConfirmedList* list = ledger != nullptr && ledger->confirmed ? &*ledger->confirmed : nullptr;
  const bool listed = list != nullptr && list->names.contains(list_path);

  auto remote = co_await lookup_remote(s, dir, name);
  if (!remote) co_return origin_failure(std::move(remote).error());
  std::uint64_t start = 0;
  std::optional<Handle> file;
  // The write verifier of the file's WRITEs that no COMMIT confirmed yet: an
  // earlier attempt's, else the first this attempt gets.
  std::optional<std::string> verifier;
  if (auto& r = remote.value()) {
    // A COMMIT confirmed the file whole (its content is not compared).
    if (listed && r->type == NF3REG && r->size == local_size) co_return TreeResult{};
    if (listed) {
      auto dropped = co_await drop_confirmed(s, *list, list_path);
      if (!dropped) co_return origin_failure(std::move(dropped).error());
    }
    std::optional<std::string> earlier;
    if (ledger != nullptr && r->type == NF3REG) {
      if (auto it = ledger->unconfirmed.find(r->handle); it != ledger->unconfirmed.end()) earlier = it->second;
    }
    if (r->type != NF3REG) {
      // A directory or link under a file's name would otherwise pass or fail the
      // size comparison by accident; the file takes its place.
      auto gone = co_await remove_origin_tree(s, dir, name);
      if (!gone) co_return origin_failure(std::move(gone).error());
    } else if (earlier && r->size == local_size) {
      // An earlier attempt of this seed sent its last WRITE only after every
      // earlier one was acknowledged: the file is whole once a COMMIT shows the
      // server kept what it acknowledged.
      file = std::move(r->handle);
      auto committed = co_await commit_verifier(s, *file);
      if (!committed) co_return origin_failure(std::move(committed).error());
      if (committed.value() == *earlier) {
        if (list != nullptr) {
          auto added = co_await add_confirmed(s, *list, list_path);
          if (!added) co_return origin_failure(std::move(added).error());
        }
        ledger->unconfirmed.erase(*file);
        co_return TreeResult{};
      }
      // The server restarted since (or never answered the last WRITE) and may
      // have dropped any of it: the file goes up again as a new one, so that
      // its size says how far this got.
      log::warn(kSeedLog, "nfs origin may have lost what an earlier attempt wrote; writing the file again",
                {{"path", path.string()}});
      ledger->unconfirmed.erase(*file);
      file.reset();
      auto gone = co_await nfs_remove(s, dir, name);
      if (!gone) co_return origin_failure(std::move(gone).error());
    } else if (earlier && r->size < local_size) {
      // WRITEs of an earlier attempt may have landed past one that did not.
      file = std::move(r->handle);
      start = r->size > kUploadReach ? r->size - kUploadReach : 0;
      // What came before that must still be confirmed by this attempt's COMMIT.
      // (Unanswered WRITEs alone lie within the reach and go again.)
      if (!earlier->empty()) verifier = std::move(earlier);
    } else {
      // Nothing confirmed what it holds, whatever its size: a server may have
      // lost bytes it took without a COMMIT and kept the size. It goes up again
      // from its start, as a new file whose size says how far that got.
      auto gone = co_await nfs_remove(s, dir, name);
      if (!gone) co_return origin_failure(std::move(gone).error());
    }
  }
  if (!file) {
    auto made = co_await nfs_create_file(s, dir, name);
    if (!made) co_return origin_failure(std::move(made).error());
    file = std::move(made).value();
  }

  Fd in{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY)};
  if (in.fd < 0) co_return local_failure("open local file", errno);
  for (int pass = 0;; ++pass) {
    auto sent = co_await send_file_contents(s, *file, in.fd, start, local_size, pacer, verifier);
    if (!sent) {
      // Unconfirmed now: what was acknowledged, or (no verifier seen) WRITEs that
      // may have landed unanswered, the file's last one among them.
      if (ledger != nullptr) ledger->unconfirmed[*file] = verifier.value_or(std::string());
      co_return TreeResult(Err{std::move(sent).error()});
    }
    if (sent.value()) {
      if (list != nullptr) {
        // Until the list names it, the next attempt confirms it again by a COMMIT.
        if (verifier) ledger->unconfirmed[*file] = *verifier;
        auto added = co_await add_confirmed(s, *list, list_path);
        if (!added) co_return origin_failure(std::move(added).error());
      }
      if (ledger != nullptr) ledger->unconfirmed.erase(*file);
      co_return TreeResult{};
    }
    // The server restarted while the file was written: what it had not yet stored
    // may be gone, an earlier attempt's bytes too, so the file is written once
    // more from its start, as a new file whose size says how far that got. A
    // second restart leaves no file that a later run could take for complete.
    if (ledger != nullptr) ledger->unconfirmed.erase(*file);
    auto gone = co_await nfs_remove(s, dir, name);
    if (pass == 1) {
      co_return origin_failure(fmt::format(
          "nfs origin commit {}: the server restarted twice while the file was written; run the seed again", name));
    }
    if (!gone) co_return origin_failure(std::move(gone).error());
    log::warn(kSeedLog, "nfs origin restarted during an upload; writing the file again", {{"path", path.string()}});
    auto made = co_await nfs_create_file(s, dir, name);
    if (!made) co_return origin_failure(std::move(made).error());
    file = std::move(made).value();
    start = 0;
    verifier.reset();
  }
}

// The upload of one folder; `list_prefix` is its path below the upload's top
// folder as the confirmed list names it ("" or ending in "/").
awaitable<TreeResult> seed_tree_at(OriginSession& s, std::filesystem::path local_dir, Handle dir,
                                   traffic::TransferPacer* pacer, std::uint32_t depth, SeedUploadLedger* ledger,
                                   std::string list_prefix) {
  if (depth > kMaxSeedDepth) {
    co_return Err{SeedTreeError{SeedTreeError::Kind::Local, "nfs origin: local tree too deep"}};
  }
  std::unique_ptr<DIR, DirCloser> listing(::opendir(local_dir.c_str()));
  if (!listing) co_return local_failure("read local dir", errno);
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(listing.get());
    if (entry == nullptr) {
      if (errno != 0) co_return local_failure("read local dir", errno);
      break;
    }
    const std::string raw = entry->d_name;
    if (raw == "." || raw == "..") continue;
    const std::filesystem::path path = local_dir / raw;
    const std::string name = utf8_lossy(raw);

    EntryKind kind = EntryKind::Other;
    switch (entry->d_type) {
      case DT_DIR: kind = EntryKind::Directory; break;
      case DT_LNK: kind = EntryKind::Link; break;
      case DT_REG: kind = EntryKind::Regular; break;
      case DT_UNKNOWN: {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) co_return local_failure("stat local entry", errno);
        kind = kind_of_mode(st.st_mode);
        break;
      }
      default: kind = EntryKind::Other; break;
    }

    if (kind == EntryKind::Directory) {
      auto found = co_await lookup_origin_dir(s, dir, name);
      if (!found) co_return origin_failure(std::move(found).error());
      Handle sub;
      if (found.value()) {
        sub = std::move(*found.value());
      } else {
        auto made = co_await nfs_mkdir(s, dir, name);
        if (!made) co_return origin_failure(std::move(made).error());
        sub = std::move(made).value();
      }
      std::string nested_prefix = list_prefix + name + "/";
      auto nested = co_await seed_tree_at(s, path, std::move(sub), pacer, depth + 1, ledger, std::move(nested_prefix));
      if (!nested) co_return nested;
    } else if (kind == EntryKind::Link) {
      std::string target(4096, '\0');
      const auto n = ::readlink(path.c_str(), target.data(), target.size());
      if (n < 0) co_return local_failure("read local symlink", errno);
      target.resize(static_cast<std::size_t>(n));
      auto gone = co_await remove_origin_tree(s, dir, name);
      if (!gone) co_return origin_failure(std::move(gone).error());
      auto made = co_await nfs_symlink(s, dir, name, utf8_lossy(target));
      if (!made) co_return origin_failure(std::move(made).error());
    } else if (kind == EntryKind::Regular) {
      const std::string list_path = list_prefix + name;
      auto up = co_await upload_file(s, dir, name, list_path, path, pacer, ledger);
      if (!up) co_return up;
    } else {
      // A FIFO, socket or device could block or never end; it is no model content.
      log::warn(kSeedLog, "skipping an entry that is neither a directory, a link nor a regular file",
                {{"path", path.string()}});
    }
  }
  co_return TreeResult{};
}

}  // namespace

awaitable<Result<void, SeedTreeError>> seed_local_tree(OriginSession& s, std::filesystem::path local_dir, Handle dir,
                                                       traffic::TransferPacer* pacer, std::uint32_t depth,
                                                       SeedUploadLedger* ledger) {
  co_return co_await seed_tree_at(s, std::move(local_dir), std::move(dir), pacer, depth, ledger, std::string());
}

awaitable<Result<SeedConfirmedList, std::string>> read_seed_confirmed(OriginSession& s, Handle folder) {
  SeedConfirmedList list;
  list.folder = std::move(folder);
  auto found = co_await lookup_remote(s, list.folder, kSeedConfirmedListName);
  if (!found) co_return Err{std::move(found).error()};
  if (!found.value()) co_return list;
  RemoteFile& f = *found.value();
  if (f.type != NF3REG || f.size > kSeedConfirmedListLimit) {
    list.rewrite = true;
    co_return list;
  }
  list.file = f.handle;
  auto bytes = co_await read_origin_file_exact(s, f.handle, 0, f.size);
  if (!bytes) co_return Err{std::move(bytes).error()};
  const std::string& text = bytes.value();
  std::size_t at = 0;
  for (std::size_t end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
    auto entry = json::parse(std::string_view(text).substr(at, end - at));
    if (!entry || !entry->is_string() || entry->get_ref<const std::string&>().empty()) break;
    list.names.insert(entry->get<std::string>());
  }
  list.length = at;
  list.rewrite = at != text.size();
  co_return list;
}

awaitable<Result<void, std::string>> remove_origin_tree(OriginSession& s, Handle dir, std::string name,
                                                        std::uint32_t depth) {
  if (depth > kMaxRemoveDepth) {
    co_return Err{fmt::format("nfs origin: {} is nested more than {} directories deep; not removed", name,
                              kMaxRemoveDepth)};
  }
  auto found = co_await nfs_lookup(s, dir, name);
  if (!found) co_return Err{std::move(found).error()};
  if (!found.value()) co_return Result<void, std::string>{};
  const auto& attrs = found.value()->attributes;
  if (!attrs || attrs->type != NF3DIR) co_return co_await nfs_remove(s, dir, name);
  const Handle self = found.value()->handle;
  auto entries = co_await read_origin_dir(s, self);
  if (!entries) co_return Err{std::move(entries).error()};
  for (auto& e : entries.value()) {
    if (e.attributes_known && e.kind == NF3DIR) {
      auto r = co_await remove_origin_tree(s, self, e.name, depth + 1);
      if (!r) co_return r;
    } else {
      auto r = co_await nfs_remove(s, self, e.name);
      if (!r) co_return r;
    }
  }
  co_return co_await nfs_rmdir(s, dir, name);
}

awaitable<Result<std::optional<std::string>, std::string>> find_origin_repo(OriginSession& s, const Handle& hub,
                                                                           std::string_view repo_dir_name) {
  auto repo = co_await lookup_origin_dir(s, hub, repo_dir_name);
  if (!repo) co_return Err{std::move(repo).error()};
  if (!repo.value()) co_return std::optional<std::string>{};
  co_return co_await resolve_origin_revision(s, *repo.value());
}

}  // namespace gpuz::cache::nfs
