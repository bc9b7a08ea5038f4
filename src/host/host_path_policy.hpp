// The fixed policy over host paths the controller may browse or choose (chiefly
// for model caches): a few top-level folders can be entered but not chosen, the
// system trees are never offered or used, everything else is usable. It cannot be
// configured. Comparisons are by path components, never by characters, so
// "/usrlocal" is not under "/usr" and "/var/" is "/var".
#pragma once

#include "module.hpp"

#include <string>
#include <string_view>

namespace gpuz {

struct HostPathVerdict {
  enum class Kind { Denied, Traversable, Selectable };
  Kind kind = Kind::Selectable;
  std::string reason;
};

// "denied", "traversable" or "selectable".
std::string_view host_path_verdict_name(HostPathVerdict::Kind kind);

inline constexpr std::string_view kHostBrowseRoot = "/";

// The path unchanged when it is non-blank, absolute and free of ".." components;
// otherwise "path is required" or "path must be absolute" (bad payload) or
// "path traversal ('..') is not allowed" (failed).
Result<std::string, ModuleError> validate_host_path(std::string_view path);

// The path as it would be once created: its longest existing ancestor (symbolic
// links followed) canonicalised, followed by the components that do not exist yet.
// Touches the file system; call it on the blocking pool.
Result<std::string, ModuleError> resolve_existing_ancestor(std::string_view path);

// The verdict for a path as given (callers pass a canonical or resolved path); never
// touches the file system.
HostPathVerdict host_path_policy_verdict(std::string_view path);

// True when the path canonicalises to the root or below it; false when it cannot be
// canonicalised (it does not exist, say). The root is taken as given.
bool path_is_within_root(std::string_view root, std::string_view path);
// The same containment test for a path that is already canonical.
bool canonical_path_starts_with(std::string_view root, std::string_view canonical_path);

// {"root": "/", "reason": ...}
Json host_browse_scope_json();
// {"error": text, "scope": scope object}
Json host_policy_error_json(std::string_view text);
// Appends "verdict" and then "reason" to an object.
void insert_host_verdict(Json& object, const HostPathVerdict& verdict);

}  // namespace gpuz
