/*
 * Brings one model into the hub directory of the node's cache, or of the shared origin's mounted
 * path, and returns where it lies. stage_model fills a Staging object step by step, and the
 * helpers read it by const reference, so a field must be set before the first helper that needs
 * it. A copy already in place is checked first; failing that, the model comes from one source: a
 * referenced cache, a per-file source plan, or the whole repository from the shared origin. The
 * result is verified in full before the ownership record is rewritten and the inventory refreshed.
 * Disk walks and other long blocking calls go through blocking(), with copies of the paths they
 * use.
 */
#include "fetch/model.hpp"

#include "base/saturating.hpp"
#include "base/text/ascii.hpp"
#include "base/bounded_jobs.hpp"
#include "base/files.hpp"
#include "base/text/hex.hpp"
#include "base/text/utf8.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"
#include "cache/config.hpp"
#include "cache/copy.hpp"
#include "cache/layout.hpp"
#include "cache/origin/listing.hpp"
#include "cache/plan_publish.hpp"
#include "cache/space.hpp"
#include "cache/watch.hpp"
#include "workloads/docker_session.hpp"
#include "cache/locks/disk_reservation.hpp"
#include "cache/census.hpp"
#include "fetch/chunked.hpp"
#include "cache/events.hpp"
#include "fetch/origin_repo.hpp"
#include "fetch/peer/file.hpp"
#include "fetch/progress.hpp"
#include "cache/weights/verify.hpp"

#include <fmt/format.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <limits>
#include <map>
#include <mutex>
#include <set>

namespace gpuz::fetch {

namespace fs = std::filesystem;
using R = Result<StagedModel, StageError>;

namespace {

constexpr std::string_view kModelLog = "gpu_zorvane_worker::staging::model";
constexpr std::string_view kStagingPhase = "staging_model";

// Carries the same text that ended_by_cancellation compares against, and no failure class, so a
// cancellation reads alike from whichever step it ended.
StageError cancelled_stage_error() { return StageError::plain(std::string(cache::kTransferCancelledText)); }

// A verification the operator's cancellation ended is no verdict on the files.
bool ended_by_cancellation(const WeightsError& e) {
  // A cancellation arrives in two shapes: as its own kind, or as an ended operation carrying the
  // cancellation text. An operation that ended with another text stays a real error.
  return e.kind() == WeightsError::Kind::Cancelled ||
         (e.kind() == WeightsError::Kind::OperationEnded && e.text() == cache::kTransferCancelledText);
}

// Set when the staging task is dropped, so blocking work it started stops at its
// next block instead of running on for nobody.
struct AbandonFlag {
  // Shared ownership lets a blocking job keep its own pointer and read the flag after the staging
  // that set it is gone.
  std::shared_ptr<std::atomic<bool>> flag = std::make_shared<std::atomic<bool>>(false);
  AbandonFlag() = default;
  // A copy would share the flag, and destroying that copy would stop work whose staging is still
  // running.
  AbandonFlag(const AbandonFlag&) = delete;
  AbandonFlag& operator=(const AbandonFlag&) = delete;
  ~AbandonFlag() { flag->store(true, std::memory_order_release); }
};

// Opening the directory is itself the test: a path that does not exist, is no directory or may not
// be read gives false alike.
bool listable_dir(const fs::path& p) {
  DIR* d = ::opendir(p.c_str());
  if (!d) return false;
  ::closedir(d);
  return true;
}

// True for empty text as well, so a caller has to check the length itself, as check_source_plan
// does.
bool is_hex_text(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return hex_digit_value(c) >= 0; });
}

std::string_view algorithm_name(ModelFileIntegrity::Algorithm a) {
  return a == ModelFileIntegrity::Algorithm::Sha256 ? "sha256" : "git-blob-sha1";
}

// The repository of the first referenced read-only root that holds the model; with
// an exact revision, only a root whose current revision is that one.
std::optional<fs::path> find_link_source(const cache::CacheLayout& layout, const std::string& dir_name,
                                         const std::optional<std::string>& exact) {
  for (const auto& root : layout.referenced) {
    fs::path candidate = cache::hub_dir(root) / dir_name;
    if (!cache::repo_snapshot_present(candidate)) continue;
    if (exact) {
      auto rev = cache::resolve_repo_revision(candidate);
      // The comparison ignores letter case, so a revision written AB12 matches one stored as ab12.
      // A root whose revision cannot be resolved is passed over and the next one tried.
      if (!rev || !ascii_iequals(*rev, *exact)) continue;
    }
    return candidate;
  }
  return std::nullopt;
}

// Removes the verification marker and the repository tree; the error text when the
// tree could not be removed.
std::optional<std::string> remove_repo_tree(const fs::path& repo_dir) {
  // The marker goes before the tree, so that a removal that stops halfway does not leave a marker
  // standing for a partial tree.
  cache::weights::remove_verification_marker(repo_dir);
  std::error_code ec;
  fs::remove_all(repo_dir, ec);
  // A tree that does not exist is no error for remove_all, so removing twice succeeds.
  if (ec) return ec.message();
  return std::nullopt;
}

