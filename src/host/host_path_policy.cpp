/*
 * Decides which host paths may be browsed or chosen by comparing their components with two fixed
 * lists, and shapes the verdicts as JSON. The intended order is validate_host_path, which turns
 * away relative paths and "..", then resolve_existing_ancestor, which follows links, and then
 * host_path_policy_verdict. The verdict looks at text alone, so a link that leads into a system
 * tree is recognised only after resolving. The containment tests use the same component comparison
 * as the verdict.
 */
#include "host/host_path_policy.hpp"

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <sys/stat.h>

namespace gpuz {

namespace {

// Matched exactly, unlike the denied trees, which also cover what lies below them. "/var" is
// therefore traversable and "/var/lib/docker/x" denied, while "/var/lib" is on neither list and
// comes out selectable.
constexpr std::array<std::string_view, 4> kTraversable = {"/", "/root", "/home", "/var"};
constexpr std::array<std::string_view, 17> kDeniedTrees = {
    "/bin",  "/boot", "/dev", "/etc", "/lib",  "/lib32",   "/lib64",   "/libx32",           "/proc",
    "/run",  "/sbin", "/sys", "/usr", "/var/lib/containerd", "/var/lib/docker", "/var/lib/kubelet", "/var/run",
};
constexpr std::string_view kTraversableReason = "Browse to a specific subdirectory before selecting a cache folder.";
constexpr std::string_view kSelectableReason = "Allowed by the fixed node policy.";
constexpr std::string_view kScopeReason = "Sensitive system trees are excluded by the fixed node policy.";

// A path as its components: "/" first for an absolute path, then every named
// component; empty ones (repeated or trailing "/") and "." after the first are
// dropped. ".." is kept as a component of its own.
std::vector<std::string_view> components(std::string_view path) {
  // The parts are views into the given path, so its text must outlive the result. "/var//lib/./x/"
  // yields "/", "var", "lib", "x".
  std::vector<std::string_view> out;
  std::size_t i = 0;
  if (!path.empty() && path[0] == '/') out.push_back("/");
  bool first = true;
  while (i < path.size()) {
    std::size_t slash = path.find('/', i);
    std::string_view part = path.substr(i, slash == std::string_view::npos ? std::string_view::npos : slash - i);
    if (!part.empty()) {
      // Only a relative path can keep a ".": "./a" gives "." and "a", but "/./a" gives "/" and
      // "a".
      bool leading_dot = first && out.empty() && part == ".";
      if (part != "." || leading_dot) out.push_back(part);
      first = false;
    }
    if (slash == std::string_view::npos) break;
    i = slash + 1;
  }
  return out;
}

// A path counts as under itself, and a root with no components matches every path.
bool starts_with_components(const std::vector<std::string_view>& path, const std::vector<std::string_view>& root) {
  if (root.size() > path.size()) return false;
  for (std::size_t i = 0; i < root.size(); ++i) {
    if (path[i] != root[i]) return false;
  }
  return true;
}

std::string join(const std::vector<std::string_view>& parts, std::size_t from, std::size_t to) {
  std::string out;
  for (std::size_t i = from; i < to; ++i) {
    if (parts[i] == "/") {
      out = "/";
      continue;
    }
    // The root part already ends in a slash, so "/" and "var" join to "/var" and not "//var".
    if (!out.empty() && out.back() != '/') out.push_back('/');
    out.append(parts[i]);
  }
  return out;
}

bool is_blank(std::string_view s) {
  for (char c : s) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != '\v') return false;
  }
  return true;
}

