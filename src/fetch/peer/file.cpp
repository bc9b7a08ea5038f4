/*
 * Walks a planned file's source list, turning each entry into one attempt that writes to the same
 * staging path. A mounted origin is copied here piece by piece and an NFS origin is looked up
 * first and then fetched, while peers and the upstream share one HTTP download helper. An attempt
 * yields either an optional digest or an error, and a delivered file must then pass the size and
 * digest check before it counts. Cancellation has its own error kind, which leaves the loop at
 * once, whereas other errors are collected and joined into the final failure.
 */
#include "fetch/peer/file.hpp"

#include "base/files.hpp"
#include "base/io_error.hpp"
#include "base/text/ascii.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"
#include "cache/copy.hpp"
#include "cache/layout.hpp"
#include "cache/origin/listing.hpp"
#include "cache/origin/nfs/walk.hpp"
#include "fetch/chunked.hpp"
#include "fetch/origin_repo.hpp"
#include "traffic/pacer.hpp"

#include <fmt/format.h>

#include <atomic>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace gpuz::fetch {

namespace fs = std::filesystem;
namespace nfs = cache::nfs;
using Kind = ModelSourceRef::Kind;
using PK = PlanFetchError::Kind;

namespace {

constexpr std::string_view kFileLog = "gpu_zorvane_worker::staging::plan";

PlanFetchError plan_error(PK k, std::string m) {
  PlanFetchError e;
  e.kind = k;
  e.message = std::move(m);
  return e;
}

PlanFetchError cancelled() { return plan_error(PK::Cancelled, std::string(cache::kTransferCancelledText)); }

// A context without an operation has nothing to cancel it, so this is false there.
bool op_cancelled(const PlanFetchContext& ctx) { return ctx.operation && ctx.operation->is_cancelled(); }

// A failed stat counts as length 0, so the callers' comparison with a non-zero planned size also
// catches a missing file.
std::uint64_t length_or_zero(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}


// Cancellation arrives in two forms: its own kind, or a Plain error carrying the cancellation
// text, which is how the mounted-path copy below reports it. Both must become PK::Cancelled, or
// fetch_planned_file would record an ordinary failure and go on to the next source. Other errors
// keep the original copy error beside its formatted text.
PlanFetchError from_copy(const cache::CopyError& e) {
  if (e.kind == cache::CopyError::Kind::Cancelled ||
      (e.kind == cache::CopyError::Kind::Plain && e.text == cache::kTransferCancelledText))
    return cancelled();
  PlanFetchError p;
  p.kind = PK::OriginCopy;
  p.copy = std::make_shared<const cache::CopyError>(e);
  p.message = cache::fmt_copy_error(e);
  return p;
}

cache::CopyError copy_msg(std::string m) { return cache::CopyError{cache::CopyError::Kind::Message, std::move(m)}; }

// The rest of one file of a mounted-path origin, from where the destination
// stands, in 1 MiB pieces: each failure is named by the step that failed.
awaitable<Result<void, cache::CopyError>> copy_path_origin_file(fs::path src, fs::path dest, std::uint64_t size,
                                                         std::shared_ptr<traffic::TransferPacer> pacer,
                                                         cache::CopyProgressSink sink,
                                                         std::shared_ptr<const std::atomic<bool>> cancel) {
  using R = Result<void, cache::CopyError>;
  constexpr std::size_t kPiece = 1 << 20;
  auto step = [](std::string_view what, int e) { return R(Err{copy_msg(fmt::format("{}: {}", what, errno_text(e)))}); };
  // A null flag means that the copy cannot be cancelled. The captured pointer is a parameter of
  // this coroutine and so lives as long as the loop that asks.
  auto is_cancelled = [&cancel] { return cancel && cancel->load(std::memory_order_acquire); };
  // Only a regular file is a partial to resume; anything else standing there (a
  // folder, a link) is refused by the no-follow open below.
  std::uint64_t present = 0;
  // Tells an existing empty file from no file, as both leave `present` at 0. For a planned size of
  // 0 an existing file is already complete, while a missing one still has to be created by the
  // open below.
  bool partial_file = false;
  {
    struct stat st {};
    // lstat looks at the entry itself, so a link is not mistaken for the file it points to.
    if (::lstat(dest.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      present = static_cast<std::uint64_t>(st.st_size);
      partial_file = true;
    }
  }
  // A partial longer than the plan cannot be a prefix of the planned file, so it is removed and
  // the copy starts at 0. A file that has vanished in the meantime is as good as removed.
  if (present > size) {
    if (::unlink(dest.c_str()) != 0 && errno != ENOENT) co_return step("reset oversized partial", errno);
    // The event carries the planned size, not the greater length found on disk.
    if (sink) sink(cache::TransferEvent::Discarded, size);
    present = 0;
  }
  // A full-length file is returned without comparing its content; the digest check in `accept`
  // decides whether its bytes are right.
  if (present == size && partial_file) co_return R();
  UniqueFd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) co_return step("open origin file", errno);
  // The read offset must equal the length already written, because the output is opened for
  // appending. With 3 MiB of a 10 MiB file present, reading resumes at byte 3145728 and the first
  // new piece lands right behind the old end.
  if (::lseek(in.get(), static_cast<off_t>(present), SEEK_SET) < 0) co_return step("seek origin file", errno);
  // O_APPEND keeps the partial being resumed, and O_TRUNC starts from an empty file when there is
  // nothing to keep. O_NOFOLLOW makes the open fail on a link instead of writing through it to
  // another file.
  UniqueFd out(::open(dest.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | (present > 0 ? O_APPEND : O_TRUNC),
                      0666));
  if (!out) co_return step("open partial file", errno);
  // One buffer serves both jobs, since a piece is fully written before the next read starts. Each
  // job holds a share of it, so the memory lasts as long as the job running on the pool.
  auto buffer = std::make_shared<std::string>(kPiece, '\0');
  for (;;) {
    // Asked once per piece, so a cancellation is noticed after the piece in progress, and what was
    // written before stays in the partial file.
    if (is_cancelled()) co_return R(Err{cache::CopyError{cache::CopyError::Kind::Plain, std::string(cache::kTransferCancelledText)}});
    // The count and the error share one return value: zero or more is the number of bytes read,
    // below zero is the negated errno. The errno is taken on the thread that made the call, as it
    // is per thread and would be lost after the switch back. An interrupted read is simply
    // repeated.
    auto read = [fd = in.get(), buffer]() -> long {
      for (;;) {
        const ssize_t n = ::read(fd, buffer->data(), buffer->size());
        if (n >= 0) return static_cast<long>(n);
        if (errno != EINTR) return -errno;
      }
    };
    const long n = co_await blocking(std::move(read));
    if (n < 0) co_return step("read origin file", static_cast<int>(-n));
    // The end of the source ends the loop without an error, even short of `size`; origin_attempt
    // compares the resulting length with the plan.
    if (n == 0) break;
    // Paced by the bytes actually read, so a short last piece costs only its own length.
    if (pacer) co_await traffic::pace_transfer(*pacer, static_cast<std::uint64_t>(n));
    auto write = [fd = out.get(), buffer, n]() -> int {
      auto w = write_all_fd(fd, std::string_view(buffer->data(), static_cast<std::size_t>(n)));
      return w ? 0 : w.error().value();
    };
    if (const int e = co_await blocking(std::move(write)); e != 0) co_return step("write partial file", e);
    // Reported after the write succeeded, so progress does not count bytes that failed to reach
    // the file.
    if (sink) sink(cache::TransferEvent::Received, static_cast<std::uint64_t>(n));
  }
  auto flush = [fd = out.get()]() -> int {
    auto f = fsync_fd(fd);
    return f ? 0 : f.error().value();
  };
  // A failing disk may report a write error only at the sync, so its result decides the copy as
  // well.
  if (const int e = co_await blocking(std::move(flush)); e != 0) co_return step("flush partial file", e);
  co_return R();
}

// What an attempt delivered: the digest computed while receiving, if any.
using Attempt = Result<std::optional<std::string>, PlanFetchError>;

// Delivers from the shared origin, either a mounted path or an NFS export. Both ways return an
// empty digest, which makes `accept` read the finished file to verify it.
awaitable<Attempt> origin_attempt(const ModelSourcePlanFile& file, const PlanFetchContext& ctx, const fs::path& dest) {
  if (ctx.progress) ctx.progress->mark_file_source(file.rel_path, kSharedLabel);
  if (!ctx.origin) co_return Attempt(Err{plan_error(PK::OriginUnavailable, "shared origin is unavailable")});
  OriginRepoFetch req;
  req.pacer = ctx.pacer;
  req.timings = ctx.origin_timings;
  req.cancel = ctx.operation ? ctx.operation->cancel_flag() : nullptr;
  if (ctx.progress) {
    // The sink owns copies of the progress handle and the path, so it does not depend on the
    // references passed to this coroutine.
    req.sink = [progress = *ctx.progress, rel = file.rel_path](cache::TransferEvent e, std::uint64_t n) mutable {
      progress.record_file_transfer(rel, kSharedLabel, e, n);
    };
  }
  if (const auto* path = std::get_if<SharedOriginPath>(&*ctx.origin)) {
    const fs::path src = cache::hub_repo_path(path->hostPath, ctx.hf_repo) / "snapshots" / ctx.revision / file.rel_path;
    struct stat st {};
    // stat follows links, so a snapshot entry that links to a stored blob is judged by the blob's
    // type and size.
    if (::stat(src.c_str(), &st) != 0)
      co_return Attempt(Err{from_copy(copy_msg(fmt::format("read origin file: {}", std::strerror(errno))))});
    // Checked before the copy starts, so an origin that disagrees with the plan leaves the
    // destination and any partial in it untouched.
    if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) != file.size_bytes)
      co_return Attempt(Err{from_copy(copy_msg("origin file size differs from the plan"))});
    auto r = co_await copy_path_origin_file(src, dest, file.size_bytes, req.pacer, req.sink, req.cancel);
    if (!r) co_return Attempt(Err{from_copy(r.error())});
    // Catches a source that shrank or grew between the stat above and the end of the copy.
    if (length_or_zero(dest) != file.size_bytes)
      co_return Attempt(Err{from_copy(copy_msg("origin file ended before the planned size"))});
    co_return Attempt(std::optional<std::string>());
  }
  const auto& origin = std::get<SharedOriginNfs>(*ctx.origin);
  auto session = co_await nfs::open_origin_session(origin, ctx.origin_timings);
  if (!session) co_return Attempt(Err{from_copy(copy_msg(session.error()))});
  // Resolves the planned path to a file handle, one directory level after another from the
  // export's root. Each lookup has two ways to fail: the call itself returns an error, or it
  // succeeds with an empty result because the name is not there. The captures are by reference,
  // which holds because the coroutine is awaited while this frame is alive.
  auto find = [&]() -> awaitable<Result<nfs::OriginRepoFile, std::string>> {
    auto hub = co_await nfs::lookup_origin_dir(*session, session->root, "hub");
    if (!hub) co_return Err{hub.error()};
    if (!*hub) co_return Err{std::string("nfs origin: hub dir vanished")};
    const std::string dir_name = cache::hub_repo_dir_name(ctx.hf_repo);
    auto repo = co_await nfs::lookup_origin_dir(*session, **hub, dir_name);
    if (!repo) co_return Err{repo.error()};
    if (!*repo) co_return Err{fmt::format("nfs origin: repo {} vanished", dir_name)};
    std::vector<std::string> parts;
    parts.push_back(std::string("snapshots"));
    parts.push_back(ctx.revision);
    std::string_view rest = file.rel_path;
    // Splits the relative path at each slash. For "a/b.bin" the walk gets "snapshots", the
    // revision, "a" and "b.bin".
    while (!rest.empty()) {
      const auto cut = rest.find('/');
      parts.emplace_back(rest.substr(0, cut));
      rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
    }
    std::vector<nfs::Handle> ancestors;
    ancestors.push_back(**repo);
    auto entry = co_await nfs::walk_origin_entry(*session, ancestors, **repo, parts, 0);
    if (!entry) co_return Err{entry.error()};
    if (!*entry) co_return Err{fmt::format("nfs origin: file {} not found", file.rel_path)};
    // Missing attributes are refused like a wrong size, since the size cannot be confirmed without
    // them.
    const auto& attrs = (*entry)->attributes;
    if (!attrs || attrs->type != nfs::NF3REG || attrs->size != file.size_bytes)
      co_return Err{std::string("origin file size differs from the plan")};
    nfs::OriginRepoFile found;
    found.path = file.rel_path;
    found.handle = (*entry)->handle;
    found.size = file.size_bytes;
    co_return found;
  };
  auto found = co_await find();
  // Closed before the result is looked at, so a failed lookup gives the session back too. The
  // transfer below receives the origin and the found handle, not this session.
  co_await nfs::close_origin_session(std::move(*session));
  if (!found) co_return Attempt(Err{from_copy(copy_msg(found.error()))});
  auto r = co_await fetch_origin_file(req, origin, *found, dest);
  if (!r) co_return Attempt(Err{from_copy(r.error())});
  co_return Attempt(std::optional<std::string>());
}

