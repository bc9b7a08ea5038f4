/*
 * Reads a mounted origin directly from the file system: it probes the mount, describes one
 * repository and lists the hub's repositories. Description resolves a revision, then walks that
 * snapshot recursively to collect relative paths and sizes. Listing sorts the folder names and
 * passes them one at a time to read_local_hub_repo, which turns down whatever is not a complete
 * model. A repository that is absent gives an empty optional, while a failed snapshot walk gives
 * an error.
 */
#include "cache/origin/local.hpp"

#include "cache/layout.hpp"
#include "cache/repo_id.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <sys/stat.h>

namespace gpuz::cache {

namespace fs = std::filesystem;

Result<void, std::string> probe_path_origin(const fs::path& host_path) {
  std::error_code ec;
  if (!fs::exists(host_path, ec)) return Err{fmt::format("shared origin not mounted at {}", host_path.string())};
  // Opening the directory tests read permission, which the existence check alone does not cover.
  DIR* d = ::opendir(host_path.c_str());
  if (d == nullptr) {
    return Err{fmt::format("shared origin not readable: {} ({})", host_path.string(), std::strerror(errno))};
  }
  ::closedir(d);
  return {};
}

namespace {

// Device and inode together identify a directory whatever path or link led to it, which is what
// makes loops detectable.
struct VisitedDir {
  dev_t dev;
  ino_t ino;
  bool operator==(const VisitedDir&) const = default;
};

std::error_code walk_snapshot(const fs::path& root, const fs::path& dir, std::vector<VisitedDir>& stack,
                              std::vector<std::pair<std::string, std::uint64_t>>& out) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return ec;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return ec;
    const fs::path p = it->path();
    struct stat st;
    if (::stat(p.c_str(), &st) != 0) continue;  // dangling link, vanished file
    if (S_ISDIR(st.st_mode)) {
      VisitedDir id{st.st_dev, st.st_ino};
      // A link back to a directory on the current walk would never end.
      if (std::find(stack.begin(), stack.end(), id) != stack.end()) continue;
      // The stack holds only the directories between the root and here, and the entry is popped
      // afterwards. Two sibling links to one directory are therefore both walked and its files
      // listed twice, under each path; only a link to an ancestor is skipped.
      stack.push_back(id);
      auto err = walk_snapshot(root, p, stack, out);
      stack.pop_back();
      if (err) return err;
      continue;
    }
    // With root "/s", the file "/s/a/b.bin" is recorded as "a/b.bin". Links keep the path they
    // were reached by, not that of their destination.
    fs::path rel = p.lexically_relative(root);
    if (rel.empty() || *rel.begin() == "..") return std::make_error_code(std::errc::invalid_argument);
    std::string text = lossy_utf8(rel.generic_string());
    std::replace(text.begin(), text.end(), '\\', '/');
    out.emplace_back(std::move(text), static_cast<std::uint64_t>(st.st_size));
  }
  // A failing increment turns the iterator into the end iterator, so the loop stops without
  // reaching its own check; a partial listing would otherwise pass as complete.
  if (ec) return ec;
  return {};
}

}  // namespace

Result<std::vector<std::pair<std::string, std::uint64_t>>, std::error_code> list_local_snapshot_files(
    const fs::path& root) {
  std::vector<std::pair<std::string, std::uint64_t>> out;
  std::vector<VisitedDir> stack;
  struct stat st;
  // The root goes on the stack first, so that a link inside the snapshot pointing back to it is
  // caught at once.
  if (::stat(root.c_str(), &st) == 0) stack.push_back({st.st_dev, st.st_ino});
  if (auto ec = walk_snapshot(root, root, stack, out)) return Err{ec};
  return out;
}

Result<std::optional<OriginModelDescription>, std::string> describe_path_origin_model(const fs::path& host_path,
                                                                                      std::string_view repo_id) {
  using Out = std::optional<OriginModelDescription>;
  const fs::path repo = hub_repo_path(host_path, repo_id);
  if (!repo_snapshot_present(repo)) return Out{};
  auto revision = resolve_repo_revision(repo);
  if (!revision) return Out{};
  auto files = list_local_snapshot_files(repo / "snapshots" / *revision);
  if (!files) return Err{fmt::format("list origin snapshot: {}", files.error().message())};
  OriginModelDescription d;
  d.revision = *revision;
  d.files = std::move(files).value();
  for (const auto& f : d.files) d.total_bytes += f.second;
  return Out(std::move(d));
}

std::optional<OriginListingEntry> read_local_hub_repo(const fs::path& hub, const std::string& name) {
  // A copy, link or seed in flight holds refs and a snapshot too; it is not a
  // model of its own.
  if (is_staging_dir_name(name)) return std::nullopt;
  const fs::path repo = hub / name;
  if (!repo_snapshot_present(repo)) return std::nullopt;
  auto id = cache::repo_id_from_hub_dir(name);
  if (!id) return std::nullopt;
  auto revision = resolve_repo_revision(repo);
  std::optional<json::Value> metadata;
  // Other repositories are listed even when no revision resolves, with an empty revision and no
  // metadata.
  if (id->starts_with("gpuz/")) {
    if (!revision) return std::nullopt;
    metadata = repo_private_metadata_value(repo, *id, *revision);
    if (!metadata) return std::nullopt;
  }
  return OriginListingEntry{*id, revision, std::move(metadata), bounded_dir_size(repo)};
}

std::vector<OriginListingEntry> list_path_origin_models(const fs::path& host_path, std::size_t limit) {
  std::vector<OriginListingEntry> out;
  const fs::path hub = hub_dir(host_path);
  auto names = list_hub_repo_dirs(hub);
  // Directory order is not defined, so sorting makes the part kept under the limit the same on
  // each call for the same folders.
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    // The limit counts accepted entries, not names looked at: skipped folders use up none of it,
    // and a limit of 0 returns an empty list.
    if (out.size() >= limit) break;
    if (auto entry = read_local_hub_repo(hub, name)) out.push_back(std::move(*entry));
  }
  return out;
}

}  // namespace gpuz::cache