// A failure of any kind counts as absent, including a dangling link or a parent that may not be
// searched.
bool exists_following_links(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

std::string_view host_path_verdict_name(HostPathVerdict::Kind kind) {
  switch (kind) {
    case HostPathVerdict::Kind::Denied: return "denied";
    case HostPathVerdict::Kind::Traversable: return "traversable";
    case HostPathVerdict::Kind::Selectable: return "selectable";
  }
  return "selectable";
}

Result<std::string, ModuleError> validate_host_path(std::string_view path) {
  if (is_blank(path)) return Err{ModuleError::bad_payload("path is required")};
  if (path.empty() || path[0] != '/') return Err{ModuleError::bad_payload("path must be absolute")};
  // Whole components are compared, so "/a..b" passes and "/a/../b" is refused.
  for (std::string_view c : components(path)) {
    if (c == "..") return Err{ModuleError::failed("path traversal ('..') is not allowed")};
  }
  return std::string(path);
}

// Drops components from the end until the rest exists. If /data links to /mnt/d and holds no
// "new", then "/data/new/cache" shrinks to "/data", which canonicalises to "/mnt/d", and the
// result is "/mnt/d/new/cache".
Result<std::string, ModuleError> resolve_existing_ancestor(std::string_view path) {
  std::vector<std::string_view> parts = components(path);
  std::size_t n = parts.size();
  while (true) {
    // Reached by a relative path with no existing prefix; an absolute one normally stops at "/" at
    // the latest.
    if (n == 0) return Err{ModuleError::failed("path has no resolvable absolute ancestor")};
    if (exists_following_links(join(parts, 0, n))) break;
    --n;
  }
  std::string ancestor = join(parts, 0, n);
  char buf[PATH_MAX];
  // Can still fail after the existence check, for instance when the ancestor is removed in
  // between. The buffer must hold PATH_MAX bytes, as realpath is not told its size.
  if (::realpath(ancestor.c_str(), buf) == nullptr) {
    return Err{ModuleError::failed(fmt::format("cannot resolve {}: {}", ancestor, std::strerror(errno)))};
  }
  // The remaining components follow the ancestor in the given path by construction;
  // a relative path has no ancestor on which to stand.
  if (parts.empty() || parts[0] != "/") {
    return Err{ModuleError::failed(fmt::format("cannot resolve candidate {}", path))};
  }
  std::string out = buf;
  // From n on come the components not found on disk; they are appended as written, with no link
  // left to follow when they were checked.
  for (std::size_t i = n; i < parts.size(); ++i) {
    if (out.back() != '/') out.push_back('/');
    out.append(parts[i]);
  }
  return out;
}

// The fixed lists as components, split once.
template <std::size_t N>
std::vector<std::vector<std::string_view>> split_all(const std::array<std::string_view, N>& paths) {
  std::vector<std::vector<std::string_view>> out;
  for (std::string_view p : paths) out.push_back(components(p));
  return out;
}

HostPathVerdict host_path_policy_verdict(std::string_view path) {
  // Keeping these for the life of the process is sound because their views point into string
  // literals.
  static const auto traversable = split_all(kTraversable);
  static const auto denied = split_all(kDeniedTrees);
  std::vector<std::string_view> parts = components(path);
  for (const auto& t : traversable) {
    if (parts == t) return {HostPathVerdict::Kind::Traversable, std::string(kTraversableReason)};
  }
  // Walks by index because split_all keeps the order, so entry i of the list is the text to name
  // in the reason.
  for (std::size_t i = 0; i < denied.size(); ++i) {
    std::string_view tree = kDeniedTrees[i];
    if (starts_with_components(parts, denied[i])) {
      return {HostPathVerdict::Kind::Denied,
              fmt::format("\"{}\" is at or under the system directory {}", path, tree)};
    }
  }
  return {HostPathVerdict::Kind::Selectable, std::string(kSelectableReason)};
}

bool canonical_path_starts_with(std::string_view root, std::string_view canonical_path) {
  // The helper takes the path first and the root second, the reverse of this function's own
  // parameters.
  return starts_with_components(components(canonical_path), components(root));
}

bool path_is_within_root(std::string_view root, std::string_view path) {
  char buf[PATH_MAX];
  // realpath needs a terminated string, which a view does not promise.
  std::string p(path);
  if (::realpath(p.c_str(), buf) == nullptr) return false;
  // The canonical path is compared with the root's own spelling, so a root written through a
  // symbolic link would not match the paths below it.
  return canonical_path_starts_with(root, buf);
}

Json host_browse_scope_json() {
  Json j = Json::object();
  j["root"] = kHostBrowseRoot;
  j["reason"] = kScopeReason;
  return j;
}

Json host_policy_error_json(std::string_view text) {
  Json j = Json::object();
  j["error"] = text;
  j["scope"] = host_browse_scope_json();
  return j;
}

// Keys of the same names already in the object are overwritten.
void insert_host_verdict(Json& object, const HostPathVerdict& verdict) {
  object["verdict"] = host_path_verdict_name(verdict.kind);
  object["reason"] = verdict.reason;
}

}  // namespace gpuz