// The HTTP download behind both peer and upstream attempts; they differ in the URL, the
// Authorization value and how they treat the error.
awaitable<Attempt> run_download(const PlanFetchContext& ctx, std::string url, std::optional<std::string> auth,
                                const fs::path& dest, std::uint64_t size, const TransferObserver& observer) {
  DownloadSource source{ctx.client, std::move(url), std::move(auth), ctx.retry};
  DownloadTarget target{dest, size, ctx.pacer};
  // A planned file is synced before it is published: its disk writes start while it
  // still arrives instead of all of them at the sync.
  target.write_behind = true;
  auto budget = ctx.operation ? ctx.operation->connection_budget() : nullptr;
  auto r = co_await download_ranged_parts(source, target, budget, observer);
  if (r) co_return Attempt(std::move(r).value());
  // A cancelled transfer may surface as some other error, such as a broken stream, so the observer
  // and the operation are asked before the error's own kind is believed.
  if (observer.is_cancelled() || op_cancelled(ctx) || r.error().kind == TransferError::Kind::Cancelled)
    co_return Attempt(Err{cancelled()});
  // The display text is passed on unchanged. peer_attempt recognises a rejected grant by comparing
  // this message, so the two texts have to stay equal.
  const auto& e = r.error();
  if (e.kind == TransferError::Kind::GrantRejected) {
    PlanFetchError p = plan_error(PK::Transfer, e.display());
    p.copy = nullptr;
    co_return Attempt(Err{std::move(p)});
  }
  co_return Attempt(Err{plan_error(PK::Transfer, e.display())});
}

