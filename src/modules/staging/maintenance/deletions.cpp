/*
 * Carries out model deletions on the local primary cache and on the shared origin. The three local
 * commands take a workload census, read the cache layout and run the directory checks before they
 * touch the disk; the two that go by repo id also hold the target lock from before the census
 * until they return. Disk work is packed into closures for blocking(), with values copied in. A
 * local removal that succeeds then publishes the models event and the cache status. The origin
 * command branches on the kind of origin, a mounted path or NFS, and refreshes the model inventory
 * instead.
 */
#include "modules/staging/maintenance/deletions.hpp"

#include "base/runtime.hpp"
#include "base/saturating.hpp"
#include "cache/layout.hpp"
#include "cache/origin/listing.hpp"
#include "cache/origin/nfs/seed.hpp"
#include "cache/origin/nfs/write.hpp"
#include "cache/space.hpp"
#include "cache/status.hpp"
#include "cache/watch.hpp"
#include "cache/repo_id.hpp"
#include "cache/locks/target_lock.hpp"
#include "cache/census.hpp"
#include "cache/events.hpp"
#include "modules/staging/maintenance/unowned_audit.hpp"
#include "cache/weights/verify.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <limits>
#include <set>

#include <sys/stat.h>
#include <unistd.h>

namespace gpuz::modules::staging {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
// True for an empty text as well as for one of whitespace only, since all_of holds on an empty
// range. The lambda takes an unsigned char because isspace is undefined for negative values, which
// a plain char can hold for bytes above 127.
bool blank(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isspace(c) != 0; });
}

// The lossy conversion changes a text only where it has to replace something, so an unchanged
// result means the bytes were valid already.
bool valid_utf8(std::string_view s) { return cache::lossy_utf8(s) == s; }

// The payload's text under `key`, or the BadPayload refusal "{key} is required".
// A text holding a NUL is refused too: a path ends at its first NUL, and so does a
// name on many NFS servers, so the deletion would reach what the text before it
// names, past the checks and the target lock made for the whole text.
Result<std::string, ModuleError> required_text(const Json& payload, const char* key) {
  // A payload that is no object, an absent key and a value that is not a string all fall through
  // to the same "is required" refusal. An empty string passes here, so callers test for blank
  // themselves.
  if (payload.is_object()) {
    auto it = payload.find(key);
    if (it != payload.end() && it->is_string()) {
      std::string text = it->get<std::string>();
      if (text.find('\0') != std::string::npos)
        return Err{ModuleError::bad_payload(fmt::format("{} must not contain a NUL character", key))};
      return text;
    }
  }
  return Err{ModuleError::bad_payload(fmt::format("{} is required", key))};
}

// The "repoId" text, refused at once when it holds a control character: it names
// a hub folder (a blank one is answered by each command in its own words).
Result<std::string, ModuleError> required_repo_id(const Json& payload) {
  auto id = required_text(payload, "repoId");
  // A blank id is returned as a success, so each caller must still refuse it:
  // prepare_cached_deletion answers "cached_repo_required", delete_origin_model "repoId is
  // required".
  if (!id || blank(*id)) return id;
  if (auto problem = cache::repo_id_problem(*id, true))
    return Err{ModuleError::bad_payload(fmt::format("repoId: {}", *problem))};
  return id;
}

// `p` is `root` or lies below it, component by component.
bool within(const fs::path& p, const fs::path& root) {
  // The mismatch stops at the first differing component, and reaching the end of root means that
  // all of root matched. With root "/a/b", "/a/b/c" is within, while "/a/bc" is not, which a plain
  // text prefix test would accept. Nothing is resolved here, so links and ".." must be dealt with
  // by the caller.
  auto [r, q] = std::mismatch(root.begin(), root.end(), p.begin(), p.end());
  return r == root.end();
}

Json deletion_reply(const fs::path& path, std::uint64_t freed) {
  Json r = Json::object();
  // A directory name may hold bytes that are not UTF-8, which a JSON text cannot carry, so the
  // path is made printable first.
  r["path"] = cache::lossy_utf8(path.native());
  r["freedGb"] = cache::gb_value(freed);
  return r;
}

