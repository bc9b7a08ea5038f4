/*
 * Publishes a model repository from the node's primary cache to the shared origin.
 * seed_model_to_origin runs the checks that can refuse the command, then publish sets the rate,
 * measures the tree and hands one SeedJob to nfs_publish or path_publish, depending on which kind
 * of origin the layout names. Both publishers put the repository in place first and write the
 * ownership record beside it afterwards. Their failures travel as cache::CopyError and become a
 * ModuleError only in publish, which finally asks the origin for the model again before it
 * replies. File system work goes through blocking(), while NFS calls are awaited directly on a
 * session.
 */
#include "fetch/seed.hpp"

#include "cache/repo_id.hpp"
#include "base/files.hpp"
#include "base/log.hpp"
#include "base/text/utf8.hpp"
#include "cache/config.hpp"
#include "cache/copy.hpp"
#include "cache/layout.hpp"
#include "cache/origin/listing.hpp"
#include "cache/origin/nfs/seed.hpp"
#include "cache/origin/nfs/walk.hpp"
#include "cache/origin/nfs/write.hpp"
#include "cache/space.hpp"
#include "cache/watch.hpp"
#include "module/activity.hpp"
#include "cache/events.hpp"
#include "fetch/progress_errors.hpp"
#include "traffic/pacer.hpp"

#include <fmt/format.h>

#include <fstream>
#include <system_error>