awaitable<Attempt> peer_attempt(const ModelSourcePlanFile& file, const ModelSourceRef& src, const PlanFetchContext& ctx,
                                const fs::path& dest) {
  const std::string url = peer_file_url(src.base_url, file.rel_path);
  // fetch_planned_file derives the same label for its own progress calls; both must change
  // together.
  const std::string label = src.source.value_or("LAN peer");
  if (ctx.progress) ctx.progress->mark_file_source(file.rel_path, label);
  TransferObserver observer = ctx.progress ? new_transfer_observer(*ctx.progress, file.rel_path, label) : TransferObserver();
  // Holders are keyed by the grant as it stood in the plan, even after the holder has moved on to
  // a newer one. Without a holder or a refresher the planned grant gets a single download with no
  // renewal.
  auto holder_it = ctx.grant_holders.find(src.grant);
  if (holder_it == ctx.grant_holders.end() || !ctx.refresher) {
    co_return co_await run_download(ctx, url, fmt::format("Bearer {}", src.grant), dest, file.size_bytes, observer);
  }
  auto parsed = net::parse_http_url(url);
  if (!parsed) co_return Attempt(Err{plan_error(PK::Transfer, "peer model source URL is invalid")});
  if (parsed->scheme != "http") co_return Attempt(Err{plan_error(PK::Transfer, "peer model source must use plain HTTP")});
  PeerGrantHolder& holder = *holder_it->second;
  // Another file from the same peer may have refreshed the grant already, so the holder is asked
  // instead of using the planned text.
  std::string grant = holder.read_current_grant();
  // Round 0 uses the current grant. If it is rejected, a fresh one is requested and round 1 tries
  // again; a second rejection ends the attempt as Unauthorized, so a peer that refuses every grant
  // cannot cause endless refreshes.
  for (int round = 0; round < 2; ++round) {
    auto r = co_await run_download(ctx, url, fmt::format("Bearer {}", grant), dest, file.size_bytes, observer);
    // Success, cancellation and failures other than a rejected grant leave here, since a new grant
    // would not change them.
    if (r || r.error().kind != PK::Transfer || r.error().message != "peer transfer grant rejected") co_return r;
    if (round == 1) co_return Attempt(Err{plan_error(PK::Unauthorized, "peer transfer grant rejected")});
    auto fresh = co_await request_grant_refresh(holder, ctx.refresher->node_id, ctx.refresher->outbound, grant,
                                                ctx.refresher->timeout);
    if (!fresh) co_return Attempt(Err{plan_error(PK::Transfer, fresh.error())});
    grant = std::move(fresh).value();
  }
  co_return Attempt(Err{plan_error(PK::Unauthorized, "peer transfer grant rejected")});
}

