/*
 * Answers the controller's requests to list or create folders, judging a path by the host path
 * policy both before and after it is resolved on disk. A request's path is validated, its resolved
 * ancestor is judged, and only then is the path itself listed or created. The canonical result is
 * judged again, because links can lead elsewhere than the text suggests. HostModule::handle picks
 * the command and runs the work on the blocking pool; nothing is kept between calls.
 */
#include "modules/host.hpp"

#include "host/host_path_policy.hpp"
#include "base/text/utf8.hpp"
#include "config.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace gpuz::modules {

namespace {

// Paths and names go to the controller as text; bytes that are not UTF-8 become
// U+FFFD.
std::string text(std::string_view bytes) { return utf8_lossy(bytes); }

// Writes the error only on failure, and straight after realpath, before another call can change
// errno.
std::optional<std::string> canonicalize(const std::string& path, int* error = nullptr) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) {
    if (error) *error = errno;
    return std::nullopt;
  }
  return std::string(buf);
}

// An empty string counts as blank too, since all_of holds when there are no characters.
bool is_blank(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); });
}

// Null at the root means there is no level above; "/data/models" gives "/data", and "/data" gives
// "/".
Json parent_of(const std::string& path) {
  std::filesystem::path p(path);
  if (p == p.root_path()) return nullptr;
  return text(p.parent_path().string());
}

// The reason is made valid UTF-8 here once, so callers can put it into JSON or an error as it is.
HostPathVerdict verdict_of(const std::string& path) {
  HostPathVerdict v = host_path_policy_verdict(path);
  v.reason = text(v.reason);
  return v;
}

