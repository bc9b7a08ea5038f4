/*
 * Builds a SHA-256 manifest of one cached model revision, or reuses the recorded one when the
 * snapshot still agrees with it. describe_model_files checks the request, takes the repository's
 * lock, locates the revision and then runs build_model_description in a second job. That builder
 * first tries proven_by_marker and otherwise lists the files with Walk, hashes them one by one and
 * records a new marker for the next call. Failures travel upward as error texts and become a
 * ModuleError in the command. Containment checks compare path components and therefore rest on
 * canonical paths on both sides.
 */
#include "modules/staging/inventory/describe_files.hpp"

#include "base/runtime.hpp"
#include "base/text/utf8.hpp"
#include "cache/config.hpp"
#include "cache/layout.hpp"
#include "cache/locks/target_lock.hpp"
#include "fetch/payloads.hpp"
#include "cache/weights/verify.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include <sys/stat.h>

namespace gpuz::modules::staging {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPathLabel = "model snapshot file path";

std::string with_context(std::string_view context, std::error_code ec) {
  return fmt::format("{}: {}", context, ec.message());
}

std::error_code errno_code() { return {errno, std::generic_category()}; }

// `inner` lies below `outer`; equal paths count as inside only when `or_equal`.
bool lies_within(const fs::path& outer, const fs::path& inner, bool or_equal) {
  // Whole components are compared, so "/r/a" does not contain "/r/ab". Neither side is normalised
  // here: a ".." would count as an ordinary name, which is why callers resolve their paths first.
  auto o = outer.begin();
  auto i = inner.begin();
  for (; o != outer.end(); ++o, ++i) {
    if (i == inner.end() || *o != *i) return false;
  }
  return or_equal || i != inner.end();
}

bool is_safe_segment(std::string_view s) {
  if (s.empty() || s == "." || s == "..") return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
  });
}

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) {
           return lower(x) == lower(y);
         });
}

bool has_reserved_component(std::string_view rel) {
  std::size_t start = 0;
  while (start <= rel.size()) {
    const std::size_t slash = rel.find('/', start);
    const auto piece = rel.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    // A match at any depth counts: "a/.gpuz.x/b" is cut into "a" and ".gpuz.x", and the second
    // piece matches. "a/x.gpuz.y" does not, since the prefix must open a component.
    if (piece.starts_with(".gpuz.")) return true;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return false;
}

// Collects files recursively: dir lists and sorts one directory, one handles a single entry and
// calls dir again for a subdirectory. repo and snapshot must be canonical before the walk starts,
// and the first error ends it.
struct Walk {
  fs::path repo;
  fs::path snapshot;
  std::vector<SnapshotFile> files;

  Result<void, std::string> dir(const fs::path& d, std::uint32_t depth) {
    // The snapshot itself is depth 0, so a directory at depth 64 is still read and one at depth 65
    // is refused.
    if (depth > kSnapshotMaxDepth) {
      return Err{fmt::format("model snapshot exceeds the maximum depth of {}", kSnapshotMaxDepth)};
    }
    std::vector<fs::path> entries;
    std::error_code ec;
    fs::directory_iterator it(d, ec);
    if (ec) return Err{with_context("read model snapshot", ec)};
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) return Err{with_context("read model snapshot", ec)};
      entries.push_back(it->path());
    }
    // A failed increment turns the iterator into the end iterator, which leaves the loop before
    // its own check runs. Without this test a partly read directory would pass as complete.
    if (ec) return Err{with_context("read model snapshot", ec)};
    std::sort(entries.begin(), entries.end(),
              [](const fs::path& a, const fs::path& b) { return a.filename().native() < b.filename().native(); });
    for (const auto& entry : entries) {
      if (auto r = one(entry, depth); !r) return r;
    }
    return {};
  }

  Result<void, std::string> one(const fs::path& entry, std::uint32_t depth) {
    if (!lies_within(snapshot, entry, false)) return Err{std::string("model snapshot entry escaped its root")};
    const std::string rel = entry.lexically_relative(snapshot).generic_string();
    if (rel.empty() || rel.starts_with("..")) return Err{std::string("model snapshot entry escaped its root")};
    if (!is_valid_utf8(rel)) return Err{std::string("model snapshot path is not valid UTF-8")};
    if (auto v = cache::weights::validate_relative_path(rel, kPathLabel); !v) return Err{std::move(v).error()};
    // A reserved entry is skipped before it is inspected, so a reserved directory is not entered
    // and its files do not count towards the limit.
    if (has_reserved_component(rel)) return {};
    struct stat st;
    // lstat keeps links apart from real directories: only the latter are descended into, which
    // rules out cycles through links. A link to a directory goes on to the canonical step and
    // fails the regular-file test.
    if (::lstat(entry.c_str(), &st) != 0) return Err{with_context("inspect model snapshot entry", errno_code())};
    if (S_ISDIR(st.st_mode)) return dir(entry, depth + 1);
    std::error_code ec;
    const fs::path target = fs::canonical(entry, ec);
    if (ec) return Err{with_context(fmt::format("resolve model snapshot file {}", rel), ec)};
    // File links may lead elsewhere in the repository, as the hub layout does with its blobs
    // directory, but not out of it.
    if (!lies_within(repo, target, true)) {
      return Err{fmt::format("model snapshot file \"{}\" resolves outside its repository", rel)};
    }
    if (::stat(target.c_str(), &st) != 0) {
      return Err{with_context(fmt::format("inspect model snapshot file {}", rel), errno_code())};
    }
    if (!S_ISREG(st.st_mode)) return Err{fmt::format("unsupported non-file model snapshot entry \"{}\"", rel)};
    if (files.size() >= kSnapshotMaxFiles) {
      return Err{fmt::format("model snapshot exceeds the limit of {} files", kSnapshotMaxFiles)};
    }
    // The size is that of the resolved file, not of the link; build_model_description later
    // compares it with what it finds before hashing.
    files.push_back(SnapshotFile{rel, target, static_cast<std::uint64_t>(st.st_size)});
    return {};
  }
};

