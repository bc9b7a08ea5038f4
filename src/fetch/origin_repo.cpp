/*
 * Brings a whole repository from the shared origin into a cache, by a plain cache copy for a
 * mounted path or by NFS reads. On the NFS route, each attempt walks the origin's tree, prepares a
 * staging directory, fetches short remainders singly and long ones in one striped read, and
 * recreates the links last. Attempts share their state through that directory: the length of a
 * partial file is where it resumes, and an identity file ties the partials to one origin revision.
 * Only a complete tree is synced and renamed over the destination.
 */
#include "fetch/origin_repo.hpp"

#include "base/bounded_jobs.hpp"
#include "base/files.hpp"
#include "base/io_error.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"
#include "base/with_task_group.hpp"
#include "cache/layout.hpp"
#include "cache/origin/listing.hpp"
#include "cache/origin/nfs/read.hpp"
#include "cache/origin/nfs/stripe.hpp"
#include "cache/origin/nfs/walk.hpp"

#include <fmt/format.h>

#include <fstream>
#include <sstream>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace gpuz::fetch {

namespace fs = std::filesystem;
namespace nfs = cache::nfs;

namespace {

constexpr std::string_view kOriginRepoLog = "gpu_zorvane_worker::staging::origin";

// Wraps failures of the fetch itself. Cancellation and the refusal of a foreign directory use the
// `Plain` kind instead, and the retry loop relies on that difference.
cache::CopyError msg(std::string text) { return cache::CopyError{cache::CopyError::Kind::Class9, std::move(text)}; }

// The size of what stands at `p` itself (a link is not followed).
std::optional<std::uint64_t> local_size(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}


// A request without a flag simply cannot be cancelled.
bool cancelled(const std::shared_ptr<const std::atomic<bool>>& c) { return c && c->load(std::memory_order_acquire); }

// The retry loop in `fetch_nfs` recognises a cancellation by exactly this kind and text, so both
// places must change together.
cache::CopyError cancelled_copy() { return cache::CopyError{cache::CopyError::Kind::Plain, std::string(cache::kTransferCancelledText)}; }

}  // namespace

