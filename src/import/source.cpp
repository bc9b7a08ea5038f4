#include "import/source.hpp"

#include "base/text/utf8.hpp"
#include "host/host_path_policy.hpp"

#include <climits>
#include <cstdlib>
#include <variant>

namespace gpuz::import {

namespace {

bool slug_trim_char(char c) { return c == '-' || c == '.' || c == '_'; }

std::string_view trim_slug_ends(std::string_view s) {
  while (!s.empty() && slug_trim_char(s.front())) s.remove_prefix(1);
  while (!s.empty() && slug_trim_char(s.back())) s.remove_suffix(1);
  return s;
}

// Appends what lower-casing one code point gives, as the slug rule sees it. Only
// two characters outside ASCII lower-case to something the rule keeps: the Kelvin
// sign to "k" and the capital I with dot above to "i" and a combining dot (which
// the rule turns into "-"); every other one ends up as "-" whatever its lower case
// is, so the rule needs no larger table.
void lower_for_slug(std::uint32_t cp, std::u32string& out) {
  if (cp < 0x80) {
    out.push_back(cp >= 'A' && cp <= 'Z' ? cp + ('a' - 'A') : cp);
  } else if (cp == 0x212A) {
    out.push_back('k');
  } else if (cp == 0x0130) {
    out.push_back('i');
    out.push_back(0x0307);
  } else {
    out.push_back(cp);
  }
}

// The path (already canonical) equal to or below the root once the root is resolved;
// a root that cannot be resolved holds nothing.
bool within_resolved_root(std::string_view root, std::string_view path) {
  char buf[PATH_MAX];
  std::string r(root);
  if (r.empty() || ::realpath(r.c_str(), buf) == nullptr) return false;
  return canonical_path_starts_with(buf, path);
}

}  // namespace

Result<std::uint64_t, ModuleError> add_source_size(std::uint64_t a, std::uint64_t b) {
  std::uint64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) return Err{ModuleError::failed("source size overflow")};
  if (sum >= kSafeSizeLimit) return Err{ModuleError::failed("source size exceeds the protocol's safe integer range")};
  return sum;
}

std::string normalize_model_slug(std::string_view text) {
  std::string_view s = trim_unicode_space(text);
  while (!s.empty() && (s.back() == '/' || s.back() == '\\')) s.remove_suffix(1);
  auto cut = s.find_last_of("/\\");
  if (cut != std::string_view::npos) s.remove_prefix(cut + 1);

  std::u32string lowered;
  for (std::size_t i = 0; i < s.size();) {
    std::uint32_t cp = 0;
    std::size_t n = utf8_sequence(s, i, cp);
    if (n == 0) {
      // A byte that is no character is as foreign to the slug as any non-ASCII one.
      cp = 0xFFFD;
      n = 1;
    }
    lower_for_slug(cp, lowered);
    i += n;
  }

  std::string mapped;
  for (char32_t c : lowered) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_') {
      mapped.push_back(static_cast<char>(c));
    } else if (c == '.') {
      if (mapped.empty() || mapped.back() != '.') mapped.push_back('.');
    } else if (mapped.empty() || mapped.back() != '-') {
      mapped.push_back('-');
    }
  }
  std::string_view out = trim_slug_ends(mapped);
  if (out.size() > kMaxSlugBytes) out = out.substr(0, kMaxSlugBytes);
  while (!out.empty() && slug_trim_char(out.back())) out.remove_suffix(1);
  return out.empty() ? std::string("model") : std::string(out);
}

cache::CacheLayout resolve_node_cache_layout(const std::optional<Manifest>& manifest,
                                             const std::filesystem::path& manifest_path) {
  std::optional<std::string> models_path;
  if (auto state = cache::load_worker_state_at(manifest_path)) models_path = *state;
  return cache::resolve_cache_layout(manifest, models_path, false);
}

SourceOwnershipVerdict classify_source_ownership(const cache::CacheLayout& layout, std::string_view path,
                                                 std::string_view primary) {
  for (const auto& root : layout.referenced) {
    if (within_resolved_root(root, path)) return {SourceOwnership::Referenced, true};
  }
  if (layout.shared_origin) {
    if (const auto* mounted = std::get_if<SharedOriginPath>(&*layout.shared_origin)) {
      if (within_resolved_root(mounted->hostPath, path)) return {SourceOwnership::Referenced, true};
    }
  }
  if (canonical_path_starts_with(primary, path)) return {SourceOwnership::Managed, true};
  bool allowed = host_path_policy_verdict(path).kind == HostPathVerdict::Kind::Selectable;
  return {SourceOwnership::External, allowed};
}

}  // namespace gpuz::import