// The marker's manifest when it matches the snapshot and names exactly the
// listed paths with their sizes.
std::optional<cache::weights::WeightsManifest> proven_by_marker(const fs::path& repo_dir, const fs::path& snapshot_dir) {
  auto marker = cache::weights::load_verification_marker(repo_dir);
  if (!marker || !cache::weights::marker_matches_manifest(*marker, marker->manifest, snapshot_dir)) return std::nullopt;
  auto listed = list_snapshot_files(repo_dir, snapshot_dir);
  // A listing error is not reported from here: the builder then lists again and returns the error
  // itself.
  if (!listed || listed->size() != marker->manifest.files.size()) return std::nullopt;
  std::vector<std::pair<std::string, std::uint64_t>> have, want;
  for (const auto& f : *listed) have.emplace_back(f.path, f.size);
  for (const auto& f : marker->manifest.files) want.emplace_back(f.path, f.size);
  // The walk's order differs from that of whole path strings: it gives "a/b" before "a.txt", as
  // the name "a" sorts first, while as strings "a.txt" comes first. Sorting both sides makes the
  // comparison independent of order.
  std::sort(have.begin(), have.end());
  std::sort(want.begin(), want.end());
  if (have != want) return std::nullopt;
  return std::move(marker->manifest);
}

// The state of a file at one moment; two of them, taken before and after hashing, show whether it
// changed meanwhile. The time keeps its nanoseconds, so that a rewrite within the same second can
// show.
struct Inspected {
  std::uint64_t size = 0;
  bool regular = false;
  timespec mtime{};
};

Result<Inspected, std::string> inspect(const fs::path& target, std::string_view context) {
  struct stat st;
  if (::stat(target.c_str(), &st) != 0) return Err{with_context(context, errno_code())};
  return Inspected{static_cast<std::uint64_t>(st.st_size), S_ISREG(st.st_mode), st.st_mtim};
}