// A link failure as the staging reports it: the copy failures and failed steps are
// local (class 10); conflicts, plain texts and cancellations carry no class.
StageError link_stage_error(const cache::CopyError& e) {
  using K = cache::CopyError::Kind;
  switch (e.kind) {
    case K::CopyMessage:
    case K::CopyIo:
    case K::Step: return StageError::classified(cache::fmt_copy_error(e), 10);
    case K::Panicked: return StageError::classified(cache::fmt_copy_error(e), 0);
    // A kind added to CopyError later also lands here, without a class, unless it is given a case
    // above.
    default: return StageError{cache::fmt_copy_error(e), std::nullopt};
  }
}

// An empty result makes evict_before_staging return without evicting; the staging itself goes on
// with the cache as it is.
awaitable<std::optional<cache::WorkloadCensus>> take_census_for_eviction() {
  if (engine_runtime_name() == "process") co_return co_await cache::process_workload_census();
  auto client = workloads::connect_docker_socket();
  if (!client) {
    log::warn(kModelLog, "runtime inventory unavailable — skipping cache eviction");
    co_return std::nullopt;
  }
  auto census = co_await cache::managed_container_census(**client);
  if (!census) {
    log::warn(kModelLog, "workload census failed", {{"error", census.error()}});
    log::warn(kModelLog, "runtime inventory unavailable — skipping cache eviction");
    co_return std::nullopt;
  }
  co_return std::move(census).value();
}

// Everything one plan fetch shares between its files.
struct PlanRun {
  // run_plan fills this before the first transfer starts; the transfers then share the one
  // context.
  PlanFetchContext ctx;
  // The planned files still to be fetched, not the whole plan. The order is fixed once set,
  // because transfers, flushes and resumed sizes refer to files by index.
  std::vector<ModelSourcePlanFile> files;
  // Bytes by source. The files transfer at once and finish on any scheduler thread,
  // so each addition holds the lock.
  std::mutex bytes_mutex;
  std::map<ModelSourceRef::Kind, std::uint64_t> bytes;
};

}  // namespace

// Sets access and modification time to the current whole second. The result is dropped, so a
// failed touch does not fail a staging that otherwise succeeded.
void touch_repo_dir(const fs::path& repo_dir) {
  struct timespec times[2];
  times[0].tv_sec = ::time(nullptr);
  times[0].tv_nsec = 0;
  times[1] = times[0];
  (void)::utimensat(AT_FDCWD, repo_dir.c_str(), times, 0);
}

// A revision named in the model wins over the manifest's root hash. With neither, any snapshot is
// acceptable to a staging without a plan, while check_source_plan refuses one with a plan.
std::optional<std::string> model_exact_revision(const ModelRef& model) {
  if (model.revision) return model.revision;
  if (model.manifest) return model.manifest->root_sha256;
  return std::nullopt;
}