// Read afresh for each command, so a deletion works on the layout the manifest gives at that
// moment.
awaitable<cache::CacheLayout> read_layout(const ModuleContext& ctx) {
  co_return co_await cache::primary_cache_layout(ctx.config.paths.manifest_path);
}

// The models event "removed", then the cache status; the reply comes after both.
awaitable<void> publish_local_deletion(const ModuleContext& ctx, const cache::CacheLayout& layout) {
  co_await cache::emit_models_event("removed", ctx);
  co_await republish_cache_status(layout);
}

// The size is what was measured before the removal began; it counts as freed only when error is
// empty, since a failed removal may have taken just part of the tree.
struct Removal {
  std::uint64_t size = 0;
  std::optional<std::string> error;
};

// Blocking: measures a repository directory and removes its tree.
Removal measure_and_remove_tree(const fs::path& dir) {
  Removal r;
  // Measured first, because nothing is left to measure once the tree is gone.
  r.size = cache::bounded_dir_size(dir);
  std::error_code ec;
  // The error_code overload keeps a failure from throwing out of the blocking closure. A directory
  // that has already vanished is no error to remove_all.
  fs::remove_all(dir, ec);
  if (ec) r.error = ec.message();
  return r;
}

// What the path checks found out: the resolved directory to remove, its name for the census test,
// and the repo id for the watch suppression. Removal goes by the canonical path, not by the text
// the caller sent.
struct UnownedTarget {
  fs::path canonical;
  std::string dir_name;
  std::string repo_id;
};

// Blocking: the checks of a deletion by path, in their order, up to the census test.
Result<UnownedTarget, std::string> check_unowned_path(const fs::path& hub, const fs::path& path) {
  std::error_code ec;
  const fs::path canonical_hub = fs::canonical(hub, ec);
  if (ec) return Err{fmt::format("unowned_primary_unavailable: {}", ec.message())};
  struct stat st {};
  // lstat looks at the entry itself, so a link that points at a model directory is refused as not
  // being a directory, instead of being followed to its target.
  if (::lstat(path.c_str(), &st) != 0) return Err{fmt::format("unowned_path_unavailable: {}", std::strerror(errno))};
  if (!S_ISDIR(st.st_mode)) return Err{std::string("unowned_path_not_directory: selected path is not a model directory")};
  const fs::path canonical = fs::canonical(path, ec);
  if (ec) return Err{fmt::format("unowned_path_unavailable: {}", ec.message())};
  const fs::path parent = canonical.parent_path();
  // The parent must equal the hub exactly; being somewhere below it is not enough. For a hub
  // "/c/hub", "/c/hub/models--a--b" passes and "/c/hub/models--a--b/blobs" does not. Both sides
  // are canonical, so a hub reached through a link still compares equal.
  if (!canonical.has_parent_path() || parent == canonical ||
      !std::equal(parent.begin(), parent.end(), canonical_hub.begin(), canonical_hub.end()))
    return Err{std::string("unowned_path_outside_primary: selected path is not in the primary hub")};
  const std::string name = canonical.filename().native();
  // The prefix "models--" has 8 characters, so a name of 8 or fewer has nothing after it to make a
  // repo id from.
  if (!valid_utf8(name) || !name.starts_with("models--") || name.size() <= 8)
    return Err{std::string("unowned_path_not_model: selected directory is not a models--* entry")};
  auto id = cache::repo_id_from_hub_dir(name);
  if (!id) return Err{std::string("unowned_path_not_model: invalid model directory name")};
  // A marked repository belongs to the deletion by id and is refused here, with one exception: a
  // marked directory that is_broken_private_model recognises may still be removed by path.
  if (cache::repo_is_owned(canonical) && !is_broken_private_model(canonical, *id))
    return Err{std::string("unowned_model_owned: model has a .gpuz.lock marker")};
  return UnownedTarget{canonical, name, *id};
}

}  // namespace