awaitable<Attempt> upstream_attempt(const ModelSourcePlanFile& file, const ModelSourceRef& src,
                                    const PlanFetchContext& ctx, const fs::path& dest) {
  if (ctx.progress) ctx.progress->mark_file_source(file.rel_path, "upstream");
  TransferObserver observer =
      ctx.progress ? new_transfer_observer(*ctx.progress, file.rel_path, "upstream") : TransferObserver();
  std::optional<std::string> auth;
  // Without a token the request goes out with no Authorization header at all.
  if (ctx.upstream_token) auth = fmt::format("Bearer {}", *ctx.upstream_token);
  co_return co_await run_download(ctx, src.url, std::move(auth), dest, file.size_bytes, observer);
}

// The size and digest checks of a delivered file; a failure deletes it.
awaitable<Result<void, PlanFetchError>> accept(const ModelSourcePlanFile& file, const PlanFetchContext& ctx,
                                               const fs::path& dest, const std::optional<std::string>& digest) {
  using R = Result<void, PlanFetchError>;
  if (!digest && ctx.progress) ctx.progress->mark_file_verifying(file.rel_path, file.size_bytes >= 16777216);
  if (length_or_zero(dest) != file.size_bytes) co_return R(Err{plan_error(PK::Mismatch, "file size differs from the plan")});
  // A SHA-256 computed during the transfer saves reading the file again. With no digest, or a plan
  // that uses another algorithm, the file is verified from disk below. Letter case is ignored
  // because hex digests may be written either way.
  if (digest && file.integrity.algorithm == FileIntegrity::Algorithm::Sha256) {
    if (!ascii_iequals(*digest, file.integrity.digest)) co_return R(Err{plan_error(PK::Mismatch, "sha256 mismatch")});
    co_return R();
  }
  // The admission moves into the check and from there into the verifying job, so it is held while
  // the file is being read.
  std::optional<TransferAdmission> admission;
  if (ctx.operation) {
    auto a = cancelled_error(ctx.operation);
    if (!a) co_return R(Err{cancelled()});
    admission.emplace(std::move(a).value());
  }
  ReceivedFileCheck check{dest, file.integrity, file.size_bytes, file.rel_path, ctx.progress, std::move(admission)};
  // Hashing a large file takes long, so it runs on the blocking pool.
  auto job = [c = std::make_shared<ReceivedFileCheck>(std::move(check))]() mutable {
    return verify_received_file(std::move(*c));
  };
  co_return co_await blocking(std::move(job));
}

}  // namespace

