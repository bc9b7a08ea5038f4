#include "cache/origin/nfs/seed.hpp"

#include "base/log.hpp"
#include "base/text/utf8.hpp"
#include "cache/origin/nfs/walk.hpp"
#include "cache/origin/nfs/write.hpp"

#include <fmt/format.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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

awaitable<TreeResult> upload_file(OriginSession& s, const Handle& dir, const std::string& name,
                                  const std::filesystem::path& path, traffic::TransferPacer* pacer) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) co_return local_failure("stat local file", errno);
  const auto local_size = static_cast<std::uint64_t>(st.st_size);

  auto remote = co_await lookup_remote(s, dir, name);
  if (!remote) co_return origin_failure(std::move(remote).error());
  std::uint64_t start = 0;
  std::optional<Handle> file;
  if (auto& r = remote.value()) {
    if (r->type != NF3REG) {
      // A directory or link under a file's name would otherwise pass or fail the
      // size comparison by accident; the file takes its place.
      auto gone = co_await remove_origin_tree(s, dir, name);
      if (!gone) co_return origin_failure(std::move(gone).error());
    } else if (r->size == local_size) {
      co_return TreeResult{};
    } else if (r->size < local_size) {
      start = r->size;
      file = std::move(r->handle);
    } else {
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
  if (start != 0 && ::lseek(in.fd, static_cast<off_t>(start), SEEK_SET) < 0) {
    co_return local_failure("seek local file", errno);
  }
  std::vector<char> buffer(std::max<std::uint32_t>(s.write_size, 1));
  std::uint64_t sent = 0;
  for (;;) {
    const auto n = ::read(in.fd, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      co_return local_failure("read local file", errno);
    }
    if (n == 0) break;
    const auto bytes = static_cast<std::uint64_t>(n);
    if (pacer != nullptr) co_await traffic::pace_transfer(*pacer, bytes);
    auto w = co_await nfs_write_range(s, *file, start + sent, std::string_view(buffer.data(), bytes));
    if (!w) co_return origin_failure(std::move(w).error());
    sent += bytes;
  }
  co_return TreeResult{};
}

}  // namespace

awaitable<Result<void, SeedTreeError>> seed_local_tree(OriginSession& s, std::filesystem::path local_dir, Handle dir,
                                                       traffic::TransferPacer* pacer, std::uint32_t depth) {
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
      auto nested = co_await seed_local_tree(s, path, std::move(sub), pacer, depth + 1);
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
      auto up = co_await upload_file(s, dir, name, path, pacer);
      if (!up) co_return up;
    } else {
      // A FIFO, socket or device could block or never end; it is no model content.
      log::warn(kSeedLog, "skipping an entry that is neither a directory, a link nor a regular file",
                {{"path", path.string()}});
    }
  }
  co_return TreeResult{};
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
