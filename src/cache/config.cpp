/*
 * Works out where a node keeps its models: the folder downloads go to, the read-only folders
 * listed beside it, and the shared origin. resolve_cache_layout settles the roots first, then the
 * primary, and last the references and the origin, because those two are compared with the
 * primary's location. The loaders further down feed it: the remembered folder is read under the
 * worker state lock, and a failed read of it or of the manifest becomes an absent value. The path
 * comparisons decide when two spellings mean one folder.
 */
#include "cache/config.hpp"

// The node's own configuration, not this folder's file of the same name.
#include <config.hpp>
#include "config/switches.hpp"

#include "base/text/utf8.hpp"
#include "node/local_state.hpp"

#include <fmt/format.h>

#include <cstdlib>

#include <sys/stat.h>

namespace gpuz::cache {

namespace fs = std::filesystem;

namespace {

bool blank(std::string_view s) { return trim_unicode_space(s).empty(); }

std::string_view trim_slashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

// Components as written: empty ones and "." dropped, a leading "/" kept as a root.
std::vector<std::string_view> components(const std::string& p) {
  // The views point into `p`, so that string must outlive the result. "/a//b/./" gives "/", "a",
  // "b", while "a/b" gives "a", "b": the root entry keeps an absolute path from equalling a
  // relative one.
  std::vector<std::string_view> out;
  std::string_view s(p);
  if (s.starts_with('/')) out.push_back("/");
  std::size_t start = 0;
  while (start <= s.size()) {
    std::size_t slash = s.find('/', start);
    std::string_view piece = s.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (!piece.empty() && piece != ".") out.push_back(piece);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

}  // namespace

bool same_location(const fs::path& a, const fs::path& b) {
  // canonical fails for a path that does not exist. One failure sends both paths to the textual
  // comparison, since a resolved path set against an unresolved one could differ for the same
  // folder.
  std::error_code ea, eb;
  fs::path ca = fs::canonical(a, ea);
  fs::path cb = fs::canonical(b, eb);
  if (!ea && !eb) return components(ca.native()) == components(cb.native());
  return same_components(a, b);
}

bool same_components(const fs::path& a, const fs::path& b) { return components(a.native()) == components(b.native()); }

std::string shared_origin_display(const SharedOrigin& origin) {
  if (const auto* p = std::get_if<SharedOriginPath>(&origin)) return p->hostPath;
  const auto& nfs = std::get<SharedOriginNfs>(origin);
  if (nfs.subpath) {
    return fmt::format("nfs://{}/{}/{}", nfs.host, trim_slashes(nfs.export_), trim_slashes(*nfs.subpath));
  }
  return fmt::format("nfs://{}/{}", nfs.host, trim_slashes(nfs.export_));
}

CacheLayout resolve_cache_layout(const std::optional<Manifest>& manifest,
                                 const std::optional<std::string>& local_models_path, bool create) {
  auto cache_host = config::cache_host_path_setting();
  auto hf_home = config::hf_home_setting();
  auto shared_path = env_non_empty("GPUZ_MODELS_SHARED_PATH");
  std::string default_container = hf_home ? *hf_home : std::string(kDefaultContainerPath);

  CacheLayout layout;
  if (manifest) {
    for (const auto& disk : manifest->cacheDisks) {
      CacheRoot r;
      r.hostPath = disk.hostPath;
      r.label = disk.label;
      r.budgetGb = disk.budgetGb;
      r.containerPath = disk.containerPath && !blank(*disk.containerPath) ? *disk.containerPath : default_container;
      r.readOnly = disk.readOnly;
      layout.roots.push_back(std::move(r));
    }
  }
  bool have_primary = false;
  // The first writable disk in manifest order wins. The flag is set before the copy, so the entry
  // in `roots` and `primary` agree.
  for (auto& r : layout.roots) {
    if (!r.readOnly) {
      r.is_default_download = true;
      layout.primary = r;
      have_primary = true;
      break;
    }
  }
  // Reached without a manifest, without disks, or with read-only disks alone. The fallback root is
  // also appended to `roots`, so the primary is a member of that list either way.
  if (!have_primary) {
    CacheRoot d;
    if (cache_host) {
      d.hostPath = *cache_host;
    } else if (hf_home) {
      d.hostPath = *hf_home;
    } else if (local_models_path) {
      d.hostPath = *local_models_path;
    } else {
      d.hostPath = std::string(kDefaultCacheHostPath);
    }
    d.containerPath = default_container;
    d.label = std::string(kDefaultRootLabel);
    d.is_default_download = true;
    if (create && !d.hostPath.empty()) {
      std::error_code ec;
      fs::create_directories(d.hostPath, ec);  // best effort; the space check says what is wrong
    }
    layout.roots.push_back(d);
    layout.primary = std::move(d);
  }
  for (const auto& r : layout.roots) {
    if (r.readOnly && !same_location(r.hostPath, layout.primary.hostPath)) layout.referenced.push_back(r.hostPath);
  }
  if (manifest && manifest->sharedOrigin) {
    SharedOrigin o = *manifest->sharedOrigin;
    // A blank subpath is cleared on the local copy, since the manifest is const; left in place it
    // would count as a subpath when the origin is displayed.
    if (auto* nfs = std::get_if<SharedOriginNfs>(&o); nfs && nfs->subpath && blank(*nfs->subpath)) {
      nfs->subpath.reset();
    }
    layout.shared_origin = std::move(o);
  } else if (shared_path) {
    layout.shared_origin = SharedOriginPath{*shared_path};
  }
  if (layout.shared_origin) {
    // A path origin at the primary's location would make the cache its own origin, so it is
    // dropped. An NFS origin is not compared.
    if (const auto* p = std::get_if<SharedOriginPath>(&*layout.shared_origin);
        p && same_location(p->hostPath, layout.primary.hostPath)) {
      layout.shared_origin.reset();
    }
  }
  if (manifest) {
    layout.eviction = manifest->eviction;
    layout.shared_origin_inventory = manifest->sharedOriginInventory;
  }
  return layout;
}

Result<std::optional<std::string>, IoError> load_worker_state_at(const fs::path& manifest_path) {
  auto guard = worker_state_lock().lock();
  // The guard lives until the function returns, so the state is read while the lock is held.
  if (guard.poisoned()) return Err{IoError::invalid_data("worker state lock poisoned")};
  auto state = load_worker_state(worker_state_path(manifest_path));
  if (!state) return Err{std::move(state).error()};
  return std::move(state->localModelsPath);
}

Result<std::optional<std::string>, IoError> load_worker_state_default() {
  return load_worker_state_at(read_node_paths().manifest_path);
}

CacheLayout resolve_default_cache_layout(const std::optional<Manifest>& manifest) {
  auto path = load_worker_state_default();
  std::optional<std::string> local = path ? std::move(path).value() : std::nullopt;
  return resolve_cache_layout(manifest, local, true);
}

CacheLayout primary_cache_dir_for_manifest(const std::filesystem::path& manifest_path) {
  auto manifest = read_node_manifest(manifest_path);
  return resolve_default_cache_layout(manifest ? std::optional<Manifest>(std::move(manifest).value()) : std::nullopt);
}

}  // namespace gpuz::cache