Result<CachedState, std::string> cached_repo_state(const fs::path& dir, std::string_view failure_code) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) {
    // ENOTDIR means that a component above the directory is no directory, so the repository cannot
    // exist there either.
    if (errno == ENOENT || errno == ENOTDIR) return CachedState::Missing;
    return Err{fmt::format("{}: {}", failure_code, std::strerror(errno))};
  }
  if (!S_ISDIR(st.st_mode)) return Err{std::string("cached_path_not_directory: not a model directory")};
  // The counterpart of the test in check_unowned_path: the deletions by id take marked
  // repositories only and send the rest to the audit.
  if (!cache::repo_is_owned(dir))
    return Err{std::string("cached_model_unowned: model has no .gpuz.lock marker; use the unowned-model audit")};
  return CachedState::Present;
}

namespace {

// Carries the layout along with the directory, so that the status published after the deletion
// describes the same layout the deletion worked on.
struct CachedTarget {
  cache::CacheLayout layout;
  fs::path dir;
  CachedState state = CachedState::Missing;
};

// The shared first steps of the two deletions by id, with the target lock held by
// the caller: census, layout, blank id, the directory checks and the census test.
awaitable<Result<CachedTarget, ModuleError>> prepare_cached_deletion(const ModuleContext& ctx, const std::string& repo_id,
                                                                     const std::optional<std::string>& group_key) {
  using R = Result<CachedTarget, ModuleError>;
  // Taken before anything else is looked at: without a census there is no telling which models are
  // in use, so its failure ends the deletion.
  auto census = co_await cache::take_workload_census();
  if (!census) co_return R(Err{std::move(census).error()});
  CachedTarget t;
  t.layout = co_await read_layout(ctx);
  if (blank(repo_id)) co_return R(Err{ModuleError::failed("cached_repo_required: a repo id is required")});
  // The full check of the id, made before a directory name is built from it; required_repo_id
  // asked for a narrower one by passing true.
  if (auto problem = cache::repo_id_problem(repo_id))
    co_return R(Err{ModuleError::bad_payload(fmt::format("repoId: {}", *problem))});
  // A group key is present only for the deletion of files, so its presence also chooses that
  // command's failure code below.
  if (group_key && blank(*group_key))
    co_return R(Err{ModuleError::failed("group_key_required: a GGUF quant group key is required")});
  const std::string dir_name = cache::hub_repo_dir_name(repo_id);
  t.dir = cache::hub_dir(t.layout.primary.hostPath) / dir_name;
  auto check = [dir = t.dir, code = group_key ? "cached_files_delete_failed" : "cached_delete_failed"] {
    return cached_repo_state(dir, code);
  };
  auto state = co_await blocking(std::move(check));
  if (!state) co_return R(Err{ModuleError::failed(std::move(state).error())});
  t.state = *state;
  // The census test applies to a directory that is there. A missing one passes as Missing, and the
  // callers then delete no model files, so repeating a deletion succeeds with 0 bytes freed.
  if (t.state == CachedState::Present && cache::census_references_model(dir_name, *census))
    co_return R(Err{ModuleError::failed("cached_model_in_use: model is referenced by a running workload")});
  co_return R(std::move(t));
}

// Waits until the lock on this repository's primary copy is granted. The returned guard holds it,
// so the caller must keep the guard in a local for as long as it works on the directory.
awaitable<Result<cache::ModelTargetGuard, ModuleError>> lock_primary_target(const std::string& repo_id) {
  using R = Result<cache::ModelTargetGuard, ModuleError>;
  auto lock = cache::acquire_model_target_lock(
      cache::ModelTarget{repo_id, cache::ModelTargetKind::Primary});
  if (!lock) co_return R(Err{ModuleError::failed(std::move(lock).error())});
  auto guard = co_await lock->lock();
  co_return R(std::move(guard));
}

// Blocking: "refs/main" names a snapshot that is still there, or is rewritten to
// the newest one left, or goes when none is left.
std::optional<std::string> repair_refs(const fs::path& repo_dir) {
  if (auto rev = cache::resolve_repo_revision(repo_dir)) {
    std::error_code ec;
    // Resolving a revision is not enough: the ref may name a snapshot that delete_quant_group has
    // just removed as empty, so the directory itself is looked for.
    if (fs::is_directory(repo_dir / "snapshots" / *rev, ec)) return std::nullopt;
  }
  const fs::path main_ref = repo_dir / "refs" / "main";
  const auto newest = newest_snapshot_dir(repo_dir);
  // A ref that names no existing snapshot is worse than none, so it is removed when no snapshot is
  // left or when the newest one's name is not valid UTF-8. A failure of that removal is not
  // reported.
  if (!newest || !valid_utf8(*newest)) {
    std::error_code ec;
    fs::remove(main_ref, ec);
    return std::nullopt;
  }
  std::error_code ec;
  fs::create_directories(main_ref.parent_path(), ec);
  std::ofstream out(main_ref, std::ios::binary | std::ios::trunc);
  if (!out) return fmt::format("cached_files_refs_repair_failed: {}", std::strerror(errno));
  out << *newest;
  // Closed by hand before the test, because a short text may sit in the stream's buffer until then
  // and a full disk would show only at this point. The destructor would swallow that error.
  out.close();
  if (!out) return fmt::format("cached_files_refs_repair_failed: {}", std::strerror(errno));
  return std::nullopt;
}

// The blobs of the repository that some snapshot entry still links to.
std::set<fs::path> linked_blobs(const fs::path& repo_canonical) {
  std::set<fs::path> out;
  std::error_code ec;
  // The walk lists links to directories but does not descend into them. A missing snapshots
  // directory sets ec, so the loop does not start and the set stays empty.
  fs::recursive_directory_iterator it(repo_canonical / "snapshots", ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    if (!it->is_symlink(ec)) continue;
    // A code of its own, so that a dangling link is passed over without ending the walk, which
    // stops on ec.
    std::error_code cec;
    auto target = fs::canonical(it->path(), cec);
    if (!cec) out.insert(std::move(target));
  }
  return out;
}

}  // namespace

