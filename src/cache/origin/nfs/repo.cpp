/*
 * Answers three questions about an NFS origin: can its root be listed, what does one repository
 * hold, and which repositories are complete. The public functions each open their own session and
 * work through it by handles. The helpers step down from the root through `hub`, the repository's
 * directory and `snapshots` to a revision, and keep two outcomes apart: something absent gives an
 * empty result or a skipped entry, a failed call gives an error. A listing stops at the first
 * error.
 */
#include "cache/origin/nfs/repo.hpp"

#include "cache/layout.hpp"
#include "cache/origin/nfs/read.hpp"
#include "cache/origin/nfs/walk.hpp"
#include "cache/repo_id.hpp"

#include <algorithm>

namespace gpuz::cache::nfs {

namespace {

using Description = std::optional<OriginModelDescription>;

// Every level has the same two exits: an error when the call failed, an empty description when the
// directory or revision is not there. So a caller can tell an unreachable origin from a repository
// it does not hold.
awaitable<Result<Description, std::string>> describe_in(OriginSession& s, std::string_view repo_id) {
  auto hub = co_await lookup_origin_dir(s, s.root, "hub");
  if (!hub) co_return Err{std::move(hub).error()};
  if (!hub.value()) co_return Description{};
  auto repo = co_await lookup_origin_dir(s, *hub.value(), hub_repo_dir_name(repo_id));
  if (!repo) co_return Err{std::move(repo).error()};
  if (!repo.value()) co_return Description{};
  auto revision = co_await resolve_origin_revision(s, *repo.value());
  if (!revision) co_return Err{std::move(revision).error()};
  if (!revision.value()) co_return Description{};
  auto snapshots = co_await lookup_origin_dir(s, *repo.value(), "snapshots");
  if (!snapshots) co_return Err{std::move(snapshots).error()};
  if (!snapshots.value()) co_return Description{};
  auto rev_dir = co_await lookup_origin_dir(s, *snapshots.value(), *revision.value());
  if (!rev_dir) co_return Err{std::move(rev_dir).error()};
  if (!rev_dir.value()) co_return Description{};
  OriginModelDescription d;
  d.revision = *revision.value();
  // The handles from the repository down to the revision, outermost first, go with the walk, which
  // fills `d.files`.
  std::vector<Handle> ancestors{*repo.value(), *snapshots.value(), *rev_dir.value()};
  auto walked = co_await walk_origin_snapshot(s, std::move(ancestors), "", d.files, 0);
  if (!walked) co_return Err{std::move(walked).error()};
  for (const auto& f : d.files) d.total_bytes += f.second;
  co_return Description(std::move(d));
}

// The private metadata of a repository as JSON when it is whole; none when it is
// absent or does not match the snapshot. RPC failures are failures.
awaitable<Result<std::optional<json::Value>, std::string>> private_metadata_in(OriginSession& s, const Handle& repo,
                                                                              const std::string& repo_id,
                                                                              const std::string& revision) {
  using Out = std::optional<json::Value>;
  auto entries = co_await read_origin_dir(s, repo);
  if (!entries) co_return Err{std::move(entries).error()};
  std::vector<std::pair<std::string, Handle>> named;
  // Points into `entries`, which must stay unchanged while `meta` is in use.
  const OriginDirEntry* meta = nullptr;
  for (const auto& e : entries.value()) {
    if (e.name == cache::kPrivateMetadataFile) {
      meta = &e;
      break;
    }
  }
  if (meta == nullptr) co_return Out{};
  // A server may leave out an entry's handle. The size is checked before reading, so an oversized
  // file is passed over as absent and not loaded.
  if (meta->kind != NF3REG || !meta->handle || meta->size > cache::kPrivateMetadataMaxBytes) co_return Out{};
  // The size comes from the listing: a file that has become shorter since then ends early, which
  // is a failure here and not a missing file.
  auto bytes = co_await read_origin_file_exact(s, *meta->handle, 0, meta->size);
  if (!bytes) co_return Err{std::move(bytes).error()};
  auto m = cache::deserialize_private_model_metadata(bytes.value());
  if (!m) co_return Out{};
  auto snapshots = co_await lookup_origin_dir(s, repo, "snapshots");
  if (!snapshots) co_return Err{std::move(snapshots).error()};
  if (!snapshots.value()) co_return Out{};
  auto rev_dir = co_await lookup_origin_dir(s, *snapshots.value(), revision);
  if (!rev_dir) co_return Err{std::move(rev_dir).error()};
  if (!rev_dir.value()) co_return Out{};
  SnapshotFiles files;
  std::vector<Handle> ancestors{repo, *snapshots.value(), *rev_dir.value()};
  auto walked = co_await walk_origin_snapshot(s, std::move(ancestors), "", files, 0);
  if (!walked) co_return Err{std::move(walked).error()};
  // Metadata that parses is not enough: the snapshot's files are walked afresh and compared with
  // it, and a mismatch counts as no metadata.
  if (!private_metadata_matches_snapshot(*m, repo_id, revision, files)) co_return Out{};
  co_return Out(cache::serialize_private_model_metadata(*m));
}

awaitable<Result<std::vector<OriginListingEntry>, std::string>> list_in(OriginSession& s, std::size_t limit) {
  std::vector<OriginListingEntry> out;
  auto hub = co_await lookup_origin_dir(s, s.root, "hub");
  if (!hub) co_return Err{std::move(hub).error()};
  if (!hub.value()) co_return out;
  auto entries = co_await read_origin_dir(s, *hub.value());
  if (!entries) co_return Err{std::move(entries).error()};
  auto& list = entries.value();
  // Directory order is up to the server; with the names sorted, a limited listing of an unchanged
  // origin gives the same entries each time.
  std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  for (const auto& e : list) {
    // Counts entries accepted, not directories looked at, so skipped ones use up none of the
    // limit.
    if (out.size() >= limit) break;
    if (e.kind != NF3DIR || !e.name.starts_with("models--") || !e.handle || is_staging_dir_name(e.name)) continue;
    auto id = cache::repo_id_from_hub_dir(e.name);
    if (!id) continue;
    auto revision = co_await resolve_origin_revision(s, *e.handle);
    if (!revision) co_return Err{std::move(revision).error()};
    if (!revision.value()) continue;
    auto snapshots = co_await lookup_origin_dir(s, *e.handle, "snapshots");
    if (!snapshots) co_return Err{std::move(snapshots).error()};
    if (!snapshots.value()) continue;
    auto snapshot_entries = co_await read_origin_dir(s, *snapshots.value());
    if (!snapshot_entries) co_return Err{std::move(snapshot_entries).error()};
    if (snapshot_entries.value().empty()) continue;
    std::optional<json::Value> metadata;
    // These repositories are listed only with metadata that matches their snapshot; one without it
    // is skipped, while a failed call ends the listing. Others go out with no metadata.
    if (id->starts_with("gpuz/")) {
      auto m = co_await private_metadata_in(s, *e.handle, *id, *revision.value());
      if (!m) co_return Err{std::move(m).error()};
      if (!m.value()) continue;
      metadata = std::move(m).value();
    }
    // Takes in the whole repository directory, and runs only for entries that passed the checks
    // above.
    auto size = co_await walk_origin_tree(s, *e.handle, 0);
    if (!size) co_return Err{std::move(size).error()};
    out.push_back({*id, *revision.value(), std::move(metadata), size.value()});
  }
  co_return out;
}

}  // namespace

awaitable<Result<void, std::string>> nfs_probe_origin(const SharedOriginNfs& origin, OriginTimings timings) {
  auto s = co_await open_origin_session(origin, timings);
  if (!s) co_return Err{std::move(s).error()};
  // Cookie 0 asks for the first page, and one page is enough: it shows that the session opens and
  // that the root can be listed.
  auto page = co_await nfs_readdirplus_page(s.value(), s.value().root, 0, std::string(8, '\0'));
  // A session whose listing failed is dropped without an unmount.
  if (!page) co_return Err{std::move(page).error()};
  co_await close_origin_session(std::move(s).value());
  co_return Result<void, std::string>{};
}

awaitable<Result<Description, std::string>> nfs_describe_origin_model(const SharedOriginNfs& origin,
                                                                       std::string_view repo_id,
                                                                       OriginTimings timings) {
  auto s = co_await open_origin_session(origin, timings);
  if (!s) co_return Err{std::move(s).error()};
  // Held in `r` so the session is closed on failure as well as on success before the result goes
  // back.
  auto r = co_await describe_in(s.value(), repo_id);
  co_await close_origin_session(std::move(s).value());
  co_return r;
}

awaitable<Result<std::vector<OriginListingEntry>, std::string>> nfs_list_origin_models(const SharedOriginNfs& origin,
                                                                                       std::size_t limit,
                                                                                       OriginTimings timings) {
  auto s = co_await open_origin_session(origin, timings);
  if (!s) co_return Err{std::move(s).error()};
  auto r = co_await list_in(s.value(), limit);
  co_await close_origin_session(std::move(s).value());
  co_return r;
}

}  // namespace gpuz::cache::nfs