namespace {

// Where the copy of one origin file resumes: the length of its partial file, or 0
// once a partial longer than the file was discarded.
awaitable<Result<std::uint64_t, cache::CopyError>> resume_point(const OriginRepoFetch& req, const nfs::OriginRepoFile& file,
                                                         const fs::path& local) {
  using R = Result<std::uint64_t, cache::CopyError>;
  std::uint64_t present = local_size(local).value_or(0);
  if (present > file.size) {
    // The path is captured by value because the job is handed to `blocking`. A file that is
    // already gone counts as success, since its absence is the goal, and errno is returned as a
    // value before other calls can change it.
    auto reset = [local]() -> int { return ::unlink(local.c_str()) == 0 || errno == ENOENT ? 0 : errno; };
    if (const int e = co_await blocking(std::move(reset)); e != 0)
      co_return R(Err{msg(fmt::format("reset oversized partial: {}", errno_text(e)))});
    // Reports the file's size rather than the partial's length, to match the resumed count, which
    // is capped the same way. With a partial of 12 bytes for a file of 10, 10 were counted as
    // resumed and 10 are taken back.
    if (req.sink) req.sink(cache::TransferEvent::Discarded, file.size);
    present = 0;
  }
  co_return present;
}

// One striped read (of one file or several) under the request's cancel flag: the
// read has no flag of its own, so a watcher drops it when the operation is
// cancelled.
awaitable<Result<void, cache::CopyError>> striped_under_cancel(const OriginRepoFetch& req, nfs::StripedReadsInput in) {
  using R = Result<void, cache::CopyError>;
  TaskGroup group;
  std::optional<Result<void, std::string>> outcome;
  bool was_cancelled = false;
  auto race = [&]() -> awaitable<void> {
    // The input and the outcome are passed as parameters, not captured: a coroutine's parameters
    // live in its frame, while captures would die with this temporary lambda. The reference to
    // `outcome` stays valid because it is declared outside the group's work.
    auto reader = group.spawn("striped origin read", [](nfs::StripedReadsInput in,
                                                        std::optional<Result<void, std::string>>& out)
                                                         -> awaitable<void> {
      out = co_await nfs::striped_origin_read_parts(std::move(in));
    }(std::move(in), outcome));
    // The loop looks every 50 ms, so a finished read or a cancellation is noticed up to about that
    // much later. An outcome that has already arrived wins over a flag set afterwards.
    while (!outcome) {
      if (cancelled(req.cancel)) {
        was_cancelled = true;
        // Joining, not just aborting, makes sure the reader no longer touches `outcome` or the
        // destination file once this function returns.
        co_await abort_and_join(reader);
        co_return;
      }
      co_await sleep_for(std::chrono::milliseconds(50));
    }
  };
  co_await with_task_group(group, race());
  // Has to be tested before the outcome is read, because a cancelled read may have left it empty.
  if (was_cancelled) co_return R(Err{cancelled_copy()});
  if (!*outcome) co_return R(Err{msg(std::move(*outcome).error())});
  co_return R();
}

// Describes the range still to read, from the partial's length up to the file's size. The sink is
// copied into the progress callback, so the part does not depend on the request staying alive for
// it.
nfs::StripedReadPart striped_part(const OriginRepoFetch& req, const nfs::OriginRepoFile& file, const fs::path& local,
                                  std::uint64_t present) {
  nfs::StripedReadPart part;
  part.destination = local;
  part.progress = [sink = req.sink](std::string_view, std::uint64_t n) {
    if (sink) sink(cache::TransferEvent::Received, n);
  };
  part.file = file.handle;
  part.start = present;
  part.end = file.size;
  return part;
}

// A digest fed with the first `length` bytes of the partial file at `path`: the
// part a resumed read does not fetch again.
Result<std::shared_ptr<Digest>, std::string> digest_of_prefix(const fs::path& path, std::uint64_t length) {
  auto digest = std::make_shared<Digest>();
  // Nothing to hash means the file may not exist yet, so it is not opened.
  if (length == 0) return digest;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return Err{fmt::format("read partial file: {}", errno_text(errno))};
  // The buffer holds at most 1 MiB: a prefix of 2.5 MiB is read in pieces of no more than 1, 1 and
  // 0.5 MiB if each read is filled.
  std::string buf(std::min<std::uint64_t>(length, 1 << 20), '\0');
  std::uint64_t done = 0;
  int err = 0;
  while (done < length) {
    const ssize_t n = ::read(fd, buf.data(), std::min<std::uint64_t>(buf.size(), length - done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // An end of file before `length` bytes is turned into an error; otherwise the digest would
      // silently cover fewer bytes than the resumed read assumes.
      err = n < 0 ? errno : EIO;
      break;
    }
    digest->update(std::string_view(buf.data(), static_cast<std::size_t>(n)));
    done += static_cast<std::uint64_t>(n);
  }
  ::close(fd);
  if (err != 0) return Err{fmt::format("read partial file: {}", errno_text(err))};
  return digest;
}

// The parts are left empty for the caller to add.
nfs::StripedReadsInput striped_input(const OriginRepoFetch& req, const SharedOriginNfs& origin) {
  nfs::StripedReadsInput in;
  in.origin = origin;
  in.timings = req.timings;
  in.limiter = req.pacer;
  return in;
}

}  // namespace

// Copies the rest of one origin file into its staging path.
awaitable<Result<void, cache::CopyError>> fetch_origin_file(const OriginRepoFetch& req, const SharedOriginNfs& origin,
                                             const nfs::OriginRepoFile& file, const fs::path& local) {
  using R = Result<void, cache::CopyError>;
  auto resumed = co_await resume_point(req, file, local);
  if (!resumed) co_return R(Err{std::move(resumed).error()});
  const std::uint64_t present = resumed.value();
  // The second test matters for empty files: a missing file of size 0 also has 0 bytes present,
  // but it must still be created. It then passes through the code below, which opens it and reads
  // nothing.
  if (present == file.size && local_size(local)) co_return R();
  if (cancelled(req.cancel)) co_return R(Err{cancelled_copy()});
  const std::uint64_t remaining = file.size - present;
  // What counts is the remainder, not the file's size. With the threshold at 8 MiB, a 20 MiB file
  // with 4 MiB present is striped, while one with 15 MiB present has 5 MiB left and uses exact
  // reads.
  if (remaining >= nfs::kStripedReadThreshold) {
    auto in = striped_input(req, origin);
    in.parts.push_back(striped_part(req, file, local, present));
    co_return co_await striped_under_cancel(req, std::move(in));
  }

  auto session = co_await nfs::open_origin_session(origin, req.timings);
  if (!session) co_return R(Err{msg(std::move(session).error())});
  // A resumed file is opened for appending, so new bytes follow the ones already there; otherwise
  // it starts out empty. A symbolic link at this path is refused rather than followed.
  const int fd =
      ::open(local.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | (present > 0 ? O_APPEND : O_TRUNC), 0666);
  if (fd < 0) {
    // Saved at once, because closing the session may change errno before the message is built.
    const int e = errno;
    co_await nfs::close_origin_session(std::move(*session));
    co_return R(Err{msg(fmt::format("open file: {}", errno_text(e)))});
  }
  R result;
  std::uint64_t offset = present;
  // Failures leave the loop instead of returning, so the descriptor and the session are closed on
  // each way out. The bytes written so far stay in the file for the next attempt to resume from.
  while (offset < file.size) {
    if (cancelled(req.cancel)) {
      result = Err{cancelled_copy()};
      break;
    }
    const std::uint64_t len = std::min<std::uint64_t>(session->read_size, file.size - offset);
    auto piece = co_await nfs::read_origin_file_exact(*session, file.handle, offset, len);
    if (!piece) {
      result = Err{msg(std::move(piece).error())};
      break;
    }
    if (req.pacer) co_await traffic::pace_transfer(*req.pacer, piece->size());
    if (auto w = write_all_fd(fd, *piece); !w) {
      result = Err{msg(fmt::format("write file: {}", w.error().message()))};
      break;
    }
    // Reported only after the write succeeded, so the count does not run ahead of what a resume
    // would find.
    if (req.sink) req.sink(cache::TransferEvent::Received, piece->size());
    offset += piece->size();
  }
  // Synced only when all bytes arrived; an earlier error is kept and not replaced by one from the
  // sync.
  if (result && ::fsync(fd) != 0) result = Err{msg(fmt::format("flush file: {}", errno_text(errno)))};
  ::close(fd);
  co_await nfs::close_origin_session(std::move(*session));
  co_return result;
}

namespace {

// `refused` is set when the origin's tree itself was refused: another attempt
// would find the same tree.
awaitable<Result<void, cache::CopyError>> nfs_attempt(const OriginRepoFetch& req, const SharedOriginNfs& origin,
                                               const fs::path& staging, bool first, bool& refused) {
  using R = Result<void, cache::CopyError>;
  auto session = co_await nfs::open_origin_session(origin, req.timings);
  if (!session) co_return R(Err{msg(std::move(session).error())});
  const std::string dir_name = cache::hub_repo_dir_name(req.hf_repo);
  nfs::OriginRepoTree tree;
  std::string revision;
  {
    // The steps sit in a lambda so that each early exit still reaches the single close of the
    // session below. Lookups answer in two layers: the outer one is a failed request, the inner
    // one is empty when the name is not there.
    auto walk = [&]() -> awaitable<Result<void, std::string>> {
      auto hub = co_await nfs::lookup_origin_dir(*session, session->root, "hub");
      if (!hub) co_return Err{std::move(hub).error()};
      if (!*hub) co_return Err{std::string("nfs origin: hub dir not found")};
      auto repo = co_await nfs::lookup_origin_dir(*session, **hub, dir_name);
      if (!repo) co_return Err{std::move(repo).error()};
      if (!*repo) co_return Err{fmt::format("nfs origin: repo {} not found", dir_name)};
      auto rev = co_await nfs::resolve_origin_revision(*session, **repo);
      if (!rev) co_return Err{std::move(rev).error()};
      if (!*rev) co_return Err{fmt::format("nfs origin: repo {} has no valid revision", dir_name)};
      revision = **rev;
      co_return co_await nfs::walk_origin_repo(*session, **repo, "", tree, 0);
    };
    auto walked = co_await walk();
    co_await nfs::close_origin_session(std::move(*session));
    if (!walked) {
      refused = nfs::is_refused_shape(walked.error());
      co_return R(Err{msg(std::move(walked).error())});
    }
  }

  const fs::path identity = staging / cache::kStagingIdentityFile;
  std::error_code ec;
  if (fs::exists(staging, ec)) {
    const auto held = cache::read_staging_identity(staging);
    if (!held || *held != revision) {
      // Partials are trusted only under the same revision, since resuming by length would
      // otherwise join bytes of two revisions in one file. An identity that cannot be read counts
      // as a mismatch.
      fs::remove_all(staging, ec);
      if (ec) co_return R(Err{msg(fmt::format("reset stale staging dir: {}", ec.message()))});
      if (req.sink) req.sink(cache::TransferEvent::Reset, 0);
    }
  }
  // Every folder of the copy is made a real directory below the staging folder,
  // never reached through a link (the walk gave plain names only).
  if (auto m = make_dirs_beneath(staging.parent_path(), staging.filename()); !m)
    co_return R(Err{msg(fmt::format("create staging dir: {}", m.error().message()))});
  // Written before any file is fetched, so an interruption at any later point of the copy leaves
  // partials that can be matched to their revision.
  if (auto w = cache::write_staging_identity(staging, revision); !w)
    co_return R(Err{msg(fmt::format("write staging identity: {}", w.error()))});
  // Only the first attempt reports resumed bytes. Those a later attempt finds were already
  // reported as resumed or received, and would be counted twice.
  if (first) {
    std::uint64_t resumed = 0;
    for (const auto& f : tree.files) resumed += std::min(local_size(staging / f.path).value_or(0), f.size);
    if (req.sink) req.sink(cache::TransferEvent::Resumed, resumed);
  }
  for (const auto& d : tree.dirs) {
    if (auto m = make_dirs_beneath(staging, d); !m)
      co_return R(Err{msg(fmt::format("create dir: {}", m.error().message()))});
  }
  // Files with 8 MiB or more still to read go through one striped read together,
  // so the readers and their window serve the whole repository rather than each
  // file apart; the others are read with exact reads, a few files at a time.
  auto striped = striped_input(req, origin);
  std::vector<std::size_t> exact;
  for (std::size_t i = 0; i < tree.files.size(); ++i) {
    const auto& f = tree.files[i];
    const fs::path local = staging / f.path;
    if (const fs::path below = fs::path(f.path).parent_path(); !below.empty()) {
      if (auto m = make_dirs_beneath(staging, below); !m)
        co_return R(Err{msg(fmt::format("create dir: {}", m.error().message()))});
    }
    auto resumed = co_await resume_point(req, f, local);
    if (!resumed) co_return R(Err{std::move(resumed).error()});
    if (f.size - resumed.value() >= nfs::kStripedReadThreshold) {
      auto part = striped_part(req, f, local, resumed.value());
      // The striped read delivers only the missing range, so the digest is first fed with the part
      // on disk; otherwise a resumed file would get the hash of its tail alone.
      if (req.arrived) {
        auto prime = [local, present = resumed.value()] { return digest_of_prefix(local, present); };
        auto digest = co_await blocking(std::move(prime));
        if (!digest) co_return R(Err{msg(std::move(digest).error())});
        part.digest = std::move(digest).value();
      }
      striped.parts.push_back(std::move(part));
    } else {
      exact.push_back(i);
    }
  }
  // `k` is a position in `exact`, which in turn holds positions in the tree: with `exact` = {0,
  // 3}, job 1 fetches file 3. The references stay valid because the jobs are awaited right below.
  std::function<awaitable<R>(std::size_t)> job = [&](std::size_t k) -> awaitable<R> {
    const auto& f = tree.files[exact[k]];
    co_return co_await fetch_origin_file(req, origin, f, staging / f.path);
  };
  if (auto r = co_await run_bounded_jobs<cache::CopyError>(exact.size(), kOriginFetchParallel, job); !r) co_return r;
  if (!striped.parts.empty()) {
    if (cancelled(req.cancel)) co_return R(Err{cancelled_copy()});
    // Paths and digests are kept aside because the parts are moved into the reader. The shared
    // pointers still refer to the digests it feeds, and they are finished only after the whole
    // read succeeded.
    std::vector<std::pair<fs::path, std::shared_ptr<Digest>>> digests;
    for (const auto& p : striped.parts) {
      if (p.digest) digests.emplace_back(p.destination, p.digest);
    }
    if (auto r = co_await striped_under_cancel(req, std::move(striped)); !r) co_return r;
    // Each digest is tied to its file as it stands now; the sync and the rename
    // that publish the tree keep the file's identity, size and time.
    for (auto& [path, digest] : digests) {
      if (auto a = cache::weights::arrived_digest_of(path, digest->finish_hex())) req.arrived->push_back(std::move(*a));
    }
  }

  for (const auto& l : tree.links) {
    const fs::path at = staging / l.path;
    if (const fs::path below = fs::path(l.path).parent_path(); !below.empty()) {
      if (auto m = make_dirs_beneath(staging, below); !m)
        co_return R(Err{msg(fmt::format("create dir: {}", m.error().message()))});
    }
    // An earlier attempt may have left a link here, and creating one over an existing name fails.
    // The error of the removal is overwritten on purpose by that of the creation, which is the one
    // that counts.
    fs::remove(at, ec);
    fs::create_symlink(l.target, at, ec);
    if (ec) co_return R(Err{msg(fmt::format("recreate symlink: {}", ec.message()))});
  }
  // Removed last, once everything else is in place, because the directory is renamed as it stands
  // and the marker would otherwise become part of the published repository.
  fs::remove(identity, ec);
  if (ec) co_return R(Err{msg(fmt::format("remove staging identity: {}", ec.message()))});
  co_return R();
}

awaitable<Result<void, cache::CopyError>> fetch_nfs(const OriginRepoFetch& req, const SharedOriginNfs& origin) {
  using R = Result<void, cache::CopyError>;
  // Lies beside the destination, so the final step is a rename within one directory and not
  // another copy.
  const fs::path staging = cache::path_with_suffix(req.destination, ".staging-tmp");
  // Someone else's directory at the destination is never replaced.
  {
    struct stat st {};
    if (::lstat(req.destination.c_str(), &st) == 0 && !cache::repo_is_owned(req.destination))
      co_return R(Err{cache::CopyError{cache::CopyError::Kind::Plain,
                                "refusing to write into a model cache not owned by GPU Zorvane"}});
  }
  std::string last_error;
  bool done = false;
  // Three attempts mean at most two waits. The staging directory is kept between them, so each
  // continues from the lengths the previous one reached.
  for (std::uint32_t attempt = 1; attempt <= kOriginFetchAttempts; ++attempt) {
    if (attempt > 1) {
      log::warn(kOriginRepoLog, "nfs origin: whole-repo fetch interrupted; resuming from the partial staging dir",
                {{"attempt", attempt}, {"error", last_error}});
      co_await sleep_for(req.retry_delay);
    }
    // Comes after the wait, so a cancellation during it is noticed before a new session is opened.
    if (cancelled(req.cancel)) co_return R(Err{cancelled_copy()});
    bool refused = false;
    auto r = co_await nfs_attempt(req, origin, staging, attempt == 1, refused);
    if (r) {
      done = true;
      break;
    }
    // A cancellation is the operator's decision, not an interruption to retry.
    if (r.error().kind == cache::CopyError::Kind::Plain && r.error().text == cache::kTransferCancelledText) co_return r;
    // Returned as it is, without the text about failed attempts, since no further one is made.
    if (refused) co_return r;
    last_error = cache::fmt_copy_error(r.error());
  }
  if (!done)
    co_return R(Err{msg(fmt::format("nfs origin: whole-repo fetch failed after {} attempts: {}",
                                    kOriginFetchAttempts, last_error))});
  // What counts as present after the rename must be on stable storage before it.
  auto sync = [staging] { return cache::sync_tree(staging); };
  if (auto s = co_await blocking(std::move(sync)); !s)
    co_return R(Err{msg(fmt::format("sync staged dir failed: {}", s.error()))});
  std::error_code ec;
  // A rename cannot replace a directory that still has entries, so the old copy goes first, and
  // only after the new one was synced. The error is not read here: entries left behind make the
  // rename fail, which is reported.
  fs::remove_all(req.destination, ec);
  if (::rename(staging.c_str(), req.destination.c_str()) != 0)
    co_return R(Err{msg(fmt::format("rename staged dir failed: {}", errno_text(errno)))});
  (void)fsync_dir(req.destination.parent_path());
  co_return R();
}

}  // namespace

// The request is taken by value so that this coroutine's frame owns it; the functions below hold
// references to it across their awaits.
awaitable<Result<void, cache::CopyError>> fetch_origin_repo(OriginRepoFetch req) {
  if (const auto* path = std::get_if<SharedOriginPath>(&req.origin)) {
    const fs::path source = cache::hub_repo_path(path->hostPath, req.hf_repo);
    // This route does not use the request's timings, retry delay or `arrived` list, so no digests
    // are collected for a mounted path.
    co_return co_await cache::stage_repo_copy(source, req.destination, req.sink, req.pacer, req.cancel);
  }
  co_return co_await fetch_nfs(req, std::get<SharedOriginNfs>(req.origin));
}

}  // namespace gpuz::fetch
