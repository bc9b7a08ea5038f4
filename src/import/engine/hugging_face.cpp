/*
 * Brings the files of one planned hub repository into the primary cache, either by staging
 * selected files or by renaming the whole repository directory. import_hub_repository drives the
 * rest: it takes the target lock, suppresses the watch, checks the destination, stages or moves,
 * and publishes, handing the blocking steps to import_blocking. Both roads go through a staging
 * path derived from the destination and revision, so a later attempt finds what an earlier one
 * left. The lock guard and the watch suppression live in the coroutine until it returns, so the
 * check and the publication see the same destination. Link and copy write the ownership marker
 * before and after publishing; a move leaves publication to publish_import_into_cache.
 */
#include "import/engine/hugging_face.hpp"

#include "base/files.hpp"
#include "base/io_error.hpp"
#include "base/log.hpp"
#include "cache/layout.hpp"
#include "cache/locks/disk_reservation.hpp"
#include "cache/locks/target_lock.hpp"
#include "cache/plan_publish.hpp"
#include "cache/watch.hpp"
#include "import/engine/destination.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include <cerrno>
#include <map>

#include <sys/stat.h>
#include <unistd.h>

namespace gpuz::import {

namespace fs = std::filesystem;

namespace {

// The size is the caller's choice: the selected bytes for a link or copy, the plan's repository
// size for a finished move, and the size found in the cache when a move was already present.
gpuz::import::PublishedModel hub_published(const gpuz::import::RepositoryImportPlan& plan, std::uint64_t size, gpuz::import::ImportOutcome outcome) {
  return gpuz::import::PublishedModel{plan.repository.hfRepo, plan.repository.revision, size, outcome};
}

// The destination check of a link or copy, before anything is written: true when
// every selected file is already in the snapshot at the planned revision.
ImportStep<bool> selected_files_in_place(const fs::path& destination, const gpuz::import::RepositoryImportPlan& plan,
                                         const std::vector<SelectedImportFile>& files) {
  const std::string& repo = plan.repository.hfRepo;
  const std::string& revision = plan.repository.revision;
  // No destination yet means nothing can conflict, so the import goes ahead.
  if (!path_exists(destination)) return false;
  if (!cache::repo_is_owned(destination)) {
    return Err{ModelImportError::refused("refusing to write into a model cache not owned by GPU Zorvane")};
  }
  // Only a resolved revision that differs is refused here. A destination whose revision cannot be
  // resolved passes on to the file checks and is judged again at the end.
  if (auto found = cache::resolve_repo_revision(destination); found && *found != revision) {
    return Err{ModelImportError::refused(fmt::format("{} holds revision {}, expected {}", repo, *found, revision))};
  }
  // A missing file clears the flag but does not end the loop, so a conflict at a later file is
  // still refused before anything is written.
  bool all = true;
  for (const auto& f : files) {
    fs::path at = destination / "snapshots" / revision / f.relative_path;
    struct stat st {};
    // lstat does not follow a symbolic link, so a link in the snapshot counts as a non-regular
    // entry and is refused, even if it points to a file of the right size.
    if (::lstat(at.c_str(), &st) != 0) {
      // ENOTDIR means that a parent in the path is not a directory; the file is then as absent as
      // with ENOENT.
      if (errno == ENOENT || errno == ENOTDIR) {
        all = false;
        continue;
      }
      return Err{ModelImportError::io(fmt::format("inspect selected destination file {}: {}", f.relative_path, errno_text(errno)))};
    }
    if (!S_ISREG(st.st_mode)) {
      return Err{ModelImportError::refused(fmt::format("{} has a non-regular destination entry at {}", repo, f.relative_path))};
    }
    // Only the size is compared; the contents are not read. A planned 100-byte file that is 60
    // bytes in the snapshot refuses the repository instead of being overwritten.
    if (static_cast<std::uint64_t>(st.st_size) != f.size) {
      return Err{ModelImportError::refused(
          fmt::format("{} has {} bytes at {}, expected {}", repo, st.st_size, f.relative_path, f.size))};
    }
  }
  if (!all) return false;
  // Every file being there is not enough: the repository must also resolve to the planned
  // revision. Otherwise the answer is false and the import runs through staging and publication
  // again.
  auto again = cache::resolve_repo_revision(destination);
  return again && *again == revision;
}

// A run killed after its files were published, but before it removed its staging
// directory, leaves that directory (emptied by the renames) and its identity file
// beside the repository; the rerun finds every file in place and would never come
// back for them. They are cleared then, unless the staging still holds a file: a
// partial copy of a file not selected this time stays to be resumed.
void clear_published_staging(const fs::path& staging_dir) {
  std::error_code ec;
  struct stat st {};
  // When the staging directory is already gone the walk is skipped, but the reset below still
  // runs, for the identity file may have outlived it.
  if (::lstat(staging_dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    for (fs::recursive_directory_iterator it(staging_dir, ec), end; !ec && it != end; it.increment(ec)) {
      if (!it->is_directory(ec) || it->is_symlink(ec)) return;
    }
    // A walk that broke off has not shown the staging to be empty, so it is left alone.
    if (ec) return;
  }
  // A failure is only logged: the selected files are in place already, and leftovers do not change
  // the outcome.
  if (auto r = reset_import_staging(staging_dir); !r) {
    log::warn("gpu_zorvane_worker::model_import",
              fmt::format("cannot remove the leftover import staging {}: {}", staging_dir.string(), r.error().text()));
  }
}

}  // namespace

// Units may share files, so the files are gathered in a map keyed by relative path, which drops
// repeats and sorts the result. With files of 10, 20 and 30 bytes, unit A holding indexes 0 and 1
// and unit B holding 1 and 2, the result is three files and a total of 60, not 80. Selected ids
// that match no planned unit are passed over, so the list can be empty.
ImportStep<std::vector<SelectedImportFile>> selected_import_files(const gpuz::import::RepositoryImportPlan& plan,
                                                                  const std::set<std::string>& selected,
                                                                  std::uint64_t* total) {
  std::map<std::string, SelectedImportFile> by_path;
  for (const auto& unit : plan.planned) {
    if (!selected.contains(unit.id)) continue;
    for (std::size_t index : unit.files) {
      if (index >= plan.files.size()) return Err{ModelImportError::refused("import unit references an absent planned file")};
      const auto& f = plan.files[index];
      by_path.try_emplace(f.relative_path, SelectedImportFile{f.relative_path, f.source_path, f.size, f.identity});
    }
  }
  std::vector<SelectedImportFile> out;
  std::uint64_t sum = 0;
  for (auto& [path, f] : by_path) {
    // Compared against the room left before adding, because an unsigned sum would wrap silently.
    // The callers' later sums over the same files rely on this check.
    if (f.size > std::numeric_limits<std::uint64_t>::max() - sum) {
      return Err{ModelImportError::refused("selected import size overflow")};
    }
    sum += f.size;
    out.push_back(std::move(f));
  }
  // Written only on success, and the caller may pass null when the sum is not wanted.
  if (total) *total = sum;
  return out;
}

ImportStep<void> write_selected_import_marker(const fs::path& destination, const std::string& repo_id,
                                              const std::string& revision, const std::string& node_id) {
  return write_ownership_marker(destination, repo_id, revision, node_id, kSelectedImportSource,
                                "write selected import ownership marker");
}

// The two modes treat an earlier staging differently. Linking starts afresh each time, since links
// are quick to make again; copying keeps the bytes already staged and goes on from them.
ImportStep<void> stage_selected_files(const std::vector<SelectedImportFile>& files, const fs::path& staging_dir,
                                      gpuz::import::ImportMode mode, const ModelImportOperation& op,
                                      const gpuz::ActivityReporter& reporter, const BeforeSourceOpen& before_open) {
  // A move takes the whole repository directory by rename and has no per-file stage.
  if (mode == gpuz::import::ImportMode::Move) return Err{ModelImportError::refused("partial move cannot stage selected files")};
  std::uint64_t selected_bytes = 0;
  for (const auto& f : files) selected_bytes += f.size;  // summed without overflow by the caller

  if (mode == gpuz::import::ImportMode::Link) {
    constexpr std::string_view kPhase = "linking selected model files";
    gpuz::restart_activity_phase(reporter, kPhase);
    // Asked before the staging is made: a refusal leaves nothing behind.
    auto reservation = gpuz::cache::reserve_disk_space(staging_dir, 0);
    // Zero bytes are asked for because links write no file data.
    if (!reservation) return Err{ModelImportError::io(reservation.error().message())};
    if (auto r = reset_import_staging(staging_dir); !r) return r;
    std::error_code ec;
    fs::create_directories(staging_dir, ec);
    if (ec) return Err{ModelImportError::io(fmt::format("create selected import staging: {}", ec.message()))};
    for (const auto& f : files) {
      // Cancellation is looked at between files. The links made so far stay in the staging, and
      // the next link attempt clears them with its reset.
      if (op.cancelled()) return Err{ModelImportError::cancelled()};
      if (auto r = ensure_import_directory_chain(staging_dir, f.relative_path); !r) return r;
      fs::path at = staging_dir / f.relative_path;
      if (auto r = remove_stale_entry(at); !r) return r;
      set_import_activity(op, fmt::format("linking {}", f.source.string()));
      if (auto r = link_checked_source(f.source, f.size, f.identity, at, before_open); !r) return r;
      // No bytes are copied, but each link counts with its file's full size, so progress ends at
      // the selected total.
      gpuz::advance_activity_progress(reporter, kPhase, f.size, selected_bytes);
    }
    return {};
  }

  constexpr std::string_view kPhase = "copying selected model files";
  gpuz::restart_activity_phase(reporter, kPhase);
  // On success the value tells whether an earlier attempt's staging is being resumed; it decides
  // below what a refusal may remove.
  auto prepared = prepare_import_staging(staging_dir, kSelectedFilesIdentity);
  if (!prepared) return Err{std::move(prepared).error()};
  // Refused before a byte is copied: a staging this attempt made goes with it; one
  // an earlier attempt left keeps its bytes for the next.
  auto refused = [&, resumed = *prepared](ModelImportError e) -> ImportStep<void> {
    if (resumed) return Err{std::move(e)};
    return Err{drop_unused_staging(staging_dir, std::move(e))};
  };
  std::uint64_t staged = 0;
  for (const auto& f : files) {
    // Capped at the planned size so that an oversized leftover cannot hide bytes another file
    // still needs. With files of 100 and 50 bytes and 120 and 20 staged, 100 + 20 = 120 count as
    // staged and 30 are missing. A file that is not there counts as 0.
    std::uint64_t have = std::min(f.size, is_file_inside_root(staging_dir, f.relative_path).value_or(0));
    if (have > std::numeric_limits<std::uint64_t>::max() - staged) {
      return refused(ModelImportError::refused("selected copy progress overflow"));
    }
    staged += have;
  }
  const std::uint64_t missing = selected_bytes > staged ? selected_bytes - staged : 0;
  // Only the missing bytes are reserved, so resuming a nearly finished copy does not need room for
  // the whole selection.
  auto reservation = gpuz::cache::reserve_disk_space(staging_dir, missing);
  if (!reservation) return refused(ModelImportError::io(reservation.error().message()));
  for (const auto& f : files) {
    // From here on failures return directly and not through the refusal helper: bytes may have
    // been copied, and the staging keeps them for the next attempt.
    if (op.cancelled()) return Err{ModelImportError::cancelled()};
    if (auto r = ensure_import_directory_chain(staging_dir, f.relative_path); !r) return r;
    ImportCopyRequest req;
    req.source = f.source;
    req.source_identity = f.identity;
    req.before_open = before_open;
    req.destination = staging_dir / f.relative_path;
    req.planned_size = f.size;
    // The request borrows the operation, the reporter and the reservation by pointer; all three
    // outlive the copy call, which finishes before the next turn of the loop.
    req.op = &op;
    req.reporter = &reporter;
    req.message = std::string(kPhase);
    // Progress runs over the bytes this attempt has to copy, not over the whole selection.
    req.progress_total = missing;
    req.reservation = &*reservation;
    if (auto r = copy_import_file(req); !r) return r;
  }
  return {};
}

ImportStep<void> move_hub_repository(const fs::path& source, const fs::path& staging_dir, const fs::path& destination,
                                     const std::string& repo_id, const std::string& revision,
                                     const std::string& node_id, std::uint64_t size, const ModelImportOperation& op,
                                     const gpuz::ActivityReporter& reporter) {
  constexpr std::string_view kPhase = "moving model repository";
  gpuz::restart_activity_phase(reporter, kPhase);
  // The rename below needs its target path absent or an empty directory, so leftovers go first.
  if (auto r = reset_import_staging(staging_dir); !r) return r;
  {
    // The block bounds the reservation's life: it ends before publication starts. It asks for zero
    // bytes because a rename writes no file data.
    auto reservation = gpuz::cache::reserve_disk_space(staging_dir, 0);
    if (!reservation) return Err{ModelImportError::io(reservation.error().message())};
    gpuz::advance_activity_progress(reporter, kPhase, 0, size);
    // The last point at which a cancellation leaves the source where it was.
    if (op.cancelled()) return Err{ModelImportError::cancelled()};
    // A rename works only within one filesystem. Across two it fails with the source untouched,
    // and the error is returned; there is no fallback to copying.
    if (::rename(source.c_str(), staging_dir.c_str()) != 0) {
      return Err{ModelImportError::io(fmt::format("move repository: {}", errno_text(errno)))};
    }
    gpuz::advance_activity_progress(reporter, kPhase, size, size);
  }
  // Once the source has moved the import goes on to the end: no cancellation check.
  auto published = publish_import_into_cache(staging_dir, destination, repo_id, revision, node_id, op, false);
  if (!published) {
    // The directory is put back only if it is still whole at the staging path and nothing has
    // taken the source path meanwhile. In other cases the publication error is returned as it is.
    if (path_exists(staging_dir) && !path_exists(source)) {
      if (::rename(staging_dir.c_str(), source.c_str()) != 0) {
        // Both errors go into the text, since the repository now lies in the staging directory and
        // not where the operator left it.
        return Err{ModelImportError::io(
            fmt::format("{}; restore repository after failed publication: {}", published.error().text(), errno_text(errno)))};
      }
    }
    return published;
  }
  // The source folder no longer names the repository, durably.
  if (auto d = fsync_dir(source.parent_path()); !d) {
    // Only a warning, because the repository is already published and the move cannot be failed
    // any more.
    log::warn("gpu_zorvane_worker::model_import", fmt::format("cannot flush move source folder {}: {}", source.parent_path().string(),
                                          d.error().message()));
  }
  return {};
}

// Runs in a fixed order: pick the files, take the lock, check the destination, stage or move,
// publish. The blocking jobs capture copies and shared pointers, not references into the
// coroutine, so they own what they use on the pool.
awaitable<ImportStep<gpuz::import::PublishedModel>> import_hub_repository(std::shared_ptr<const ModuleContext> ctx,
                                                                std::shared_ptr<ModelImportOperation> op,
                                                                fs::path primary, gpuz::import::RepositoryImportPlan plan,
                                                                std::set<std::string> selected, gpuz::import::ImportMode mode) {
  using namespace asio::experimental::awaitable_operators;
  std::uint64_t selected_bytes = 0;
  auto files = selected_import_files(plan, selected, &selected_bytes);
  if (!files) co_return Err{std::move(files).error()};
  const std::string repo_id = plan.repository.hfRepo;
  const std::string revision = plan.repository.revision;
  const fs::path destination = cache::hub_dir(primary) / cache::hub_repo_dir_name(repo_id);

  set_import_activity(*op, fmt::format("waiting for the cache lock of {}", repo_id));
  auto lock = gpuz::cache::acquire_model_target_lock(gpuz::cache::ModelTarget{repo_id, gpuz::cache::ModelTargetKind::Primary});
  if (!lock) co_return Err{ModelImportError::unavailable(std::move(lock).error())};
  // Waits for whichever comes first, the lock or a cancellation, so an operator can cancel while
  // another holder keeps the repository busy. Index 1 is the cancellation.
  auto locked = co_await (lock->lock() || wait_import_cancelled(*op));
  if (locked.index() == 1) co_return Err{ModelImportError::cancelled()};
  gpuz::cache::ModelTargetGuard guard = std::move(std::get<0>(locked));
  cache::WatchSuppression suppression = cache::suppress_repo_watch(repo_id);
  // The lock may have been won just as a cancellation arrived, so it is looked at once more before
  // any work on the destination.
  if (op->cancelled()) co_return Err{ModelImportError::cancelled()};

  const std::string node_id = ctx->worker_id;
  if (mode == gpuz::import::ImportMode::Move) {
    auto check_job = [destination, repository = plan.repository] {
      return check_import_destination(destination, repository, false);
    };
    auto state = co_await import_blocking("model repository move task failed", std::move(check_job));
    if (!state) co_return Err{std::move(state).error()};
    // The model is already in the cache, but a move must still consume its source, so the source
    // is removed before the outcome is reported. If that fails, the repository counts as failed.
    if (auto* present = std::get_if<DestinationAlreadyPresent>(&*state)) {
      auto remove_job = [source = fs::path(plan.repository_dir), op] {
        return remove_source_after_idempotent_move(source, *op);
      };
      auto removed = co_await import_blocking("model repository move task failed", std::move(remove_job));
      if (!removed) co_return Err{std::move(removed).error()};
      co_return hub_published(plan, present->size_bytes, gpuz::import::ImportOutcome::AlreadyPresent);
    }
    if (auto* conflict = std::get_if<DestinationConflict>(&*state)) {
      co_return Err{ModelImportError::refused(conflict->text)};
    }
    // Reached only when the destination neither holds the model already nor conflicts with it.
    cache::remove_repo_lock(destination);
  } else {
    auto check_job = [destination, plan, files = *files]() -> ImportStep<bool> {
      auto in_place = selected_files_in_place(destination, plan, files);
      if (in_place && *in_place) {
        // Leftover staging is cleared in the same job as the check, while the target lock is held,
        // so no other import of this repository that takes the lock can be using it.
        if (auto staging = import_staging_path(destination, plan.repository.revision)) clear_published_staging(*staging);
      }
      return in_place;
    };
    auto in_place = co_await import_blocking("model repository import task failed", std::move(check_job));
    if (!in_place) co_return Err{std::move(in_place).error()};
    if (*in_place) co_return hub_published(plan, selected_bytes, gpuz::import::ImportOutcome::AlreadyPresent);
  }

  auto staging_dir = import_staging_path(destination, revision);
  if (!staging_dir) co_return Err{std::move(staging_dir).error()};
  // Made only after the destination check, so a repository that is already present returns before
  // any progress is reported.
  auto reporter = gpuz::new_model_activity(ctx->worker_id, ctx->outbound, op->request().operationId, repo_id);

  if (mode == gpuz::import::ImportMode::Move) {
    auto move_job = [source = fs::path(plan.repository_dir), staging = *staging_dir, destination, repo_id, revision,
                     node_id, size = plan.repository.sizeBytes, op, reporter] {
      return move_hub_repository(source, staging, destination, repo_id, revision, node_id, size, *op, reporter);
    };
    auto moved = co_await import_blocking("model repository move task failed", std::move(move_job));
    if (!moved) co_return Err{std::move(moved).error()};
    co_return hub_published(plan, plan.repository.sizeBytes, gpuz::import::ImportOutcome::Published);
  }

  auto stage_job = [files = *files, staging = *staging_dir, mode, op, reporter] {
    return stage_selected_files(files, staging, mode, *op, reporter);
  };
  auto staged = co_await import_blocking("model repository import task failed", std::move(stage_job));
  if (!staged) co_return Err{std::move(staged).error()};

  auto marker_job = [destination, repo_id, revision, node_id] {
    return write_selected_import_marker(destination, repo_id, revision, node_id);
  };
  // The marker goes in before the files: a later run refuses an existing destination that does not
  // count as owned, so a run stopped halfway through publishing must already have left its mark.
  // The job is passed by copy, as it is needed again below.
  auto first = co_await import_blocking("model repository import task failed", marker_job);
  if (!first) co_return Err{std::move(first).error()};
  std::vector<cache::PlannedFile> planned;
  for (const auto& f : *files) planned.push_back(cache::PlannedFile{f.relative_path, f.size});
  auto published = co_await cache::publish_planned_files(destination, revision, *staging_dir, std::move(planned));
  if (!published) co_return Err{ModelImportError::io(std::move(published).error())};
  // The same record is written again once the files are published; a failure here still fails the
  // repository, though its files are in the snapshot.
  auto second = co_await import_blocking("model repository import task failed", marker_job);
  if (!second) co_return Err{std::move(second).error()};
  // The staging's identity file goes last, when nothing is left to resume. The result is ignored
  // because the import has succeeded; a rerun that finds the files in place clears what stayed
  // behind.
  auto identity_job = [staging = *staging_dir] {
    if (auto id = staging_identity_path(staging)) (void)remove_stale_entry(*id);
    return ImportStep<void>{};
  };
  (void)co_await import_blocking("model repository import task failed", std::move(identity_job));
  co_return hub_published(plan, selected_bytes, gpuz::import::ImportOutcome::Published);
}

}  // namespace gpuz::import