// Size of one file in a snapshot, or nothing when the path or revision is unacceptable or no
// regular file is there. stat follows links, so an entry that links to its content reports the
// size of that content, and a dangling link counts as absent.
std::optional<std::uint64_t> planned_file_size_in_snapshot(const fs::path& repo_dir, std::string_view revision,
                                                           std::string_view rel_path) {
  if (!cache::weights::validate_relative_path(rel_path, "source plan file path")) return std::nullopt;
  // The revision becomes a single path component below snapshots; a slash or a dot name would lead
  // the path to another directory.
  if (revision.empty() || revision.find('/') != std::string_view::npos || revision == "." || revision == "..")
    return std::nullopt;
  const fs::path p = repo_dir / "snapshots" / std::string(revision) / std::string(rel_path);
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

std::vector<ModelSourcePlanFile> missing_planned_files(const fs::path& repo_dir, std::string_view revision,
                                                       const std::vector<ModelSourcePlanFile>& files) {
  std::vector<ModelSourcePlanFile> out;
  for (const auto& f : files) {
    // An absent file yields an empty optional, which differs from every size, zero included, so an
    // absent empty file is listed too. A 100-byte file with 60 bytes on disk is listed as well.
    // Contents are not compared here.
    if (planned_file_size_in_snapshot(repo_dir, revision, f.rel_path) != f.size_bytes) out.push_back(f);
  }
  return out;
}

// Stops at the first broken rule and returns its text. run_plan calls this before it creates
// directories or reserves space, so a refused plan leaves nothing behind.
Result<void, std::string> check_source_plan(const ModelSourcePlan& plan, const std::optional<std::string>& revision) {
  if (!revision) return Err{std::string("a per-file source plan requires an exact model revision")};
  if (plan.files.empty()) return Err{std::string("source plan contains no files")};
  if (!cache::is_valid_revision(*revision))
    return Err{std::string("source plan revision must be a 40- or 64-character hexadecimal value")};
  std::set<std::string_view> seen;
  for (const auto& f : plan.files) {
    if (auto r = cache::weights::validate_relative_path(f.rel_path, "source plan file path"); !r) return r;
    // The views point into the plan's own entries, which outlive the set. Two entries with one
    // path would write to the same staged file and publish to the same place.
    if (!seen.insert(f.rel_path).second) return Err{fmt::format("source plan repeats file {}", f.rel_path)};
    if (f.sources.empty()) return Err{fmt::format("source plan file {} has no sources", f.rel_path)};
    // Two hexadecimal digits stand for a byte: SHA-256 has 32 bytes and so 64 digits, SHA-1 has 20
    // bytes and so 40.
    const std::size_t want = f.integrity.algorithm == ModelFileIntegrity::Algorithm::Sha256 ? 64 : 40;
    if (f.integrity.digest.size() != want || !is_hex_text(f.integrity.digest))
      return Err{fmt::format("source plan file {} has an invalid {} digest", f.rel_path,
                             algorithm_name(f.integrity.algorithm))};
  }
  return {};
}

// Names the source that delivered the most bytes; a tie goes to the later one in the order peer,
// origin, upstream. With 5, 5 and 3 bytes, origin ties with peer and takes the label, and upstream
// falls short. With no bytes at all the label is upstream.
std::string_view plan_source_label(std::uint64_t peer, std::uint64_t origin, std::uint64_t upstream) {
  std::string_view label = "peer";
  std::uint64_t best = peer;
  if (origin >= best) {
    label = "origin";
    best = origin;
  }
  if (upstream >= best) label = "upstream";
  return label;
}

namespace {

// The state of one staging, owned by stage_model for its whole run. Helpers take it const, and
// what they learn comes back through their results, apart from the digests collected behind the
// shared pointer.
struct Staging {
  StageModelRequest req;
  cache::CacheLayout layout;
  // The primary cache's host path, or the shared origin's mounted path when the request asks for a
  // shared target. hub and repo_dir are derived from it.
  fs::path target;
  fs::path hub;
  fs::path repo_dir;
  // When set, this source is taken ahead of the plan and the shared origin.
  std::optional<fs::path> link_source;
  std::optional<std::string> exact;
  // Stays empty for a shared target, without a shared origin, or when describing the origin
  // failed. needed_bytes, run_plan and the choice of source all read it, so it has to be settled
  // before eviction.
  std::optional<cache::OriginModelDescription> origin_desc;
  // Destroyed with this object, so it is also set when stage_model returns early or normally.
  AbandonFlag abandoned;
  // The digests the origin fetch took as the files arrived.
  std::shared_ptr<std::vector<cache::weights::ArrivedDigest>> arrived = std::make_shared<std::vector<cache::weights::ArrivedDigest>>();

  const std::string& hf_repo() const { return req.model.hf_repo; }
  std::shared_ptr<traffic::TransferPacer> pacer() const { return req.operation ? req.operation->pacer() : nullptr; }
  std::shared_ptr<const std::atomic<bool>> cancel_flag() const {
    return req.operation ? req.operation->cancel_flag() : nullptr;
  }
  void announce(std::string_view detail) const {
    report_staging_activity(req.outbound, req.node_id, kStagingPhase, detail, hf_repo(), "", req.operation_id);
  }
  StagedModel staged() const { return StagedModel{target.string(), layout.primary.containerPath}; }
};

// Runs the manifest check on the target repository. check_present passes false for full, for files
// that were already there; the check after a transfer passes true.
awaitable<Result<void, WeightsError>> verify(const Staging& s, bool full) {
  VerifyStagedModelRequest v;
  v.node_id = s.req.node_id;
  v.outbound = s.req.outbound;
  v.repo_dir = s.repo_dir;
  v.hf_repo = s.hf_repo();
  v.manifest = s.req.model.manifest;
  v.operation_id = s.req.operation_id;
  v.operation = s.req.operation;
  v.full_check = full;
  // Filled only by copy_from_origin, and only with a manifest; for a copy already present, a link
  // or a plan fetch the list is empty.
  v.arrived = *s.arrived;
  co_return co_await verify_staged_model(std::move(v));
}

// The link from a referenced cache into the target repository.
awaitable<Result<void, StageError>> link_from_referenced(const Staging& s) {
  using V = Result<void, StageError>;
  s.announce("linking from referenced cache");
  // The source tree is measured first because both the reservation and the progress total need its
  // size.
  auto size_job = [src = *s.link_source] { return cache::tree_size_bytes(src); };
  const std::uint64_t size = co_await blocking(std::move(size_job));
  auto reservation = cache::reserve_disk_space(s.hub, size);
  if (!reservation) co_return V(Err{disk_reservation_stage_error(reservation.error())});
  cache::LinkContext ctx;
  ctx.cancel = s.cancel_flag();
  ctx.abandoned = s.abandoned.flag;
  ctx.total = size;
  if (s.req.operation_id) ctx.reporter = new_model_activity(s.req.node_id, s.req.outbound, *s.req.operation_id, s.hf_repo());
  if (s.req.operation) {
    // A false result is the cancelled case. Asking here, after the size walk and the reservation,
    // keeps a cancellation that came during them from starting the link job.
    if (!cancelled_error(s.req.operation)) co_return V(Err{cancelled_stage_error()});
  }
  // The job owns copies of the paths and the context, because it may still be running when this
  // coroutine has been dropped; the abandoned flag in the context then tells it to stop.
  auto job = [src = *s.link_source, dst = s.repo_dir, ctx]() { return cache::link_into_place_blocking(src, dst, ctx); };
  auto linked = co_await blocking(std::move(job));
  reservation->release();
  if (!linked) co_return V(Err{link_stage_error(linked.error())});
  co_return V();
}

// The whole repository from the shared origin.
awaitable<Result<void, StageError>> copy_from_origin(const Staging& s) {
  using V = Result<void, StageError>;
  s.announce("copying from shared cache");
  // Reads origin_desc without a test: stage_model comes here only after it has refused the cases
  // in which the description is empty.
  auto reservation = cache::reserve_disk_space(s.hub, s.origin_desc->total_bytes);
  if (!reservation) co_return V(Err{disk_reservation_stage_error(reservation.error())});
  TransferProgressInit init;
  init.node_id = s.req.node_id;
  init.operation_id = s.req.operation_id;
  init.name = s.hf_repo();
  init.fixed_detail = std::string("copying from shared cache");
  init.outbound = s.req.outbound;
  init.total_bytes = s.origin_desc->total_bytes;
  init.total_files = s.origin_desc->files.size();
  init.operation = s.req.operation;
  TransferProgress progress(std::move(init));
  OriginRepoFetch fetch;
  fetch.origin = *s.layout.shared_origin;
  fetch.hf_repo = s.hf_repo();
  fetch.destination = s.repo_dir;
  fetch.pacer = s.pacer();
  // The events carry no file name, and all bytes are credited to the shared label, unlike the plan
  // fetch, which seeds its progress file by file.
  fetch.sink = [progress](cache::TransferEvent e, std::uint64_t n) mutable {
    progress.record_file_transfer("", kSharedLabel, e, n);
  };
  fetch.cancel = s.cancel_flag();
  fetch.timings = s.req.tuning.origin_timings;
  fetch.retry_delay = s.req.tuning.origin_retry_delay;
  // Digests taken as the files arrive serve only the check against a manifest:
  // without one nobody compares them, and the fetch does not spend the hashing.
  if (s.req.model.manifest) fetch.arrived = s.arrived;
  auto r = co_await fetch_origin_repo(std::move(fetch));
  reservation->release();
  if (!r) {
    // Split off so that a cancellation keeps its plain text and does not receive a failure class
    // from the copy error.
    if (r.error().kind == cache::CopyError::Kind::Cancelled) co_return V(Err{cancelled_stage_error()});
    co_return V(Err{classify_copy_error(r.error())});
  }
  co_return V();
}

PlanFetchError local_plan_error(std::string m) {
  PlanFetchError e;
  e.kind = PlanFetchError::Kind::Local;
  e.message = std::move(m);
  return e;
}

// Steps of the per-file plan fetch that can fail; the label on success.
awaitable<Result<std::string, PlanFetchError>> run_plan(const Staging& s) {
  using V = Result<std::string, PlanFetchError>;
  const ModelSourcePlan& plan = *s.req.plan;
  // A refused plan gets its own kind, not Local, so the failure class can tell a bad plan from
  // trouble on this node.
  if (auto c = check_source_plan(plan, s.exact); !c) {
    PlanFetchError e;
    e.kind = PlanFetchError::Kind::PlanCheck;
    e.message = c.error();
    co_return V(Err{std::move(e)});
  }
  // The check above refused a plan without a revision, so the value is present.
  const std::string revision = *s.exact;
  const std::string dir_name = cache::hub_repo_dir_name(s.hf_repo());
  auto listing = [repo = s.repo_dir, revision, files = plan.files] { return missing_planned_files(repo, revision, files); };
  auto run = std::make_shared<PlanRun>();
  // May come back empty when the planned files are all in the snapshot at their sizes. The run
  // still goes through to publication, with nothing to transfer.
  run->files = co_await blocking(std::move(listing));

  PlanFetchContext& ctx = run->ctx;
  ctx.client = net::HttpClient(s.req.tuning.http);
  // Keyed by repository and revision, so a later attempt at the same revision finds its partial
  // files, and two revisions never share one.
  const fs::path staging_below = fs::path(std::string(kPlanStagingDir)) / dir_name / revision;
  ctx.staging_dir = s.hub / staging_below;
  {
    // With shared target storage the hub is the origin's, which other hosts write:
    // each level is made a real directory, a link in the way is removed.
    auto made = [hub = s.hub, staging_below] { return make_dirs_beneath(hub, staging_below); };
    if (auto m = co_await blocking(std::move(made)); !m)
      co_return V(Err{local_plan_error(fmt::format("create per-file staging directory: {}", m.error().message()))});
  }
  // Runs parallel to run->files: entry i belongs to file i, and the progress seeding below relies
  // on that.
  std::vector<std::uint64_t> resumed;
  std::uint64_t still_missing = 0;
  for (const auto& f : run->files) {
    const std::uint64_t present = resumed_partial_bytes(ctx.staging_dir / f.rel_path, f.size_bytes);
    resumed.push_back(present);
    // Only the bytes still to come are reserved: a 1000-byte file with 300 bytes already staged
    // adds 700. The comparison keeps the unsigned subtraction from wrapping when the partial file
    // is larger than planned.
    still_missing = saturating_add(still_missing, f.size_bytes > present ? f.size_bytes - present : 0);
  }
  auto reservation = cache::reserve_disk_space(s.hub, still_missing);
  if (!reservation) co_return V(Err{local_plan_error(reservation.error().message())});

  for (const auto& f : run->files) {
    for (const auto& src : f.sources) {
      if (src.kind != ModelSourceRef::Kind::Peer || !src.source) continue;
      // Files that name the same grant share one holder, made from the first source that mentions
      // it.
      if (ctx.grant_holders.contains(src.grant)) continue;
      ctx.grant_holders.emplace(src.grant, std::make_shared<PeerGrantHolder>(*src.source, "models", s.hf_repo(),
                                                                             revision, src.grant));
    }
  }
  ctx.refresher = GrantRefresher{s.req.node_id, s.req.outbound, s.req.tuning.grant_refresh_timeout};

  TransferProgressInit init;
  init.node_id = s.req.node_id;
  init.operation_id = s.req.operation_id;
  init.name = s.hf_repo();
  init.outbound = s.req.outbound;
  init.operation = s.req.operation;
  // The total counts whole files, partial bytes included; those are seeded just below, so a
  // resumed file of 1000 bytes can start at 300.
  for (const auto& f : run->files) init.total_bytes = saturating_add(init.total_bytes, f.size_bytes);
  init.total_files = run->files.size();
  TransferProgress progress(std::move(init));
  for (std::size_t i = 0; i < run->files.size(); ++i)
    progress.seed_file(run->files[i].rel_path, run->files[i].size_bytes, resumed[i]);
  ctx.progress = progress;

  ctx.hf_repo = s.hf_repo();
  ctx.revision = revision;
  // The origin is offered to the transfers only if it described this model; otherwise they have to
  // do with the other sources.
  if (s.origin_desc) ctx.origin = s.layout.shared_origin;
  ctx.origin_timings = s.req.tuning.origin_timings;
  ctx.pacer = s.pacer();
  ctx.upstream_token = s.req.hf_token;
  ctx.operation = s.req.operation;
  ctx.retry = s.req.tuning.retry;

  // A fetched file is flushed beside the transfers still running, not in its
  // file's place among those running at once: the next file starts as soon as the
  // bytes are in, and every flush has ended before the publication renames anything.
  // The first flush failure stops new files from starting and fails the plan.
  using FileResult = Result<void, PlanFetchError>;
  TaskGroup flushes;
  // One slot per file is enough, because each file starts at most one flush and each flush sends
  // one result. That is why the flushes can use try_send and ignore what it returns.
  auto flush_channel = make_channel<FileResult>(run->files.size());
  Sender<FileResult>& flushed_tx = flush_channel.first;
  Receiver<FileResult>& flushed_rx = flush_channel.second;
  // Raised under bytes_mutex by the transfers and read after they have all ended, when it no
  // longer changes.
  std::size_t flushes_started = 0;
  std::atomic<bool> flush_failed{false};
  // Captures this coroutine's locals by reference, so no transfer or flush may outlive run_plan's
  // frame; waiting for both before going on keeps that rule.
  std::function<awaitable<FileResult>(std::size_t)> job = [&, run](std::size_t i) -> awaitable<FileResult> {
    if (flush_failed.load(std::memory_order_acquire))
      co_return FileResult(Err{local_plan_error("an earlier staged file could not be flushed")});
    auto fetched = co_await fetch_planned_file(run->files[i], run->ctx);
    if (!fetched) co_return FileResult(Err{std::move(fetched).error()});
    {
      // The scope ends the lock before any later suspension. A coroutine may resume on another
      // thread, and a std::mutex has to be unlocked by the thread that locked it.
      std::lock_guard lock(run->bytes_mutex);
      auto& slot = run->bytes[fetched->kind];
      slot = saturating_add(slot, fetched->bytes);
      ++flushes_started;
    }
    // An error is reported by this flush: a later sync of a fresh descriptor need
    // not see it again.
    flushes.spawn("flush staged file",
                  [](std::shared_ptr<PlanRun> run, std::size_t i, Sender<FileResult> tx,
                     std::atomic<bool>& failed) -> awaitable<void> {
                    // The state comes in as parameters, which are kept in the coroutine's frame.
                    // Captures would live in the temporary lambda object, which is gone once the
                    // spawning statement ends.
                    auto flush = [path = run->ctx.staging_dir / run->files[i].rel_path] {
                      return cache::sync_staged_file(path);
                    };
                    auto flushed = co_await blocking(std::move(flush));
                    if (flushed) {
                      (void)tx.try_send(FileResult());
                      co_return;
                    }
                    failed.store(true, std::memory_order_release);
                    (void)tx.try_send(FileResult(Err{local_plan_error(fmt::format(
                        "flush staged file {}: {}", run->files[i].rel_path, flushed.error().message()))}));
                  }(run, i, flushed_tx, flush_failed));
    co_return FileResult();
  };
  auto transfer_and_flush = [&]() -> awaitable<FileResult> {
    // The outcome is kept instead of returned at once, so that a failed transfer still waits for
    // the flushes below.
    auto all = co_await run_bounded_jobs<PlanFetchError>(run->files.size(), kPlanFilesAtOnce, job);
    // Every flush that started is waited for, also after a failed transfer: none
    // still runs once the plan's result is known.
    std::optional<PlanFetchError> flush_failure;
    // If three files arrived and a fourth failed, three results are awaited here. The first flush
    // error is kept and the loop goes on, since leaving early would let flushes run past the
    // plan's result.
    for (std::size_t waited = 0; waited < flushes_started; ++waited) {
      auto done = co_await flushed_rx.receive();
      if (!done) break;
      if (!*done && !flush_failure) flush_failure = std::move(*done).error();
    }
    // A failed flush is what stopped the files after it: it is the plan's failure.
    if (flush_failure) co_return FileResult(Err{std::move(*flush_failure)});
    co_return all;
  };
  auto all = co_await with_task_group(flushes, transfer_and_flush());
  if (!all) co_return V(Err{std::move(all).error()});

  using K = ModelSourceRef::Kind;
  // Indexing creates a zero entry for a source that delivered nothing. No lock is needed, as
  // transfers and flushes have ended.
  const std::string label(plan_source_label(run->bytes[K::Peer], run->bytes[K::Origin], run->bytes[K::Upstream]));
  // The repository is this worker's from its first published file: an interrupted
  // publication is then completed by the next staging instead of being refused as
  // a foreign cache.
  {
    std::error_code ec;
    // An existing directory keeps whatever ownership record it has; the record is written here
    // only for a directory this run creates.
    if (!fs::exists(s.repo_dir, ec)) {
      fs::create_directories(s.repo_dir, ec);
      if (ec) co_return V(Err{local_plan_error(fmt::format("create repository directory: {}", ec.message()))});
      const std::string record = cache::build_repo_lock_record(s.hf_repo(), revision, s.req.node_id, label);
      if (auto w = write_file_atomic(cache::repo_lock_path(s.repo_dir), record, 0644); !w)
        co_return V(Err{local_plan_error(fmt::format("write ownership marker: {}", w.error().message()))});
    }
  }
  std::vector<cache::PlannedFile> publish;
  for (const auto& f : run->files) publish.push_back(cache::PlannedFile{f.rel_path, f.size_bytes});
  auto published = co_await cache::publish_planned_files(s.repo_dir, revision, ctx.staging_dir, std::move(publish));
  if (!published) co_return V(Err{local_plan_error(published.error())});
  {
    // The repository's level of the staging folder goes too once nothing of it is
    // left (another revision's staging keeps it); never through a link.
    const fs::path repo_level = fs::path(std::string(kPlanStagingDir)) / dir_name;
    auto tidy = [hub = s.hub, repo_level] {
      // rmdir refuses a directory that is not empty, so staging left by another revision survives
      // without a separate test.
      if (real_dirs_beneath(hub, repo_level)) (void)::rmdir((hub / repo_level).c_str());
    };
    co_await blocking(std::move(tidy));
  }
  // The reservation covers publication too and is given back once the files are in their place.
  reservation->release();
  co_return V(label);
}

awaitable<Result<std::string, StageError>> fetch_by_plan(const Staging& s) {
  using V = Result<std::string, StageError>;
  s.announce("transferring from LAN sources");
  auto r = co_await run_plan(s);
  if (r) co_return V(std::move(r).value());
  const PlanFetchError& e = r.error();
  // Cancellation is taken out before the wrapping below, which would present it as a failed source
  // plan with a class.
  if (e.kind == PlanFetchError::Kind::Cancelled) co_return V(Err{cancelled_stage_error()});
  co_return V(Err{StageError{fmt::format("Model \"{}\" immutable source plan failed: {}", s.hf_repo(), e.text()),
                             plan_error_failure_class(e)}});
}

// The bytes eviction must make room for.
awaitable<std::uint64_t> needed_bytes(const Staging& s) {
  // Without a positive budget the answer is zero, and the possibly long walk over the source tree
  // is spared.
  if (!s.layout.primary.budgetGb || *s.layout.primary.budgetGb <= 0) co_return 0;
  if (s.link_source) {
    auto job = [src = *s.link_source] { return cache::tree_size_bytes(src); };
    co_return co_await blocking(std::move(job));
  }
  // The first known size counts, even if it is not that of the source used later: a plan fetch
  // also counts the origin's total when the origin holds the model. Bytes already on disk are not
  // subtracted.
  if (s.origin_desc) co_return s.origin_desc->total_bytes;
  if (s.req.model.manifest) co_return s.req.model.manifest->total_size;
  if (s.req.model.downloadable && s.req.plan && !s.req.plan->files.empty()) {
    std::uint64_t sum = 0;
    for (const auto& f : s.req.plan->files) sum = saturating_add(sum, f.size_bytes);
    co_return sum;
  }
  // No source gave a size. Eviction still runs, but makes no extra room for this model.
  co_return 0;
}

// Returns nothing, so a skipped eviction does not stop the staging; a real lack of space shows up
// when disk space is reserved.
awaitable<void> evict_before_staging(const Staging& s) {
  auto census = co_await take_census_for_eviction();
  if (!census) co_return;
  cache::EvictionRequest ev;
  ev.root = s.target;
  ev.budget_gb = s.layout.primary.budgetGb;
  // The policy as the node manifest says it now.
  const cache::CacheLayout current = co_await cache::primary_cache_layout(s.req.manifest_path);
  // Only the policy comes from the fresh layout; the budget stays the one read when the staging
  // began.
  ev.policy = current.eviction;
  ev.needed = co_await needed_bytes(s);
  ev.census = std::move(*census);
  ev.node_id = s.req.node_id;
  ev.outbound = s.req.outbound;
  ev.advice_wait = s.req.tuning.advice_wait;
  ev.on_evicted = [node = s.req.node_id, out = s.req.outbound, manifest = s.req.manifest_path,
                   timings = s.req.tuning.origin_timings]() -> awaitable<void> {
    co_await cache::emit_models_event_to("evicted", node, out, manifest, timings);
  };
  co_await cache::evict_for_staging(std::move(ev));
}

// Whether the repository holds the snapshot of the revision that was asked for
// (a commit id, or a ref name through its refs), inside its snapshots folder.
// The revision the payload named, trimmed; nothing when it named none.
std::optional<std::string> asked_revision(const ModelRef& model) {
  // Looks at the payload's revision alone, not at the manifest's root hash that
  // model_exact_revision falls back to. Text made only of spaces counts as no revision.
  if (!model.revision) return std::nullopt;
  std::string text(trim_unicode_space(*model.revision));
  if (text.empty()) return std::nullopt;
  return text;
}

// A ref name is first resolved to a commit, then that commit's snapshot must be found; a name that
// cannot be resolved counts as not held.
bool asked_snapshot_present(const fs::path& repo, const std::string& revision) {
  auto commit = cache::resolve_payload_revision(repo, revision);
  return commit && cache::snapshot_inside(repo, *commit).has_value();
}

// The step of the main line: present and verified, re-staged, or failed.
enum class Presence { Absent, Done };

awaitable<Result<Presence, StageError>> check_present(const Staging& s) {
  using V = Result<Presence, StageError>;
  // Decides from names, revisions and sizes, without reading file contents; the verification after
  // it judges the files themselves.
  auto decide = [repo = s.repo_dir, exact = s.exact, asked = asked_revision(s.req.model), plan = s.req.plan]() {
    if (!cache::repo_snapshot_present(repo)) return false;
    // Without a plan and without a named revision any snapshot will do here; whether it fits a
    // manifest is left to verify.
    if (!plan) return !asked || asked_snapshot_present(repo, *asked);
    if (!exact) return false;
    // With a plan the repository must be at the planned revision, not merely hold it.
    auto current = cache::resolve_repo_revision(repo);
    if (!current || !ascii_iequals(*current, *exact)) return false;
    for (const auto& f : plan->files) {
      // One file of the wrong size makes the whole model absent, yet run_plan later fetches just
      // the files that differ.
      if (planned_file_size_in_snapshot(repo, *exact, f.rel_path) != f.size_bytes) return false;
    }
    return true;
  };
  const bool present = co_await blocking(std::move(decide));
  if (!present) co_return V(Presence::Absent);
  auto verified = co_await verify(s, false);
  if (verified) {
    touch_repo_dir(s.repo_dir);
    co_return V(Presence::Done);
  }
  const WeightsError& e = verified.error();
  if (ended_by_cancellation(e)) co_return V(Err{cancelled_stage_error()});
  // Deleting the failed copy makes sense only if another source can replace it. For a shared
  // target the origin does not count, because the origin is the very place being checked.
  const bool alternative = (!s.req.shared_target && s.layout.shared_origin) || s.link_source || s.req.plan;
  // Only a repository this cache recognises as owned is deleted; a foreign one stays untouched and
  // the failure is returned below.
  if (alternative && cache::repo_is_owned(s.repo_dir)) {
    log::warn(kModelLog, fmt::format("local copy of \"{}\" failed manifest verification ({}) — re-staging from a "
                                   "referenced cache or the shared origin",
                                   s.hf_repo(), e.text()));
    auto job = [repo = s.repo_dir] { return remove_repo_tree(repo); };
    auto removal = co_await blocking(std::move(job));
    if (removal)
      co_return V(Err{StageError::plain(fmt::format(
          "Model \"{}\" failed manifest verification ({}) and its local copy could not be removed: {}", s.hf_repo(),
          e.text(), *removal))});
    co_return V(Presence::Absent);
  }
  co_return V(Err{StageError{fmt::format("Model \"{}\" failed manifest verification: {}", s.hf_repo(), e.text()),
                             weights_error_failure_class(e)}});
}

}  // namespace

awaitable<Result<StagedModel, StageError>> stage_model(StageModelRequest req) {
  // Has to come before the request is moved away, since it reads the repository name from it. As a
  // local it lasts until the coroutine ends, so it spans the whole staging.
  auto suppression = cache::suppress_repo_watch(req.model.hf_repo);
  auto s = std::make_unique<Staging>();
  s->req = std::move(req);
  s->layout = co_await cache::primary_cache_layout(s->req.manifest_path);

  if (s->req.shared_target) {
    // get_if gives null for another kind of origin, so a missing origin and one that is not a
    // mounted path meet in the same refusal.
    const auto* path = s->layout.shared_origin ? std::get_if<SharedOriginPath>(&*s->layout.shared_origin) : nullptr;
    if (!path) co_return R(Err{StageError::plain("Shared downloads require a writable mounted-path origin on this node")});
    s->target = path->hostPath;
  } else {
    s->target = s->layout.primary.hostPath;
  }
  auto readable = [t = s->target] { return listable_dir(t); };
  if (!co_await blocking(std::move(readable)))
    co_return R(Err{StageError::plain(
        fmt::format("Models destination \"{}\" is not readable by the worker.", s->target.string()))});
  auto usable = [t = s->target] { return cache::usable_cache_bytes(t); };
  const auto space = co_await blocking(std::move(usable));
  // Space that cannot be determined is treated like no space at all.
  if (!space || *space == 0)
    co_return R(Err{StageError::plain(fmt::format("Models destination \"{}\" has no usable space.", s->target.string()))});

  const std::string dir_name = cache::hub_repo_dir_name(s->hf_repo());
  s->hub = cache::hub_dir(s->target);
  s->repo_dir = s->hub / dir_name;
  s->exact = model_exact_revision(s->req.model);
  {
    auto find = [layout = s->layout, dir_name, exact = s->exact] { return find_link_source(layout, dir_name, exact); };
    s->link_source = co_await blocking(std::move(find));
  }

  // Comes before the hub is created, the origin asked or anything evicted, so a model already in
  // place costs none of these.
  auto presence = co_await check_present(*s);
  if (!presence) co_return R(Err{std::move(presence).error()});
  if (*presence == Presence::Done) co_return R(s->staged());

  {
    std::error_code ec;
    fs::create_directories(s->hub, ec);
    if (ec) co_return R(Err{StageError::plain(fmt::format("create primary hub: {}", ec.message()))});
  }

  // With a shared target the origin is the destination, so it is not described as a source.
  if (!s->req.shared_target && s->layout.shared_origin) {
    auto desc = co_await cache::describe_origin_model(*s->layout.shared_origin, s->hf_repo(), s->req.tuning.origin_timings);
    // A failed description is logged and not returned, because a referenced cache or a plan may
    // still supply the model. If neither does, the source choice below reports the failure.
    if (desc) {
      s->origin_desc = std::move(*desc);
    } else {
      log::warn(kModelLog, "shared origin unavailable — continuing without it", {{"error", desc.error()}});
    }
  }

  // Placed after link_source and origin_desc are settled, because needed_bytes derives the size
  // from them. A shared target is never evicted from here.
  if (!s->req.shared_target) co_await evict_before_staging(*s);

  std::string label;
  // One source is chosen and its failure ends the staging; there is no falling through to the
  // next. The label goes into the ownership record.
  if (s->link_source) {
    auto linked = co_await link_from_referenced(*s);
    if (!linked) co_return R(Err{std::move(linked).error()});
    label = "extra";
  } else if (s->req.plan) {
    auto fetched = co_await fetch_by_plan(*s);
    if (!fetched) co_return R(Err{std::move(fetched).error()});
    label = std::move(fetched).value();
  } else {
    const std::string& repo = s->hf_repo();
    if (s->req.model.downloadable) {
      // A direct download may not use the origin's copy even when there is one, and without a plan
      // it has nothing to fetch from, so it is refused.
      if (s->req.direct_download || !s->origin_desc) {
        if (!s->req.direct_download && s->layout.shared_origin)
          co_return R(Err{StageError::plain(fmt::format(
              "Model \"{}\" is absent from the shared origin and no immutable source plan was supplied", repo))});
        co_return R(Err{StageError::plain(fmt::format("Model \"{}\" requires an immutable controller source plan", repo))});
      }
    } else if (!s->origin_desc) {
      co_return R(Err{StageError::plain(fmt::format(
          "Model \"{}\" (source {}) cannot be downloaded by this worker and is absent from the shared origin cache. "
          "Stage it on the controller (Models → Import / Download) so the shared cache holds it, then relaunch.",
          repo, s->req.model.source))});
    }
    auto copied = co_await copy_from_origin(*s);
    if (!copied) co_return R(Err{std::move(copied).error()});
    label = "copy";
  }

  // A transfer that reported success is not taken as proof: the repository must now show a
  // snapshot, whichever source filled it.
  auto present = [repo = s->repo_dir] { return cache::repo_snapshot_present(repo); };
  if (!co_await blocking(std::move(present)))
    co_return R(Err{StageError::plain(
        fmt::format("Model \"{}\" staging failed: incomplete after copy/download.", s->hf_repo()))});
  // A linked or copied repository can be complete and yet hold a different revision from the one
  // the payload names.
  if (auto wanted = asked_revision(s->req.model)) {
    auto asked = [repo = s->repo_dir, rev = *wanted] { return asked_snapshot_present(repo, rev); };
    if (!co_await blocking(std::move(asked)))
      co_return R(Err{StageError::plain(fmt::format(
          "Model \"{}\" staging failed: the staged copy does not hold the requested revision {}.", s->hf_repo(),
          *wanted))});
  }

  auto verified = co_await verify(*s, true);
  if (!verified) {
    const WeightsError& e = verified.error();
    if (ended_by_cancellation(e)) co_return R(Err{cancelled_stage_error()});
    // A tree that failed the full check is deleted so that the next staging does not find it
    // present. The outcome of the deletion is dropped, since the verification failure is the error
    // worth reporting; a cancelled check above leaves the files in place.
    auto job = [repo = s->repo_dir] { (void)remove_repo_tree(repo); };
    co_await blocking(std::move(job));
    co_return R(Err{StageError{
        fmt::format("Model \"{}\" failed manifest verification after staging: {}", s->hf_repo(), e.text()),
        weights_error_failure_class(e)}});
  }

  touch_repo_dir(s->repo_dir);
  // The revision is resolved again from the finished repository, and the record replaces the one
  // run_plan may have written before publishing. A failed write is ignored, as the model is
  // already verified.
  const std::string record =
      cache::build_repo_lock_record(s->hf_repo(), cache::resolve_repo_revision(s->repo_dir), s->req.node_id, label);
  (void)write_file_atomic(cache::repo_lock_path(s->repo_dir), record, 0644);

  // Runs after the record is written, so the refreshed inventory can see the repository in its
  // final state.
  co_await cache::refresh_model_inventory(s->layout, s->req.tuning.origin_timings);
  co_return R(s->staged());
}

}  // namespace gpuz::fetch