std::optional<std::string> newest_snapshot_dir(const fs::path& repo_dir) {
  std::optional<std::string> best;
  std::int64_t best_time = 0;
  std::error_code ec;
  fs::directory_iterator it(repo_dir / "snapshots", ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::error_code dec;
    // Plain files beside the snapshots are passed over, and so are entries whose status cannot be
    // read.
    if (!fs::is_directory(it->path(), dec)) continue;
    const std::int64_t t = modified_epoch_millis(it->path());
    if (!best || t >= best_time) {
      // Testing best first lets the opening entry win whatever its time, even one before 1970 that
      // is below the initial 0.
      best = it->path().filename().native();
      best_time = t;
    }
  }
  return best;
}

GroupDeletion delete_quant_group(const fs::path& repo_dir, std::string_view group_key) {
  GroupDeletion out;
  // The key goes through the same function as the file names below, so both sides are compared in
  // the same form and all shards of one quantisation match a single key.
  const std::string group = cache::gguf_shard_base_name(group_key);
  std::error_code ec;
  // Link targets and parents are canonical when they are compared below, so the repository path
  // has to be canonical too; otherwise a cache reached through a link would match nothing.
  const fs::path repo = fs::canonical(repo_dir, ec);
  if (ec) {
    out.error = fmt::format("cached_files_delete_failed: {}", ec.message());
    return out;
  }
  const fs::path blobs = repo / "blobs";
  std::set<fs::path> unlinked_blobs;  // blobs a removed link pointed at
  // The list is complete before anything is removed, since the loop below may remove snapshot
  // directories and would otherwise change the directory it is iterating over.
  std::vector<fs::path> snapshots;
  fs::directory_iterator it(repo / "snapshots", ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::error_code dec;
    if (fs::is_directory(it->path(), dec)) snapshots.push_back(it->path());
  }
  for (const auto& snap : snapshots) {
    std::vector<std::string> files;
    cache::collect_gguf_weight_files(snap, std::nullopt, files);
    for (const auto& rel : files) {
      if (cache::gguf_shard_base_name(rel) != group) continue;
      const fs::path file = snap / rel;
      // An entry reached through a link to a directory elsewhere is not ours.
      std::error_code pec;
      // The parent is resolved, not the file: the file itself is normally a link out of the
      // snapshot into blobs, while its parent shows whether the entry really lies in this
      // repository.
      const fs::path parent = fs::canonical(file.parent_path(), pec);
      if (pec || !within(parent, repo)) continue;
      struct stat st {};
      const bool stat_ok = ::lstat(file.c_str(), &st) == 0;
      std::uint64_t size = stat_ok ? static_cast<std::uint64_t>(st.st_size) : 0;
      if (stat_ok && S_ISLNK(st.st_mode)) {
        std::error_code tec;
        // Must be resolved before the unlink, after which the link can no longer tell its target.
        // Only a target directly inside this repository's blobs is noted; one anywhere else is
        // left alone.
        auto target = fs::canonical(file, tec);
        if (!tec && target.parent_path() == blobs) unlinked_blobs.insert(std::move(target));
      }
      // unlink takes the link itself and never its target, so the blob outlives this step and is
      // judged once all snapshots are done.
      if (::unlink(file.c_str()) != 0) {
        out.error = fmt::format("cached_files_delete_failed: {}", std::strerror(errno));
        return out;
      }
      // For a link this is the size of the link itself, and the blob's size is added when the blob
      // goes. A 76-byte link to a 4000000000-byte blob gives 4000000076 in all; a plain file in
      // the snapshot counts in full here.
      out.freed = saturating_add(out.freed, size);
      // Climbs from the file's directory towards the snapshot. For "snap/a/b/x.gguf" it tries
      // "snap/a/b", then "snap/a", and stops at snap. rmdir refuses a directory that still has
      // entries, which ends the climb.
      for (fs::path d = file.parent_path(); d != snap && within(d, snap); d = d.parent_path()) {
        if (::rmdir(d.c_str()) != 0) break;
      }
    }
    ::rmdir(snap.c_str());  // only an empty directory goes; a link is no directory to rmdir
  }
  if (!unlinked_blobs.empty()) {
    // Collected after all the unlinks, so only surviving links count. If files of two groups share
    // a blob, deleting one group leaves the other's link in this set and the blob stays.
    const auto still_linked = linked_blobs(repo);
    for (const auto& blob : unlinked_blobs) {
      if (still_linked.contains(blob)) continue;
      struct stat st {};
      // A blob that is already gone, or is no regular file, is passed over without an error. The
      // size is read here because it is lost after the unlink.
      if (::lstat(blob.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      if (::unlink(blob.c_str()) != 0) {
        out.error = fmt::format("cached_files_delete_failed: {}", std::strerror(errno));
        return out;
      }
      out.freed = saturating_add(out.freed, static_cast<std::uint64_t>(st.st_size));
    }
  }
  // Runs even if no file matched the group. A failed repair is reported as the failure of the
  // whole deletion, though the files are gone by then.
  out.error = repair_refs(repo_dir);
  return out;
}

// Both values are gathered before the publish, so the disks and the readiness are replaced
// together.
awaitable<void> republish_cache_status(const cache::CacheLayout& layout) {
  std::vector<json::Value> status = co_await cache::cache_disks_status_json(layout);
  json::Value ready = co_await cache::cache_readiness(layout);
  cache::publish_cache_status(std::move(status), std::move(ready));
}

awaitable<ModuleResult> delete_unowned_model(Json payload, const ModuleContext& ctx) {
  auto path = required_text(payload, "path");
  if (!path) co_return Err{std::move(path).error()};
  auto census = co_await cache::take_workload_census();
  if (!census) co_return Err{std::move(census).error()};
  const cache::CacheLayout layout = co_await read_layout(ctx);
  // Tested after the census and the layout, so a failure of the census is answered ahead of a
  // blank path.
  if (blank(*path)) co_return Err{ModuleError::failed("unowned_path_required: path is required")};
  auto check = [hub = cache::hub_dir(layout.primary.hostPath), p = fs::path(*path)] { return check_unowned_path(hub, p); };
  auto target = co_await blocking(std::move(check));
  if (!target) co_return Err{ModuleError::failed(std::move(target).error())};
  if (cache::census_references_model(target->dir_name, *census))
    co_return Err{ModuleError::failed("unowned_model_in_use: model is referenced by a running workload")};
  Removal removal;
  {
    // Lives in the inner scope, so it covers the whole removal and ends before the event and the
    // status are published.
    cache::WatchSuppression quiet = cache::suppress_repo_watch(target->repo_id);
    auto remove = [dir = target->canonical] {
      Removal r = measure_and_remove_tree(dir);
      // The markers go only after the tree has been removed completely; after a failure they stay
      // with what is left of the repository.
      if (!r.error) {
        cache::remove_repo_lock(dir);
        cache::weights::remove_verification_marker(dir);
      }
      return r;
    };
    removal = co_await blocking(std::move(remove));
  }
  if (removal.error) co_return Err{ModuleError::failed(fmt::format("unowned_delete_failed: {}", *removal.error))};
  co_await publish_local_deletion(ctx, layout);
  co_return deletion_reply(target->canonical, removal.size);
}

awaitable<ModuleResult> delete_cached_model(Json payload, const ModuleContext& ctx) {
  auto repo_id = required_repo_id(payload);
  if (!repo_id) co_return Err{std::move(repo_id).error()};
  // Held until the reply is built: a staging of the same repository waits for it.
  auto guard = co_await lock_primary_target(*repo_id);
  if (!guard) co_return Err{std::move(guard).error()};
  auto target = co_await prepare_cached_deletion(ctx, *repo_id, std::nullopt);
  if (!target) co_return Err{std::move(target).error()};
  Removal removal;
  // The directory is gone but its marker may have been left behind, as it is a separate entry. It
  // is cleared here, and the reply reports 0 freed.
  if (target->state == CachedState::Missing) {
    auto unmark = [dir = target->dir] { cache::remove_repo_lock(dir); };
    co_await blocking(std::move(unmark));
  } else {
    cache::WatchSuppression quiet = cache::suppress_repo_watch(*repo_id);
    auto remove = [dir = target->dir] {
      Removal r = measure_and_remove_tree(dir);
      // Kept when the removal fails: cached_repo_state refuses an unmarked directory, so without
      // the marker a second attempt at the remains would be turned away.
      if (!r.error) cache::remove_repo_lock(dir);
      return r;
    };
    removal = co_await blocking(std::move(remove));
  }
  if (removal.error) co_return Err{ModuleError::failed(fmt::format("cached_delete_failed: {}", *removal.error))};
  co_await publish_local_deletion(ctx, target->layout);
  ModuleResult reply = deletion_reply(target->dir, removal.size);
  co_return reply;
}

awaitable<ModuleResult> delete_cached_model_files(Json payload, const ModuleContext& ctx) {
  auto repo_id = required_repo_id(payload);
  if (!repo_id) co_return Err{std::move(repo_id).error()};
  auto group_key = required_text(payload, "groupKey");
  if (!group_key) co_return Err{std::move(group_key).error()};
  auto guard = co_await lock_primary_target(*repo_id);
  if (!guard) co_return Err{std::move(guard).error()};
  auto target = co_await prepare_cached_deletion(ctx, *repo_id, *group_key);
  if (!target) co_return Err{std::move(target).error()};
  GroupDeletion deletion;
  // A missing repository leaves the deletion at its defaults, no error and 0 bytes, and the status
  // is still published.
  if (target->state == CachedState::Present) {
    cache::WatchSuppression quiet = cache::suppress_repo_watch(*repo_id);
    auto remove = [dir = target->dir, key = *group_key] { return delete_quant_group(dir, key); };
    deletion = co_await blocking(std::move(remove));
  }
  if (deletion.error) co_return Err{ModuleError::failed(std::move(*deletion.error))};
  co_await publish_local_deletion(ctx, target->layout);
  ModuleResult reply = deletion_reply(target->dir, deletion.freed);
  co_return reply;
}

namespace {

// Whether the repository was there to delete, which is no failure either way. When error is set
// the command answers with that and deleted is not used.
struct OriginDeletion {
  bool deleted = false;
  std::optional<std::string> error;
};

OriginDeletion delete_path_origin_repo(const fs::path& host_path, const std::string& repo_id) {
  OriginDeletion out;
  const fs::path dir = cache::hub_repo_path(host_path, repo_id);
  std::error_code ec;
  // Asked before the removal, since remove_all reports no error for a missing directory and the
  // reply has to tell the two cases apart.
  out.deleted = fs::exists(dir, ec);
  if (out.deleted) {
    fs::remove_all(dir, ec);
    if (ec) {
      out.error = fmt::format("delete shared repo: {}", ec.message());
      return out;
    }
  }
  // Done even when the directory was missing, so a marker left alone does not stay behind. After a
  // failed removal the function has already returned and the marker stays.
  const fs::path marker = cache::repo_lock_path(dir);
  if (fs::exists(marker, ec)) {
    fs::remove(marker, ec);
    if (ec) out.error = fmt::format("delete shared ownership marker: {}", ec.message());
  }
  return out;
}

awaitable<OriginDeletion> delete_nfs_origin_repo_in(cache::nfs::OriginSession& s, const std::string& dir_name) {
  OriginDeletion out;
  auto hub = co_await cache::nfs::lookup_origin_dir(s, s.root, "hub");
  if (!hub) {
    out.error = std::move(hub).error();
    co_return out;
  }
  // An origin without a hub directory holds no repositories: a success with nothing deleted.
  if (!*hub) co_return out;
  auto found = co_await cache::nfs::nfs_lookup(s, **hub, dir_name);
  if (!found) {
    out.error = std::move(found).error();
    co_return out;
  }
  // Noted from the lookup, because the removal and the marker step below run whether or not the
  // directory was found.
  out.deleted = found->has_value();
  auto gone = co_await cache::nfs::remove_origin_tree(s, **hub, dir_name);
  if (!gone) {
    out.error = std::move(gone).error();
    co_return out;
  }
  // The marker lies beside the directory in the hub, named after it: "models--a--b" has
  // "models--a--b.gpuz.lock". It goes last, so a failed tree removal leaves it in place.
  auto unmarked = co_await cache::nfs::nfs_remove(s, **hub, dir_name + ".gpuz.lock");
  if (!unmarked) out.error = std::move(unmarked).error();
  co_return out;
}

awaitable<OriginDeletion> delete_nfs_origin_repo(const SharedOriginNfs& origin, const std::string& repo_id,
                                                 cache::nfs::OriginTimings timings) {
  auto opened = co_await cache::nfs::open_origin_session(origin, timings);
  if (!opened) {
    OriginDeletion failed;
    failed.error = std::move(opened).error();
    co_return failed;
  }
  cache::nfs::OriginSession s = std::move(opened).value();
  // Failures inside come back as a value, so the session is closed below on that path as well.
  OriginDeletion out = co_await delete_nfs_origin_repo_in(s, cache::hub_repo_dir_name(repo_id));
  co_await cache::nfs::close_origin_session(std::move(s));
  co_return out;
}

}  // namespace

awaitable<ModuleResult> delete_origin_model(Json payload, const ModuleContext& ctx, cache::nfs::OriginTimings timings) {
  auto repo_id = required_repo_id(payload);
  if (!repo_id) co_return Err{std::move(repo_id).error()};
  // A blank id gets the same answer as a missing one, before the layout is read.
  if (blank(*repo_id)) co_return Err{ModuleError::bad_payload("repoId is required")};
  const cache::CacheLayout layout = co_await read_layout(ctx);
  if (!layout.shared_origin) co_return Err{ModuleError::failed("No shared origin is configured on this node.")};
  OriginDeletion outcome;
  // The origin is one of two alternatives, so when it is no mounted path the std::get below cannot
  // fail.
  if (const auto* path = std::get_if<SharedOriginPath>(&*layout.shared_origin)) {
    auto remove = [host = fs::path(path->hostPath), id = *repo_id] { return delete_path_origin_repo(host, id); };
    outcome = co_await blocking(std::move(remove));
  } else {
    outcome = co_await delete_nfs_origin_repo(std::get<SharedOriginNfs>(*layout.shared_origin), *repo_id, timings);
  }
  if (outcome.error) co_return Err{ModuleError::failed(std::move(*outcome.error))};
  // Dropped before the refresh, so that the new inventory does not start from a snapshot taken
  // while the repository was still there.
  cache::invalidate_cache_snapshots();
  co_await cache::refresh_model_inventory(layout, timings);
  Json reply = Json::object();
  reply["deleted"] = outcome.deleted;
  reply["origin"] = cache::shared_origin_display(*layout.shared_origin);
  co_return reply;
}

}  // namespace gpuz::modules::staging