std::string_view source_kind_name(Kind k) {
  switch (k) {
    case Kind::Origin: return "origin";
    case Kind::Peer: return "peer";
    case Kind::Upstream: return "upstream";
  }
  return "origin";
}

std::string peer_file_url(std::string_view base_url, std::string_view rel_path) {
  while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
  std::string out(base_url);
  out.push_back('/');
  static const char* hex = "0123456789ABCDEF";
  // The byte must be unsigned: a signed one from 0x80 up would shift to a negative index into
  // `hex`. A dot, 0x2E, gives hex[2] and hex[14], so "a b/c.bin" becomes "a%20b/c%2Ebin".
  for (unsigned char c : rel_path) {
    if (c == '/') {
      out.push_back('/');
    } else if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

std::vector<ModelSourceRef> planned_source_order(const std::vector<ModelSourceRef>& planned,
                                                 const std::vector<ModelSourceRef>& extra) {
  std::vector<ModelSourceRef> out = planned;
  if (out.empty() || extra.empty()) return out;
  // With origin, peer, upstream planned and one extra peer, the order becomes origin, peer, extra,
  // upstream.
  auto at = std::find_if(out.begin(), out.end(), [](const ModelSourceRef& s) { return s.kind == Kind::Upstream; });
  out.insert(at, extra.begin(), extra.end());
  return out;
}

// Runs the attempts one after another on one destination path and returns the size and the kind of
// source that delivered.
awaitable<Result<FetchedFile, PlanFetchError>> fetch_planned_file(const ModelSourcePlanFile& file,
                                                                  const PlanFetchContext& ctx) {
  using R = Result<FetchedFile, PlanFetchError>;
  const fs::path dest = ctx.staging_dir / file.rel_path;
  if (const fs::path below = fs::path(file.rel_path).parent_path(); !below.empty()) {
    // The subfolders must exist before an attempt, as the copy above creates the file but not its
    // parents.
    if (auto m = make_dirs_beneath(ctx.staging_dir, below); !m)
      co_return R(Err{plan_error(PK::Message, fmt::format("create staging subdirectory: {}", m.error().message()))});
  }
  std::vector<ModelSourceRef> extra;
  if (ctx.operation && !file.sources.empty()) {
    for (const auto& v : ctx.operation->extra_sources()) {
      // An extra source that cannot be parsed is skipped, so it does not cost the file its planned
      // sources.
      if (auto s = read_model_source_ref(json::Node(v))) extra.push_back(std::move(s).value());
    }
  }
  const auto sources = planned_source_order(file.sources, extra);
  std::vector<PlanFetchError> failures;
  std::vector<std::string> shown;
  for (const auto& src : sources) {
    // The operator's cancellation ends the file here: no other source starts.
    if (op_cancelled(ctx)) co_return R(Err{cancelled()});
    // A starting value only; the case for each kind replaces it.
    Attempt delivered = Err{cancelled()};
    switch (src.kind) {
      case Kind::Origin: delivered = co_await origin_attempt(file, ctx, dest); break;
      case Kind::Peer: delivered = co_await peer_attempt(file, src, ctx, dest); break;
      case Kind::Upstream: delivered = co_await upstream_attempt(file, src, ctx, dest); break;
    }
    const std::string label = src.kind == Kind::Origin   ? std::string(kSharedLabel)
                              : src.kind == Kind::Peer ? src.source.value_or("LAN peer")
                                                       : std::string("upstream");
    if (!delivered) {
      // Cancellation returns without touching the destination, so the partial file stays.
      if (delivered.error().kind == PK::Cancelled) co_return R(Err{std::move(delivered).error()});
      shown.push_back(fmt::format("{}: {}", source_kind_name(src.kind), delivered.error().text()));
      failures.push_back(std::move(delivered).error());
      continue;
    }
    auto checked = co_await accept(file, ctx, dest, *delivered);
    if (checked) {
      if (ctx.progress) ctx.progress->mark_file_done(file.rel_path, label);
      co_return R(FetchedFile{file.size_bytes, src.kind});
    }
    // The rejected file must go before the next source starts. A full-length file with wrong bytes
    // would look complete to a resuming copy, which would return it unchanged and fail the same
    // check again.
    auto remove = [dest] { ::unlink(dest.c_str()); };
    co_await blocking(std::move(remove));
    if (ctx.progress) ctx.progress->record_file_transfer(file.rel_path, label, cache::TransferEvent::Reset, 0);
    // Tested after the removal, so a file whose check was cancelled is deleted as well, unlike a
    // partial left by a cancelled transfer.
    if (checked.error().kind == PK::Cancelled) co_return R(Err{std::move(checked).error()});
    shown.push_back(fmt::format("{} integrity check: {}", source_kind_name(src.kind), checked.error().text()));
    failures.push_back(std::move(checked).error());
  }
  log::warn(kFileLog, "all controller-assigned sources failed for model file",
            {{"file", file.rel_path}, {"failures", failures.size()}});
  std::string joined;
  // Joins the texts in the order tried, as in "origin: ...; peer: ...".
  for (std::size_t i = 0; i < shown.size(); ++i) joined += (i ? "; " : "") + shown[i];
  PlanFetchError all = plan_error(PK::AllSourcesFailed,
                                  fmt::format("all assigned sources failed for {} ({})", file.rel_path, joined));
  all.failures = std::move(failures);
  co_return R(Err{std::move(all)});
}

}  // namespace gpuz::fetch