// What the command task checks before the builder runs: the canonical repository
// and its snapshot directory.
Result<std::pair<fs::path, fs::path>, std::string> locate_revision(const fs::path& manifest_path,
                                                                   const std::string& repo_id,
                                                                   const std::string& revision) {
  const auto layout = cache::primary_cache_dir_for_manifest(manifest_path);
  const fs::path hub = cache::hub_dir(layout.primary.hostPath);
  std::error_code ec;
  const fs::path canonical_hub = fs::canonical(hub, ec);
  if (ec) return Err{fmt::format("resolve primary model hub: {}", ec.message())};
  const fs::path repo = fs::canonical(hub / cache::hub_repo_dir_name(repo_id), ec);
  if (ec) return Err{fmt::format("model {} is not present in the primary cache: {}", repo_id, ec.message())};
  // The repository folder may itself be a link, so its resolved path is tested. Strict containment
  // also refuses one that resolves to the hub itself.
  if (!lies_within(canonical_hub, repo, false)) {
    return Err{std::string("model repository resolves outside the primary cache")};
  }
  auto current = cache::resolve_repo_revision(repo);
  if (!current) return Err{fmt::format("model {} has no complete exact revision", repo_id)};
  if (!equal_ignoring_case(*current, revision)) {
    return Err{fmt::format("model {} holds revision {}, not {}", repo_id, *current, revision)};
  }
  // The path uses the spelling found in the cache, not the requested one, because the two may
  // differ in letter case and directory names can be case-sensitive.
  fs::path snapshot = repo / "snapshots" / *current;
  if (!fs::is_directory(snapshot, ec)) return Err{fmt::format("model {} revision {} is incomplete", repo_id, *current)};
  return std::pair{repo, std::move(snapshot)};
}

}  // namespace

bool is_safe_repo_id(std::string_view id) {
  const auto slash = id.find('/');
  if (slash == std::string_view::npos) return false;
  // Only the first slash splits, so in "a/b/c" the second segment is "b/c" and fails on its slash.
  return is_safe_segment(id.substr(0, slash)) && is_safe_segment(id.substr(slash + 1));
}