// Opening a folder is the test of whether the worker could list it.
bool can_open_folder(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// The canonical path of a child of a canonical folder when it is a folder. A child
// the directory entry marks as a plain folder (not a link) is the parent's path and
// its name; anything else is resolved in full.
std::optional<std::string> child_folder(const std::string& prefix, const dirent& de) {
  std::string path = prefix + de.d_name;
  if (de.d_type == DT_DIR) return path;
  // Links, and entries whose file system reports no type, are resolved, so the caller judges the
  // target rather than the link's own name. A dangling link fails here and is dropped.
  auto canonical = canonicalize(path);
  if (!canonical) return std::nullopt;
  struct stat st {};
  if (::stat(canonical->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  return canonical;
}

// A missing or non-string path becomes the empty string, which host_browse treats as blank and
// host_mkdir hands to the policy's validation.
std::string path_field(const Json& payload) {
  if (payload.is_object()) {
    auto it = payload.find("path");
    if (it != payload.end() && it->is_string()) return it->get<std::string>();
  }
  return {};
}

Json listing_reply(const std::string& path, bool exists, Json dirs, const HostPathVerdict& v) {
  Json r = Json::object();
  r["path"] = text(path);
  r["exists"] = exists;
  r["parent"] = parent_of(path);
  r["dirs"] = std::move(dirs);
  r["scope"] = host_browse_scope_json();
  insert_host_verdict(r, v);
  return r;
}

}  // namespace

Json host_browse(std::string_view requested) {
  std::string path = is_blank(requested) ? std::string(kHostBrowseRoot) : std::string(requested);
  auto valid = validate_host_path(path);
  if (!valid) return host_policy_error_json(valid.error().display());
  auto resolved = resolve_existing_ancestor(path);
  if (!resolved) return host_policy_error_json(text(resolved.error().display()));
  // This verdict comes before the path itself is probed. It also serves the reply when the path
  // does not resolve: that reply names the resolved ancestor, with exists false and no folders.
  HostPathVerdict resolved_verdict = verdict_of(*resolved);
  if (resolved_verdict.kind == HostPathVerdict::Kind::Denied) return host_policy_error_json(resolved_verdict.reason);

  auto canonical = canonicalize(path);
  if (!canonical) return listing_reply(*resolved, false, Json::array(), resolved_verdict);
  HostPathVerdict verdict = verdict_of(*canonical);
  if (verdict.kind == HostPathVerdict::Kind::Denied) return host_policy_error_json(verdict.reason);

  DIR* dir = ::opendir(canonical->c_str());
  if (!dir) return host_policy_error_json(fmt::format("cannot read directory: {}", std::strerror(errno)));
  struct Entry {
    std::string name;  // raw bytes: the sort compares them
    Json json;
  };
  std::vector<Entry> entries;
  // The root already ends in a slash; adding another would give children such as "//data".
  std::string prefix = *canonical == "/" ? std::string("/") : *canonical + "/";
  errno = 0;
  while (dirent* de = ::readdir(dir)) {
    std::string name = de->d_name;
    // This also drops "." and "..", which would otherwise be listed as child folders.
    if (name.starts_with(".") && name != ".cache") continue;
    auto child = child_folder(prefix, *de);
    if (!child) continue;
    HostPathVerdict v = verdict_of(*child);
    if (v.kind == HostPathVerdict::Kind::Denied) continue;
    Json e = Json::object();
    e["name"] = text(name);
    e["path"] = text(*child);
    insert_host_verdict(e, v);
    // A folder the worker cannot open stays in the list with an error, while a denied one is left
    // out above.
    if (!can_open_folder(*child)) e["error"] = "permission denied";
    entries.push_back({std::move(name), std::move(e)});
  }
  ::closedir(dir);
  // Byte order puts upper case before lower case: "Zeta" comes before "alpha".
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
  Json dirs = Json::array();
  for (auto& e : entries) dirs.push_back(std::move(e.json));
  return listing_reply(*canonical, true, std::move(dirs), verdict);
}

ModuleResult host_mkdir(std::string_view requested) {
  std::string path(requested);
  auto valid = validate_host_path(path);
  if (!valid) return Err{std::move(valid).error()};
  auto resolved = resolve_existing_ancestor(path);
  if (!resolved) return Err{ModuleError::failed(text(resolved.error().text()))};
  HostPathVerdict v = verdict_of(*resolved);
  // Stricter than browsing: a folder that may be entered but not chosen is refused as a place to
  // create in.
  if (v.kind != HostPathVerdict::Kind::Selectable) return Err{ModuleError::failed(v.reason)};

  // Mode 0777 less the process's umask, as mkdir(2) applies it.
  std::error_code ec;
  // A folder that already exists is no error, so repeating a request gives the same answer.
  std::filesystem::create_directories(path, ec);
  if (ec) return Err{ModuleError::failed(fmt::format("cannot create {}: {}", path, ec.message()))};
  int err = 0;
  auto canonical = canonicalize(path, &err);
  if (!canonical) {
    return Err{ModuleError::failed(fmt::format("created but cannot verify {}: {}", path, std::strerror(err)))};
  }
  // Judges where the folder really ended up, since the first verdict covered only the part that
  // was resolved before creation.
  HostPathVerdict after = verdict_of(*canonical);
  if (after.kind != HostPathVerdict::Kind::Selectable) return Err{ModuleError::failed(after.reason)};
  Json r = Json::object();
  r["ok"] = true;
  r["path"] = text(*canonical);
  r["exists"] = true;
  return r;
}

awaitable<ModuleResult> HostModule::handle(std::string_view command, Json payload, const ModuleContext&) const {
  std::string path = path_field(payload);
  if (command == kHostBrowseCommand) {
    // The job holds its own copy of the path, so it depends on nothing in this frame while it runs
    // on another thread.
    auto job = [path] { return host_browse(path); };
    Json reply = co_await blocking(std::move(job));
    co_return ModuleResult(std::move(reply));
  }
  if (command == kHostMkdirCommand) {
    auto job = [path] { return host_mkdir(path); };
    co_return co_await blocking(std::move(job));
  }
  co_return Err{ModuleError::owns_no_command(name(), command)};
}

ModuleStatus HostModule::status(const ModuleContext&) const {
  if (engine_runtime_name() == "process") {
    return ModuleStatus{name(), false, "host filesystem controls unavailable in process runtime"};
  }
  return ModuleStatus{name(), true, fmt::format("fixed browse scope {}; system paths excluded", kHostBrowseRoot)};
}

}  // namespace gpuz::modules