namespace gpuz::fetch {

namespace {

namespace fs = std::filesystem;
namespace nfs = cache::nfs;
using json::Need;
using json::Node;
using json::ReadError;
using json::RecordSpec;
using json::UnknownKeys;

constexpr std::string_view kSeedLog = "gpu_zorvane_worker::staging::seed";
constexpr std::string_view kAlreadyPresent = "already present in the shared origin";
constexpr std::string_view kHubName = "hub";

// What one seed works with once its checks have passed.
struct SeedJob {
  // The id as trimmed from the payload; it is used in messages and replies, while paths are built
  // from dir_name and local_repo.
  std::string repo_id;
  std::string dir_name;  // "models--org--name"
  // The source tree in the primary cache. It is only read here: measured, resolved to a revision
  // and copied from.
  fs::path local_repo;
  // The marker's full text, built once in publish before either publisher runs, so that NFS
  // retries all write the same record.
  std::string ownership_record;
  // Size of the local tree in bytes. A path origin reserves this much space; for an NFS origin it
  // is compared with the free bytes the server reports.
  std::uint64_t needed = 0;
  // Shared because the path copy takes a shared pointer, whereas the NFS upload only borrows the
  // raw one while the job stays alive.
  std::shared_ptr<traffic::TransferPacer> pacer;
};

// The three helpers differ only in the kind, which travels with the text to classify_copy_error in
// publish. This one is for a failed step on the NFS origin, the next for the local repository or a
// refused space reservation, the last for a different revision already published under the same
// name.
cache::CopyError origin_error(std::string text) { return cache::CopyError{cache::CopyError::Kind::Class9, std::move(text)}; }
cache::CopyError local_error(std::string text) { return cache::CopyError{cache::CopyError::Kind::Class10, std::move(text)}; }
cache::CopyError conflict_error(std::string text) { return cache::CopyError{cache::CopyError::Kind::Message, std::move(text)}; }

// An upload reads local files and writes remote ones, so its error carries the side that failed.
// Whatever is not marked Local is charged to the origin.
cache::CopyError tree_error(nfs::SeedTreeError e) {
  return e.kind == nfs::SeedTreeError::Kind::Local ? local_error(std::move(e.text)) : origin_error(std::move(e.text));
}

// Fixes the log name and the wording for this command. The fetch:: qualification reaches the
// four-argument function of the enclosing namespace rather than this wrapper.
ModuleError stage_failure(const StageError& e, std::string_view repo_id) {
  return fetch::stage_failure(e, repo_id, kSeedLog, "seeding failed");
}

// The origin counts as writable when the probe file could be written; a session
// that cannot be opened counts as not writable.
awaitable<bool> origin_writable(const SharedOrigin& origin, const nfs::OriginTimings& timings) {
  // A mounted origin is probed at its root, not in the hub, because before a first seed the hub
  // need not exist; prepare_path_hub creates it later.
  if (const auto* path = std::get_if<SharedOriginPath>(&origin)) {
    auto dir = fs::path(path->hostPath);
    auto probe = [dir] { return cache::write_probe(dir); };
    const bool ok = co_await blocking(std::move(probe));
    co_return ok;
  }
  auto opened = co_await nfs::open_origin_session(std::get<SharedOriginNfs>(origin), timings);
  if (!opened) co_return false;
  nfs::OriginSession s = std::move(opened).value();
  // The answer is kept in a variable so that the session is closed for both outcomes before it is
  // returned.
  const bool writable = co_await nfs::nfs_write_probe(s);
  co_await nfs::close_origin_session(std::move(s));
  co_return writable;
}

// The upload's staging directory in the hub: kept when its identity names the
// local revision, else cleared and made anew with that identity.
awaitable<Result<nfs::Handle, cache::CopyError>> prepare_staging_dir(nfs::OriginSession& s, const nfs::Handle& hub,
                                                              const std::string& name, const std::string& revision) {
  using R = Result<nfs::Handle, cache::CopyError>;
  // The lookup has three outcomes: an error ends the attempt, an empty value goes straight to
  // making the directory, and a handle leads to the identity check.
  auto found = co_await nfs::lookup_origin_dir(s, hub, name);
  if (!found) co_return R(Err{origin_error(std::move(found).error())});
  if (found.value()) {
    const nfs::Handle dir = *found.value();
    std::optional<std::string> identity;
    // Failing to find or read the identity is not an error of the attempt. It leaves identity
    // empty, and the directory is then treated like one of another revision.
    auto marker = co_await nfs::nfs_lookup(s, dir, cache::kStagingIdentityFile);
    if (marker && marker.value()) {
      auto bytes = co_await nfs::read_origin_small_file(s, marker.value()->handle, 4096);
      if (bytes) identity = std::string(trim_unicode_space(utf8_lossy(bytes.value())));
    }
    // An empty optional never equals a string, so a directory without a readable identity falls
    // through to the removal. Only an exact match, after trimming, keeps the data already
    // uploaded.
    if (identity == revision) co_return dir;
    auto gone = co_await nfs::remove_origin_tree(s, hub, name);
    if (!gone) co_return R(Err{origin_error(std::move(gone).error())});
  }
  auto made = co_await nfs::nfs_mkdir(s, hub, name);
  if (!made) co_return R(Err{origin_error(std::move(made).error())});
  // Written before any model data, so that an upload interrupted at any later point can be
  // recognised and resumed by the next attempt or command.
  auto identity = co_await nfs::nfs_write_all(s, made.value(), cache::kStagingIdentityFile, revision);
  if (!identity) co_return R(Err{origin_error(std::move(identity).error())});
  co_return std::move(made).value();
}

// One attempt on an open session, from the hub to the ownership marker.
awaitable<Result<void, cache::CopyError>> seed_attempt_in(nfs::OriginSession& s, const SeedJob& job,
                                                          nfs::SeedUploadLedger& ledger) {
  using R = Result<void, cache::CopyError>;
  // Looked up anew in each attempt, since every attempt has its own session and a handle from the
  // previous one is not carried over.
  auto looked = co_await nfs::lookup_origin_dir(s, s.root, kHubName);
  if (!looked) co_return R(Err{origin_error(std::move(looked).error())});
  nfs::Handle hub;
  if (looked.value()) {
    hub = *looked.value();
  } else {
    auto made = co_await nfs::nfs_mkdir(s, s.root, kHubName);
    if (!made) co_return R(Err{origin_error(std::move(made).error())});
    hub = std::move(made).value();
  }

  // Resolved from the local repository inside the attempt; the staging name, the identity and the
  // conflict checks below all use this one value. Reading the repository is disk work, hence
  // blocking().
  auto resolve = [dir = job.local_repo] { return cache::resolve_repo_revision(dir); };
  auto local_revision = co_await blocking(std::move(resolve));
  if (!local_revision) co_return R(Err{local_error("nfs origin: local repo has no valid revision")});
  const std::string revision = *local_revision;

  auto present = co_await nfs::find_origin_repo(s, hub, job.dir_name);
  if (!present) co_return R(Err{origin_error(std::move(present).error())});
  // A repository already under the final name is never overwritten. The same revision means there
  // is nothing left to upload and counts as success; another one is a conflict, reported with the
  // revision found there.
  if (present.value()) {
    if (*present.value() == revision) co_return R{};
    co_return R(Err{conflict_error(
        fmt::format("nfs origin: publish conflict — {} already holds revision {}", job.dir_name, *present.value()))});
  }

  // With dir_name "models--org--name" and revision "abc123" this gives
  // "models--org--name.staging-tmp-abc123". Having the revision in the name keeps uploads of
  // different revisions in separate directories, and a retry of the same one finds its own again.
  const std::string staging_name = fmt::format("{}.staging-tmp-{}", job.dir_name, revision);
  auto staging = co_await prepare_staging_dir(s, hub, staging_name, revision);
  if (!staging) co_return R(Err{std::move(staging).error()});

  // What an earlier command left here counts only as far as its COMMITs confirmed it.
  auto confirmed = co_await nfs::read_seed_confirmed(s, staging.value());
  if (!confirmed) co_return R(Err{origin_error(std::move(confirmed).error())});
  // Only the confirmed part is replaced by what the origin's list says; the ledger itself belongs
  // to nfs_publish and outlives this attempt.
  ledger.confirmed = std::move(confirmed).value();

  // The ledger goes in by pointer so that the upload can consult what is confirmed and leave its
  // own notes for a following attempt, even when it returns an error.
  auto uploaded = co_await nfs::seed_local_tree(s, job.local_repo, staging.value(), job.pacer.get(), 0, &ledger);
  if (!uploaded) co_return R(Err{tree_error(std::move(uploaded).error())});

  // The identity goes first: a staging directory left without it is rebuilt, one
  // left without the list has everything written again; neither is published.
  auto unmarked = co_await nfs::nfs_remove(s, staging.value(), cache::kStagingIdentityFile);
  if (!unmarked) co_return R(Err{origin_error(std::move(unmarked).error())});
  // Both bookkeeping entries have to be gone before the rename, because the rename publishes the
  // directory with whatever it still contains.
  auto unlisted = co_await nfs::remove_origin_tree(s, staging.value(), std::string(nfs::kSeedConfirmedListName));
  if (!unlisted) co_return R(Err{origin_error(std::move(unlisted).error())});

  // Source and target lie in the same hub directory, so the finished tree changes its name in one
  // step and readers looking for dir_name do not meet a half-uploaded repository.
  auto renamed = co_await nfs::nfs_rename(s, hub, staging_name, hub, job.dir_name);
  // A failed rename does not settle what the final name holds, so it is looked up again. Nothing
  // there: the rename's own error is reported. Another revision: a conflict. The same revision:
  // the goal is reached and the attempt goes on to the marker.
  if (!renamed) {
    auto now = co_await nfs::find_origin_repo(s, hub, job.dir_name);
    if (!now) co_return R(Err{origin_error(std::move(now).error())});
    if (!now.value()) co_return R(Err{origin_error(std::move(renamed).error())});
    if (*now.value() != revision) {
      co_return R(Err{conflict_error(
          fmt::format("nfs origin: publish conflict — {} now holds revision {}", job.dir_name, *now.value()))});
    }
    // Another seeder published the same revision first: ours is not needed.
    auto gone = co_await nfs::remove_origin_tree(s, hub, staging_name);
    if (!gone) co_return R(Err{origin_error(std::move(gone).error())});
  }

  // Removing first keeps an older, longer record from leaving a tail behind the new one.
  const std::string marker = job.dir_name + ".gpuz.lock";
  auto old = co_await nfs::nfs_remove(s, hub, marker);
  if (!old) co_return R(Err{origin_error(std::move(old).error())});
  // Comes last: the record is written only once the final name holds the wanted revision, be it
  // through this rename or another seeder's.
  auto written = co_await nfs::nfs_write_all(s, hub, marker, job.ownership_record);
  if (!written) co_return R(Err{origin_error(std::move(written).error())});
  co_return R{};
}

// Wraps one attempt in a session of its own, so a connection that broke in one attempt is not
// reused by the next. A session that cannot be opened is an ordinary failed attempt and is retried
// like the others.
awaitable<Result<void, cache::CopyError>> seed_attempt(const SharedOriginNfs& origin, const SeedJob& job,
                                                const nfs::OriginTimings& timings, nfs::SeedUploadLedger& ledger) {
  auto opened = co_await nfs::open_origin_session(origin, timings);
  if (!opened) co_return Result<void, cache::CopyError>(Err{origin_error(std::move(opened).error())});
  nfs::OriginSession s = std::move(opened).value();
  // Held until the session is closed, so that failed and successful attempts both pass through the
  // close.
  auto r = co_await seed_attempt_in(s, job, ledger);
  co_await nfs::close_origin_session(std::move(s));
  co_return r;
}

awaitable<Result<void, cache::CopyError>> nfs_publish(const SharedOriginNfs& origin, const SeedJob& job,
                                               const SeedOptions& options) {
  // Only the latest error survives the loop; earlier ones appear in the log alone.
  cache::CopyError last;
  // What one attempt wrote and no COMMIT confirmed, for the next one to check.
  nfs::SeedUploadLedger ledger;
  // Runs at most kSeedAttempts times, whatever the kind of error. The pause comes before a repeat,
  // not after a failure, so three failed attempts wait twice: with the default 500 ms that is one
  // second, and the last error is returned without delay.
  for (std::uint32_t attempt = 1; attempt <= kSeedAttempts; ++attempt) {
    if (attempt > 1) {
      std::string text = cache::fmt_copy_error(last);
      if (text.empty()) text = "unknown seed failure";
      log::warn(kSeedLog, "nfs origin: seed interrupted; resuming from the remote staging dir",
                {{"attempt", attempt}, {"error", text}});
      co_await sleep_for(options.retry_pause);
    }
    auto r = co_await seed_attempt(origin, job, options.timings, ledger);
    if (r) co_return r;
    last = std::move(r).error();
  }
  // Wraps the last error together with the number of attempts, so the caller can tell exhausted
  // retries from a single failure.
  co_return Result<void, cache::CopyError>(Err{cache::CopyError::seed_retries(kSeedAttempts, std::move(last))});
}

// Blocking: the hub, the reservation, the copy's file work is the copy's own.
Result<cache::DiskReservation, cache::CopyError> prepare_path_hub(const fs::path& hub, std::uint64_t needed) {
  // An existing hub is no error for create_directories. The hub must be there before the next
  // step, because the reservation is made against that directory.
  std::error_code ec;
  fs::create_directories(hub, ec);
  if (ec) return Err{cache::CopyError{cache::CopyError::Kind::Step, ec.message(), "create shared origin hub"}};
  auto reserved = cache::reserve_disk_space(hub, needed);
  if (!reserved) return Err{local_error(reserved.error().message())};
  return std::move(reserved).value();
}

// The origin's hub may be written by other hosts: a link planted at the marker's
// path is replaced, never followed (the marker goes in as the local ones do,
// through a temporary and a rename).
Result<void, cache::CopyError> write_marker(const fs::path& path, const std::string& record) {
  // Readable by everyone and writable by the owner only, since other hosts sharing the origin may
  // need to read the record.
  if (auto w = write_file_atomic(path, record, 0644); !w)
    return Err{cache::CopyError{cache::CopyError::Kind::Step, w.error().message(), "write ownership marker"}};
  return {};
}

// Reserves space, copies the tree, writes the marker and releases the reservation, in that order.
// Unlike the NFS branch it makes a single attempt; a failure goes straight back to publish.
awaitable<Result<void, cache::CopyError>> path_publish(const SharedOriginPath& origin, const SeedJob& job) {
  const fs::path hub = cache::hub_dir(origin.hostPath);
  const fs::path destination = hub / job.dir_name;
  // Captures its own copies of the path and the size, so the work handed to blocking() does not
  // depend on references into this coroutine.
  auto prepare = [hub, needed = job.needed] { return prepare_path_hub(hub, needed); };
  auto reserved = co_await blocking(std::move(prepare));
  if (!reserved) co_return Result<void, cache::CopyError>(Err{std::move(reserved).error()});
  auto reservation = std::make_shared<cache::DiskReservation>(std::move(reserved).value());
  // The seed reports its phase only; the copy's byte counts are not wanted.
  cache::CopyProgressSink ignore = [](cache::TransferEvent, std::uint64_t) {};
  auto copied = co_await cache::stage_repo_copy(job.local_repo, destination, std::move(ignore), job.pacer);
  Result<void, cache::CopyError> r = std::move(copied);
  // The marker is written only after a successful copy, and a failure to write it turns the whole
  // result into an error.
  if (r) {
    auto write = [marker = cache::repo_lock_path(destination), record = job.ownership_record] {
      return write_marker(marker, record);
    };
    r = co_await blocking(std::move(write));
  }
  // Reached after success and after a failed copy or marker alike; returning earlier once the
  // space is reserved would skip this release.
  cache::release_disk_reservation(*reservation);
  co_return r;
}

// A successful reply, not an error: the caller tells the two cases apart by "seeded", and here
// gets a reason instead of a revision and a path.
Json already_present_reply(const std::string& repo_id) {
  Json j = Json::object();
  j["seeded"] = false;
  j["reason"] = kAlreadyPresent;
  j["hfRepo"] = repo_id;
  return j;
}

Json seeded_reply(const std::string& repo_id, const std::string& revision, const std::string& origin_text) {
  Json j = Json::object();
  j["seeded"] = true;
  j["hfRepo"] = repo_id;
  j["revision"] = revision;
  j["originPath"] = origin_text;
  return j;
}

// From the activity announcement on: rate, space, publication and the check.
awaitable<ModuleResult> publish(const ModuleContext& ctx, const SharedOrigin& origin, const std::string& origin_text,
                                SeedJob job, const std::string& revision, const SeedOptions& options) {
  const auto manifest_path = ctx.config.paths.manifest_path;
  auto read_manifest = [manifest_path] {
    auto m = read_node_manifest(manifest_path);
    // A manifest that cannot be read does not stop the seed; the empty optional makes
    // seed_rate_bytes_per_second choose its lowest rate.
    return m ? std::optional<Manifest>(std::move(m).value()) : std::nullopt;
  };
  auto manifest = co_await blocking(std::move(read_manifest));
  job.pacer = traffic::new_transfer_pacer(seed_rate_bytes_per_second(manifest));
  auto measure = [dir = job.local_repo] { return cache::tree_size_bytes(dir); };
  // Measured before the origin is touched, because both the NFS space check below and the
  // reservation in path_publish rely on it.
  job.needed = co_await blocking(std::move(measure));

  // A path origin is left out here because prepare_path_hub reserves its space. This session
  // serves the one query and is closed before the answer is judged; each upload attempt opens its
  // own.
  if (const auto* nfs_origin = std::get_if<SharedOriginNfs>(&origin)) {
    // Best effort: an origin that cannot say its free space is seeded anyway.
    auto opened = co_await nfs::open_origin_session(*nfs_origin, options.timings);
    if (opened) {
      nfs::OriginSession s = std::move(opened).value();
      auto stat = co_await nfs::nfs_fsstat(s, s.root);
      co_await nfs::close_origin_session(std::move(s));
      // Refuses only on a clear answer: the call went through, its status is NFS3_OK, and abytes,
      // the space available to this caller, is below the need. Exactly enough passes: 500 bytes
      // available for 500 needed is accepted, 499 is not.
      if (stat && stat->status == nfs::NFS3_OK && stat->abytes < job.needed) {
        co_return Err{ModuleError::failed(fmt::format("The shared origin \"{}\" has {} bytes free but \"{}\" needs {}.",
                                                      origin_text, stat->abytes, job.repo_id, job.needed))};
      }
    }
  }

  // Must be set before the branch below, as both publishers take the marker's text from the job.
  job.ownership_record = cache::build_repo_lock_record(job.repo_id, revision, ctx.worker_id, "seed");
  Result<void, cache::CopyError> published;
  if (const auto* nfs_origin = std::get_if<SharedOriginNfs>(&origin)) {
    published = co_await nfs_publish(*nfs_origin, job, options);
  } else {
    published = co_await path_publish(std::get<SharedOriginPath>(origin), job);
  }
  if (!published) co_return Err{stage_failure(classify_copy_error(published.error()), job.repo_id)};

  // The question that let the seed begin is asked again, now with the opposite expectation: before
  // publishing a described model meant nothing to do, here its absence means the publication did
  // not produce a complete one.
  auto check = co_await cache::describe_origin_model(origin, job.repo_id, options.timings);
  if (!check) co_return Err{ModuleError::failed(std::move(check).error())};
  if (!check.value()) {
    co_return Err{ModuleError::failed(
        fmt::format("Publishing \"{}\" left an incomplete copy in the shared origin.", job.repo_id))};
  }
  co_return seeded_reply(job.repo_id, revision, origin_text);
}

}  // namespace

json::ReadResult<SeedModelPayload> read_seed_model_payload(const Node& n) {
  // The position in this list is the field number handed to the switch below, so reordering or
  // inserting an entry means changing the cases too. Unknown keys are skipped, so a payload with
  // additional fields is still accepted.
  static const RecordSpec spec{"struct SeedModelPayload",
                               {{"hfRepo", Need::Required}, {"revision", Need::Optional}, {"manifest", Need::Optional}},
                               UnknownKeys::Skip};
  SeedModelPayload p;
  auto r = json::read_record(n, spec, [&](std::size_t field, const Node& v) -> Result<void, ReadError> {
    switch (field) {
      case 0: return json::into(p.hfRepo, json::read_string(v));
      case 1: return json::into(p.revision, json::read_optional(v, json::read_string));
      default: return json::into(p.manifest, json::read_optional(v, cache::weights::read_weights_manifest));
    }
  });
  if (!r) return Err{std::move(r).error()};
  return p;
}

std::uint64_t seed_rate_bytes_per_second(const std::optional<Manifest>& manifest) {
  constexpr std::uint64_t kMiB = 1048576;
  if (!manifest) return kMiB;
  // The floor of 1 is applied before the multiplication, so the pacer does not receive 0. A rate
  // of 50 MiB/s gives 52428800 bytes per second; 0 gives 1048576.
  return std::max<std::uint64_t>(manifest->peerServe.aggregateMiBps, 1) * kMiB;
}

// The checks run in a fixed order: payload, configured origin, write access, model already there,
// local copy, revision or manifest. The first that fails decides the answer, and none of them
// uploads model data.
awaitable<ModuleResult> seed_model_to_origin(Json payload, const ModuleContext& ctx, SeedOptions options) {
  auto read = read_seed_model_payload(Node(payload));
  if (!read) co_return Err{ModuleError::bad_payload(std::move(read).error().message)};
  const SeedModelPayload p = std::move(read).value();
  const std::string repo_id(trim_unicode_space(p.hfRepo));
  if (repo_id.empty()) co_return Err{ModuleError::bad_payload("hfRepo is required")};
  if (auto problem = cache::repo_id_problem(p.hfRepo))
    co_return Err{ModuleError::bad_payload(fmt::format("hfRepo: {}", *problem))};

  // Kept as a named object in the coroutine's frame so that it lives until the command ends; as a
  // discarded temporary it would be gone after this statement.
  const cache::WatchSuppression suppression = cache::suppress_repo_watch(repo_id);

  const auto manifest_path = ctx.config.paths.manifest_path;
  auto resolve = [manifest_path] { return cache::primary_cache_dir_for_manifest(manifest_path); };
  const cache::CacheLayout layout = co_await blocking(std::move(resolve));
  if (!layout.shared_origin) {
    co_return Err{ModuleError::failed(fmt::format(
        "This node has no shared cache origin distinct from its own cache, so \"{}\" has nowhere to be published. "
        "Configure a shared model cache (Settings → Cache folders) first.",
        repo_id))};
  }
  const SharedOrigin origin = *layout.shared_origin;
  const std::string origin_text = cache::shared_origin_display(origin);
  SeedJob job;
  job.repo_id = repo_id;
  job.dir_name = cache::hub_repo_dir_name(repo_id);
  job.local_repo = cache::hub_repo_path(layout.primary.hostPath, repo_id);

  // Asked before looking for the model, so an origin this node cannot write to is reported as a
  // failure even when the model is already there.
  const bool writable = co_await origin_writable(origin, options.timings);
  if (!writable) {
    co_return Err{
        ModuleError::failed(fmt::format("The shared cache origin \"{}\" is not writable by this node.", origin_text))};
  }

  auto described = co_await cache::describe_origin_model(origin, repo_id, options.timings);
  if (!described) co_return Err{ModuleError::failed(std::move(described).error())};
  // Ends the command before the local copy is inspected, so a node that holds no copy of the model
  // still gets this successful reply.
  if (described.value()) co_return already_present_reply(repo_id);

  struct LocalCopy {
    bool present = false;
    std::optional<std::string> revision;
  };
  // Presence and revision are read in one blocking step; the revision stays empty when no snapshot
  // is present.
  auto inspect = [dir = job.local_repo] {
    LocalCopy c;
    c.present = cache::repo_snapshot_present(dir);
    if (c.present) c.revision = cache::resolve_repo_revision(dir);
    return c;
  };
  const LocalCopy local = co_await blocking(std::move(inspect));
  if (!local.present) {
    co_return Err{ModuleError::failed(fmt::format("This node does not hold a complete copy of \"{}\".", repo_id))};
  }

  if (!p.manifest) {
    // Compares two optionals, so a local copy without a revision also differs from a requested one
    // and is shown as "none". A payload that names no revision accepts whichever one the node
    // holds.
    if (p.revision && local.revision != p.revision) {
      co_return Err{ModuleError::failed(
          fmt::format("Refusing to publish \"{}\": this node holds revision {} but {} was requested.", repo_id,
                      local.revision.value_or("none"), *p.revision))};
    }
  } else {
    // With a manifest in the payload, the content check stands in for the comparison of revision
    // names, and a failed verification ends the command before anything is published.
    VerifyStagedModelRequest v;
    v.node_id = ctx.worker_id;
    v.outbound = ctx.outbound;
    v.repo_dir = job.local_repo;
    v.hf_repo = repo_id;
    v.manifest = p.manifest;
    v.full_check = true;
    auto verified = co_await verify_staged_model(std::move(v));
    if (!verified) {
      const auto& e = verified.error();
      const std::string text = fmt::format(
          "Refusing to publish \"{}\": the local copy failed manifest verification ({}).", repo_id, e.text());
      const cache::StageFailureClass cls = weights_error_failure_class(e);
      // The failure class is kept when the verification error has one; otherwise the text goes out
      // as a plain error.
      co_return Err{stage_failure(cls ? StageError::classified(text, *cls) : StageError::plain(text), repo_id)};
    }
  }

  // A snapshot is present, so the main ref names a revision.
  const std::string revision = local.revision.value_or(std::string());
  // Announced only now, so requests refused by the checks above never open an activity line that
  // would have to be closed.
  report_staging_activity(ctx.outbound, ctx.worker_id, "staging_model", "publishing to shared cache", repo_id, "",
                          std::nullopt);
  // Every outcome from here on closes the activity line, a cancellation too.
  struct ActivityEnd {
    // Null once the line has been closed by hand; the destructor then does nothing.
    const ModuleContext* ctx;
    ~ActivityEnd() {
      if (ctx) end_activity(ctx->outbound, ctx->worker_id);
    }
  } activity_end{&ctx};
  auto result = co_await publish(ctx, origin, origin_text, std::move(job), revision, options);
  // The guard is disarmed first and the line then closed explicitly, so it disappears before the
  // inventory refresh below and is not closed a second time when the frame ends.
  activity_end.ctx = nullptr;
  end_activity(ctx.outbound, ctx.worker_id);
  if (result) {
    // Snapshots are dropped before the refresh, so that the new inventory does not start from ones
    // taken before the seed. A failed seed leaves both untouched.
    cache::invalidate_cache_snapshots();
    co_await cache::refresh_model_inventory(layout, options.timings);
  }
  co_return result;
}

}  // namespace gpuz::fetch