bool is_exact_revision(std::string_view revision) {
  if (revision.size() != 40 && revision.size() != 64) return false;
  return std::all_of(revision.begin(), revision.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

Result<std::vector<SnapshotFile>, std::string> list_snapshot_files(const fs::path& repo_dir,
                                                                   const fs::path& snapshot_dir) {
  std::error_code ec;
  Walk walk;
  walk.repo = fs::canonical(repo_dir, ec);
  if (ec) return Err{with_context("resolve model repository", ec)};
  walk.snapshot = fs::canonical(snapshot_dir, ec);
  if (ec) return Err{with_context("resolve model snapshot", ec)};
  if (!lies_within(walk.repo, walk.snapshot, true)) {
    return Err{std::string("model snapshot resolves outside its repository")};
  }
  if (auto r = walk.dir(walk.snapshot, 0); !r) return Err{std::move(r).error()};
  return std::move(walk.files);
}

Result<cache::weights::WeightsManifest, std::string> build_model_description(const fs::path& repo_dir,
                                                                      const fs::path& snapshot_dir,
                                                                      const std::string& node_id,
                                                                      const BeforeHash& before_hash) {
  if (auto proven = proven_by_marker(repo_dir, snapshot_dir)) return std::move(*proven);
  auto listed = list_snapshot_files(repo_dir, snapshot_dir);
  if (!listed) return Err{std::move(listed).error()};
  if (listed->empty()) return Err{std::string("model snapshot contains no transferable files")};
  std::uint64_t total = 0;
  for (const auto& f : *listed) {
    // total never exceeds the limit, so the subtraction cannot wrap, whereas total + f.size could.
    // With a limit of 10 and a total of 7, a size of 4 exceeds the remaining 3 and is refused.
    if (f.size > kProtocolMaxBytes - total) return Err{std::string("model snapshot size exceeds the protocol limit")};
    total += f.size;
  }
  cache::weights::WeightsManifest manifest;
  manifest.version = 1;
  manifest.files.reserve(listed->size());
  const cache::weights::HashProgress quiet = [](std::uint64_t) { return Result<void, cache::weights::WeightsError>{}; };
  for (const auto& f : *listed) {
    auto before = inspect(f.target, fmt::format("inspect model file {} before hashing", f.path));
    if (!before) return Err{std::move(before).error()};
    if (!before->regular || before->size != f.size) {
      return Err{fmt::format("model file \"{}\" changed before hashing", f.path)};
    }
    if (before_hash) before_hash(f.target);
    auto digest = cache::weights::sha256_file_with_progress(f.target, quiet);
    if (!digest) return Err{digest.error().text()};
    auto after = inspect(f.target, fmt::format("inspect model file {} after hashing", f.path));
    if (!after) return Err{std::move(after).error()};
    // Size and modification time must match the first inspection, otherwise the digest could mix
    // old and new contents. before->size equals f.size at this point, so comparing with f.size
    // covers both.
    if (after->size != f.size || after->mtime.tv_sec != before->mtime.tv_sec ||
        after->mtime.tv_nsec != before->mtime.tv_nsec) {
      return Err{fmt::format("model file \"{}\" changed while it was hashed", f.path)};
    }
    manifest.files.push_back(cache::weights::ManifestFile{f.path, std::move(*digest), f.size});
  }
  manifest.total_size = total;
  manifest.root_sha256 = cache::weights::manifest_root_sha256(manifest.files);
  // Recorded only after every file has passed its checks; this marker is what proven_by_marker
  // loads next time.
  cache::weights::record_verification_marker(repo_dir, manifest, snapshot_dir, node_id);
  return manifest;
}

awaitable<ModuleResult> describe_model_files(const Json& payload, const ModuleContext& ctx, BeforeHash before_hash) {
  auto read = fetch::read_describe_model_files_payload(json::Node(payload));
  if (!read) co_return Err{ModuleError::bad_payload(std::move(read).error().message)};
  const fetch::DescribeModelFilesPayload request = std::move(read).value();
  if (!is_safe_repo_id(request.hf_repo)) {
    co_return Err{ModuleError::bad_payload("hfRepo must be a complete safe repository id")};
  }
  if (!is_exact_revision(request.revision)) {
    co_return Err{ModuleError::bad_payload("revision must be an exact 40- or 64-character hexadecimal id")};
  }
  auto lock = cache::acquire_model_target_lock(
      cache::ModelTarget{request.hf_repo, cache::ModelTargetKind::Primary});
  if (!lock) co_return Err{ModuleError::failed(std::move(lock).error())};
  // Held until the reply is built: a deletion of the same repository waits for it.
  cache::ModelTargetGuard guard = co_await lock->lock();

  auto locate = [manifest_path = fs::path(ctx.config.paths.manifest_path), request] {
    return locate_revision(manifest_path, request.hf_repo, request.revision);
  };
  // Locating happens under the lock, so that the snapshot found here is not deleted before the
  // build has read it.
  auto located = co_await blocking(std::move(locate));
  if (!located) co_return Err{ModuleError::failed(std::move(located).error())};

  auto build = [paths = std::move(located).value(), node_id = ctx.worker_id, before_hash = std::move(before_hash)] {
    return build_model_description(paths.first, paths.second, node_id, before_hash);
  };
  // Stays empty when the job throws; an error that the builder returns is held inside instead. The
  // two cases are told apart below.
  std::optional<Result<cache::weights::WeightsManifest, std::string>> built;
  std::string task_failure;
  try {
    built = co_await blocking(std::move(build));
  } catch (const std::exception& e) {
    task_failure = e.what();
  }
  if (!built) co_return Err{ModuleError::failed(fmt::format("model description task failed: {}", task_failure))};
  if (!*built) co_return Err{ModuleError::failed(std::move(*built).error())};
  co_return Json(cache::weights::weights_manifest_to_value(built->value()));
}

}  // namespace gpuz::modules::staging
