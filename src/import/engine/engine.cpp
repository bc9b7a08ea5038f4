/*
 * Drives a model folder import from its request to the answer its waiters get. One blocking step
 * resolves the cache and looks at the source, then one of three routes runs: a consumed move is
 * proved, a move of a hub folder is reconciled with what is left, and the rest is probed afresh.
 * In the hub routes each repository's finding goes into a shared collection, from which the final
 * status and summary are built, while an error from a proof or a route ends the import as a whole.
 * File-system work goes to the blocking pool, and a moved repository is proved under its target
 * lock.
 */
#include "import/engine/engine.hpp"

#include "base/files.hpp"
#include "base/io_error.hpp"
#include "base/json_record.hpp"
#include "cache/config.hpp"
#include "cache/events.hpp"
#include "cache/layout.hpp"
#include "cache/locks/target_lock.hpp"
#include "cache/private_metadata.hpp"
#include "cache/watch.hpp"
#include "import/probe.hpp"
#include "import/tree.hpp"
#include "module/activity.hpp"
#include "import/engine/destination.hpp"
#include "import/engine/hugging_face.hpp"
#include "import/engine/private.hpp"
#include "import/cleanup/residual.hpp"
#include "node/manifest.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <set>

#include <sys/stat.h>

namespace gpuz::import {

namespace fs = std::filesystem;

namespace {

// Result of the first blocking step, handed on to the chosen route. The manifest stays empty when
// it could not be read; that alone does not stop an import.
struct EngineStart {
  std::optional<Manifest> manifest;
  fs::path primary;  // canonical
  bool source_exists = false;
};

// Failure to read the manifest or the worker state is tolerated: the layout is then resolved from
// whatever was found. Failure to create or resolve the primary hub is an error, since every route
// works there.
ImportStep<EngineStart> start_engine(const fs::path& manifest_path, const std::string& source) {
  EngineStart start;
  if (auto m = read_node_manifest(manifest_path)) start.manifest = std::move(m).value();
  std::optional<std::string> local;
  if (auto state = cache::load_worker_state_at(manifest_path)) local = *state;
  cache::CacheLayout layout = cache::resolve_cache_layout(start.manifest, local, true);
  std::error_code ec;
  // The directories are created first because canonical fails on a path that does not exist.
  fs::create_directories(cache::hub_dir(layout.primary.hostPath), ec);
  if (ec) return Err{ModelImportError::io(fmt::format("cannot create primary model hub: {}", ec.message()))};
  start.primary = fs::canonical(layout.primary.hostPath, ec);
  if (ec) return Err{ModelImportError::io(fmt::format("cannot resolve primary cache folder: {}", ec.message()))};
  start.source_exists = path_exists(source);
  return start;
}

// A set collapses unit ids the request repeats and makes the lookups in the loops below cheap.
std::set<std::string> selected_set(const gpuz::import::ImportModelFolderPayload& req) {
  return {req.selectedUnitIds.begin(), req.selectedUnitIds.end()};
}

// One selected unit is enough to take the whole repository: units a and b with only b selected
// give true. A repository without units is not selected.
bool repository_selected(const std::vector<std::string>& unit_ids, const std::set<std::string>& selected) {
  for (const auto& id : unit_ids) {
    if (selected.contains(id)) return true;
  }
  return false;
}

// Ties the activity to the request's operation id, the same kind of key by which
// run_model_import_operation clears activity at the end.
gpuz::ActivityReporter engine_reporter(const ModuleContext& ctx, const ModelImportOperation& op,
                                          std::string subject) {
  return gpuz::new_model_activity(ctx.worker_id, ctx.outbound, op.request().operationId, std::move(subject));
}

// Passed by reference through the repositories of one run. Each repository handled adds one entry
// to one of the two lists, and build_import_result derives the status from which of them are
// empty.
struct Collected {
  std::vector<gpuz::import::PublishedModel> published;
  std::vector<gpuz::import::FailedModel> failed;
};

// A move that died between renaming a repository into its staging directory and
// publishing it left the whole repository there: it is published now rather than
// reported absent (and lost to the operator's view). True when it was.
ImportStep<bool> finish_interrupted_move(const fs::path& destination, const gpuz::import::ProbeRepository& repo,
                                         const std::string& node_id, const ModelImportOperation& op,
                                         bool private_model) {
  // When no staging path can be formed there is nothing to recover, so the caller goes on to
  // report the destination absent instead of failing the import.
  auto staging_dir = import_staging_path(destination, repo.revision);
  if (!staging_dir) return false;
  // lstat rather than stat, so a link standing under the staging name is not taken for the staging
  // directory.
  struct stat st {};
  if (::lstat(staging_dir->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  // The staging name alone proves nothing: the snapshot must be complete and resolve to the
  // planned revision. An unresolved revision is an empty optional, which compares unequal and is
  // rejected too.
  if (!cache::repo_snapshot_present(*staging_dir) || cache::resolve_repo_revision(*staging_dir) != repo.revision) {
    return false;
  }
  if (private_model) {
    // A private copy stages under the same name: one still marked with its identity
    // is unfinished, and only a staging whose record and files are whole is a moved
    // folder worth publishing.
    auto identity = staging_identity_path(*staging_dir);
    if (!identity || ::lstat(identity->c_str(), &st) == 0) return false;
    if (!gpuz::cache::read_private_model_metadata(*staging_dir, repo.hfRepo, repo.revision)) return false;
  }
  // From here a failure is an error rather than false: the complete repository was found, and
  // reporting it as absent would hide that.
  if (auto r = publish_import_into_cache(*staging_dir, destination, repo.hfRepo, repo.revision, node_id, op, false); !r) {
    return Err{std::move(r).error()};
  }
  return true;
}

// Proves one repository of a consumed move under its target lock; an error ends
// the whole import, a finding becomes one entry.
awaitable<ImportStep<void>> verify_moved_repository(const std::shared_ptr<ModelImportOperation>& op,
                                                    const std::string& node_id, const fs::path& primary,
                                                    const gpuz::import::ProbeRepository& repo, std::string_view absent_reason,
                                                    bool private_model, Collected& out) {
  using namespace asio::experimental::awaitable_operators;
  if (op->cancelled()) co_return Err{ModelImportError::cancelled()};
  auto lock = gpuz::cache::acquire_model_target_lock(gpuz::cache::ModelTarget{repo.hfRepo, gpuz::cache::ModelTargetKind::Primary});
  if (!lock) co_return Err{ModelImportError::unavailable(std::move(lock).error())};
  // Whichever finishes first wins and the other wait is cancelled. Index 0 carries the lock guard
  // and index 1 means cancellation, so an operator can cancel an import that is queued behind
  // another holder of the same target.
  auto locked = co_await (lock->lock() || wait_import_cancelled(*op));
  if (locked.index() == 1) co_return Err{ModelImportError::cancelled()};
  gpuz::cache::ModelTargetGuard guard = std::move(std::get<0>(locked));
  // Held until this coroutine returns, so it covers a publication made by the recovery below and
  // outlasts the release of the lock.
  cache::WatchSuppression suppression = cache::suppress_repo_watch(repo.hfRepo);
  // Carries whether this run did the publishing next to the state, because after a recovery the
  // state alone looks the same as for a repository that was there before.
  struct Verified {
    DestinationState state;
    bool recovered = false;
  };
  // The job owns copies of the destination, the plan and the node id and shares the operation,
  // since it runs on another thread and should not lean on this coroutine's references.
  auto check_job = [destination = cache::hub_dir(primary) / cache::hub_repo_dir_name(repo.hfRepo), repo, node_id, op,
                    private_model]() -> ImportStep<Verified> {
    auto state = check_import_destination(destination, repo, private_model);
    if (!state) return Err{std::move(state).error()};
    // Recovery is tried just for an empty destination. A conflict or a present repository is
    // already the answer and must not be touched by a publication.
    if (!std::holds_alternative<DestinationAbsent>(*state)) return Verified{std::move(state).value(), false};
    auto recovered = finish_interrupted_move(destination, repo, node_id, *op, private_model);
    if (!recovered) return Err{std::move(recovered).error()};
    if (!*recovered) return Verified{DestinationAbsent{}, false};
    // Classified again after the publication, so the reported size comes from the final place and
    // a recovered tree of the wrong size still ends as a conflict.
    auto again = check_import_destination(destination, repo, private_model);
    if (!again) return Err{std::move(again).error()};
    return Verified{std::move(again).value(), true};
  };
  auto verified = co_await import_blocking("model repository move task failed", std::move(check_job));
  // The lock guards the check and the recovery together; what follows merely records the finding,
  // so other work on this target need not wait for it.
  guard.release();
  if (!verified) co_return Err{std::move(verified).error()};
  const DestinationState* state = &verified->state;
  // A repository recovered here is reported as Published, one found in place as AlreadyPresent.
  if (auto* present = std::get_if<DestinationAlreadyPresent>(state)) {
    out.published.push_back({repo.hfRepo, repo.revision, present->size_bytes,
                             verified->recovered ? gpuz::import::ImportOutcome::Published : gpuz::import::ImportOutcome::AlreadyPresent});
  } else if (auto* conflict = std::get_if<DestinationConflict>(state)) {
    out.failed.push_back({repo.hfRepo, conflict->text});
  } else {
    out.failed.push_back({repo.hfRepo, std::string(absent_reason)});
  }
  co_return ImportStep<void>{};
}

// Turns an error of one repository into a failed entry so that the others still get their turn.
// That includes a cancellation reported by the import itself; the calling loop checks the
// operation again before it starts the next repository.
void record_hub_outcome(const std::string& repo_id, ImportStep<gpuz::import::PublishedModel> r, Collected& out) {
  if (r) {
    out.published.push_back(std::move(r).value());
  } else {
    out.failed.push_back({repo_id, r.error().text()});
  }
}

// Where the files of a private move that died at its publication wait: the move
// renamed the folder into "snapshots/{revision}" of a staging directory beside the
// repository, under a name (the revision) that only the lost proof would give.
// Every such folder of the handle found in the hub, by name.
std::vector<std::string> stranded_private_move_folders(const fs::path& hub, const std::string& handle) {
  // The result only enriches an error text, so anything unreadable is skipped and may leave the
  // list empty instead of failing the import.
  std::vector<std::string> found;
  // An empty suffix yields the part of the name shared by every revision's staging. For a
  // repository directory T it is ".T.gpuz-import-", so ".T.gpuz-import-abc" matches below while
  // the bare prefix does not.
  auto staging = import_staging_path(hub / cache::hub_repo_dir_name(handle), "");
  if (!staging) return found;
  const std::string prefix = staging->filename().string();
  auto listing = list_directory(hub.string());
  if (!listing) return found;
  for (const auto& name : listing->names) {
    if (!name.starts_with(prefix) || name.size() == prefix.size() || name.ends_with(".identity")) continue;
    auto st = listing->dir.lstat_entry(name);
    if (!st || !S_ISDIR(st->st_mode)) continue;
    // A copy's staging, marked until its copy is complete, holds copies, not the
    // moved folder.
    if (listing->dir.lstat_entry(name + ".identity")) continue;
    const std::string snapshots = join_path(join_path(hub.string(), name), "snapshots");
    auto revisions = list_directory(snapshots);
    if (!revisions) continue;
    for (const auto& revision : revisions->names) {
      auto rev_st = revisions->dir.lstat_entry(revision);
      // Links are left out here as well, so the operator is pointed at real directories.
      if (rev_st && S_ISDIR(rev_st->st_mode)) found.push_back(join_path(snapshots, revision));
    }
  }
  return found;
}

// Reached for a move whose source is gone. It copies nothing from the source: each expected
// repository must be found at its destination or recovered from its staging directory.
awaitable<EngineOutcome> verify_consumed_source(std::shared_ptr<ModelImportOperation> op,
                                                std::shared_ptr<const ModuleContext> ctx, fs::path primary) {
  const auto& req = op->request();
  Collected out;
  if (req.expected.kind == gpuz::import::ModelFolderKind::RawWeights) {
    if (!req.slug) co_return Err{ModelImportError::refused("raw move retry has no slug")};
    const std::string handle = fmt::format("gpuz/{}", *req.slug);
    if (!req.expectedRootSha256) {
      // Without the proof the controller kept, nothing ties what is in the cache to
      // the folder that was moved: the operator must look, and is told where the
      // files are when the move stopped before its publication.
      auto find_job = [hub = cache::hub_dir(primary), handle]() -> ImportStep<std::vector<std::string>> {
        return stranded_private_move_folders(hub, handle);
      };
      auto stranded = co_await import_blocking("model repository move task failed", std::move(find_job));
      if (!stranded) co_return Err{std::move(stranded).error()};
      std::string reason =
          "source was consumed but the expected rootSha256 proof was not persisted; verify the destination manually "
          "before retrying";
      if (!stranded->empty()) {
        reason += fmt::format("; the moved folder's files are in {}", fmt::join(*stranded, ", "));
      }
      out.failed.push_back({handle, std::move(reason)});
    } else {
      // Builds by hand the plan that a probe would have supplied. The root hash serves as the
      // revision, which names both the snapshot and the staging directory to look for, and the
      // expected total is what the manifest's size is compared with.
      gpuz::import::ProbeRepository repo;
      repo.hfRepo = handle;
      repo.revision = *req.expectedRootSha256;
      repo.sizeBytes = req.expected.totalBytes;
      repo.sourceRelativePath = ".";
      auto v = co_await verify_moved_repository(op, ctx->worker_id, primary, repo,
                                                "destination is absent after the source was consumed", true, out);
      if (!v) co_return Err{std::move(v).error()};
    }
  } else {
    const auto selected = selected_set(req);
    // Checked for all repositories before any is verified, because verification may publish. If an
    // unselected repository should have stayed in the source, a missing source cannot be the
    // result of this move alone.
    for (const auto& repo : req.expected.repositories) {
      if (!repository_selected(repo.unitIds, selected)) {
        co_return Err{ModelImportError::refused("move source is absent while an unselected repository must remain present")};
      }
    }
    for (const auto& repo : req.expected.repositories) {
      auto v = co_await verify_moved_repository(op, ctx->worker_id, primary, repo,
                                                "destination is absent after the source was consumed", false, out);
      if (!v) co_return Err{std::move(v).error()};
    }
  }
  auto result = build_import_result(req.operationId, std::move(out.published), std::move(out.failed));
  gpuz::restart_activity_phase(engine_reporter(*ctx, *op, req.path), "verified previously moved repositories");
  co_return result;
}

// Handles a hub folder move whose source still exists, whether untouched or partly consumed.
// Entries still in the source are imported, and those an earlier attempt moved are proved at their
// destination, so a retry continues where the last one stopped.
awaitable<EngineOutcome> reconcile_residual_move(std::shared_ptr<ModelImportOperation> op,
                                                 std::shared_ptr<const ModuleContext> ctx, fs::path primary,
                                                 std::optional<Manifest> manifest) {
  const auto& req = op->request();
  gpuz::restart_activity_phase(engine_reporter(*ctx, *op, req.path), "reconciling residual move source");
  auto reconcile_job = [op, manifest, manifest_path = ctx->config.paths.manifest_path]()
      -> ImportStep<std::vector<ResidualMoveEntry>> {
    auto entries = reconcile_residual_move_source(op->request(), manifest, manifest_path, import_cancel_check(op));
    if (!entries) return Err{ModelImportError::command(entries.error())};
    return std::move(entries).value();
  };
  auto entries = co_await import_blocking("model move reconciliation task failed", std::move(reconcile_job));
  if (!entries) co_return Err{std::move(entries).error()};
  const auto selected = selected_set(req);
  Collected out;
  for (auto& entry : *entries) {
    // Cancellation between repositories ends the import with an error. Those already published
    // stay in the cache, and the inventory sent afterwards covers them.
    if (op->cancelled()) co_return Err{ModelImportError::cancelled()};
    if (auto* residual = std::get_if<ResidualImport>(&entry)) {
      // Copied before the plan is moved into the call, as record_hub_outcome needs the id
      // afterwards.
      const std::string repo_id = residual->plan.repository.hfRepo;
      auto r = co_await import_hub_repository(ctx, op, primary, std::move(residual->plan), selected, gpuz::import::ImportMode::Move);
      record_hub_outcome(repo_id, std::move(r), out);
    } else {
      const auto& moved = std::get<AlreadyMoved>(entry);
      auto v = co_await verify_moved_repository(op, ctx->worker_id, primary, moved.repository,
                                                "destination is absent after the repository was consumed", false, out);
      if (!v) co_return Err{std::move(v).error()};
    }
  }
  co_return build_import_result(req.operationId, std::move(out.published), std::move(out.failed));
}

// Probes the source again and imports it only if it still matches what the request was made from.
// All refusals of this step come before the first repository is touched.
awaitable<EngineOutcome> preflight_and_import(std::shared_ptr<ModelImportOperation> op,
                                              std::shared_ptr<const ModuleContext> ctx, fs::path primary,
                                              std::optional<Manifest> manifest) {
  const auto& req = op->request();
  gpuz::restart_activity_phase(engine_reporter(*ctx, *op, req.path), "analysing import source");
  auto probe_job = [op, manifest, manifest_path = ctx->config.paths.manifest_path]() -> ImportStep<gpuz::import::ModelFolderProbe> {
    auto probe = gpuz::import::probe_model_folder(op->request().path, manifest, manifest_path, import_cancel_check(op));
    if (!probe) return Err{ModelImportError::command(probe.error())};
    return std::move(probe).value();
  };
  auto probe = co_await import_blocking("model import preflight task failed", std::move(probe_job));
  if (!probe) co_return Err{std::move(probe).error()};
  // Compares the entire probe response, so a change in an unselected part of the folder also asks
  // for a new probe.
  if (!(probe->response == req.expected)) {
    co_return Err{ModelImportError::refused("model import source changed since the preflight; probe the folder again")};
  }
  const auto selected = selected_set(req);
  // Every selected unit must offer the requested mode before any import begins. One unavailable
  // unit refuses the whole request rather than leaving it half done.
  for (const auto& unit : probe->response.units) {
    if (!selected.contains(unit.id)) continue;
    const auto& mode = unit.modes.of(req.mode);
    if (!mode.available) {
      co_return Err{ModelImportError::refused(mode.reason.value_or(
          fmt::format("selected import mode {} is unavailable", gpuz::import::import_mode_name(req.mode))))};
    }
  }
  // A raw folder becomes a single private model, so its import yields the final outcome itself and
  // the per-repository loop is skipped. It has still passed the comparison and mode checks above.
  if (req.expected.kind == gpuz::import::ModelFolderKind::RawWeights) co_return co_await import_private_model(ctx, op, primary);
  Collected out;
  for (auto& plan : probe->plans) {
    if (op->cancelled()) co_return Err{ModelImportError::cancelled()};
    if (!repository_selected(plan.repository.unitIds, selected)) continue;
    const std::string repo_id = plan.repository.hfRepo;
    auto r = co_await import_hub_repository(ctx, op, primary, std::move(plan), selected, req.mode);
    record_hub_outcome(repo_id, std::move(r), out);
  }
  co_return build_import_result(req.operationId, std::move(out.published), std::move(out.failed));
}

awaitable<void> imported_inventory(std::shared_ptr<const ModuleContext> ctx) {
  co_await cache::emit_models_event("imported", *ctx);
}

}  // namespace

ImportEngine default_import_engine() { return ImportEngine{run_model_import_engine, imported_inventory}; }

// The callback shares ownership of the operation, so it stays valid on the blocking pool. It
// reports cancellation as a ModuleError, the error type that the probe and the reconciliation pass
// back.
gpuz::import::CancelCheck import_cancel_check(std::shared_ptr<const ModelImportOperation> op) {
  return [op = std::move(op)]() -> Result<void, ModuleError> {
    if (op->cancelled()) return Err{ModuleError::failed(std::string(kImportCancelledText))};
    return {};
  };
}

// No failure gives Completed, failures alone give Failed, and a mix gives Partial: two published
// and one failed is Partial. With both lists empty the status is Completed and the summary is an
// empty string.
gpuz::import::ModelImportResult build_import_result(std::string operation_id, std::vector<gpuz::import::PublishedModel> published,
                                          std::vector<gpuz::import::FailedModel> failed) {
  gpuz::import::ModelImportResult r;
  r.operationId = std::move(operation_id);
  if (failed.empty()) {
    r.status = gpuz::import::ImportStatus::Completed;
  } else if (published.empty()) {
    r.status = gpuz::import::ImportStatus::Failed;
  } else {
    r.status = gpuz::import::ImportStatus::Partial;
  }
  // The summary is written before the lists are moved into the result, since they are empty or
  // unspecified after that.
  std::vector<std::string> lines;
  for (const auto& p : published) {
    std::string_view outcome = p.outcome == gpuz::import::ImportOutcome::Published ? "published" : "already present";
    lines.push_back(fmt::format("{}@{} \u2014 {}", p.hfRepo, p.revision, outcome));
  }
  for (const auto& f : failed) lines.push_back(fmt::format("{} \u2014 failed: {}", f.hfRepo, f.reason));
  r.summary = fmt::format("{}", fmt::join(lines, "; "));
  r.published = std::move(published);
  r.failed = std::move(failed);
  return r;
}

// Picks the route from the mode, the folder kind and whether the source exists. A missing source
// is acceptable just for a move, where an earlier attempt may have consumed it; for the other
// modes it is a refusal.
awaitable<EngineOutcome> run_model_import_engine(std::shared_ptr<ModelImportOperation> op,
                                                 std::shared_ptr<const ModuleContext> ctx) {
  const auto& req = op->request();
  if (op->cancelled()) co_return Err{ModelImportError::cancelled()};
  // Captures the path and source by value, so the job on the pool does not depend on references
  // into this coroutine.
  auto start_job = [manifest_path = ctx->config.paths.manifest_path, source = req.path] {
    return start_engine(manifest_path, source);
  };
  auto start = co_await import_blocking("model import preflight task failed", std::move(start_job));
  if (!start) co_return Err{std::move(start).error()};
  if (!start->source_exists) {
    if (req.mode != gpuz::import::ImportMode::Move) co_return Err{ModelImportError::refused("model import source no longer exists")};
    co_return co_await verify_consumed_source(op, ctx, start->primary);
  }
  // A raw folder is moved whole by one rename, so a move whose source still exists
  // has moved nothing yet: it is imported like any other.
  if (req.mode == gpuz::import::ImportMode::Move && req.expected.kind != gpuz::import::ModelFolderKind::RawWeights) {
    co_return co_await reconcile_residual_move(op, ctx, start->primary, start->manifest);
  }
  co_return co_await preflight_and_import(op, ctx, start->primary, start->manifest);
}

// Outermost step of an import: it turns the engine's result, error or exception into one outcome
// and hands that to the registry, where the waiters get it. The outcome is optional because each
// branch below fills it in its own way before it is read.
awaitable<void> run_model_import_operation(std::string operation_id, std::shared_ptr<ModelImportOperation> op,
                                           std::shared_ptr<const ModuleContext> ctx,
                                           std::shared_ptr<ModelImportRegistry> registry, ImportEngine engine) {
  std::optional<ImportOperationOutcome> outcome;
  std::exception_ptr panic;
  try {
    auto result = co_await engine.run(op, ctx);
    // After every end, cancelled and failed ones too: repositories published
    // before the end are the controller's to know of, and the hub watcher
    // ignored them under the import's suppression.
    if (engine.inventory) co_await engine.inventory(ctx);
    if (result) {
      Json value = gpuz::import::to_json(*result);
      // Dumped once as a trial: a result that cannot be written as JSON becomes a Serialize error
      // here, while it can still be reported to the waiters.
      if (auto text = json::dump_compact(value); !text) {
        outcome.emplace(Err{ModelImportError::serialize(text.error()).to_module_error()});
      } else {
        outcome.emplace(std::move(value));
      }
    } else {
      outcome.emplace(Err{result.error().to_module_error()});
    }
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted) {
      // The session's group is closing under a running import: it still ends.
      outcome.emplace(Err{ModelImportError::cancelled().to_module_error()});
    } else {
      // Kept for the end instead of being rethrown at once, because the activity must be cleared
      // and the operation finished first; otherwise its waiters would be left without an answer.
      panic = std::current_exception();
      outcome.emplace(Err{ModelImportError::task_failed("model import operation task failed", e.what()).to_module_error()});
    }
  } catch (const std::exception& e) {
    panic = std::current_exception();
    outcome.emplace(Err{ModelImportError::task_failed("model import operation task failed", e.what()).to_module_error()});
  }
  // Cleared before the operation is finished, so the progress display is withdrawn before the
  // waiters are answered.
  gpuz::clear_operation_activity(ctx->outbound, ctx->worker_id, operation_id);
  finish_import_operation(*registry, operation_id, op, std::move(*outcome));
  // Every waiter has its answer; the failure itself is still a panic of the task.
  if (panic) std::rethrow_exception(panic);
}

}  // namespace gpuz::import
